// The engine's alert box: a plain modal message that works from any code path
// of the engine and the loaders (loading, importing, sample search, low memory),
// independent of the program's own form toolkit. Main thread only.
//
// The flag byte of show(): the high nibble chooses the buttons, the low nibble
// the icon:
//   0x20 OK/Cancel, 0x30 Yes/No, 0x40 Yes/No/Cancel, 0x50 Retry/Cancel,
//   0x60 Abort/Retry/Ignore, anything else OK;
//   2 stop, 3 exclamation, 4 question, 5 information, anything else no icon.
// Results: 1 OK, 2 Cancel, 3 Yes, 4 No, 5 Retry, 6 Ignore, 0 anything else
// (Abort included).
//
//   AlertBox box;                       // empty title: the alert caption
//   int r = AlertBox::show(box, String("Replace the file?"), 0x34);
#pragma once

#include "Engine/Base/String.h"

namespace zorvik {

class AlertBox {
public:
    enum Result : int { kNone = 0, kOk = 1, kCancel = 2, kYes = 3, kNo = 4, kRetry = 5, kIgnore = 6 };

    /// Flag bytes in use.
    static constexpr unsigned char kOkInformation = 0x15;
    static constexpr unsigned char kYesNoQuestion = 0x34;

    AlertBox() = default;
    explicit AlertBox(const String& caption)
        : title(caption)
    {
    }

    /// Sets the caption of alerts without a title of their own (at most 255
    /// characters are kept). "Velmora" until set.
    static void setCaption(const char* text);
    static const char* caption();

    /// Shows the alert and waits for the answer.
    static int show(const AlertBox& box, const String& message, unsigned char flags);
    int show(const String& message, unsigned char flags) const { return show(*this, message, flags); }

    /// True while an alert is on screen.
    static bool isShowing();

    String title;
};

} // namespace zorvik
