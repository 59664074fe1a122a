// Every test of this program runs with the engine's private heap in place.
#include "Engine/Base/MemoryBlock.h"

#include <gtest/gtest.h>

namespace {

class EngineHeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!zorvik::engineHeapExists())
            zorvik::createEngineHeap();
    }
};

const auto* const g_heap = ::testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);

} // namespace
