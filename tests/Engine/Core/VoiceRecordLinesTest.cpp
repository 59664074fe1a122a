// Where a voice's block state lies in its record: the batch renderer reads
// the same few cache lines of every voice in every block, and a field added
// in front or a record that does not start on a line makes each of them one
// more line to wait for. Output bits do not show such a change; this does.
#include "Engine/Core/Voice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using namespace zorvik;

namespace {

constexpr std::uintptr_t kLine = 64;

std::uintptr_t offsetIn(const Voice& v, const void* field)
{
    return reinterpret_cast<std::uintptr_t>(field) - reinterpret_cast<std::uintptr_t>(&v);
}

} // namespace

TEST(VoiceRecordLines, PoolVoicesStartOnALine)
{
    VoicePool pool;
    for (std::int32_t i = 0; i < kMaxVoices; ++i) {
        ASSERT_NE(pool.voicesByIndex[i], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool.voicesByIndex[i]) % kLine, 0u) << "voice " << i;
    }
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
