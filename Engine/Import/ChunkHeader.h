// The bounded copy of a 16-byte chunk header out of a file held in memory,
// shared by the readers of chunked instrument formats.
#pragma once

#include <cstdint>

namespace zorvik {

class MemoryBlock;

constexpr std::int32_t kChunkHeaderBytes = 16;

/// Clears the 16 bytes of `buffer`, then copies up to `length` bytes (0 means
/// 16) of the block's data from `position`, cut at the block's end. The count
/// copied: below 16 when the header runs past the end (the rest stays 0), 0
/// for a position at, after or before the data.
std::int32_t readChunkHeader(
    unsigned char* buffer, const MemoryBlock& block, std::int64_t position, std::int32_t length = 0);

} // namespace zorvik
