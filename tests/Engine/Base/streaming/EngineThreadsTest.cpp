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
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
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
    EXPECT_LT(elapsedMs(t0), 50);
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
    e.create(false, false);   // the existing event stays, set
    EXPECT_TRUE(e.waitTimeout(0));
    EXPECT_TRUE(e.waitTimeout(0));
    e.close();
    EXPECT_FALSE(e.isCreated());
    e.set();
    e.reset();
    e.wait();   // returns at once without an event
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

struct Sleeper {
    std::atomic<int> sleepMs{0};
    std::atomic<bool> ran{false};
    static std::uint32_t routine(void* p)
    {
        auto* self = static_cast<Sleeper*>(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(self->sleepMs.load()));
        self->ran = true;
        return 7;
    }
};

TEST(Win32Thread, WaitWithoutLimitAndExitCode)
{
    Sleeper s;
    s.sleepMs = 30;
    Win32Thread t;
    ASSERT_TRUE(t.start(&Sleeper::routine, &s));
    EXPECT_NE(t.threadId(), 0u);
    EXPECT_FALSE(t.wait(0, false)) << "0 waits without limit";
    EXPECT_TRUE(s.ran);
    std::uint32_t code = 0;
    ASSERT_TRUE(t.exitCode(code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(t.hasHandle());
    t.closeHandle();
    EXPECT_FALSE(t.hasHandle());
    EXPECT_FALSE(t.wait(10, true)) << "no handle: nothing to wait for";
}

TEST(Win32Thread, TimedOutWaitKeepsTheHandleEvenWithClose)
{
    Sleeper s;
    s.sleepMs = 400;
    Win32Thread t;
    ASSERT_TRUE(t.start(&Sleeper::routine, &s));
    EXPECT_TRUE(t.wait(100, true));
    EXPECT_TRUE(t.hasHandle());
    EXPECT_FALSE(t.start(&Sleeper::routine, &s)) << "a second start is refused while a handle exists";
    EXPECT_FALSE(t.wait(5000, true));
    EXPECT_FALSE(t.hasHandle());
}

TEST(Win32Thread, SecondStartRefusedAfterTheThreadEndedUntilClosed)
{
    Sleeper s;
    Win32Thread t;
    ASSERT_TRUE(t.start(&Sleeper::routine, &s));
    EXPECT_FALSE(t.wait(0, false));
    EXPECT_FALSE(t.start(&Sleeper::routine, &s));
    t.closeHandle();
    EXPECT_TRUE(t.start(&Sleeper::routine, &s));
    t.stop();
}

TEST(Win32Thread, StopOnAThreadThatEndsInTimeClosesItsHandle)
{
    Sleeper s;
    s.sleepMs = 50;
    Win32Thread t;
    ASSERT_TRUE(t.start(&Sleeper::routine, &s));
    const auto t0 = Clock::now();
    t.stop();
    EXPECT_FALSE(t.hasHandle());
    EXPECT_TRUE(s.ran);
    EXPECT_LT(elapsedMs(t0), 4000);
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

TEST(Win32Thread, TerminateLetsAStuckThreadGoWithoutKillingIt)
{
    Gate g;
    g.release.create(true, false);
    Win32Thread t;
    ASSERT_TRUE(t.start(&Gate::routine, &g));
    EXPECT_TRUE(t.wait(20, true));
    t.terminate(true);
    EXPECT_FALSE(t.hasHandle());
    // The thread still runs and finishes normally once released.
    g.release.set();
    for (int i = 0; i < 500 && !g.ended; ++i)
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
        t.setPriority(step);   // silent, also where the system refuses
    g.release.set();
    t.stop();
    EXPECT_TRUE(g.ended);
}

} // namespace
} // namespace zorvik
