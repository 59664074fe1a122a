// Reading SampleCell chunk files into records.
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Import/importers/SampleCell.h"

#include <algorithm>
#include <cstring>

namespace zorvik {

namespace {

// The array reference accepts only literals of four characters plus the terminator. The first
// character lands in the top byte, so "FORM" becomes 0x464F524D on any host; the unsigned casts
// stop characters above 127 from spreading their sign.
constexpr std::uint32_t code(const char (&c)[5])
{
    return (std::uint32_t{static_cast<unsigned char>(c[0])} << 24)
        | (std::uint32_t{static_cast<unsigned char>(c[1])} << 16)
        | (std::uint32_t{static_cast<unsigned char>(c[2])} << 8)
        | std::uint32_t{static_cast<unsigned char>(c[3])};
}

constexpr std::uint32_t kForm = code("FORM");
constexpr std::uint32_t kRiff = code("RIFF");

std::uint32_t swap32(std::uint32_t v)
{
    // 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

/// The file image with reads that are cut at its end and zero-filled.
class Image {
public:
    // The bytes are borrowed and must outlive the image. Numbers and ids have separate flags
    // because a file may store them in different byte orders.
    Image(const unsigned char* data, std::size_t size, bool bigNumbers, bool bigIds)
        : m_data(data)
        , m_size(size)
        , m_bigNumbers(bigNumbers)
        , m_bigIds(bigIds)
    {
    }
    std::size_t size() const { return m_size; }
    // The numeric reads all come down to this test, so a value that runs over the end of the file
    // gets zeros for its lost bytes. Building values byte by byte also allows fields at odd or
    // unaligned offsets.
    std::uint8_t byte(std::size_t at) const { return at < m_size ? m_data[at] : 0; }
    std::uint32_t u32(std::size_t at) const { return word32(at, m_bigNumbers); }
    std::uint16_t u16(std::size_t at) const
    {
        const auto a = byte(at);
        const auto b = byte(at + 1);
        // The bytes 12 34 (hex) give 0x1234 in big-endian order and 0x3412 otherwise.
        return static_cast<std::uint16_t>(m_bigNumbers ? (a << 8) | b : (b << 8) | a);
    }
    std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    /// A chunk id or file type as a four-character code.
    std::uint32_t id(std::size_t at) const { return word32(at, m_bigIds); }
    // Unlike the numbers, text isn't zero-filled: it simply comes out shorter at the end of the
    // file.
    std::string text(std::size_t at, std::size_t length) const
    {
        std::string s;
        for (std::size_t i = 0; i < length && at + i < m_size; ++i)
            s.push_back(static_cast<char>(m_data[at + i]));
        return s;
    }

private:
    std::uint32_t word32(std::size_t at, bool big) const
    {
        const std::uint32_t v = std::uint32_t{byte(at)} | std::uint32_t{byte(at + 1)} << 8
            | std::uint32_t{byte(at + 2)} << 16 | std::uint32_t{byte(at + 3)} << 24;
        return big ? swap32(v) : v;
    }

    const unsigned char* m_data;
    std::size_t m_size;
    bool m_bigNumbers;
    bool m_bigIds;
};

// Keeps the two kinds apart: a bank read as an instrument, or the reverse, fails to match and ends
// as kNotThisKind.
bool acceptedType(std::uint32_t type, SampleCellFile::Kind kind)
{
    if (kind == SampleCellFile::kBank)
        return type == code("MixD");
    return type == code("SCin") || type == code("SCsd") || type == code("SCsi") || type == code("SCss");
}

/// Records of a list with a stride: those that start inside the chunk, at
/// most as many as the chunk could hold back to back.
template <typename Read>
void readStrided(std::size_t start, std::uint32_t count, std::uint32_t stride, std::size_t recordSize,
    std::size_t chunkEnd, Read read)
{
    // Without this the unsigned subtraction below would wrap round for a list that starts behind
    // its chunk.
    if (start >= chunkEnd)
        return;
    // Rounded up, so a last record that is cut short still counts: 200 bytes of 68-byte records
    // give 3. This also bounds a huge count and a stride of 0, which would read the same record at
    // most 3 times.
    const std::size_t room = (chunkEnd - start + recordSize - 1) / recordSize;
    const std::size_t n = std::min<std::size_t>(count, room);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = start + i * static_cast<std::size_t>(stride);
        // A stride wider than the record reaches the end sooner: with 200 bytes and a stride of
        // 100, the records at 0 and 100 are read and the loop stops at 200.
        if (at >= chunkEnd)
            break;
        read(at);
    }
}

} // namespace

int SampleCellFile::read(const LocationPath& path, Kind kind)
{
    DiskFile file;
    if (file.open(path, false, false, false) != 0)
        return kUnreadable;
    const std::int64_t size = file.size();
    // The upper limit keeps the size within the 32 bits that the allocation takes.
    if (size < 1 || size > 0x7FFFFFFF)
        return kUnreadable;
    MemoryBlock block;
    if (block.allocate(static_cast<std::uint32_t>(size), false) != 0)
        return kUnreadable;
    // A short read is a failure here, so parse never sees a partly filled block.
    if (file.read(block.data(), static_cast<std::size_t>(size)) != static_cast<std::size_t>(size))
        return kUnreadable;
    file.close();
    // The records hold copies of their texts, so the block may go when this function returns.
    return parse(static_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(size), kind);
}

// Works in two stages: the first twelve bytes settle the kind and the byte orders, then a walk
// over the chunks fills the lists. A repeated chunk clears its list first, so the last one counts.
// Chunks that are unknown or belong to the other kind are stepped over.
int SampleCellFile::parse(const unsigned char* data, std::size_t size, Kind kind)
{
    *this = SampleCellFile();
    if (data == nullptr || size < 1)
        return kUnreadable;

    // The header decides the byte order of numbers and of chunk ids.
    struct Form {
        bool swapped; ///< the header words read byte-reversed
        std::uint32_t id;
        bool bigNumbers, bigIds;
    };
    // Each row pairs a way of reading the header with the byte orders it implies. A file that
    // starts with the plain letters FORM matches the second row, with both big-endian; plain RIFF
    // matches the third, with little-endian numbers. The other two rows are for ids stored
    // backwards.
    static constexpr Form kForms[] = {
        {false, kForm, false, false},
        {true, kForm, true, true},
        {true, kRiff, false, true},
        {false, kRiff, true, false},
    };
    bool matched = false;
    for (const Form& f : kForms) {
        const Image probe(data, size, false, f.swapped);
        // The type must fit in the same byte order as the id. In a file shorter than twelve bytes
        // the type is filled up with zeros and matches nothing.
        if (probe.id(0) == f.id && acceptedType(probe.id(8), kind)) {
            bigEndianNumbers = f.bigNumbers;
            bigEndianIds = f.bigIds;
            matched = true;
            break;
        }
    }
    if (!matched)
        return kNotThisKind;

    const Image in(data, size, bigEndianNumbers, bigEndianIds);
    std::size_t pos = 12;
    while (pos < size) {
        const std::uint32_t id = in.id(pos);
        const auto chunkSize = static_cast<std::int64_t>(in.i32(pos + 4));
        // Computed in 64 bits because the size is signed and may be negative or huge. A chunk at
        // 12 with size 20 leads to 40: eight bytes of header plus the data.
        const std::int64_t next = static_cast<std::int64_t>(pos) + 8 + chunkSize;
        // Records and texts end where the chunk (or the file) ends.
        const std::size_t chunkEnd = next <= static_cast<std::int64_t>(pos)
            ? size
            : static_cast<std::size_t>(std::min<std::int64_t>(next, static_cast<std::int64_t>(size)));

        if (id == code("FILA")) {
            // Every list is dropped; only the byte order and the flag stay.
            const bool numbers = bigEndianNumbers;
            const bool ids = bigEndianIds;
            *this = SampleCellFile();
            bigEndianNumbers = numbers;
            bigEndianIds = ids;
            // Lets the caller tell this case from an ordinary mismatch, as both return
            // kNotThisKind.
            filaSeen = true;
            return kNotThisKind;
        }
        if (id == code("FPTH")) {
            hasFpth = true;
            paths.clear();
            const std::uint32_t count = in.u32(pos + 8);
            std::size_t at = pos + 12;
            for (std::uint32_t i = 0; i < count && at < chunkEnd; ++i) {
                const std::uint32_t length = in.u32(at);
                at += 4;
                // The length field itself may have crossed the end of the chunk, so the remaining
                // room is tested before subtracting.
                const std::size_t available = at < chunkEnd ? chunkEnd - at : 0;
                paths.push_back(in.text(at, std::min<std::size_t>({length, kMaxPathLength, available})));
                // Advances by the stored length, not by the shortened text, so the next path is
                // found even after one longer than kMaxPathLength. A length that leaves the chunk
                // ends the loop.
                at += length;
            }
        } else if (id == code("FILP")) {
            hasFilp = true;
            files.clear();
            // Count and stride lead the chunk data and the records follow at offset 8. In each
            // record the name is a length byte at 32 with its text from 33; the type at 64 follows
            // the id byte order, not that of the numbers.
            readStrided(pos + 16, in.u32(pos + 8), in.u32(pos + 12), 68, chunkEnd, [&](std::size_t at) {
                FileRef f;
                const std::size_t length = std::min<std::size_t>(in.byte(at + 32), kMaxNameLength);
                f.name = in.text(at + 33, length);
                f.type = in.id(at + 64);
                files.push_back(std::move(f));
            });
        } else if (kind == kInstrument && id == code("KeyS")) {
            samples.clear();
            // Here the records start 12 bytes into the data, not 8 as in FILP.
            readStrided(pos + 20, in.u32(pos + 8), in.u32(pos + 12), 64, chunkEnd, [&](std::size_t at) {
                KeySample s;
                s.fileIndex = in.u32(at);
                s.start = in.u32(at + 10);
                s.end = in.u32(at + 14);
                s.loop1 = in.u16(at + 56);
                s.loop2 = in.u16(at + 60);
                samples.push_back(s);
            });
        } else if (kind == kInstrument && id == code("KeyP")) {
            ranges.clear();
            const std::uint16_t count = in.u16(pos + 8);
            std::size_t at = pos + 14;
            // Ranges vary in length, so readStrided doesn't fit: each has 6 bytes of header and 18
            // per layer. With two layers the first range takes 42 bytes, from pos + 14 to pos +
            // 56. If the chunk ends among the layers, the range is kept with those already read.
            for (std::uint16_t r = 0; r < count && at < chunkEnd; ++r) {
                KeyRange range;
                range.highKey = in.u16(at);
                const std::uint16_t layers = in.u16(at + 4);
                at += 6;
                for (std::uint16_t l = 0; l < layers && at < chunkEnd; ++l, at += 18) {
                    Layer layer;
                    layer.first = in.i32(at);
                    layer.second = in.i32(at + 4);
                    layer.velocity = in.i16(at + 8);
                    layer.level = in.i16(at + 10);
                    layer.reverse = in.u16(at + 12);
                    layer.rootKey = in.i16(at + 16);
                    range.layers.push_back(layer);
                }
                ranges.push_back(std::move(range));
            }
        } else if (kind == kInstrument && id == code("GenP")) {
            hasGenP = true;
            for (int i = 0; i < 30; ++i)
                general[i] = in.i16(pos + 8 + 2 * static_cast<std::size_t>(i));
        } else if (kind == kInstrument && id == code("EnvP")) {
            envelopes.clear();
            // In this chunk and the LFOP and ModP ones, count and stride are 16-bit values, so the
            // records start 4 bytes into the data.
            readStrided(pos + 12, in.u16(pos + 8), in.u16(pos + 10), 16, chunkEnd, [&](std::size_t at) {
                envelopes.push_back(
                    {in.i16(at), in.i16(at + 2), in.i16(at + 4), in.i16(at + 8), in.i16(at + 14)});
            });
        } else if (kind == kInstrument && id == code("LFOP")) {
            lfos.clear();
            readStrided(pos + 12, in.u16(pos + 8), in.u16(pos + 10), 8, chunkEnd, [&](std::size_t at) {
                lfos.push_back({in.i16(at), in.i16(at + 2), in.i16(at + 6)});
            });
        } else if (kind == kInstrument && id == code("ModP")) {
            modulations.clear();
            readStrided(pos + 12, in.u16(pos + 8), in.u16(pos + 10), 8, chunkEnd, [&](std::size_t at) {
                modulations.push_back({in.i16(at + 2), in.i16(at + 4), in.i16(at + 6)});
            });
        } else if (kind == kBank && id == code("InsP")) {
            entries.clear();
            // Back to 32-bit count and stride, as in FILP.
            readStrided(pos + 16, in.u32(pos + 8), in.u32(pos + 12), 18, chunkEnd, [&](std::size_t at) {
                entries.push_back({in.i16(at), in.i16(at + 2), in.i16(at + 6), in.i16(at + 8),
                    in.i16(at + 10), in.i16(at + 12)});
            });
        }
        // "Ramp" and "TrkP" records are never used; "LIST" is skipped whole.
        if (next <= static_cast<std::int64_t>(pos))
            break; // a size that does not move the walk forward ends it
        // The position grows on every round, so the walk ends even on damaged sizes.
        pos = static_cast<std::size_t>(next);
    }
    // Reaching the end is enough for success; lists whose chunks were absent are empty, and
    // callers must allow for that.
    return kRead;
}

// FILP wins over FPTH whenever its chunk was present: an index past the list or an empty name then
// gives an empty path, without a look at the FPTH paths. Only FILP names are placed in folder;
// FPTH texts are parsed on their own.
LocationPath SampleCellFile::referencePath(std::size_t k, const LocationPath& folder) const
{
    LocationPath path;
    if (hasFilp) {
        if (k < files.size() && !files[k].name.empty()) {
            path = folder;
            path.openFileAsFolder();
            path.appendItem(LocationItem(LocationItem::kFile, String(files[k].name.c_str())));
        }
    } else if (hasFpth) {
        if (k < paths.size())
            path.parse(paths[k].c_str(), paths[k].size(), 0);
    }
    return path;
}

} // namespace zorvik
