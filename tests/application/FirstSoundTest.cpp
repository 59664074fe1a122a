// First sound through the real parts: the program's engine with one group and
// one zone over a WAV made by sox, the real render path, and the test driver
// calling the engine's block the way the audio host does. The recording has
// the zone's pitch (440 Hz at the root key, 880 Hz an octave up), no NaN,
// no click at note starts and ends, and the audio thread allocates nothing.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Rendering/Voice/VoiceRenderer.h"
#include "Engine/Samples/SampleData.h"
#include "gp/Settings.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvik {
namespace {

constexpr int kRate = 48000;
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

// Frequency from rising zero crossings, interpolated between frames.
double frequencyOf(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]));
    if (crossings.size() < 10)
        return 0.0;
    return static_cast<double>(crossings.size() - 1) * kRate / (crossings.back() - crossings.front());
}

TEST_F(FirstSound, NotesPlayAtTheZonePitchWithoutClicks)
{
    const std::string wav = (dir / "a440.wav").string();
    const std::string cmd = "sox -n -r 48000 -b 16 -c 1 '" + wav + "' synth 2 sine 440 vol 0.5 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "sox is missing";

    SamplerEngine engine;
    engine.setSampleRate(kRate);
    engine.setRenderer(render::voiceRenderer());
    engine.multi.voiceLimits.maxNumVoices = 256;
    Instrument* ins = engine.multi.createSlot(0, float(kRate), 0.0f, &engine.voicePool, 0);
    ASSERT_NE(ins, nullptr);
    ins->voiceGroups[0].maxNumVoices = 256;
    ins->masterVolume = 1.0f;
    Zone* z = ins->addZone(0);
    ASSERT_NE(z, nullptr);
    LocationPath path;
    path.fromText(wav.c_str(), wav.size(), LocationPath::kSlash);
    SampleData* s = engine.voicePool.findOrLoad(path, false, 0, 0, nullptr, true);
    ASSERT_NE(s, nullptr) << "load result " << engine.voicePool.lastLoadResult();
    ASSERT_TRUE(s->isLoaded());
    z->sample = s;
    z->lowKey = 0, z->highKey = 127, z->lowVelocity = 1, z->highVelocity = 127;
    z->rootKey = 60;
    z->setSampleRate(float(kRate));
    ins->markAllZonesChanged();
    ins->present.store(1);
    engine.activate();

    // 0.5 s of key 60, 0.25 s of rest, 0.5 s of key 72, 0.25 s of rest.
    const int total = kRate * 3 / 2;
    std::vector<float> left(total, 0.0f), right(total, 0.0f);
    std::uint64_t allocations = 0;
    auto at = [](int frames) { return frames / kBlock * kBlock; };   // the block an event falls in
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
    EXPECT_EQ(engine.voicePool.activeVoiceCount.load(), 0) << "both notes ended";

    float peak = 0.0f, step = 0.0f;
    for (int i = 0; i < total; ++i) {
        ASSERT_TRUE(std::isfinite(left[static_cast<std::size_t>(i)])) << i;
        peak = std::max(peak, std::fabs(left[static_cast<std::size_t>(i)]));
        if (i > 0)
            step = std::max(step, std::fabs(left[static_cast<std::size_t>(i)] - left[static_cast<std::size_t>(i - 1)]));
    }
    ASSERT_GT(peak, 0.05f) << "silent";
    const double low = frequencyOf(left, 1000, kRate / 2 - 1000);
    const double high = frequencyOf(left, kRate * 3 / 4 + 1000, kRate * 5 / 4 - 1000);
    std::printf("[ first sound ] key 60: %.3f Hz, key 72: %.3f Hz, peak %.3f, largest step %.4f\n", low, high, peak,
                step);
    EXPECT_NEAR(low, 440.0, 0.44);
    EXPECT_NEAR(high, 880.0, 0.88);
    // A sine of 880 Hz moves at most 2*pi*880/48000 of its peak per frame: a
    // step well beyond that is a click at a start or an end.
    EXPECT_LT(step, peak * 2.0f * float(M_PI) * 880.0f / kRate * 1.2f);
    engine.deactivate();
}

} // namespace
} // namespace zorvik
