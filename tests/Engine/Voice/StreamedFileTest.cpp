// A 24-bit stereo WAV file made by sox, streamed through the disk streamer's
// refill and the streaming extension stand-in, plays exactly as the same
// frames held in memory.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include "gp/ByteOrder.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

/// The frames of a 24-bit stereo WAV file and where they start in it.
struct WaveData {
    std::vector<std::uint8_t> bytes;
    // Stays -1 when no data chunk is found, which the test's check for a positive offset catches.
    std::int64_t dataOffset = -1;
    std::int32_t frames = 0;
};

// Walks the chunks until it meets the data chunk. A file that cannot be opened gives no bytes, so
// the walk does not start and the defaults are returned.
WaveData readWave(const std::string& path)
{
    WaveData w;
    std::ifstream in(path, std::ios::binary);
    w.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The first chunk follows the 12 bytes of the RIFF tag, the size and the WAVE tag.
    std::size_t at = 12;
    while (at + 8 <= w.bytes.size()) {
        const std::uint32_t size = bytes::loadLE32(w.bytes.data() + at + 4);
        if (std::string(reinterpret_cast<const char*>(w.bytes.data() + at), 4) == "data") {
            w.dataOffset = static_cast<std::int64_t>(at + 8);
            // The chunk may claim more than the file holds, so the count is cut to the bytes
            // present; the loop condition keeps the subtraction from going below zero.
            const std::size_t available = std::min<std::size_t>(size, w.bytes.size() - at - 8);
            // A stereo frame is 2 * 3 = 6 bytes; an incomplete last frame is dropped.
            w.frames = static_cast<std::int32_t>(available / 6);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the walk on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}

TEST(StreamedFile, TwentyFourBitStereoFromDiskEqualsTheVoiceFromMemory)
{
    if (!bindStreamingExtension())
        ZORVIK_REQUIRE_TOOL("the streaming extension stand-in is not next to the test program");
    char name[] = "/tmp/zorvik-streamed-XXXXXX";
    // mkstemp only reserves a unique name here; sox needs the .wav ending to choose the file type.
    const int tmp = mkstemp(name);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    const std::string path = std::string(name) + ".wav";
    std::remove(name);
    // 60 seconds (2.88 million frames) keep the test short; the rings wrap 44 times.
    const std::string command = "sox -q -n -r 48000 -b 24 -c 2 " + path
        + " synth 60 sine 440 sine 661 remix 1,2v0.3 2v0.9 gain -n -1 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        releaseStreamingExtension();
        ZORVIK_REQUIRE_TOOL("sox is not installed");
    }
    const WaveData wave = readWave(path);
    ASSERT_GT(wave.dataOffset, 0);
    ASSERT_GT(wave.frames, 2800000);

    // The frames in memory: the reference voice plays all of them, the
    // streamed voice only its head.
    SampleData sample;
    sample.allocate(2, 24, 48000.0f, wave.frames);
    // Splits the interleaved words by channel: frame 10 of channel 1 lies (10 * 2 + 1) * 3 = 63
    // bytes into the data.
    for (int c = 0; c < 2; ++c)
        for (std::int32_t f = 0; f < wave.frames; ++f)
            std::memcpy(sample.channels24[c].frames() + 3 * f,
                wave.bytes.data() + wave.dataOffset + (static_cast<std::int64_t>(f) * 2 + c) * 3, 3);

    // Both sizes are bytes over the two channels, so at 6 bytes a frame the head is 32768 frames
    // and the ring 65536. The engine and attachStream must be given the same values to agree on
    // where a frame lies.
    const std::int32_t head = 0x30000;
    const std::int32_t ringBytes = 0x60000;
    StreamingEngine engine(1);
    engine.voiceBufferSize = ringBytes;
    engine.preloadSize = head;
    engine.voicesInUse = 1;
    ASSERT_TRUE(engine.registerStreamingClient());
    engine.setStreamingBufferSize(ringBytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    StreamedSample streamed;
    streamed.format = 2;
    streamed.channels = 2;
    streamed.frames = wave.frames;
    streamed.dataOffset = wave.dataOffset;
    streamed.fileHandle = fd;
    streamed.pathText = path;
    // The head is borrowed from the sample, not copied, so the sample has to outlive the
    // streaming.
    for (int c = 0; c < 2; ++c)
        streamed.preload[c] = sample.channels24[c].frames();
    // Half of the head's bytes belongs to each channel: 98304 bytes, or 32768 frames of 3 bytes.
    streamed.preloadBytesPerChannel = head / 2;
    StreamingVoice& ring = engine.voice(0);
    std::vector<std::uint8_t> buffers[2];
    // Each channel gets 16 guard frames ahead of its 65536 ring frames, 196656 bytes in all. The
    // ring keeps raw pointers, so these vectors must not be resized afterwards.
    for (int c = 0; c < 2; ++c)
        buffers[c].assign(static_cast<std::size_t>(16 + ringBytes / 6) * 3, 0);
    ring.buffer1 = buffers[0].data();
    ring.buffer2 = buffers[1].data();
    ring.sample = &streamed;

    const auto memory = std::make_unique<SampleData>();
    memory->allocate(2, 24, 48000.0f, wave.frames);
    for (int c = 0; c < 2; ++c)
        std::memcpy(memory->channels24[c].frames(), sample.channels24[c].frames(),
            static_cast<std::size_t>(wave.frames) * 3);
    // Marks this sample alone as streamed; the reference plays from its own unmarked copy.
    sample.preloaded = true;

    // With a scratch buffer of its own, the reference cannot touch the refill flag of the streamed
    // voice.
    EngineBuffer scratch, referenceScratch;
    scratch.setSampleRate(48000.0f);
    referenceScratch.setSampleRate(48000.0f);
    Voice v, reference;
    startVoice(v, sample);
    startVoice(reference, *memory);
    ASSERT_TRUE(render::attachStream(v, ring, head, ringBytes));

    std::int64_t frames = 0;
    int refills = 0;
    std::vector<float> right, expectedRight;
    // The two extra blocks give the voice room to notice its end, and the bound stops the loop if
    // it never does.
    while (v.fadeState == kPlaying && frames < wave.frames + 1024) {
        const std::vector<float> out = renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 512, &right);
        const std::vector<float> expected
            = renderBlocks(&render::renderVoicePortable, referenceScratch, reference, 1, 512, &expectedRight);
        for (int k = 0; k < 512; ++k) {
            // Sample and engine both run at 48 kHz, so frames are copied without interpolation and
            // must match exactly, even between the SSE2 and portable paths.
            ASSERT_EQ(out[k], expected[k]) << "frame " << frames + k;
            ASSERT_EQ(right[k], expectedRight[k]) << "frame " << frames + k;
        }
        frames += 512;
        // Refilled inline at the end of the block, as the engine does when set to.
        if (scratch.streamRefillRequested.exchange(0)) {
            // Runs before the next block, so the frames asked for are there when the voice reaches
            // them.
            engine.refillStreams();
            ++refills;
        }
    }
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_EQ(v.position, wave.frames) << "the voice ended at the sample's end, not by running dry";
    // A request covers half a ring, 32768 frames, and 2.88 million frames hold about 88 such
    // halves, some of them served by the head and the first fill.
    EXPECT_GT(refills, 80);
    // The client is unregistered before the descriptor it reads from is closed.
    engine.unregisterStreamingClient();
    ::close(fd);
    std::remove(path.c_str());
    releaseStreamingExtension();
}

} // namespace
