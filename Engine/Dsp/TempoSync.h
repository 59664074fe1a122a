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

// A modulator record holds eleven of these and a group sixteen records: the
// byte switches sit together, so each takes 12 bytes instead of 20.
struct TempoSync {
    std::uint8_t synced = 0;
    std::uint8_t wholeCounts = 0; ///< counts are whole numbers of at least 1
    std::uint8_t noRounding = 0; ///< notesFromScaledRate keeps fractions
    float noteLength = 1.0f; ///< beats per note value
    float scale = 0.0f; ///< numerator of the scaled-rate conversions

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

    /// The note values of the tempo menus, in whole notes, by menu position;
    /// position 0 means not synced.
    static constexpr std::int32_t kNoteValues = 16;
    static constexpr float kNoteValueLengths[kNoteValues]
        = {0.0f, 4.0f, 8.0f / 3.0f, 2.0f, 4.0f / 3.0f, 1.0f, 2.0f / 3.0f, 0.5f, 1.0f / 3.0f, 0.25f,
            1.0f / 6.0f, 0.125f, 1.0f / 12.0f, 0.0625f, 1.0f / 24.0f, 0.015625f};
    /// Sets the record from a menu position: 1..15 syncs to that note value,
    /// any other position switches sync off and keeps the note length. The
    /// last position (1/64) also sets noRounding; the others leave it.
    void setByIndex(std::int32_t index) noexcept;
};
static_assert(sizeof(TempoSync) == 12, "the switches share one word");

/// Lower then upper limit; an undefined value ends at the lower one.
double tempoClamp(double value, double min, double max);

} // namespace zorvik
