// Which implementation of the modulators' hot loops runs: the portable one, or
// one for the processor's fused multiply-add instructions. Chosen once at
// start-up from gp/CpuDispatch.h (allowedSimd); ZORVIK_PORTABLE_DSP=1 in the
// environment keeps the portable one. Both give the same results within float
// rounding (a test compares them).
#pragma once

#include <atomic>

namespace zorvik {

namespace modulator_isa {
/// The choice itself; read through modulatorFmaEnabled.
extern std::atomic<bool> fmaEnabled;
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

} // namespace zorvik
