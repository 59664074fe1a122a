// The engine object's life cycle against recording doubles of the audio
// bridge, network sync and the streaming extension, and the real streaming
// thread object,
// with the settings store in a temporary folder; the patch image it writes,
// checked by python3's struct and zlib; the plug-in answers.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "gp/Settings.h"
#include "tests/Engine/Core/EngineProbe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace zorvik;

namespace {

// Takes a SamplerEngine through construction, activation, deactivation and destruction, then
// checks its voice edits, patch images, plug-in answers and tempo handling. The doubles append a
// word to g_calls for each call worth noting, and called() searches that list, so tests clear it
// where only later calls should count. EngineLife gives each test its own settings folder and
// passes the doubles to the engine through services(). Patch images are written to disk and
// unpacked by a python3 script that answers ok. Program settings, the program writer and
// g_streamingId are global, so whoever changes them has to put them back or rely on SetUp.
std::vector<std::string> g_calls;

// Fixed answers that differ from each other, so 37, 2 and 6 can be recognised where the engine
// passes them on as CPU load and output counts.
struct FakeBridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 37; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 6; }
};

// Keeps just enough state for the engine's questions: init and start set their flags and shutdown
// clears both. The handlers count rises on attach and falls on detach, so 0 after deactivation
// means the two were balanced. setTempo and processBlock leave no trace in g_calls.
struct FakeSync : NetworkSync {
    bool initialised = false, open = false;
    int handlers = 0;
    bool init() override
    {
        g_calls.push_back("osc.init");
        return initialised = true;
    }
    bool isInitialised() const override { return initialised; }
    bool start() override
    {
        g_calls.push_back("osc.start");
        return open = true;
    }
    bool isOpen() const override { return open; }
    void shutdown() override
    {
        g_calls.push_back("osc.shutdown");
        initialised = open = false;
    }
    void setTempo(double) override { }
    std::int32_t syncRole() const override { return 0; }
    void attach(SamplerEngine&) override
    {
        ++handlers;
        g_calls.push_back("osc.add");
    }
    void detach() override
    {
        --handlers;
        g_calls.push_back("osc.remove");
    }
    void processBlock(std::int32_t, double) override { }
};

// The streaming extension's functions as the binding would hold them.
std::int32_t g_streamingId = 7;
StreamingExtensionFunctions fakeStreaming()
{
    StreamingExtensionFunctions f;
    f.initialize = [] {
        g_calls.push_back("qvt.register");
        // The id is read when the engine registers and not when the table is built, so a test can
        // still change g_streamingId after SetUp. An id of -1 stands for a refused client.
        return g_streamingId;
    };
    f.terminate = [](std::int32_t) { g_calls.push_back("qvt.unregister"); };
    f.setBufferSize = [](std::int32_t, std::int32_t bytes, std::int32_t) {
        // The size becomes part of the recorded word, which lets a test look for one exact size.
        g_calls.push_back("qvt.buffer " + std::to_string(bytes));
    };
    return f;
}

// A settings store in a fresh temporary folder for each test.
struct EngineLife : ::testing::Test {
    std::string dir;
    // Borrowed: the engine owns the object, so this pointer is good only while the engine of the
    // running test lives.
    FakeSync* sync = nullptr;
    StreamingExtensionFunctions streaming = fakeStreaming();
    DiskStreamer streamer; // the real streamer, its thread not started
    FakeBridge bridge;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zorvik-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Has to come before gpCreateSettings, so that the store is opened in the temporary
        // folder.
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        ASSERT_TRUE(gpCreateSettings("ZorvikCoreTest"));
        // Both globals outlive a test when several run in one process, so each test starts them
        // afresh.
        g_calls.clear();
        g_streamingId = 7;
        streamer.start(true);
    }
    void TearDown() override
    {
        streamer.shutdown();
        // The store is closed before its folder is deleted, so nothing is left to write into a
        // folder that is gone.
        gpDestroySettings();
        std::system(("rm -rf '" + dir + "'").c_str());
        unsetenv("ZORVIK_CONFIG_DIR");
    }
    EngineServices services()
    {
        EngineServices s;
        s.createNetworkSync = [this] {
            auto p = std::make_unique<FakeSync>();
            // The raw pointer is taken before the move, since p is empty afterwards.
            sync = p.get();
            return std::unique_ptr<NetworkSync>(std::move(p));
        };
        s.diskStreamer = &streamer;
        return s;
    }
    // Finds an exact match anywhere in the list. It tells neither the order of calls nor how often
    // one was made.
    static bool called(const std::string& what)
    {
        for (const auto& c : g_calls)
            if (c == what)
                return true;
        return false;
    }
};

} // namespace

TEST_F(EngineLife, ConstructActivateDeactivateDestroy)
{
    {
        // The inner block ends the engine's life before the last check, which expects the
        // destructor to have left the streamer.
        SamplerEngine e(services());
        e.streamingEngine().setFunctions(&streaming);
        EXPECT_EQ(streamer.engineCount(), 1u) << "the engine's streaming part joins the streamer";
        EXPECT_FALSE(e.isRunning());
        EXPECT_EQ(e.sampleRate(), 44100.0f);
        EXPECT_EQ(e.clockRunning(), 1);
        EXPECT_EQ(e.previewGain(), 1.0f);
        for (int p : EngineProbe::midiOutputPorts(e))
            EXPECT_EQ(p, -1);
        ASSERT_NE(e.voiceArea(255), nullptr);
        // The voice areas lie one behind the other, so neighbours differ by exactly one area size.
        EXPECT_EQ(static_cast<char*>(e.voiceArea(1)) - static_cast<char*>(e.voiceArea(0)),
            EngineProbe::voiceAreaBytes(e));
        // Without an audio bridge the load is 0, and with one the bridge's figure is passed on.
        EXPECT_EQ(e.cpuLoad(), 0);
        e.setAudioIO(&bridge);
        EXPECT_EQ(e.cpuLoad(), 37);

        e.multi().createSlot(2, 44100.0f, 0.0f, &e.voicePool(), 0);
        e.activate();
        EXPECT_TRUE(e.isRunning());
        EXPECT_EQ(EngineProbe::auditionFadeMs(e), 10);
        // Only slot 2 holds an instrument, so activation marks an output for it and leaves slot 3
        // at 0.
        EXPECT_EQ(e.voicePool().instrumentOutputUse[2][0], 1);
        EXPECT_EQ(e.voicePool().instrumentOutputUse[3][0], 0);
        EXPECT_TRUE(called("qvt.register"));
        EXPECT_TRUE(called("osc.add"));
        EXPECT_FALSE(called("osc.start")); // "OscWasRunning" missing: 0
        ASSERT_NE(e.instrumentBuffer(15, 1), nullptr);
        EXPECT_EQ(e.instrumentBuffer(0, 1) - e.instrumentBuffer(0, 0), 512);

        // Emptied so that anything a second activate did would stand out.
        g_calls.clear();
        e.activate(); // only the first call acts
        EXPECT_TRUE(g_calls.empty());

        e.deactivate();
        EXPECT_TRUE(called("qvt.unregister"));
        EXPECT_TRUE(called("osc.remove"));
        EXPECT_EQ(sync->handlers, 0);
    }
    EXPECT_EQ(streamer.engineCount(), 0u);
}

TEST_F(EngineLife, NetworkSyncRestartsWhenItRanBefore)
{
    // Written before activation, which reads it to decide whether to start the network sync.
    ASSERT_TRUE(gpSettings->writeInt(kOscWasRunning, 1, 0));
    SamplerEngine e(services());
    e.activate();
    EXPECT_TRUE(called("osc.init"));
    EXPECT_TRUE(called("osc.start"));
    // Deactivation still shuts the sync down but stores 0, because the socket is no longer open at
    // that moment.
    sync->open = false; // the socket closed meanwhile
    e.deactivate();
    EXPECT_TRUE(called("osc.shutdown"));
    // Starting value and default are both -1, so a missing entry cannot pass for the stored 0.
    std::int32_t stored = -1;
    gpSettings->readInt(kOscWasRunning, -1, &stored, SettingsScopeUser);
    EXPECT_EQ(stored, 0);

    // The value went to the settings file in the temporary folder.
    gpSettings->flush();
    // grep -q exits with 0 when it finds the name. The flush before it puts the value on disk.
    std::string found = std::string("grep -rq OscWasRunning '") + dir + "'";
    EXPECT_EQ(std::system(found.c_str()), 0);
}

TEST_F(EngineLife, MissingStreamingExtensionTurnsStreamingOff)
{
    gProgramSettings.enableQVT.store(1);
    for (const bool bound : {false, true}) {
        // Not loaded at all, or loaded with its client table full.
        g_streamingId = -1;
        SamplerEngine e(services());
        // With functions bound, registration answers -1. Without them there is nothing to register
        // with. Both must end with streaming off and marked unavailable.
        if (bound)
            e.streamingEngine().setFunctions(&streaming);
        else
            e.streamingEngine().setFunctions(nullptr);
        e.activate();
        EXPECT_FALSE(e.streamingClient());
        EXPECT_EQ(gProgramSettings.enableQVT.load(), 0);
        EXPECT_EQ(gProgramSettings.streamingUnavailable.load(), 1);
        e.deactivate();
        // No client was obtained, so there must be none to give back.
        EXPECT_FALSE(called("qvt.unregister"));
        // Activation changed these process-wide settings, so they are put back for the next round
        // and for later tests.
        gProgramSettings.streamingUnavailable.store(0);
        gProgramSettings.enableQVT.store(1);
    }
}

TEST_F(EngineLife, ActivationAppliesTheStreamingSizes)
{
    gProgramSettings.enableQVT.store(1);
    SamplerEngine e(services());
    e.streamingEngine().setFunctions(&streaming);
    e.activate();
    ASSERT_TRUE(e.streamingClient());
    const StreamingEngine& s = e.streamingEngine();
    // 7 is the id the fake extension gave out.
    EXPECT_EQ(s.client.load(), 7);
    EXPECT_EQ(s.preloadSize.load(), ProgramSettings::streamingBufferSize());
    EXPECT_EQ(s.voiceBufferSize.load(), ProgramSettings::streamingVoiceBufferSize());
    EXPECT_EQ(s.voicesInUse.load(), ProgramSettings::streamingVoices());
    EXPECT_GT(s.voiceBufferSize.load(), 0);
    // The fake must have seen both a size of 0 and the voice buffer size. Their order is not
    // checked.
    EXPECT_TRUE(called("qvt.buffer 0"));
    EXPECT_TRUE(called("qvt.buffer " + std::to_string(ProgramSettings::streamingVoiceBufferSize())));
    e.deactivate();
    EXPECT_TRUE(called("qvt.unregister"));
    EXPECT_FALSE(e.streamingClient());
}

TEST_F(EngineLife, EngineWithoutServices)
{
    // With no services there is no sync object or streamer, and both calls must cope with that.
    SamplerEngine e;
    e.activate();
    e.deactivate();
    EXPECT_EQ(e.networkSync(), nullptr);
}

TEST(EngineState, SampleRateAndFlags)
{
    SamplerEngine e;
    struct Case {
        // Rates below 10 are refused and leave the stored rate alone. The refused ones come first,
        // while the rate is still the default 44100, and 10 is the lowest one accepted.
        std::int32_t rate;
        float stored;
    } cases[] = {{0, 44100.0f}, {9, 44100.0f}, {-5, 44100.0f}, {10, 10.0f}, {96000, 96000.0f}};
    for (const auto& c : cases) {
        e.setSampleRate(c.rate);
        EXPECT_EQ(e.sampleRate(), c.stored);
        EXPECT_EQ(e.voicePool().engineSampleRate(), static_cast<std::int32_t>(c.stored));
    }
    Instrument* ins = e.multi().createSlot(4, 44100.0f, 0.0f, &e.voicePool(), 0);
    // A new rate must also reach the groups of instruments that already exist.
    e.setSampleRate(48000);
    EXPECT_EQ(ins->group(0)->sampleRate, 48000.0f);

    e.markChanged(-1);
    EXPECT_EQ(e.multi().modified.load(), 1);
    e.markChanged(4);
    EXPECT_EQ(ins->modified.load(), 1);
    // Slot 16 lies past the last slot and slot 5 is empty. Both calls must simply return, so there
    // is nothing to compare.
    e.markChanged(16);
    e.markChanged(5);
}

TEST(EngineState, VoicesCountedMarkedAndFaded)
{
    SamplerEngine e;
    VoicePool& p = e.voicePool();
    for (int i = 0; i < 5; ++i) {
        Voice* v = p.voicesByActivity[i];
        // Voices 0 to 2 go to slot 0 and voices 3 and 4 to slot 1, each with its own group number.
        // The counts and cases below follow from this.
        v->instrumentSlot = static_cast<std::int16_t>(i < 3 ? 0 : 1);
        v->groupIndex = static_cast<std::int16_t>(i);
        ASSERT_TRUE(p.activateVoice(i, false));
    }
    EXPECT_EQ(e.countVoices(-1), 5);
    EXPECT_EQ(e.countVoices(0), 3);
    EXPECT_EQ(e.countVoices(1), 2);
    EXPECT_EQ(e.countVoices(2), 0);

    struct Case {
        std::int32_t slot, group;
        int flagged;
    } cases[] = {{-1, -1, 5}, {0, -1, 3}, {1, 4, 1}, {1, 0, 0}};
    for (const auto& c : cases) {
        // Flags left by the case before would be counted again, so they are cleared first.
        for (Voice* v : p.voicesByIndex)
            v->needsUpdate.store(0);
        e.markVoicesChanged(c.slot, c.group);
        int n = 0;
        for (Voice* v : p.voicesByIndex)
            n += v->needsUpdate.load();
        EXPECT_EQ(n, c.flagged) << c.slot << "/" << c.group;
    }
    EXPECT_EQ(e.releaseAllVoices(), 5);
    for (int i = 0; i < 5; ++i) {
        Voice* v = p.voicesByActivity[i];
        EXPECT_EQ(v->fadeState, kFadingOut);
        EXPECT_EQ(v->fadeTimeMs, 10.0f);
        EXPECT_EQ(v->fadeParameters[0], -1.0f);
    }
}

TEST(EngineState, ZoneRemovalFollowsRunningVoices)
{
    SamplerEngine e;
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    // Gives zones 0 to 4, so the voice set to zone 4 below plays the last one.
    for (int i = 0; i < 5; ++i)
        ins->addZone(0);
    Voice* v = e.voicePool().voicesByActivity[0];
    v->instrumentSlot = 0;
    v->zoneIndex = 4;
    ASSERT_TRUE(e.voicePool().activateVoice(0, false));
    // The pool renumbers the voices of later zones ...
    e.voicePool().zoneRemoved(0, 1);
    // Zone 1 is gone, so the voice's zone 4 is now zone 3. Only the pool was told so far, and the
    // instrument still has five zones.
    EXPECT_EQ(v->zoneIndex, 3);
    // ... and the engine's edit runs inside the suspend bracket, which ends
    // every voice before the table shifts.
    EXPECT_TRUE(e.removeZone(0, 1));
    EXPECT_EQ(e.voicePool().activeVoiceCount.load(), 0);
    EXPECT_EQ(ins->zoneCount(), 4);
    EXPECT_EQ(ins->suspended.load(), 0);
    // Four zones are left, so index 4 is just past the end. Slot 9 holds no instrument.
    EXPECT_FALSE(e.removeZone(0, 4));
    EXPECT_FALSE(e.removeZone(9, 0));
}

TEST(EngineState, SoloState)
{
    SamplerEngine e;
    Instrument* a = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    Instrument* b = e.multi().createSlot(1, 44100.0f, 0.0f, &e.voicePool(), 0);
    Instrument* c = e.multi().createSlot(2, 44100.0f, 0.0f, &e.voicePool(), 0);
    // Mode 2 marks the solo instrument. Applying solo gives the others mode 1.
    a->muteMode = 2;
    e.applySoloState(true);
    EXPECT_EQ(b->muteMode.load(), 1);
    EXPECT_EQ(c->muteMode.load(), 1);
    a->muteMode = 0;
    // Ending solo turns b from 1 back to 0, while c, set to 4 here, comes out as 1 and so stays
    // muted.
    c->muteMode = 4;
    e.applySoloState(false);
    EXPECT_EQ(b->muteMode.load(), 0);
    EXPECT_EQ(c->muteMode.load(), 1);
    EXPECT_EQ(e.setInputQuantize(1, 2, 0.25f), b);
    EXPECT_EQ(b->inputQuantizeMode, 2);
    EXPECT_EQ(e.setInputQuantize(9, 2, 0.25f), nullptr);
}

// ---------------------------------------------------------------------------

namespace {

std::string writeImage(const void* data, std::int32_t n, const char* name)
{
    const std::string path = std::string(ZORVIK_BINARY_DIR) + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything else opens it.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), n);
    return path;
}

// Runs python3 on an image; the script prints "ok" when every check holds.
std::string checkWithPython(const std::string& path, const std::string& checks)
{
    // One script per image: tests run as separate processes at the same time.
    const std::string script = path + ".check.py";
    // The format adds up to 36 bytes without padding, with the creator at offset 32. Everything
    // from byte 36 on is one zlib stream.
    std::ofstream(script) << "import struct, sys, zlib\n"
                             "b = open(sys.argv[1], 'rb').read()\n"
                             "(magic, size, ver, one, z1, z2, x11, z3, t, z4, creator) = "
                             "struct.unpack_from('<IIHHIIHHIII', b, 0)\n"
                             "text = zlib.decompress(b[36:]).decode()\n"
                          << checks << "print('ok')\n";
    // Error output is merged in, so a failed assert shows its traceback in the comparison instead
    // of a bare mismatch. If the pipe cannot be opened the result is empty, which also differs
    // from ok.
    FILE* p = popen(("python3 '" + script + "' '" + path + "' 2>&1").c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

// Writes one line for an instrument, enough to see which slots were written, in what order and
// where in the bank.
bool writeTestProgram(const Instrument& ins, CompressedStream& s, std::int32_t slot, std::int32_t indent)
{
    return writeXmlLine(s, indent, "<P slot=\"%d\" name=\"%s\"/>", slot, ins.name.c_str());
}

} // namespace

TEST(PatchImage, EmptySlotHasHeaderAndDeclarationOnly)
{
    SamplerEngine e;
    // Starts as a pointer that is not null and not valid, so the test sees whether the call really
    // replaces it.
    void* image = reinterpret_cast<void*>(1);
    const std::int32_t n = e.writePatchFile(5, &image);
    ASSERT_GT(n, kPatchHeaderSize);
    ASSERT_NE(image, nullptr);
    const std::string path = writeImage(image, n, "empty_slot.mvi");
    EXPECT_EQ(checkWithPython(path,
                  "assert magic == 0x7FA89012, hex(magic)\n"
                  "assert size == 36 and ver == 0x70 and one == 1 and x11 == 0x11\n"
                  "assert z1 == z2 == z3 == z4 == 0 and creator == 0\n"
                  "import time\n"
                  "assert abs(time.time() - t) < 600\n"
                  "assert text == '<?xml version=\"1.0\"?>\\n', repr(text)\n"),
        "ok\n");
}

TEST(PatchImage, MultiCarriesTheFirstCreatorAndTheBank)
{
    // The writer is global. It is taken out again right after the image is made, before an
    // assertion could leave the test early.
    setProgramWriter(&writeTestProgram);
    SamplerEngine e;
    FakeBridge bridge;
    e.setAudioIO(&bridge);
    // Slot 2 comes before slot 7, so its creator number is the one expected in the header.
    e.multi().createSlot(2, 44100.0f, 0.0f, &e.voicePool(), 0x5A560003);
    e.multi().createSlot(7, 44100.0f, 0.0f, &e.voicePool(), 0x11111111);
    e.multi().name = "Drums & <Bass>";
    e.markChanged(-1);
    void* image = nullptr;
    const std::int32_t n = e.writePatchFile(-1, &image);
    setProgramWriter(nullptr);
    ASSERT_GT(n, 0);
    // A successful write of the whole multi clears the mark that markChanged(-1) set.
    EXPECT_EQ(e.multi().modified.load(), 0);
    // Both output counts come from the bridge and also appear in the written text.
    EXPECT_EQ(e.multi().numOutStereo, 2);
    EXPECT_EQ(e.multi().numOutMono, 6);
    const std::string path = writeImage(image, n, "multi.mvm");
    EXPECT_EQ(
        checkWithPython(path,
            "assert magic == 0xAB85EF01 and creator == 0x5A560003, hex(creator)\n"
            "lines = text.split('\\n')\n"
            "assert lines[0] == '<?xml version=\"1.0\"?>'\n"
            "assert lines[1].startswith('<VmSS_Bank name=\"Drums &amp; &lt;Bass'), lines[1]\n"
            "assert lines[1].endswith('\" version=\"0.60\">'), lines[1]\n"
            "assert 'numOutStereo\" value=\"2\"' in lines[3] and 'numOutMono\" value=\"6\"' in lines[4]\n"
            "assert lines[6].strip().startswith('<P slot=\"2\"') and lines[7].strip().startswith('<P "
            "slot=\"7\"')\n"
            "assert lines[8] == '</VmSS_Bank>'\n"),
        "ok\n");
    // The header is plain: readable without zlib.
    const auto* b = static_cast<const unsigned char*>(image);
    // Puts the creator together from its bytes, lowest first, as stored at offset 32.
    EXPECT_EQ(b[32] | b[33] << 8 | b[34] << 16 | b[35] << 24, 0x5A560003);
}

TEST(PatchImage, InstrumentThatCannotBeWrittenIsAFailure)
{
    setProgramWriter(nullptr);
    SamplerEngine e;
    e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0x42);
    void* image = reinterpret_cast<void*>(1);
    // Without a program writer the instrument cannot be written, so the call answers 0 and clears
    // the caller's pointer.
    EXPECT_EQ(e.writePatchFile(0, &image), 0);
    EXPECT_EQ(image, nullptr);
    image = reinterpret_cast<void*>(1);
    EXPECT_EQ(e.writePatchFile(-1, &image), 0);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(e.stateSize(), 0);
    // 16 is past the last slot and -2 is below the -1 that stands for the whole multi.
    EXPECT_EQ(e.writePatchFile(16, &image), 0);
    EXPECT_EQ(e.writePatchFile(-2, &image), 0);

    setProgramWriter(&writeTestProgram);
    EXPECT_GT(e.writePatchFile(0, &image), kPatchHeaderSize);
    EXPECT_GT(e.stateSize(), kPatchHeaderSize);
    // While loading is set no state is offered, although the same engine gave a size one line
    // earlier.
    EngineProbe::loading(e) = 1;
    EXPECT_EQ(e.stateSize(), 0);
    setProgramWriter(nullptr);
}

// ---------------------------------------------------------------------------

TEST(PluginAnswers, CanDo)
{
    SamplerEngine e;
    // Asking through the base class shows that the engine's override answers. The qualified calls
    // at the end bypass it and reach the base version.
    PluginBase& base = e;
    struct Case {
        const char* feature;
        std::int32_t engine;
    } cases[] = {{"noRealTime", 0}, {"offline", 1}, {"sendVstTimeInfo", -1}, {"midiProgramNames", -1},
        {"receiveVstEvents", 1}, {"NoRealTime", 0}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(base.canDo(c.feature), c.engine) << c.feature;
    EXPECT_EQ(e.PluginBase::canDo("noRealTime"), -1);
    EXPECT_EQ(e.PluginBase::canDo(nullptr), 0);
}

TEST(PluginAnswers, OutputPins)
{
    SamplerEngine e;
    // One stereo output takes pins 0 and 1, which share the label 1/2, so pin 2 is the first mono
    // output and is numbered 3.
    e.multi().numOutStereo = 1;
    PinProperties p;
    e.getOutputProperties(0, 64, p);
    EXPECT_EQ(p.label, "Zorvik Sampler 1/2");
    EXPECT_EQ(p.flags, 3);
    e.getOutputProperties(1, 64, p);
    EXPECT_EQ(p.label, "Zorvik Sampler 1/2");
    e.getOutputProperties(2, 64, p);
    EXPECT_EQ(p.label, "Zorvik Sampler 3");
    EXPECT_EQ(p.flags, 1);
    // The text is 16 characters long. A limit of 16 still gives the long form, and 15 switches to
    // the short one instead of cutting the number off.
    const std::string longForm = "Zorvik Sampler 3";
    e.getOutputProperties(2, static_cast<std::int32_t>(longForm.size()), p);
    EXPECT_EQ(p.label, longForm);
    e.getOutputProperties(2, static_cast<std::int32_t>(longForm.size()) - 1, p);
    EXPECT_EQ(p.label, "Zorvik 3");
    e.getInputProperties(0, 4, p);
    EXPECT_EQ(p.label, "Zorv");
}

TEST(PluginAnswers, TextsStayInsideTheCallersBuffer)
{
    SamplerEngine e;
    struct Case {
        std::int32_t index;
        std::size_t size;
        const char* text;
    } cases[] = {{0, 32, "Master Vol"}, {14, 32, "EQ Gain 3"}, {15, 32, "n/a"}, {-1, 32, "n/a"}, {0, 1, ""},
        {0, 5, "Mast"}};
    for (const auto& c : cases) {
        char buf[40];
        std::memset(buf, 'x', sizeof buf);
        e.getParameterName(c.index, buf, c.size);
        EXPECT_STREQ(buf, c.text);
        // The size includes the closing zero: 5 leaves room for Mast and 1 for an empty string.
        EXPECT_EQ(buf[c.size], 'x'); // nothing written past the size
    }
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    e.getMidiChannelName(12345678, buf, 6);
    // Six bytes hold five characters and the zero, so the channel number is cut off entirely.
    EXPECT_STREQ(buf, "MIDI-");
    e.multi().name = "A rather long multi name";
    e.getMultiName(buf, 6);
    EXPECT_STREQ(buf, "A rat");
    e.setMultiName("Short");
    e.getMultiName(buf, sizeof buf);
    EXPECT_STREQ(buf, "Short");
    e.getParameterText(0, buf, 2);
    EXPECT_STREQ(buf, "n");
}

TEST(PluginAnswers, TextToValue)
{
    SamplerEngine e;
    float v = -1.0f;
    EXPECT_EQ(e.textToValue(0, "0.25", v), 1);
    EXPECT_FLOAT_EQ(v, 0.25f);
    v = -1.0f;
    EXPECT_EQ(e.textToValue(0, "abc", v), 0);
    // Text that is not a number leaves the caller's value untouched.
    EXPECT_EQ(v, -1.0f);
    char buf[16];
    e.valueToText(0, 0.5f, buf, sizeof buf);
    EXPECT_STREQ(buf, "0.500");
    ParameterProperties p;
    e.getParameterProperties(3, 20, p);
    EXPECT_EQ(p.name, "Delay Return");
    EXPECT_EQ(p.lastIndex, 3);
    EXPECT_EQ(e.parameterCount(0), 128);
    EXPECT_EQ(e.parameterCount(1), 0);
}

TEST(EngineTempo, TempoReachesDependentGroupsAndVoices)
{
    SamplerEngine e;
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    Instrument* plain = e.multi().createSlot(1, 44100.0f, 0.0f, &e.voicePool(), 0);
    ins->group(0)->playPosOffset.noteValue_offset.synced = 1;
    Voice* v = e.voicePool().voicesByActivity[0];
    // The voice belongs to the instrument that does not follow the tempo, yet it is marked for
    // update too. Only the group tempo is limited to dependent groups.
    v->instrumentSlot = 1;
    ASSERT_TRUE(e.voicePool().activateVoice(0, false));
    e.setSongTempo(132.0f);
    e.updateTempo();
    EXPECT_EQ(ins->group(0)->tempo, 132.0f);
    EXPECT_EQ(plain->group(0)->tempo, 0.0f);
    EXPECT_EQ(v->needsUpdate.load(), 1);

    AudioTimeInfo info;
    info.tempo = 90.0;
    info.flags = AudioTimeInfo::kTempoValid;
    EXPECT_FALSE(e.followHostTempo(&info)); // not tempo dependent yet
    // The synced group counts for the host tempo only once this has refreshed the engine's stored
    // flag.
    e.updateTempoDependence();
    FakeBridge bridge;
    e.setAudioIO(&bridge);
    EXPECT_TRUE(e.followHostTempo(&info));
    EXPECT_EQ(e.songTempo(), 132.0f); // this program never adopts a host tempo
}

TEST(EngineTempo, EditorForwarders)
{
    // Writes each call into one string, so a single comparison checks the calls, their arguments
    // and their order.
    struct Recorder : EngineEditor {
        std::string log;
        void showKey(std::int32_t k, bool on) override
        {
            log += "key " + std::to_string(k) + (on ? " on;" : " off;");
        }
        void showPitchBend(float) override { log += "bend;"; }
        void showModWheel(float) override { log += "wheel;"; }
        void showControllerPair(std::uint8_t a, std::uint8_t b) override
        {
            log += "cc " + std::to_string(a) + "=" + std::to_string(b) + ";";
        }
        bool quitAllowed() override { return true; }
    } editor;
    SamplerEngine e;
    e.showKey(60, 1); // no editor: nothing
    e.setEditor(&editor);
    e.showKey(60, 1);
    e.showKey(61, 0);
    e.showPitchBend(0.5f);
    e.showModWheel(0.25f);
    e.showControllerPair(7, 100);
    EXPECT_EQ(editor.log, "key 60 on;key 61 off;bend;wheel;cc 7=100;");
}
