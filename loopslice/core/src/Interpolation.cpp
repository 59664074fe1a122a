/*
 * Resamples two channels in blocks of 64 frames with a six-tap interpolation filter, whose weights
 * come from a table of 256 phases. There is a portable kernel and an SSE2 one with the same
 * signature; interpolateBlock hands out the one to use, decided once by processor and overridden
 * by the portable switch.
 */
#include "loopslice/core/Interpolation.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define QLX_HAVE_SSE2 1
#endif

#include "loopslice/core/DspTables.h"
#include "loopslice/kestrum/CpuDispatch.h"

namespace qlx {

namespace {

// The table rearranged per phase: 6 taps in fetch order, padded to 8.
struct PhaseRows {
    alignas(16) float rows[256 * 8];
    PhaseRows()
    {
        const float* t = CDSPTables::interpolationTable();
        for (int p = 0; p < 256; ++p) {
            // The table holds the taps in reverse, so 5 - k lines each weight up with the sample
            // it multiplies.
            for (int k = 0; k < 6; ++k)
                rows[p * 8 + k] = t[p + 256 * (5 - k)];
            rows[p * 8 + 6] = rows[p * 8 + 7] = 0.0f;
        }
    }
};

const PhaseRows& phaseRows()
{
    static const PhaseRows r;
    return r;
}

// Relaxed access is enough, as the flag guards no other data.
std::atomic<bool> gForcePortable{false};

// The kernel this processor allows, chosen once.
InterpolateBlockFn chosenKernel()
{
    static const InterpolateBlockFn chosen = [] {
#ifdef QLX_HAVE_SSE2
        if (NSKestrum::allowedSimd().sse2) {
            // Building the rows here keeps that work out of the first rendered block.
            phaseRows();
            return &interpolateBlockSse2;
        }
#endif
        return &interpolateBlockPortable;
    }();
    return chosen;
}

} // namespace

void interpolateBlockPortable(
    const float* fl, const float* fr, int64_t i0, int32_t step, float* outL, float* outR)
{
    const float* table = CDSPTables::interpolationTable();
    for (int m = 0; m < 64; ++m) {
        // Positions have 14 fractional bits, the top 8 of which choose the phase: 24576 is 1.5
        // frames, so i = 1 and p = 128. They must not be negative, or the phase would index before
        // the table.
        const int64_t pos = i0 + int64_t(m) * step;
        const int64_t i = pos / 16384;
        const int p = int((pos / 64) % 256);
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < 6; ++k) {
            const float w = table[p + 256 * (5 - k)];
            l += fl[i + k] * w;
            r += fr[i + k] * w;
        }
        outL[m] = l;
        outR[m] = r;
    }
}

void interpolateBlockSse2(
    const float* fl, const float* fr, int64_t i0, int32_t step, float* outL, float* outR)
{
#ifdef QLX_HAVE_SSE2
    const float* rows = phaseRows().rows;
    for (int m = 0; m < 64; ++m) {
        const int64_t pos = i0 + int64_t(m) * step;
        const int64_t i = pos / 16384;
        const int p = int((pos / 64) % 256);
        const __m128 w0 = _mm_load_ps(rows + p * 8);
        const __m128 w1 = _mm_load_ps(rows + p * 8 + 4);
        // Eight samples are loaded though six count, so the input must be readable up to i + 7.
        // The sums are formed in another order than in the portable kernel, so the last bits can
        // differ.
        __m128 l = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(fl + i), w0), _mm_mul_ps(_mm_loadu_ps(fl + i + 4), w1));
        __m128 r = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(fr + i), w0), _mm_mul_ps(_mm_loadu_ps(fr + i + 4), w1));
        // Horizontal sums of both channels at once.
        const __m128 lo = _mm_unpacklo_ps(l, r); // l0 r0 l1 r1
        const __m128 hi = _mm_unpackhi_ps(l, r); // l2 r2 l3 r3
        const __m128 s = _mm_add_ps(lo, hi); // l0+l2 r0+r2 l1+l3 r1+r3
        const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
        alignas(16) float out[4];
        _mm_store_ps(out, t);
        outL[m] = out[0];
        outR[m] = out[1];
    }
#else
    interpolateBlockPortable(fl, fr, i0, step, outL, outR);
#endif
}

InterpolateBlockFn interpolateBlock()
{
    // A caller that keeps the pointer does not notice a later change of the switch.
    return gForcePortable.load(std::memory_order_relaxed) ? &interpolateBlockPortable : chosenKernel();
}

void forcePortableInterpolation(bool portable)
{
    gForcePortable.store(portable, std::memory_order_relaxed);
}

} // namespace qlx
