// The parts of a group's 16 internal modulator slots and 32 external
// modulation slots that the sound model reads and writes: what each slot is,
// where its routing sends it, and the switches that make it follow the tempo.
// The modulator objects built from these records live in the group's module
// slots (modulation layer).
#pragma once

#include "Engine/Modulation/ModulationRouting.h"

#include <cstdint>

namespace zorvik {

struct ModulationRoutingEntry {
    std::int16_t target = kTargetNone;
    std::int16_t param = -1;
    float amount = 1.0f;
};

/// Kinds of internal modulator.
enum ModulatorKind : std::int32_t {
    kModEmpty = 0,
    kModLfo = 1,
    kModEnvelope = 2,
    kModArpeggiator = 3,
    kModEnvFollow = 4,
    kModGlide = 5,
    kModXSync = 6,
};

/// What a modulator object reports as its kind: envelopes 1, the periodic
/// modulators (the LFOs and the step modulator) 2, every other kind 0.
enum ModulatorObjectKind : std::int32_t {
    kModulatorObjectOther = 0,
    kModulatorObjectEnvelope = 1,
    kModulatorObjectPeriodic = 2,
};

/// External modulation sources.
enum ModulationSource : std::uint8_t {
    kSourceNone = 0,
    kSourcePitchBend = 1,
    kSourcePolyAfterTouch = 2,
    kSourceMonoAfterTouch = 3,
    kSourceMidiCC = 4,
    kSourceKeyPos = 5,
    kSourceVelocity = 6,
    kSourceReleaseVelocity = 7,
    kSourceRlsTrigCounter = 8,
};

struct IntModSlot {
    ModulationRoutingEntry routing[kRoutingEntries];
    std::int32_t routingCount = 1;
    std::uint8_t bypass = 0;
    std::int32_t waveform = 0;       ///< LFO: 0 sine .. 5 multi
    std::int32_t envelopeType = 0;   ///< 0 ahdsr, 1 multi-stage, 2 dbd
    std::uint8_t rateSync = 0;       ///< the rate follows the tempo
    std::uint8_t stageSync[4] = {0, 0, 0, 0};
    std::uint16_t version = 0;
    std::int32_t kind = kModEmpty;
    std::int32_t syncTarget = -1;
    std::uint8_t mode = 1;

    /// The routing entries in use (routingCount held to 0..16).
    std::int32_t entries() const { return routingCount < 0 ? 0 : (routingCount > kRoutingEntries ? kRoutingEntries : routingCount); }
    bool hasTarget() const;
};

struct ExtModSlot {
    ModulationRoutingEntry routing[kRoutingEntries];
    std::int32_t routingCount = 1;
    std::uint16_t version = 0;
    float mappingTable[128] = {};
    std::uint8_t runtime[16] = {};
    std::uint8_t active = 0;
    std::uint8_t source = kSourceNone;
    std::uint8_t ccNumber = 0;
    float delay = 0.0f;

    std::int32_t entries() const { return routingCount < 0 ? 0 : (routingCount > kRoutingEntries ? kRoutingEntries : routingCount); }
    bool hasTarget() const;
};

/// Same kind of modulator with the same targets.
bool slotsMatch(const IntModSlot& a, const IntModSlot& b);
bool slotsMatch(const ExtModSlot& a, const ExtModSlot& b);

} // namespace zorvik
