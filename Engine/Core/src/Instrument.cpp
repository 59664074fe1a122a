#include "Engine/Core/Instrument.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/src/GroupStorage.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SamplePool.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <strings.h>
#include <utility>

namespace zorvik {

namespace {
std::atomic<ProgramWriter> g_programWriter{nullptr};
}

void setProgramWriter(ProgramWriter writer)
{
    g_programWriter.store(writer, std::memory_order_release);
}

ProgramWriter programWriter()
{
    return g_programWriter.load(std::memory_order_acquire);
}

Instrument::Instrument()
{
    makeEmpty();
    fingerPrint = 0;
}

Instrument::~Instrument()
{
    clear(true);
}

void Instrument::makeEmpty()
{
    present.store(0, std::memory_order_release);
    name = "Empty Instrument";
    fileLocation.clear();
    midiChannel = 0;
    output = 0;
    modified.store(0, std::memory_order_relaxed);
    masterPan = 0.5f;
    masterTune = 1.0f;
    masterVolume = 0.5f;
    lowVelocity = 1;
    highVelocity = 127;
    lowKey = 0;
    highKey = 127;
    transpose = 0;
    fingerPrint = 0;
    lastKey = -1;
    currentZoneIdx = -1;
    shownZoneIdx = -1;
    activeGroupIdx = 0;
    roundRobinCounter = 0;
    std::fill(std::begin(sendLevels), std::end(sendLevels), 1.0f);
    std::fill(std::begin(sendModes), std::end(sendModes), std::int16_t{0});
    muteMode.store(0, std::memory_order_relaxed);
    suspended.store(0, std::memory_order_relaxed);
    inserts = InstrumentInserts();
    // The effect objects stay; they follow the empty records: no send on, no
    // insert in the chain.
    sendSettings = InstrumentSendSettings();
    std::fill(std::begin(sendPresent), std::end(sendPresent), std::uint8_t{0});
    std::fill(std::begin(sendTempoSync), std::end(sendTempoSync), std::uint8_t{0});
    for (int k = 0; k < InstrumentSendEffects::kCount; ++k)
        if (SendEffect* p = sendEffects.processor(k))
            p->enabled = false;
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i)
        insertEffects.all(i)->executionOrder = 0;
    // A reset tempo sync counts whole note values.
    for (TempoSync* s : {&sendSettings.delay.sync, &sendSettings.chorus.sync, &sendSettings.flanger.sync,
             &sendSettings.phaser.sync})
        s->wholeCounts = 1;
    for (VoiceGroupSettings& v : voiceGroups) {
        v = VoiceGroupSettings();
        v.maxNumVoices = 1;
    }
    voiceGroups[0].maxNumVoices = 32;
    voiceGroups[0].name = "<instrument>";
    inputQuantizeMode = 0;
    inputQuantizeNoteValue = 1.0f;
    songTempo = 0.0f;
    midiActivity = 0;
    knobLabels.clear();
    userData.clear();
}

void Instrument::clear(bool keepSettings)
{
    present.store(0, std::memory_order_release);
    const std::int32_t zones = zoneCount();
    const std::int32_t groups = groupCount();
    // Hide the tables from the audio thread first, then take them apart.
    m_zoneCount.store(0, std::memory_order_release);
    m_groupCount.store(0, std::memory_order_release);
    // The records the zones let go are freed in one purge at the end: a
    // purge per zone would walk the whole pool once for every sample.
    bool released = false;
    for (std::int32_t i = 0; i < zones; ++i) {
        Zone* z = m_zones[i];
        m_zones[i] = nullptr;
        if (!z)
            continue;
        if (z->sample && samplePool) {
            samplePool->release(z->sample, false);
            released = true;
        }
        delete z;
    }
    if (released)
        samplePool->purge();
    // A large instrument's groups are cold by now, and taking one apart
    // waits on the lines that hold its owned objects (the assignments'
    // tables, the automation objects): those lines of the next group are
    // asked for while this one goes. During a load the store keeps them for
    // the new groups, which take them apart in the same blocks as they are
    // built (keepGroupForReuse).
    for (std::int32_t i = 0; i < groups; ++i) {
        Group* const g = std::exchange(m_groups[i], nullptr);
        if (!g || keepGroupForReuse(g))
            continue;
        if (i + 1 < groups)
            prefetchForTeardown(m_groups[i + 1]);
        delete g;
    }
    const auto ch = midiChannel;
    const auto out = output;
    const auto lk = lowKey, hk = highKey, lv = lowVelocity, hv = highVelocity;
    makeEmpty();
    if (keepSettings) {
        midiChannel = ch;
        output = out;
        lowKey = lk;
        highKey = hk;
        lowVelocity = lv;
        highVelocity = hv;
    }
}

void Instrument::addDefaultGroup(float sampleRate, float tempo)
{
    if (groupCount() != 0)
        return;
    addGroup(-1, sampleRate, tempo);
}

Group* Instrument::addGroup(std::int32_t copyFrom, float sampleRate, float tempo)
{
    return addGroupLike(copyFrom, sampleRate, tempo, nullptr);
}

namespace {

/// Whether the modulator updates change a copy of `g` that holds no
/// modulator objects yet: only a modulator or an assignment that is on
/// builds one, and an assignment that is off only has its table marked not
/// ready. Read in `g`, whose records are in the cache, rather than in the
/// copy, whose lines are still on their way in.
bool buildsModulators(const Group& g) noexcept
{
    for (const InternalModulatorSlot& m : g.intMods)
        if (m.kind != kModEmpty)
            return true;
    for (const ExternalModulationSlot& m : g.extMods)
        if (m.state == 1 || m.tableReady != 0)
            return true;
    return false;
}

} // namespace

Group* Instrument::addGroupLike(std::int32_t copyFrom, float sampleRate, float tempo, const Group* builtLike)
{
    const std::int32_t n = groupCount();
    if (n >= kMaxGroups)
        return nullptr;
    // Built with the records createDefault resets to, or those of the group
    // it copies, once, instead of a default group copied over a constructed
    // one.
    const Group* const from = copyFrom != -1 ? group(copyFrom) : nullptr;
    if (!from)
        builtLike = nullptr;
    // A copy like another group takes over the filter and effect memory the
    // group taken apart for its block leaves, where the sizes match.
    ReusableGroupBlocks reusable;
    Group* g = from ? newGroupCopy(*from, sampleRate, tempo, builtLike, builtLike ? &reusable : nullptr)
                    : new (std::nothrow) Group();
    if (!g)
        return nullptr;
    if (!from) {
        g->finishDefault();
        g->sampleRate = sampleRate;
        g->tempo = tempo;
    }
    // The copy's modulators and filter are built from its records like a
    // loaded group's: without its filter object a copied group would play
    // unfiltered and show no cutoff.
    bool rebuilt = false;
    if (!from || g->modulatorObjects || buildsModulators(*from)) {
        g->updateAllModulators(rebuilt);
        g->updateAllExtModulators(rebuilt);
    }
    const VoiceFilter* likeFilter = builtLike ? builtLike->filterObject() : nullptr;
    if (!likeFilter
        || !reusable.cloneFilter(g->filterModule, *likeFilter, builtLike->filterModule.moduleClass))
        g->updateFilter(rebuilt);
    m_groups[n] = g;
    m_groupCount.store(n + 1, std::memory_order_release);
    return g;
}

Group* Instrument::addGroupToFill(float sampleRate, float tempo)
{
    const std::int32_t n = groupCount();
    if (n >= kMaxGroups)
        return nullptr;
    Group* g = new (std::nothrow) Group();
    if (!g)
        return nullptr;
    g->finishDefaultRecords();
    g->sampleRate = sampleRate;
    g->tempo = tempo;
    m_groups[n] = g;
    m_groupCount.store(n + 1, std::memory_order_release);
    return g;
}

Zone* Instrument::addZone(std::int32_t groupIndex)
{
    const std::int32_t n = zoneCount();
    Group* g = group(groupIndex);
    if (n >= kMaxZones || !g)
        return nullptr;
    Zone* z = new (std::nothrow) Zone;
    if (!z)
        return nullptr;
    z->group = g;
    z->groupIndex = groupIndex;
    ++g->zoneCount;
    m_zones[n] = z;
    // Linked and filled: now the audio thread may see it.
    m_zoneCount.store(n + 1, std::memory_order_release);
    return z;
}

std::int32_t Instrument::indexOfZone(const Zone* z) const
{
    if (!z)
        return -1;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (m_zones[i] == z)
            return i;
    return -1;
}

std::int32_t Instrument::indexOfGroup(const Group* g) const
{
    if (!g)
        return -1;
    const std::int32_t n = groupCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (m_groups[i] == g)
            return i;
    return -1;
}

bool Instrument::removeZone(std::int32_t index)
{
    Zone* z = zone(index);
    if (!z)
        return false;
    const std::int32_t n = zoneCount();
    if (z->sample && samplePool)
        samplePool->release(z->sample, true);
    if (z->group && z->group->zoneCount > 0)
        --z->group->zoneCount;
    std::memmove(
        &m_zones[index], &m_zones[index + 1], sizeof(Zone*) * static_cast<std::size_t>(n - index - 1));
    m_zones[n - 1] = nullptr;
    m_zoneCount.store(n - 1, std::memory_order_release);
    delete z;

    const std::int32_t groups = groupCount();
    for (std::int32_t g = 0; g < groups; ++g) {
        for (GroupStartCriterion& c : m_groups[g]->startCriteria) {
            if (c.mode != Group::kSliceTrigger)
                continue;
            if (c.sliceZoneIdx == index) {
                c.sliceZoneIdx = -1;
                c.sliceZoneSliceIdx = -1;
            } else if (c.sliceZoneIdx > index) {
                --c.sliceZoneIdx;
            }
        }
    }
    // Every zone, before and after the gap, may have been sliced from it.
    for (std::int32_t i = 0; i < n - 1; ++i) {
        Zone* o = m_zones[i];
        if (o->sourceZoneIdx == index) {
            o->sourceZoneIdx = -1;
            o->sourceZoneSliceIdx = -1;
        } else if (o->sourceZoneIdx > index) {
            --o->sourceZoneIdx;
        }
    }
    return true;
}

bool Instrument::removeGroup(std::int32_t index)
{
    Group* g = group(index);
    if (!g)
        return true;
    const std::int32_t n = groupCount();
    std::memmove(
        &m_groups[index], &m_groups[index + 1], sizeof(Group*) * static_cast<std::size_t>(n - index - 1));
    m_groups[n - 1] = nullptr;
    m_groupCount.store(n - 1, std::memory_order_release);
    delete g;
    const std::int32_t zones = zoneCount();
    for (std::int32_t i = 0; i < zones; ++i) {
        Zone* z = m_zones[i];
        if (z->group == g)
            z->group = nullptr; // the caller moves or removes these zones
        if (z->groupIndex >= index)
            --z->groupIndex;
    }
    return true;
}

void Instrument::setActiveGroup(std::int32_t index)
{
    activeGroupIdx = index;
    const std::int32_t n = groupCount();
    std::int32_t selected = 0;
    for (std::int32_t i = 0; i < n; ++i)
        selected += m_groups[i]->selectedForEdit ? 1 : 0;
    if (selected != 1)
        return;
    for (std::int32_t i = 0; i < n; ++i)
        m_groups[i]->selectedForEdit = i == index ? 1 : 0;
}

void Instrument::markAllZonesChanged()
{
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        m_zones[i]->clampToSample();
        m_zones[i]->ready.store(1, std::memory_order_release);
    }
    present.store(1, std::memory_order_release);
}

std::uint8_t Instrument::updateZoneMap(std::int32_t zoneIndex, bool velocityAxis, bool alsoOthers)
{
    Zone* z = zone(zoneIndex);
    if (!z)
        return 0;
    struct Axis {
        std::uint8_t Zone::*lo;
        std::uint8_t Zone::*hi;
        std::uint8_t Zone::*fadeLo;
        std::uint8_t Zone::*fadeHi;
        std::uint8_t Zone::*otherLo;
        std::uint8_t Zone::*otherHi;
    };
    const Axis a = velocityAxis ? Axis{&Zone::lowVelocity, &Zone::highVelocity, &Zone::fadeLowVelo,
                       &Zone::fadeHighVelo, &Zone::lowKey, &Zone::highKey}
                                : Axis{&Zone::lowKey, &Zone::highKey, &Zone::fadeLowKey, &Zone::fadeHighKey,
                                    &Zone::lowVelocity, &Zone::highVelocity};
    auto empty
        = [&](const Zone* q) { return q->*a.hi + 1 == q->*a.lo && q->*a.otherHi + 1 == q->*a.otherLo; };
    // Fits the two fades into the span: t = low + high + lo - hi.
    auto fit = [&](Zone* q) -> bool {
        const int t = q->*a.fadeLo + q->*a.fadeHi + q->*a.lo - q->*a.hi;
        if (t <= 1)
            return false;
        const int h = (t - 1) / 2;
        q->*a.fadeHi = static_cast<std::uint8_t>(q->*a.fadeHi - h);
        q->*a.fadeLo = static_cast<std::uint8_t>(q->*a.fadeLo + h - t + 1);
        return true;
    };
    z->*a.fadeLo = 0;
    z->*a.fadeHi = 0;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        Zone* o = m_zones[i];
        if (o == z)
            continue;
        const int lo = z->*a.lo, hi = z->*a.hi, klo = z->*a.otherLo, khi = z->*a.otherHi;
        const int olo = o->*a.lo, ohi = o->*a.hi, oklo = o->*a.otherLo, okhi = o->*a.otherHi;
        if (!(lo <= ohi && olo <= hi && klo <= okhi && oklo <= khi) || empty(z) || empty(o))
            continue;
        const int span = hi - lo + 1;
        const int ospan = ohi - olo + 1;
        if (olo <= lo && lo <= ohi) {
            z->*a.fadeLo
                = static_cast<std::uint8_t>(std::min(span, std::max<int>(z->*a.fadeLo, ohi - lo + 1)));
            if (alsoOthers)
                o->*a.fadeHi
                    = static_cast<std::uint8_t>(std::min(ospan, std::max<int>(o->*a.fadeHi, ohi - lo + 1)));
        } else if (olo <= hi && hi <= ohi) {
            z->*a.fadeHi
                = static_cast<std::uint8_t>(std::min(span, std::max<int>(z->*a.fadeHi, hi - olo + 1)));
            if (alsoOthers)
                o->*a.fadeLo
                    = static_cast<std::uint8_t>(std::min(ospan, std::max<int>(o->*a.fadeLo, hi - olo + 1)));
        }
        if (alsoOthers)
            fit(o);
    }
    return fit(z) ? z->*a.fadeLo : z->*a.fadeHi;
}

Zone* Instrument::findOverlappingZone(const Zone* z, bool merge)
{
    if (!z)
        return nullptr;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        Zone* o = m_zones[i];
        if (o == z)
            continue;
        ZoneRect joined;
        if (!o->canMergeWith(*z, &joined))
            continue;
        if (merge) {
            o->lowKey = joined.lowKey;
            o->highKey = joined.highKey;
            o->lowVelocity = joined.lowVelocity;
            o->highVelocity = joined.highVelocity;
        }
        return o;
    }
    return nullptr;
}

bool Instrument::splitZonesToGroups(float sampleRate, float tempo)
{
    bool moved = false;
    const SampleData* namedSample = nullptr;
    std::string sampleName;
    // Every group split from one group starts with its settings: the effect
    // prototypes and the filter of the last group split from it are copied
    // instead of being set up again for each.
    const Group* lastSource = nullptr;
    const Group* lastSplit = nullptr;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        Zone* z = m_zones[i];
        if (!z->selectedForEdit || !z->group || z->group->zoneCount <= 1)
            continue;
        const Group* source = z->group;
        Group* g = addGroupLike(z->groupIndex, sampleRate, tempo, source == lastSource ? lastSplit : nullptr);
        if (!g)
            break;
        lastSource = source;
        lastSplit = g;
        // A copy leaves out what places a group among the others; a split
        // group is still the same sound in the same place, so it keeps its
        // channel, output, voice group (a drum kit's choke classes) and
        // playing direction and release triggering too.
        const Group& from = *z->group;
        g->midiChannel = from.midiChannel.load();
        g->output = from.output.load();
        g->voiceGroup = from.voiceGroup.load();
        g->reverse = from.reverse.load();
        g->releaseTrigger = from.releaseTrigger.load();
        g->releaseTriggerNoteMonophonic = from.releaseTriggerNoteMonophonic.load();
        g->gigaDimensionRegion = from.gigaDimensionRegion;
        --z->group->zoneCount;
        z->group = g;
        z->groupIndex = groupCount() - 1;
        ++g->zoneCount;
        z->passLengthToGroup(true, true, true);
        if (z->sample) {
            // Zones that share a sample (a whole layer of one recording) are
            // named once.
            if (z->sample != namedSample) {
                const LocationPath file = z->sample->path.fileItemPath().withoutExtension();
                const String fileName = file.count() ? file.itemName(file.count() - 1) : String();
                sampleName = std::string(fileName.c_str()).substr(0, Group::kMaxNameLength);
                namedSample = z->sample;
            }
            g->name = sampleName;
        }
        moved = true;
    }
    return moved;
}

std::int32_t Instrument::updateGroupAll(std::int32_t groupIndex)
{
    Group* g = group(groupIndex);
    if (!g)
        return 0;
    if (g->playback.playbackMode != Group::kSliceMachine)
        return g->playback.playbackMode;
    const std::int32_t n = zoneCount();
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        Zone* z = m_zones[i];
        if (z->group == g && z->sliceMarkers.isAllocated()) {
            z->clampLoops();
            ++count;
        }
    }
    return count;
}

std::int64_t Instrument::sampleMemorySize(bool inFile) const
{
    std::int64_t total = 0;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        const SampleData* s = m_zones[i]->sample;
        if (!s)
            continue;
        bool seen = false;
        for (std::int32_t j = 0; j < i && !seen; ++j)
            seen = m_zones[j]->sample == s;
        if (!seen)
            total += s->byteSize(inFile);
    }
    return total;
}

void Instrument::prepareTimeMachine2Samples(std::int32_t groupIndex)
{
    Group* g = group(groupIndex);
    if (!g || g->playback.playbackMode != 5)
        return;
    MouseCursor cursor;
    MouseCursor::set(cursor, MouseCursor::kWait, nullptr, nullptr);
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        Zone* z = m_zones[i];
        if (z && z->group == g && z->sample)
            detectOnsetMarkers(*z->sample, g->playback.analysisGrainSize);
    }
    MouseCursor::restore(cursor);
}

bool Instrument::timeMachine2SamplesReady(std::int32_t groupIndex) const
{
    const Group* g = group(groupIndex);
    if (!g || g->playback.playbackMode != 5)
        return true;
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        const Zone* z = m_zones[i];
        if (z && z->group == g && z->sample) {
            const MarkerList& onsets = z->sample->onsetList();
            if (!onsets.isAllocated() || onsets.lastOnsetAnalysis != g->playback.analysisGrainSize)
                return false;
        }
    }
    return true;
}

namespace {

// The file item of a sample's location without the extension of a WAV, AIFF
// or SND file, read in place: a zone compares its sample with every other
// zone's, so building paths here would make a load quadratic in allocations.
struct SampleBaseName {
    const LocationItem* item = nullptr; // null when the location names no file
    std::size_t nameLength = 0;
    std::size_t memberLength = 0;
};

bool dropsExtension(const char* extension)
{
    static constexpr const char* kDropped[] = {"WAV", "AIFF", "AIF", "SND"};
    for (const char* d : kDropped) {
        const char* e = extension;
        const char* x = d;
        while (*e && *x && std::toupper(static_cast<unsigned char>(*e)) == *x) {
            ++e;
            ++x;
        }
        if (!*e && !*x)
            return true;
    }
    return false;
}

std::size_t baseLength(const char* text, bool cut)
{
    const char* dot = cut ? std::strrchr(text, '.') : nullptr;
    return dot ? static_cast<std::size_t>(dot - text) : std::strlen(text);
}

SampleBaseName baseNameOf(const SampleData& s)
{
    SampleBaseName b;
    if (!s.path.endsWithFile())
        return b;
    b.item = s.path.lastItem();
    const char* name = b.item->name.c_str();
    const char* dot = std::strrchr(name, '.');
    const bool cut = dot && dropsExtension(dot + 1);
    b.nameLength = baseLength(name, cut);
    b.memberLength = baseLength(b.item->memberName.c_str(), cut);
    return b;
}

bool hasBaseName(const SampleData& s, const SampleBaseName& base)
{
    if (!s.path.endsWithFile())
        return base.item == nullptr;
    if (base.item == nullptr)
        return false;
    const LocationItem& item = *s.path.lastItem();
    if (item.kind != base.item->kind || item.subkind != base.item->subkind || item.index != base.item->index)
        return false;
    // Most names differ in their first characters: look at those first.
    if (std::strncmp(item.name.c_str(), base.item->name.c_str(), base.nameLength) != 0)
        return false;
    const SampleBaseName other = baseNameOf(s);
    return other.nameLength == base.nameLength && other.memberLength == base.memberLength
        && std::memcmp(item.memberName.c_str(), base.item->memberName.c_str(), base.memberLength) == 0;
}

// Writes the key under which hasBaseName finds a sample equal: the file
// item's kind, subkind and index, then the base name and the member's base
// name (the name's length first, so the two names cannot run together).
// Every location naming no file has the same, empty key.
void writeBaseNameKey(const SampleData& s, std::string& key)
{
    key.clear();
    const SampleBaseName b = baseNameOf(s);
    if (!b.item)
        return;
    const std::int16_t kind = b.item->kind;
    const std::int16_t subkind = b.item->subkind;
    const std::int32_t index = b.item->index;
    const std::uint64_t nameLength = b.nameLength;
    char head[1 + sizeof kind + sizeof subkind + sizeof index + sizeof nameLength];
    head[0] = 'f';
    char* at = head + 1;
    std::memcpy(at, &kind, sizeof kind);
    at += sizeof kind;
    std::memcpy(at, &subkind, sizeof subkind);
    at += sizeof subkind;
    std::memcpy(at, &index, sizeof index);
    at += sizeof index;
    std::memcpy(at, &nameLength, sizeof nameLength);
    key.append(head, sizeof head);
    key.append(b.item->name.c_str(), b.nameLength);
    key.append(b.item->memberName.c_str(), b.memberLength);
}

} // namespace

void SampleNameIndex::reset(const Instrument& instrument)
{
    m_slots.clear();
    m_used = 0;
    m_keys.clear();
    const std::int32_t n = instrument.zoneCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (const Zone* z = instrument.zone(i))
            addAndTest(z->sample);
}

void SampleNameIndex::grow()
{
    std::vector<Entry> old(m_slots.empty() ? 64 : m_slots.size() * 2);
    old.swap(m_slots);
    const std::size_t mask = m_slots.size() - 1;
    for (const Entry& e : old) {
        if (!e.first)
            continue;
        std::size_t at = static_cast<std::size_t>(e.hash) & mask;
        while (m_slots[at].first)
            at = (at + 1) & mask;
        m_slots[at] = e;
    }
}

bool SampleNameIndex::addAndTest(const SampleData* sample)
{
    if (!sample)
        return false;
    // Kept at most half full, so a probe ends at a free slot soon.
    if ((m_used + 1) * 2 > m_slots.size())
        grow();
    writeBaseNameKey(*sample, m_key);
    const std::uint64_t hash = std::hash<std::string_view>()(m_key);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    for (;; at = (at + 1) & mask) {
        Entry& e = m_slots[at];
        if (!e.first)
            break;
        if (e.hash != hash || e.keyLength != m_key.size()
            || std::memcmp(m_keys.data() + e.keyOffset, m_key.data(), m_key.size()) != 0)
            continue;
        if (e.first == sample)
            return e.several;
        e.several = true;
        return true;
    }
    Entry& e = m_slots[at];
    e.hash = hash;
    e.keyOffset = static_cast<std::uint32_t>(m_keys.size());
    e.keyLength = static_cast<std::uint32_t>(m_key.size());
    e.first = sample;
    e.several = false;
    m_keys += m_key;
    ++m_used;
    return false;
}

bool Instrument::handleSampleFile(const Zone* z) const
{
    if (!z || !z->sample)
        return false;
    const SampleBaseName mine = baseNameOf(*z->sample);
    const SampleData* differs = nullptr; // the last sample found to differ
    const std::int32_t n = zoneCount();
    for (std::int32_t i = 0; i < n; ++i) {
        const SampleData* s = m_zones[i]->sample;
        if (!s || s == z->sample || s == differs)
            continue;
        if (hasBaseName(*s, mine))
            return true;
        differs = s;
    }
    return false;
}

void Instrument::setUserNumber(const std::string& key, float value)
{
    for (UserDataEntry& e : userData)
        if (e.key == key) {
            e.number = value;
            return;
        }
    userData.push_back({key, value, kFloatMarker});
}

void Instrument::setUserText(const std::string& key, const std::string& text)
{
    for (UserDataEntry& e : userData)
        if (e.key == key) {
            e.text = text;
            return;
        }
    userData.push_back({key, std::nullopt, text});
}

namespace {

/// False for a value text that names no finite float: "inf" and "nan" (any
/// case, signed or not), which patchFloat reads as its largest value and as
/// 0, and numbers beyond the float range, which it saturates.
bool patchTextFinite(const char* text)
{
    const char* t = text;
    while (*t == ' ' || (*t >= '\t' && *t <= '\r'))
        ++t;
    if (*t == '+' || *t == '-')
        ++t;
    if (strncasecmp(t, "inf", 3) == 0 || strncasecmp(t, "nan", 3) == 0)
        return false;
    return std::fabs(patchFloat(text)) < std::numeric_limits<float>::max();
}

} // namespace

std::int32_t Instrument::readParameters(ValuePairList pairs, std::uint16_t)
{
    clearKnobLabels();
    clearUserData();
    auto prefixed = [](const std::string& n, const char* prefix, std::string& rest) {
        const std::size_t len = std::strlen(prefix);
        if (n.size() < len || strncasecmp(n.c_str(), prefix, len) != 0)
            return false;
        rest = n.substr(len);
        return true;
    };
    // A non-finite note value switches quantisation off, whichever of the
    // two lines comes first.
    bool quantizeOff = false;
    for (const ValuePairNode& p : pairs) {
        const std::string& n = p.name;
        const std::string& v = p.value;
        std::string rest;
        if (n == "songTempo") {
            songTempo = patchFloat(v);
        } else if (prefixed(n, "kPlayerKnobLabel_", rest)) {
            std::int32_t knob = patchInt(rest);
            if (knob < 0) {
                if (knobLabels.empty())
                    continue;
                knob = 0;
            }
            if (knob >= kMaxKnobLabels)
                continue; // a number from the file must not size the list
            if (static_cast<std::size_t>(knob) >= knobLabels.size())
                knobLabels.resize(static_cast<std::size_t>(knob) + 1);
            knobLabels[static_cast<std::size_t>(knob)] = v;
        } else if (prefixed(n, "userDataFloat_", rest)) {
            setUserNumber(rest, patchFloat(v));
        } else if (prefixed(n, "userDataString_", rest)) {
            setUserText(rest, v);
        } else if (n == "muteMode") {
            static const char* const kModes[]
                = {"none", "mute", "solo", "solo_above_mute", "mute_above_mute"};
            for (int i = 0; i < 5; ++i)
                if (v == kModes[i])
                    muteMode.store(static_cast<std::int16_t>(i), std::memory_order_relaxed);
        } else if (n == "inputQuantizeMode") {
            static const char* const kModes[] = {"none", "note_on", "note_on_off"};
            for (int i = 0; i < 3; ++i)
                if (v == kModes[i])
                    inputQuantizeMode = quantizeOff ? 0 : i;
        } else if (n == "inputQuantizeNoteValue") {
            quantizeOff = !patchTextFinite(v.c_str());
            setInputQuantize(
                inputQuantizeMode, quantizeOff ? std::numeric_limits<float>::quiet_NaN() : patchFloat(v));
        } else if (n == "midiChannel") {
            midiChannel = static_cast<std::int8_t>(patchInt(v));
        } else if (n == "output") {
            output = static_cast<std::int8_t>(patchInt(v));
        } else if (n == "transpose") {
            transpose = static_cast<std::int8_t>(patchInt(v));
        } else if (n == "masterVolume") {
            masterVolume = patchFloat(v);
        } else if (n == "masterPan") {
            masterPan = patchFloat(v);
        } else if (n == "masterTune") {
            masterTune = patchFloat(v);
        } else if (n == "lowVelocity") {
            lowVelocity = static_cast<std::uint8_t>(patchInt(v));
        } else if (n == "highVelocity") {
            highVelocity = static_cast<std::uint8_t>(patchInt(v));
        } else if (n == "lowKey") {
            lowKey = static_cast<std::uint8_t>(patchInt(v));
        } else if (n == "highKey") {
            highKey = static_cast<std::uint8_t>(patchInt(v));
        } else if (n == "fingerPrint") {
            fingerPrint = patchInt(v);
        } else if (n == "activeGroupIdx") {
            activeGroupIdx = patchInt(v);
        }
    }
    return 0;
}

void Instrument::updateGroupParameters()
{
    std::int16_t modes[SendLevels::kCount] = {1, 1, 1, 1, 1};
    const std::int32_t n = groupCount();
    if (n >= 2) {
        const Group* first = m_groups[0];
        for (std::int32_t i = 1; i < n; ++i)
            for (int k = 0; k < SendLevels::kCount; ++k)
                if (output == -1
                    || std::fabs(static_cast<double>(first->sendLevels.level[k])
                           - static_cast<double>(m_groups[i]->sendLevels.level[k]))
                        > 1e-9)
                    modes[k] = 2;
    }
    for (std::int32_t i = 0; i < n; ++i)
        for (int k = 0; k < SendLevels::kCount; ++k)
            if (m_groups[i]->sendModulationCount[k] > 0)
                modes[k] = 2;
    for (int k = 0; k < SendLevels::kCount; ++k) {
        if (!sendPresent[k])
            modes[k] = 0;
        // The block process reads both while this runs on the main thread.
        storeRelaxed(sendModes[k], modes[k]);
        if (modes[k] == 1 && n > 0)
            storeRelaxed(sendLevels[k], m_groups[0]->sendLevels.level[k]);
    }
}

bool Instrument::needsProcessing(bool skipGroups) const
{
    if (!skipGroups) {
        const std::int32_t n = groupCount();
        for (std::int32_t i = 0; i < n; ++i)
            if (m_groups[i]->hasModulationTargets())
                return true;
    }
    for (std::uint8_t s : sendTempoSync)
        if (s)
            return true;
    return false;
}

bool Instrument::writeProgram(CompressedStream& stream, std::int32_t slot, std::int32_t indent)
{
    ProgramWriter writer = programWriter();
    if (!writer || !writer(*this, stream, slot, indent))
        return false;
    modified.store(0, std::memory_order_relaxed);
    return true;
}

void Instrument::setInputQuantize(std::int32_t mode, float noteValue)
{
    if (!std::isfinite(noteValue)) {
        inputQuantizeMode = 0;
        inputQuantizeNoteValue = 1.0f;
        return;
    }
    inputQuantizeMode = mode;
    inputQuantizeNoteValue = std::clamp(noteValue, 0.0f, kMaxQuantizeNoteValue);
}

} // namespace zorvik
