// Writing a loaded sample as a RIFF WAVE file, converting the word size on
// the way, with a smpl chunk for its active loops.
#include "Engine/Samples/SampleFiles.h"

#include "gp/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zorvik {

namespace {

// Divides evenly by each frame size of one or two channels at 1 to 4 bytes per value (1, 2, 3, 4,
// 6 and 8), so a full block always ends on a frame boundary.
constexpr std::size_t kBlockBytes = 98304;

// Keeps the low 16 bits, so a negative sample value passed as unsigned is stored in two's
// complement.
void put16(std::uint8_t* p, std::uint32_t v)
{
    bytes::storeLE16(p, static_cast<std::uint16_t>(v));
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    bytes::storeLE32(p, v);
}

inline float clampUnit(float v)
{
    // The negated comparison is also true for NaN, which becomes silence; converting NaN to an
    // integer in the callers would be undefined.
    if (!(v > -1.0f))
        return v != v ? 0.0f : -1.0f;
    return v > 1.0f ? 1.0f : v;
}

/// One stored sample as a value of the output word size, written at out.
void convertSample(
    const SampleChannel& channel, std::int32_t format, std::int32_t frame, int outBits, std::uint8_t* out)
{
    // The format picks the channel class for the casts, so it must match how the buffer was
    // allocated. Going to fewer bits between integer sizes drops the low bits without rounding;
    // float values are clamped, scaled and truncated towards zero.
    std::int32_t word16 = 0; // 16-bit source
    std::int32_t word24 = 0; // 24-bit source
    float value = 0.0f; // float source
    if (format == kSampleFormat16)
        word16 = static_cast<const SampleChannel16&>(channel).frames()[frame];
    else if (format == kSampleFormat24)
        word24 = static_cast<const SampleChannel24&>(channel).wordAt(frame);
    else
        value = static_cast<const SampleChannelFloat&>(channel).frames()[frame];

    switch (outBits) {
    case 8: {
        // WAV stores 8-bit samples unsigned.
        std::int32_t v;
        if (format == kSampleFormat16)
            v = word16 >> 8;
        else if (format == kSampleFormat24)
            v = word24 >> 16;
        else
            v = static_cast<std::int32_t>(clampUnit(value) * 127.0f);
        // Moves the signed range up by 128: a 16-bit -32768 becomes -128 and is stored as 0, while
        // 32767 becomes 127 and is stored as 255.
        out[0] = static_cast<std::uint8_t>(v + 128);
        break;
    }
    case 16: {
        std::int32_t v;
        if (format == kSampleFormat16)
            v = word16;
        else if (format == kSampleFormat24)
            v = word24 >> 8;
        else
            v = static_cast<std::int32_t>(clampUnit(value) * 32767.0f);
        put16(out, static_cast<std::uint32_t>(v));
        break;
    }
    case 24: {
        std::int32_t v;
        // Multiplying fills the low byte with zeros and is well defined for negative values, so
        // -32768 becomes -8388608.
        if (format == kSampleFormat16)
            v = word16 * 256;
        else if (format == kSampleFormat24)
            v = word24;
        else
            v = static_cast<std::int32_t>(clampUnit(value) * 8388607.0f);
        bytes::storeLE24(out, static_cast<std::uint32_t>(v));
        break;
    }
    default: {
        float f;
        if (format == kSampleFormat16)
            f = word16 * (1.0f / 32768.0f);
        else if (format == kSampleFormat24)
            f = word24 * (1.0f / 8388608.0f);
        else
            f = value;
        // Float to float passes unclamped, so values beyond full scale survive.
        bytes::storeLEFloat(out, f);
        break;
    }
    }
}

/// Writes the whole file; false on any failure.
bool writeBody(SampleData& sample, DiskFile& file, int outBits, std::uint32_t dataSize, const int* active,
    int activeCount, std::uint32_t smplSize)
{
    // The RIFF size counts all bytes after its own field: the 48-byte header less 8, the data, the
    // pad byte and the smpl chunk. Five mono 8-bit frames without loops give 40 + 5 + 1 = 46 in a
    // 54-byte file. The sum matches the file size that writeWaveFile checks afterwards.
    const bool pad = (dataSize & 1) != 0;
    std::uint32_t riffSize = 40 + dataSize + (pad ? 1 : 0);
    if (activeCount > 0)
        riffSize += 8 + smplSize;

    std::uint8_t h[48] = {};
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, riffSize);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // The fmt chunk is 20 bytes, four more than the plain fields fill; the rest stays zero from
    // the initialiser. This puts the frames at offset 48.
    put32(h + 16, 20);
    // Tag 3 is IEEE float and 1 is integer PCM; readWaveSource accepts 32 bits only with the float
    // tag.
    put16(h + 20, outBits == 32 ? 3 : 1);
    put16(h + 22, static_cast<std::uint32_t>(sample.channels));
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(sample.channels) * (outBits / 8);
    put32(h + 24, static_cast<std::uint32_t>(sample.rate));
    put32(h + 28, static_cast<std::uint32_t>(sample.rate) * blockAlign);
    put16(h + 32, blockAlign);
    put16(h + 34, static_cast<std::uint32_t>(outBits));
    std::memcpy(h + 40, "data", 4);
    put32(h + 44, dataSize);
    if (file.write(h, sizeof h) != sizeof h)
        return false;

    // Every byte of a block is written before the block goes out.
    const std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kBlockBytes]);
    if (!block)
        return false;
    std::uint8_t* out = block.get();
    const int outBytes = outBits / 8;
    const std::int32_t framesPerBlock = static_cast<std::int32_t>(kBlockBytes / (outBytes * sample.channels));
    const SampleChannel* ch0 = sample.channelBuffer(0);
    const SampleChannel* ch1 = sample.channels == 2 ? sample.channelBuffer(1) : nullptr;
    for (std::int32_t first = 0; first < sample.frames; first += framesPerBlock) {
        // The last block may be shorter; a sample without frames skips the loop and leaves an
        // empty data chunk.
        const std::int32_t n = std::min(framesPerBlock, sample.frames - first);
        std::uint8_t* p = out;
        for (std::int32_t k = 0; k < n; ++k) {
            convertSample(*ch0, sample.format, first + k, outBits, p);
            p += outBytes;
            // Stereo frames are interleaved, left value first, as WAV requires.
            if (ch1) {
                convertSample(*ch1, sample.format, first + k, outBits, p);
                p += outBytes;
            }
        }
        const std::size_t bytes = static_cast<std::size_t>(p - out);
        if (file.write(out, bytes) != bytes)
            return false;
    }
    // RIFF chunks start at even offsets. The pad byte is counted in the RIFF size but not in the
    // data chunk's own size.
    if (pad) {
        const std::uint8_t zero = 0;
        if (file.write(&zero, 1) != 1)
            return false;
    }

    if (activeCount > 0) {
        // Room for the chunk header, the 36 fixed bytes and eight loop records, the most that
        // writeWaveFile collects.
        std::uint8_t s[8 + 36 + 24 * 8] = {};
        std::memcpy(s, "smpl", 4);
        put32(s + 4, smplSize);
        std::uint8_t* d = s + 8;
        // The sample period in nanoseconds, 22675 at 44100 Hz; without a positive rate it stays 0
        // rather than dividing by zero.
        if (sample.rate > 0)
            put32(d + 8, 1000000000u / static_cast<std::uint32_t>(sample.rate));
        put32(d + 28, static_cast<std::uint32_t>(activeCount));
        for (int j = 0; j < activeCount; ++j) {
            const SampleLoop& loop = sample.loops[active[j]];
            std::uint8_t* rec = d + 36 + 24 * j;
            put32(rec + 8, static_cast<std::uint32_t>(loop.start));
            // The stored end is inclusive: a loop at 100 with length 50 ends at 149. readSmplLoops
            // adds the 1 back.
            put32(rec + 12, static_cast<std::uint32_t>(loop.start + loop.length - 1));
        }
        const std::size_t total = 8 + smplSize;
        if (file.write(s, total) != total)
            return false;
    }
    return true;
}

} // namespace

// Checks the sample and target first, then writes under a temporary name and moves the result into
// place. Zero for bits keeps the sample's own word size. The loops argument, when given, must
// point to at least nine entries; they replace the sample's loops before the remaining checks, so
// they stay even if the write is refused.
int writeWaveFile(
    SampleData& sample, const LocationPath& path, std::int32_t bits, const SampleLoop* loops, bool adoptPath)
{
    if (sample.preloaded)
        return kSampleNoPreload;
    if (loops)
        std::copy(loops, loops + 9, sample.loops);
    const int outBits = bits != 0 ? bits : sample.bits;
    // Nothing loaded, or a word size WAV cannot hold here: nothing is written.
    if (!sample.isLoaded() || sample.frames < 0
        || (outBits != 8 && outBits != 16 && outBits != 24 && outBits != 32))
        return kSampleCannotOpen;
    // The path needs a last item because the temporary name is built from it.
    if (!path.lastItem() || path.kind() != LocationPath::kPlain)
        return kSampleCannotOpen;
    // convertSample reads by frame index without a bounds check, so each channel must hold at
    // least the declared number of frames.
    for (int c = 0; c < sample.channels; ++c)
        if (sample.channelBuffer(c)->frameCount() < sample.frames)
            return kSampleCannotOpen;

    int active[8];
    int activeCount = 0;
    // Only loops with mode 3 or higher are written, in slot order; the readers give the loops they
    // store mode 3.
    for (int i = 0; i < 8; ++i)
        if (sample.loops[i].mode >= 3)
            active[activeCount++] = i;
    // 36 fixed bytes plus 24 per loop: one loop makes 60, two make 84. With no loop the value is
    // used only in the limit below.
    const std::uint32_t smplSize = activeCount <= 1 ? 60 : 36 + 24 * static_cast<std::uint32_t>(activeCount);
    const std::uint64_t dataSize = std::uint64_t(sample.frames) * sample.channels * (outBits / 8);
    // Worked out in 64 bits before the size is narrowed: RIFF sizes are 32-bit, and the header,
    // pad byte and smpl chunk must fit as well.
    if (dataSize + 48 + 1 + 8 + smplSize > 0xFFFFFFFFull)
        return kSampleCannotOpen;

    // Written beside the target under another name, then renamed over it, so
    // that a failed write never leaves a damaged file under the real name.
    LocationPath temporary = path;
    LocationItem& last = temporary.item(temporary.count() - 1);
    last.name = String::concat(last.name, String(".writing"));
    DiskFile file;
    if (file.open(temporary, true, true, false) != kFileOk)
        return kSampleCannotOpen;
    const bool written = writeBody(
        sample, file, outBits, static_cast<std::uint32_t>(dataSize), active, activeCount, smplSize);
    // Comparing the real length with the computed one catches a short file even if each write
    // reported success.
    const std::int64_t expected
        = 48 + std::int64_t(dataSize) + (dataSize & 1) + (activeCount ? 8 + smplSize : 0);
    const bool complete = written && file.size() == expected;
    file.close();
    // The file is closed before the move. If writing or moving fails, the temporary file is
    // deleted.
    if (!complete || moveFile(path, temporary) != 0) {
        deleteFile(temporary);
        return kSampleCannotOpen;
    }
    // The sample takes the new path only once the finished file is in place.
    if (adoptPath)
        sample.path = path;
    return kSampleOk;
}

} // namespace zorvik
