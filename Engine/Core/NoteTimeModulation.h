// Note-time modulation: the external assignments of a group whose source is
// known only when a note starts or ends (key position, velocity, release
// velocity, the release-trigger counter), and single-target assignments
// whose target takes effect only at note start, are not run as modulators.
// Just before each voice of a note starts, and once more when a note of the
// group is released, startVoiceModulation sets the group's objects (its
// modulators, filter and four insert effects) up from the group's stored
// settings scaled by the note's values; the voices that start next copy them.
//
// Threads: audio thread only (note handling). Nothing allocates; the working
// copies of the settings are reserved once per thread.
#pragma once

#include <cstdint>

namespace zorvik {

class Group;
struct ExternalModulationState;

/// Applies the group's note-time records: at note start (release false)
/// every record except the release-velocity ones, at release only those.
/// Records that reach the same setting compound in record order; every call
/// starts again from the group's stored settings. The group's settings and
/// records stay as they are.
void startVoiceModulation(Group& group, bool release) noexcept;

/// The note's values for the group's key-position, velocity and (for a
/// release-trigger group) release-trigger-counter records: key position
/// (key - 60) / 12, velocity / 127, the counter's fraction x, or the
/// assignment's value table where it has one.
void writeNoteStartValues(
    Group& group, std::int32_t key, std::int32_t velocity, float releaseCounter) noexcept;
/// The release velocity for the group's release-velocity records; true when
/// the group has any.
bool writeReleaseValues(Group& group, std::int32_t velocity) noexcept;

/// The values a voice starts from, taken from its group and then scaled by
/// the group's note-time records that act on the voice itself.
struct NoteStartValues {
    float volume = 1.0f;
    float pan = 0.5f;
    float tune = 1.0f;
    float sendLevels[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}; ///< SendLevels order
    float offset = 0.0f; ///< play position, -1..1 of the sample
    float offsetLoopStart = 0.0f; ///< -1..1
    float offsetLoopLength = 0.0f; ///< -1..1
};
/// Starts v from the group's values, then applies in record order every
/// record of a note source (and every play-position record): the cubic gain
/// rule on the volume and the send levels, about 2^(s x) on the tune, and the
/// position rule on the pan and the three offsets.
void applyNoteStartModulation(const Group& group, NoteStartValues& v) noexcept;

/// The scaling rules of note-time modulation; s the intensity, x the note's
/// value, p the setting.
namespace notemod {
/// 1 - s(1 - x) for s >= 0, 1 + s x below.
float factor(float s, float x) noexcept;
/// p f^3.
float cubic(float p, float s, float x) noexcept;
/// The magnitude limited to 1, the sign kept.
float clampUnit(float v) noexcept;
/// clampUnit(p f).
float linear(float p, float s, float x) noexcept;
/// Towards 1 as x rises (s >= 0), towards 0 as x falls (s < 0); no clamp.
float towardBound(float p, float s, float x) noexcept;
/// clampUnit(p x s) for s >= 0, clampUnit(p (1 - x)(-s)) below.
float product(float p, float s, float x) noexcept;
} // namespace notemod

} // namespace zorvik
