#pragma once
// PCM sample-format converter.
//
// Converts blocks of frames between integer PCM (8, 16, packed 24, 32 bits,
// signed, little-endian) and 32-bit float, and between mono, interleaved stereo
// and split stereo layouts. The conversion is selected once from a description
// of the two formats and then called through one stored function pointer; the
// call allocates nothing, takes no lock and may run on the audio thread.
//
// Float to integer conversions saturate: samples inside -1..1 give exactly the
// truncated product (x * 32767 for 16 bits, x * 2147483392 for 24 and 32 bits),
// samples beyond it give the largest value of that sign, NaN gives 0.
//
// @code
//   SampleFormatConverter in(1, false, false, 24, 1, false, true, 32);  // int24 -> float
//   const void* src[] = {driverBuffer};
//   void* dst[] = {floatBuffer};
//   in.convert(src, 0, dst, 0, frames);
// @endcode
#include <cstdint>

// (source buffers, source frame offset, target buffers, target frame offset, frames).
// Each buffer array holds one pointer for mono and interleaved layouts, two
// (left, right) for split stereo.
using SampleConversion
    = void (*)(const void* const* src, int srcOffset, void* const* dst, int dstOffset, int frames);

class SampleFormatConverter {
public:
    // A channel count of 1 is mono, any other stereo. Unsupported pairs select
    // the conversion that does nothing (code 0).
    SampleFormatConverter(int32_t srcChannels, bool srcInterleaved, bool srcFloat, int32_t srcBits,
        int32_t dstChannels, bool dstInterleaved, bool dstFloat, int32_t dstBits);

    void select(int32_t srcChannels, bool srcInterleaved, bool srcFloat, int32_t srcBits, int32_t dstChannels,
        bool dstInterleaved, bool dstFloat, int32_t dstBits);
    void setConverter(int32_t code);

    // The code a description selects (0 when unsupported).
    static int32_t codeFor(int32_t srcChannels, bool srcInterleaved, bool srcFloat, int32_t srcBits,
        int32_t dstChannels, bool dstInterleaved, bool dstFloat, int32_t dstBits);
    // The portable conversion of a code, whatever path is in use (for tests).
    static SampleConversion portableConversion(int32_t code);
    // The conversion of a code on the path chosen for this processor.
    static SampleConversion conversionFor(int32_t code);

    int32_t code() const { return code_; }
    SampleConversion conversion() const { return conversion_; }
    void convert(const void* const* src, int srcOffset, void* const* dst, int dstOffset, int frames) const
    {
        conversion_(src, srcOffset, dst, dstOffset, frames);
    }

private:
    SampleConversion conversion_ = nullptr;
    int32_t code_ = 0;
};

namespace pcm {
// True when the vectorised kernels are in use. They are chosen once from
// zorvik::allowedSimd() (so ZORVIK_PORTABLE_DSP=1 forces the portable kernels).
bool vectorised();
// The table's own switch for tests: true asks for the vectorised kernels (taken
// only when the processor has them), false for the portable ones. Converters
// selected afterwards use the new table. Answers whether the kernels are in use.
bool setVectorisedEnabled(bool enabled);

// Saturating sample rules shared by both paths (also used by the device layer).
inline int16_t floatToInt16(float x)
{
    if (!(x == x))
        return 0;
    float v = x * 32767.0f;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}
inline int32_t floatToInt32(float x)
{
    if (!(x == x))
        return 0;
    float v = x * 2147483392.0f;
    if (v >= 2147483520.0f)
        v = 2147483520.0f; // the largest float below 2^31
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}
} // namespace pcm
