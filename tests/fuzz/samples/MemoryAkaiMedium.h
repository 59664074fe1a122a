// An AKAI medium in memory for fuzz targets, in the input layout of the AKAI
// media target: a 32-bit little-endian medium size in 8192-byte blocks (1 to
// 262144), then records {32-bit byte position, 16-bit length, bytes} written
// onto a zeroed medium of that size. Sectors are made only where records
// write, so large, mostly empty media cost nothing.
#pragma once

#include "dsp/akai/Akai.h"
#include "dsp/akai/src/AkaiLibrary.h"
#include "gp/ByteOrder.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace zorvik::fuzz {

class MemoryAkaiTransport final : public akai::TAkaiTransport {
public:
    static constexpr uint32_t kSector = 2048;

    /// False when the input names no medium size in range.
    bool parse(const uint8_t* data, size_t size)
    {
        if (size < 4)
            return false;
        const uint32_t blocks = bytes::loadLE32(data);
        if (blocks == 0 || blocks > (1u << 18))
            return false;
        m_sectorCount = uint64_t(blocks) * (akai::kBlockSize / kSector);
        for (size_t at = 4; at + 6 <= size;) {
            uint64_t position = bytes::loadLE32(data + at);
            size_t length = bytes::loadLE16(data + at + 4);
            at += 6;
            if (length > size - at)
                length = size - at;
            for (size_t i = 0; i < length && position < m_sectorCount * kSector; ++i, ++position) {
                auto& sector = m_sectors[position / kSector];
                if (sector.empty())
                    sector.assign(kSector, 0);
                sector[position % kSector] = data[at + i];
            }
            at += length;
        }
        return true;
    }
    uint64_t sectorCount() const { return m_sectorCount; }

    bool execute(const uint8_t* cdb, size_t, uint8_t* data, size_t dataLength) override
    {
        if (cdb[0] == 0x25) { // READ CAPACITY: the last sector and the sector size
            uint8_t reply[8];
            bytes::storeBE32(reply, uint32_t(m_sectorCount - 1));
            bytes::storeBE32(reply + 4, kSector);
            std::memcpy(data, reply, dataLength < 8 ? dataLength : 8);
            return true;
        }
        if (cdb[0] != 0x28) // READ (10)
            return false;
        const uint64_t lba = bytes::loadBE32(cdb + 2);
        const uint32_t count = bytes::loadBE16(cdb + 7);
        if (dataLength != size_t(count) * kSector || lba + count > m_sectorCount)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            auto it = m_sectors.find(lba + i);
            if (it == m_sectors.end())
                std::memset(data + size_t(i) * kSector, 0, kSector);
            else
                std::memcpy(data + size_t(i) * kSector, it->second.data(), kSector);
        }
        return true;
    }

private:
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
    uint64_t m_sectorCount = 0;
};

} // namespace zorvik::fuzz
