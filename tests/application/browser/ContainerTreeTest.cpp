// The insides of SoundFont and container files as the browser lists them.
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/containers/GigaBuilder.h"
#include "application/browser/BrowserContainerTree.h"
#include "dsp/akai/Akai.h"
#include "dsp/akai/AkaiImageWriter.h"
#include "support/RequireTool.h"
#include "tests/Engine/Base/TempFolder.h"
#include "tests/Engine/Core/SampleFileEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is complete and closed when this returns and can be read
// at once.
void save(const fs::path& file, const test::Bytes& bytes)
{
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.b.data()), static_cast<std::streamsize>(bytes.b.size()));
}

// Writes the tag, the body length as a 32-bit little-endian number, and then the body. No pad byte
// is added, although RIFF wants one after an odd length, so bodies passed here must be even, as
// all those below are.
test::Bytes chunk(const char* tag, const test::Bytes& body)
{
    test::Bytes c;
    c.tag(tag).le32(static_cast<std::uint32_t>(body.b.size()));
    c.b.insert(c.b.end(), body.b.begin(), body.b.end());
    return c;
}

// The list type is part of the body, so its four bytes count in the LIST length.
test::Bytes list(const char* type, std::initializer_list<test::Bytes> chunks)
{
    test::Bytes body;
    body.tag(type);
    for (const test::Bytes& c : chunks)
        body.b.insert(body.b.end(), c.b.begin(), c.b.end());
    return chunk("LIST", body);
}

// Pads the name to the fixed 20 bytes of a SoundFont name field. The name must not be longer than
// 20, or the unsigned subtraction wraps round.
void name20(test::Bytes& b, const std::string& name)
{
    b.text(name).fill(20 - name.size());
}

/// A SoundFont with a linked left/right pair (left first), one mono sample
/// and one preset.
void writeSoundFont(const fs::path& file)
{
    // One buffer for each chunk. In SoundFont files the preset, instrument and sample tables end
    // with a terminal record, here EOP, EOI and EOS, which readers need but must not list.
    test::Bytes ifil, smpl, phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    ifil.le16(2).le16(1);
    smpl.fill(2 * 400);
    // Each preset record is 38 bytes: 20 for the name, three 16-bit words and three 32-bit words.
    // Both records have bag index 0, so Grand has no zones and must be listed all the same.
    for (const char* p : {"Grand", "EOP"}) {
        name20(phdr, p);
        phdr.le16(0).le16(0).le16(0).le32(0).le32(0).le32(0);
    }
    pbag.le16(0).le16(0).le16(0).le16(0);
    pmod.fill(10);
    pgen.le32(0);
    name20(inst, "EOI");
    inst.le16(0);
    ibag.le16(0).le16(0);
    imod.fill(10);
    igen.le32(0);
    struct S {
        const char* name;
        std::uint32_t start, end;
        std::uint16_t link, type;
    };
    // The link is the index of the other half: PianoL at 0 points to 1 and PianoR at 1 points back
    // to 0. The types are 4 for left, 2 for right and 1 for mono. Start and end count frames, so
    // the halves have 100 frames each and Mono has 50.
    for (const S& s : {S{"PianoL", 0, 100, 1, 4}, S{"PianoR", 120, 220, 0, 2}, S{"Mono", 240, 290, 0, 1},
             S{"EOS", 0, 0, 0, 0}}) {
        name20(shdr, s.name);
        // The loop points repeat the start and end of the sample, followed by the sample rate. The
        // two bytes after them are the root key and the pitch correction, which brings the record
        // to its 46 bytes.
        shdr.le32(s.start).le32(s.end).le32(s.start).le32(s.end).le32(44100);
        shdr.b.push_back(60);
        shdr.b.push_back(0);
        shdr.le16(s.link).le16(s.type);
    }
    test::Bytes body;
    // The form type comes first and then the lists in the order the SoundFont format prescribes:
    // INFO, sdta, pdta.
    body.tag("sfbk");
    for (const test::Bytes& l : {list("INFO", {chunk("ifil", ifil)}), list("sdta", {chunk("smpl", smpl)}),
             list("pdta",
                 {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod), chunk("pgen", pgen),
                     chunk("inst", inst), chunk("ibag", ibag), chunk("imod", imod), chunk("igen", igen),
                     chunk("shdr", shdr)})})
        body.b.insert(body.b.end(), l.b.begin(), l.b.end());
    save(file, chunk("RIFF", body));
}

// Keeps the order of the entries, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names(const std::vector<ContainerEntry>& entries)
{
    std::vector<std::string> out;
    for (const ContainerEntry& e : entries)
        out.push_back(e.name);
    return out;
}

TEST(ContainerTree, ASoundFontShowsItsSectionsAndAPairAsOneSample)
{
    test::TempFolder dir;
    const fs::path file = fs::path(dir.native()) / "My Bank.sf2";
    writeSoundFont(file);
    Sf2File sf2;
    // The tree is given a pointer to the reader, so sf2 is declared first and is destroyed after
    // the tree.
    BrowserContainerTree tree(&sf2);

    std::vector<ContainerEntry> nodes;
    // The tree is walked in steps: a file location gives the file node, the path of that node
    // gives the sections, and the path of a section goes to listItemsByKind for the rows.
    ASSERT_EQ(tree.addNodesByKind(test::locationOf(file), BrowserContainerTree::kSf2, nodes), 1);
    EXPECT_EQ(nodes[0].name, "My Bank (SF2 file)");
    EXPECT_EQ(nodes[0].path.kind(), LocationPath::kInSf2);
    EXPECT_TRUE(tree.hasSubNodes(nodes[0].path));
    // Other files and the wrong selector give nothing.
    std::vector<ContainerEntry> none;
    // The selector has to fit the location: the same SoundFont that gave a node above gives none
    // when asked for as a container.
    EXPECT_EQ(tree.addNodesByKind(test::locationOf(file), BrowserContainerTree::kContainer, none), 0);
    EXPECT_EQ(tree.addNodesByKind(test::locationOf(fs::path(dir.native()) / "x.wav"), 1, none), 0);
    EXPECT_EQ(tree.addNodesByKind(nodes[0].path, BrowserContainerTree::kGiga, none), 0);

    std::vector<ContainerEntry> sections;
    ASSERT_EQ(tree.addNodesByKind(nodes[0].path, BrowserContainerTree::kSf2, sections), 2);
    EXPECT_EQ(names(sections), (std::vector<std::string>{"<Samples>", "<Programs>"}));
    // Sections are the last nodes of the tree. What they hold comes as rows from listItemsByKind,
    // not as nodes below them.
    EXPECT_FALSE(tree.hasSubNodes(sections[0].path));

    std::vector<ContainerEntry> samples;
    ASSERT_EQ(tree.listItemsByKind(sections[0].path, samples), 2);
    EXPECT_EQ(names(samples), (std::vector<std::string>{"PianoL", "Mono"})); // no "EOS"
    EXPECT_EQ(samples[0].size, 400u); // both halves of the pair
    // Mono runs from frame 240 to 290, which is 50 frames of two bytes. The pair above adds up two
    // halves of 100 frames, 200 bytes each.
    EXPECT_EQ(samples[1].size, 100u);
    EXPECT_EQ(samples[0].itemFlag, 0);
    LocationPath bank;
    char section = 0;
    String left, right, preset;
    // The row shows only the name of the left half, but its path carries both names, so the right
    // half can still be found from it.
    ASSERT_TRUE(samples[0].path.splitSf2Item(bank, section, left, right, preset));
    EXPECT_EQ(section, 's');
    EXPECT_STREQ(left.c_str(), "PianoL");
    EXPECT_STREQ(right.c_str(), "PianoR");

    std::vector<ContainerEntry> programs;
    ASSERT_EQ(tree.listItemsByKind(sections[1].path, programs), 1);
    EXPECT_EQ(names(programs), (std::vector<std::string>{"Grand"})); // no "EOP"
    EXPECT_EQ(programs[0].itemFlag, 1);

    // A damaged file lists nothing.
    std::ofstream(fs::path(dir.native()) / "bad.sf2") << "RIFF";
    // A damaged file still gets its file node and its section nodes; only the listing of a section
    // comes out empty.
    std::vector<ContainerEntry> bad, badItems;
    ASSERT_EQ(tree.addNodesByKind(test::locationOf(fs::path(dir.native()) / "bad.sf2"), 1, bad), 1);
    tree.addNodesByKind(bad[0].path, 1, badItems);
    std::vector<ContainerEntry> items;
    // at(0) throws when no section node was given, so the test fails there instead of reading past
    // the end.
    EXPECT_EQ(tree.listItemsByKind(badItems.at(0).path, items), 0);
}

TEST(ContainerTree, TimGM6mbListsWhatSf2dumpCounts)
{
    const fs::path bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!fs::exists(bank) || std::system("sf2dump --version >/dev/null 2>&1") == -1) {
        ZORVIK_REQUIRE_TOOL("TimGM6mb.sf2 or sf2dump is missing (timgm6mb-soundfont, gigtools)");
    }
    // Runs sf2dump and keeps the last line that starts with the given text; rfind with position 0
    // is a test for the start of the line. The number is read from just after the bracket, so
    // "Samples (12)" would give 12. Without such a line the result is -1.
    auto dumpCount = [&](const char* what) {
        std::string out;
        if (FILE* p = ::popen(("sf2dump " + bank.string() + " 2>/dev/null").c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p))
                if (std::string(line).rfind(what, 0) == 0)
                    out = line;
            ::pclose(p);
        }
        return out.empty() ? -1 : std::atoi(out.c_str() + out.find('(') + 1);
    };
    const int samples = dumpCount("Samples ("), presets = dumpCount("Presets (");
    // When sf2dump is not installed, the shell started by popen prints nothing to the pipe, so the
    // count is -1 and the test takes this way out.
    if (samples < 0) {
        ZORVIK_REQUIRE_TOOL("sf2dump is missing (gigtools)");
    }
    Sf2File sf2;
    BrowserContainerTree tree(&sf2);
    std::vector<ContainerEntry> nodes, sections, listed;
    ASSERT_EQ(tree.addNodesByKind(test::locationOf(bank), 1, nodes), 1);
    ASSERT_EQ(tree.addNodesByKind(nodes[0].path, 1, sections), 2);
    // TimGM6mb holds mono samples only, so every sample is one row.
    EXPECT_EQ(tree.listItemsByKind(sections[0].path, listed), samples);
    listed.clear();
    EXPECT_EQ(tree.listItemsByKind(sections[1].path, listed), presets);
    // Again, from the held directory.
    listed.clear();
    // The samples are asked for a second time after the presets, so a listing must not use up or
    // change what the reader holds.
    EXPECT_EQ(tree.listItemsByKind(sections[0].path, listed), samples);
}

TEST(ContainerTree, AContainerShowsFoldersThenSamplesThenPatches)
{
    // root: Drums/, kick.wav (sample, 1234 bytes of audio), Kit.mvi (patch), Bass/
    constexpr std::uint32_t rootSize = 22 + 4 * 135;
    // The offsets follow from the record sizes. A directory has a 22-byte header and 135 bytes per
    // entry, so the root takes 22 + 4 * 135 = 562 bytes. Drums then starts at 562, Bass at 584,
    // kick at 606 and Kit at 637. Adding an entry to the root moves all of them.
    const std::uint32_t drums = rootSize, bass = drums + 22, kick = bass + 22, kit = kick + 31;
    test::Bytes f;
    // Appends a directory at the current end of f and knows nothing of offsets, so the calls below
    // must come in the order of the offsets worked out above.
    auto directory
        = [&](std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint16_t>> entries) {
              f.le32(ContainerFile::kDirectoryMagic)
                  .le16(1)
                  .fill(8)
                  .le32(static_cast<std::uint32_t>(entries.size()))
                  .fill(4);
              for (const auto& [name, offset, type] : entries) {
                  const std::string n = name;
                  // The name field is padded to its full width; with the 4-byte offset and the
                  // 2-byte type behind it an entry takes the 135 bytes used in rootSize.
                  f.text(n).fill(ContainerFile::kNameSize - n.size());
                  f.le32(offset).le16(type);
              }
          };
    // Type 1 is a folder, 2 a sample and 3 a patch. Bass stands last on purpose, behind the sample
    // and the patch, so the folder list has to pick it out from among the items.
    directory({{"Drums", drums, 1}, {"kick.wav", kick, 2}, {"Kit.mvi", kit, 3}, {"Bass", bass, 1}});
    // The two empty directories are Drums and Bass, in that order.
    directory({});
    directory({});
    // The sample header: 4 + 2 + 8 bytes come before the type byte at 14, and four more after it
    // put the audio size at 19. No audio follows, so the 1234 expected below can only come from
    // the header.
    f.le32(ContainerFile::kSampleMagic).le16(1).fill(8);
    f.b.push_back(1); // audio type at 14
    f.fill(4).le32(1234).le32(0).fill(0);
    // The fields written so far take 27 of the 31 bytes set aside for kick; this fills the rest,
    // so that the patch starts at the offset its entry names.
    f.b.resize(kit);
    f.le32(ContainerFile::kPatchMagic).le16(1).fill(21);
    test::TempFolder dir;
    const fs::path file = fs::path(dir.native()) / "Library.mvs";
    save(file, f);

    // No SoundFont reader is needed to list a container, so the tree gets a null pointer.
    BrowserContainerTree tree(nullptr);
    std::vector<ContainerEntry> nodes, folders, items;
    ASSERT_EQ(tree.addNodesByKind(test::locationOf(file), BrowserContainerTree::kContainer, nodes), 1);
    EXPECT_EQ(nodes[0].name, "Library (container)");
    EXPECT_TRUE(tree.hasSubNodes(nodes[0].path));
    // Nodes are folders only. The sample and the patch of the root come from listItemsByKind on
    // the same path.
    ASSERT_EQ(tree.addNodesByKind(nodes[0].path, BrowserContainerTree::kContainer, folders), 2);
    EXPECT_EQ(names(folders), (std::vector<std::string>{"Drums", "Bass"}));
    // Drums holds no folder, so it has no nodes below it, although the root that contains it does.
    EXPECT_FALSE(tree.hasSubNodes(folders[0].path));
    ASSERT_EQ(tree.listItemsByKind(nodes[0].path, items), 2);
    EXPECT_EQ(names(items), (std::vector<std::string>{"kick.wav", "Kit.mvi"}));
    EXPECT_EQ(items[0].size, 1234u);
    EXPECT_EQ(items[0].itemFlag, 0);
    EXPECT_EQ(items[1].itemFlag, 1);
    std::vector<ContainerEntry> empty;
    EXPECT_EQ(tree.listItemsByKind(folders[0].path, empty), 0);
}

/// An AKAI medium image with two partitions: A holds the volumes DRUMS (KICK,
/// PIANO-R listed before PIANO-L, the program KIT) and KEYS; B holds S3K.
class AkaiMedia : public ::testing::Test {
protected:
    // The order matters: the image has to be on disk and the library created before the image can
    // be added, and the device number that paths are made from exists only after that.
    void SetUp() override
    {
        akaitest::AkaiMediumBuilder b;
        const int a = b.addPartition(120);
        const int drums = b.addVolume(a, "DRUMS");
        // The frame counts all differ, so a test can tell from a count which sample it got.
        // PIANO-R is added before PIANO-L, so a pairing that relies on the order in the volume
        // would swap the sides.
        for (const auto& [name, frames] :
            {std::pair{"KICK", 100}, std::pair{"PIANO-R", 300}, std::pair{"PIANO-L", 200}}) {
            akaitest::SampleSpec s;
            s.name = name;
            s.frames.assign(static_cast<std::size_t>(frames), 100);
            b.addSample(a, drums, s);
        }
        akaitest::ProgramSpec kit;
        kit.name = "KIT";
        kit.keygroups.resize(1);
        b.addProgram(a, drums, kit);
        b.addVolume(a, "KEYS");
        const int bPart = b.addPartition(60);
        b.addVolume(bPart, "S3K", 3);
        image = fs::path(dir.native()) / "cd.img";
        b.build().save(image.string());
        akaiLibraryCreate();
        ASSERT_EQ(akaiAddDiskImage(image.c_str(), &device), kAkaiOk);
        // The pairing test changes this global setting, so its value is kept here and put back in
        // TearDown.
        savedCombine = gProgramSettings.autoCombineImportedSamples;
    }
    // Runs before the members are destroyed, so the library is gone before dir is.
    void TearDown() override
    {
        gProgramSettings.autoCombineImportedSamples = savedCombine;
        akaiLibraryDestroy();
    }

    /// The node of the given name among the nodes below location.
    LocationPath nodeNamed(const LocationPath& location, const std::string& name)
    {
        // Looks only one level down, so a deeper node is reached by calling this once for each
        // level. The first entry with the name wins.
        std::vector<ContainerEntry> nodes;
        tree.addNodesByKind(location, BrowserContainerTree::kAkai, nodes);
        for (const ContainerEntry& e : nodes)
            if (e.name == name)
                return e.path;
        // ADD_FAILURE marks the test as failed but does not stop it; the empty path lets the
        // caller run on.
        ADD_FAILURE() << "no node " << name;
        return LocationPath();
    }

    test::TempFolder dir;
    fs::path image;
    // Filled in by akaiAddDiskImage; until then -1 stands for no device.
    std::int32_t device = -1;
    std::uint8_t savedCombine = 0;
    // Built with the fixture, before SetUp creates the library, and used only after that. AKAI
    // nodes need no SoundFont reader.
    BrowserContainerTree tree{nullptr};
};

TEST_F(AkaiMedia, DevicesPartitionsVolumesAndSectionsAreNodes)
{
    std::vector<ContainerEntry> media;
    // An empty location asks for the top level, which is the list of media.
    tree.addNodesByKind(LocationPath(), BrowserContainerTree::kAkai, media);
    // The image is looked up by name, not by position, because the list may hold other media as
    // well.
    const auto medium = std::find_if(
        media.begin(), media.end(), [](const ContainerEntry& e) { return e.name == "<IMAGE cd.img>"; });
    ASSERT_NE(medium, media.end()) << "the disk image is one of the media";
    EXPECT_EQ(medium->size, 0u) << "an image is not a tested fixed disk";
    EXPECT_EQ(medium->path.kind(), LocationPath::kOnAkai);
    EXPECT_TRUE(tree.hasSubNodes(medium->path));

    struct Case {
        std::vector<std::string> at; // node names from the medium down
        std::vector<std::string> nodes;
    };
    // The node for all partitions joins the volumes of A and B in partition order, so S3K comes
    // after KEYS. A section has no nodes below it.
    const Case cases[] = {
        {{}, {"<all Partitions>", "Partition A", "Partition B"}},
        {{"<all Partitions>"}, {"DRUMS", "KEYS", "S3K"}},
        {{"Partition A"}, {"DRUMS", "KEYS"}},
        {{"Partition B"}, {"S3K"}},
        {{"Partition A", "DRUMS"}, {"<Samples>", "<Programs>"}},
        {{"Partition A", "DRUMS", "<Samples>"}, {}},
    };
    for (const Case& c : cases) {
        // Each row starts again at the medium and goes down one name at a time, so every path is
        // one the tree itself has given out.
        LocationPath at = medium->path;
        for (const std::string& name : c.at)
            at = nodeNamed(at, name);
        std::vector<ContainerEntry> nodes;
        EXPECT_EQ(
            tree.addNodesByKind(at, BrowserContainerTree::kAkai, nodes), static_cast<int>(c.nodes.size()));
        EXPECT_EQ(names(nodes), c.nodes) << testing::PrintToString(c.at);
        // hasSubNodes has to agree with what addNodesByKind really gives, or a node would show as
        // open to expanding with nothing in it.
        EXPECT_EQ(tree.hasSubNodes(at), !c.nodes.empty()) << testing::PrintToString(c.at);
        for (const ContainerEntry& e : nodes)
            EXPECT_EQ(e.path.kind(), LocationPath::kOnAkai);
    }
    // Other selectors and kinds ask nothing of the media.
    std::vector<ContainerEntry> none;
    EXPECT_EQ(tree.addNodesByKind(medium->path, BrowserContainerTree::kSf2, none), 0);
    // The image is asked for here as an ordinary file. Only a path that starts at a device leads
    // into the AKAI nodes.
    EXPECT_EQ(tree.addNodesByKind(test::locationOf(image), BrowserContainerTree::kAkai, none), 0);
}

TEST_F(AkaiMedia, VolumeSectionsListSamplesPairedBySettingAndPrograms)
{
    LocationPath volume;
    // The numbers are the device, the partition and the volume, both counted from 0, so this is
    // DRUMS in partition A.
    ASSERT_EQ(volume.makeAkaiPath(device, 0, 0), 1);
    const LocationPath samples = nodeNamed(volume, "<Samples>");
    const LocationPath programs = nodeNamed(volume, "<Programs>");

    // With pairing off each sample is a row of its own, in the order of the volume, and its path
    // has no member name.
    gProgramSettings.autoCombineImportedSamples = 0;
    std::vector<ContainerEntry> single;
    ASSERT_EQ(tree.listItemsByKind(samples, single), 3);
    EXPECT_EQ(names(single), (std::vector<std::string>{"KICK", "PIANO-R", "PIANO-L"}));
    for (const ContainerEntry& e : single) {
        EXPECT_EQ(e.itemFlag, 0);
        EXPECT_GT(e.size, 0u);
        // The path has five items, so item(4) is the last one, the sample itself. The count is
        // asserted before that item is read.
        ASSERT_EQ(e.path.count(), 5);
        EXPECT_TRUE(e.path.item(4).memberName.isEmpty());
    }
    EXPECT_LT(single[0].size, single[2].size) << "100 frames are fewer bytes than 200";

    gProgramSettings.autoCombineImportedSamples = 1;
    std::vector<ContainerEntry> paired;
    ASSERT_EQ(tree.listItemsByKind(samples, paired), 2);
    EXPECT_EQ(names(paired), (std::vector<std::string>{"KICK", "PIANO"}));
    // A pair counts the bytes of both halves, here compared with the single rows of the first
    // listing. The shared part of the name, without the side, is what the row shows.
    EXPECT_EQ(paired[1].size, single[1].size + single[2].size);
    // The left half names the row's path, the right half is its member,
    // whichever of the two the volume lists first.
    EXPECT_STREQ(paired[1].path.item(4).name.c_str(), "PIANO-L");
    EXPECT_STREQ(paired[1].path.item(4).memberName.c_str(), "PIANO-R");
    AkaiSampleHeader left{}, right{};
    // Resolves the path back to the two sample headers; a null argument leaves out a result that
    // is not wanted. The 200 and 300 frames show that left and right were not exchanged.
    EXPECT_EQ(paired[1].path.resolveAkaiLocation(nullptr, nullptr, nullptr, &left, &right, nullptr, true), 1);
    EXPECT_EQ(left.frameCount, 200u);
    EXPECT_EQ(right.frameCount, 300u);

    std::vector<ContainerEntry> kits;
    ASSERT_EQ(tree.listItemsByKind(programs, kits), 1);
    EXPECT_EQ(kits[0].name, "KIT");
    EXPECT_EQ(kits[0].itemFlag, 1);
    EXPECT_GT(kits[0].size, 0u);
    AkaiProgram program{};
    EXPECT_EQ(
        kits[0].path.resolveAkaiLocation(nullptr, nullptr, nullptr, nullptr, nullptr, &program, true), 1);

    // A volume itself, an empty volume and a volume that is not there list nothing.
    std::vector<ContainerEntry> none;
    // Rows come only from a section, so the path of the volume gives none even though DRUMS has
    // samples.
    EXPECT_EQ(tree.listItemsByKind(volume, none), 0);
    LocationPath keys, missing;
    ASSERT_EQ(keys.makeAkaiPath(device, 0, 1), 1);
    // Partition B has a single volume, so index 7 does not exist. Making the path works all the
    // same; only the listing finds nothing.
    ASSERT_EQ(missing.makeAkaiPath(device, 1, 7), 1);
    EXPECT_EQ(tree.listItemsByKind(nodeNamed(keys, "<Samples>"), none), 0);
    LocationPath missingSamples = missing;
    // The section is appended by hand, because nodeNamed would report a failure when the volume
    // has no such node.
    missingSamples.appendItem(LocationItem(LocationItem::kDirectory, String("s")));
    EXPECT_EQ(tree.listItemsByKind(missingSamples, none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(AkaiMedia, ADamagedImageGivesNoNodesAndNoCrash)
{
    // Cut the image short: the partition table and the volumes are gone.
    fs::resize_file(image, 2048);
    // Starting again with a new library makes sure that nothing read from the whole image in SetUp
    // is still held. The device number is then taken anew.
    akaiLibraryDestroy();
    akaiLibraryCreate();
    // Adding the cut image must still succeed; the damage shows only when its contents are asked
    // for.
    ASSERT_EQ(akaiAddDiskImage(image.c_str(), &device), kAkaiOk);
    LocationPath medium, volume;
    // -1 for partition and volume leaves both out, so the path names the medium itself.
    ASSERT_EQ(medium.makeAkaiPath(device, -1, -1), 1);
    ASSERT_EQ(volume.makeAkaiPath(device, 0, 0), 1);
    std::vector<ContainerEntry> out;
    EXPECT_EQ(tree.addNodesByKind(medium, BrowserContainerTree::kAkai, out), 0);
    LocationPath samples = volume;
    samples.appendItem(LocationItem(LocationItem::kDirectory, String("s")));
    EXPECT_EQ(tree.listItemsByKind(samples, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(ContainerTree, GigaAndDlsFilesShowInstrumentsAndWaves)
{
    struct Case {
        const char* file;
        bool giga;
        bool unknownChunk; // a chunk the reader does not know ends the read early
        const char* node;
    };
    // All three files are built from the same small bank, so the sections, samples and programs
    // expected below are the same for each. Only the file node differs, and its text follows the
    // ending of the file name.
    const Case cases[] = {
        {"Bank.gig", true, false, "Bank (Gigasampler file)"},
        {"Bank.DLS", false, false, "Bank (DLS file)"},
        {"Extra.gig", true, true, "Extra (Gigasampler file)"},
    };
    test::TempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test::GigaBuilder bank = test::smallGigaBank();
        bank.giga = c.giga;
        bank.withEinf = c.unknownChunk;
        const fs::path file = fs::path(dir.native()) / c.file;
        std::ofstream(file, std::ios::binary) << bank.build();
        // The feature flag is added explicitly, so the test does not depend on whether the product
        // flags contain it. Each file gets a new reader, and nothing is carried over from the one
        // before.
        DlsReader reader(kProductFeatureFlags | kFeatureGigaDls);
        BrowserContainerTree tree(nullptr, &reader);
        ASSERT_TRUE(tree.readsGiga());

        std::vector<ContainerEntry> nodes, sections, samples, programs;
        ASSERT_EQ(tree.addNodesByKind(test::locationOf(file), BrowserContainerTree::kGiga, nodes), 1);
        EXPECT_EQ(nodes[0].name, c.node);
        EXPECT_EQ(nodes[0].path.kind(), LocationPath::kInGiga);
        EXPECT_TRUE(tree.hasSubNodes(nodes[0].path));
        ASSERT_EQ(tree.addNodesByKind(nodes[0].path, BrowserContainerTree::kGiga, sections), 2);
        EXPECT_EQ(names(sections), (std::vector<std::string>{"<Samples>", "<Programs>"}));
        EXPECT_FALSE(tree.hasSubNodes(sections[0].path));

        ASSERT_EQ(tree.listItemsByKind(sections[0].path, samples), 3);
        EXPECT_EQ(names(samples), (std::vector<std::string>{"Sine C4", "Pad Stereo", "Kick"}));
        // 200 mono, 120 stereo and 100 mono frames of 16 bits.
        EXPECT_EQ(samples[0].size, 400u);
        // 120 frames of two channels with two bytes each make 480 bytes; the mono samples count
        // two bytes per frame.
        EXPECT_EQ(samples[1].size, 480u);
        EXPECT_EQ(samples[2].size, 200u);
        ASSERT_EQ(tree.listItemsByKind(sections[1].path, programs), 2);
        EXPECT_EQ(names(programs), (std::vector<std::string>{"Layered Pad", "Kick Drum"}));
        for (const ContainerEntry& e : programs)
            EXPECT_EQ(e.itemFlag, 1);
        // The rows name their item by index as well as by name.
        LocationPath back;
        char section = 0;
        String sample, program;
        std::int32_t sampleIndex = -1, programIndex = -1;
        // The last sample and the last program are taken, since their indexes 2 and 1 differ from
        // both 0 and the -1 set above.
        ASSERT_TRUE(samples[2].path.splitGigaItem(back, section, sample, program, sampleIndex, programIndex));
        EXPECT_EQ(section, 's');
        EXPECT_EQ(sampleIndex, 2);
        ASSERT_TRUE(
            programs[1].path.splitGigaItem(back, section, sample, program, sampleIndex, programIndex));
        EXPECT_EQ(section, 'p');
        EXPECT_EQ(programIndex, 1);
        EXPECT_STREQ(program.c_str(), "Kick Drum");
    }

    // Other files, damaged files and a reader that is switched off give nothing.
    const fs::path bad = fs::path(dir.native()) / "Broken.gig";
    std::ofstream(bad, std::ios::binary) << "RIFF\x04\0\0\0WAVE";
    std::vector<ContainerEntry> out;
    DlsReader reader(kProductFeatureFlags | kFeatureGigaDls);
    BrowserContainerTree tree(nullptr, &reader);
    EXPECT_EQ(tree.addNodesByKind(
                  test::locationOf(fs::path(dir.native()) / "Bank.sf2"), BrowserContainerTree::kGiga, out),
        0);
    // The broken file still gets its node. Its contents are read as empty only when the section is
    // listed.
    ASSERT_EQ(tree.addNodesByKind(test::locationOf(bad), BrowserContainerTree::kGiga, out), 1);
    LocationPath badSamples = out[0].path;
    // The samples section is added to the file path by hand, so the listing can be tried without
    // asking for the section nodes first.
    badSamples.appendItem(LocationItem(LocationItem::kDirectory, String("s")));
    // The node from above is removed, so that the last check can show that neither listing added
    // anything.
    out.clear();
    EXPECT_EQ(tree.listItemsByKind(badSamples, out), 0);
    DlsReader off(kProductFeatureFlags & ~kFeatureGigaDls);
    BrowserContainerTree offTree(nullptr, &off);
    EXPECT_FALSE(offTree.readsGiga());
    LocationPath bankSamples;
    // Null names and indexes of -1 pick no sample and no program, so the path names just the file.
    ASSERT_TRUE(bankSamples.makeGigaItemPath(
        test::locationOf(fs::path(dir.native()) / "Bank.gig"), nullptr, nullptr, -1, -1));
    bankSamples.appendItem(LocationItem(LocationItem::kDirectory, String("s")));
    // Bank.gig is whole and was listed in the loop above, so the empty result here comes from the
    // reader being switched off and not from the file.
    EXPECT_EQ(offTree.listItemsByKind(bankSamples, out), 0);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace zorvik
