// Partitions, volumes and directories of AKAI media, and the block reader.
#include "dsp/akai/src/AkaiLibrary.h"

#include <algorithm>
#include <cstring>

namespace akai {

namespace {

constexpr size_t kPartitionTableBlock = 2;
constexpr size_t kPartitionTableOffset = 1280;
// With at most 63 sizes of two bytes behind the two leading bytes, the last one ends at byte 127
// of the 128-byte table, so clamping to this count keeps the partition loop inside its copy.
constexpr uint32_t kMaxPartitions = 63;
constexpr size_t kVolumeTableOffset = 202;
constexpr size_t kVolumeEntrySize = 16;
constexpr size_t kMaxVolumes = 128;
constexpr size_t kDirectoryEntrySize = 24;
constexpr uint32_t kBlocksPerPiece = 6;

// Directory type of a type letter: 0..3 for programs and samples, -1 for the other
// known letters (passed over), -2 for an unknown byte (ends the directory).
int classifyType(uint8_t letter)
{
    static const char kLetters[] = "aobcydpsqtx";
    const bool s3000 = (letter & 0x80) != 0;
    const char c = char(letter & 0x7F);
    // The test for 0 is needed because strchr also finds the string's terminator, so a zero byte
    // would otherwise pass as a known letter.
    if (c == 0 || !std::strchr(kLetters, c))
        return -2;
    // The high bit selects the odd variant: 0x70 ('p') gives 0 and 0xF0 gives 1, while 0x73 ('s')
    // gives 2 and 0xF3 gives 3.
    if (c == 'p')
        return s3000 ? 1 : 0;
    if (c == 's')
        return s3000 ? 3 : 2;
    return -1;
}

} // namespace

// Converts in place and writes a terminator after the last kept character, so the buffer needs
// count + 1 bytes. A code above 40 stays as it is and makes the result false, but the rest is
// still converted.
bool convertAkaiText(char* bytes, size_t count)
{
    bool valid = true;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (b <= 9)
            bytes[i] = char('0' + b);
        else if (b == 10)
            bytes[i] = ' ';
        else if (b <= 36)
            bytes[i] = char('A' + (b - 11));
        else if (b == 37)
            bytes[i] = '#';
        else if (b == 38)
            bytes[i] = '+';
        else if (b == 39)
            bytes[i] = '-';
        else if (b == 40)
            bytes[i] = '.';
        else
            valid = false;
    }
    // Trailing blanks are padding and are cut off, so a name of blanks only becomes the empty
    // string.
    size_t length = count;
    while (length > 0 && bytes[length - 1] == ' ')
        --length;
    bytes[length] = '\0';
    return valid;
}

// There is one block buffer, and each call overwrites it. Whoever parses block() must finish, or
// copy what is needed, before the next readBlock.
bool TAkaiBlockReader::readBlock(uint64_t block)
{
    block_.fill(0);
    return disk_.read(block_.data(), kBlockSize, block * kBlockSize);
}

bool TAkaiBlockReader::allocateRun(uint32_t count)
{
    // Never more than the medium holds, when its size is known.
    const uint64_t medium = disk_.mediumBytes();
    if (medium != 0 && uint64_t(count) * kBlockSize > medium)
        return false;
    try {
        // The new zeroed vector is built before the swap, so a failed allocation leaves the old
        // run_ untouched; after the swap the temporary frees the old storage.
        std::vector<uint8_t>(size_t(count) * kBlockSize, 0).swap(run_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool TAkaiBlockReader::readRun(uint64_t first, uint32_t count)
{
    if (!allocateRun(count))
        return false;
    uint32_t done = 0;
    while (done < count) {
        // Pieces are six blocks until fewer remain: 13 blocks are read as 6, 6 and 1.
        const uint32_t piece = count - done > 5 ? kBlocksPerPiece : count - done;
        if (!disk_.read(run_.data() + size_t(done) * kBlockSize, uint64_t(piece) * kBlockSize,
                (first + done) * kBlockSize))
            return false;
        done += piece;
    }
    return true;
}

// Collects count blocks one at a time into run_, stepping over blocks that belong to other files.
// With the partition at 100, a four-block file at 10 and a three-block file at 12, it reads 110
// and 111, finds that 112 starts a file, and goes on with 115 and 116.
bool TAkaiBlockReader::readChain(
    const AkaiList<TAkaiFileEntry>& files, uint64_t first, uint32_t count, uint64_t partitionStart)
{
    if (!allocateRun(count))
        return false;
    if (count == 0)
        return true;
    // Blocks (relative to the partition) covered by the files of the volume, in start order.
    struct Range {
        uint32_t first;
        uint32_t end;
    };
    std::vector<Range> ranges;
    for (const auto& f : files) {
        // Sizes round up to whole blocks. An empty file covers nothing and gets no range, although
        // startsFile still recognises its first block.
        const uint32_t blocks = (f->size + kBlockSize - 1) / kBlockSize;
        if (blocks != 0)
            ranges.push_back({f->firstBlock, uint32_t(f->firstBlock) + blocks});
    }
    // Sorting by start is what makes a single pass enough: once a range begins beyond the current
    // block, the later ones do too.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    auto startsFile = [&](uint64_t relative) {
        return std::any_of(
            files.begin(), files.end(), [&](const auto& f) { return f->firstBlock == relative; });
    };
    // The first block at or after relative that no file covers. Each step moves past the
    // end of a covering file, so this ends after at most one pass over the ranges.
    auto firstUncovered = [&](uint64_t relative) {
        for (const Range& r : ranges)
            if (r.first <= relative && relative < r.end)
                relative = r.end;
        return relative;
    };

    uint64_t b = first;
    for (uint32_t copied = 0;;) {
        if (!readBlock(b))
            return false;
        std::memcpy(run_.data() + size_t(copied) * kBlockSize, block_.data(), kBlockSize);
        // Leaving here, before the next block is worked out, means that nothing past the last
        // wanted block is looked up or read.
        if (++copied == count)
            return true;
        ++b;
        // The first comparison keeps the unsigned subtraction from wrapping when the block lies
        // before the partition.
        if (b >= partitionStart && startsFile(b - partitionStart))
            b = partitionStart + firstUncovered(b - partitionStart);
    }
}

// Appends to the list without clearing it. An entry with a zero word at byte 22, an unknown type
// or an undecodable name ends the parse, and the entries before it are kept.
void parseVolumeDirectory(const uint8_t* block, AkaiList<TAkaiFileEntry>& files)
{
    for (size_t i = 0; i < kBlockSize / kDirectoryEntrySize; ++i) {
        const uint8_t* e = block + i * kDirectoryEntrySize;
        if (le16(e + 22) == 0)
            break;
        const int type = classifyType(e[16]);
        if (type == -2)
            break;
        if (type == -1)
            continue;
        auto entry = std::make_unique<TAkaiFileEntry>();
        // The twelve name bytes are followed by the terminator that convertAkaiText writes, so the
        // field must hold at least 13.
        std::memcpy(entry->name, e, 12);
        if (!convertAkaiText(entry->name, 12))
            break;
        entry->type = type;
        entry->size = zorvik::bytes::loadLE24(e + 17);
        entry->firstBlock = le16(e + 20);
        files.append(std::move(entry));
    }
}

bool TAkaiVolume::readDirectory()
{
    files_.clear();
    if (!reader || !reader->readBlock(partitionStart + start))
        return false;
    parseVolumeDirectory(reader->block().data(), files_);
    return true;
}

// Reads the directory on first use. A failed read and an empty directory both look like an empty
// list, and either is tried again on the next call.
const AkaiList<TAkaiFileEntry>& TAkaiVolume::files()
{
    if (files_.empty())
        readDirectory();
    return files_;
}

bool TAkaiPartition::readVolumes(TAkaiBlockReader& reader)
{
    volumes.clear();
    if (!reader.readBlock(firstBlock))
        return false;
    // This points into the reader's shared block, so the loop below must not read another one.
    const uint8_t* table = reader.block().data() + kVolumeTableOffset;
    for (size_t i = 0; i < kMaxVolumes; ++i) {
        const uint8_t* e = table + i * kVolumeEntrySize;
        if (le16(e + 12) == 0)
            break;
        auto volume = std::make_unique<TAkaiVolume>();
        std::memcpy(volume->name, e, 12);
        // An undecodable volume name discards the whole list, unlike a bad file name, which only
        // ends its directory.
        if (!convertAkaiText(volume->name, 12)) {
            volumes.clear();
            return false;
        }
        volume->start = le16(e + 14);
        volumes.append(std::move(volume));
    }
    // The volumes borrow the reader for their later directory reads, so it must outlive them.
    for (const auto& v : volumes) {
        v->partitionStart = firstBlock;
        v->reader = &reader;
    }
    return true;
}

bool TAkaiLibrary::readPartitionTable()
{
    partitions.clear();
    if (!reader.readBlock(kPartitionTableBlock))
        return false;
    uint8_t table[128];
    // The table is copied out because the loop below calls readBlock again and overwrites the
    // shared buffer.
    std::memcpy(table, reader.block().data() + kPartitionTableOffset, sizeof table);
    const uint32_t count = std::min<uint32_t>(table[0], kMaxPartitions);
    // The running start is a 32-bit block number: media past 65,535 blocks keep the
    // true start of every later partition.
    uint64_t start = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t size = le16(table + 2 + 2 * k);
        // A partition whose first block cannot be read is left out, but its size still moves the
        // start. Sizes 1000 and 500 put the second partition at block 1000 either way, while its
        // list index depends on the first being readable.
        if (reader.readBlock(start)) {
            auto partition = std::make_unique<TAkaiPartition>();
            partition->firstBlock = start;
            partition->size = size;
            partitions.append(std::move(partition));
        }
        start += size;
    }
    // The result is ignored, so a partition without a readable volume table stays listed with no
    // volumes.
    for (const auto& p : partitions)
        p->readVolumes(reader);
    return true;
}

bool TAkaiLibrary::ensureDirectory()
{
    // The device is marked before its table is read. If that read fails the list stays empty, and
    // the next call tries again.
    if (disk.directoryStale()) {
        partitions.clear();
        disk.markDirectoryRead();
    }
    if (!partitions.empty())
        return true;
    return readPartitionTable();
}

} // namespace akai
