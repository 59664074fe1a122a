// AKAI locations and the AKAI sample stream over a disk image written by the
// AKAI tests' own image writer.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/SampleStreams.h"

#include "TempFolder.h"
#include "dsp/akai/AkaiImageWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zorvik;
using zorvik::test::TempFolder;

namespace {

// Different steps give each sample its own content, so frames read from the wrong sample would not
// compare equal. ramp(100, 3) runs from -1000 to -703.
std::vector<int16_t> ramp(int n, int step)
{
    std::vector<int16_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<int16_t>(i * step - 1000));
    return v;
}

// Writes a fresh disk image for each test and registers it with the AKAI library. The tests then
// name things on it through the device number in `device`, and the stored frames are kept for
// comparison with what is read back.
class AkaiLocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        akaitest::AkaiMediumBuilder b;
        const int p0 = b.addPartition(120);
        const int v0 = b.addVolume(p0, "DRUMS");
        akaitest::SampleSpec kick;
        kick.name = "KICK";
        kick.frames = ramp(100, 3);
        b.addSample(p0, v0, kick);
        akaitest::SampleSpec left;
        left.name = "PAD-L";
        // The two halves of the pair have different lengths, 50 and 80 frames, so that it shows
        // which of them a size or a frame count was taken from.
        left.frames = ramp(50, 7);
        b.addSample(p0, v0, left);
        akaitest::SampleSpec right;
        right.name = "PAD-R";
        right.frames = ramp(80, -5);
        b.addSample(p0, v0, right);
        akaitest::ProgramSpec kit;
        kit.name = "KIT";
        kit.keygroups.resize(1);
        b.addProgram(p0, v0, kit);
        const int p1 = b.addPartition(60);
        b.addVolume(p1, "S3K", 3);
        b.build().save(tmp.native("cd.img"));
        akaiLibraryCreate();
        // The library has to exist before an image can be added. A failure here skips the test
        // body, which would be useless without a valid device number.
        ASSERT_EQ(akaiAddDiskImage(tmp.native("cd.img").c_str(), &device), kAkaiOk);
        kickFrames = kick.frames;
        leftFrames = left.frames;
        rightFrames = right.frames;
    }
    void TearDown() override { akaiLibraryDestroy(); }

    // Builds a path to a sample in the first volume of the first partition. The name is not looked
    // up on the image at this point, so tests can also use it for samples that do not exist.
    LocationPath sample(const char* name, const char* member = nullptr)
    {
        LocationPath p;
        EXPECT_EQ(p.makeAkaiPath(device, 0, 0, name, member, nullptr), 1);
        return p;
    }

    TempFolder tmp;
    std::int32_t device = -1;
    std::vector<int16_t> kickFrames, leftFrames, rightFrames;
};

// Writes each item as kind, colon and name, with a bar and the member name if there is one, and a
// space after each item, the last included.
std::string names(const LocationPath& p)
{
    std::string s;
    for (int i = 0; i < p.count(); ++i)
        s += std::to_string(p.item(i).kind) + ":" + p.item(i).name.c_str()
            + (p.item(i).memberName.isEmpty() ? "" : std::string("|") + p.item(i).memberName.c_str()) + " ";
    return s;
}

} // namespace

TEST_F(AkaiLocation, BuildersFollowTheFixedShape)
{
    const std::string img = tmp.native("cd.img");
    LocationPath p;
    // Volume 7 is not on the image, yet the path is built: only the shape is fixed here. Partition
    // numbers become letters and volume numbers three digits, so 0 and 7 give A and 007.
    EXPECT_EQ(p.makeAkaiPath(device, 0, 7), 1);
    EXPECT_EQ(names(p), "9:" + img + " 2:A 2:007 ");
    EXPECT_EQ(p.item(0).subkind, LocationItem::kAkaiImage);
    EXPECT_STREQ(p.item(0).akaiDeviceSpec().c_str(), ("i" + img).c_str());
    EXPECT_EQ(p.kind(), LocationPath::kOnAkai);

    struct Case {
        std::int32_t partition, volume;
        const char *sample, *member, *program;
        int result;
        std::string items;
    };
    // A partition or volume of -1 ends the path early and still succeeds. Partition 27 is refused,
    // as is a sample together with a program, or a member without a sample; those calls answer 0
    // but leave the items built so far in the path.
    const Case cases[] = {
        {27, 0, nullptr, nullptr, nullptr, 0, "9:" + img + " "},
        {-1, 0, nullptr, nullptr, nullptr, 1, "9:" + img + " "},
        {1, -1, nullptr, nullptr, nullptr, 1, "9:" + img + " 2:B "},
        {0, 3, "KICK", nullptr, "KIT", 0, "9:" + img + " 2:A 2:003 "},
        {0, 3, nullptr, "PAD-R", nullptr, 0, "9:" + img + " 2:A 2:003 "},
        {0, 3, "PAD-L", "PAD-R", nullptr, 1, "9:" + img + " 2:A 2:003 2:s 4:PAD-L|PAD-R "},
        {0, 3, nullptr, nullptr, "KIT", 1, "9:" + img + " 2:A 2:003 2:p 4:KIT "},
    };
    for (const Case& c : cases) {
        // The same path object is reused for all cases, so each call must also discard the items
        // of the one before.
        EXPECT_EQ(p.makeAkaiPath(device, c.partition, c.volume, c.sample, c.member, c.program), c.result);
        EXPECT_EQ(names(p), c.items);
    }
    EXPECT_EQ(p.makeAkaiPath(-1, 0, 0), 0);
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.makeAkaiPath(device + 5, 0, 0), 0);

    // The device item carries the image path and survives the one-line form.
    LocationPath s = sample("PAD-L", "PAD-R");
    LocationPath back;
    ASSERT_TRUE(back.deserialize(s.serialize()));
    EXPECT_TRUE(back.equals(s, true));
}

TEST_F(AkaiLocation, ResolvesVolumesSamplesAndPrograms)
{
    AkaiVolumeInfo vol{};
    AkaiSampleHeader smp{}, partner{};
    AkaiProgram prog{};
    // Starts at a value that is no section, so that the 0 expected for a bare volume must have
    // been written.
    char section = 'z';
    std::int32_t dev = -1;

    LocationPath lower;
    lower.makeAkaiPath(device, 0, 0);
    // Partition letters are matched without regard to case.
    lower.item(1).name = String("a");
    EXPECT_EQ(lower.resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, &prog, true), 1);
    EXPECT_EQ(dev, device);
    EXPECT_EQ(vol.partition, 0);
    EXPECT_EQ(vol.volume, 0);
    EXPECT_EQ(section, 0);
    // A location that stops at the volume marks the sample record as unused with partition -1.
    EXPECT_EQ(smp.partition, -1);

    ASSERT_EQ(
        sample("PAD-L", "PAD-R").resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, &prog, true), 1);
    EXPECT_EQ(section, 's');
    EXPECT_STREQ(smp.name, "PAD-L");
    EXPECT_EQ(smp.frameCount, 50u);
    EXPECT_STREQ(partner.name, "PAD-R");
    EXPECT_EQ(partner.frameCount, 80u);

    LocationPath program;
    program.makeAkaiPath(device, 0, 0, nullptr, nullptr, "KIT");
    ASSERT_EQ(program.resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, &prog, true), 1);
    EXPECT_EQ(section, 'p');
    EXPECT_STREQ(prog.name, "KIT");
    // The record pointer is required as soon as the location names a program; with null the whole
    // call fails.
    EXPECT_EQ(program.resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, nullptr, true), 0)
        << "no program record";

    struct Bad {
        const char* why;
        LocationPath path;
    };
    // Nearly every entry starts from a location that would resolve and spoils one item, so a
    // wrongly accepted path points at the check concerned.
    std::vector<Bad> bad;
    bad.push_back({"unknown sample", sample("SNARE")});
    {
        LocationPath p = sample("KICK");
        p.item(1).name = String("1");
        bad.push_back({"partition not a letter", p});
    }
    {
        LocationPath p = sample("KICK");
        p.item(2).name = String("0x1");
        bad.push_back({"volume not a number", p});
    }
    {
        LocationPath p = sample("KICK");
        p.item(3).name = String("q");
        bad.push_back({"unknown section", p});
    }
    {
        LocationPath p;
        p.makeAkaiPath(device, 0, 9);
        bad.push_back({"volume that does not exist", p});
    }
    {
        LocationPath p = sample("KICK");
        p.item(2).name = String();
        bad.push_back({"empty name", p});
    }
    {
        LocationPath p = sample("KICK");
        // Turns the sample item into a folder so that another file item can follow it, which gives
        // a path one level too deep.
        p.openFileAsFolder();
        p.appendItem(LocationItem(LocationItem::kFile, String("KICK")));
        bad.push_back({"a second sample item", p});
    }
    {
        LocationPath p = sample("KICK");
        p.item(0).subkind = 2;
        bad.push_back({"no such device", p});
    }
    {
        LocationPath p(String("x.wav"), false);
        bad.push_back({"not on AKAI media", p});
    }
    for (const Bad& b : bad)
        EXPECT_EQ(b.path.resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, &prog, true), 0) << b.why;
    // Without verification the names are taken as they are.
    EXPECT_EQ(sample("SNARE").resolveAkaiLocation(&dev, &vol, &section, &smp, &partner, &prog, false), 1);
    EXPECT_STREQ(smp.name, "SNARE");
}

TEST_F(AkaiLocation, ExtendedTextsAndDrivePaths)
{
    // The image is not a drive: a drive path stays as it is.
    LocationPath drive;
    drive.fromText(String("E:\\Samples\\"), 0);
    const LocationPath before = drive;
    EXPECT_EQ(drive.toAkaiDevicePath(), 0);
    EXPECT_TRUE(drive.equals(before, true));

    // A stored text naming a device that is not there falls back to the first device.
    LocationPath p;
    p.parse(String(":::dZ\\A\\000\\s\\PAD-L\\PAD-R"), 0);
    // The fallback picks the first device, so the exact comparison holds only if this image was
    // registered as number 0. Otherwise only the kind of the path can be checked.
    if (device == 0) {
        EXPECT_TRUE(p.equals(sample("PAD-L", "PAD-R"), true)) << names(p);
    } else {
        EXPECT_EQ(p.kind(), LocationPath::kOnAkai);
    }
    p.parse(String(":::dZ\\B\\000"), 0);
    EXPECT_EQ(p.count(), 3);
    p.parse(String(":::dZ\\A\\000\\p\\KIT"), 0);
    // Device, partition, volume, section and program make five items, so the program name is at
    // index 4.
    EXPECT_EQ(p.count(), 5);
    EXPECT_STREQ(p.itemName(4).c_str(), "KIT");
}

TEST_F(AkaiLocation, SampleStreamReadsTheStoredFrames)
{
    AkaiFileStream s;
    EXPECT_EQ(s.open(sample("KICK"), true, false, false), kFileRefused);
    EXPECT_EQ(s.open(sample("KICK"), false, false, true), kFileRefused);
    EXPECT_EQ(s.open(sample("SNARE"), false, false, false), kFileNotFound);
    LocationPath volumeOnly;
    volumeOnly.makeAkaiPath(device, 0, 0);
    // A volume alone resolves as a location but names no sample to open.
    EXPECT_EQ(s.open(volumeOnly, false, false, false), kFileNotFound);

    ASSERT_EQ(s.open(sample("KICK"), false, false, false), kFileOk);
    // Sizes and positions are in bytes: 100 frames of 16 bits make 200.
    EXPECT_EQ(s.byteSize(), 200);
    std::vector<int16_t> got(100);
    // This read delivers nothing and must not move the position either, since the next one is
    // expected to start at the first frame.
    EXPECT_EQ(s.read(got.data(), 200, 1), 0u);
    EXPECT_EQ(s.read(got.data(), 120), 120u);
    // Continues at byte 120 of the buffer, hence the cast to char. Of the 500 bytes asked for,
    // only the remaining 80 arrive.
    EXPECT_EQ(s.read(reinterpret_cast<char*>(got.data()) + 120, 500), 80u);
    EXPECT_EQ(got, kickFrames);
    EXPECT_TRUE(s.atEnd());
    EXPECT_EQ(s.write(got.data(), 2), 0u);
    // The position is at the end, 200, so going back 10 bytes gives 190.
    EXPECT_EQ(s.seek(-10, true), 0);
    EXPECT_EQ(s.tell(), 190);
    s.close();
    EXPECT_FALSE(s.isOpen());

    // A stereo pair: the size follows the longer sample; the partner is read on request.
    ASSERT_EQ(s.open(sample("PAD-L", "PAD-R"), false, false, false), kFileOk);
    // 80 frames of the partner make 160 bytes, although the sample named first has only 100.
    EXPECT_EQ(s.byteSize(), 160);
    std::vector<int16_t> l(50), r(80);
    EXPECT_EQ(s.read(l.data(), 100), 100u);
    EXPECT_EQ(l, leftFrames);
    // Rewinds before switching, so that the partner is read from its first frame.
    s.seek(0, false);
    s.setReadPartner(true);
    EXPECT_EQ(s.read(r.data(), 160), 160u);
    EXPECT_EQ(r, rightFrames);
}
