// The audio-thread passes of automation allocate nothing and take no lock.
#include "Engine/Parameters/AutomationTable.h"
#include "FakeAutomationHost.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

thread_local bool tCountingLocks = false;
thread_local std::uint64_t tLocks = 0;

using LockFunction = int (*)(pthread_mutex_t*);

LockFunction realLock()
{
    static const LockFunction f = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return f;
}

} // namespace

// Counts the mutex locks of this thread while a test counts (std::mutex and
// the C library's locks come through here).
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    if (tCountingLocks)
        ++tLocks;
    return realLock()(m);
}

namespace zorvik {
namespace {

using testing::FakeAutomationHost;

TEST(AutomationRealTime, TenThousandBlocksOfMovingObjectsOfEveryFamily)
{
    FakeAutomationHost h;
    AutomationTable instrumentTable;
    AutomationTable groupTable;
    std::set<AutomationFamily> families;
    std::int32_t controller = 0;
    for (std::int32_t target = 2; target <= 158; ++target) {
        const AutomationFamily f = automationFamily(target);
        if (f == AutomationFamily::kNone)
            continue;
        for (std::int32_t type : {AutomationObject::kMidiController, AutomationObject::kHostAutomation}) {
            AutomationTable& table = familyNeedsGroup(f) || controller % 2 ? groupTable : instrumentTable;
            const std::int32_t group = &table == &groupTable ? 0 : -1;
            AutomationObject* o = table.assign(&h, target, type, 0, group, target % 16);
            ASSERT_NE(o, nullptr) << target;
            o->controller = controller++ % 16;
            o->softTakeOver = target % 3 == 0;
            o->setDelay(static_cast<float>(target % 40));
            families.insert(f);
        }
    }
    ASSERT_EQ(families.size(), 22u);
    h.forget();
    (void)realLock();

    testsupport::startCountingAllocations();
    tLocks = 0;
    tCountingLocks = true;
    for (int block = 0; block < 10000; ++block) {
        // A few controller moves per block, then the glide pass.
        for (int e = 0; e < 3; ++e) {
            const std::int32_t cc = (block * 3 + e) % 16;
            const float value = static_cast<float>((block * 7 + e * 31) % 128) / 127.0f;
            instrumentTable.receiveValue(cc, AutomationObject::kMidiController, value, false);
            groupTable.receiveValue(cc, AutomationObject::kMidiController, value, true);
            instrumentTable.receiveValue(cc, AutomationObject::kHostAutomation, value, false);
            groupTable.receiveValue(cc, AutomationObject::kHostAutomation, value, true);
        }
        instrumentTable.smooth();
        groupTable.smooth();
    }
    tCountingLocks = false;
    const std::uint64_t allocations = testsupport::stopCountingAllocations();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(tLocks, 0u);
    EXPECT_GT(h.appliedTotal, 100000u) << "the objects did move";
}

// The audio thread moves one controller through 0..1 in small steps while the
// main thread polls the change mark as a panel's timer would: the panel sees
// only values the controller sent, never an older one after a newer one, and
// the final value for certain; the audio side allocates and locks nothing.
TEST(AutomationRealTime, ChangeMarkCrossesThreadsWithoutLosingTheLastValue)
{
    FakeAutomationHost h;
    AutomationTable table;
    AutomationObject* o = table.assign(&h, 116, AutomationObject::kMidiController, 0, 0, 0);
    ASSERT_NE(o, nullptr);
    o->controller = 7;
    o->setDelay(0.0f);
    // A power of two keeps every step exact in float, so each value the
    // panel takes can be checked against the steps sent.
    constexpr int kSteps = 1 << 17;
    (void)realLock();

    std::atomic<bool> done{false};
    std::uint64_t audioAllocations = ~0ull;
    std::uint64_t audioLocks = ~0ull;
    std::thread audio([&] {
        testsupport::startCountingAllocations();
        tLocks = 0;
        tCountingLocks = true;
        for (int i = 1; i <= kSteps; ++i) {
            table.receiveValue(7, AutomationObject::kMidiController, static_cast<float>(i) / kSteps, true);
            table.smooth();
        }
        tCountingLocks = false;
        audioLocks = tLocks;
        audioAllocations = testsupport::stopCountingAllocations();
        done.store(true, std::memory_order_release);
    });

    float last = 0.0f;
    int taken = 0;
    bool ordered = true;
    bool onGrid = true;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        float v = 0.0f;
        while (o->takeChange(v)) {
            ++taken;
            ordered = ordered && v >= last;
            const float step = v * kSteps;
            onGrid = onGrid && step == static_cast<float>(static_cast<int>(step + 0.5f));
            last = v;
        }
        if (finished)
            break;
        std::this_thread::yield();
    }
    audio.join();
    float v = 0.0f;
    EXPECT_FALSE(o->takeChange(v));
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(onGrid);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(last, 1.0f);
    EXPECT_EQ(audioAllocations, 0u);
    EXPECT_EQ(audioLocks, 0u);
}

TEST(AutomationRealTime, LockCounterSeesLocks)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    tLocks = 0;
    tCountingLocks = true;
    pthread_mutex_lock(&m);
    tCountingLocks = false;
    pthread_mutex_unlock(&m);
    EXPECT_EQ(tLocks, 1u);
}

} // namespace
} // namespace zorvik
