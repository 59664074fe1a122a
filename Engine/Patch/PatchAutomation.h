// The automation element: an `Automation` element after the Parameters of a
// program or a group, holding one `AutObj` element per automation object.
#pragma once

#include "Engine/Core/PatchValues.h"

#include <cstdint>

namespace zorvik {

class AutomationHost;
class AutomationObject;
class AutomationTable;
class PatchTextWriter;

/// Builds one object in `table` from an AutObj element's values and echoes
/// its start value (0.5) to its source. Returns the number of the six keys
/// read. An element that names no target, a target the table's level cannot
/// hold or a modulator slot outside the target's range creates nothing.
std::int32_t readAutomationObject(AutomationTable& table, ValuePairList values, std::uint16_t version,
    AutomationHost* host, std::int32_t groupIndex, std::int32_t instrumentSlot);

/// Writes one AutObj element at `level`; false when a write failed.
bool writeAutomationObject(const AutomationObject& object, PatchTextWriter& out, int level);

/// Writes the Automation element of a table at `level`: nothing when the
/// table holds no object that can be read back.
void writeAutomationElement(const AutomationTable& table, PatchTextWriter& out, int level);

} // namespace zorvik
