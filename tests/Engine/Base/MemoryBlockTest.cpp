/*
 * Tests the engine heap and the blocks drawn from it: plain blocks, 64-byte aligned blocks,
 * element arrays, and page locking with its low-memory warning. Tests on the fixture replace the
 * machine's memory size, the lock calls and the warning with fakes steered by file globals. SetUp
 * installs those hooks and the paging switch before it creates the heap, and TearDown compares the
 * live block count with the one taken at the start. The EngineHeapWarning tests set up the heap
 * themselves: two reach the alert or real locking, and one lowers a process limit in a forked
 * child.
 */
#include "Engine/Base/MemoryBlock.h"

#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

#include "gp/Assert.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

// 64 bits wide, because sizes used below such as 8192 * kMB (2^33 bytes) do not fit in 32 bits.
constexpr std::uint64_t kMB = 1024ull * 1024ull;

// The fakes and the tests share these values. SetUp resets them, so a fixture test may leave them
// in any state.
int g_warnings = 0;
int g_locks = 0;
bool g_lockSucceeds = true;
int g_lockError = 0;
std::uint64_t g_physical = 0;

std::uint64_t fakePhysical()
{
    return g_physical;
}
// Counts refused calls too, so g_locks is the number of attempts and not of ranges held.
bool fakeLock(void*, std::size_t)
{
    ++g_locks;
    // errno is set on refusal because the heap tells a page-lock limit from a memory shortage by
    // it. With g_lockError at 0 the refusal carries no reason.
    if (!g_lockSucceeds)
        errno = g_lockError;
    return g_lockSucceeds;
}
void fakeUnlock(void*, std::size_t) { }
void countWarning()
{
    ++g_warnings;
}

// Each test gets a fresh heap with deterministic page locking.
class EngineHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is ignored: an earlier test may or may not have left a heap behind, and with
        // none the call just returns an error code.
        destroyEngineHeap();
        g_warnings = 0;
        g_locks = 0;
        g_lockSucceeds = true;
        g_lockError = 0;
        g_physical = 512 * kMB;
        EngineHeapHooks hooks;
        hooks.physicalMemory = fakePhysical;
        hooks.lockRange = fakeLock;
        hooks.unlockRange = fakeUnlock;
        hooks.showWarning = countWarning;
        setEngineHeapHooks(hooks);
        setDisableMemoryPaging(true);
        ASSERT_EQ(createEngineHeap(), 0);
        // Kept as a baseline, so tests compare differences and need not assume that a new heap
        // starts at zero.
        blocksBefore = engineHeapLiveBlocks();
    }
    // Blocks local to a test body are already destroyed when this runs, so a higher count means a
    // leak. The count must be read before the heap goes away. Default hooks and the paging switch
    // are put back for tests that do not use the fixture.
    void TearDown() override
    {
        EXPECT_EQ(engineHeapLiveBlocks(), blocksBefore) << "a block leaked";
        destroyEngineHeap();
        setEngineHeapHooks(EngineHeapHooks{});
        setDisableMemoryPaging(true);
    }
    std::size_t blocksBefore = 0;
};

} // namespace

TEST_F(EngineHeap, CreateAndDestroyResults)
{
    // SetUp has already created the heap, so a second create is refused with 5 and the existing
    // heap stays.
    EXPECT_EQ(createEngineHeap(), 5);
    EXPECT_TRUE(engineHeapExists());
    EXPECT_EQ(destroyEngineHeap(), 0);
    EXPECT_EQ(destroyEngineHeap(), 4);
    MemoryBlock b;
    EXPECT_EQ(b.allocate(16, true), kMemoryNoHeap);
    // Creates the heap again so that TearDown has one to count and destroy.
    EXPECT_EQ(createEngineHeap(), 0);
}

// In the rows that lock, the minimum is half the total. The maximum leaves 128 MB to the system at
// 320 and 384 MB, and 256 MB from the 512 MB row on: 384 - 128 = 256, 8192 - 256 = 7936.
TEST(EngineWorkingSet, FollowsPhysicalMemory)
{
    struct Case {
        std::uint64_t total;
        bool locks;
        std::uint64_t min, max;
    };
    const Case cases[] = {
        {256 * kMB, false, 0, 0},
        {320 * kMB, true, 160 * kMB, 192 * kMB},
        {384 * kMB, true, 192 * kMB, 256 * kMB},
        {512 * kMB, true, 256 * kMB, 256 * kMB},
        {8192 * kMB, true, 4096 * kMB, 7936 * kMB},
    };
    for (const Case& c : cases) {
        // Starting at 1 shows that the function writes both results even when it answers false:
        // the 256 MB row expects zeros.
        std::uint64_t mn = 1, mx = 1;
        EXPECT_EQ(engineWorkingSetFor(c.total, mn, mx), c.locks) << c.total;
        EXPECT_EQ(mn, c.min) << c.total;
        EXPECT_EQ(mx, c.max) << c.total;
    }
}

TEST_F(EngineHeap, SmallMachineOrPagingAllowedNeverLocks)
{
    // SetUp built its heap for 512 MB, so the heap is made anew after the fake size changes.
    destroyEngineHeap();
    g_physical = 256 * kMB;
    ASSERT_EQ(createEngineHeap(), 0);
    EXPECT_FALSE(engineHeapLocksPages());
    MemoryBlock b;
    ASSERT_EQ(b.allocate(4096, false), 0);
    // Where the heap does not lock pages, lockPages still reports success. isLocked tells that
    // nothing is pinned, and g_locks that the hook was not called.
    EXPECT_TRUE(b.lockPages());
    EXPECT_FALSE(b.isLocked());
    EXPECT_EQ(g_locks, 0);
    // The block is given back before the heap it came from is destroyed.
    b.free();

    destroyEngineHeap();
    // By the working set table a machine this large would lock, so the paging switch alone is what
    // turns locking off here.
    g_physical = 4096 * kMB;
    setDisableMemoryPaging(false);
    ASSERT_EQ(createEngineHeap(), 0);
    EXPECT_FALSE(engineHeapLocksPages());
}

TEST_F(EngineHeap, AllocateReallocateFreeResults)
{
    MemoryBlock b;
    EXPECT_FALSE(b.isAllocated());
    // Reallocating an empty block is an error and does not stand in for a first allocate.
    EXPECT_EQ(b.reallocate(10, true), kMemoryNotAllocated);
    ASSERT_EQ(b.allocate(100, true), kMemoryOk);
    void* first = b.data();
    // A second allocate is refused and must leave the pointer and the size of the first one alone.
    EXPECT_EQ(b.allocate(50, true), kMemoryAlreadyAllocated);
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b.size(), 100u);
    const auto* bytes = b.as<std::uint8_t>();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], 0);

    // A non-zero fill makes the border visible: byte 99 is the last old one, byte 100 the first
    // added one.
    std::memset(b.data(), 0xAB, 100);
    ASSERT_EQ(b.reallocate(300, true), kMemoryOk);
    EXPECT_EQ(b.size(), 300u);
    EXPECT_EQ(b.as<std::uint8_t>()[99], 0xAB);
    EXPECT_EQ(b.as<std::uint8_t>()[100], 0) << "grown bytes are zero-filled";
    EXPECT_EQ(b.as<std::uint8_t>()[299], 0);

    EXPECT_EQ(engineHeapLiveBlocks(), blocksBefore + 1);
    // Size 0 frees the block and counts as success.
    ASSERT_EQ(b.reallocate(0, true), kMemoryOk);
    EXPECT_FALSE(b.isAllocated());
    EXPECT_EQ(b.size(), 0u);
    b.free(); // freeing an empty block changes nothing
}

TEST_F(EngineHeap, NonOwningBlockKeepsItsMemory)
{
    MemoryBlock owner;
    ASSERT_EQ(owner.allocate(64, true), 0);
    {
        MemoryBlock view(false);
        // takeFrom moves the memory and leaves the source empty, so for a while view is the one
        // block that holds it.
        view.takeFrom(owner);
        EXPECT_FALSE(owner.isAllocated());
        EXPECT_TRUE(view.isAllocated());
        // Handed back before view goes out of scope, so owner holds the memory again when the test
        // ends.
        owner.takeFrom(view);
    }
    EXPECT_TRUE(owner.isAllocated());
    EXPECT_EQ(owner.size(), 64u);
}

TEST_F(EngineHeap, CopyContentCopiesTheSmallerSize)
{
    MemoryBlock a, b, none;
    ASSERT_EQ(a.allocate(8, false), 0);
    ASSERT_EQ(b.allocate(4, true), 0);
    std::memcpy(a.data(), "ABCDEFGH", 8);
    // The sizes are 8 and 4, so four bytes are copied and the target keeps its size. An empty
    // block on either side makes the copy fail.
    EXPECT_TRUE(b.copyContent(a));
    EXPECT_EQ(std::memcmp(b.data(), "ABCD", 4), 0);
    EXPECT_FALSE(b.copyContent(none));
    EXPECT_FALSE(none.copyContent(a));
}

TEST_F(EngineHeap, LowMemoryWarningOncePerLoad)
{
    // g_lockError stays 0, so the refusals below count as memory shortage and lead to the warning,
    // not to the trace line.
    g_lockSucceeds = false;
    MemoryBlock a, b, c;
    ASSERT_EQ(a.allocate(1000, false), 0);
    ASSERT_EQ(b.allocate(1000, false), 0);
    ASSERT_EQ(c.allocate(1000, false), 0);
    EXPECT_FALSE(a.lockPages());
    EXPECT_FALSE(b.lockPages());
    EXPECT_TRUE(a.isAllocated()) << "a failed lock leaves the block usable";
    // Two refusals, one warning: after the first it stays silent until armLowMemoryWarning is
    // called.
    EXPECT_EQ(g_warnings, 1);
    armLowMemoryWarning(); // a new file load begins
    EXPECT_FALSE(c.lockPages());
    EXPECT_EQ(g_warnings, 2);
}

TEST_F(EngineHeap, LockedBlockStaysLockedThroughReallocate)
{
    MemoryBlock b;
    EXPECT_TRUE(b.lockPages()) << "nothing to lock is success";
    ASSERT_EQ(b.allocate(1000, false), 0);
    EXPECT_TRUE(b.lockPages());
    EXPECT_TRUE(b.isLocked());
    ASSERT_EQ(b.reallocate(5000, false), 0);
    EXPECT_TRUE(b.isLocked());
    // One call for the explicit lock and one for the memory after reallocate. The lockPages on the
    // empty block made none.
    EXPECT_EQ(g_locks, 2);
    b.free();
    EXPECT_FALSE(b.isLocked());
}

TEST_F(EngineHeap, LockingStaysWithinTheBudget)
{
    // 512 MB machine: at most 256 MB (or RLIMIT_MEMLOCK) may be pinned.
    // The budget is not asserted exactly (RLIMIT_MEMLOCK differs between
    // machines); a block larger than any budget must fail without a lock call.
    MemoryBlock huge;
    if (huge.allocate(300u * 1024u * 1024u, false) != 0)
        GTEST_SKIP() << "cannot reserve 300 MB address space";
    const int before = g_locks;
    // 300 MB is more than the 256 MB working set of the fake machine, so the heap refuses by its
    // own count before it reaches the hook.
    EXPECT_FALSE(huge.lockPages());
    EXPECT_EQ(g_locks, before);
    // Past a budget the working set sets, memory is short: the warning.
    // Past one RLIMIT_MEMLOCK sets, only the trace line (tested below).
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &lim), 0);
    // True when the process limit is the tighter bound. With a limit of 8 MB no warning is
    // expected; with no limit the 256 MB working set decides and one warning is due.
    const bool limitSetsBudget = lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 256 * kMB;
    EXPECT_EQ(g_warnings, limitSetsBudget ? 0 : 1);
}

TEST_F(EngineHeap, AlignedBlockIs64ByteAlignedAndKeepsContent)
{
    // 63 and 64 lie on either side of the alignment step, and 1 is the smallest block with
    // content.
    for (std::uint32_t size : {1u, 63u, 64u, 1000u, 65536u}) {
        AlignedMemoryBlock a;
        ASSERT_EQ(a.allocate(size, true), 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u) << size;
        EXPECT_EQ(a.size(), size);
        // The 64 spare bytes leave room to move the start of the data up to the next 64-byte
        // boundary.
        EXPECT_EQ(a.rawSize(), size + 64);
        EXPECT_GE(a.data(), a.rawData());
        auto* p = a.as<std::uint8_t>();
        // Since 7 is odd, this pattern repeats after 256 bytes and not sooner, so content shifted
        // by fewer bytes than that is noticed.
        for (std::uint32_t i = 0; i < size; ++i)
            p[i] = static_cast<std::uint8_t>(i * 7 + 1);
        // Grow through many sizes: content must survive every move of the raw start.
        std::uint32_t kept = size;
        // Despite the name, two of these steps shrink the block: a size of 64 goes to 197, 65, 33
        // and then 2577.
        for (std::uint32_t grow : {size * 3 + 5, size + 1, size / 2 + 1, size * 40 + 17}) {
            ASSERT_EQ(a.reallocate(grow, true), 0);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
            // Just the smaller of the old and the new size survives. After a shrink this equals
            // grow, and the two loops over added bytes do nothing.
            const std::uint32_t check = std::min(kept, grow);
            p = a.as<std::uint8_t>();
            for (std::uint32_t i = 0; i < check; ++i)
                ASSERT_EQ(p[i], static_cast<std::uint8_t>(i * 7 + 1))
                    << size << " -> " << grow << " at " << i;
            for (std::uint32_t i = check; i < grow; ++i)
                ASSERT_EQ(p[i], 0) << "added bytes are zero-filled";
            // Continues the pattern over the added bytes, so that the next round can check the
            // whole block.
            for (std::uint32_t i = check; i < grow; ++i)
                p[i] = static_cast<std::uint8_t>(i * 7 + 1);
            kept = grow;
        }
    }
}

TEST_F(EngineHeap, AlignedSwapAndTakeFrom)
{
    AlignedMemoryBlock a, b;
    ASSERT_EQ(a.allocate(128, true), 0);
    ASSERT_EQ(b.allocate(256, true), 0);
    void* ad = a.data();
    void* bd = b.data();
    // The pointers change places and the bytes stay where they are.
    a.swapWith(b);
    EXPECT_EQ(a.data(), bd);
    EXPECT_EQ(a.size(), 256u);
    EXPECT_EQ(b.data(), ad);
    EXPECT_EQ(b.size(), 128u);

    AlignedMemoryBlock c;
    c.takeFrom(a);
    EXPECT_EQ(c.data(), bd);
    EXPECT_EQ(c.size(), 256u);
    EXPECT_FALSE(a.isAllocated());

    std::memset(c.data(), 0x5A, 256);
    // b has 128 bytes and c has 256, so byte 127 is the last one copied.
    EXPECT_TRUE(b.copyAlignedContent(c));
    EXPECT_EQ(b.as<std::uint8_t>()[127], 0x5A);
    // With the 64 spare bytes the raw size would wrap around 32 bits to 53. The request has to
    // fail instead of returning a tiny block.
    EXPECT_EQ(a.allocate(UINT32_MAX - 10, false), kMemoryOutOfMemory);
}

namespace {

// Counts constructions and destructions of its elements.
class CountingArray : public BlockArray {
public:
    CountingArray()
        : BlockArray(sizeof(std::uint32_t))
    {
    }
    // Cleared here because destroyElement must be reached while this class still exists. In the
    // base destructor a virtual call no longer arrives at this override.
    ~CountingArray() override { clearAll(); }
    int constructed = 0;
    int destroyed = 0;
    std::uint32_t& at(std::uint32_t i) { return *static_cast<std::uint32_t*>(element(i)); }

protected:
    // The marker value tells a freshly constructed element from one that was moved or left over.
    void constructElement(void* e) override
    {
        *static_cast<std::uint32_t*>(e) = 0xC0DE;
        ++constructed;
    }
    void destroyElement(void*) noexcept override { ++destroyed; }
};

} // namespace

TEST_F(EngineHeap, BlockArrayLifecycle)
{
    CountingArray a;
    // The inherited byte-wise allocate reports success but reserves nothing; allocateCount is the
    // way to get elements.
    EXPECT_EQ(a.allocate(100, true), 0) << "raw allocate does nothing";
    EXPECT_FALSE(a.isAllocated());
    ASSERT_EQ(a.allocateCount(3), 0);
    EXPECT_EQ(a.count(), 3u);
    EXPECT_EQ(a.constructed, 3);
    a.at(0) = 10;
    a.at(1) = 11;
    a.at(2) = 12;
    // Later elements move down one place: 10, 11, 12 becomes 11, 12.
    ASSERT_EQ(a.removeAt(0), 0);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.at(0), 11u);
    EXPECT_EQ(a.at(1), 12u);
    EXPECT_EQ(a.removeAt(5), kMemoryNotAllocated);
    ASSERT_EQ(a.resize(4), 0);
    EXPECT_EQ(a.count(), 4u);
    EXPECT_EQ(a.at(1), 12u);
    EXPECT_EQ(a.at(3), 0xC0DEu);
    ASSERT_EQ(a.resize(1), 0);
    // One from removeAt and three from shrinking 4 to 1. Growing from 2 to 4 destroyed none.
    EXPECT_EQ(a.destroyed, 4);
    ASSERT_EQ(a.removeAt(0), 0);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_FALSE(a.isAllocated()) << "removing the only element frees the memory";
    ASSERT_EQ(a.resize(2), 0);
    a.resize(0);
    EXPECT_FALSE(a.isAllocated());

    PointerArray p;
    ASSERT_EQ(p.allocateCount(2), 0);
    int x = 0;
    p.at(1) = &x;
    EXPECT_EQ(p.at(0), nullptr);
    EXPECT_EQ(p.at(1), &x);
    CountingArray tooBig;
    // 0x80000000 elements of 4 bytes are 2^33 bytes, which would wrap to 0 in 32 bits, so the
    // product has to be checked.
    EXPECT_EQ(tooBig.allocateCount(0x80000000u), kMemoryOutOfMemory);
}

TEST(EngineHeapWarning, ShowsTheEngineAlertOnce)
{
    namespace ui = oslayer::ui;
    ui::headless::setEcho(false);
    ui::headless::reset();
    destroyEngineHeap();
    EngineHeapHooks hooks;
    hooks.physicalMemory = [] { return std::uint64_t(2048) * 1024 * 1024; };
    hooks.lockRange = [](void*, std::size_t) { return false; };
    hooks.unlockRange = [](void*, std::size_t) {};
    // showWarning is left at its default, so the refusals go the real way to the alert.
    setEngineHeapHooks(hooks);
    setDisableMemoryPaging(true);
    ASSERT_EQ(createEngineHeap(), 0);
    if (!engineHeapLocksPages()) {
        destroyEngineHeap();
        setEngineHeapHooks(EngineHeapHooks{});
        GTEST_SKIP() << "RLIMIT_MEMLOCK is 0 here";
    }
    MemoryBlock a, b;
    ASSERT_EQ(a.allocate(100, false), 0);
    ASSERT_EQ(b.allocate(100, false), 0);
    EXPECT_FALSE(a.lockPages());
    EXPECT_FALSE(b.lockPages());
    const auto shown = ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kLowMemoryWarningText);
    EXPECT_EQ(shown[0].buttons, ui::AlertButtons::Ok);
    EXPECT_EQ(shown[0].title, "Velmora");
    // Freed by hand, because the destructors of a and b run after destroyEngineHeap below.
    a.free();
    b.free();
    destroyEngineHeap();
    setEngineHeapHooks(EngineHeapHooks{});
}

TEST(EngineHeapWarning, RealPageLockingLocksAndUnlocks)
{
    namespace ui = oslayer::ui;
    ui::headless::setEcho(false);
    ui::headless::reset();
    destroyEngineHeap();
    setEngineHeapHooks(EngineHeapHooks{});
    setDisableMemoryPaging(true);
    ASSERT_EQ(createEngineHeap(), 0);
    {
        // The inner scope releases the block before the heap is destroyed.
        MemoryBlock b;
        ASSERT_EQ(b.allocate(8192, true), 0);
        const bool locked = b.lockPages();
        // Either the pages are resident now, or the one warning was shown.
        EXPECT_EQ(locked, b.isLocked());
        if (!locked && engineHeapLocksPages()) {
            EXPECT_EQ(ui::headless::takeShown().size(), 1u);
        }
        b.unlockPages();
        EXPECT_FALSE(b.isLocked());
    }
    destroyEngineHeap();
    ui::headless::reset();
}

namespace {

// Collects what the process writes to stderr (the debug trace) while alive.
class StderrCapture {
public:
    // Redirects descriptor 2 itself and not just the stream, so output of a child forked meanwhile
    // lands in the file too. The flush keeps earlier text out of the capture.
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = dup(2);
        dup2(fileno(m_file), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }
    // Ends the capture, then reads the file from its start. What is written to stderr afterwards
    // is no longer collected.
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(m_file);
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            out.append(buffer, n);
        return out;
    }

private:
    // Runs from text() and again from the destructor; m_saved at -1 marks it as done. The flush
    // comes before dup2 so that pending text still reaches the file.
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Why mlock refused decides what the user sees: the page-lock limit is a
// trace line (the default limit is small and refuses at every start), a
// kernel short of memory is the one warning.
TEST_F(EngineHeap, LockRefusedByTheLimitTracesAndShortageWarns)
{
    struct Case {
        int error;
        int warnings;
        bool traced;
    };
    const Case cases[] = {
        {EPERM, 0, true}, // limit 0
        {ENOMEM, 0, true}, // at the limit, pages locked elsewhere counted
        {EAGAIN, 1, false}, // the kernel is out of memory
        {0, 1, false}, // a failure without a reason counts as shortage
    };
    gpSetTraceOverride(1);
    for (const Case& c : cases) {
        // Renews both the warning and the trace line, which otherwise come once: each case makes
        // two refusals and expects a single message.
        armLowMemoryWarning();
        g_warnings = 0;
        g_lockSucceeds = false;
        g_lockError = c.error;
        MemoryBlock a, b;
        ASSERT_EQ(a.allocate(1000, false), 0);
        ASSERT_EQ(b.allocate(1000, false), 0);
        std::string trace;
        {
            StderrCapture capture;
            EXPECT_FALSE(a.lockPages());
            EXPECT_FALSE(b.lockPages());
            trace = capture.text();
        }
        EXPECT_EQ(g_warnings, c.warnings) << c.error;
        EXPECT_EQ(countOf(trace, "RLIMIT_MEMLOCK"), c.traced ? 1u : 0u) << c.error << ": " << trace;
        EXPECT_TRUE(a.isAllocated());
        // Locking works again once memory is there.
        g_lockSucceeds = true;
        EXPECT_TRUE(a.lockPages());
    }
    // Undoes the override of 1 set above, which would otherwise stay for later tests.
    gpSetTraceOverride(-1);
}

// The real limit, set in a child as `prlimit --memlock=8388608` would: a
// block past it and one the kernel refuses because pages locked elsewhere
// count too give one trace line naming the limit and no warning, on a machine
// whose working set would allow far more.
TEST(EngineHeapWarning, EightMegabyteMemlockLimitOnlyTraces)
{
    StderrCapture capture;
    // Run in a child because a lowered hard limit cannot be raised again without privilege and
    // would bind the remaining tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{8 * kMB, 8 * kMB};
        if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0)
            _exit(10);
        // The child inherits the parent's heap state, so the heap is made again under the new
        // limit. lockRange keeps its default, which makes the locking real.
        destroyEngineHeap();
        EngineHeapHooks hooks;
        hooks.physicalMemory = [] { return std::uint64_t(16384) * kMB; };
        hooks.showWarning = countWarning;
        setEngineHeapHooks(hooks);
        setDisableMemoryPaging(true);
        gpSetTraceOverride(1);
        g_warnings = 0;
        if (createEngineHeap() != 0 || !engineHeapLocksPages())
            _exit(11);
        MemoryBlock small, huge, middle;
        if (small.allocate(64 * 1024, true) != 0 || huge.allocate(16 * kMB, true) != 0
            || middle.allocate(5 * kMB, true) != 0)
            _exit(12);
        if (!small.lockPages())
            _exit(13);
        if (huge.lockPages())
            _exit(14);
        // 4 MB locked outside the heap: the heap's own count allows 5 MB
        // more, the kernel's (without CAP_IPC_LOCK) does not.
        std::vector<char> outside(4 * kMB, 1);
        mlock(outside.data(), outside.size());
        // The result is not checked, as a process with CAP_IPC_LOCK may succeed. Otherwise 64 KB +
        // 4 MB + 5 MB exceeds 8 MB, while the heap's own count of 64 KB + 5 MB does not.
        middle.lockPages();
        munlock(outside.data(), outside.size());
        // _exit skips the test framework's shutdown in the child. The exit code names the step
        // that failed, or 20 plus the number of warnings.
        _exit(g_warnings == 0 ? 0 : 20 + g_warnings);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Read after waitpid, when the child has written its last, and before the checks so that their
    // messages reach the real stderr.
    const std::string trace = capture.text();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << trace;
    EXPECT_EQ(countOf(trace, "RLIMIT_MEMLOCK of 8388608 bytes"), 1u) << trace;
    EXPECT_EQ(countOf(trace, "memory is getting low"), 0u) << trace;
}
