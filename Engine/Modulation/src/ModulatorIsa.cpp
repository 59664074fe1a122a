#include "Engine/Modulation/ModulatorIsa.h"

#include "gp/CpuDispatch.h"

#include <atomic>

namespace zorvik {

namespace {

bool fmaIn(const CpuSimd& simd) noexcept
{
    return simd.fma && simd.avx;
}

bool wideVectorsIn(const CpuSimd& simd) noexcept
{
    return fmaIn(simd) && simd.avx512;
}

// The processor's answer decides availability; the environment's (through
// allowedSimd) only the initial choice, so tests can still switch it on.
const bool gAvailable = fmaIn(cpuSimd());
const bool gWideVectorsAvailable = wideVectorsIn(cpuSimd());

} // namespace

std::atomic<bool> modulator_isa::fmaEnabled{fmaIn(allowedSimd())};
std::atomic<bool> modulator_isa::wideVectorsEnabled{wideVectorsIn(allowedSimd())};

bool modulatorFmaAvailable() noexcept
{
    return gAvailable;
}

void setModulatorFmaEnabled(bool on) noexcept
{
    modulator_isa::fmaEnabled.store(on && gAvailable, std::memory_order_relaxed);
}

bool modulatorWideVectorsAvailable() noexcept
{
    return gWideVectorsAvailable;
}

void setModulatorWideVectorsEnabled(bool on) noexcept
{
    modulator_isa::wideVectorsEnabled.store(on && gWideVectorsAvailable, std::memory_order_relaxed);
}

} // namespace zorvik
