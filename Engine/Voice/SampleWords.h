// The three word formats a sample's frames are held in, as the render path
// reads them: 32-bit float, packed 24-bit little-endian and 16-bit signed.
// Integer words are scaled to full scale +-1: 24-bit by 2^-23, 16-bit by 2^-15.
//
// A reader addresses frame n of a channel relative to a read origin, forward
// (origin + n) or backward (origin - n); the channel's guard frames make a
// few frames on either side of the sample readable.
#pragma once

#include "gp/ByteOrder.h"

#include <cstdint>

namespace zorvik::render {

struct FloatWords {
    static constexpr int kFormat = 3;
    static constexpr int kBytes = 4;
    static float decode(const std::uint8_t* word) noexcept { return *reinterpret_cast<const float*>(word); }
};

struct Int24Words {
    static constexpr int kFormat = 2;
    static constexpr int kBytes = 3;
    static constexpr float kScale = 1.0f / 8388608.0f;
    static float decode(const std::uint8_t* word) noexcept
    {
        return static_cast<float>(bytes::loadLE24Signed(word)) * kScale;
    }
};

struct Int16Words {
    static constexpr int kFormat = 1;
    static constexpr int kBytes = 2;
    static constexpr float kScale = 1.0f / 32768.0f;
    static float decode(const std::uint8_t* word) noexcept
    {
        return static_cast<float>(*reinterpret_cast<const std::int16_t*>(word)) * kScale;
    }
};

/// Frame n of a channel relative to `origin`, in the reading direction.
template <class W, bool Backward> inline float frameAt(const std::uint8_t* origin, std::int32_t n) noexcept
{
    const std::ptrdiff_t k = Backward ? -static_cast<std::ptrdiff_t>(n) : static_cast<std::ptrdiff_t>(n);
    return W::decode(origin + k * W::kBytes);
}

/// 4-point third-order Lagrange interpolation between y0 (x = 0) and y1
/// (x = 1) through ym1, y0, y1, y2; exact on polynomials of degree <= 3.
inline float cubic(float ym1, float y0, float y1, float y2, float x) noexcept
{
    const float t1 = x + 1.0f;
    const float t2 = x;
    const float t3 = x - 1.0f;
    const float t4 = x - 2.0f;
    return (y2 * t1 * t2 * t3 - ym1 * t2 * t3 * t4) * (1.0f / 6.0f)
        + t4 * (y0 * t1 * t3 - y1 * t1 * t2) * 0.5f;
}

/// The cubic at relative index i (frames i - 2 .. i + 1) and fraction x.
template <class W, bool Backward>
inline float interpolateAt(const std::uint8_t* origin, std::int32_t i, float x) noexcept
{
    return cubic(frameAt<W, Backward>(origin, i - 2), frameAt<W, Backward>(origin, i - 1),
        frameAt<W, Backward>(origin, i), frameAt<W, Backward>(origin, i + 1), x);
}

} // namespace zorvik::render
