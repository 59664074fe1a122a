// Whole-voice signals: the three word formats against each other, the two
// paths against each other, pitch accuracy (in-test spectrum and sox), the
// sample's rate ratio, and the allocation count of a busy engine.
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"
#include "support/AllocationCounter.h"

#include "gp/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace zorvik;
using namespace rendertest;

namespace {

// The phase comes from the index rather than from a running sum, so no rounding error builds up
// over long samples.
double sine(double hz, double rate, int i)
{
    return 0.5 * std::sin(2.0 * M_PI * hz * i / rate);
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(48000.0f); }

    /// `blocks` blocks of 256 frames of a voice playing `s` at `pitch`, looped over its last 4800 frames.
    std::vector<float> play(const SampleData& s, float pitch, int blocks, RenderVoiceFunction render,
        std::vector<float>* right = nullptr)
    {
        // The sample needs at least 4800 frames. At 48 kHz a 440 Hz sine fits 440 * 4800 / 48000 =
        // 44 whole cycles into the loop, so its seam is continuous and does not disturb the
        // spectrum.
        loops.loops[0].loopStart = s.frames - 4800;
        loops.loops[0].loopLength = 4800;
        loops.loops[0].mode = kLoopUntilEnd;
        // A new voice for each call starts every render from the same state; only the scratch
        // buffer and the loop table carry over.
        Voice v;
        startVoice(v, s, &loops);
        // Entry 0 is the loop filled in above, so the index has to be set before loadLoop runs.
        v.loopIndex = 0;
        render::loadLoop(v);
        v.pitchFactor = pitch;
        return renderBlocks(render, scratch, v, blocks, 256, right);
    }

    EngineBuffer scratch;
    LoopTable loops;
};

TEST_F(Signals, ThreeWordFormatsRenderTheSameSignal)
{
    const auto signal
        = [](int c, int i) { return 0.45 * std::sin(i * 0.031 + c) + 0.3 * std::sin(i * 0.0071); };
    // The formats are 3 for float, 2 for 24-bit and 1 for 16-bit words. The signal peaks at 0.75
    // at most, so no format clips, and the channels are one radian apart, so swapped channels
    // would show.
    const auto f32 = makeSample(3, 2, 48000, 48000, signal);
    const auto i24 = makeSample(2, 2, 48000, 48000, signal);
    const auto i16 = makeSample(1, 2, 48000, 48000, signal);
    // Pitch 1 copies frames, the other two interpolate. The fastest reads 120 * 256 * 1.37, about
    // 42086 frames, which is short of the loop end at 48000, so no wrap enters the comparison.
    for (float pitch : {1.0f, 1.37f, 0.61f}) {
        std::vector<float> r32, r24, r16;
        const std::vector<float> a = play(*f32, pitch, 120, &render::renderVoiceSse2, &r32);
        const std::vector<float> b = play(*i24, pitch, 120, &render::renderVoiceSse2, &r24);
        const std::vector<float> c = play(*i16, pitch, 120, &render::renderVoiceSse2, &r16);
        double worst24 = 0.0;
        double worst16 = 0.0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            worst24 = std::max({worst24, std::fabs(double{a[k]} - b[k]), std::fabs(double{r32[k]} - r24[k])});
            worst16 = std::max({worst16, std::fabs(double{a[k]} - c[k]), std::fabs(double{r32[k]} - r16[k])});
        }
        // Copies differ by the words' rounding alone; interpolated frames add
        // the float rounding of the cubic on two slightly different inputs.
        EXPECT_LE(worst24, (pitch == 1.0f ? 1.0 : 3.0) * std::ldexp(1.0, -23)) << "pitch " << pitch;
        // One 16-bit step, about 3.05e-5, is wide enough to cover the float rounding of the cubic
        // as well.
        EXPECT_LE(worst16, std::ldexp(1.0, -15)) << "pitch " << pitch;
        std::printf("pitch %.2f: largest difference to float: 24-bit %.3g, 16-bit %.3g\n",
            static_cast<double>(pitch), worst24, worst16);
    }
}

TEST_F(Signals, PortableAndSse2RenderTheSameVoice)
{
    const auto signal = [](int c, int i) { return 0.45 * std::sin(i * 0.043 + c); };
    for (int format : {1, 2, 3}) {
        const auto s = makeSample(format, 2, 30000, 48000, signal);
        // Voices keep a pointer to the modulator, so it lives outside the loops over the paths and
        // both paths get the same one.
        FixedModulator vibrato(1.01f);
        for (bool pitched : {false, true}) {
            std::vector<float> left[2], right[2];
            for (int path = 0; path < 2; ++path) {
                // The entry is reset first so that nothing from an earlier pass stays in fields
                // not set here.
                loops.loops[0] = ZoneLoop();
                loops.loops[0].loopStart = 20000;
                // The loop ends at 23001. At pitch 1.21 the 51200 output frames cover about 61950
                // source frames, so the voice wraps some 13 times, and the odd length puts the
                // seam at changing places within a block.
                loops.loops[0].loopLength = 3001;
                loops.loops[0].xfadeLength = 700;
                loops.loops[0].mode = kLoopUntilEnd;
                Voice v;
                startVoice(v, *s, &loops);
                v.loopIndex = 0;
                render::loadLoop(v);
                v.pitchFactor = 1.21f;
                if (pitched)
                    route(v, 0, &vibrato, kTargetPitch);
                // Path 0 is the portable renderer and path 1 the SSE2 one.
                left[path] = renderBlocks(path ? &render::renderVoiceSse2 : &render::renderVoicePortable,
                    scratch, v, 200, 256, &right[path]);
            }
            for (std::size_t k = 0; k < left[0].size(); ++k) {
                // The two paths may round in a different order, so a few float steps are allowed
                // instead of exact equality.
                ASSERT_NEAR(left[0][k], left[1][k], 1e-6) << format << " " << pitched << " " << k;
                ASSERT_NEAR(right[0][k], right[1][k], 1e-6) << format << " " << pitched << " " << k;
            }
        }
    }
}

TEST_F(Signals, FifthAboveA440)
{
    const auto s = makeSample(3, 1, 96000, 48000, [](int, int i) { return sine(440.0, 48000.0, i); });
    // Seven equal-tempered semitones give a factor of about 1.4983, and 440 Hz times that is the
    // 659.2551 Hz expected below.
    const float fifth = static_cast<float>(std::pow(2.0, 7.0 / 12.0));
    for (RenderVoiceFunction render : {&render::renderVoicePortable, &render::renderVoiceSse2}) {
        // These 96000 output frames read about 143800 source frames, more than the sample holds,
        // so the last stretch is played from the loop.
        const std::vector<float> out = play(*s, fifth, 375, render); // 2 s
        const double hz = measureFrequency(out, 48000.0);
        std::printf("fifth above 440 Hz: %.4f Hz\n", hz);
        // The tolerance is about 0.066 Hz, or 0.17 cents.
        EXPECT_NEAR(hz, 659.2551, 659.2551 * 0.0001);
    }

    // sox reads a WAV of the same render.
    const std::vector<float> out = play(*s, fifth, 375, &render::renderVoiceSse2);
    // The process id keeps test runs going on at the same time from writing to one file.
    const std::string path
        = std::string(ZORVIK_BINARY_DIR) + "/voice_fifth_" + std::to_string(getpid()) + ".wav";
    {
        // A 44-byte header is followed by one 16-bit word per frame: 96000 frames make 192044
        // bytes.
        std::vector<std::uint8_t> wav(44 + out.size() * 2);
        std::memcpy(wav.data(), "RIFF", 4);
        // The RIFF size leaves out the tag and the size field itself, hence 8 bytes less than the
        // file.
        bytes::storeLE32(wav.data() + 4, static_cast<std::uint32_t>(wav.size() - 8));
        std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
        bytes::storeLE32(wav.data() + 16, 16);
        // Format tag 1 is plain PCM; the fields after it must agree with each other: one channel,
        // 48000 frames a second, 48000 * 2 = 96000 bytes a second, 2 bytes a frame and 16 bits a
        // word.
        bytes::storeLE16(wav.data() + 20, 1);
        bytes::storeLE16(wav.data() + 22, 1);
        bytes::storeLE32(wav.data() + 24, 48000);
        bytes::storeLE32(wav.data() + 28, 96000);
        bytes::storeLE16(wav.data() + 32, 2);
        bytes::storeLE16(wav.data() + 34, 16);
        std::memcpy(wav.data() + 36, "data", 4);
        bytes::storeLE32(wav.data() + 40, static_cast<std::uint32_t>(out.size() * 2));
        // The cast through int16_t keeps the two's complement bits of negative values: -1 is
        // stored as 0xFFFF.
        for (std::size_t k = 0; k < out.size(); ++k)
            bytes::storeLE16(wav.data() + 44 + 2 * k,
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(out[k] * 32767.0f))));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before sox opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    // The stat effect prints to stderr, and popen captures stdout alone, so stderr is redirected
    // into it.
    FILE* pipe = popen(("sox '" + path + "' -n stat 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        text += line;
    pclose(pipe);
    // Removed before the checks on the text, so that a failed one does not leave the file behind.
    std::remove(path.c_str());
    const std::size_t at = text.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << text;
    // The label searched for is 18 characters long; stod skips the blanks between it and the
    // number.
    const double rough = std::stod(text.substr(at + 18));
    EXPECT_NEAR(rough, 659.2551, 1.0) << text; // sox prints whole hertz
}

TEST_F(Signals, HeldRateOverEngineRateIsAppliedOnce)
{
    // A 440 Hz sine held at 44.1 kHz, played in a 48 kHz engine.
    const auto s = makeSample(3, 1, 88200, 44100, [](int, int i) { return sine(440.0, 44100.0, i); });
    // The rate ratio is 44100 / 48000 = 0.91875, so 96000 output frames read 88200 source frames,
    // just the sample's length. The loop, which does not hold whole cycles here, is therefore not
    // repeated.
    const std::vector<float> out = play(*s, 1.0f, 375, &render::renderVoiceSse2);
    const double hz = measureFrequency(out, 48000.0);
    std::printf("440 Hz held at 44.1 kHz in a 48 kHz engine: %.4f Hz\n", hz);
    // Without the ratio the tone would come out near 478.9 Hz, and with the ratio applied twice
    // near 404.3 Hz, both far outside this 0.22 Hz tolerance.
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.0005);
}

TEST_F(Signals, BusyEngineAllocatesNothing)
{
    const auto mono = makeSample(2, 1, 20000, 48000, [](int, int i) { return sine(220.0, 48000.0, i); });
    const auto stereo
        = makeSample(1, 2, 20000, 44100, [](int c, int i) { return sine(330.0 + c, 44100.0, i); });
    std::vector<Voice> voices(256);
    // The voices are given raw pointers to the modulators; unique_ptr keeps each modulator at its
    // address while the vectors grow.
    std::vector<std::unique_ptr<FixedModulator>> pitch, volume;
    for (int i = 0; i < 256; ++i) {
        pitch.push_back(std::make_unique<FixedModulator>(1.001f));
        volume.push_back(std::make_unique<FixedModulator>(0.8f, true));
    }
    loops.loops[0].loopStart = 10000;
    loops.loops[0].loopLength = 5000;
    loops.loops[0].xfadeLength = 1000;
    loops.loops[0].mode = kLoopUntilEnd;
    for (int i = 0; i < 256; ++i) {
        Voice& v = voices[static_cast<std::size_t>(i)];
        startVoice(v, i % 2 ? *stereo : *mono, &loops);
        v.loopIndex = 0;
        render::loadLoop(v);
        // Pitches run from 0.5 to about 1.496, so the voices drift apart and meet their loop ends
        // in different blocks.
        v.pitchFactor = 0.5f + static_cast<float>(i) / 256.0f;
        v.direction = i % 3 == 0 ? -1 : 1;
        // Loaded again because the direction was changed after the first call.
        render::loadLoop(v);
        route(v, 0, pitch[static_cast<std::size_t>(i)].get(), kTargetPitch);
        route(v, 1, volume[static_cast<std::size_t>(i)].get(), kTargetVolume);
    }
    std::vector<float> left(128), right(128);
    // Looked up before counting starts, so the count covers rendering alone.
    const RenderVoiceFunction render = render::voiceRenderer();
    testsupport::startCountingAllocations();
    for (int block = 0; block < 1000; ++block)
        for (Voice& v : voices)
            render(scratch, OutputPair{left.data(), right.data()}, v, 128);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    // Each voice reads far more frames than its sample holds, so it must be looping to be alive
    // here. A voice that had fallen silent early would make the zero count mean little.
    for (const Voice& v : voices)
        EXPECT_EQ(v.fadeState, kPlaying);
}

} // namespace
