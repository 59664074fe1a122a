// The engine heap, created once for the whole test program (sample buffers
// live on it).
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

const auto* const kHeap = ::testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);

} // namespace
