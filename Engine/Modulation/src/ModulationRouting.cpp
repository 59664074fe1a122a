/*
 * Translates modulation target ids to names and back through one table, and keeps a modulator's
 * list of routings. clear() gives the list its starting state, and hasTarget() and renderStep()
 * derive their answers from the entries. storeIntensity() and copyFrom() use relaxed atomic
 * access, so an intensity may change while the list is copied; targets and the count are plain
 * fields and must stay unchanged meanwhile.
 */
#include "Engine/Modulation/ModulationRouting.h"
#include "gp/Relaxed.h"

#include <cstring>

namespace zorvik {

namespace {

// Index = target id; null for the ids without a name.
constexpr const char* kTargetNames[kModulationTargetCount] = {
    nullptr,
    "volume",
    "pan",
    "pitch",
    "filterCutoff",
    "filterQ",
    "formantShift",
    "grainSize",
    "grainSpeed",
    "loopStart",
    "loopLength",
    "intensity",
    "intensity_upper",
    "frequency",
    "pulseWidth",
    "eqFreq1",
    "eqBandWidth1",
    "eqGain1",
    "eqFreq2",
    "eqBandWidth2",
    "eqGain2",
    "eqFreq3",
    "eqBandWidth3",
    "eqGain3",
    "vfShift",
    "vfType",
    "vfBypass",
    "sendLevelDelay",
    "sendLevelChorus",
    "sendLevelReverb",
    "sendLevelFlanger",
    "sendLevelPhaser",
    "distortionIntensity",
    "stereoSpreadIntensity",
    "shaper",
    "bitdepth",
    "downsample",
    "noiselevel",
    nullptr,
    "playPos",
    "playDirection",
    nullptr,
    "ahdsr_attack",
    "ahdsr_hold",
    "ahdsr_decay",
    "ahdsr_sustain",
    "ahdsr_release",
    "dbd_decay1",
    "dbd_break",
    "dbd_decay2",
    "qz5_level1",
    "qz5_level2",
    "qz5_level3",
    "qz5_level4",
    "qz5_level5",
    "qz5_level6",
    "qz5_level7",
    "qz5_level8",
    "qz5_time1",
    "qz5_time2",
    "qz5_time3",
    "qz5_time4",
    "qz5_time5",
    "qz5_time6",
    "qz5_time7",
    "qz5_time8",
    "arp32step_v1",
    "arp32step_v2",
    "arp32step_v3",
    "arp32step_v4",
    "arp32step_v5",
    "arp32step_v6",
    "arp32step_v7",
    "arp32step_v8",
    "arp32step_v9",
    "arp32step_v10",
    "arp32step_v11",
    "arp32step_v12",
    "arp32step_v13",
    "arp32step_v14",
    "arp32step_v15",
    "arp32step_v16",
    "arp32step_v17",
    "arp32step_v18",
    "arp32step_v19",
    "arp32step_v20",
    "arp32step_v21",
    "arp32step_v22",
    "arp32step_v23",
    "arp32step_v24",
    "arp32step_v25",
    "arp32step_v26",
    "arp32step_v27",
    "arp32step_v28",
    "arp32step_v29",
    "arp32step_v30",
    "arp32step_v31",
    "arp32step_v32",
};

} // namespace

const char* modulationTargetName(int id)
{
    // Id 0 is excluded here, and an id inside the range can still yield null, because the table
    // has gaps.
    if (id < 1 || id > kTargetLast)
        return nullptr;
    return kTargetNames[id];
}

// id is written only on a match, so the caller's value survives a null or unknown name.
bool modulationTargetFromName(const char* name, std::int16_t& id)
{
    if (!name)
        return false;
    for (int i = 1; i < kModulationTargetCount; ++i) {
        // The null test has to come first: strcmp must not see the table's gaps.
        if (kTargetNames[i] && std::strcmp(kTargetNames[i], name) == 0) {
            id = static_cast<std::int16_t>(i);
            return true;
        }
    }
    // An extra name accepted in this direction only; it is not in the table, so
    // modulationTargetName() does not return it.
    if (std::strcmp(name, "intensity_nc") == 0) {
        id = kTargetIntensity;
        return true;
    }
    return false;
}

void ModulationRouting::clear()
{
    for (RoutingEntry& e : entries) {
        e.target = kTargetNone;
        e.targetModIdx = -1;
        e.intensity = 1.0f;
    }
    // A cleared list still counts one routing, the empty entry 0, so hasTarget() has to look at
    // the targets and not at the count.
    count = 1;
}

bool ModulationRouting::hasTarget() const
{
    const int n = activeCount();
    for (int i = 0; i < n; ++i)
        if (entries[i].target != kTargetNone)
            return true;
    return false;
}

std::int32_t ModulationRouting::renderStep() const
{
    // A step of 32 needs a single routing to a control-rate target; two routings give 1 even if
    // both targets are control-rate.
    return count == 1 && isControlRateTarget(entries[0].target) ? 32 : 1;
}

void ModulationRouting::storeIntensity(int route, float value) noexcept
{
    storeRelaxed(entries[route].intensity, value);
}

void ModulationRouting::copyFrom(const ModulationRouting& from) noexcept
{
    // Copies the entries beyond count as well, so nothing stale remains if count grows later.
    for (int i = 0; i < kRoutingEntries; ++i) {
        RoutingEntry& e = entries[i];
        const RoutingEntry& f = from.entries[i];
        e.target = f.target;
        e.targetModIdx = f.targetModIdx;
        e.intensity = loadRelaxed(f.intensity);
    }
    count = from.count;
}

} // namespace zorvik
