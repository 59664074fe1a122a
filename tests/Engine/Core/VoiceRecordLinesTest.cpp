// Where a voice's block state lies in its record: the batch renderer reads
// the same few cache lines of every voice in every block, and a field added
// in front, a record that does not start on a line or records whose lines
// crowd into a few cache sets make each of them one more line to wait for.
// Output bits do not show such a change; this does.
#include "Engine/Core/Voice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace zorvik;

namespace {

constexpr std::uintptr_t kLine = 64;

std::uintptr_t offsetIn(const Voice& v, const void* field)
{
    return reinterpret_cast<std::uintptr_t>(field) - reinterpret_cast<std::uintptr_t>(&v);
}

} // namespace

TEST(VoiceRecordLines, PoolVoicesStartOnALineAndSpreadOverTheCacheSets)
{
    VoicePool pool;
    // The set a line falls in follows its address modulo the size of a way
    // (4 KB for the first-level cache, 64 KB for a second level of 1 MB in
    // 16 ways): records a power of two apart would all put their first line
    // into a handful of sets, which 256 voices then fight over.
    constexpr std::uintptr_t kWay = 64 * 1024;
    std::vector<bool> setTaken(kWay / kLine, false);
    std::int32_t sets = 0;
    for (std::int32_t i = 0; i < kMaxVoices; ++i) {
        ASSERT_NE(pool.voicesByIndex[i], nullptr);
        const auto at = reinterpret_cast<std::uintptr_t>(pool.voicesByIndex[i]);
        EXPECT_EQ(at % kLine, 0u) << "voice " << i;
        const std::size_t set = (at % kWay) / kLine;
        if (!setTaken[set]) {
            setTaken[set] = true;
            ++sets;
        }
    }
    EXPECT_GE(sets, kMaxVoices / 2);
}

TEST(VoiceRecordLines, BlockStateTakesFiveLinesAndThePointersOne)
{
    const auto v = std::make_unique<Voice>();
    const RoutingPlan& plan = v->routingPlan;
    struct Case {
        const char* what;
        const void* first;
        const void* last; ///< one past the end
        std::uintptr_t firstLine, lastLine;
    };
    const Case cases[] = {
        // The scalars of the walk and the render, the loop record included.
        {"head to loop index", &v->active, &v->loopIndex + 1, 0, 2},
        // The gather before the render reads the usual voice's first line alone.
        {"what the gather reads", &v->active, &v->monitor + 1, 0, 0},
        {"plan head", &plan, &plan.routes[0], 3, 3},
        {"first five routes", &plan.routes[0], &plan.routes[5], 4, 4},
        {"first eight modulator pointers", &v->modulators[0], &v->modulators[8], 16, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offsetIn(*v, c.first) / kLine, c.firstLine) << c.what;
        EXPECT_EQ((offsetIn(*v, c.last) - 1) / kLine, c.lastLine) << c.what;
    }
    // What only uncommon paths read (a voice with inserts, a loop crossfade,
    // pan modulation) sits behind them.
    for (const void* cold : {static_cast<const void*>(&v->inserts[0]), static_cast<const void*>(&v->pan),
             static_cast<const void*>(&v->crossfadeGain)})
        EXPECT_GE(offsetIn(*v, cold), offsetIn(*v, &v->modulators[8]));
}
