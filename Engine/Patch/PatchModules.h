// The element readers and writers of a group's playback records (Grain,
// StartCriteria, PlayPosOffset, LoopOffset) and of an instrument's five send
// effects (FXDelay, FXChorus, FXFlanger, FXPhaser, FXReverb).
//
// Readers never reject an element: names are compared exactly; unknown names
// are ignored; a value an element does not carry keeps the record's value;
// numbers follow atoi/atof in the "C" locale; a flag is true only for "yes";
// a later value of the same name wins. Each returns the number of values it
// recognised.
#pragma once

#include "Engine/Core/Group.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Dsp/SendEffects.h"

#include <cstdint>

namespace zorvik {

class PatchTextWriter;

/// Versions the writers put on their elements.
constexpr std::uint16_t kGrainElementVersion = 0x70;
constexpr std::uint16_t kSendElementVersion = 0x50;
constexpr std::uint16_t kPlaybackElementVersion = 0x70;

// ---- playback --------------------------------------------------------------------
/// The Grain element. sampleRate converts the grain length of elements
/// older than 0x60 (sample frames) to milliseconds.
std::int32_t readPlaybackModeModule(
    PlaybackRecord& record, ValuePairList pairs, std::uint16_t version, float sampleRate);
/// Mode 0 writes the short form, modes above 5 nothing (both 0); otherwise
/// the type and the values of that mode (1). everyField writes every value
/// the reader takes, whatever the mode (program bodies), and mode 0 as a full
/// element without a type.
std::int32_t writePlaybackModeModule(
    const PlaybackRecord& record, PatchTextWriter& out, int level, bool everyField = false);

std::int32_t readStartCriterion(GroupStartCriterion& criterion, ValuePairList pairs, std::uint16_t version);
/// A StartCriteria element with its index, every value the reader takes.
void writeStartCriterion(
    const GroupStartCriterion& criterion, std::int32_t index, PatchTextWriter& out, int level);

std::int32_t readPlayPosOffset(PlayPosOffsetRecord& record, ValuePairList pairs, std::uint16_t version);
void writePlayPosOffset(const PlayPosOffsetRecord& record, PatchTextWriter& out, int level);

std::int32_t readLoopOffset(LoopOffsetRecord& record, ValuePairList pairs, std::uint16_t version);
void writeLoopOffset(const LoopOffsetRecord& record, PatchTextWriter& out, int level);

/// The group's reader of module kinds 4..14, installed into the sound model.
/// Kinds 6 (filter) and 9..14 (insert effects) read nothing here.
std::int32_t readGroupModule(
    Group& group, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t version);

// ---- send effects ------------------------------------------------------------------
std::int32_t readDelayEffect(DelayParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readChorusEffect(ChorusParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readFlangerEffect(FlangerParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readPhaserEffect(PhaserParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readReverbEffect(ReverbParameters& record, ValuePairList pairs, std::uint16_t version);

/// A record not in use writes the short form (0); else the full element (1).
std::int32_t writeDelayEffect(const DelayParameters& record, PatchTextWriter& out, int level);
std::int32_t writeChorusEffect(const ChorusParameters& record, PatchTextWriter& out, int level);
std::int32_t writeFlangerEffect(const FlangerParameters& record, PatchTextWriter& out, int level);
std::int32_t writePhaserEffect(const PhaserParameters& record, PatchTextWriter& out, int level);
std::int32_t writeReverbEffect(const ReverbParameters& record, PatchTextWriter& out, int level);

} // namespace zorvik
