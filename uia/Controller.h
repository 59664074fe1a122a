#pragma once
// The controller: the application's central event receiver, the message loop
// of the user-interface thread, the accelerator map of the menu bar and the UI
// timers of every object on one 40 ms tick.
//
// The tick comes from a TickSource that runs exactly while the timer list is
// not empty. The default source is a thread that wakes the loop every tick
// period, measured on the program's monotonic clock (oslayer/Clock.h, which
// tests can replace); the loop then calls tick() on the user-interface thread,
// so timer events never overlap other event handling. Tests install a manual
// source and call tick() themselves.
//
// A timer whose target has nothing moving may rest (setResting); while all
// rest, the source's ticks stop waking the loop until input or a stir (any
// thread, without a system call) sets them to work again. A rest that lasts
// slows the source down: it then looks for a stir only every
// kRestingLookMs, and input wakes it at once.
//
// A timer fires at the first tick on or after its expiry and is reloaded by
// adding its interval, so that intervals that are not multiples of the tick
// period keep their average rate; expiries that fall within one tick give one
// event.
//
// Threads: user-interface thread, except the tick source's own thread.

#include "uia/Events.h"
#include "uia/Menu.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace oslayer::ui {
struct WsEvent;
}

namespace uia {

class Application;
class Controller;
class NativeWindow;

struct TimerEntry {
    TimerEntry* previous = nullptr;
    TimerEntry* next = nullptr;
    std::int32_t interval = 0;
    std::int32_t remaining = 0;
    std::int32_t order = 0;
    UIObject* target = nullptr;
    std::int32_t busy = 0;
    bool removed = false;
    bool resting = false; ///< its target has nothing to show (Controller::setResting)
};

/// The periodic wake-up behind the UI timers.
class TickSource {
public:
    virtual ~TickSource() = default;
    /// Starts calling `controller.requestTick()` every periodMs.
    virtual void start(Controller& controller, int periodMs) = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;
    /// The timers work again after a rest (the user-interface thread): the
    /// next tick comes one period from now.
    virtual void wake() { }
};

/// A source that ticks only when told (tests).
class ManualTickSource final : public TickSource {
public:
    void start(Controller& controller, int) override
    {
        m_controller = &controller;
        ++starts;
    }
    void stop() override
    {
        m_controller = nullptr;
        ++stops;
    }
    bool running() const override { return m_controller != nullptr; }
    void wake() override { ++wakes; }
    int starts = 0, stops = 0, wakes = 0;

private:
    Controller* m_controller = nullptr;
};

/// The default source: a thread that sleeps one period at a time on the
/// monotonic clock. While the timers rest it looks for a stir on every
/// period for kRestingFastLooks periods, then every kRestingLookMs.
std::unique_ptr<TickSource> makeThreadTickSource();
constexpr int kRestingFastLooks = 250;
constexpr int kRestingLookMs = 200;

struct LoopState {
    Controller* controller = nullptr;
    std::uint32_t timerId = 0; ///< 1 while the tick source runs
    bool mouseSeen = true;
    std::list<NativeWindow*> modelessDialogs;
    std::list<NativeWindow*> mdiClients;
};

class Controller : public EventTarget {
public:
    Controller();
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    bool handleEvent(int code, void* data) override;
    bool doEvent(int code, void* data) override;
    virtual bool init() { return true; }
    virtual void exit(bool initResult);
    /// Told just before a document or link opens; may rewrite the text.
    virtual void documentOpening(std::string& text, bool flag);
    virtual bool dispatch(int code, void* data, UIObject** source);

    void setTitle(const char* text) { m_title = text ? text : ""; }
    const char* title() const { return m_title; }
    int tickPeriod() const { return m_tickPeriod; }

    /// Takes the bar's menu (handed to the main window when it is created) and
    /// rebuilds the accelerator map from it.
    void setMenuBar(MenuBar& bar);
    MenuHandle menuBar() const { return m_menuBar; }
    /// Command of an accelerator key code (flags included), 0 when none.
    int acceleratorCommand(std::int32_t keyCode) const;
    const std::map<std::int32_t, std::int32_t>& accelerators() const { return m_accelerators; }

    TimerEntry* addTimer(UIObject* target, int interval, int order);
    void removeTimer(TimerEntry* entry);
    /// One timer step of every entry.
    void tick();
    /// Called by the tick source from any thread: the loop runs tick() soon.
    void requestTick();
    /// Runs tick() when the tick source asked for one since the last call;
    /// message loops of their own (modal dialogs) call it so that timers and
    /// repaints go on while they run.
    bool runDueTick();
    /// Replaces the tick source (before any timer starts; tests).
    void setTickSource(std::unique_ptr<TickSource> source);
    TickSource& tickSource() { return *m_tickSource; }
    bool tickRunning() const { return m_tickSource->running(); }
    /// The timer entries in list order.
    std::vector<TimerEntry*> timerEntries() const;
    /// A timer whose target has nothing moving asks to rest. While every
    /// timer rests, the tick source goes on counting but no longer wakes the
    /// loop; any input, a stir, or a timer set back to work ends the rest of
    /// all of them.
    void setResting(TimerEntry* entry, bool resting);
    /// True while every timer rests.
    bool timersResting() const { return m_resting.load(std::memory_order_acquire); }
    /// Any thread, the audio thread among them (one atomic store, no system
    /// call): something the timers show has moved. Resting timers tick again
    /// from the next tick on.
    void stir() noexcept { m_stirred.store(true, std::memory_order_release); }
    /// The tick source's thread, once per tick: whether this tick is to wake
    /// the loop (the timers work, or a stir came while they rested).
    bool tickWanted() noexcept;

    /// The message loop: returns when quit was requested.
    void run();
    /// Handles the events that are waiting (waits up to timeoutMs for the
    /// first, without a limit when negative) and a due tick; false once quit
    /// was requested.
    bool pumpEvents(int timeoutMs);
    /// Handles events until none but wake-ups came for quietMs, at most for
    /// limitMs: the windows shown so far are mapped and drawn before a call
    /// that blocks this thread (an alert of a failed device).
    void pumpUntilQuiet(int quietMs, int limitMs);
    /// Routes one window-system event to its window.
    void routeEvent(const oslayer::ui::WsEvent& event);

    Application* application = nullptr;
    UIObject* mainWindow = nullptr;
    UIObject* dragWindow = nullptr;
    bool quitRequested = false;
    bool keyboardCaptured = false;
    LoopState& loop() { return *m_loop; }

    /// Sets the main window (clears the drag window).
    void setMainWindow(UIObject* window);

private:
    void runTimerStep(TimerEntry* entry);
    void unlink(TimerEntry* entry);
    /// Every timer back to work.
    void wakeTimers();
    void updateResting();

    std::unique_ptr<LoopState> m_loop;
    const char* m_title = "";
    int m_tickPeriod = 40;
    MenuHandle m_menuBar = nullptr;
    std::map<std::int32_t, std::int32_t> m_accelerators;
    TimerEntry* m_first = nullptr;
    TimerEntry* m_last = nullptr;
    std::unique_ptr<TickSource> m_tickSource;
    std::atomic<int> m_pendingTicks{0};
    std::atomic<bool> m_resting{false};
    std::atomic<bool> m_stirred{false};
    std::atomic<bool> m_stirredTick{false};
};

/// The controller of the global application, or null.
Controller* currentController();

} // namespace uia
