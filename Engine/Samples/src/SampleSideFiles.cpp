/*
 * Keeps two companion files beside a sample: a "vov" file with the lowest and highest 16-bit value
 * of each channel in fixed-size columns of frames, and a "vac" file with the sample's markers.
 * Both readers derive the side path from the sample's path and refuse a side file older than the
 * sample before they open it. Both writers first check that whatever lies at that path may be
 * replaced, then write a temporary file and rename it. For overviews, updateSampleSideFiles ties
 * the steps together: it tries the stored file, else computes the columns from the frames and
 * writes them. The marker functions stand apart from it and scale positions by sample.rateRatio,
 * which must be set before they are called.
 */
#include "Engine/Samples/SampleSideFiles.h"

#include "Engine/Analysis/MarkerFile.h"
#include "Engine/Base/File.h"
#include "gp/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

namespace {

std::uint32_t swap32(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

bool nativeOf(const LocationPath& p, std::string& out)
{
    // An empty native path counts as failure, so callers can pass the result straight to system
    // calls.
    return p.kind() == LocationPath::kPlain && p.toNativePath(out) && !out.empty();
}

// Last-write time in nanoseconds; false when the file is not there.
bool modificationTime(const std::string& native, std::int64_t& t)
{
    struct stat st;
    // stat follows a symbolic link, so the time is the target's; a directory or device under this
    // name counts as no file.
    if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Keeping the nanoseconds lets two files written within the same second still be put in order.
    t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// True when the side file exists and is not older than its sample.
bool currentSideFile(const LocationPath& sample, const LocationPath& side)
{
    std::string s, f;
    std::int64_t sampleTime = 0, sideTime = 0;
    if (!nativeOf(side, f) || !modificationTime(f, sideTime))
        return false;
    // A sample that cannot be looked at gives the side file the benefit.
    if (nativeOf(sample, s) && modificationTime(s, sampleTime) && sideTime < sampleTime)
        return false;
    // Equal times end up here as well, so a side file stamped the same as its sample is used.
    return true;
}

// True when the file is missing, or starts with our magic (either byte order)
// and one of our versions: only then may it be replaced.
bool replaceable(const std::string& native, std::uint32_t magic, std::uint32_t v1, std::uint32_t v2)
{
    struct stat st;
    // lstat looks at the link itself, so a symbolic link at this path is not a regular file and is
    // left alone.
    if (::lstat(native.c_str(), &st) != 0)
        return true;
    if (!S_ISREG(st.st_mode))
        return false;
    FILE* f = std::fopen(native.c_str(), "rb");
    if (!f)
        return false;
    unsigned char b[8];
    const bool whole = std::fread(b, 1, 8, f) == 8;
    std::fclose(f);
    // A file too short for both words, an empty one included, is not recognised as ours and stays.
    if (!whole)
        return false;
    std::uint32_t m = bytes::loadLE32(b);
    std::uint32_t v = bytes::loadLE32(b + 4);
    // Magic and version are swapped together, so the version is compared in the order that made
    // the magic match: a big-endian 1 loads as 0x01000000 and becomes 1 again.
    if (m != magic) {
        m = swap32(m);
        v = swap32(v);
    }
    return m == magic && (v == v1 || v == v2);
}

// Writes through a temporary file in the side file's folder, renamed over the
// side file once complete.
template <typename WriteBody> bool writeReplacing(const std::string& native, WriteBody&& body)
{
    // "/a/kick.vov" gives "/a/.kick.vov.XXXXXX". Staying in the same folder keeps both names on
    // one file system, which rename needs.
    std::string pattern = native;
    const std::size_t slash = pattern.rfind('/');
    pattern.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    pattern += ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    ::close(fd);
    // mkstemp has already created the file; its descriptor only reserved the name, and DiskFile
    // opens it again by path.
    const std::string temp(name.data());
    LocationPath tempPath;
    tempPath.fromText(String(temp.c_str()), LocationPath::kSlash);
    bool ok = false;
    {
        DiskFile file;
        if (file.open(tempPath, true, true, false) == kFileOk) {
            ok = body(file);
            file.close();
        }
    }
    // rename swaps the name over in one step, so a reader finds either the old side file or the
    // new one. If the body or the rename fails, the old file is untouched and the temporary one is
    // removed.
    if (ok)
        ok = ::rename(temp.c_str(), native.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

std::int32_t columnsFor(std::int32_t frames)
{
    // Rounds up, so a partly filled last column counts: 128 frames give 1 column, 129 give 2. The
    // sum is 64-bit because adding 127 near the 32-bit limit would overflow. The divisor has to
    // agree with kOverviewFramesPerColumn, by which updateSampleSideFiles steps.
    return frames <= 0 ? 0 : static_cast<std::int32_t>((static_cast<std::int64_t>(frames) + 127) / 128);
}

// The 16-bit value of frame i of channel c, by the stored word size.
std::int16_t value16(const SampleData& s, std::int32_t c, std::int32_t i)
{
    const SampleChannel* ch = s.channelBuffer(c);
    if (!ch || !ch->isAllocated())
        return 0;
    const float v = ch->valueAt(i);
    switch (s.format) {
    case kSampleFormat16:
        return static_cast<std::int16_t>(std::lround(v * 32768.0f));
    case kSampleFormat24:
        // Restores the 24-bit word and drops its low 8 bits: 0.5 becomes 4194304, then 16384, the
        // same as the 16-bit case gives.
        return static_cast<std::int16_t>(static_cast<std::int32_t>(std::lround(v * 8388608.0f)) >> 8);
    case kSampleFormatFloat:
        // Float frames may exceed full scale, so they are clamped before the narrowing cast; the
        // factor 32767 keeps 1.0 within range.
        return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    default:
        return 0;
    }
}

std::int32_t scaled(std::int32_t position, double factor)
{
    // Rounds to the nearest frame, with ties to even in the default rounding mode (5 * 0.5 gives
    // 2). The clamp comes before the cast because converting an out-of-range double to an integer
    // is undefined.
    const double v = std::nearbyint(static_cast<double>(position) * factor);
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

} // namespace

// Treats the header as seven 32-bit words, which holds only while each field is four bytes wide; a
// narrower or wider one would come out scrambled.
void SampleOverviewHeader::swapBytes()
{
    std::uint32_t words[7];
    std::memcpy(words, this, sizeof words);
    for (std::uint32_t& w : words)
        w = swap32(w);
    std::memcpy(this, words, sizeof words);
}
// The struct is written and read as raw bytes, so a change of size would also shift the extension
// and entries that follow it in the file.
static_assert(sizeof(SampleOverviewHeader) == 28);

// "kick.wav" and "kick.aif" both lead to "kick.vov"; the extension stored inside the overview file
// tells them apart. On failure the output path is left cleared.
bool sampleSideFilePath(const LocationPath& sample, const char* extension, LocationPath& out)
{
    out.assign(sample);
    if (sample.kind() != LocationPath::kPlain || !out.replaceExtension(extension, -1) || out.isEmpty()) {
        out.clear();
        return false;
    }
    return true;
}

bool writeSampleOverviewFile(const SampleData& sample, const LocationPath& samplePath)
{
    const SampleOverview& o = sample.overview;
    LocationPath side;
    std::string native;
    if (!sampleSideFilePath(samplePath, "vov", side) || !nativeOf(side, native))
        return false;
    // An entry is 4 bytes, a low and a high 16-bit value, so 10 points of 2 channels need 20
    // entries or 80 bytes. An overview whose counts disagree with its entries is not written.
    const std::size_t bytes = static_cast<std::size_t>(o.entries.count()) * 4;
    if (bytes != static_cast<std::size_t>(o.points) * static_cast<std::size_t>(o.channels) * 4)
        return false;
    if (!replaceable(native, kOverviewMagic, kOverviewVersion, kOverviewOldVersion))
        return false;
    SampleOverviewHeader h;
    h.bitsPerValue = o.kind;
    h.channels = o.channels;
    h.columns = o.points;
    h.sampleRate = o.rate;
    h.framesPerColumn = o.framesPerPoint;
    // The field is 8 bytes, zero-filled, and at most 7 characters are copied, so a terminator
    // remains.
    char extension[8] = {};
    const String ext = fileExtension(samplePath);
    std::strncpy(extension, ext.c_str(), 7);
    // Header and entries go out in the machine's own byte order; readOverview detects the order
    // from the magic. An empty overview is still a valid file of 36 bytes.
    return writeReplacing(native, [&](File& f) {
        return f.write(&h, sizeof h) == sizeof h && f.write(extension, 8) == 8
            && (bytes == 0 || f.write(o.entries.data(), bytes) == bytes);
    });
}

namespace {

// The overview at the file's position; checkExtension compares the stored
// extension with the sample's.
bool readOverview(SampleData& sample, File& file, const String* extension)
{
    SampleOverviewHeader h;
    if (file.read(&h, sizeof h) != sizeof h)
        return false;
    bool swapped = false;
    // A magic that matches only after swapping marks a file of the other byte order, whose entries
    // must then be swapped too.
    if (h.magic != kOverviewMagic) {
        h.swapBytes();
        swapped = true;
        if (h.magic != kOverviewMagic)
            return false;
    }
    if (h.version != kOverviewVersion && h.version != kOverviewOldVersion)
        return false;
    char stored[9] = {};
    // The old version has no extension field; its entries follow the header directly.
    if (h.version == kOverviewVersion) {
        if (file.read(stored, 8) != 8)
            return false;
        stored[7] = '\0';
    }
    // Without an extension to compare, this test is skipped. An old-version file leaves the stored
    // text empty, so it fails against any real extension and the overview is computed anew.
    if (extension && strcasecmp(stored, extension->c_str()) != 0)
        return false;
    // The file must describe this sample: anything else is rebuilt.
    const std::int32_t columns = columnsFor(sample.frames);
    if (h.bitsPerValue != 16 || h.framesPerColumn != kOverviewFramesPerColumn || h.channels != sample.channels
        || h.columns != columns)
        return false;
    const std::int64_t bytes = static_cast<std::int64_t>(columns) * sample.channels * 4;
    // Checked before allocating, so a truncated file is turned down early. For 44100 stereo
    // frames, 345 columns need 2760 bytes.
    if (file.size() - file.tell() < bytes)
        return false;

    // Up to here the sample's overview is unchanged; from here on a failure no longer leaves the
    // earlier entries in place.
    SampleOverview& o = sample.overview;
    o.entries.clearAll();
    if (bytes > 0) {
        if (o.entries.allocateCount(static_cast<std::uint32_t>(columns * sample.channels)) != 0)
            return false;
        if (file.read(o.entries.data(), static_cast<std::size_t>(bytes)) != static_cast<std::size_t>(bytes)) {
            o.entries.clearAll();
            return false;
        }
        if (swapped) {
            // Each 16-bit value is swapped by itself; swapping whole 4-byte entries would exchange
            // the lowest and highest values.
            auto* p = static_cast<unsigned char*>(o.entries.data());
            for (std::int64_t i = 0; i < bytes; i += 2)
                std::swap(p[i], p[i + 1]);
        }
    }
    o.kind = h.bitsPerValue;
    o.channels = h.channels;
    o.points = h.columns;
    o.rate = h.sampleRate;
    o.framesPerPoint = h.framesPerColumn;
    o.flag = 1;
    return true;
}

} // namespace

bool readSampleOverviewFile(SampleData& sample, const LocationPath& samplePath)
{
    LocationPath side;
    if (!sampleSideFilePath(samplePath, "vov", side) || !currentSideFile(samplePath, side))
        return false;
    DiskFile file;
    if (file.open(side, false, false, false) != kFileOk)
        return false;
    const String ext = fileExtension(samplePath);
    return readOverview(sample, file, &ext);
}

bool readSampleOverviewBlock(SampleData& sample, File& file, std::int64_t offset)
{
    // The block lies inside another file, so there is no side file to compare times with and no
    // extension to check; the tests on header, counts and size still apply.
    return offset >= 0 && file.seek(offset, false) == kFileOk && readOverview(sample, file, nullptr);
}

// The frames should be loaded when this is called, because value16 yields 0 for a channel without
// a buffer and the columns would come out flat.
void updateSampleSideFiles(SampleData& sample)
{
    if (readSampleOverviewFile(sample, sample.path))
        return;
    SampleOverview& o = sample.overview;
    o.framesPerPoint = kOverviewFramesPerColumn;
    o.kind = 16;
    o.entries.clearAll();
    o.channels = std::clamp(sample.channels, 0, 2);
    o.rate = static_cast<float>(sample.targetRate);
    o.points = columnsFor(sample.frames);
    const std::uint32_t n = static_cast<std::uint32_t>(o.points) * static_cast<std::uint32_t>(o.channels);
    // With no frames or no channels nothing is allocated and the loops below do not run. After a
    // failed allocation the point count goes to 0 to agree with the missing entries.
    if (n > 0 && o.entries.allocateCount(n) != 0) {
        o.points = 0;
        return;
    }
    auto* pairs = static_cast<std::int16_t*>(o.entries.data());
    for (std::int32_t c = 0; c < o.points; ++c) {
        const std::int32_t first = c * kOverviewFramesPerColumn;
        // The last column may be short: 300 frames make 3 columns, the last covering frames 256 to
        // 299.
        const std::int32_t last = std::min(first + kOverviewFramesPerColumn - 1, sample.frames - 1);
        for (std::int32_t ch = 0; ch < o.channels; ++ch) {
            // Starting from the opposite extremes makes the first frame set both values.
            std::int16_t lo = 32767, hi = -32768;
            for (std::int32_t i = first; i <= last; ++i) {
                const std::int16_t v = value16(sample, ch, i);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // Channels alternate within a column: in stereo, column 3 of channel 1 is entry 7,
            // held in pairs[14] and pairs[15].
            const std::size_t e = static_cast<std::size_t>(c) * static_cast<std::size_t>(o.channels)
                + static_cast<std::size_t>(ch);
            pairs[2 * e] = lo;
            pairs[2 * e + 1] = hi;
        }
    }
    // The result is ignored because the overview in memory is complete even when the file cannot
    // be written.
    writeSampleOverviewFile(sample, sample.path);
}

bool writeSampleMarkerFile(const SampleData& sample)
{
    const MarkerList& held = sample.periodList();
    LocationPath side;
    std::string native;
    if (!held.isAllocated() || !sampleSideFilePath(sample.path, "vac", side) || !nativeOf(side, native))
        return false;
    // Marker files have a single accepted version, so it fills both version arguments.
    if (!replaceable(native, MarkerFile::kMagic, MarkerFile::kVersion, MarkerFile::kVersion))
        return false;
    // Held positions are engine frames; the file keeps frames of the sample file.
    const double toFile = sample.rateRatio > 0.0 && std::isfinite(sample.rateRatio) ? sample.rateRatio : 1.0;
    std::vector<std::int32_t> pairs;
    pairs.reserve(static_cast<std::size_t>(held.count()) * 2);
    for (std::int32_t i = 0; i < held.count(); ++i) {
        // With a ratio of 2.0, held position 1000 is stored as 2000. A ratio that is zero,
        // negative or not finite counts as 1.0 here and in readSampleMarkerFile, so both
        // directions agree.
        pairs.push_back(scaled(held.position(i), toFile));
        pairs.push_back(held.flags(i));
    }
    // The scaled positions go into a separate list, leaving the sample's own markers in engine
    // frames.
    MarkerList inFile;
    if (!inFile.assign(pairs.data(), held.count(), scaled(held.length(), toFile)))
        return false;
    return writeReplacing(native, [&](File& f) { return MarkerFile::write(inFile, f) == MarkerFile::kOk; });
}

bool readSampleMarkerFile(SampleData& sample)
{
    LocationPath side;
    if (!sampleSideFilePath(sample.path, "vac", side) || !currentSideFile(sample.path, side))
        return false;
    DiskFile file;
    if (file.open(side, false, false, false) != kFileOk)
        return false;
    // Read into a local list first, so a damaged file leaves the sample's markers as they were.
    MarkerList read;
    if (MarkerFile::read(read, file, 0) != MarkerFile::kOk)
        return false;
    const double toHeld
        = sample.rateRatio > 0.0 && std::isfinite(sample.rateRatio) ? 1.0 / sample.rateRatio : 1.0;
    std::vector<std::int32_t> pairs;
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < read.count(); ++i) {
        const std::int32_t p = scaled(read.position(i), toHeld);
        // Markers outside the sample are dropped, but one exactly at the frame count stays: with
        // 300 frames, 300 is kept and 301 is not.
        if (p < 0 || p > sample.frames)
            continue;
        pairs.push_back(p);
        pairs.push_back(read.flags(i));
        ++kept;
    }
    // Rounding, or a file made for a longer sample, could put the length past the last frame, so
    // it is capped.
    const std::int32_t length = std::min(scaled(read.length(), toHeld), sample.frames);
    return sample.periodList().assign(pairs.data(), kept, length);
}

} // namespace zorvik
