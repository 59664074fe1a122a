/*
 * Rewrites an instrument in place so that its modules and modulators match one fixed layout.
 * Control runs from the occupied slots to one instrument, then to each of its groups, and a group
 * pass is repeated until its modulators, written out as patch text, stop changing. Two tables of
 * reserved slots drive the modulator part: rows are searched in order, matches are swapped into
 * place, leftovers are cleared and gaps are filled. Each step reports through a changed flag,
 * which decides whether voices are flagged and the instrument is marked as modified. The filter,
 * insert and send steps test for their own result first, so a second run finds nothing left to do
 * there.
 */
#include "Engine/Patch/PatchConverter.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace zorvik {

namespace {

/// The parameter each of the 15 host automation slots drives: master volume,
/// delay time, feedback and return, master filter cutoff and resonance, then
/// frequency, bandwidth and gain of the three equaliser bands.
constexpr std::int32_t kHostAutomationTargets[]
    = {116, 101, 104, 105, 2, 3, 18, 19, 20, 21, 22, 23, 24, 25, 26};

// A null log switches reporting off, so the rules can report without testing for one.
void note(std::string* log, const char* line)
{
    if (log != nullptr)
        log->append(line);
}

// ---- modulator slots --------------------------------------------------------------------------

bool routesTo(const ModulationRouting& r, std::int32_t target, std::int32_t targetModIdx)
{
    // Looks only at the active routings. A negative targetModIdx accepts any index, while
    // {kTargetIntensity, 2} matches only an entry whose own index is 2.
    const int n = r.activeCount();
    for (int k = 0; k < n; ++k)
        if (r.entries[k].target == target && (targetModIdx < 0 || r.entries[k].targetModIdx == targetModIdx))
            return true;
    return false;
}

// Kinds outside 1 to 6 share entry 0, so a damaged kind cannot index past the seven names. A new
// kind needs both a name here and a higher limit.
const char* kindName(std::int32_t kind)
{
    static const char* const kNames[]
        = {"<unknown>", "lfo", "envelope", "step-mod", "envelope follower", "glide", "sync to other"};
    return kind >= 1 && kind <= 6 ? kNames[kind] : kNames[0];
}

// The same scheme with nine names: sources outside 1 to 8 read as unknown.
const char* sourceName(std::int32_t source)
{
    static const char* const kNames[] = {"<unknown>", "pitchbend", "poly. aftertouch", "mono aftertouch",
        "midi controller", "key position", "velocity", "rls. velocity", "release trigger counter"};
    return source >= 1 && source <= 8 ? kNames[source] : kNames[0];
}

// One routing to look for; a targetModIdx of -1 leaves the index open.
struct Search {
    std::int32_t target;
    std::int32_t targetModIdx;
};

// Envelopes need two finders because both sorts share kModEnvelope and differ only in
// envelope.type.
enum class Finder { Ahdsr, Dbd, Lfo, EnvFollow };

// One reserved internal slot. The searches stand in order of preference and the first hit ends the
// row. The list does not own its elements: they live as long as the row it initialises, so a row
// must not be built from a shorter-lived list. A null waveformLine also switches off the waveform
// check.
struct InternalRow {
    std::int32_t slot;
    Finder finder;
    std::initializer_list<Search> searches;
    const char* waveformLine; // LFO rows
    const char* creationLine;
};

// One reserved external slot. A ccNumber of -1 accepts any controller when searching and leaves
// the slot's number alone when creating.
struct ExternalRow {
    std::int32_t slot;
    std::uint8_t source;
    std::int32_t ccNumber;
    std::initializer_list<Search> searches;
    const char* creationLine;
    // Kept apart from the searches because the two can differ: the attack row searches with any
    // index but creates index 0, and the modwheel row searches volume first but creates a cutoff
    // routing.
    Search created;
    float intensity;
};

std::int32_t findInternal(const Group& g, Finder finder, const Search& s)
{
    switch (finder) {
    case Finder::Ahdsr:
        return PatchConverter::findModulator(g, kModEnvelope, s.target, s.targetModIdx);
    case Finder::Dbd:
        return PatchConverter::findDbdModulator(g, s.target, s.targetModIdx);
    case Finder::Lfo:
        return PatchConverter::findModulator(g, kModLfo, s.target, s.targetModIdx);
    case Finder::EnvFollow:
        return PatchConverter::findModulator(g, kModEnvFollow, s.target, s.targetModIdx);
    }
    return -1;
}

void resetInternal(InternalModulatorSlot& s)
{
    s.reset();
    // Set after reset() so that the slot counts as empty for the sweep in arrangeModulators,
    // whatever kind reset() leaves.
    s.kind = kModEmpty;
}

void resetExternal(ExternalModulationSlot& s)
{
    s.routing.clear();
    // State 0 is what takes the slot out of use: both findExternalModulation and the sweep of
    // leftovers skip it.
    s.state = 0;
    s.tableUsed = 0;
    s.tableReady = 0;
    s.source = kSourceNone;
    s.ccNumber = 0;
    s.delay = 0.0f;
}

/// A created internal modulator: one routing to the target, full intensity,
/// bypassed so that it changes nothing.
void routeCreated(InternalModulatorSlot& s, std::int16_t target)
{
    s.routing.count = 1;
    s.routing.entries[0].target = target;
    s.routing.entries[0].targetModIdx = -1;
    s.routing.entries[0].intensity = 1.0f;
    s.bypass = 1;
}

void createInternal(InternalModulatorSlot& s, std::int32_t slot)
{
    // The slot number picks the recipe, and the default branch serves slot 4, the last one in the
    // table. A table row for another slot needs its own case here, or it is created as an envelope
    // follower.
    switch (slot) {
    case 0:
        s.kind = kModEnvelope;
        s.envelope.type = kEnvelopeAhdsr;
        s.envelope.sustain = 1.0f;
        s.envelope.attack = 0.0f;
        s.envelope.hold = 0.0f;
        s.envelope.decay = 0.0f;
        s.envelope.release = 5.0f;
        routeCreated(s, kTargetVolume);
        break;
    case 1:
        s.kind = kModEnvelope;
        s.envelope.type = kEnvelopeDbd;
        routeCreated(s, kTargetPitch);
        break;
    case 2:
    case 3:
        s.kind = kModLfo;
        s.waveform = 0;
        s.retrigger = 0;
        routeCreated(s, slot == 2 ? kTargetVolume : kTargetFilterCutoff);
        break;
    default:
        s.kind = kModEnvFollow;
        s.followerType = 0;
        s.followerAttack = 25.0f;
        s.followerDecay = 750.0f;
        s.gain = 1.0f;
        s.adaptionSpeed = 0.25f;
        s.retrigger = 0;
        routeCreated(s, kTargetFilterCutoff);
        break;
    }
}

// Search order decides who keeps a role. With an ahdsr on pan in slot 0 and one on volume in slot
// 3, the volume search hits first and the two swap. The pan envelope, now in slot 3, has no role
// left: a filter LFO may push it elsewhere, and the sweep then clears it.
const InternalRow kInternalRowsV0[] = {
    {0, Finder::Ahdsr,
        {{kTargetVolume, -1}, {kTargetPan, -1}, {kTargetPitch, -1}, {kTargetFilterCutoff, -1},
            {kTargetFilterQ, -1}, {kTargetIntensity, 2}, {kTargetIntensity, 3}, {kTargetFrequency, 2},
            {kTargetFrequency, 3}},
        nullptr, "    -> creating volume envelope\r\n"},
    {1, Finder::Dbd, {{kTargetPitch, -1}}, nullptr, "    -> creating pitch envelope\r\n"},
    {2, Finder::Lfo, {{kTargetVolume, -1}, {kTargetPan, -1}, {kTargetPitch, -1}},
        "    -> changed volume LFO type to <sine>!\r\n", "    -> creating volume LFO\r\n"},
    {3, Finder::Lfo, {{kTargetFilterCutoff, -1}, {kTargetFilterQ, -1}},
        "    -> changed filter LFO type to <sine>!\r\n", "    -> creating filter LFO\r\n"},
    {4, Finder::EnvFollow,
        {{kTargetFilterCutoff, -1}, {kTargetFilterQ, -1}, {kTargetVolume, -1}, {kTargetPan, -1},
            {kTargetPitch, -1}},
        nullptr, "    -> creating envelope follower\r\n"},
};

// Slots 5 to 8 have no row, so their placed flags stay false and whatever routes from there is
// cleared. Three rows share the velocity source and are told apart by target alone.
const ExternalRow kExternalRowsV0[] = {
    {0, kSourcePitchBend, -1, {{kTargetPitch, -1}}, "    -> creating pitch bend\r\n", {kTargetPitch, -1},
        1.0f / 6.0f},
    {1, kSourceVelocity, -1, {{kTargetVolume, -1}}, "    -> creating [velocity -> volume]\r\n",
        {kTargetVolume, -1}, 0.0f},
    {2, kSourceVelocity, -1, {{kTargetFilterCutoff, -1}}, "    -> creating [velocity -> cutoff]\r\n",
        {kTargetFilterCutoff, -1}, 0.0f},
    {3, kSourceKeyPos, -1, {{kTargetFilterCutoff, -1}}, "    -> creating [key -> cutoff]\r\n",
        {kTargetFilterCutoff, -1}, 0.0f},
    {4, kSourceVelocity, -1, {{kTargetAhdsrAttack, -1}}, "    -> creating [velocity -> ahdsr attack]\r\n",
        {kTargetAhdsrAttack, 0}, 0.0f},
    {9, kSourceMidiCC, 1,
        {{kTargetVolume, -1}, {kTargetPan, -1}, {kTargetFilterCutoff, -1}, {kTargetFilterQ, -1},
            {kTargetIntensity, 2}, {kTargetIntensity, 3}, {kTargetSendLevelDelay, -1}},
        "    -> creating [modwheel -> any]\r\n", {kTargetFilterCutoff, -1}, 1.0f},
};

// Size of the placed flags, so each slot number in the internal table must stay below it. The rows
// use 0 to 4; slots 5 to 7 are never marked and are swept like the slots beyond.
constexpr std::int32_t kReservedInternal = 8;
constexpr int kMaxExtraPasses = 4;
// Must stay above the highest external slot in the table, which is 9.
constexpr std::int32_t kReservedExternalV0 = 10;

bool keepsGroupFilter(std::int32_t type)
{
    // The list has to contain 3, the type convertGroupPass falls back to; otherwise each pass
    // would replace the filter again and report a change.
    return type == 3 || type == 4 || type == 6 || type == 8 || type == 9 || type == 10;
}

bool keepsMasterFilter(std::int32_t type)
{
    // The list has to contain 18, the type writeMasterEqualiser sets, so that a converted
    // instrument passes this test.
    return type == 6 || type == 7 || type == 8 || type == 18;
}

/// The bypassed three-band equaliser the converter gives an instrument.
void writeMasterEqualiser(FilterEffectParameters& fx)
{
    fx.outLevel = 1.0f;
    FilterParameters& f = fx.filter;
    f.type = 18;
    // Provisional: both callers write the real place in the chain afterwards. The bypass flags are
    // not touched here either and are left to the caller.
    f.executionOrder = 1;
    f.cutoff = 0.4f;
    f.resonance = 0.0f;
    f.shiftB = f.shiftC = f.resB = f.resC = f.typeA = f.typeB = f.typeC = f.bypA = f.bypB = f.bypC = 0.0f;
    f.gain = 0.5f;
    f.freq_1 = 250.0f;
    f.bandWidth_1 = 0.5f;
    f.gain_1 = 1.0f;
    f.freq_2 = 1450.0f;
    f.bandWidth_2 = 0.5f;
    f.gain_2 = 1.0f;
    f.freq_3 = 7500.0f;
    f.bandWidth_3 = 0.5f;
    f.gain_3 = 1.0f;
}

/// A send the program does not offer: off and back to its defaults.
template <typename Record> bool killSend(Record& r, const char* line, std::string* log)
{
    // A send that is off is left as it is, without a log line, even if its other values are not
    // the defaults.
    if (!r.on)
        return false;
    note(log, line);
    r = Record{};
    return true;
}

void refreshGroupFilter(Group& g)
{
    // updateFilter needs somewhere to report to, but the callers already record the change
    // themselves, so the answer is dropped.
    bool changed = false;
    g.updateFilter(changed);
}

} // namespace

std::int32_t PatchConverter::findModulator(
    const Group& group, std::int32_t kind, std::int32_t target, std::int32_t targetModIdx)
{
    // The lowest matching slot wins. With volume LFOs in slots 2 and 5, slot 2 is returned and
    // stays in place, and slot 5 goes unless another role claims it. The bypass flag is not
    // consulted, so a bypassed modulator can hold a role too.
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        const InternalModulatorSlot& s = group.intMods[i];
        if (s.kind != kind || (kind == kModEnvelope && s.envelope.type != kEnvelopeAhdsr))
            continue;
        if (routesTo(s.routing, target, targetModIdx))
            return i;
    }
    return -1;
}

std::int32_t PatchConverter::findDbdModulator(
    const Group& group, std::int32_t target, std::int32_t targetModIdx)
{
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        const InternalModulatorSlot& s = group.intMods[i];
        if (s.kind == kModEnvelope && s.envelope.type == kEnvelopeDbd
            && routesTo(s.routing, target, targetModIdx))
            return i;
    }
    return -1;
}

std::int32_t PatchConverter::findExternalModulation(const Group& group, std::int32_t source,
    std::int32_t target, std::int32_t targetModIdx, std::int32_t ccNumber)
{
    // The state is tested first, so a source number left behind in an unused slot does not count
    // as a match.
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        const ExternalModulationSlot& s = group.extMods[i];
        if (s.state != 0 && s.source == source && (ccNumber < 0 || s.ccNumber == ccNumber)
            && routesTo(s.routing, target, targetModIdx))
            return i;
    }
    return -1;
}

namespace {

/// The modulators into their reserved slots (see the tables above).
bool arrangeModulators(Group& g, std::string* log)
{
    // The order of the phases matters: place, sweep, create, correct. The sweep empties reserved
    // slots whose occupant has no role before creation writes its few fields there, and the
    // corrections read entry 0 of slots that are filled by then.
    bool changed = false;
    // Reserved slots: every modulator playing a role moves into its slot.
    bool placedInt[kReservedInternal] = {};
    bool placedExt[kReservedExternalV0] = {};
    for (const InternalRow& row : kInternalRowsV0) {
        for (const Search& s : row.searches) {
            const std::int32_t i = findInternal(g, row.finder, s);
            if (i < 0)
                continue;
            if (row.waveformLine != nullptr) {
                std::int32_t& wave = g.intMods[i].waveform;
                // Waveforms 0, 1 and 3 are kept. Any other becomes 0, the sine named in the log
                // line, which passes this test on the next pass.
                if (wave != 0 && wave != 1 && wave != 3) {
                    note(log, row.waveformLine);
                    wave = 0;
                    changed = true;
                }
            }
            if (i != row.slot) {
                // Swapping keeps the displaced modulator available to later rows. Take an LFO on
                // both volume and cutoff: row 2 puts it in slot 2, row 3 finds it there and moves
                // it to slot 3, so slot 2 is open again and gets a new bypassed volume LFO.
                g.swapModulators(row.slot, i);
                // A modulator taken out of a slot an earlier row filled
                // leaves that role open: it is filled like a missing one.
                if (i < kReservedInternal)
                    placedInt[i] = false;
                changed = true;
            }
            placedInt[row.slot] = true;
            break;
        }
    }
    for (const ExternalRow& row : kExternalRowsV0) {
        for (const Search& s : row.searches) {
            const std::int32_t i = PatchConverter::findExternalModulation(
                g, row.source, s.target, s.targetModIdx, row.ccNumber);
            if (i < 0)
                continue;
            if (i != row.slot) {
                // The same give and take as for the internal slots: a velocity modulator on volume
                // and cutoff is placed in slot 1 first and then taken to slot 2.
                g.swapExtModulators(row.slot, i);
                if (i < kReservedExternalV0)
                    placedExt[i] = false;
                changed = true;
            }
            placedExt[row.slot] = true;
            break;
        }
    }

    // Modulators without a reserved slot go.
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        // The range test must come first, since the flags cover only the reserved slots and the
        // loop runs over all of them.
        if (i < kReservedInternal && placedInt[i])
            continue;
        InternalModulatorSlot& s = g.intMods[i];
        // Slots that are empty or route nowhere are passed over silently, so cleared slots are not
        // reported again by a later pass.
        if (s.kind != kModEmpty && s.routing.hasTarget()) {
            char line[96];
            std::snprintf(
                line, sizeof line, "    -> killing unused modulator (type: %s)!\r\n", kindName(s.kind));
            note(log, line);
            resetInternal(s);
            changed = true;
        }
    }
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        if (i < kReservedExternalV0 && placedExt[i])
            continue;
        ExternalModulationSlot& s = g.extMods[i];
        if (s.state != 0 && s.source != kSourceNone && s.routing.hasTarget()) {
            // Large enough for the longest name: "release trigger counter" makes a line of 68
            // characters.
            char line[96];
            std::snprintf(
                line, sizeof line, "    -> killing unused modulator (source: %s)!\r\n", sourceName(s.source));
            note(log, line);
            resetExternal(s);
            changed = true;
        }
    }

    // Missing reserved modulators, then the corrections.
    for (const InternalRow& row : kInternalRowsV0) {
        if (placedInt[row.slot])
            continue;
        note(log, row.creationLine);
        createInternal(g.intMods[row.slot], row.slot);
        changed = true;
    }
    static const char* const kInvertLines[]
        = {"    -> inverting pitch envelope intensity\r\n", "    -> inverting LFO1 intensity\r\n",
            "    -> inverting LFO2 intensity\r\n", "    -> inverting envelope follower intensity\r\n"};
    // Covers slots 1 to 4, hence the i - 1 into the lines; the volume envelope in slot 0 keeps its
    // sign. Only the first routing is looked at: -0.5 becomes 0.5, and a created modulator already
    // has 1.0.
    for (std::int32_t i = 1; i <= 4; ++i) {
        float& intensity = g.intMods[i].routing.entries[0].intensity;
        if (intensity < 0.0f) {
            note(log, kInvertLines[i - 1]);
            intensity = -intensity;
            changed = true;
        }
    }
    for (const ExternalRow& row : kExternalRowsV0) {
        if (placedExt[row.slot])
            continue;
        note(log, row.creationLine);
        ExternalModulationSlot& s = g.extMods[row.slot];
        // Marks the slot as used; without it the next pass would not find this modulator and would
        // create it again.
        s.state = 1;
        s.source = row.source;
        if (row.ccNumber >= 0)
            s.ccNumber = static_cast<std::uint8_t>(row.ccNumber);
        s.routing.count = 1;
        s.routing.entries[0].target = static_cast<std::int16_t>(row.created.target);
        s.routing.entries[0].targetModIdx = static_cast<std::int16_t>(row.created.targetModIdx);
        s.routing.entries[0].intensity = row.intensity;
        changed = true;
    }
    ExternalModulationSlot& bend = g.extMods[0];
    // Neighbouring floats near 125 lie further apart than 1e-6, so only exactly 125 passes. A bend
    // created just above goes through this as well and can log two lines.
    if (std::fabs(bend.delay - 125.0f) >= 1e-6f) {
        bend.delay = 125.0f;
        note(log, "    -> fixing pitchbend delay\r\n");
        changed = true;
    }
    ExternalModulationSlot& wheel = g.extMods[9];
    if (std::fabs(wheel.delay - 75.0f) >= 1e-6f) {
        wheel.delay = 75.0f;
        note(log, "    -> fixing modwheel delay\r\n");
        changed = true;
    }
    // Of the external slots only the pitch bend has its sign corrected; a negative velocity or key
    // routing is kept.
    if (bend.routing.entries[0].intensity < 0.0f) {
        note(log, "    -> fixing pitchbend intensity\r\n");
        bend.routing.entries[0].intensity = -bend.routing.entries[0].intensity;
        changed = true;
    }

    return changed;
}

/// One pass of the group rules over group g of slot s.
bool convertGroupPass(SamplerEngine& engine, std::int32_t slot, std::int32_t group, Instrument* ins, Group& g,
    std::string* log, PatchConverter::Modulators modulators)
{
    bool changed = false;

    // Filter.
    if (!keepsGroupFilter(g.inserts.filter.type)) {
        note(log, "    -> wrong or no filter present. Setting it to LP2\r\n");
        g.inserts.filter.type = 3;
        // Bypassed, so the filter that was put in does not colour the sound.
        g.inserts.filter.bypass = true;
        refreshGroupFilter(g);
        changed = true;
    }

    // Playback mode.
    bool updated = false;
    // Copied before the mode is overwritten, because the reload below still has to know whether
    // the group was streaming.
    const std::int32_t mode = g.playback.playbackMode;
    if (mode == kModeToneMachine || mode == kModeStreaming) {
        note(log, "    -> streaming/tone_machine playback mode not allowed. Setting it to <sampler>\r\n");
        {
            // The group's engine object follows the mode: a tone machine left
            // in place would go on making every voice of the group a grain
            // voice, with no grain size, since the mode says sampler.
            ProcessingSuspension bracket(engine);
            g.playback.playbackMode = kModeSampler;
            g.updatePlaybackEngine(&updated);
        }
        g.updateAllModulators(updated);
        g.updateAllExtModulators(updated);
        refreshGroupFilter(g);
        g.updateEffectParameters();
        // A streamed sample holds only its first frames: the sampler plays
        // it whole, so it is read again in full.
        if (mode == kModeStreaming && ins != nullptr) {
            bool preloaded = false;
            // One preloaded sample in this group is enough to stop the search, as the reload is
            // asked for the whole group at once. Without one, nothing is read again.
            for (std::int32_t i = 0; i < ins->zoneCount() && !preloaded; ++i) {
                const Zone* z = ins->zone(i);
                preloaded = z && z->groupIndex == group && z->sample && z->sample->preloaded;
            }
            if (preloaded)
                engine.reloadSamples(slot, group, true);
        }
        changed = true;
    }

    // Insert effects: lo-fi and distortion in (bypassed), the others out.
    bool inserts = false;
    GroupInserts& fx = g.inserts;
    // A place of 0 or less means the effect is not in the chain. A lo-fi that is already there
    // keeps its settings and its bypass state.
    if (fx.loFi.executionOrder <= 0) {
        note(log, "    -> (group) insert EFX.\r\n");
        LoFiParameters& r = fx.loFi;
        r.bypass = false;
        r.executionOrder = 0;
        r.outLevel = 1.0f;
        r.bits = r.downSample = r.noiseLevel = r.noiseColor = 0.0f;
        fx.insertEffect(kFxLoFi, kFxFilter);
        r.bypass = true;
        inserts = true;
    }
    if (fx.distortion.executionOrder <= 0) {
        note(log, "    -> (group) insert EFX.\r\n");
        DistortionParameters& r = fx.distortion;
        r.bypass = false;
        r.executionOrder = 0;
        r.outLevel = 1.0f;
        r.drive = 0.25f;
        r.damping = 0.0f;
        r.type = 0;
        // Placed relative to the lo-fi, which is why the lo-fi block has to come first.
        fx.insertEffect(kFxDistortion, kFxLoFi);
        r.bypass = true;
        inserts = true;
    }
    for (const std::int32_t kind : {kFxCompressor, kFxShaper, kFxStereo}) {
        if (*fx.placeOf(kind) > 0) {
            note(log, "    -> (group) insert EFX not allowed. Killing it.\r\n");
            fx.removeEffect(kind);
            inserts = true;
        }
    }
    if (inserts) {
        g.updateEffectParameters();
        changed = true;
    }

    // The call stands left of the || so that it runs even when an earlier rule has already set
    // changed.
    if (modulators == PatchConverter::Modulators::Arrange)
        changed = arrangeModulators(g, log) || changed;

    // Skipped when no rule applied, so a group that already fits neither marks the instrument as
    // modified nor disturbs its voices.
    if (changed) {
        g.updateAllModulators(updated);
        g.updateAllExtModulators(updated);
        g.rebuildModulationRouting(true, true, true, true, true);
        ins->modified.store(1, std::memory_order_relaxed);
        engine.markVoicesChanged(slot, group);
    }
    return changed;
}

/// The group's modulators as the patch text writes them (uncompressed: the
/// text is only compared).
std::string modulationText(const Group& g)
{
    // Comparing the written text covers whatever the patch format stores about a modulator, with
    // no field list to maintain here.
    std::string text;
    PatchTextWriter out(text);
    for (std::int32_t i = 0; i < Group::kIntMods; ++i)
        writeInternalModulator(g.intMods[i], out, i, 0);
    for (std::int32_t i = 0; i < Group::kExtMods; ++i)
        writeExternalModulation(g.extMods[i], out, i, 0);
    return text;
}

} // namespace

bool PatchConverter::convertGroupV0(
    SamplerEngine& engine, std::int32_t slot, std::int32_t group, std::string* log, Modulators modulators)
{
    Instrument* const ins = engine.multi().instrument(slot);
    Group* const g = ins != nullptr ? ins->group(group) : nullptr;
    if (g == nullptr)
        return false;
    if (log != nullptr) {
        String header;
        header.format("  =====================================\r\n  processing group #%d (%s):\r\n"
                      "  =====================================\r\n\r\n",
            group, g->name.c_str());
        log->append(header.c_str());
    }
    if (!convertGroupPass(engine, slot, group, ins, *g, log, modulators))
        return false;
    // A modulator with several roles, or one whose routing names another
    // modulator by its slot, can end where the rules would move it once
    // more: the rules run until the layout holds still, so that a converted
    // group converts to itself.
    for (int pass = 0; pass < kMaxExtraPasses; ++pass) {
        // Taken before the pass, and the texts decide rather than the pass's return value: what
        // counts is whether the layout moved. With the first run above, a group gets at most five
        // passes, and the result is true even if the last one still moved something.
        const std::string before = modulationText(*g);
        convertGroupPass(engine, slot, group, ins, *g, log, modulators);
        if (modulationText(*g) == before)
            break;
    }
    return true;
}

bool PatchConverter::convertInstrumentV0(
    SamplerEngine& engine, std::int32_t slot, std::string* log, Modulators modulators)
{
    // Other product variants are left untouched, and the log with them.
    if (SamplerEngine::kProductVariant != 0)
        return false;
    Instrument* const ins = engine.multi().instrument(slot);
    if (ins == nullptr)
        return false;
    bool changed = false;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        changed = convertGroupV0(engine, slot, g, log, modulators) || changed;

    // Insert effects: only the inverter stays.
    bool inserts = false;
    InstrumentInserts& fx = ins->inserts;
    for (const std::int32_t kind : {kFxCompressor, kFxLoFi, kFxShaper, kFxStereo, kFxDistortion}) {
        if (fx.byNumber(kind)->executionOrder > 0) {
            note(log, "  -> (instrument) insert EFX not allowed. Killing it.\r\n");
            fx.removeEffect(kind);
            inserts = true;
        }
    }
    // Master filter / EQ.
    FilterEffectParameters& master = fx.filter;
    // Not in the chain at all: the equaliser is written, inserted, and only then bypassed, in both
    // the effect record and the filter record inside it.
    if (master.executionOrder <= 0) {
        note(log, "  -> inserting master filter / EQ\r\n");
        master.bypass = false;
        master.executionOrder = 0;
        master.filter.bypass = false;
        writeMasterEqualiser(master);
        fx.insertEffect(kFxFilter, 0);
        // The filter record carries its own copy of the place. It still holds the provisional 1
        // from writeMasterEqualiser, so it is taken over from the effect once insertEffect has
        // run.
        master.filter.executionOrder = master.executionOrder;
        master.bypass = true;
        master.filter.bypass = true;
        inserts = true;
    } else if (!keepsMasterFilter(master.filter.type)) {
        note(log, "  -> master filter type changed to eq3band\r\n");
        // Saved because writeMasterEqualiser overwrites it with 1: a filter in place 3 must still
        // be in place 3 afterwards.
        const std::int32_t place = master.filter.executionOrder;
        writeMasterEqualiser(master);
        master.filter.executionOrder = place;
        master.bypass = true;
        master.filter.bypass = true;
        inserts = true;
    }
    if (inserts) {
        engine.instrumentAt(slot);
        engine.markVoicesChanged(slot, -1);
        changed = true;
    }

    // Send effects: a bypassed delay, nothing else.
    bool sends = false;
    InstrumentSendSettings& send = ins->sendSettings;
    if (!send.delay.on) {
        note(log, "  -> inserting delay.\r\n");
        // The defaults go in first, since assigning them afterwards would wipe the on and bypass
        // flags. A delay that is already on keeps its settings.
        send.delay = DelayParameters{};
        send.delay.on = true;
        send.delay.bypass = true;
        sends = true;
    }
    // Each call stands left of the ||, so all four sends are checked even after one has been
    // killed.
    sends = killSend(send.chorus, "  -> chorus not allowed: killing it.\r\n", log) || sends;
    sends = killSend(send.flanger, "  -> flanger not allowed: killing it.\r\n", log) || sends;
    sends = killSend(send.phaser, "  -> phaser not allowed: killing it.\r\n", log) || sends;
    sends = killSend(send.reverb, "  -> reverb not allowed: killing it.\r\n", log) || sends;
    if (sends) {
        engine.touchInstrument(slot, false);
        changed = true;
    }

    // One zone per group.
    for (std::int32_t z = 0; z < ins->zoneCount(); ++z)
        if (Zone* zone = ins->zone(z))
            zone->selectedForEdit = 1;
    // Comes after the group loop, so the split works on groups that are already converted.
    if (ins->splitZonesToGroups(engine.sampleRate(), engine.songTempo()))
        changed = true;

    // Host automation: host slot k drives the parameter of row k in every
    // instrument, so a host sees the same 15 parameters whatever is loaded.
    if (gProgramSettings.automatableParameters != 0) {
        // Held around the whole loop, with the bracket inside each call nested in it. If it cannot
        // be taken, no slot is assigned. The assignments do not set changed, so they alone neither
        // mark the instrument as modified nor make the result true.
        ProcessingSuspension bracket(engine);
        for (std::size_t k = 0; bracket.ok() && k < std::size(kHostAutomationTargets); ++k)
            addInstrumentHostAutomation(
                engine, slot, kHostAutomationTargets[k], static_cast<std::int32_t>(k));
    }
    if (changed)
        ins->modified.store(1, std::memory_order_relaxed);
    return changed;
}

AutomationObject* PatchConverter::addInstrumentHostAutomation(
    SamplerEngine& engine, std::int32_t slot, std::int32_t parameterId, std::int32_t hostSlot)
{
    // Wider than the conversion itself, which runs for variant 0 only: variant 4 can call this
    // directly.
    if (SamplerEngine::kProductVariant != 0 && SamplerEngine::kProductVariant != 4)
        return nullptr;
    Instrument* const ins = engine.multi().instrument(slot);
    if (ins == nullptr)
        return nullptr;
    ProcessingSuspension bracket(engine);
    if (!bracket.ok())
        return nullptr;
    AutomationObject* const o = ins->automation.assign(
        engine.automationHost(), parameterId, AutomationObject::kHostAutomation, slot, -1, -1);
    if (o == nullptr)
        return nullptr;
    o->setDelay(25.0f);
    // For a host object the controller field holds the host slot: parameter 2, the fifth in the
    // target table, gets 4.
    o->controller = hostSlot;
    o->softTakeOver = false;
    o->autoCreated = true;
    return o;
}

bool PatchConverter::convertInstrumentsV0(SamplerEngine& engine, std::string* log, Modulators modulators)
{
    if (SamplerEngine::kProductVariant != 0)
        return false;
    // Cleared only here. The per-instrument and per-group calls append, so their callers can
    // gather several runs in one log.
    if (log != nullptr)
        log->clear();
    bool changed = false;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        const Instrument* ins = engine.multi().instrument(s);
        if (ins == nullptr)
            continue;
        if (log != nullptr) {
            String header;
            header.format("****************************************\r\nprocessing Instrument #%d (%s)\r\n"
                          "****************************************\r\n\r\n",
                s, ins->name.c_str());
            log->append(header.c_str());
        }
        changed = convertInstrumentV0(engine, s, log, modulators) || changed;
    }
    return changed;
}

} // namespace zorvik
