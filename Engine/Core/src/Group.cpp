#include "Engine/Core/Group.h"

#include <atomic>
#include <cctype>
#include <cstdio>

namespace zorvik {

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
    inserts.filter.executionOrder = 1;
    updateEffectParameters(); // the default records hold no effect
    updatePlaybackEngine();
}

void Group::copyFrom(const Group& o)
{
    // "Pads" -> "Pads #1", "Pads #1" -> "Pads #2", "Hit#9" -> "Hit#10".
    std::string base = o.name.substr(0, kMaxNameLength);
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
        name = base.substr(0, digits) + std::to_string(n + 1);
    } else {
        name = base + " #1";
    }
    tune = o.tune;
    volume = o.volume;
    pan = o.pan;
    keyTracking = o.keyTracking;
    playPosOffset = o.playPosOffset;
    loopOffset = o.loopOffset;
    inserts = o.inserts;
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
    for (const ValuePairNode& p : pairs) {
        const std::string& n = p.name;
        if (n == "volume")
            volume = patchFloat(p.value);
        else if (n == "pan")
            pan = patchFloat(p.value);
        else if (n == "tune")
            tune = patchFloat(p.value);
        else if (n == "keyTracking")
            keyTracking = patchFlag(p.value);
        else if (n == "reverse")
            reverse = patchFlag(p.value);
        else if (n == "releaseTrigger")
            releaseTrigger = patchFlag(p.value);
        else if (n == "releaseTriggerNoteMonophonic")
            releaseTriggerNoteMonophonic = patchFlag(p.value);
        else if (n == "rlsTrigCounter")
            rlsTrigCounter = patchInt(p.value);
        else if (n == "output")
            output = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "midiChannel")
            midiChannel = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "voiceGroup")
            voiceGroup = checkedVoiceGroup(patchInt(p.value)); // indexes 64 records on the audio thread
        else if (n == "selectedForEdit")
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
