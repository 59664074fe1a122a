// What one slot of the multi plays: up to 4096 groups and 4096 zones, the
// instrument's own settings, its 64 voice groups and the lists read from
// patch files.
//
// Threads: only the main thread changes the tables, inside the engine's
// suspend bracket. A new zone or group is filled and linked before its count
// is published (release store); the audio thread loads the counts with
// acquire and plays a zone only when its `ready` byte is set, so it never
// sees a half-built record.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/Voice.h"
#include "Engine/Core/Zone.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Dsp/SendEffects.h"
#include "Engine/Parameters/AutomationTable.h"
#include "gp/Relaxed.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvik {

class SamplePool;
class CompressedStream;
class Instrument;

/// Instrument::handleSampleFile for zones added one after another, as a load
/// adds them: the base names of the samples seen so far, so that each new
/// zone is answered without a walk over every earlier zone.
class SampleNameIndex {
public:
    /// Forgets every sample, then takes those of the instrument's zones.
    void reset(const Instrument& instrument);
    /// What handleSampleFile answers for a zone of `sample` added after the
    /// zones seen so far; then `sample` counts as seen. False for null.
    bool addAndTest(const SampleData* sample);

private:
    // An open-addressed table of the names seen: each slot holds the name's
    // hash and where its key bytes lie in m_keys, so a zone costs one key
    // built into a reused buffer and, mostly, one probed slot.
    struct Entry {
        std::uint64_t hash = 0;
        std::uint32_t keyOffset = 0;
        std::uint32_t keyLength = 0;
        const SampleData* first = nullptr; ///< null: the slot is free
        bool several = false; ///< a second, different sample has the name
    };
    void grow();

    std::vector<Entry> m_slots; ///< size 0 or a power of two
    std::size_t m_used = 0;
    std::string m_keys; ///< every key seen, one after another
    std::string m_key; ///< the key being looked up
};

/// Writes an instrument's program element into the patch text. The patch
/// writer installs it; until then an instrument cannot be written.
using ProgramWriter = bool (*)(
    const Instrument& instrument, CompressedStream& stream, std::int32_t slot, std::int32_t indent);
void setProgramWriter(ProgramWriter writer);
ProgramWriter programWriter();

struct UserDataEntry {
    std::string key;
    std::optional<float> number;
    std::string text;
};

class Instrument {
public:
    static constexpr std::int32_t kMaxZones = 4096;
    static constexpr std::int32_t kMaxGroups = 4096;
    /// Knob labels beyond this number are ignored when read from a patch.
    static constexpr std::int32_t kMaxKnobLabels = 4096;
    static constexpr const char* kFloatMarker = "@FLOAT@";

    Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;
    ~Instrument();

    void makeEmpty();
    void clear(bool keepSettings);

    // Tables.
    std::int32_t zoneCount() const { return m_zoneCount.load(std::memory_order_acquire); }
    std::int32_t groupCount() const { return m_groupCount.load(std::memory_order_acquire); }
    Zone* zone(std::int32_t i) const { return i >= 0 && i < zoneCount() ? m_zones[i] : nullptr; }
    Group* group(std::int32_t i) const { return i >= 0 && i < groupCount() ? m_groups[i] : nullptr; }
    /// The zone at i when it may play (ready), else null. Audio thread.
    Zone* playableZone(std::int32_t i) const
    {
        Zone* z = zone(i);
        return z && z->isReady() ? z : nullptr;
    }

    void addDefaultGroup(float sampleRate, float tempo);
    Group* addGroup(std::int32_t copyFrom, float sampleRate, float tempo);
    /// A default group whose records a patch load is about to fill: its
    /// processing objects (modulators, assignments, insert effects, playback
    /// engine) are not built here, the load builds them from the records it
    /// read before the instrument is shown again (Group::applyAllSettings or
    /// the same steps). Only for an instrument that is not present.
    Group* addGroupToFill(float sampleRate, float tempo);
    /// Null at 4096 zones, for a group index that names no group, or without memory.
    Zone* addZone(std::int32_t groupIndex);
    std::int32_t indexOfZone(const Zone* z) const;
    std::int32_t indexOfGroup(const Group* g) const;
    /// Returns the zone's sample to the pool, deletes it and closes the gap.
    /// Start criteria and zones that name it by index follow: the removed
    /// index becomes -1, later ones move down by one.
    bool removeZone(std::int32_t index);
    bool removeGroup(std::int32_t index);
    /// The first group in index order, `group` itself skipped, whose settings
    /// equal those of `group` (Group::hasSameSettings); -1 when none does.
    std::int32_t findEquivalentGroup(const Group& group) const;
    void setActiveGroup(std::int32_t index);
    /// Clamps every zone to its sample, then marks zones and instrument ready.
    void markAllZonesChanged();

    // Zone layout.
    /// Automatic crossfades of one zone against the zones it overlaps, on the
    /// velocity or the key axis; also fits the others' fades with alsoOthers.
    /// The zone's resulting high fade (or low fade when its fades were fitted).
    std::uint8_t updateZoneMap(std::int32_t zoneIndex, bool velocityAxis, bool alsoOthers);
    /// The first other zone that accepts z in a merge; with merge its ranges
    /// become the joined rectangle.
    Zone* findOverlappingZone(const Zone* z, bool merge);
    /// Every selected zone that shares its group gets a copy of the group of
    /// its own, named after its sample file. True when a zone moved.
    bool splitZonesToGroups(float sampleRate, float tempo);
    /// Slice-machine groups: loops of the zones with slices snapped again.
    /// The zone count then, the playback mode for another mode, 0 for a bad index.
    std::int32_t updateGroupAll(std::int32_t groupIndex);
    /// Bytes of the distinct samples of all zones.
    std::int64_t sampleMemorySize(bool inFile) const;
    /// True when another zone's sample has the same file name as z's, audio
    /// extensions ignored.
    bool handleSampleFile(const Zone* z) const;
    /// A group playing in time_machine2 mode: the onset markers of its zones'
    /// samples are built with the group's analysis setting, under the wait
    /// cursor. Other modes and bad indices: nothing.
    void prepareTimeMachine2Samples(std::int32_t groupIndex);
    /// True when prepareTimeMachine2Samples has nothing to build: the group
    /// is not in time_machine2 mode, or every zone's sample holds onset
    /// markers made with the group's analysis setting.
    bool timeMachine2SamplesReady(std::int32_t groupIndex) const;
    /// Every zone's sample gets the zero-crossing list its group's start and
    /// loop snap switches ask for (a switch whose list cannot be built goes
    /// off). Main thread, while no voice of the instrument plays.
    void prepareZeroCrossings();

    // Patch text.
    std::int32_t readParameters(ValuePairList pairs, std::uint16_t version);
    void setUserNumber(const std::string& key, float value);
    void setUserText(const std::string& key, const std::string& text);
    void clearKnobLabels() { knobLabels.clear(); }
    void clearUserData() { userData.clear(); }
    /// The program element through the installed ProgramWriter; false when
    /// there is none or it fails. Clears `modified` on success.
    bool writeProgram(CompressedStream& stream, std::int32_t slot, std::int32_t indent);

    /// Send modes (0 off, 1 one shared level, 2 per group) and the shared
    /// levels, from the groups' levels, their send modulation, the output
    /// setting and which send effects exist.
    void updateGroupParameters();
    /// True when the instrument depends on the tempo: a group's tempo-synced
    /// setting (unless skipGroups) or a tempo-synced send effect.
    bool needsProcessing(bool skipGroups) const;

    bool isPresent() const { return present.load(std::memory_order_acquire) != 0; }

    // The instrument's own processing between its voices and the outputs
    // (InstrumentEffects.cpp).
    /// Builds the send processors of the switched-on sends that have none
    /// (unless updateOnly), applies the settings to every switched-on send
    /// and disables the switched-off ones. The mask of switched-on sends left
    /// without a processor because of updateOnly: 1 delay, 2 chorus,
    /// 4 flanger, 8 phaser, 16 reverb. updateOnly never allocates.
    std::int32_t createEffectProcessors(
        float sampleRate, float tempo, std::int32_t blockFrames, bool updateOnly);
    /// Hands a new rate to the send and insert processors, the groups and the
    /// zones; allocates nothing. The send values that depend on the rate are
    /// recomputed by the next createEffectProcessors.
    void setSampleRate(float rate);
    /// Gives the rate to insert processors that have none yet, then hands
    /// each insert record to its processor and clears their running state.
    std::int32_t resetInsertEffects(float sampleRate);
    /// With an active insert chain: every insert's output gains back to 1,
    /// then (left, right) to the last effect of the chain. 1 when applied.
    std::int32_t resetProcessors(float left, float right);
    /// True while an insert processor runs on the instrument's mix.
    bool hasActiveProcessors() const;
    /// True while the filter insert is switched on (its tail keeps the
    /// instrument's buffers in use).
    bool isFilterEffectActive() const;
    /// Runs the insert chain over the instrument's two block buffers.
    void process(float* const* buffers, std::int32_t frames) noexcept;

    /// What the modulation displays follow.
    ModulationMonitor voiceOutput;
    /// The two-note learn record of the key-range dialogs.
    struct NoteLearn {
        std::int16_t lastKey = -1, previousKey = -1, lastVelocity = -1, previousVelocity = -1;
        std::int32_t count = 0;
    } noteLearn;
    /// The controller learn word, shared by the MIDI handling (audio thread)
    /// and the automation dialog (main thread): kLearnOff while nobody
    /// listens, kLearnWaiting while the dialog waits, else the number (bits
    /// 0..7) and value (bits 8..15) of the first controller that arrived.
    /// One word, so number and value always come from the same message.
    static constexpr std::uint32_t kLearnOff = 0xFFFFFFFFu, kLearnWaiting = 0xFFFFFFFEu;
    std::atomic<std::uint32_t> learnedController{kLearnOff};
    /// Main thread: starts (or ends) listening for a controller.
    void listenForController(bool on) noexcept
    {
        learnedController.store(on ? kLearnWaiting : kLearnOff, std::memory_order_release);
    }
    /// Main thread: the controller that arrived since the last call, if any;
    /// listening goes on.
    bool takeLearnedController(std::int32_t& number, std::int32_t& value) noexcept
    {
        std::uint32_t word = learnedController.load(std::memory_order_acquire);
        if (word >= kLearnWaiting
            || !learnedController.compare_exchange_strong(word, kLearnWaiting, std::memory_order_acq_rel))
            return false;
        number = static_cast<std::int32_t>(word & 0xFFu);
        value = static_cast<std::int32_t>((word >> 8) & 0xFFu);
        return true;
    }
    /// Audio thread: records a controller while the dialog waits; numbers
    /// outside 0..127 are ignored.
    void learnController(std::int32_t number, std::int32_t value) noexcept
    {
        if (number < 0 || number > 127)
            return;
        std::uint32_t waiting = kLearnWaiting;
        const auto word
            = static_cast<std::uint32_t>(number) | (static_cast<std::uint32_t>(value & 0x7F) << 8);
        learnedController.compare_exchange_strong(
            waiting, word, std::memory_order_release, std::memory_order_relaxed);
    }

    SamplePool* samplePool = nullptr;
    VoiceGroupSettings voiceGroups[kVoiceGroups];
    std::vector<std::string> knobLabels;
    std::vector<UserDataEntry> userData;
    std::string name;
    /// Where the instrument was loaded from (empty for a new one): the save
    /// dialogs start there. Main thread.
    LocationPath fileLocation;
    // The playing settings are edited in place while notes start: the audio
    // thread reads them relaxed.
    Relaxed<std::int8_t> midiChannel{0};
    Relaxed<std::int8_t> output{0};
    std::int8_t transpose = 0;
    std::int32_t fingerPrint = 0;
    std::atomic<std::uint8_t> modified{0};
    std::atomic<std::uint8_t> present{0};
    std::atomic<std::int16_t> muteMode{0};
    std::atomic<std::uint8_t> suspended{0};
    Relaxed<float> masterPan{0.5f};
    Relaxed<float> masterTune{1.0f};
    Relaxed<float> masterVolume{0.5f};
    Relaxed<std::uint8_t> lowVelocity{1}, highVelocity{127}, lowKey{0}, highKey{127};
    std::int32_t roundRobinCounter = 0;
    /// The Giga alternative the last note played (audio thread); -1 before the first.
    std::int32_t gigaAlternationLast = -1;
    std::int16_t lastKey = -1;
    std::int16_t midiActivity = 0;
    std::int32_t inputQuantizeMode = 0;
    float inputQuantizeNoteValue = 1.0f;
    /// The largest note value whose quantise step (value × 24 ticks) fits int32.
    static constexpr float kMaxQuantizeNoteValue = 89478480.0f;
    /// Stores the input quantisation as the note handler can use it: a
    /// non-finite note value switches quantisation off (value back to 1.0), a
    /// finite one is clamped to 0..kMaxQuantizeNoteValue.
    void setInputQuantize(std::int32_t mode, float noteValue);
    float songTempo = 0.0f;
    /// Written on the main thread (updateGroupParameters) while the block
    /// process reads them: through sendLevel and sendMode there.
    float sendLevels[SendLevels::kCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    std::int16_t sendModes[SendLevels::kCount] = {0, 0, 0, 0, 0};
    float sendLevel(int k) const noexcept { return loadRelaxed(sendLevels[k]); }
    std::int16_t sendMode(int k) const noexcept { return loadRelaxed(sendModes[k]); }
    /// Written by createEffectProcessors: the send's processor exists and the
    /// send is switched on.
    std::uint8_t sendPresent[SendLevels::kCount] = {0, 0, 0, 0, 0};
    /// Tempo sync of the delay time, chorus, flanger and phaser speeds, written
    /// by createEffectProcessors from the send settings.
    std::uint8_t sendTempoSync[4] = {0, 0, 0, 0};
    InstrumentInserts inserts;
    InstrumentSendSettings sendSettings;
    InstrumentSendEffects sendEffects;
    InstrumentInsertEffects insertEffects;
    std::int32_t currentZoneIdx = -1;
    std::int32_t shownZoneIdx = -1;
    std::int32_t activeGroupIdx = 0;

    /// The automation objects of instrument-level targets (the groups hold
    /// their own). Changed on the main thread with processing suspended.
    AutomationTable automation;
    /// Audio thread: a MIDI controller value (0..1) to the automation objects
    /// of the instrument, then of each group in group order.
    void receiveMidiController(std::int32_t controller, float value) noexcept;
    /// Audio thread: a host automation value (0..1) of host slot `hostSlot`,
    /// the same way. The host's own thread reaches it only through
    /// SamplerEngine::routeHostAutomation.
    void receiveHostAutomation(std::int32_t hostSlot, float value) noexcept;
    /// Audio thread, once per block: one glide step of the moving automation
    /// objects of the instrument, then of each group.
    void processAutomation() noexcept;

private:
    /// One source value to the instrument's table, then to each group's.
    void receiveSourceValue(std::int32_t source, std::int32_t type, float value) noexcept;
    /// The six insert records without a filter handed to their processors.
    void applyInsertRecords() noexcept;
    /// addGroup; with builtLike, a group copied from the same group at the
    /// same rate, the copy's effect prototypes and filter are copies of
    /// builtLike's instead of being set up from the records again.
    Group* addGroupLike(std::int32_t copyFrom, float sampleRate, float tempo, const Group* builtLike);

    Zone* m_zones[kMaxZones] = {};
    Group* m_groups[kMaxGroups] = {};
    std::atomic<std::int32_t> m_groupCount{0};
    std::atomic<std::int32_t> m_zoneCount{0};
};

} // namespace zorvik
