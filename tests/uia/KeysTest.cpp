// Key tables, key-message translation and accelerator labels.
#include "UiaTestSupport.h"
#include "uia/Events.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

namespace uia {
namespace {

using test::HeadlessFixture;

std::uint32_t lp(int scan, bool extended = false, bool repeat = false)
{
    return static_cast<std::uint32_t>(scan) << 16 | (extended ? 1u << 24 : 0u) | (repeat ? 1u << 30 : 0u);
}

// A key as the user knows it: its accelerator label, the PC scan code it
// sends (set 1, which the Linux input codes follow for these keys) and its
// Windows virtual-key code. Keypad keys carry their scan code plus 128; the
// navigation block shares the keypad's codes and differs by the extended bit.
struct Row {
    std::string label;
    int scan, vk;
};

constexpr int kKeypad = 128;

std::vector<Row> knownKeys()
{
    std::vector<Row> rows = {
        {"Esc", KEY_ESC, 0x1B},
        {"~", KEY_GRAVE, 0xC0},
        {"-", KEY_MINUS, 0xBD},
        {"=", KEY_EQUAL, 0xBB},
        {"BkSp", KEY_BACKSPACE, 0x08},
        {"Tab", KEY_TAB, 0x09},
        {"[", KEY_LEFTBRACE, 0xDB},
        {"]", KEY_RIGHTBRACE, 0xDD},
        {";", KEY_SEMICOLON, 0xBA},
        {"'", KEY_APOSTROPHE, 0xDE},
        {"\\", KEY_BACKSLASH, 0xDC},
        {"Enter", KEY_ENTER, 0x0D},
        {",", KEY_COMMA, 0xBC},
        {".", KEY_DOT, 0xBE},
        {"/", KEY_SLASH, 0xBF},
        {"Space", KEY_SPACE, 0x20},
        {"Ins", KEY_KP0, 0x2D},
        {"Del", KEY_KPDOT, 0x2E},
        {"Home", KEY_KP7, 0x24},
        {"End", KEY_KP1, 0x23},
        {"PgUp", KEY_KP9, 0x21},
        {"PgDn", KEY_KP3, 0x22},
        {"Up", KEY_KP8, 0x26},
        {"Down", KEY_KP2, 0x28},
        {"Left", KEY_KP4, 0x25},
        {"Right", KEY_KP6, 0x27},
        {"NumLock", kKeypad + KEY_NUMLOCK, 0x90},
        {"Num/", kKeypad + KEY_SLASH, 0x6F},
        {"Num*", kKeypad + KEY_KPASTERISK, 0x6A},
        {"Num-", kKeypad + KEY_KPMINUS, 0x6D},
        {"Num+", kKeypad + KEY_KPPLUS, 0x6B},
        {"F11", KEY_F11, 0x7A},
        {"F12", KEY_F12, 0x7B},
        {"0", KEY_0, '0'},
    };
    for (int d = 1; d <= 9; ++d)
        rows.push_back({std::to_string(d), KEY_1 + d - 1, '0' + d});
    const int letters[26]
        = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M, KEY_N,
            KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i)
        rows.push_back({std::string(1, char('A' + i)), letters[i], 'A' + i});
    const int pad[10]
        = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    for (int n = 0; n < 10; ++n)
        rows.push_back({"Num" + std::to_string(n), kKeypad + pad[n], 0x60 + n});
    for (int f = 1; f <= 10; ++f)
        rows.push_back({"F" + std::to_string(f), KEY_F1 + f - 1, 0x70 + f - 1});
    return rows;
}

/// The key whose accelerator label (for a key without one, whose name) is
/// `label`; -1 when there is none.
int keyLabelled(const std::string& label)
{
    for (int k = 1; k < 256; ++k) {
        std::string text;
        if (Keys::appendLabel(text, static_cast<std::uint32_t>(k)) && text == "\t" + label)
            return k;
    }
    for (int k = 1; k < 256; ++k)
        if (label == Keys::name(static_cast<std::uint32_t>(k)))
            return k;
    return -1;
}

TEST(KeyTables, EveryKeyTranslatesBothWays)
{
    Keys::initTables();
    Keys::initNames();
    const std::vector<Row> rows = knownKeys();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const int key = keyLabelled(r.label);
        ASSERT_GT(key, 0);
        EXPECT_EQ(Keys::keyToVk(key), r.vk);
        EXPECT_EQ(Keys::keyToScan(key), r.scan);
        EXPECT_EQ(Keys::vkToKey(r.vk), key);
        EXPECT_EQ(Keys::scanToKey(r.scan), key);
        // The message as the keyboard sends it: keypad keys carry their scan
        // code less 128, navigation keys the extended bit.
        const bool keypadVk = r.vk >= 0x60 && r.vk <= 0x6F;
        const bool nav = (r.vk >= 0x21 && r.vk <= 0x28) || r.vk == 0x2D || r.vk == 0x2E;
        const int scan = keypadVk ? r.scan - kKeypad : r.scan;
        std::int32_t pos = 0;
        const auto code = translateKeyMessage(r.vk, lp(scan & 0xFF, nav), &pos, 0);
        EXPECT_EQ(code, key | (keypadVk ? KeyKeypad : 0u));
        EXPECT_EQ(pos, key);
    }
    // No key has a row beyond these.
    int withRow = 0;
    for (int k = -1; k <= 256; ++k)
        withRow += Keys::keyToVk(k) != -1 ? 1 : 0;
    EXPECT_EQ(withRow, static_cast<int>(rows.size()));
    EXPECT_EQ(Keys::keyToVk(keyLabelled("CapsLock")), -1);
    EXPECT_EQ(Keys::vkToKey(256), -1);
    Keys::clearNames();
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
