/*
 * Translates between the layer's own key codes, virtual keys and scan codes, and builds shortcut
 * labels. initTables() fills four lookup arrays once for the life of the process, while
 * initNames() and clearNames() fill and empty the name map around each start and exit.
 * translateKeyMessage() turns a key message into a key code with keypad and modifier flags.
 * appendLabel() goes from a key code to text and needs the names loaded.
 */
#include "uia/Events.h"

#include "oslayer/ui/WindowSystem.h"
#include "uia/Menu.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>

namespace uia {
namespace {

struct Tables {
    std::array<int, Keys::kKeyCount> keyToVk;
    std::array<int, Keys::kKeyCount> keyToScan;
    std::array<int, 256> vkToKey;
    std::array<int, 256> scanToKey;
};

// Every entry starts at -1, which means no mapping, so lookups made before initTables() return -1.
Tables& tables()
{
    static Tables t = [] {
        Tables x;
        x.keyToVk.fill(-1);
        x.keyToScan.fill(-1);
        x.vkToKey.fill(-1);
        x.scanToKey.fill(-1);
        return x;
    }();
    return t;
}

// Does no range check: key has to be below kKeyCount, vk and scan below 256. A negative scan
// leaves both scan arrays alone. If two rows shared a vk, the later one would win in vkToKey.
void setRow(int key, int vk, int scan)
{
    Tables& t = tables();
    t.keyToVk[static_cast<std::size_t>(key)] = vk;
    t.vkToKey[static_cast<std::size_t>(vk)] = key;
    if (scan >= 0) {
        t.keyToScan[static_cast<std::size_t>(key)] = scan;
        t.scanToKey[static_cast<std::size_t>(scan)] = key;
    }
}

// Key codes and modifier flags share this map, so name() accepts either. The values are string
// literals and stay valid after clearNames().
std::map<std::uint32_t, const char*>& names()
{
    static std::map<std::uint32_t, const char*> n;
    return n;
}
bool g_namesReady = false;

constexpr std::size_t kModifierBudget = 94;

} // namespace

bool EventTarget::doEvent(int, void*)
{
    return false;
}

void Keys::initTables()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Columns are key code, virtual key and scan code. The keypad signs 154 to 157 carry the
        // plain scan code plus 128, for example 181 is 53 + 128; translateKeyMessage() adds the
        // same 128.
        static const int rows[][3] = {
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
        for (auto& r : rows)
            setRow(r[0], r[1], r[2]);
        setRow('0', '0', 11);
        for (int d = 1; d <= 9; ++d)
            setRow('0' + d, '0' + d, 1 + d);
        static const int letterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16,
            19, 31, 20, 22, 47, 17, 45, 21, 44};
        for (int i = 0; i < 26; ++i)
            setRow('A' + i, 'A' + i, letterScan[i]);
        static const int padScan[10] = {210, 207, 208, 209, 203, 204, 205, 199, 200, 201};
        for (int i = 0; i < 10; ++i)
            setRow(144 + i, 96 + i, padScan[i]);
        for (int i = 0; i < 10; ++i)
            setRow(161 + i, 112 + i, 59 + i);
        // F11 and F12 need their own rows because they do not continue the scan run 59 to 68 of F1
        // to F10.
        setRow(171, 122, 87);
        setRow(172, 123, 88);
    });
}

void Keys::initNames()
{
    auto& n = names();
    static const std::pair<std::uint32_t, const char*> entries[] = {
        {1, "Esc"},
        {5, "BkSp"},
        {6, "Tab"},
        {9, "CapsLock"},
        {13, "Enter"},
        {14, "Shift"},
        {18, "Ctrl"},
        {19, "Space"},
        {20, "Ins"},
        {21, "Del"},
        {22, "Home"},
        {23, "End"},
        {24, "PgUp"},
        {25, "PgDn"},
        {128, "NumLock"},
        {129, "Up"},
        {130, "Down"},
        {131, "Left"},
        {132, "Right"},
        {KeyKeypad, "Num"},
        {KeyShift, "Shift"},
        {KeyCtrl, "Ctrl"},
        {KeyAlt, "Alt"},
    };
    for (auto& e : entries)
        n[e.first] = e.second;
    g_namesReady = true;
}

void Keys::clearNames()
{
    names().clear();
    g_namesReady = false;
}

bool Keys::namesReady()
{
    return g_namesReady;
}

// Returns an empty string, not null, for an unknown code, which lets appendLabel() pass the result
// straight to %s.
const char* Keys::name(std::uint32_t keyOrFlag)
{
    auto& n = names();
    auto it = n.find(keyOrFlag);
    return it == n.end() ? "" : it->second;
}

int Keys::keyToVk(int key)
{
    return key >= 0 && key < kKeyCount ? tables().keyToVk[static_cast<std::size_t>(key)] : -1;
}
int Keys::keyToScan(int key)
{
    return key >= 0 && key < kKeyCount ? tables().keyToScan[static_cast<std::size_t>(key)] : -1;
}
int Keys::vkToKey(int vk)
{
    return vk >= 0 && vk < 256 ? tables().vkToKey[static_cast<std::size_t>(vk)] : -1;
}
int Keys::scanToKey(int scan)
{
    return scan >= 0 && scan < 256 ? tables().scanToKey[static_cast<std::size_t>(scan)] : -1;
}

// Appends a tab and then, for example, Ctrl+S for KeyCtrl | 83, with modifiers in the fixed order
// Ctrl, Alt, Shift. out is written only at the end, so a false result leaves it unchanged. Code 0
// adds nothing and counts as success.
bool Keys::appendLabel(std::string& out, std::uint32_t keyCode)
{
    if (keyCode == 0)
        return true;
    // The key sits in the low 16 bits and must not be 0; above them only bits 28 to 30 may be set.
    if ((keyCode & 0xFFFFu) == 0 || (keyCode & 0x8FFF0000u) != 0)
        return false;
    std::string label = "\t";
    if (keyCode & KeyCtrl)
        label += std::string(name(KeyCtrl)) + "+";
    if (keyCode & KeyAlt)
        label += std::string(name(KeyAlt)) + "+";
    if (keyCode & KeyShift)
        label += std::string(name(KeyShift)) + "+";

    const int key = static_cast<int>(keyCode & 0xFFFFu);
    char part[110] = {};
    // These ranges are offset to the printed number: 163 gives F3, 51 gives 3, 147 gives Num3.
    if (key >= 161 && key <= 172) {
        std::snprintf(part, sizeof part, "F%d", key - 160);
    } else if (key >= 48 && key <= 57) {
        std::snprintf(part, sizeof part, "%d", key - 48);
    } else if (key >= 65 && key <= 90) {
        std::snprintf(part, sizeof part, "%c", key);
    } else if (key >= 144 && key <= 153) {
        std::snprintf(part, sizeof part, "%s%d", name(KeyKeypad), key - 144);
    } else if (key == 1 || key == 5 || key == 6 || key == 13 || (key >= 19 && key <= 25)
        || (key >= 129 && key <= 132)) {
        std::snprintf(part, sizeof part, "%s", name(static_cast<std::uint32_t>(key)));
    } else {
        const char* sign = nullptr;
        switch (key) {
        case 2:
            sign = "~";
            break;
        case 3:
            sign = "-";
            break;
        case 4:
            sign = "=";
            break;
        case 7:
            sign = "[";
            break;
        case 8:
            sign = "]";
            break;
        case 10:
            sign = ";";
            break;
        case 11:
            sign = "'";
            break;
        case 12:
            sign = "\\";
            break;
        case 15:
            sign = ",";
            break;
        case 16:
            sign = ".";
            break;
        case 17:
            sign = "/";
            break;
        case 154:
            sign = "/";
            break;
        case 155:
            sign = "*";
            break;
        case 156:
            sign = "-";
            break;
        case 157:
            sign = "+";
            break;
        default:
            // Keys such as 9 and 128 have names but no label here, so they are refused.
            return false;
        }
        if (key >= 154)
            std::snprintf(part, sizeof part, "%s%s", name(KeyKeypad), sign);
        else
            std::snprintf(part, sizeof part, "%s", sign);
    }
    label += part;
    // The limit includes the leading tab but not what out already holds.
    if (label.size() > kModifierBudget)
        label.resize(kModifierBudget);
    out += label;
    return true;
}

std::int32_t translateKeyMessage(
    int vk, std::uint32_t lParam, std::int32_t* positionKey, std::uint32_t modifiers)
{
    const int key = Keys::vkToKey(vk);
    const bool extended = (lParam >> 24) & 1u;
    std::uint32_t keypad = 0;
    // Enter counts as keypad when extended, but the navigation keys when not extended. Virtual
    // keys 96 to 111 count either way.
    if ((vk == 13 && extended) || (((vk >= 33 && vk <= 40) || vk == 45 || vk == 46) && !extended)
        || (vk >= 96 && vk <= 111))
        keypad = KeyKeypad;
    // Up sent by the keypad (vk 38, scan 72, not extended) gives 72 + 128 = 200, so positionKey
    // becomes 152 while the key is 129 with KeyKeypad. For sums above 255 scanToKey() returns -1.
    int scan = static_cast<int>((lParam >> 16) & 0xFFu) + (keypad ? 128 : 0);
    if (positionKey)
        *positionKey = Keys::scanToKey(scan);
    if (key < 0)
        return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(key) | keypad | modifiers);
}

std::int32_t translateKeyMessage(int vk, std::uint32_t lParam, std::int32_t* positionKey)
{
    return translateKeyMessage(vk, lParam, positionKey, modifierState());
}

std::uint32_t modifierState()
{
    return modifierFlagsOf(oslayer::ui::windowSystem().modifierState());
}

std::uint32_t modifierFlagsOf(unsigned m)
{
    std::uint32_t flags = 0;
    if (m & oslayer::ui::WsShift)
        flags |= KeyShift;
    if (m & oslayer::ui::WsCtrl)
        flags |= KeyCtrl;
    if (m & oslayer::ui::WsAlt)
        flags |= KeyAlt;
    // The Windows key is reported only together with Shift, Ctrl or Alt; held alone it gives 0.
    if (flags && (m & oslayer::ui::WsSuper))
        flags |= KeyWindows;
    return flags;
}

// Value 1 is left, 2 right and 4 middle, added together when several are held. DragDrop::move()
// takes 0 to mean the drag button is up.
std::uint32_t mouseButtonState()
{
    const unsigned m = oslayer::ui::windowSystem().modifierState();
    return ((m & oslayer::ui::WsLeftButton) ? 1u : 0u) | ((m & oslayer::ui::WsRightButton) ? 2u : 0u)
        | ((m & oslayer::ui::WsMiddleButton) ? 4u : 0u);
}

void MenuItemUpdate::setChecked(bool checked)
{
    if (menu)
        menu->checkCommand(commandId, checked);
}

} // namespace uia
