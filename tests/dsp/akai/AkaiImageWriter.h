// Test-side writer of AKAI S1000/S3000 media images.
//
// AkaiImage is a sparse medium of 8192-byte blocks with helpers that put the
// on-medium records (signature, partition table, volume table entries,
// directory entries) where AKAI media keep them; tests use it to tell small lies
// on purpose. AkaiMediumBuilder lays out whole media from partitions, volumes,
// samples and programs on top of it, allocating files in consecutive blocks.
// Images are saved as regular files of 2048-byte sectors (sparse on disk).
//
// Header-only so that other test programs can build AKAI fixtures too:
//   #include "dsp/akai/AkaiImageWriter.h"
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace akaitest {

inline constexpr uint32_t kBlock = 8192;

// Text to AKAI characters, padded with blanks (byte 10) to 12 bytes.
inline std::array<uint8_t, 12> akaiName(std::string_view text)
{
    std::array<uint8_t, 12> out;
    out.fill(10);
    for (size_t i = 0; i < text.size() && i < 12; ++i) {
        const char c = text[i];
        uint8_t b = 10;
        if (c >= '0' && c <= '9')
            b = uint8_t(c - '0');
        else if (c >= 'A' && c <= 'Z')
            b = uint8_t(11 + (c - 'A'));
        else if (c == '#')
            b = 37;
        else if (c == '+')
            b = 38;
        else if (c == '-')
            b = 39;
        else if (c == '.')
            b = 40;
        else if (c != ' ')
            throw std::invalid_argument("not an AKAI character");
        out[i] = b;
    }
    return out;
}

inline void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

class AkaiImage {
public:
    explicit AkaiImage(uint64_t blocks = 0)
        : blocks_(blocks)
    {
    }

    uint64_t blocks() const { return blocks_; }
    void setBlocks(uint64_t blocks) { blocks_ = blocks; }

    // The block's bytes, created zeroed on first use; the medium grows to hold it.
    uint8_t* block(uint64_t n)
    {
        auto& b = data_[n];
        if (b.empty())
            b.assign(kBlock, 0);
        if (n + 1 > blocks_)
            blocks_ = n + 1;
        return b.data();
    }

    void write(uint64_t bytePosition, const void* bytes, size_t size)
    {
        const auto* src = static_cast<const uint8_t*>(bytes);
        while (size > 0) {
            const uint64_t n = bytePosition / kBlock;
            const size_t offset = size_t(bytePosition % kBlock);
            const size_t take = std::min<size_t>(size, kBlock - offset);
            std::memcpy(block(n) + offset, src, take);
            src += take;
            size -= take;
            bytePosition += take;
        }
    }

    uint8_t byteAt(uint64_t position) const
    {
        auto it = data_.find(position / kBlock);
        return it == data_.end() ? 0 : it->second[position % kBlock];
    }

    // The 128-byte media signature at bytes 8 to 135.
    void putSignature()
    {
        uint8_t* b = block(0);
        for (int k = 0; k < 64; ++k)
            put16(b + 8 + 2 * k, uint16_t(9999 + 3333 * k));
    }

    // Partition count and sizes in blocks at block 2, offset 1280.
    void putPartitionTable(const std::vector<uint16_t>& sizes, int countOverride = -1)
    {
        uint8_t* t = block(2) + 1280;
        t[0] = uint8_t(countOverride >= 0 ? countOverride : int(sizes.size()));
        for (size_t k = 0; k < sizes.size() && k < 63; ++k)
            put16(t + 2 + 2 * k, sizes[k]);
    }

    // Volume table entry i of the partition starting at partitionBlock.
    void putVolumeEntry(uint64_t partitionBlock, int i, const std::array<uint8_t, 12>& name, uint16_t word,
        uint16_t directoryBlock)
    {
        uint8_t* e = block(partitionBlock) + 202 + 16 * i;
        std::memcpy(e, name.data(), 12);
        put16(e + 12, word);
        put16(e + 14, directoryBlock);
    }

    // Directory entry i in the directory block directoryAbsBlock.
    void putDirectoryEntry(uint64_t directoryAbsBlock, int i, const std::array<uint8_t, 12>& name,
        uint8_t type, uint32_t size, uint16_t firstBlock, uint16_t word = 1)
    {
        uint8_t* e = block(directoryAbsBlock) + 24 * i;
        std::memcpy(e, name.data(), 12);
        e[16] = type;
        e[17] = uint8_t(size);
        e[18] = uint8_t(size >> 8);
        e[19] = uint8_t(size >> 16);
        put16(e + 20, firstBlock);
        put16(e + 22, word);
    }

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(blocks_ * kBlock, 0);
        for (const auto& [n, b] : data_)
            std::memcpy(out.data() + n * kBlock, b.data(), kBlock);
        return out;
    }

    // Writes the image as a sparse regular file; only written blocks take space.
    void save(const std::string& path) const
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot create " + path);
        bool ok = ::ftruncate(fd, off_t(blocks_ * kBlock)) == 0;
        for (const auto& [n, b] : data_)
            ok = ok && ::pwrite(fd, b.data(), kBlock, off_t(n * kBlock)) == ssize_t(kBlock);
        ok = ::close(fd) == 0 && ok;
        if (!ok)
            throw std::runtime_error("cannot write " + path);
    }

private:
    uint64_t blocks_;
    std::map<uint64_t, std::vector<uint8_t>> data_;
};

struct SampleLoopSpec {
    uint32_t point = 0; // frame at which the loop ends
    uint32_t length = 0;
    uint16_t hold = 0;
};

struct SampleSpec {
    std::string name;
    bool s3000 = false;
    std::vector<int16_t> frames;
    bool rate44100 = true;
    uint8_t key = 60;
    uint8_t loopMode = 0;
    int8_t fineTune = 0;
    int8_t semitoneTune = 0;
    uint32_t startFrame = 0; // frames before it are stored but not part of the sample
    std::vector<SampleLoopSpec> loops;
    int loopCountOverride = -1;
    uint16_t word138 = 0;
};

// The sample file: header (150 or 180 bytes) then 16-bit little-endian frames.
inline std::vector<uint8_t> sampleFileBytes(const SampleSpec& s)
{
    const size_t headerSize = s.s3000 ? 180 : 150;
    std::vector<uint8_t> f(headerSize + 2 * s.frames.size(), 0);
    f[0] = 3;
    f[1] = s.rate44100 ? 1 : 0;
    f[2] = s.key;
    const auto name = akaiName(s.name);
    std::memcpy(&f[3], name.data(), 12);
    f[16] = uint8_t(s.loopCountOverride >= 0 ? s.loopCountOverride : int(s.loops.size()));
    f[19] = s.loopMode;
    f[20] = uint8_t(s.fineTune);
    f[21] = uint8_t(s.semitoneTune);
    const uint32_t frames = uint32_t(s.frames.size());
    put32(&f[26], frames); // number of sample words
    put32(&f[30], s.startFrame);
    put32(&f[34], frames == 0 ? s.startFrame : frames - 1);
    for (size_t i = 0; i < s.loops.size() && i < 8; ++i) {
        uint8_t* l = &f[38 + 12 * i];
        put32(l, s.loops[i].point);
        put32(l + 6, s.loops[i].length);
        put16(l + 10, s.loops[i].hold);
    }
    put16(&f[138], s.word138);
    for (size_t i = 0; i < s.frames.size(); ++i)
        put16(&f[headerSize + 2 * i], uint16_t(s.frames[i]));
    return f;
}

struct ZoneSpec {
    std::string sample; // empty: zone not used
    uint8_t mode = 0;
    uint8_t bytes[7] = {};
    uint8_t byteA = 0, byteB = 0;
    uint16_t word = 0;
};

struct KeygroupSpec {
    uint8_t lowKey = 24;
    uint8_t highKey = 127;
    int8_t fine = 0; // keygroup byte 5
    int8_t semitones = 0; // keygroup byte 6
    ZoneSpec zones[4];
    uint8_t tailA = 0, tailB = 0, tailC = 0;
    int blockMarkOverride = -1; // byte 0 of this keygroup record (2 when not overridden)
};

struct ProgramSpec {
    std::string name;
    bool s3000 = false;
    std::vector<KeygroupSpec> keygroups;
    int keygroupCountOverride = -1;
    uint8_t parameterSeed = 0; // program header bytes 15..71 other than 42 get seed + index
};

// The program file: the header record, then one record per keygroup, each of the
// header's size (150 or 192 bytes).
inline std::vector<uint8_t> programFileBytes(const ProgramSpec& p)
{
    const size_t h = p.s3000 ? 192 : 150;
    std::vector<uint8_t> f(h * (1 + p.keygroups.size()), 0);
    f[0] = 1;
    const auto name = akaiName(p.name);
    std::memcpy(&f[3], name.data(), 12);
    for (size_t i = 15; i < 72; ++i)
        f[i] = uint8_t(p.parameterSeed + i);
    f[42] = uint8_t(p.keygroupCountOverride >= 0 ? p.keygroupCountOverride : int(p.keygroups.size()));
    for (size_t k = 0; k < p.keygroups.size(); ++k) {
        const KeygroupSpec& g = p.keygroups[k];
        uint8_t* r = &f[h * (k + 1)];
        r[0] = uint8_t(g.blockMarkOverride >= 0 ? g.blockMarkOverride : 2);
        r[3] = g.lowKey;
        r[4] = g.highKey;
        r[5] = uint8_t(g.fine);
        r[6] = uint8_t(g.semitones);
        for (int z = 0; z < 4; ++z) {
            const ZoneSpec& zone = g.zones[z];
            const auto zoneName = akaiName(zone.sample);
            std::memcpy(r + 34 + 24 * z, zoneName.data(), 12);
            std::memcpy(r + 46 + 24 * z, zone.bytes, 7);
            r[53 + 24 * z] = zone.mode;
            r[132 + z] = zone.byteA;
            r[136 + z] = zone.byteB;
            put16(r + 140 + 2 * z, zone.word);
        }
        r[130] = g.tailA;
        r[131] = g.tailB;
        r[148] = g.tailC;
    }
    return f;
}

// Lays out whole media: partitions in order, each with its header block (volume
// table), one directory block per volume and files in consecutive blocks.
class AkaiMediumBuilder {
public:
    int addPartition(uint16_t sizeBlocks)
    {
        partitions_.push_back({sizeBlocks, {}});
        return int(partitions_.size() - 1);
    }
    // The volume word marks the volume (1 for S1000 volumes, 3 for S3000 volumes).
    int addVolume(int partition, const std::string& name, uint16_t word = 1)
    {
        auto& v = partitions_.at(partition).volumes;
        v.push_back({name, word, {}});
        return int(v.size() - 1);
    }
    void addSample(int partition, int volume, const SampleSpec& s)
    {
        partitions_.at(partition).volumes.at(volume).files.push_back(
            {s.name, uint8_t(s.s3000 ? 's' | 0x80 : 's'), sampleFileBytes(s)});
    }
    void addProgram(int partition, int volume, const ProgramSpec& p)
    {
        partitions_.at(partition).volumes.at(volume).files.push_back(
            {p.name, uint8_t(p.s3000 ? 'p' | 0x80 : 'p'), programFileBytes(p)});
    }
    // A file of another kind (type letter as stored), e.g. 'd' for a drum setting.
    void addOtherFile(
        int partition, int volume, const std::string& name, uint8_t type, std::vector<uint8_t> bytes)
    {
        partitions_.at(partition).volumes.at(volume).files.push_back({name, type, std::move(bytes)});
    }

    // First block (relative to its partition) of file f of a volume, after build().
    uint16_t fileBlock(int partition, int volume, int file) const
    {
        return partitions_.at(partition).volumes.at(volume).files.at(file).firstBlock;
    }
    uint64_t partitionStart(int partition) const
    {
        uint64_t start = 0;
        for (int k = 0; k < partition; ++k)
            start += partitions_.at(k).size;
        return start;
    }

    AkaiImage build()
    {
        AkaiImage image;
        image.putSignature();
        std::vector<uint16_t> sizes;
        for (const auto& p : partitions_)
            sizes.push_back(p.size);
        image.putPartitionTable(sizes);
        uint64_t start = 0;
        for (auto& p : partitions_) {
            // Each partition header also starts with its own size; other readers walk
            // the partitions by it.
            put16(image.block(start), p.size);
            // Blocks 0 to 2 of a partition hold its header (and, in the first one, the table).
            uint32_t next = 3;
            for (size_t i = 0; i < p.volumes.size(); ++i) {
                auto& v = p.volumes[i];
                const uint16_t directory = uint16_t(next++);
                image.putVolumeEntry(start, int(i), akaiName(v.name), v.word, directory);
                image.block(start + directory);
                for (size_t f = 0; f < v.files.size(); ++f) {
                    auto& file = v.files[f];
                    file.firstBlock = uint16_t(next);
                    next += uint32_t((file.bytes.size() + kBlock - 1) / kBlock);
                    image.putDirectoryEntry(start + directory, int(f), akaiName(file.name), file.type,
                        uint32_t(file.bytes.size()), file.firstBlock);
                    image.write((start + file.firstBlock) * kBlock, file.bytes.data(), file.bytes.size());
                }
            }
            if (next > p.size)
                throw std::length_error("partition too small for its files");
            start += p.size;
        }
        image.setBlocks(start);
        return image;
    }

private:
    struct File {
        std::string name;
        uint8_t type;
        std::vector<uint8_t> bytes;
        uint16_t firstBlock = 0;
    };
    struct Volume {
        std::string name;
        uint16_t word;
        std::vector<File> files;
    };
    struct Partition {
        uint16_t size;
        std::vector<Volume> volumes;
    };
    std::vector<Partition> partitions_;
};

} // namespace akaitest
