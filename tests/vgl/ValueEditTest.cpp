// ValueEdit: the formatter, note names and channels, dragging, keys, typing
// and committing, records.
#include "vgl/ValueEdit.h"
#include "VglTestSupport.h"
#include "vgl/LevelMonitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace vgltest;

namespace {

// Checks a numeric edit field, from the formatting of its text to drags, typing, value keys and
// stored records. Recorder keeps one Seen entry for each value change, so a test can tell which
// input caused it and whether it was final. The fixture sends mouse events through the form, so
// that mouse capture takes part, while keys and characters go straight to the control. Typing
// follows an order: a double-click opens the edit, characters change the text, and a closing key
// commits it or restores the old one.
struct Seen {
    int code;
    float value;
    int final;
};

struct Recorder : vgl::ControlListener {
    std::vector<Seen> seen;
    bool handle(int, int message, void* data) override
    {
        // The data pointer is cast only after the message number has matched, since its type
        // depends on the message. The fields are copied, so the entries outlive the call.
        if (message == vgl::MsgValueChanged) {
            const auto* m = static_cast<const vgl::ValueEditMessage*>(data);
            seen.push_back({m->source.code, m->value, m->final});
        }
        return false;
    }
};

class ValueEditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        form.loadBackground();
        edit = new vgl::ValueEdit;
        edit->setId(1);
        edit->setBounds({0, 0, 60, 20});
        form.addControl(edit);
        edit->addListener(&recorder);
    }
    // As used here, action 1 presses, 2 releases and 3 double-clicks; moves leave it at 0.
    void mouse(int code, int x, int y, int action = 0, int button = 1, int modifiers = 0)
    {
        uia::MouseEvent e{x, y, modifiers, button, action};
        form.handleEvent(code, &e);
    }
    bool key(int keyCode)
    {
        uia::KeyEvent k{keyCode, -1, true};
        return edit->handleEvent(uia::EvKeyDown, &k);
    }
    void type(const std::string& text)
    {
        for (char c : text) {
            // The cast to an unsigned byte keeps characters above 127 from becoming negative
            // codes.
            uia::CharEvent ch{static_cast<std::uint8_t>(c)};
            edit->handleEvent(uia::EvChar, &ch);
        }
    }
    /// Double-click (selects everything), the text typed over it, then `endKey`.
    void enter(const std::string& text, int endKey = 13)
    {
        mouse(uia::EvMouseButton, 5, 5, 3);
        type(text);
        key(endKey);
    }

    vgl::Form form;
    vgl::ValueEdit* edit = nullptr;
    Recorder recorder;
};

} // namespace

TEST(ValueEditFormat, OneFloatConversionAndEverythingElseLiteral)
{
    // Only the first float conversion takes the value: "%g and %f" prints 0.5 once and leaves the
    // rest as it stands. %s, %n and %d stay literal, so a format cannot ask for an argument that
    // was not passed. -3.25 is exact in binary and rounds to the even digit, which gives -3.2.
    struct Case {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"%3.0f", 0.4, "  0"},
        {"%3.0f %", 42.0, " 42 %"},
        {"%3.2f", 120.0, "120.00"},
        {"%.1f db", -3.25, "-3.2 db"},
        {"%.fHz", 440.4, "440Hz"},
        {"%+.1f ct", 5.0, "+5.0 ct"},
        {"%s", 1.0, "%s"},
        {"%n%d", 1.0, "%n%d"},
        {"%5.1f%%", 12.34, " 12.3%"},
        {"%e", 1234.5, "1.234500e+03"},
        {"%g and %f", 0.5, "0.5 and %f"},
        {"%-6.1f|", 1.5, "1.5   |"},
        {"%lf", 2.0, "2.000000"},
        {"no conversion", 3.0, "no conversion"},
        {"%", 3.0, "%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vgl::formatNumber(c.format, c.value), c.text) << c.format;
    // Nothing grows beyond the limit, whatever the width or the literal text asks for.
    EXPECT_EQ(vgl::formatNumber("%999999.3f", 1.0).size(), vgl::kMaxValueText);
    EXPECT_EQ(vgl::formatNumber(std::string(400, 'x'), 1.0).size(), vgl::kMaxValueText);
    // 1e300 has 301 digits before the point; with the point and 99 decimals that makes 401
    // characters. The limit is at most 400, as the check above shows, so this text is cut too.
    EXPECT_LE(vgl::formatNumber("%.99f", 1e300).size(), vgl::kMaxValueText);
}

TEST(ValueEditFormat, NoteNames)
{
    // An octave has 12 notes and note 0 lies in octave -2. For 69 = 5 * 12 + 9 the octave is 5 - 2
    // = 3 and the name is the one 9 semitones above C, so A3.
    EXPECT_STREQ(vgl::noteName(0), "C-2");
    EXPECT_STREQ(vgl::noteName(12), "C-1");
    EXPECT_STREQ(vgl::noteName(24), "C0");
    EXPECT_STREQ(vgl::noteName(60), "C3");
    EXPECT_STREQ(vgl::noteName(69), "A3");
    EXPECT_STREQ(vgl::noteName(127), "G8");
}

TEST_F(ValueEditTest, NotesAreTypedByNameOrNumber)
{
    edit->setType(vgl::ValueEdit::Note);
    edit->setValue(60.0f);
    EXPECT_EQ(edit->text(), "C3");
    // Case does not matter: c#3 is (3 + 2) * 12 + 1 = 61.
    enter("c#3");
    EXPECT_EQ(edit->value(), 61.0f);
    EXPECT_EQ(edit->text(), "C#3");
    enter("62");
    EXPECT_EQ(edit->value(), 62.0f);
    // One message for each of the two entries; setValue() sent none.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].code, uia::EvKeyDown);
    EXPECT_EQ(recorder.seen[0].final, 1);

    edit->setValue(60.0f);
    // This reads neither as a note nor as a number, so Enter closes the edit and the old value and
    // text come back.
    enter("H2");
    EXPECT_EQ(edit->text(), "C3");
    EXPECT_EQ(edit->value(), 60.0f);
    EXPECT_EQ(recorder.seen.size(), 2u); // nothing sent
    EXPECT_EQ(edit->editState(), vgl::ValueEdit::Idle);
}

TEST_F(ValueEditTest, ChannelsAndHiddenZero)
{
    edit->setType(vgl::ValueEdit::Channel);
    edit->setValue(0.0f);
    EXPECT_EQ(edit->text(), "omni");
    edit->setValue(16.0f);
    EXPECT_EQ(edit->text(), "16");
    enter("oMnI");
    EXPECT_EQ(edit->value(), 0.0f);
    edit->setMaximum(50.0f); // ignored for channels
    EXPECT_EQ(edit->maximum(), 16.0f);

    edit->setType(vgl::ValueEdit::Number);
    edit->setHideZero(true);
    // Hiding goes by the value and not by its rounded text: 0.4 still shows a 0, while exactly 0
    // gives an empty text.
    edit->setValue(0.4f);
    EXPECT_EQ(edit->text(), "  0");
    edit->setValue(0.0f);
    EXPECT_EQ(edit->text(), "");
}

TEST_F(ValueEditTest, LinearDragWithFineStepAndReanchoring)
{
    edit->setMinimum(-100.0f);
    edit->setMaximum(100.0f);
    edit->setValue(0.0f);
    mouse(uia::EvMouseButton, 5, 10, 1);
    EXPECT_EQ(edit->editState(), vgl::ValueEdit::Dragging);
    // 10 pixels up add 2.0, which is 0.2 a pixel.
    mouse(uia::EvMouseMove, 5, 0);
    EXPECT_NEAR(edit->value(), 2.0f, 1e-5f);
    // Pressing Shift re-anchors: this move applies nothing.
    mouse(uia::EvMouseMove, 5, -10, 0, 0, static_cast<int>(uia::KeyShift));
    EXPECT_NEAR(edit->value(), 2.0f, 1e-5f);
    // The anchor is now y = -10 at the value 2.0. Another 10 pixels at the fine step of 0.04 add
    // 0.4.
    mouse(uia::EvMouseMove, 5, -20, 0, 0, static_cast<int>(uia::KeyShift));
    EXPECT_NEAR(edit->value(), 2.4f, 1e-5f);
    mouse(uia::EvMouseButton, 5, -20, 2);
    EXPECT_EQ(edit->editState(), vgl::ValueEdit::Idle);
    EXPECT_EQ(form.captureControl(), nullptr);
    // Five mouse events gave four messages. The first is not final; the last comes from the
    // release and is.
    ASSERT_EQ(recorder.seen.size(), 4u);
    EXPECT_EQ(recorder.seen[0].final, 0);
    EXPECT_EQ(recorder.seen.back().code, uia::EvMouseButton);
    EXPECT_EQ(recorder.seen.back().final, 1);
}

TEST_F(ValueEditTest, LogarithmicDragMultipliesAndStaysInRange)
{
    edit->setMinimum(45.0f);
    edit->setMaximum(22045.0f);
    edit->setDragMode(2);
    edit->setDragScale(0.01f);
    edit->setValue(100.0f);
    mouse(uia::EvMouseButton, 5, 10, 1);
    // 100 moves of one pixel at a scale of 0.01 multiply by 10 to the power 100 * 0.01 = 1, so 100
    // becomes 1000. Going pixel by pixel also shows that rounding does not pile up.
    for (int y = 9; y >= -90; --y)
        mouse(uia::EvMouseMove, 5, y);
    EXPECT_NEAR(edit->value(), 1000.0f, 0.5f);
    // Far past either end the value stops at the limit, and the drag stays alive so that it can
    // come back.
    mouse(uia::EvMouseMove, 5, -2000);
    EXPECT_NEAR(edit->value(), 22045.0f, 1.0f);
    mouse(uia::EvMouseMove, 5, 4000);
    EXPECT_NEAR(edit->value(), 45.0f, 0.01f);
    mouse(uia::EvMouseButton, 5, 4000, 2);

    // A range reaching 0 has no logarithm: the drag is linear there.
    edit->setMinimum(0.0f);
    edit->setMaximum(10.0f);
    // Starting at 0 matters: no factor can lead away from it, and its logarithm is not finite.
    edit->setValue(0.0f);
    mouse(uia::EvMouseButton, 5, 10, 1);
    mouse(uia::EvMouseMove, 5, 0);
    EXPECT_FALSE(std::isnan(edit->value()));
    EXPECT_NEAR(edit->value(), 0.1f, 1e-5f);
    mouse(uia::EvMouseButton, 5, 0, 2);
}

TEST_F(ValueEditTest, ValueKeysByType)
{
    edit->setType(vgl::ValueEdit::Note);
    edit->setArrowKeys(true);
    edit->setFocused(true);
    struct Case {
        int key;
        float value;
    } cases[] = {{24, 72.0f}, {129, 61.0f}, {22, 127.0f}, {23, 0.0f}, {25, 48.0f}, {130, 59.0f}};
    // The value goes back to 60 before each key, so the results do not build on one another. Keys
    // 24 and 25 move by an octave of 12, 129 and 130 by a semitone, and 22 and 23 jump to the
    // ends, 127 and 0.
    for (const Case& c : cases) {
        edit->setValue(60.0f);
        EXPECT_TRUE(key(c.key | static_cast<int>(uia::KeyShift))) << c.key;
        EXPECT_EQ(edit->value(), c.value) << c.key;
    }
    EXPECT_FALSE(key(65)); // other keys are not handled
}

TEST_F(ValueEditTest, EscapeRestoresTheTextFromTheStartOfEditing)
{
    edit->setMinimum(0.0f);
    edit->setMaximum(500.0f);
    edit->setValue(120.0f);
    mouse(uia::EvMouseButton, 5, 5, 3);
    EXPECT_EQ(edit->editState(), vgl::ValueEdit::Editing);
    type("7");
    EXPECT_EQ(edit->text(), "7");
    key(5); // backspace
    type("99");
    // Brings back the text saved when the edit began, whatever was typed since, and sends no
    // message.
    key(1);
    EXPECT_EQ(edit->text(), "120");
    EXPECT_EQ(edit->editState(), vgl::ValueEdit::Idle);
    EXPECT_TRUE(recorder.seen.empty());

    // Cursor keys with Shift select; typing replaces the selection.
    mouse(uia::EvMouseButton, 5, 5, 3);
    // Key 23 puts the cursor at the end of "120". Two shifted steps to the left select "20", and
    // the 5 typed over it leaves "15".
    key(23);
    key(131 | static_cast<int>(uia::KeyShift));
    key(131 | static_cast<int>(uia::KeyShift));
    type("5");
    EXPECT_EQ(edit->text(), "15");
    key(13);
    EXPECT_EQ(edit->value(), 15.0f);
    // The commit formats the value anew with %3.0f, hence the leading space.
    EXPECT_EQ(edit->text(), " 15");
}

TEST_F(ValueEditTest, RecordsOfEveryVersion)
{
    vgl::ValueEdit a;
    a.setMinimum(10.0f);
    a.setMaximum(330.0f);
    a.setFormat("%3.2f");
    a.setEditOnClick(true);
    a.setHideZero(true);
    a.setDragMode(2);
    a.setDragScale(0.01f);
    a.setArrowKeys(true);
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(a.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::ValueEdit b;
    ASSERT_TRUE(b.read(in));
    EXPECT_EQ(b.minimum(), 10.0f);
    EXPECT_EQ(b.maximum(), 330.0f);
    EXPECT_EQ(b.format(), "%3.2f");
    EXPECT_TRUE(b.editOnClick());
    EXPECT_TRUE(b.hideZero());
    EXPECT_EQ(b.dragMode(), 2);
    EXPECT_EQ(b.dragScale(), 0.01f);
    EXPECT_TRUE(b.arrowKeys());
    EXPECT_EQ(b.type(), 0);

    // Version 2 has no type; version 1 keeps the constructor's range and format.
    vgl::ValueEdit note;
    note.setType(vgl::ValueEdit::Note);
    const auto noteBytes = writeBytes([&](StreamReader& out) { note.write(out); });
    // The type is the last field, so dropping 4 bytes gives the layout without it.
    std::vector<std::uint8_t> v2(noteBytes.begin(), noteBytes.end() - 4);
    // The base record takes 4 + 4 * 4 + 1 + 4 + 4 = 29 bytes, so offset 29 is the low byte of the
    // version.
    v2[29] = 2;
    MemoryReader in2;
    in2.open(v2.data(), static_cast<std::uint32_t>(v2.size()));
    vgl::ValueEdit c;
    // Set to another type first: the 0 found afterwards shows that read() resets the type instead
    // of leaving it alone.
    c.setType(vgl::ValueEdit::Channel);
    ASSERT_TRUE(c.read(in2));
    EXPECT_EQ(c.type(), 0);
    Bytes v1;
    v1.record6(0, 0, 40, 16).u32(1).u32(2).u32(1).u32(0).u32(0xFF000000u).u32(1).u32(0);
    v1.u32(1).u32(1).u32(0).u32(0).u32(0).str("").u32(1).u32(1).u32(1).u32(1);
    MemoryReader in1;
    in1.open(v1.data.data(), static_cast<std::uint32_t>(v1.data.size()));
    // Has to be a fresh control, since the expected 0, 1 and "%3.0f" come from its constructor.
    vgl::ValueEdit d;
    ASSERT_TRUE(d.read(in1));
    EXPECT_EQ(d.minimum(), 0.0f);
    EXPECT_EQ(d.maximum(), 1.0f);
    EXPECT_EQ(d.format(), "%3.0f");
    Bytes v4;
    v4.record6(0, 0, 40, 16).u32(4);
    MemoryReader in4;
    in4.open(v4.data.data(), static_cast<std::uint32_t>(v4.data.size()));
    EXPECT_FALSE(d.read(in4));
}
