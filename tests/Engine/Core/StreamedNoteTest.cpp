// A note-on of a zone whose sample streams from disk, through the engine's
// own voice start, the render path installed by the program, the streaming
// extension stand-in and the refill at the end of every block: it plays
// exactly as the same note of the same sample held in memory.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "support/RequireTool.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/FullRangeZone.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorvik {
namespace {

// Plays one note on two identically built engines, one reading the sample from memory and one from
// a temporary file, and requires their output to match exactly in every block. Both samples are
// filled by the same formula, and the streamed one's frames are written out raw so its file holds
// the same words. The engines then run in lockstep on the same note-on until past the sample's
// end. The streamed engine also has its refill passes counted, so a match reached without
// streaming would not pass.
struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

constexpr std::int32_t kSampleFrames = 120000;
constexpr std::int32_t kHeadBytes = 8192;
// At two bytes per mono frame the head covers 4096 frames and the ring 12288, about a tenth of the
// 120000 in the sample, so the note can't finish without the ring being reused.
constexpr std::int32_t kRingBytes = 24576;

// Each value depends only on its index, so two calls give identical samples. The two sines add up
// to at most 15000 in magnitude, which fits 16 bits without clipping.
void fillSample(SampleData& s)
{
    s.allocate(1, 16, 48000.0f, kSampleFrames);
    std::int16_t* f = s.channels16[0].frames();
    for (std::int32_t i = 0; i < kSampleFrames; ++i)
        f[i] = static_cast<std::int16_t>(12000.0 * std::sin(i * 0.0371) + 3000.0 * std::sin(i * 0.00113));
}

// The bridge and sample are passed on by address and stay owned by the caller, so they must
// outlive the engine. Activation comes last, once renderer, stream starter and zone are in place.
std::unique_ptr<SamplerEngine> playingEngine(Bridge& bridge, SampleData& sample)
{
    auto e = std::make_unique<SamplerEngine>();
    e->setAudioIO(&bridge);
    e->setSampleRate(48000);
    e->setRenderer(render::voiceRenderer());
    e->setStreamStarter(&render::attachStream);
    e->multi().voiceLimits.maxNumVoices = 256;
    Instrument* ins = e->multi().createSlot(0, 48000.0f, 0.0f, &e->voicePool(), 0);
    ins->voiceGroups[0].maxNumVoices = 256;
    ins->masterVolume = 1.0f;
    test::addFullRangeZone(*ins, 0, &sample);
    ins->markAllZonesChanged();
    ins->present.store(1);
    e->activate();
    return e;
}

TEST(StreamedNote, ANoteOfAStreamedSampleEqualsTheNoteFromMemory)
{
    if (!bindStreamingExtension())
        ZORVIK_REQUIRE_TOOL("the streaming extension stand-in is not next to the test program");
    // The sample's frames, in memory for the reference and in a file (raw
    // 16-bit words from offset 0) for the streamed voice.
    SampleData memory, streamed;
    fillSample(memory);
    fillSample(streamed);
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array,
    // and the path may only be built from it after that call.
    char name[] = "/tmp/zorvik-streamed-note-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    const auto bytes = static_cast<std::size_t>(kSampleFrames) * 2;
    ASSERT_EQ(::write(fd, streamed.channels16[0].frames(), bytes), static_cast<ssize_t>(bytes));
    ::close(fd);
    LocationPath path;
    path.fromText(name, std::strlen(name), LocationPath::kSlash);
    ASSERT_EQ(streamed.file.open(path, false, false, false), 0);
    streamed.dataOffset = 0;
    streamed.preloaded = true;

    Bridge bridge;
    auto reference = playingEngine(bridge, memory);
    auto engine = playingEngine(bridge, streamed);
    StreamingEngine& streaming = engine->streamingEngine();
    ASSERT_TRUE(engine->streamingClient()) << "activation made the engine a client of the extension";
    streaming.setStreamingBufferSize(kRingBytes);
    streaming.preloadSize = kHeadBytes;
    streaming.voiceBufferSize = kRingBytes;
    streaming.voicesInUse = 1;
    ASSERT_TRUE(engine->voicePool().setStreamingSlots(1, kRingBytes));
    // This setting is global to the process, so its old value is kept and put back at the end for
    // later tests.
    const std::uint8_t wasEnabled = gProgramSettings.enableQVT.load();
    gProgramSettings.enableQVT = 1;
    EngineProbe::offline(*engine) = 1; // the block process refills at the end of each block

    std::vector<float> out[2][2];
    for (auto& e : out)
        for (auto& c : e)
            c.assign(512, 0.0f);
    const SamplerEngine::BlockMidiEvent on{0x90, 60, 100, 0};
    std::int64_t frames = 0;
    bool first = true;
    float peak = 0.0f;
    int refills = 0;
    // The extra 2048 frames carry the loop past the sample's end so that both voices can finish:
    // 239 blocks of 512 give 122368 frames.
    while (frames < kSampleFrames + 2048) {
        int k = 0;
        // The streamed engine fills out[0] and the reference out[1]. Both must see the note-on, so
        // the flag is cleared only after this loop.
        for (SamplerEngine* e : {engine.get(), reference.get()}) {
            float* outs[2] = {out[k][0].data(), out[k][1].data()};
            e->runBlock(outs, 2, 512, first ? &on : nullptr, first ? 1 : 0);
            ++k;
        }
        if (first) {
            ASSERT_EQ(engine->voicePool().activeVoiceCount.load(), 1) << "the streamed voice started";
        }
        first = false;
        // Counts blocks whose last pass was not empty, at most one per block, rather than single
        // reads.
        refills += streaming.lastPass().empty() ? 0 : 1;
        for (float x : out[0][0])
            peak = std::max(peak, std::fabs(x));
        // The comparison is exact, with no tolerance, and stops at the first differing frame.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(out[0][c][static_cast<std::size_t>(i)], out[1][c][static_cast<std::size_t>(i)])
                    << "channel " << c << " frame " << frames + i;
        frames += 512;
    }
    EXPECT_GT(peak, 0.1f) << "the voice sounded";
    EXPECT_GT(refills, 20) << "the ring was refilled from the file as the voice went";
    EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 0) << "it ended at the sample's end";
    EXPECT_EQ(reference->voicePool().activeVoiceCount.load(), 0);
    gProgramSettings.enableQVT = wasEnabled;
    // The engines are deactivated first, so the streamed one is no longer a client when its file
    // is closed and the extension released.
    engine->deactivate();
    reference->deactivate();
    EXPECT_FALSE(engine->streamingClient());
    streamed.file.close();
    std::remove(name);
    releaseStreamingExtension();
}

} // namespace
} // namespace zorvik
