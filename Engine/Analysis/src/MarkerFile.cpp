/*
 * Stores a marker list as a block of little-endian 32-bit words and rebuilds it from such a block:
 * magic, version, count and length, then a position and a flags word for each marker. Writing
 * builds the complete block in memory and hands it over in one call. Reading empties the list
 * first, checks the header against the list limit and the file size, and only then loads the block
 * and fills the list.
 */
#include "Engine/Analysis/MarkerFile.h"

#include <cstring>
#include <vector>

namespace zorvik {

namespace {

constexpr std::size_t kHeaderBytes = 16;
// The block is read in steps of this size, so memory follows the bytes that
// are really there, not the count the header claims.
constexpr std::size_t kReadStep = 1u << 16;

std::uint32_t swapWord(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

void putLe(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened to unsigned 32 bits before its shift, since p[3] << 24 on a plain int could
// overflow into the sign bit.
std::uint32_t getLe(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

int MarkerFile::write(const MarkerList& list, File& file)
{
    const std::int32_t count = list.count();
    // Three markers, for example, take 16 + 8 * 3 = 40 bytes.
    const std::size_t bytes = kHeaderBytes + 8u * static_cast<std::size_t>(count);
    std::vector<unsigned char> block;
    try {
        block.resize(bytes);
    } catch (const std::bad_alloc&) {
        return kWriteFailed;
    }
    unsigned char* p = block.data();
    putLe(p, kMagic);
    putLe(p + 4, kVersion);
    putLe(p + 8, static_cast<std::uint32_t>(count));
    putLe(p + 12, static_cast<std::uint32_t>(list.length()));
    for (std::int32_t i = 0; i < count; ++i) {
        putLe(p + 16 + 8 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(list.position(i)));
        putLe(p + 20 + 8 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(list.flags(i)));
    }
    return file.write(block.data(), bytes) == bytes ? kOk : kWriteFailed;
}

int MarkerFile::read(MarkerList& list, File& file, std::int64_t offset)
{
    list.free();
    unsigned char head[24];
    if (offset < 0 || file.seek(offset, false) != kFileOk || file.read(head, sizeof head) != sizeof head)
        return kDamaged;

    bool reversed = false;
    std::uint32_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = getLe(head + 4 * i);
    // The magic doubles as the byte-order test: if it matches only after swapping, the block was
    // stored the other way round. All four words are swapped together, so the checks below see
    // usable values in both cases.
    if (words[0] != kMagic) {
        for (std::uint32_t& w : words)
            w = swapWord(w);
        if (words[0] != kMagic)
            return kDamaged;
        reversed = true;
    }
    if (words[1] != kVersion)
        return kWrongVersion;

    // The count must fit the list and the bytes the file still holds.
    const std::int64_t count = static_cast<std::int32_t>(words[2]);
    // The count was converted to signed, so a word with its top bit set arrives here as a negative
    // number and is refused.
    if (count < 0 || count > MarkerList::kMaxMarkers)
        return kDamaged;
    const std::int64_t total = static_cast<std::int64_t>(kHeaderBytes) + 8 * count;
    const std::int64_t size = file.size();
    if (size > 0 && total > size - offset)
        return kDamaged;

    // The header probe moved the file position. Going back makes the block start with its header,
    // which the marker offsets 16 and 20 below count on.
    if (file.seek(offset, false) != kFileOk)
        return kDamaged;
    std::vector<unsigned char> block;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(total)) {
        const std::size_t step = std::min(kReadStep, static_cast<std::size_t>(total) - have);
        block.resize(have + step);
        const std::size_t got = file.read(block.data() + have, step);
        have += got;
        if (got != step)
            return kDamaged;
    }

    const std::int32_t n = static_cast<std::int32_t>(count);
    if (!list.resize(n, static_cast<std::int32_t>(words[3])))
        return kDamaged;
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint32_t pos = getLe(block.data() + 16 + 8 * static_cast<std::size_t>(i));
        std::uint32_t attr = getLe(block.data() + 20 + 8 * static_cast<std::size_t>(i));
        // Only the header words were swapped above; the block still holds the bytes as stored.
        if (reversed) {
            pos = swapWord(pos);
            attr = swapWord(attr);
        }
        list.setPosition(i, static_cast<std::int32_t>(pos));
        list.setFlags(i, static_cast<std::int32_t>(attr));
    }
    return kOk;
}

} // namespace zorvik
