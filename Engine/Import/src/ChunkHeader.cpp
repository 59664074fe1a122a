/*
 * Copies up to kChunkHeaderBytes from a position in a memory block into the caller's buffer and
 * returns how many bytes were really there.
 */
#include "Engine/Import/ChunkHeader.h"

#include "Engine/Base/MemoryBlock.h"

#include <cstring>

namespace zorvik {

std::int32_t readChunkHeader(
    unsigned char* buffer, const MemoryBlock& block, std::int64_t position, std::int32_t length)
{
    if (length <= 0 || length > kChunkHeaderBytes)
        length = kChunkHeaderBytes;
    // Clears the full header size whatever the length, so the buffer must hold kChunkHeaderBytes
    // even for a shorter request.
    std::memset(buffer, 0, kChunkHeaderBytes);
    const std::int64_t size = block.data() != nullptr ? static_cast<std::int64_t>(block.size()) : 0;
    if (position < 0 || position >= size)
        return 0;
    const std::int64_t available = size - position;
    const std::int32_t n = available < length ? static_cast<std::int32_t>(available) : length;
    std::memcpy(
        buffer, static_cast<const unsigned char*>(block.data()) + position, static_cast<std::size_t>(n));
    return n;
}

} // namespace zorvik
