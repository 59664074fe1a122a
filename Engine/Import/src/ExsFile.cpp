/*
 * Loads a whole file into memory and splits it into a header, zone, group and sample records and
 * an optional parameter table, in that order. Records are found by scanning for a four-byte
 * signature, each search starting from the record before. The first byte of the data picks the
 * byte order, and records from big-endian data have selected words reversed after copying. Results
 * are 0 for success, 10 for input that cannot be loaded or is empty, and 8 for a missing
 * signature.
 */
#include "Engine/Import/ExsFile.h"

#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Import/ChunkHeader.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zorvik {

namespace {

void swapWord(unsigned char* p)
{
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

template <std::size_t N> void swapWords(ExsRecord<N>& record, std::initializer_list<std::size_t> offsets)
{
    for (std::size_t at : offsets)
        swapWord(record.bytes.data() + at);
}

/// Copies a record from its signature, zero-filled past the data's end.
template <std::size_t N>
void copyRecord(ExsRecord<N>& record, const unsigned char* data, std::size_t size, std::int64_t position)
{
    record.bytes.fill(0);
    const std::size_t at = static_cast<std::size_t>(position);
    // Position must not exceed size, or the unsigned subtraction wraps. With 100 bytes left, a
    // 180-byte record gets those 100 and keeps 80 zeros.
    const std::size_t n = std::min(N, size - at);
    std::memcpy(record.bytes.data(), data + at, n);
}

constexpr unsigned char kKept[]
    = {3, 4, 5, 7, 8, 10, 14, 15, 20, 28, 29, 30, 44, 45, 46, 47, 48, 49, 52, 53, 54, 55, 58, 59, 60, 61, 62,
        63, 64, 70, 71, 72, 73, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 89, 90, 91, 92, 93, 94};
static_assert(sizeof kKept == 51);

} // namespace

template <std::size_t N> std::string ExsRecord<N>::text(std::size_t at, std::size_t maxLength) const
{
    if (at >= N)
        return {};
    // A field without a terminating zero ends at maxLength or at the record's end, whichever comes
    // first.
    const std::size_t limit = std::min(maxLength, N - at);
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + at);
    return std::string(begin, strnlen(begin, limit));
}

// The template body of text() lives in this file, so a new record size needs its own instantiation
// here to link elsewhere.
template struct ExsRecord<108>;
template struct ExsRecord<180>;
template struct ExsRecord<156>;
template struct ExsRecord<420>;

bool ExsParameters::isKept(int id)
{
    return std::find(std::begin(kKept), std::end(kKept), id) != std::end(kKept);
}

void ExsParameters::set(int id, std::int16_t value)
{
    // The identifier is also the index, so this check bounds the write: m_values must reach index
    // 94, the largest kept identifier.
    if (isKept(id))
        m_values[static_cast<std::size_t>(id)] = value;
}

void ExsParameters::read(const unsigned char* identifiers, std::uint32_t count, bool bigEndian)
{
    // All identifiers come first, then the values: with a count of 3, the second value sits at
    // bytes 5 and 6.
    const unsigned char* values = identifiers + count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* v = values + 2 * static_cast<std::size_t>(i);
        // The cast restores the sign: big-endian bytes FF FE join to 65534 and become -2.
        const auto value = static_cast<std::int16_t>(bigEndian ? (v[0] << 8) | v[1] : (v[1] << 8) | v[0]);
        set(identifiers[i], value);
    }
}

std::int64_t ExsFile::findSignature(
    const unsigned char* data, std::size_t size, std::int64_t start, const char* signature)
{
    if (start < 0 || size < 8)
        return -1;
    const auto last = static_cast<std::int64_t>(size) - 4;
    // Starting four bytes on keeps a search from a record's own position from finding that record
    // again. The upper bound keeps the compare inside the data.
    for (std::int64_t p = start + 4; p < last; ++p)
        if (std::memcmp(data + p, signature, 4) == 0)
            return p;
    return -1;
}

int ExsFile::read(const LocationPath& path)
{
    DiskFile file;
    if (file.open(path, false, false, false) != 0)
        return 10;
    const std::int64_t size = file.size();
    if (size < 1 || size > 0x7FFFFFFF)
        return 10;
    MemoryBlock block;
    if (block.allocate(static_cast<std::uint32_t>(size), false) != 0)
        return 10;
    if (file.read(block.data(), static_cast<std::size_t>(size)) != static_cast<std::size_t>(size))
        return 10;
    file.close();
    return parse(static_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(size));
}

int ExsFile::parse(const unsigned char* data, std::size_t size)
{
    zones.clear();
    groups.clear();
    samples.clear();
    hasParameters = false;
    parameters.clear();
    if (data == nullptr || size < 1)
        return 10;

    std::memset(chunkHeader, 0, sizeof chunkHeader);
    std::memcpy(chunkHeader, data, std::min<std::size_t>(size, sizeof chunkHeader));
    bigEndian = data[0] == 0;
    if (bigEndian)
        for (std::size_t at : {4u, 8u, 12u})
            swapWord(chunkHeader + at);
    // The same signature as it lies in the data for each byte order.
    const char* signature = bigEndian ? "SOBT" : "TBOS";

    std::int64_t pos = findSignature(data, size, 0, signature);
    if (pos < 0)
        return 8;
    copyRecord(header, data, size, pos);
    // Offsets count from the signature, and swapping offset 0 makes it read TBOS in either byte
    // order.
    if (bigEndian)
        swapWords(header, {0, 68, 72, 76, 80, 84, 88, 96, 100, 104});

    auto fail = [this] {
        zones.clear();
        groups.clear();
        samples.clear();
        return 8;
    };
    // Each record needs a signature of its own, so a count the file cannot
    // hold ends at the first missing one, long before memory does.
    pos = findSignature(data, size, pos, signature);
    if (pos < 0)
        return fail();
    for (std::int32_t i = 0; i < header.zoneCount(); ++i) {
        ExsZoneRecord& z = zones.emplace_back();
        copyRecord(z, data, size, pos);
        if (bigEndian)
            swapWords(z, {0, 80, 84, 88, 92, 96, 152, 156, 160, 168, 172, 176});
        // Looks ahead so that pos is already at the next record when either this loop or the group
        // loop copies it. Even the last zone must therefore be followed by another signature.
        pos = findSignature(data, size, pos, signature);
        if (pos < 0)
            return fail();
    }
    for (std::int32_t i = 0; i < header.groupCount(); ++i) {
        ExsGroupRecord& g = groups.emplace_back();
        copyRecord(g, data, size, pos);
        if (bigEndian)
            swapWords(g, {0, 124, 128, 132, 136, 144, 148, 152});
        pos = findSignature(data, size, pos, signature);
        if (pos < 0)
            return fail();
    }
    const std::int32_t sampleCount = header.sampleCount();
    for (std::int32_t i = 0; i < sampleCount; ++i) {
        ExsSampleRecord& s = samples.emplace_back();
        copyRecord(s, data, size, pos);
        if (bigEndian)
            swapWords(s, {0, 68, 72, 76, 80, 84, 88, 92, 100, 104, 408, 412, 416});
        pos = findSignature(data, size, pos, signature);
        // The last sample may end the data; pos is then -1, which also skips the parameter step
        // below.
        if (pos < 0 && i + 1 < sampleCount)
            return fail();
    }

    // A parameter chunk without a signature is left out; its count is held
    // to what the rest of the file can hold (one identifier byte and two
    // value bytes per parameter).
    if (header.hasParameters() && pos >= 0) {
        const auto end = static_cast<std::int64_t>(size);
        const std::int64_t room = end - pos - 72;
        // Guards the count read at offset 68 too. Room of exactly zero is accepted and gives an
        // empty table with hasParameters set.
        if (room >= 0) {
            std::uint32_t n = bytes::loadLE32(data + pos + 68);
            if (bigEndian)
                n = bytes::loadBE32(data + pos + 68);
            // With 300 bytes of room, a stored count of 5000 is cut to 100.
            n = static_cast<std::uint32_t>(std::min<std::int64_t>(n, room / 3));
            parameters.read(data + pos + 72, n, bigEndian);
            hasParameters = true;
        }
    }
    return 0;
}

} // namespace zorvik
