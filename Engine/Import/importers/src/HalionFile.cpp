// Reading HALion program files into records.
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Import/importers/Halion.h"

#include <algorithm>
#include <cstring>

namespace zorvik {

namespace {

// Loads a chunked big-endian program image and breaks it into a name, sixteen voice words and a
// list of samples. read() fetches the whole file and hands it to parse(), which checks the
// four-letter marks and then steps from record to record by their stored lengths, while
// readSample() turns a HaSm record into a HalionSample. Strings are decoded at once, but the
// numeric fields stay as raw bytes in the sample's block. The accessors decode those on demand at
// fixed byte offsets, which callers must keep inside the block.
constexpr std::uint32_t code(const char (&c)[5])
{
    return (std::uint32_t{static_cast<unsigned char>(c[0])} << 24)
        | (std::uint32_t{static_cast<unsigned char>(c[1])} << 16)
        | (std::uint32_t{static_cast<unsigned char>(c[2])} << 8)
        | std::uint32_t{static_cast<unsigned char>(c[3])};
}

// Folds bytes in from the most significant end, so 00 00 01 02 gives 258. A width above 8 would
// push the leading bytes out of the result.
std::uint64_t bigEndian(const unsigned char* p, std::size_t width)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

/// A big-endian word of the image, zero past its end.
std::uint32_t word(const unsigned char* data, std::size_t size, std::size_t at)
{
    unsigned char b[4] = {};
    // A word cut off after the two bytes 12 34 reads as 0x12340000, so callers need no bounds
    // check of their own.
    for (std::size_t i = 0; i < 4 && at + i < size; ++i)
        b[i] = data[at + i];
    return static_cast<std::uint32_t>(bigEndian(b, 4));
}

/// The text from `at` to its NUL; nullopt when the data ends first. `end`
/// is the position after the NUL.
std::optional<std::string> text(const unsigned char* data, std::size_t size, std::size_t at, std::size_t& end)
{
    if (at >= size)
        return std::nullopt;
    const void* nul = std::memchr(data + at, 0, size - at);
    if (nul == nullptr)
        return std::nullopt;
    end = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) + 1;
    return std::string(reinterpret_cast<const char*>(data + at), end - 1 - at);
}

/// One sample record at p.
HalionSample readSample(const unsigned char* data, std::size_t size, std::size_t p)
{
    HalionSample s;
    // The strings start 16 bytes into the record, or 70 bytes later when the byte found there is
    // 0xE1 or higher. A start past the end is left for text() to reject.
    std::size_t t = std::min(size, p + 16);
    if (t < size && data[t] >= 0xE1)
        t += 70;
    std::size_t end = 0;
    s.path = text(data, size, t, end);
    if (!s.path)
        return s;
    // `end` can be both start and result because text() takes the start by value.
    s.second = text(data, size, end, end);
    // Without its second string the sample gives up the first too, so an empty path is the one
    // sign of an unreadable record.
    if (!s.second) {
        s.path.reset();
        return s;
    }
    if (end < size)
        std::memcpy(s.block.data(), data + end, std::min(HalionSample::kBlockBytes, size - end));
    return s;
}

} // namespace

double HalionSample::f64(std::size_t offset) const
{
    // The integer is assembled first and its bits copied over, which makes the result independent
    // of the host's byte order and of alignment in the block.
    const std::uint64_t bits = bigEndian(block.data() + offset, 8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float HalionSample::f32(std::size_t offset) const
{
    const auto bits = static_cast<std::uint32_t>(bigEndian(block.data() + offset, 4));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::int32_t HalionSample::i32(std::size_t offset) const
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(block.data() + offset, 4)));
}

HalionEnvelope HalionSample::envelope(std::size_t offset) const
{
    HalionEnvelope e;
    e.points = i32(offset + 4);
    // Times and levels alternate as doubles, 16 bytes per point: point 2 has its time at offset +
    // 48 and its level at offset + 56.
    for (std::size_t k = 0; k < 7; ++k) {
        e.time[k] = f64(offset + 16 + 16 * k);
        e.level[k] = f64(offset + 24 + 16 * k);
    }
    e.sustainPoint = i32(offset + 144);
    return e;
}

HalionModSlot HalionSample::modSlot(int j) const
{
    // The twelve slots lie in two runs of six, 12 bytes apart: slot 5 is at 572, slot 6 at 960.
    const std::size_t at
        = j < 6 ? 512 + 12 * static_cast<std::size_t>(j) : 960 + 12 * static_cast<std::size_t>(j - 6);
    return {i32(at), i32(at + 4), i32(at + 8)};
}

float HalionSample::amount(int a) const
{
    if (a >= 22 && a <= 25)
        return f32(732 + 4 * static_cast<std::size_t>(a - 22));
    if (a >= 26 && a <= 33)
        return f32(928 + 4 * static_cast<std::size_t>(a - 26));
    // An index outside both runs yields 0.5, the neutral value that matrix() skips.
    return 0.5f;
}

int HalionProgram::read(const LocationPath& path)
{
    DiskFile file;
    if (file.open(path, false, false, false) != 0)
        return kUnreadable;
    const std::int64_t size = file.size();
    if (size < 1 || size > 0x7FFFFFFF)
        return kUnreadable;
    MemoryBlock block;
    if (block.allocate(static_cast<std::uint32_t>(size), false) != 0)
        return kUnreadable;
    // A short read counts as a failure. Up to here the program still holds its earlier contents,
    // since only parse() resets it.
    if (file.read(block.data(), static_cast<std::size_t>(size)) != static_cast<std::size_t>(size))
        return kUnreadable;
    file.close();
    return parse(static_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(size));
}

int HalionProgram::parse(const unsigned char* data, std::size_t size)
{
    *this = HalionProgram();
    if (data == nullptr || size < 1)
        return kUnreadable;
    if (word(data, size, 0) != code("CcnK") || word(data, size, 8) != code("FPCh")
        || word(data, size, 16) != code("VsSr"))
        return kNotHalion;
    if (word(data, size, 60) != code("HaPa"))
        return kNotHalion;
    for (std::size_t v = 0; v < 16; ++v)
        voices[v] = word(data, size, 60 + 304 + 4 * v);
    {
        // The extra byte stays zero, so a name that fills all 880 bytes is still terminated.
        char n[881] = {};
        for (std::size_t i = 0; i < 880 && 60 + 368 + i < size; ++i)
            n[i] = static_cast<char>(data[60 + 368 + i]);
        name = n;
    }

    // The walk: sample records after the program record, further program
    // records each with their own; all samples go to this one program.
    std::uint64_t position = 68 + std::uint64_t{word(data, size, 64)};
    std::uint32_t count = word(data, size, 60 + 16);
    for (;;) {
        if (position + 4 > size)
            break; // fewer than four bytes left: what was found stays
        const std::uint32_t id = word(data, size, static_cast<std::size_t>(position));
        if (id == code("HaPa")) {
            count = word(data, size, static_cast<std::size_t>(position) + 16);
            position += 8 + std::uint64_t{word(data, size, static_cast<std::size_t>(position) + 4)};
        } else if (id != code("HaSm")) {
            break;
        }
        for (std::uint32_t i = 0; i < count;) {
            if (position + 4 > size)
                return kRead;
            const auto p = static_cast<std::size_t>(position);
            const std::uint32_t recordId = word(data, size, p);
            // The step comes before the id test, so skipped records move the walk on too. It is at
            // least 8 bytes even for a stored length of 0, which ends the loop whatever count the
            // file claims.
            position += 8 + std::uint64_t{word(data, size, p + 4)};
            if (recordId != code("HaSm"))
                continue; // another record between samples: skipped, not counted
            samples.push_back(readSample(data, size, p));
            ++i;
        }
        if (id != code("HaPa") || position >= size)
            break;
    }
    return kRead;
}

} // namespace zorvik
