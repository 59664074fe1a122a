/*
 * Puts an alert described by a title, a message and a flag byte through the oslayer alert
 * interface and maps the answer back to a result code. show() translates the flags, raises
 * g_showing around the call so that isShowing() can be asked meanwhile, and then translates the
 * answer. The caption kept by setCaption() is shared by all boxes and stands in for an empty
 * title.
 */
#include "Engine/Base/AlertBox.h"

#include "oslayer/ui/Alert.h"

#include <atomic>
#include <cstring>

namespace zorvik {

namespace {

char g_caption[256] = "Velmora";
std::atomic<bool> g_showing{false};

oslayer::ui::AlertButtons buttonsFor(unsigned char flags)
{
    using oslayer::ui::AlertButtons;
    // Only the high nibble counts: 0x34 gives 0x30 and so YesNo, while 0x10 or 0x70 match no case
    // and get the single Ok button.
    switch (flags & 0xF0) {
    case 0x20:
        return AlertButtons::OkCancel;
    case 0x30:
        return AlertButtons::YesNo;
    case 0x40:
        return AlertButtons::YesNoCancel;
    case 0x50:
        return AlertButtons::RetryCancel;
    case 0x60:
        return AlertButtons::AbortRetryIgnore;
    default:
        return AlertButtons::Ok;
    }
}

int resultFor(oslayer::ui::AlertButton answer)
{
    using oslayer::ui::AlertButton;
    switch (answer) {
    case AlertButton::Ok:
        return AlertBox::kOk;
    case AlertButton::Cancel:
        return AlertBox::kCancel;
    case AlertButton::Yes:
        return AlertBox::kYes;
    case AlertButton::No:
        return AlertBox::kNo;
    case AlertButton::Retry:
        return AlertBox::kRetry;
    case AlertButton::Ignore:
        return AlertBox::kIgnore;
    default:
        return AlertBox::kNone; // Abort included
    }
}

} // namespace

void AlertBox::setCaption(const char* text)
{
    if (!text)
        text = "";
    std::strncpy(g_caption, text, sizeof g_caption - 1);
    // strncpy adds no terminator when the text has 255 characters or more, so the last byte is set
    // here.
    g_caption[sizeof g_caption - 1] = '\0';
}

const char* AlertBox::caption()
{
    return g_caption;
}

bool AlertBox::isShowing()
{
    return g_showing.load(std::memory_order_relaxed);
}

int AlertBox::show(const AlertBox& box, const String& message, unsigned char flags)
{
    oslayer::ui::AlertRequest request;
    request.title = box.title.isEmpty() ? g_caption : box.title.c_str();
    request.text = message.c_str();
    request.buttons = buttonsFor(flags);
    request.defaultIndex = 0;
    // The icon of the low nibble has no counterpart in the alert interface;
    // the buttons and texts carry the whole message.
    g_showing.store(true, std::memory_order_relaxed);
    const auto answer = oslayer::ui::showAlert(request);
    g_showing.store(false, std::memory_order_relaxed);
    // An alert that ends without an answer gives kNone, the value resultFor() also gives for
    // Abort.
    return answer ? resultFor(*answer) : kNone;
}

} // namespace zorvik
