// Removing zones while the audio thread plays: the zone table shifts only
// between blocks, and a stopped engine removes at once.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "gp/Settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace zorvik {
namespace {

struct ZoneRemoval : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/zorvik-zoneremoval-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        ASSERT_TRUE(gpCreateSettings("ZorvikCoreTest"));
    }
    void TearDown() override
    {
        gpDestroySettings();
        std::system(("rm -rf '" + dir + "'").c_str());
        unsetenv("ZORVIK_CONFIG_DIR");
    }
};

// The audio side: every block walks the slot's zones the way a note-on does,
// unless the slot is suspended, then ends the block.
struct AudioThread {
    SamplerEngine& engine;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> blocks{0};
    std::atomic<std::int64_t> sum{0};
    std::thread thread;

    explicit AudioThread(SamplerEngine& e)
        : engine(e)
    {
        thread = std::thread([this] {
            while (!stop.load(std::memory_order_acquire)) {
                if (!engine.beginBlock())
                    continue;
                Instrument* ins = engine.multi().instrument(0);
                if (ins && ins->suspended.load(std::memory_order_acquire) == 0) {
                    std::int64_t s = 0;
                    const std::int32_t n = ins->zoneCount();
                    for (std::int32_t i = 0; i < n; ++i) {
                        Zone* z = ins->zone(i);
                        if (z)
                            s += z->rootKey + z->lowKey;
                        std::this_thread::yield(); // a note-on that takes its time
                    }
                    sum.fetch_add(s, std::memory_order_relaxed);
                }
                engine.endOfBlock();
                blocks.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~AudioThread()
    {
        stop.store(true, std::memory_order_release);
        thread.join();
    }
};

TEST_F(ZoneRemoval, TableShiftsBetweenBlocksWhileAudioRuns)
{
    SamplerEngine e;
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    ASSERT_NE(ins, nullptr);
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(ins->addZone(0), nullptr);
    e.activate();
    {
        AudioThread audio(e);
        while (audio.blocks.load() == 0)
            std::this_thread::yield();
        while (ins->zoneCount() > 0) {
            ASSERT_TRUE(e.removeZone(0, ins->zoneCount() / 2));
            EXPECT_EQ(ins->suspended.load(), 0) << "the slot plays again afterwards";
        }
        EXPECT_GT(audio.blocks.load(), 0);
    }
    e.deactivate();
}

TEST_F(ZoneRemoval, NoWaitWithoutAudio)
{
    // The engine's clock jumps 50 ms at every look, so time-outs pass at once.
    double fakeNow = 0.0;
    EngineServices services;
    services.clock = [&fakeNow] { return fakeNow += 50.0; };
    SamplerEngine e(std::move(services));
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    ASSERT_NE(ins, nullptr);
    for (int i = 0; i < 3; ++i)
        ins->addZone(0);
    // Never activated, then activated and deactivated: no block will come.
    EXPECT_TRUE(e.waitForBlockBoundary(0));
    EXPECT_TRUE(e.removeZone(0, 0));
    e.activate();
    e.deactivate();
    EXPECT_TRUE(e.waitForBlockBoundary(0));
    EXPECT_TRUE(e.removeZone(0, 0));
    EXPECT_EQ(ins->zoneCount(), 1);

    // Active, but the audio side stopped inside a block: the wait gives up
    // once the engine's clock has moved past the bound; no sleeping.
    e.activate();
    ASSERT_TRUE(e.beginBlock());
    EXPECT_FALSE(e.waitForBlockBoundary(5));
    e.endOfBlock();
    // Stopped between blocks: the edit goes ahead (the voices are the
    // suspend's to end) and the table shifts.
    EXPECT_TRUE(e.removeZone(0, 0));
    EXPECT_EQ(ins->zoneCount(), 0);
    e.deactivate();
}

TEST_F(ZoneRemoval, ZoneBeingEditedFollowsTheShift)
{
    struct Case {
        std::int32_t current, removed, after;
    };
    const Case cases[] = {{2, 2, -1}, {3, 1, 2}, {1, 3, 1}, {-1, 0, -1}};
    for (const Case& c : cases) {
        SamplerEngine e;
        Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
        ASSERT_NE(ins, nullptr);
        for (int i = 0; i < 5; ++i)
            ins->addZone(0);
        ins->currentZoneIdx = c.current;
        ASSERT_TRUE(e.removeZone(0, c.removed));
        EXPECT_EQ(ins->currentZoneIdx, c.after) << c.current << " " << c.removed;
    }
}

} // namespace
} // namespace zorvik
