#include "Engine/Samples/WordUnpacking.h"

#include "gp/ByteOrder.h"
#include "gp/CpuDispatch.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVIK_UNPACK24_X86 1
#endif

namespace zorvik {

namespace {

constexpr float kScale24 = 1.0f / 8388608.0f; // 2^-23: a 24-bit word to ±1

void unpackPortable(const std::uint8_t* src, int channels, std::int64_t frames, float* const* out)
{
    if (channels == 1) {
        for (std::int64_t k = 0; k < frames; ++k)
            out[0][k] = static_cast<float>(bytes::loadLE24Signed(src + 3 * k)) * kScale24;
        return;
    }
    for (std::int64_t k = 0; k < frames; ++k) {
        out[0][k] = static_cast<float>(bytes::loadLE24Signed(src + 6 * k)) * kScale24;
        out[1][k] = static_cast<float>(bytes::loadLE24Signed(src + 6 * k + 3)) * kScale24;
    }
}

#if ZORVIK_UNPACK24_X86
// Four words of 12 bytes into the upper three bytes of four 32-bit lanes:
// the lane's value is the word times 256, and its float times 2^-31 is the
// word times 2^-23, exactly as the portable kernel computes it.
__attribute__((target("ssse3"))) inline __m128 fourWords(const std::uint8_t* p)
{
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order);
    return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(1.0f / 2147483648.0f));
}

__attribute__((target("ssse3"))) void unpackSsse3(
    const std::uint8_t* src, int channels, std::int64_t frames, float* const* out)
{
    const std::int64_t total = frames * 3 * channels;
    std::int64_t k = 0;
    if (channels == 1) {
        // Each step loads 16 bytes for 12: stop while 4 bytes beyond remain.
        for (; (k + 4) * 3 + 4 <= total; k += 4)
            _mm_storeu_ps(out[0] + k, fourWords(src + 3 * k));
    } else {
        for (; (k + 4) * 6 + 4 <= total; k += 4) {
            const __m128 a = fourWords(src + 6 * k); // L0 R0 L1 R1
            const __m128 b = fourWords(src + 6 * k + 12); // L2 R2 L3 R3
            _mm_storeu_ps(out[0] + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(out[1] + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    if (k < frames) {
        float* rest[2] = {out[0] + k, channels == 2 ? out[1] + k : nullptr};
        unpackPortable(src + k * 3 * channels, channels, frames - k, rest);
    }
}
#endif

Unpack24ToFloat chosenKernel()
{
#if ZORVIK_UNPACK24_X86
    // Every processor with SSE4.1 has SSSE3.
    if (allowedSimd().sse41)
        return &unpackSsse3;
#endif
    return &unpackPortable;
}

std::atomic<bool> gVectorisedAllowed{true};

} // namespace

Unpack24ToFloat unpack24ToFloat()
{
    static const Unpack24ToFloat chosen = chosenKernel();
    return gVectorisedAllowed.load(std::memory_order_relaxed) ? chosen : &unpackPortable;
}

Unpack24ToFloat portableUnpack24ToFloat()
{
    return &unpackPortable;
}

void setUnpack24Vectorised(bool on)
{
    gVectorisedAllowed.store(on, std::memory_order_relaxed);
}

} // namespace zorvik
