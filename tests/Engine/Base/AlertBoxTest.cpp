/*
 * Drives AlertBox::show against the headless alert backend, so no window appears. Answers are
 * queued beforehand, show() consumes them, and takeShown() then hands back what would have been
 * displayed. The answer queue and the caption are shared state, so the tests reset the one and
 * restore the other.
 */
#include "Engine/Base/AlertBox.h"

#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zorvik;
namespace ui = oslayer::ui;

TEST(AlertBox, FlagsChooseButtonsAndAnswersMapToResults)
{
    ui::headless::setEcho(false);
    struct Case {
        unsigned char flags;
        ui::AlertButtons buttons;
        ui::AlertButton answer;
        int result;
    };
    // The high four bits of the flags choose the buttons: 0x15 and 0x70 both give a single OK,
    // while 0x34 gives Yes and No. Abort has no result of its own and comes back as 0.
    const Case cases[] = {
        {0x15, ui::AlertButtons::Ok, ui::AlertButton::Ok, AlertBox::kOk},
        {0x34, ui::AlertButtons::YesNo, ui::AlertButton::No, AlertBox::kNo},
        {0x34, ui::AlertButtons::YesNo, ui::AlertButton::Yes, AlertBox::kYes},
        {0x22, ui::AlertButtons::OkCancel, ui::AlertButton::Cancel, AlertBox::kCancel},
        {0x43, ui::AlertButtons::YesNoCancel, ui::AlertButton::Cancel, AlertBox::kCancel},
        {0x50, ui::AlertButtons::RetryCancel, ui::AlertButton::Retry, AlertBox::kRetry},
        {0x60, ui::AlertButtons::AbortRetryIgnore, ui::AlertButton::Abort, 0},
        {0x60, ui::AlertButtons::AbortRetryIgnore, ui::AlertButton::Ignore, AlertBox::kIgnore},
        {0x70, ui::AlertButtons::Ok, ui::AlertButton::Ok, AlertBox::kOk},
    };
    for (const Case& c : cases) {
        ui::headless::reset();
        ui::headless::pushAnswer(c.answer);
        EXPECT_EQ(AlertBox::show(AlertBox(), String("message"), c.flags), c.result) << int(c.flags);
        const auto shown = ui::headless::takeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].buttons, c.buttons);
        EXPECT_EQ(shown[0].text, "message");
    }
    ui::headless::reset();
    // An alert that could not be shown also answers 0.
    ui::headless::pushNotShown();
    EXPECT_EQ(AlertBox::show(AlertBox(), String("x"), 0x15), 0);
    EXPECT_FALSE(AlertBox::isShowing());
    ui::headless::reset();
}

TEST(AlertBox, EmptyTitleUsesTheCaption)
{
    ui::headless::setEcho(false);
    ui::headless::reset();
    EXPECT_STREQ(AlertBox::caption(), "Velmora");
    AlertBox::show(AlertBox(), String("a"), 0x15);
    AlertBox::setCaption("Zorvik Sampler");
    AlertBox::show(AlertBox(), String("b"), 0x15);
    AlertBox::show(AlertBox(String("Own title")), String("c"), 0x15);
    AlertBox::setCaption(std::string(400, 'x').c_str());
    // Of the 400 characters only 255 are kept.
    EXPECT_EQ(std::strlen(AlertBox::caption()), 255u);
    AlertBox::setCaption("Velmora");
    const auto shown = ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 3u);
    // The caption is taken when the box is shown, so changing it later does not affect the first
    // title.
    EXPECT_EQ(shown[0].title, "Velmora");
    EXPECT_EQ(shown[1].title, "Zorvik Sampler");
    EXPECT_EQ(shown[2].title, "Own title");
}
