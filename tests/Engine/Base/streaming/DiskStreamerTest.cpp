/*
 * Tests how voices' ring buffers are refilled from disk, with a fake extension in place of real
 * file access. A Rig builds an engine with its sample and buffers, a test states what each quarter
 * of a ring wants and has loaded, and computeStreamSegments turns the differences into requests.
 * refillStreams goes on to load and deliver them, and the fake records both steps in g_ext. The
 * first tests call the engine directly, while the last ones run it through DiskStreamer's thread.
 * As g_ext is shared, the fixture resets it before each test.
 */
#include "Engine/Base/DiskStreamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

// A recording extension: segments are "read" from a file whose 16-bit word at
// byte position p holds (p / 2) & 0x7fff, so delivered frames can be checked.
struct FakeExtension {
    struct Load {
        std::int32_t file;
        std::int64_t position;
        std::int32_t bytes;
    };
    struct Get {
        std::int32_t bits, firstFrame, frameCount, endInfo;
        std::int64_t position;
        bool stereo;
    };
    // Guards the two record vectors, as the fake functions may be called from the streamer's
    // thread.
    std::mutex lock;
    std::vector<Load> loads;
    std::vector<Get> gets;
    // Any value but 0 makes fakeLoad report the full byte count; 0 makes it report that nothing
    // was read.
    std::int32_t loadAnswer = 1;
    // Not cleared by reset, so tests compare it with the value it had before.
    std::int32_t clients = 0;
    std::int32_t lastBufferSize = -1;
    // Called at the end of fakeGet, in the middle of a refill. It is a plain function pointer, so
    // a lambda put here cannot capture and has to reach its data through globals.
    void (*duringGet)() = nullptr;

    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        loads.clear();
        gets.clear();
        loadAnswer = 1;
        duringGet = nullptr;
    }
};
FakeExtension g_ext;

std::int32_t fakeInitialize()
{
    // Answers the count from before the increment, so the first client gets number 0.
    return g_ext.clients++;
}
void fakeTerminate(std::int32_t)
{
    --g_ext.clients;
}
void fakeSetBufferSize(std::int32_t, std::int32_t bytes, std::int32_t)
{
    g_ext.lastBufferSize = bytes;
}
std::int32_t fakeLoad(
    std::int32_t, std::int32_t file, std::int64_t position, std::int32_t bytes, std::int32_t)
{
    std::lock_guard<std::mutex> g(g_ext.lock);
    g_ext.loads.push_back({file, position, bytes});
    return g_ext.loadAnswer ? bytes : 0;
}
// Data is written for mono 16-bit requests only. Other requests are just recorded and leave the
// buffers as they were.
void fakeGet(std::int32_t, std::int32_t, std::int32_t bits, void* c1, void* c2, std::int32_t first,
    std::int32_t count, std::int64_t position, std::int32_t endInfo, std::int32_t, std::int32_t)
{
    {
        // The inner block ends the lock before duringGet runs, because that hook may wait for a
        // long time.
        std::lock_guard<std::mutex> g(g_ext.lock);
        g_ext.gets.push_back({bits, first, count, endInfo, position, c2 != nullptr});
    }
    if (bits == 16 && !c2) {
        auto* out = static_cast<std::int16_t*>(c1);
        for (std::int32_t j = 0; j < count; ++j)
            out[first + j] = static_cast<std::int16_t>((position / 2 + j) & 0x7fff);
    }
    if (g_ext.duringGet)
        g_ext.duringGet();
}
std::int32_t fakeClients()
{
    return g_ext.clients;
}

const StreamingFunctions kFake{
    &fakeInitialize, &fakeTerminate, &fakeSetBufferSize, &fakeLoad, &fakeGet, &fakeClients};

// One engine with voices whose buffers are exactly ring-sized, so that a write
// past them is caught by the address checker.
struct Rig {
    // V and P are byte sizes over all channels: V of a voice's ring, P of the preload. For V =
    // 393216 and 16-bit stereo, a frame has 4 bytes and a quarter has 98304 / 4 = 24576 frames; in
    // mono a quarter has 49152.
    Rig(std::int32_t V, std::int32_t P, int channels, int format, int voices = 1)
        : engine(static_cast<std::size_t>(voices))
    {
        engine.voiceBufferSize = V;
        engine.preloadSize = P;
        engine.voicesInUse = voices;
        engine.setFunctions(&kFake);
        sample.format = format;
        sample.channels = channels;
        // Long enough that the requests stay clear of the sample's end, unless a test sets a
        // smaller number.
        sample.frames = 10'000'000;
        // Positions passed to the load function include this offset, while the offset in a
        // SegmentRequest does not.
        sample.dataOffset = 44;
        sample.fileHandle = 7;
        sample.pathText = "/samples/long.wav";
        const std::int32_t word = sample.bytesPerWord();
        const std::int32_t B = word * channels;
        Q = (V >> 2) / B;
        // Bytes for one channel: the guard frames and four quarters. For V = 393216 in 16-bit
        // stereo that is (16 + 98304) * 2 = 196640.
        const std::size_t bytes = static_cast<std::size_t>(StreamingVoice::kGuardFrames + 4 * Q) * word;
        for (int c = 0; c < channels; ++c) {
            // The first channel is filled with 0x11 and the second with 0x22, so swapped channels
            // would show.
            preload[c].assign(
                static_cast<std::size_t>(P / channels), static_cast<unsigned char>(0x11 * (c + 1)));
            sample.preload[c] = preload[c].data();
        }
        sample.preloadBytesPerChannel = P / channels;
        buffers.resize(static_cast<std::size_t>(voices) * 2);
        for (int v = 0; v < voices; ++v) {
            buffers[2 * v].assign(bytes, 0);
            buffers[2 * v + 1].assign(bytes, 0);
            // Voices keep the addresses of sample and of the buffers, so a Rig must stay where it
            // was built and outlive any use of its engine.
            auto& voice = engine.voice(static_cast<std::size_t>(v));
            voice.buffer1 = buffers[2 * v].data();
            voice.buffer2 = channels == 2 ? buffers[2 * v + 1].data() : nullptr;
            voice.sample = &sample;
        }
    }
    // Puts a voice into the state it has after its first fill and asks for a refill. The values
    // are sample frames, one per quarter, and a quarter is fetched where wanted and loaded differ.
    void want(int v, std::array<std::int32_t, 4> wanted, std::array<std::int32_t, 4> loaded)
    {
        auto& voice = engine.voice(static_cast<std::size_t>(v));
        // Without this the request would be handled as a first fill, which copies the preload.
        voice.initialised = 1;
        for (int k = 0; k < 4; ++k) {
            voice.wanted[k] = wanted[k];
            voice.loaded[k] = loaded[k];
        }
        engine.requestRefill(static_cast<std::size_t>(v));
    }
    StreamingEngine engine;
    StreamedSample sample;
    std::vector<unsigned char> preload[2];
    std::vector<std::vector<unsigned char>> buffers;
    std::int32_t Q = 0;
};

class Streaming : public ::testing::Test {
protected:
    void SetUp() override { g_ext.reset(); }
};

TEST_F(Streaming, FirstFillCopiesThePreloadAndAsksForTheRestOfTheRing)
{
    struct Case {
        std::int32_t V, P, preloadStart;
        std::int32_t length, firstFrame, frameCount;
        int quarters;
    };
    // In the first row the ring has 98304 frames and the preload covers 49152 of them, so 49152
    // are left, starting at ring frame 16 + 49152 = 49168. In the last row half the ring is 524288
    // bytes; less the preload that leaves 327680 bytes, or 81920 frames.
    const Case cases[] = {
        {393216, 196608, 0, 196608, 49168, 49152, 4}, {393216, 196608, 1000, 196608, 49168, 49152, 4},
        {1048576, 196608, 0, 327680, 49168, 81920, 2}, // V >= 4P: half the ring first
    };
    for (const Case& c : cases) {
        Rig rig(c.V, c.P, 2, 1);
        rig.sample.preloadStart = c.preloadStart;
        rig.engine.requestRefill(0);
        std::vector<SegmentRequest> requests;
        rig.engine.computeStreamSegments(0, requests);
        ASSERT_EQ(requests.size(), 1u) << c.V;
        const SegmentRequest& r = requests[0];
        // Byte offset in the sample data: for a start at frame 1000 it is 4000 + 196608 = 200608.
        EXPECT_EQ(r.offset, c.preloadStart * 4 + c.P);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.firstFrame, c.firstFrame);
        EXPECT_EQ(r.frameCount, c.frameCount);
        EXPECT_EQ(r.endInfo, 0);
        EXPECT_TRUE(r.firstFill);
        for (int k = 0; k < 4; ++k) {
            // The request also names the quarters that the preload has filled, since they are
            // installed together with the loaded ones.
            EXPECT_EQ(r.quarters[k], k < c.quarters) << k;
            if (k < c.quarters) {
                EXPECT_EQ(r.newWanted[k], c.preloadStart + k * rig.Q);
            }
        }
        // P / channels bytes of each channel's preload sit after the guard frames.
        const std::size_t copied = static_cast<std::size_t>(c.P / 2);
        for (int ch = 0; ch < 2; ++ch) {
            const auto& buf = rig.buffers[static_cast<std::size_t>(ch)];
            // Byte 31 is the last of the 16 two-byte guard frames and stays 0. The preload is
            // already in place here, before anything has been loaded.
            EXPECT_EQ(buf[16 * 2 - 1], 0);
            EXPECT_EQ(buf[16 * 2], 0x11 * (ch + 1));
            EXPECT_EQ(buf[16 * 2 + copied - 1], 0x11 * (ch + 1));
            EXPECT_EQ(buf[16 * 2 + copied], 0);
        }
    }
}

// Runs a whole pass: the load covers what the preload leaves open, and only after the delivery do
// wanted and loaded hold the quarters' starts and the voice counts as initialised.
TEST_F(Streaming, FirstFillDeliveryInstallsWantedAndMarksTheVoiceInitialised)
{
    Rig rig(393216, 196608, 1, 1);
    rig.engine.requestRefill(0);
    rig.engine.refillStreams();
    ASSERT_EQ(g_ext.loads.size(), 1u);
    EXPECT_EQ(g_ext.loads[0].position, 44 + 196608);
    EXPECT_EQ(g_ext.loads[0].bytes, 393216 - 196608);
    EXPECT_EQ(g_ext.loads[0].file, 7);
    ASSERT_EQ(g_ext.gets.size(), 1u);
    EXPECT_EQ(g_ext.gets[0].bits, 16);
    EXPECT_FALSE(g_ext.gets[0].stereo) << "no second buffer for a mono sample";
    auto& v = rig.engine.voice(0);
    EXPECT_TRUE(v.initialised);
    EXPECT_FALSE(v.refillRequested);
    EXPECT_FALSE(rig.engine.refillPending);
    EXPECT_GT(v.lastFetchTime.load(), 0.0);
    const std::int32_t Q = rig.Q; // 49152 frames of a mono 16-bit ring
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(v.wanted[k], k * Q);
        EXPECT_EQ(v.loaded[k], k * Q);
    }
    // The delivered frames follow the preload in the ring.
    const auto* frames = reinterpret_cast<const std::int16_t*>(rig.buffers[0].data());
    // The word number is (44 + 196608) / 2 = 98326, which the mask turns into 22. It must stand
    // right behind the 98304 preload frames and the 16 guard frames.
    EXPECT_EQ(frames[16 + 196608 / 2], static_cast<std::int16_t>(((44 + 196608) / 2) & 0x7fff));
}

TEST_F(Streaming, PreloadLargerThanTheRingFillsOnlyTheRing)
{
    // A stored preload size above the ring size: the copy stops at the ring's end.
    for (int channels : {1, 2}) {
        Rig rig(98304, 196608, channels, 1);
        rig.sample.preloadStart = 500;
        rig.engine.requestRefill(0);
        std::vector<SegmentRequest> requests;
        rig.engine.computeStreamSegments(0, requests);
        // The ring is full from the preload alone, so there is nothing to load and
        // computeStreamSegments has to finish the voice itself.
        EXPECT_TRUE(requests.empty());
        auto& v = rig.engine.voice(0);
        EXPECT_TRUE(v.initialised);
        EXPECT_FALSE(v.refillRequested);
        for (int k = 0; k < 4; ++k) {
            // In stereo a quarter has 6144 frames here, so quarter 1 holds the sample from frame
            // 6644 on.
            EXPECT_EQ(v.loaded[k], 500 + k * rig.Q) << "quarters hold the preload from its start";
            EXPECT_EQ(v.wanted[k], v.loaded[k].load());
        }
        EXPECT_EQ(rig.buffers[0].back(), 0x11) << "the last ring frame comes from the preload";
    }
}

TEST_F(Streaming, QuarterRequestsPairAdjacentQuarters)
{
    struct Case {
        const char* what;
        std::array<std::int32_t, 4> wanted, loaded;
        std::vector<std::vector<int>> quarters; // per request
        std::vector<std::int32_t> endInfo;
    };
    const std::int32_t Q = 24576; // stereo 16-bit, V = 393216
    // Quarters 0 and 1 share a request when the second continues the first: 4Q and 5Q do, 8Q and
    // 5Q do not. With all four moved on, 2 and 3 are still fetched singly; they are joined in the
    // row where 0 and 1 are up to date. A loaded value of -1 matches no wanted position. The
    // endInfo of -1 belongs to the segment that starts at frame 0 of the sample.
    const Case cases[] = {
        {"first two quarters from the start", {0, Q, 2 * Q, 3 * Q}, {-1, -1, 2 * Q, 3 * Q}, {{0, 1}}, {-1}},
        {"all four moved on", {4 * Q, 5 * Q, 6 * Q, 7 * Q}, {0, Q, 2 * Q, 3 * Q}, {{0, 1}, {2}, {3}},
            {0, 0, 0}},
        {"last two quarters", {4 * Q, 5 * Q, 6 * Q, 7 * Q}, {4 * Q, 5 * Q, 2 * Q, 3 * Q}, {{2, 3}}, {0}},
        {"not adjacent: singles", {8 * Q, 5 * Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q}, {{0}, {1}}, {0, 0}},
        {"nothing to do", {0, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q}, {}, {}},
    };
    for (const Case& c : cases) {
        Rig rig(393216, 196608, 2, 1);
        rig.want(0, c.wanted, c.loaded);
        std::vector<SegmentRequest> requests;
        rig.engine.computeStreamSegments(0, requests);
        ASSERT_EQ(requests.size(), c.quarters.size()) << c.what;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& r = requests[i];
            const int first = c.quarters[i].front();
            const int count = static_cast<int>(c.quarters[i].size());
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(r.quarters[k], k >= first && k < first + count) << c.what;
            // Wanted positions are frames and offsets are bytes, hence the 4 bytes of a stereo
            // 16-bit frame. One quarter is 24576 * 4 = 98304 bytes.
            EXPECT_EQ(r.offset, c.wanted[first] * 4) << c.what;
            EXPECT_EQ(r.length, count * 98304) << c.what;
            EXPECT_EQ(r.firstFrame, first * Q + 16) << c.what;
            EXPECT_EQ(r.frameCount, count * Q) << c.what;
            EXPECT_EQ(r.endInfo, c.endInfo[i]) << c.what;
            EXPECT_FALSE(r.firstFill);
        }
    }
}

TEST_F(Streaming, EndInformationNearTheSampleEnd)
{
    const std::int32_t Q = 24576;
    Rig rig(393216, 196608, 2, 1);
    // The joined request covers frames 4Q to 6Q, but the sample ends at 5Q + 100, so Q + 100 =
    // 24676 frames of it hold sound.
    rig.sample.frames = 5 * Q + 100;
    rig.want(0, {4 * Q, 5 * Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    std::vector<SegmentRequest> requests;
    rig.engine.computeStreamSegments(0, requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].endInfo, Q + 100) << "frames left from the segment's start";

    Rig single(393216, 196608, 2, 1);
    // A single quarter follows the same rule: it starts at 2Q and only 7 frames are left.
    single.sample.frames = 2 * Q + 7;
    single.want(0, {0, Q, 2 * Q, 3 * Q}, {0, Q, -1, 3 * Q});
    requests.clear();
    single.engine.computeStreamSegments(0, requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].endInfo, 7);
}

TEST_F(Streaming, RequestsAreFetchedByFileAndPosition)
{
    const std::int32_t Q = 24576;
    Rig rig(393216, 196608, 2, 1, 3);
    StreamedSample other = rig.sample;
    other.pathText = "/samples/other.wav";
    other.fileHandle = 9;
    rig.engine.voice(2).sample = &other;
    // voice 0 wants position 10000 frames on, voice 1 5000, both of one file;
    // voice 2 reads another file.
    rig.want(0, {10000, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    rig.want(1, {5000, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    rig.want(2, {7000, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    rig.engine.refillStreams();
    ASSERT_EQ(g_ext.loads.size(), 3u);
    EXPECT_EQ(g_ext.loads[0].file, g_ext.loads[1].file) << "one file's segments come together";
    std::vector<std::int64_t> sameFile;
    for (const auto& l : g_ext.loads)
        if (l.file == 7)
            sameFile.push_back(l.position);
    // Positions are in bytes with the data offset added: 20044 comes before 40044.
    EXPECT_EQ(sameFile, (std::vector<std::int64_t>{44 + 5000 * 4, 44 + 10000 * 4}));
    const auto key = [](const char* path, std::int64_t pos) { return segmentSortKey(path, pos); };
    EXPECT_LT(key("/a", 5000), key("/a", 10000));
    // The path gives a weighted sum of its characters, here 97 * 1 + 98 * 4 = 489, placed above
    // the low 32 bits. The position is added below it and so orders the segments of one path.
    EXPECT_EQ(key("ab", 0), (std::int64_t('a') * 1 + std::int64_t('b') * 4) << 32);
    EXPECT_EQ(key("\xff", 3), -(std::int64_t(1) << 32) + 3) << "characters count as signed bytes";
}

// Tells two cases apart in which no data arrives. After an empty load the quarter is marked as
// loaded, so it is not fetched again. A held voice keeps its old loaded value but loses its
// request, so a new one has to be made for it.
TEST_F(Streaming, HeldVoicesAndEmptyLoadsGetNoData)
{
    const std::int32_t Q = 24576;
    Rig rig(393216, 196608, 2, 1, 2);
    rig.want(0, {4 * Q, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    rig.want(1, {4 * Q, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    rig.engine.voice(1).hold = 1;
    g_ext.loadAnswer = 0;
    rig.engine.refillStreams();
    EXPECT_EQ(g_ext.loads.size(), 1u) << "a held voice is passed over";
    EXPECT_TRUE(g_ext.gets.empty()) << "a load that answers 0 delivers nothing";
    EXPECT_EQ(rig.engine.voice(0).loaded[0], 4 * Q) << "but the quarter counts as loaded";
    EXPECT_EQ(rig.engine.voice(1).loaded[0], 0);
    EXPECT_FALSE(rig.engine.voice(1).refillRequested) << "every voice with a request is cleared";
}

// Lets the capture-free lambda in the next test reach the voice.
StreamingVoice* g_movingVoice = nullptr;

TEST_F(Streaming, QuarterMovedOnDuringDeliveryIsNotMarkedLoaded)
{
    // The voice code moves quarter 0 on while its old segment is delivered:
    // loaded must name what the buffer holds, so the next pass fetches again.
    const std::int32_t Q = 24576;
    Rig rig(393216, 196608, 2, 1);
    rig.want(0, {4 * Q, Q, 2 * Q, 3 * Q}, {0, Q, 2 * Q, 3 * Q});
    g_movingVoice = &rig.engine.voice(0);
    // Runs after the request for 4Q was computed and before loaded is set. If loaded were then
    // copied from wanted it would say 8Q, and the second pass would find nothing to fetch.
    g_ext.duringGet = [] { g_movingVoice->wanted[0] = 8 * 24576; };
    rig.engine.refillStreams();
    EXPECT_EQ(rig.engine.voice(0).loaded[0], 4 * Q);
    g_ext.duringGet = nullptr;
    rig.engine.requestRefill(0);
    rig.engine.refillStreams();
    ASSERT_EQ(g_ext.loads.size(), 2u);
    EXPECT_EQ(g_ext.loads[1].position, 44 + 8 * Q * 4);
    EXPECT_EQ(rig.engine.voice(0).loaded[0], 8 * Q);
}

// Without functions set, registering fails, unregistering leaves client at -1 and a load reports 0
// bytes.
TEST_F(Streaming, ClientRegistrationNeedsTheExtension)
{
    StreamingEngine none(1);
    EXPECT_FALSE(none.registerStreamingClient());
    none.unregisterStreamingClient();
    EXPECT_EQ(none.client, -1);
    EXPECT_EQ(none.loadStreamSegment(StreamedSample{}, 0, 100), 0);

    StreamingEngine e(1);
    e.setFunctions(&kFake);
    const int before = g_ext.clients;
    ASSERT_TRUE(e.registerStreamingClient());
    EXPECT_EQ(g_ext.clients, before + 1);
    e.setStreamingBufferSize(0);
    e.setStreamingBufferSize(393216);
    EXPECT_EQ(g_ext.lastBufferSize, 393216);
    e.unregisterStreamingClient();
    EXPECT_EQ(e.client, -1);
    EXPECT_EQ(g_ext.clients, before);
}

// --- the thread ---------------------------------------------------------------

bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping. A false result means that the time ran out.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Wakes the streamer as the engine's blocks do (once per block while work is
// pending) until the condition holds.
bool wakeUntil(DiskStreamer& streamer, const std::function<bool()>& done)
{
    // The wake is repeated at every poll, about once a millisecond, so the result does not depend
    // on a single wake arriving at the right moment.
    return waitFor([&] {
        streamer.wake();
        return done();
    });
}

TEST_F(Streaming, ThreadRefillsRegisteredEnginesOnWake)
{
    DiskStreamer streamer;
    Rig rig(393216, 196608, 2, 1);
    streamer.addEngine(&rig.engine);
    EXPECT_EQ(streamer.engineCount(), 0u) << "nothing is registered before the start";
    streamer.start(false);
    EXPECT_FALSE(streamer.started()) << "streaming switched off";
    streamer.start();
    ASSERT_TRUE(streamer.started());
    // The engine passed in before the start was not kept, so it has to be added again. Adding it
    // twice still registers it once.
    streamer.addEngine(&rig.engine);
    streamer.addEngine(&rig.engine);
    EXPECT_EQ(streamer.engineCount(), 1u);

    rig.engine.requestRefill(0);
    EXPECT_TRUE(wakeUntil(streamer, [&] { return rig.engine.voice(0).initialised.load() != 0; }));
    // The first wait only shows that the voice was filled. This one waits until the request is
    // cleared too, before the test goes on to change the voice.
    EXPECT_TRUE(waitFor([&] { return rig.engine.refillPending.load() == 0; }));

    // Parked, the thread does not refill even when woken.
    EXPECT_TRUE(streamer.pause(std::chrono::milliseconds(5000)));
    rig.want(0, {4 * 24576, 24576, 2 * 24576, 3 * 24576}, {0, 24576, 2 * 24576, 3 * 24576});
    streamer.wake();
    // Gives a thread that wrongly reacted to the wake time to show it; loaded must still be 0
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rig.engine.voice(0).loaded[0], 0);
    EXPECT_TRUE(streamer.resume(std::chrono::milliseconds(5000)));
    // The request made during the pause is not lost and is served once the thread runs again.
    EXPECT_TRUE(wakeUntil(streamer, [&] { return rig.engine.voice(0).loaded[0].load() == 4 * 24576; }));

    streamer.sync();
    // rig is declared after streamer and so destroyed before it. The engine therefore has to be
    // removed while it still exists.
    streamer.removeEngine(&rig.engine);
    EXPECT_EQ(streamer.engineCount(), 0u);
    const auto t0 = Clock::now();
    streamer.shutdown();
    EXPECT_FALSE(streamer.started());
    EXPECT_FALSE(streamer.threadRunning());
    EXPECT_LT(Clock::now() - t0, DiskStreamer::kShutdownStepTime); // parked and ended, not timed out
    streamer.wake(); // nothing after the end
    // With no thread left to park, pause answers false for either wait length.
    EXPECT_FALSE(streamer.pause(std::chrono::milliseconds(10)));
    EXPECT_FALSE(streamer.pause(std::chrono::milliseconds(0)));
}

TEST_F(Streaming, RemovingAnEngineKeepsTheOrderOfTheOthers)
{
    DiskStreamer streamer;
    streamer.start();
    StreamingEngine a, b, c;
    streamer.addEngine(&a);
    streamer.addEngine(&b);
    streamer.addEngine(&c);
    streamer.removeEngine(&b);
    // Removing an engine that is no longer registered changes nothing, so the count stays at 2.
    streamer.removeEngine(&b);
    EXPECT_EQ(streamer.engineCount(), 2u);
    streamer.shutdown();
}

// Atomic because the test thread and the streamer's thread both use them: the hook sets g_inside
// once it blocks, and the test sets g_release to let it go on.
std::atomic<bool> g_release{false};
std::atomic<bool> g_inside{false};

TEST_F(Streaming, ShutdownOfAStuckThreadReturnsWithoutKillingIt)
{
    // Kept for the life of the process: the thread left running still uses it.
    static DiskStreamer streamer;
    static Rig rig(393216, 196608, 2, 1);
    g_release = false;
    g_ext.duringGet = [] {
        g_inside = true;
        while (!g_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    streamer.start();
    streamer.addEngine(&rig.engine);
    rig.engine.requestRefill(0);
    // Waits until the thread really sits in the hook; otherwise shutdown could park it normally
    // and the stuck case would not be tested.
    ASSERT_TRUE(wakeUntil(streamer, [] { return g_inside.load(); }));
    const auto t0 = Clock::now();
    streamer.shutdown();
    const auto took = Clock::now() - t0;
    // The park wait runs its full time. The upper bound is generous because a
    // loaded machine (sanitizers, parallel tests) may be slow to wake the owner;
    // what matters is that it returns at all.
    EXPECT_GE(took, DiskStreamer::kShutdownStepTime - std::chrono::milliseconds(100));
    EXPECT_LT(took, 4 * DiskStreamer::kShutdownStepTime);
    EXPECT_FALSE(streamer.started());
    EXPECT_TRUE(streamer.threadRunning()) << "the thread was not killed";
    g_release = true; // the refill finishes and the thread ends on its own
    // The thread still uses rig and g_ext, so the test must not end or clear the hook before it is
    // gone.
    EXPECT_TRUE(waitFor([&] { return !streamer.threadRunning(); }));
    // The delivery that was held up has been completed, not dropped.
    EXPECT_TRUE(rig.engine.voice(0).initialised);
    g_ext.duringGet = nullptr;
}

} // namespace
} // namespace zorvik
