// The part of an instrument's modulation monitor that the envelopes write when
// their voice becomes the monitored one (storeDisplayState): one entry per
// internal modulator slot of the group.
//
// The engine's monitor record (ModulationMonitor) embeds one
// ModulationDisplayState: the whole of it that the modulators need.
#pragma once

#include <cstdint>

namespace zorvik {

constexpr int kDisplayEntries = 16;

/// Stage settings of an AHDSR envelope: times in milliseconds, sustain as a level.
struct AhdsrDisplayEntry {
    float attack = 0.0f;
    float hold = 0.0f;
    float decay = 0.0f;
    float sustain = 0.0f;
    float release = 0.0f;
    std::uint8_t changed = 0; ///< set to 1 by the writer, cleared by the reader
};

/// Stage settings of a DBD envelope.
struct DbdDisplayEntry {
    float decay1 = 0.0f;
    float breakLevel = 0.0f;
    float decay2 = 0.0f;
};

struct ModulationDisplayState {
    AhdsrDisplayEntry ahdsr[kDisplayEntries];
    DbdDisplayEntry dbd[kDisplayEntries];
};

} // namespace zorvik
