#pragma once
// The loop library's one place that decides which vectorised paths the
// processor allows. The library links nothing of the program's, so it keeps
// this small copy of the program's processor-feature query, in the same
// shape: the features are read from CPUID on first use and never change;
// ZORVIK_PORTABLE_DSP=1 (any value but empty or "0") in the environment, read
// once, makes every table portable; each vectorised table chooses from
// allowedSimd() when it is built and keeps its own override for tests (for
// example qlx::forcePortableInterpolation).
//
// Threads: any; the first call fills a function-local static.

namespace NSKestrum {

struct CpuSimd {
    bool sse2 = false;
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool bmi = false; // BMI1, BMI2 and LZCNT, all three
};

/// What the processor (and the operating system) offers, detected once.
const CpuSimd& cpuSimd() noexcept;

/// True when ZORVIK_PORTABLE_DSP asks every table to take its portable path.
bool portableDspForced() noexcept;

/// What the tables may use: cpuSimd(), or nothing at all when
/// portableDspForced().
const CpuSimd& allowedSimd() noexcept;

} // namespace NSKestrum
