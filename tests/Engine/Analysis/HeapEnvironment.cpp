// Every test of this program runs with the engine heap in place (marker lists
// live on it); nothing here locks pages.
#include "Engine/Base/MemoryBlock.h"

#include <gtest/gtest.h>

namespace {

class EngineHeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        zorvik::EngineHeapHooks hooks;
        hooks.showWarning = [] {};
        zorvik::setEngineHeapHooks(hooks);
        zorvik::createEngineHeap();
    }
    void TearDown() override { zorvik::destroyEngineHeap(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);

} // namespace
