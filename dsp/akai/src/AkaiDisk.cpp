/*
 * Turns byte reads at arbitrary positions into whole-sector SCSI commands on the selected device.
 * A read first makes sure the sector size is known, then splits its range into sector reads, which
 * build the READ(10) command and pass it to the device's transport. Sector size and count are
 * cached in the device, so they are asked for once and survive a change of selection. A device
 * must be selected before reading; otherwise error 8 is left in pendingError for the caller to
 * pick up.
 */
#include "dsp/akai/src/AkaiDisk.h"

#include <algorithm>
#include <cstring>

#include "gp/ByteOrder.h"

namespace akai {

namespace {

constexpr uint32_t kMaxSectorsPerCommand = 32;
// Sector sizes outside this range are taken as a broken answer.
constexpr uint32_t kMaxSectorSize = 65536;

} // namespace

bool matchesAkaiSignature(const uint8_t* bytes, size_t size)
{
    // The pattern ends at byte 135, so 136 bytes are the least that can be compared.
    if (size < 136)
        return false;
    int differing = 0;
    for (int k = 0; k < 64; ++k) {
        // The cast wraps the word to 16 bits: k = 17 gives 66660, which becomes 1124.
        const uint16_t word = uint16_t(9999 + 3333 * k);
        differing += bytes[8 + 2 * k] != uint8_t(word & 0xFF);
        differing += bytes[9 + 2 * k] != uint8_t(word >> 8);
    }
    // Up to four of the 128 pattern bytes may differ.
    return differing <= 4;
}

TAkaiDisk::TAkaiDisk() = default;

TAkaiDisk::~TAkaiDisk()
{
    for (auto& d : devices_)
        if (d->transport)
            d->transport->close();
}

// Appends what it finds without clearing the list, so calling it twice would list devices again;
// devicesScanned lets callers prevent that.
bool TAkaiDisk::scanDevices()
{
    auto found = scanLinuxDevices(scanRoots);
    for (auto& d : found)
        devices_.push_back(std::move(d));
    return true;
}

size_t TAkaiDisk::addDevice(std::unique_ptr<TAkaiDevice> device)
{
    devices_.push_back(std::move(device));
    return devices_.size() - 1;
}

// Throws std::out_of_range for a bad index. The device left behind has its handle closed but keeps
// its cached sector size.
void TAkaiDisk::selectDevice(size_t index)
{
    TAkaiDevice* next = devices_.at(index).get();
    if (selected_ && selected_ != next && selected_->transport)
        selected_->transport->close();
    selected_ = next;
}

// Remembers the device by pointer, which directoryStale compares with the selection. Closing the
// transport makes the next command open it afresh.
void TAkaiDisk::markDirectoryRead()
{
    directoryDevice_ = selected_;
    if (selected_ && selected_->transport)
        selected_->transport->close();
}

uint64_t TAkaiDisk::mediumBytes() const
{
    if (!selected_ || selected_->sectorSize == 0)
        return 0;
    return selected_->sectorCount * selected_->sectorSize;
}

bool TAkaiDisk::updateSectorSize()
{
    if (!selected_ || !selected_->transport)
        return false;
    if (selected_->sectorSize != 0)
        return true;
    // 0x25 is READ CAPACITY(10). Its reply holds the last sector number and then the sector size,
    // both big-endian.
    const uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t reply[8] = {};
    if (!selected_->transport->execute(cdb, sizeof cdb, reply, sizeof reply))
        return false;
    const uint32_t size = zorvik::bytes::loadBE32(reply + 4);
    if (size == 0 || size > kMaxSectorSize)
        return false;
    selected_->sectorSize = size;
    // The reply names the last sector; 0xFFFFFFFF means "more than READ CAPACITY(10) can tell".
    const uint32_t last = zorvik::bytes::loadBE32(reply);
    // A count of 0 stands for unknown and switches off the size checks that use it; a last sector
    // of 332799 gives 332800 sectors.
    selected_->sectorCount = last == 0xFFFFFFFFu ? 0 : uint64_t(last) + 1;
    return true;
}

bool TAkaiDisk::readSectors(uint64_t first, uint8_t* destination, uint32_t count)
{
    if (!selected_) {
        pendingError = 8;
        return false;
    }
    pendingError = 0;
    if (!updateSectorSize())
        return false;
    // The count goes into a single byte of the command below, hence the limit of 255.
    if (count == 0 || count > 255)
        return false;
    // READ(10) carries a 32-bit sector number; the medium's end, when known, bounds it too.
    if (first > 0xFFFFFFFFull || first + count > 0x100000000ull)
        return false;
    if (selected_->sectorCount != 0 && first + count > selected_->sectorCount)
        return false;
    const uint32_t lba = uint32_t(first);
    const uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
        0, 0, uint8_t(count), 0};
    return selected_->transport->execute(cdb, sizeof cdb, destination, size_t(count) * selected_->sectorSize);
}

// Reads a partial first sector, then whole sectors straight into the destination, then a partial
// last one. With 2048-byte sectors, 6000 bytes from 3000 become 1096 bytes of sector 1, sectors 2
// and 3, and 808 bytes of sector 4.
bool TAkaiDisk::read(uint8_t* destination, uint64_t n, uint64_t p)
{
    if (!selected_) {
        pendingError = 8;
        return false;
    }
    if (!updateSectorSize())
        return false;
    if (n == 0)
        return true;
    // Rejects a range whose end wraps around 64 bits.
    if (p + n < p)
        return false;
    const uint64_t s = selected_->sectorSize;
    uint64_t sector = p / s;
    const uint64_t offset = p % s;
    uint64_t remaining = n;
    uint8_t* out = destination;

    auto bounce = [&]() -> uint8_t* {
        try {
            if (bounce_.size() < s)
                bounce_.resize(s);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return bounce_.data();
    };
    if (offset != 0) {
        if (!bounce() || !readSectors(sector, bounce_.data(), 1))
            return false;
        // The smaller value matters when the whole request ends inside this first sector.
        const uint64_t take = std::min<uint64_t>(s - offset, remaining);
        std::memcpy(out, bounce_.data() + offset, take);
        out += take;
        remaining -= take;
        ++sector;
    }
    while (remaining >= s) {
        const uint32_t count = uint32_t(std::min<uint64_t>(remaining / s, kMaxSectorsPerCommand));
        if (!readSectors(sector, out, count))
            return false;
        out += uint64_t(count) * s;
        remaining -= uint64_t(count) * s;
        sector += count;
    }
    if (remaining != 0) {
        if (!bounce() || !readSectors(sector, bounce_.data(), 1))
            return false;
        std::memcpy(out, bounce_.data(), remaining);
    }
    return true;
}

bool TAkaiDisk::isAkaiMedium()
{
    uint8_t head[4096];
    const bool ok = read(head, sizeof head, 0);
    // A failed probe only means "not this medium", so its error must not surface in a later call.
    pendingError = 0;
    return ok && matchesAkaiSignature(head, sizeof head);
}

} // namespace akai
