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
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Dsp/EffectParameters.h"
#include "Engine/Dsp/SendEffects.h"

#include <cstdint>
#include <string_view>

namespace zorvik {

class PatchTextWriter;

/// Versions the writers put on their elements.
constexpr std::uint16_t kGrainElementVersion = 0x70;
constexpr std::uint16_t kSendElementVersion = 0x50;
constexpr std::uint16_t kPlaybackElementVersion = 0x70;
constexpr std::uint16_t kInsertElementVersion = 0x60;
constexpr std::uint16_t kStereoElementVersion = 0x70;
constexpr std::uint16_t kFilterElementVersion = 0x70;
/// The patch format the writers produce; below 0x80 a file has no inverter.
constexpr std::uint16_t kCurrentPatchFormat = 0x80;

/// An element's version attribute as a word (major * 256 + minor), read as
/// patchVersionWord reads it. The usual form, one to four hexadecimal digits,
/// a dot and one to four more, is read here without the general scan.
std::uint16_t elementVersionWord(std::string_view text);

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
/// Kind 6 reads the group's filter with its order and bypass, 9..14 the
/// group's insert effects.
std::int32_t readGroupModule(
    Group& group, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t version);

// ---- insert effects and filters ----------------------------------------------------
/// Every insert reader stores the version, clears bypass and reads
/// executionOrder, outLevel and bypass beside the effect's own values.
std::int32_t readCompressorEffect(CompressorParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readInverterEffect(InverterParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readShaperEffect(ShaperParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readDistortionEffect(DistortionParameters& record, ValuePairList pairs, std::uint16_t version);
/// Elements older than 0x70 hold the spread as 0..1: it becomes 2s - 1.
std::int32_t readStereoEffect(StereoParameters& record, ValuePairList pairs, std::uint16_t version);
std::int32_t readLoFiEffect(LoFiParameters& record, ValuePairList pairs, std::uint16_t version);
/// pairs: the FXFilter's own values followed by its inner Filter's.
std::int32_t readFilterEffect(
    FilterEffectParameters& record, ValuePairList pairs, std::uint16_t version, std::uint16_t filterVersion);
/// A Filter element; the order becomes 1 and bypass false unless the
/// element names them (only read with orderAndBypass).
std::int32_t readFilterModule(
    FilterParameters& record, ValuePairList pairs, std::uint16_t version, bool orderAndBypass);

/// An effect outside the chain writes the short form (0) unless everyField
/// (program bodies), which writes every value the reader takes; else the
/// full element (1).
std::int32_t writeCompressorEffect(
    const CompressorParameters& record, PatchTextWriter& out, int level, bool everyField = false);
/// Writes nothing (and returns 1) for a patch format below 0x80.
std::int32_t writeInverterEffect(const InverterParameters& record, PatchTextWriter& out, int level,
    bool everyField = false, std::uint16_t format = kCurrentPatchFormat);
std::int32_t writeShaperEffect(
    const ShaperParameters& record, PatchTextWriter& out, int level, bool everyField = false);
std::int32_t writeDistortionEffect(
    const DistortionParameters& record, PatchTextWriter& out, int level, bool everyField = false);
std::int32_t writeStereoEffect(
    const StereoParameters& record, PatchTextWriter& out, int level, bool everyField = false);
std::int32_t writeLoFiEffect(
    const LoFiParameters& record, PatchTextWriter& out, int level, bool everyField = false);
std::int32_t writeFilterEffect(
    const FilterEffectParameters& record, PatchTextWriter& out, int level, bool everyField = false);
/// Type 0 writes the short form, a type above 18 nothing (both 0); else the
/// type and the values of that setting (1). everyField writes every value
/// the reader takes whatever the type, and type 0 as a full element.
std::int32_t writeFilterModule(const FilterParameters& record, PatchTextWriter& out, int level,
    bool orderAndBypass, bool everyField = false);

// ---- modulator elements -------------------------------------------------------------
/// Versions the modulator element writers put on their elements.
constexpr std::uint16_t kLfoElementVersion = 0x50;
constexpr std::uint16_t kEnvelopeElementVersion = 0x60;
constexpr std::uint16_t kArpeggElementVersion = 0x70;
constexpr std::uint16_t kEnvFollowElementVersion = 0x50;
constexpr std::uint16_t kGlideElementVersion = 0x50;

/// The readers take the enclosing VmSS_IntMod's whole value list and pick
/// out their own names; a type text that names nothing keeps the field, and
/// the values of the kind or type the record then holds are read.
void readLfoElement(InternalModulatorSlot& slot, ValuePairList pairs, std::string_view type);
/// Stage indexes read are held to -1..31.
void readEnvelopeElement(EnvelopeSettings& envelope, ValuePairList pairs, std::string_view type);
/// The version is kept; a numSteps read is held to 1..32.
void readArpeggElement(
    InternalModulatorSlot& slot, ValuePairList pairs, std::string_view type, std::uint16_t version);
void readEnvFollowElement(InternalModulatorSlot& slot, ValuePairList pairs, std::string_view type);
void readGlideElement(InternalModulatorSlot& slot, ValuePairList pairs, std::string_view type);

void writeLfoElement(const InternalModulatorSlot& slot, PatchTextWriter& out, int level);
/// A qz5 envelope writes its stages 0..releaseEnd, at most the 32 it has.
void writeEnvelopeElement(const EnvelopeSettings& envelope, PatchTextWriter& out, int level);
void writeArpeggElement(const InternalModulatorSlot& slot, PatchTextWriter& out, int level);
void writeEnvFollowElement(const InternalModulatorSlot& slot, PatchTextWriter& out, int level);
void writeGlideElement(const InternalModulatorSlot& slot, PatchTextWriter& out, int level);

// ---- modulation assignments -----------------------------------------------------------
constexpr std::uint16_t kIntModElementVersion = 0x50;
constexpr std::uint16_t kExtModElementVersion = 0x80;

/// The routing's entries as target/intensity/targetModIdx lines (renumbered
/// densely, unnamed targets left out), then bypass.
void writeModulationTargets(const ModulationRouting& routing, bool bypass, PatchTextWriter& out, int level);
/// Entries are not cleared; bypass is. Numbered names outside 0..15 are
/// ignored; the count becomes the highest numbered target read plus one.
void readModulationTargets(ModulationRouting& routing, std::uint8_t& bypass, ValuePairList pairs);

/// Nothing (false) for a slot not in use; else the VmSS_ExtMod element.
bool writeExternalModulation(
    const ExternalModulationSlot& slot, PatchTextWriter& out, std::int32_t index, int level);
void readExternalModulation(ExternalModulationSlot& slot, ValuePairList pairs, std::uint16_t version);
/// The given points; a table without any writes its two ends, so that the
/// element always loads.
void writeModulationTable(const ExternalModulationSlot& slot, PatchTextWriter& out, int level);
/// Read after the slot's source: only pitch bend and key position keep
/// negative values.
void readModulationTable(ExternalModulationSlot& slot, ValuePairList pairs);

/// The VmSS_IntMod element with the inner element of the slot's kind; false
/// and nothing written for a kind outside 1..6.
bool writeInternalModulator(
    const InternalModulatorSlot& slot, PatchTextWriter& out, std::int32_t index, int level);
void readInternalModulator(InternalModulatorSlot& slot, ValuePairList pairs, std::string_view inner,
    std::string_view type, std::uint16_t version, std::uint16_t innerVersion);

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
