// Tempo-synced times and rates. When `synced` is set, a time or rate setting is
// a count of note values; one note value lasts 60 * noteLength / bpm seconds.
// Pure functions of the record, callable from any thread.
//
// The conversions that take limits apply them to plain (unsynced) values as
// well, so that a rate or time from a patch always arrives inside its range;
// an undefined value ends at the lower limit.
#pragma once

#include <cstdint>

namespace zorvik {

struct TempoSync {
    std::uint8_t synced = 0;
    float noteLength = 1.0f;       ///< beats per note value
    std::uint8_t wholeCounts = 0;  ///< counts are whole numbers of at least 1
    float scale = 0.0f;            ///< numerator of the scaled-rate conversions
    std::uint8_t noRounding = 0;   ///< notesFromScaledRate keeps fractions

    /// Hz -> count of note values (f unchanged when not synced).
    double notesFromFrequency(float hz, float bpm) const;
    /// ms -> count (t unchanged when not synced).
    double notesFromTime(float milliseconds, float bpm) const;
    /// count -> Hz, limited to min..max.
    double frequencyFromNotes(float notes, float bpm, float min, float max) const;
    /// count -> ms, limited to min..max.
    double timeFromNotes(float notes, float bpm, float min, float max) const;
    /// rate -> count: scale / (rate * note duration in ms); 0 when scale is below 1e-9.
    double notesFromScaledRate(float rate, float bpm) const;
    /// count -> rate: scale / (count * note duration in ms), limited to min..max.
    double scaledRateFromNotes(float notes, float bpm, float min, float max) const;
};

/// Lower then upper limit; an undefined value ends at the lower one.
double tempoClamp(double value, double min, double max);

} // namespace zorvik
