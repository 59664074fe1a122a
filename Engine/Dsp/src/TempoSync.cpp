/*
 * Converts between note counts and frequencies, times or scaled rates at a given tempo, in both
 * directions. The conversions rest on the length of one note value in seconds, taken from
 * noteLength and the tempo. Without sync no tempo is applied, and the conversions from notes just
 * clamp their input.
 */
#include "Engine/Dsp/TempoSync.h"

#include <cmath>

namespace zorvik {

namespace {

constexpr float kTempoFloor = 0.1f;
constexpr double kSubstituteTempo = 120.0;
constexpr float kScaleThreshold = 1e-9f;

double tempo(float bpm)
{
    // A tempo below 0.1 or NaN fails the comparison and becomes 120, which keeps the divisor in
    // noteSeconds above zero.
    return bpm >= kTempoFloor ? static_cast<double>(bpm) : kSubstituteTempo;
}

/// Seconds of one note value at the tempo.
double noteSeconds(const TempoSync& s, float bpm)
{
    return 60.0 * static_cast<double>(s.noteLength) / tempo(bpm);
}

double countIn(const TempoSync& s, float notes)
{
    if (!s.wholeCounts)
        return notes;
    return notes >= 1.0f ? static_cast<double>(notes) : 1.0;
}

double countOut(bool round, double c)
{
    if (!round)
        return c;
    // Halves round up and the result is at least 1: 2.5 becomes 3, 0.3 becomes 1.
    c = std::trunc(c + 0.5);
    return c < 1.0 ? 1.0 : c;
}

} // namespace

void TempoSync::setByIndex(std::int32_t index) noexcept
{
    if (index < 1 || index >= kNoteValues) {
        synced = 0;
        return;
    }
    synced = 1;
    noteLength = kNoteValueLengths[index];
    if (index == kNoteValues - 1)
        noRounding = 1;
}

double tempoClamp(double value, double min, double max)
{
    // The negated test also sends NaN to min.
    if (!(value >= min))
        value = min;
    if (value > max)
        value = max;
    return value;
}

double TempoSync::notesFromFrequency(float hz, float bpm) const
{
    if (!synced)
        return hz;
    return countOut(
        wholeCounts, tempo(bpm) / (60.0 * static_cast<double>(noteLength) * static_cast<double>(hz)));
}

double TempoSync::notesFromTime(float milliseconds, float bpm) const
{
    if (!synced)
        return milliseconds;
    return countOut(wholeCounts, static_cast<double>(milliseconds) / (noteSeconds(*this, bpm) * 1000.0));
}

double TempoSync::frequencyFromNotes(float notes, float bpm, float min, float max) const
{
    if (!synced)
        return tempoClamp(notes, min, max);
    // At 120 bpm and noteLength 1, two notes last 1 s and give 1 Hz.
    return tempoClamp(1.0 / (countIn(*this, notes) * noteSeconds(*this, bpm)), min, max);
}

double TempoSync::timeFromNotes(float notes, float bpm, float min, float max) const
{
    if (!synced)
        return tempoClamp(notes, min, max);
    return tempoClamp(countIn(*this, notes) * noteSeconds(*this, bpm) * 1000.0, min, max);
}

double TempoSync::notesFromScaledRate(float rate, float bpm) const
{
    if (!(scale >= kScaleThreshold))
        return 0.0;
    if (!synced)
        return rate;
    // scale over rate is a time in milliseconds: scale 1000 and rate 2 give 500 ms, one note of
    // length 1 at 120 bpm.
    const double c
        = static_cast<double>(scale) * (1.0 / static_cast<double>(rate)) / (noteSeconds(*this, bpm) * 1000.0);
    return countOut(wholeCounts && !noRounding, c);
}

double TempoSync::scaledRateFromNotes(float notes, float bpm, float min, float max) const
{
    if (!synced || !(scale >= kScaleThreshold))
        return tempoClamp(notes, min, max);
    return tempoClamp(
        static_cast<double>(scale) / (countIn(*this, notes) * noteSeconds(*this, bpm) * 1000.0), min, max);
}

} // namespace zorvik
