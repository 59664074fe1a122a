/*
 * Checks that cursor pictures written as text turn into images. The three cursors in the source
 * tree must parse to 32 by 32 pixels with the expected ids and hot spots, and malformed texts must
 * give an empty optional. Both tests pass the parser a pointer and a length through one small
 * helper.
 */
#include "oslayer/ui/CursorImage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace oslayer::ui {
namespace {

std::optional<CursorImage> parse(const std::string& text)
{
    return parseCursorImage(text.data(), text.size());
}

TEST(CursorImage, ProgramCursorsParseWithTheirHotSpots)
{
    struct Case {
        const char* file;
        std::uint16_t id;
        int hotX, hotY;
    };
    const Case cases[] = {{"split_horizontal.cur", 500, 15, 15}, {"split_vertical.cur", 501, 16, 15},
        {"drag_copy.cur", 502, 16, 15}};
    for (const Case& c : cases) {
        // A file that cannot be opened leaves the stream empty, and empty text is refused, so the
        // assertion below fails with the file's name.
        std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/resources/cursors/" + c.file);
        std::stringstream ss;
        ss << in.rdbuf();
        auto img = parse(ss.str());
        ASSERT_TRUE(img) << c.file;
        EXPECT_EQ(img->id, c.id);
        EXPECT_EQ(img->width, 32);
        EXPECT_EQ(img->height, 32);
        EXPECT_EQ(img->hotX, c.hotX);
        EXPECT_EQ(img->hotY, c.hotY);
        // The size alone would also fit a blank picture, so some black pixels are required too.
        int black = 0;
        for (auto p : img->pixels)
            black += p == CursorImage::Black;
        EXPECT_GT(black, 20) << c.file;
    }
}

TEST(CursorImage, RefusesMalformedText)
{
    const char* bad[] = {
        "",
        "CURSOR 1 2 2 0 0\n|# |\n", // too few rows
        "CURSOR 1 2 2 0 0\n|# |\n|..|\n|..|\n", // too many rows
        "CURSOR 1 2 2 2 0\n|# |\n|..|\n", // hot spot outside
        "CURSOR 1 2 2 0 0\n|#x|\n|..|\n", // unknown pixel
        "CURSOR 1 2 2 0 0\n|#|\n|..|\n", // short row
        "CURSOR 1 65 1 0 0\n|"
        "#################################################################"
        "|\n",
        "CURSOR 1 2 1 0 0 junk\n|##|\n",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse(text)) << text;
    // The accepted counterpart: a comment may stand before the header, and hot spot x 1 is the
    // last column of a picture 2 wide. at() takes the column first.
    auto ok = parse("# c\nCURSOR 7 2 1 1 0\n|#.|\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(0, 0), CursorImage::Black);
    EXPECT_EQ(ok->at(1, 0), CursorImage::White);
}

} // namespace
} // namespace oslayer::ui
