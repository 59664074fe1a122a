#include "Engine/Base/EngineThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Win32Event, AutoResetReleasesOneWaitAndFallsBack)
{
    Win32Event e;
    e.create(false, true);
    EXPECT_TRUE(e.waitTimeout(0));
    EXPECT_FALSE(e.waitTimeout(0)) << "an auto-reset event is unset after one wait";
    e.set();
    EXPECT_TRUE(e.waitTimeout(100));
    const auto t0 = Clock::now();
    EXPECT_FALSE(e.waitTimeout(0));
    EXPECT_FALSE(e.waitTimeout(std::chrono::milliseconds(0)));
    // 0 looks once and does not wait; the bound only leaves room for a loaded
    // machine, it would catch a wait of any real length.
    EXPECT_LT(elapsedMs(t0), 1000);
}

TEST(Win32Event, TrySetSetsAFreeEventAndNeverWaits)
{
    Win32Event none;
    EXPECT_FALSE(none.trySet());
    Win32Event e;
    e.create(false, false);
    EXPECT_TRUE(e.trySet());
    EXPECT_TRUE(e.waitTimeout(0));
    // Another thread waiting holds the lock only while it looks at the flag.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        e.wait();
        woke = true;
    });
    for (int i = 0; i < 2000 && !woke; ++i) {
        e.trySet();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(Win32Event, ManualResetStaysSetUntilReset)
{
    Win32Event e;
    e.create(true, false);
    EXPECT_FALSE(e.waitTimeout(10));
    e.set();
    EXPECT_TRUE(e.waitTimeout(0));
    EXPECT_TRUE(e.waitTimeout(0));
    e.wait();
    e.reset();
    EXPECT_FALSE(e.waitTimeout(0));
}

TEST(Win32Event, CreateTwiceKeepsTheFirstEventAndClosedEventDoesNothing)
{
    Win32Event e;
    e.create(true, true);
    e.create(false, false); // the existing event stays, set
    EXPECT_TRUE(e.waitTimeout(0));
    EXPECT_TRUE(e.waitTimeout(0));
    e.close();
    EXPECT_FALSE(e.isCreated());
    e.set();
    e.reset();
    e.wait(); // returns at once without an event
    EXPECT_FALSE(e.waitTimeout(1000));
}

TEST(Win32Event, SetFromAnotherThreadWakesTheWaiter)
{
    Win32Event e;
    e.create(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    EXPECT_TRUE(e.waitTimeout(5000));
    setter.join();
}

struct Gate {
    Win32Event release;
    std::atomic<bool> ended{false};
    static std::uint32_t routine(void* p)
    {
        auto* self = static_cast<Gate*>(p);
        self->release.wait();
        self->ended = true;
        return 0;
    }
};

struct Counter {
    std::atomic<bool> ran{false};
    static std::uint32_t routine(void* p)
    {
        static_cast<Counter*>(p)->ran = true;
        return 7;
    }
};

// Every wait follows one rule: 0 looks once, a time-out answers false, true
// means the thread ended. The thread is held by an event the test sets, so no
// answer depends on how fast the machine is.
TEST(Win32Thread, WaitsLookOnceForZeroAndAnswerFalseOnTimeOut)
{
    Gate g;
    g.release.create(true, false);
    Win32Thread t;
    ASSERT_TRUE(t.start(&Gate::routine, &g));
    EXPECT_NE(t.threadId(), 0u);
    EXPECT_FALSE(t.wait(0, true)) << "0 polls: the thread still runs";
    EXPECT_FALSE(t.wait(std::chrono::milliseconds(0), true));
    EXPECT_FALSE(t.wait(20, true)) << "a time-out is a failure";
    EXPECT_TRUE(t.hasHandle()) << "a wait that timed out keeps the handle, close or not";
    std::uint32_t code = 99;
    EXPECT_FALSE(t.exitCode(code));
    EXPECT_FALSE(t.start(&Gate::routine, &g)) << "a second start is refused while a handle exists";
    g.release.set();
    EXPECT_TRUE(t.wait(kNoTimeLimit, false));
    EXPECT_TRUE(g.ended);
    EXPECT_TRUE(t.wait(0, false)) << "an ended thread answers a poll at once";
    ASSERT_TRUE(t.exitCode(code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(t.wait(0, true));
    EXPECT_FALSE(t.hasHandle());
    EXPECT_FALSE(t.wait(10, true)) << "no handle: nothing to wait for";
}

TEST(Win32Thread, ExitCodeAndSecondStartAfterClose)
{
    Counter c;
    Win32Thread t;
    ASSERT_TRUE(t.start(&Counter::routine, &c));
    EXPECT_TRUE(t.wait(kNoTimeLimit, false));
    EXPECT_TRUE(c.ran);
    std::uint32_t code = 0;
    ASSERT_TRUE(t.exitCode(code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(t.start(&Counter::routine, &c)) << "refused after the end until the handle is closed";
    t.closeHandle();
    EXPECT_FALSE(t.hasHandle());
    EXPECT_TRUE(t.start(&Counter::routine, &c));
    t.stop();
    EXPECT_FALSE(t.hasHandle());
}

TEST(Win32Thread, StopOnAThreadThatEndsInTimeClosesItsHandle)
{
    Gate g;
    g.release.create(true, false);
    Win32Thread t;
    ASSERT_TRUE(t.start(&Gate::routine, &g));
    std::thread releaser([&] { g.release.set(); });
    t.stop();
    releaser.join();
    EXPECT_FALSE(t.hasHandle());
    EXPECT_TRUE(g.ended) << "stop waited for the end";
}

TEST(Win32Thread, TerminateLetsAStuckThreadGoWithoutKillingIt)
{
    Gate g;
    g.release.create(true, false);
    Win32Thread t;
    ASSERT_TRUE(t.start(&Gate::routine, &g));
    EXPECT_FALSE(t.wait(20, true));
    t.terminate(true);
    EXPECT_FALSE(t.hasHandle());
    // The thread still runs and finishes normally once released (the bound is
    // only a guard against a hang; a released thread ends at once).
    g.release.set();
    const auto t0 = Clock::now();
    while (!g.ended && elapsedMs(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(g.ended);
}

TEST(Win32Thread, PriorityStepsAndOperationsWithoutHandle)
{
    Win32Thread none;
    none.setPriority(0);
    none.terminate(true);
    none.stop();
    EXPECT_FALSE(none.hasHandle());

    Gate g;
    g.release.create(true, false);
    Win32Thread t;
    ASSERT_TRUE(t.start(&Gate::routine, &g));
    for (int step : {0, 1, 2, 3, -1})
        t.setPriority(step); // silent, also where the system refuses
    g.release.set();
    t.stop();
    EXPECT_TRUE(g.ended);
}

} // namespace
} // namespace zorvik
