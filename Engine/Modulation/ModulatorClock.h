// Millisecond tick count that seeds the random generators of the random and
// multi-wave LFOs when they are triggered on the audio thread.
//
// The default source reads the monotonic clock (no lock, no system call beyond
// the clock read). Tests install a source of their own to get repeatable seeds.
#pragma once

#include <cstdint>

namespace zorvik {

using ModulatorTickSource = std::uint32_t (*)();

/// Milliseconds of the monotonic clock, wrapping at 2^32; or the installed source.
std::uint32_t modulatorTickCount() noexcept;

/// Installs a tick source; null restores the monotonic clock. Safe to call
/// while the audio thread reads ticks.
void setModulatorTickSource(ModulatorTickSource source) noexcept;

} // namespace zorvik
