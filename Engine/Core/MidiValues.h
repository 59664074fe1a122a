// The value an incoming controller, pressure or pitch-bend message gives an
// external modulation source, and how a source's mapping table shapes it.
#pragma once

#include "Engine/Core/ModulationSlots.h"

#include <cstdint>

namespace zorvik {

/// Status kinds (the high nibble) and system bytes the engine handles.
enum MidiStatus : std::uint8_t {
    kMidiFlush = 0x00, ///< the engine's per-block flush of coalesced values
    kMidiNoteOff = 0x80,
    kMidiNoteOn = 0x90,
    kMidiPolyPressure = 0xA0,
    kMidiControlChange = 0xB0,
    kMidiChannelPressure = 0xD0,
    kMidiPitchBend = 0xE0,
    kMidiTimingClock = 0xF8,
    kMidiStart = 0xFA,
    kMidiStop = 0xFC,
};

struct ExternalSourceValue {
    std::uint8_t source = kSourceNone;
    float value = 0.0f; ///< without a table
    std::int32_t curveIndex = 0; ///< 0..127
    float fraction = 0.0f; ///< pitch bend: the weight of the next entry
    bool hasFraction = false;
    std::int32_t controllerFilter = -1; ///< controller number, or -1 any

    /// The value through a 129-entry mapping table (null: the plain value).
    float through(const float* table) const;
};

/// kind: the status high nibble (0xA0, 0xB0, 0xD0, 0xE0). Data bytes are used
/// with their top bit cleared.
ExternalSourceValue externalSourceValue(std::uint8_t kind, std::uint8_t data1, std::uint8_t data2);

} // namespace zorvik
