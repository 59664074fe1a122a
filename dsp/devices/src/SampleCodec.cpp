/*
 * Converts runs of samples between ASIO device formats and native float. sampleCodecFor() maps a
 * type code to a sample size and a pair of functions; some types use entries of
 * SampleFormatConverter, the others the templates here. The templates build and split device
 * samples byte by byte with load() and store(), so device data needs no alignment and the host's
 * byte order does not matter. They use just element 0 of the pointer arrays, with so and to as
 * offsets counted in samples, not bytes.
 */
#include "dsp/devices/SampleCodec.h"

#include <cmath>
#include <cstring>

#include "dsp/devices/AsioDriver.h"

namespace {

// Assembles the bytes least significant first, or most significant first with swap: 12 34 reads as
// 0x3412, or as 0x1234 with swap. Bits above the sample stay 0, so the caller has to extend the
// sign.
template <int Bytes> uint64_t load(const uint8_t* p, bool swap)
{
    uint64_t v = 0;
    for (int i = 0; i < Bytes; ++i) {
        const int shift = swap ? 8 * (Bytes - 1 - i) : 8 * i;
        v |= uint64_t(p[i]) << shift;
    }
    return v;
}

// Writes the low Bytes bytes of v and drops the rest, which keeps the two's complement form of
// negative values: -2 in two bytes is FE FF, or FF FE with swap.
template <int Bytes> void store(uint8_t* p, uint64_t v, bool swap)
{
    for (int i = 0; i < Bytes; ++i) {
        const int shift = swap ? 8 * (Bytes - 1 - i) : 8 * i;
        p[i] = uint8_t(v >> shift);
    }
}

// Integers of Bits significant bits in a container of Bytes bytes,
// right-justified and sign-extended (packed 24-bit: Bytes 3, Bits 24).
template <int Bytes, int Bits, bool Swap>
void intToFloat(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const uint8_t* s = static_cast<const uint8_t*>(src[0]) + size_t(so) * Bytes;
    float* d = static_cast<float*>(dst[0]) + to;
    // Full scale follows Bits, not the container size: with 16 bits, -32768 gives -1.0 and 16384
    // gives 0.5.
    const float scale = 1.0f / float(1u << (Bits - 1));
    for (int n = 0; n < frames; ++n) {
        uint64_t raw = load<Bytes>(s + size_t(n) * Bytes, Swap);
        const int unused = 64 - 8 * Bytes;
        int64_t v = int64_t(raw << unused) >> unused; // sign-extend the container
        // A sample narrower than its container takes its sign from its own top bit, and the bits
        // above that are ignored: with 18 bits, 0x00020000 is -131072 and becomes -1.0.
        if (Bits < 8 * Bytes) {
            const int keep = 64 - Bits;
            v = int64_t(uint64_t(v) << keep) >> keep;
        }
        d[n] = float(v) * scale;
    }
}

template <int Bytes, int Bits, bool Swap>
void floatToInt(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    uint8_t* d = static_cast<uint8_t*>(dst[0]) + size_t(to) * Bytes;
    for (int n = 0; n < frames; ++n) {
        int64_t v;
        if constexpr (Bits == 16) {
            v = pcm::floatToInt16(s[n]);
        } else if constexpr (Bits == 32 || (Bits == 24 && Bytes == 3)) {
            v = pcm::floatToInt32(s[n]);
            // Packed 24-bit is the upper part of the 32-bit result; the shift drops the low eight
            // bits, so 0x7FFFFFFF becomes 0x7FFFFF.
            if constexpr (Bytes == 3)
                v >>= 8;
        } else {
            const float x = s[n];
            const double limit = double((1u << (Bits - 1)) - 1);
            // This branch serves 18, 20 and 24 bits in four bytes. NaN is turned into 0 here
            // because it would slip through both comparisons below. With 18 bits the limit is
            // 131071, so 0.5 gives 65535.5, which the cast cuts to 65535.
            double y = (x == x) ? double(x) * limit : 0.0;
            // The clamp must come before the cast, since converting an out-of-range double to
            // int64_t is undefined. The negative end reaches one step further, to -131072 for 18
            // bits.
            if (y > limit)
                y = limit;
            if (y < -limit - 1)
                y = -limit - 1;
            v = int64_t(y);
        }
        store<Bytes>(d + size_t(n) * Bytes, uint64_t(v), Swap);
    }
}

template <bool Swap> void float32ToFloat(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const uint8_t* s = static_cast<const uint8_t*>(src[0]) + size_t(so) * 4;
    float* d = static_cast<float*>(dst[0]) + to;
    for (int n = 0; n < frames; ++n) {
        // The sample travels as an integer because its bits mean nothing as a float until they are
        // in host order. memcpy moves them without conversion, so values beyond 1.0 pass
        // unclipped.
        uint32_t bits = uint32_t(load<4>(s + 4 * size_t(n), Swap));
        std::memcpy(&d[n], &bits, 4);
    }
}

template <bool Swap> void floatToFloat32(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    uint8_t* d = static_cast<uint8_t*>(dst[0]) + size_t(to) * 4;
    for (int n = 0; n < frames; ++n) {
        uint32_t bits;
        std::memcpy(&bits, &s[n], 4);
        store<4>(d + 4 * size_t(n), bits, Swap);
    }
}

template <bool Swap> void float64ToFloat(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const uint8_t* s = static_cast<const uint8_t*>(src[0]) + size_t(so) * 8;
    float* d = static_cast<float*>(dst[0]) + to;
    for (int n = 0; n < frames; ++n) {
        uint64_t bits = load<8>(s + 8 * size_t(n), Swap);
        double v;
        std::memcpy(&v, &bits, 8);
        d[n] = float(v);
    }
}

template <bool Swap> void floatToFloat64(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    uint8_t* d = static_cast<uint8_t*>(dst[0]) + size_t(to) * 8;
    for (int n = 0; n < frames; ++n) {
        double v = s[n];
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        store<8>(d + 8 * size_t(n), bits, Swap);
    }
}

} // namespace

int32_t asioSampleBytes(int32_t type)
{
    switch (type) {
    case kAsioInt16MSB:
    case kAsioInt16LSB:
        return 2;
    case kAsioInt24MSB:
    case kAsioInt24LSB:
        return 3;
    case kAsioInt32MSB:
    case kAsioInt32LSB:
    case kAsioFloat32MSB:
    case kAsioFloat32LSB:
    case kAsioInt32MSB16:
    case kAsioInt32MSB18:
    case kAsioInt32MSB20:
    case kAsioInt32MSB24:
    case kAsioInt32LSB16:
    case kAsioInt32LSB18:
    case kAsioInt32LSB20:
    case kAsioInt32LSB24:
        return 4;
    case kAsioFloat64MSB:
    case kAsioFloat64LSB:
        return 8;
    default:
        return 0;
    }
}

TSampleCodec sampleCodecFor(int32_t type)
{
    TSampleCodec c;
    c.type = type;
    c.bytes = asioSampleBytes(type);
    switch (type) {
    case kAsioInt16LSB:
        c.toFloat = SampleFormatConverter::conversionFor(19);
        c.fromFloat = SampleFormatConverter::conversionFor(62);
        break;
    case kAsioInt24LSB:
        c.toFloat = SampleFormatConverter::conversionFor(37);
        c.fromFloat = SampleFormatConverter::conversionFor(80);
        break;
    case kAsioInt32LSB:
        c.toFloat = SampleFormatConverter::conversionFor(43);
        c.fromFloat = SampleFormatConverter::conversionFor(83);
        break;
    case kAsioFloat32LSB:
        c.toFloat = SampleFormatConverter::conversionFor(138);
        c.fromFloat = SampleFormatConverter::conversionFor(138);
        break;
    case kAsioInt16MSB:
        c.toFloat = intToFloat<2, 16, true>;
        c.fromFloat = floatToInt<2, 16, true>;
        break;
    case kAsioInt24MSB:
        c.toFloat = intToFloat<3, 24, true>;
        c.fromFloat = floatToInt<3, 24, true>;
        break;
    case kAsioInt32MSB:
        c.toFloat = intToFloat<4, 32, true>;
        c.fromFloat = floatToInt<4, 32, true>;
        break;
    case kAsioFloat32MSB:
        c.toFloat = float32ToFloat<true>;
        c.fromFloat = floatToFloat32<true>;
        break;
    case kAsioFloat64MSB:
        c.toFloat = float64ToFloat<true>;
        c.fromFloat = floatToFloat64<true>;
        break;
    case kAsioFloat64LSB:
        c.toFloat = float64ToFloat<false>;
        c.fromFloat = floatToFloat64<false>;
        break;
    // From here on the container is four bytes wide and the template arguments give the
    // significant bits and the byte order. A new type needs a case both here and in
    // asioSampleBytes(), or bytes stays 0 although the functions are set.
    case kAsioInt32MSB16:
        c.toFloat = intToFloat<4, 16, true>;
        c.fromFloat = floatToInt<4, 16, true>;
        break;
    case kAsioInt32MSB18:
        c.toFloat = intToFloat<4, 18, true>;
        c.fromFloat = floatToInt<4, 18, true>;
        break;
    case kAsioInt32MSB20:
        c.toFloat = intToFloat<4, 20, true>;
        c.fromFloat = floatToInt<4, 20, true>;
        break;
    case kAsioInt32MSB24:
        c.toFloat = intToFloat<4, 24, true>;
        c.fromFloat = floatToInt<4, 24, true>;
        break;
    case kAsioInt32LSB16:
        c.toFloat = intToFloat<4, 16, false>;
        c.fromFloat = floatToInt<4, 16, false>;
        break;
    case kAsioInt32LSB18:
        c.toFloat = intToFloat<4, 18, false>;
        c.fromFloat = floatToInt<4, 18, false>;
        break;
    case kAsioInt32LSB20:
        c.toFloat = intToFloat<4, 20, false>;
        c.fromFloat = floatToInt<4, 20, false>;
        break;
    case kAsioInt32LSB24:
        c.toFloat = intToFloat<4, 24, false>;
        c.fromFloat = floatToInt<4, 24, false>;
        break;
    default:
        // A size of 0 tells the caller that no functions were assigned for this type.
        c.bytes = 0;
        break;
    }
    return c;
}
