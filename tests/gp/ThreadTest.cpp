/*
 * Exercises the priority table, gated start, waiting, detaching and self-deletion of Thread, then
 * the main-thread object and the out-of-memory handler. The two subclasses report through atomics,
 * because run() and the destructor may execute on another thread while the test reads. Where a
 * Thread is detached or deleted before its native thread ends, the test first copies handle.native
 * and waits on that copy.
 */
#include "gp/Thread.h"
#include "gp/OutOfMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace {

TEST(ThreadPriority, StepTable)
{
    // Steps 3 and 4 share a priority, as do 6 and 7. Steps outside the table, such as -1 and 9,
    // give normal priority.
    struct Case {
        int32_t step;
        int32_t windows;
    } const cases[] = {
        {0, THREAD_PRIORITY_NORMAL},
        {1, THREAD_PRIORITY_HIGHEST},
        {2, THREAD_PRIORITY_LOWEST},
        {3, THREAD_PRIORITY_TIME_CRITICAL},
        {4, THREAD_PRIORITY_TIME_CRITICAL},
        {5, THREAD_PRIORITY_IDLE},
        {6, THREAD_PRIORITY_BELOW_NORMAL},
        {7, THREAD_PRIORITY_BELOW_NORMAL},
        {8, THREAD_PRIORITY_NORMAL},
        {9, THREAD_PRIORITY_NORMAL},
        {-1, THREAD_PRIORITY_NORMAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadPriority(c.step).value(), c.windows) << c.step;
        EXPECT_EQ(Thread::toWin32Priority(c.step), c.windows) << c.step;
    }
    EXPECT_EQ(ThreadPriority().value(), THREAD_PRIORITY_NORMAL);
}

class CountingThread : public Thread {
public:
    void run() override
    {
        ran.fetch_add(1);
        // Keeps the thread inside run() until the test clears holdOpen, so a timeout can be
        // provoked without guessing at timing.
        while (holdOpen.load())
            Thread::sleep(1);
    }
    std::atomic<int> ran{0};
    std::atomic<bool> holdOpen{false};
};

TEST(Thread, SuspendedStartRunsOnlyAfterResume)
{
    CountingThread t;
    ASSERT_TRUE(t.start(THREAD_PRIORITY_BELOW_NORMAL, 0, true));
    EXPECT_TRUE(t.handle.isOpen());
    EXPECT_NE(t.handle.id, 0u);
    // Gives a thread that slipped past its gate time to show itself in the counter.
    Thread::sleep(30);
    EXPECT_EQ(t.ran.load(), 0);
    EXPECT_FALSE(t.waitFor(10));
    EXPECT_TRUE(t.resume());
    // The gate opens once; a second resume finds nothing to release.
    EXPECT_FALSE(t.resume());
    t.wait();
    EXPECT_EQ(t.ran.load(), 1);
    EXPECT_TRUE(t.closeHandle());
    EXPECT_FALSE(t.closeHandle());
}

TEST(Thread, StartRunsAtOnceAndWaitReturns)
{
    CountingThread t;
    ASSERT_TRUE(t.start(THREAD_PRIORITY_NORMAL, 256 * 1024, false));
    t.wait();
    EXPECT_EQ(t.ran.load(), 1);
    t.setPriority(THREAD_PRIORITY_LOWEST); // on a finished thread: no effect, no crash
    t.closeHandle();
}

TEST(Thread, WaitWithoutAThreadReturnsAtOnce)
{
    CountingThread t;
    t.wait();
    // With no thread to wait for, waitFor reports success even with a zero timeout; false is kept
    // for a thread still running.
    EXPECT_TRUE(t.waitFor(0));
    EXPECT_FALSE(t.closeHandle());
    EXPECT_FALSE(t.resume());
}

TEST(Thread, TimeOutThenDetachNeverKills)
{
    auto* t = new CountingThread();
    t->holdOpen = true;
    ASSERT_TRUE(t->start(THREAD_PRIORITY_NORMAL, 0, false));
    EXPECT_FALSE(t->waitFor(20));
    // Taken before closeHandle, which detaches the Thread from its native thread.
    oslayer::NativeThreadRef native = t->handle.native;
    EXPECT_TRUE(t->closeHandle()); // detached; it keeps running
    EXPECT_FALSE(oslayer::hasFinished(*native));
    t->holdOpen = false;
    // Must succeed before the delete: run() reads holdOpen from the object until it returns.
    EXPECT_TRUE(oslayer::waitFinished(*native, std::chrono::milliseconds(5000)));
    delete t;
}

TEST(Thread, NeverStartedThreadEndsWithItsObject)
{
    auto* t = new CountingThread();
    ASSERT_TRUE(t->start(THREAD_PRIORITY_NORMAL, 0, true));
    oslayer::NativeThreadRef native = t->handle.native;
    delete t; // held at the gate: the gate is cancelled and run() never happens
    EXPECT_TRUE(oslayer::waitFinished(*native, std::chrono::milliseconds(5000)));
}

class SelfDeletingThread : public Thread {
public:
    explicit SelfDeletingThread(std::atomic<int>& deleted)
        : deleted_(deleted)
    {
        autoDelete = true;
    }
    ~SelfDeletingThread() override { deleted_.fetch_add(1); }
    void run() override { }

private:
    // The counter has to outlive the threads, which touch it from their destructors.
    std::atomic<int>& deleted_;
};

TEST(Thread, AutoDeleteEndsItsOwnLife)
{
    std::atomic<int> deleted{0};
    for (int i = 0; i < 5; ++i) {
        auto* t = new SelfDeletingThread(deleted);
        ASSERT_TRUE(t->start(THREAD_PRIORITY_NORMAL, 0, false));
    }
    // The objects delete themselves, so no pointer to them may be used after start. The test polls
    // the counter instead, for up to 500 x 2 ms, about one second.
    for (int i = 0; i < 500 && deleted.load() < 5; ++i)
        Thread::sleep(2);
    EXPECT_EQ(deleted.load(), 5);
}

TEST(Thread, MainThreadObject)
{
    ASSERT_TRUE(Thread::initMainThread());
    EXPECT_FALSE(Thread::initMainThread());
    ASSERT_NE(Thread::mainThread(), nullptr);
    EXPECT_NE(Thread::mainThread()->handle.id, 0u);
    Thread::mainThread()->setPriority(THREAD_PRIORITY_NORMAL);
    Thread::releaseMainThread();
    EXPECT_EQ(Thread::mainThread(), nullptr);
    // Releasing the object makes a new initialisation possible, whereas the second call above was
    // refused.
    EXPECT_TRUE(Thread::initMainThread());
    Thread::releaseMainThread();
}

TEST(OutOfMemoryHandler, InstallReserveRestore)
{
    std::new_handler before = std::get_new_handler();
    EXPECT_TRUE(gpInstallNewHandler());
    // Installing twice must not record the library's own handler as the previous one, or the
    // restore below would not bring back before.
    EXPECT_TRUE(gpInstallNewHandler());
    EXPECT_TRUE(gpNewHandlerInstalled());
    EXPECT_EQ(gpOutOfMemoryHandler(), 0); // no reserve: decline
    gpSetOutOfMemoryReserve(16);
    EXPECT_EQ(gpOutOfMemoryHandler(), 1); // frees the reserve: retry
    EXPECT_EQ(gpOutOfMemoryHandler(), 0);
    gpRestoreNewHandler();
    EXPECT_FALSE(gpNewHandlerInstalled());
    EXPECT_EQ(std::get_new_handler(), before);
}

} // namespace
