// Walking the chunks of RIFF and IFF files read from outside. Sizes are read
// unsigned, every step moves forward, and a walk never leaves the bounds it
// is given (the parent chunk, capped by the file's size).
#pragma once

#include "Engine/Base/File.h"
#include "gp/ByteOrder.h"

#include <cstdint>
#include <limits>

namespace zorvik::chunks {

inline std::uint32_t be32(const std::uint8_t* p)
{
    return bytes::loadBE32(p);
}
inline std::uint32_t le32(const std::uint8_t* p)
{
    return bytes::loadLE32(p);
}
inline std::uint16_t be16(const std::uint8_t* p)
{
    return bytes::loadBE16(p);
}
inline std::uint16_t le16(const std::uint8_t* p)
{
    return bytes::loadLE16(p);
}

struct Spot {
    std::uint32_t id = 0;
    std::uint32_t formType = 0;
    std::uint32_t size = 0; // bytes of data as declared
    std::int64_t position = 0; // first data byte
    std::int64_t end = 0; // the declared end, capped by the walk's bounds
};

/// How odd chunk sizes are followed.
enum class Padding {
    None, // the next chunk starts right after the data
    Always, // one pad byte after odd data (IFF)
    Probe, // RIFF: the pad byte is honoured when a chunk id follows it, else none
};

/// The file's size, or the largest position when it is not known.
inline std::int64_t fileLimit(File& file)
{
    const std::int64_t size = file.size();
    return size > 0 ? size : std::numeric_limits<std::int64_t>::max() / 2;
}

/// Finds the form (top-level chunk with a 4-byte form type) id/type walking
/// from `from`. The form's end is its declared end, capped by the file.
bool findForm(File& file, std::int64_t from, std::uint32_t id, std::uint32_t type, bool bigEndian,
    Padding padding, Spot& out);

/// Finds the chunk id among [begin, end).
bool findChunk(File& file, std::int64_t begin, std::int64_t end, std::uint32_t id, bool bigEndian,
    Padding padding, Spot& out);

/// Reads up to count bytes of a chunk's data from its start, never past the
/// chunk's (capped) end; returns the bytes read.
std::size_t readData(File& file, const Spot& chunk, void* buffer, std::size_t count);

} // namespace zorvik::chunks
