// Scope: the line, the bars, the middle bars, gaps, width changes and records.
#include "vgl/Scope.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// kInk is also the colour a new Scope draws with, since no painting test sets one; kLine stands
// apart from it so that line and bars can be told apart.
constexpr std::uint32_t kBack = 0xFF000000u, kInk = 0xFFFFFFFFu, kLine = 0xFF00FF00u;

class ScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        picture.resize(120, 60, true);
        form.loadBackground();
    }
    vgl::Scope* add(uia::Rect bounds)
    {
        auto* s = new vgl::Scope;
        s->setId(1);
        s->setBounds(bounds);
        form.addControl(s);
        return s;
    }
    // Clearing first makes each ink pixel the work of this one paint; several tests paint the same
    // scope more than once.
    void paint(vgl::Scope& s)
    {
        picture.fillRect(0, 0, picture.width(), picture.height(), kBack);
        s.paint(picture);
    }
    /// The rows of column x that are `colour`, top down.
    std::vector<int> rows(int x, std::uint32_t colour) const
    {
        std::vector<int> r;
        for (int y = 0; y < picture.height(); ++y)
            if (picture.pixel(x, y) == colour)
                r.push_back(y);
        return r;
    }

    vgl::Form form;
    uia::Picture picture;
};

// Both ends are included, and from > to gives an empty list.
std::vector<int> span(int from, int to)
{
    std::vector<int> r;
    for (int y = from; y <= to; ++y)
        r.push_back(y);
    return r;
}

} // namespace

TEST_F(ScopeTest, AFreshScopeShowsAFlatLineInTheMiddle)
{
    // The right and bottom edges are exclusive, so the scope owns columns 10 to 92 and rows 5 to
    // 38. The flat value is half the height, 17, which lands on row 21.
    vgl::Scope* s = add({10, 5, 93, 39}); // 83 x 34: B = 39
    paint(*s);
    EXPECT_EQ(rows(10, kInk), std::vector<int>{39 - 1 - 17});
    EXPECT_EQ(rows(92, kInk), std::vector<int>{39 - 1 - 17});
    EXPECT_TRUE(rows(93, kInk).empty());
}

TEST_F(ScopeTest, LineRowsAreLimitedAndAGapLeavesADot)
{
    vgl::Scope* s = add({0, 0, 8, 34});
    // Each column has one value and its row is 33 - value. Only -1 is a gap; -7 is drawn and held
    // at the bottom row.
    const std::int32_t data[8] = {5, 5, -1, 7, -1, 100, -7, -7};
    s->setData(data);
    paint(*s);
    EXPECT_EQ(rows(1, kInk), std::vector<int>{33 - 5});
    EXPECT_TRUE(rows(2, kInk).empty());
    EXPECT_EQ(rows(3, kInk), std::vector<int>{33 - 7}); // the lone value is one dot
    EXPECT_TRUE(rows(4, kInk).empty());
    // Only the topmost pixel is checked, because the line falling to the next column may add more
    // below it.
    EXPECT_EQ(rows(5, kInk).front(), 0); // above the height: the top row
    EXPECT_EQ(rows(7, kInk), std::vector<int>{33}); // negative: the bottom row
}

TEST_F(ScopeTest, BarsFromTheBottomAndAroundTheMiddle)
{
    vgl::Scope* s = add({0, 0, 6, 34});
    // A bar of value v covers v + 1 rows from the bottom, so 1 fills rows 32 and 33. Zero and the
    // gap draw nothing, and 500 is cut to the full height.
    const std::int32_t bars[6] = {0, 1, 34, 500, -1, 20};
    s->setData(bars);
    s->setMode(vgl::Scope::Bars);
    paint(*s);
    EXPECT_TRUE(rows(0, kInk).empty());
    EXPECT_EQ(rows(1, kInk), span(32, 33));
    EXPECT_EQ(rows(2, kInk), span(0, 33));
    EXPECT_EQ(rows(3, kInk), span(0, 33));
    EXPECT_TRUE(rows(4, kInk).empty());

    // The middle value is 17. A bar ends on the row where the line would pass: 20 reaches up to
    // row 33 - 20 = 13, and 10 reaches down to row 33 - 10 = 23.
    const std::int32_t middle[6] = {20, 10, 17, 17, 17, 17};
    s->setData(middle);
    s->setMode(vgl::Scope::MiddleBarsAndLine);
    s->setSecondColour(0x00000000u); // a transparent line leaves the bars alone
    paint(*s);
    EXPECT_EQ(rows(0, kInk), span(34 - 21, 16)); // B - 21 .. T + 16
    EXPECT_EQ(rows(1, kInk), span(17, 23)); // T + 17 .. T + 23
    EXPECT_TRUE(rows(3, kInk).empty()); // at the middle: no bar
    s->setSecondColour(kLine);
    paint(*s);
    // The neighbours of column 4 also hold 17, so the line is level there and covers a single row.
    EXPECT_EQ(rows(4, kLine), std::vector<int>{33 - 17});
}

TEST_F(ScopeTest, AWidthChangeKeepsOneEntryPerColumn)
{
    vgl::Scope* s = add({0, 0, 10, 20});
    ASSERT_EQ(s->data().size(), 10u);
    s->setBounds({0, 0, 100, 20});
    EXPECT_EQ(s->data().size(), 100u);
    // setData gets a pointer without a length, so the array must hold a value for every column,
    // 100 after the widening.
    std::vector<std::int32_t> values(100, 3);
    s->setData(values.data());
    paint(*s);
    EXPECT_EQ(rows(99, kInk), std::vector<int>{19 - 3});
    s->setBounds({0, 0, 4, 20});
    EXPECT_EQ(s->data().size(), 4u);
    paint(*s);
    EXPECT_TRUE(rows(5, kInk).empty());
}

TEST_F(ScopeTest, RecordsOfEveryVersion)
{
    vgl::Scope a;
    a.setColour(0xFF7F9AFFu);
    a.setSecondColour(0xFF010203u);
    a.setMode(3);
    a.background().setMode(1);
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(a.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::Scope b;
    ASSERT_TRUE(b.read(in));
    EXPECT_EQ(b.colour(), 0xFF7F9AFFu);
    EXPECT_EQ(b.secondColour(), 0xFF010203u);
    EXPECT_EQ(b.mode(), 3u);
    EXPECT_EQ(b.background().mode(), 1u);

    // The cases are read into the same object one after another, and their order matters. Version
    // 3 leaves the second colour from the first read, version 2 sets both colours to its single
    // one, version 1 changes nothing, and version 5 is refused with the values kept.
    struct Case {
        Bytes record;
        bool ok;
        std::uint32_t mode, colour, second;
    };
    Case cases[] = {
        {Bytes().record6(0, 0, 5, 5).u32(3).u32(0xFF112233u).u8(1).u32(1).u32(0).u32(0).u32(1).u32(0), true,
            1, 0xFF112233u, 0xFF010203u},
        {Bytes().record6(0, 0, 5, 5).u32(2).u32(0xFF445566u), true, 1, 0xFF445566u, 0xFF445566u},
        {Bytes().record6(0, 0, 5, 5).u32(1), true, 1, 0xFF445566u, 0xFF445566u},
        {Bytes().record6(0, 0, 5, 5).u32(5), false, 1, 0xFF445566u, 0xFF445566u},
    };
    for (Case& c : cases) {
        MemoryReader r;
        r.open(c.record.data.data(), static_cast<std::uint32_t>(c.record.data.size()));
        EXPECT_EQ(b.read(r), c.ok);
        EXPECT_EQ(b.mode(), c.mode);
        EXPECT_EQ(b.colour(), c.colour);
        EXPECT_EQ(b.secondColour(), c.second);
    }
}
