/*
 * Searches a file for a chunk by hopping from header to header, and reads the data of what was
 * found. findForm steps over top-level chunks until both id and form type match; the Spot it fills
 * bounds the later findChunk calls, whose Spot in turn bounds readData. Each search seeks for
 * itself, so callers need not keep the file position between calls.
 */
#include "ChunkWalk.h"

#include <algorithm>
#include <cctype>

namespace zorvik::chunks {

namespace {

bool isIdChar(std::uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

// Tells whether four plausible id characters stand at a position that still has room for an 8-byte
// header. It moves the file position, which findChunk tolerates because it seeks again at the top
// of its loop.
bool chunkIdAt(File& file, std::int64_t at, std::int64_t end)
{
    if (at + 8 > end || file.seek(at, false) != 0)
        return false;
    std::uint8_t id[4];
    if (file.read(id, 4) != 4)
        return false;
    return isIdChar(id[0]) && isIdChar(id[1]) && isIdChar(id[2]) && isIdChar(id[3]);
}

} // namespace

bool findForm(File& file, std::int64_t from, std::uint32_t id, std::uint32_t type, bool bigEndian,
    Padding padding, Spot& out)
{
    const std::int64_t limit = fileLimit(file);
    std::int64_t at = from;
    while (at >= 0 && at + 12 <= limit) {
        if (file.seek(at, false) != 0)
            return false;
        std::uint8_t head[12];
        if (file.read(head, 12) != 12)
            return false;
        // Ids are loaded big-endian whatever bigEndian says; the flag governs the size field
        // alone.
        const std::uint32_t cid = be32(head);
        const std::uint32_t size = bigEndian ? be32(head + 4) : le32(head + 4);
        const std::uint32_t ctype = be32(head + 8);
        if (cid == id && ctype == type) {
            out.id = cid;
            out.formType = ctype;
            out.size = size;
            out.position = at + 12;
            // A form whose size was never filled in (0 or less than its type)
            // runs to the end of the file.
            const std::int64_t declared = size >= 4 ? at + 8 + std::int64_t(size) : limit;
            out.end = std::min(declared, limit);
            return true;
        }
        std::int64_t next = at + 8 + std::int64_t(size);
        if ((size & 1) && padding == Padding::Always)
            ++next;
        if (next <= at)
            return false;
        at = next;
    }
    return false;
}

bool findChunk(File& file, std::int64_t begin, std::int64_t end, std::uint32_t id, bool bigEndian,
    Padding padding, Spot& out)
{
    end = std::min(end, fileLimit(file));
    std::int64_t at = begin;
    while (at >= 0 && at + 8 <= end) {
        if (file.seek(at, false) != 0)
            return false;
        std::uint8_t head[8];
        if (file.read(head, 8) != 8)
            return false;
        const std::uint32_t cid = be32(head);
        const std::uint32_t size = bigEndian ? be32(head + 4) : le32(head + 4);
        if (cid == id) {
            out.id = cid;
            out.formType = 0;
            out.size = size;
            out.position = at + 8;
            out.end = std::min(at + 8 + std::int64_t(size), end);
            file.seek(out.position, false);
            return true;
        }
        std::int64_t next = at + 8 + std::int64_t(size);
        if (size & 1) {
            // With a header at 0 and a size of 5 the data ends at 13, so Probe looks for an id at
            // 14 and steps there if it finds one, else goes on at 13.
            if (padding == Padding::Always || (padding == Padding::Probe && chunkIdAt(file, next + 1, end)))
                ++next;
        }
        at = next;
    }
    // Files of writers that never padded odd chunks: when the walk that
    // honours pad bytes found nothing, walk again taking sizes literally.
    if (padding == Padding::Probe)
        return findChunk(file, begin, end, id, bigEndian, Padding::None, out);
    return false;
}

std::size_t readData(File& file, const Spot& chunk, void* buffer, std::size_t count)
{
    const std::int64_t room = chunk.end - chunk.position;
    if (room <= 0)
        return 0;
    // Clamping to the room left means a short count, not a failure, tells the caller that the
    // chunk was cut off.
    if (static_cast<std::int64_t>(count) > room)
        count = static_cast<std::size_t>(room);
    if (file.seek(chunk.position, false) != 0)
        return 0;
    return file.read(buffer, count);
}

} // namespace zorvik::chunks
