/*
 * Checks how zones become a binary block, travel over the clipboard and come back as equal fields.
 * Zones built with known values go into a ZoneClipboard through addZone; encode or copy writes the
 * block, and decode or paste rebuilds the two lists from which zoneAt restores the fields. The
 * block is a 16-byte header with the record count, records of 556 bytes, a second 16-byte header
 * with the entry count, and entries of 8 bytes. Marker lists share that one run of entries, each
 * list led by an entry naming its record and its number of markers. Fixture tests share one
 * in-process clipboard and therefore clear it around each test.
 */
#include "Engine/Base/ZoneClipboard.h"

#include "oslayer/ui/Clipboard.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zorvik {
namespace {

namespace cb = oslayer::ui;

// Reads a little-endian word byte by byte, so neither alignment nor the host's byte order matters.
// There is no bounds check: at + 3 must lie inside the block.
std::uint32_t word(const std::vector<unsigned char>& b, std::size_t at)
{
    // Each byte is widened to unsigned before the shift; as a promoted int, 0x80 << 24 would reach
    // the sign bit.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16
        | std::uint32_t(b[at + 3]) << 24;
}

void setWord(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    // The cast keeps the low 8 bits of each shift: 0x80000000 is stored as 0, 0, 0, 0x80.
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Gives the integer fields different values, so that two swapped fields show up in a comparison. A
// negative markers means no marker list at all, while 0 means a list that is present but empty;
// the two encode differently.
ZoneClipboardFields zone(const char* location, int markers)
{
    ZoneClipboardFields z;
    z.location = location;
    z.sampleStart = 12;
    z.sampleEnd = -34;
    z.lowKey = 36;
    z.highKey = 48;
    z.lowVelocity = 1;
    z.highVelocity = 126;
    z.rootKey = 40;
    z.fadeLowVelo = 2;
    z.fadeHighVelo = 3;
    z.fadeLowKey = 4;
    z.fadeHighKey = 5;
    z.zoneVolume = -6.5f;
    z.zonePan = 0.25f;
    z.zoneTune = 1.5f;
    z.frameCount = 44100;
    // Numbers the 8 * 24 = 192 bytes from 0 to 191, so each position has its own value and a
    // shifted or swapped loop is noticed.
    for (int l = 0; l < 8; ++l)
        for (int b = 0; b < 24; ++b)
            z.loops[l][b] = static_cast<unsigned char>(l * 24 + b);
    z.hasMarkers = markers >= 0;
    // For two markers this gives {1000, 0} and {2000, 1}.
    for (int i = 0; i < markers; ++i)
        z.markers.push_back({1000 * (i + 1), i});
    return z;
}

// Uses EXPECT throughout, so one run reports every field that differs and not just the first.
void expectSame(const ZoneClipboardFields& a, const ZoneClipboardFields& b)
{
    EXPECT_EQ(a.location, b.location);
    EXPECT_EQ(a.sampleStart, b.sampleStart);
    EXPECT_EQ(a.sampleEnd, b.sampleEnd);
    EXPECT_EQ(a.lowKey, b.lowKey);
    EXPECT_EQ(a.highKey, b.highKey);
    EXPECT_EQ(a.lowVelocity, b.lowVelocity);
    EXPECT_EQ(a.highVelocity, b.highVelocity);
    EXPECT_EQ(a.rootKey, b.rootKey);
    EXPECT_EQ(a.fadeLowVelo, b.fadeLowVelo);
    EXPECT_EQ(a.fadeHighVelo, b.fadeHighVelo);
    EXPECT_EQ(a.fadeLowKey, b.fadeLowKey);
    EXPECT_EQ(a.fadeHighKey, b.fadeHighKey);
    EXPECT_EQ(a.zoneVolume, b.zoneVolume);
    EXPECT_EQ(a.zonePan, b.zonePan);
    EXPECT_EQ(a.zoneTune, b.zoneTune);
    EXPECT_EQ(a.frameCount, b.frameCount);
    EXPECT_EQ(a.loops, b.loops);
    EXPECT_EQ(a.hasMarkers, b.hasMarkers);
    EXPECT_EQ(a.markers, b.markers);
}

class ZoneClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { cb::inprocess::clear(); }
    void TearDown() override { cb::inprocess::clear(); }

    // Returns an empty vector when the format is absent, which callers cannot tell from an empty
    // block. The open is checked with EXPECT because ASSERT needs a function returning void.
    std::vector<unsigned char> onClipboard()
    {
        cb::ClipboardSession s;
        EXPECT_TRUE(s.open());
        return s.get(ZoneClipboard::format()).value_or(std::vector<unsigned char>{});
    }
};

// Pins the offsets inside a record, which starts at byte 16 of the block. With no marker list the
// size is 16 + 556 + 16 = 588.
TEST_F(ZoneClipboardTest, RecordLayoutIsByteExact)
{
    ZoneClipboard clip;
    ASSERT_TRUE(clip.addZone(zone("1|/s/a.wav", -1)));
    const auto block = clip.encode();
    ASSERT_EQ(block.size(), 588u);
    const unsigned char* r = block.data() + 16;
    EXPECT_STREQ(reinterpret_cast<const char*>(r), "1|/s/a.wav");
    for (std::size_t i = std::strlen("1|/s/a.wav"); i < 320; ++i)
        ASSERT_EQ(r[i], 0) << "the rest of the location field is zeroed";
    EXPECT_EQ(word(block, 16 + 320), 12u);
    // The word is read unsigned and cast back: -34 is stored as 0xFFFFFFDE.
    EXPECT_EQ(static_cast<std::int32_t>(word(block, 16 + 324)), -34);
    EXPECT_EQ(r[328], 36); // lowKey
    EXPECT_EQ(r[330], 48); // highKey
    EXPECT_EQ(r[332], 1); // lowVelocity
    EXPECT_EQ(r[334], 126); // highVelocity
    EXPECT_EQ(r[336], 40); // rootKey
    EXPECT_EQ(r[344], 5); // fadeHighKey
    EXPECT_EQ(r[346] | r[347], 0);
    float pan;
    // Copied out rather than read through a cast pointer, which would break the aliasing rules.
    std::memcpy(&pan, r + 352, 4);
    EXPECT_EQ(pan, 0.25f);
    EXPECT_EQ(word(block, 16 + 360), 44100u);
    EXPECT_EQ(r[364], 0);
    // The loops end the record: 364 + 191 = 555 is the last of its 556 bytes.
    EXPECT_EQ(r[364 + 191], 191);
}

TEST_F(ZoneClipboardTest, BlocksOfTheDocumentedSizesRoundTrip)
{
    // The size is 32 + 556 * records + 8 * entries. A marker list takes one entry more than it has
    // markers, so {2, -1, 1} needs 3 + 0 + 2 = 5 entries.
    struct Case {
        std::vector<int> markers; // per zone; -1: no marker list
        std::size_t size;
        std::size_t entries;
    };
    const Case cases[] = {
        {{-1}, 588, 0}, // header {1,0,0,0}, record, header {0,0,0,0}
        {{3}, 620, 4}, // {0,3} and three pairs
        {{0}, 596, 1}, // an empty marker list still has its group
        {{2, -1, 1}, 32 + 556 * 3 + 8 * 5, 5},
    };
    for (const Case& c : cases) {
        ZoneClipboard clip;
        std::vector<ZoneClipboardFields> zones;
        for (std::size_t i = 0; i < c.markers.size(); ++i) {
            zones.push_back(zone(("1|/samples/zone" + std::to_string(i) + ".wav").c_str(), c.markers[i]));
            ASSERT_TRUE(clip.addZone(zones.back()));
        }
        ASSERT_TRUE(clip.copy(nullptr));
        EXPECT_TRUE(clip.records().empty()) << "a copy empties both lists";
        EXPECT_TRUE(clip.extras().empty());
        const auto block = onClipboard();
        ASSERT_EQ(block.size(), c.size);
        EXPECT_EQ(word(block, 0), c.markers.size());
        EXPECT_EQ(word(block, 4) | word(block, 8) | word(block, 12), 0u);
        // The second header follows the last record, at byte 1684 for three records; its first
        // word counts entries, not marker lists.
        EXPECT_EQ(word(block, 16 + 556 * c.markers.size()), c.entries);

        // A second object, so the fields compared below can only come from the clipboard.
        ZoneClipboard pasted;
        ASSERT_TRUE(pasted.paste(nullptr));
        ASSERT_EQ(pasted.records().size(), zones.size());
        EXPECT_EQ(pasted.extras().size(), c.entries);
        for (std::size_t i = 0; i < zones.size(); ++i) {
            ZoneClipboardFields back;
            ASSERT_TRUE(pasted.zoneAt(i, back));
            expectSame(back, zones[i]);
        }
        EXPECT_EQ(pasted.encode(), block) << "pasted lists copy back to the same bytes";
    }
}

TEST_F(ZoneClipboardTest, CopyWithoutRecordsOrClipboardFailsAndKeepsTheLists)
{
    ZoneClipboard empty;
    // Three arbitrary bytes under the same format show whether a refused copy has cleared or
    // replaced the contents.
    cb::inprocess::put(ZoneClipboard::format(), {1, 2, 3});
    EXPECT_FALSE(empty.copy(nullptr));
    EXPECT_EQ(onClipboard().size(), 3u) << "the clipboard was not touched";

    ZoneClipboard clip;
    clip.addZone(zone("1|/a.wav", 1));
    cb::inprocess::failNextOpen();
    EXPECT_FALSE(clip.copy(nullptr));
    // The lists survive a failed open, so the same copy can be tried again; the two extras are the
    // group's leading entry and its single marker.
    EXPECT_EQ(clip.records().size(), 1u);
    EXPECT_EQ(clip.extras().size(), 2u);

    ZoneClipboardFields tooLong = zone("", -1);
    tooLong.location.assign(256, 'x');
    EXPECT_FALSE(clip.addZone(tooLong));
    // The limit is 255 characters, although the location field has room for 320 bytes.
    tooLong.location.assign(255, 'x');
    EXPECT_TRUE(clip.addZone(tooLong));
}

TEST_F(ZoneClipboardTest, PasteWithoutDataLeavesBothListsEmpty)
{
    ZoneClipboard clip;
    clip.addZone(zone("1|/a.wav", 2));
    // The old lists go even though there is nothing to replace them with, so after a failed paste
    // the caller has neither old nor new zones.
    EXPECT_FALSE(clip.paste(nullptr));
    EXPECT_TRUE(clip.records().empty());
    EXPECT_TRUE(clip.extras().empty());
    cb::inprocess::failNextOpen();
    EXPECT_FALSE(clip.paste(nullptr));
}

// Two records and five entries: {0,2}, {1000,0}, {2000,1}, then {1,1}, {1000,0}. That is 1184
// bytes, with the second header at 1128 and the entries from 1144.
std::vector<unsigned char> goodBlock()
{
    ZoneClipboard clip;
    clip.addZone(zone("1|/a.wav", 2));
    clip.addZone(zone("1|/b.wav", 1));
    return clip.encode(); // 32 + 2*556 + 8*5
}

TEST_F(ZoneClipboardTest, MalformedBlocksAnswerFalse)
{
    const std::size_t secondHeader = 16 + 2 * 556;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below must not capture anything.
        void (*damage)(std::vector<unsigned char>&);
    };
    const Case cases[] = {
        {"shorter than its counts", [](std::vector<unsigned char>& b) { b.pop_back(); }},
        {"longer than its counts", [](std::vector<unsigned char>& b) { b.push_back(0); }},
        {"too short for the headers", [](std::vector<unsigned char>& b) { b.resize(20); }},
        {"negative record count", [](std::vector<unsigned char>& b) { setWord(b, 0, 0xFFFFFFFFu); }},
        {"huge record count", [](std::vector<unsigned char>& b) { setWord(b, 0, 0x7FFFFFFFu); }},
        {"record count one more", [](std::vector<unsigned char>& b) { setWord(b, 0, 3); }},
        {"negative marker count",
            [](std::vector<unsigned char>& b) { setWord(b, 16 + 2 * 556, 0x80000000u); }},
        {"marker count one more", [](std::vector<unsigned char>& b) { setWord(b, 16 + 2 * 556, 6); }},
    };
    // A block is accepted only if its size matches both counts exactly. The count 0x7FFFFFFF times
    // 556 exceeds 32 bits, so this case also covers a size that would wrap in 32-bit arithmetic.
    for (const Case& c : cases) {
        auto block = goodBlock();
        c.damage(block);
        cb::inprocess::put(ZoneClipboard::format(), block);
        ZoneClipboard clip;
        // An old record makes it visible that a rejected block empties the lists too.
        clip.addZone(zone("1|/old.wav", -1));
        EXPECT_FALSE(clip.paste(nullptr)) << c.what;
        EXPECT_TRUE(clip.records().empty()) << c.what;
        EXPECT_TRUE(clip.extras().empty()) << c.what;
    }
    (void)secondHeader;
}

TEST_F(ZoneClipboardTest, LocationTextEndsWithinItsField)
{
    auto block = goodBlock();
    std::memset(block.data() + 16, 'A', 320); // no terminator in the field
    ZoneClipboard clip;
    ASSERT_TRUE(clip.decode(block.data(), block.size()));
    // The last of the 320 bytes counts as the terminator whatever it holds, which leaves 319
    // characters.
    EXPECT_EQ(clip.records()[0].locationText(), std::string(319, 'A'));
    ZoneClipboardFields z;
    ASSERT_TRUE(clip.zoneAt(0, z));
    EXPECT_EQ(z.location.size(), 319u);
    EXPECT_EQ(z.sampleStart, 12) << "the fields after the text are read as they stand";
}

TEST_F(ZoneClipboardTest, BadMarkerGroupsAreDropped)
{
    // Entries at: 0 {0,2} 1,2 pairs; 3 {1,1} 4 pair.
    const std::size_t e = 32 + 2 * 556;
    // A bad group does not fail the decode; kept lists the entries that remain. Entries start at e
    // = 1144, so e + 4 is the first group's count, e + 24 the second group's record number and e +
    // 28 its count.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        std::vector<ZoneExtra> kept;
    };
    // A group with a bad record number is still skipped by its count, so the group after it
    // survives. A bad count hides where the next group starts: 9 markers with only 4 entries left
    // drops everything from there on.
    const std::vector<ZoneExtra> all{{0, 2}, {1000, 0}, {2000, 1}, {1, 1}, {1000, 0}};
    const Case cases[] = {
        {"intact", 0, 0, all},
        {"group names record 2 of 2", e + 24, 2, {{0, 2}, {1000, 0}, {2000, 1}}},
        {"group names a negative record", e, 0xFFFFFFFFu, {{1, 1}, {1000, 0}}},
        {"second group names record 0 again", e + 24, 0, {{0, 2}, {1000, 0}, {2000, 1}}},
        {"count runs past the entries", e + 4, 9, {}},
        {"negative count", e + 28, 0xFFFFFFFEu, {{0, 2}, {1000, 0}, {2000, 1}}},
    };
    for (const Case& c : cases) {
        auto block = goodBlock();
        // Offset 0 marks the case without damage; no case here needs to change the first header.
        if (c.at)
            setWord(block, c.at, c.value);
        ZoneClipboard clip;
        ASSERT_TRUE(clip.decode(block.data(), block.size())) << c.what;
        EXPECT_EQ(clip.extras(), c.kept) << c.what;
        EXPECT_EQ(clip.records().size(), 2u);
        ZoneClipboardFields z;
        // A record stays readable when its marker group was dropped; index 2 is one past the last
        // record.
        ASSERT_TRUE(clip.zoneAt(1, z));
        EXPECT_FALSE(clip.zoneAt(2, z));
    }
}

TEST(ClipboardFormats, SameNameSameIdentifier)
{
    const auto a = cb::registerClipboardFormat("__Marvok_clp_zone_");
    // Windows gives registered formats identifiers from 0xC000 up, and 0 is the answer for a name
    // that cannot be registered, here the empty one.
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(cb::registerClipboardFormat("__Marvok_clp_zone_"), a);
    EXPECT_NE(cb::registerClipboardFormat("other"), a);
    EXPECT_EQ(cb::clipboardFormatName(a), "__Marvok_clp_zone_");
    EXPECT_EQ(cb::registerClipboardFormat(""), 0u);
    EXPECT_EQ(ZoneClipboard::format(), a);
}

} // namespace
} // namespace zorvik
