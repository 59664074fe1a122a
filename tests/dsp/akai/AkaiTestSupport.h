// Shared fixtures of the AKAI tests: a recording fake SCSI device, a temporary
// folder, and a library instance with an image attached as the selected device.
#pragma once

#include "dsp/akai/Akai.h"
#include "dsp/akai/AkaiImageWriter.h"
#include "dsp/akai/src/AkaiLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace akaitest {

// A device that answers READ CAPACITY and READ(10) from sparse sector contents and
// records every command it was sent.
class FakeTransport final : public akai::TAkaiTransport {
public:
    struct Log {
        std::vector<std::vector<uint8_t>> commands;
        int closes = 0;
    };

    FakeTransport(std::shared_ptr<Log> log, uint32_t sectorSize, uint64_t sectorCount)
        : log_(std::move(log))
        , sectorSize_(sectorSize)
        , sectorCount_(sectorCount)
    {
    }

    // Sector contents: set sectors, else the image's bytes when an image is given, else
    // the sector number repeated in every 32-bit word.
    std::map<uint64_t, std::vector<uint8_t>> sectors;
    const AkaiImage* image = nullptr;
    std::set<uint64_t> badSectors; // READ(10) commands touching these fail
    bool failReads = false;

    bool execute(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t dataLength) override
    {
        log_->commands.emplace_back(cdb, cdb + cdbLength);
        if (cdb[0] == 0x25) {
            const uint64_t last = sectorCount_ - 1;
            const uint32_t l = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last);
            const uint8_t reply[8] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l),
                uint8_t(sectorSize_ >> 24), uint8_t(sectorSize_ >> 16), uint8_t(sectorSize_ >> 8),
                uint8_t(sectorSize_)};
            std::memcpy(data, reply, std::min<size_t>(dataLength, 8));
            return true;
        }
        if (cdb[0] != 0x28 || failReads)
            return false;
        const uint64_t lba = (uint64_t(cdb[2]) << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
        const uint32_t count = (cdb[7] << 8) | cdb[8];
        if (dataLength != size_t(count) * sectorSize_ || lba + count > sectorCount_)
            return false;
        for (uint32_t i = 0; i < count; ++i)
            if (badSectors.count(lba + i))
                return false;
        for (uint32_t i = 0; i < count; ++i)
            fillSector(lba + i, data + size_t(i) * sectorSize_);
        return true;
    }

    void close() override { ++log_->closes; }

    void fillSector(uint64_t lba, uint8_t* out) const
    {
        auto it = sectors.find(lba);
        if (it != sectors.end()) {
            std::memcpy(out, it->second.data(), sectorSize_);
            return;
        }
        if (image) {
            for (uint32_t i = 0; i < sectorSize_; ++i)
                out[i] = image->byteAt(lba * sectorSize_ + i);
            return;
        }
        for (uint32_t i = 0; i + 4 <= sectorSize_; i += 4)
            std::memcpy(out + i, &lba, 4);
    }

private:
    std::shared_ptr<Log> log_;
    uint32_t sectorSize_;
    uint64_t sectorCount_;
};

inline std::unique_ptr<akai::TAkaiDevice> fakeDevice(std::unique_ptr<akai::TAkaiTransport> transport,
    const std::string& vendor = "VENDOR  ", const std::string& product = "FAKE CD-ROM     ",
    const std::string& revision = "1.0 ")
{
    auto d = std::make_unique<akai::TAkaiDevice>();
    d->vendor = vendor;
    d->product = product;
    d->revision = revision;
    d->transport = std::move(transport);
    return d;
}

// A folder of its own under the build tree, removed at the end of the test.
class TempFolder {
public:
    TempFolder()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(ZORVIK_BINARY_DIR) / "akai-tests"
            / (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A library whose device scan finds nothing (an empty sysfs) and which has the given
// image attached and selected.
class AkaiLibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        akaiLibraryCreate();
        emptySys_ = folder_.file("sys");
        std::filesystem::create_directories(emptySys_);
        library()->disk.scanRoots.sys = emptySys_;
        library()->disk.scanRoots.mounts = folder_.file("mounts");
    }
    void TearDown() override { akaiLibraryDestroy(); }

    akai::TAkaiLibrary* library() { return akai::akaiLibraryInstance(); }

    // Saves the image and selects it; returns its device number.
    int32_t useImage(const AkaiImage& image, const std::string& name = "medium.img")
    {
        const std::string path = folder_.file(name);
        image.save(path);
        int32_t device = -1;
        EXPECT_EQ(akaiAddDiskImage(path.c_str(), &device), kAkaiOk);
        EXPECT_EQ(akaiSelectDevice(device), kAkaiOk);
        return device;
    }

    AkaiVolumeInfo volume(int32_t partition, int32_t volume)
    {
        AkaiVolumeInfo info{};
        EXPECT_EQ(akaiGetVolumeInfo(partition, volume, &info), kAkaiOk);
        return info;
    }

    TempFolder folder_;
    std::string emptySys_;
};

inline std::vector<int16_t> ramp(size_t frames, int step = 3, int offset = 0)
{
    std::vector<int16_t> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = int16_t(offset + int(i) * step);
    return v;
}

inline std::vector<uint8_t> littleEndianBytes(const std::vector<int16_t>& frames)
{
    std::vector<uint8_t> out(frames.size() * 2);
    for (size_t i = 0; i < frames.size(); ++i) {
        out[2 * i] = uint8_t(uint16_t(frames[i]));
        out[2 * i + 1] = uint8_t(uint16_t(frames[i]) >> 8);
    }
    return out;
}

} // namespace akaitest
