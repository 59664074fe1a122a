/*
 * Detects the processor's vector features once and hands out either that result or a default one
 * when the environment forces portable code.
 */
#include "loopslice/kestrum/CpuDispatch.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace NSKestrum {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// LZCNT is extended leaf 0x80000001, ECX bit 5. Read it ourselves: not every
// compiler's __builtin_cpu_supports knows the feature name.
bool lzcntSupported() noexcept
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000001u, &a, &b, &c, &d))
        return false;
    return (c & (1u << 5)) != 0;
}
#endif

CpuSimd detect() noexcept
{
    CpuSimd s;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    s.sse2 = __builtin_cpu_supports("sse2");
    s.sse41 = __builtin_cpu_supports("sse4.1");
    s.avx = __builtin_cpu_supports("avx");
    s.avx2 = __builtin_cpu_supports("avx2");
    s.fma = __builtin_cpu_supports("fma");
    // One flag covers three features. LZCNT must be included because processors without it execute
    // the same encoding as BSR, which gives different results instead of faulting.
    s.bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && lzcntSupported();
#endif
    return s;
}

} // namespace

const CpuSimd& cpuSimd() noexcept
{
    static const CpuSimd s = detect();
    return s;
}

bool portableDspForced() noexcept
{
    static const bool forced = [] {
        const char* v = std::getenv("ZORVIK_PORTABLE_DSP");
        // Unset, empty and exactly "0" do not force portable code; other text, even "00", does.
        // The answer is kept, so later changes to the variable have no effect.
        return v && v[0] && !(v[0] == '0' && v[1] == '\0');
    }();
    return forced;
}

const CpuSimd& allowedSimd() noexcept
{
    static const CpuSimd none{};
    return portableDspForced() ? none : cpuSimd();
}

} // namespace NSKestrum
