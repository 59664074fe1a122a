// Imports through the file loader while an audio thread renders blocks and
// starts notes on the slots being filled: every importer's work, and the
// conversion after it, must stay clear of the blocks. The thread sanitizer
// run (tools/tsan-tests.sh) finds any word both threads meet on without an
// atomic access; the ordinary runs check that every import still lands.
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Import/importers/ImportTestFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

namespace fs = patchtest::fs;

struct TwoOutputs : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

class ImportWhilePlaying : public test::ImportEngine {
protected:
    /// One file of each importer on the sandbox's sample files s0..s7.wav;
    /// the locations in the order they are loaded.
    std::vector<LocationPath> files()
    {
        std::vector<LocationPath> out;

        test::Sf2Builder sf;
        sf.points = test::sinePoints(2000, 100.0);
        sf.samples = {{"Sine", 0, 2000, 100, 1900, 44100, 60, 0, 0, 1}};
        sf.presets = {"P"};
        sf.presetZones = {{{{41, 0}}}};
        sf.instruments = {{"Inst", {{{53, 0}}, {{53, 0}, test::Sf2Gen::range(43, 0, 10)}}}};
        write(dir / "bank.sf2", sf.build());
        out.push_back(presetLocation(dir / "bank.sf2", "P"));

        test::ExsBuilder exs;
        std::string folder = dir.string();
        for (char& c : folder)
            if (c == '/')
                c = '\\';
        exs.samples = {{"s0.wav", folder, 44100}, {"s1.wav", "", 44100}};
        exs.groups = {{}, {}};
        test::ExsTestZone low, high;
        low.end = high.end = 2000;
        low.highKey = 63;
        high.lowKey = 64;
        high.group = high.sample = 1;
        exs.zones = {low, high};
        write(dir / "inst.exs", exs.build());
        out.push_back(patchtest::pathOf(dir / "inst.exs"));

        write(dir / "kit.txt", "vst samples,Kit,,unused,\n1,0,0,36,text,s0.wav,0,0,0,50,1,1,0,1,\n-1,");
        out.push_back(patchtest::pathOf(dir / "kit.txt"));

        const fs::path desc = dir / "keys.json";
        std::ofstream(desc) << R"({"order": "riff-le", "chunks": [
          {"id": "GenP", "values": {"1": 0, "3": 127, "8": 1, "23": 99, "27": 99, "29": 255}},
          {"id": "FILP", "files": [{"name": "s2.wav", "type": "WAVE"}, {"name": "s3.wav", "type": "WAVE"}]},
          {"id": "KeyS", "samples": [{"file": 0, "end": 2000}, {"file": 1, "end": 2000}]},
          {"id": "KeyP", "ranges": [
              {"high": 59, "layers": [{"first": 0, "vel": 0, "root": 50}, {"first": 1, "vel": 5, "root": 50}]},
              {"high": 127, "layers": [{"first": 1, "vel": 0, "root": 72}]}]}]})";
        const std::string command = "python3 " + std::string(ZORVIK_SOURCE_DIR) + "/tests/tools/mksc.py "
            + desc.string() + " " + (dir / "keys.ins").string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        out.push_back(patchtest::pathOf(dir / "keys.ins"));
        return out;
    }
};

TEST_F(ImportWhilePlaying, EveryImporterWhileNotesPlay)
{
    const std::vector<LocationPath> locations = files();
    ASSERT_FALSE(HasFailure());
    TwoOutputs bridge;
    engine->setAudioIO(&bridge);
    engine->setSampleRate(44100);
    engine->setRenderer(render::voiceRenderer());
    // Something plays from the start: the first import replaces it.
    ASSERT_EQ(load(0, locations[0]), 0);
    engine->activate();

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(64), r(64);
        float* outs[2] = {l.data(), r.data()};
        for (std::int64_t b = 0; !stop.load(std::memory_order_acquire); ++b) {
            // A note on every block, each ended a few blocks later, over the
            // keys every import maps, on the channel of slot 0 and of slot 1.
            const auto key = static_cast<std::uint8_t>(30 + b % 60);
            const auto channel = static_cast<std::uint8_t>(b % 2);
            const SamplerEngine::BlockMidiEvent events[2] = {
                {static_cast<std::uint8_t>(0x90 | channel), key, 100, 0},
                {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(30 + (b + 56) % 60), 0,
                    8},
            };
            engine->runBlock(outs, 2, 64, events, 2);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });

    // Every importer into a filled slot and into an empty one, a few times.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < locations.size(); ++i) {
            const std::int32_t slot = static_cast<std::int32_t>((i + round) % 2);
            // A block the machine stalls for a second makes the loader refuse
            // (nothing changed, the user is told); the user tries again.
            std::int32_t result = load(slot, locations[i]);
            for (int retry = 0; retry < 3 && result == 10; ++retry)
                result = load(slot, locations[i]);
            EXPECT_EQ(result, 0) << round << " " << i;
            ASSERT_NE(engine->multi().instrument(slot), nullptr);
            EXPECT_GT(engine->multi().instrument(slot)->zoneCount(), 0) << round << " " << i;
            EXPECT_EQ(engine->suspendDepth(), 0);
        }
        if (round == 1) {
            ProcessingSuspension bracket(*engine);
            engine->multi().refreshSlot(1);
        }
    }
    const std::int64_t seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    engine->deactivate();
    EXPECT_GT(blocks.load(), 0);
    for (const std::string& text : alerts())
        EXPECT_EQ(text.rfind("The patch was not loaded: the audio engine did not pause", 0), 0u) << text;
}

} // namespace
} // namespace zorvik
