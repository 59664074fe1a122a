// Slice lists from the "QLX " application chunk of AIFF files.
#include "Engine/Samples/AiffLoopSlices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// IFF files are big-endian, so the highest byte goes first.
void be(std::string& s, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string chunk(const std::string& id, const std::string& body, std::int64_t sizeOverride = -1)
{
    std::string s = id;
    // As with the other fixtures, an override alters the size field and leaves the body as it is,
    // and the pad byte below is not counted.
    be(s,
        sizeOverride >= 0 ? static_cast<std::uint32_t>(sizeOverride)
                          : static_cast<std::uint32_t>(body.size()));
    s += body;
    if (body.size() & 1)
        s.push_back('\0');
    return s;
}

using Record = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// Application data with the count byte and the records at 1020 + 12k.
std::string slices(unsigned count, const std::vector<Record>& records)
{
    // Everything before the records is zero except the count at byte 11. Records of 12 bytes are
    // appended from 1020, the second at 1032. The count is independent of how many are given, so
    // the two can disagree.
    std::string d(1020, '\0');
    d[11] = static_cast<char>(count);
    for (const auto& [w0, w1, w2] : records) {
        be(d, w0);
        be(d, w1);
        be(d, w2);
    }
    return d;
}

std::string aiff(const std::string& applBody, const std::string& signature = "QLX ",
    const std::string& before = chunk("COMM", std::string(18, '\0')))
{
    // The "odd" name has 3 bytes and so a pad byte, which the reader must step over to reach the
    // application chunk. The signature is the first 4 bytes of that chunk, and the positions in
    // slices() count from behind it.
    return chunk("FORM",
        "AIFF" + before + chunk("NAME", "odd") + chunk("APPL", signature + applBody)
            + chunk("SSND", std::string(16, '\0')));
}

using Entry = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

} // namespace

TEST(AiffLoopSlices, Cases)
{
    struct Case {
        const char* what;
        std::string file;
        int result;
        std::vector<Entry> entries;
    };
    // An entry's boundary is the end of the record before it, starting at 0. Ends of 250, 500 and
    // 800 give 0, 250 and 500, then a final entry at 1000. A record with w2 0 takes 1000 itself
    // and no final entry follows; one ending beyond the sample stops the list, also without a
    // final entry.
    const Case cases[] = {
        {"count 0: one final entry", aiff(slices(0, {})), 0, {{0, 0, 1000}}},
        {"three slices and the final entry", aiff(slices(3, {{250, 1, 250}, {250, 2, 500}, {300, 3, 800}})),
            0, {{250, 1, 0}, {250, 2, 250}, {300, 3, 500}, {0, 0, 1000}}},
        {"a record with w2 0 ends at the frame count", aiff(slices(2, {{500, 0, 500}, {500, 0, 0}})), 0,
            {{500, 0, 0}, {500, 0, 1000}}},
        {"count beyond the records present", aiff(slices(9, {{400, 0, 400}})), 0,
            {{400, 0, 0}, {0, 0, 1000}}},
        {"a boundary beyond the sample stops the list",
            aiff(slices(3, {{600, 0, 1200}, {600, 0, 1800}, {100, 0, 1900}})), 0, {{600, 0, 0}}},
        {"a record cut by the end of the data", aiff(slices(2, {{400, 0, 400}}) + std::string(6, '\x7F')), 0,
            {{400, 0, 0}, {0, 0, 1000}}},
        {"data shorter than the count byte", aiff(std::string(5, '\3')), 0, {{0, 0, 1000}}},
        {"another signature", aiff(slices(1, {{10, 0, 10}}), "ABCD"), -1, {}},
        {"our chunk after another program's",
            aiff(slices(1, {{10, 0, 0}}), "QLX ", chunk("APPL", "ABCD" + slices(1, {{20, 0, 20}}))), 0,
            {{10, 0, 1000}}},
        {"no application chunk", chunk("FORM", "AIFF" + chunk("COMM", std::string(18, '\0'))), -1, {}},
        {"an AIFC form", chunk("FORM", "AIFC" + chunk("APPL", "QLX " + slices(0, {}))), -1, {}},
        {"application chunk past the end of the file",
            chunk("FORM", "AIFF" + chunk("APPL", "QLX " + slices(0, {}), 100000)), -1, {}},
        {"not an IFF file", "RIFF\0\0\0\0WAVE", -1, {}},
    };
    // A writable array is needed because mkdtemp replaces the X characters in place. The file name
    // may be built from it only after that call.
    char folder[] = "/tmp/zorvik-aiff-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string name = std::string(folder) + "/loop.aif";
    LocationPath path;
    path.fromText(String(name.c_str()), LocationPath::kSlash);
    SampleData sample;
    // The reader takes the length from the sample, not from the COMM chunk, which is all zeros
    // here. This is where the 1000 in the expected entries comes from.
    sample.frames = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the reader opens it. Truncating removes the rest of a longer previous case.
        std::ofstream(name, std::ios::binary | std::ios::trunc) << c.file;
        // A new list per case, so failing reads can be checked to have added nothing.
        ChainedList<QlxAiffSliceEntry> list;
        EXPECT_EQ(readQlxAiffData(sample, list, path), c.result);
        // Copied into tuples because they compare and print as a whole.
        std::vector<Entry> got;
        for (const QlxAiffSliceEntry* e : list)
            got.emplace_back(e->length, e->second, e->boundary);
        EXPECT_EQ(got, c.entries);
    }
    // The folder exists and the file does not, so the -1 comes from failing to open it.
    ChainedList<QlxAiffSliceEntry> list;
    LocationPath missing;
    missing.fromText(String((std::string(folder) + "/missing.aif").c_str()), LocationPath::kSlash);
    EXPECT_EQ(readQlxAiffData(sample, list, missing), -1);
    fs::remove_all(folder);
}
