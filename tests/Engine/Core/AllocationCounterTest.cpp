// The counter behind every zero-allocation assertion sees all three ways a
// real-time path could take memory: operator new, the malloc family, and
// blocks of the engine heap (which comes from calloc and malloc).
#include "tests/support/AllocationCounter.h"
#include "Engine/Base/MemoryBlock.h"
#include "tests/support/EngineHeap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(AllocationCounter, CountsEverySourceAndOnlyWhileCounting)
{
    testsupport::ensureQuietEngineHeap();
    ASSERT_TRUE(testsupport::countsMallocFamily()) << "the program is linked without the malloc wrap";

    struct Case {
        const char* what;
        void (*allocate)();
        std::uint64_t testsupport::AllocationCounts::*source;
    };
    const Case cases[] = {
        {"operator new",
            [] {
                int* volatile p = new int(1); // volatile: an optimised build may drop the pair
                delete p;
            },
            &testsupport::AllocationCounts::operatorNew},
        {"calloc",
            [] {
                void* volatile p = std::calloc(4, 4); // volatile: the pair is not optimised away
                std::free(p);
            },
            &testsupport::AllocationCounts::mallocFamily},
        {"realloc",
            [] {
                void* volatile p = std::realloc(nullptr, 16);
                std::free(p);
            },
            &testsupport::AllocationCounts::mallocFamily},
        {"engine heap block",
            [] {
                zorvik::MemoryBlock b;
                ASSERT_EQ(b.allocate(64, true), zorvik::kMemoryOk);
            },
            &testsupport::AllocationCounts::engineHeap},
    };
    for (const Case& c : cases) {
        testsupport::startCountingAllocations();
        c.allocate();
        const std::uint64_t total = testsupport::stopCountingAllocations();
        const testsupport::AllocationCounts counts = testsupport::lastAllocationCounts();
        EXPECT_GE(counts.*c.source, 1u) << c.what << ": " << counts;
        EXPECT_EQ(total, counts.total()) << c.what;
        c.allocate(); // not counting now
        EXPECT_EQ(testsupport::lastAllocationCounts().total(), counts.total()) << c.what;
    }
}

} // namespace
