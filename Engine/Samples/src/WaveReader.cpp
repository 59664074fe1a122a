// RIFF WAVE files: format from "fmt ", frames from "data", root key and up to
// 8 loops from "smpl".
#include "ChunkWalk.h"
#include "ReaderFile.h"

#include "Engine/Samples/SampleFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik {

namespace {

constexpr std::size_t kMaxChunkRead = 2048;

/// The smpl loop records that are actually there, at most 8.
std::int32_t smplLoopCount(const std::uint8_t* smpl, std::size_t got)
{
    const std::int32_t n = std::min<std::int32_t>(static_cast<std::int32_t>(chunks::le32(smpl + 28)), 8);
    return std::min<std::int32_t>(n, static_cast<std::int32_t>((got - 36) / 24));
}

/// A loop record that is stored: its end (inclusive) not before its start,
/// 4 frames at least.
bool isStoredLoop(const std::uint8_t* rec)
{
    const std::uint32_t start = chunks::le32(rec + 8);
    const std::uint32_t end = chunks::le32(rec + 12);
    return end >= start && end - start + 1 >= 4;
}

/// Gives a resampling read the loop of slot 0 (the first stored record), in
/// the file's frames with its end exclusive.
void passFirstLoop(SampleData& sample, const std::uint8_t* smpl, std::size_t got)
{
    sample.resampleLoopStart = 0;
    sample.resampleLoopEnd = 0;
    if (!smpl)
        return;
    const std::int32_t n = smplLoopCount(smpl, got);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t* rec = smpl + 36 + 24 * i;
        if (!isStoredLoop(rec))
            continue;
        const std::int64_t start = chunks::le32(rec + 8);
        const std::int64_t end = std::int64_t{chunks::le32(rec + 12)} + 1;
        if (end <= std::max(sample.frames, 0)) {
            sample.resampleLoopStart = start;
            sample.resampleLoopEnd = end;
        }
        return;
    }
}

/// Stores the smpl loops in file order (slots of dropped loops are reused).
/// The loop given to the read (slot 0) lies where a resampling read put it;
/// the others are scaled down to whole frames.
void readSmplLoops(SampleData& sample, const std::uint8_t* smpl, std::size_t got)
{
    sample.rootKey = static_cast<std::uint16_t>(chunks::le32(smpl + 12));
    const std::int32_t n = smplLoopCount(smpl, got);
    const double factor = 1.0 / sample.rateRatio;
    const std::uint32_t frames = sample.frames < 0 ? 0u : static_cast<std::uint32_t>(sample.frames);
    int slot = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t* rec = smpl + 36 + 24 * i;
        if (!isStoredLoop(rec))
            continue;
        const std::uint32_t start = chunks::le32(rec + 8);
        const std::uint32_t end = chunks::le32(rec + 12);
        const std::uint32_t length = end - start + 1;
        const bool fitted = slot == 0 && sample.resampleLoopEnd > 0;
        double scaledStart
            = fitted ? static_cast<double>(sample.heldFrame(start)) : std::floor(start * factor);
        double scaledLength = 0.0;
        if (scaledStart > frames) {
            scaledStart = 0.0;
        } else {
            scaledLength = fitted ? static_cast<double>(sample.heldFrame(std::int64_t{end} + 1)) - scaledStart
                                  : std::floor(length * factor);
            if (scaledStart + scaledLength >= frames)
                scaledLength = frames - scaledStart;
        }
        SampleLoop& loop = sample.loops[slot++];
        loop.start = static_cast<std::int32_t>(scaledStart);
        loop.length = static_cast<std::int32_t>(scaledLength);
        loop.playCount = static_cast<std::int32_t>(chunks::le32(rec + 20));
        loop.alternate = 0;
        loop.mode = 3;
        loop.tuning = 1.0f;
    }
}

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

/// The format tag an extensible header stands for: its sub-format GUID's
/// first two bytes when the rest is the standard media-subtype tail, else 0
/// (an unknown sub-format). The channel mask is not needed for one or two
/// channels and is ignored.
std::uint16_t extensibleSubFormat(const std::uint8_t* head, std::size_t size)
{
    // cbSize (16), valid bits (18), channel mask (20), sub-format GUID (24..39).
    if (size < 40 || chunks::le16(head + 16) < 22)
        return 0;
    static constexpr std::uint8_t kTail[14]
        = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (std::memcmp(head + 26, kTail, sizeof kTail) != 0)
        return 0;
    return chunks::le16(head + 24);
}

} // namespace

int readWaveSource(SampleData& sample, const PcmSource& source, bool loadData, std::int64_t startOffset)
{
    File& file = source.file;
    if (file.seek(startOffset, false) != 0)
        return kSampleNotThisFormat;
    if (sample.windowState == WindowState::Reading) {
        const int r = loadReaderFrames(sample, source, 0, false);
        return r;
    }
    sample.bigEndian = false;
    chunks::Spot riff;
    if (!chunks::findForm(
            file, startOffset, fourCC("RIFF"), fourCC("WAVE"), false, chunks::Padding::None, riff))
        return kSampleNotThisFormat;

    chunks::Spot fmt;
    if (!chunks::findChunk(file, riff.position, riff.end, fourCC("fmt "), false, chunks::Padding::Probe, fmt))
        return kSampleCorrupt;
    std::uint8_t head[kMaxChunkRead];
    const std::size_t want = std::min<std::size_t>(fmt.size, kMaxChunkRead);
    // Every field used lies in the first 16 bytes.
    if (want < 16 || chunks::readData(file, fmt, head, want) != want)
        return kSampleCorrupt;
    std::uint16_t tag = chunks::le16(head);
    // Recorders and converters write 24-bit and float files with the
    // extensible header; its PCM and float sub-formats read as the plain tags.
    if (tag == kTagExtensible)
        tag = extensibleSubFormat(head, want);
    const std::uint16_t channels = chunks::le16(head + 2);
    const std::int32_t rate = static_cast<std::int32_t>(chunks::le32(head + 4));
    const std::uint16_t bits = chunks::le16(head + 14);
    if (channels != 1 && channels != 2)
        return kSampleUnsupported;
    if (bits == 32) {
        if (tag != kTagFloat)
            return kSampleUnsupported;
    } else if (bits == 8 || bits == 16 || bits == 24) {
        if (tag != kTagPcm)
            return kSampleUnsupported;
    } else {
        return kSampleUnsupported;
    }

    chunks::Spot data;
    if (!chunks::findChunk(file, riff.position, riff.end, fourCC("data"), false, chunks::Padding::Probe, data)
        || data.size == 0)
        return kSampleCorrupt;

    sample.releaseBuffers();
    sample.rateRatio = 1.0;
    sample.dataOffset = static_cast<std::uint32_t>(data.position);
    // The declared size may be anything up to 4 GB; only what the file holds counts.
    const std::int64_t frameBytes = std::int64_t(channels) * (bits / 8);
    const std::int64_t bytes = std::min<std::int64_t>(data.size, chunks::fileLimit(file) - data.position);
    const std::int64_t frames
        = std::min<std::int64_t>(std::max<std::int64_t>(bytes, 0) / frameBytes, 0x7FFFFFC0);
    sample.frames = static_cast<std::int32_t>(frames);
    sample.channels = channels;
    sample.rate = rate;
    sample.bits = bits;
    if (rate < 1000)
        return kSampleCorrupt;
    sample.fileType = kSampleFileWav;

    // The loops are read before the frames: a resampling read fits the one
    // that plays first to whole frames.
    chunks::Spot smpl;
    std::uint8_t body[kMaxChunkRead] = {};
    std::size_t got = 0;
    if (chunks::findChunk(file, riff.position, riff.end, fourCC("smpl"), false, chunks::Padding::Probe, smpl)
        && smpl.size >= 60)
        got = chunks::readData(file, smpl, body, std::min<std::size_t>(smpl.size, kMaxChunkRead));
    const bool hasLoops = got >= 60;
    passFirstLoop(sample, hasLoops ? body : nullptr, got);

    if (loadData) {
        if (file.seek(data.position, false) != 0)
            return kSampleCannotLoad;
        const int r = loadReaderFrames(sample, source, frames * frameBytes, false);
        if (r != kSampleOk)
            return r;
        if (sample.windowState == WindowState::Reading)
            return kSampleOk;
    }

    if (hasLoops)
        readSmplLoops(sample, body, got);
    return kSampleOk;
}

int readWaveImage(SampleData& sample, File& file, bool loadData, std::int64_t startOffset)
{
    return readWaveSource(sample, PcmSource::stream(file), loadData, startOffset);
}

int readWaveImage(SampleData& sample, DiskFile& file, bool loadData, std::int64_t startOffset)
{
    return readWaveSource(sample, PcmSource::diskFile(file), loadData, startOffset);
}

int readWaveFile(SampleData& sample, const LocationPath& path, bool loadData, std::int64_t startOffset)
{
    ReaderFile file(path);
    if (!file.isOpen())
        return kSampleCannotOpen;
    return readWaveImage(sample, file.file(), loadData, startOffset);
}

} // namespace zorvik
