// Device layer: byte reads split into READ(10) commands, sector addressing,
// the media signature, command status, the file and image transports and the
// sysfs scan.
#include "AkaiTestSupport.h"

#include <fstream>

using namespace akaitest;
using akai::TAkaiDisk;

namespace {

// Tests the device layer by looking at the commands it sends and the bytes it returns. In most
// disk tests a FakeTransport stands in for the drive: the disk turns a byte position and length
// into ten-byte SCSI commands, the fake records them in a shared log, and the test decodes the log
// and compares the result. The later tests need no drive and check the signature match, the
// command status rule, a transport backed by a file, and a device scan over a made-up sysfs tree.
struct Read10 {
    uint32_t lba;
    uint32_t count;
};

// Keeps only READ(10), opcode 0x28, so other commands the disk sends do not disturb the
// comparison. Both numbers are stored high byte first: the sector in bytes 2 to 5 and the sector
// count in bytes 7 and 8.
std::vector<Read10> reads(const FakeTransport::Log& log)
{
    std::vector<Read10> out;
    for (const auto& c : log.commands)
        if (c[0] == 0x28)
            out.push_back(
                {(uint32_t(c[2]) << 24) | (c[3] << 16) | (c[4] << 8) | c[5], uint32_t((c[7] << 8) | c[8])});
    return out;
}

// The log is shared by every transport a test attaches, so it still counts commands and closes
// after a device has been replaced.
class AkaiDiskTest : public ::testing::Test {
protected:
    // Adds a fake drive and selects it. The disk takes over ownership, and the returned reference
    // stays usable because the transport itself does not move. The default of 1 << 20 sectors
    // makes a medium of 2 GiB.
    FakeTransport& attach(uint32_t sectorSize = 2048, uint64_t sectorCount = 1u << 20)
    {
        auto transport = std::make_unique<FakeTransport>(log, sectorSize, sectorCount);
        FakeTransport& fake = *transport;
        disk.selectDevice(disk.addDevice(fakeDevice(std::move(transport))));
        return fake;
    }
    std::shared_ptr<FakeTransport::Log> log = std::make_shared<FakeTransport::Log>();
    TAkaiDisk disk;
};

TEST_F(AkaiDiskTest, ByteReadsBecomeReadCommandsOfAtMost32Sectors)
{
    struct Case {
        const char* what;
        uint64_t position;
        uint64_t bytes;
        std::vector<Read10> expected;
    };
    // A partial first or last sector gets a command of its own, and the whole sectors between are
    // read in runs of up to 32. Position 2000 with 6144 bytes takes 48 bytes from sector 0, all of
    // sectors 1 and 2, and 2000 bytes from sector 3. The 200 sectors split into six runs of 32 and
    // one of 8.
    const Case cases[] = {
        {"inside one sector", 10, 100, {{0, 1}}},
        {"aligned blocks", 16384, 8192, {{8, 4}}},
        {"200 aligned sectors", 0, 200 * 2048,
            {{0, 32}, {32, 32}, {64, 32}, {96, 32}, {128, 32}, {160, 32}, {192, 8}}},
        {"partial head and tail", 2000, 2048 * 3, {{0, 1}, {1, 2}, {3, 1}}},
        {"crossing one boundary", 2040, 16, {{0, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log outlives the loop pass, so the commands of the row before have to be dropped.
        log->commands.clear();
        FakeTransport& fake = attach();
        std::vector<uint8_t> out(c.bytes);
        ASSERT_TRUE(disk.read(out.data(), c.bytes, c.position));
        const auto got = reads(*log);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].lba, c.expected[i].lba) << "command " << i;
            EXPECT_EQ(got[i].count, c.expected[i].count) << "command " << i;
        }
        // The bytes are those of the medium at the position.
        std::vector<uint8_t> sector(2048);
        for (uint64_t i = 0; i < c.bytes; ++i) {
            const uint64_t at = c.position + i;
            fake.fillSector(at / 2048, sector.data());
            ASSERT_EQ(out[i], sector[at % 2048]) << "byte " << i;
        }
    }
}

TEST_F(AkaiDiskTest, SectorsPast24BitsAreAddressedWithAll32Bits)
{
    // 2^32 sectors, so every sector number that fits into 32 bits exists on this medium.
    FakeTransport& fake = attach(2048, 0x100000000ull);
    // 0xFFFFFF is the last sector that 24 bits can name and 0x1000000 the first past it; the last
    // value also sets the top bit.
    for (const uint64_t lba : {0xFFFFFFull, 0x1000000ull, 0x1234567ull, 0xFEDCBA98ull}) {
        log->commands.clear();
        std::vector<uint8_t> expected(2048), out(2048);
        fake.fillSector(lba, expected.data());
        ASSERT_TRUE(disk.read(out.data(), 2048, lba * 2048)) << lba;
        const auto got = reads(*log);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].lba, lba);
        EXPECT_EQ(out, expected) << "sector " << lba;
    }
    // Beyond what READ(10) can name the read fails instead of wrapping.
    uint8_t byte = 0;
    log->commands.clear();
    EXPECT_FALSE(disk.read(&byte, 1, 0x100000000ull * 2048));
    // The read is refused before a command goes out.
    EXPECT_TRUE(reads(*log).empty());
}

// The medium has sectors 0 to 9. Reading sector 9 works, but two sectors from there would end one
// past the medium, and the whole read fails instead of returning the part that exists.
TEST_F(AkaiDiskTest, ReadsStopAtTheEndOfTheMedium)
{
    attach(2048, 10);
    std::vector<uint8_t> out(4096);
    EXPECT_TRUE(disk.read(out.data(), 2048, 9 * 2048));
    EXPECT_FALSE(disk.read(out.data(), 4096, 9 * 2048));
    EXPECT_EQ(disk.mediumBytes(), 10u * 2048);
}

TEST_F(AkaiDiskTest, FailedCommandsAndMissingDevicesFailTheRead)
{
    uint8_t out[16];
    // No device has been attached yet; such a read fails and leaves 8 in pendingError.
    EXPECT_FALSE(disk.read(out, sizeof out, 0));
    EXPECT_EQ(disk.pendingError, 8);

    FakeTransport& fake = attach();
    fake.failReads = true;
    EXPECT_FALSE(disk.read(out, sizeof out, 0));
    fake.failReads = false;
    EXPECT_TRUE(disk.read(out, sizeof out, 0));
    // After a read that succeeds no error is pending.
    EXPECT_EQ(disk.pendingError, 0);
}

// The sector size comes from the drive's own answer and is used to divide positions, so zero or an
// absurdly large value has to make the read fail.
TEST_F(AkaiDiskTest, BrokenSectorSizeAnswersFailEveryRead)
{
    for (const uint32_t size : {0u, 0x1000000u}) {
        TAkaiDisk local;
        local.selectDevice(local.addDevice(fakeDevice(std::make_unique<FakeTransport>(log, size, 100))));
        uint8_t out[4];
        EXPECT_FALSE(local.read(out, sizeof out, 0)) << size;
    }
}

TEST_F(AkaiDiskTest, SelectingAnotherDeviceClosesTheOpenOne)
{
    attach();
    attach();
    // The second attach selects a new device, which closes the first one.
    EXPECT_EQ(log->closes, 1);
    disk.markDirectoryRead();
    // Marking the directory as read closes the open device too, and the directory no longer counts
    // as stale.
    EXPECT_EQ(log->closes, 2);
    EXPECT_FALSE(disk.directoryStale());
}

TEST(AkaiSignature, AtMostFourDifferingBytesPass)
{
    std::vector<uint8_t> head(4096, 0);
    for (int k = 0; k < 64; ++k) {
        // The signature is 64 words of 16 bits, low byte first, from byte 8 to byte 135. The
        // values wrap: for k = 17 the sum is 66660, which is stored as 1124.
        const uint16_t w = uint16_t(9999 + 3333 * k);
        head[8 + 2 * k] = uint8_t(w);
        head[9 + 2 * k] = uint8_t(w >> 8);
    }
    // The first three words, 9999, 13332 and 16665, are 0x270F, 0x3414 and 0x4119. Writing out
    // their bytes checks the byte order apart from the loop.
    EXPECT_EQ(std::vector<uint8_t>(head.begin() + 8, head.begin() + 14),
        (std::vector<uint8_t>{0x0F, 0x27, 0x14, 0x34, 0x19, 0x41}));
    struct Case {
        std::vector<size_t> spoiled;
        bool passes;
    };
    // The limit is on differing bytes in total, not on their place: four pass, and five fail
    // whether they lie close together or apart.
    const Case cases[] = {
        {{}, true}, {{8, 9, 10, 135}, true}, {{8, 9, 10, 11, 135}, false}, {{20, 40, 60, 80, 100}, false},
        {{0, 1, 2, 3, 4, 5, 6, 7, 136, 137}, true}, // bytes outside 8..135 do not count
    };
    for (const Case& c : cases) {
        auto bytes = head;
        // XOR with a value other than zero changes the byte whatever it held before.
        for (size_t i : c.spoiled)
            bytes[i] ^= 0x5A;
        EXPECT_EQ(akai::matchesAkaiSignature(bytes.data(), bytes.size()), c.passes) << c.spoiled.size();
    }
}

TEST_F(AkaiDiskTest, MediaTestReadsTheSignatureFromTheDevice)
{
    FakeTransport& fake = attach();
    std::vector<uint8_t> sector(2048, 0);
    for (int k = 0; k < 64; ++k) {
        const uint16_t w = uint16_t(9999 + 3333 * k);
        sector[8 + 2 * k] = uint8_t(w);
        sector[9 + 2 * k] = uint8_t(w >> 8);
    }
    // One flipped bit makes a whole byte count as different, so these four lines use up the
    // allowance and byte 34 below is the fifth.
    sector[30] ^= 1;
    sector[31] ^= 1;
    sector[32] ^= 1;
    sector[33] ^= 1;
    fake.sectors[0] = sector;
    EXPECT_TRUE(disk.isAkaiMedium());
    sector[34] ^= 1;
    fake.sectors[0] = sector;
    EXPECT_FALSE(disk.isAkaiMedium());
    fake.failReads = true;
    EXPECT_FALSE(disk.isAkaiMedium());
    // A failed read makes the media test answer no, but leaves no error pending for later calls.
    EXPECT_EQ(disk.pendingError, 0);
}

TEST(AkaiScsiStatus, OnlyACompleteGoodCommandDeliversData)
{
    struct Case {
        const char* what;
        int ioctlResult;
        unsigned status, host, driver;
        int resid;
        bool good;
    };
    // Each failing row changes one value of the good row, so every field is shown to be enough on
    // its own to reject a command. The last row has success everywhere, but 512 bytes were not
    // transferred.
    const Case cases[] = {
        {"good", 0, 0, 0, 0, 0, true},
        {"ioctl failed", -1, 0, 0, 0, 0, false},
        {"check condition", 0, 0x02, 0, 0, 0, false},
        {"busy", 0, 0x08, 0, 0, 0, false},
        {"host: no connect", 0, 0, 0x01, 0, 0, false},
        {"host: timeout", 0, 0, 0x03, 0, 0, false},
        {"driver: sense", 0, 0, 0, 0x08, 0, false},
        {"short transfer", 0, 0, 0, 0, 512, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(akai::sgCommandGood(c.ioctlResult, c.status, c.host, c.driver, c.resid), c.good) << c.what;
}

TEST(AkaiImageTransport, ActsOutCapacityAndReadsWithAPaddedLastSector)
{
    // The inner block closes the stream, so the file is written out in full before the transport
    // opens it.
    TempFolder folder;
    const std::string path = folder.file("x.img");
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 2 * 2048 + 100; ++i)
            out.put(char(i % 251));
    }
    auto t = akai::makeFileTransport(path, false);
    // 0x25 is READ CAPACITY. The reply gives the number of the last sector, not the count, then
    // the sector size, both high byte first. Two full sectors and 100 bytes make three sectors, so
    // the last is 2, and 0x0800 is 2048.
    const uint8_t capacity[10] = {0x25};
    uint8_t reply[8] = {};
    ASSERT_TRUE(t->execute(capacity, 10, reply, 8));
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 8, 0}));

    std::vector<uint8_t> sector(2048);
    const uint8_t last[10] = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};
    ASSERT_TRUE(t->execute(last, 10, sector.data(), sector.size()));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(sector[i], uint8_t((2 * 2048 + i) % 251));
    // The rest of the last sector is filled with zeros.
    for (int i = 100; i < 2048; ++i)
        ASSERT_EQ(sector[i], 0);

    // Padding completes a started sector but adds none: sectors 2 and 3 are asked for and 3 does
    // not exist.
    const uint8_t beyond[10] = {0x28, 0, 0, 0, 0, 2, 0, 0, 2, 0};
    std::vector<uint8_t> two(4096);
    EXPECT_FALSE(t->execute(beyond, 10, two.data(), two.size()));
    // One sector is 2048 bytes while the buffer is 4096; a length that does not match the command
    // is refused.
    const uint8_t wrongLength[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_FALSE(t->execute(wrongLength, 10, two.data(), two.size()));
    // A missing file still gives a transport object, and the failure shows when a command is run.
    EXPECT_FALSE(akai::makeFileTransport(folder.file("missing.img"), false)->execute(capacity, 10, reply, 8));
}

// A sysfs tree of SCSI devices, as the kernel lays it out.
class FakeSysfs {
public:
    // Keeps a reference to the folder, so the folder has to outlive this object.
    explicit FakeSysfs(const TempFolder& folder)
        : root_(folder.file("sys"))
        , folder_(folder)
    {
        std::filesystem::create_directories(root_ + "/class/scsi_generic");
        std::filesystem::create_directories(root_ + "/class/block");
    }
    // A SCSI device with an sg node and optionally a block device.
    void add(const std::string& hctl, const std::string& sg, int type, const std::string& vendor,
        const std::string& model, const std::string& rev, const std::string& block = "")
    {
        const std::string dev = root_ + "/devices/" + hctl;
        std::filesystem::create_directories(dev);
        write(dev + "/type", std::to_string(type) + "\n");
        // The text keeps its padding blanks and ends with a newline. The scan is expected to drop
        // the newline and keep the blanks.
        write(dev + "/vendor", vendor + "\n");
        write(dev + "/model", model + "\n");
        write(dev + "/rev", rev + "\n");
        if (!sg.empty()) {
            std::filesystem::create_directories(root_ + "/class/scsi_generic/" + sg);
            // The sg node and the block device both link back to the same device folder, which is
            // how the two names can be matched to one drive.
            std::filesystem::create_directory_symlink(dev, root_ + "/class/scsi_generic/" + sg + "/device");
        }
        if (!block.empty()) {
            std::filesystem::create_directories(dev + "/block/" + block);
            std::filesystem::create_directories(root_ + "/class/block/" + block);
            std::filesystem::create_directory_symlink(dev, root_ + "/class/block/" + block + "/device");
        }
    }
    // Rewrites the mounts file on each call, so a scan sees the mounts given last.
    akai::TAkaiScanRoots roots(const std::string& mounts) const
    {
        const std::string mountsFile = folder_.file("mounts");
        write(mountsFile, mounts);
        return {root_, "/dev", mountsFile};
    }

private:
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string root_;
    const TempFolder& folder_;
};

// The first disk is left out because /dev/sda1 is mounted, the tape because of its type, and sg3
// because its vendor, model and revision equal those of sg1. The drive without an sg node is
// listed under its block device name.
TEST(AkaiDeviceScan, ListsCdromsAndUnusedDisksOnce)
{
    TempFolder folder;
    FakeSysfs sys(folder);
    sys.add("0:0:0:0", "sg0", 0, "ATA     ", "SYSTEM DISK     ", "1.00", "sda");
    sys.add("1:0:0:0", "sg1", 5, "PLEXTOR ", "CD-R   PX-W4012A", "1.01", "sr0");
    sys.add("2:0:0:0", "sg2", 0, "IOMEGA  ", "ZIP 100         ", "D.13", "sdb");
    sys.add("3:0:0:0", "sg3", 5, "PLEXTOR ", "CD-R   PX-W4012A", "1.01", "sr1"); // identical drive
    sys.add("4:0:0:0", "sg4", 1, "HP      ", "C1537A          ", "L706"); // a tape
    sys.add("5:0:0:0", "", 5, "TEAC    ", "CD-532E         ", "3.0A", "sr2"); // no sg node
    sys.add("6:0:0:0", "sg10", 5, "SONY    ", "CD-ROM CDU-76S  ", "1.1a", "sr3");
    const auto devices
        = akai::scanLinuxDevices(sys.roots("/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"));

    struct Expected {
        const char* path;
        const char* vendor;
        const char* product;
        const char* revision;
        int type;
    };
    // The sg nodes come in numeric order, so sg10 follows sg2 although it would sort before it as
    // text, and the drive without an sg node comes last.
    const Expected expected[] = {
        {"/dev/sg1", "PLEXTOR ", "CD-R   PX-W4012A", "1.01", 5},
        {"/dev/sg2", "IOMEGA  ", "ZIP 100         ", "D.13", 0},
        {"/dev/sg10", "SONY    ", "CD-ROM CDU-76S  ", "1.1a", 5},
        {"/dev/sr2", "TEAC    ", "CD-532E         ", "3.0A", 5},
    };
    // The loop uses one index for both lists, so their lengths have to agree before it starts.
    ASSERT_EQ(devices.size(), std::size(expected));
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]->path, expected[i].path);
        EXPECT_EQ(devices[i]->vendor, expected[i].vendor);
        EXPECT_EQ(devices[i]->product, expected[i].product);
        EXPECT_EQ(devices[i]->revision, expected[i].revision);
        EXPECT_EQ(devices[i]->peripheralType, expected[i].type);
        EXPECT_EQ(devices[i]->adapter, 255);
        EXPECT_EQ(devices[i]->driveLetter, 0);
        EXPECT_NE(devices[i]->transport, nullptr);
    }
}

// A machine without this tree gives an empty list, not an exception.
TEST(AkaiDeviceScan, NoSysfsMeansNoDevices)
{
    TempFolder folder;
    EXPECT_TRUE(akai::scanLinuxDevices({folder.file("nothing"), "/dev", folder.file("nomounts")}).empty());
}

} // namespace
