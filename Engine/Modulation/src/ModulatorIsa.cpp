#include "Engine/Modulation/ModulatorIsa.h"

#include "gp/CpuDispatch.h"

#include <atomic>

namespace zorvik {

namespace {

bool fmaIn(const CpuSimd& simd) noexcept
{
    return simd.fma && simd.avx;
}

// The processor's answer decides availability; the environment's (through
// allowedSimd) only the initial choice, so tests can still switch it on.
const bool gAvailable = fmaIn(cpuSimd());

} // namespace

std::atomic<bool> modulator_isa::fmaEnabled{fmaIn(allowedSimd())};

bool modulatorFmaAvailable() noexcept
{
    return gAvailable;
}

void setModulatorFmaEnabled(bool on) noexcept
{
    modulator_isa::fmaEnabled.store(on && gAvailable, std::memory_order_relaxed);
}

} // namespace zorvik
