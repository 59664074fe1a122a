// AIFF files (FORM of type AIFF; AIFF-C is not read): format from COMM,
// frames from SSND, root key and a sustain and a release loop from INST and MARK.
#include "ChunkWalk.h"
#include "ReaderFile.h"

#include "Engine/Samples/SampleFiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvik {

double extendedToDouble(const std::uint8_t b[10])
{
    const bool negative = (b[0] & 0x80) != 0;
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const std::uint32_t hi = chunks::be32(b + 2);
    const std::uint32_t lo = chunks::be32(b + 6);
    if (!negative && exponent == 0 && hi == 0 && lo == 0)
        return 0.0;
    double value = std::ldexp(static_cast<double>(hi), -31) + std::ldexp(static_cast<double>(lo), -63);
    value = std::ldexp(value, exponent - 16383);
    return negative ? -value : value;
}

namespace {

struct Marker {
    std::uint16_t id;
    std::int32_t position;
};

/// Markers by the AIFF rule: every name is a count byte and its characters,
/// padded to an even total. True when the markers fill the chunk exactly.
bool parseStandardMarks(const std::vector<std::uint8_t>& mark, std::int32_t count, std::vector<Marker>& out)
{
    out.clear();
    std::size_t at = 2;
    for (std::int32_t i = 0; i < count; ++i) {
        if (at + 7 > mark.size())
            return false;
        const std::uint8_t* m = mark.data() + at;
        const std::size_t name = m[6];
        std::size_t step = 6 + 1 + name;
        step += step & 1;
        if (out.size() < 8)
            out.push_back({chunks::be16(m), static_cast<std::int32_t>(chunks::be32(m + 2))});
        at += step;
    }
    return at == mark.size();
}

/// The older reading of the marker list, for files whose names are not
/// padded by the rule: a pass without pad bytes, then one with a pad after
/// every name. Result 2 when a marker record is cut short by the file's end.
int parseLegacyMarks(
    const std::vector<std::uint8_t>& mark, std::uint32_t declared, std::int32_t n, std::vector<Marker>& out)
{
    for (int pad = 0; pad <= 1; ++pad) {
        out.clear();
        std::uint32_t remaining = declared - 2;
        std::size_t at = 2;
        bool failed = false;
        while (remaining != 0 && static_cast<std::int32_t>(out.size()) < n) {
            if (remaining < 7) {
                failed = true;
                break;
            }
            if (at + 7 > mark.size())
                return kSampleCorrupt;
            const std::uint8_t* m = mark.data() + at;
            const std::int8_t count = static_cast<std::int8_t>(m[6]);
            if (count < 0 || static_cast<std::uint32_t>(count) + pad > remaining) {
                failed = true;
                break;
            }
            out.push_back({chunks::be16(m), static_cast<std::int32_t>(chunks::be32(m + 2))});
            at += 7 + static_cast<std::size_t>(count) + pad;
            remaining -= static_cast<std::uint32_t>(count) + pad + 7;
        }
        if (!failed && remaining == 0)
            return kSampleOk;
    }
    return kSampleOk;
}

/// Places the loop between the markers beginId and endId into slot; false
/// when it is not stored.
bool storeLoop(SampleData& sample, const std::vector<Marker>& markers, std::uint16_t beginId,
    std::uint16_t endId, std::int16_t playMode, std::uint8_t mode, int slot)
{
    std::int64_t start = -1;
    std::int64_t end = -1;
    for (const Marker& m : markers) {
        // Where a resampling read put the frame (the loop it fitted ends there).
        const std::int64_t at = sample.heldFrame(m.position);
        if (m.id == beginId)
            start = at;
        if (m.id == endId)
            end = at;
    }
    if (start < 0 || end <= 4 || end <= start)
        return false;
    const std::int64_t frames = std::max(sample.frames, 0);
    if (start > frames) {
        start = 0;
        end = 0;
    } else if (end > frames) {
        end = frames;
    }
    SampleLoop& loop = sample.loops[slot];
    loop.start = static_cast<std::int32_t>(start);
    loop.length = static_cast<std::int32_t>(end - start);
    loop.playCount = 0;
    loop.alternate = playMode == 2 ? 1 : 0;
    loop.tuning = 1.0f;
    loop.mode = mode;
    return true;
}

/// What INST and MARK say about the loops.
struct AiffLoops {
    bool hasInst = false;
    std::uint8_t inst[20] = {};
    bool hasMarkers = false;
    std::vector<Marker> markers;
    std::int16_t sustainMode = 0;
    std::int16_t releaseMode = 0;
};

/// Reads INST and MARK into loops; 2 for a chunk that cannot be read.
int readLoopChunks(File& file, const chunks::Spot& form, AiffLoops& loops)
{
    const auto find = [&](const char(&id)[5], chunks::Spot& out) {
        return chunks::findChunk(
            file, form.position, form.end, fourCC(id), true, chunks::Padding::Always, out);
    };
    chunks::Spot inst;
    if (!find("INST", inst))
        return kSampleOk;
    const std::size_t instWant = std::min<std::size_t>(inst.size, 20);
    if (chunks::readData(file, inst, loops.inst, instWant) != instWant)
        return kSampleCorrupt;
    loops.hasInst = true;
    loops.sustainMode = static_cast<std::int16_t>(chunks::be16(loops.inst + 8));
    loops.releaseMode = static_cast<std::int16_t>(chunks::be16(loops.inst + 14));

    chunks::Spot markChunk;
    if (!find("MARK", markChunk))
        return kSampleOk;
    if (markChunk.size < 2)
        return kSampleCorrupt;
    // The whole list, as far as the file holds it (at most 65535 markers of
    // 262 bytes): a size that claims more than the file holds reserves nothing.
    const std::size_t held
        = static_cast<std::size_t>(std::max<std::int64_t>(markChunk.end - markChunk.position, 0));
    const std::size_t want = std::min<std::size_t>({markChunk.size, 2 + 65535u * 262u, held});
    std::vector<std::uint8_t> mark(want);
    mark.resize(chunks::readData(file, markChunk, mark.data(), want));
    if (mark.size() < 2)
        return kSampleCorrupt;
    const std::int16_t count = static_cast<std::int16_t>(chunks::be16(mark.data()));
    const std::int32_t n = std::min<std::int32_t>(count, 8);
    if (!(mark.size() == markChunk.size && parseStandardMarks(mark, count, loops.markers))) {
        const int r = parseLegacyMarks(mark, markChunk.size, n, loops.markers);
        if (r != kSampleOk)
            return r;
    }
    loops.hasMarkers = true;
    return kSampleOk;
}

/// Gives a resampling read the loop that takes slot 0 (the sustain loop when
/// it is stored, else the release loop), in the file's frames, when it plays
/// forward; a loop that plays back and forth is read as it is.
void passFirstLoop(SampleData& sample, const AiffLoops& loops)
{
    sample.resampleLoopStart = 0;
    sample.resampleLoopEnd = 0;
    if (!loops.hasMarkers)
        return;
    const auto bounds = [&](int idOffset, std::int64_t& start, std::int64_t& end) {
        start = end = -1;
        for (const Marker& m : loops.markers) {
            if (m.id == chunks::be16(loops.inst + idOffset))
                start = m.position;
            if (m.id == chunks::be16(loops.inst + idOffset + 2))
                end = m.position;
        }
        return start >= 0 && end > 4 && end > start;
    };
    std::int64_t start = -1, end = -1;
    std::int16_t mode = 0;
    if (loops.sustainMode > 0 && bounds(10, start, end))
        mode = loops.sustainMode;
    else if (loops.releaseMode > 0 && bounds(16, start, end))
        mode = loops.releaseMode;
    if (mode == 1 && end <= sample.frames) {
        sample.resampleLoopStart = start;
        sample.resampleLoopEnd = end;
    }
}

} // namespace

int readAiffSource(SampleData& sample, const PcmSource& source, bool loadData, std::int64_t startOffset)
{
    File& file = source.file;
    if (file.seek(startOffset, false) != 0)
        return kSampleNotThisFormat;
    if (sample.windowState == WindowState::Reading)
        return loadReaderFrames(sample, source, 0, true);

    sample.bigEndian = true;
    chunks::Spot form;
    if (!chunks::findForm(
            file, startOffset, fourCC("FORM"), fourCC("AIFF"), true, chunks::Padding::Always, form))
        return kSampleNotThisFormat;
    const auto find = [&](const char(&id)[5], chunks::Spot& out) {
        return chunks::findChunk(
            file, form.position, form.end, fourCC(id), true, chunks::Padding::Always, out);
    };

    chunks::Spot comm;
    if (!find("COMM", comm))
        return kSampleCorrupt;
    std::uint8_t c[18];
    if (comm.size < 18 || chunks::readData(file, comm, c, 18) != 18)
        return kSampleCorrupt;
    const std::int16_t channels = static_cast<std::int16_t>(chunks::be16(c));
    const std::uint32_t frameCount = chunks::be32(c + 2);
    const std::int16_t bits = static_cast<std::int16_t>(chunks::be16(c + 6));
    if (channels != 1 && channels != 2)
        return kSampleUnsupported;
    if (bits != 8 && bits != 16 && bits != 24)
        return kSampleUnsupported;
    const double rateValue = extendedToDouble(c + 8);
    if (!(rateValue >= 1000.0))
        return kSampleCorrupt;
    const std::int32_t rate = rateValue >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(rateValue);
    sample.bits = bits;

    chunks::Spot ssnd;
    if (!find("SSND", ssnd))
        return kSampleCorrupt;
    std::uint8_t s[8];
    if (chunks::readData(file, ssnd, s, 8) != 8)
        return kSampleCorrupt;
    const std::int64_t bytes = std::int64_t(bits / 8) * frameCount * channels;
    // The data of an AIFF file fits its 32-bit FORM size.
    if (frameCount == 0 || frameCount > 0x7FFFFFC0u || bytes <= 0 || bytes > 0xFFFFFFFFll)
        return kSampleCorrupt;
    const std::int64_t dataStart = ssnd.position + 8 + std::int64_t(chunks::be32(s));
    if (dataStart > 0xFFFFFFFFll || dataStart > chunks::fileLimit(file))
        return kSampleCorrupt;

    sample.releaseBuffers();
    sample.frames = static_cast<std::int32_t>(frameCount);
    sample.channels = channels;
    sample.rate = rate;
    sample.rateRatio = 1.0;
    sample.dataOffset = static_cast<std::uint32_t>(dataStart);
    sample.fileType = kSampleFileAiff;

    // The loops are read before the frames, so that a resampling read fits
    // the one that plays first to whole frames; what is wrong with their
    // chunks is told after the frames are read.
    AiffLoops loops;
    const int loopsResult = readLoopChunks(file, form, loops);
    passFirstLoop(sample, loops);

    if (loadData) {
        if (file.seek(dataStart, false) != 0)
            return kSampleCannotLoad;
        const int r = loadReaderFrames(sample, source, bytes, true);
        if (r != kSampleOk)
            return r;
        if (sample.windowState == WindowState::Reading)
            return kSampleOk;
    }

    if (!loops.hasInst)
        return loopsResult;
    const std::uint8_t* in = loops.inst;
    sample.rootKey = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(in[0])));
    if (!loops.hasMarkers)
        return loopsResult;

    int slot = 0;
    if (loops.sustainMode > 0
        && storeLoop(
            sample, loops.markers, chunks::be16(in + 10), chunks::be16(in + 12), loops.sustainMode, 4, 0))
        slot = 1;
    if (loops.releaseMode > 0)
        storeLoop(
            sample, loops.markers, chunks::be16(in + 16), chunks::be16(in + 18), loops.releaseMode, 3, slot);
    return kSampleOk;
}

int readAiffImage(SampleData& sample, File& file, bool loadData, std::int64_t startOffset)
{
    return readAiffSource(sample, PcmSource::stream(file), loadData, startOffset);
}

int readAiffImage(SampleData& sample, DiskFile& file, bool loadData, std::int64_t startOffset)
{
    return readAiffSource(sample, PcmSource::diskFile(file), loadData, startOffset);
}

int readAiffFile(SampleData& sample, const LocationPath& path, bool loadData, std::int64_t startOffset)
{
    ReaderFile file(path);
    if (!file.isOpen())
        return kSampleCannotOpen;
    return readAiffImage(sample, file.file(), loadData, startOffset);
}

} // namespace zorvik
