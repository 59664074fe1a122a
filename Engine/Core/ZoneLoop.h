// A zone's loops, an instrument's voice-group limits and a group's send
// levels, with the readers that fill them from a patch element's value pairs.
//
// Loop records are stored as the patch holds them; whatever reads a sample
// through them clamps first (Zone::clampToSample, and the voice's own working
// copy), so a damaged patch never makes a voice read outside its sample.
#pragma once

#include "Engine/Core/PatchValues.h"
#include "gp/Relaxed.h"

#include <cstdint>
#include <string>

namespace zorvik {

/// Loop modes (ZoneLoop::mode). Every other value counts as not used.
enum LoopMode : std::int8_t {
    kLoopNone = 0,
    kLoopOneShot = 1,
    kLoopUntilEnd = 3,
    kLoopUntilRelease = 4,
};

struct ZoneLoop {
    std::int32_t loopStart = 0;
    std::int32_t loopLength = 0;
    std::int32_t loopCount = 0;
    std::uint8_t alternatingLoop = 0;
    std::int8_t mode = kLoopNone;
    std::uint8_t edited = 0; ///< start or length edited while the sample is in memory
    float loopTuning = 1.0f;
    std::int32_t xfadeLength = 0; ///< never more than loopStart after reading

    /// oneshot, until_end or until_release.
    bool isActive() const
    {
        return mode == kLoopOneShot || mode == kLoopUntilEnd || mode == kLoopUntilRelease;
    }

    /// Fills the loop from a Loop element. The mode becomes until_end first;
    /// with at least one pair the crossfade starts at 0; at the end the
    /// crossfade is limited to loopStart. Always 0.
    std::int32_t readLoopSettings(ValuePairList pairs, std::int32_t unused = 0);
};

constexpr int kZoneLoops = 8;

/// True when every position where either loop is active holds equal loops
/// (tunings within 1e-6).
bool loopsEqual(const ZoneLoop* a, const ZoneLoop* b);

/// Start and length of all eight loops times factor (multiply) or divided by
/// it, rounded half up; results beyond int32 saturate.
void scaleLoops(ZoneLoop* loops, double factor, bool multiply);

/// Kill modes of a voice limit.
enum KillMode : std::int16_t {
    kKillAny = 0,
    kKillOldest = 1,
    kKillNewest = 2,
    kKillHighest = 3,
    kKillLowest = 4,
};

/// A voice limit: one per voice group of an instrument and one for the multi.
struct VoiceGroupSettings {
    static constexpr std::int16_t kMaxVoices = 256;

    std::string name;
    std::int16_t maxNumVoices = 0; ///< 0..256
    std::int16_t mode = kKillOldest;
    std::uint8_t preferReleased = 1;
    std::int32_t msFadeTime = 10;
    std::int32_t exclusionGroup = -1;

    /// Fills the record from a VoiceGroup element; the number of pairs taken.
    /// "kill_any" reads as kill_oldest when compat is below 96. maxNumVoices
    /// is held to 0..256, the engine's voice count.
    std::int32_t readGroupSettings(ValuePairList pairs, std::uint16_t compat);
};

/// The send levels of a group, in the order of the instrument's send effects.
struct SendLevels {
    enum { kDelay, kChorus, kFlanger, kPhaser, kReverb, kCount };
    /// Edited in place while notes start, which read them relaxed.
    Relaxed<float> level[kCount];

    /// Every level at `value`.
    static SendLevels filled(float value) noexcept
    {
        SendLevels s;
        for (Relaxed<float>& l : s.level)
            l = value;
        return s;
    }

    /// Fills the levels from a SendLevels element; the number of pairs taken.
    std::int32_t readSendLevels(ValuePairList pairs, std::int32_t unused = 0);
};

} // namespace zorvik
