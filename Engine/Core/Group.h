// A group of zones inside an instrument: the settings its zones share when
// they play (level, pan, tune, key tracking, release trigger, MIDI channel,
// output, voice group), its send levels and start criteria.
//
// The group's modulators, filter, playback-mode engine and insert effects are
// held by the modulation, filter and rendering layers and are not part of this
// record yet.
#pragma once

#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/ZoneLoop.h"

#include <cstdint>
#include <string>

namespace zorvik {

/// Voice groups of an instrument; a group or voice names one of 0..63, or -1.
constexpr std::int32_t kVoiceGroups = 64;

/// The voice group a value from outside names: -1 unless it is 0..63.
constexpr std::int32_t checkedVoiceGroup(std::int32_t v)
{
    return v >= 0 && v < kVoiceGroups ? v : -1;
}

struct GroupStartCriterion {
    std::int32_t mode = 0;            ///< 5: slice_trigger
    std::int32_t sliceZoneIdx = -1;
    std::int32_t sliceZoneSliceIdx = -1;
};

class Group {
public:
    static constexpr std::int32_t kStartCriteria = 4;
    static constexpr std::int32_t kSliceTrigger = 5;
    static constexpr std::int32_t kSliceMachine = 4;

    /// The settings of a new group.
    void createDefault();
    /// Applies a group element's Parameters; 0. A voice group outside
    /// -1..63 reads as -1.
    std::int32_t readParameters(ValuePairList pairs, std::uint16_t version);
    /// The send levels element (kind 1); other module kinds are read by the
    /// patch loader's element readers. The number of names taken.
    std::int32_t readModuleElement(ValuePairList pairs, std::int32_t kind, std::int32_t index,
                                   std::uint16_t version, bool keepPlacement);
    /// The length of the group's sample in ms, used by tempo-synced playback.
    void setSampleLength(float ms, bool force, bool recreate);
    /// Copies the settings of another group (not its zone count).
    void copyFrom(const Group& other);
    /// True while a tempo-synced setting of the group is on (kept up to date
    /// by the group's modulation slots and playback modules).
    bool hasModulationTargets() const { return tempoSyncedSettings; }

    std::string name = "Group 1";
    std::int32_t zoneCount = 0;
    float sampleRate = 44100.0f;
    float tempo = 0.0f;
    float volume = 1.0f;
    float pan = 0.5f;
    float tune = 1.0f;
    std::uint8_t keyTracking = 1;
    std::uint8_t reverse = 0;
    std::uint8_t releaseTrigger = 0;
    std::uint8_t releaseTriggerNoteMonophonic = 0;
    std::int32_t rlsTrigCounter = 0;
    std::int8_t output = 0;
    std::int8_t midiChannel = 0;
    std::int32_t voiceGroup = -1;
    std::uint8_t selectedForEdit = 0;
    std::int32_t playbackMode = 0;
    float sampleLengthMs = 0.0f;
    SendLevels sendLevels;
    /// Modulation routings per send effect (delay, chorus, flanger, phaser, reverb).
    std::int32_t sendModulationCount[SendLevels::kCount] = {0, 0, 0, 0, 0};
    bool tempoSyncedSettings = false;
    GroupInserts inserts;
    GroupStartCriterion startCriteria[kStartCriteria];
};

} // namespace zorvik
