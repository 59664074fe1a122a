// MPC ".snd" samples: a 42-byte header, then 16-bit little-endian frames.
// The format has no signature; it is recognised by the file's extension.
#include "ChunkWalk.h"
#include "ReaderFile.h"

#include "Engine/Samples/SampleFiles.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

int readSndSource(SampleData& sample, const PcmSource& source, bool loadData)
{
    File& file = source.file;
    sample.bigEndian = false;
    std::uint8_t h[42];
    if (file.seek(0, false) != 0 || file.read(h, sizeof h) != sizeof h)
        return kSampleCorrupt;

    const std::int8_t tune = static_cast<std::int8_t>(h[20]);
    const std::int32_t start = static_cast<std::int32_t>(chunks::le32(h + 22));
    const std::int32_t loopEnd = static_cast<std::int32_t>(chunks::le32(h + 26));
    const std::int32_t end = static_cast<std::int32_t>(chunks::le32(h + 30));
    const std::uint32_t loopLength = chunks::le32(h + 34);
    const int channels = h[21] + 1;
    const std::int32_t rate = chunks::le16(h + 40);

    // A later window is read into the buffers of the first.
    if (sample.windowState != WindowState::Reading)
        sample.releaseBuffers();
    // The tune is applied once per load of the sample, not again for each
    // window read from it, nor compounded when the record is loaded again.
    if (sample.windowState != WindowState::Reading)
        sample.pitchFactor = std::pow(2.0, tune * (1.0 / 120.0));
    if (end < start || start < 0)
        return kSampleCorrupt;
    if (channels != 1 && channels != 2)
        return kSampleCorrupt;
    sample.rate = rate;
    sample.bits = 16;
    if (rate < 1000)
        return kSampleCorrupt;

    const std::int64_t dataStart = 42 + 2 * std::int64_t(start);
    if (dataStart > 0xFFFFFFFFll || file.seek(dataStart, false) != 0)
        return kSampleCorrupt;
    // No more frames than the file holds.
    const std::int64_t frameBytes = 2 * channels;
    const std::int64_t held = std::max<std::int64_t>(chunks::fileLimit(file) - dataStart, 0) / frameBytes;
    const std::int64_t frames = std::min<std::int64_t>(std::int64_t(end) - start, held);
    sample.frames = static_cast<std::int32_t>(frames);
    sample.channels = channels;
    sample.rateRatio = 1.0;
    sample.dataOffset = static_cast<std::uint32_t>(dataStart);
    sample.preloadLimit = 0;

    // A resampling read fits the loop, when it lies within the frames, to
    // whole frames; the loop's slot then lies where the read put it.
    const bool looped = loopLength >= 4 && h[38] == 1;
    const std::int64_t fileLoopStart = std::int64_t{loopEnd} - loopLength;
    const bool fitted = looped && fileLoopStart >= 0 && loopEnd <= frames;
    sample.resampleLoopStart = fitted ? fileLoopStart : 0;
    sample.resampleLoopEnd = fitted ? loopEnd : 0;

    if (loadData) {
        const int r = loadReaderFrames(sample, source, frames * frameBytes, false);
        if (r != kSampleOk)
            return r;
    }

    const std::int64_t n = sample.frames;
    if (looped && n >= 4) {
        const double factor = 1.0 / sample.rateRatio;
        std::int64_t loopStart = fitted
            ? sample.heldFrame(fileLoopStart)
            : static_cast<std::int64_t>((double(loopEnd) - double(loopLength)) * factor);
        if (loopStart < 0)
            loopStart = 0;
        if (loopStart > n - 4)
            loopStart = n - 4;
        std::int64_t length
            = fitted ? sample.heldFrame(loopEnd) - loopStart : static_cast<std::int64_t>(loopLength * factor);
        if (length > n - loopStart)
            length = n - loopStart;
        SampleLoop& loop = sample.loops[0];
        loop.start = static_cast<std::int32_t>(loopStart);
        loop.length = static_cast<std::int32_t>(length);
        loop.playCount = 0;
        loop.alternate = 0;
        loop.tuning = 1.0f;
        loop.mode = 3;
    }
    sample.fileType = kSampleFileSnd;
    return kSampleOk;
}

int readSndImage(SampleData& sample, File& file, bool loadData)
{
    return readSndSource(sample, PcmSource::stream(file), loadData);
}

int readSndImage(SampleData& sample, DiskFile& file, bool loadData)
{
    return readSndSource(sample, PcmSource::diskFile(file), loadData);
}

int readSndFile(SampleData& sample, const LocationPath& path, bool loadData)
{
    sample.bigEndian = false;
    String ext = path.extension();
    ext.toUpper();
    if (!(ext == String("SND")))
        return kSampleNotThisFormat;
    DiskFile file;
    if (file.open(path, false, false, false) != kFileOk)
        return kSampleCannotOpen;
    return readSndImage(sample, file, loadData);
}

} // namespace zorvik
