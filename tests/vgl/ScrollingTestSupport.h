/*
 * Drives scrolling controls without a real window: the fixture builds a 600 x 400 form on the
 * program's skin, and its helpers turn test calls into the event structures a window would send.
 * Mouse, wheel and timer events enter through the form, which routes them, while key and character
 * events go straight to the control given, so focus routing is bypassed. A MessageLog attached to
 * a control collects what it sends in reply.
 */
#pragma once
// A form on the program's skin set for the scrolling controls, a listener that
// records messages, and event helpers.
#include "ProgramSkin.h"
#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/LevelMonitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace vgltest {

/// Every message a control sends, with a copy made by `capture` when given.
struct MessageLog : vgl::ControlListener {
    struct Entry {
        int id;
        int message;
        int a; // first field after the source event (row, x ...)
        int b;
        int sourceCode;
    };
    std::vector<Entry> entries;
    // The data pointer's type depends on the message, so the test that knows it supplies the cast.
    // Fields must be copied out here, since the log keeps no pointer. Without a decoder the last
    // three fields stay 0.
    std::function<Entry(int, int, void*)> decode;
    bool handle(int controlId, int message, void* data) override
    {
        if (decode)
            entries.push_back(decode(controlId, message, data));
        else
            entries.push_back(Entry{controlId, message, 0, 0, 0});
        return false;
    }
    std::vector<int> messages() const
    {
        std::vector<int> out;
        for (const auto& e : entries)
            out.push_back(e.message);
        return out;
    }
    void clear() { entries.clear(); }
};

constexpr std::int32_t kShift = 0x10000000;
constexpr std::int32_t kCtrl = 0x20000000;

class ScrollingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(1000, 1000));
        form.setSkinResources(&skin);
        form.setSize({600, 400});
        form.loadBackground();
    }
    // The form's controls go first, while the registry is still filled and the skin is still open.
    void TearDown() override
    {
        form.clear();
        vgl::clearControlRegistry();
    }

    bool mouse(int action, int x, int y, std::int32_t modifiers = 0, int button = 1)
    {
        uia::MouseEvent e{x, y, modifiers, button, action};
        return form.handleEvent(uia::EvMouseButton, &e);
    }
    bool press(int x, int y, std::int32_t modifiers = 0) { return mouse(1, x, y, modifiers); }
    bool release(int x, int y, std::int32_t modifiers = 0) { return mouse(2, x, y, modifiers); }
    bool doubleClick(int x, int y, std::int32_t modifiers = 0) { return mouse(3, x, y, modifiers); }
    bool move(int x, int y, std::int32_t modifiers = 0)
    {
        uia::MouseEvent e{x, y, modifiers, 0, 0};
        return form.handleEvent(uia::EvMouseMove, &e);
    }
    bool wheel(int x, int y, int delta, std::int32_t modifiers = 0)
    {
        // The wheel delta travels in the place that holds the button number in a press, and the
        // action stays 0.
        uia::MouseEvent e{x, y, modifiers, delta, 0};
        return form.handleEvent(uia::EvMouseWheel, &e);
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            form.handleEvent(uia::EvTimer, nullptr);
    }
    bool key(vgl::Control& c, int keyCode, bool firstPress = true)
    {
        uia::KeyEvent e{keyCode, -1, firstPress};
        return c.handleEvent(uia::EvKeyDown, &e);
    }
    bool typeChar(vgl::Control& c, std::uint8_t ch)
    {
        uia::CharEvent e{ch};
        return c.handleEvent(uia::EvChar, &e);
    }
    void type(vgl::Control& c, const char* text)
    {
        // The cast keeps characters above 127 positive where char is signed.
        for (const char* p = text; *p != 0; ++p)
            typeChar(c, static_cast<std::uint8_t>(*p));
    }

    // Declared before the form, so it is destroyed after it; the form keeps a pointer to this
    // skin.
    ProgramSkin skin;
    vgl::Form form;
};

} // namespace vgltest
