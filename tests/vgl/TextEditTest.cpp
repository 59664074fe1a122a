// TextEdit: commit and cancel messages, the first click and Ctrl+A, key repeat, paste over a selection,
// wrapping, line-end caret moves, new lines, the blink timer beside the track
// repeat, and records.
#include "vgl/TextEdit.h"
#include "ScrollingTestSupport.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vgltest;

namespace {

// Key codes for key(); a test adds Ctrl by combining one with kCtrl. Letters use their capital's
// character code, such as 86 for V.
constexpr int kEsc = 1, kTab = 6, kEnter = 13, kLeft = 131, kRight = 132, kDown = 130, kEnd = 23;

// Adds to the scrolling fixture a text field that logs its messages and keeps the committed texts.
// The tests reach into the field's caret and selection to start from an exact state.
class TextEditTest : public ScrollingFixture {
protected:
    // The form owns the returned field. Font 1001 is set before the text, since wrapping depends
    // on the width of its glyphs.
    vgl::TextEdit* add(uia::Rect r, bool multi, const char* text)
    {
        auto* t = new vgl::TextEdit;
        t->setId(5);
        t->style.setFontId(1001);
        t->setBounds(r);
        t->setMultiLine(multi);
        t->setText(text);
        form.addControl(t);
        // Runs as a message arrives, because the data it points to need not outlive the call. The
        // event code is read for messages that carry data, the text just for a value change, whose
        // data is a TextEditEvent.
        log.decode = [](int id, int message, void* data) {
            MessageLog::Entry e{id, message, 0, 0, 0};
            if (data != nullptr)
                e.sourceCode = static_cast<vgl::SourceEvent*>(data)->code;
            if (message == vgl::MsgValueChanged)
                committed.push_back(static_cast<vgl::TextEditEvent*>(data)->text);
            return e;
        };
        t->addListener(&log);
        return t;
    }
    // Measures one character in the font of the fields, so the wrap tests can derive their widths
    // from the font instead of fixing pixel numbers. The font is used only between get() and
    // release().
    int glyph(char c) const
    {
        const vgl::BitmapFont* f = form.fontLoader()->get(1001, false);
        const char s[2] = {c, 0};
        const int w = f->textWidth(s, 1);
        form.fontLoader()->release(1001);
        return w;
    }
    MessageLog log;
    // Static so that the decode function can reach it without capturing anything. It therefore
    // survives from test to test, and a test that reads it clears it first.
    static inline std::vector<std::string> committed;
};

TEST_F(TextEditTest, EscRestoresAndSendsOnlyEditEndedWhileEnterCommitsFirst)
{
    committed.clear();
    vgl::TextEdit* t = add({10, 10, 210, 30}, false, "hello");
    // Beginning an edit this way selects the text, which is why typing "XY" replaces "hello"
    // instead of adding to it.
    ASSERT_TRUE(t->beginEditAt({15, 15}));
    EXPECT_EQ(log.messages(), (std::vector<int>{vgl::MsgEditStarted}));
    log.clear();
    type(*t, "XY");
    EXPECT_EQ(t->text(), "XY");
    // Held down, Esc acts once: the repeated key is taken but does nothing.
    EXPECT_TRUE(key(*t, kEsc));
    EXPECT_EQ(t->text(), "hello");
    EXPECT_EQ(log.messages(), (std::vector<int>{vgl::MsgEditEnded}));
    EXPECT_EQ(log.entries[0].sourceCode, uia::EvKeyDown);
    EXPECT_FALSE(t->isEditing());
    EXPECT_FALSE(key(*t, kEsc)); // no edit runs any more

    log.clear();
    ASSERT_TRUE(t->beginEditAt({15, 15}));
    type(*t, "world");
    // Drops the message about the start of the edit, leaving the log for the keys that follow.
    log.clear();
    EXPECT_TRUE(key(*t, kTab, false)); // auto-repeat: nothing
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(key(*t, kEnter));
    // The order is part of the contract: a listener gets the new value before it hears that the
    // edit is over.
    EXPECT_EQ(log.messages(), (std::vector<int>{vgl::MsgValueChanged, vgl::MsgEditEnded}));
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(committed.back(), "world");
    // A caret of -1 marks a field that is not being edited.
    EXPECT_EQ(t->caret, -1);
}

TEST_F(TextEditTest, PasteOfThreeCharactersOverTwoSelectedPutsTheCaretAfterAllThree)
{
    vgl::TextEdit* t = add({10, 10, 210, 30}, false, "xABy");
    ASSERT_TRUE(t->beginEditAt({15, 15}));
    // The clipboard is one buffer shared by the fields and returned by reference, so the test can
    // fill it directly.
    vgl::TextEdit::clipboardText() = "123";
    // Selects "AB": the anchor is the first position taken and the end is one past the last.
    t->selectionAnchor = 1;
    t->selectionEnd = 3;
    t->caret = 3;
    EXPECT_TRUE(key(*t, 86 | kCtrl));
    EXPECT_EQ(t->text(), "x123y");
    // The caret belongs at 1 + 3 = 4, counted from the start of the selection by the length
    // pasted. Left at the old selection end it would be 3, in front of the last pasted character.
    EXPECT_EQ(t->caret, 4);
    // No selection means a negative anchor or an anchor equal to the end, so both forms are
    // accepted.
    EXPECT_FALSE(t->selectionAnchor >= 0 && t->selectionAnchor != t->selectionEnd);
    // Copy and cut go through the same buffer.
    t->selectionAnchor = 0;
    t->selectionEnd = 2;
    EXPECT_TRUE(key(*t, 88 | kCtrl));
    EXPECT_EQ(vgl::TextEdit::clipboardText(), "x1");
    EXPECT_EQ(t->text(), "23y");
    EXPECT_EQ(t->caret, 0);
}

TEST_F(TextEditTest, AClickIntoAnIdleFieldTakesTheWholeTextAndCtrlATakesItAgain)
{
    committed.clear();
    vgl::TextEdit* t = add({10, 10, 210, 30}, false, "EMPTY");
    // The first click selects everything: typing replaces the placeholder
    // instead of appending to it.
    ASSERT_TRUE(press(60, 15));
    release(60, 15);
    EXPECT_TRUE(t->isEditing());
    type(*t, "abc");
    EXPECT_EQ(t->text(), "abc");
    // A click while editing places the caret and drops the selection.
    ASSERT_TRUE(press(11, 15));
    release(11, 15);
    // The click lies one pixel inside the field's left edge, so the caret goes before the first
    // character.
    EXPECT_EQ(t->caret, 0);
    type(*t, "x");
    EXPECT_EQ(t->text(), "xabc");
    // Ctrl+A takes the whole text again.
    EXPECT_TRUE(key(*t, 65 | kCtrl));
    type(*t, "Probe");
    EXPECT_EQ(t->text(), "Probe");
    EXPECT_TRUE(key(*t, kEnter));
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(committed.back(), "Probe");
}

TEST_F(TextEditTest, LinesWrapAtWordsOrAtTheCharacterThatNoLongerFits)
{
    const int a = glyph('a');
    ASSERT_GT(a, 0);
    ASSERT_EQ(glyph('b'), a) << "the test font is expected to be fixed-width for letters";
    // Wrap width = bounds less the borders, the room kept for the bar and two
    // 1-pixel insets = 5.5 glyphs.
    const int width = 5 * a + a / 2 + 2 + 6 + 15;
    vgl::TextEdit* t = add({0, 0, width, 200}, true, "aaaaaaaaaaaa");
    t->layout();
    // The room for the bar is kept even though no bar is shown.
    ASSERT_FALSE(t->verticalShown);
    // Calls lines() anew, so the counts follow the latest setText(). The space or new line that
    // ends a line counts as part of it.
    const auto counts = [&] {
        std::vector<int> out;
        for (const auto& line : t->lines())
            out.push_back(line.count);
        return out;
    };
    EXPECT_EQ(counts(), (std::vector<int>{5, 5, 2}));
    t->setText("aa bbbb cc");
    EXPECT_EQ(counts(), (std::vector<int>{3, 5, 2})); // "aa ", "bbbb ", "cc"
    t->setText("ab\ncd\n");
    EXPECT_EQ(counts(), (std::vector<int>{3, 3})); // no empty line after the last new line
}

// Edits one field 400 times at random places and compares its lines with those of a second field
// that gets the whole text afresh. Any mistake in updating just the lines near an edit shows up as
// a difference in start, count or width.
TEST_F(TextEditTest, LinesAfterEditsEqualAFreshWrapOfTheSameText)
{
    const int a = glyph('a');
    const int width = 7 * a + 2 + 6 + 15;
    vgl::TextEdit* t
        = add({0, 0, width, 400}, true, "the quick brown fox\njumps over the lazy dog again and again");
    auto* fresh = new vgl::TextEdit;
    fresh->setId(6);
    fresh->style.setFontId(1001);
    fresh->setBounds({0, 0, width, 400});
    fresh->setMultiLine(true);
    form.addControl(fresh);
    ASSERT_TRUE(t->beginEditAt({2, 2}));
    // The fixed seed repeats the same edits in each run, so a step number in a failure can be
    // reproduced.
    std::mt19937 random(5);
    const char alphabet[] = "ab \r";
    for (int step = 0; step < 400; ++step) {
        // Brings the lines up to date first, so that the edit works on an existing wrap.
        t->lines();
        const int n = static_cast<int>(t->text().size());
        // One more than the length, as the caret may also stand after the last character.
        t->caret = static_cast<int>(random() % static_cast<unsigned>(n + 1));
        // With a selection left over, the key would remove that instead of a single character.
        t->selectionAnchor = t->selectionEnd = -1;
        t->caretAtLineEnd = false;
        if (random() % 3 == 0)
            key(*t, 5); // backspace
        else
            typeChar(*t, static_cast<std::uint8_t>(alphabet[random() % 4]));
        fresh->setText(t->text().c_str());
        const auto& got = t->lines();
        const auto& want = fresh->lines();
        // Equal sizes are required before the loop, which uses the same index on both lists.
        ASSERT_EQ(got.size(), want.size()) << step;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].start, want[i].start) << step << " line " << i;
            ASSERT_EQ(got[i].count, want[i].count) << step << " line " << i;
            ASSERT_EQ(got[i].width, want[i].width) << step << " line " << i;
        }
    }
}

TEST_F(TextEditTest, RightAtAWrappedLineEndFirstShowsTheCaretThereThenMovesOn)
{
    const int a = glyph('a');
    const int width = 5 * a + a / 2 + 2 + 6 + 15;
    vgl::TextEdit* t = add({0, 0, width, 200}, true, "aaaaaaaaaaaa");
    ASSERT_TRUE(t->beginEditAt({2, 2}));
    t->caret = 4;
    t->selectionAnchor = t->selectionEnd = -1;
    EXPECT_TRUE(key(*t, kRight));
    EXPECT_EQ(t->caret, 5);
    EXPECT_TRUE(t->caretAtLineEnd);
    EXPECT_EQ(t->currentLine(nullptr), 0);
    EXPECT_TRUE(key(*t, kRight));
    EXPECT_EQ(t->caret, 5);
    EXPECT_FALSE(t->caretAtLineEnd);
    EXPECT_EQ(t->currentLine(nullptr), 1);
    EXPECT_TRUE(key(*t, kLeft));
    EXPECT_EQ(t->caret, 5);
    EXPECT_TRUE(t->caretAtLineEnd);
    EXPECT_TRUE(key(*t, kDown));
    EXPECT_EQ(t->currentLine(nullptr), 1);
    EXPECT_EQ(t->caret, 10);
    EXPECT_TRUE(key(*t, kEnd | kCtrl));
    EXPECT_EQ(t->caret, 12);
}

TEST_F(TextEditTest, EnterTwiceAtTheEndLeavesTheCaretBeforeTheSecondNewLine)
{
    vgl::TextEdit* t = add({0, 0, 200, 200}, true, "ab");
    ASSERT_TRUE(t->beginEditAt({2, 2}));
    t->caret = 2;
    t->selectionAnchor = t->selectionEnd = -1;
    // In a field with several lines the key itself inserts nothing; handling it here as well would
    // give two new lines for one Enter.
    EXPECT_FALSE(key(*t, kEnter)); // left to the character event
    EXPECT_TRUE(typeChar(*t, 13));
    EXPECT_EQ(t->text(), "ab\n");
    EXPECT_EQ(t->caret, 3);
    EXPECT_TRUE(typeChar(*t, 13));
    EXPECT_EQ(t->text(), "ab\n\n");
    // The second new line goes in behind the caret, which stays at 3, so the "c" typed next lands
    // between the two.
    EXPECT_EQ(t->caret, 3);
    EXPECT_TRUE(typeChar(*t, 'c'));
    EXPECT_EQ(t->text(), "ab\nc\n");
    // Control characters other than Enter are swallowed.
    EXPECT_TRUE(typeChar(*t, 7));
    EXPECT_EQ(t->text(), "ab\nc\n");
}

TEST_F(TextEditTest, ATrackClickLeavesTheCaretBlinkTimerAlone)
{
    std::string text;
    // Sixty lines are far more than 100 pixels can hold, which forces the vertical bar to appear.
    for (int i = 0; i < 60; ++i)
        text += "line\n";
    vgl::TextEdit* t = add({0, 0, 200, 100}, true, text.c_str());
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    // Painting lays out the text, and the bar's position is read from the field afterwards.
    t->paint(picture);
    ASSERT_TRUE(t->verticalShown);
    ASSERT_EQ(form.timerCount(), 1u); // the blink
    // Near the lower end of the track, away from the thumb, as the text is still scrolled to its
    // top.
    const int x = t->verticalTrack.left + 1, y = t->verticalTrack.bottom - 2;
    ASSERT_TRUE(press(x, y));
    EXPECT_TRUE(t->repeatActive);
    // The repeat needs a timer of its own; sharing the caret's would change the blink rate or stop
    // it on release.
    EXPECT_EQ(form.timerCount(), 2u);
    release(x, y);
    EXPECT_EQ(form.timerCount(), 1u);
    // The blink still runs at its own rate: one toggle every 11 ticks.
    ASSERT_TRUE(t->beginEditAt({10, 10}));
    const bool start = t->caretVisible;
    int toggles = 0;
    bool last = start;
    for (int i = 0; i < 33; ++i) {
        ticks(1);
        if (t->caretVisible != last)
            ++toggles;
        last = t->caretVisible;
    }
    // 33 ticks at 11 per toggle make three changes.
    EXPECT_EQ(toggles, 3);
}

TEST_F(TextEditTest, RecordsRoundTripAndOldVersionsKeepTheirFontSettings)
{
    vgl::TextEdit t;
    t.setBounds({1, 2, 100, 20});
    t.style.setFontId(1002);
    t.style.setText("name");
    t.style.setAlignment(1, 1);
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(t.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::TextEdit back;
    ASSERT_TRUE(back.read(in));
    EXPECT_EQ(back.text(), "name");
    EXPECT_EQ(back.style.fontId(), 1002u);
    EXPECT_EQ(back.style.hAlign(), 1u);

    Bytes v2;
    // In this old layout the alignment comes last as two bytes, 1 and 0, which the checks below
    // find as horizontal and vertical.
    v2.record6(0, 0, 50, 20).u32(2).u32(1001).u32(7).u32(0x123456).u32(0).str("old").u8(1).u8(0);
    MemoryReader in2;
    in2.open(v2.data.data(), static_cast<std::uint32_t>(v2.data.size()));
    vgl::TextEdit old;
    ASSERT_TRUE(old.read(in2));
    EXPECT_EQ(old.text(), "old");
    // The field is on no form and so has no font at hand; the record's font settings are kept
    // until they can be applied.
    EXPECT_TRUE(old.pendingFontSettings);
    EXPECT_EQ(old.markColour, 0x123456u);
    EXPECT_EQ(old.style.hAlign(), 1u);
    EXPECT_EQ(old.style.vAlign(), 0u);

    Bytes v5;
    // Version 5 must be refused; the record ends right after that number.
    v5.record6(0, 0, 50, 20).u32(5);
    MemoryReader in3;
    in3.open(v5.data.data(), static_cast<std::uint32_t>(v5.data.size()));
    vgl::TextEdit bad;
    EXPECT_FALSE(bad.read(in3));
}

} // namespace
