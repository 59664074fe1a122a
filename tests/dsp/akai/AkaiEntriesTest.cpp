// The akai* entries over disk images: devices and spec texts, the prologue's
// result codes, item queries, sample headers, loops and data, programs and
// keygroups, stereo pairs and the value conversions.
#include "AkaiTestSupport.h"

#include <cmath>

using namespace akaitest;

namespace {

// A plain TEST rather than the fixture, so no setup creates a library first. The body also
// destroys one that may be left over, which makes the result independent of test order.
TEST(AkaiEntriesWithoutLibrary, AnswerWithoutTouchingAnything)
{
    akaiLibraryDestroy();
    // The preset 7 proves that the failing call still writes its output: the count must come back
    // as 0, not as the old value.
    int32_t count = 7;
    EXPECT_EQ(akaiCountDevices(&count), kAkaiNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(akaiDeviceReady());
    EXPECT_EQ(akaiFindDevice("sX"), -1);
    EXPECT_EQ(akaiCountPartitions(&count), kAkaiNoDevice);
    // Partition and volume 0 would be ordinary indices, so the answer has to come from the missing
    // library and not from a range check.
    AkaiVolumeInfo v{};
    EXPECT_EQ(akaiGetVolumeInfo(0, 0, &v), kAkaiNoDevice);
}

class AkaiDeviceEntries : public AkaiLibraryFixture { };

TEST_F(AkaiDeviceEntries, NoDeviceAccessListsNothing)
{
    // Starting at -1 tells a written zero from an untouched variable. An empty device list is a
    // success with count 0, whereas asking for partitions without a selected device is
    // kAkaiNoDevice.
    int32_t count = -1;
    EXPECT_EQ(akaiCountDevices(&count), kAkaiOk);
    EXPECT_EQ(count, 0);
    AkaiDeviceInfo info{};
    EXPECT_EQ(akaiGetDeviceInfo(-1, &info), kAkaiOutOfRange);
    EXPECT_EQ(akaiGetDeviceInfo(0, &info), kAkaiOutOfRange);
    EXPECT_EQ(akaiSelectDevice(0), kAkaiOutOfRange);
    EXPECT_EQ(akaiCountPartitions(&count), kAkaiNoDevice);
    EXPECT_FALSE(akaiDeviceReady());
}

// Checks the round trip from device index to spec text and back. Devices are numbered in the order
// they were added, so the two fake drives take 0 and 1 and the image file takes 2; the expected
// array below relies on that order.
TEST_F(AkaiDeviceEntries, SpecTextsFindTheirDevicesAgain)
{
    int32_t count = 0;
    ASSERT_EQ(akaiCountDevices(&count), kAkaiOk);
    auto log = std::make_shared<FakeTransport::Log>();
    auto scsi
        = fakeDevice(std::make_unique<FakeTransport>(log, 2048, 100), "PLEXTOR ", "CD-R   PX-W4012A", "1.01");
    library()->disk.addDevice(std::move(scsi));
    auto lettered
        = fakeDevice(std::make_unique<FakeTransport>(log, 2048, 100), "TEAC    ", "CD-532E         ", "3.0A");
    // The letter must be set before the device is moved into the library. It also changes the form
    // of the spec: this drive is described as "dE" instead of by its vendor, product and revision.
    lettered->driveLetter = 'E';
    library()->disk.addDevice(std::move(lettered));
    AkaiImage image;
    image.putSignature();
    image.setBlocks(4);
    const std::string path = folder_.file("cd.img");
    image.save(path);
    int32_t imageDevice = -1;
    ASSERT_EQ(akaiAddDiskImage(path.c_str(), &imageDevice), kAkaiOk);
    EXPECT_EQ(imageDevice, 2);
    // Adding the same path twice must not create a second device. The second call succeeds and
    // returns the existing index 2, which keeps the spec text of an image unambiguous.
    int32_t again = -1;
    ASSERT_EQ(akaiAddDiskImage(path.c_str(), &again), kAkaiOk);
    EXPECT_EQ(again, 2);
    // Both a path that does not exist and a path that is a directory are refused with
    // kAkaiNoDevice. The loop below still finds the image at index 2.
    EXPECT_EQ(akaiAddDiskImage(folder_.file("missing.img").c_str(), &again), kAkaiNoDevice);
    EXPECT_EQ(akaiAddDiskImage(folder_.path().c_str(), &again), kAkaiNoDevice);

    char spec[512];
    // The first letter selects the kind of spec: s for the inquiry texts, d for a drive letter, i
    // for an image path. The inquiry texts are joined with their padding kept, so the first one is
    // 1 + 8 + 16 + 4 = 29 characters long.
    const std::string expected[] = {"sPLEXTOR CD-R   PX-W4012A1.01", "dE", "i" + path};
    for (int32_t d = 0; d < 3; ++d) {
        ASSERT_EQ(akaiGetDeviceSpec(spec, sizeof spec, d), kAkaiOk);
        EXPECT_EQ(spec, expected[d]);
        EXPECT_EQ(akaiFindDevice(spec), d);
    }
    // Index -1 is accepted and yields an empty text, unlike index 3, which is one past the last
    // device and is out of range.
    ASSERT_EQ(akaiGetDeviceSpec(spec, sizeof spec, -1), kAkaiOk);
    EXPECT_STREQ(spec, "");
    EXPECT_EQ(akaiGetDeviceSpec(spec, sizeof spec, 3), kAkaiOutOfRange);
    EXPECT_STREQ(spec, "");
    // A text that does not fit is refused rather than cut.
    EXPECT_EQ(akaiGetDeviceSpec(spec, 10, 0), kAkaiOutOfRange);
    // The 29 characters plus terminator need 30 bytes, so a size of 10 fails. The buffer must hold
    // an empty string afterwards, not the first nine characters, which could be taken for a real
    // spec.
    EXPECT_STREQ(spec, "");

    // Near misses that must not match: an unknown kind letter, an empty text, the vendor alone, a
    // letter no device has, a kind letter with nothing after it, an image that was not added, and
    // the right text with a capital S. The comparison is therefore exact over the whole text.
    for (const char* other :
        {"xPLEXTOR", "", "sPLEXTOR", "dF", "d", "i/no/such.img", "SPLEXTOR CD-R   PX-W4012A1.01"})
        EXPECT_EQ(akaiFindDevice(other), -1) << other;

    AkaiDeviceInfo info{};
    ASSERT_EQ(akaiGetDeviceInfo(0, &info), kAkaiOk);
    // The trailing blank of the vendor field is kept, which the spec text above depends on.
    EXPECT_STREQ(info.vendor, "PLEXTOR ");
    EXPECT_STREQ(info.product, "CD-R   PX-W4012A");
    EXPECT_STREQ(info.revision, "1.01");
    EXPECT_EQ(info.adapter, 255);
    EXPECT_EQ(info.isDisk, 0);
    ASSERT_EQ(akaiGetDeviceInfo(1, &info), kAkaiOk);
    EXPECT_EQ(info.driveLetter, 'E');
}

// Separates two stages of failure: with no device selected the answer is kAkaiNoDevice, while a
// selected medium whose directory cannot be read gives kAkaiNoDirectory.
TEST_F(AkaiDeviceEntries, MediumEntriesNeedASelectedReadableMedium)
{
    int32_t count = 0;
    EXPECT_EQ(akaiCountPartitions(&count), kAkaiNoDevice);
    // One block: the partition table block cannot be read.
    AkaiImage tiny;
    tiny.putSignature();
    tiny.setBlocks(1);
    useImage(tiny);
    // The signature is enough for the device to count as ready, even though the partition table
    // cannot be read. Callers cannot take readiness as proof that the directory calls will work.
    EXPECT_TRUE(akaiDeviceReady());
    EXPECT_EQ(akaiCountPartitions(&count), kAkaiNoDirectory);
    EXPECT_EQ(akaiCountVolumes(0, &count), kAkaiNoDirectory);
}

// The two images have the same three blocks and differ just in the signature, so the signature
// alone decides whether the medium is ready.
TEST_F(AkaiDeviceEntries, MediaTestOnImages)
{
    AkaiImage plain;
    plain.setBlocks(3);
    useImage(plain, "plain.img");
    EXPECT_FALSE(akaiDeviceReady());
    AkaiImage akaiMedium;
    akaiMedium.putSignature();
    akaiMedium.setBlocks(3);
    useImage(akaiMedium, "akai.img");
    EXPECT_TRUE(akaiDeviceReady());
}

// The volume counts 1, 2 and 1 differ on purpose: a directory kept from the previously selected
// device would show up as the wrong count.
TEST_F(AkaiDeviceEntries, ChangingTheDeviceDropsTheDirectory)
{
    AkaiMediumBuilder first;
    first.addVolume(first.addPartition(20), "ONE");
    AkaiMediumBuilder second;
    const int p = second.addPartition(20);
    second.addVolume(p, "TWO");
    second.addVolume(p, "THREE");
    // useImage also selects the device it adds, and the returned index is kept so that the first
    // image can be selected again later.
    const int32_t a = useImage(first.build(), "a.img");
    int32_t count = 0;
    ASSERT_EQ(akaiCountVolumes(0, &count), kAkaiOk);
    EXPECT_EQ(count, 1);
    useImage(second.build(), "b.img");
    ASSERT_EQ(akaiCountVolumes(0, &count), kAkaiOk);
    EXPECT_EQ(count, 2);
    // Going back to a device already in the list has to read its directory anew, just as adding a
    // new one does.
    ASSERT_EQ(akaiSelectDevice(a), kAkaiOk);
    ASSERT_EQ(akaiCountVolumes(0, &count), kAkaiOk);
    EXPECT_EQ(count, 1);
}

// One S1000 volume with samples and a program.
class AkaiItemEntries : public AkaiLibraryFixture {
protected:
    // Builds the medium in memory without saving it. Tests can therefore add more files to the
    // builder before they call use().
    void SetUp() override
    {
        AkaiLibraryFixture::SetUp();
        const int p = builder.addPartition(400);
        const int v = builder.addVolume(p, "VOLUME 1");
        for (const char* name : {"KICK", "PAD-L", "PAD-R", "X-L", "SNARE"}) {
            SampleSpec s;
            s.name = name;
            // The last argument is the length of the name, which varies the data between samples
            // of different name length. The data test rebuilds SNARE as ramp(300, 5, 5), so a
            // change here must be repeated there.
            s.frames = ramp(300, 5, int(std::strlen(name)));
            builder.addSample(p, v, s);
        }
        ProgramSpec prog;
        prog.name = "KIT";
        prog.keygroups.resize(2);
        prog.keygroups[0].zones[0].sample = "KICK";
        prog.keygroups[1].zones[0].sample = "SNARE";
        builder.addProgram(p, v, prog);
        // A file of another kind placed between the two programs. If it were counted as a program,
        // KIT2 would get index 2 instead of 1.
        builder.addOtherFile(p, v, "DRUMS", 'd', std::vector<uint8_t>(100, 1));
        prog.name = "KIT2";
        builder.addProgram(p, v, prog);
    }

    // Call this after the last addition to the builder, since it writes the image and then fills
    // info from volume 0 of partition 0. Most queries in the tests take that info record as their
    // starting point.
    void use()
    {
        useImage(builder.build());
        info = volume(0, 0);
    }

    AkaiMediumBuilder builder;
    AkaiVolumeInfo info{};
};

TEST_F(AkaiItemEntries, VolumeInfoCountsSamplesAndPrograms)
{
    use();
    EXPECT_EQ(info.partition, 0);
    EXPECT_EQ(info.volume, 0);
    EXPECT_STREQ(info.name, "VOLUME 1");
    EXPECT_EQ(info.sampleCount, 5);
    EXPECT_EQ(info.programCount, 2);
    // A sample takes 150 header bytes plus 300 frames of 2 bytes, 750 in all; a program takes its
    // header and two keygroups of 150 bytes each, 450 in all. The sum is 3750 + 900 = 4650, so the
    // 100 bytes of DRUMS are not included.
    EXPECT_EQ(info.totalSize, 5 * (150 + 600) + 2 * (150 * 3));
    AkaiVolumeInfo out{};
    EXPECT_EQ(akaiGetVolumeInfo(0, 1, &out), kAkaiOutOfRange);
    EXPECT_EQ(akaiGetVolumeInfo(1, 0, &out), kAkaiOutOfRange);
    EXPECT_EQ(akaiGetVolumeInfo(-1, 0, &out), kAkaiOutOfRange);
}

TEST_F(AkaiItemEntries, ItemsAreNumberedByKindInDirectoryOrder)
{
    use();
    char name[kAkaiNameSize];
    uint32_t size = 0;
    const char* samples[] = {"KICK", "PAD-L", "PAD-R", "X-L", "SNARE"};
    for (int32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(akaiGetSampleName(&info, i, name), kAkaiOk);
        EXPECT_STREQ(name, samples[i]);
        ASSERT_EQ(akaiGetSampleSize(&info, i, &size), kAkaiOk);
        EXPECT_EQ(size, 750u);
        int32_t index = -1;
        // Finding by name must give back the same index that listing by number used, as callers
        // move between the two.
        ASSERT_EQ(akaiFindSample(&info, samples[i], &index), kAkaiOk);
        EXPECT_EQ(index, i);
    }
    ASSERT_EQ(akaiGetProgramName(&info, 1, name), kAkaiOk);
    EXPECT_STREQ(name, "KIT2");
    ASSERT_EQ(akaiGetProgramSize(&info, 0, &size), kAkaiOk);
    EXPECT_EQ(size, 450u);
    int32_t index = -1;
    ASSERT_EQ(akaiFindProgram(&info, "KIT2", &index), kAkaiOk);
    EXPECT_EQ(index, 1);

    struct Case {
        const char* what;
        int32_t code;
        int32_t result;
    };
    // The record belongs to the caller and may be stale or altered. With a count of 9, index 7
    // passes a check against the record, so the call must also check against the directory, which
    // has five samples.
    AkaiVolumeInfo inflated = info;
    inflated.sampleCount = 9;
    // The calls run while the array is being initialised, so the loop below just compares stored
    // codes. The shared output variables are overwritten along the way and carry no meaning here.
    const Case cases[] = {
        {"sample index == count", akaiGetSampleName(&info, 5, name), kAkaiOutOfRange},
        {"negative sample index", akaiGetSampleSize(&info, -1, &size), kAkaiOutOfRange},
        {"program index == count", akaiGetProgramName(&info, 2, name), kAkaiOutOfRange},
        {"count beyond the directory", akaiGetSampleName(&inflated, 7, name), kAkaiOutOfRange},
        {"name differing in case", akaiFindSample(&info, "kick", &index), kAkaiNameNotFound},
        {"program name as sample", akaiFindSample(&info, "KIT", &index), kAkaiNameNotFound},
        {"other kinds are not programs", akaiFindProgram(&info, "DRUMS", &index), kAkaiNameNotFound},
        {"no name", akaiFindProgram(&info, nullptr, &index), kAkaiNameNotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, c.result) << c.what;
}

// Finding no partner is not an error: the call returns kAkaiOk and an empty base tells the caller
// that there is no pair. X-L shows that a suffix alone is not enough without a matching X-R in the
// volume.
TEST_F(AkaiItemEntries, StereoPartnersPairLeftAndRight)
{
    use();
    struct Case {
        const char* name;
        const char* base;
        const char* partner;
    };
    const Case cases[] = {
        {"PAD-L", "PAD", "PAD-R"},
        {"PAD-R", "PAD", "PAD-L"},
        {"KICK", "", nullptr},
        {"X-L", "", nullptr},
        {"NOSUCH-L", "", nullptr},
        {"ABCDEFGHIJK-L", "", nullptr}, // 13 characters: nothing is looked up
        {"-L", "", nullptr},
        {"PAD-l", "", nullptr},
    };
    for (const Case& c : cases) {
        // The two presets show different rules: base is cleared when there is no pair, while
        // partner is left as it was in these cases.
        char base[kAkaiNameSize] = "junk";
        char partner[kAkaiNameSize] = "untouched";
        EXPECT_EQ(akaiFindStereoPartner(&info, c.name, base, partner), kAkaiOk) << c.name;
        EXPECT_STREQ(base, c.base) << c.name;
        EXPECT_STREQ(partner, c.partner ? c.partner : "untouched") << c.name;
    }
}

// A plain PAD would clash with the base name that the pair PAD-L and PAD-R shares, so the pair is
// given up.
TEST_F(AkaiItemEntries, AThirdSampleNamedLikeTheBaseCancelsThePair)
{
    SampleSpec s;
    s.name = "PAD";
    s.frames = ramp(10);
    builder.addSample(0, 0, s);
    use();
    char base[kAkaiNameSize] = "junk";
    char partner[kAkaiNameSize] = "junk";
    EXPECT_EQ(akaiFindStereoPartner(&info, "PAD-L", base, partner), kAkaiOk);
    EXPECT_STREQ(base, "");
    // Here partner is cleared too, unlike the cases where no partner was found. Callers should
    // test base, which is empty in both situations.
    EXPECT_STREQ(partner, "");
}

TEST_F(AkaiItemEntries, SampleDataReadsAsStoredWithinTheSample)
{
    use();
    AkaiSampleHeader h{};
    ASSERT_EQ(akaiReadSampleHeader(&info, "SNARE", &h), kAkaiOk);
    EXPECT_EQ(h.frameCount, 300u);
    const auto expected = littleEndianBytes(ramp(300, 5, 5));

    std::vector<uint8_t> all(600, 0xEE);
    ASSERT_EQ(akaiReadSampleData(&h, all.data(), 0, nullptr), kAkaiOk);
    EXPECT_EQ(all, expected);
    // Without a count the read runs from the position to the end of the data.
    std::vector<uint8_t> tail(600, 0xEE);
    // The position counts bytes, not frames. From 450 there are 600 - 450 = 150 bytes left, so
    // tail[150] is the first byte that must keep its filler.
    ASSERT_EQ(akaiReadSampleData(&h, tail.data(), 450, nullptr), kAkaiOk);
    EXPECT_TRUE(std::equal(expected.begin() + 450, expected.end(), tail.begin()));
    EXPECT_EQ(tail[150], 0xEE);

    struct Case {
        uint32_t position;
        uint32_t count;
        uint32_t read;
    };
    // The count is cut to what is left: at 599 a request for 2 gives 600 - 599 = 1. A position at
    // or past the end is a success with 0 bytes, and {1, 3, 3} starts in the middle of a frame, so
    // no alignment is needed.
    const Case cases[]
        = {{0, 600, 600}, {500, 1000, 100}, {599, 2, 1}, {600, 10, 0}, {5000, 10, 0}, {1, 3, 3}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.count, 0xEE);
        // The count goes in as the request and comes back as the number of bytes read, so it needs
        // a fresh copy for each case.
        uint32_t count = c.count;
        ASSERT_EQ(akaiReadSampleData(&h, out.data(), c.position, &count), kAkaiOk) << c.position;
        EXPECT_EQ(count, c.read);
        for (uint32_t i = 0; i < c.read; ++i)
            ASSERT_EQ(out[i], expected[c.position + i]) << c.position << "+" << i;
        // Bytes past the returned count must keep their filler, which shows that a short read does
        // not pad the buffer with zeros.
        for (uint32_t i = c.read; i < c.count; ++i)
            ASSERT_EQ(out[i], 0xEE);
    }
    // A caller-made record naming just partition, volume and name.
    AkaiSampleHeader named{};
    std::strcpy(named.name, "SNARE");
    uint32_t count = 4;
    std::vector<uint8_t> four(4);
    // Frame count and start are zero in this record, yet the read works, so the sample is looked
    // up again by name and its size does not come from the caller's record.
    ASSERT_EQ(akaiReadSampleData(&named, four.data(), 2, &count), kAkaiOk);
    EXPECT_EQ(four, std::vector<uint8_t>(expected.begin() + 2, expected.begin() + 6));
    std::strcpy(named.name, "NOSUCH");
    EXPECT_EQ(akaiReadSampleData(&named, four.data(), 0, &count), kAkaiNameNotFound);
    EXPECT_EQ(akaiReadSampleHeader(&info, "KIT", &h), kAkaiNameNotFound);
}

// Sample headers parsed field by field.
class AkaiSampleHeaders : public AkaiLibraryFixture {
protected:
    // Writes a fresh medium with this one sample and reads its header back. The result is checked
    // with EXPECT, so a header is returned even if the read failed.
    AkaiSampleHeader read(const SampleSpec& spec, int32_t expectedResult = kAkaiOk)
    {
        AkaiMediumBuilder b;
        const int p = b.addPartition(200);
        b.addSample(p, b.addVolume(p, "V"), spec);
        useImage(b.build(), "h.img");
        AkaiVolumeInfo v = volume(0, 0);
        AkaiSampleHeader h{};
        // A value no mode translates to, so a test can tell whether the read wrote the field or
        // left it alone.
        h.loopMode = -7;
        EXPECT_EQ(akaiReadSampleHeader(&v, spec.name.c_str(), &h), expectedResult);
        return h;
    }
    std::vector<AkaiLoop> loops(const AkaiSampleHeader& h)
    {
        int32_t count = -1;
        AkaiLoop out[kAkaiMaxLoops] = {};
        EXPECT_EQ(akaiGetSampleLoops(&h, &count, out), kAkaiOk);
        // If the call fails and leaves count at -1, the maximum with 0 gives an empty vector
        // instead of a range whose end lies before its start.
        return std::vector<AkaiLoop>(out, out + std::max(count, 0));
    }
};

TEST_F(AkaiSampleHeaders, FieldsComeFromTheirHeaderBytes)
{
    SampleSpec s;
    s.name = "BASS.1";
    s.frames = ramp(2000);
    s.rate44100 = false;
    s.key = 48;
    s.loopMode = 2;
    s.fineTune = -5;
    s.semitoneTune = -12;
    s.word138 = 0xBEEF;
    const AkaiSampleHeader h = read(s);
    EXPECT_STREQ(h.name, "BASS.1");
    EXPECT_EQ(h.key, 48);
    EXPECT_EQ(h.sampleRate, 22050u);
    EXPECT_EQ(h.start, 0u);
    // The end is the last frame, not one past it, so 2000 frames end at 1999.
    EXPECT_EQ(h.end, 1999u);
    EXPECT_EQ(h.frameCount, 2000u);
    // Mode numbers are translated, not copied: byte 2 in the header is reported as 3.
    EXPECT_EQ(h.loopMode, 3);
    EXPECT_EQ(h.fineTune, -5);
    EXPECT_EQ(h.semitoneTune, -12);
    EXPECT_EQ(h.word138, 0xBEEFu);
    EXPECT_EQ(h.loopStart, 0u);
    EXPECT_EQ(h.loopLength, 0u);

    s.loopMode = 9;
    s.rate44100 = true;
    const AkaiSampleHeader other = read(s);
    EXPECT_EQ(other.loopMode, -7) << "a mode byte above 3 leaves the field alone";
    EXPECT_EQ(other.sampleRate, 44100u);
}

TEST_F(AkaiSampleHeaders, LoopsAreAlignedAndCounted)
{
    SampleSpec s;
    s.name = "LOOPS";
    s.frames = ramp(3000);
    s.loops = {{1000, 100, 0}, {0, 50, 1}, {2047, 200, 3}};
    s.loopCountOverride = 12; // 8 or more counts as 8
    const AkaiSampleHeader h = read(s);
    const auto got = loops(h);
    // Three loops were written, but the count in the header decides the size of the result, so the
    // remaining five entries are returned as well.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].start, 861u); // 1000 -> 960, + 1 = 961, minus 100
    EXPECT_EQ(got[0].length, 100u);
    EXPECT_EQ(got[1].start, 0u); // point not past the start frame: all zero
    EXPECT_EQ(got[1].length, 0u);
    // The loop was written with hold 1. An unusable loop is cleared as a whole, so its hold value
    // cannot make it look held.
    EXPECT_EQ(got[1].hold, 0);
    EXPECT_EQ(got[2].start, 1985u - 200u); // 2047 -> 1984, + 1
    EXPECT_EQ(got[2].hold, 3);
}

TEST_F(AkaiSampleHeaders, TheSelectedLoopIsTheEarliestHeldOne)
{
    struct Case {
        const char* what;
        std::vector<SampleLoopSpec> loops;
        uint32_t start;
        uint32_t length;
    };
    // Points are written so that (point & ~63) + 1 gives the position named.
    const Case cases[] = {
        {"second is held", {{512 - 1 + 64 - 12, 100, 0}, {960 + 10, 200, 5}}, 961 - 200, 200},
        {"none held", {{512, 100, 0}, {970, 200, 0}}, 0, 0},
        {"earliest of two held", {{1000, 100, 1}, {700, 300, 1}}, 641 - 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleSpec s;
        s.name = "SEL";
        s.frames = ramp(3000);
        s.loops = c.loops;
        const AkaiSampleHeader h = read(s);
        // In the first case point 563 gives 513 and would start at 413, earlier than 761, but its
        // hold is 0 and it is passed over. In the last case the starts are 861 and 341, so the
        // second loop wins although it comes later in the header.
        EXPECT_EQ(h.loopStart, c.start);
        EXPECT_EQ(h.loopLength, c.length);
    }
}

TEST_F(AkaiSampleHeaders, DamagedHeadersAreUnreadable)
{
    struct Case {
        const char* what;
        // Receives the finished image and the byte offset of the sample header, so each case can
        // overwrite one field in place.
        std::function<void(AkaiImage&, uint64_t)> spoil;
    };
    const Case cases[] = {
        {"zero at offset 26",
            [](AkaiImage& im, uint64_t at) {
                uint8_t z[4] = {};
                im.write(at + 26, z, 4);
            }},
        {"invalid name byte",
            [](AkaiImage& im, uint64_t at) {
                uint8_t b = 99;
                im.write(at + 5, &b, 1);
            }},
        {"end before start",
            [](AkaiImage& im, uint64_t at) {
                // Read as little-endian this is 65536, far beyond the last frame 99 of the
                // 100-frame sample.
                uint8_t b[4] = {0, 0, 1, 0};
                im.write(at + 30, b, 4);
            }},
        {"frames past the medium",
            [](AkaiImage& im, uint64_t at) {
                // This asks for 2147483647 frames of 2 bytes, which no medium of this size can
                // hold. The size has to be checked before any data is read.
                uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0x7F};
                im.write(at + 34, b, 4);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AkaiMediumBuilder b;
        const int p = b.addPartition(50);
        SampleSpec s;
        s.name = "DAMAGED";
        s.frames = ramp(100);
        b.addSample(p, b.addVolume(p, "V"), s);
        AkaiImage image = b.build();
        // The file's first block times the block size gives the offset of the header, since a
        // sample file begins with it.
        c.spoil(image, uint64_t(b.fileBlock(0, 0, 0)) * kBlock);
        useImage(image, "damaged.img");
        AkaiVolumeInfo v = volume(0, 0);
        AkaiSampleHeader h{};
        EXPECT_EQ(akaiReadSampleHeader(&v, "DAMAGED", &h), kAkaiSampleUnreadable);
        // The failed read cannot be relied on to fill in the name, so it is set by hand. The data
        // call then reaches the same damaged header by name and must report it the same way, not
        // as a missing sample.
        std::strcpy(h.name, "DAMAGED");
        uint8_t buffer[8];
        uint32_t count = 8;
        EXPECT_EQ(akaiReadSampleData(&h, buffer, 0, &count), kAkaiSampleUnreadable);
        // Each case starts with a new library, so no device or directory from the previous image
        // remains. The scan root belongs to the library and has to be set again after each
        // creation.
        akaiLibraryDestroy();
        akaiLibraryCreate();
        library()->disk.scanRoots.sys = emptySys_;
    }
}

TEST_F(AkaiSampleHeaders, HeaderSizeFollowsEachEntrysType)
{
    // An S3000 sample before an S1000 sample: 180 and 150 header bytes.
    AkaiMediumBuilder b;
    const int p = b.addPartition(100);
    const int v = b.addVolume(p, "MIXED", 3);
    SampleSpec s3;
    s3.name = "NEW";
    s3.s3000 = true;
    s3.frames = ramp(4096 - 90); // 180 + 2 x 4006 = 8192 bytes: exactly one block
    SampleSpec s1;
    s1.name = "OLD";
    s1.frames = ramp(50, 7, 3);
    b.addSample(p, v, s3);
    b.addSample(p, v, s1);
    useImage(b.build());
    AkaiVolumeInfo info = volume(0, 0);
    // Using the wrong header size for either sample would shift its data by 180 - 150 = 30 bytes,
    // so comparing the full contents proves that the size is chosen per file and not per volume.
    for (const SampleSpec* s : {&s3, &s1}) {
        AkaiSampleHeader h{};
        ASSERT_EQ(akaiReadSampleHeader(&info, s->name.c_str(), &h), kAkaiOk);
        std::vector<uint8_t> data(2 * h.frameCount);
        ASSERT_EQ(akaiReadSampleData(&h, data.data(), 0, nullptr), kAkaiOk);
        EXPECT_EQ(data, littleEndianBytes(s->frames)) << s->name;
    }
    uint32_t size = 0;
    ASSERT_EQ(akaiGetSampleSize(&info, 0, &size), kAkaiOk);
    EXPECT_EQ(size, 8192u);
}

class AkaiProgramEntries : public AkaiLibraryFixture {
protected:
    AkaiProgram readProgram(const ProgramSpec& spec, int32_t expected = kAkaiOk)
    {
        AkaiMediumBuilder b;
        const int p = b.addPartition(100);
        b.addProgram(p, b.addVolume(p, "V"), spec);
        useImage(b.build(), "p.img");
        info = volume(0, 0);
        AkaiProgram program{};
        // The filler shows which parameter bytes the read leaves alone; with zeros an unwritten
        // byte could pass for a real value.
        std::memset(program.parameters, 0xAB, sizeof program.parameters);
        EXPECT_EQ(akaiReadProgram(&info, spec.name.c_str(), &program), expected);
        return program;
    }
    // Kept as a member so that a test can go on querying the same volume after readProgram
    // returns.
    AkaiVolumeInfo info{};
};

TEST_F(AkaiProgramEntries, ProgramsAndKeygroupsCarryTheirBytes)
{
    for (const bool s3000 : {false, true}) {
        SCOPED_TRACE(s3000 ? "S3000" : "S1000");
        ProgramSpec spec;
        spec.name = "PIANO+";
        spec.s3000 = s3000;
        spec.parameterSeed = 3;
        spec.keygroups.resize(3);
        for (int k = 0; k < 3; ++k) {
            KeygroupSpec& g = spec.keygroups[k];
            g.lowKey = uint8_t(30 + k);
            g.highKey = uint8_t(40 + k);
            g.semitones = int8_t(-k);
            g.tailA = uint8_t(k + 1);
            g.tailB = uint8_t(k + 2);
            g.tailC = uint8_t(k + 3);
            // Only zones 1 and 3 get a usable sample name. The reader closes the gaps, so they
            // come back as entries 0 and 1 with a zone count of 2, and the position in the file is
            // lost.
            g.zones[1].sample = "PIANO-" + std::to_string(k);
            g.zones[1].mode = 3;
            g.zones[1].bytes[0] = 11;
            g.zones[1].bytes[6] = 17;
            g.zones[1].byteA = 0xA1;
            g.zones[1].byteB = 0xB1;
            g.zones[1].word = 0x1234;
            g.zones[3].sample = "PIANO-X";
            g.zones[3].mode = 9; // out of range: reported as 0
            g.zones[2].sample = ""; // blanks: dropped
        }
        const AkaiProgram program = readProgram(spec);
        EXPECT_STREQ(program.name, "PIANO+");
        // The expected byte is the seed 3 plus 15 plus the index, so index 0 gives 18 and index 56
        // gives 74. Index 27 holds the number of keygroups instead.
        for (int k = 0; k < 57; ++k) {
            if (k == 27)
                EXPECT_EQ(program.parameters[k], 3);
            else if (k == 28)
                EXPECT_EQ(program.parameters[k], 0xAB) << "not filled";
            else
                EXPECT_EQ(program.parameters[k], uint8_t(3 + 15 + k)) << k;
        }
        for (int32_t k = 0; k < 3; ++k) {
            AkaiKeygroup g{};
            ASSERT_EQ(akaiGetKeygroups(&program, k, &g), kAkaiOk);
            EXPECT_EQ(g.head[0], 30 + k);
            EXPECT_EQ(g.head[1], 40 + k);
            // The tuning byte is signed, so it is cast before comparing: for k = 2 it is stored as
            // 254 and must read as -2.
            EXPECT_EQ(int8_t(g.head[3]), -k);
            ASSERT_EQ(g.zoneCount, 2);
            EXPECT_STREQ(g.zones[0].sampleName, ("PIANO-" + std::to_string(k)).c_str());
            EXPECT_EQ(g.zones[0].zoneMode, 3);
            EXPECT_EQ(g.zones[0].zoneBytes[0], 11);
            EXPECT_EQ(g.zones[0].zoneBytes[6], 17);
            EXPECT_EQ(g.zones[0].zoneByteA, 0xA1);
            EXPECT_EQ(g.zones[0].zoneByteB, 0xB1);
            EXPECT_EQ(g.zones[0].zoneWord, 0x1234);
            EXPECT_STREQ(g.zones[1].sampleName, "PIANO-X");
            EXPECT_EQ(g.zones[1].zoneMode, 0);
            EXPECT_STREQ(g.zones[2].sampleName, "");
            EXPECT_EQ(g.zones[3].zoneWord, 0);
            EXPECT_EQ(g.tailA, k + 1);
            EXPECT_EQ(g.tailB, k + 2);
            EXPECT_EQ(g.tailC, k + 3);
        }
        AkaiKeygroup g{};
        EXPECT_EQ(akaiGetKeygroups(&program, 3, &g), kAkaiOutOfRange);
        EXPECT_EQ(akaiGetKeygroups(&program, -1, &g), kAkaiOutOfRange);
        akaiLibraryDestroy();
        akaiLibraryCreate();
        library()->disk.scanRoots.sys = emptySys_;
    }
}

TEST_F(AkaiProgramEntries, AKeygroupWithoutItsBlockMarkEndsTheProgram)
{
    ProgramSpec spec;
    spec.name = "BROKEN";
    spec.keygroups.resize(3);
    spec.keygroups[1].blockMarkOverride = 7;
    const AkaiProgram program = readProgram(spec);
    // The program reports the keygroups actually found, not the 3 its header claims. The third one
    // is intact but lies behind the broken one, so it cannot be reached.
    EXPECT_EQ(program.parameters[27], 1);
    AkaiKeygroup g{};
    EXPECT_EQ(akaiGetKeygroups(&program, 0, &g), kAkaiOk);
    EXPECT_EQ(akaiGetKeygroups(&program, 1, &g), kAkaiOutOfRange);
}

TEST_F(AkaiProgramEntries, KeygroupsBeyondTheFileAreNotRead)
{
    // The count says 200, but the file's blocks hold far fewer records.
    ProgramSpec spec;
    spec.name = "SHORT";
    spec.keygroups.resize(2);
    // 200 records of 150 bytes would need 30000 bytes, while one 8192-byte block has room for 53
    // after the header. The count in the header must not drive the read past the file's blocks.
    spec.keygroupCountOverride = 200;
    const AkaiProgram program = readProgram(spec);
    // Records past the two written ones are zero: their block mark ends the program.
    AkaiKeygroup g{};
    EXPECT_EQ(akaiGetKeygroups(&program, 1, &g), kAkaiOk);
    EXPECT_EQ(akaiGetKeygroups(&program, 2, &g), kAkaiOutOfRange);
}

TEST_F(AkaiProgramEntries, UnreadableProgramsAnswer14)
{
    ProgramSpec spec;
    spec.name = "NOGROUPS";
    spec.keygroupCountOverride = 0;
    readProgram(spec, kAkaiProgramUnreadable);
    AkaiProgram program{};
    // An unknown program name gives the same code as a damaged program, whereas an unknown sample
    // name gives kAkaiNameNotFound.
    EXPECT_EQ(akaiReadProgram(&info, "OTHER", &program), kAkaiProgramUnreadable);
    std::strcpy(program.name, "OTHER");
    AkaiKeygroup g{};
    EXPECT_EQ(akaiGetKeygroups(&program, 0, &g), kAkaiProgramUnreadable);
}

TEST_F(AkaiProgramEntries, KeygroupsAreReadAgainForTheNamedProgram)
{
    AkaiMediumBuilder b;
    const int p = b.addPartition(100);
    const int v = b.addVolume(p, "V");
    for (const char* name : {"ONE", "TWO"}) {
        ProgramSpec spec;
        spec.name = name;
        spec.keygroups.resize(1);
        spec.keygroups[0].zones[0].sample = std::string(name) + "-S";
        b.addProgram(p, v, spec);
    }
    useImage(b.build());
    info = volume(0, 0);
    AkaiProgram one{}, two{};
    ASSERT_EQ(akaiReadProgram(&info, "ONE", &one), kAkaiOk);
    ASSERT_EQ(akaiReadProgram(&info, "TWO", &two), kAkaiOk);
    AkaiKeygroup g{};
    // TWO was read last, so an answer taken from the most recently read program would be TWO-S.
    // The name in the caller's record decides which program is used.
    ASSERT_EQ(akaiGetKeygroups(&one, 0, &g), kAkaiOk);
    EXPECT_STREQ(g.zones[0].sampleName, "ONE-S");
}

TEST(AkaiConversions, EnvelopeTimesAndTuneRatios)
{
    const std::pair<int, double> decay[] = {{0, 0.0042112}, {50, 0.32956}, {99, 23.6367}};
    for (auto [v, seconds] : decay)
        EXPECT_NEAR(akaiConvertValue(v), seconds, seconds * 1e-4) << v;
    const std::pair<int, double> attack[] = {{0, 0.0018363}, {50, 0.12246}, {99, 7.5082}};
    for (auto [v, seconds] : attack)
        EXPECT_NEAR(akaiAttackTime(v), seconds, seconds * 1e-4) << v;

    // Cents are 100 per semitone plus fine * 100 / 256 cut toward zero: 127 gives 49.6 and counts
    // as 49. The cut applies to the fine part before the sum, because (1, -1) would otherwise be
    // 99.61 cut to 99 instead of 100.
    struct Case {
        int8_t semitones;
        int8_t fine;
        double cents;
    };
    // Fine tune is signed whatever the semitones: (1, -1) is 100 cents and -0.39
    // (cut to 0), never the 255 steps an unsigned byte would give.
    const Case cases[] = {
        {0, 127, 49},
        {0, -1, 0},
        {1, -1, 100},
        {12, 0, 1200},
        {0, -128, -50},
        {-1, -127, -149},
        {2, 3, 201},
        {1, -128, 50},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(akaiTuneRatio(c.semitones, c.fine), std::exp2(c.cents / 1200.0), 1e-12)
            << int(c.semitones) << "," << int(c.fine);
    // A whole octave must be exactly 2, so this check is much stricter than the one in the table.
    EXPECT_DOUBLE_EQ(akaiTuneRatio(12, 0), 2.0);
}

} // namespace
