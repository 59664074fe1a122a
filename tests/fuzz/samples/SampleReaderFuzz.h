// Shared body of the sample reader fuzz targets: the first byte of the input
// picks the load options (frames or header only, a target rate, float
// storage, a window), the rest is the file, served from memory.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>
#include <cstdlib>

namespace zorvik::fuzz {

/// Load options from a fuzz byte: a target rate, float storage, a window
/// (with its start), frames or the header only. Returns loadData.
inline bool applyOptions(SampleData& sample, uint8_t options)
{
    static const int32_t rates[4] = {0, 44100, 48000, 8000};
    sample.targetRate = rates[options & 3];
    sample.inflateToFloat = (options & 4) != 0;
    if (options & 8) {
        sample.windowState = WindowState::Requested;
        sample.windowStart = (options >> 4) * 1000;
    }
    return (options & 0x80) == 0 || (options & 8);
}

/// What a read that answered success must hold: every frame and the guard
/// frames next to the ends readable, loops inside the frames.
inline void checkReadSample(const SampleData& sample)
{
    if (!sample.isLoaded())
        return;
    float sum = 0.0f;
    for (int c = 0; c < sample.channels; ++c)
        for (int32_t i = -8; i < sample.frames + 8; ++i)
            sum += sample.channelBuffer(c)->valueAt(i);
    if (sum != sum)
        sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        const SampleLoop& l = sample.loops[k];
        if (l.mode >= 3 && (l.start < 0 || l.length < 0 || int64_t(l.start) + l.length > sample.frames))
            std::abort();
    }
}

/// The engine heap, made once per process (not per input).
inline void makeEngineHeapOnce()
{
    static const bool made = [] {
        if (!engineHeapExists())
            createEngineHeap();
        return true;
    }();
    (void)made;
}

template <typename Reader> int runSampleReader(const uint8_t* data, size_t size, Reader&& read)
{
    makeEngineHeapOnce();
    const uint8_t options = size > 0 ? data[0] : 0;
    if (size > 0)
        ++data, --size;
    MemoryFile file(data, size);
    SampleData sample;
    const bool loadData = applyOptions(sample, options);
    const int result = read(sample, file, loadData);
    if (result == kSampleOk)
        checkReadSample(sample);
    // A later window into the same record.
    if (result == kSampleOk && sample.windowState == WindowState::Reading) {
        sample.windowStart += 500;
        read(sample, file, true);
    }
    return 0;
}

} // namespace zorvik::fuzz
