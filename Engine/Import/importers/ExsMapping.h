// The EXS24 instrument parameters as the engine's group and instrument
// settings: volume, tune and polyphony, the amplitude and filter envelopes,
// the LFOs, filter, glide and start offset, and the velocity, wheel and bend
// assignments that go with them.
#pragma once

#include <cstdint>

namespace zorvik {

class ExsParameters;
class Group;
class Instrument;

/// Envelope stage time in ms of a parameter value (clamped to 0..127).
float exsEnvelopeTime(float value, float offset);
float exsSustainLevel(float value);
float exsStartOffset(float value);
float exsGlideTime(float value);
float exsPitchLfoDepth(float value);

/// A rate index: frequency (Hz, or note values per beat length when tempo
/// synchronised) and the note length in beats (0 for a free rate). Frequency
/// 0 makes no LFO.
struct ExsLfoRate {
    float frequency = 0.0f;
    float noteValue = 0.0f;
};
ExsLfoRate exsLfoRate(std::int32_t index);

/// Applies the parameters to a new group (before it is compared with the
/// existing ones) and to its instrument.
void applyExsParameters(const ExsParameters& p, Group& group, Instrument& instrument);

} // namespace zorvik
