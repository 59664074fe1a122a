#pragma once
// The fixture of the GUI library's tests on a real X server: the window system
// on the display named in ZORVIK_TEST_DISPLAY (skipped without one, a failure
// in CI), a second connection to inspect and drive it, and an application
// with a test controller whose events the test pumps.
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/UiaTestSupport.h"

#include "support/RequireTool.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace vgltest {

class VglX11Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("ZORVIK_TEST_DISPLAY");
        if (display == nullptr || *display == 0) {
            ZORVIK_REQUIRE_TOOL("no X display (tools/run-tests.sh starts Xvfb when it is installed)");
        }
        // A server started just before may not accept connections yet.
        for (int attempt = 0; attempt < 20 && !ws; ++attempt) {
            ws = oslayer::ui::openX11WindowSystem(display);
            if (!ws)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ws) {
            ZORVIK_REQUIRE_TOOL("no X display: cannot open " << display);
        }
        peer = XOpenDisplay(display);
        ASSERT_NE(peer, nullptr);
        oslayer::ui::setWindowSystem(ws.get());
        ASSERT_TRUE(uiaInit(uia::kUiaVersionWord, 0x00060031u));
        app = std::make_unique<uia::test::TestApplication>();
        app->start();
        controller = new uia::test::TestController;
        controller->setTickSource(std::make_unique<uia::ManualTickSource>());
        ASSERT_TRUE(app->setController(controller));
    }
    void TearDown() override
    {
        if (!ws)
            return;
        app->stop();
        app.reset();
        uiaExit();
        oslayer::ui::setWindowSystem(nullptr);
        ws.reset();
        if (peer != nullptr)
            XCloseDisplay(peer);
    }
    /// Pumps events until done() or two seconds have passed.
    template <typename Done> bool pumpUntil(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            controller->pumpEvents(20);
            if (done())
                return true;
        }
        return false;
    }

    std::unique_ptr<oslayer::ui::WindowSystem> ws;
    Display* peer = nullptr;
    std::unique_ptr<uia::test::TestApplication> app;
    uia::test::TestController* controller = nullptr;
};

} // namespace vgltest
