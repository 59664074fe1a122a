#include "Engine/Core/Group.h"
#include "Engine/Core/src/GroupStorage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <type_traits>
#include <vector>

// Under AddressSanitizer a freed block is poisoned, and the chunks are roots
// of the leak checker (which does not look inside memory mapped directly).
#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_GROUP_STORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_GROUP_STORE_ASAN 1
#endif
#endif
#if defined(ZORVIK_GROUP_STORE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define ZORVIK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZORVIK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define ZORVIK_LEAK_ROOT(p, n) __lsan_register_root_region((p), (n))
#define ZORVIK_LEAK_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#define ZORVIK_SCRUB(p, n) std::memset((p), 0, (n)) // no stale pointer hides a leak
#else
#define ZORVIK_POISON(p, n) ((void)(p), (void)(n))
#define ZORVIK_UNPOISON(p, n) ((void)(p), (void)(n))
#define ZORVIK_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#define ZORVIK_LEAK_UNROOT(p, n) ((void)(p), (void)(n))
#define ZORVIK_SCRUB(p, n) ((void)(p), (void)(n))
#endif

namespace zorvik {

namespace {

// Groups are carved from 2 MiB chunks, aligned so that a block finds its
// chunk's head by masking its address, and advised onto huge pages: the
// first touch of a new chunk costs one fault instead of hundreds. A freed
// block goes back to its chunk for the next group. A chunk whose blocks are
// all free is returned to the system once the spare blocks outnumber the
// groups in use by more than a few chunks' worth, so a reload of the same
// instrument finds its memory ready and an emptied engine gives it back.
class GroupStore {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
    static constexpr std::size_t kHeadBytes = 64;
    static constexpr std::size_t kBlockBytes = (sizeof(Group) + 63) / 64 * 64;
    static constexpr std::size_t kBlocksPerChunk = (kChunkBytes - kHeadBytes) / kBlockBytes;
    static constexpr std::size_t kRetainedChunks = 2;
    static_assert(kBlocksPerChunk >= 1, "a chunk holds at least one group");
    static_assert(alignof(Group) <= 64, "blocks are 64-byte aligned");

    static GroupStore& instance()
    {
        static GroupStore* store = new GroupStore; // outlives every static holding a group
        return *store;
    }

    /// With reusable, a group left for reuse leaves its filter and effect
    /// memory there instead of freeing it.
    void* allocate(ReusableGroupBlocks* reusable = nullptr)
    {
        // A group left for reuse is taken apart in its own block, which then
        // holds the new one: the lines its destructor reads are the ones the
        // new group writes next, and the objects it frees are the sizes the
        // new group asks for.
        if (Group* old = takeRetired()) {
            if (reusable)
                reusable->takeFrom(*old);
            old->~Group();
            return old;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        Chunk* c = m_available;
        if (!c) {
            c = newChunk();
            if (!c)
                return nullptr;
        }
        void* block;
        if (c->free) {
            FreeBlock* f = c->free;
            ZORVIK_UNPOISON(f, sizeof(FreeBlock));
            c->free = f->next;
            block = f;
        } else {
            block = reinterpret_cast<char*>(c) + kHeadBytes + c->carved * kBlockBytes;
            ++c->carved;
        }
        if (c->live++ == 0)
            unlink(m_empty, c, &Chunk::emptyLinks);
        ++m_live;
        --m_spare;
        if (!c->free && c->carved == kBlocksPerChunk)
            unlink(m_available, c, &Chunk::availableLinks);
        ZORVIK_UNPOISON(block, kBlockBytes);
        return block;
    }

    void release(void* p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Chunk* c = chunkOf(p);
        const bool wasFull = !c->free && c->carved == kBlocksPerChunk;
        ZORVIK_SCRUB(p, kBlockBytes);
        ZORVIK_POISON(p, kBlockBytes);
        FreeBlock* f = static_cast<FreeBlock*>(p);
        ZORVIK_UNPOISON(f, sizeof(FreeBlock));
        f->next = c->free;
        ZORVIK_POISON(f, sizeof(FreeBlock));
        c->free = f;
        ++m_spare;
        --m_live;
        if (wasFull)
            link(m_available, c, &Chunk::availableLinks);
        if (--c->live == 0)
            link(m_empty, c, &Chunk::emptyLinks);
        if (m_holds == 0)
            trim();
    }

    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_holds;
    }

    void endHold()
    {
        std::vector<Group*> retired;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_holds == 0 || --m_holds != 0)
                return;
            retired.swap(m_retired);
            trim();
        }
        // What no new group took is taken apart now (each delete trims).
        for (Group* g : retired)
            delete g;
    }

    /// While held: keeps the group, whole, for the next allocation, and
    /// answers true. Without a hold (or without room in the list) false.
    bool retire(Group* g)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holds == 0)
            return false;
        try {
            m_retired.push_back(g);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    Group::StorageCounts counts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_live, m_spare, m_chunks, m_mapped};
    }

private:
    Group* takeRetired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_retired.empty())
            return nullptr;
        Group* g = m_retired.back();
        m_retired.pop_back();
        prefetchRetired();
        return g;
    }

    /// A retired group was last touched a whole load ago, and taking it
    /// apart and writing a new group over it cost more in cache misses than
    /// in work. The group the next allocation takes is asked for now, whole
    /// and for writing, with its modulator objects' block (the line holding
    /// that block's address was asked for one allocation earlier); of the
    /// group after it, that line. Under the lock.
    void prefetchRetired() const noexcept
    {
        const std::size_t n = m_retired.size();
        if (n == 0)
            return;
        const Group* next = m_retired[n - 1];
        const char* block = reinterpret_cast<const char*>(next);
        for (std::size_t at = 0; at < sizeof(Group); at += 64)
            __builtin_prefetch(block + at, 1);
        if (const Group::ModulatorObjects* objects = next->modulatorObjects.get()) {
            const char* o = reinterpret_cast<const char*>(objects);
            for (std::size_t at = 0; at < sizeof(Group::ModulatorObjects); at += 64)
                __builtin_prefetch(o + at, 1);
        }
        if (n >= 2)
            __builtin_prefetch(&m_retired[n - 2]->modulatorObjects);
    }

    /// Returns the empty chunks beyond what the groups in use could ask for
    /// again. Under the lock.
    void trim()
    {
        while (m_empty && m_spare >= m_live + (kRetainedChunks + 1) * kBlocksPerChunk) {
            Chunk* e = m_empty;
            unlink(m_empty, e, &Chunk::emptyLinks);
            unlink(m_available, e, &Chunk::availableLinks);
            m_spare -= kBlocksPerChunk;
            --m_chunks;
            ZORVIK_UNPOISON(e, kChunkBytes);
            ZORVIK_LEAK_UNROOT(e, kChunkBytes);
            ::munmap(e, kChunkBytes);
        }
    }

    struct FreeBlock {
        FreeBlock* next;
    };
    struct Chunk;
    struct Links {
        Chunk* prev = nullptr;
        Chunk* next = nullptr;
        bool listed = false;
    };
    struct Chunk {
        Links availableLinks; ///< in m_available: a free or uncarved block
        Links emptyLinks; ///< in m_empty: no block in use
        FreeBlock* free = nullptr;
        std::uint32_t carved = 0;
        std::uint32_t live = 0;
    };
    static_assert(sizeof(Chunk) <= kHeadBytes);

    static Chunk* chunkOf(void* p)
    {
        return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkBytes - 1));
    }

    Chunk* newChunk()
    {
        // Twice the size, then the unaligned ends are given back.
        const std::size_t span = 2 * kChunkBytes;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return nullptr;
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
        if (aligned > start)
            ::munmap(raw, aligned - start);
        if (aligned + kChunkBytes < start + span)
            ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), start + span - aligned - kChunkBytes);
        void* mem = reinterpret_cast<void*>(aligned);
        ::madvise(mem, kChunkBytes, MADV_HUGEPAGE); // advice only: plain pages work as well
        ZORVIK_LEAK_ROOT(mem, kChunkBytes);
        Chunk* c = new (mem) Chunk();
        ZORVIK_POISON(reinterpret_cast<char*>(mem) + kHeadBytes, kChunkBytes - kHeadBytes);
        m_spare += kBlocksPerChunk;
        ++m_chunks;
        ++m_mapped;
        link(m_available, c, &Chunk::availableLinks);
        link(m_empty, c, &Chunk::emptyLinks);
        return c;
    }

    static void link(Chunk*& head, Chunk* c, Links Chunk::*links)
    {
        Links& l = c->*links;
        if (l.listed)
            return;
        l.prev = nullptr;
        l.next = head;
        if (head)
            (head->*links).prev = c;
        head = c;
        l.listed = true;
    }

    static void unlink(Chunk*& head, Chunk* c, Links Chunk::*links)
    {
        Links& l = c->*links;
        if (!l.listed)
            return;
        if (l.prev)
            (l.prev->*links).next = l.next;
        else
            head = l.next;
        if (l.next)
            (l.next->*links).prev = l.prev;
        l.prev = l.next = nullptr;
        l.listed = false;
    }

    std::mutex m_mutex;
    Chunk* m_available = nullptr; ///< chunks with a free or uncarved block
    Chunk* m_empty = nullptr; ///< chunks with no block in use
    std::size_t m_live = 0;
    std::size_t m_spare = 0;
    std::size_t m_chunks = 0;
    std::size_t m_mapped = 0; ///< chunks mapped in all
    std::size_t m_holds = 0; ///< StorageHolds alive: no chunk is given back
    /// Groups an instrument let go while held, still whole (live blocks).
    std::vector<Group*> m_retired;
};
} // namespace

void* Group::operator new(std::size_t size)
{
    if (void* p = operator new(size, std::nothrow))
        return p;
    throw std::bad_alloc();
}

void* Group::operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (size != sizeof(Group))
        return ::operator new(size, std::nothrow);
    return GroupStore::instance().allocate();
}

void Group::operator delete(void* p, std::size_t size) noexcept
{
    if (!p)
        return;
    if (size != sizeof(Group)) {
        ::operator delete(p);
        return;
    }
    GroupStore::instance().release(p);
}

void Group::operator delete(void* p, std::size_t size, const std::nothrow_t&) noexcept
{
    operator delete(p, size);
}

Group::StorageCounts Group::storageCounts()
{
    return GroupStore::instance().counts();
}

void prefetchForTeardown(const Group* g) noexcept
{
    if (!g)
        return;
    // The record tables' holders (their blocks are shared or kept apart).
    __builtin_prefetch(&g->intMods);
    __builtin_prefetch(&g->extMods);
    // The automation table's destructor reads its entries' address, nearly always null.
    __builtin_prefetch(&g->automation);
    __builtin_prefetch(&g->modulatorObjects);
    __builtin_prefetch(&g->filterModule);
    const char* effects = reinterpret_cast<const char*>(&g->effectModules);
    for (std::size_t at = 0; at < sizeof(g->effectModules); at += 64)
        __builtin_prefetch(effects + at);
    __builtin_prefetch(&g->name);
}

bool keepGroupForReuse(Group* group) noexcept
{
    return group && GroupStore::instance().retire(group);
}

Group::StorageHold::StorageHold()
{
    GroupStore::instance().hold();
}

Group::StorageHold::~StorageHold()
{
    GroupStore::instance().endHold();
}

// Not defaulted in the class: a constructor the class provides itself makes
// value-initialisation call it without clearing the object first.
Group::Group() = default;

void Group::createDefault()
{
    const std::int32_t zones = zoneCount;
    const float rate = sampleRate;
    const float t = tempo;
    *this = Group();
    zoneCount = zones;
    sampleRate = rate;
    tempo = t;
    finishDefault();
}

void Group::finishDefault()
{
    finishDefaultRecords();
    updateEffectParameters(); // the default records hold no effect
    updatePlaybackEngine();
}

void Group::finishDefaultRecords()
{
    inserts.filter.executionOrder = 1;
}

namespace {

/// The name of a copy: "Pads" -> "Pads #1", "Pads #1" -> "Pads #2", "Hit#9" -> "Hit#10".
std::string copyName(const std::string& of)
{
    std::string base = of.substr(0, Group::kMaxNameLength);
    std::size_t digits = base.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(base[digits - 1])))
        --digits;
    if (digits > 0 && base[digits - 1] == '#') {
        long long n = 0;
        const std::string number = base.substr(digits);
        for (char c : number) {
            n = n * 10 + (c - '0');
            if (n > 2000000000) {
                n = 2000000000; // a run of digits that long stops at a large number
                break;
            }
        }
        return base.substr(0, digits) + std::to_string(n + 1);
    }
    return base + " #1";
}

} // namespace

void Group::copyFrom(const Group& o)
{
    name = copyName(o.name);
    tune = o.tune;
    volume = o.volume;
    pan = o.pan;
    keyTracking = o.keyTracking;
    playPosOffset = o.playPosOffset;
    loopOffset = o.loopOffset;
    inserts = o.inserts;
    gigaDimensionRegion = o.gigaDimensionRegion;
    gigaAlternationMask = o.gigaAlternationMask;
    gigaAlternationRandom = o.gigaAlternationRandom;
    for (int i = 0; i < kStartCriteria; ++i)
        startCriteria[i] = o.startCriteria[i];
    playback = o.playback;
    sendLevels = o.sendLevels;
    for (int i = 0; i < kIntMods; ++i)
        intMods[i] = o.intMods[i];
    for (int i = 0; i < kExtMods; ++i)
        extMods[i] = o.extMods[i];
    updateEffectParameters();
    updatePlaybackEngine();
}

namespace {

/// Whether the insert effect built under `moduleClass` owns nothing, so its
/// memory may be taken over without running its destructor (which would
/// only read the object, cold by now, to reach it). The filter effect owns
/// its filters' blocks; a class not listed is taken apart as usual.
constexpr bool ownsNothing(std::int32_t moduleClass) noexcept
{
    switch (moduleClass) {
    case kLoFiEffect:
    case kCompressorEffect:
    case kInverterEffect:
    case kStereoEffect:
    case kShaperEffect:
    case kDistortionEffect:
        return true;
    default:
        return false;
    }
}

} // namespace

void ReusableGroupBlocks::takeFrom(Group& old) noexcept
{
    for (int i = 0; i < kGroupEffectSlotCount; ++i) {
        DspModuleSlot& slot = old.effectModules.*kGroupEffectSlots[i];
        if (InsertEffect* e = slotEffect(slot); e && !ownsNothing(slot.moduleClass))
            e->~InsertEffect();
        m_effects[i].takeFrom(slot);
        slot.moduleClass = 0;
    }
    // Filters own nothing and are taken apart without a destructor.
    m_filter.takeFrom(old.filterModule);
    old.filterModule.moduleClass = 0;
}

bool ReusableGroupBlocks::cloneEffect(
    int index, DspModuleSlot& slot, const InsertEffect& source, std::int32_t moduleClass) noexcept
{
    DspModuleSlot* kept = index >= 0 && index < kGroupEffectSlotCount ? &m_effects[index] : nullptr;
    // The plain effects are copied member for member by their copy
    // constructors, so their bytes copy them as well: one straight copy into
    // the kept memory, which is cold, instead of clearing it and then
    // storing each field. The source is a prototype of the group being
    // built, written by nobody else meanwhile; its padding was cleared when
    // it was made, so the copy's reads 0 as a cleared block's does.
    const std::size_t size = source.objectSize();
    if (kept && ownsNothing(moduleClass) && kept->data() && kept->size() == size && !slot.isAllocated()) {
        slot.takeFrom(*kept);
        std::memcpy(slot.data(), static_cast<const void*>(&source), size);
        slot.moduleClass = moduleClass;
        return true;
    }
    return slot.cloneFrom(source, moduleClass, kept);
}

bool ReusableGroupBlocks::cloneFilter(
    DspModuleSlot& slot, const VoiceFilter& source, std::int32_t moduleClass) noexcept
{
    return slot.cloneFrom(source, moduleClass, &m_filter);
}

namespace {

// A new group copy is written byte for byte and then has the members that
// own memory or belong to the group's place in the instrument (its objects,
// its automation) made anew. Every other member is plain data (the relaxed
// ones too) that a byte copy copies as its copy constructor does. A member
// added to Group changes its size and stops the build here until it is
// sorted into copyGroupBytes.
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(Group) == 1080 && sizeof(InternalModulatorSlot) == 440
        && sizeof(ExternalModulationSlot) == 176 && sizeof(EnvelopeSettings) == 168,
    "a member was added to the group records: sort it into copyGroupBytes");
#endif
static_assert(std::is_trivially_copyable_v<GroupStartCriterion>);
static_assert(std::is_trivially_copyable_v<PlayPosOffsetRecord>);
static_assert(std::is_trivially_copyable_v<LoopOffsetRecord>);
static_assert(std::is_trivially_copyable_v<GroupInserts>);
static_assert(std::is_trivially_copyable_v<ModulationRouting>);
static_assert(std::is_trivially_copyable_v<TempoSync>);

/// Whether a copy of `from` may share its modulation records.
bool sharesRecords(const Group& from) noexcept
{
    return from.automation.count() == 0;
}

/// Writes `from`'s bytes into `block` in one straight copy (wide stores
/// instead of one store per field), then makes every member that owns memory
/// an empty one of its own: the name, the effect and filter slots, the
/// modulator objects and the automation. The modulation records are shared
/// with `from` until either writes them where sharesRecords allows. Nothing
/// here can fail; the caller copies the name and the records not shared.
Group* copyGroupBytes(void* block, const Group& from) noexcept
{
    std::memcpy(block, static_cast<const void*>(&from), sizeof(Group));
    Group* const g = std::launder(static_cast<Group*>(block));
    ::new (&g->name) std::string();
    // A group with automation writes its records from the audio thread, so
    // it keeps records of its own: its copy gets a copy of them (newGroupCopy).
    if (sharesRecords(from)) {
        ::new (&g->intMods) decltype(g->intMods)(from.intMods, decltype(g->intMods)::ShareTag());
        ::new (&g->extMods) decltype(g->extMods)(from.extMods, decltype(g->extMods)::ShareTag());
    } else {
        ::new (&g->intMods) decltype(g->intMods)();
        ::new (&g->extMods) decltype(g->extMods)();
    }
    ::new (&g->effectModules) GroupEffectModules();
    ::new (&g->filterModule) Group::FilterModuleSlot();
    ::new (&g->modulatorObjects) Group::ModulatorObjectsHolder();
    ::new (&g->automation) Group::AutomationHolder();
    return g;
}

} // namespace

Group* newGroupCopy(
    const Group& from, float sampleRate, float tempo, const Group* builtLike, ReusableGroupBlocks* reusable)
{
    // The values of a new group, for what a copy does not take.
    static const Group fresh;
    // Every record in one pass (the group's objects and automation stay
    // with it: a copy starts without them), then back to a new group's
    // values what copyFrom leaves as they are.
    void* block = GroupStore::instance().allocate(reusable);
    if (!block)
        return nullptr;
    Group* const g = copyGroupBytes(block, from);
    try {
        g->name = copyName(from.name);
        if (!sharesRecords(from)) {
            g->intMods = from.intMods;
            g->extMods = from.extMods;
        }
    } catch (...) {
        delete g;
        throw;
    }
    g->selectedForEdit = fresh.selectedForEdit;
    std::copy(std::begin(fresh.creationFlags), std::end(fresh.creationFlags), std::begin(g->creationFlags));
    g->zoneCount = fresh.zoneCount;
    g->midiChannel = fresh.midiChannel;
    g->output = fresh.output;
    g->lastKey = fresh.lastKey;
    g->voiceGroup = fresh.voiceGroup;
    g->reverse = fresh.reverse;
    g->releaseTrigger = fresh.releaseTrigger;
    g->releaseTriggerNoteMonophonic = fresh.releaseTriggerNoteMonophonic;
    g->rlsTrigCounter = fresh.rlsTrigCounter;
    std::copy(std::begin(fresh.sendModulationCount), std::end(fresh.sendModulationCount),
        std::begin(g->sendModulationCount));
    g->sampleRate = sampleRate;
    g->tempo = tempo;
    g->startResult = fresh.startResult;
    g->startEvaluated = fresh.startEvaluated;
    g->startExcluded = fresh.startExcluded;
    g->noteSources = fresh.noteSources;
    if (!builtLike || !copyEffectPrototypes(*g, *builtLike, reusable))
        g->updateEffectParameters();
    g->updatePlaybackEngine();
    return g;
}

bool Group::combineStartCriteria() const
{
    bool result = true;
    std::int32_t join = GroupStartCriterion::kOr;
    if (startCriteria[0].mode != GroupStartCriterion::kNone) {
        result = startCriteria[0].satisfied != 0;
        join = startCriteria[0].nextCriteria;
    }
    for (int i = 1; i < kStartCriteria; ++i) {
        const GroupStartCriterion& c = startCriteria[i];
        if (c.mode == GroupStartCriterion::kNone)
            continue;
        const bool s = c.satisfied != 0;
        if (join == GroupStartCriterion::kAnd)
            result = result && s;
        else if (join == GroupStartCriterion::kOr)
            result = result || s;
        else if (join == GroupStartCriterion::kAndNot)
            result = result && !s;
        join = c.nextCriteria;
    }
    return result;
}

void Group::compactSlotList()
{
    bool moved = true;
    while (moved) {
        moved = false;
        for (int i = 1; i < kStartCriteria; ++i) {
            if (startCriteria[i].mode != GroupStartCriterion::kNone
                && startCriteria[i - 1].mode == GroupStartCriterion::kNone) {
                for (int j = i; j < kStartCriteria; ++j)
                    startCriteria[j - 1] = startCriteria[j];
                startCriteria[kStartCriteria - 1].mode = GroupStartCriterion::kNone;
                moved = true;
                break;
            }
        }
    }
}

bool Group::hasModulationTargets() const
{
    for (const InternalModulatorSlot& m : intMods) {
        if (m.kind == kModEmpty || !m.routing.hasTarget())
            continue;
        if (m.frequencySync.synced)
            return true;
        if (m.kind == kModEnvelope) {
            const EnvelopeSettings& e = m.envelope;
            const std::uint8_t ahdsr[]
                = {e.attackSync.synced, e.holdSync.synced, e.decaySync.synced, e.releaseSync.synced};
            const std::uint8_t dbd[] = {e.decay1Sync.synced, e.decay2Sync.synced};
            bool synced = false;
            if (e.type == kEnvelopeAhdsr)
                for (std::uint8_t s : ahdsr)
                    synced = synced || s;
            else if (e.type == kEnvelopeDbd)
                for (std::uint8_t s : dbd)
                    synced = synced || s;
            else
                synced = e.gridSync.synced != 0;
            if (synced)
                return true;
        }
    }
    return playback.noteValue_speed.synced || playPosOffset.noteValue_offset.synced
        || loopOffset.noteValue_offsetLoopStart.synced || loopOffset.noteValue_offsetLoopLength.synced;
}

std::int32_t Group::readParameters(ValuePairList pairs, std::uint16_t)
{
    using namespace std::string_view_literals; // names of other lengths cost no comparison
    for (const ValuePairNode& p : pairs) {
        const std::string_view n = p.name;
        if (n == "volume"sv)
            volume = patchFloat(p.value);
        else if (n == "pan"sv)
            pan = patchFloat(p.value);
        else if (n == "tune"sv)
            tune = patchFloat(p.value);
        else if (n == "keyTracking"sv)
            keyTracking = patchFlag(p.value);
        else if (n == "reverse"sv)
            reverse = patchFlag(p.value);
        else if (n == "releaseTrigger"sv)
            releaseTrigger = patchFlag(p.value);
        else if (n == "releaseTriggerNoteMonophonic"sv)
            releaseTriggerNoteMonophonic = patchFlag(p.value);
        else if (n == "rlsTrigCounter"sv)
            rlsTrigCounter = patchInt(p.value);
        else if (n == "output"sv)
            output = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "midiChannel"sv)
            midiChannel = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "voiceGroup"sv)
            voiceGroup = checkedVoiceGroup(patchInt(p.value)); // indexes 64 records on the audio thread
        else if (n == "selectedForEdit"sv)
            selectedForEdit = patchFlag(p.value);
    }
    return 0;
}

namespace {
std::atomic<GroupModuleReader> g_moduleReader{nullptr};
}

void setGroupModuleReader(GroupModuleReader reader)
{
    g_moduleReader.store(reader, std::memory_order_release);
}

std::int32_t Group::readModuleElement(
    ValuePairList pairs, std::int32_t kind, std::int32_t index, std::uint16_t version, bool keepPlacement)
{
    if (kind == 1)
        return sendLevels.readSendLevels(pairs);
    if (kind < 4 || kind > 14)
        return 0;
    GroupModuleReader reader = g_moduleReader.load(std::memory_order_acquire);
    if (!reader)
        return 0;
    if (kind == 8 && (index < 0 || index >= kStartCriteria))
        index = 0;
    EffectParameters* effect = nullptr;
    switch (kind) {
    case 9:
        effect = &inserts.compressor;
        break;
    case 10:
        effect = &inserts.inverter;
        break;
    case 11:
        effect = &inserts.loFi;
        break;
    case 12:
        effect = &inserts.shaper;
        break;
    case 13:
        effect = &inserts.stereo;
        break;
    case 14:
        effect = &inserts.distortion;
        break;
    default:
        break;
    }
    const std::int32_t order = effect ? effect->executionOrder : 0;
    const bool bypass = effect ? effect->bypass : inserts.filter.bypass != 0;
    const std::int32_t result = reader(*this, kind, index, pairs, version);
    if (keepPlacement) {
        if (effect) {
            effect->executionOrder = order;
            effect->bypass = bypass;
        } else if (kind == 6) {
            inserts.filter.bypass = bypass;
        }
    }
    return result;
}

void Group::setSampleLength(float ms, bool force, bool)
{
    TempoSync* const records[] = {&playback.noteValue_speed, &playPosOffset.noteValue_offset,
        &loopOffset.noteValue_offsetLoopStart, &loopOffset.noteValue_offsetLoopLength};
    for (TempoSync* r : records)
        if (r->scale < 1e-9f || force)
            r->scale = ms;
}

} // namespace zorvik
