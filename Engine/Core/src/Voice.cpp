#include "Engine/Core/Voice.h"

#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"

#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/Modulator.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <new>

namespace zorvik {

double highResolutionTime();

namespace {

// Room for the modulator, filter, engine and effect types of the layers that
// are not built into the voice yet; the layers raise their place when a
// larger type arrives.
constexpr std::int32_t kDefaultModulatorPlace = 1024;
constexpr std::int32_t kDefaultEnginePlace = 4096;
static_assert(
    kMaxPlaybackEngineBytes <= kDefaultEnginePlace, "the voice's engine place must hold every engine class");
constexpr std::int32_t kDefaultInsertPlace = 1024;

// Every filter class a voice may copy.
constexpr std::size_t kLargestFilter = kMaxFilterObjectSize;
static_assert(kLargestFilter >= sizeof(VersatileFilter) && kLargestFilter >= sizeof(Eq3BandFilter)
        && kLargestFilter >= sizeof(Lp6PoleFilter),
    "the voice's filter place must hold every filter class");

// The registry of place sizes is shared by every engine of the process: it
// describes the classes linked into the program, not one engine's state.
std::atomic<std::int32_t> g_places[kVoicePlaces] = {
    std::max<std::int32_t>(
        kDefaultModulatorPlace, static_cast<std::int32_t>(std::max(sizeof(EnvelopeAhdsr), sizeof(LfoSine)))),
    static_cast<std::int32_t>(kLargestFilter),
    kDefaultEnginePlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
    kDefaultInsertPlace,
};

} // namespace

void raiseVoicePlaceSize(int place, std::int32_t bytes)
{
    if (place < 0 || place >= kVoicePlaces || bytes <= 0)
        return;
    std::int32_t cur = g_places[place].load();
    while (bytes > cur && !g_places[place].compare_exchange_weak(cur, bytes))
        ;
}

std::int32_t voicePlaceSize(int place)
{
    return place >= 0 && place < kVoicePlaces ? g_places[place].load() : 0;
}
std::int32_t maxModulatorSize()
{
    return voicePlaceSize(0);
}
std::int32_t maxFilterSize()
{
    return voicePlaceSize(1);
}
std::int32_t maxPlaybackEngineSize()
{
    return voicePlaceSize(2);
}

std::int32_t voiceAreaSize(std::int32_t* rounded)
{
    std::int64_t total = 0;
    for (int p = 0; p < kVoicePlaces; ++p) {
        const std::int32_t x = voicePlaceSize(p);
        // The modulator places repeat 48 times: a whole number of cache
        // lines each starts every copy on a line of its own, so that a copy
        // whose block reads its first lines does not pay for one more.
        const std::int32_t step = p == 0 ? 64 : 8;
        const std::int32_t r = x + step - (x % step);
        if (rounded)
            rounded[p] = r;
        total += p == 0 ? static_cast<std::int64_t>(kVoiceModulators) * r : r;
    }
    total = total + 64 - (total % 64);
    return static_cast<std::int32_t>(total);
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The voice's copies of its group's modulators and filter

namespace {

// The address inside the area: 48 modulator places, then the filter place.
char* modulatorPlace(void* area, const std::int32_t* places, std::int32_t k)
{
    return static_cast<char*>(area) + static_cast<std::size_t>(k) * static_cast<std::size_t>(places[0]);
}

char* filterPlace(void* area, const std::int32_t* places)
{
    return static_cast<char*>(area)
        + static_cast<std::size_t>(kVoiceModulators) * static_cast<std::size_t>(places[0]);
}

bool namesModulator(std::int16_t target)
{
    return (target >= kTargetIntensity && target <= kTargetPulseWidth) || target > 41;
}

} // namespace

void Voice::updateModulationTargets(
    const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept
{
    if (audition || !area || !places) {
        routingPlan.clear();
        laneClass = kLaneUnknown;
        return;
    }
    // The copies that live in the area now: a running voice keeps those
    // that still match their group object.
    Modulator* previous[kVoiceModulators];
    std::copy(std::begin(modulators), std::end(modulators), std::begin(previous));
    const std::int32_t previousCount = modulatorCount;
    auto livesAt = [&](const void* place) -> Modulator* {
        for (std::int32_t i = 0; i < previousCount && i < kVoiceModulators; ++i)
            if (previous[i] == place)
                return previous[i];
        return nullptr;
    };
    modulatorCount = 0;
    sharedCopies = 0;
    envelopeCopies = 0;
    std::fill(std::begin(modulators), std::end(modulators), nullptr);
    std::fill(std::begin(internalToVoice), std::end(internalToVoice), static_cast<std::int8_t>(-1));
    std::fill(std::begin(externalToVoice), std::end(externalToVoice), static_cast<std::int8_t>(-1));

    const auto placeBytes = static_cast<std::size_t>(places[0]);
    std::int32_t placeIndex = 0;
    auto take = [&](const Modulator* t, const ModulationRouting& routes, std::int32_t source, bool internal,
                    bool perVoice) {
        const std::int32_t routeCount = routes.activeCount();
        char* place = modulatorPlace(area, places, placeIndex);
        Modulator* kept = keepState ? livesAt(place) : nullptr;
        Modulator* copy = kept;
        if (!kept || kept->type != t->type || kept->syncSource != t->syncSource) {
            copy = t->cloneInto(place, placeBytes);
            // An envelope that a running voice takes on (switched on, or of
            // another class now) starts from its beginning with the group's
            // settings, as at a note start: the group's object is triggered
            // only when it is built and has no running state of its own.
            if (copy && keepState && copy->family == kFamilyEnvelope)
                copy->trigger();
        }
        ++placeIndex;
        if (!copy)
            return;
        // How the copy runs: a modulator the group's voices share follows
        // its source; one with several routings renders once for all.
        if (internal && !perVoice
            && (t->family == kFamilyEnvelope || t->family == kFamilyLfo || t->family == kFamilyStep))
            copy->syncMode = kSyncShared;
        else
            copy->syncMode = routeCount > 1 ? kSyncOwn : kSyncFree;
        copy->multiTarget = routeCount > 1;
        if (copy->syncMode == kSyncShared)
            ++sharedCopies;
        const std::int32_t n = modulatorCount;
        if (internal && copy->family == kFamilyEnvelope && n < 16)
            envelopeCopies = static_cast<std::uint16_t>(envelopeCopies | (1u << n));
        modulators[n] = copy;
        ModulationRouting& r = routing[n];
        r.copyFrom(routes);
        r.count = routeCount;
        modulatorSource[n] = static_cast<std::uint8_t>(source);
        if (internal)
            internalToVoice[source] = static_cast<std::int8_t>(n);
        else
            externalToVoice[source - Group::kIntMods] = static_cast<std::int8_t>(n);
        ++modulatorCount;
    };

    for (std::int32_t k = 0; k < Group::kIntMods; ++k) {
        const InternalModulatorSlot& slot = g.intMods[k];
        const Modulator* t = g.modulatorAt(k);
        if (!t || !slot.routing.hasTarget()) {
            ++placeIndex; // an unused modulator keeps its place
            continue;
        }
        if (t->bypassed)
            continue; // a switched-off one takes none
        // A modulator that restarts with every note runs per voice (the
        // setting is edited in place: Group::setModulatorRetrigger).
        take(t, slot.routing, k, true, loadRelaxed(slot.retrigger) != 0);
    }
    for (std::int32_t k = 0; k < Group::kExtMods && placeIndex < kVoiceModulators; ++k) {
        const ExternalModulationSlot& slot = g.extMods[k];
        const Modulator* t = g.modulatorAt(Group::kIntMods + k);
        if (!t || !slot.routing.hasTarget()) {
            ++placeIndex;
            continue;
        }
        if (t->bypassed)
            continue;
        take(t, slot.routing, Group::kIntMods + k, false, true);
    }
    // Routings that name another modulator name its copy in this voice.
    for (std::int32_t n = 0; n < modulatorCount; ++n)
        for (std::int32_t e = 0; e < routing[n].activeCount(); ++e) {
            RoutingEntry& entry = routing[n].entries[e];
            if (namesModulator(entry.target) && entry.targetModIdx >= 0
                && entry.targetModIdx < Group::kIntMods)
                entry.targetModIdx = internalToVoice[entry.targetModIdx];
        }
    routingPlan.build(modulators, routing, std::min<std::int32_t>(modulatorCount, kVoiceModulators));

    // The filter: a copy of the group's unless it is off.
    const VoiceFilter* groupFilter = g.filterObject();
    if (!groupFilter || groupFilter->bypass) {
        filter = nullptr;
        refreshLaneClass();
        return;
    }
    void* place = filterPlace(area, places);
    if (!keepState || filter != place || filter->moduleClass != groupFilter->moduleClass)
        filter = groupFilter->cloneInto(place, static_cast<std::size_t>(places[1]));
    refreshLaneClass();
}

void Voice::refreshLaneClass() noexcept
{
    laneClass = audition ? kLaneUnknown : laneClassOf(*this);
}

LaneClass laneClassOf(const Voice& v) noexcept
{
    if (!v.filter || !v.sample || v.sample->channels != 1)
        return kLaneNone;
    for (const InsertEffect* fx : v.inserts)
        if (fx)
            return kLaneNone;
    switch (v.filter->moduleClass) {
    case kLp4Pole:
        return kLaneLowPass;
    case kBp4Pole:
        return kLaneBandPass;
    case kHp4Pole:
        return kLaneHighPass;
    default:
        return kLaneNone;
    }
}

bool Voice::updatePlaybackEngine(
    const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept
{
    const PlaybackEngine* groupEngine = audition ? nullptr : g.playbackEngine();
    if (!groupEngine || !area || !places) {
        engine = nullptr;
        return false;
    }
    // The engine place follows the 48 modulator places and the filter place.
    void* place = filterPlace(area, places) + places[1];
    if (keepState && engine == place && engine->moduleClass == groupEngine->moduleClass) {
        engine->copySettingsFrom(*groupEngine);
        return false;
    }
    engine = groupEngine->cloneInto(place, static_cast<std::size_t>(places[2]));
    return engine != nullptr;
}

void Voice::updateZoneTargets(const Group& g) noexcept
{
    if (audition)
        return;
    for (std::int32_t i = 0; i < modulatorCount && i < kVoiceModulators; ++i) {
        const Modulator* t = modulatorSource[i] < Group::kIntMods + Group::kExtMods
            ? g.modulatorAt(modulatorSource[i])
            : nullptr;
        if (modulators[i] && t && t->type == modulators[i]->type)
            modulators[i]->copySettings(t);
    }
    const VoiceFilter* groupFilter = g.filterObject();
    if (filter && groupFilter && groupFilter->moduleClass == filter->moduleClass)
        filter->copyFrom(groupFilter);
}

// Asked right after the voice rendered: only the envelope copies are looked
// at (the voice's head says which they are), and the group's routing (three
// dependent reads away) only for an envelope that has finished.
bool Voice::volumeEnvelopeFinished() const noexcept
{
    // The bits are set and cleared with the copies, so each names a copy in use.
    const Group* g = nullptr;
    for (std::uint32_t bits = envelopeCopies; bits != 0; bits &= bits - 1) {
        const auto m = static_cast<std::int32_t>(std::countr_zero(bits));
        const Modulator* mod = modulators[m];
        if (!mod || mod->family != kFamilyEnvelope || !mod->envelopeFinished())
            continue;
        const std::int32_t src = modulatorSource[m];
        if (src >= Group::kIntMods)
            continue;
        if (!g)
            g = instrument ? instrument->group(groupIndex) : nullptr;
        if (!g)
            return false;
        const ModulationRouting& table = g->intMods[src].routing;
        const std::int32_t entries = table.activeCount();
        for (std::int32_t e = 0; e < entries; ++e)
            if (table.entries[e].target == kTargetVolume)
                return true;
    }
    return false;
}

void Voice::clearForNote()
{
    active = 0;
    streamSlotFree = nullptr;
    streamSlotIndex = -1;
    grainSize = 0;
    keyDown = 0;
    sostenutoState = 0;
    sustained = 0;
    noteFlag = 0;
    audition = 0;
    age = 0;
    outputLeft = 0;
    outputRight = 1;
    ownOutput = 0;
    fadeState = kPlaying;
    fadeProgress[0] = fadeProgress[1] = 0;
    sample = nullptr;
    loops = nullptr;
    loopIndex = kZoneLoops;
    workingLoop = VoiceLoop{};
    loopLoaded = 0;
    startOffset = 0;
    pitchFactor = 1.0f;
    gain = 1.0f;
    panGain = 1.0f;
    fadeTimeMs = 10.0f;
    fadeParameters[0] = fadeParameters[1] = -1.0f;
    std::fill(std::begin(sendLevels), std::end(sendLevels), 0.0f);
    std::fill(std::begin(modulators), std::end(modulators), nullptr);
    modulatorCount = 0;
    sharedCopies = 0;
    envelopeCopies = 0;
    blockEnd = kBlockEndUnknown;
    routingPlan.clear();
    filter = nullptr;
    laneClass = kLaneUnknown;
    engine = nullptr;
    key = channel = velocity = 0;
    voiceGroup = exclusionGroup = instrumentSlot = zoneIndex = groupIndex = sliceZoneIndex = sliceIndex = -1;
    instrument = nullptr;
    monitor = nullptr;
    pan = 0.5f;
    pitchFactor2 = modulatedPitchRate = 1.0f;
    direction = 1;
    position = playStart = playEndOffset = 0;
    fraction = 0.0f;
    loopStart = 0;
    loopLength = 4;
    repeatsLeft = 0;
    hasWrapped = inCrossfade = rightFromLeft = stalledBlocks = 0;
    crossfadeGain = crossfadeStep = 0.0f;
    gainScale[0] = gainScale[1] = currentGain[0] = currentGain[1] = 1.0f;
    sendInputs = nullptr;
    volumeFactor = workingTune = 1.0f;
    panOffset = 0.0f;
    // Insert copies.
    std::fill(std::begin(inserts), std::end(inserts), nullptr);
}

void Voice::updateLoopState()
{
    keyDown = 0;
    if (engine)
        engine->release();
    if (!loops || loopIndex < 0 || loopIndex >= kZoneLoops)
        return;
    const ZoneLoop& r = loops[loopIndex];
    if (r.mode == kLoopUntilRelease)
        repeatsLeft = (r.alternatingLoop && direction < 0) ? 2 : 1;
}

void Voice::startFastFade(float fadeMs)
{
    fadeProgress[0] = fadeProgress[1] = 0;
    fadeState = kFadingOut;
    fadeTimeMs = fadeMs;
    fadeParameters[0] = fadeParameters[1] = -1.0f;
}

bool Voice::loadLoop(std::int32_t i, std::int32_t frames)
{
    workingLoop = VoiceLoop();
    if (!loops || i < 0 || i >= kZoneLoops || frames < 4 || !loops[i].isActive())
        return false;
    const ZoneLoop& l = loops[i];
    const std::int64_t n = frames;
    const std::int64_t start = std::clamp<std::int64_t>(l.loopStart, 0, n - 4);
    // End = start + length in 64 bits, then kept inside the sample.
    const std::int64_t length
        = std::clamp<std::int64_t>(l.loopLength, 4, std::min<std::int64_t>(n - start, n - 1));
    workingLoop.start = static_cast<std::int32_t>(start);
    workingLoop.length = static_cast<std::int32_t>(std::max<std::int64_t>(length, 1));
    workingLoop.valid = true;
    return true;
}

// ---------------------------------------------------------------------------

VoicePool::VoicePool()
    : m_voices(new (std::nothrow) Voice[kMaxVoices])
{
    for (std::int32_t i = 0; i < kMaxVoices; ++i) {
        Voice* v = m_voices ? &m_voices[static_cast<std::size_t>(i)] : nullptr;
        if (v)
            v->index = i;
        voicesByActivity[i] = v;
        voicesByIndex[i] = v;
    }
}

VoicePool::~VoicePool() = default;

void VoicePool::setNoVoices(bool none)
{
    // Called from the audio thread as voices start and end: it never waits for
    // the lock. A waiter holds it only to test the flag; when it is busy the
    // flag is set without it, and a waiter that missed the wake-up sees the
    // flag at its next look.
    std::unique_lock<std::mutex> lock(m_eventMutex, std::try_to_lock);
    m_noVoices.store(none, std::memory_order_release);
    if (lock.owns_lock())
        lock.unlock();
    if (none)
        m_eventCondition.notify_all();
}

bool VoicePool::noVoicesSignalled() const
{
    return m_noVoices.load(std::memory_order_acquire);
}

bool VoicePool::waitForNoVoices(std::int32_t timeoutMs)
{
    // The audio thread may signal without the lock (see setNoVoices), so a
    // wake-up can be missed: the flag is looked at again every few milliseconds.
    constexpr std::chrono::milliseconds kRecheck(2);
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto none = [&] { return m_noVoices.load(std::memory_order_acquire); };
    std::unique_lock<std::mutex> lock(m_eventMutex);
    while (!none()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        m_eventCondition.wait_until(lock, std::min(deadline, now + kRecheck), none);
    }
    return true;
}

bool VoicePool::setStreamingSlots(std::int32_t count, std::int32_t bufferBytes)
{
    count = std::clamp<std::int32_t>(count, 0, kMaxVoices);
    m_streamingSlotCount = 0;
    m_streamingSlots.reset();
    m_busyStreamSlots = 0;
    nextStreamingSlot = 0;
    if (count == 0)
        return true;
    std::unique_ptr<StreamSlot[]> slots(new (std::nothrow) StreamSlot[static_cast<std::size_t>(count)]);
    if (!slots)
        return false;
    if (bufferBytes > 0) {
        for (std::int32_t i = 0; i < count; ++i) {
            StreamSlot& s = slots[i];
            if (s.block.allocate(static_cast<std::uint32_t>(bufferBytes) + 256, true) != kMemoryOk)
                return false;
            s.block.lockPages();
            char* base = static_cast<char*>(s.block.data());
            s.buffers[0] = base + 64;
            s.buffers[1] = base + bufferBytes / 2 + 192;
        }
    }
    m_streamingSlots = std::move(slots);
    m_streamingSlotCount = count;
    return true;
}

void VoicePool::countSyncSourceUsers(const Voice& v, std::int32_t step) noexcept
{
    for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m) {
        const Modulator* copy = v.modulators[m];
        if (!copy || !copy->syncSource || copy->syncSource == copy)
            continue;
        Relaxed<std::int32_t>& users = copy->syncSource->voiceCount;
        users = std::max(users + step, 0);
    }
}

void VoicePool::releaseBusyStreamSlots() noexcept
{
    if (m_busyStreamSlots == 0)
        return;
    for (std::int32_t i = 0; i < m_streamingSlotCount; ++i)
        m_streamingSlots[static_cast<std::size_t>(i)].busy = 0;
    m_busyStreamSlots = 0;
}

bool VoicePool::takeStreamSlot(Voice& v, bool streaming)
{
    v.streamSlotIndex = -1;
    if (!streaming) {
        v.streamSlotFree = nullptr;
        return true;
    }
    const std::int32_t n = m_streamingSlotCount;
    if (n <= 0)
        return false;
    const std::int32_t first = std::clamp<std::int32_t>(nextStreamingSlot, 0, n - 1);
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t i = (first + k) % n;
        StreamSlot& s = m_streamingSlots[i];
        if (s.free && !s.busy) {
            s.voice = &v;
            s.startTime = highResolutionTime();
            s.free = 0;
            nextStreamingSlot = (i + 1) % n;
            v.streamSlotFree = &s.free;
            v.streamSlotIndex = i;
            return true;
        }
    }
    return false;
}

Voice* VoicePool::claimNextVoice(std::int32_t position, bool streaming)
{
    if (position < 0 || position >= kMaxVoices
        || position != activeVoiceCount.load(std::memory_order_relaxed))
        return nullptr;
    Voice* v = voicesByActivity[position];
    if (!v || !takeStreamSlot(*v, streaming))
        return nullptr;
    if (activeVoiceCount.load(std::memory_order_relaxed) == 0)
        setNoVoices(false);
    activeVoiceCount.fetch_add(1, std::memory_order_release);
    addVoiceReference(v->sample);
    return v;
}

void VoicePool::startPlaying(Voice& v)
{
    v.fadeState = kPlaying;
    v.active = 1;
    v.keyDown = 1;
    v.sustained = 0;
    v.noteFlag = 0;
}

bool VoicePool::activateAuditionVoice(std::int32_t position, bool streaming)
{
    Voice* v = claimNextVoice(position, streaming);
    if (!v)
        return false;
    startPlaying(*v);
    return true;
}

bool VoicePool::activateVoice(std::int32_t position, bool streaming)
{
    Voice* v = claimNextVoice(position, streaming);
    if (!v)
        return false;
    // A voice group from outside that names none of the 64 records counts nowhere.
    if (v->voiceGroup >= 64)
        v->voiceGroup = -1;
    const bool slotOk = v->instrumentSlot >= 0 && v->instrumentSlot < kInstrumentSlots;
    if (slotOk) {
        if (v->voiceGroup >= 0)
            ++voiceGroupVoiceCount[v->instrumentSlot][v->voiceGroup];
        ++instrumentVoiceCount[v->instrumentSlot];
    }
    if (v->ownOutput) {
        if (v->outputLeft >= 0 && v->outputLeft < kOutputChannels)
            takeOutput(directOutputUse[v->outputLeft]);
        if (v->outputRight >= 0 && v->outputRight < kOutputChannels)
            takeOutput(directOutputUse[v->outputRight]);
    } else if (slotOk) {
        takeOutput(instrumentOutputUse[v->instrumentSlot][0]);
        if (v->outputRight >= 0)
            takeOutput(instrumentOutputUse[v->instrumentSlot][1]);
    }
    // Each copy counts itself as a user of the group's modulator it came from.
    countSyncSourceUsers(*v, 1);
    startPlaying(*v);
    return true;
}

bool VoicePool::resetVoice(std::uint16_t position)
{
    const std::int32_t count = activeVoiceCount.load(std::memory_order_relaxed);
    if (position >= count)
        return true;
    Voice* v = voicesByActivity[position];
    if (std::uint8_t* f = v->streamSlotFree) {
        // The streaming thread may still be filling the slot's ring.
        StreamSlot* slot = m_refillPending ? streamSlot(v->streamSlotIndex) : nullptr;
        if (slot && !slot->busy) {
            slot->busy = 1;
            ++m_busyStreamSlots;
        }
        v->streamSlotFree = nullptr;
        *f = 1;
    }
    v->fadeState = kPlaying;
    v->active = 0;
    v->keyDown = 1;
    v->sustained = 0;
    v->noteFlag = 0;
    for (std::int32_t m = 0; m < v->modulatorCount && m < kVoiceModulators; ++m)
        if (v->modulators[m])
            v->modulators[m]->restartSharedRecording();
    removeVoiceReference(v->sample);
    if (!v->audition) {
        countSyncSourceUsers(*v, -1);
        const bool slotOk = v->instrumentSlot >= 0 && v->instrumentSlot < kInstrumentSlots;
        if (slotOk) {
            if (v->voiceGroup >= 0 && v->voiceGroup < 64) {
                std::int16_t& c = voiceGroupVoiceCount[v->instrumentSlot][v->voiceGroup];
                c = static_cast<std::int16_t>(c > 0 ? c - 1 : 0);
            }
            std::int16_t& c = instrumentVoiceCount[v->instrumentSlot];
            c = static_cast<std::int16_t>(c > 0 ? c - 1 : 0);
        }
        if (v->ownOutput) {
            if (v->outputLeft >= 0 && v->outputLeft < kOutputChannels)
                leaveOutput(directOutputUse[v->outputLeft]);
            if (v->outputRight >= 0 && v->outputRight < kOutputChannels)
                leaveOutput(directOutputUse[v->outputRight]);
        } else if (slotOk) {
            leaveOutput(instrumentOutputUse[v->instrumentSlot][0]);
            if (v->outputRight >= 0)
                leaveOutput(instrumentOutputUse[v->instrumentSlot][1]);
        }
    }
    const std::int32_t last = count - 1;
    for (std::int32_t i = position; i < last; ++i)
        voicesByActivity[i] = voicesByActivity[i + 1];
    voicesByActivity[last] = v;
    activeVoiceCount.store(last, std::memory_order_release);
    if (last == 0)
        setNoVoices(true);
    return true;
}

void VoicePool::zoneRemoved(std::int32_t slot, std::int32_t zoneIndex)
{
    const std::int32_t n = activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = voicesByActivity[i];
        if (v->audition || v->instrumentSlot != slot)
            continue;
        if (v->zoneIndex == zoneIndex)
            v->zoneIndex = -1;
        else if (v->zoneIndex > zoneIndex)
            --v->zoneIndex;
        if (v->sliceZoneIndex == zoneIndex)
            v->sliceZoneIndex = -1;
        else if (v->sliceZoneIndex > zoneIndex)
            --v->sliceZoneIndex;
    }
}

} // namespace zorvik
