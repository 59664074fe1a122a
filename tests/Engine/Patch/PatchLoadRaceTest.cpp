// Loads, parameter edits of every id and notes against a running audio
// thread, with every send effect of the instrument switched on and the real
// voice renderer. Under the thread sanitizer build this is the race test of
// the patch loads and the send edits; ZORVIK_STRESS_SECONDS makes it run
// that long instead of its short default.
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Core/SilentBridge.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace zorvik::patchtest {
namespace {

TEST_F(PatchEngine, LoadsEditsAndNotesWhileBlocksRenderWithEverySendOn)
{
    Instrument& ins = randomInstrument(0, 11);
    for (int k = 0; k < SendLevels::kCount; ++k)
        ins.sendSettings.head(k)->on = true;
    engine->touchInstrument(0, false);
    const fs::path file = save(0, "race.mvi");

    testbridge::SilentBridge bridge;
    engine->setAudioIO(&bridge);
    engine->setRenderer(render::voiceRenderer());
    ins.present.store(1);
    engine->activate();
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(64), r(64);
        float* outs[2] = {l.data(), r.data()};
        while (!stop.load(std::memory_order_acquire)) {
            engine->runBlock(outs, 2, 64, nullptr, 0, nullptr);
            blocks.fetch_add(1);
        }
    });

    const char* seconds = std::getenv("ZORVIK_STRESS_SECONDS");
    const auto until
        = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 0);
    std::mt19937 random(2027);
    const auto pick
        = [&](std::int32_t n) { return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n)); };
    int loads = 0;
    for (int call = 0; call < 1500 || std::chrono::steady_clock::now() < until; ++call) {
        if (call % 4 == 0)
            engine->playMidiEvent(0x90, static_cast<std::uint8_t>(30 + pick(60)), 100, 0);
        if (call % 4 == 2)
            engine->playMidiEvent(0x80, static_cast<std::uint8_t>(30 + pick(60)), 0, 0);
        const ParameterWord value = pick(2) ? ParameterWord::ofFloat(static_cast<float>(pick(1000)) / 1000.0f)
                                            : ParameterWord::ofInt(pick(4));
        engine->setParameter(0, pick(281), value, pick(2), pick(4) - 1, pick(4));
        if (call % 500 == 250) {
            PatchLoader loader;
            ASSERT_EQ(
                loader.loadInstrumentFile(*engine, pathOf(file), false, 0, false), PatchLoadResult::Loaded);
            ++loads;
            Instrument* loaded = engine->multi().instrument(0);
            ASSERT_NE(loaded, nullptr);
            loaded->present.store(1);
        }
    }
    const std::int64_t seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    engine->deactivate();
    engine->setAudioIO(nullptr);
    EXPECT_GE(loads, 3);
    EXPECT_EQ(engine->suspendDepth(), 0);
}

} // namespace
} // namespace zorvik::patchtest
