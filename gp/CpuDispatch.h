#pragma once
#include <cstdint>
// The one place that decides which vectorised paths the processor allows.
//
// Every hot loop with a vectorised path (filters, modulators, sample-format
// conversion, rendering, picture fills) asks here, once, when it builds its
// function table. The answer is read from CPUID on first use and then never
// changes. ZORVIK_PORTABLE_DSP=1 (any value but empty or "0") in the
// environment makes every table portable; tests switch a single table with
// that table's own override (for example setModulatorFmaEnabled(false)).
//
// Threads: any; the first call fills a function-local static.

namespace zorvik {

struct CpuSimd {
    bool sse2 = false;
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    /// AVX-512 F, BW, DQ, VL and VBMI together, with the ZMM state saved.
    bool avx512 = false;
};

/// The CPUID registers the decision reads: leaf 1 ECX and EDX, leaf 7 (sub-leaf 0)
/// EBX and ECX, and the extended control register XCR0 (which register states the
/// operating system saves; only consulted when leaf 1 reports OSXSAVE).
struct CpuidWords {
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;
    uint64_t xcr0 = 0;
    uint32_t leaf7Ecx = 0;
};

/// Decodes the features from CPUID words. AVX, AVX2 and FMA count only when the
/// operating system saves the AVX state (OSXSAVE and XCR0 bits 1 and 2);
/// AVX-512 also needs the opmask and ZMM states (XCR0 bits 5 to 7).
CpuSimd cpuSimdFrom(const CpuidWords& words) noexcept;

/// Reads the words from the platform layer's CPUID now (uncached; honours a
/// CPUID replacement installed by a test).
CpuidWords readCpuidWords() noexcept;

/// What the processor (and the operating system) offers, detected once.
const CpuSimd& cpuSimd() noexcept;

/// True when ZORVIK_PORTABLE_DSP asks every table to take its portable path.
bool portableDspForced() noexcept;

/// What the tables may use: cpuSimd(), or nothing at all when
/// portableDspForced(). This is what a table consults when it is built.
const CpuSimd& allowedSimd() noexcept;

} // namespace zorvik
