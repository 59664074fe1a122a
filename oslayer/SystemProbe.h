#pragma once
// What the program asks of the system and the processor.
//
// The kernel version (uname), the number of online processors (sysconf), the
// user's language (from the locale variables LC_ALL, LC_MESSAGES, LANG) and the
// CPUID instruction, for any vendor. The CPUID source can be replaced for tests
// (set it before other threads ask). Every function may be called from any thread.

#include <array>
#include <cstdint>
#include <string>

namespace oslayer {

struct KernelVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};

/// The running kernel's version from uname (0.0 when it cannot be read).
KernelVersion kernelVersion();

/// Processors online (at least 1).
uint32_t processorCount();

/// The language part of the user's locale ("de" for "de_CH.UTF-8"); "" for C/POSIX or none.
std::string localeLanguage();

/// True when this build can run CPUID (x86 and x86-64).
bool cpuidAvailable();

/// Runs CPUID with `leaf` (sub-leaf 0): EAX, EBX, ECX, EDX. Zeros without CPUID.
std::array<uint32_t, 4> cpuid(uint32_t leaf);

/// XCR0, the register states the kernel saves (XGETBV 0). Only meaningful when
/// CPUID leaf 1 reports OSXSAVE; 0 without it. With a CPUID replacement
/// installed it answers every state saved, so the replacement alone decides.
uint64_t extendedControlRegister0();

/// A replacement CPUID for tests; null restores the instruction.
using CpuidSource = std::array<uint32_t, 4> (*)(uint32_t leaf);
void setCpuidSource(CpuidSource source);
/// Whether a replacement is installed (then CPUID counts as available).
bool cpuidReplaced();

} // namespace oslayer
