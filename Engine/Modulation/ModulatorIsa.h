// Which implementation of the modulators' hot loops runs: the portable one, or
// one for the processor's fused multiply-add instructions, which on a
// processor with 512-bit vectors takes a few of its usual calls in those.
// Chosen once at start-up from gp/CpuDispatch.h (allowedSimd);
// ZORVIK_PORTABLE_DSP=1 in the environment keeps the portable one. Both give
// the same results within float rounding (a test compares them); the two
// vector widths of the fused one give the same bits.
#pragma once

#include <atomic>

namespace zorvik {

namespace modulator_isa {
/// The choices themselves; read through modulatorFmaEnabled and
/// modulatorWideVectorsEnabled.
extern std::atomic<bool> fmaEnabled;
extern std::atomic<bool> wideVectorsEnabled;
} // namespace modulator_isa

/// True when the processor offers the fused multiply-add path.
bool modulatorFmaAvailable() noexcept;
/// True when the fused multiply-add path is in use. Inline: every render
/// call of every voice asks.
inline bool modulatorFmaEnabled() noexcept
{
    return modulator_isa::fmaEnabled.load(std::memory_order_relaxed);
}
/// Switches the fast path on (only when available) or off. Call it while no
/// modulator renders (start-up, tests).
void setModulatorFmaEnabled(bool on) noexcept;

/// True when the processor offers 512-bit vectors to the fused path.
bool modulatorWideVectorsAvailable() noexcept;
/// True when the fused path takes its usual calls in 512-bit vectors (it
/// asks only while it runs itself).
inline bool modulatorWideVectorsEnabled() noexcept
{
    return modulator_isa::wideVectorsEnabled.load(std::memory_order_relaxed);
}
/// Switches the 512-bit calls on (only when available) or off, as
/// setModulatorFmaEnabled.
void setModulatorWideVectorsEnabled(bool on) noexcept;

} // namespace zorvik
