// A group in tone-machine mode: played directly, each voice's grain is one
// period of the played note; saved and loaded back as the program loads files, the
// conversion makes it a sampler group, engine object and all, and every key
// still sounds at its own pitch.
#include "Engine/Core/Group.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Voice.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace zorvik::test {
namespace {

class ToneMachineLoad : public PlayedInstrument {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }
    void SetUp() override
    {
        PlayedInstrument::SetUp();
        installPatchFileSupport();
    }

    /// Frequency from rising zero crossings over the frames from `from` on.
    static double frequencyOf(const std::vector<float>& x, std::size_t from)
    {
        std::vector<double> crossings;
        for (std::size_t i = from + 1; i < x.size(); ++i)
            if (x[i - 1] < 0.0f && x[i] >= 0.0f)
                crossings.push_back(
                    static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]));
        if (crossings.size() < 10)
            return 0.0;
        return static_cast<double>(crossings.size() - 1) * kRate / (crossings.back() - crossings.front());
    }

    /// Plays `key` for half a second; the frequency heard after the attack
    /// and the grain size of the voice while it sounded (0 for none).
    double play(std::uint8_t key, std::int32_t* grain)
    {
        noteOn(key);
        const std::vector<float> out = render(kRate / 2);
        *grain = 0;
        if (engine->voicePool().activeVoiceCount.load() > 0)
            *grain = engine->voicePool().voicesByActivity[0]->grainSize;
        noteOff(key);
        render(kRate / 4);
        return frequencyOf(out, kRate / 10);
    }

    static double keyHz(int key) { return 440.0 * std::exp2((key - 69) / 12.0); }
};

TEST_F(ToneMachineLoad, GrainsFollowTheKeyAndALoadedPatchBecomesASamplerGroup)
{
    // A 220 Hz sine on root key 57.
    ASSERT_TRUE(makeInstrument(sineFile(220.0), 0, 57));
    engine->setParameter(0, 189, ParameterWord::ofInt(kModeToneMachine), 0, 0, 0);
    ASSERT_EQ(group0().playback.playbackMode, kModeToneMachine);
    ASSERT_NE(group0().playbackEngine(), nullptr);

    for (const int key : {48, 60, 67}) {
        SCOPED_TRACE(key);
        std::int32_t grain = 0;
        const double hz = play(static_cast<std::uint8_t>(key), &grain);
        std::printf(
            "tone machine, key %d: grain %d frames, %.2f Hz (note %.2f Hz)\n", key, grain, hz, keyHz(key));
        EXPECT_EQ(grain, static_cast<std::int32_t>(kRate / keyHz(key))) << "one period of the played note";
        EXPECT_GT(hz, 0.0) << "the grains sound";
    }

    const std::filesystem::path file = root / "patch" / "tone.mvi";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    {
        ProcessingSuspension bracket(*engine);
        engine->refreshSlot(0);
    }
    ASSERT_EQ(engine->loadFile(0, locationOf(file), 0, false, false, true), 0);
    ASSERT_TRUE(engine->hasInstrument(0));
    // This program has no tone machine: the group plays as a sampler, and
    // holds no grain engine that would make its voices grain voices.
    EXPECT_EQ(group0().playback.playbackMode, kModeSampler);
    EXPECT_EQ(group0().playbackEngine(), nullptr);
    for (const int key : {48, 60, 67}) {
        SCOPED_TRACE(key);
        std::int32_t grain = 0;
        const double hz = play(static_cast<std::uint8_t>(key), &grain);
        std::printf("loaded, key %d: %.2f Hz (note %.2f Hz)\n", key, hz, keyHz(key));
        EXPECT_NEAR(hz, keyHz(key), keyHz(key) * 0.01);
    }
}

} // namespace
} // namespace zorvik::test
