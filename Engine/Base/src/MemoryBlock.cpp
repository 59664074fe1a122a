/*
 * Hands out heap memory as plain blocks, aligned blocks and element arrays, and keeps process-wide
 * counters and a budget for pinning pages in RAM. Allocation and resizing are refused until
 * createEngineHeap has run, and that call also decides whether pages get locked at all.
 * MemoryBlock does the raw work; AlignedMemoryBlock asks it for some extra bytes and uses an
 * address inside them, while BlockArray adds construction and destruction of elements around it.
 * Freeing does not ask whether the heap exists, so a block may outlive destroyEngineHeap.
 */
#include "Engine/Base/MemoryBlock.h"

#include "Engine/Base/AlertBox.h"
#include "gp/Assert.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zorvik {

const char* const kLowMemoryWarningText
    = "WARNING: memory is getting low.\nThis may cause dropouts or other artefacts!";

namespace {

// Heap state. Blocks are changed on the main thread only, but the counters are
// atomics so that a diagnostic read from another thread is well defined.
struct HeapState {
    bool exists = false;
    bool lockPages = false;
    // True while the message may still appear. Giving it clears the flag, and createEngineHeap or
    // armLowMemoryWarning sets it again; traceLimitOnce works the same way for the trace line.
    bool warnOnce = true;
    bool traceLimitOnce = true;
    bool disableMemoryPaging = true;
    std::uint64_t lockBudget = 0; // bytes that may be locked in all
    // RLIMIT_MEMLOCK's soft limit when it, not the working set, sets the
    // budget; 0 when the working set does.
    std::uint64_t lockLimit = 0;
    std::atomic<std::size_t> liveBlocks{0};
    std::atomic<std::size_t> liveBytes{0};
    // Counted in whole pages per block, so two locked blocks that share a page count that page
    // twice.
    std::uint64_t lockedBytes = 0;
    // An unset hook means that the system function, or the built-in alert, is used instead.
    EngineHeapHooks hooks;
};

// The state is built on first use, so static objects in other files may call in here during
// start-up, whatever the order of initialisation.
HeapState& heap()
{
    static HeapState state;
    return state;
}

constexpr std::uint64_t kMB = 1024ull * 1024ull;

std::uint64_t systemPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // A failed query gives 0, which engineWorkingSetFor treats as too little memory, so locking
    // stays off.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool systemLock(void* data, std::size_t bytes)
{
    return mlock(data, bytes) == 0;
}

void systemUnlock(void* data, std::size_t bytes)
{
    munlock(data, bytes);
}

// The page-lock limit refused a lock: the block stays pageable, which costs
// nothing until memory is really short, so this is a trace line and not the
// low-memory alert (the default 8 MB limit would show that at every start).
void traceLockLimit(std::uint64_t bytes, std::uint64_t budgetLimit, int error)
{
    HeapState& h = heap();
    if (!h.traceLimitOnce)
        return;
    h.traceLimitOnce = false;
    // An error of 0 means the budget refused and the kernel was not the cause, so the limit that
    // set the budget is reported. Otherwise the limit now in force is read afresh.
    std::uint64_t limit = budgetLimit;
    rlimit lim{};
    if (error != 0 && getrlimit(RLIMIT_MEMLOCK, &lim) == 0)
        limit = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
    const char* why = error == EPERM ? "EPERM" : error == ENOMEM ? "ENOMEM" : "budget";
    gpDebugPrint("engine heap: RLIMIT_MEMLOCK of %llu bytes refused locking %llu bytes (%s); "
                 "blocks past it stay pageable\n",
        static_cast<unsigned long long>(limit), static_cast<unsigned long long>(bytes), why);
}

void showLowMemoryWarning()
{
    AlertBox box;
    AlertBox::show(box, String(kLowMemoryWarningText), AlertBox::kOkInformation);
}

// Bytes of whole pages a lock of [data, data + bytes) pins.
std::uint64_t pagesSpanned(const void* data, std::size_t bytes)
{
    // The lower bound of 1 keeps a failed sysconf, which returns -1, from reaching the divisions
    // below.
    static const std::uint64_t page = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_PAGE_SIZE)));
    // The start is rounded down and the end up. With 4096-byte pages, 100 bytes at address 4090
    // run from 0 to 8192 and so pin two pages.
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const std::uint64_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) / page * page;
    return end - start;
}

// Counts attempts, failed ones and reallocations included, and does not go down when memory is
// freed.
thread_local std::uint64_t t_blocksTaken = 0;

void* heapAllocate(std::uint32_t size, bool zeroFill)
{
    ++t_blocksTaken;
    // A request for 0 bytes takes one, so that a null result can only mean failure. The byte
    // counter still adds 0.
    const std::size_t n = size == 0 ? 1 : size;
    void* p = zeroFill ? std::calloc(n, 1) : std::malloc(n);
    if (p) {
        heap().liveBlocks.fetch_add(1, std::memory_order_relaxed);
        heap().liveBytes.fetch_add(size, std::memory_order_relaxed);
    }
    return p;
}

void* heapReallocate(void* p, std::uint32_t oldSize, std::uint32_t size, bool zeroFill)
{
    ++t_blocksTaken;
    void* q = std::realloc(p, size == 0 ? 1 : size);
    // A failed realloc leaves the old memory valid, and the counters have not been touched, so the
    // caller simply keeps its block.
    if (!q)
        return nullptr;
    // Only the bytes past the old size are cleared; the kept content must survive.
    if (zeroFill && size > oldSize)
        std::memset(static_cast<char*>(q) + oldSize, 0, size - oldSize);
    heap().liveBytes.fetch_add(size, std::memory_order_relaxed);
    heap().liveBytes.fetch_sub(oldSize, std::memory_order_relaxed);
    return q;
}

// The size must be the one the block was last counted with, or the byte counter drifts.
void heapFree(void* p, std::uint32_t size) noexcept
{
    std::free(p);
    heap().liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    heap().liveBytes.fetch_sub(size, std::memory_order_relaxed);
}

} // namespace

// Leaves 128 MB to the rest of the system up to a total of 384 MB, and 256 MB above that; at 256
// MB or less nothing is to be locked. A total of 1024 MB gives a maximum of 768 and a minimum of
// 512. The cap on the minimum matters between 384 and 512 MB: a total of 400 gives 144 for both.
bool engineWorkingSetFor(std::uint64_t total, std::uint64_t& minimum, std::uint64_t& maximum)
{
    minimum = maximum = 0;
    if (total <= 256 * kMB)
        return false;
    maximum = total <= 384 * kMB ? total - 128 * kMB : total - 256 * kMB;
    minimum = std::min(total / 2, maximum);
    return true;
}

int createEngineHeap()
{
    HeapState& h = heap();
    // Both messages are armed again even when the heap already exists and the call returns 5.
    h.warnOnce = true;
    h.traceLimitOnce = true;
    if (h.exists)
        return 5;
    h.exists = true;
    h.lockPages = false;
    h.lockBudget = 0;
    h.lockLimit = 0;
    h.lockedBytes = 0;
    // Running without page locking is still a success, here and in the exit for small machines
    // below.
    if (!h.disableMemoryPaging)
        return 0;
    const std::uint64_t total = h.hooks.physicalMemory ? h.hooks.physicalMemory() : systemPhysicalMemory();
    std::uint64_t minimum = 0, maximum = 0;
    if (!engineWorkingSetFor(total, minimum, maximum))
        return 0;
    // The resident set we may pin is bounded by RLIMIT_MEMLOCK: raise the soft
    // limit towards the wanted maximum as far as the hard limit allows.
    std::uint64_t budget = maximum;
    rlimit lim{};
    if (getrlimit(RLIMIT_MEMLOCK, &lim) == 0) {
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < maximum) {
            rlimit raised = lim;
            raised.rlim_cur
                = lim.rlim_max == RLIM_INFINITY ? maximum : std::min<rlim_t>(lim.rlim_max, maximum);
            // When raising fails, lim keeps the old soft limit and the budget is taken from that.
            if (setrlimit(RLIMIT_MEMLOCK, &raised) == 0)
                lim = raised;
        }
        // With a wanted maximum of 768 MB and a hard limit of 64 MB, the soft limit can reach 64
        // MB, so both budget and lockLimit become 64 MB. A lockLimit other than 0 later tells
        // lockPages that a refusal comes from the limit.
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < budget) {
            budget = lim.rlim_cur;
            h.lockLimit = budget;
        }
    }
    h.lockBudget = budget;
    // A soft limit of 0 switches locking off here, so that no lock is even tried.
    h.lockPages = budget > 0;
    return 0;
}

// Returns 4 when there is no heap. Live blocks and their counters are left alone; only new
// allocations and resizing are refused from here on.
int destroyEngineHeap()
{
    HeapState& h = heap();
    if (!h.exists)
        return 4;
    h.exists = false;
    h.lockPages = false;
    h.lockBudget = 0;
    return 0;
}

bool engineHeapExists()
{
    return heap().exists;
}

std::size_t engineHeapLiveBlocks()
{
    return heap().liveBlocks.load(std::memory_order_relaxed);
}

std::size_t engineHeapLiveBytes()
{
    return heap().liveBytes.load(std::memory_order_relaxed);
}

std::uint64_t engineHeapBlocksTakenOnThisThread() noexcept
{
    return t_blocksTaken;
}

bool engineHeapLocksPages()
{
    return heap().lockPages;
}

// Read only by createEngineHeap, so a change has no effect on a heap that already exists.
void setDisableMemoryPaging(bool on)
{
    heap().disableMemoryPaging = on;
}

bool disableMemoryPaging()
{
    return heap().disableMemoryPaging;
}

void armLowMemoryWarning()
{
    heap().warnOnce = true;
    heap().traceLimitOnce = true;
}

// The physicalMemory hook is consulted only in createEngineHeap, so it has to be set before that
// call.
void setEngineHeapHooks(const EngineHeapHooks& hooks)
{
    heap().hooks = hooks;
}

// ---------------------------------------------------------------------------

MemoryBlock::~MemoryBlock()
{
    // When the destructor of AlignedMemoryBlock has already freed the memory, m_data is null and
    // this call does nothing.
    if (m_owning)
        MemoryBlock::free();
}

// Forgets the memory without releasing it. This is meant for a block whose memory has passed to
// another owner, as in takeFrom; anywhere else the memory would leak.
void MemoryBlock::clear() noexcept
{
    m_data = nullptr;
    m_size = 0;
    m_locked = false;
}

int MemoryBlock::allocate(std::uint32_t size, bool zeroFill)
{
    if (m_data)
        return kMemoryAlreadyAllocated;
    if (!heap().exists)
        return kMemoryNoHeap;
    void* p = heapAllocate(size, zeroFill);
    if (!p)
        return kMemoryOutOfMemory;
    m_data = p;
    m_size = size;
    return kMemoryOk;
}

// Resizes a block that already exists; a size of 0 frees it and succeeds. On failure the old data
// and size stay in place, but the pages are no longer locked.
int MemoryBlock::reallocate(std::uint32_t size, bool zeroFill)
{
    if (!m_data)
        return kMemoryNotAllocated;
    if (size == 0) {
        MemoryBlock::free();
        return kMemoryOk;
    }
    const bool wasLocked = m_locked;
    // Unlocking comes before the resize because it needs the address and size that were locked,
    // and realloc may change both.
    unlockPages();
    if (!heap().exists)
        return kMemoryNoHeap;
    void* p = heapReallocate(m_data, m_size, size, zeroFill);
    if (!p)
        return kMemoryOutOfMemory;
    m_data = p;
    m_size = size;
    if (wasLocked)
        lockPages();
    return kMemoryOk;
}

void MemoryBlock::free() noexcept
{
    if (!m_data)
        return;
    // The pages have to be unlocked while the memory still belongs to the process.
    unlockPages();
    heapFree(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

// Releases the memory held so far, then takes over the other block's memory together with its
// locked state. The other block is cleared and not freed, so the memory has one owner.
void MemoryBlock::takeFrom(MemoryBlock& other) noexcept
{
    if (&other == this)
        return;
    free();
    m_data = other.rawData();
    m_size = other.rawSize();
    m_locked = other.m_locked;
    other.clear();
}

// Copies as much as the smaller block holds and still returns true when that cuts the content. The
// ranges may overlap.
bool MemoryBlock::copyContent(const MemoryBlock& other) noexcept
{
    if (!isAllocated() || !other.isAllocated())
        return false;
    std::memmove(data(), other.data(), std::min(size(), other.size()));
    return true;
}

// Returns true also when there is no memory or locking is switched off, so true does not prove
// that the pages are pinned. False means that a lock was wanted and refused.
bool MemoryBlock::lockPages()
{
    HeapState& h = heap();
    if (!m_data || !h.lockPages)
        return true;
    if (m_locked)
        return true;
    const std::uint64_t pinned = pagesSpanned(m_data, m_size);
    bool ok = false;
    bool atLimit = false;
    int error = 0;
    if (h.lockedBytes + pinned <= h.lockBudget) {
        // Cleared first because a hook may fail without setting errno. The error then stays 0 and
        // the refusal counts as a real shortage, not as the limit.
        errno = 0;
        ok = h.hooks.lockRange ? h.hooks.lockRange(m_data, m_size) : systemLock(m_data, m_size);
        error = ok ? 0 : errno;
        // EPERM: the limit is 0; ENOMEM: the limit counts pages locked
        // elsewhere in the process too. EAGAIN is the kernel out of memory.
        atLimit = error == EPERM || error == ENOMEM;
    } else {
        // Past the budget: the limit's doing when the limit set it, a real
        // shortage when the machine's working set did.
        atLimit = h.lockLimit != 0;
    }
    m_locked = ok;
    if (ok) {
        h.lockedBytes += pinned;
    } else if (atLimit) {
        traceLockLimit(pinned, h.lockLimit, error);
    } else if (h.warnOnce) {
        // Cleared before the message is shown, so a lock that fails while it is up does not bring
        // a second one.
        h.warnOnce = false;
        if (h.hooks.showWarning)
            h.hooks.showWarning();
        else
            showLowMemoryWarning();
    }
    return m_locked;
}

void MemoryBlock::unlockPages() noexcept
{
    if (!m_locked)
        return;
    HeapState& h = heap();
    if (h.hooks.unlockRange)
        h.hooks.unlockRange(m_data, m_size);
    else
        systemUnlock(m_data, m_size);
    // Must see the same address and size as when locking, or another number of pages would be
    // given back.
    const std::uint64_t pinned = pagesSpanned(m_data, m_size);
    // createEngineHeap sets the counter to 0 even if older blocks are still locked, so the
    // subtraction is kept from wrapping below zero.
    h.lockedBytes = h.lockedBytes >= pinned ? h.lockedBytes - pinned : 0;
    m_locked = false;
}

// ---------------------------------------------------------------------------

namespace {

// Rounds up to the next multiple and keeps an address that is already one. With an alignment of
// 16, 0x1009 becomes 0x1010.
void* alignUp(void* p)
{
    const std::uintptr_t a = AlignedMemoryBlock::kAlignment;
    return reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(p) + a - 1) / a * a);
}

} // namespace

AlignedMemoryBlock::~AlignedMemoryBlock()
{
    if (m_owning)
        AlignedMemoryBlock::free();
}

void AlignedMemoryBlock::clear() noexcept
{
    MemoryBlock::clear();
    m_usable = nullptr;
    m_usableSize = 0;
}

int AlignedMemoryBlock::allocate(std::uint32_t size, bool zeroFill)
{
    if (m_usable || m_data)
        return kMemoryAlreadyAllocated;
    // Guards the sum below, which would otherwise wrap in 32 bits and reserve far too little.
    if (size > UINT32_MAX - kAlignment)
        return heap().exists ? kMemoryOutOfMemory : kMemoryNoHeap;
    // Rounding up skips at most kAlignment - 1 bytes, so size bytes always fit behind the
    // boundary.
    const int r = MemoryBlock::allocate(size + kAlignment, zeroFill);
    if (r != kMemoryOk)
        return r;
    m_usable = alignUp(m_data);
    m_usableSize = size;
    return kMemoryOk;
}

int AlignedMemoryBlock::reallocate(std::uint32_t size, bool zeroFill)
{
    if (!m_usable)
        return kMemoryNotAllocated;
    if (size == 0) {
        free();
        return kMemoryOk;
    }
    if (size > UINT32_MAX - kAlignment)
        return heap().exists ? kMemoryOutOfMemory : kMemoryNoHeap;
    // Taken before the resize, since the old addresses mean nothing once realloc has moved the
    // memory.
    const std::size_t oldOffset = static_cast<char*>(m_usable) - static_cast<char*>(m_data);
    const std::uint32_t oldUsable = m_usableSize;
    // Zero filling is switched off here because the new bytes start at the aligned boundary, which
    // is known only afterwards; they are cleared further down.
    const int r = MemoryBlock::reallocate(size + kAlignment, false);
    if (r != kMemoryOk)
        return r;
    char* raw = static_cast<char*>(m_data);
    char* usable = static_cast<char*>(alignUp(raw));
    const std::uint32_t keep = std::min(oldUsable, size);
    // realloc kept the bytes at their old offset from the raw start; move them
    // when the new raw start puts the boundary elsewhere.
    if (usable != raw + oldOffset)
        std::memmove(usable, raw + oldOffset, keep);
    if (zeroFill && size > keep)
        std::memset(usable + keep, 0, size - keep);
    m_usable = usable;
    m_usableSize = size;
    return kMemoryOk;
}

void AlignedMemoryBlock::free() noexcept
{
    m_usable = nullptr;
    m_usableSize = 0;
    MemoryBlock::free();
}

void AlignedMemoryBlock::takeFrom(MemoryBlock& other) noexcept
{
    if (&other == this)
        return;
    free();
    m_data = other.rawData();
    m_size = other.rawSize();
    // The address is taken as it stands, without rounding up, and has to be read before other is
    // cleared.
    m_usable = other.data();
    m_usableSize = other.size();
    m_locked = other.isLocked();
    other.clear();
}

bool AlignedMemoryBlock::copyContent(const MemoryBlock& other) noexcept
{
    if (!m_usable || !other.isAllocated())
        return false;
    std::memmove(m_usable, other.data(), std::min(m_usableSize, other.size()));
    return true;
}

bool AlignedMemoryBlock::copyAlignedContent(const AlignedMemoryBlock& other) noexcept
{
    if (!m_usable || !other.m_usable)
        return false;
    std::memmove(m_usable, other.m_usable, std::min(m_usableSize, other.m_usableSize));
    return true;
}

// Exchanges the memory without copying content. The m_owning flag is not exchanged, so each object
// keeps its own.
void AlignedMemoryBlock::swap(AlignedMemoryBlock& other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_usable, other.m_usable);
    std::swap(m_usableSize, other.m_usableSize);
    // The locked state belongs to the memory, so it travels with it.
    std::swap(m_locked, other.m_locked);
}

// ---------------------------------------------------------------------------

BlockArray::~BlockArray()
{
    // Subclasses with elements to destroy call clearAll() in their own
    // destructor; here only the memory is released.
}

// Changes only the memory; constructing and destroying elements is up to the callers. The size is
// computed in 64 bits because 70000 elements of 70000 bytes already exceed what 32 bits can hold.
int BlockArray::rawReallocate(std::uint32_t n, bool zeroFill)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * m_elementSize;
    if (bytes > UINT32_MAX)
        return kMemoryOutOfMemory;
    if (!isAllocated())
        return MemoryBlock::allocate(static_cast<std::uint32_t>(bytes), zeroFill);
    return MemoryBlock::reallocate(static_cast<std::uint32_t>(bytes), zeroFill);
}

int BlockArray::allocateCount(std::uint32_t n)
{
    if (isAllocated())
        return kMemoryAlreadyAllocated;
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * m_elementSize;
    if (bytes > UINT32_MAX)
        return heap().exists ? kMemoryOutOfMemory : kMemoryNoHeap;
    // The memory is zeroed first, so constructElement finds cleared bytes.
    const int r = MemoryBlock::allocate(static_cast<std::uint32_t>(bytes), true);
    if (r != kMemoryOk)
        return r;
    for (std::uint32_t i = 0; i < n; ++i)
        constructElement(element(i));
    return kMemoryOk;
}

// An index past the end, which includes any index into an empty array, returns
// kMemoryNotAllocated.
int BlockArray::removeAt(std::uint32_t i)
{
    const std::uint32_t n = count();
    if (i >= n)
        return kMemoryNotAllocated;
    destroyElement(element(i));
    char* base = static_cast<char*>(data());
    // The later elements move down as raw bytes, with no constructor or destructor run for them,
    // so an element must not depend on its own address. With 5 elements and i = 1, three are
    // moved.
    std::memmove(base + static_cast<std::size_t>(i) * m_elementSize,
        base + static_cast<std::size_t>(i + 1) * m_elementSize,
        static_cast<std::size_t>(n - 1 - i) * m_elementSize);
    if (n == 1) {
        MemoryBlock::free();
        return kMemoryOk;
    }
    return rawReallocate(n - 1, true);
}

// Shrinking destroys the surplus elements while their memory still exists; growing constructs the
// new ones once the memory is there. When growing fails, the existing elements are kept.
int BlockArray::resize(std::uint32_t n)
{
    const std::uint32_t have = count();
    if (n == have && isAllocated())
        return kMemoryOk;
    if (!isAllocated())
        return n == 0 ? kMemoryOk : allocateCount(n);
    if (n == 0) {
        clearAll();
        return kMemoryOk;
    }
    if (n < have) {
        for (std::uint32_t i = n; i < have; ++i)
            destroyElement(element(i));
        return rawReallocate(n, true);
    }
    const int r = rawReallocate(n, true);
    if (r != kMemoryOk)
        return r;
    for (std::uint32_t i = have; i < n; ++i)
        constructElement(element(i));
    return kMemoryOk;
}

void BlockArray::clearAll()
{
    // The count is taken up front, since the elements must be destroyed before their memory goes.
    const std::uint32_t n = count();
    for (std::uint32_t i = 0; i < n; ++i)
        destroyElement(element(i));
    MemoryBlock::free();
}

} // namespace zorvik
