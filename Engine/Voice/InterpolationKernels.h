// The inner loops of sample playback: one channel read at a moving fractional
// position into one output float per frame.
//
// Positions are floats relative to the read origin, at least 1.0: position r
// reads the frame sequence at fractional index r - 1, so r = 1.0 reads the
// origin frame. With i = trunc(r) and x = r - i the value is the cubic through
// frames i - 2 .. i + 1 at x (SampleWords.h). Frames are produced while
// frames > 0 and i < bound; a kernel returns the position of the next frame
// and the frames not produced (in registers: no stack round trip at the
// call). The position is kept as a float after every frame. A per-frame step
// below 0 counts as 0 (a rate of 0 repeats one value).
//
// Every kernel exists for the three word formats, both reading directions and
// four paths: portable, SSE2, AVX2 (eight frames per step) and AVX-512 (sixteen frames per step; needs the F,
// BW, DQ, VL and VBMI subsets). The constant-rate and copy kernels give the same positions and values bit for
// bit on every path. The pitched kernels of the vector paths sum the per-frame steps four at a time, so their
// positions differ from the portable frame-by-frame sum in double rounding only; among the vector paths they
// agree bit for bit.
//
// Threads: any; kernels keep no state. Real time: no allocation, no lock.
#pragma once

#include <cstdint>

namespace zorvik::render {

/// Where a kernel call ended: the position of the next frame and the
/// frames of the request not produced.
struct KernelRun {
    float position;
    std::int32_t frames;
};
/// The same for the copy, whose positions are whole frames.
struct CopyRun {
    std::int32_t position;
    std::int32_t frames;
};

struct KernelSet {
    /// Constant rate.
    using Cubic = KernelRun (*)(float* out, const std::uint8_t* origin, float position, float rate,
        std::int32_t frames, std::int32_t bound) noexcept;
    /// Rate times factors[k] for output frame k.
    using CubicPitched = KernelRun (*)(float* out, const float* factors, const std::uint8_t* origin,
        float position, float rate, std::int32_t frames, std::int32_t bound) noexcept;
    /// Rate exactly 1: out[k] = frame (position - 1), position += 1.
    using Copy = CopyRun (*)(float* out, const std::uint8_t* origin, std::int32_t position,
        std::int32_t frames, std::int32_t bound) noexcept;

    Cubic cubic[2]; ///< [0] forward, [1] backward
    CubicPitched pitched[2];
    Copy copy[2];
};

/// A kernel call that moves the caller's position and frame count in place
/// (inline: once the two stay in registers, nothing passes through memory).
inline void runKernel(KernelSet::Cubic kernel, float* out, const std::uint8_t* origin, float& position,
    float rate, std::int32_t& frames, std::int32_t bound) noexcept
{
    const KernelRun run = kernel(out, origin, position, rate, frames, bound);
    position = run.position;
    frames = run.frames;
}
inline void runKernel(KernelSet::CubicPitched kernel, float* out, const float* factors,
    const std::uint8_t* origin, float& position, float rate, std::int32_t& frames,
    std::int32_t bound) noexcept
{
    const KernelRun run = kernel(out, factors, origin, position, rate, frames, bound);
    position = run.position;
    frames = run.frames;
}
inline void runKernel(KernelSet::Copy kernel, float* out, const std::uint8_t* origin, std::int32_t& position,
    std::int32_t& frames, std::int32_t bound) noexcept
{
    const CopyRun run = kernel(out, origin, position, frames, bound);
    position = run.position;
    frames = run.frames;
}

/// The kernels of one word format (1 16-bit, 2 24-bit, 3 float) on one path;
/// null for any other format. Vectorised: AVX-512 or else AVX2 where the
/// processor query allows it, else SSE2.
const KernelSet* interpolationKernels(int format, bool vectorised) noexcept;

enum class KernelIsa { Portable, Sse2, Avx2, Avx512 };
/// The kernels of one path, for tests and benchmarks; a path the processor
/// lacks falls back to the next narrower one.
const KernelSet* interpolationKernels(int format, KernelIsa isa) noexcept;

/// The constant-gain mixing loops of the mix stage. Every path gives the
/// same sums bit for bit (a product, then a sum; no fused multiply-add).
struct MixKernels {
    /// dst[i] += gain * src[i]
    void (*addScaled)(float* dst, const float* src, float gain, std::int32_t frames) noexcept;
    /// samples[i] *= gain
    void (*scale)(float* samples, float gain, std::int32_t frames) noexcept;
    /// left[i] += leftGain * src[i], then right[i] += rightGain * src[i], frame
    /// by frame (so also when left and right are one buffer).
    void (*addScaledToBoth)(float* left, float* right, const float* src, float leftGain, float rightGain,
        std::int32_t frames) noexcept;
};

/// Vectorised: AVX2 where the processor query allows it, else SSE2.
const MixKernels& mixKernels(bool vectorised) noexcept;

/// True when this processor can run the SSE2 paths (always on x86-64).
bool sse2Available() noexcept;
/// True when the interpolation kernels take their AVX2 path (the processor
/// has it and ZORVIK_PORTABLE_DSP does not forbid it).
bool avx2Available() noexcept;
/// True when they take their AVX-512 path (likewise).
bool avx512Available() noexcept;

} // namespace zorvik::render
