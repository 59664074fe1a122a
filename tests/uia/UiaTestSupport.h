/*
 * Gives window tests a fake window system, a started application and a controller whose ticks are
 * driven by hand. SetUp() installs the window system globally before the library and the
 * application start; TearDown() stops those first and clears the global pointer while the object
 * behind it still exists. Tests put input into `ws`, call pump() to have it handled, then read
 * what a Recorder or TestController wrote down. Both recorders note an event before deciding on it
 * and pass what they do not answer on to their base class.
 */
#pragma once
// A headless window system and a started application with a controller that
// ticks only when told, for the windowing-layer tests.
#include "oslayer/ui/WindowSystem.h"
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/DrawContext.h"
#include "uia/Window.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace uia::test {

class TestApplication final : public Application {
public:
    bool init() override { return true; }
    void exit(bool) override { }
};

/// Records every event it is sent; answers with `handles` (and may refuse queries).
class Recorder : public MainWindow {
public:
    bool doEvent(int code, void* data) override
    {
        // Logged before any decision, so refused and handled events count too. Mouse and key data
        // are copied below because tests read them after this call has returned.
        events.push_back(code);
        if (code == EvMouseButton || code == EvMouseWheel || code == EvMouseMove)
            mice.push_back(*static_cast<MouseEvent*>(data));
        if (code == EvKeyDown)
            keys.push_back(*static_cast<KeyEvent*>(data));
        // A refusal has two parts: `allowed` is cleared in the sender's query, and true ends the
        // handling before the base class sees it.
        if (refuseClose && code == EvMayClose) {
            static_cast<QueryEvent*>(data)->allowed = false;
            return true;
        }
        // The hook's true ends the handling; its false leaves the answer to `handles` and then to
        // the base class.
        if (onEvent && onEvent(code, data))
            return true;
        return handles ? true : MainWindow::doEvent(code, data);
    }
    std::vector<int> events;
    std::vector<MouseEvent> mice;
    std::vector<KeyEvent> keys;
    bool handles = false;
    bool refuseClose = false;
    std::function<bool(int, void*)> onEvent;
    int count(int code) const { return static_cast<int>(std::count(events.begin(), events.end(), code)); }
};

/// Controller that records what bubbles up to it.
class TestController : public Controller {
public:
    bool doEvent(int code, void* data) override
    {
        events.push_back(code);
        if (code == EvCommand)
            commands.push_back(static_cast<CommandEvent*>(data)->commandId);
        if (code == EvMayQuit && refuseQuit) {
            static_cast<QueryEvent*>(data)->allowed = false;
            return true;
        }
        return Controller::doEvent(code, data);
    }
    std::vector<int> events;
    std::vector<int> commands;
    bool refuseQuit = false;
};

class HeadlessFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws = oslayer::ui::headless::create();
        oslayer::ui::setWindowSystem(ws.get());
        ASSERT_TRUE(uiaInit(kUiaVersionWord, 0x00060031u));
        app = std::make_unique<TestApplication>();
        app->start();
        // The fixture never deletes this object. It is handed to the application below, and the
        // member only gives tests access to it.
        controller = new TestController;
        controller->setTickSource(std::make_unique<ManualTickSource>());
        ASSERT_TRUE(app->setController(controller));
    }
    void TearDown() override
    {
        app->stop();
        app.reset();
        uiaExit();
        oslayer::ui::setWindowSystem(nullptr);
    }
    /// Handles every waiting event.
    void pump() { controller->pumpEvents(0); }
    /// The object as the program's main window.
    bool createNativeWindowForTest(UIObject& w)
    {
        WindowDescription d;
        d.flags = WindowDescription::HasSize | WindowDescription::ClientSize;
        d.rect = Rect{0, 0, 300, 200};
        if (!createNativeWindow(w, d))
            return false;
        w.show(true);
        pump();
        return true;
    }
    /// A shown top-level window of the given client rectangle.
    bool open(UIObject& w, Rect r, std::uint32_t windowFlags = 0)
    {
        WindowDescription d;
        d.flags = WindowDescription::HasSize | WindowDescription::HasPosition | WindowDescription::ClientSize;
        d.windowFlags = windowFlags;
        d.rect = r;
        // A peer whose create() fails is deleted here. After success the local pointer is dropped,
        // and tests reach the peer through `w.peer`.
        auto* peer = new NativeWindow(w);
        if (!peer->create(d)) {
            delete peer;
            return false;
        }
        w.show(true);
        // Handles the events that opening caused, so a test can clear its recorder and then see
        // just its own input.
        pump();
        return true;
    }

    std::unique_ptr<oslayer::ui::headless::HeadlessWindowSystem> ws;
    std::unique_ptr<TestApplication> app;
    TestController* controller = nullptr;
};

} // namespace uia::test
