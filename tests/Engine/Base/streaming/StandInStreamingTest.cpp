// Streaming voices refilled through the streaming extension stand-in, reading
// a sample file of known frames.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/StreamingBinding.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zorvik {
namespace {

// The zero bytes written ahead of the frames. They also serve as the sample's dataOffset, so a
// reader that ignored the offset would be 11 stereo frames off.
constexpr std::int32_t kHeader = 44;

// Frame f of channel c holds (f * 2 + c) & 0x7fff.
std::int16_t expected(std::int64_t frame, int channel)
{
    // The mask keeps each value within 0 to 32767, so the cast cannot turn it negative; values
    // repeat every 16384 frames.
    return static_cast<std::int16_t>((frame * 2 + channel) & 0x7fff);
}

class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bindStreamingExtension())
            ZORVIK_REQUIRE_TOOL("the streaming extension stand-in is not next to the test program");
        // A writable array, because mkstemp replaces the X characters in place; path may only be
        // copied from it afterwards.
        char name[] = "/tmp/zorvik-stream-XXXXXX";
        fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        std::vector<std::int16_t> words(static_cast<std::size_t>(frames) * 2);
        for (std::int32_t f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c)
                words[static_cast<std::size_t>(f) * 2 + c] = expected(f, c);
        std::vector<unsigned char> header(kHeader, 0);
        ASSERT_EQ(::write(fd, header.data(), header.size()), kHeader);
        // 400000 frames of two 16-bit words make 1600000 bytes, and a short write fails the setup.
        const auto bytes = static_cast<ssize_t>(words.size() * 2);
        ASSERT_EQ(::write(fd, words.data(), static_cast<std::size_t>(bytes)), bytes);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, where fd can still be -1 and no file exists.
        if (fd >= 0) {
            ::close(fd);
            std::remove(path.c_str());
        }
        releaseStreamingExtension();
    }
    int fd = -1;
    std::string path;
    const std::int32_t frames = 400000;
};

TEST_F(StandIn, FirstFillAndQuarterRefillsDeliverTheFilesFrames)
{
    // V bytes hold 98304 stereo frames of 4 bytes, which is 4 * Q; P bytes hold 49152 frames, or
    // two quarters.
    const std::int32_t V = 393216, P = 196608, Q = 24576;
    StreamingEngine engine(1);
    engine.voiceBufferSize = V;
    engine.preloadSize = P;
    engine.voicesInUse = 1;
    ASSERT_TRUE(engine.registerStreamingClient());
    engine.setStreamingBufferSize(V);

    StreamedSample s;
    s.format = 1;
    s.channels = 2;
    s.frames = frames;
    s.dataOffset = kHeader;
    s.fileHandle = fd;
    s.pathText = path;
    std::vector<std::int16_t> pre[2];
    for (int c = 0; c < 2; ++c) {
        for (std::int32_t f = 0; f < P / 4; ++f)
            pre[c].push_back(expected(f, c));
        // Taken after the last push_back, since growth may move the vector's storage.
        s.preload[c] = pre[c].data();
    }
    s.preloadBytesPerChannel = P / 2;
    std::vector<std::int16_t> ring[2];
    auto& v = engine.voice(0);
    // Each channel's ring has 16 extra frames in front, so source frame 0 lands at index 16.
    for (int c = 0; c < 2; ++c)
        ring[c].assign(16 + 4 * Q, 0);
    v.buffer1 = ring[0].data();
    v.buffer2 = ring[1].data();
    v.sample = &s;

    engine.requestRefill(0);
    engine.refillStreams();
    ASSERT_EQ(engine.lastPass().size(), 1u);
    // The preload covers quarters 0 and 1, which leaves 2 * Q = 49152 frames of 4 bytes to read:
    // 196608. Likewise 49168 is 2 * Q + 16.
    EXPECT_EQ(engine.lastPass()[0].length, 196608);
    EXPECT_EQ(engine.lastPass()[0].firstFrame, 49168);
    ASSERT_TRUE(v.initialised);
    for (int c = 0; c < 2; ++c)
        for (std::int32_t f = 0; f < 4 * Q; f += 997)
            ASSERT_EQ(ring[c][16 + f], expected(f, c)) << "frame " << f << " channel " << c;

    // The voice plays on: quarters 0 and 1 move four quarters ahead.
    v.wanted[0] = 4 * Q;
    v.wanted[1] = 5 * Q;
    engine.requestRefill(0);
    engine.refillStreams();
    // One entry covers both quarters, which adjoin in the ring as well as in the file.
    ASSERT_EQ(engine.lastPass().size(), 1u);
    EXPECT_EQ(v.loaded[0], 4 * Q);
    EXPECT_EQ(v.loaded[1], 5 * Q);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(ring[c][16], expected(4 * Q, c));
        // Index 49167 ends quarter 1 and must now hold source frame 147455, the last one before 6
        // * Q.
        EXPECT_EQ(ring[c][16 + 2 * Q - 1], expected(6 * Q - 1, c));
        EXPECT_EQ(ring[c][16 + 2 * Q], expected(2 * Q, c)) << "quarter 2 untouched";
    }
    engine.unregisterStreamingClient();
}

} // namespace
} // namespace zorvik
