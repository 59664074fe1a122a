// Modulation targets and the routing table of every modulator record.
//
// A target id is a signed 16-bit number 0..97: 0 no target, 1 volume, 2 pan,
// 3 pitch, ... Ids 38 and 41 are reserved and have no name. Ids 11..14 and
// 42..97 are parameters of another internal modulator of the same group; a
// routing to them names that modulator in targetModIdx.
#pragma once

#include <cstdint>

namespace zorvik {

enum ModulationTarget : std::int16_t {
    kTargetNone = 0,
    kTargetVolume = 1,
    kTargetPan = 2,
    kTargetPitch = 3,
    kTargetFilterCutoff = 4,
    kTargetFilterQ = 5,
    kTargetFormantShift = 6,
    kTargetGrainSize = 7,
    kTargetGrainSpeed = 8,
    kTargetLoopStart = 9,
    kTargetLoopLength = 10,
    kTargetIntensity = 11,
    kTargetIntensityUpper = 12,
    kTargetFrequency = 13,
    kTargetPulseWidth = 14,
    kTargetEqFreq1 = 15,
    kTargetEqBandWidth1 = 16,
    kTargetEqGain1 = 17,
    kTargetEqFreq2 = 18,
    kTargetEqBandWidth2 = 19,
    kTargetEqGain2 = 20,
    kTargetEqFreq3 = 21,
    kTargetEqBandWidth3 = 22,
    kTargetEqGain3 = 23,
    kTargetVfShift = 24,
    kTargetVfType = 25,
    kTargetVfBypass = 26,
    kTargetSendLevelDelay = 27,
    kTargetSendLevelChorus = 28,
    kTargetSendLevelReverb = 29,
    kTargetSendLevelFlanger = 30,
    kTargetSendLevelPhaser = 31,
    kTargetDistortionIntensity = 32,
    kTargetStereoSpreadIntensity = 33,
    kTargetShaper = 34,
    kTargetBitdepth = 35,
    kTargetDownsample = 36,
    kTargetNoiselevel = 37,
    kTargetReserved38 = 38,
    kTargetPlayPos = 39,
    kTargetPlayDirection = 40,
    kTargetReserved41 = 41,
    kTargetAhdsrAttack = 42,
    kTargetAhdsrHold = 43,
    kTargetAhdsrDecay = 44,
    kTargetAhdsrSustain = 45,
    kTargetAhdsrRelease = 46,
    kTargetDbdDecay1 = 47,
    kTargetDbdBreak = 48,
    kTargetDbdDecay2 = 49,
    kTargetQz5Level1 = 50, ///< .. kTargetQz5Level1 + 7 = qz5_level8
    kTargetQz5Time1 = 58, ///< .. 65 = qz5_time8
    kTargetStep1 = 66, ///< arp32step_v1 .. 97 = arp32step_v32
    kTargetLast = 97,
};

constexpr int kModulationTargetCount = 98;
constexpr int kRoutingEntries = 16;

/// True for the targets that are a parameter of another modulator (11..14, above 41).
constexpr bool targetNamesModulator(int id)
{
    return id == 11 || id == 12 || id == 13 || id == 14 || id > 41;
}

/// True for the control-rate targets: 4, 5, 9..26, 32..37 and above 41.
constexpr bool isControlRateTarget(int id)
{
    return id == 4 || id == 5 || (id >= 9 && id <= 26) || (id >= 32 && id <= 37) || id > 41;
}

/// The patch-text name of a target id 1..97; null for 0, 38, 41 and ids outside 1..97.
const char* modulationTargetName(int id);

/// The id of a target name (also "intensity_nc" for 11). False, with `id`
/// untouched, for any other text or a null pointer.
bool modulationTargetFromName(const char* name, std::int16_t& id);

struct RoutingEntry {
    std::int16_t target = kTargetNone;
    std::int16_t targetModIdx = -1; ///< internal modulator slot 0..15 for targets naming a modulator
    float intensity = 1.0f;
};

struct ModulationRouting {
    RoutingEntry entries[kRoutingEntries];
    std::int32_t count = 1; ///< routings in use, 0..16

    /// All 16 entries to target 0, targetModIdx -1, intensity 1.0; count 1.
    void clear();
    /// True when a routing in use has a target other than 0.
    bool hasTarget() const;
    /// Routings in use, limited to 0..16.
    int activeCount() const
    {
        if (count < 0)
            return 0;
        return count > kRoutingEntries ? kRoutingEntries : count;
    }
    /// 32 when the only routing goes to a control-rate target, else 1.
    std::int32_t renderStep() const;

    // A group's routing is the one part of its modulator records that the
    // audio thread reads: it copies it for every starting voice. The main
    // thread edits intensities in place meanwhile (a change of target stops
    // the audio thread first), so both sides reach them relaxed.
    /// Main thread: the intensity of routing `route` (0..15).
    void storeIntensity(int route, float value) noexcept;
    /// Audio thread: this routing as a copy of `from`.
    void copyFrom(const ModulationRouting& from) noexcept;
};

} // namespace zorvik
