#include "uia/Controller.h"

#include "gp/Assert.h"
#include "oslayer/Clock.h"
#include "oslayer/ui/Dialog.h"
#include "oslayer/ui/WindowSystem.h"
#include "uia/Application.h"
#include "uia/DragDrop.h"
#include "uia/Window.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace uia {
namespace {

constexpr std::uint64_t kNanosecondsPerTick = 1000000000ull / oslayer::kTicksPerSecond;

/// Wakes the controller every period, measured on the program's monotonic clock.
class ThreadTickSource final : public TickSource {
public:
    ~ThreadTickSource() override { stop(); }
    void start(Controller& controller, int periodMs) override
    {
        stop();
        m_stop = false;
        m_woken = false;
        m_thread = std::thread([this, &controller, periodMs] {
            const std::uint64_t period
                = oslayer::kTicksPerSecond / 1000 * static_cast<std::uint64_t>(periodMs);
            const std::uint64_t restingLook
                = oslayer::kTicksPerSecond / 1000 * static_cast<std::uint64_t>(kRestingLookMs);
            std::uint64_t next = oslayer::monotonicTicks() + period;
            int restingLooks = 0;
            std::unique_lock<std::mutex> lock(m_lock);
            while (!m_stop) {
                // Sleep until the tick is due (a wake-up a little early
                // sleeps again): one wake-up per tick, not several.
                const std::uint64_t before = oslayer::monotonicTicks();
                if (before < next && !m_woken)
                    m_cv.wait_for(lock, std::chrono::nanoseconds((next - before) * kNanosecondsPerTick));
                if (m_stop)
                    break;
                const std::uint64_t now = oslayer::monotonicTicks();
                if (m_woken) {
                    // The timers work again: ticks from now on.
                    m_woken = false;
                    restingLooks = 0;
                    next = std::min(next, now + period);
                    continue;
                }
                if (now >= next) {
                    // A late wake-up gives one tick; the schedule stays on its grid.
                    while (next <= now)
                        next += period;
                    if (controller.tickWanted()) {
                        controller.requestTick();
                        restingLooks = 0;
                    } else if (++restingLooks >= kRestingFastLooks) {
                        // A long rest: only a stir of the audio thread is
                        // looked for here, and seldom (input wakes the
                        // source at once).
                        next = now + restingLook;
                    }
                }
            }
        });
    }
    void wake() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_woken = true;
        }
        m_cv.notify_one();
    }
    void stop() override
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    bool running() const override { return m_thread.joinable(); }

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_woken = false;
};

} // namespace

std::unique_ptr<TickSource> makeThreadTickSource()
{
    return std::make_unique<ThreadTickSource>();
}

Controller::Controller()
    : m_loop(std::make_unique<LoopState>())
    , m_tickSource(makeThreadTickSource())
{
    m_loop->controller = this;
}

Controller::~Controller()
{
    m_tickSource->stop();
    for (TimerEntry* e = m_first; e;) {
        TimerEntry* n = e->next;
        delete e;
        e = n;
    }
    m_first = m_last = nullptr;
}

bool Controller::handleEvent(int code, void* data)
{
    try {
        UIObject* source = mainWindow;
        return dispatch(code, data, &source);
    } catch (const std::bad_alloc&) {
        gpOutOfMemory("Cannot process GUI event!");
        return false;
    }
}

bool Controller::dispatch(int code, void* data, UIObject**)
{
    return doEvent(code, data);
}

bool Controller::doEvent(int code, void* data)
{
    if (code != EvCommand || !data || static_cast<CommandEvent*>(data)->commandId != kQuitCommand)
        return false;
    QueryEvent query;
    doEvent(EvMayQuit, &query);
    if (query.allowed) {
        if (mainWindow && mainWindow->peer)
            mainWindow->peer->destroy();
        quitRequested = true;
    }
    return true;
}

void Controller::exit(bool)
{
    m_accelerators.clear();
    if (m_first) {
        m_tickSource->stop();
        m_loop->timerId = 0;
    }
}

void Controller::documentOpening(std::string&, bool) { }

void Controller::setMainWindow(UIObject* window)
{
    mainWindow = window;
    dragWindow = nullptr;
}

void Controller::setMenuBar(MenuBar& bar)
{
    m_menuBar = bar.handle;
    m_accelerators.clear();
    std::deque<MenuHandle> work;
    if (Menu::isMenu(m_menuBar))
        work.push_back(m_menuBar);
    while (!work.empty()) {
        MenuHandle m = work.front();
        work.pop_front();
        for (const MenuItem& item : m->items) {
            if (item.kind == MenuItem::SubMenu && Menu::isMenu(item.sub))
                work.push_back(item.sub);
            else if (item.kind == MenuItem::Command && item.keyCode != 0)
                m_accelerators[static_cast<std::int32_t>(item.keyCode)] = item.id;
        }
    }
}

int Controller::acceleratorCommand(std::int32_t keyCode) const
{
    auto it = m_accelerators.find(keyCode);
    return it == m_accelerators.end() ? 0 : it->second;
}

TimerEntry* Controller::addTimer(UIObject* target, int interval, int order)
{
    auto* e = new TimerEntry;
    e->interval = interval;
    e->remaining = interval;
    e->order = order;
    e->target = target;
    const bool wasEmpty = m_first == nullptr;
    TimerEntry* before = m_first;
    while (before && before->order >= order)
        before = before->next;
    if (before) {
        e->next = before;
        e->previous = before->previous;
        if (before->previous)
            before->previous->next = e;
        else
            m_first = e;
        before->previous = e;
    } else {
        e->previous = m_last;
        if (m_last)
            m_last->next = e;
        else
            m_first = e;
        m_last = e;
    }
    // A working timer joins: the list works again.
    if (m_resting.exchange(false, std::memory_order_acq_rel))
        m_tickSource->wake();
    if (wasEmpty) {
        m_tickSource->start(*this, m_tickPeriod);
        m_loop->timerId = 1;
    }
    return e;
}

void Controller::unlink(TimerEntry* e)
{
    if (e->previous)
        e->previous->next = e->next;
    else
        m_first = e->next;
    if (e->next)
        e->next->previous = e->previous;
    else
        m_last = e->previous;
    delete e;
    updateResting();
    if (!m_first) {
        m_tickSource->stop();
        m_loop->timerId = 0;
    }
}

void Controller::removeTimer(TimerEntry* entry)
{
    if (!entry)
        return;
    if (entry->busy > 0) {
        entry->removed = true;
        return;
    }
    unlink(entry);
}

void Controller::runTimerStep(TimerEntry* e)
{
    // An entry whose handler is still running (it opened a modal dialog,
    // whose loop ticks) waits for that handler to return.
    if (e->busy > 0)
        return;
    ++e->busy;
    e->remaining -= m_tickPeriod;
    if (e->remaining <= 0 && !e->removed) {
        // Fire at the first tick on or after the expiry and keep the schedule:
        // the interval is added (once per expiry passed), never reset.
        const int step = e->interval > 0 ? e->interval : m_tickPeriod;
        while (e->remaining <= 0)
            e->remaining += step;
        TimerEvent ev{e, e->interval};
        if (e->target)
            e->target->handleEvent(EvTimer, &ev);
    }
    --e->busy;
}

void Controller::setResting(TimerEntry* entry, bool resting)
{
    if (!entry || entry->resting == resting)
        return;
    if (!resting) {
        wakeTimers();
        return;
    }
    entry->resting = true;
    updateResting();
}

void Controller::updateResting()
{
    bool all = m_first != nullptr;
    for (TimerEntry* e = m_first; e && all; e = e->next)
        all = e->resting || e->removed;
    m_resting.store(all, std::memory_order_release);
}

void Controller::wakeTimers()
{
    for (TimerEntry* e = m_first; e; e = e->next)
        e->resting = false;
    // A source slowed down by a long rest ticks on its period again.
    if (m_resting.exchange(false, std::memory_order_acq_rel))
        m_tickSource->wake();
}

bool Controller::tickWanted() noexcept
{
    if (!m_resting.load(std::memory_order_acquire))
        return true;
    // A stir while resting: this tick wakes the loop, and the loop sets the
    // timers to work (tick()).
    if (!m_stirred.exchange(false, std::memory_order_acq_rel))
        return false;
    m_stirredTick.store(true, std::memory_order_release);
    return true;
}

void Controller::tick()
{
    if (m_stirredTick.exchange(false, std::memory_order_acq_rel))
        wakeTimers();
    for (TimerEntry* e = m_first; e;) {
        runTimerStep(e);
        TimerEntry* next = e->next;
        if (e->removed && e->busy == 0)
            unlink(e);
        e = next;
    }
}

bool Controller::runDueTick()
{
    if (m_pendingTicks.exchange(0, std::memory_order_acquire) == 0)
        return false;
    tick();
    return true;
}

void Controller::requestTick()
{
    m_pendingTicks.fetch_add(1, std::memory_order_release);
    oslayer::ui::windowSystem().wake();
}

void Controller::setTickSource(std::unique_ptr<TickSource> source)
{
    const bool wasRunning = m_tickSource->running();
    m_tickSource->stop();
    m_tickSource = std::move(source);
    if (wasRunning)
        m_tickSource->start(*this, m_tickPeriod);
}

std::vector<TimerEntry*> Controller::timerEntries() const
{
    std::vector<TimerEntry*> v;
    for (TimerEntry* e = m_first; e; e = e->next)
        v.push_back(e);
    return v;
}

void Controller::routeEvent(const oslayer::ui::WsEvent& event)
{
    // Input (or any window event) sets resting timers to work at once.
    if (m_resting.load(std::memory_order_relaxed))
        wakeTimers();
    if (NativeWindow* w = NativeWindow::fromHandle(event.window))
        w->handleSystemEvent(event);
    else
        oslayer::ui::dispatchDialogEvent(event);
}

bool Controller::pumpEvents(int timeoutMs)
{
    auto& ws = oslayer::ui::windowSystem();
    oslayer::ui::WsEvent ev;
    bool got = ws.nextEvent(ev, timeoutMs);
    while (got && !quitRequested) {
        m_loop->mouseSeen = true;
        if (ev.kind != oslayer::ui::WsEvent::Wake)
            routeEvent(ev);
        runDueTick();
        got = ws.nextEvent(ev, 0);
    }
    runDueTick();
    return !quitRequested;
}

void Controller::pumpUntilQuiet(int quietMs, int limitMs)
{
    auto& ws = oslayer::ui::windowSystem();
    const std::uint32_t start = ws.nowMs();
    std::uint32_t lastEvent = start;
    oslayer::ui::WsEvent ev;
    while (!quitRequested) {
        const std::uint32_t now = ws.nowMs();
        if (now - start >= static_cast<std::uint32_t>(limitMs)
            || now - lastEvent >= static_cast<std::uint32_t>(quietMs))
            break;
        // Nothing within the quiet time: everything waiting was handled.
        if (!ws.nextEvent(ev, quietMs - static_cast<int>(now - lastEvent)))
            break;
        if (ev.kind != oslayer::ui::WsEvent::Wake) {
            m_loop->mouseSeen = true;
            routeEvent(ev);
            lastEvent = ws.nowMs();
        }
        runDueTick();
    }
}

void Controller::run()
{
    // The tick source wakes the loop for each tick it wants; the timeout
    // only bounds a wait. While the timers rest (or there are none), nothing
    // but an event or a stirred tick needs the loop: it waits for them.
    while (!quitRequested)
        pumpEvents(m_first && !timersResting() ? m_tickPeriod : -1);
}

} // namespace uia
