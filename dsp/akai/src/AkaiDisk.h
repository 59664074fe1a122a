// Device layer of the AKAI reader: the device list, the selected device, and
// byte reads that become SCSI READ(10) commands of at most 32 sectors.
//
// Every device talks through a TAkaiTransport that runs one SCSI command at a
// time. Three transports exist: SG_IO on a /dev/sg* node, and two that act out
// READ CAPACITY and READ(10) on a file: a /dev/sr* block device or a disk image
// (a regular file of 2048-byte sectors). Tests add transports of their own.
//
// Caller's thread only; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace akai {

// Runs SCSI commands on one device. The handle behind it opens on first use and
// closes on close(); the next command opens it again.
class TAkaiTransport {
public:
    virtual ~TAkaiTransport() = default;
    // Sends one command that moves dataLength bytes from the device into data. True only
    // when the command completed with good status and the whole transfer arrived.
    virtual bool execute(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t dataLength) = 0;
    virtual void close() { }
};

std::unique_ptr<TAkaiTransport> makeSgTransport(const std::string& path);
// Whether an SG_IO command delivered its data: the ioctl worked, the SCSI status is
// GOOD, neither the host adapter nor the driver reported a problem, and nothing of the
// transfer is missing (resid 0).
bool sgCommandGood(int ioctlResult, unsigned status, unsigned hostStatus, unsigned driverStatus, int resid);
// Acts out the commands on a block device (sector size from the device) or on a disk
// image (2048-byte sectors; a last partial sector reads as padded with zeros).
std::unique_ptr<TAkaiTransport> makeFileTransport(const std::string& path, bool blockDevice);

inline constexpr uint32_t kImageSectorSize = 2048;

struct TAkaiDevice {
    uint32_t sectorSize = 0; // 0 until asked from the device
    uint64_t sectorCount = 0; // sectors of the medium, from the same answer
    std::string vendor; // INQUIRY identifications, trailing blanks kept
    std::string product;
    std::string revision;
    int32_t adapter = 255;
    int32_t target = 255;
    int32_t lun = 255;
    int32_t peripheralType = 5; // 0 direct access, 5 CD-ROM
    uint8_t driveLetter = 0;
    std::string path; // device node or image file
    bool isImage = false;
    std::unique_ptr<TAkaiTransport> transport;
};

// Where the Linux scan looks; tests point it at a tree of their own.
struct TAkaiScanRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string mounts = "/proc/self/mounts";
};

// Lists CD-ROM drives and disks that are not in use by a mounted file system:
// /dev/sg* nodes in number order, then /dev/sr* drives not reached through an sg node.
// A device whose vendor, product and revision equal those of a listed one is skipped.
std::vector<std::unique_ptr<TAkaiDevice>> scanLinuxDevices(const TAkaiScanRoots& roots);

class TAkaiDisk {
public:
    TAkaiDisk();
    virtual ~TAkaiDisk();
    TAkaiDisk(const TAkaiDisk&) = delete;
    TAkaiDisk& operator=(const TAkaiDisk&) = delete;

    // Builds the device list from the scan roots; false when device access is unavailable.
    bool scanDevices();
    bool devicesScanned = false;
    TAkaiScanRoots scanRoots;

    size_t deviceCount() const { return devices_.size(); }
    TAkaiDevice& device(size_t index) { return *devices_.at(index); }
    // Appends a device behind the scanned ones; returns its index.
    size_t addDevice(std::unique_ptr<TAkaiDevice> device);

    void selectDevice(size_t index);
    bool deviceSelected() const { return selected_ != nullptr; }
    TAkaiDevice* selected() const { return selected_; }
    bool directoryStale() const { return selected_ != directoryDevice_; }
    void markDirectoryRead();

    // Reads n bytes at byte position p of the selected device.
    bool read(uint8_t* destination, uint64_t n, uint64_t p);
    // One READ(10) command of count sectors (1 to 255) from sector first.
    bool readSectors(uint64_t first, uint8_t* destination, uint32_t count);
    bool updateSectorSize();
    bool isAkaiMedium();

    // Bytes of the selected medium, 0 when unknown.
    uint64_t mediumBytes() const;

    int32_t pendingError = 0;

private:
    std::vector<std::unique_ptr<TAkaiDevice>> devices_;
    TAkaiDevice* selected_ = nullptr;
    TAkaiDevice* directoryDevice_ = nullptr;
    std::vector<uint8_t> bounce_;
};

// The media signature: 64 little-endian words, word k = (9999 + 3333 k) mod 65536,
// at bytes 8 to 135 of the medium.
bool matchesAkaiSignature(const uint8_t* firstBytes, size_t size);

} // namespace akai
