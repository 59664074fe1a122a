// The mapping panel on the program's own form and skin, hosted in the main
// panel over a real engine: the keyboard and what it sends, key colours,
// the zone strips' pointer edits, the zone clipboard and sample drops.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "application/browser/BrowserEntry.h"
#include "application/forms/MainForm.h"
#include "application/panels/mapping/MappingForm.h"
#include "application/panels/mapping/ZoneEditors.h"
#include "gp/FilePath.h"
#include "resources/ProgramResources.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "tests/vgl/ProgramSkin.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Drives the mapping form inside a real main panel and engine with made-up pointer, control and
// drag messages. What keys and wheels send is read from the engine's local MIDI queue, which
// drain() empties, so a test drains first when earlier messages would get in the way. Zone edits
// are read from the instrument itself after a press, moves and a release, in that order. Tests
// name keys by index from the lowest shown key, 36 at first, so index 24 is key 60. A Sent is one
// queued message, compared by value so that whole sequences can be checked.
struct Sent {
    int status, a, b;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Sent& s)
{
    // The status is printed in hex to match the tests' notation, so a note-on shows as
    // {90,60,100}. The stream goes back to decimal before the data bytes.
    return o << "{" << std::hex << s.status << std::dec << "," << s.a << "," << s.b << "}";
}

// Key geometry of form 4: white keys from x 109, 18 wide; the zone strip at
// y 0..6, the keys from y 7 (white to 115, black to 73), the root strip
// from y 109.
int whiteLeft(int white)
{
    // Counts white keys only: key 60 is the fifteenth shown, white 14, and starts at 109 + 252 =
    // 361.
    return 109 + 18 * white;
}
// The sum is 116, one past the last row of the white keys, so this height takes in the root strip
// as well.
constexpr int kKeyTop = 7, kKeyHeight = 109;

/// A stand-in source panel that records the zone removals asked of it.
class SourceStandIn : public AppForm, public SourceRole {
public:
    // Accepts whatever form id it is asked for and needs no resource, just a size.
    bool load(int) override
    {
        setSize({796, 222});
        return true;
    }
    void update(std::int32_t flags) override { updates.push_back(flags); }
    void removeZone() override
    {
        const MainForm* m = mainForm();
        // -2 tells a missing main form apart from -1, which the tests use for no zone.
        removals.push_back(m ? m->zoneToRemove() : -2);
        // The depth is noted during the call, since afterwards the engine may already be running
        // again.
        if (SamplerEngine* e = engine())
            suspended.push_back(e->suspendDepth());
    }
    // Static because the form registry creates the object and the tests hold no pointer to it. The
    // lists outlive a test, so each one clears those it reads before the step it checks.
    static inline std::vector<std::int32_t> removals, suspended, updates;
};

class MappingPanel : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        test::SampleFileEngine::SetUp();
        if (HasFatalFailure())
            return;
        if (!engineHeapExists())
            createEngineHeap();
        gpSetModuleHandle(programResources());
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        // With the registry emptied and just the mapping panel registered, a test that needs a
        // source panel must register its class before calling open().
        vgl::clearFormRegistry();
        registerMappingPanel();
        ASSERT_TRUE(skin.open(1, 1));
        // The form's shared state and the program settings outlast a test, so both are put to
        // known values before a panel is built.
        MappingForm::resetSharedState();
        gProgramSettings.showKeyboardMapping = 1;
        gProgramSettings.keyFollow = 1;
    }
    void TearDown() override
    {
        // The engine is told to forget its editor before the panel is destroyed, so it never keeps
        // a pointer to a freed one. Skin and registries go after the panel that was built from
        // them.
        if (panel) {
            engine->attachEditor(nullptr);
            panel.reset();
        }
        skin.close();
        vgl::clearFormRegistry();
        vgl::clearControlRegistry();
        test::SampleFileEngine::TearDown();
    }
    /// Slot 0 with an instrument (zones added by the test), then the panel.
    void open(bool withInstrument = true)
    {
        if (withInstrument) {
            ASSERT_EQ(engine->newInstrument(0), 0);
            engine->instrument(0)->present.store(1);
        }
        panel = std::make_unique<MainForm>();
        // Skin and engine are both in place before the mapping form is asked for below.
        panel->setSkin(&skin);
        panel->setEngine(engine.get());
        engine->attachEditor(panel.get());
        map = dynamic_cast<MappingForm*>(panel->subForm(MainForm::kMapping));
        ASSERT_NE(map, nullptr) << "form 4 did not load";
        // Throws away whatever opening the panel sent, so a test starts with an empty queue.
        drain();
    }
    /// A zone of a new group over low..high (root low) playing `name`.
    std::int32_t zoneOn(int low, int high, const std::string& name = "a.wav", int mode = 0)
    {
        // Each zone gets a group of its own, because the playback mode belongs to the group and
        // tests give zones different modes.
        const std::int32_t g = engine->addGroup(0, -1);
        const std::int32_t zi = addZone(g, name);
        Zone& z = zone(zi);
        z.lowKey = static_cast<std::uint8_t>(low);
        z.highKey = static_cast<std::uint8_t>(high);
        z.rootKey = static_cast<std::uint8_t>(low);
        z.lowVelocity = 1;
        z.highVelocity = 127;
        ins().group(g)->playback.playbackMode.store(mode);
        // The key range was written straight into the zone, so the engine's lookup by key has to
        // be rebuilt before the zone can be found there.
        engine->rebuildKeyIndices();
        return zi;
    }
    /// What the panel sent the engine since the last call; without `bends`
    /// the centring pitch bend every left release sends is left out.
    std::vector<Sent> drain(bool bends = true)
    {
        std::vector<Sent> out;
        // Messages come out in slot order, which is the order the expected sequences are written
        // in.
        for (LocalMidiEvent& e : EngineProbe::localMidiEvents(*engine))
            if (e.used.load() == LocalMidiEvent::kReady) {
                if (bends || e.status != 0xE0)
                    out.push_back({e.status, e.data1, e.data2});
                // The slot is freed last, after its bytes are copied, as it may then be filled
                // again. Bends that are left out are freed too, so they do not turn up in a later
                // call.
                e.used.store(LocalMidiEvent::kFree);
            }
        return out;
    }
    // Button 1 is the left and 2 the right one; action 1 is a press and 2 a release. Moves carry 0
    // for both. Returns whether the form took the event.
    bool pointer(int code, int x, int y, int button = 1, int action = 1, int modifiers = 0)
    {
        uia::MouseEvent m;
        m.x = x;
        m.y = y;
        m.button = button;
        m.action = action;
        m.modifiers = modifiers;
        return map->dispatchPointer(code, &m);
    }
    void press(int x, int y, int mods = 0) { pointer(uia::EvMouseButton, x, y, 1, 1, mods); }
    void release(int x, int y, int mods = 0) { pointer(uia::EvMouseButton, x, y, 1, 2, mods); }
    void move(int x, int y, int mods = 0) { pointer(uia::EvMouseMove, x, y, 0, 0, mods); }
    void click(int x, int y)
    {
        press(x, y);
        release(x, y);
    }
    /// The middle of key index i on the keys (white or black).
    int keyX(int i) const
    {
        const vgl::Switch* k = map->keySwitch(i);
        return (k->bounds().left + k->bounds().right) / 2;
    }
    std::string octave() const
    {
        return dynamic_cast<vgl::Label*>(map->control(MappingForm::kOctaveLabel))->text();
    }
    // The notification carries no value, so the wheel is set first and the form reads it from
    // there.
    void setBend(float v)
    {
        dynamic_cast<vgl::Selector*>(map->control(MappingForm::kPitchBend))->setValue(v);
        map->onControlChanged(MappingForm::kPitchBend, vgl::MsgValueChanged, nullptr);
    }

    vgltest::ProgramSkin skin;
    std::unique_ptr<MainForm> panel;
    // Belongs to the panel and is valid only as long as that lives.
    MappingForm* map = nullptr;
};

// Each click moves the range by 12 keys, and the label counts octaves from the initial 36, so a
// lowest key of 0 reads -3.
TEST_F(MappingPanel, OctaveButtonsShiftTheShownKeysWithinTheirLimits)
{
    open();
    EXPECT_EQ(map->lowestKey(), 36);
    EXPECT_EQ(octave(), "+0");
    for (int i = 0; i < 3; ++i)
        map->onControlChanged(MappingForm::kOctaveDown, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(map->lowestKey(), 0);
    EXPECT_EQ(octave(), "-3");
    map->onControlChanged(MappingForm::kOctaveDown, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(map->lowestKey(), 0) << "a fourth click changes nothing";
    // Five steps up from 0 end at 5 * 12 = 60, two octaves above 36.
    for (int i = 0; i < 5; ++i)
        map->onControlChanged(MappingForm::kOctaveUp, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(map->lowestKey(), 60);
    EXPECT_EQ(octave(), "+2");
}

TEST_F(MappingPanel, WheelsSendBendAndControllerBytes)
{
    open();
    struct Case {
        float bend;
        Sent sent;
    };
    // A MIDI bend is a 14-bit number with its low seven bits sent first: the centre is 64 * 128 +
    // 0 = 8192 and the top 127 * 128 + 127 = 16383.
    for (const Case& c :
        {Case{-1.0f, {0xE0, 0, 0}}, Case{0.0f, {0xE0, 0, 64}}, Case{1.0f, {0xE0, 127, 127}}}) {
        setBend(c.bend);
        EXPECT_EQ(drain(), std::vector<Sent>{c.sent}) << c.bend;
    }
    auto* wheel = dynamic_cast<vgl::Selector*>(map->control(MappingForm::kModWheel));
    // The wheel's value is scaled to 0..127 and cut down, so 0.5 gives 63.5 and sends 63.
    for (auto [v, byte] : {std::pair{1.0f, 127}, std::pair{0.5f, 63}}) {
        wheel->setValue(v);
        map->onControlChanged(MappingForm::kModWheel, vgl::MsgValueChanged, nullptr);
        EXPECT_EQ(drain(), (std::vector<Sent>{{0xB0, 1, byte}})) << v;
    }
    // Releasing the left button anywhere over the panel centres the bend wheel.
    setBend(0.7f);
    // Drops the message for the 0.7 bend, so that what follows can come from the release alone.
    drain();
    // x 5 is left of the keyboard, which starts at 109, so no key takes part.
    release(5, 60);
    EXPECT_EQ(drain(), (std::vector<Sent>{{0xE0, 0, 64}}));
}

TEST_F(MappingPanel, KeyClicksPlayAndHoldLatches)
{
    open();
    const int c3 = keyX(24); // key 60
    click(c3, 50);
    // The press sends the note-on at velocity 100; the release first centres the bend and then
    // sends the note-off.
    EXPECT_EQ(drain(), (std::vector<Sent>{{0x90, 60, 100}, {0xE0, 0, 64}, {0x80, 60, 0}}));
    // Frames from 6 up are those of a lit key, so comparing with 6 tests the light whatever colour
    // the key has.
    EXPECT_LT(map->keyFrame(24), 6);

    auto* hold = dynamic_cast<vgl::Switch*>(map->control(MappingForm::kHold));
    hold->setSwitchState(1);
    map->onControlChanged(MappingForm::kHold, vgl::MsgValueChanged, nullptr);
    // While hold is on, a press switches the key and the release leaves it alone, so the note goes
    // on after the button is up.
    press(c3, 50);
    EXPECT_EQ(drain(), (std::vector<Sent>{{0x90, 60, 100}}));
    EXPECT_GE(map->keyFrame(24), 6);
    release(c3, 50);
    EXPECT_TRUE(drain(false).empty()) << "a release in hold mode sends no note";
    EXPECT_GE(map->keyFrame(24), 6);
    press(c3, 50);
    // A note-on with velocity 0 counts as a note-off in MIDI.
    EXPECT_EQ(drain(), (std::vector<Sent>{{0x90, 60, 0}})) << "the second click stops the key";
    EXPECT_LT(map->keyFrame(24), 6);
    release(c3, 50);
    drain();

    // Latches a second key, 62, which is still sounding when hold is switched off.
    press(keyX(26), 50);
    release(keyX(26), 50);
    drain();
    hold->setSwitchState(0);
    map->onControlChanged(MappingForm::kHold, vgl::MsgValueChanged, nullptr);
    // Controller 123 is MIDI's All Notes Off, so one message ends the latched notes without a
    // note-off for each.
    EXPECT_EQ(drain(), (std::vector<Sent>{{0xB0, 123, 0}}));
    EXPECT_LT(map->keyFrame(26), 6) << "hold off unlights latched keys";
}

TEST_F(MappingPanel, AClickOnTheRootStripMarksTheZoneButPlaysNothing)
{
    open();
    const std::int32_t zi = zoneOn(60, 62);
    // Cleared first, so the index found below can only come from the click. y 112 lies in the root
    // strip, which starts at 109.
    panel->setZoneToRemove(-1);
    click(keyX(24), 112);
    EXPECT_TRUE(drain(false).empty());
    EXPECT_EQ(panel->zoneToRemove(), zi);
}

TEST_F(MappingPanel, KeyIndexFollowsWhiteAndBlackEdges)
{
    open();
    struct Case {
        int x, index;
    };
    // C at 109..127 gives up 120..133 to C# (first key wins on shared edges).
    const Case cases[] = {{108, -1}, {109, 0}, {120, 0}, {121, 1}, {133, 1}, {134, 2}, {whiteLeft(35), 59},
        {whiteLeft(35) + 1, 60}, {whiteLeft(36), 60}, {whiteLeft(36) + 1, -1}};
    // Neighbouring white keys share one pixel column: x 739 ends index 59 and starts index 60, and
    // the lower index gets it. The last key ends at 757, so 758 is off the keyboard.
    for (const Case& c : cases)
        EXPECT_EQ(map->keyIndexAt(c.x), c.index) << "x " << c.x;
    for (int i = 0; i < MappingForm::kKeys; ++i)
        EXPECT_EQ(map->keyIndexAt(keyX(i)), i) << "middle of key " << i;
}

TEST_F(MappingPanel, KeyColoursFollowPlaybackModesAndTheLaterZoneWins)
{
    open();
    zoneOn(60, 61, "a.wav", 0);
    zoneOn(61, 62, "b.wav", 4);
    const std::int32_t reversed = zoneOn(70, 70, "c.wav", 1);
    zone(reversed).lowKey = 71; // low above high colours nothing
    // The zones were added after the panel opened, and one was then changed directly, so the
    // frames are worked out again. Mode 0 shows as frame 1 and mode 4 as frame 4.
    map->refreshKeys();
    EXPECT_EQ(map->keyFrame(24), 1);
    EXPECT_EQ(map->keyFrame(25), 4) << "the later zone's colour";
    EXPECT_EQ(map->keyFrame(26), 4);
    EXPECT_EQ(map->keyFrame(34), 0);
    EXPECT_EQ(map->keyFrame(35), 0);
}

TEST_F(MappingPanel, EdgesOfAOneKeyZoneStretchAndTheMiddleMoves)
{
    open();
    const std::int32_t zi = zoneOn(64, 64); // white key E, index 28
    // A zone of one key has both its edges in the same column, so the press position alone decides
    // between resizing and moving.
    const MappingForm::Column col = map->zoneColumn(28);
    struct Case {
        int x;
        int state;
    };
    // The pointer must be over the zone's key: the column's left edge and
    // what lies left of it belong to D#.
    for (const Case& c : {Case{col.left + 1, MappingForm::kLowEdge}, Case{col.left, MappingForm::kIdle},
             Case{col.left + 3, MappingForm::kLowEdge}, Case{col.right - 3, MappingForm::kHighEdge},
             Case{col.right + 2, MappingForm::kHighEdge}, Case{col.left - 1, MappingForm::kIdle},
             Case{(col.left + col.right) / 2, MappingForm::kMove}}) {
        press(c.x, 3);
        // Read while the button is still down, because the release puts the state back to idle.
        EXPECT_EQ(map->dragState(), c.state) << "x " << c.x;
        release(c.x, 3);
        EXPECT_EQ(map->dragState(), MappingForm::kIdle);
    }
    EXPECT_EQ(zone(zi).lowKey, 64) << "presses without moves change nothing";
    EXPECT_EQ(zone(zi).highKey, 64);

    // The low end dragged past the high end stops there; the high end
    // dragged to another key lands on it, and below the low end stops.
    press(col.left + 1, 3);
    // Index 31 is key 67, above the zone's high key 64, so the low key may not follow and stays at
    // 64.
    move(keyX(31), 3);
    release(keyX(31), 3);
    EXPECT_EQ(zone(zi).lowKey, 64);
    press(col.right - 1, 3);
    move(keyX(31), 3);
    release(keyX(31), 3);
    EXPECT_EQ(zone(zi).highKey, 67);
    // The high end now sits at key 67, so its edge is looked up in that key's column.
    const MappingForm::Column high = map->zoneColumn(31);
    press(high.right - 1, 3);
    ASSERT_EQ(map->dragState(), MappingForm::kHighEdge);
    // Index 20 is key 56, below the low key, so the high end stops at 64 and the zone is one key
    // wide again.
    move(keyX(20), 3);
    release(keyX(20), 3);
    EXPECT_EQ(zone(zi).lowKey, 64);
    EXPECT_EQ(zone(zi).highKey, 64);
}

TEST_F(MappingPanel, MovesKeepRootInsideAndBytesInRange)
{
    open();
    map->onControlChanged(MappingForm::kOctaveDown, vgl::MsgValueChanged, nullptr);
    map->onControlChanged(MappingForm::kOctaveDown, vgl::MsgValueChanged, nullptr);
    map->onControlChanged(MappingForm::kOctaveDown, vgl::MsgValueChanged, nullptr);
    // With the range starting at key 0, the key indices in the table are the key numbers
    // themselves.
    ASSERT_EQ(map->lowestKey(), 0);
    struct Case {
        const char* what;
        int low, high, root, slice;
        // The zone shifts by to - from, limited so that it stays on the keyboard: from 10 to 0
        // asks for -10, but a low key of 2 allows just -2, which takes 2..10 to 0..8 and the root
        // from 5 to 3.
        int from, to; // key indices of the drag
        int wantLow, wantHigh, wantRoot, wantSlice;
    };
    const Case cases[] = {
        {"up by 4, root follows", 10, 14, 12, 0, 12, 16, 14, 18, 16, 0},
        {"a positive slice key follows the root", 10, 14, 12, 5, 12, 16, 14, 18, 16, 16},
        {"ten keys down from 2..10 stops at 0", 2, 10, 5, -1, 10, 0, 0, 8, 3, -1},
    };
    for (const Case& c : cases) {
        const std::int32_t zi = zoneOn(c.low, c.high);
        zone(zi).rootKey = static_cast<std::uint8_t>(c.root);
        // A slice key above 0 is set to the new root, 16, and not shifted from 5 to 9. The values
        // 0 and -1 are left as they are.
        zone(zi).expandedSliceKey = c.slice;
        const int xFrom = keyX(c.from), xTo = keyX(c.to);
        press(xFrom, 3);
        ASSERT_EQ(map->dragState(), MappingForm::kMove) << c.what;
        move(xTo, 3);
        release(xTo, 3);
        EXPECT_EQ(zone(zi).lowKey, c.wantLow) << c.what;
        EXPECT_EQ(zone(zi).highKey, c.wantHigh) << c.what;
        EXPECT_EQ(zone(zi).rootKey, c.wantRoot) << c.what;
        EXPECT_EQ(zone(zi).expandedSliceKey, c.wantSlice) << c.what;
        // Out of the way of the next case.
        engine->setZoneMapping(0, zi, 120, 120, 120, zone(zi).expandedSliceKey);
    }
}

TEST_F(MappingPanel, AMovedZoneSoundsAtItsNewKeysOnly)
{
    open();
    const std::int32_t zi = zoneOn(60, 62);
    // Switched on before the drag, so the move is made on a running engine and must also bring its
    // key lookup up to date.
    engine->activate();
    press(keyX(25), 3);
    // Four indices to the right takes 60..62 to 64..66, so key 60 is left empty and 64 becomes the
    // lowest key.
    move(keyX(29), 3);
    release(keyX(29), 3);
    ASSERT_EQ(zone(zi).lowKey, 64);
    // A negative result from noteOn() means no voice was started.
    EXPECT_LT(engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0), 0) << "the old key still sounds";
    EXPECT_GE(engine->noteOn(1, 64, 100, 0, 0, -1, -1, 0), 0) << "the new key is silent";
    engine->deactivate();
}

TEST_F(MappingPanel, ShiftDragPlacesByPointerHeight)
{
    open();
    const std::int32_t zi = zoneOn(60, 62);
    struct Case {
        int y;
        int minKeys, maxKeys;
    };
    // The lower quarter of the keys gives 1 to 5 keys; the top edge 61,
    // cut at the end of the keyboard.
    for (const Case& c : {Case{kKeyTop + kKeyHeight * 3 / 4 + 1, 1, 5}, Case{kKeyTop + kKeyHeight - 1, 1, 5},
             Case{kKeyTop, 61, 61}}) {
        // Both start at -1, a value no valid target has, so an untouched output fails the checks.
        int start = -1, count = -1;
        map->dropTargetAt(whiteLeft(0) + 2, c.y, start, count);
        EXPECT_EQ(start, 0) << c.y;
        EXPECT_GE(count, c.minKeys) << c.y;
        EXPECT_LE(count, c.maxKeys) << c.y;
    }
    // Shift at the press chooses placing over moving, although the pointer is on the middle of the
    // zone in both cases.
    press(keyX(25), 3, uia::KeyShift);
    ASSERT_EQ(map->dragState(), MappingForm::kPlace);
    move(keyX(28), kKeyTop, uia::KeyShift);
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{28, 60})) << "61 keys from index 28 cut at the end";
    // Shift is no longer held here, yet the zone is still placed: the kind of drag was settled at
    // the press. Indices 28 to 60 become keys 64 to 96, and the root goes to the lowest.
    release(keyX(28), kKeyTop);
    EXPECT_EQ(zone(zi).lowKey, 64);
    EXPECT_EQ(zone(zi).highKey, 96);
    EXPECT_EQ(zone(zi).rootKey, 64);
}

TEST_F(MappingPanel, CtrlOnReleaseCopiesIntoANewGroup)
{
    open();
    const std::int32_t zi = zoneOn(60, 62);
    // New zones and groups are appended, so the counts from before the drag are the indices of the
    // copy and its group.
    const std::int32_t zones = ins().zoneCount(), groups = ins().groupCount();
    // Ctrl is not down at the press, so this starts as an ordinary move and turns into a copy
    // later.
    press(keyX(25), 3);
    move(keyX(29), 3, uia::KeyCtrl);
    release(keyX(29), 3, uia::KeyCtrl);
    EXPECT_EQ(zone(zi).lowKey, 60) << "the source stays";
    ASSERT_EQ(ins().zoneCount(), zones + 1);
    EXPECT_EQ(ins().groupCount(), groups + 1);
    const Zone& copy = zone(zones);
    EXPECT_EQ(copy.lowKey, 64);
    EXPECT_EQ(copy.highKey, 66);
    EXPECT_EQ(copy.rootKey, 64);
    EXPECT_EQ(copy.groupIndex, groups);
}

TEST_F(MappingPanel, ARootMarkerMovesOnlyWithinItsZone)
{
    open();
    const std::int32_t a = zoneOn(60, 64), b = zoneOn(65, 67);
    // The marker starts 3 pixels left of the middle of the 18 wide key: 361 + 9 - 3 = 367. The
    // test presses one pixel further in.
    const int markerOf60 = whiteLeft(14) + 9 - 3; // white key 60, index 24
    ASSERT_TRUE(map->isOnRootMarker(markerOf60 + 1, 112));
    press(markerOf60 + 1, 112);
    ASSERT_EQ(map->dragState(), MappingForm::kRootKey);
    const int markerOf62 = whiteLeft(15) + 9 - 3 + 1;
    move(markerOf62, 112);
    // The root already follows during the drag, before the button is released.
    EXPECT_EQ(zone(a).rootKey, 62);
    const int markerOf65 = whiteLeft(17) + 9 - 3 + 1; // zone b's key
    // Key 65 belongs to the other zone, so the drag keeps the last root it reached inside its own,
    // 62.
    move(markerOf65, 112);
    release(markerOf65, 112);
    EXPECT_EQ(zone(a).rootKey, 62) << "onto another zone: unchanged";
    EXPECT_EQ(zone(b).rootKey, 65);
}

TEST_F(MappingPanel, ZoneBarsOpenAtTheShownRangesEnds)
{
    open();
    zoneOn(20, 40); // starts left of the shown keys (36..96)
    zoneOn(10, 20); // wholly left of them
    uia::Picture picture;
    picture.resize(796, 116, false);
    // The picture starts as opaque black, so a pixel of another colour must have been drawn by the
    // call below.
    picture.fillRect(0, 0, 796, 116, 0xFF000000);
    map->drawZoneBars(picture);
    const int y = 3;
    auto drawn = [&](int x, int yy) { return picture.pixel(x, yy) != 0xFF000000u; };
    EXPECT_TRUE(drawn(whiteLeft(0), y)) << "bar from the keyboard's left edge";
    EXPECT_FALSE(drawn(whiteLeft(0), y + 2)) << "no tick on an open end";
    // Index 4 is key 40, the high end of the first zone. Its low end, 20, lies left of the shown
    // range, so the bar just runs to the keyboard's edge.
    const int right = map->zoneColumn(4).right;
    EXPECT_TRUE(drawn(right, y + 2)) << "a tick at key 40";
    EXPECT_FALSE(drawn(right + 3, y));
    int lit = 0;
    // Counts the whole row: a bar for the zone at 10..20 would add pixels to the one expected.
    for (int x = 0; x < 796; ++x)
        lit += drawn(x, y) ? 1 : 0;
    EXPECT_EQ(lit, right - whiteLeft(0) + 1) << "the zone left of the shown keys draws nothing";
}

TEST_F(MappingPanel, RightPressSelectsTheZoneUnderItAndTellsThePanels)
{
    // Registered ahead of open(), since the main panel gets its sub-forms through the registry.
    vgl::registerFormClass("SourceForm", [] { return static_cast<vgl::Form*>(new SourceStandIn); });
    open();
    zoneOn(60, 61);
    const std::int32_t b = zoneOn(70, 72);
    // Adding zones may have caused updates already, so the list is emptied right before the press.
    SourceStandIn::updates.clear();
    // Button 2 pressed over index 35, key 71, which is inside the second zone's 70..72.
    ASSERT_TRUE(pointer(uia::EvMouseButton, keyX(35), 50, 2, 1));
    EXPECT_EQ(panel->currentZone(), b);
    ASSERT_FALSE(SourceStandIn::updates.empty());
    EXPECT_EQ(SourceStandIn::updates.back(), 31) << "the source panel shows the selected zone";
}

// ---- clipboard ------------------------------------------------------------

TEST_F(MappingPanel, CopyAndPasteAtAKeyKeepTheWidthInACopyOfTheGroup)
{
    open();
    const std::int32_t zi = zoneOn(40, 44);
    Group& source = *ins().group(zone(zi).groupIndex);
    source.startCriteria[0].mode = GroupStartCriterion::kSliceTrigger;
    // A two-pole low-pass well below the top: the copy filters and shows it.
    source.inserts.filter.type = 3;
    source.inserts.filter.cutoff = 0.4f;
    bool built = false;
    // The filter type and cutoff were written directly, so the group has to build its filter from
    // them before the engine can report the cutoff in Hz.
    ASSERT_TRUE(source.updateFilter(built));
    const float sourceHz = engine->moduleValue(0, zone(zi).groupIndex);
    ASSERT_GT(sourceHz, 20.0f);
    panel->selectZone(zi);
    // Copying takes the selected zone, so no key is given and the index is -1.
    map->runZoneCommand(MappingForm::kCopyZone, -1);
    const std::int32_t zones = ins().zoneCount();
    // The low key lands on the chosen key and the width of four keys above it is kept: 40..44
    // becomes 60..64.
    map->runZoneCommand(MappingForm::kPasteZone, 24); // key 60
    ASSERT_EQ(ins().zoneCount(), zones + 1);
    const Zone& pasted = zone(zones);
    EXPECT_EQ(pasted.lowKey, 60);
    EXPECT_EQ(pasted.highKey, 64);
    EXPECT_EQ(pasted.rootKey, 60);
    EXPECT_NE(pasted.groupIndex, zone(zi).groupIndex);
    EXPECT_EQ(fileOf(zones), "a.wav");
    const GroupStartCriterion& c = ins().group(pasted.groupIndex)->startCriteria[0];
    EXPECT_EQ(c.mode, GroupStartCriterion::kNone) << "the slice trigger criterion is reset";
    EXPECT_EQ(c.key_min, 24);
    EXPECT_EQ(c.key_max, 24);
    EXPECT_EQ(panel->currentZone(), zones);
    // The copied group must have a filter of its own built, or it would hold the settings without
    // filtering.
    EXPECT_NE(ins().group(pasted.groupIndex)->filterObject(), nullptr);
    EXPECT_FLOAT_EQ(engine->moduleValue(0, pasted.groupIndex), sourceHz)
        << "the cutoff the filter panel shows";

    // In another instrument the copied zone means nothing: the record's
    // own ranges in a copy of group 0.
    ASSERT_EQ(engine->newInstrument(1), 1);
    engine->instrument(1)->present.store(1);
    // The panel has to show the second instrument before pasting, since a paste goes into the
    // current one.
    panel->selectInstrument(1);
    ASSERT_EQ(panel->currentInstrument(), 1);
    map->runZoneCommand(MappingForm::kPasteZone, 24);
    Instrument& other = *engine->instrument(1);
    ASSERT_EQ(other.zoneCount(), 1);
    EXPECT_EQ(other.zone(0)->lowKey, 40);
    EXPECT_EQ(other.zone(0)->highKey, 44);
}

TEST_F(MappingPanel, ACopiedZoneReadsBackWithPythonStruct)
{
    // The record layout checked by an independent reader: python3's struct
    // at the offsets of the 556-byte record after the 16-byte header.
    open();
    const std::int32_t zi = zoneOn(40, 44);
    // Differs from the low key, so the reader cannot mix up the two words unnoticed.
    zone(zi).rootKey = 42;
    // 0.5 is exact in binary, so Python prints it back without rounding digits.
    zone(zi).zoneVolume = 0.5f;
    panel->selectZone(zi);
    map->runZoneCommand(MappingForm::kCopyZone, -1);
    ZoneClipboard clip;
    ASSERT_TRUE(clip.paste(nullptr));
    const std::vector<unsigned char> block = clip.encode();
    const std::filesystem::path file = root / "block.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    // The '<' in the formats means little-endian without padding, so the offsets hold on any
    // machine. The five words from 328 are low key, high key, low velocity, high velocity and root
    // key.
    const std::string script = "import struct,sys\n"
                               "b=open(sys.argv[1],'rb').read()\n"
                               "n=struct.unpack_from('<i',b,0)[0]\n"
                               "r=b[16:16+556]\n"
                               "loc=r[:256].split(b'\\0')[0].decode()\n"
                               "keys=struct.unpack_from('<5H',r,328)\n"
                               "vol=struct.unpack_from('<f',r,348)[0]\n"
                               "frames=struct.unpack_from('<i',r,360)[0]\n"
                               "print(n,*keys,vol,frames,loc.endswith('a.wav'))\n";
    const std::filesystem::path py = root / "read.py";
    std::ofstream(py) << script;
    const std::string command
        = "python3 " + py.string() + " " + file.string() + " > " + (root / "out.txt").string();
    // Also fails if python3 cannot be run or the script stops with an error, before a missing
    // output is compared.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(root / "out.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "1 40 44 1 127 42 0.5 " + std::to_string(zone(zi).sample->frames) + " True");
}

TEST_F(MappingPanel, HostileRecordsPasteCleanly)
{
    open();
    const std::int32_t zi = zoneOn(40, 44, "short.wav");
    const std::int32_t frames = zone(zi).sample->frames;
    ZoneClipboardFields f;
    const String loc = zone(zi).sample->path.serialize();
    f.location.assign(loc.c_str(), loc.length());
    // Start and end lie outside the sample in opposite directions, and the three floats below are
    // not finite, so each needs correcting before it reaches the zone.
    f.sampleStart = frames * 4;
    f.sampleEnd = -frames * 9;
    f.zoneVolume = std::numeric_limits<float>::quiet_NaN();
    f.zonePan = std::numeric_limits<float>::infinity();
    f.zoneTune = -std::numeric_limits<float>::infinity();
    f.frameCount = frames;
    unsigned char* loop = f.loops[0].data();
    const std::int32_t past[] = {frames * 3, frames * 5, 7};
    // The loop is kept as raw bytes: start, length and a third number fill the first 12, and the
    // until-end flag is written by its offset.
    std::memcpy(loop, past, sizeof past);
    loop[13] = 3; // until end
    f.hasMarkers = true;
    // The last marker is at 99999 * 997 = 99699003, which still fits in 32 bits but lies far
    // beyond a short sample.
    for (int i = 0; i < 100000; ++i)
        f.markers.push_back({i * 997, 0});
    ZoneClipboard clip;
    ASSERT_TRUE(clip.addZone(f));
    std::vector<unsigned char> block = clip.encode();
    // Keys and velocities as 0xFFFF words, as another program might write them.
    for (std::size_t off : {328u, 330u, 332u, 334u, 336u}) {
        block[32 + off] = 0xFF;
        block[32 + off + 1] = 0xFF;
    }
    ZoneClipboard pasted;
    ASSERT_TRUE(pasted.decode(block.data(), block.size()));
    // Called on the engine directly, without the paste command, so the zone shows just what the
    // record's values were turned into.
    MappingForm::applyClipboardRecord(*engine, 0, zi, pasted.records(), pasted.extras(), 0);
    const Zone& z = zone(zi);
    EXPECT_LE(z.lowKey, z.highKey);
    EXPECT_LE(z.highKey, 127);
    EXPECT_LE(z.rootKey, 127);
    EXPECT_LE(z.highVelocity, 127);
    EXPECT_TRUE(std::isfinite(z.zoneVolume) && std::isfinite(z.zonePan) && std::isfinite(z.zoneTune));
    EXPECT_GE(z.sampleStart, 0);
    // The start must be a frame that exists, so it stays below the count, while a loop may end
    // exactly at it.
    EXPECT_LT(z.sampleStart, frames);
    EXPECT_LE(z.loops[0].loopStart + z.loops[0].loopLength, frames);
    // Markers may be dropped, even all of them; those that are kept have to lie within the sample.
    for (std::int32_t i = 0; i < z.sliceMarkers.count(); ++i) {
        ASSERT_GE(z.sliceMarkers.position(i), 0);
        ASSERT_LE(z.sliceMarkers.position(i), frames);
    }
}

TEST_F(MappingPanel, RemoveZoneAsksTheSourcePanelInsideOneBracket)
{
    vgl::registerFormClass("SourceForm", [] { return static_cast<vgl::Form*>(new SourceStandIn); });
    // The lists are static, so entries of an earlier test would otherwise be compared as well.
    SourceStandIn::removals.clear();
    SourceStandIn::suspended.clear();
    open();
    zoneOn(40, 44);
    const std::int32_t b = zoneOn(50, 52);
    panel->selectZone(b);
    map->runZoneCommand(MappingForm::kRemoveZone, 14);
    // The mapping panel does not remove the zone itself: it leaves the index in the main panel,
    // where the source panel reads it, and asks once.
    EXPECT_EQ(SourceStandIn::removals, std::vector<std::int32_t>{b});
    // A depth of 1 means the engine was suspended exactly once while the request ran.
    EXPECT_EQ(SourceStandIn::suspended, std::vector<std::int32_t>{1});
}

// ---- drops ----------------------------------------------------------------

std::vector<std::string> fileListOf(const uia::DragInfo& info)
{
    return MappingForm::droppedFiles(info);
}

TEST_F(MappingPanel, DroppedListsGiveRegularFilesOnce)
{
    open();
    const std::string a = samplePath("a.wav").string();
    sampleFile("a.wav");
    FileList list;
    // The same path twice, a path without a file name and one that does not exist: just the first
    // leads to a result, and only once.
    for (const std::string& p : {a, a, samplePath("").string(), std::string("/nonexistent/x.wav")}) {
        FilePath fp;
        fp.assign(p);
        list.append(fp);
    }
    uia::DragInfo info;
    info.type = uia::kFileListDragType;
    info.data = &list;
    EXPECT_EQ(fileListOf(info), std::vector<std::string>{a});
}

TEST_F(MappingPanel, DragOverPreviewsEveryFilesKeysCutAtTheEnd)
{
    open();
    FileList list;
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
        sampleFile(n);
        FilePath fp;
        fp.assign(samplePath(n).string());
        list.append(fp);
    }
    uia::DragInfo info;
    info.type = uia::kFileListDragType;
    info.data = &list;
    info.x = keyX(12);
    // y 106 is in the lower quarter of the keys, where a sample takes 1 to 5 of them.
    info.y = kKeyTop + kKeyHeight - 10;
    ASSERT_TRUE(map->doEvent(uia::EvDragOver, &info));
    int start = -1, keys = -1;
    map->dropTargetAt(info.x, info.y, start, keys);
    // Three files of `keys` keys each start at index 12, so the last one covered is 12 + 3 * keys
    // - 1.
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{12, 12 + 3 * keys - 1}));
    EXPECT_EQ(map->keyFrame(12), 2);
    info.x = keyX(58);
    info.y = kKeyTop + 2; // many keys each: cut at the last key
    ASSERT_TRUE(map->doEvent(uia::EvDragOver, &info));
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{58, 60}));
    // A list of nothing usable is not taken.
    FileList none;
    info.data = &none;
    // Refusing the list must also clear the highlight the previous drag left behind.
    EXPECT_FALSE(map->doEvent(uia::EvDragOver, &info));
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{-1, -1}));
}

TEST_F(MappingPanel, DropsPlaceSamplesSideBySide)
{
    open();
    std::vector<std::string> files;
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
        sampleFile(n);
        files.push_back(samplePath(n).string());
    }
    const int y = kKeyTop + kKeyHeight - 10; // lower quarter
    int start = -1, keys = -1;
    // The width is asked of the form and not written down, so the test holds for any value in the
    // allowed range.
    map->dropTargetAt(keyX(12), y, start, keys);
    ASSERT_EQ(start, 12);
    ASSERT_GE(keys, 1);
    ASSERT_LE(keys, 5);
    EXPECT_EQ(map->dropSamples(files, keyX(12), y), 0);
    ASSERT_EQ(ins().zoneCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Index 12 is key 48 and each file follows the one before it without a gap: with 3 keys
        // each they would take 48..50, 51..53 and 54..56.
        EXPECT_EQ(zone(i).lowKey, 48 + i * keys) << i;
        EXPECT_EQ(zone(i).highKey, 48 + (i + 1) * keys - 1) << i;
    }
    // No point: one key each from the first free key of the shown range.
    EXPECT_EQ(map->dropSamples({files[0]}, -1, -1), 0);
    // The three zones start at key 48, so the lowest shown key, 36, is still free.
    EXPECT_EQ(zone(3).lowKey, 36);
    EXPECT_EQ(zone(3).highKey, 36);
}

TEST_F(MappingPanel, BrowserRowsOfSampleKindsAreTakenAndPlacedAtTheDropKey)
{
    open();
    for (const char* n : {"a.wav", "b.wav"})
        sampleFile(n);
    // Builds a row from a path and a kind. No file is created for x.kit or p.mvi, so for these the
    // kind is all there is to go by.
    auto entry = [&](const char* name, std::int16_t kind) {
        LocationPath p;
        const std::string file = samplePath(name).string();
        p.fromText(file.c_str(), file.size(), LocationPath::kSlash);
        return BrowserEntry(p, kind);
    };
    const BrowserEntry a = entry("a.wav", BrowserEntry::kWav), kit = entry("x.kit", BrowserEntry::kKit),
                       b = entry("b.wav", BrowserEntry::kWav);
    BrowserDragList rows;
    // The list holds pointers to the rows, which therefore have to live until the drop is over.
    rows.entries = {&a, &kit, &b};
    uia::DragInfo info;
    info.type = browserDragType();
    info.data = &rows;
    info.x = keyX(12);
    info.y = kKeyTop + kKeyHeight - 10;
    // Two sample rows of three: the highlight covers two samples' keys.
    ASSERT_TRUE(map->doEvent(uia::EvDragOver, &info));
    int start = -1, keys = -1;
    map->dropTargetAt(info.x, info.y, start, keys);
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{12, 12 + 2 * keys - 1}));
    // An instrument row alone is not offered, but goes with a drop.
    const BrowserEntry mvi = entry("p.mvi", BrowserEntry::kInstrument);
    BrowserDragList patchOnly;
    patchOnly.entries = {&mvi};
    uia::DragInfo patch = info;
    patch.data = &patchOnly;
    EXPECT_TRUE(MappingForm::droppedLocations(patch, false).empty());
    EXPECT_EQ(MappingForm::droppedLocations(patch, true).size(), 1u);
    // Another program type with the same data is nobody's.
    uia::DragInfo foreign = info;
    // The data pointer stays the same, so the type alone has to decide whether the rows are read.
    foreign.type = browserDragType() << 1;
    EXPECT_TRUE(MappingForm::droppedLocations(foreign, true).empty());

    ASSERT_TRUE(map->doEvent(uia::EvDrop, &info));
    EXPECT_EQ(map->highlight(), (std::pair<int, int>{-1, -1}));
    ASSERT_EQ(ins().zoneCount(), 2);
    EXPECT_EQ(zone(0).lowKey, 48);
    // The kit row between the two samples takes no keys, so the second sample follows the first
    // directly.
    EXPECT_EQ(zone(1).lowKey, 48 + keys);
}

TEST_F(MappingPanel, ADropOnAnEmptySlotMakesANewInstrument)
{
    // Slot 0 has no instrument here, so the drop has to create one before it can add the zone.
    open(false);
    sampleFile("a.wav");
    EXPECT_EQ(map->dropSamples({samplePath("a.wav").string()}, keyX(12), kKeyTop + 100), 0);
    ASSERT_TRUE(engine->hasInstrument(0));
    EXPECT_EQ(engine->instrument(0)->name, "New Instrument");
    EXPECT_EQ(engine->instrument(0)->zoneCount(), 1);
    EXPECT_EQ(panel->currentInstrument(), 0);
}

} // namespace
} // namespace zorvik
