/*
 * Keeps loaded samples in numbered entries, so that requests for the same path and stream settings
 * share one record instead of loading it again. findOrLoad searches a hash table of path texts
 * and, on a miss, takes the lowest free index, builds the record in that entry's memory and runs
 * the loader. Dropping the last reference only marks an entry as pending; a later purge frees it
 * once no voice holds it either. The entries, the free heap, m_byRecord, m_byPath and the counters
 * describe the same records and have to change together. m_generation lets findAgain tell whether
 * an earlier result still stands.
 */
#include "Engine/Samples/SamplePool.h"

#include "Engine/Samples/SampleFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

namespace zorvik {

namespace {

constexpr int kNoMemory = 4;

// Rounds up to whole chunks, in 64 bits so that a capacity near the 32-bit limit does not overflow
// in the addition. Zero or a negative capacity still yields one chunk.
std::int32_t chunksFor(std::int32_t maxCapacity)
{
    std::int64_t chunks = (static_cast<std::int64_t>(maxCapacity) + SamplePool::kChunkEntries - 1)
        / SamplePool::kChunkEntries;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(chunks, 1, SamplePool::kMaxChunks));
}

} // namespace

SamplePool::SamplePool(std::int32_t maxCapacity)
    : m_maxChunks(chunksFor(maxCapacity))
    , m_loader(&loadSampleFile)
{
    // The first 256 entries; the heap of free entries starts full.
    m_freeHeap.reserve(kInitialCapacity);
    if (grow())
        return;
    // Without memory for the first chunk the pool stays empty; findOrLoad
    // then tries to grow again and reports 4.
}

SamplePool::~SamplePool()
{
    // The records were built with placement new inside the entries' blocks, so freeEntry has to
    // run their destructors before the chunks go. The second loop covers every chunk slot, because
    // a failed grow() can leave chunks beyond capacity().
    const std::int32_t n = capacity();
    for (std::int32_t i = 0; i < n; ++i)
        freeEntry(i);
    for (auto& c : m_chunks)
        delete c.load(std::memory_order_relaxed);
}

void SamplePool::setLoader(SampleLoadFunction loader)
{
    // A null loader restores the default, which is why findOrLoad can call m_loader without a
    // check.
    m_loader = loader ? loader : &loadSampleFile;
}

SamplePoolEntry* SamplePool::entryAt(std::int32_t index) const
{
    if (index < 0 || index >= capacity())
        return nullptr;
    Chunk* c = m_chunks[index / kChunkEntries].load(std::memory_order_acquire);
    return c ? &c->entries[index % kChunkEntries] : nullptr;
}

// Reads poolIndex through the pointer, so a non-null sample must still be readable memory. The
// comparison with the entry's own pointer then rejects a record that is not the one pooled at that
// index.
SamplePoolEntry* SamplePool::entryOf(const SampleData* sample) const
{
    if (!sample)
        return nullptr;
    SamplePoolEntry* e = entryAt(sample->poolIndex);
    if (!e || e->sample.load(std::memory_order_acquire) != sample)
        return nullptr;
    return e;
}

bool SamplePool::grow()
{
    // Doubling by whole chunks: the existing chunks stay where they are.
    const std::int32_t oldCap = capacity();
    const std::int32_t oldChunks = oldCap / kChunkEntries;
    const std::int32_t newChunks = oldCap == 0 ? kInitialCapacity / kChunkEntries : oldChunks * 2;
    // Growth is all or nothing: with 2 chunks in place and a limit of 3, doubling would need 4, so
    // the pool stays at 2.
    if (newChunks > m_maxChunks)
        return false;
    for (std::int32_t c = oldChunks; c < newChunks; ++c) {
        // Already there from an earlier attempt that failed further on.
        if (m_chunks[c].load(std::memory_order_relaxed))
            continue;
        Chunk* chunk = new (std::nothrow) Chunk;
        if (!chunk)
            return false; // chunks made so far are kept for the next attempt
        m_chunks[c].store(chunk, std::memory_order_release);
    }
    try {
        // Room for every index is reserved up front, so the push_back calls here, in freeEntry and
        // when findOrLoad gives an index back never have to allocate.
        m_freeHeap.reserve(static_cast<std::size_t>(newChunks) * kChunkEntries);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::int32_t i = oldCap; i < newChunks * kChunkEntries; ++i) {
        m_freeHeap.push_back(i);
        std::push_heap(m_freeHeap.begin(), m_freeHeap.end(), std::greater<>());
    }
    // Published last, so that an index below capacity() always has its chunk behind it; purge and
    // releaseAll use entryAt's result without a null check.
    m_capacity.store(newChunks * kChunkEntries, std::memory_order_release);
    return true;
}

namespace {

// Per item: kind and subkind as decimal numbers (11 characters at most),
// two ':' and the closing '\0' around the name.
constexpr std::size_t kItemHead = 11 + 1 + 11 + 1 + 1;

/// Room for the identity text of a path.
std::size_t identitySize(const LocationPath& path)
{
    // An upper bound, not the exact length: one item of kind 2, subkind 0 and name "kick" counts 4
    // + 25 = 29 bytes but is written as "2:0:kick" and a '\0', 9 bytes.
    std::size_t size = 0;
    for (int i = 0; i < path.count(); ++i)
        size += path.item(i).name.length() + kItemHead;
    return size;
}

/// Writes the identity text of a path into room for identitySize(); its length.
std::size_t writeIdentity(const LocationPath& path, char* out)
{
    char* at = out;
    for (int i = 0; i < path.count(); ++i) {
        const LocationItem& it = path.item(i);
        at = std::to_chars(at, at + 11, it.kind).ptr;
        *at++ = ':';
        at = std::to_chars(at, at + 11, it.subkind).ptr;
        *at++ = ':';
        const std::size_t n = it.name.length();
        std::memcpy(at, it.name.c_str(), n);
        at += n;
        *at++ = '\0';
    }
    return static_cast<std::size_t>(at - out);
}

/// The identity text of a request, on the stack unless it is long.
class IdentityText {
public:
    // The bound from identitySize decides where the text goes, so a text that would just fit may
    // still use m_long. The view points into this object's own storage, hence no copying.
    explicit IdentityText(const LocationPath& path)
    {
        const std::size_t size = identitySize(path);
        char* out = m_inline;
        if (size > sizeof m_inline) {
            m_long.resize(size);
            out = m_long.data();
        }
        m_view = std::string_view(out, writeIdentity(path, out));
    }
    IdentityText(const IdentityText&) = delete;
    IdentityText& operator=(const IdentityText&) = delete;
    std::string_view view() const { return m_view; }

private:
    char m_inline[512];
    std::string m_long;
    std::string_view m_view;
};

std::size_t hashOf(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

} // namespace

// Uses the same writer as IdentityText, so stored keys and request keys compare byte for byte. The
// string is sized to the bound first and then cut to the length written.
std::string SamplePool::identityKey(const LocationPath& path)
{
    std::string key(identitySize(path), '\0');
    key.resize(writeIdentity(path, key.data()));
    return key;
}

void SamplePool::markPending(SamplePoolEntry& e)
{
    // fetch_or returns the old word, so m_pendingCount rises only when the bit was clear; marking
    // an entry twice counts once.
    const std::uint16_t old = e.useWord.fetch_or(kPendingFree, std::memory_order_acq_rel);
    if (!(old & kPendingFree))
        m_pendingCount.fetch_add(1, std::memory_order_release);
}

void SamplePool::take(SamplePoolEntry& e)
{
    e.refCount.fetch_add(1, std::memory_order_acq_rel);
    // Clears the pending bit but keeps the voice count. This is how a released record that voices
    // still hold comes back into use before a purge frees it.
    const std::uint16_t old = e.useWord.fetch_and(kVoiceMask, std::memory_order_acq_rel);
    if (old & kPendingFree)
        m_pendingCount.fetch_sub(1, std::memory_order_release);
}

void SamplePool::freeEntry(std::int32_t index)
{
    SamplePoolEntry* e = entryAt(index);
    if (!e)
        return;
    SampleData* s = e->sample.load(std::memory_order_acquire);
    if (s) {
        auto rec = m_byRecord.find(s);
        if (rec != m_byRecord.end()) {
            // The path slot points at the key string inside this m_byRecord element, so it has to
            // be removed before the element is erased.
            unindexPath(rec->second.key, index);
            m_byRecord.erase(rec);
        }
        // The entry lets go of the record before it is destroyed, and the block that holds the
        // record is freed only after that.
        e->sample.store(nullptr, std::memory_order_release);
        s->~SampleData();
        --m_usedCount;
        ++m_generation;
        // Only an entry that held a record returns its index. An empty one is already on the heap,
        // and a second copy would hand the same index out twice.
        m_freeHeap.push_back(index);
        std::push_heap(m_freeHeap.begin(), m_freeHeap.end(), std::greater<>());
    }
    e->block.free();
    e->refCount.store(0, std::memory_order_relaxed);
    const std::uint16_t old = e->useWord.exchange(0, std::memory_order_acq_rel);
    if (old & kPendingFree)
        m_pendingCount.fetch_sub(1, std::memory_order_release);
}

// Adds a slot even if an equal key is present, since records of one path can differ in stream
// settings. The slot stores the address of key, so it must be the string kept in m_byRecord, not a
// temporary.
void SamplePool::indexPath(const std::string& key, std::int32_t index)
{
    // At most three quarters of the slots taken, erased ones included; a
    // table full of erased slots is rebuilt at its size.
    if ((m_pathFilled + 1) * 4 > m_byPath.size() * 3) {
        std::size_t size = m_byPath.empty() ? 64 : m_byPath.size();
        // With 64 slots, 48 may be filled and the next insert rebuilds. If all 48 are live the
        // table doubles to 128; if only 20 are, it stays at 64 and just sheds the erased slots.
        // Sizes stay powers of two, as the masks require.
        while ((m_pathLive + 1) * 2 > size)
            size *= 2;
        // Built aside and swapped in, so a failed allocation leaves the old table intact.
        std::vector<PathSlot> table(size);
        for (const PathSlot& slot : m_byPath) {
            if (!slot.key)
                continue;
            std::size_t at = slot.hash & (size - 1);
            while (table[at].key)
                at = (at + 1) & (size - 1);
            table[at] = slot;
        }
        m_byPath.swap(table);
        m_pathFilled = m_pathLive;
    }
    const std::size_t hash = hashOf(key);
    const std::size_t mask = m_byPath.size() - 1;
    std::size_t at = hash & mask;
    while (m_byPath[at].key)
        at = (at + 1) & mask;
    // An erased slot was counted in m_pathFilled when first used, so reusing it adds nothing.
    if (m_byPath[at].index == kSlotNeverUsed)
        ++m_pathFilled;
    m_byPath[at] = PathSlot{hash, &key, index};
    ++m_pathLive;
}

void SamplePool::unindexPath(const std::string& key, std::int32_t index)
{
    if (m_byPath.empty())
        return;
    const std::size_t hash = hashOf(key);
    const std::size_t mask = m_byPath.size() - 1;
    for (std::size_t at = hash & mask; m_byPath[at].index != kSlotNeverUsed; at = (at + 1) & mask) {
        PathSlot& slot = m_byPath[at];
        if (slot.key && slot.index == index && slot.hash == hash && *slot.key == key) {
            // Marked erased rather than never used: searches stop at a never-used slot, and would
            // miss keys stored further along the same run.
            slot = PathSlot{0, nullptr, kSlotErased};
            --m_pathLive;
            return;
        }
    }
}

// To be called after a pooled record's path has changed, so that the index follows it. A sample
// that is not pooled is ignored.
void SamplePool::reindex(const SampleData* sample)
{
    auto rec = m_byRecord.find(sample);
    if (rec == m_byRecord.end())
        return;
    ++m_generation; // equal keys do not make equal paths
    std::string key = identityKey(sample->path);
    if (key == rec->second.key)
        return;
    // The old slot must go while the old key is still in place, because its hash and text are what
    // find the slot.
    unindexPath(rec->second.key, rec->second.index);
    rec->second.key = std::move(key);
    indexPath(rec->second.key, rec->second.index);
}

void SamplePool::purge()
{
    // Spares the scan over all entries when nothing has been marked.
    if (m_pendingCount.load(std::memory_order_acquire) <= 0)
        return;
    const std::int32_t n = capacity();
    for (std::int32_t i = 0; i < n; ++i) {
        SamplePoolEntry* e = entryAt(i);
        if (!e->sample.load(std::memory_order_acquire))
            continue;
        const std::uint16_t w = e->useWord.load(std::memory_order_acquire);
        // A pending entry with voices left stays marked and is looked at again by the next purge.
        if (e->refCount.load(std::memory_order_acquire) <= 0 && (w & kVoiceMask) == 0 && (w & kPendingFree))
            freeEntry(i);
    }
}

SampleData* SamplePool::findOrLoad(const LocationPath& path, bool storeAsFloat, std::int32_t streamBufferSize,
    std::int32_t preloadStart, bool* newlyLoaded, bool loadData)
{
    // Purging comes before the search, so a released record without voices is freed and loaded
    // afresh even if this request names its path. One that voices still hold can be found and
    // taken again.
    purge();
    m_lastLoadResult = 0;
    if (newlyLoaded)
        *newlyLoaded = false;

    // The lowest entry whose record matches, as a scan in index order finds it.
    const IdentityText identity(path);
    const std::string_view key = identity.view();
    std::int32_t match = -1;
    if (!m_byPath.empty()) {
        const std::size_t hash = hashOf(key);
        const std::size_t mask = m_byPath.size() - 1;
        for (std::size_t at = hash & mask; m_byPath[at].index != kSlotNeverUsed; at = (at + 1) & mask) {
            const PathSlot& slot = m_byPath[at];
            if (!slot.key || slot.hash != hash || *slot.key != key)
                continue;
            SamplePoolEntry* e = entryAt(slot.index);
            SampleData* s = e ? e->sample.load(std::memory_order_acquire) : nullptr;
            // Equal keys are not enough, so the paths themselves are compared too. The preload
            // start counts only when streaming, that is with a non-zero buffer size. storeAsFloat
            // and loadData take no part in the match.
            if (!s || !s->path.equals(path, true) || s->preloadLimit != streamBufferSize)
                continue;
            if (streamBufferSize != 0 && s->preloadStart != preloadStart)
                continue;
            if (match < 0 || slot.index < match)
                match = slot.index;
        }
    }
    if (match >= 0) {
        SamplePoolEntry* e = entryAt(match);
        take(*e);
        return e->sample.load(std::memory_order_acquire);
    }

    if (m_freeHeap.empty() && !grow()) {
        m_lastLoadResult = kNoMemory;
        return nullptr;
    }
    // With std::greater the heap keeps its smallest index on top, and pop_heap moves it to the
    // back: from 3, 7 and 12 free, 3 is taken.
    std::pop_heap(m_freeHeap.begin(), m_freeHeap.end(), std::greater<>());
    const std::int32_t index = m_freeHeap.back();
    m_freeHeap.pop_back();
    SamplePoolEntry* e = entryAt(index);
    // A taken entry starts with both words clear, whatever it carried before.
    e->refCount.store(0, std::memory_order_relaxed);
    e->useWord.store(0, std::memory_order_relaxed);

    // Every failure below has to call this, or the index would be lost to the pool.
    auto giveBack = [&] {
        m_freeHeap.push_back(index);
        std::push_heap(m_freeHeap.begin(), m_freeHeap.end(), std::greater<>());
    };
    if (e->block.allocate(static_cast<std::uint32_t>(sizeof(SampleData)), true) != kMemoryOk) {
        giveBack();
        m_lastLoadResult = kNoMemory;
        return nullptr;
    }
    SampleData* s = new (e->block.data()) SampleData;
    const std::int32_t rate = engineSampleRate();
    s->targetRate = rate;
    // For example, a rate of 44100 against an engine rate of 48000 gives 0.91875. A zero on either
    // side gives 1.0 and avoids the division.
    s->rateRatio = (s->rate != 0 && rate != 0) ? static_cast<double>(s->rate) / rate : 1.0;
    s->inflateToFloat = storeAsFloat;
    s->poolIndex = index;
    s->preloadLimit = streamBufferSize;
    s->sf2File = m_sf2Reader;
    s->dlsReader = m_dlsReader;

    // The fields above are set first because the loader is handed the record. Any result but 0 is
    // a failure: it is kept in m_lastLoadResult and the entry is undone in reverse order.
    const int result = m_loader(*s, path, loadData, preloadStart);
    m_lastLoadResult = result;
    if (result != 0) {
        s->~SampleData();
        e->block.free();
        giveBack();
        return nullptr;
    }
    // Taken only after the loader has run; a ratio that is zero, negative, infinite or not a
    // number becomes 1.0.
    s->loadRatio = s->rateRatio > 0.0 && std::isfinite(s->rateRatio) ? s->rateRatio : 1.0;
    // The record's identity is the path asked for, whatever the loader did with it.
    if (!s->path.equals(path, true))
        s->path.assign(path);
    if (streamBufferSize != 0)
        s->preloadStart = preloadStart;
    try {
        // The record goes in first, because the path slot points at the key stored with it. If
        // indexing runs out of memory, the inner handler removes the record and the outer one
        // undoes the rest.
        auto rec = m_byRecord.emplace(s, Indexed{index, std::string(key)}).first;
        try {
            indexPath(rec->second.key, index);
        } catch (const std::bad_alloc&) {
            m_byRecord.erase(rec);
            throw;
        }
    } catch (const std::bad_alloc&) {
        s->~SampleData();
        e->block.free();
        giveBack();
        m_lastLoadResult = kNoMemory;
        return nullptr;
    }
    // Set before the sample pointer is published, so whoever sees the pointer through an acquire
    // load also sees the reference.
    e->refCount.store(1, std::memory_order_relaxed);
    e->sample.store(s, std::memory_order_release);
    ++m_usedCount;
    ++m_generation;
    if (newlyLoaded)
        *newlyLoaded = true;
    return s;
}

SampleData* SamplePool::findAgain(
    SampleData* sample, std::uint64_t generation, std::int32_t streamBufferSize, std::int32_t preloadStart)
{
    // The order matters: this purge may free the very sample passed in, which changes
    // m_generation, and the comparison then returns before entryOf reads through the pointer.
    purge();
    if (generation != m_generation)
        return nullptr;
    // No record was made, freed or moved since: the record is pooled at its
    // index and still the lowest one that matches the path.
    SamplePoolEntry* e = entryOf(sample);
    if (!e || sample->preloadLimit != streamBufferSize
        || (streamBufferSize != 0 && sample->preloadStart != preloadStart))
        return nullptr;
    m_lastLoadResult = 0;
    take(*e);
    return sample;
}

SampleData* SamplePool::retain(SampleData* sample)
{
    purge();
    m_lastLoadResult = 0;
    // Looks the pointer up by address without reading through it, unlike entryOf, so a record the
    // purge has just freed simply gives null.
    auto it = m_byRecord.find(sample);
    if (it == m_byRecord.end())
        return nullptr;
    take(*entryAt(it->second.index));
    return sample;
}

std::int32_t SamplePool::indexOf(const SampleData* sample) const
{
    auto it = m_byRecord.find(sample);
    return it == m_byRecord.end() ? -1 : it->second.index;
}

void SamplePool::release(SampleData* sample, bool purgeNow)
{
    SamplePoolEntry* e = entryOf(sample);
    if (!e)
        return;
    std::int32_t c = e->refCount.load(std::memory_order_acquire);
    // A failed exchange reloads c, and the loop stops at zero, so the count never goes negative.
    // Afterwards c is the count before the decrement: 1 means this was the last reference, 0 that
    // there was none to drop.
    while (c != 0 && !e->refCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel))
        ;
    if (c == 1)
        markPending(*e);
    if (purgeNow)
        purge();
}

// Drops one reference from each pooled record, not all of them: a count of 3 becomes 2 and stays
// unmarked.
void SamplePool::releaseAll(bool purgeNow)
{
    const std::int32_t n = capacity();
    for (std::int32_t i = 0; i < n; ++i) {
        SamplePoolEntry* e = entryAt(i);
        if (!e->sample.load(std::memory_order_acquire))
            continue; // a free entry has nothing to let go
        std::int32_t c = e->refCount.load(std::memory_order_acquire);
        while (c != 0 && !e->refCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel))
            ;
        // Unlike release, this also marks a record whose count was already zero.
        if (c <= 1)
            markPending(*e);
    }
    if (purgeNow)
        purge();
}

// A voice reference keeps purge from freeing the record but neither raises refCount nor clears the
// pending bit: two voices with the bit set become three with it still set.
void SamplePool::addVoiceReference(const SampleData* sample)
{
    SamplePoolEntry* e = entryOf(sample);
    if (!e)
        return;
    std::uint16_t w = e->useWord.load(std::memory_order_relaxed);
    std::uint16_t next;
    do {
        // The count stops at 32767 rather than spilling into the pending bit.
        if ((w & kVoiceMask) == kVoiceMask)
            return;
        next = static_cast<std::uint16_t>(((w & kVoiceMask) + 1) | (w & kPendingFree));
    } while (!e->useWord.compare_exchange_weak(w, next, std::memory_order_acq_rel));
}

void SamplePool::removeVoiceReference(const SampleData* sample)
{
    SamplePoolEntry* e = entryOf(sample);
    if (!e)
        return;
    std::uint16_t w = e->useWord.load(std::memory_order_relaxed);
    std::uint16_t next;
    do {
        // Going below zero would wrap around and set the pending bit without m_pendingCount
        // knowing of it.
        if ((w & kVoiceMask) == 0)
            return;
        // Removing the last voice frees nothing by itself; a pending record waits for the next
        // purge.
        next = static_cast<std::uint16_t>(((w & kVoiceMask) - 1) | (w & kPendingFree));
    } while (!e->useWord.compare_exchange_weak(w, next, std::memory_order_acq_rel));
}

bool SamplePool::inUse(std::int32_t index) const
{
    SamplePoolEntry* e = entryAt(index);
    return e && e->sample.load(std::memory_order_acquire) != nullptr;
}

// An index outside the pool reads as 0, the same as an entry without references; inUse tells
// whether a record is there.
std::int32_t SamplePool::refCount(std::int32_t index) const
{
    SamplePoolEntry* e = entryAt(index);
    return e ? e->refCount.load(std::memory_order_acquire) : 0;
}

std::uint16_t SamplePool::useWord(std::int32_t index) const
{
    SamplePoolEntry* e = entryAt(index);
    return e ? e->useWord.load(std::memory_order_acquire) : 0;
}

} // namespace zorvik
