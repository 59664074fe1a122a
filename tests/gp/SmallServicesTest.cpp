/*
 * Checks four small services against fixed inputs: text comparison, tick arithmetic, the volume
 * list and mount table parsing. The stopwatch test swaps the process-wide tick source and must put
 * it back before it measures a real sleep. The volume list test counts on the list not being
 * enabled.
 */
#include "gp/DriveList.h"
#include "gp/Stopwatch.h"
#include "gp/StringCompare.h"

#include "oslayer/Clock.h"
#include "oslayer/Mounts.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareText, Table)
{
    // Case-sensitive rows expect only a sign: -1, 0 or 1. The others expect the difference of the
    // first unequal characters after folding to upper case, so "[" against "a" gives 91 - 65 = 26;
    // folding to lower case would turn that negative.
    struct Case {
        const char* a;
        const char* b;
        bool caseSensitive;
        int32_t want;
    } const cases[] = {
        {"abc", "ABC", false, 0},
        {"abc", "ABC", true, 1},
        {"ab", "abc", true, -1},
        {"abc", "ab", true, 1},
        {"Wav", "wAV", false, 0},
        {"a", "b", false, -1},
        {"", "", true, 0},
        {"", "", false, 0},
        {"b", "a", false, 1},
        {"a", "", false, 'A'},
        {nullptr, "", true, 0},
        {"\xE9", "e", true, 1},
        // Above 0x7F: signed and never folded when case is ignored.
        {"\xE9", "e", false, -23 - 'E'},
        {"[", "a", false, '[' - 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            ::testing::Message() << (c.a ? c.a : "(null)") << " / " << c.b << " " << c.caseSensitive);
        const int32_t got = gpCompareText(c.a, c.b, c.caseSensitive);
        if (c.caseSensitive)
            EXPECT_EQ(got, c.want);
        else
            EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(gpCompareTextNoCase("Wav", "wAV"), 0);
    EXPECT_EQ(gpCompareTextNoCase("a", "b"), -1);
}

// The tick source is a plain function without arguments, so the test sets its time through this
// variable.
uint64_t g_fakeTicks = 0;
uint64_t fakeTicks()
{
    return g_fakeTicks;
}

TEST(Stopwatch, TicksAndDifferences)
{
    EXPECT_EQ(Stopwatch::frequency(), 10000000u);
    EXPECT_EQ(Stopwatch::ticksBetween64(0x00000000FFFFFFFFll, 0x0000000100000000ll), 1);
    EXPECT_EQ(Stopwatch::ticksBetween(0x00000000FFFFFFFFll, 0x0000000100000000ll), 1u);
    // Only the low 32 bits of the difference are returned; the leading 0x12 is lost.
    EXPECT_EQ(Stopwatch::ticksBetween(0, 0x1234567890ll), 0x34567890u);

    oslayer::setTickSource(fakeTicks);
    g_fakeTicks = 5000;
    Stopwatch w;
    EXPECT_EQ(w.start(), 5000);
    // One second more would wrap, as 4300000000 exceeds 2^32 = 4294967296.
    g_fakeTicks = 5000 + 429ull * 10000000ull; // 429 s later: the 32-bit difference has not wrapped
    EXPECT_EQ(w.stop(), static_cast<int64_t>(g_fakeTicks));
    EXPECT_EQ(Stopwatch::ticksBetween(w.startCount(), w.stopCount()), 4290000000u);
    w.reset();
    EXPECT_EQ(w.startCount(), 0);
    EXPECT_EQ(w.stopCount(), 0);
    // Null brings back the real clock; with the fake one still set, both readings below would be
    // equal.
    oslayer::setTickSource(nullptr);

    const int64_t a = Stopwatch::now();
    oslayer::sleepMilliseconds(2);
    const int64_t b = Stopwatch::now();
    EXPECT_GE(Stopwatch::ticksBetween64(a, b), 20000); // at least 2 ms
}

TEST(DriveList, NeverEnabled)
{
    EXPECT_FALSE(DriveList::isEnabled());
    DriveList::update(DriveListVolumeArrived, DriveEntry{"E:", 'E'});
    DriveList::update(DriveListVolumeRemoved, DriveEntry{"E:", 'E'});
    EXPECT_FALSE(DriveList::isEnabled());
    // Had the ignored arrival been stored, "E:" would fail here. An empty list passes as well.
    for (const std::string& v : DriveList::volumes())
        EXPECT_EQ(v[0], '/');
}

TEST(MountTable, KeepsLocalBlockDevicesOnly)
{
    // The first line has an optional field before the lone "-" and the others have none, so the
    // fields after it can't be found by a fixed index. "/cut" ends at the separator and is dropped
    // like the garbage line. The escape \040 is an octal space.
    const std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "23 22 0:5 / /proc rw - proc proc rw\n"
                             "24 22 8:17 / /media/my\\040disk rw,nosuid - vfat /dev/sdb1 rw,fmask=0022\n"
                             "25 22 0:40 / /net rw - nfs server:/export rw\n"
                             "garbage line\n"
                             "26 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
                             "27 22 8:2 / /cut rw -\n"
                             "\n";
    const auto mounts = oslayer::parseMountInfo(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPath, "/");
    EXPECT_EQ(mounts[0].fileSystem, "ext4");
    EXPECT_EQ(mounts[1].mountPath, "/media/my disk");
    EXPECT_EQ(mounts[1].device, "/dev/sdb1");
    EXPECT_EQ(mounts[2].fileSystem, "iso9660");
    EXPECT_TRUE(oslayer::parseMountInfo("").empty());
}

} // namespace
