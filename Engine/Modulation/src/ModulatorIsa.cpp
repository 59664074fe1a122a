#include "Engine/Modulation/ModulatorIsa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zorvik {

namespace {

bool detectFma()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

bool portableRequested()
{
    const char* v = std::getenv("ZORVIK_PORTABLE_DSP");
    return v && *v && std::strcmp(v, "0") != 0;
}

const bool gAvailable = detectFma();
std::atomic<bool> gEnabled{gAvailable && !portableRequested()};

} // namespace

bool modulatorFmaAvailable() noexcept
{
    return gAvailable;
}

bool modulatorFmaEnabled() noexcept
{
    return gEnabled.load(std::memory_order_relaxed);
}

void setModulatorFmaEnabled(bool on) noexcept
{
    gEnabled.store(on && gAvailable, std::memory_order_relaxed);
}

} // namespace zorvik
