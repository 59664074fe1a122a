// The DLS and Giga reader over files written by the test builder and served
// from memory.
#include "Engine/Samples/DlsReader.h"

#include "BytesFile.h"
#include "GigaBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// The product's flags plus two features. ProductRefusesAtOnce passes the product's flags alone and
// expects a reader that is switched off.
constexpr std::uint32_t kFlagsOn = kProductFeatureFlags | kFeatureGigaDls | kFeatureImporters;

class MemoryDlsReader : public DlsReader {
public:
    explicit MemoryDlsReader(std::uint32_t flags = kFlagsOn)
        : DlsReader(flags)
    {
    }
    FileTable table;

protected:
    std::unique_ptr<File> openFile(const LocationPath& p) override { return table.open(p); }
};

// The head of a DLS file up to and including "dlid", then the given body.
std::string dlsFile(const std::string& afterHeader, const std::string& info = Riff::text("INAM", "Bank"),
    std::uint32_t instruments = 0)
{
    // The count in colh is the caller's to match: a file with one "ins " list in afterHeader needs
    // instruments = 1, as a list beyond the count is refused.
    std::string vers(8, '\0'), colh;
    Riff::put32(colh, instruments);
    return Riff::chunk("RIFF",
        "DLS " + Riff::list("INFO", info) + Riff::chunk("vers", vers) + Riff::chunk("colh", colh)
            + Riff::chunk("dlid", std::string(16, '\0')) + afterHeader);
}

std::string u32s(std::initializer_list<std::uint32_t> values)
{
    std::string s;
    for (std::uint32_t v : values)
        Riff::put32(s, v);
    return s;
}

// A pool table and wave pool around one wave list body.
std::string onePool(const std::string& waveBody)
{
    // The pool table holds its header size 8, one cue, and offset 0 for the single wave list.
    return Riff::chunk("ptbl", u32s({8, 1, 0})) + Riff::list("wvpl", Riff::list("wave", waveBody));
}

// Stores the bytes under the path, then reads that path. A reader answers a repeated path from its
// last read, so new bytes need a new path or a new reader to be seen.
int readBytes(MemoryDlsReader& r, const std::string& bytes, const char* path = "/g/x.gig")
{
    r.table.files[keyOf(path)] = bytes;
    return r.read(pathOf(path));
}

} // namespace

TEST(DlsReader, ProductRefusesAtOnce)
{
    MemoryDlsReader product(kProductFeatureFlags);
    EXPECT_FALSE(product.enabled());
    // The file is in the table all the same, so the result cannot come from a missing file.
    EXPECT_EQ(readBytes(product, smallGigaBank().build()), kDlsSwitchedOff);
    EXPECT_EQ(product.table.opens, 0);
    EXPECT_EQ(product.collection(), nullptr);
    EXPECT_FALSE(product.decodeWave(0));
    EXPECT_EQ(product.waveFrameCount(0), 0);
    // Checked again because the queries above must not open a file on a refused reader either.
    EXPECT_EQ(product.table.opens, 0);
    // The default construction is the product's.
    DlsReader plain;
    EXPECT_EQ(plain.read(pathOf("/nowhere/x.gig")), kDlsSwitchedOff);
}

// Each expected value goes back to a field set in smallGigaBank(), so the two must be changed
// together.
TEST(DlsReader, SmallGigaBank)
{
    MemoryDlsReader r;
    ASSERT_EQ(readBytes(r, smallGigaBank().build()), kDlsOk);
    ASSERT_TRUE(r.complete());
    const DlsCollection& c = *r.collection();
    EXPECT_STREQ(c.infoTexts[10].c_str(), "Fixture Bank");
    EXPECT_STREQ(c.infoTexts[13].c_str(), "zorvik tests");
    ASSERT_EQ(c.instrumentCount, 2);
    ASSERT_TRUE(c.instruments);
    const DlsInstrument& pad = (*c.instruments)[0];
    EXPECT_STREQ(pad.name.c_str(), "Layered Pad");
    EXPECT_EQ(pad.program, 5u);
    ASSERT_TRUE(pad.regions);
    ASSERT_EQ(pad.regions->size(), 2u);
    ASSERT_TRUE(pad.articulator);

    const DlsRegion& low = (*pad.regions)[0];
    EXPECT_EQ(low.keyLow, 0);
    EXPECT_EQ(low.keyHigh, 63);
    ASSERT_TRUE(low.waveLink);
    EXPECT_EQ(low.waveLink->tableIndex, 1);
    ASSERT_TRUE(low.dimensionLinks);
    EXPECT_EQ(low.dimensionLinks->dimensionRegionCount, 2u);
    // The builder writes 32 index slots, but only the two that belong to counted dimension regions
    // are kept.
    EXPECT_EQ(low.dimensionLinks->waveIndices, (std::vector<std::uint32_t>{0, 1}));
    // One definition is gathered from three chunks: type, bits and split from "3lnk", the slot
    // value from "3ddp", the names from "3dnl".
    const GigaDimensionDef& velocity = low.dimensionLinks->dimensions[0];
    EXPECT_EQ(velocity.type, 0x82);
    EXPECT_EQ(velocity.bits, 1);
    EXPECT_EQ(velocity.splitByte, 64);
    EXPECT_EQ(velocity.slotValue, 3);
    EXPECT_STREQ(velocity.name.c_str(), "velocity");
    EXPECT_STREQ(velocity.zoneNames[0].c_str(), "soft");
    EXPECT_STREQ(velocity.zoneNames[1].c_str(), "hard");
    ASSERT_TRUE(low.dimensionRegions);
    ASSERT_EQ(low.dimensionRegions->size(), 2u);
    // After the read the cursor has moved past both dimension regions.
    EXPECT_EQ(low.dimensionRegionCursor, 2);
    const GigaDimensionRegion& hard = (*low.dimensionRegions)[1];
    ASSERT_TRUE(hard.waveSample && hard.loop && hard.articulation);
    EXPECT_EQ(hard.waveSample->unityNote, 64);
    EXPECT_EQ(hard.waveSample->loopCount, 1);
    // The second dimension region is a copy of the first with another wave and note, so it keeps
    // the loop of 10 and 80.
    EXPECT_EQ(hard.loop->start, 10);
    EXPECT_EQ(hard.loop->length, 80);

    const DlsInstrument& drum = (*c.instruments)[1];
    EXPECT_STREQ(drum.name.c_str(), "Kick Drum");
    ASSERT_EQ(drum.regions->size(), 1u);
    EXPECT_EQ((*drum.regions)[0].keyLow, 36);

    EXPECT_EQ(c.groupCount, 2);
    ASSERT_EQ(c.groupNameList.size(), 2u);
    EXPECT_STREQ(c.groupNameList[1].c_str(), "Drums");

    ASSERT_EQ(c.waveCount(), 3);
    const DlsWave* stereo = c.wave(1);
    ASSERT_NE(stereo, nullptr);
    EXPECT_STREQ(stereo->name.c_str(), "Pad Stereo");
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->samplesPerSecond, 48000);
    // 240 interleaved points of 2 bytes each.
    EXPECT_EQ(stereo->dataSize, 480);
    EXPECT_EQ(stereo->groupIndex, 1);
    EXPECT_EQ(stereo->unityNote, 64);
    ASSERT_EQ(stereo->loops.size(), 1u);
    EXPECT_EQ(stereo->loops[0].end, 50);
    EXPECT_FALSE(stereo->compressed);
    // The pool holds waves 0 to 2; an index past them gives null.
    EXPECT_EQ(c.wave(3), nullptr);
    // 480 bytes at 4 bytes a stereo frame.
    EXPECT_EQ(r.waveFrameCount(1), 120);
}

TEST(DlsReader, PlainDlsFileKeepsRegionValuesInTheRegion)
{
    GigaBuilder b = smallGigaBank();
    // Leaves out the Giga chunks, so the region's own "wsmp" is the only source of wave-sample
    // values.
    b.giga = false;
    MemoryDlsReader r;
    ASSERT_EQ(readBytes(r, b.build(), "/g/x.dls"), kDlsOk);
    for (const DlsInstrument& i : *r.collection()->instruments) {
        EXPECT_FALSE(i.articulator);
        for (const DlsRegion& g : *i.regions) {
            EXPECT_FALSE(g.dimensionLinks);
            EXPECT_FALSE(g.dimensionRegions);
            ASSERT_TRUE(g.waveSample);
            // The first word of the "wsmp" body, which the builder sets to 20.
            EXPECT_EQ(g.waveSample->headerSize, 20);
        }
    }
}

TEST(DlsReader, SamePathAnswersFromTheLastRead)
{
    MemoryDlsReader r;
    ASSERT_EQ(readBytes(r, smallGigaBank().build(), "/g/Bank.gig"), kDlsOk);
    const int opens = r.table.opens;
    // The stored path is compared without regard to case, and the unchanged count of opens shows
    // that the file was not read again.
    EXPECT_EQ(r.read(pathOf("/g/BANK.GIG")), kDlsOk);
    EXPECT_EQ(r.table.opens, opens);

    // A read that stopped at an unknown chunk counts as read.
    EXPECT_EQ(readBytes(r, dlsFile(Riff::chunk("zzzz", "ab")), "/g/unknown.dls"), kDlsUnknownChunk);
    // The second answer is kDlsOk and not the first result: the stored collection is complete, and
    // only the first read reports the unknown chunk.
    EXPECT_EQ(r.read(pathOf("/g/unknown.dls")), kDlsOk);
    // One that failed does not, and is not read again.
    EXPECT_EQ(readBytes(r, "RIFF....", "/g/bad.dls"), kDlsNotDls);
    // The failure itself is remembered: the same path gives the same code without an open.
    const int before = r.table.opens;
    EXPECT_EQ(r.read(pathOf("/g/bad.dls")), kDlsNotDls);
    EXPECT_EQ(r.table.opens, before);
}

TEST(DlsReader, FailedOpenForgetsTheStoredPath)
{
    MemoryDlsReader r;
    ASSERT_EQ(readBytes(r, smallGigaBank().build(), "/g/good.gig"), kDlsOk);
    // The failed open drops the collection and the path of the good file, so the decode below has
    // nothing to work on.
    EXPECT_EQ(r.read(pathOf("/g/missing.gig")), kDlsCannotOpen);
    EXPECT_EQ(r.collection(), nullptr);
    EXPECT_TRUE(r.path().isEmpty());
    EXPECT_FALSE(r.decodeWave(0));
    // The good file is read again, not answered with 3 from a stale path.
    const int opens = r.table.opens;
    EXPECT_EQ(r.read(pathOf("/g/good.gig")), kDlsOk);
    // Exactly one open more shows that the file was really read again.
    EXPECT_EQ(r.table.opens, opens + 1);
    ASSERT_NE(r.collection(), nullptr);
    EXPECT_EQ(r.collection()->instruments->size(), 2u);
}

// Each case is a whole file with its result and, where the content matters, a check of the
// collection. They cover chunk order, text lengths, loop counts and chunks the reader does not
// know.
TEST(DlsReader, HeaderAndWalkCases)
{
    // One instrument with program 7. A file that uses it must state a count of 1 in colh.
    const std::string ins = Riff::list("lins",
        Riff::list(
            "ins ", Riff::list("INFO", Riff::text("INAM", "One")) + Riff::chunk("insh", u32s({0, 0, 7}))));
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        std::function<void(const DlsCollection&)> check;
    };
    // The "smpl" bodies below have 15 words, nine of header and six for one loop, so one loop is
    // all that the bytes can back, whether the header claims 0 or 0x7FFFFFFF. In the "einf" case
    // the chunk is 10 bytes long and "cd" follows it, so the pool table is found only if 4 bytes
    // are skipped after the chunk header.
    const Case cases[] = {
        {"colh before vers",
         Riff::chunk("RIFF", "DLS " + Riff::list("INFO", Riff::text("INAM", "B")) + Riff::chunk("colh", u32s({0})) +
                                 Riff::chunk("vers", std::string(8, '\0'))),
         kDlsOk, nullptr},
        {"no collection header",
         Riff::chunk("RIFF", "DLS " + Riff::list("INFO", Riff::text("INAM", "B")) + Riff::chunk("vers", std::string(8, '\0'))),
         kDlsNotDls, nullptr},
        {"headers after the lists they describe, text at the end, unknown chunks and lists between",
         Riff::chunk("RIFF", "DLS " + Riff::list("wvpl", Riff::list("wave", Riff::chunk("data", "abcd") +
                                                                               Riff::list("3dnm", Riff::chunk("zzzz", "xy")) +
                                                                               Riff::chunk("fmt ", u32s({0x00010001, 22050, 44100, 0x00100002})))) +
                                 Riff::list("lins", Riff::list("ins ", Riff::list("lrgn", "") + Riff::chunk("insh", u32s({0, 0, 9})))) +
                                 Riff::chunk("ptbl", u32s({8, 1, 0})) + Riff::list("3dnm", "") +
                                 Riff::chunk("colh", u32s({1})) + Riff::list("INFO", Riff::text("INAM", "Late"))),
         kDlsUnknownChunk,
         [](const DlsCollection& c) {
             // Index 10 holds the INAM text and index 4 the ICOP text. Here the text list comes
             // last, after an unknown chunk and an unknown list, so the walk must go on past both.
             EXPECT_STREQ(c.infoTexts[10].c_str(), "Late");
             ASSERT_TRUE(c.instruments);
             EXPECT_EQ((*c.instruments)[0].program, 9u);
             ASSERT_NE(c.wave(0), nullptr);
             // The first word of "fmt " packs two 16-bit values, 1 and 1, and the rate is the
             // second word. The data chunk stands before "fmt " in this wave, so its size must be
             // kept without knowing the format.
             EXPECT_EQ(c.wave(0)->samplesPerSecond, 22050);
             EXPECT_EQ(c.wave(0)->dataSize, 4);
         }},
        {"not a RIFF file", "FORM\x10\0\0\0AIFF", kDlsNotDls, nullptr},
        {"another RIFF form", Riff::chunk("RIFF", "WAVE" + Riff::chunk("fmt ", std::string(16, '\0'))), kDlsNotDls,
         nullptr},
        {"no dlid", Riff::chunk("RIFF", "DLS " + Riff::list("INFO", "") + Riff::chunk("vers", std::string(8, '\0')) +
                                            Riff::chunk("colh", u32s({0}))),
         kDlsOk, nullptr},
        {"unknown chunk after an instrument", dlsFile(ins + Riff::chunk("art1", std::string(8, '\0')), Riff::text("INAM", "B"), 1),
         kDlsUnknownChunk,
         [](const DlsCollection& c) {
             // The unknown chunk changes the result code, but the instrument read before it stays.
             ASSERT_TRUE(c.instruments);
             EXPECT_STREQ((*c.instruments)[0].name.c_str(), "One");
             EXPECT_EQ((*c.instruments)[0].program, 7u);
         }},
        {"five letters and two zero bytes",
         dlsFile("", Riff::chunk("INAM", std::string("Organ\0\0", 7)) + Riff::text("ICOP", "me")), kDlsOk,
         [](const DlsCollection& c) {
             // The body is 7 bytes, so a pad byte follows and the next chunk starts at 8. Finding
             // "me" shows that the pad was skipped, and the name ends at its first zero.
             EXPECT_STREQ(c.infoTexts[10].c_str(), "Organ");
             EXPECT_STREQ(c.infoTexts[4].c_str(), "me");
         }},
        {"empty text chunk",
         dlsFile("", Riff::chunk("ICOP", "") + Riff::text("INAM", "after")), kDlsOk,
         [](const DlsCollection& c) {
             // An empty body gives an empty text and must not disturb the chunk after it.
             EXPECT_STREQ(c.infoTexts[4].c_str(), "");
             EXPECT_STREQ(c.infoTexts[10].c_str(), "after");
         }},
        {"text longer than the chunk buffer is cut",
         dlsFile("", Riff::chunk("ICMT", std::string(3000, 'x')) + Riff::text("INAM", "after")), kDlsOk,
         [](const DlsCollection& c) {
             // Of 3000 characters 1023 are kept, and the rest are skipped, so the next chunk is
             // still found.
             EXPECT_EQ(c.infoTexts[3].length(), 1023u);
             EXPECT_STREQ(c.infoTexts[10].c_str(), "after");
         }},
        {"smpl with loop count 0 has one loop",
         dlsFile(onePool(Riff::chunk("smpl", u32s({0, 0, 0, 0x85, 0, 0, 0, 0, 0, 1, 2, 30, 40, 0, 0})))), kDlsOk,
         [](const DlsCollection& c) {
             const DlsWave* w = c.wave(0);
             ASSERT_NE(w, nullptr);
             // The note word is 0x85, or 133. Only its low seven bits count: 133 - 128 = 5.
             EXPECT_EQ(w->unityNote, 5);
             EXPECT_EQ(w->loopCount, 1);
             ASSERT_EQ(w->loops.size(), 1u);
             // Start and end are the third and fourth words of the six-word loop record 1, 2, 30,
             // 40, 0, 0.
             EXPECT_EQ(w->loops[0].start, 30);
             EXPECT_EQ(w->loops[0].end, 40);
         }},
        {"smpl claiming more loops than it holds",
         dlsFile(onePool(Riff::chunk("smpl", u32s({0, 0, 0, 60, 0, 0, 0, 0x7FFFFFFF, 0, 1, 2, 30, 40, 0, 0})))), kDlsOk,
         [](const DlsCollection& c) { EXPECT_EQ(c.wave(0)->loops.size(), 1u); }},
        {"einf of 2 bytes skips 4",
         dlsFile(Riff::chunk("einf", "ab").substr(0, 10) + "cd" + Riff::chunk("ptbl", u32s({8, 0}))), kDlsOk,
         [](const DlsCollection& c) { EXPECT_TRUE(c.poolTable); }},
        {"wave without ewav after a compressed one",
         dlsFile(Riff::chunk("ptbl", u32s({8, 2, 0, 0})) +
                 Riff::list("wvpl", Riff::list("wave", Riff::chunk("ewav", std::string(4, '\0'))) +
                                        Riff::list("wave", Riff::chunk("3gix", u32s({4}))))),
         kDlsOk,
         [](const DlsCollection& c) {
             EXPECT_TRUE(c.wave(0)->compressed);
             // The compressed mark belongs to a single wave; the "ewav" of the wave before must
             // not carry over.
             EXPECT_FALSE(c.wave(1)->compressed);
             EXPECT_EQ(c.wave(1)->groupIndex, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader for each case, since all use the same path and a stored one would be
        // answered from memory.
        MemoryDlsReader r;
        EXPECT_EQ(readBytes(r, c.bytes), c.result);
        // The checks dereference the collection, so they run only when the read left one.
        if (c.check && r.collection())
            c.check(*r.collection());
    }
}

// A "wsmp" body has 20 fixed bytes and a loop record of 16. The loop is taken only from the full
// 36 bytes.
TEST(DlsReader, WaveSampleLoopOnlyInA36ByteChunk)
{
    auto regionFile = [](const std::string& wsmpBody) {
        // The key range is two 16-bit values in one word: 0x7F0000 is stored as 00 00 7F 00, which
        // reads as low 0 and high 127.
        const std::string rgn = Riff::list(
            "rgn ", Riff::chunk("rgnh", u32s({0x7F0000, 0x7F0000, 0})) + Riff::chunk("wsmp", wsmpBody));
        return dlsFile(
            Riff::list(
                "lins", Riff::list("ins ", Riff::chunk("insh", u32s({1, 0, 0})) + Riff::list("lrgn", rgn))),
            Riff::text("INAM", "B"), 1);
    };
    // The 20 fixed bytes: the header size 20, note 0x3C = 60, fine tune 0x10 = 16, the
    // attenuation, four option bytes, and a loop count of 1.
    const std::string fixed = u32s({20}) + std::string("\x3C\0\x10\0", 4) + u32s({0xFFFF0000u})
        + std::string("\x01\xFF\0\0", 4) + u32s({1});
    struct Case {
        std::string body;
        std::int32_t start;
    };
    // The bodies are 20, 36 and 32 bytes long. All three claim one loop, but only the second holds
    // a whole record, and its start is the third word, 44.
    const Case cases[] = {{fixed, 0}, {fixed + u32s({16, 0, 44, 100}), 44}, {fixed + u32s({16, 0, 44}), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        MemoryDlsReader r;
        ASSERT_EQ(readBytes(r, regionFile(c.body)), kDlsOk);
        const DlsRegion& g = (*(*r.collection()->instruments)[0].regions)[0];
        // The loop object exists in each case; where no record was taken its start is 0.
        ASSERT_TRUE(g.waveSample && g.loop);
        EXPECT_EQ(g.waveSample->unityNote, 60);
        EXPECT_EQ(g.waveSample->fineTune, 16);
        EXPECT_EQ(g.waveSample->attenuation, static_cast<std::int32_t>(0xFFFF0000u));
        EXPECT_EQ(g.waveSample->options[0], 1);
        // The option bytes are signed, so 0xFF reads as -1.
        EXPECT_EQ(g.waveSample->options[1], -1);
        EXPECT_EQ(g.loop->start, c.start);
        EXPECT_EQ(g.keyHigh, 0x7F);
    }
}

// Damaged structures end the read with 3 and never write outside a record.
TEST(DlsReader, DamagedStructures)
{
    // Wraps the region chunks in a file that is otherwise sound, with one instrument and one
    // region counted, so that the result depends on lnk and more alone.
    auto regionWith = [](const std::string& lnk, const std::string& more = std::string()) {
        const std::string rgn = Riff::list("rgn ", Riff::chunk("rgnh", std::string(12, '\0')) + lnk + more);
        return dlsFile(
            Riff::list(
                "lins", Riff::list("ins ", Riff::chunk("insh", u32s({1, 0, 0})) + Riff::list("lrgn", rgn))),
            Riff::text("INAM", "B"), 1);
    };
    // A "3lnk" body of 172 bytes: the count, five dimension entries of 8 bytes and 32 wave indices
    // of 4. Only the first dimension is in use, with type 1 and the given bits.
    auto lnk = [](std::uint32_t count, unsigned char bits) {
        std::string b = u32s({count});
        // The length 1 is passed because one of the two literals is a zero byte, which would
        // otherwise give an empty string.
        for (int d = 0; d < 5; ++d)
            b += std::string(d == 0 ? "\x01" : "\0", 1) + std::string(1, d == 0 ? static_cast<char>(bits) : 0)
                + std::string(6, '\0');
        b += std::string(128, '\0');
        return Riff::chunk("3lnk", b);
    };
    struct Case {
        const char* what;
        std::string bytes;
        int result;
    };
    // Limits are tested on both sides where there are two: 32 dimension regions pass and 33 do
    // not, 5 bits pass and 6 do not. For "3lnk" itself, a body of 4 + 64 + 1024 bytes is accepted
    // and one of 4 + 40 + 8 is refused. Counts such as 0x7FFFFFFF must be refused against the
    // bytes present. Several other cases send a chunk before the one it depends on, such as "3prg"
    // without "3lnk" or waves without a pool table.
    const Case cases[] = {
        {"32 dimension regions", regionWith(lnk(32, 5)), kDlsOk},
        {"33 dimension regions", regionWith(lnk(33, 5)), kDlsNotDls},
        {"a dimension of 6 bits", regionWith(lnk(2, 6)), kDlsNotDls},
        // Read, its region marked: the waves list, the program does not import.
        {"a later layout: eight dimensions and 256 wave indices",
            regionWith(Riff::chunk("3lnk", u32s({2}) + std::string(8 * 8 + 256 * 4, '\0'))), kDlsOk},
        {"a short 3lnk", regionWith(Riff::chunk("3lnk", u32s({2}) + std::string(5 * 8 + 2 * 4, '\0'))),
            kDlsNotDls},
        {"3prg without 3lnk", regionWith(Riff::list("3prg", "")), kDlsNotDls},
        {"3ewa beyond the dimension regions",
            regionWith(lnk(1, 1),
                Riff::list("3prg",
                    Riff::chunk("3ewa", std::string(140, '\0'))
                        + Riff::chunk("3ewa", std::string(140, '\0')))),
            kDlsNotDls},
        {"3ddp without 3lnk", regionWith(Riff::chunk("3ddp", std::string(10, '\0'))), kDlsNotDls},
        {"3dnl of an unterminated name run",
            regionWith(lnk(2, 1), Riff::list("3dnl", Riff::chunk("dim0", std::string(1100, 'n')))), kDlsOk},
        {"3dnl sub-chunk running past its list",
            regionWith(lnk(2, 1), Riff::list("3dnl", "dim0" + u32s({5000}) + "abc")), kDlsNotDls},
        {"instrument beyond colh's count",
            dlsFile(Riff::list("lins", Riff::list("ins ", "") + Riff::list("ins ", "")),
                Riff::text("INAM", "B"), 1),
            kDlsNotDls},
        {"colh count beyond the bytes present",
            dlsFile(Riff::list("lins", ""), Riff::text("INAM", "B"), 0x7FFFFFFF), kDlsNotDls},
        {"region count beyond the bytes present",
            dlsFile(Riff::list("lins",
                        Riff::list(
                            "ins ", Riff::chunk("insh", u32s({0xFFFFFFFFu, 0, 0})) + Riff::list("lrgn", ""))),
                Riff::text("INAM", "B"), 1),
            kDlsNotDls},
        {"region before its instrument", dlsFile(Riff::chunk("rgnh", std::string(12, '\0'))), kDlsNotDls},
        {"wave pool without a pool table", dlsFile(Riff::list("wvpl", Riff::list("wave", ""))), kDlsNotDls},
        {"pool table with more cues than bytes", dlsFile(Riff::chunk("ptbl", u32s({8, 1000, 0}))),
            kDlsNotDls},
        {"more waves than cues", dlsFile(onePool("") + Riff::list("wave", "")), kDlsNotDls},
        {"3gnm without 3gnl", dlsFile(Riff::chunk("3gnm", "name")), kDlsNotDls},
        {"3ewg without lart",
            dlsFile(Riff::list("lins", Riff::list("ins ", Riff::chunk("3ewg", std::string(12, '\0')))),
                Riff::text("INAM", "B"), 1),
            kDlsNotDls},
        {"chunk size past the end of the form",
            dlsFile(Riff::chunk("ptbl", u32s({8, 0})).substr(0, 4) + u32s({1000})), kDlsNotDls},
        {"data past the end of the file", dlsFile(onePool("data" + u32s({0x7FFFFFF0u}))), kDlsNotDls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDlsReader r;
        EXPECT_EQ(readBytes(r, c.bytes), c.result);
        // Only a good read and one that met an unknown chunk count as complete.
        EXPECT_EQ(r.complete(), c.result == kDlsOk || c.result == kDlsUnknownChunk);
    }
}

// Cuts a good file at every third byte, starting with an empty one. As 3 and 4 share no factor,
// the cuts fall at all four positions within a 32-bit word.
TEST(DlsReader, EveryTruncationEndsCleanly)
{
    const std::string whole = smallGigaBank().build();
    for (std::size_t n = 0; n < whole.size(); n += 3) {
        MemoryDlsReader r;
        const int result = readBytes(r, whole.substr(0, n));
        EXPECT_TRUE(result == kDlsOk || result == kDlsNotDls || result == kDlsUnknownChunk) << n;
        // A read that failed may still leave a collection. The frame counts are not compared;
        // asking for them must merely work on waves that were cut short.
        if (r.collection())
            for (int w = 0; w < r.collection()->waveCount(); ++w)
                r.waveFrameCount(w);
    }
}

TEST(DlsReader, UnitCurves)
{
    EXPECT_DOUBLE_EQ(dlsPowerScale(0), 1.0);
    // The argument has 16 fraction bits, and 1200 whole units double the result: 1200 gives 2,
    // -1200 gives 0.5.
    EXPECT_DOUBLE_EQ(dlsPowerScale(1200 * 65536), 2.0);
    EXPECT_DOUBLE_EQ(dlsPowerScale(-1200 * 65536), 0.5);
    EXPECT_DOUBLE_EQ(dlsLogScale(0), 0.0);
    EXPECT_NEAR(dlsLogScale(127), 0.6462425, 1e-7);
}
