// Which implementation of the modulators' hot loops runs: the portable one, or
// one for the processor's fused multiply-add instructions. Chosen once at
// start-up from gp/CpuDispatch.h (allowedSimd); ZORVIK_PORTABLE_DSP=1 in the
// environment keeps the portable one. Both give the same results within float
// rounding (a test compares them).
#pragma once

namespace zorvik {

/// True when the processor offers the fused multiply-add path.
bool modulatorFmaAvailable() noexcept;
/// True when the fused multiply-add path is in use.
bool modulatorFmaEnabled() noexcept;
/// Switches the fast path on (only when available) or off. Call it while no
/// modulator renders (start-up, tests).
void setModulatorFmaEnabled(bool on) noexcept;

} // namespace zorvik
