// Skins: picture and font maps, shared loading by id, bitmap fonts and their
// glyph tables, captions drawn with them.
#include "vgl/SkinResources.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/BitmapFont.h"
#include "vgl/Style.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vgltest;

namespace {

constexpr std::uint32_t kMarker = 0xFFFF0000u;
constexpr std::uint32_t kInk = 0xFFFFFFFFu;

/// A glyph strip of 256 glyphs, glyph c `widthOf(c)` wide; ink in the
/// glyph's first column below the marker row. `markers` sets how many
/// top-row pixels are non-zero (256 for a proper strip).
std::vector<std::uint8_t> glyphStrip(int height, const std::function<int(int)>& widthOf, int markers = 256)
{
    std::vector<int> starts;
    int w = 0;
    for (int c = 0; c < 256; ++c) {
        starts.push_back(w);
        w += widthOf(c);
    }
    return targa(w, height, [&](int x, int y) -> std::uint32_t {
        if (y == 0) {
            const auto it = std::lower_bound(starts.begin(), starts.end(), x);
            const bool isStart = it != starts.end() && *it == x;
            const int index = static_cast<int>(it - starts.begin());
            if (isStart && index < markers)
                return kMarker;
            // Extra markers for the 257 case: one more inside the last glyph.
            return markers > 256 && x == w - 1 ? kMarker : 0;
        }
        const bool start = std::binary_search(starts.begin(), starts.end(), x);
        return start ? kInk : 0xFF000000u;
    });
}

std::vector<std::uint8_t> fnt(std::uint32_t glyphPicture, std::uint32_t selectionPicture = 0,
    std::uint32_t caretPicture = 0, std::uint32_t selectionColour = 0x7F1000FFu, std::uint32_t inactive = 0)
{
    Bytes b;
    b.u32(1).u32(inactive).u32(1).u32(glyphPicture).u32(1).u32(selectionPicture).u32(1).u32(caretPicture);
    b.u32(selectionColour).u32(0xFF00FF00u);
    return b.data;
}

std::vector<std::uint8_t> layout(
    std::uint32_t frames, std::uint32_t orientation, std::uint32_t flags, bool alpha)
{
    Bytes b;
    b.u32(1).u8(alpha ? 1 : 0).u32(orientation).u32(frames).u32(flags).u32(1).u32(2).u32(3).u32(4);
    return b.data;
}

class SkinTest : public ::testing::Test {
protected:
    void add(const char* type, int id, const std::vector<std::uint8_t>& bytes)
    {
        skin.addResource(type, id, bytes.data(), bytes.size());
    }
    vgl::SkinResources skin;
};

} // namespace

TEST_F(SkinTest, EmptyMapsOpenAndStillLoadPicturesWithTheDefaultLayout)
{
    EXPECT_EQ(skin.pictureLoader(), nullptr);
    ASSERT_TRUE(skin.open(0, 0));
    ASSERT_NE(skin.fontLoader(), nullptr);
    EXPECT_EQ(skin.fontLoader()->pictureLoader(), skin.pictureLoader());
    add("PICTURE", 7, targa(3, 2, 0x80FFFFFFu));
    vgl::PictureMapLoader& pictures = *skin.pictureLoader();
    uia::Picture* a = pictures.get(7, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pictures.get(7, false), a); // shared
    EXPECT_TRUE(a->hasAlpha); // taken from the pixels for a default layout
    EXPECT_FALSE(pictures.entry(7)->layoutIsDefault);
    EXPECT_FALSE(pictures.release(7));
    EXPECT_TRUE(pictures.release(7));
    EXPECT_EQ(pictures.entry(7)->object, nullptr); // freed, entry kept
    EXPECT_TRUE(pictures.release(7)); // a third release changes nothing
    EXPECT_TRUE(pictures.release(999)); // unknown id

    // A missing picture is null and still counts a use each time.
    EXPECT_EQ(pictures.get(8, false), nullptr);
    EXPECT_EQ(pictures.get(8, false), nullptr);
    EXPECT_EQ(pictures.uses(8), 2);
    // Added later, the next get finds it.
    add("PICTURE", 8, targa(1, 1, 0xFF000000u));
    EXPECT_NE(pictures.get(8, false), nullptr);
    EXPECT_EQ(pictures.uses(8), 3);
}

TEST_F(SkinTest, PictureMapRoundTripsByteForByteAndAppliesItsLayouts)
{
    Bytes pm;
    pm.u32(3).u32(2);
    const auto first = layout(6, 1, 3, true);
    const auto second = layout(2, 2, 0, false);
    pm.u32(1002);
    pm.data.insert(pm.data.end(), first.begin(), first.end());
    pm.u32(1001);
    pm.data.insert(pm.data.end(), second.begin(), second.end());
    add("PM", 1000, pm.data);
    add("FM", 1000, Bytes().u32(3).u32(1).u32(1001).u32(0).data);
    add("PICTURE", 1002, targa(4, 12, 0xFFFFFFFFu));
    ASSERT_TRUE(skin.open(1000, 1000));
    EXPECT_TRUE(skin.isOpen());
    EXPECT_EQ(skin.pictureLoader()->size(), 2u);
    EXPECT_EQ(skin.fontLoader()->size(), 1u);

    // Written in ascending id order: the 1001 entry moves ahead of 1002.
    Bytes expected;
    expected.u32(3).u32(2).u32(1001);
    expected.data.insert(expected.data.end(), second.begin(), second.end());
    expected.u32(1002);
    expected.data.insert(expected.data.end(), first.begin(), first.end());
    EXPECT_EQ(writeBytes([&](StreamReader& out) { skin.pictureLoader()->write(out); }), expected.data);
    EXPECT_EQ(writeBytes([&](StreamReader& out) { skin.fontLoader()->write(out); }),
        Bytes().u32(3).u32(1).u32(1001).u32(0).data);

    uia::Picture* p = skin.pictureLoader()->get(1002, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->frameCount, 6u);
    EXPECT_EQ(p->fixedBorders, 3u);
    EXPECT_EQ(p->rightBorder, 4u);
    EXPECT_TRUE(p->hasAlpha); // the map's flag, not the pixels'
    skin.pictureLoader()->entry(1002)->setFrameCount(3);
    EXPECT_EQ(p->frameCount, 3u); // setters forward to the loaded picture
    skin.pictureLoader()->release(1002);
}

// A picture-map record is checked against its picture when the picture is
// loaded: frames of at least a pixel, each border inside a frame. A record that
// does not fit leaves the picture unset; drawing then has nothing to read.
TEST_F(SkinTest, PictureMapRecordsThatDoNotFitTheirPictureLeaveItUnset)
{
    struct Case {
        const char* what;
        std::uint32_t frames, orientation, fixed, top, bottom, left, right;
        bool loads;
    } cases[] = {
        {"plain", 1, 1, 0, 0, 0, 0, 0, true},
        {"four frames of three rows", 4, 1, 3, 1, 1, 2, 2, true},
        {"frames side by side, borders filling a frame", 2, 2, 2, 0, 0, 1, 1, true},
        {"frame count 2^32 - 1", 0xFFFFFFFFu, 1, 0, 0, 0, 0, 0, false},
        {"more frames than rows", 13, 1, 0, 0, 0, 0, 0, false},
        {"more frames than columns", 5, 2, 0, 0, 0, 0, 0, false},
        {"left border 2^32 - 1", 1, 1, 2, 0, 0, 0xFFFFFFFFu, 0, false},
        {"right border 2^32 - 1", 1, 1, 2, 0, 0, 1, 0xFFFFFFFFu, false},
        {"left border wider than the frame", 2, 2, 2, 0, 0, 3, 0, false},
        {"bottom border taller than the frame", 4, 1, 1, 0, 4, 0, 0, false},
        {"borders leaving no middle", 4, 1, 1, 2, 2, 0, 0, true},
        {"unfixed borders are not read", 1, 1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, true},
    };
    add("PICTURE", 5, targa(4, 12, 0xFFFFFFFFu));
    for (const Case& c : cases) {
        Bytes pm;
        pm.u32(3).u32(1).u32(5).u32(1).u8(0).u32(c.orientation).u32(c.frames).u32(c.fixed);
        pm.u32(c.top).u32(c.bottom).u32(c.left).u32(c.right);
        MemoryReader in;
        in.open(pm.data.data(), static_cast<std::uint32_t>(pm.data.size()));
        vgl::PictureMapLoader map(skin);
        ASSERT_TRUE(map.read(in)) << c.what;
        ASSERT_EQ(map.size(), 1u) << c.what;
        uia::Picture* p = map.get(5, false);
        EXPECT_EQ(p != nullptr, c.loads) << c.what;
        if (p != nullptr) {
            uia::Picture target;
            ASSERT_TRUE(target.resize(8, 8, false));
            target.drawStretched(uia::Rect{0, 0, 8, 8}, *p, 3, nullptr);
        }
        map.release(5);
    }
}

TEST_F(SkinTest, MapRecordsOfOldVersionsDamageAndMissingMaps)
{
    add("PM", 2, Bytes().u32(2).u32(5).data); // old version: an empty map
    add("FM", 2, Bytes().u32(3).u32(0xFFFFFFFFu).u32(1).data); // count beyond the data
    ASSERT_TRUE(skin.open(2, 2));
    EXPECT_EQ(skin.pictureLoader()->size(), 0u);
    EXPECT_EQ(skin.fontLoader()->size(), 0u); // the damaged map is emptied
    skin.close();
    EXPECT_EQ(skin.pictureLoader(), nullptr);
    EXPECT_FALSE(skin.open(2, 3)); // no FM 3
    EXPECT_FALSE(skin.isOpen());
    EXPECT_EQ(skin.pictureLoader(), nullptr);
}

TEST(GlyphTable, MarkerRowGivesWidthsHeightAndCaretIndices)
{
    vgl::SkinResources skin;
    const auto strip = glyphStrip(10, [](int c) { return c == 'a' ? 6 : 7; });
    skin.addResource("PICTURE", 5, strip.data(), strip.size());
    ASSERT_TRUE(skin.open(0, 0));
    uia::Picture* p = skin.pictureLoader()->get(5, false);
    ASSERT_NE(p, nullptr);

    // 1792 x 10 with markers 7 apart.
    vgl::SkinResources even;
    const auto evenStrip = glyphStrip(10, [](int) { return 7; });
    even.addResource("PICTURE", 1, evenStrip.data(), evenStrip.size());
    ASSERT_TRUE(even.open(0, 0));
    uia::Picture* e = even.pictureLoader()->get(1, false);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->width(), 1792);
    vgl::GlyphTable t;
    t.build(e);
    EXPECT_FALSE(t.noMarkerRow());
    EXPECT_EQ(t.height(), 9);
    for (int c : {0, 65, 255}) {
        EXPECT_EQ(t.width(static_cast<std::uint8_t>(c)), 7);
        EXPECT_EQ(t.offset(static_cast<std::uint8_t>(c)), 7 * c);
    }
    EXPECT_EQ(t.textWidth("", -1), 0);
    EXPECT_EQ(t.textWidth("abc", 2), 14);

    vgl::GlyphTable q;
    q.build(p);
    EXPECT_EQ(q.textWidth("ab", -1), 13);
    struct Case {
        int x, index;
    } cases[] = {{-5, 0}, {0, 0}, {1, 0}, {3, 0}, {4, 1}, {9, 1}, {10, 2}, {13, 2}, {500, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(q.caretIndex("ab", c.x), c.index) << "x = " << c.x;
    EXPECT_EQ(q.caretIndex("", 5), 0);
    even.close();
}

TEST(GlyphTable, TopRowsWithoutExactly256MarkersGiveEqualGlyphs)
{
    for (int markers : {255, 257}) {
        vgl::SkinResources skin;
        const auto strip = glyphStrip(
            8, [](int c) { return c < 128 ? 5 : 9; }, markers);
        skin.addResource("PICTURE", 1, strip.data(), strip.size());
        ASSERT_TRUE(skin.open(0, 0));
        uia::Picture* p = skin.pictureLoader()->get(1, false);
        ASSERT_NE(p, nullptr);
        vgl::GlyphTable t;
        t.build(p);
        EXPECT_TRUE(t.noMarkerRow()) << markers;
        EXPECT_EQ(t.height(), 8) << markers; // the top row is part of the glyphs
        EXPECT_EQ(t.width(0), p->width() / 256) << markers;
        EXPECT_EQ(t.width(255), t.width(0)) << markers;
        EXPECT_EQ(t.offset(200), 200 * (p->width() / 256)) << markers;
    }
}

class FontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Glyph 'A' 4 wide, all others 3; FNT 1 without a selection strip.
        const auto strip = glyphStrip(6, [](int c) { return c == 'A' ? 4 : 3; });
        skin.addResource("PICTURE", 10, strip.data(), strip.size());
        const auto f = fnt(10);
        skin.addResource("FNT", 1, f.data(), f.size());
        ASSERT_TRUE(skin.open(0, 0));
        font = skin.fontLoader()->get(1, false);
        ASSERT_NE(font, nullptr);
        target.resize(40, 10, true);
        target.fillRect(0, 0, 40, 10, 0xFF000000u);
    }
    /// The columns of row `y` that hold ink, as a string of '#' and '.'.
    std::string row(int y, int w = 20) const
    {
        std::string s;
        for (int x = 0; x < w; ++x)
            s += target.pixel(x, y) == kInk ? '#' : '.';
        return s;
    }

    vgl::SkinResources skin;
    vgl::BitmapFont* font = nullptr;
    uia::Picture target;
};

TEST_F(FontTest, FontsHoldTheirPicturesUntilTheSetCloses)
{
    EXPECT_EQ(font->height(), 5);
    EXPECT_EQ(font->textWidth("AB", -1), 7);
    EXPECT_EQ(skin.pictureLoader()->uses(10), 1);
    EXPECT_EQ(skin.fontLoader()->get(1, false), font);
    skin.fontLoader()->release(1);
    EXPECT_TRUE(skin.fontLoader()->release(1));
    EXPECT_EQ(skin.pictureLoader()->uses(10), 0); // the font gave its strip back
    font = skin.fontLoader()->get(1, false);
    // A missing or truncated FNT gives no font.
    const auto cut = fnt(10);
    skin.addResource("FNT", 2, cut.data(), 39);
    EXPECT_EQ(skin.fontLoader()->get(2, false), nullptr);
    EXPECT_EQ(skin.fontLoader()->get(3, false), nullptr);
    skin.close(); // fonts go first; nothing is left behind for the sanitizer
}

TEST_F(FontTest, TextIsClippedToItsRectangleAndTheLastGlyphDrawnInPart)
{
    // '#' ink, 'o' the rest of a glyph, '.' untouched.
    const auto cells = [this](int y) {
        std::string out;
        for (int x = 0; x < 16; ++x) {
            const std::uint32_t p = target.pixel(x, y);
            out += p == kInk ? '#' : p == 0xFF000000u ? 'o' : '.';
        }
        return out;
    };
    target.fillRect(0, 0, 40, 10, 0xFF404040u);
    font->drawText(target, 2, 1, 0, 0, 9, 5, "AAB", false);
    // 'A' 'A' fill eight columns; one column of 'B' fits in the nine.
    EXPECT_EQ(cells(1), "..#ooo#ooo#.....");
    EXPECT_EQ(cells(5), "..#ooo#ooo#.....");
    EXPECT_EQ(cells(6), "................") << "rows below the font height stay";
    EXPECT_EQ(cells(0), "................") << "the marker row never shows";
    // Text starting left of the rectangle shows only its visible part.
    target.fillRect(0, 0, 40, 10, 0xFF404040u);
    font->drawText(target, 2, 1, -2, 0, 9, 5, "AB", false);
    EXPECT_EQ(cells(1), "..oo#oo.........");
}

TEST_F(FontTest, RepeatFillsTheRectangleAndStopsOnGlyphsOfNoWidth)
{
    font->drawText(target, 0, 0, 0, 0, 20, 5, "B", true);
    EXPECT_EQ(row(0), "#..#..#..#..#..#..#.");
    font->drawText(target, 0, 0, 0, 0, 20, 5, "", true); // an empty text ends at once

    // A strip narrower than 256 pixels without markers: every glyph is 0 wide.
    vgl::SkinResources narrow;
    const auto strip = targa(100, 4, 0xFFFFFFFFu);
    narrow.addResource("PICTURE", 1, strip.data(), strip.size());
    const auto f = fnt(1);
    narrow.addResource("FNT", 1, f.data(), f.size());
    ASSERT_TRUE(narrow.open(0, 0));
    vgl::BitmapFont* zero = narrow.fontLoader()->get(1, false);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->textWidth("abc", -1), 0);
    zero->drawText(target, 0, 0, 0, 0, 20, 4, "abc", true); // returns
}

TEST_F(FontTest, SelectionFillAndCaretLineWithoutTheirPictures)
{
    font->drawTextOnBackground(target, 1, 1, 0, 0, 6, 5, "A", false);
    // Selection colour 0x7F1000FF blended over black, then the glyph's ink.
    EXPECT_EQ(target.pixel(1, 1), kInk);
    EXPECT_NE(target.pixel(5, 1), 0xFF000000u);
    EXPECT_NE(target.pixel(6, 5), 0xFF000000u);
    EXPECT_EQ(target.pixel(7, 1), 0xFF000000u);
    EXPECT_EQ(target.pixel(1, 6), 0xFF000000u);

    // Rectangles reaching past a target without a clip rectangle stay inside it.
    font->drawTextOnBackground(target, 30, 5, 5, 3, 40, 20, "AAAA", true);
    font->drawGlyphs(target, 39, 8);
    font->drawText(target, 38, 9, 0, 0, 40, 20, "AAAA", false);

    target.fillRect(0, 0, 40, 10, 0xFF000000u);
    font->drawGlyphs(target, 30, 2);
    for (int y = 0; y < 10; ++y)
        EXPECT_EQ(target.pixel(30, y), y >= 2 && y < 7 ? 0xFF00FF00u : 0xFF000000u) << y;
}

TEST_F(FontTest, RuntimePictureChangesReopenTheFont)
{
    const auto wide = glyphStrip(9, [](int) { return 5; });
    skin.addResource("PICTURE", 11, wide.data(), wide.size());
    font->setGlyphPicture(11);
    EXPECT_EQ(skin.pictureLoader()->uses(10), 0);
    EXPECT_EQ(skin.pictureLoader()->uses(11), 1);
    EXPECT_EQ(font->height(), 8);
    font->setCaretPicture(99); // missing caret picture: the font closes
    EXPECT_EQ(font->height(), 0);
    EXPECT_EQ(skin.pictureLoader()->uses(11), 0);
}

TEST_F(FontTest, CaptionsAlignTextAndOverflowToTheLeftWhenCentred)
{
    vgl::Style style;
    style.setFontId(1);
    style.setText("AAAAAAAA"); // 32 pixels
    style.setAlignment(1, 1);
    style.leftInset = style.rightInset = style.topInset = style.bottomInset = 0;
    ASSERT_TRUE(style.loadPictures(skin.pictureLoader(), skin.fontLoader(), false));
    EXPECT_EQ(style.preferredHeight(), 5);
    uia::Picture wide;
    wide.resize(40, 10, true);
    wide.fillRect(0, 0, 40, 10, 0xFF000000u);
    // A 12-pixel rectangle at x = 20: the text starts 10 to the left of it and
    // is cut after the rectangle's width.
    style.draw(wide, uia::Rect{20, 0, 32, 7}, 0, uia::Rect{20, 0, 32, 7});
    std::string ink;
    for (int x = 0; x < 40; ++x)
        ink += wide.pixel(x, 1) == kInk ? '#' : '.';
    EXPECT_EQ(ink, "..........#...#...#.....................");
    style.releasePictures(skin.pictureLoader(), skin.fontLoader());
    EXPECT_EQ(style.font(), nullptr);
    EXPECT_EQ(skin.fontLoader()->uses(1), 1); // the fixture's own use
}
