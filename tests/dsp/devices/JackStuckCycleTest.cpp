// A JACK cycle that is still inside the host's buffer switch when the driver
// gives up waiting for it must find its buffers intact when it returns (a
// use after free shows under AddressSanitizer). Skipped without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dsp/devices/AsioDriver.h"
#include "dsp/devices/JackStatus.h"
#include "support/RequireTool.h"

std::unique_ptr<TAsioDriver> createJackAsioDriver(void* context);

namespace {

std::atomic<int> gSwitches{0};
std::atomic<bool> gStall{false}, gInside{false}, gGo{false}, gLeft{false};
void* gOutputHalves[2] = {nullptr, nullptr};

TAsioTime* stallingSwitch(TAsioTime* time, int32_t half, bool)
{
    gSwitches.fetch_add(1);
    if (gStall.exchange(false)) {
        gInside = true;
        while (!gGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The host still writes its output half after the driver gave up.
        auto* out = static_cast<float*>(gOutputHalves[half]);
        out[0] = 0.5f;
        gLeft = true;
    }
    return time;
}

} // namespace

TEST(JackDriver, BuffersOfAStuckCycleAreParkedNotFreed)
{
    if (!dspJackServerRunning())
        ZORVIK_REQUIRE_TOOL("no JACK server runs");
    std::unique_ptr<TAsioDriver> driver = createJackAsioDriver(nullptr);
    ASSERT_TRUE(driver->init(0));
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), 0);
    TAsioBufferInfo infos[2];
    infos[0].isInput = 1;
    infos[0].channel = 0;
    infos[1].isInput = 0;
    infos[1].channel = 0;
    TAsioCallbacks callbacks{};
    callbacks.bufferSwitchTimeInfo = &stallingSwitch;
    ASSERT_EQ(driver->createBuffers(infos, 2, preferred, &callbacks), 0);
    gOutputHalves[0] = infos[1].buffers[0];
    gOutputHalves[1] = infos[1].buffers[1];
    gStall = true;
    ASSERT_EQ(driver->start(), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gInside && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gInside) {
        driver->disposeBuffers();
        ZORVIK_REQUIRE_TOOL("the JACK server ran no cycle");
    }
    // The cycle is stuck: dispose gives up after its bound and must park.
    driver->stop();
    driver->disposeBuffers();
    gGo = true;
    while (!gLeft)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    driver.reset(); // the cycle has left: the parked buffers go now
    EXPECT_GE(gSwitches.load(), 1);
}
