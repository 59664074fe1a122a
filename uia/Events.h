#pragma once
// Event targets, event codes and records, key codes and their tables.
//
// Every object of the windowing layer and of the GUI library that reacts to
// input is an EventTarget: it receives an integer code with a pointer to a
// small record and answers whether it handled it. Query events carry a bool
// that starts true; a receiver that refuses sets it false and returns true.
//
// Key codes: the low 16 bits name the key (the program's own numbering), the
// higher bits are flags (keypad, Windows key, Shift, Ctrl, Alt). Keys are
// translated from virtual key numbers and PC scan codes, which the window
// system backends produce from X key codes.
//
// Threads: user-interface thread; the key tables are built once by uiaInit and
// only read afterwards.

#include <cstdint>
#include <string>

namespace uia {

class Menu;
class UIObject;
struct TimerEntry;

/// Event codes of the windowing layer.
enum EventCode : int {
    EvTimer = 2,
    EvMouseButton = 1000,
    EvMouseMove = 1001,
    EvMouseWheel = 1002,
    EvKeyDown = 1100,
    EvKeyUp = 1101,
    EvChar = 1102,
    EvCommand = 1200,
    EvMenuItemUpdate = 1201,
    EvMenuUpdate = 1202,
    EvDragOver = 1300,
    EvDrop = 1301,
    EvDropData = 1302,
    EvDragLeft = 1303,
    EvDragFinished = 1304,
    EvAppActivated = 10000,
    EvAppDeactivated = 10001,
    EvMayQuit = 10002,
    EvCreated = 1000000,
    EvDestroyed = 1000001,
    EvPaint = 1000002,
    EvResized = 1000003,
    EvRaised = 1000004,
    EvActivated = 1000005,
    EvDeactivated = 1000006,
    EvCaptureLost = 1000007,
    EvFocusLost = 1000008,
    EvMayClose = 1000009,
    EvMayCancel = 1000010,
};

/// The quit command (inside event 1200).
constexpr int kQuitCommand = 30002;

/// Key code flags.
enum KeyFlag : std::uint32_t {
    KeyKeypad = 0x00800000u,
    KeyWindows = 0x01000000u,
    KeyShift = 0x10000000u,
    KeyCtrl = 0x20000000u,
    KeyAlt = 0x40000000u,
};

class EventTarget {
public:
    virtual ~EventTarget() = default;
    /// The entry used by senders; the base calls doEvent.
    virtual bool handleEvent(int code, void* data) { return doEvent(code, data); }
    /// The overridable handler; the base handles nothing.
    virtual bool doEvent(int code, void* data);
};

struct MouseEvent {
    std::int32_t x = 0, y = 0;
    std::int32_t modifiers = 0;
    std::int32_t button = 0; ///< 1000: 1 left, 2 right, 4 middle; 1002: the wheel delta
    std::int32_t action = 0; ///< 1000: 1 down, 2 up, 3 double-click
    std::int32_t delta() const { return button; }
};

struct KeyEvent {
    std::int32_t keyCode = 0;
    std::int32_t positionKey = -1;
    bool firstPress = false;
};

struct CharEvent {
    std::uint8_t character = 0;
};

struct CommandEvent {
    std::int32_t commandId = 0;
};

struct MenuItemUpdate {
    std::int32_t commandId = -1;
    Menu* menu = nullptr;
    void setChecked(bool checked);
};

struct TimerEvent {
    TimerEntry* entry = nullptr;
    std::int32_t interval = 0;
};

struct QueryEvent {
    bool allowed = true;
};

/// The current modifier flags (Shift, Ctrl, Alt; the Windows flag only with one of them).
std::uint32_t modifierState();
/// The modifier flags of the window system's modifier bits (oslayer::ui::WsModifier).
std::uint32_t modifierFlagsOf(unsigned systemModifiers);
/// Buttons held now: 1 left | 2 right | 4 middle.
std::uint32_t mouseButtonState();
/// One wheel notch.
constexpr int mouseWheelStep()
{
    return 120;
}

/// Key code of a key message, or -1 when the virtual key has no key. lParam
/// holds the scan code in bits 16..23, the extended-key bit 24 and the
/// previous-state bit 30. *positionKey receives the key of the physical position.
std::int32_t translateKeyMessage(int vk, std::uint32_t lParam, std::int32_t* positionKey);
/// As translateKeyMessage with explicit modifier flags (tests and backends that carry their own).
std::int32_t translateKeyMessage(
    int vk, std::uint32_t lParam, std::int32_t* positionKey, std::uint32_t modifiers);

class Keys {
public:
    static constexpr int kKeyCount = 173;
    /// Builds the four translation tables (once per process).
    static void initTables();
    /// Registers the key names; clearNames drops them.
    static void initNames();
    static void clearNames();
    static bool namesReady();
    /// The registered name of a key or flag value, "" when none.
    static const char* name(std::uint32_t keyOrFlag);

    static int keyToVk(int key);
    static int keyToScan(int key);
    static int vkToKey(int vk);
    static int scanToKey(int scan);

    /// Appends a tab and the accelerator label of a key code (0: nothing,
    /// true). False for a code that cannot be labelled (nothing appended).
    static bool appendLabel(std::string& out, std::uint32_t keyCode);
};

} // namespace uia
