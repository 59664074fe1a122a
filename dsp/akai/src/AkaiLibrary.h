// The objects behind the akai* entries: the library instance, its directory
// cache of partitions, volumes and files, the block reader, and the current
// sample header and program.
//
// Units: the medium is addressed in blocks of 8192 bytes whatever the sector
// size; all numbers on the medium are little-endian. Partition starts are kept
// as 32-bit block numbers, so media beyond 65,535 blocks (512 MB) address their
// later partitions correctly.
//
// Caller's thread only; the shared block and run buffers make nothing here re-entrant.
#pragma once

#include "dsp/akai/Akai.h"
#include "dsp/akai/src/AkaiDisk.h"
#include "gp/ByteOrder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace akai {

inline constexpr uint32_t kBlockSize = 8192;

// Little-endian fields of the medium.
inline uint16_t le16(const uint8_t* p)
{
    return zorvik::bytes::loadLE16(p);
}
inline uint32_t le32(const uint8_t* p)
{
    return zorvik::bytes::loadLE32(p);
}

// Thrown by the internal lists on a bad index; every entry catches it and answers 7.
// (1, 55): the index runs past the end; (1, 57): the indexed node holds no item.
struct AkaiListException {
    int32_t kind;
    int32_t code;
};

// Owning list of the AKAI layer; indexed access checks its index.
template <class T> class AkaiList {
public:
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void append(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
    T& at(int64_t index) const
    {
        if (index < 0 || uint64_t(index) >= items_.size())
            throw AkaiListException{1, 55};
        if (!items_[size_t(index)])
            throw AkaiListException{1, 57};
        return *items_[size_t(index)];
    }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::unique_ptr<T>> items_;
};

// Converts AKAI characters to text in place and cuts trailing blanks; the buffer must
// hold count + 1 bytes. False when a byte is not an AKAI character (it stays as it is).
bool convertAkaiText(char* bytes, size_t count);

struct TAkaiFileEntry {
    char name[kAkaiNameSize] = {};
    int32_t type = 0; // 0 S1000 program, 1 S3000 program, 2 S1000 sample, 3 S3000 sample
    uint32_t size = 0; // bytes
    uint16_t firstBlock = 0; // relative to the partition
};

class TAkaiBlockReader {
public:
    TAkaiBlockReader(TAkaiDisk& disk, std::array<uint8_t, kBlockSize>& blockBuffer)
        : disk_(disk)
        , block_(blockBuffer)
    {
    }
    // Zeroes the shared block buffer and reads the block into it.
    bool readBlock(uint64_t block);
    // Replaces the run buffer by count zeroed blocks and reads them in order.
    bool readRun(uint64_t first, uint32_t count);
    // Like readRun, but steps over the blocks of other files of the volume.
    bool readChain(
        const AkaiList<TAkaiFileEntry>& files, uint64_t first, uint32_t count, uint64_t partitionStart);
    const std::array<uint8_t, kBlockSize>& block() const { return block_; }
    std::vector<uint8_t>& run() { return run_; }
    void freeRun() { std::vector<uint8_t>().swap(run_); }
    TAkaiDisk& disk() { return disk_; }

private:
    bool allocateRun(uint32_t count);
    TAkaiDisk& disk_;
    std::array<uint8_t, kBlockSize>& block_;
    std::vector<uint8_t> run_;
};

class TAkaiVolume {
public:
    char name[kAkaiNameSize] = {};
    uint16_t start = 0; // directory block, relative to the partition
    uint64_t partitionStart = 0; // first block of the partition
    TAkaiBlockReader* reader = nullptr;

    bool readDirectory();
    // The file list, read first when it is empty.
    const AkaiList<TAkaiFileEntry>& files();

private:
    AkaiList<TAkaiFileEntry> files_;
};

class TAkaiPartition {
public:
    uint64_t firstBlock = 0;
    uint16_t size = 0;
    AkaiList<TAkaiVolume> volumes;
    bool readVolumes(TAkaiBlockReader& reader);
};

// Parses one volume directory block into files (appended; stops at the end mark, an
// unknown type letter or an invalid name).
void parseVolumeDirectory(const uint8_t* block, AkaiList<TAkaiFileEntry>& files);

struct TAkaiLoopRecord {
    uint32_t position = 0; // frames from the start frame
    uint16_t kept = 0;
    uint32_t length = 0;
    uint16_t hold = 0;
};

struct TAkaiSampleState {
    uint8_t rateFlag = 0;
    uint8_t key = 0;
    char name[kAkaiNameSize] = {};
    uint32_t loopCount = 0;
    uint8_t loopMode = 0;
    int8_t fineTune = 0;
    int8_t semitoneTune = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t frameCount = 0;
    TAkaiLoopRecord loops[kAkaiMaxLoops];
    uint16_t word138 = 0;
};

struct TAkaiKeygroupState {
    uint8_t head[29] = {};
    AkaiKeygroupZone zones[4] = {};
    int32_t zoneCount = 0;
    uint8_t tailA = 0, tailB = 0, tailC = 0;
};

struct TAkaiProgramState {
    char name[kAkaiNameSize] = {};
    uint8_t header[72] = {}; // program header bytes 0 to 71 as read; byte 42 the keygroup count
    AkaiList<TAkaiKeygroupState> keygroups;
};

// Header size in bytes of a file of the given directory type.
uint32_t akaiHeaderSize(int32_t type);
// Parses a sample header (at least 150 bytes) into state: 0 parsed, 1 invalid name.
int parseSampleHeader(const uint8_t* header, TAkaiSampleState& state);
// The loop an AkaiSampleHeader reports.
void selectLoop(const TAkaiSampleState& state, uint32_t& loopStart, uint32_t& loopLength);
// Parses a program file of length bytes with records of headerSize bytes.
bool parseProgram(const uint8_t* bytes, size_t length, uint32_t headerSize, TAkaiProgramState& program);

class TAkaiLibrary {
public:
    TAkaiLibrary();
    virtual ~TAkaiLibrary();

    TAkaiDisk disk;
    std::array<uint8_t, kBlockSize> blockBuffer{};
    TAkaiBlockReader reader{disk, blockBuffer};
    AkaiList<TAkaiPartition> partitions;
    TAkaiSampleState sample;
    TAkaiProgramState program;

    bool ensureDirectory();
    bool readPartitionTable();
    // 0 read, 1 unreadable, 3 no sample of that name.
    int readSampleHeader(TAkaiVolume& volume, const char* name);
    // 0 read, non-zero failed. count may be null.
    int readSampleBytes(
        TAkaiVolume& volume, const char* name, uint8_t* destination, uint32_t position, uint32_t* count);
    bool readProgram(TAkaiVolume& volume, const char* name);
};

// The instance behind the entries, or null.
TAkaiLibrary* akaiLibraryInstance();

} // namespace akai
