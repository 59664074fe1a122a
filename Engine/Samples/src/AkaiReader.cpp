// Samples on AKAI S1000/S3000 media, read through the AKAI sample stream. A
// stereo sample is a pair of mono samples, loaded into the two channels.
#include "ReaderFile.h"

#include "Engine/Base/SampleStreams.h"
#include "Engine/Samples/SampleFiles.h"

#include "dsp/akai/Akai.h"

#include <algorithm>

namespace zorvik {

namespace {

/// The frames the medium actually holds for a sample: its stated count,
/// capped by the size of its file entry (a damaged header could state
/// billions). 0 when the entry cannot be found.
std::uint32_t framesOnMedium(const AkaiSampleHeader& header)
{
    AkaiVolumeInfo volume{};
    if (akaiGetVolumeInfo(header.partition, header.volume, &volume) != kAkaiOk)
        return 0;
    std::int32_t index = -1;
    std::uint32_t size = 0;
    if (akaiFindSample(&volume, header.name, &index) != kAkaiOk
        || akaiGetSampleSize(&volume, index, &size) != kAkaiOk)
        return 0;
    return std::min(header.frameCount, size / 2);
}

std::int32_t tunedRate(const AkaiSampleHeader& h)
{
    const double r = static_cast<double>(h.sampleRate) * akaiTuneRatio(h.semitoneTune, h.fineTune) + 0.5;
    return r >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(r);
}

} // namespace

int readAkaiSample(SampleData& sample, const LocationPath& path, bool loadData)
{
    AkaiFileStream stream;
    if (stream.open(path, false, false, false) != kFileOk)
        return kSampleCannotOpen;
    const AkaiSampleHeader left = stream.sampleHeader();
    const AkaiSampleHeader right = stream.partnerHeader();
    const bool stereo = right.name[0] != '\0';

    sample.releaseBuffers();
    std::uint32_t count = framesOnMedium(left);
    if (stereo)
        count = std::max(count, framesOnMedium(right));
    count = std::min<std::uint32_t>(count, 0x7FFFFFC0u);
    const std::int32_t frameCount = static_cast<std::int32_t>(count);
    sample.frames = frameCount;
    sample.channels = 1;
    sample.bits = 16;
    sample.rootKey = left.key;
    sample.rate = tunedRate(left);
    sample.rateRatio = 1.0;
    sample.bigEndian = false;
    stream.seek(0, false);
    sample.dataOffset = 0;

    // The loops are read before the frames: a resampling read fits the one
    // in slot 0, when it plays and lies within the frames, to whole frames
    // (both halves of a pair alike), and that slot then lies where it put it.
    std::int32_t loopCount = 0;
    AkaiLoop loops[kAkaiMaxLoops] = {};
    const std::int32_t n = akaiGetSampleLoops(&left, &loopCount, loops) == kAkaiOk
        ? std::clamp<std::int32_t>(loopCount, 0, 8)
        : 0;
    const bool fitted = n > 0 && loops[0].hold != 0 && loops[0].length > 0
        && std::int64_t{loops[0].start} + loops[0].length <= frameCount;
    sample.resampleLoopStart = fitted ? loops[0].start : 0;
    sample.resampleLoopEnd = fitted ? std::int64_t{loops[0].start} + loops[0].length : 0;

    if (loadData) {
        const int r
            = loadReaderFrames(sample, PcmSource::stream(stream), std::int64_t(frameCount) * 2, false, 0);
        if (r != kSampleOk)
            return r;
    }
    if (stereo) {
        const std::int32_t firstFrames = sample.frames;
        stream.setReadPartner(true);
        stream.seek(0, false);
        sample.dataOffset = 0;
        sample.rate = tunedRate(left);
        sample.rateRatio = 1.0;
        sample.frames = frameCount;
        if (loadData) {
            const int r
                = loadReaderFrames(sample, PcmSource::stream(stream), std::int64_t(frameCount) * 2, false, 1);
            if (r != kSampleOk)
                return r;
        }
        sample.channels = 2;
        sample.frames = std::min(sample.frames, firstFrames);
    }

    const double factor = 1.0 / sample.rateRatio;
    const std::int64_t frames = std::max(sample.frames, 0);
    for (std::int32_t i = 0; i < n; ++i) {
        const AkaiLoop& l = loops[i];
        if (l.hold == 0)
            continue;
        const bool fit = i == 0 && fitted;
        const std::int64_t start
            = fit ? sample.heldFrame(l.start) : static_cast<std::int64_t>(l.start * factor);
        std::int64_t length = fit ? sample.heldFrame(std::int64_t{l.start} + l.length) - start
                                  : static_cast<std::int64_t>(l.length * factor);
        if (start > frames)
            continue;
        if (start + length >= frames)
            length = frames - start;
        if (length < 16)
            continue;
        // The passes that last the hold time, at the rate the frames are held at.
        std::int32_t playCount = 0;
        if (l.hold != 9999) {
            const double passes
                = l.hold * static_cast<double>(sample.rate) * 0.001 / static_cast<double>(length);
            playCount = passes >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(passes);
        }
        SampleLoop& loop = sample.loops[i];
        loop.start = static_cast<std::int32_t>(start);
        loop.length = static_cast<std::int32_t>(length);
        loop.playCount = playCount;
        loop.alternate = 0;
        loop.tuning = 1.0f;
        loop.mode = 3;
    }
    stream.close();
    return kSampleOk;
}

} // namespace zorvik
