// Checks our reading of AKAI media against an independent reader: akaiextract
// from Debian's gigtools. It lists partitions, volumes, programs (with their
// keygroup counts) and samples (with their frame counts) and writes each sample
// as a WAV file, whose data bytes must equal what akaiReadSampleData hands out.
// Its companion akaidump copies a medium to an image file without listing it.
//
// Where that tool reads media differently, the tests pin the difference down:
// - it shows the AKAI characters '#', '+', '-' and '.' (bytes 37 to 40) as blanks;
// - it walks partitions by the size word at the start of each partition header
//   (our writer puts it there too), not by the table in block 2;
// - it lists only entries whose type letter has bit 7 clear; entries marked as
//   S3000 files by bit 7 are left out, and it takes a volume's S3000 kind from the
//   volume word (3) instead;
// - it takes every sample header as 150 bytes long, also in S3000 volumes, where
//   S3000 samples have 180-byte headers.
#include "AkaiTestSupport.h"
#include "support/RequireTool.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

using namespace akaitest;

namespace {

constexpr const char* kTool = "/usr/bin/akaiextract";

struct Listing {
    struct Volume {
        std::string name;
        std::map<std::string, int> programKeygroups;
        std::map<std::string, uint32_t> sampleFrames;
    };
    std::vector<std::vector<Volume>> partitions;
};

// What the tool prints: "NN: Partition X", "  i (i) 'NAME'  [...]" for volumes,
// "    Program i (n) 'NAME' [...]" followed by "Number of key groups: K", and
// "    Sample i (n) 'NAME' [...]" followed by "Number of samples: F (R Hz)".
Listing parseListing(const std::string& text)
{
    Listing listing;
    std::istringstream in(text);
    std::string line, lastProgram, lastSample;
    const auto quoted = [](const std::string& l) {
        const size_t a = l.find('\'');
        const size_t b = l.find('\'', a + 1);
        return a == std::string::npos || b == std::string::npos ? std::string() : l.substr(a + 1, b - a - 1);
    };
    const auto numberAfter = [](const std::string& l, const std::string& key) {
        return std::stoul(l.substr(l.find(key) + key.size()));
    };
    while (std::getline(in, line)) {
        if (line.size() > 4 && line.compare(2, 12, ": Partition ") == 0) {
            listing.partitions.emplace_back();
        } else if (listing.partitions.empty()) {
            continue;
        } else if (line.compare(0, 12, "    Program ") == 0) {
            lastProgram = quoted(line);
            listing.partitions.back().back().programKeygroups[lastProgram] = -1;
        } else if (line.compare(0, 11, "    Sample ") == 0) {
            lastSample = quoted(line);
            listing.partitions.back().back().sampleFrames[lastSample] = 0;
        } else if (line.find("Number of key groups: ") != std::string::npos) {
            listing.partitions.back().back().programKeygroups[lastProgram]
                = int(numberAfter(line, "groups: "));
        } else if (line.find("Number of samples: ") != std::string::npos) {
            listing.partitions.back().back().sampleFrames[lastSample]
                = uint32_t(numberAfter(line, "samples: "));
        } else if (line.compare(0, 2, "  ") == 0 && line[2] != ' ' && line.find("' ") != std::string::npos) {
            listing.partitions.back().push_back({quoted(line), {}, {}});
        }
    }
    return listing;
}

// Our names as that tool shows them.
std::string asToolShowsIt(std::string name)
{
    for (char& c : name)
        if (c == '#' || c == '+' || c == '-' || c == '.')
            c = ' ';
    return name;
}

std::vector<uint8_t> wavData(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 12; i + 8 <= bytes.size();) {
        const uint32_t size
            = bytes[i + 4] | (bytes[i + 5] << 8) | (bytes[i + 6] << 16) | (uint32_t(bytes[i + 7]) << 24);
        if (std::memcmp(&bytes[i], "data", 4) == 0 && i + 8 + size <= bytes.size())
            return std::vector<uint8_t>(bytes.begin() + long(i) + 8, bytes.begin() + long(i) + 8 + size);
        i += 8 + size + (size & 1);
    }
    return {};
}

SampleSpec asS3000(SampleSpec s)
{
    s.s3000 = true;
    return s;
}

class AkaiIndependentReader : public AkaiLibraryFixture {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kTool))
            ZORVIK_REQUIRE_TOOL("akaiextract (Debian package gigtools) is not installed");
        AkaiLibraryFixture::SetUp();
    }

    // Two partitions: an S1000 volume with a kick, a stereo pair and a program of
    // 3 keygroups; an S3000 volume with a stereo pair and an S3000 program of 3 keygroups.
    void buildEvidence(bool s3000Letters)
    {
        AkaiMediumBuilder b;
        const int a = b.addPartition(300);
        const int va = b.addVolume(a, "DRUMS.1000");
        SampleSpec kick;
        kick.name = "KICK#1";
        kick.frames = ramp(5000, 7);
        kick.word138 = 44100;
        b.addSample(a, va, kick);
        for (const char* side : {"L", "R"}) {
            SampleSpec s;
            s.name = std::string("LOOP-") + side;
            s.frames.resize(12000);
            for (size_t i = 0; i < s.frames.size(); ++i)
                s.frames[i] = int16_t(8000 * std::sin(double(i) * (side[0] == 'L' ? 0.01 : 0.013)));
            s.loops = {{11999, 4000, 1}};
            s.word138 = 44100;
            b.addSample(a, va, s);
        }
        ProgramSpec kit;
        kit.name = "KIT+LOOP";
        kit.keygroups.resize(3);
        kit.keygroups[0].zones[0].sample = "KICK#1";
        kit.keygroups[1].zones[0].sample = "LOOP-L";
        kit.keygroups[1].zones[1].sample = "LOOP-R";
        kit.keygroups[2].zones[0].sample = "KICK#1";
        b.addProgram(a, va, kit);

        const int p = b.addPartition(300);
        const int vb = b.addVolume(p, "PADS 3000", 3);
        for (const char* side : {"L", "R"}) {
            SampleSpec s;
            s.name = std::string("PAD-") + side;
            s.s3000 = s3000Letters;
            s.frames = ramp(20000, side[0] == 'L' ? 3 : -5, 11);
            s.word138 = 44100;
            // The S3000 header is 180 bytes; without the S3000 letter it is still
            // written that way, only the directory entry changes.
            std::vector<uint8_t> bytes = sampleFileBytes(asS3000(s));
            b.addOtherFile(p, vb, s.name, uint8_t(s3000Letters ? 's' | 0x80 : 's'), bytes);
        }
        ProgramSpec strings;
        strings.name = "STRINGS";
        strings.s3000 = true;
        strings.keygroups.resize(3);
        for (auto& g : strings.keygroups) {
            g.zones[0].sample = "PAD-L";
            g.zones[1].sample = "PAD-R";
        }
        std::vector<uint8_t> programBytes = programFileBytes(strings);
        b.addOtherFile(p, vb, "STRINGS", uint8_t(s3000Letters ? 'p' | 0x80 : 'p'), programBytes);

        imagePath = folder_.file(s3000Letters ? "evidence.img" : "evidence-plain-letters.img");
        b.build().save(imagePath);
        int32_t device = -1;
        ASSERT_EQ(akaiAddDiskImage(imagePath.c_str(), &device), kAkaiOk);
        ASSERT_EQ(akaiSelectDevice(device), kAkaiOk);
        ASSERT_TRUE(akaiDeviceReady());
    }

    // Runs the tool, answering its question with "y"; returns its listing.
    std::string runTool()
    {
        outputFolder = folder_.file("extracted");
        const std::string log = folder_.file("tool.log");
        const std::string command = "echo y | " + std::string(kTool) + " '" + imagePath + "' '" + outputFolder
            + "' > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        if (std::getenv("AKAI_SHOW_TOOL_OUTPUT"))
            std::printf("%s\n", text.str().c_str());
        return text.str();
    }

    // Our view of the medium, in the tool's terms.
    Listing ourListing()
    {
        Listing listing;
        int32_t partitions = 0;
        EXPECT_EQ(akaiCountPartitions(&partitions), kAkaiOk);
        for (int32_t p = 0; p < partitions; ++p) {
            listing.partitions.emplace_back();
            int32_t volumes = 0;
            EXPECT_EQ(akaiCountVolumes(p, &volumes), kAkaiOk);
            for (int32_t v = 0; v < volumes; ++v) {
                AkaiVolumeInfo info = volume(p, v);
                Listing::Volume out{asToolShowsIt(info.name), {}, {}};
                char name[kAkaiNameSize];
                for (int32_t i = 0; i < info.programCount; ++i) {
                    EXPECT_EQ(akaiGetProgramName(&info, i, name), kAkaiOk);
                    AkaiProgram program{};
                    EXPECT_EQ(akaiReadProgram(&info, name, &program), kAkaiOk);
                    out.programKeygroups[asToolShowsIt(name)] = program.parameters[27];
                }
                for (int32_t i = 0; i < info.sampleCount; ++i) {
                    EXPECT_EQ(akaiGetSampleName(&info, i, name), kAkaiOk);
                    AkaiSampleHeader header{};
                    EXPECT_EQ(akaiReadSampleHeader(&info, name, &header), kAkaiOk);
                    out.sampleFrames[asToolShowsIt(name)] = header.frameCount;
                }
                listing.partitions.back().push_back(out);
            }
        }
        return listing;
    }

    std::vector<uint8_t> ourSampleBytes(int32_t partition, const char* name)
    {
        AkaiVolumeInfo info = volume(partition, 0);
        AkaiSampleHeader header{};
        EXPECT_EQ(akaiReadSampleHeader(&info, name, &header), kAkaiOk);
        std::vector<uint8_t> bytes(2 * size_t(header.frameCount));
        EXPECT_EQ(akaiReadSampleData(&header, bytes.data(), 0, nullptr), kAkaiOk);
        return bytes;
    }

    std::string imagePath;
    std::string outputFolder;
};

TEST_F(AkaiIndependentReader, S1000PartitionListsAndExtractsTheSame)
{
    buildEvidence(true);
    const Listing theirs = parseListing(runTool());
    const Listing ours = ourListing();
    ASSERT_EQ(ours.partitions.size(), 2u);
    ASSERT_FALSE(theirs.partitions.empty());

    // Partition A, the S1000 volume: the same volume, programs, keygroup counts,
    // samples and frame counts.
    ASSERT_EQ(theirs.partitions[0].size(), 1u);
    const auto& t = theirs.partitions[0][0];
    const auto& o = ours.partitions[0][0];
    EXPECT_EQ(t.name, o.name);
    EXPECT_EQ(t.programKeygroups, o.programKeygroups);
    EXPECT_EQ(t.sampleFrames, o.sampleFrames);
    EXPECT_EQ(o.programKeygroups.at("KIT LOOP"), 3);
    EXPECT_EQ(o.sampleFrames.size(), 3u);

    // The sample bytes the tool writes are the bytes we hand out.
    for (const char* name : {"KICK#1", "LOOP-L", "LOOP-R"}) {
        const auto extracted = wavData(outputFolder + "/" + asToolShowsIt(name) + ".wav");
        ASSERT_FALSE(extracted.empty()) << name;
        EXPECT_EQ(extracted, ourSampleBytes(0, name)) << name;
    }

    // Partition B holds only entries marked as S3000 files by bit 7 of their type
    // letter: the tool lists none of them, and no partition B at all.
    ASSERT_EQ(ours.partitions[1].size(), 1u);
    EXPECT_EQ(ours.partitions[1][0].name, "PADS 3000");
    EXPECT_EQ(ours.partitions[1][0].programKeygroups.at("STRINGS"), 3);
    EXPECT_EQ(ours.partitions[1][0].sampleFrames.size(), 2u);
    EXPECT_EQ(theirs.partitions.size(), 1u);

    char base[kAkaiNameSize], partner[kAkaiNameSize];
    AkaiVolumeInfo pads = volume(1, 0);
    ASSERT_EQ(akaiFindStereoPartner(&pads, "PAD-L", base, partner), kAkaiOk);
    EXPECT_STREQ(base, "PAD");
    EXPECT_STREQ(partner, "PAD-R");
}

TEST_F(AkaiIndependentReader, S3000SampleHeadersAre30BytesLongerThanTheToolReads)
{
    // With plain type letters in the S3000 volume the tool lists partition B too.
    buildEvidence(false);
    const Listing theirs = parseListing(runTool());
    ASSERT_EQ(theirs.partitions.size(), 2u);
    ASSERT_EQ(theirs.partitions[1].size(), 1u);
    const auto& t = theirs.partitions[1][0];
    EXPECT_EQ(t.name, "PADS 3000");
    EXPECT_EQ(t.programKeygroups, (std::map<std::string, int>{{"STRINGS", 3}}));
    EXPECT_EQ(t.sampleFrames, (std::map<std::string, uint32_t>{{"PAD L", 20000}, {"PAD R", 20000}}));

    // The same medium with the S3000 letters, read by us with 180-byte headers.
    akaiLibraryDestroy();
    akaiLibraryCreate();
    library()->disk.scanRoots.sys = emptySys_;
    const std::string plain = imagePath;
    buildEvidence(true);
    for (const char* name : {"PAD-L", "PAD-R"}) {
        const auto ours = ourSampleBytes(1, name);
        const auto extracted = wavData(outputFolder + "/" + asToolShowsIt(name) + ".wav");
        ASSERT_EQ(extracted.size(), ours.size()) << name;
        // The tool starts 30 bytes early: it hands out the header's last 30 bytes
        // first and leaves the last 30 data bytes out.
        EXPECT_TRUE(std::equal(extracted.begin() + 30, extracted.end(), ours.begin())) << name;
        EXPECT_EQ(
            std::vector<uint8_t>(extracted.begin(), extracted.begin() + 30), std::vector<uint8_t>(30, 0));
    }
}

// akaidump prints no listing: it copies a medium into an image file. Its copy of our
// image is the image itself.
TEST_F(AkaiIndependentReader, AkaidumpCopiesOurImageUnchanged)
{
    if (!std::filesystem::exists("/usr/bin/akaidump"))
        ZORVIK_REQUIRE_TOOL("akaidump is not installed");
    buildEvidence(true);
    const std::string copy = folder_.file("copy.img");
    const std::string command = "/usr/bin/akaidump '" + imagePath + "' '" + copy + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto original = read(imagePath);
    EXPECT_FALSE(original.empty());
    EXPECT_TRUE(read(copy) == original);
}

} // namespace
