// Fuzzes the AKAI partition, volume, directory, sample header and program
// parsers through the akai* entries over an in-memory medium.
//
// Input: a 32-bit little-endian medium size in 8192-byte blocks (1 to 262144),
// then records {32-bit byte position, 16-bit length, bytes} written onto a zeroed
// medium of that size. Media are mostly zeros, so a few records describe a whole
// medium (partition table, volume tables, directories, headers) in a few KB, and
// the size lets partitions lie past 65,535 blocks.
#include "dsp/akai/Akai.h"
#include "dsp/akai/src/AkaiLibrary.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The medium is kept in 2048-byte sectors, the unit in which the transport counts, while the input
// gives its size in larger blocks of akai::kBlockSize bytes.
constexpr uint32_t kSector = 2048;

class MemoryTransport final : public akai::TAkaiTransport {
public:
    MemoryTransport(std::map<uint64_t, std::vector<uint8_t>> sectors, uint64_t sectorCount)
        : sectors_(std::move(sectors))
        , sectorCount_(sectorCount)
    {
    }

    // Answers two SCSI commands, READ CAPACITY (0x25) and READ(10) (0x28), and returns false for
    // the rest. Multi-byte fields are big-endian, as SCSI has them, unlike the little-endian fuzz
    // input.
    bool execute(const uint8_t* cdb, size_t, uint8_t* data, size_t dataLength) override
    {
        if (cdb[0] == 0x25) {
            // The reply holds the last sector's number, not the count, so sectorCount_ must be at
            // least 1 or this would wrap. The entry function rejects a medium of zero blocks.
            const uint32_t last = uint32_t(sectorCount_ - 1);
            const uint8_t reply[8] = {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8),
                uint8_t(last), 0, 0, uint8_t(kSector >> 8), 0};
            std::memcpy(data, reply, dataLength < 8 ? dataLength : 8);
            return true;
        }
        if (cdb[0] != 0x28)
            return false;
        const uint64_t lba = (uint64_t(cdb[2]) << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
        const uint32_t count = (cdb[7] << 8) | cdb[8];
        // The buffer must match the request exactly, so the copies below fill it without passing
        // its end. On a medium of 4 sectors, lba 3 with count 1 is served and lba 3 with count 2
        // is refused.
        if (dataLength != size_t(count) * kSector || lba + count > sectorCount_)
            return false;
        // Sectors missing from the map read as zeros. Those present are full kSector vectors,
        // which the whole-sector memcpy relies on.
        for (uint32_t i = 0; i < count; ++i) {
            auto it = sectors_.find(lba + i);
            if (it == sectors_.end())
                std::memset(data + size_t(i) * kSector, 0, kSector);
            else
                std::memcpy(data + size_t(i) * kSector, it->second.data(), kSector);
        }
        return true;
    }

private:
    std::map<uint64_t, std::vector<uint8_t>> sectors_;
    uint64_t sectorCount_;
};

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void walkVolume(const AkaiVolumeInfo& info)
{
    char name[kAkaiNameSize];
    uint32_t size = 0;
    int32_t index = 0;
    // The limit of 400 bounds the work per volume, whatever count the medium claims.
    for (int32_t i = 0; i < info.sampleCount && i < 400; ++i) {
        if (akaiGetSampleName(&info, i, name) != kAkaiOk)
            continue;
        akaiGetSampleSize(&info, i, &size);
        akaiFindSample(&info, name, &index);
        AkaiSampleHeader header{};
        if (akaiReadSampleHeader(&info, name, &header) != kAkaiOk)
            continue;
        AkaiLoop loops[kAkaiMaxLoops];
        int32_t loopCount = 0;
        akaiGetSampleLoops(&header, &loopCount, loops);
        uint8_t data[4096];
        uint32_t count = sizeof data;
        akaiReadSampleData(&header, data, 0, &count);
        // The call takes count by pointer and may change it, so it is set again. This read starts
        // at frameCount, just past the last frame.
        count = sizeof data;
        akaiReadSampleData(&header, data, header.frameCount, &count);
        // Without a count the call is given no buffer size, so it is made only when the sample
        // fits at two bytes a frame: 2048 frames fill the 4096 bytes.
        if (header.frameCount <= sizeof data / 2)
            akaiReadSampleData(&header, data, 0, nullptr);
        char base[kAkaiNameSize], partner[kAkaiNameSize];
        akaiFindStereoPartner(&info, name, base, partner);
        akaiTuneRatio(header.semitoneTune, header.fineTune);
    }
    for (int32_t i = 0; i < info.programCount && i < 400; ++i) {
        if (akaiGetProgramName(&info, i, name) != kAkaiOk)
            continue;
        akaiGetProgramSize(&info, i, &size);
        akaiFindProgram(&info, name, &index);
        AkaiProgram program{};
        if (akaiReadProgram(&info, name, &program) != kAkaiOk)
            continue;
        AkaiKeygroup keygroup;
        // The bound is inclusive: a value of 0 still asks for keygroup 0, and 3 asks for 0 to 3.
        for (int32_t k = 0; k <= program.parameters[27]; ++k)
            akaiGetKeygroups(&program, k, &keygroup);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t blocks = le32(data);
    // The upper limit of 262144 blocks is 2 GiB, which keeps each sector number within the 32 bits
    // of the capacity reply.
    if (blocks == 0 || blocks > (1u << 18))
        return 0;
    const uint64_t sectorCount = uint64_t(blocks) * (akai::kBlockSize / kSector);
    std::map<uint64_t, std::vector<uint8_t>> sectors;
    size_t at = 4;
    while (at + 6 <= size) {
        uint64_t position = le32(data + at);
        size_t length = size_t(data[at + 4] | (data[at + 5] << 8));
        at += 6;
        // A last record that promises more bytes than remain is cut to what is there.
        if (length > size - at)
            length = size - at;
        for (size_t i = 0; i < length && position < sectorCount * kSector; ++i, ++position) {
            // Position 5000 lands in sector 2 at offset 904. Later records overwrite earlier ones
            // where they overlap.
            auto& sector = sectors[position / kSector];
            if (sector.empty())
                sector.assign(kSector, 0);
            sector[position % kSector] = data[at + i];
        }
        // Skips the whole payload, even bytes dropped past the end of the medium, so that the next
        // record header is found in its place.
        at += length;
    }

    // The library is made anew for each input and destroyed at the end, so a return added between
    // the two must destroy it as well.
    akaiLibraryCreate();
    akai::TAkaiLibrary* library = akai::akaiLibraryInstance();
    library->disk.scanRoots.sys = "/nonexistent-sysfs";
    int32_t devices = 0;
    akaiCountDevices(&devices);
    auto device = std::make_unique<akai::TAkaiDevice>();
    device->transport = std::make_unique<MemoryTransport>(std::move(sectors), sectorCount);
    // The library takes over the device, which owns the transport and its sectors. The returned
    // index selects it, as the partition and volume calls name no device.
    const size_t index = library->disk.addDevice(std::move(device));
    akaiSelectDevice(int32_t(index));
    akaiDeviceReady();
    int32_t partitions = 0;
    if (akaiCountPartitions(&partitions) == kAkaiOk) {
        for (int32_t p = 0; p < partitions; ++p) {
            int32_t volumes = 0;
            if (akaiCountVolumes(p, &volumes) != kAkaiOk)
                continue;
            for (int32_t v = 0; v < volumes; ++v) {
                AkaiVolumeInfo info{};
                if (akaiGetVolumeInfo(p, v, &info) == kAkaiOk)
                    walkVolume(info);
            }
        }
    }
    akaiLibraryDestroy();
    return 0;
}
