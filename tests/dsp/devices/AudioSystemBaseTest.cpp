/*
 * Feeds blocks by hand into an AudioSystem and checks how they reach the host: clipped, silenced,
 * converted in rate or regrouped into fixed blocks. TestHost records the frame count of each
 * process() call, so a list that has not grown means the host was left out of that block. Where
 * rates matter, conversion is enabled before the device rate is set, because the choice takes
 * effect there. A helper thread holds the configuration lock to show that the audio side does not
 * wait for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "AudioHostSupport.h"
#include "dsp/devices/OutputClip.h"
#include "gp/Mutex.h"

namespace {
void runBlock(AudioSystem& s, int frames, int nOut = 2, float in = 0.0f)
{
    Buffers i(2, frames, in), o(nOut, frames, 9.0f);
    s.processBlock(i.p(), o.p(), 2, nOut, frames);
}
} // namespace

TEST(AudioBlock, ClippingOfOutputs)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    s.enableOutputClipping(true);
    // NaN comes out as -1.0, not as silence; values already in range, the bounds included, pass
    // unchanged.
    const float values[] = {1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 1.0f, -1.0f};
    int k = 0;
    host.onProcess = [&](float**, float** out, int, int, int n) {
        for (int i = 0; i < n; ++i)
            out[0][i] = values[i];
    };
    Buffers i(2, 6), o(1, 6);
    s.processBlock(i.p(), o.p(), 2, 1, 6);
    const float expect[] = {1.0f, -1.0f, -1.0f, 0.5f, 1.0f, -1.0f};
    for (k = 0; k < 6; ++k)
        EXPECT_EQ(o.data[0][size_t(k)], expect[k]) << k;
}

TEST(AudioBlock, OverloadGuardSilencesForOneSecondThenRecovers)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    s.setDeviceSampleRate(44100);
    s.setOverloadProtection(true, 95);
    s.setLoadForTest(95);
    runBlock(s, 512); // first block at the limit: processed
    EXPECT_EQ(host.frames.size(), 1u);
    // Set again so that the second block also starts at the limit; the guard acts on this one, not
    // on the first.
    s.setLoadForTest(95);
    int silent = 0;
    for (int b = 0; b < 200 && host.frames.size() == 1; ++b) {
        runBlock(s, 512);
        if (host.frames.size() == 1)
            ++silent;
    }
    EXPECT_EQ(host.overloads, 1);
    // One second is 44100 / 512 = 86.1 blocks, so 86 whole blocks stay silent, the one that
    // tripped the guard included.
    EXPECT_EQ(silent, 86); // 86 silent blocks ...
    EXPECT_EQ(host.frames.size(), 2u); // ... then a processed one

    // A host that answers true suspends the system until suspend(false).
    TestHost h2;
    h2.overloadAnswer = true;
    AudioSystem& s2 = *h2.audioSystem();
    s2.setOverloadProtection(true, 95);
    s2.setLoadForTest(99);
    runBlock(s2, 512);
    s2.setLoadForTest(99);
    runBlock(s2, 512);
    EXPECT_EQ(h2.overloads, 1);
    EXPECT_EQ(s2.suspendCount(), 1);
    // The load is back at 0, so the 99 set above does not trip the guard again after the resume.
    EXPECT_EQ(s2.load(), 0.0f);
    runBlock(s2, 512);
    EXPECT_EQ(h2.frames.size(), 1u);
    h2.suspend(false);
    runBlock(s2, 512);
    EXPECT_EQ(h2.frames.size(), 2u);
}

TEST(AudioBlock, SuspendCountsAndCpuLoad)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    host.suspend(false); // with a count of 0 nothing changes
    EXPECT_EQ(s.suspendCount(), 0);
    host.suspend(true);
    host.suspend(true);
    runBlock(s, 64);
    EXPECT_TRUE(host.frames.empty());
    // Suspends are counted, here 2, then 1, then 0, so both have to be undone before a block
    // reaches the host.
    host.suspend(false);
    host.suspend(false);
    runBlock(s, 64);
    EXPECT_EQ(host.frames.size(), 1u);
    s.setLoadForTest(99.9f);
    // Cut to a whole number, not rounded: 99.9 gives 99.
    EXPECT_EQ(host.cpuLoad(), 99);
}

// The audio thread never waits for a configuration: while one holds the
// lock, blocks are silent and return at once.
// Reaches the configuration lock of a system from a test.
struct ConfigLockAccess : AudioSystemBase {
    // A derived class may form a pointer to an inherited protected member only through its own
    // name. The pointer still has the base's type, so it works on any AudioSystemBase, not just on
    // a ConfigLockAccess.
    static Mutex& mutexOf(AudioSystemBase& s) { return s.*(&ConfigLockAccess::lock_); }
    static int depthOf(AudioSystemBase& s) { return (s.*(&ConfigLockAccess::lockDepth_)).load(); }
    static void lock(AudioSystemBase& s) { (s.*(&ConfigLockAccess::lockConfig))(); }
    static void unlock(AudioSystemBase& s) { (s.*(&ConfigLockAccess::unlockConfig))(); }
};

// Another thread holds the configuration for as long as the test wants (at
// most ten seconds, so that a block that waited would show as a failure
// rather than a hang).
class ConfigHolder {
public:
    // Returns only once the other thread has the lock, so the test can rely on it being held from
    // the next line on.
    ConfigHolder(AudioSystemBase& s, bool wholeConfiguration)
    {
        thread_ = std::thread([this, &s, wholeConfiguration] {
            if (wholeConfiguration)
                ConfigLockAccess::lock(s);
            else
                ConfigLockAccess::mutexOf(s).lock();
            held_ = true;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release_ && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Set before unlocking: a block that had waited for the lock would get through after
            // this and find released() true.
            released_ = true;
            if (wholeConfiguration)
                ConfigLockAccess::unlock(s);
            else
                ConfigLockAccess::mutexOf(s).unlock();
        });
        while (!held_)
            std::this_thread::yield();
    }
    ~ConfigHolder() { release(); }
    // May be called by the test and again by the destructor: after the first join the thread is no
    // longer joinable.
    void release()
    {
        release_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool released() const { return released_; }

private:
    std::atomic<bool> held_{false}, release_{false}, released_{false};
    std::thread thread_;
};

TEST(AudioBlock, BlocksDoNotWaitForAConfiguration)
{
    // Both ways a configuration shows: the mutex alone held (the try-lock
    // path) and a whole configuration bracket (the pending-depth path).
    for (const bool whole : {false, true}) {
        TestHost host;
        AudioSystem& s = *host.audioSystem();
        s.setDeviceSampleRate(48000);
        {
            ConfigHolder holder(s, whole);
            Buffers i(2, 256), o(2, 256, 9.0f);
            s.processBlock(i.p(), o.p(), 2, 2, 256);
            EXPECT_FALSE(holder.released()) << "the block waited for the configuration";
            // The buffer started at 9.0, so a block that returned at once without writing silence
            // would fail here.
            for (const auto& channel : o.data)
                for (float x : channel)
                    ASSERT_EQ(x, 0.0f) << whole;
            EXPECT_TRUE(host.frames.empty()) << whole;
        }
        runBlock(s, 256); // released: the next block is processed
        EXPECT_EQ(host.frames.size(), 1u) << whole;
    }
}

TEST(AudioBlock, ASecondConfiguringThreadWaitsForTheFirst)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    ConfigHolder first(s, true);
    std::atomic<bool> entered{false};
    std::thread second([&] {
        ConfigLockAccess::lock(s);
        entered = true;
        ConfigLockAccess::unlock(s);
    });
    // The depth is 1 for the holder and becomes 2 when the second thread announces itself, before
    // it has the mutex. Without this wait the check of entered could pass merely because that
    // thread had not started yet.
    while (ConfigLockAccess::depthOf(s) < 2)
        std::this_thread::yield();
    // The second thread has announced itself; it must now be waiting for the
    // mutex, however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    first.release();
    second.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(ConfigLockAccess::depthOf(s), 0);
}

TEST(AudioBlock, RateConversionFrameCounts)
{
    // num / den is the host rate over the device rate. In the first case 512 * 44100 / 48000 =
    // 470.4 gives 470. The rational converter works in whole groups: at 3:4, 500 device frames are
    // 125 groups and 375 host frames, but 501 need 126 groups, so 378 host frames, and 504 - 501 =
    // 3 device frames are left over for the next block.
    struct Case {
        int device;
        std::set<int> hostRates;
        bool rational;
        int num, den;
        std::vector<int> deviceBlocks;
        std::vector<int> hostFrames;
    } cases[] = {
        {48000, {44100}, false, 1, 1, {512, 480}, {470, 440}},
        {44100, {48000}, false, 1, 1, {512}, {557}},
        {96000, {48000}, true, 1, 2, {512, 512}, {256, 256}},
        {48000, {36000}, true, 3, 4, {500, 501}, {375, 378}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        TestHost host;
        host.rates = c.hostRates;
        AudioSystem& s = *host.audioSystem();
        host.enableRateConversion(true);
        s.setDeviceSampleRate(c.device);
        EXPECT_TRUE(s.isActive());
        EXPECT_EQ(s.usesRationalConverter(), c.rational);
        if (c.rational) {
            EXPECT_EQ(s.ratioNum(), c.num);
            EXPECT_EQ(s.ratioDen(), c.den);
        }
        for (int f : c.deviceBlocks)
            runBlock(s, f);
        EXPECT_EQ(host.frames, c.hostFrames);
    }
}

TEST(AudioBlock, HeldOverFramesKeepTheOutputContinuous)
{
    // 3:4 with 501-frame blocks: every device frame is written exactly once by
    // the host's constant output, block after block.
    TestHost host;
    host.rates = {36000};
    host.outputValue = 1.0f;
    AudioSystem& s = *host.audioSystem();
    host.enableRateConversion(true);
    s.setDeviceSampleRate(48000);
    for (int b = 0; b < 6; ++b) {
        Buffers i(2, 501), o(1, 501, 9.0f);
        s.processBlock(i.p(), o.p(), 2, 1, 501);
        // The first two blocks are left out; from the third on the constant must come through
        // within 0.002, also where held-over frames meet new ones.
        if (b >= 2) {
            for (float v : o.data[0])
                ASSERT_NEAR(v, 1.0f, 2e-3f) << "block " << b;
        }
    }
}

TEST(AudioBlock, DifferentRatesWithoutConversionAreSilent)
{
    TestHost host;
    host.rates = {44100};
    AudioSystem& s = *host.audioSystem();
    s.setDeviceSampleRate(48000);
    EXPECT_FALSE(s.isActive());
    runBlock(s, 256);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_FALSE(s.isSampleRateUsable(88200));
    host.enableRateConversion(true);
    EXPECT_TRUE(s.isSampleRateUsable(88200)); // half of it is accepted
    EXPECT_FALSE(s.isSampleRateUsable(96000)); // no ratio reaches 44100
    EXPECT_FALSE(s.isActive()); // until the next device rate is set
    s.setDeviceSampleRate(0); // a rate of 0 finds no host rate
    EXPECT_FALSE(s.isActive());
    s.setDeviceSampleRate(88200);
    EXPECT_TRUE(s.isActive());
    EXPECT_EQ(host.hostRate, 44100.0f);
}

TEST(AudioBlock, FixedBlockScheduling)
{
    // When the device block differs from the fixed size, the host runs one call ahead: two blocks
    // of 512 hold 1024 / 256 = 4 fixed blocks and give 5 calls, and five of 128 hold two whole
    // ones and give 3. With multiples allowed, 1024 = 4 * 256 passes in a single call, as a block
    // of the fixed size itself does.
    struct Case {
        int fixed;
        bool multiples;
        int device;
        int blocks;
        std::vector<int> hostCalls; // frames of each host call
    } cases[] = {
        {256, false, 256, 3, {256, 256, 256}},
        {256, false, 128, 5, {256, 256, 256}}, // one call on the first block, then every second
        {256, true, 1024, 2, {1024, 1024}},
        {256, false, 512, 2, {256, 256, 256, 256, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        TestHost host;
        AudioSystem& s = *host.audioSystem();
        s.setDeviceSampleRate(48000);
        ASSERT_TRUE(s.setFixedBlockSize(true, c.fixed, c.multiples));
        for (int b = 0; b < c.blocks; ++b)
            runBlock(s, c.device);
        EXPECT_EQ(host.frames, c.hostCalls);
    }
}

TEST(AudioBlock, FixedBlockOutputLagsItsInputByOneBlock)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    s.setDeviceSampleRate(48000);
    ASSERT_TRUE(s.setFixedBlockSize(true, 256, false));
    host.onProcess = [](float** in, float** out, int, int nOut, int n) {
        for (int j = 0; j < nOut; ++j)
            for (int i = 0; i < n; ++i)
                out[j][i] = in[0][i];
    };
    std::vector<float> played;
    int sample = 0;
    for (int b = 0; b < 8; ++b) {
        Buffers i(2, 128), o(2, 128, 9.0f);
        // Numbers the input samples from 1 across all blocks, so an output value tells which input
        // it came from.
        for (int k = 0; k < 128; ++k)
            i.data[0][size_t(k)] = float(++sample);
        s.processBlock(i.p(), o.p(), 2, 2, 128);
        played.insert(played.end(), o.data[0].begin(), o.data[0].end());
    }
    for (size_t k = 0; k < 256; ++k)
        EXPECT_EQ(played[k], 0.0f);
    // A delay of 256 samples: played[256] is input sample 1, played[257] is 2. A sample lost or
    // doubled at a block border would shift everything after it.
    for (size_t k = 256; k < played.size(); ++k)
        ASSERT_EQ(played[k], float(k - 255)) << k;
}

TEST(AudioBlock, FixedSizeBelowOneIsRefused)
{
    TestHost host;
    AudioSystem& s = *host.audioSystem();
    // The refusal leaves fixed blocks off, so the block below goes straight to the host.
    EXPECT_FALSE(s.setFixedBlockSize(true, 0, false));
    EXPECT_FALSE(s.fixedBlocks());
    runBlock(s, 64);
    EXPECT_EQ(host.frames.size(), 1u);
}

TEST(AudioBlock, VectorisedClippingMatchesPortable)
{
    std::vector<float> a;
    const float edges[] = {1.0f, -1.0f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, std::nextafter(1.0f, 2.0f),
        std::nextafter(-1.0f, -2.0f), 0.25f};
    // 13 values times 7 rounds give 91 floats. Even rounds scale by 0.999, which brings 1.0 just
    // inside the range.
    for (int rep = 0; rep < 7; ++rep)
        for (float e : edges)
            a.push_back(e * (rep % 2 ? 1.0f : 0.999f));
    for (int offset : {0, 1, 3}) {
        // The offset moves the values to other positions and changes the length to 91, 90 or 88,
        // so the vectorised kernel meets different groupings and tails.
        std::vector<float> p(a.begin() + offset, a.end()), v = p;
        clipPortable(p.data(), int(p.size()));
        clipVectorised(v.data(), int(v.size()));
        // Compares bits, so 0.0 against -0.0 counts as a difference.
        ASSERT_EQ(0, std::memcmp(p.data(), v.data(), p.size() * sizeof(float))) << offset;
        for (float x : p)
            EXPECT_TRUE(x >= -1.0f && x <= 1.0f);
    }
    // The table's own override switches this kernel alone and restores the
    // choice made from the processor features.
    const TClipKernel chosen = clipKernel();
    setOutputClipVectorised(false);
    EXPECT_EQ(clipKernel(), &clipPortable);
    // True does not force a vector kernel: on a processor whose choice was the portable one, the
    // portable one comes back.
    setOutputClipVectorised(true);
    EXPECT_EQ(clipKernel(), chosen);
}
