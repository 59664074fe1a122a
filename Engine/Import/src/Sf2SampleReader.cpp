#include "Engine/Import/Sf2SampleReader.h"

#include "Engine/Import/Sf2File.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

int failEmpty(SampleData& sample, int result)
{
    sample.releaseBuffers();
    return result;
}

} // namespace

int readSf2Sample(SampleData& sample, const LocationPath& path, bool loadData)
{
    Sf2File* sf = sample.sf2File;
    if (!sf)
        return kSampleCannotOpen;
    LocationPath filePath;
    char section = 0;
    String sampleName, memberName, presetName;
    if (!path.splitSf2Item(filePath, section, sampleName, memberName, presetName))
        return kSampleCannotOpen;
    if (!sf->readSampleHeaders(filePath))
        return kSampleCannotOpen;
    File* opened = sf->heldFile();
    if (!opened)
        return kSampleCannotOpen;
    File& file = *opened;

    sample.releaseBuffers();
    sample.format = kSampleFormatNone;
    sample.frames = 0;
    sample.channels = 0;

    // The last header of each name counts.
    const Sf2SampleHeader* first = nullptr;
    const Sf2SampleHeader* second = nullptr;
    for (const Sf2SampleHeader* h : sf->sampleHeaders) {
        if (h->nameIs(sampleName.c_str()))
            first = h;
        if (!memberName.isEmpty() && h->nameIs(memberName.c_str()))
            second = h;
    }
    if (!first)
        return kSampleCannotOpen;
    // Compressed points are not 16-bit words: the zone loader reports an
    // unsupported format feature instead of playing them as noise.
    if (sf->isCompressed(*first) || (second && sf->isCompressed(*second)))
        return kSampleUnsupported;
    if (!sf->pointsInFile(*first) || (second && !sf->pointsInFile(*second)))
        return kSampleCorrupt;

    std::uint32_t frames = first->end() - first->start();
    if (second && second->end() - second->start() < frames)
        frames = second->end() - second->start();
    sample.rootKey = first->rootKey();
    sample.frames = static_cast<std::int32_t>(frames);
    sample.channels = 1;
    sample.bits = 16;
    if (first->sampleRate() < 1000 || first->sampleRate() > 0x7FFFFFFF)
        return kSampleCorrupt;
    sample.rate = static_cast<std::int32_t>(first->sampleRate());
    sample.rateRatio = 1.0;
    sample.preloadLimit = 0;
    // Both halves are read with the first header's loop, which the record
    // plays, so that resampling wraps each of them as playback does.
    const bool looped = first->loopStart() >= first->start() && first->loopEnd() > first->loopStart()
        && first->loopEnd() - first->start() <= frames;
    sample.resampleLoopStart = looped ? first->loopStart() - first->start() : 0;
    sample.resampleLoopEnd = looped ? first->loopEnd() - first->start() : 0;
    const std::int64_t byteCount = static_cast<std::int64_t>(frames) * 2;
    sample.dataOffset
        = static_cast<std::uint32_t>(sf->sampleDataPosition + 2 * static_cast<std::int64_t>(first->start()));
    if (file.seek(sample.dataOffset, false) != kFileOk)
        return kSampleCorrupt;
    if (loadData && sample.readPcmData(file, byteCount, false, 0) != kSampleOk)
        return failEmpty(sample, kSampleCannotLoad);
    const double firstRatio = sample.rateRatio;
    const std::int32_t firstFrames = sample.frames;

    if (second) {
        sample.dataOffset = static_cast<std::uint32_t>(
            sf->sampleDataPosition + 2 * static_cast<std::int64_t>(second->start()));
        if (file.seek(sample.dataOffset, false) != kFileOk)
            return failEmpty(sample, kSampleCorrupt);
        if (second->sampleRate() < 1000 || second->sampleRate() > 0x7FFFFFFF)
            return failEmpty(sample, kSampleCorrupt);
        if (loadData) {
            // The second half is read like the first, from the file's rate.
            sample.frames = static_cast<std::int32_t>(frames);
            sample.rate = static_cast<std::int32_t>(second->sampleRate());
            sample.rateRatio = 1.0;
            if (sample.readPcmData(file, byteCount, false, 1) != kSampleOk)
                return failEmpty(sample, kSampleCannotLoad);
            // Halves of different rates are resampled by different ratios:
            // the record holds only the frames both channels have.
            sample.frames = std::min(sample.frames, firstFrames);
        }
        sample.channels = 2;
    }

    // Loop slot 0 from the first header, in the frames as held.
    SampleLoop& loop = sample.loops[0];
    const double ratio = firstRatio > 0.0 ? firstRatio : 1.0;
    const std::uint32_t held = static_cast<std::uint32_t>(sample.frames);
    const double startPoints
        = static_cast<double>(static_cast<std::uint32_t>(first->loopStart() - first->start()));
    const std::uint32_t start = std::round(startPoints / ratio) >= 4294967295.0
        ? 0xFFFFFFFFu
        : static_cast<std::uint32_t>(std::round(startPoints / ratio));
    if (start > held || first->loopStart() < first->start()) {
        loop.start = 0;
        loop.length = 0;
    } else {
        const double lengthPoints = first->loopEnd() > first->loopStart()
            ? static_cast<double>(first->loopEnd() - first->loopStart())
            : 0.0;
        // Both ends to the nearest frame of a resampled sample, where the
        // resampling put them (it fits the loop to these frames).
        std::uint64_t length = static_cast<std::uint64_t>(
            std::max<double>(std::round((startPoints + lengthPoints) / ratio) - start, 0.0));
        if (start + length >= held)
            length = held - start;
        loop.start = static_cast<std::int32_t>(start);
        loop.length = static_cast<std::int32_t>(length);
    }
    loop.playCount = 0;
    loop.alternate = 0;
    loop.tuning = 1.0f;
    loop.mode = 3;
    return kSampleOk;
}

} // namespace zorvik
