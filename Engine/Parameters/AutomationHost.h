#pragma once

#include <cstdint>

namespace zorvik {

/// The target families of automation: each names the record an automated
/// value is written to and the update that follows.
enum class AutomationFamily : std::uint8_t {
    kNone,
    kFilter, // 2..27: the group's or the instrument's filter / EQ
    kPlayback, // 30..36: the group's playback mode (group only)
    kDistortion, // 40..42
    kLoFi, // 45..49
    kStereo, // 52, 53
    kInverter, // 56
    kShaper, // 59, 60
    kCompressor, // 63..67
    kChorus, // 72..75: the instrument's send effects (instrument only)
    kFlanger, // 78..83
    kPhaser, // 86..90
    kReverb, // 93..98
    kDelay, // 101..105
    kSendLevel, // 109..113: the group's send levels (group only)
    kLevel, // 116..118: volume, pan, tune of the group or the instrument
    kEnvelopeAhdsr, // 122..127: internal modulator slot (group only)
    kEnvelopeDbd, // 130..132
    kGlide, // 135
    kLfo, // 138..143
    kEnvelopeFollower, // 146..149
    kIntMod, // 152..154
    kExtMod, // 158: external modulation slot (group only)
};

/// The family of a target parameter id; kNone for ids nothing can automate.
AutomationFamily automationFamily(std::int32_t targetId) noexcept;
/// Families whose objects need a group (playback, send levels, modulators).
bool familyNeedsGroup(AutomationFamily family) noexcept;
/// Families that address an internal modulator slot (0..15) by modulator index.
bool familyUsesInternalModulator(AutomationFamily family) noexcept;

/// What automation objects need of the engine. The engine implements it;
/// tests use a recording fake.
///
/// applyAutomation runs on the audio thread: it writes the value in place
/// and brings the affected DSP objects and voices up to date without
/// allocating, locking or rebuilding objects. The other calls run on the
/// main thread.
class AutomationHost {
public:
    virtual ~AutomationHost() = default;

    /// Writes `unitValue` (the parameter's raw unit) to target `targetId` of
    /// instrument slot `instrumentSlot`: of group `groupIndex`, or of the
    /// instrument itself when `groupIndex` < 0; `modulatorIndex` names the
    /// internal (0..15) or external (0..31) modulation slot where the family
    /// has one.
    virtual void applyAutomation(AutomationFamily family, std::int32_t instrumentSlot,
        std::int32_t groupIndex, std::int32_t targetId, std::int32_t modulatorIndex,
        float unitValue) noexcept = 0;
    /// MIDI channel 1..16 of the instrument in the slot; 0 or -1 for any.
    virtual std::int32_t instrumentMidiChannel(std::int32_t instrumentSlot) const noexcept = 0;
    /// MIDI channel of a group of that instrument (same coding).
    virtual std::int32_t groupMidiChannel(
        std::int32_t instrumentSlot, std::int32_t groupIndex) const noexcept = 0;
    /// Sends a three-byte MIDI message to the MIDI outputs.
    virtual void sendMidiOut(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept = 0;
    /// Reports a host automation value to the host, when one is attached.
    virtual void sendHostAutomation(std::int32_t hostSlot, float value) noexcept = 0;
    /// The engine's sample rate in Hz.
    virtual float sampleRate() const noexcept = 0;
};

} // namespace zorvik
