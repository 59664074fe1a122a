// Imports converted for playback from disk: the preset's samples written as
// WAV files (read back by libsndfile and compared with gigtools' sf2extract),
// the groups streaming them, the instrument saved and loading back equal;
// and what the user owns is never lost: a cancelled chooser leaves the slot,
// a file already there is not overwritten, a file that cannot be written
// leaves the instrument in memory and saves nothing.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/File.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "support/RequireTool.h"
#include "tests/Engine/Base/streaming/DialogTestSupport.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Import/importers/ImportTestFixture.h"
#include "tests/Engine/Import/importers/WaveReading.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zorvik {
namespace {

namespace fs = patchtest::fs;
using test::Sf2Builder;
using test::Sf2Gen;

enum Gen : std::uint16_t {
    kInstrument = 41,
    kKeyRange = 43,
    kSampleId = 53,
    kSampleModes = 54,
    kOverridingRootKey = 58,
};

using test::channelOf;
using test::readWave;
using test::WaveRead;

std::vector<fs::path> wavesIn(const fs::path& folder)
{
    return test::filesIn(folder);
}

class Sf2Conversion : public test::ImportEngine {
protected:
    void SetUp() override
    {
        ImportEngine::SetUp();
        if (HasFatalFailure())
            return;
        namespace hl = oslayer::ui::headless;
        hl::resetDialogs();
        setEngineModuleHandle(m_module.handle());
        m_streaming = gProgramSettings.enableQVT.exchange(1);
        m_buffer = gProgramSettings.bufferSizeQVT.load();
        m_voiceBuffer = gProgramSettings.bufferSizeVoiceQVT.load();
        ProgramSettings::setStreamingBufferSize(0);
        gProgramSettings.activateQVTOnLoad_SF2 = 1;
        gProgramSettings.autoCombineImportedSamples = 1;
        out = dir / "out";
        fs::create_directories(out);
        gProgramSettings.lastLoadSavePath = patchtest::pathOf(out);
    }
    void TearDown() override
    {
        gProgramSettings.enableQVT.store(m_streaming);
        gProgramSettings.bufferSizeQVT.store(m_buffer);
        gProgramSettings.bufferSizeVoiceQVT.store(m_voiceBuffer);
        gProgramSettings.activateQVTOnLoad_SF2 = 0;
        gProgramSettings.autoCombineImportedSamples = 0;
        gProgramSettings.lastLoadSavePath.clear();
        setEngineModuleHandle(nullptr);
        oslayer::ui::headless::resetDialogs();
        ImportEngine::TearDown();
    }

    /// A mono sine at 32 kHz (two zones share it) and a linked pair at
    /// 44.1 kHz, all looped from frame 100 to 100 before the end, as preset
    /// "P" of a bank file of that name.
    fs::path bank(const std::string& fileName = "bank.sf2", std::uint32_t n = 2000)
    {
        Sf2Builder b;
        b.points = test::sinePoints(3 * n, 97.0); // the pair's halves differ
        b.samples = {
            {"Sine", 0, n, 100, n - 100, 32000, 60, 0, 0, 1},
            {"Left", n, 2 * n, n + 100, 2 * n - 100, 44100, 60, 0, 2, 4},
            {"Right", 2 * n, 3 * n, 2 * n + 100, 3 * n - 100, 44100, 60, 0, 1, 2},
        };
        b.presets = {"P"};
        b.presetZones = {{{{kInstrument, 0}}}};
        b.instruments = {{"Inst",
            {{{kSampleId, 0}, {kSampleModes, 1}, Sf2Gen::range(kKeyRange, 0, 59)},
                {{kSampleId, 0}, {kSampleModes, 1}, Sf2Gen::range(kKeyRange, 60, 127),
                    {kOverridingRootKey, 72}},
                {{kSampleId, 1}, {kSampleModes, 1}}, {{kSampleId, 2}, {kSampleModes, 1}}}}};
        const fs::path file = dir / fileName;
        write(file, b.build());
        return file;
    }

    /// The import as the file loader calls it. (The loader's own pass
    /// afterwards is the product's, see ThroughTheFileLoader.)
    std::int32_t convert(const fs::path& file, const fs::path& chosen, std::int32_t slot = 0)
    {
        oslayer::ui::headless::pushFileAnswer(chosen.string());
        return importSf2IntoSlot(*engine, sf2, slot, presetLocation(file, "P"));
    }

    fs::path out;

private:
    test::DialogModule m_module;
    std::uint8_t m_streaming = 0;
    std::int32_t m_buffer = 0, m_voiceBuffer = 0;
};

TEST_F(Sf2Conversion, EverySampleIsWrittenOnceAndTheInstrumentStreamsFromThem)
{
    const fs::path file = bank();
    ASSERT_EQ(convert(file, out / "My Piano.mvi"), 0);
    EXPECT_TRUE(alerts().empty());

    // The chooser proposed the preset's name in the folder of the last load.
    const auto requests = oslayer::ui::headless::takeFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].save);
    EXPECT_EQ(requests[0].initialName, "P");
    EXPECT_EQ(requests[0].initialFolder, out.string());

    // One file per sample (the shared sine once, the pair as one stereo
    // file), named "<pool index>_<its place in the bank>".
    const fs::path samples = out / "My Piano Samples";
    const std::vector<fs::path> waves = wavesIn(samples);
    ASSERT_EQ(waves.size(), 2u);
    std::map<std::string, WaveRead> byName;
    for (const fs::path& w : waves) {
        const std::string name = w.filename().string();
        const std::size_t digits = name.find_first_not_of("0123456789");
        EXPECT_TRUE(digits > 0 && digits != std::string::npos
            && (name.substr(digits) == "_Sine.wav" || name.substr(digits) == "_Left.wav"))
            << name;
        byName[name.find("Sine") != std::string::npos ? "sine" : "pair"] = readWave(w);
    }
    const WaveRead& sine = byName["sine"];
    const WaveRead& pair = byName["pair"];
    // At the file's own rate and length, not the engine's resampled copy.
    EXPECT_EQ(sine.rate, 32000);
    EXPECT_EQ(sine.channels, 1);
    EXPECT_EQ(sine.frames.size(), 2000u);
    EXPECT_EQ(sine.loops, 1);
    EXPECT_EQ(sine.loopStart, 100);
    EXPECT_EQ(sine.loopEnd, 1900);
    EXPECT_EQ(pair.rate, 44100);
    EXPECT_EQ(pair.channels, 2);
    EXPECT_EQ(pair.frames.size(), 4000u);
    EXPECT_EQ(pair.loopStart, 100);
    EXPECT_EQ(pair.loopEnd, 1900);

    // PCM as gigtools' sf2extract writes the bank's samples.
    const fs::path extracted = dir / "extracted";
    fs::create_directories(extracted);
    if (std::system(
            ("sf2extract '" + file.string() + "' '" + extracted.string() + "' >/dev/null 2>&1").c_str())
        != 0)
        ZORVIK_REQUIRE_TOOL("sf2extract (Debian package gigtools) is not installed");
    EXPECT_EQ(sine.frames, readWave(extracted / "1_Sine.wav").frames);
    EXPECT_EQ(pair.frames, readWave(extracted / "2_Left.wav").frames); // a linked pair as one stereo file
    EXPECT_NE(channelOf(pair, 0), channelOf(pair, 1));

    // Every group streams, every zone reads its file, the loops as imported.
    const Instrument& ins = *engine->multi().instrument(0);
    EXPECT_EQ(ins.name, "My Piano");
    ASSERT_EQ(ins.zoneCount(), 3);
    for (std::int32_t g = 0; g < ins.groupCount(); ++g)
        EXPECT_EQ(ins.group(g)->playback.playbackMode.load(), kModeStreaming);
    for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
        const Zone& z = *ins.zone(i);
        ASSERT_NE(z.sample, nullptr);
        std::string native;
        ASSERT_TRUE(z.sample->path.toNativePath(native));
        EXPECT_EQ(fs::path(native).parent_path(), samples);
        EXPECT_GT(z.sample->preloadLimit, 0); // a streamed record
        EXPECT_EQ(z.sample->preloadLimit, ProgramSettings::streamingBufferSize());
        EXPECT_EQ(z.loops[0].loopStart, 100) << i;
        EXPECT_EQ(z.loops[0].loopLength, 1800) << i;
        EXPECT_TRUE(z.isReady());
    }
    EXPECT_EQ(ins.zone(1)->rootKey, 72);

    // The saved instrument loads back as the converted one.
    ASSERT_TRUE(fs::exists(out / "My Piano.mvi"));
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(*engine, patchtest::pathOf(out / "My Piano.mvi"), false, 1, false),
        PatchLoadResult::Loaded);
    patchtest::expectSameInstrument(ins, *engine->multi().instrument(1));
}

TEST_F(Sf2Conversion, WhatTheUserOwnsIsKept)
{
    const fs::path file = bank();
    randomInstrument(3, 7);
    randomInstrument(4, 7);

    // Cancelling the chooser imports nothing and leaves the slot as it was.
    oslayer::ui::headless::pushFileAnswer(std::nullopt);
    EXPECT_EQ(importSf2IntoSlot(*engine, sf2, 3, presetLocation(file, "P")), 10);
    patchtest::expectSameInstrument(*engine->multi().instrument(3), *engine->multi().instrument(4));
    EXPECT_FALSE(fs::exists(out / "P Samples"));

    // Files already in the samples folder are not written over: a second
    // conversion into the same folder writes beside them.
    ASSERT_EQ(convert(file, out / "Keep.mvi"), 0);
    const std::vector<fs::path> first = wavesIn(out / "Keep Samples");
    ASSERT_EQ(first.size(), 2u);
    for (const fs::path& w : first)
        std::ofstream(w, std::ios::binary) << "the user's own";
    {
        ProcessingSuspension s(*engine);
        engine->multi().refreshSlot(0);
    }
    ASSERT_EQ(convert(file, out / "Keep.mvi"), 0);
    EXPECT_EQ(wavesIn(out / "Keep Samples").size(), 4u);
    for (const fs::path& w : first)
        EXPECT_EQ(patchtest::readFile(w), "the user's own") << w;
    EXPECT_TRUE(alerts().empty());
}

TEST_F(Sf2Conversion, AFileThatCannotBeWrittenKeepsTheInstrumentInMemory)
{
    // A folder so deep that its samples folder can still be made but no
    // file inside it can be named (a path is at most 4095 bytes): no WAV
    // can be written, whoever runs the test.
    const fs::path file = bank();
    fs::path deep = out;
    while (deep.string().size() < 4078 - 200)
        deep /= std::string(200, 'd');
    deep /= std::string(4078 - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), 4078u);
    fs::create_directories(deep);
    out = deep;
    ASSERT_EQ(convert(file, out / "Long.mvi"), 0);

    const std::vector<std::string> shown = alerts();
    ASSERT_EQ(shown.size(), 1u) << "one alert";
    EXPECT_EQ(
        shown[0].rfind("could not write the sample file\n" + (out / "Long Samples").string() + "/", 0), 0u)
        << shown[0];
    EXPECT_FALSE(fs::exists(out / "Long.mvi")) << "nothing saved";
    EXPECT_TRUE(wavesIn(out / "Long Samples").empty());

    // The import stands as an in-memory one and plays.
    const Instrument& ins = *engine->multi().instrument(0);
    ASSERT_EQ(ins.zoneCount(), 3);
    for (std::int32_t g = 0; g < ins.groupCount(); ++g)
        EXPECT_NE(ins.group(g)->playback.playbackMode.load(), kModeStreaming);
    for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
        const Zone& z = *ins.zone(i);
        ASSERT_NE(z.sample, nullptr);
        EXPECT_TRUE(z.sample->isLoaded());
        EXPECT_FALSE(z.sample->preloaded);
        EXPECT_EQ(z.sample->path.kind(), LocationPath::kInSf2);
        EXPECT_TRUE(z.isReady());
    }
}

TEST_F(Sf2Conversion, ThroughTheFileLoaderTheSamplesPlayWholeFromTheirFiles)
{
    // This product's loader turns streamed groups into sampler groups after
    // every load; their samples are then read again in full from the WAVs.
    // Samples longer than the streaming buffer, so that they stream.
    const fs::path file = bank("long.sf2", 40000);
    oslayer::ui::headless::pushFileAnswer((out / "Loaded.mvi").string());
    ASSERT_EQ(load(2, presetLocation(file, "P")), 0);
    ASSERT_TRUE(fs::exists(out / "Loaded.mvi"));
    const Instrument& ins = *engine->multi().instrument(2);
    ASSERT_EQ(ins.zoneCount(), 3);
    for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
        const Zone& z = *ins.zone(i);
        EXPECT_NE(z.group->playback.playbackMode.load(), kModeStreaming);
        ASSERT_NE(z.sample, nullptr);
        EXPECT_EQ(z.sample->path.kind(), LocationPath::kPlain);
        EXPECT_FALSE(z.sample->preloaded);
        EXPECT_TRUE(z.sample->isLoaded());
        // The whole sample, at the engine's rate.
        EXPECT_NEAR(z.frames() * z.sample->loadRatio, 40000.0, 1.0) << i;
        EXPECT_TRUE(z.isReady());
    }
}

TEST_F(Sf2Conversion, TheStreamedNoteSoundsAsTheNoteFromMemory)
{
    if (!bindStreamingExtension())
        ZORVIK_REQUIRE_TOOL("the streaming extension stand-in is not next to the test program");
    struct Bridge : AudioBridge {
        std::int32_t cpuLoad() const override { return 0; }
        std::int32_t stereoOutputCount() const override { return 1; }
        std::int32_t monoOutputCount() const override { return 0; }
    } bridge;
    engine->setAudioIO(&bridge);
    engine->setRenderer(render::voiceRenderer());
    engine->setStreamStarter(&render::attachStream);
    engine->multi().voiceLimits.maxNumVoices = 64;
    StreamingEngine& streaming = engine->streamingEngine();
    EngineProbe::offline(*engine) = 1; // the block process refills at the end of each block

    // Samples far longer than the head that is held in memory.
    constexpr std::uint32_t kFrames = 20000;
    const fs::path file = bank("long.sf2", kFrames);
    int refills = 0;
    const auto play = [&](bool converted) {
        gProgramSettings.enableQVT = 1;
        ProgramSettings::setStreamingBufferSize(0);
        gProgramSettings.activateQVTOnLoad_SF2 = converted ? 1 : 0;
        if (converted)
            oslayer::ui::headless::pushFileAnswer((out / "Streamed.mvi").string());
        EXPECT_EQ(importSf2IntoSlot(*engine, sf2, 0, presetLocation(file, "P")), 0);
        Instrument& ins = *engine->multi().instrument(0);
        ins.masterVolume = 1.0f;
        ins.present.store(1);
        engine->activate();
        EXPECT_TRUE(engine->streamingClient()) << "activation made the engine a client of the stand-in";
        const std::int32_t head = ProgramSettings::streamingBufferSize();
        streaming.setStreamingBufferSize(head);
        streaming.preloadSize = head;
        streaming.voiceBufferSize = head;
        streaming.voicesInUse = 4;
        EXPECT_TRUE(engine->voicePool().setStreamingSlots(4, head));
        std::vector<float> left(64), right(64), all;
        const SamplerEngine::BlockMidiEvent on{0x90, 48, 100, 0};
        for (std::uint32_t frame = 0; frame < kFrames; frame += 64) {
            float* outs[2] = {left.data(), right.data()};
            engine->runBlock(outs, 2, 64, frame == 0 ? &on : nullptr, frame == 0 ? 1 : 0);
            refills += streaming.lastPass().empty() ? 0 : 1;
            for (int i = 0; i < 64; ++i) {
                all.push_back(left[static_cast<std::size_t>(i)]);
                all.push_back(right[static_cast<std::size_t>(i)]);
            }
        }
        return all;
    };
    // One activation for both notes: the engine's client lasts until deactivation.
    const std::vector<float> memory = play(false);
    const std::vector<float> streamed = play(true);
    engine->deactivate();
    ASSERT_EQ(engine->multi().instrument(0)->group(0)->playback.playbackMode.load(), kModeStreaming);
    ASSERT_TRUE(engine->multi().instrument(0)->zone(0)->sample->preloaded);

    double signal = 0.0, difference = 0.0;
    for (std::size_t i = 0; i < memory.size(); ++i) {
        signal += double(memory[i]) * memory[i];
        difference += double(memory[i] - streamed[i]) * (memory[i] - streamed[i]);
    }
    EXPECT_GT(signal / double(memory.size()), 1e-4) << "the note sounded";
    // The sine at 32 kHz is resampled when held in memory and pitched when
    // streamed, so the two differ by far less than they hold.
    const double db = 10.0 * std::log10(difference / signal);
    EXPECT_LT(db, -40.0) << "dB of difference";
    EXPECT_GT(refills, 10) << "the rings were refilled from the files";
    std::printf("[ streamed ] difference to the note from memory %.1f dB, %d refills\n", db, refills);
    releaseStreamingExtension();
}

} // namespace
} // namespace zorvik
