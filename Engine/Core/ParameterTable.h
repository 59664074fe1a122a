// The parameter table: one row per parameter id, read by the setter, the
// read-back, automation and the decision whether a call takes the edit
// bracket. A row names the id, says which record family it belongs to (and so
// which rebuild follows its change), at which level it has a case, how its
// value word is read, which second index it uses and its range, whether it
// can have a parameter curve, whether its change can build, replace or empty
// an object the audio thread reads, and, for fields that are plain floats,
// where the field is.
#pragma once

#include "Engine/Parameters/ParameterIds.h"

#include <array>
#include <cstdint>

namespace zorvik {

struct FilterParameters;
struct InstrumentSendSettings;
struct InternalModulatorSlot;

/// The record family of an id's range. At group level it picks the rebuild
/// that follows every visited group's case, at instrument level the tail.
/// Ids in a family's range without a field of their own still run it.
enum class ParameterFamily : std::uint8_t {
    kNone,
    kFilter, // 2..27, 184..186
    kPlayback, // 30..36, 189..196
    kInsertEffect, // 39..68, 212..228
    kSendEffect, // 71..106, 231..239
    kSendLevel, // 109..113
    kLevel, // 116..118
    kInternalModulator, // 121..155, 242..264
    kExternalModulator, // 158, 267..275
    kSetting, // 166..176
    kStartCriterion, // 199..209
    kAutomationValue, // 277
};

/// The levels at which an id has a case.
enum ParameterLevel : std::uint8_t {
    kNoLevel = 0,
    kGroupLevel = 1,
    kInstrumentLevel = 2,
    kBothLevels = kGroupLevel | kInstrumentLevel,
};

/// How the case reads the value word.
enum class ValueReading : std::uint8_t { kNone, kFloat, kInteger, kByte };

/// What the second index of a call names, and so its range.
enum class SecondIndex : std::uint8_t {
    kNone,
    kRoute, // a route 0..15 (others read as route 0)
    kTablePoint, // a mapping-table point, 0..kTableEntries-1, or nothing changes
    kStep, // a step, 0..kSteps-1, or nothing changes
    kCriterion, // a start criterion, 0..kStartCriteria-1, or nothing changes
    kTarget, // the target parameter id of an automation value
};

/// When a call with this id takes the edit bracket.
enum class BracketRule : std::uint8_t {
    kNever, // fields read in place; the voices are flagged
    kWhenObjectChanges, // when the change builds, replaces or empties an object
    kAlways, // the change is rebuilt at the bracket's end (key indices)
};

/// The records one call reaches for a plain float field. Any may be null.
struct ParameterRecords {
    FilterParameters* filter = nullptr;
    InstrumentSendSettings* sends = nullptr;
    InternalModulatorSlot* modulator = nullptr;
};

/// The field a plain float parameter stores to, or null when the record's
/// current type does not use it (the value is then dropped, and reads back
/// as no answer).
using FloatField = float* (*)(const ParameterRecords&) noexcept;

struct ParameterRow {
    std::int32_t id = 0;
    const char* name = nullptr;
    ParameterFamily family = ParameterFamily::kNone;
    std::uint8_t levels = kNoLevel;
    ValueReading reading = ValueReading::kNone;
    SecondIndex second = SecondIndex::kNone;
    BracketRule bracket = BracketRule::kNever;
    /// A value given in normalised form goes through the id's curve.
    bool curve = false;
    /// The value word names an internal modulator slot that must exist.
    bool valueNamesSlot = false;
    /// Where the plain float lives; null where the case converts the value.
    FloatField field = nullptr;

    constexpr bool atGroupLevel() const { return (levels & kGroupLevel) != 0; }
    constexpr bool atInstrumentLevel() const { return (levels & kInstrumentLevel) != 0; }
    constexpr bool usesInternalModulator() const { return family == ParameterFamily::kInternalModulator; }
    constexpr bool usesExternalModulator() const { return family == ParameterFamily::kExternalModulator; }
    /// Ids whose records exist in groups only (an instrument-level call or
    /// automation object changes nothing).
    constexpr bool needsGroup() const
    {
        return family == ParameterFamily::kPlayback || family == ParameterFamily::kSendLevel
            || usesInternalModulator() || usesExternalModulator();
    }
    /// Can the change of this id ever need the bracket?
    constexpr bool mayRebuildObjects() const { return bracket != BracketRule::kNever; }
};

inline constexpr std::int32_t kParameterRows = parameters::kLastParameterId + 1;

/// Row k holds id k (rows 0 and 1 address nothing; row 1 may own a curve).
extern const std::array<ParameterRow, kParameterRows> kParameterTable;

/// The row of an id; an empty row (family kNone, no case) for ids outside 0..277.
inline const ParameterRow& parameterRow(std::int32_t id) noexcept
{
    static constexpr ParameterRow kNoRow{};
    return id >= 0 && id < kParameterRows ? kParameterTable[static_cast<std::size_t>(id)] : kNoRow;
}

} // namespace zorvik
