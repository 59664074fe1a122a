#pragma once
// What a form asks of the host that shows it. Every operation has a neutral
// default, so a host overrides only what it provides.

#include "uia/Window.h"

namespace vgl {

class Control;
class Form;

class FormHost {
public:
    virtual ~FormHost() = default;
    virtual void formChanged(Form* /*form*/) { }
    virtual void formInvalidated(Form* /*form*/) { }
    virtual void controlEnabledChanged(Form* /*form*/, Control* /*control*/) { }
    virtual void controlVisibilityChanged(Form* /*form*/, Control* /*control*/) { }
    virtual void setFocusControl(Form* /*form*/, Control* /*control*/, bool /*flag*/) { }
    virtual void setKeyTarget(Form* /*form*/, Control* /*control*/, bool /*flag*/) { }
    virtual void setCursor(Form* /*form*/, uia::Cursor /*cursor*/) { }
    virtual void restoreCursor() { }
    virtual void captureForm(Form* /*form*/) { }
    virtual void releaseFormCapture() { }
    virtual bool pointToScreen(Form* /*form*/, uia::Point& /*point*/) { return false; }
    virtual bool pointToWindow(Form* /*form*/, uia::Point& /*point*/) { return false; }
    /// Searches the forms of this host for a control with an index (sub-forms).
    virtual Control* indexedControlAt(int /*x*/, int /*y*/, int* /*index*/) { return nullptr; }
    virtual Control* findByIndex(int /*index*/) { return nullptr; }
};

} // namespace vgl
