// The filters' audio-thread paths allocate nothing: every class in every
// update mode, the stereo sequence, a voice copy and a refresh from the
// prototype.

#include "FilterTestSupport.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvik {
namespace {

TEST(RealTime, FilterBlocksAllocateNothing)
{
    const float mod[32] = {0.1f, -0.3f, 0.5f, 0.2f, -0.1f, 0.0f, 0.4f, -0.6f, 0.3f, 0.1f, 0.2f, 0.0f, -0.2f,
        0.3f, 0.1f, 0.0f, 0.1f, -0.3f, 0.5f, 0.2f, -0.1f, 0.0f, 0.4f, -0.6f, 0.3f, 0.1f, 0.2f, 0.0f, -0.2f,
        0.3f, 0.1f, 0.0f};
    for (const auto& info : test::builtClasses()) {
        auto proto = test::makeFilter(info.moduleClass, 48000);
        proto->setCutoffResonance(0.5f, 0.7f);
        auto left = test::noise(1024, 0.8f), right = test::noise(1024, 0.8f, 7);
        // A block beyond the runaway level too, so that the guard may act.
        std::vector<float> loud(64, 5000.0f);
        alignas(kFilterObjectAlignment) unsigned char area[kMaxFilterObjectSize];

        testsupport::startCountingAllocations();
        auto* f = static_cast<CutoffFilter*>(proto->cloneInto(area, sizeof area));
        f->reset();
        for (int mode = 0; mode < 4; ++mode) {
            f->targetCutoff = mode == 1 ? 0.9f : f->cutoff;
            f->cutoffMod = mode >= 2 ? mod : nullptr;
            f->resonanceMod = mode == 3 ? mod : nullptr;
            FilterState saved;
            f->getState(&saved);
            f->process(left.data(), 1000);
            f->setState(&saved);
            f->swapHistory();
            f->process(right.data(), 1000);
            f->swapHistory();
            f->processStereo(left.data(), right.data(), 1000);
        }
        f->cutoffMod = f->resonanceMod = nullptr;
        f->process(loud.data(), 64);
        f->copyFrom(proto.get());
        const auto count = testsupport::stopCountingAllocations();
        EXPECT_EQ(count, 0u) << info.name;
        for (float v : loud)
            ASSERT_LE(std::fabs(v), kRunawayLevel) << info.name;
    }
}

} // namespace
} // namespace zorvik
