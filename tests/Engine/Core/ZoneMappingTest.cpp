// Moving a zone's keys while notes play: the key index follows at once and
// playing voices are left alone.
#include "Engine/Core/SamplerEngine.h"
#include "tests/Engine/Core/OneZoneEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zorvik {
namespace {

// Plays notes on an engine with a single zone and checks which keys reach it after setZoneMapping.
// SetUp gives the zone keys 40 to 44 before the rig is activated, and TearDown deactivates it
// again. The tests probe the key index through sounds(), which sends a real note-on, and read the
// stored keys straight from the zone.
struct ZoneMapping : ::testing::Test {
    testrig::OneZoneEngine rig;
    std::array<std::vector<float>, 2> buffers{std::vector<float>(512), std::vector<float>(512)};
    float* outs[2] = {buffers[0].data(), buffers[1].data()};

    void SetUp() override
    {
        rig.build(48000);
        rig.zone->lowKey = 40;
        rig.zone->highKey = 44;
        rig.zone->rootKey = 42;
        rig.activate();
    }
    void TearDown() override { rig.engine->deactivate(); }
    std::int32_t active() const { return rig.engine->voicePool().activeVoiceCount.load(); }
    bool sounds(std::uint8_t key) { return rig.engine->noteOn(1, key, 100, 0, 0, -1, -1, 0) >= 0; }
};

TEST_F(ZoneMapping, NewKeysSoundOldKeysDoNotAndAHeldNoteGoesOn)
{
    // Key 42 lies outside the coming range of 60 to 64, so this voice shows whether a change of
    // keys touches notes already playing.
    Voice& held = rig.play(42);
    rig.engine->processBlock(outs, nullptr, 256, true);
    ASSERT_EQ(active(), 1);

    ASSERT_TRUE(rig.engine->setZoneMapping(0, 0, 60, 64, 62, -1));
    EXPECT_EQ(active(), 1) << "the held note was ended";
    EXPECT_EQ(held.fadeState, kPlaying) << "the held note fades";
    rig.engine->processBlock(outs, nullptr, 256, true);
    EXPECT_EQ(active(), 1);

    EXPECT_FALSE(sounds(42)) << "an old key still reaches the zone";
    EXPECT_FALSE(sounds(40));
    EXPECT_TRUE(sounds(60)) << "the new low key";
    EXPECT_TRUE(sounds(64)) << "the new high key";
    EXPECT_FALSE(sounds(65));
    EXPECT_EQ(rig.zone->rootKey, 62);
}

TEST_F(ZoneMapping, ValuesAreKeptInsideTheKeyRange)
{
    struct Case {
        const char* what;
        std::int32_t low, high, root, slice;
        int wantLow, wantHigh, wantRoot, wantSlice;
    };
    // The root is fitted after low and high are settled: with 50 and 40 the high key becomes 50,
    // which leaves a root of 45 nowhere to go but 50. A slice key of -1 is kept, while 400 becomes
    // 127.
    const Case cases[] = {
        {"as given", 10, 20, 15, 15, 10, 20, 15, 15},
        {"below 0", -5, 3, -9, -1, 0, 3, 0, -1},
        {"above 127", 120, 300, 200, 400, 120, 127, 127, 127},
        {"high below low becomes low", 50, 40, 45, 0, 50, 50, 50, 0},
        {"root outside goes to the nearer end", 30, 40, 20, 0, 30, 40, 30, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(rig.engine->setZoneMapping(0, 0, c.low, c.high, c.root, c.slice)) << c.what;
        EXPECT_EQ(rig.zone->lowKey, c.wantLow) << c.what;
        EXPECT_EQ(rig.zone->highKey, c.wantHigh) << c.what;
        EXPECT_EQ(rig.zone->rootKey, c.wantRoot) << c.what;
        EXPECT_EQ(rig.zone->expandedSliceKey, c.wantSlice) << c.what;
        // Shows that the key index follows the corrected range, not only the zone's fields.
        EXPECT_TRUE(sounds(static_cast<std::uint8_t>(c.wantHigh))) << c.what;
    }
    EXPECT_FALSE(rig.engine->setZoneMapping(0, 1, 0, 1, 0, -1)) << "no zone 1";
    EXPECT_FALSE(rig.engine->setZoneMapping(5, 0, 0, 1, 0, -1)) << "no instrument in slot 5";
}

TEST_F(ZoneMapping, InsideABracketTheFieldsWaitForItsEnd)
{
    {
        // The bracket ends with the inner block, so both note-ons below come after the fields have
        // taken effect.
        ProcessingSuspension bracket(*rig.engine);
        ASSERT_TRUE(bracket.ok());
        ASSERT_TRUE(rig.engine->setZoneMapping(0, 0, 70, 71, 70, -1));
    }
    EXPECT_TRUE(sounds(70));
    EXPECT_FALSE(sounds(42));
}

} // namespace
} // namespace zorvik
