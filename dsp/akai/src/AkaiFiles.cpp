// AKAI sample and program files: headers, loops, keygroups, raw sample data,
// and the value conversions of AKAI parameters.
#include "dsp/akai/src/AkaiLibrary.h"

#include <cmath>
#include <cstring>

namespace akai {

namespace {

// Reads AKAI sample headers, sample data and program files by name from a volume and keeps the
// latest header and program in the library object. findFile picks the directory entry, the block
// reader loads its blocks into the shared run buffer, and the parse functions copy fields out
// before that buffer is freed. readSampleBytes takes its range from the state readSampleHeader
// left, so the header of the same sample must be read first. The functions at the end turn
// parameter values into factors through exponentials.
bool isSample(int32_t type)
{
    return type == 2 || type == 3;
}
bool isProgram(int32_t type)
{
    return type == 0 || type == 1;
}

// Matches on kind as well as name, so a sample and a program may share a name. With duplicates the
// first entry wins. The pointer belongs to the list and dies with its entry.
const TAkaiFileEntry* findFile(const AkaiList<TAkaiFileEntry>& files, const char* name, bool samples)
{
    if (!name)
        return nullptr;
    for (const auto& f : files)
        if ((samples ? isSample(f->type) : isProgram(f->type)) && std::strcmp(f->name, name) == 0)
            return f.get();
    return nullptr;
}

} // namespace

// For programs this is also the stride between keygroup records, not only the size of the leading
// header.
uint32_t akaiHeaderSize(int32_t type)
{
    switch (type) {
    case 1:
        return 192;
    case 3:
        return 180;
    default:
        return 150;
    }
}

// On an invalid name only rateFlag and key have been overwritten; the other fields keep their
// earlier contents.
int parseSampleHeader(const uint8_t* h, TAkaiSampleState& s)
{
    s.rateFlag = h[1];
    s.key = h[2];
    char name[kAkaiNameSize + 1] = {};
    std::memcpy(name, h + 3, 12);
    if (!convertAkaiText(name, 12))
        return 1;
    std::memcpy(s.name, name, kAkaiNameSize);
    s.loopCount = h[16] >= kAkaiMaxLoops ? kAkaiMaxLoops : h[16];
    s.fineTune = int8_t(h[20]);
    s.semitoneTune = int8_t(h[21]);
    s.start = le32(h + 30);
    s.end = le32(h + 34);
    // The end frame is inclusive: start 0 and end 999 give 1000 frames. The subtraction is
    // unsigned, so readSampleHeader checks the order of the two afterwards.
    s.frameCount = s.end - s.start + 1;
    // All records are cleared first, so loops of the previously read sample can't survive in slots
    // this header doesn't fill.
    for (auto& loop : s.loops)
        loop = TAkaiLoopRecord{};
    s.loopMode = h[19];
    for (uint32_t i = 0; i < s.loopCount; ++i) {
        const uint8_t* l = h + 38 + 12 * i;
        const uint32_t point = le32(l);
        if (point > s.start) {
            TAkaiLoopRecord& loop = s.loops[i];
            loop.kept = le16(l + 4);
            loop.length = le32(l + 6);
            loop.hold = le16(l + 10);
            // The point is rounded down to a multiple of 64, then made relative to the start frame
            // plus one. With start 0, point 1000 becomes 960 and is stored as 961.
            loop.position = (point & ~63u) + 1 - s.start;
        }
    }
    s.word138 = le16(h + 138);
    return 0;
}

// Picks the earliest-starting loop among those with a non-zero hold; both results are 0 when none
// qualifies. A record with position 961 and length 500 starts at 461.
void selectLoop(const TAkaiSampleState& s, uint32_t& loopStart, uint32_t& loopLength)
{
    // One more than the frame count means nothing found. It is 64 bits wide so that the largest
    // 32-bit count can't wrap to 0.
    const uint64_t none = uint64_t(s.frameCount) + 1;
    uint64_t m = none;
    for (const auto& loop : s.loops) {
        if (loop.position == 0 && loop.length == 0)
            break;
        if (loop.hold != 0) {
            const uint32_t start = loop.position - loop.length;
            if (start < m)
                m = start;
        }
    }
    loopStart = 0;
    loopLength = 0;
    if (m >= none)
        return;
    for (const auto& loop : s.loops) {
        if (uint32_t(loop.position - loop.length) == m) {
            loopStart = uint32_t(m);
            loopLength = loop.length;
            return;
        }
    }
}

bool parseProgram(const uint8_t* p, size_t length, uint32_t h, TAkaiProgramState& program)
{
    // The 72 bytes cover the copied program header; the 150 cover the highest single byte read
    // from a keygroup record, offset 148.
    if (length < 72 || h < 150)
        return false;
    char name[kAkaiNameSize + 1] = {};
    std::memcpy(name, p + 3, 12);
    if (!convertAkaiText(name, 12))
        return false;
    std::memcpy(program.name, name, kAkaiNameSize);
    std::memcpy(program.header, p, sizeof program.header);
    const uint32_t count = p[42];
    if (count == 0)
        return true;
    for (uint32_t k = 0;; ++k) {
        // The program header fills the first record slot, so with 150-byte records keygroup 0 lies
        // at 150 and keygroup 1 at 300.
        const size_t r = size_t(k + 1) * h;
        // Data that ends inside a record is no error: the keygroups complete so far are kept.
        if (r + h > length)
            return true;
        const uint8_t* g = p + r;
        auto keygroup = std::make_unique<TAkaiKeygroupState>();
        std::memcpy(keygroup->head, g + 3, sizeof keygroup->head);
        int32_t slot = 0;
        for (int z = 0; z < 4; ++z) {
            char zoneName[kAkaiNameSize + 1] = {};
            std::memcpy(zoneName, g + 34 + 24 * z, 12);
            if (!convertAkaiText(zoneName, 12) || zoneName[0] == '\0')
                continue;
            // Named zones are packed to the front, while the source offsets keep following z. If
            // zone 0 is blank and zone 1 named, zones[0] takes its byte A from g[133].
            AkaiKeygroupZone& zone = keygroup->zones[slot++];
            std::memcpy(zone.sampleName, zoneName, kAkaiNameSize);
            std::memcpy(zone.zoneBytes, g + 46 + 24 * z, sizeof zone.zoneBytes);
            const uint8_t mode = g[53 + 24 * z];
            zone.zoneMode = mode <= 4 ? mode : 0;
            zone.zoneByteA = g[132 + z];
            zone.zoneByteB = g[136 + z];
            zone.zoneWord = le16(g + 140 + 2 * z);
        }
        keygroup->zoneCount = slot;
        keygroup->tailA = g[130];
        keygroup->tailB = g[131];
        keygroup->tailC = g[148];
        program.keygroups.append(std::move(keygroup));
        if (k + 1 >= count)
            return true;
        const size_t next = size_t(k + 2) * h;
        // A following record that doesn't begin with 2 ends the list early, and the stored count
        // is lowered to match. With 10 announced and a bad fourth record, k is 2 and byte 42
        // becomes 3.
        if (next < length && p[next] != 2) {
            program.header[42] = uint8_t(k + 1);
            return true;
        }
    }
}

int TAkaiLibrary::readSampleHeader(TAkaiVolume& volume, const char* name)
{
    const auto& files = volume.files();
    if (files.empty())
        return 1;
    const TAkaiFileEntry* file = findFile(files, name, true);
    if (!file)
        return 3;
    const uint64_t first = volume.partitionStart + file->firstBlock;
    if (!reader.readRun(first, 1))
        return 1;
    const uint8_t* h = reader.run().data();
    if (le32(h + 26) == 0) {
        reader.freeRun();
        return 1;
    }
    // Works on a copy, so a header refused by the range check below leaves the current sample as
    // it was.
    TAkaiSampleState parsed = sample;
    const int result = parseSampleHeader(h, parsed);
    reader.freeRun();
    if (result != 0) {
        sample = parsed;
        return 1;
    }
    // A header whose frames end before they start, or run past the end of the medium,
    // is damaged: its frame count would be meaningless.
    const uint64_t dataStart = first * kBlockSize + akaiHeaderSize(file->type) + 2 * uint64_t(parsed.start);
    const uint64_t medium = disk.mediumBytes();
    if (parsed.end < parsed.start
        || (medium != 0 && dataStart + 2 * (uint64_t(parsed.end) - parsed.start + 1) > medium))
        return 1;
    sample = parsed;
    return 0;
}

int TAkaiLibrary::readSampleBytes(
    TAkaiVolume& volume, const char* name, uint8_t* destination, uint32_t position, uint32_t* count)
{
    const TAkaiFileEntry* file = findFile(volume.files(), name, true);
    if (!file)
        return 1;
    // Sizes here are in bytes, two per frame, and position is a byte offset from the start frame.
    // For 1000 frames, position 1900 with a count of 200 is cut to 100.
    const uint64_t d = 2 * uint64_t(sample.frameCount);
    // Without a count everything from position to the end is read, so destination must have room
    // for it.
    uint64_t n = count ? *count : d;
    if (position >= d)
        n = 0;
    else if (position + n > d)
        n = d - position;
    if (count)
        *count = uint32_t(n);
    if (n == 0)
        return 0;
    const uint64_t at = (volume.partitionStart + file->firstBlock) * kBlockSize + akaiHeaderSize(file->type)
        + 2 * uint64_t(sample.start) + position;
    return disk.read(destination, n, at) ? 0 : 1;
}

bool TAkaiLibrary::readProgram(TAkaiVolume& volume, const char* name)
{
    const auto& files = volume.files();
    const TAkaiFileEntry* file = findFile(files, name, false);
    if (!file || file->size == 0)
        return false;
    // Rounds up to whole blocks: 8193 bytes take 2.
    const uint32_t blocks = (file->size + kBlockSize - 1) / kBlockSize;
    if (!reader.readChain(files, volume.partitionStart + file->firstBlock, blocks, volume.partitionStart))
        return false;
    // Cleared only after the blocks are read, so a failed read keeps the old keygroups, while a
    // failed parse leaves none from before.
    program.keygroups.clear();
    const std::vector<uint8_t>& bytes = reader.run();
    if (bytes[42] == 0) {
        reader.freeRun();
        return false;
    }
    const bool parsed = parseProgram(bytes.data(), bytes.size(), akaiHeaderSize(file->type), program);
    reader.freeRun();
    return parsed;
}

} // namespace akai

// Each step multiplies the result by about 1.091: 0 gives about 0.0042 and 99 about 23.6.
double akaiConvertValue(int32_t value)
{
    return std::exp(value * (8.72 * 0.01) - 5.47);
}

// Same shape with other constants: 0 gives about 0.0018 and 99 about 7.5.
double akaiAttackTime(int32_t value)
{
    return std::exp(value * (8.4 * 0.01) - 6.3);
}

double akaiTuneRatio(int8_t semitones, int8_t fine)
{
    // Fine tune is a signed step of 50/127 cent, cut toward zero to whole cents.
    // Signed also beside a semitone shift: read unsigned there, -1 would become +255 steps (+100 cents).
    const int16_t cents = int16_t(std::trunc(fine * 0.39370078740157477));
    // Twelve semitones double the ratio. Semitones 12 with fine 64 gives 25 cents and a ratio of
    // about 2.029.
    return std::exp2(semitones / 12.0 + cents / 1200.0);
}
