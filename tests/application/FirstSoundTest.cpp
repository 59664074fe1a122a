// First sound through the real parts: the program's engine with one group and
// one zone over a WAV made by sox, the real render path, and the test driver
// calling the engine's block the way the audio host does. The recording has
// the zone's pitch (440 Hz at the root key, 880 Hz an octave up), no NaN,
// no click at note starts and ends, and the audio thread allocates nothing.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "gp/Settings.h"
#include "support/RequireTool.h"
#include "tests/application/SoundCheck.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using soundcheck::frequencyOf;
using soundcheck::kRate;
constexpr int kBlock = 64;

struct FirstSound : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/zorvik-firstsound-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        ASSERT_TRUE(gpCreateSettings("ZorvikFirstSound"));
        if (!engineHeapExists())
            createEngineHeap();
        installSampleReaders();
    }
    void TearDown() override
    {
        gpDestroySettings();
        std::filesystem::remove_all(dir);
        unsetenv("ZORVIK_CONFIG_DIR");
    }
};

TEST_F(FirstSound, NotesPlayAtTheZonePitchWithoutClicks)
{
    const std::string wav = (dir / "a440.wav").string();
    if (!soundcheck::makeSine(wav, 2, 440))
        ZORVIK_REQUIRE_TOOL("sox is missing");
    SamplerEngine engine;
    engine.setSampleRate(kRate);
    engine.setRenderer(render::voiceRenderer());
    ASSERT_NE(soundcheck::sineInstrument(engine, wav, 60), nullptr);
    engine.activate();

    // 0.5 s of key 60, 0.25 s of rest, 0.5 s of key 72, 0.25 s of rest.
    const int total = kRate * 3 / 2;
    std::vector<float> left(total, 0.0f), right(total, 0.0f);
    std::uint64_t allocations = 0;
    auto at = [](int frames) { return frames / kBlock * kBlock; }; // the block an event falls in
    for (int frame = 0; frame < total; frame += kBlock) {
        if (frame == 0)
            engine.playMidiEvent(0x90, 60, 127, 0);
        if (frame == at(kRate / 2))
            engine.playMidiEvent(0x80, 60, 0, 0);
        if (frame == at(kRate * 3 / 4))
            engine.playMidiEvent(0x90, 72, 127, 0);
        if (frame == at(kRate * 5 / 4))
            engine.playMidiEvent(0x80, 72, 0, 0);
        float* outs[2] = {left.data() + frame, right.data() + frame};
        testsupport::startCountingAllocations();
        engine.runBlock(outs, 2, kBlock, nullptr, 0, nullptr);
        allocations += testsupport::stopCountingAllocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(engine.voicePool().activeVoiceCount.load(), 0) << "both notes ended";

    float peak = 0.0f, step = 0.0f;
    for (int i = 0; i < total; ++i) {
        ASSERT_TRUE(std::isfinite(left[static_cast<std::size_t>(i)])) << i;
        peak = std::max(peak, std::fabs(left[static_cast<std::size_t>(i)]));
        if (i > 0)
            step = std::max(
                step, std::fabs(left[static_cast<std::size_t>(i)] - left[static_cast<std::size_t>(i - 1)]));
    }
    ASSERT_GT(peak, 0.05f) << "silent";
    const double low = frequencyOf(left, 1000, kRate / 2 - 1000);
    const double high = frequencyOf(left, kRate * 3 / 4 + 1000, kRate * 5 / 4 - 1000);
    std::printf("[ first sound ] key 60: %.3f Hz, key 72: %.3f Hz, peak %.3f, largest step %.4f\n", low, high,
        peak, step);
    EXPECT_NEAR(low, 440.0, 0.44);
    EXPECT_NEAR(high, 880.0, 0.88);
    // A sine of 880 Hz moves at most 2*pi*880/48000 of its peak per frame: a
    // step well beyond that is a click at a start or an end.
    EXPECT_LT(step, peak * 2.0f * float(M_PI) * 880.0f / kRate * 1.2f);
    engine.deactivate();
}

// Writes mono float frames as a WAV file (format 3).
bool writeFloatWav(const std::string& path, const std::vector<float>& x)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(x.size() * sizeof(float));
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);
    u16(1);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    std::fwrite(x.data(), sizeof(float), x.size(), f);
    return std::fclose(f) == 0;
}

// Thirty seconds of chords under the sustain pedal with pitch bends, in an
// instrument limited to six voices, so that every chord steals: the render
// holds no NaN, the steals fade instead of clicking, the audio thread
// allocates nothing, and sox reads the file written from it.
TEST_F(FirstSound, ThirtySecondsOfChordsPedalAndSteals)
{
    const std::string wav = (dir / "a110.wav").string();
    if (!soundcheck::makeSine(wav, 40, 110))
        ZORVIK_REQUIRE_TOOL("sox is missing");
    gProgramSettings.pedalMode = 4;
    SamplerEngine engine;
    engine.setSampleRate(kRate);
    engine.setRenderer(render::voiceRenderer());
    Instrument* ins = soundcheck::sineInstrument(engine, wav, 45, 6);
    ASSERT_NE(ins, nullptr);
    ins->voiceGroups[0].mode = kKillOldest;
    ins->voiceGroups[0].msFadeTime = 10;
    engine.activate();

    const int total = kRate * 30;
    std::vector<float> left(static_cast<std::size_t>(total), 0.0f), right(left.size(), 0.0f);
    std::uint64_t allocations = 0;
    int chord = 0, steals = 0;
    const std::uint8_t chords[4][4]
        = {{45, 49, 52, 57}, {47, 50, 54, 57}, {45, 48, 52, 55}, {46, 50, 53, 56}};
    std::vector<SamplerEngine::BlockMidiEvent> events;
    for (int frame = 0, block = 0; frame < total; frame += kBlock, ++block) {
        events.clear();
        if (block % 375 == 0) { // every 0.5 s a chord, the previous one released
            const auto& prev = chords[(chord + 3) % 4];
            for (std::uint8_t k : prev)
                events.push_back({0x80, k, 0, 3});
            for (std::uint8_t k : chords[chord % 4])
                events.push_back({0x90, k, 100, 7});
            ++chord;
        }
        if (block % 750 == 100)
            events.push_back({0xB0, 64, 127, 0}); // pedal down ...
        if (block % 750 == 600)
            events.push_back({0xB0, 64, 0, 0}); // ... and up
        if (block % 40 == 0)
            events.push_back({0xE0, 0, static_cast<std::uint8_t>(64 + (block / 40) % 16), 0});
        float* outs[2] = {left.data() + frame, right.data() + frame};
        testsupport::startCountingAllocations();
        engine.runBlock(outs, 2, kBlock, events.data(), static_cast<std::int32_t>(events.size()), nullptr);
        allocations += testsupport::stopCountingAllocations();
        // A voice fading while its key is still down was stolen.
        for (std::int32_t p = 0; p < engine.voicePool().activeVoiceCount.load(); ++p) {
            const Voice& v = *engine.voicePool().voicesByActivity[p];
            if (v.fadeState == kFadingOut && v.keyDown) {
                ++steals;
                break;
            }
        }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(steals, 10) << "blocks with a stolen voice fading";

    float peak = 0.0f, step = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(left[i])) << i;
        peak = std::max(peak, std::fabs(left[i]));
        if (i > 0)
            step = std::max(step, std::fabs(left[i] - left[i - 1]));
    }
    // At most ten voices of 0.25 at 220 Hz or below: a jump of one voice's
    // level (a steal or an end without fade) is well above this bound.
    const float bound = 10.0f * 0.25f * 2.0f * float(M_PI) * 220.0f / kRate;
    std::printf("[ thirty seconds ] peak %.3f, largest step %.4f (bound %.4f), %d chords\n", peak, step,
        bound, chord);
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(step, bound);
    const std::string out = (dir / "render.wav").string();
    ASSERT_TRUE(writeFloatWav(out, left));
    EXPECT_EQ(std::system(("sox '" + out + "' -n stat 2>/dev/null").c_str()), 0) << "sox reads the render";
    engine.deactivate();
}

} // namespace
} // namespace zorvik
