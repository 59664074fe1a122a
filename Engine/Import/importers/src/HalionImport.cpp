// A HALion program into one instrument slot: every sample a zone in a group
// of its own (or an equal earlier one), its envelopes, LFOs, glide and matrix
// as the group's modulators and assignments.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Halion.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zorvik {

namespace {

// Turns a parsed program into groups, zones and modulators of one instrument slot. import() reads
// the file before it prepares the slot, then handles the samples one by one: it fills a new group,
// lets the modulation helpers claim slots in it, merges it with an equal earlier group and adds a
// zone with the loaded audio. A Working record per group carries the next free slots and the
// envelopes and LFOs already made, so that matrix() can extend them. Fade maps, the common output
// and the name follow after the last sample.
bool active(float v)
{
    return std::fabs(static_cast<double>(v) - 0.5) >= 1e-6;
}

/// A float or double as an int, truncated toward zero; non-finite values
/// give 0 and huge ones are held to the int range first.
std::int32_t toInt(double v)
{
    // The conversion to int is undefined for NaN and for values outside the range, hence both
    // guards.
    if (!std::isfinite(v))
        return 0;
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

float finite(double v)
{
    return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
}

/// A new external slot with one routing entry; null when all are taken.
RoutingEntry* newExternal(Group& group, std::int32_t& next, std::uint8_t source, std::uint8_t ccNumber = 0)
{
    // `next` advances only on success, so a full group stays as it is and the caller just drops
    // the modulation.
    if (next < 0 || next >= Group::kExtMods)
        return nullptr;
    ExternalModulationSlot& e = group.extMods[next++];
    e.state = 1;
    e.source = source;
    e.ccNumber = ccNumber;
    e.routing.count = 1;
    return &e.routing.entries[0];
}

/// One more routing entry of an internal slot; null when its list is full.
RoutingEntry* addEntry(Group& group, std::int32_t slot)
{
    ModulationRouting& r = group.intMods[slot].routing;
    if (r.count < 0 || r.count >= kRoutingEntries)
        return nullptr;
    ++r.count;
    return &r.entries[r.count - 1];
}

// Bookkeeping for one group while it is filled. The two counters name the next free slot of each
// kind, and -1 marks an envelope or LFO that has not been made yet. filterNeeded decides at the
// end whether the group keeps its filter.
struct Working {
    std::int32_t nextInternal = 0;
    std::int32_t nextExternal = 0;
    std::int32_t ampEnvelope = -1, filterEnvelope = -1, lfo1 = -1, lfo2 = -1;
    bool filterNeeded = false;
};

/// Sets up an internal slot's entry 0 and hands back the slot, or -1 when
/// all sixteen are taken.
std::int32_t takeInternal(Group& group, Working& w, std::int16_t target, float intensity)
{
    if (w.nextInternal >= Group::kIntMods)
        return -1;
    // nextInternal is not advanced here; addEnvelope() writes to the same slot and does that.
    // Another claim between the two calls would get the same slot.
    const std::int32_t s = w.nextInternal;
    group.intMods[s].routing.entries[0].target = target;
    group.intMods[s].routing.entries[0].intensity = intensity;
    return s;
}

void ampEnvelope(Group& group, Working& w, const HalionSample& s, float intensity)
{
    const std::int32_t slot = takeInternal(group, w, kTargetVolume, intensity);
    if (slot < 0)
        return;
    // Remembered so that matrix() adds its routing to this envelope and does not build a second
    // one.
    w.ampEnvelope = slot;
    double slopes[8];
    for (std::size_t k = 0; k < 8; ++k)
        slopes[k] = s.f64(HalionSample::kAmpSlopes + 8 * k);
    HalionImporter::addEnvelope(group, w.nextInternal, s.envelope(HalionSample::kAmpEnvelope), slopes);
}

void filterEnvelope(Group& group, Working& w, const HalionSample& s, float intensity)
{
    const std::int32_t slot = takeInternal(group, w, kTargetFilterCutoff, intensity);
    if (slot < 0)
        return;
    w.filterEnvelope = slot;
    double slopes[8];
    for (std::size_t k = 0; k < 8; ++k)
        slopes[k] = s.f64(HalionSample::kFilterSlopes + 8 * k);
    HalionImporter::addEnvelope(group, w.nextInternal, s.envelope(HalionSample::kFilterEnvelope), slopes);
}

// Builds LFO 0 or 1 from fields that lie in pairs 4 bytes apart: the waveform, for example, is at
// 724 or 728. Full rate is 30 for the first and 10 for the second. The routing target is left to
// the caller, and -1 means that no slot was free.
std::int32_t lfo(Group& group, Working& w, const HalionSample& s, int which)
{
    if (w.nextInternal >= Group::kIntMods)
        return -1;
    const std::int32_t slot = w.nextInternal;
    const std::size_t k = static_cast<std::size_t>(which);
    HalionImporter::addLfo(group, w.nextInternal, s.i32(724 + 4 * k), s.f32(716 + 4 * k),
        which == 0 ? 30.0f : 10.0f, s.f32(756 + 4 * k) > 0.0f, s.f32(748 + 4 * k));
    return slot;
}

/// The modulation matrix: twelve slots of source, amount and destination.
void matrix(Group& group, Working& w, const HalionSample& s)
{
    bool pitchScale = false;
    for (int j = 0; j < 12; ++j) {
        const HalionModSlot m = s.modSlot(j);
        // An unused or out-of-range slot is skipped before anything is claimed for it.
        if (m.source < 1 || m.source > 21 || m.amountIndex < 22 || m.destination < 1 || m.destination > 5)
            continue;
        float intensity = 0.0f;
        // Indices 22 to 33 name a stored amount, where 0.5 means no effect: 0.75 becomes 0.5 and
        // 0.25 becomes -0.5. Neutral and non-finite amounts are skipped so that they use up no
        // slot. Higher indices keep an intensity of 0.
        if (m.amountIndex <= 33) {
            const float v = s.amount(m.amountIndex);
            if (!std::isfinite(v) || std::fabs(static_cast<double>(v) - 0.5) < 1e-6)
                continue;
            intensity = 2.0f * v - 1.0f;
        }
        RoutingEntry* e = nullptr;
        switch (m.source) {
        case 1:
        case 2: {
            // A reference, so the slot number made here is kept in `w`. The first use of an LFO
            // creates it and takes entry 0; later uses add entries to the same LFO.
            std::int32_t& slot = m.source == 1 ? w.lfo1 : w.lfo2;
            if (slot < 0) {
                slot = lfo(group, w, s, m.source - 1);
                if (slot >= 0)
                    e = &group.intMods[slot].routing.entries[0];
            } else {
                e = addEntry(group, slot);
            }
            break;
        }
        case 12:
            // The envelope may exist already from the group's own cutoff amount. If it is built
            // here, the cutoff target that filterEnvelope() sets is replaced by this slot's
            // destination below.
            if (w.filterEnvelope < 0) {
                filterEnvelope(group, w, s, intensity);
                if (w.filterEnvelope >= 0)
                    e = &group.intMods[w.filterEnvelope].routing.entries[0];
            } else {
                e = addEntry(group, w.filterEnvelope);
            }
            break;
        case 13:
            // The amplitude envelope follows the same pattern, so one that import() skipped can
            // still be created here as a plain modulator.
            if (w.ampEnvelope < 0) {
                ampEnvelope(group, w, s, intensity);
                if (w.ampEnvelope >= 0)
                    e = &group.intMods[w.ampEnvelope].routing.entries[0];
            } else {
                e = addEntry(group, w.ampEnvelope);
            }
            break;
        case 3:
        case 19:
            e = newExternal(group, w.nextExternal, kSourceVelocity);
            break;
        case 4:
        case 20:
            e = newExternal(group, w.nextExternal, kSourcePitchBend);
            break;
        case 5:
        case 21:
            e = newExternal(group, w.nextExternal, kSourceMidiCC, 1);
            pitchScale = true;
            break;
        case 7:
        case 8:
        case 9:
        case 10: {
            // Sources 7 to 10 take their controller number from four consecutive fields: source 9
            // reads offset 784. The clamp keeps the number in the MIDI range before it is narrowed
            // to a byte.
            const std::int32_t cc = s.i32(776 + 4 * static_cast<std::size_t>(m.source - 7));
            e = newExternal(
                group, w.nextExternal, kSourceMidiCC, static_cast<std::uint8_t>(std::clamp(cc, 0, 127)));
            break;
        }
        case 6:
            e = newExternal(group, w.nextExternal, kSourceMonoAfterTouch);
            break;
        case 14:
        case 18:
            e = newExternal(group, w.nextExternal, kSourceKeyPos);
            break;
        default:
            break; // 11, 15, 16, 17: no source of ours
        }
        // Null means an unmapped source, no free slot or a full routing list; the matrix slot is
        // then dropped.
        if (e == nullptr)
            continue;
        e->intensity = intensity;
        switch (m.destination) {
        case 1:
            e->target = kTargetFilterCutoff;
            // Keeps the filter alive in import(), which would otherwise switch it off when its
            // cutoff alone has no audible use.
            w.filterNeeded = true;
            break;
        case 2:
            e->target = kTargetFilterQ;
            w.filterNeeded = true;
            break;
        case 3:
            e->target = kTargetVolume;
            break;
        case 4:
            e->target = kTargetPan;
            break;
        default:
            e->target = kTargetPitch;
            if (pitchScale)
                e->intensity *= 0.083333336f;
            break;
        }
    }
}

/// Loop records 0 and 1 from the sample block.
void setLoops(Zone& zone, const HalionSample& s)
{
    zone.resetLoops();
    struct Raw {
        std::int32_t start, end, count, mode;
        float tuning;
        std::int32_t crossfade;
    } raw[2];
    // Both records are read in full before anything is written, because the one-shot rule below
    // looks at the first loop to decide about the second. Record 1 starts 48 bytes after record 0.
    for (std::size_t l = 0; l < 2; ++l) {
        const std::size_t base = 48 * l;
        Raw& r = raw[l];
        r.start = toInt(s.f64(base));
        r.end = toInt(s.f64(base + 8));
        const std::int32_t halionMode = s.i32(base + 44);
        r.count = halionMode == 2 ? 1 : 0;
        // Cents become a playback ratio: 0 cents gives 1.0 and 1200 would give 2.0.
        r.tuning = finite(
            std::exp2(static_cast<double>(HalionImporter::loopTuningCents(s.f32(base + 16))) / 1200.0));
        // The crossfade is held to the loop's start position, so it is no longer than the audio in
        // front of the loop.
        r.crossfade = std::min(s.i32(base + 40), r.start);
        r.mode
            = halionMode == 1 || halionMode == 2 ? (l == 0 ? kLoopUntilRelease : kLoopUntilEnd) : kLoopNone;
    }
    // A one-shot sample without a first loop plays through loop 0 alone. If the first loop is in
    // use, it stays and the one-shot mode goes to the second.
    if (s.i32(800) == 1 || s.i32(44) == 3) {
        if (raw[0].mode == kLoopNone) {
            raw[0].mode = kLoopOneShot;
            raw[1].mode = kLoopNone;
        } else {
            raw[1].mode = kLoopOneShot;
        }
    }
    for (std::size_t l = 0; l < 2; ++l) {
        Raw& r = raw[l];
        // Computed in 64 bits because the difference of two extreme 32-bit positions would
        // overflow. An empty loop is switched off unless it is a one-shot.
        const std::int64_t length = std::int64_t{r.end} - r.start;
        if (length == 0 && r.mode != kLoopOneShot)
            r.mode = kLoopNone;
        ZoneLoop& loop = zone.loops[l];
        loop.loopStart = r.start;
        loop.loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(length, INT32_MIN, INT32_MAX));
        loop.loopCount = r.count;
        loop.alternatingLoop = 0;
        loop.mode = static_cast<std::int8_t>(r.mode);
        loop.edited = 1;
        loop.loopTuning = r.tuning;
        loop.xfadeLength = r.crossfade;
    }
}

// Note values for synced LFOs, shortest to longest, as a count of units that are fractions of a
// whole note. {3, 1/8} is a dotted quarter and {1, 1/6} a quarter triplet.
constexpr struct {
    float count;
    float unit;
} kSyncNoteValues[14] = {{1, 1.0f / 32}, {1, 1.0f / 24}, {1, 1.0f / 16}, {1, 1.0f / 12}, {3, 1.0f / 32},
    {1, 1.0f / 8}, {1, 1.0f / 6}, {3, 1.0f / 16}, {1, 1.0f / 4}, {1, 1.0f / 3}, {3, 1.0f / 8}, {1, 1.0f / 2},
    {3, 1.0f / 4}, {1, 1.0f}};

} // namespace

// Maps the stored cutoff onto an exponential curve: 0 gives 0, 1.0 gives about 0.84, and 1.0 is
// reached only at a stored 1.1.
float HalionImporter::cutoff(float c)
{
    return static_cast<float>((std::exp(1.25 * static_cast<double>(c)) - 1.0) / (std::exp(1.375) - 1.0));
}

// Exponential as well: a stored 1.0 gives 10 cents, about 0.435 gives none, and 0 gives roughly
// -0.45.
float HalionImporter::loopTuningCents(float x)
{
    return static_cast<float>(
        10.0 * (std::exp(5.42 * static_cast<double>(x) - 2.36) - 1.0) / (std::exp(3.06) - 1.0));
}

// Writes an envelope into the slot at nextSlot and advances nextSlot. With no slot free it does
// nothing, so callers that need the slot number must take it beforehand.
void HalionImporter::addEnvelope(
    Group& group, std::int32_t& nextSlot, const HalionEnvelope& e, const double slopes[8])
{
    if (nextSlot < 0 || nextSlot >= Group::kIntMods)
        return;
    InternalModulatorSlot& slot = group.intMods[nextSlot];
    slot.routing.count = 1;
    slot.kind = kModEnvelope;
    EnvelopeSettings& env = slot.envelope;
    env.type = kEnvelopeQz5;
    // std::clamp would pass NaN through, so non-finite values are replaced by the lower bound.
    const auto clamp = [](double v, double lo, double hi) {
        return std::isfinite(v) ? static_cast<float>(std::clamp(v, lo, hi)) : static_cast<float>(lo);
    };
    // An envelope that starts above zero gets an extra stage 0 that jumps to the first level in no
    // time. `f` then shifts all later stages by one.
    const std::int32_t f = e.level[0] > 0.0 ? 1 : 0;
    if (f == 1) {
        env.level[0] = clamp(e.level[0], 0.0, 1.0);
        env.time[0] = 0.0f;
    }
    // Each stage holds the level it moves towards, so stage k takes the level of point k + 1. The
    // last stage always falls to 0.
    for (std::int32_t k = 0; k < 6; ++k)
        env.level[f + k] = clamp(e.level[k + 1], 0.0, 1.0);
    env.level[f + 6] = 0.0f;
    for (std::int32_t k = 0; k < 7; ++k)
        env.time[f + k] = clamp(e.time[k] * 10000.0, 0.0, 30000.0);
    // A stored slope of 0 becomes the middle value 0.5, 1 becomes 0.2 and -1 becomes 0.8.
    for (std::int32_t k = 0; k < 8; ++k)
        env.slope[f + k] = clamp((slopes[k] * -0.6 + 1.0) * 0.5, 0.05, 1.0);
    // Stage indices from the stored sustain point and count: points 1..7,
    // sustain 0..count-1, so every index lies in -1..31.
    const std::int32_t points = std::clamp(e.points, 1, 7);
    // With 4 points, sustain point 2 and a first level of 0, the loop runs from stage 0 to 1 and
    // the release ends at stage 2. The extra first stage moves each of them up by one.
    const std::int32_t sustain = std::clamp(e.sustainPoint, 0, points - 1);
    env.loopStart = sustain + f - 2;
    env.loopEnd = sustain + f - 1;
    env.releaseEnd = points + f - 2;
    ++nextSlot;
}

// Writes an LFO into the slot at nextSlot and advances nextSlot; with no slot free it does
// nothing. Its first routing entry is only counted here, so the caller has to fill in target and
// intensity.
void HalionImporter::addLfo(Group& group, std::int32_t& nextSlot, std::int32_t waveform, float rate,
    float maxRate, bool sync, float delay)
{
    if (nextSlot < 0 || nextSlot >= Group::kIntMods)
        return;
    InternalModulatorSlot& slot = group.intMods[nextSlot];
    // The rate is forced into 0..1 because it becomes a table index when synced. At 0.5 a free LFO
    // with maxRate 30 runs at 15, while a synced one picks entry 7, giving a count of 3 and a note
    // length of 0.25.
    const float r = std::isfinite(rate) ? std::clamp(rate, 0.0f, 1.0f) : 0.0f;
    if (!sync) {
        slot.frequency = r * maxRate;
    } else {
        // A rate of 1.0 would name entry 14 of 14: the last entry.
        const auto i = std::min<std::size_t>(static_cast<std::size_t>(r * 14.0f), 13);
        slot.frequency = kSyncNoteValues[i].count;
        slot.frequencySync.synced = 1;
        slot.frequencySync.noteLength = 4.0f * kSyncNoteValues[i].unit;
    }
    slot.routing.count = 1;
    slot.kind = kModLfo;
    // Codes 2, 5 and 6 share waveform 1 and differ only in pulse width. Code 4 and unknown codes
    // leave the slot's waveform as it is.
    switch (waveform) {
    case 0:
        slot.waveform = 0;
        break;
    case 1:
        slot.waveform = 2;
        break;
    case 2:
        slot.waveform = 1;
        slot.pulseWidth = 0.5f;
        break;
    case 3:
        slot.waveform = 3;
        break;
    case 5:
        slot.waveform = 1;
        slot.pulseWidth = 0.15f;
        break;
    case 6:
        slot.waveform = 1;
        slot.pulseWidth = 0.3f;
        break;
    default:
        break;
    }
    // The delay begins at the midpoint: 0.5 would give 0 and 1.0 gives 3000. Lower values are
    // skipped because the formula would turn negative.
    if (std::isfinite(delay) && delay > 0.5f)
        slot.delay = (6.0f * std::min(delay, 1.0e6f) - 3.0f) * 1000.0f;
    ++nextSlot;
}

// Returns 0 on success, 10 when the feature, slot or instrument is not available, 1 when the user
// cancels, or the error from HalionProgram::read(). Samples that fail to load are left out without
// failing the import.
std::int32_t HalionImporter::import(
    SamplerEngine& engine, std::int32_t slot, const LocationPath& path, std::uint32_t featureFlags)
{
    if ((featureFlags & kFeatureImporters) == 0)
        return 10;
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    HalionProgram program;
    // Reading comes before prepareSlot(), so an unreadable file leaves the slot untouched.
    if (const int r = program.read(path); r != 0)
        return r;
    const LocationPath folder = path.folderPath();
    Instrument* ins = importsteps::prepareSlot(engine, slot);
    if (ins == nullptr)
        return 10;
    for (std::int32_t v = 1; v <= 16; ++v) {
        VoiceGroupSettings& vg = ins->voiceGroups[v];
        vg.name = importsteps::format("Halion group #%d", v);
        // Only the low 16 bits count, taken as signed: 0xFFFF becomes -1 and is raised to 0.
        vg.maxNumVoices = static_cast<std::int16_t>(std::clamp<std::int32_t>(
            static_cast<std::int16_t>(program.voices[v - 1] & 0xFFFF), 0, VoiceGroupSettings::kMaxVoices));
        vg.mode = kKillOldest;
        vg.preferReleased = 1;
        vg.msFadeTime = 10;
        vg.exclusionGroup = -1;
    }

    const bool streaming = ProgramSettings::activateStreamingOnLoad(kImportHalion);
    const auto n = static_cast<std::int32_t>(program.samples.size());
    ProgressWindow window;
    ProgressWindow::open(window, String("loading..."), true, String());
    bool firstSample = true;
    bool cancelled = false;
    // Fade requests are collected by zone pointer and applied in one pass after all zones are in
    // place.
    std::unordered_map<const Zone*, std::uint8_t> fadeFlags;
    // At least 1, so that the upper bounds below cannot drop under 0, which std::clamp requires.
    const std::int32_t stereoOuts = std::max(engine.multi().numOutStereo, 1);
    const std::int32_t monoOuts = std::max(engine.multi().numOutMono, 1);

    for (std::int32_t i = 0; i < n && !cancelled; ++i) {
        const HalionSample& s = program.samples[static_cast<std::size_t>(i)];
        const float fraction = static_cast<float>(i) * (1.0f / static_cast<float>(n));
        Group* group = importsteps::addGroup(engine, *ins);
        // Running out of groups ends the loop but not the import: what was loaded so far is still
        // finished and kept.
        if (group == nullptr) {
            importsteps::reportLimit();
            break;
        }
        group->name = importsteps::format("Halion imported #%d", ins->indexOfGroup(group) + 1);
        Working w;
        if (streaming)
            group->playback.playbackMode = kModeStreaming;
        group->volume = 1.0f;
        group->reverse = s.i32(44) == 4 ? 1 : 0;
        group->keyTracking = s.i32(764) != 1 ? 1 : 0;

        const float ampAmount = s.f32(636);
        if (ampAmount > 0.0f && s.i32(800) != 1)
            ampEnvelope(*group, w, s, ampAmount);
        if (const float v = s.f32(620); v > 0.0f) {
            if (RoutingEntry* e = newExternal(*group, w.nextExternal, kSourceVelocity)) {
                e->target = kTargetVolume;
                e->intensity = v;
            }
        }

        // Values below 8 are single channels of stereo pairs, so 5 selects pair 2. From 8 on they
        // are mono outputs numbered from 64, so 9 becomes 65. Both are held to the outputs the
        // engine has.
        const std::int32_t o = s.i32(676);
        if (o < 8)
            group->output = static_cast<std::int8_t>(std::clamp(o >> 1, 0, stereoOuts - 1));
        else
            group->output = static_cast<std::int8_t>(64 + std::min(o - 8, monoOuts - 1));

        // Filter.
        const float cutoffField = s.f32(624);
        const float velocityToCutoff = s.f32(1032);
        // A filter that is wide open still matters when something moves its cutoff, so either
        // modulation amount counts as a reason to keep it.
        const bool modActive = active(s.f32(632)) || std::fabs(velocityToCutoff) >= 1e-6f;
        FilterParameters& filter = group->inserts.filter;
        const double c = static_cast<double>(cutoffField);
        switch (s.i32(704)) {
        case 0:
            filter.type = s.f32(768) == 1.0f ? 6 : 3;
            // Type 0 has no use near full cutoff, and type 1 below has none near zero, unless
            // modulated. The other two are kept in any case.
            w.filterNeeded = c <= 0.99 || modActive;
            break;
        case 1:
            filter.type = 4;
            w.filterNeeded = c >= 0.01 || modActive;
            break;
        case 2:
            filter.type = 8;
            w.filterNeeded = true;
            break;
        case 3:
            filter.type = 9;
            w.filterNeeded = true;
            break;
        default:
            break;
        }
        if (filter.executionOrder <= 0)
            filter.executionOrder = 1;
        filter.cutoff = finite(static_cast<double>(cutoff(cutoffField)));
        filter.resonance = finite(static_cast<double>(s.f32(628)));
        // This runs before matrix(), so a matrix slot with source 12 finds the envelope and only
        // adds a routing entry to it.
        if (filter.type != 0 && w.filterNeeded && s.i32(796) != 1) {
            if (const float v = s.f32(632); active(v))
                filterEnvelope(*group, w, s, 2.0f * v - 1.0f);
            if (std::fabs(velocityToCutoff) >= 1e-6f) {
                if (RoutingEntry* e = newExternal(*group, w.nextExternal, kSourceVelocity)) {
                    e->target = kTargetFilterCutoff;
                    // Scaled by the converted cutoff, which must therefore be set first: a field
                    // of 0.5 at cutoff 0.4 gives -0.2.
                    e->intensity = std::max(-velocityToCutoff * filter.cutoff, -1.0f);
                }
            }
        }
        // Voice groups 1..16 only.
        group->voiceGroup = std::clamp(s.i32(664), 0, 15) + 1;

        // Glide claims its slot ahead of the matrix, so LFOs cannot crowd it out.
        if (const float glide = s.f32(668); glide > 0.0f && w.nextInternal < Group::kIntMods) {
            InternalModulatorSlot& g = group->intMods[w.nextInternal++];
            g.routing.entries[0].target = kTargetPitch;
            g.routing.entries[0].intensity = 1.0f;
            g.routing.count = 1;
            g.kind = kModGlide;
            g.glideType = 1;
            g.coef = finite(static_cast<double>(glide) * 3000.0);
        }
        matrix(*group, w, s);
        // Tested only after matrix(), which may have routed something to cutoff or resonance.
        if (!w.filterNeeded)
            filter.type = 0;

        // The group's settings must be complete here. It may be merged into an equal earlier one,
        // so the code below uses the returned index and no longer `group`.
        const std::int32_t target = importsteps::mergeOrApply(*ins, *group, true);
        Zone* zone = ins->addZone(target);
        if (zone == nullptr) {
            importsteps::reportLimit();
            break;
        }
        setLoops(*zone, s);

        LocationPath samplePath;
        if (s.path)
            samplePath.parse(s.path->c_str(), s.path->size(), LocationPath::kBackslash);
        // A sample without a readable path skips loading and takes the same failure route as a
        // file that cannot be loaded.
        const std::int32_t r = samplePath.isEmpty()
            ? 1
            : zone->loadSample(samplePath, folder, engine.voicePool(),
                ProgramSettings::inflateSamplesTo32Bit(false), ProgramSettings::streamingBufferSize(),
                &window, true, firstSample, 0, true);
        // The zone was added before its audio was known to load, so it is taken out again. Result
        // 4 also stops the loop through its condition; other failures move on to the next sample.
        if (r != 0) {
            ins->removeZone(ins->indexOfZone(zone));
            if (r == 4)
                cancelled = true;
            continue;
        }
        firstSample = false;
        const std::string shown = std::string(samplePath.fileItemPath().toText(0).c_str()) + ">";
        if (ProgressWindow::update(window, shown.c_str(), fraction, 0.0f, true, "loading sample <")) {
            cancelled = true;
            break;
        }

        // Positions in frames (the sample's own frames: scale 1).
        const double q = 1.0;
        const std::int32_t m = zone->frames();
        // Adding 0.5 rounds to the nearest frame. The start is kept at least 4 frames before the
        // end, or at 0 when the sample is shorter than that.
        zone->sampleStart = std::clamp(toInt(s.f64(648) / q + 0.5), 0, std::max(m - 4, 0));
        const double x = s.f64(656) / q + 0.5;
        // The end is stored as an offset back from the last frame count: 900 in a sample of 1000
        // frames gives -99.5, truncated to -99. A stored end of 0 leaves the offset at 0.
        zone->sampleEnd = toInt(x) >= 1 ? std::clamp(toInt(x - m), -m, 0) : 0;
        zone->passLengthToGroup(true, false, false);
        zone->lowKey = static_cast<std::uint8_t>(s.i32(684) & 0xFF);
        zone->highKey = static_cast<std::uint8_t>(s.i32(688) & 0xFF);
        zone->lowVelocity = static_cast<std::uint8_t>(s.i32(692) & 0xFF);
        zone->highVelocity = static_cast<std::uint8_t>(s.i32(696) & 0xFF);
        zone->rootKey = static_cast<std::uint8_t>(s.i32(712) & 0xFF);
        zone->clampRanges();
        zone->zoneVolume = finite(s.f64(584));
        zone->zonePan = finite(s.f64(592));
        // The fine field spans one semitone each way around 0.5, and the integer field adds whole
        // semitones: 0.5 with 12 gives a ratio of 2.0.
        zone->zoneTune = finite(std::exp2((static_cast<double>(s.f32(616)) - 0.5) / 6.0 + s.i32(772) / 12.0));
        std::uint8_t flags = 0;
        // Bit 1 stands for the first pair of fade fields and bit 2 for the second; either field of
        // a pair is enough to set it.
        if (s.i32(816) > 0 || s.i32(820) > 0)
            flags |= 1;
        if (s.i32(824) > 0 || s.i32(828) > 0)
            flags |= 2;
        if (flags != 0)
            fadeFlags[zone] = flags;
    }

    for (std::int32_t z = 0; z < ins->zoneCount() && !fadeFlags.empty(); ++z) {
        const auto it = fadeFlags.find(ins->zone(z));
        if (it == fadeFlags.end())
            continue;
        if (it->second & 1)
            ins->updateZoneMap(z, false, true);
        if (it->second & 2)
            ins->updateZoneMap(z, true, true);
    }
    // Cancelling discards the whole instrument, including the samples that had already loaded.
    if (cancelled) {
        importsteps::releaseSlot(engine, slot);
        ProgressWindow::close(window);
        return 1;
    }

    // Finds the output shared by all groups. 0xFF means none seen yet and, at the end, no common
    // one: groups on 2 and 2 give 2, groups on 2 and 65 give 0xFF, stored as -1.
    std::int32_t output = 0xFF;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g) {
        const std::int32_t o = static_cast<std::uint8_t>(ins->group(g)->output.load());
        if (o == output)
            continue;
        if (output == 0xFF) {
            output = o;
        } else {
            output = 0xFF;
            break;
        }
    }
    ins->output = static_cast<std::int8_t>(output);
    ins->masterVolume = 0.5f;
    ins->name = program.name;
    // A program without usable samples still ends up with one group, so the import succeeds with
    // an empty instrument.
    importsteps::addEmptyGroupIfNone(engine, *ins, "Halion imported <empty>");
    ins->markAllZonesChanged();
    ProgressWindow::close(window);
    return 0;
}

} // namespace zorvik
