// The browser's texts that need no form: entry kinds and filters, the size
// column, a patch file's own size word, durations and companion files.
#include "Engine/Base/ProgramSettings.h"
#include "application/browser/BrowserEntry.h"
#include "application/browser/InfoText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test programs that run at the same time apart. A second call
// with the same name in one process gives the same folder and empties it, so each test uses its
// own name and removes the folder itself at the end.
fs::path tempFolder(const char* name)
{
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

/// The file-type filters as a fresh installation has them.
void defaultFilters()
{
    ProgramSettingsValues& s = gProgramSettings;
    s.showWAV = s.showAIFF = s.showSD2 = s.showMVI = s.showMVM = s.showEXS = s.showQLX = s.showKIT = 1;
    s.showLM4 = s.showUnknown = 0;
}

TEST(BrowserEntryKinds, ExtensionsMapToKindsAndTheirFilters)
{
    // The filters are global and may hold whatever an earlier test left, so they are set before
    // the first lookup.
    defaultFilters();
    struct Case {
        const char* name;
        std::int16_t kind;
        bool shown;
    };
    const Case cases[] = {
        {"Drum.WAV", 1, true}, {"loop.ql2", 8, true}, {"loop.QLX", 7, true}, {"kit.kit", 11, true},
        {"notes.txt", 10, false}, // LM4 scripts are hidden by default
        {"a.aiff", 2, true}, {"b.AIF", 2, true}, {"x.sd2", 3, true}, {"p.mvi", 4, true}, {"m.MVM", 5, true},
        {"e.exs", 6, true}, {"long.wave", 0, false}, {"README", 0, false}, {"dot.", 0, false},
        {".wav", 1, true}, // a hidden file is still a WAV
    };
    for (const Case& c : cases) {
        const FileKind k = fileKindOf(c.name);
        EXPECT_EQ(k.kind, c.kind) << c.name;
        EXPECT_EQ(k.shown, c.shown) << c.name;
    }
    // Only the filters change here, not the names: the two hidden files become visible and the WAV
    // disappears.
    gProgramSettings.showLM4 = 1;
    gProgramSettings.showUnknown = 1;
    gProgramSettings.showWAV = 0;
    EXPECT_TRUE(fileKindOf("notes.txt").shown);
    EXPECT_TRUE(fileKindOf("README").shown);
    EXPECT_FALSE(fileKindOf("Drum.WAV").shown);
    // Puts the global filters back, so that later tests in this process don't see the flipped
    // ones.
    defaultFilters();

    // Sample and patch kinds as loading and dropping use them.
    for (std::int16_t k = -1; k <= 14; ++k) {
        // The range runs past both ends on purpose. Kinds -1, 0, 5, 9 and 14 must be neither
        // sample nor patch, and no kind is both.
        const bool sample = k == 1 || k == 2 || k == 3 || k == 7 || k == 8 || k == 13;
        const bool patch = k == 4 || k == 6 || k == 10 || k == 11 || k == 12;
        EXPECT_EQ(BrowserEntry::isSampleKind(k), sample) << k;
        EXPECT_EQ(BrowserEntry::isPatchKind(k), patch) << k;
    }
    EXPECT_EQ(BrowserEntry::iconOf(4), 1);
    EXPECT_EQ(BrowserEntry::iconOf(9), 8);
    EXPECT_EQ(BrowserEntry::iconOf(14), 10);
    EXPECT_EQ(BrowserEntry::iconOf(-3), 10);
}

TEST(BrowserSizes, StrictThresholdsAndAnUnsignedSortKey)
{
    struct Case {
        double bytes;
        const char* text;
    };
    // Each unit starts one byte past its threshold. 10240 still prints as plain bytes, while 10241
    // / 1024 = 10.001 prints as 10.00 kB. 524288 is 512 kB exactly and stays in kB; one byte more
    // becomes 0.50 MB, and the step to GB works the same way at 512 MB.
    const Case cases[] = {
        {1, "1"},
        {10240, "10240"},
        {10241, "10.00 kB"},
        {524288, "512.00 kB"},
        {524289, "0.50 MB"},
        {536870912, "512.00 MB"},
        {536870913, "0.50 GB"},
        {0, "???"},
        {3221225472.0, "3.00 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
    // Sizes above 2^31 keep their digits and sort after the smaller ones.
    EXPECT_EQ(sizeSortText(3221225472u), "3221225472");
    // The key is padded on the left with blanks to ten characters, the length of the largest
    // 32-bit number. A blank sorts before a digit, so comparing the texts compares the numbers.
    EXPECT_EQ(sizeSortText(10240u), "     10240");
    // These two lie on either side of 2^31; read as a signed number the larger one would turn
    // negative and sort wrongly.
    EXPECT_LT(sizeSortText(2147483647u), sizeSortText(2147483648u));
    // Without the padding "99" would sort after "4294967295", because 9 is greater than 4.
    EXPECT_LT(sizeSortText(99u), sizeSortText(4294967295u));
}

TEST(BrowserSizes, APatchShowsTheSizeWordOfItsHeaderInEitherByteOrder)
{
    const fs::path dir = tempFolder("zv-patchsize");
    // Builds a 36-byte header with the magic at 0, the number 36 at 4 and the size word at 28,
    // writes its first length bytes and returns the full path. The case table calls it while it is
    // being filled, so the files exist before the loop reads them.
    auto write
        = [&](const char* name, std::uint32_t magic, std::uint32_t size, bool swapped, std::size_t length) {
              unsigned char h[36] = {};
              auto put = [&](std::size_t at, std::uint32_t v) {
                  // Unswapped, the low byte comes first: 777777 is 0x0BDE31 and is stored as 31 DE
                  // 0B 00. Swapped, the high byte comes first, so 1234 is stored as 00 00 04 D2.
                  // The magic goes through the same path as the size.
                  for (int i = 0; i < 4; ++i)
                      h[at + static_cast<std::size_t>(i)]
                          = static_cast<unsigned char>(swapped ? v >> (8 * (3 - i)) : v >> (8 * i));
              };
              put(0, magic);
              put(4, 36);
              put(28, size);
              // The stream is a temporary that closes at the end of this statement, so the bytes
              // are on disk before the path is returned.
              std::ofstream(dir / name, std::ios::binary)
                  .write(reinterpret_cast<const char*>(h), static_cast<std::streamsize>(length));
              return (dir / name).string();
          };
    struct Case {
        std::string file;
        std::int16_t kind;
        std::uint32_t shown;
    };
    const Case cases[] = {
        {write("a.mvi", 0x7FA89012u, 777777, false, 36), 4, 777777},
        {write("b.mvi", 0xB36EE55Eu, 1234, true, 36), 4, 1234}, // stored in the other order
        {write("c.mvm", 0xAB85EF01u, 99, false, 36), 5, 99}, {write("d.mvm", 0xA4D6E55Au, 5, true, 36), 5, 5},
        {write("e.mvi", 0xAB85EF01u, 99, false, 36), 4, 4242}, // a multi's magic in an instrument
        {write("f.mvi", 0x7FA89012u, 99, false, 35), 4, 4242}, // too short
        {write("g.mvi", 0x7FA89012u, 0, false, 36), 4, 0}, // shows "???"
        {(dir / "missing.mvi").string(), 4, 4242},
        {write("h.wav", 0x7FA89012u, 99, false, 36), 1, 4242}, // not a patch kind
    };
    // 4242 is the fallback passed in, and no file stores it, so a result of 4242 means the header
    // was not used. A stored size of 0 is a valid answer and must not be replaced by the fallback.
    for (const Case& c : cases)
        EXPECT_EQ(patchHeaderSize(c.file, c.kind, 4242), c.shown) << c.file;
    fs::remove_all(dir);
}

TEST(InfoTexts, DurationsRoundToHundredthsBeforeSplitting)
{
    struct Case {
        double ms;
        const char* text;
    };
    // 9996 ms is 999.6 hundredths, which rounds to 1000 and gives 10.00; splitting first would
    // leave 9 seconds and 100 hundredths. 59996 carries on into the minutes in the same way, and
    // 9994 rounds down to 9.99. Minutes grow past two digits, and negative or non-finite input
    // gives an empty text.
    const Case cases[] = {
        {500, "00:00.50"},
        {75250, "01:15.25"},
        {750000, "12:30.00"},
        {9996, "00:10.00"},
        {59996, "01:00.00"},
        {605000, "10:05.00"},
        {0, "00:00.00"},
        {9994, "00:09.99"},
        {6000000, "100:00.00"},
        {-1, ""},
        {NAN, ""},
        {INFINITY, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(durationText(c.ms), c.text) << c.ms;
}

TEST(InfoTexts, CompanionLinesLinksAndLineEnds)
{
    CompanionInfo info;
    // Two lines only: no text lines, so the info does not count.
    EXPECT_FALSE(parseCompanion("Caption\nhttp://example.com\n", "/lib/bass", info));

    struct Case {
        const char* text;
        const char* link;
        int lines;
        const char* third;
    };
    // The rows use all four line ends: CR LF, LF CR, CR and LF. The fourth text line of the first
    // row is dropped, as three is the limit. A relative file link is resolved against /lib/bass,
    // so ../docs/./x.pdf becomes /lib/docs/x.pdf, and its prefix comes out in lower case. An empty
    // second line means no link, whereas an empty line among the text lines ends them.
    const Case cases[] = {
        {"Cap\r\nhttps://x.org\r\none\r\ntwo\r\nthree\r\nfour\r\n", "https://x.org", 3, "three"},
        {"Cap\n\rhttps://x.org\n\rone\n\r\n\rtwo", "https://x.org", 1, ""}, // an empty line ends the text
        {"Cap\rFILE://../docs/./x.pdf\rone\rtwo", "file:///lib/docs/x.pdf", 2, ""},
        {"Cap\nfile://../../../../etc/y\none", "file:///etc/y", 1, ""}, // never above the root
        {"Cap\n\none\ntwo\nthree", "", 3, "three"}, // no link
    };
    // The same info is filled again for every row, so row order matters: the second row expects an
    // empty third line right after the first row set it to "three", which shows that old lines are
    // cleared.
    for (const Case& c : cases) {
        ASSERT_TRUE(parseCompanion(c.text, "/lib/bass", info)) << c.text;
        EXPECT_EQ(info.caption, "Cap") << c.text;
        EXPECT_EQ(info.link, c.link) << c.text;
        EXPECT_EQ(info.lineCount, c.lines) << c.text;
        EXPECT_EQ(info.lines[2], c.third) << c.text;
    }
}

TEST(InfoTexts, TheCompanionOfAnEntryIsReadOnlyToItsFirst64Kilobytes)
{
    const fs::path dir = tempFolder("zv-companion");
    // Only an ending after the last dot of the file name is replaced. ".name" goes, the longer
    // ".toolong" stays and gets ".info" added, and the dot in the folder /a.b does not count.
    EXPECT_EQ(companionPath("/a/Bass.mvi"), "/a/Bass.info");
    EXPECT_EQ(companionPath("/a/Bass.long.name"), "/a/Bass.long.info");
    EXPECT_EQ(companionPath("/a/Bass.toolong"), "/a/Bass.toolong.info");
    EXPECT_EQ(companionPath("/a.b/Bass"), "/a.b/Bass.info");

    std::ofstream(dir / "Bass.info") << "Home\nFILE://sub/../manual.pdf\nBass\nby us\n";
    CompanionInfo info;
    // Bass.mvi itself is never created; its path is enough to find Bass.info. The relative link is
    // resolved against the folder of the entry.
    ASSERT_TRUE(readCompanion((dir / "Bass.mvi").string(), info));
    EXPECT_EQ(info.link, "file://" + (dir / "manual.pdf").string());
    EXPECT_EQ(info.lines[1], "by us");

    // The text lines of a huge file lie past the limit and are not read.
    {
        // The inner block closes the stream, so the whole file is written before it is read. The
        // caption alone is ten bytes longer than the limit.
        std::ofstream big(dir / "Huge.info", std::ios::binary);
        big << std::string(kCompanionLimit + 10, 'a') << "\nlink\none\ntwo\nthree\n";
    }
    EXPECT_FALSE(readCompanion((dir / "Huge.mvi").string(), info));
    // The caption is filled, cut at the limit, even though the call returns false.
    EXPECT_EQ(info.caption.size(), kCompanionLimit);

    // A folder named like a companion is not read; a missing one gives nothing.
    fs::create_directories(dir / "Dir.info");
    EXPECT_FALSE(readCompanion((dir / "Dir.mvi").string(), info));
    EXPECT_FALSE(readCompanion((dir / "None.mvi").string(), info));
    fs::remove_all(dir);
}

} // namespace
} // namespace zorvik
