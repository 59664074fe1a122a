// The streaming voice loop: ring geometry and its validation, the requests a
// voice makes, plays from the head and from the ring compared with the same
// voice played from memory, late data, loop wraps with the loop end just
// inside a ring quarter, and a run against a concurrent refill thread.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr double kFrame = 1.0 / 32768.0;

/// Plays the streaming thread's part for one ring: copies the sample's frames
/// into the quarters whose requested start differs from the loaded one, then
/// publishes the loaded start.
class RingFeeder {
public:
    RingFeeder(const SampleData& sample, StreamingVoice& ring, std::int32_t ringFrames)
        : m_sample(sample)
        , m_ring(ring)
        , m_frames(ringFrames)
        , m_word(sample.format == 1    ? 2
                  : sample.format == 2 ? 3
                                       : 4)
    {
        for (int c = 0; c < 2; ++c)
            m_buffers[c].assign(static_cast<std::size_t>(kGuardFrames + ringFrames) * m_word, 0);
        ring.buffer1 = m_buffers[0].data();
        ring.buffer2 = m_buffers[1].data();
    }

    /// The first fill: the ring holds frames 0 .. R - 1 and is ready.
    void firstFill()
    {
        for (int k = 0; k < 4; ++k) {
            m_ring.wanted[k].store(k * quarter(), std::memory_order_relaxed);
            load(k, k * quarter());
        }
        m_ring.initialised.store(1, std::memory_order_release);
    }
    /// Loads every quarter asked for; the number loaded.
    int serve()
    {
        if (!m_ring.refillRequested.exchange(0, std::memory_order_acq_rel))
            return 0;
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            const std::int32_t w = m_ring.wanted[k].load(std::memory_order_acquire);
            if (w >= 0 && w != m_ring.loaded[k].load(std::memory_order_relaxed)) {
                load(k, w);
                ++n;
            }
        }
        return n;
    }
    void load(int k, std::int32_t start)
    {
        const int channels = std::min(m_sample.channels, 2);
        for (int c = 0; c < channels; ++c) {
            const auto* from = static_cast<const std::uint8_t*>(m_sample.channelBuffer(c)->firstFrame());
            std::uint8_t* to
                = m_buffers[c].data() + static_cast<std::size_t>(kGuardFrames + k * quarter()) * m_word;
            for (std::int32_t f = 0; f < quarter(); ++f) {
                const std::int64_t frame = std::int64_t{start} + f;
                if (frame < m_sample.frames)
                    std::memcpy(to + f * m_word, from + frame * m_word, static_cast<std::size_t>(m_word));
                else
                    std::memset(to + f * m_word, 0, static_cast<std::size_t>(m_word));
            }
        }
        m_ring.loaded[k].store(start, std::memory_order_release);
    }
    std::int32_t quarter() const { return m_frames / 4; }

private:
    const SampleData& m_sample;
    StreamingVoice& m_ring;
    std::int32_t m_frames;
    int m_word;
    std::vector<std::uint8_t> m_buffers[2];
};

TEST(StreamGeometry, SizesInFramesAndRefusedSizes)
{
    struct Case {
        std::int32_t head, ring, word, channels;
        bool valid;
        std::int32_t headFrames, ringFrames, half, quarter;
    };
    const Case cases[] = {
        {0, 65536, 4, 2, true, 0, 8192, 4096, 2048}, // stereo float
        {0x30000, 0x60000, 3, 2, true, 32768, 65536, 32768, 16384}, // 24-bit stereo, the default sizes
        {0x30000, 0x60000, 2, 1, true, 98304, 196608, 98304, 49152}, // 16-bit mono
        {0, 0, 3, 2, false, 0, 0, 0, 0}, // no ring
        {0, -600, 3, 2, false, 0, 0, 0, 0},
        {0, 6 * 12, 3, 2, false, 0, 0, 0, 0}, // 12 frames: quarters under 4 frames
        {0, 6 * 18, 3, 2, false, 0, 0, 0, 0}, // 18 frames: quarters do not tile it
        {-1, 0x60000, 3, 2, false, 0, 0, 0, 0}, {0, 0x60000, 0, 2, false, 0, 0, 0, 0}, // no word size
    };
    for (const Case& c : cases) {
        const render::StreamGeometry g = render::streamGeometry(c.head, c.ring, c.word, c.channels);
        EXPECT_EQ(g.valid, c.valid) << c.head << " " << c.ring;
        if (!c.valid)
            continue;
        EXPECT_EQ(g.headFrames, c.headFrames);
        EXPECT_EQ(g.ring, c.ringFrames);
        EXPECT_EQ(g.half, c.half);
        EXPECT_EQ(g.quarter, c.quarter);
    }
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(44100.0f); }

    /// A voice of a streamed `format` sample of `frames` ramp frames.
    void make(int format, int channels, int frames, std::int32_t headBytes, std::int32_t ringBytes)
    {
        sample = makeSample(format, channels, frames, 44100, ramp);
        sample->preloaded = true;
        const int word = format == 1 ? 2 : format == 2 ? 3 : 4;
        const render::StreamGeometry g = render::streamGeometry(headBytes, ringBytes, word, channels);
        ringFrames = g.ring;
        feeder = std::make_unique<RingFeeder>(*sample, ring, std::max(g.ring, 4));
        startVoice(v, *sample, &table);
        attached = render::attachStream(v, ring, headBytes, ringBytes);
    }
    void useLoop(int start, int length)
    {
        table.loops[0].loopStart = start;
        table.loops[0].loopLength = length;
        table.loops[0].mode = kLoopUntilEnd;
        v.loopIndex = 0;
    }
    std::int32_t chunk(std::int32_t frames)
    {
        render::renderStreamingLoop(render::renderPath(true), scratch, v, frames, false);
        return frames;
    }

    EngineBuffer scratch;
    LoopTable table;
    std::unique_ptr<SampleData> sample;
    StreamingVoice ring;
    std::unique_ptr<RingFeeder> feeder;
    std::int32_t ringFrames = 0;
    bool attached = false;
    Voice v;
};

TEST_F(Streaming, BadGeometryRefusesTheVoice)
{
    make(2, 2, 1000, 0, 6 * 18);
    EXPECT_FALSE(attached);
    std::vector<float> right;
    const std::vector<float> out = renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 256, &right);
    EXPECT_EQ(v.fadeState, kSilent);
    for (float x : out)
        ASSERT_EQ(x, 0.0f);
}

TEST_F(Streaming, RequestsTheHalfAheadOfTheVoice)
{
    // 24-bit stereo with the default sizes: Q = 16384, H = 32768.
    make(2, 2, 200000, 0x30000, 0x60000);
    ASSERT_TRUE(attached);
    feeder->firstFill();
    v.loopLoaded = 1;
    v.position = 20000 - 500;
    EXPECT_EQ(chunk(500), 500);
    EXPECT_EQ(v.position, 20000);
    EXPECT_EQ(ring.wanted[2].load(), 32768);
    EXPECT_EQ(ring.wanted[3].load(), 49152);
    EXPECT_EQ(ring.wanted[0].load(), 0);
    EXPECT_FALSE(scratch.streamRefillRequested.load()); // the first fill holds them already

    v.position = 40000 - 500;
    EXPECT_EQ(chunk(500), 500);
    EXPECT_EQ(ring.wanted[0].load(), 4 * 16384);
    EXPECT_EQ(ring.wanted[1].load(), 5 * 16384);
    EXPECT_TRUE(ring.refillRequested.load());
    EXPECT_TRUE(scratch.streamRefillRequested.load());
    feeder->serve();

    // The loop allocates nothing.
    feeder->serve();
    testsupport::startCountingAllocations();
    v.position = 41000;
    EXPECT_EQ(chunk(512), 512);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);

    // Within the first 4 frames of a quarter nothing is asked for.
    scratch.streamRefillRequested = 0;
    v.position = 4 * 16384 + 2 - 300;
    EXPECT_EQ(chunk(300), 300);
    EXPECT_EQ(ring.wanted[2].load(), 32768);
    EXPECT_FALSE(scratch.streamRefillRequested.load());
    EXPECT_EQ(v.fadeState, kPlaying);
}

TEST_F(Streaming, HeadThenRingEqualsTheVoiceFromMemory)
{
    // With follower, the voice's own envelope follower drives its pitch,
    // stepped frame by frame on channel 0 through the head, the ring (reads
    // across its end included) and the loop wraps; the few frames read across
    // the ring's end sum their positions in float, hence the tolerance.
    for (bool follower : {false, true}) {
        for (int format : {1, 2, 3}) {
            for (int channels : {1, 2}) {
                SCOPED_TRACE("format " + std::to_string(format) + " channels " + std::to_string(channels)
                    + (follower ? " follower" : ""));
                // A head of 1000 frames, a ring of 4 x 512 frames, a loop of 3000
                // frames whose end lies 2 frames into a ring quarter.
                const int word = format == 1 ? 2 : format == 2 ? 3 : 4;
                make(format, channels, 30000, 1000 * word * channels, 2048 * word * channels);
                ASSERT_TRUE(attached);
                useLoop(9000, 512 * 24 + 2 - 9000);
                Voice reference;
                const auto memory = makeSample(format, channels, 30000, 44100, ramp);
                startVoice(reference, *memory, &table);
                reference.loopIndex = 0;
                Follower streamed(44100.0f, 0.25f);
                Follower held(44100.0f, 0.25f);
                if (follower) {
                    route(v, 0, streamed.get(), kTargetPitch);
                    route(reference, 0, held.get(), kTargetPitch);
                }
                const float tolerance = follower ? 1e-5f : 0.0f;

                EngineBuffer referenceScratch;
                referenceScratch.setSampleRate(44100.0f);
                std::vector<float> out(256), right(256);
                for (int block = 0; block < 80; ++block) {
                    std::fill(out.begin(), out.end(), 0.0f);
                    std::fill(right.begin(), right.end(), 0.0f);
                    testsupport::startCountingAllocations();
                    render::renderVoiceSse2(scratch, OutputPair{out.data(), right.data()}, v, 256);
                    ASSERT_EQ(testsupport::stopCountingAllocations(), 0u);
                    std::vector<float> expectedRight;
                    const std::vector<float> expected = renderBlocks(
                        &render::renderVoicePortable, referenceScratch, reference, 1, 256, &expectedRight);
                    ASSERT_EQ(v.fadeState, kPlaying) << "block " << block;
                    for (int k = 0; k < 256; ++k) {
                        ASSERT_NEAR(out[k], expected[k], tolerance) << "block " << block << " frame " << k;
                        ASSERT_NEAR(right[k], expectedRight[k], tolerance);
                    }
                    // The streaming thread's part, between blocks.
                    if (scratch.streamRefillRequested.exchange(0)) {
                        if (!ring.initialised.load())
                            feeder->firstFill();
                        else
                            feeder->serve();
                    }
                }
                EXPECT_TRUE(v.hasWrapped);
                if (follower) {
                    EXPECT_GT(streamed->envelope, 0.2f);
                    EXPECT_NEAR(streamed->envelope, held->envelope, 1e-5f);
                    EXPECT_NEAR(v.position + v.fraction, reference.position + reference.fraction, 1e-2);
                }
            }
        }
    }
}

TEST_F(Streaming, LateDataFadesTheChunkAndEndsTheVoice)
{
    // Not ready: the head (1000 frames) runs out 200 frames into the chunk.
    make(3, 1, 30000, 1000 * 4, 2048 * 4);
    v.loopLoaded = 1;
    v.position = 800;
    EXPECT_EQ(chunk(512), 200);
    EXPECT_EQ(v.fadeState, kSilent);
    for (int k = 0; k < 200; ++k)
        ASSERT_NEAR(scratch.left[k], (800 + k) * kFrame * (1.0 - k / 200.0), 1e-7) << k;

    // Ready, the quarter ahead not loaded: a faded chunk ending on the frames produced.
    make(3, 1, 30000, 0, 2048 * 4);
    feeder->firstFill();
    v.loopLoaded = 1;
    v.position = 2048 - 100; // quarter 0 of the next ring pass is still frame 0's
    EXPECT_EQ(chunk(512), 100);
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_NEAR(scratch.left[99], 2047 * kFrame / 100.0, 1e-7);

    // Through the driver: the faded chunk is mixed and the voice is free.
    make(3, 1, 30000, 0, 2048 * 4);
    feeder->firstFill();
    v.position = 2048 - 100;
    const std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_NEAR(out[0], 1948 * kFrame, 1e-7);
    EXPECT_GT(out[99], 0.0f);
    for (int k = 100; k < 512; ++k)
        ASSERT_EQ(out[k], 0.0f);
}

TEST_F(Streaming, RefillThreadRunsBesideTheAudioThread)
{
    // The streaming thread's part played by a second thread that loads the
    // ring while the voice renders. Between blocks the audio side only waits
    // for the thread to take its wake-up, as a block period would give it.
    make(2, 2, 400000, 4096 * 6, 16384 * 6);
    ASSERT_TRUE(attached);
    useLoop(150000, 70001);
    Voice reference;
    const auto memory = makeSample(2, 2, 400000, 44100, ramp);
    startVoice(reference, *memory, &table);
    reference.loopIndex = 0;
    EngineBuffer referenceScratch;
    referenceScratch.setSampleRate(44100.0f);

    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        while (!stop.load(std::memory_order_acquire)) {
            if (!scratch.streamRefillRequested.exchange(0, std::memory_order_acq_rel)) {
                std::this_thread::yield();
                continue;
            }
            if (!ring.initialised.load(std::memory_order_acquire))
                feeder->firstFill();
            else
                feeder->serve();
        }
    });
    int blocks = 0;
    for (; blocks < 2000 && v.fadeState == kPlaying; ++blocks) {
        const std::vector<float> out = renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 128);
        const std::vector<float> expected
            = renderBlocks(&render::renderVoicePortable, referenceScratch, reference, 1, 128);
        if (v.fadeState != kPlaying)
            break; // ran dry: a heavily loaded machine can make the thread that late
        for (int k = 0; k < 128; ++k)
            ASSERT_EQ(out[k], expected[k]) << "block " << blocks << " frame " << k;
        while (scratch.streamRefillRequested.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    stop.store(true, std::memory_order_release);
    streamer.join();
    EXPECT_EQ(blocks, 2000);
    EXPECT_TRUE(v.hasWrapped);
}

} // namespace
