// Parameter edits on an imported SoundFont preset, as the panels make them:
// every id with the control values 0, 0.5 and 1 and the whole numbers 0..5,
// one after the other on the same instrument, each followed by a note. No
// edit may make the output anything but finite.
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/ParameterIds.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Import/importers/ImportTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace zorvik {
namespace {

struct StereoOut : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
};

class ImportedParameterEdits : public test::ImportEngine {
protected:
    static constexpr std::int32_t kBlock = 128;
    static constexpr std::uint8_t kAllNotesOff = 123;

    /// Renders one block with the events at its start; the samples that are
    /// not finite are counted into `bad`, the others into `good`.
    void block(const std::vector<SamplerEngine::BlockMidiEvent>& events)
    {
        float l[kBlock], r[kBlock];
        float* outs[2] = {l, r};
        engine->runBlock(outs, 2, kBlock, events.data(), static_cast<std::int32_t>(events.size()));
        for (std::int32_t i = 0; i < kBlock; ++i)
            for (float v : {l[i], r[i]})
                ++(std::isfinite(v) ? good : bad);
    }

    std::int64_t good = 0;
    std::int64_t bad = 0;
};

TEST_F(ImportedParameterEdits, NoEditOfAnyParameterMakesTheOutputNonFinite)
{
    const char* const bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!patchtest::fs::exists(bank)) {
        if (std::getenv("CI") != nullptr)
            FAIL() << bank << " is missing";
        GTEST_SKIP() << bank << " is missing (timgm6mb-soundfont)";
    }
    StereoOut bridge;
    engine->setAudioIO(&bridge);
    engine->setSampleRate(44100);
    engine->setRenderer(render::voiceRenderer());
    ASSERT_TRUE(sf2.open(patchtest::pathOf(bank)));
    // A piano (several zones, both envelopes) and a string ensemble (loops,
    // modulation envelopes).
    const LocationPath presets[]
        = {presetLocation(bank, sf2.presetName(0).c_str()), presetLocation(bank, sf2.presetName(48).c_str())};
    const ParameterWord values[] = {ParameterWord::ofFloat(0.0f), ParameterWord::ofFloat(0.5f),
        ParameterWord::ofFloat(1.0f), ParameterWord::ofInt(0), ParameterWord::ofInt(1),
        ParameterWord::ofInt(2), ParameterWord::ofInt(3), ParameterWord::ofInt(4), ParameterWord::ofInt(5)};
    std::vector<std::string> failures;
    for (const LocationPath& preset : presets) {
        ASSERT_EQ(load(0, preset), 0);
        engine->activate();
        std::uint8_t key = 36;
        for (std::int32_t id = parameters::kFirstParameterId; id <= parameters::kLastParameterId; ++id) {
            for (std::size_t v = 0; v < std::size(values); ++v) {
                // The instrument's own value, then the first group's.
                for (const std::int32_t group : {-1, 0}) {
                    engine->setParameter(0, id, values[v], 0, group, 0);
                    const std::int64_t badBefore = bad;
                    block({{0x90, key, 100, 0}});
                    // Released, then faded out and rendered to its end: an
                    // edit that holds the blocks off finds no voice to fade,
                    // so it does not wait for a device that is not there.
                    block({{0x80, key, 0, 0}, {0xB0, kAllNotesOff, 0, kBlock / 2}});
                    for (int i = 0; i < 64 && engine->voicePool().activeVoiceCount.load() > 0; ++i)
                        block({});
                    key = static_cast<std::uint8_t>(key == 96 ? 36 : key + 1);
                    if (bad == badBefore)
                        continue;
                    failures.push_back("id " + std::to_string(id) + " value " + std::to_string(v) + " group "
                        + std::to_string(group));
                    // Start again from the preset as imported.
                    engine->deactivate();
                    ASSERT_EQ(load(0, preset), 0);
                    engine->activate();
                }
            }
        }
        engine->deactivate();
    }
    std::printf(
        "finite samples %lld, not finite %lld\n", static_cast<long long>(good), static_cast<long long>(bad));
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

} // namespace
} // namespace zorvik
