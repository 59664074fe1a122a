// Key tables, key-message translation and accelerator labels.
#include "UiaTestSupport.h"
#include "uia/Events.h"

#include <gtest/gtest.h>

#include <string>

namespace uia {
namespace {

using test::HeadlessFixture;

std::uint32_t lp(int scan, bool extended = false, bool repeat = false)
{
    return static_cast<std::uint32_t>(scan) << 16 | (extended ? 1u << 24 : 0u) | (repeat ? 1u << 30 : 0u);
}

struct Row {
    int key, vk, scan;
};

// Every named row, then the rule-built ranges.
std::vector<Row> allRows()
{
    std::vector<Row> rows = {
        {1, 27, 1},
        {2, 192, 41},
        {3, 189, 12},
        {4, 187, 13},
        {5, 8, 14},
        {6, 9, 15},
        {7, 219, 26},
        {8, 221, 27},
        {10, 186, 39},
        {11, 222, 40},
        {12, 220, 43},
        {13, 13, 28},
        {15, 188, 51},
        {16, 190, 52},
        {17, 191, 53},
        {19, 32, 57},
        {20, 45, 82},
        {21, 46, 83},
        {22, 36, 71},
        {23, 35, 79},
        {24, 33, 73},
        {25, 34, 81},
        {128, 144, 197},
        {129, 38, 72},
        {130, 40, 80},
        {131, 37, 75},
        {132, 39, 77},
        {154, 111, 181},
        {155, 106, 183},
        {156, 109, 202},
        {157, 107, 206},
    };
    rows.push_back({'0', '0', 11});
    for (int d = 1; d <= 9; ++d)
        rows.push_back({'0' + d, '0' + d, 1 + d});
    const char* qwerty = "QWERTYUIOP";
    for (int i = 0; i < 10; ++i)
        rows.push_back({qwerty[i], qwerty[i], 16 + i});
    const char* home = "ASDFGHJKL";
    for (int i = 0; i < 9; ++i)
        rows.push_back({home[i], home[i], 30 + i});
    const char* bottom = "ZXCVBNM";
    for (int i = 0; i < 7; ++i)
        rows.push_back({bottom[i], bottom[i], 44 + i});
    const int pad[10] = {210, 207, 208, 209, 203, 204, 205, 199, 200, 201};
    for (int i = 0; i < 10; ++i)
        rows.push_back({144 + i, 96 + i, pad[i]});
    for (int i = 0; i < 10; ++i)
        rows.push_back({161 + i, 112 + i, 59 + i});
    rows.push_back({171, 122, 87});
    rows.push_back({172, 123, 88});
    return rows;
}

TEST(KeyTables, EveryRowTranslatesBothWays)
{
    Keys::initTables();
    for (const Row& r : allRows()) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(Keys::keyToVk(r.key), r.vk);
        EXPECT_EQ(Keys::keyToScan(r.key), r.scan);
        EXPECT_EQ(Keys::vkToKey(r.vk), r.key);
        EXPECT_EQ(Keys::scanToKey(r.scan), r.key);
        // The message as the keyboard sends it: keypad keys carry their scan
        // code less 128, navigation keys the extended bit.
        const bool keypadVk = r.vk >= 96 && r.vk <= 111;
        const bool nav = (r.vk >= 33 && r.vk <= 40) || r.vk == 45 || r.vk == 46;
        const int scan = keypadVk ? r.scan - 128 : r.scan;
        std::int32_t pos = 0;
        const auto code = translateKeyMessage(r.vk, lp(scan & 0xFF, nav), &pos, 0);
        EXPECT_EQ(code, r.key | (keypadVk ? KeyKeypad : 0u));
        EXPECT_EQ(pos, r.key);
    }
    EXPECT_EQ(Keys::keyToVk(9), -1);
    EXPECT_EQ(Keys::keyToVk(14), -1);
    EXPECT_EQ(Keys::keyToVk(18), -1);
    EXPECT_EQ(Keys::keyToVk(173), -1);
    EXPECT_EQ(Keys::vkToKey(256), -1);
}

TEST(KeyTables, EdgeCasesOfTranslation)
{
    Keys::initTables();
    std::int32_t pos = 0;
    // Keypad Enter: extended VK_RETURN; scan 28 + 128 names no key.
    EXPECT_EQ(translateKeyMessage(13, lp(28, true), &pos, 0), static_cast<std::int32_t>(13 | KeyKeypad));
    EXPECT_EQ(pos, -1);
    // Del on the navigation block and on the keypad with NumLock off.
    EXPECT_EQ(translateKeyMessage(46, lp(83, true), &pos, 0), 21);
    EXPECT_EQ(pos, 21);
    EXPECT_EQ(translateKeyMessage(46, lp(83, false), &pos, 0), static_cast<std::int32_t>(21 | KeyKeypad));
    EXPECT_EQ(pos, -1);
    // Keypad 7 with NumLock on.
    EXPECT_EQ(translateKeyMessage(103, lp(71), &pos, 0), static_cast<std::int32_t>(151 | KeyKeypad));
    EXPECT_EQ(pos, 151);
    // Print Screen has no key.
    EXPECT_EQ(translateKeyMessage(44, lp(55, true), &pos, KeyCtrl), -1);
}

class ModifierTest : public HeadlessFixture { };

TEST_F(ModifierTest, WindowsFlagOnlyWithAnotherModifier)
{
    std::int32_t pos = 0;
    ws->setModifiers(oslayer::ui::WsSuper);
    EXPECT_EQ(modifierState(), 0u);
    EXPECT_EQ(translateKeyMessage(65, lp(30), &pos), 65);
    ws->setModifiers(oslayer::ui::WsSuper | oslayer::ui::WsCtrl);
    EXPECT_EQ(translateKeyMessage(65, lp(30), &pos), static_cast<std::int32_t>(65 | KeyCtrl | KeyWindows));
    EXPECT_EQ(pos, 65);
    ws->setModifiers(oslayer::ui::WsShift | oslayer::ui::WsAlt);
    EXPECT_EQ(modifierState(), KeyShift | KeyAlt);
}

TEST(KeyLabels, AppendLabelCases)
{
    Keys::initTables();
    Keys::initNames();
    struct Case {
        std::uint32_t code;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {0, true, ""},
        {144 | KeyKeypad, false, ""},
        {144, true, "\tNum0"},
        {83 | KeyCtrl | KeyShift, true, "\tCtrl+Shift+S"},
        {164 | KeyAlt, true, "\tAlt+F4"},
        {172 | KeyCtrl | KeyAlt | KeyShift, true, "\tCtrl+Alt+Shift+F12"},
        {9, false, ""},
        {2, true, "\t~"},
        {12, true, "\t\\"},
        {154, true, "\tNum/"},
        {157 | KeyCtrl, true, "\tCtrl+Num+"},
        {1, true, "\tEsc"},
        {25, true, "\tPgDn"},
        {132, true, "\tRight"},
        {'7', true, "\t7"},
        {0x10000000, false, ""}, // flags without a key
        {65 | KeyWindows | KeyCtrl, false, ""},
        {65 | 0x80000000u, false, ""},
        {200, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::string text = "Open";
        EXPECT_EQ(Keys::appendLabel(text, c.code), c.ok);
        EXPECT_EQ(text, std::string("Open") + c.text);
    }
    Keys::clearNames();
    EXPECT_STREQ(Keys::name(1), "");
}

} // namespace
} // namespace uia
