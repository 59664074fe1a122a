// The boundary records keep their byte layout on 64-bit builds, except the
// pointer pair, which widens with the pointers.

#include <gtest/gtest.h>

#include <cstddef>

#include "loopslice/interface/QLXInterface.h"

TEST(QlxBoundaryLayout, RecordsKeepTheirOffsets)
{
    static_assert(sizeof(QLXLoopHandle) == 4);
    static_assert(sizeof(QLXLoopInfo) == 32);
    static_assert(offsetof(QLXLoopInfo, originalTempo) == 16);
    static_assert(offsetof(QLXLoopInfo, timeSignatureDenominator) == 28);
    static_assert(sizeof(QLXSliceRecord) == 8);
    static_assert(sizeof(QLXCreatorStrings) == 1280);
    static_assert(sizeof(QLXOutputBuffers) == 2 * sizeof(float*));
    SUCCEED();
}
