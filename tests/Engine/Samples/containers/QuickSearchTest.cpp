// The QuickSearch database over records written here, against folders and a
// container file in a temporary folder.
#include "Engine/Samples/QuickSearchDatabase.h"

#include "BytesFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace zorvik;
using namespace zorvik::test;
namespace fs = std::filesystem;

namespace {

// Tests a search that reads location records from a database file and looks in the recorded places
// for the file name of a sample that is gone. The helpers write the records and a small container
// file byte by byte, and the fixture puts the folders to search into a temporary folder.
// CountingSearch counts the openContainer() calls and passes them on, so a test can tell a reused
// container from one opened again. A search goes on where the previous one stopped, so the order
// of search() calls on one database matters.
class CountingSearch : public QuickSearchDatabase {
public:
    int containerOpens = 0;

protected:
    std::unique_ptr<File> openContainer(const LocationPath& p) override
    {
        ++containerOpens;
        return QuickSearchDatabase::openContainer(p);
    }
};

// Appends the lowest byte first: v = 0x1234 with bytes = 2 gives 0x34, then 0x12.
void le(std::string& s, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A container file: the root folder holds "Drums" and "Keys"; "Drums" holds the
// sample "kick.wav", "Keys" holds nothing.
std::string containerBytes()
{
    // A folder block is a 22-byte header (4 + 2 + 8 + 4 + 4) and 135 bytes per entry (129 + 4 +
    // 2). The offsets below are built from these two sizes, so a changed field width must be
    // carried over to them.
    auto directory
        = [](std::string& b, const std::vector<std::tuple<std::string, std::uint32_t, int>>& entries) {
              le(b, 0x5E70AC54, 4);
              le(b, 1, 2);
              b.append(8, '\0');
              le(b, static_cast<std::uint32_t>(entries.size()), 4);
              b.append(4, '\0');
              for (const auto& [name, offset, type] : entries) {
                  // The name field has a fixed width, so shorter names are filled up with zeros;
                  // resize() would cut a longer one.
                  std::string n = name;
                  n.resize(129, '\0');
                  b += n;
                  le(b, offset, 4);
                  le(b, static_cast<std::uint32_t>(type), 2);
              }
          };
    std::string b;
    // Offsets count from the start of the file, in the order the blocks are written: drums = 22 +
    // 270 = 292, keys = 292 + 157 = 449, kick = 449 + 22 = 471. Each must equal b.size() at the
    // moment its block begins.
    const std::uint32_t drums = 22 + 2 * 135, keys = drums + 22 + 135, kick = keys + 22;
    directory(b, {{"Drums", drums, 1}, {"Keys", keys, 1}});
    directory(b, {{"kick.wav", kick, 2}});
    directory(b, {});
    le(b, 0x16CCF80A, 4);
    le(b, 1, 4);
    b.append(23, '\0');
    return b;
}

// A record is the length of the serialized location in four decimal digits, then the text: 57
// characters give "0057" and the text. A length above 9999 would take a fifth digit and break the
// format.
std::string record(const LocationPath& p)
{
    const String text = p.serialize();
    char n[8];
    std::snprintf(n, sizeof n, "%04u", static_cast<unsigned>(text.length()));
    return std::string(n) + text.c_str();
}

class QuickSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the template has to be a writable
        // array.
        char folder[] = "/tmp/zorvik-quick-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        fs::create_directories(m_folder + "/empty");
        fs::create_directories(m_folder + "/found");
        std::ofstream(m_folder + "/found/kick.wav") << "RIFF";
        std::ofstream(m_folder + "/lib.mvs", std::ios::binary) << containerBytes();
        // Nothing is created at this location. Its last part is the name that also exists in the
        // found folder and in the container's Drums folder.
        missing = pathOf("/old/place/kick.wav");
    }
    void TearDown() override { fs::remove_all(m_folder); }

    LocationPath folder(const char* name) const { return pathOf((m_folder + "/" + name + "/").c_str()); }
    LocationPath inContainer(const char* inner) const
    {
        LocationPath p;
        p.makeContainerItemPath(pathOf((m_folder + "/lib.mvs").c_str()), LocationPath(String(inner), true));
        return p;
    }

    std::string m_folder;
    LocationPath missing;
};

} // namespace

TEST_F(QuickSearch, Records)
{
    struct Case {
        const char* what;
        std::string db;
        std::string found; // the result's text, "" for none
    };
    const std::string empty = record(folder("empty"));
    const std::string hit = record(folder("found"));
    const std::string hitText = (m_folder + "/found/kick.wav").c_str();
    // A length above 2048 or one with a letter in it ends the search although a good record
    // follows, while an accepted length whose text is no location lets it go on. In "0005@zzzz"
    // the length matches the five bytes behind it, so the next record is still read from its first
    // digit.
    const Case cases[] = {
        {"empty database", "", ""},
        {"second folder holds it", empty + hit, hitText},
        {"no folder holds it", empty + empty, ""},
        {"length 2049 ends the search", "2049" + std::string(2049, '@') + hit, ""},
        {"length of 2048 bytes that do not form a location is skipped", "2048" + std::string(2048, 'x') + hit,
            hitText},
        {"length that is not four digits", "12a4" + hit, ""},
        {"record cut by the end of the file", empty + "0100@d001", ""},
        {"empty record is skipped", "0000" + hit, hitText},
        {"damaged location is skipped", "0005@zzzz" + hit, hitText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BytesFile db(c.db);
        CountingSearch q;
        int updates = 0;
        const LocationPath r = q.search(db, missing, [&](const char*, float) {
            ++updates;
            return false;
        });
        // Both sides pass through toText(), so the comparison does not depend on how the expected
        // path was spelled.
        EXPECT_STREQ(r.isEmpty() ? "" : r.toText(LocationPath::kSlash).c_str(),
            c.found.empty() ? "" : pathOf(c.found.c_str()).toText(LocationPath::kSlash).c_str());
        if (c.db.empty()) {
            EXPECT_EQ(updates, 0);
        }
    }
}

TEST_F(QuickSearch, ContainerRecordsShareOneOpenFile)
{
    // Keys comes first and holds nothing, so the search has to go on to a second record in the
    // same container. The count of one below shows that the file opened for Keys served Drums too.
    BytesFile db(record(inContainer("Keys")) + record(inContainer("Drums")));
    CountingSearch q;
    const LocationPath r = q.search(db, missing, QuickSearchDatabase::Progress());
    ASSERT_FALSE(r.isEmpty());
    EXPECT_EQ(r.kind(), LocationPath::kInContainer);
    EXPECT_EQ(q.containerOpens, 1);
    LocationPath file, inside;
    ASSERT_TRUE(r.splitContainerItem(file, inside));
    EXPECT_STREQ(inside.toText(LocationPath::kSlash).c_str(), "Drums/kick.wav");
}

TEST_F(QuickSearch, ContainerThatCannotBeOpenedSkipsItsRecord)
{
    LocationPath gone;
    gone.makeContainerItemPath(pathOf((m_folder + "/gone.mvs").c_str()), LocationPath(String("Drums"), true));
    BytesFile db(record(gone) + record(folder("found")));
    CountingSearch q;
    EXPECT_FALSE(q.search(db, missing, QuickSearchDatabase::Progress()).isEmpty());
    // The failed attempt is counted, because the counter goes up before the base class tries to
    // open the file. The plain folder record adds nothing.
    EXPECT_EQ(q.containerOpens, 1);
}

TEST_F(QuickSearch, ProgressAndCancel)
{
    // "empty" and "found" are equally long, so the three records are too, and db.size() / 3 is
    // where the second one starts: 33 %.
    const std::string db = record(folder("empty")) + record(folder("empty")) + record(folder("found"));
    BytesFile file(db);
    CountingSearch q;
    std::vector<std::string> texts;
    const LocationPath cancelled = q.search(file, missing, [&](const char* text, float) {
        texts.emplace_back(text);
        return true;
    });
    EXPECT_TRUE(cancelled.isEmpty());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "QuickSearch database (0 %)");

    // The next search goes on where the last one stopped: at the start, since
    // the cancel came before the first record.
    texts.clear();
    EXPECT_FALSE(q.search(file, missing, [&](const char* text, float) {
                      texts.emplace_back(text);
                      return false;
                  }).isEmpty());
    // One report comes before each record, including the one that holds the hit.
    ASSERT_EQ(texts.size(), 3u);
    const int second
        = static_cast<int>(static_cast<double>(db.size() / 3) * 100.0 / static_cast<double>(db.size()));
    EXPECT_EQ(texts[1], "QuickSearch database (" + std::to_string(second) + " %)");
}

TEST_F(QuickSearch, SecondSearchContinues)
{
    BytesFile file(record(folder("found")) + record(folder("found")));
    CountingSearch q;
    EXPECT_FALSE(q.search(file, missing, QuickSearchDatabase::Progress()).isEmpty());
    EXPECT_FALSE(q.search(file, missing, QuickSearchDatabase::Progress()).isEmpty());
    // Both records are used up by now, so the third search has nothing left to read.
    EXPECT_TRUE(q.search(file, missing, QuickSearchDatabase::Progress()).isEmpty());
}
