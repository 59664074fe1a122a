// Memory blocks on the engine's private heap.
//
// Every block of sample data, voice buffer and DSP table is a MemoryBlock taken
// from the engine heap, so that it can be locked in physical memory when the
// switch disableMemoryPaging is on: the audio thread then never waits for the
// pager.
//
//   createEngineHeap()            application start-up, before any engine object
//   MemoryBlock b;                empty
//   b.allocate(bytes, zeroFill)   0 ok, 1 out of memory, 2 already allocated, 4 no heap
//   b.lockPages()                 right after allocating memory the audio thread reads
//   ... b.data(), b.size() ...
//   b.free()                      or the destructor
//   destroyEngineHeap()           shut-down, after every block is freed
//
// The heap is malloc-backed and counts its live blocks. Page locking uses mlock
// within RLIMIT_MEMLOCK. A lock the limit refuses (past the budget it sets, or
// mlock's EPERM/ENOMEM) leaves the block pageable and writes one trace line
// naming the limit; the first lock that fails for want of memory (past the
// machine's working set, or EAGAIN) after the heap was created (or after a
// file load began, see armLowMemoryWarning) shows the low-memory warning once.
//
// Threads: blocks are allocated, resized, locked and freed on the main thread
// (loading, editing), never on the audio thread. data() and size() of a block
// that is not being changed may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik {

/// Result codes of the block operations.
enum MemoryResult : int {
    kMemoryOk = 0,
    kMemoryOutOfMemory = 1,
    kMemoryAlreadyAllocated = 2,
    kMemoryNotAllocated = 3,
    kMemoryNoHeap = 4,
};

// ---------------------------------------------------------------------------
// The private heap (process-wide).

/// 0 created, 5 a heap exists already, 6 the heap could not be created.
/// Arms the low-memory warning in every case.
int createEngineHeap();
/// 0 destroyed, 4 there is no heap. Every block should have been freed before;
/// blocks still alive are counted (engineHeapLiveBlocks) and left untouched.
int destroyEngineHeap();
bool engineHeapExists();
/// Number of blocks currently allocated on the heap and their bytes.
std::size_t engineHeapLiveBlocks();
std::size_t engineHeapLiveBytes();
/// Blocks the calling thread has taken from the heap (allocations and
/// resizes) since it started; a real-time path shows that it takes none.
std::uint64_t engineHeapBlocksTakenOnThisThread() noexcept;
/// True when the heap decided at creation that blocks are to be locked.
bool engineHeapLocksPages();

/// The switch disableMemoryPaging (true at start); read when the heap is created.
void setDisableMemoryPaging(bool on);
bool disableMemoryPaging();

/// Re-arms the one low-memory warning and the one page-lock-limit trace line;
/// the engine's file loader calls it at the start of every load so that each
/// shows at most once per load.
void armLowMemoryWarning();

/// The working-set decision for a machine with the given physical memory:
/// false when memory is at most 256 MB (no locking); otherwise the minimum and
/// maximum bytes to keep resident.
bool engineWorkingSetFor(std::uint64_t physicalBytes, std::uint64_t& minimum, std::uint64_t& maximum);

/// Test seams: replace the physical-memory query, the page-lock call (return
/// true on success; on failure errno tells why, as for mlock) and the warning
/// display. Null restores the default.
struct EngineHeapHooks {
    std::uint64_t (*physicalMemory)() = nullptr;
    bool (*lockRange)(void* data, std::size_t bytes) = nullptr;
    void (*unlockRange)(void* data, std::size_t bytes) = nullptr;
    void (*showWarning)() = nullptr;
};
void setEngineHeapHooks(const EngineHeapHooks& hooks);

/// The text of the low-memory warning.
extern const char* const kLowMemoryWarningText;

// ---------------------------------------------------------------------------

class MemoryBlock {
public:
    explicit MemoryBlock(bool owning = true) noexcept
        : m_owning(owning)
    {
    }
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;
    virtual ~MemoryBlock();

    /// Forgets the memory without freeing it (used when it was handed on).
    virtual void clear() noexcept;
    virtual bool isAllocated() const noexcept { return m_data != nullptr; }
    virtual void* data() const noexcept { return m_data; }
    virtual void* rawData() const noexcept { return m_data; }
    virtual std::uint32_t size() const noexcept { return m_size; }
    virtual std::uint32_t rawSize() const noexcept { return m_size; }
    /// 0 ok, 1 out of memory, 2 already allocated, 4 no heap. Does not lock.
    virtual int allocate(std::uint32_t size, bool zeroFill);
    /// 0 ok (size 0 frees), 1 out of memory (old memory kept, now unlocked),
    /// 3 not allocated, 4 no heap. A locked block is locked again afterwards.
    virtual int reallocate(std::uint32_t size, bool zeroFill);
    /// Unlocks and frees; a block without memory is left unchanged.
    virtual void free() noexcept;
    /// Frees own memory, takes over the other's, then clears the other.
    virtual void takeFrom(MemoryBlock& other) noexcept;
    /// Copies min(own size, other's size) bytes; false when either holds no memory.
    virtual bool copyContent(const MemoryBlock& other) noexcept;

    /// Locks the pages when the heap locks pages; true when locked or nothing
    /// to lock, false when locking failed (the block stays usable).
    bool lockPages();
    void unlockPages() noexcept;
    bool isLocked() const noexcept { return m_locked; }
    bool isOwning() const noexcept { return m_owning; }

    template <typename T> T* as() const noexcept { return static_cast<T*>(data()); }

protected:
    bool m_locked = false;
    void* m_data = nullptr;
    std::uint32_t m_size = 0;
    bool m_owning = true;
};

/// A block whose usable start lies on a 64-byte boundary (64 extra bytes are
/// reserved in front of it). The base of the typed buffers of DSP code.
class AlignedMemoryBlock : public MemoryBlock {
public:
    static constexpr std::uint16_t kAlignment = 64;

    explicit AlignedMemoryBlock(bool owning = true) noexcept
        : MemoryBlock(owning)
    {
    }
    ~AlignedMemoryBlock() override;

    void clear() noexcept override;
    bool isAllocated() const noexcept override { return m_usable != nullptr; }
    void* data() const noexcept override { return m_usable; }
    void* rawData() const noexcept override { return m_data; }
    std::uint32_t size() const noexcept override { return m_usableSize; }
    std::uint32_t rawSize() const noexcept override { return m_size; }
    int allocate(std::uint32_t size, bool zeroFill) override;
    /// Keeps the first min(old, new) usable bytes at the (new) usable start.
    int reallocate(std::uint32_t size, bool zeroFill) override;
    void free() noexcept override;
    void takeFrom(MemoryBlock& other) noexcept override;
    bool copyContent(const MemoryBlock& other) noexcept override;
    /// Usable start to usable start, min of the two usable sizes.
    virtual bool copyAlignedContent(const AlignedMemoryBlock& other) noexcept;

    /// Exchanges the memory of two aligned blocks (not their lock state owners'
    /// flags: each block keeps its own locked flag with its memory).
    void swap(AlignedMemoryBlock& other) noexcept;
    void swapWith(AlignedMemoryBlock& other) noexcept { swap(other); }

private:
    void* m_usable = nullptr;
    std::uint32_t m_usableSize = 0;
};

// ---------------------------------------------------------------------------

/// A block holding an array of fixed-size elements. Sized only through
/// allocateCount, removeAt, resize and clearAll (the raw allocate and
/// reallocate do nothing and return 0). Subclasses construct and destroy the
/// elements.
class BlockArray : public MemoryBlock {
public:
    explicit BlockArray(std::uint32_t elementSize) noexcept
        : m_elementSize(elementSize ? elementSize : 1)
    {
    }
    ~BlockArray() override;

    int allocate(std::uint32_t, bool) override { return kMemoryOk; }
    int reallocate(std::uint32_t, bool) override { return kMemoryOk; }

    std::uint32_t elementSize() const noexcept { return m_elementSize; }
    virtual std::uint32_t count() const noexcept { return size() / m_elementSize; }
    /// Address of element i (no bounds check).
    virtual void* element(std::uint32_t i) const noexcept
    {
        return static_cast<char*>(data()) + static_cast<std::size_t>(i) * m_elementSize;
    }
    /// Allocates n zero-filled elements and constructs each; 1 also when
    /// n × element size does not fit 32 bits.
    virtual int allocateCount(std::uint32_t n);
    /// Destroys element i, moves the later ones down and shrinks by one; the
    /// memory is freed when none remain. Out-of-range i does nothing (3).
    virtual int removeAt(std::uint32_t i);
    virtual int resize(std::uint32_t n);
    /// Destroys every element and frees the memory.
    virtual void clearAll();

protected:
    virtual void constructElement(void*) { }
    virtual void destroyElement(void*) noexcept { }

private:
    int rawReallocate(std::uint32_t n, bool zeroFill);
    std::uint32_t m_elementSize;
};

/// An array of non-owned pointers.
class PointerArray : public BlockArray {
public:
    PointerArray() noexcept
        : BlockArray(sizeof(void*))
    {
    }
    ~PointerArray() override { clearAll(); }
    void*& at(std::uint32_t i) const noexcept { return *static_cast<void**>(element(i)); }
};

/// An array of bytes, used as scratch buffers.
class ByteArray : public BlockArray {
public:
    ByteArray() noexcept
        : BlockArray(1)
    {
    }
    ~ByteArray() override { clearAll(); }
    std::uint8_t* bytes() const noexcept { return static_cast<std::uint8_t*>(data()); }
};

} // namespace zorvik
