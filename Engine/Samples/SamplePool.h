// The engine's single owner of loaded samples.
//
// Every zone, preview and slice zone takes its SampleData from here, so a file
// that several zones use is loaded once, and a sample is freed only when no
// holder and no playing voice needs it any more.
//
// An entry is free (no record), held (a record with refCount >= 1) or
// pending-free (a record whose last holder let go while voices may still play
// it; bit 15 of useWord). A purge frees the pending-free entries that no voice
// plays; findOrLoad, retain, release(purge) and releaseAll(purge) purge.
//
// Threads: loading, purging and freeing happen on the main thread only. The
// audio thread only changes voice counts (addVoiceReference,
// removeVoiceReference) and drops preview holders with release(sample, false),
// so it never frees memory. The entries live in chunks of 256 that never move:
// growing the table adds chunks to a fixed directory, so an index the audio
// thread holds stays valid while the main thread grows the table. Counters
// are atomics; useWord changes are one 16-bit read-modify-write each, so a
// voice count change never loses a concurrent pendingFree change and back.
//
// @code
//   SamplePool pool;
//   pool.setEngineSampleRate(48000);
//   bool fresh = false;
//   SampleData* s = pool.findOrLoad(path, false, 0, 0, &fresh, true);
//   if (!s) report(pool.lastLoadResult());      // 4: no memory for the table or record
//   ...
//   pool.release(s, true);
// @endcode
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SampleData.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorvik {

/// The loader the pool calls for a new record (loadSampleFile by default).
using SampleLoadFunction
    = int (*)(SampleData& sample, const LocationPath& path, bool loadData, std::int32_t preloadStart);

/// One slot of the pool. In use exactly while `sample` is set.
struct SamplePoolEntry {
    AlignedMemoryBlock block; ///< holds the SampleData built in place
    std::atomic<SampleData*> sample{nullptr};
    std::atomic<std::int32_t> refCount{0}; ///< holders: zones, previews, slice zones
    std::atomic<std::uint16_t> useWord{0}; ///< bits 0-14 voices playing, bit 15 pendingFree
};

class SamplePool {
public:
    static constexpr std::int32_t kInitialCapacity = 256;
    static constexpr std::int32_t kChunkEntries = 256;
    /// The directory's size: 4096 chunks, 1,048,576 entries.
    static constexpr std::int32_t kMaxChunks = 4096;
    static constexpr std::uint16_t kPendingFree = 0x8000;
    static constexpr std::uint16_t kVoiceMask = 0x7FFF;

    /// maxCapacity caps the growth of the table (rounded to whole chunks;
    /// at most kMaxChunks chunks).
    explicit SamplePool(std::int32_t maxCapacity = kMaxChunks * kChunkEntries);
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;
    /// Frees every record whatever its counts.
    virtual ~SamplePool();

    /// The pooled record of path with the same streamBufferSize (and, when
    /// that is not 0, the same preloadStart), or a new one loaded now. Null on
    /// failure with lastLoadResult set: the loader's code, or 4 when the table
    /// cannot grow or the record's memory cannot be had.
    SampleData* findOrLoad(const LocationPath& path, bool storeAsFloat, std::int32_t streamBufferSize,
        std::int32_t preloadStart, bool* newlyLoaded, bool loadData);
    /// Counts the changes that can make findOrLoad answer a request
    /// differently although the record it found is still pooled: a record
    /// made (a loader may change what the record matches), freed, or given
    /// another path.
    std::uint64_t generation() const { return m_generation; }
    /// findOrLoad's answer again, without looking the path up: sample is
    /// what findOrLoad returned for the same request while generation() was
    /// `generation`. Purges as findOrLoad does, then adds a holder and
    /// returns sample; null (nothing changed but the purge) when the
    /// generation moved on since or the record's request fields changed, so
    /// the caller asks findOrLoad.
    SampleData* findAgain(SampleData* sample, std::uint64_t generation, std::int32_t streamBufferSize,
        std::int32_t preloadStart);
    /// Adds a holder to a pooled record; null when it is not (or no longer) pooled.
    SampleData* retain(SampleData* sample);
    /// The entry index of a record, -1 when absent.
    std::int32_t indexOf(const SampleData* sample) const;
    /// One holder lets go (ignored for a record that is not pooled).
    /// Audio thread: purge false only.
    void release(SampleData* sample, bool purge);
    /// Every held entry loses one holder.
    void releaseAll(bool purge);
    /// A voice starts / stops playing the record (audio thread).
    void addVoiceReference(const SampleData* sample);
    void removeVoiceReference(const SampleData* sample);
    /// Frees the pending-free entries that no voice plays.
    void purge();
    /// A caller that changed a pooled record's path (a reload from another
    /// file, a rename before saving) tells the pool, so that requests for the
    /// new path find the record.
    void reindex(const SampleData* sample);

    std::int32_t lastLoadResult() const { return m_lastLoadResult; }
    std::int32_t capacity() const { return m_capacity.load(std::memory_order_acquire); }
    std::int32_t engineSampleRate() const { return m_engineSampleRate.load(std::memory_order_relaxed); }
    void setEngineSampleRate(std::int32_t rate) { m_engineSampleRate.store(rate, std::memory_order_relaxed); }

    /// The container readers lent to every record before it loads (owned by
    /// the engine's importer and Giga reader; null until they are attached).
    void setContainerReaders(Sf2File* sf2, DlsReader* dls)
    {
        m_sf2Reader = sf2;
        m_dlsReader = dls;
    }
    Sf2File* sf2Reader() const { return m_sf2Reader; }
    DlsReader* dlsReader() const { return m_dlsReader; }
    /// Replaces the loader (null restores loadSampleFile).
    void setLoader(SampleLoadFunction loader);

    // Inspection of one entry (main thread; index must be below capacity()).
    bool inUse(std::int32_t index) const;
    std::int32_t refCount(std::int32_t index) const;
    std::uint16_t useWord(std::int32_t index) const;
    /// Entries that hold a record.
    std::int32_t usedCount() const { return m_usedCount; }

private:
    struct Chunk {
        SamplePoolEntry entries[kChunkEntries];
    };
    SamplePoolEntry* entryAt(std::int32_t index) const;
    SamplePoolEntry* entryOf(const SampleData* sample) const;
    bool grow();
    void freeEntry(std::int32_t index);
    void markPending(SamplePoolEntry& e);
    void take(SamplePoolEntry& e);
    /// The path's identity: same items, kinds, subkinds and names
    /// (case-sensitive) give the same text; equals() still decides.
    static std::string identityKey(const LocationPath& path);

    std::atomic<Chunk*> m_chunks[kMaxChunks] = {};
    std::atomic<std::int32_t> m_capacity{0};
    std::int32_t m_maxChunks;
    Sf2File* m_sf2Reader = nullptr;
    DlsReader* m_dlsReader = nullptr;
    std::atomic<std::int32_t> m_engineSampleRate{0};
    std::int32_t m_lastLoadResult = 0;
    std::uint64_t m_generation = 0;
    SampleLoadFunction m_loader;

    // Main-thread bookkeeping that keeps loading a large patch linear: the
    // records by path, the free entries as a min-heap, and the number of
    // entries that may wait for a purge.
    //
    // Pooled records by address: retain and indexOf may be handed a record
    // that was freed already, so they never read through the pointer. The
    // record's identity text lives here; the path index points at it.
    struct Indexed {
        std::int32_t index;
        std::string key;
    };
    std::unordered_map<const SampleData*, Indexed> m_byRecord;
    // The records by identity: an open-addressed table of (hash, identity,
    // entry), several entries per identity allowed. A lookup hashes the
    // request once and compares texts only where the hashes agree.
    struct PathSlot {
        std::size_t hash = 0;
        const std::string* key = nullptr; ///< null: never used or erased
        std::int32_t index = kSlotNeverUsed;
    };
    static constexpr std::int32_t kSlotNeverUsed = -1;
    static constexpr std::int32_t kSlotErased = -2;
    std::vector<PathSlot> m_byPath; ///< empty or a power of two long
    std::size_t m_pathFilled = 0; ///< slots not never-used: live and erased
    std::size_t m_pathLive = 0;
    /// Adds (key, index); key must stay where it is while indexed. Throws
    /// std::bad_alloc when the table cannot grow.
    void indexPath(const std::string& key, std::int32_t index);
    void unindexPath(const std::string& key, std::int32_t index);
    std::vector<std::int32_t> m_freeHeap;
    std::atomic<std::int32_t> m_pendingCount{0};
    std::int32_t m_usedCount = 0;
};

} // namespace zorvik
