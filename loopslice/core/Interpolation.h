#pragma once
// The sampler's 6-tap interpolation of one 64-frame block: a portable kernel
// and an SSE2 kernel over the same table, chosen once from
// NSKestrum::allowedSimd() (the portable one when the processor lacks SSE2 or
// ZORVIK_PORTABLE_DSP is set); both give the same values within float
// rounding.

#include <cstdint>

namespace qlx {

/// For m in 0..63, with I = i0 + m x step: the 6-tap sum over fetch[I / 16384 + k]
/// with phase (I / 64) mod 256, for both channels. `fetch*` hold at least
/// (i0 + 63 x step) / 16384 + 8 frames.
using InterpolateBlockFn = void (*)(const float* fetchLeft, const float* fetchRight, int64_t i0, int32_t step,
    float* outLeft, float* outRight);

void interpolateBlockPortable(const float* fetchLeft, const float* fetchRight, int64_t i0, int32_t step,
    float* outLeft, float* outRight);
void interpolateBlockSse2(const float* fetchLeft, const float* fetchRight, int64_t i0, int32_t step,
    float* outLeft, float* outRight);

/// The kernel chosen for this processor.
InterpolateBlockFn interpolateBlock();
/// Test hook: force the portable kernel (true) or the choice by processor (false).
void forcePortableInterpolation(bool portable);

} // namespace qlx
