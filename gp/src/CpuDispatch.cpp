/*
 * Decides which SIMD instruction sets the code may use. Raw CPUID words are read once, turned into
 * flags by a pure function and cached. allowedSimd() is the answer to act on, since it also
 * honours an environment variable that turns everything off.
 */
#include "gp/CpuDispatch.h"

#include "oslayer/SystemProbe.h"

#include <cstdlib>

namespace zorvik {

namespace {

// CPUID bit positions.
constexpr uint32_t kLeaf1EdxSse2 = 1u << 26;
constexpr uint32_t kLeaf1EcxSse41 = 1u << 19;
constexpr uint32_t kLeaf1EcxFma = 1u << 12;
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint32_t kLeaf1EcxAvx = 1u << 28;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint32_t kLeaf7EbxAvx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31); // F, DQ, BW, VL
constexpr uint32_t kLeaf7EcxVbmi = 1u << 1;
// XCR0: the SSE (bit 1) and AVX (bit 2) register states are saved by the kernel.
constexpr uint64_t kXcr0SseAvxState = 0x6;
// XCR0: the opmask (bit 5) and upper ZMM (bits 6 and 7) states as well.
constexpr uint64_t kXcr0Avx512State = 0xE6;

} // namespace

CpuSimd cpuSimdFrom(const CpuidWords& w) noexcept
{
    CpuSimd s;
    s.sse2 = (w.leaf1Edx & kLeaf1EdxSse2) != 0;
    s.sse41 = s.sse2 && (w.leaf1Ecx & kLeaf1EcxSse41) != 0;
    // The operating system must save the AVX registers too. With xcr0 at 3 the mask leaves 2, not
    // 6, so avx and everything built on it stay false.
    const bool avxState
        = (w.leaf1Ecx & kLeaf1EcxOsxsave) != 0 && (w.xcr0 & kXcr0SseAvxState) == kXcr0SseAvxState;
    s.avx = avxState && (w.leaf1Ecx & kLeaf1EcxAvx) != 0;
    s.avx2 = s.avx && (w.leaf7Ebx & kLeaf7EbxAvx2) != 0;
    s.fma = s.avx && (w.leaf1Ecx & kLeaf1EcxFma) != 0;
    // Needs every bit of each mask, not just one.
    s.avx512 = s.avx2 && s.fma && (w.xcr0 & kXcr0Avx512State) == kXcr0Avx512State
        && (w.leaf7Ebx & kLeaf7EbxAvx512) == kLeaf7EbxAvx512 && (w.leaf7Ecx & kLeaf7EcxVbmi) != 0;
    return s;
}

CpuidWords readCpuidWords() noexcept
{
    CpuidWords w;
    if (!oslayer::cpuidAvailable())
        return w;
    // Leaves above the reported maximum are not asked for, as their contents mean nothing.
    const uint32_t maxLeaf = oslayer::cpuid(0)[0];
    if (maxLeaf >= 1) {
        const auto leaf1 = oslayer::cpuid(1);
        w.leaf1Ecx = leaf1[2];
        w.leaf1Edx = leaf1[3];
    }
    if (maxLeaf >= 7) {
        const auto leaf7 = oslayer::cpuid(7);
        w.leaf7Ebx = leaf7[1];
        w.leaf7Ecx = leaf7[2];
    }
    // Reading XCR0 without OSXSAVE raises an invalid-opcode fault.
    if ((w.leaf1Ecx & kLeaf1EcxOsxsave) != 0)
        w.xcr0 = oslayer::extendedControlRegister0();
    return w;
}

const CpuSimd& cpuSimd() noexcept
{
    static const CpuSimd s = cpuSimdFrom(readCpuidWords());
    return s;
}

bool portableDspForced() noexcept
{
    static const bool forced = [] {
        const char* v = std::getenv("ZORVIK_PORTABLE_DSP");
        // Unset, empty and exactly "0" mean no; "00" or "no" mean yes.
        return v && v[0] && !(v[0] == '0' && v[1] == '\0');
    }();
    return forced;
}

const CpuSimd& allowedSimd() noexcept
{
    static const CpuSimd none{};
    return portableDspForced() ? none : cpuSimd();
}

} // namespace zorvik
