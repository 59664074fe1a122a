// The steps every importer runs the same way: preparing the slot, adding a
// new group or merging it into an equal one, the instrument's limits, and
// the clean-up after Cancel.
#pragma once

#include "Engine/Core/Instrument.h"

#include <cstdint>
#include <string>

namespace zorvik {

class SamplerEngine;

namespace importsteps {

/// Empties the slot's instrument or makes a new one (inside the suspend
/// bracket when the slot was occupied); null when it cannot be had.
Instrument* prepareSlot(SamplerEngine& engine, std::int32_t slot);

/// Empties the slot again (Cancel), inside the suspend bracket.
void releaseSlot(SamplerEngine& engine, std::int32_t slot);

/// A new group with the engine's rate and tempo, or null at the limit.
Group* addGroup(SamplerEngine& engine, Instrument& instrument);

/// Merges a freshly filled group (the last one) into an equal earlier one:
/// the new group is removed and the equal one's index returned. Otherwise
/// the new group's objects are built and its index returned.
std::int32_t mergeOrApply(Instrument& instrument, Group& group, bool finishRouting);

/// Names the last group "<prefix> <empty>"-style when the instrument has none.
void addEmptyGroupIfNone(SamplerEngine& engine, Instrument& instrument, const char* name);

/// The alert shown once when an import reaches 4096 groups or zones.
void reportLimit();

/// An external assignment in use with one routing.
void setExternal(Group& group, std::int32_t index, std::uint8_t source, std::int16_t target, float intensity,
    std::int16_t targetModIdx = -1, std::uint8_t ccNumber = 0);

/// printf-style text into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace importsteps
} // namespace zorvik
