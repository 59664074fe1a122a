#pragma once
// Whether the running operating system is one the program supports, asked
// before optional modules are loaded. Tests can make the query refuse (or
// accept) without depending on the machine they run on.

#include <optional>

namespace oslayer {

/// True on Linux with a kernel of version 3.2 or newer (the oldest kernel
/// whose interfaces we rely on); false when the system cannot be asked.
bool isSupportedSystem();

/// Test hook: forces the answer of isSupportedSystem; nullopt restores the
/// real query.
void setSupportedSystemOverride(std::optional<bool> answer);

} // namespace oslayer
