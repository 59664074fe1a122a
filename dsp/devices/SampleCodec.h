#pragma once
// Conversions between a driver's sample type and the device layer's float
// buffers, chosen by the driver's sample type (byte order, integer width,
// container depth, float width), not by the byte size alone. Little-endian
// 16-, 24- and 32-bit integers go through the PCM sample-format converter;
// the other types have kernels of their own. Float-to-integer conversions
// saturate. Audio-thread safe: no allocation, no lock.
#include <cstdint>

#include "dsp/pcm/SampleFormatConverter.h"

struct TSampleCodec {
    int32_t type = -1;
    int32_t bytes = 0; // bytes per sample, 0 for an unknown type
    SampleConversion toFloat = nullptr; // driver -> float, mono
    SampleConversion fromFloat = nullptr; // float -> driver, mono
};

// The codec of a driver sample type; bytes 0 and no functions when unknown.
TSampleCodec sampleCodecFor(int32_t asioSampleType);
// Bytes per sample of a type (0 when unknown).
int32_t asioSampleBytes(int32_t asioSampleType);
