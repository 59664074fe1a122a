// Compiles a form source into an FRM resource, written with the GUI
// library's own record writers.
//
// Usage: zorvik_formc SOURCE OUTPUT
//
// Source: '#' starts a comment; blank lines are skipped.
//   form WIDTH HEIGHT
//   background none | background colour 0xAARRGGBB | background picture ID MODE
//   CLASS ID NAME LEFT TOP RIGHT BOTTOM [key=value ...]
// NAME is the instance name ("-" for none). Keys of every control: layer,
// anchors, text (quoted), font, picture, mode (background mode), colour,
// halign, valign, insets=L,T,R,B. Switch keys: toggles, pressedframes,
// hoverframes, disabledframe, switchmode, state (0/1 or a number).
// TextEdit keys: those of the style. List keys: font (header and rows),
// selection (0 none, 1 single, 2 multiple), gridlines, colour (background),
// icons (first icon strip). Tree View keys: font, multiple, colour, icons.
// ButtonMenu keys (besides the Switch ones): items="A|B|C" (ids are the
// indexes), selected, showselection. Selector: handle (its picture id), min,
// max, steps, strip, vertical, interaction, sensitivity, fine, arrowkeys
// (mode, colour and picture are its background's). ValueEdit: min, max,
// format, type, dragmode, dragscale, hidezero, arrowkeys, editonclick, value
// (the text shown, set after the other keys).
// Scope: ink, ink2, plot (mode, colour and picture are its background's).
// SubForm: formclass (the class name its embedded form is created by, as the
// application registers it) and frm (the form resource it loads).
// A control class the application registers itself (a panel's own control)
// is written as app:CLASS; its record is the base control record (bounds,
// layer, anchors) under that class name, which the class reads first. With
// formclass= or frm= it is a sub-form holder: the SubForm record under its name.
#include "gp/ByteStream.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/Style.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/TreeView.h"
#include "vgl/ValueEdit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Line {
    int number = 0;
    std::vector<std::string> words;
};

[[noreturn]] void fail(const std::string& file, int line, const std::string& what)
{
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, what.c_str());
    std::exit(1);
}

/// Splits a line into words; a quoted part (with \" and \\) stays one word.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size())
                word += text[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == '#') {
            break;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

long number(const std::string& file, int line, const std::string& text)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != 0)
        fail(file, line, "not a number: " + text);
    return v;
}

std::uint32_t unsignedNumber(const std::string& file, int line, const std::string& text)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != 0)
        fail(file, line, "not a number: " + text);
    return static_cast<std::uint32_t>(v);
}

void applyStyle(vgl::Style& style, const std::string& key, const std::string& value, const std::string& file,
    int n, bool& used)
{
    used = true;
    if (key == "text")
        style.setText(value);
    else if (key == "font")
        style.setFontId(unsignedNumber(file, n, value));
    else if (key == "picture")
        style.setPictureId(unsignedNumber(file, n, value));
    else if (key == "mode")
        style.setMode(unsignedNumber(file, n, value));
    else if (key == "colour")
        style.setColour(unsignedNumber(file, n, value));
    else if (key == "halign")
        style.setAlignment(unsignedNumber(file, n, value), style.vAlign());
    else if (key == "valign")
        style.setAlignment(style.hAlign(), unsignedNumber(file, n, value));
    else if (key == "insets") {
        int v[4] = {};
        if (std::sscanf(value.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4)
            fail(file, n, "insets take four numbers: L,T,R,B");
        style.leftInset = v[0];
        style.topInset = v[1];
        style.rightInset = v[2];
        style.bottomInset = v[3];
    } else
        used = false;
}

/// The keys of the scrolling controls; false when `key` is not one of them.
bool applyScrolling(
    vgl::Control* c, const std::string& key, const std::string& value, const std::string& file, int n)
{
    bool used = false;
    if (auto* edit = dynamic_cast<vgl::TextEdit*>(c)) {
        applyStyle(edit->style, key, value, file, n, used);
        return used;
    }
    const std::uint32_t v = unsignedNumber(file, n, value);
    if (auto* list = dynamic_cast<vgl::List*>(c)) {
        used = true;
        if (key == "font") {
            list->headerStyle.setFontId(v);
            list->rowStyle.setFontId(v);
        } else if (key == "selection")
            list->selectionMode = static_cast<std::int32_t>(v);
        else if (key == "gridlines")
            list->gridLines = v != 0;
        else if (key == "colour")
            list->backgroundColour = v;
        else if (key == "icons")
            list->iconPictureId1 = v;
        else
            used = false;
    } else if (auto* tree = dynamic_cast<vgl::TreeView*>(c)) {
        used = true;
        if (key == "font")
            tree->fontId = v;
        else if (key == "multiple")
            tree->multipleSelection = v != 0;
        else if (key == "colour")
            tree->backgroundColour = v;
        else if (key == "icons")
            tree->iconPictureId = v;
        else
            used = false;
    }
    return used;
}

float realNumber(const std::string& file, int line, const std::string& text)
{
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != 0)
        fail(file, line, "not a number: " + text);
    return v;
}

/// The background keys of controls without a caption: mode, colour, picture.
bool applyBackground(
    vgl::Background& b, const std::string& key, const std::string& value, const std::string& file, int n)
{
    if (key == "mode")
        b.setMode(unsignedNumber(file, n, value));
    else if (key == "colour")
        b.setColour(unsignedNumber(file, n, value));
    else if (key == "picture")
        b.setPictureId(unsignedNumber(file, n, value));
    else
        return false;
    return true;
}

/// Keys of the value controls; false when the key is not one of theirs.
bool applyValueControl(
    vgl::Control* c, const std::string& key, const std::string& value, const std::string& file, int n)
{
    if (auto* bm = dynamic_cast<vgl::ButtonMenu*>(c)) {
        if (key == "items") {
            std::size_t start = 0;
            while (start <= value.size()) {
                const std::size_t bar = std::min(value.find('|', start), value.size());
                bm->menu().addItemWithText(value.substr(start, bar - start), nullptr, bm->menu().count());
                start = bar + 1;
            }
        } else if (key == "selected") {
            bm->setSelectedItem(static_cast<int>(number(file, n, value)));
        } else if (key == "showselection") {
            bm->setShowSelection(number(file, n, value) != 0);
        } else {
            return false;
        }
        return true;
    }
    if (auto* sel = dynamic_cast<vgl::Selector*>(c)) {
        if (applyBackground(sel->background(), key, value, file, n))
            return true;
        if (key == "handle")
            sel->setPicture(unsignedNumber(file, n, value));
        else if (key == "min")
            sel->setMinimum(realNumber(file, n, value));
        else if (key == "max")
            sel->setMaximum(realNumber(file, n, value));
        else if (key == "steps")
            sel->setSteps(unsignedNumber(file, n, value));
        else if (key == "strip")
            sel->setStrip(number(file, n, value) != 0);
        else if (key == "vertical")
            sel->setVertical(number(file, n, value) != 0);
        else if (key == "interaction")
            sel->setInteraction(unsignedNumber(file, n, value));
        else if (key == "sensitivity")
            sel->setSensitivity(realNumber(file, n, value));
        else if (key == "fine")
            sel->setFineFactor(realNumber(file, n, value));
        else if (key == "arrowkeys")
            sel->setArrowKeys(number(file, n, value) != 0);
        else
            return false;
        return true;
    }
    if (auto* ve = dynamic_cast<vgl::ValueEdit*>(c)) {
        bool used = false;
        applyStyle(ve->style(), key, value, file, n, used);
        if (used)
            return true;
        if (key == "min")
            ve->setMinimum(realNumber(file, n, value));
        else if (key == "max")
            ve->setMaximum(realNumber(file, n, value));
        else if (key == "format")
            ve->setFormat(value);
        else if (key == "type")
            ve->setType(static_cast<int>(number(file, n, value)));
        else if (key == "dragmode")
            ve->setDragMode(static_cast<int>(number(file, n, value)));
        else if (key == "dragscale")
            ve->setDragScale(realNumber(file, n, value));
        else if (key == "hidezero")
            ve->setHideZero(number(file, n, value) != 0);
        else if (key == "arrowkeys")
            ve->setArrowKeys(number(file, n, value) != 0);
        else if (key == "editonclick")
            ve->setEditOnClick(number(file, n, value) != 0);
        else if (key == "value")
            ve->setValue(realNumber(file, n, value));
        else
            return false;
        return true;
    }
    if (auto* sc = dynamic_cast<vgl::Scope*>(c)) {
        if (applyBackground(sc->background(), key, value, file, n))
            return true;
        if (key == "ink")
            sc->setColour(unsignedNumber(file, n, value));
        else if (key == "ink2")
            sc->setSecondColour(unsignedNumber(file, n, value));
        else if (key == "plot")
            sc->setMode(unsignedNumber(file, n, value));
        else
            return false;
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    vgl::registerLibraryControls();

    vgl::Form form;
    bool sized = false;
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        const std::vector<std::string> w = split(text);
        if (w.empty())
            continue;
        if (w[0] == "form") {
            if (w.size() != 3)
                fail(file, n, "form WIDTH HEIGHT");
            form.setSize({static_cast<int>(number(file, n, w[1])), static_cast<int>(number(file, n, w[2]))});
            sized = true;
            continue;
        }
        if (w[0] == "background") {
            if (w.size() == 2 && w[1] == "none")
                form.setBackgroundMode(0);
            else if (w.size() == 3 && w[1] == "colour") {
                form.setBackgroundColour(unsignedNumber(file, n, w[2]));
                form.setBackgroundMode(1);
            } else if (w.size() == 4 && w[1] == "picture") {
                form.setBackgroundPicture(unsignedNumber(file, n, w[2]));
                form.setBackgroundMode(unsignedNumber(file, n, w[3]));
            } else
                fail(file, n, "background none | colour ARGB | picture ID MODE");
            continue;
        }
        if (w.size() < 7)
            fail(file, n, "CLASS ID NAME LEFT TOP RIGHT BOTTOM [key=value ...]");
        const bool appClass = w[0].rfind("app:", 0) == 0;
        const std::string className = appClass ? w[0].substr(4) : w[0];
        if (appClass && className.empty())
            fail(file, n, "app: needs a class name");
        // An application class given formclass= or frm= is a sub-form holder
        // of its own name: its record is the SubForm record.
        bool holder = false;
        for (std::size_t i = 7; i < w.size(); ++i)
            holder = holder || w[i].rfind("formclass=", 0) == 0 || w[i].rfind("frm=", 0) == 0;
        vgl::Control* c
            = appClass ? (holder ? new vgl::SubForm : new vgl::Control) : vgl::createControl(w[0]);
        if (c == nullptr)
            fail(file, n, "no control class " + w[0]);
        c->setClassName(className);
        c->setId(static_cast<int>(number(file, n, w[1])));
        if (w[2] != "-")
            c->setInstanceName(w[2]);
        c->setBounds(
            uia::Rect{static_cast<int>(number(file, n, w[3])), static_cast<int>(number(file, n, w[4])),
                static_cast<int>(number(file, n, w[5])), static_cast<int>(number(file, n, w[6]))});
        auto* label = dynamic_cast<vgl::Label*>(c);
        auto* sw = dynamic_cast<vgl::Switch*>(c);
        auto* sub = dynamic_cast<vgl::SubForm*>(c);
        for (std::size_t i = 7; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                fail(file, n, "expected key=value: " + w[i]);
            const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
            bool used = false;
            if (key == "layer") {
                c->setLayer(unsignedNumber(file, n, value));
                used = true;
            } else if (key == "anchors") {
                c->setAnchors(unsignedNumber(file, n, value));
                used = true;
            } else if (sub != nullptr && (key == "formclass" || key == "frm")) {
                if (key == "formclass")
                    sub->setFormClassName(value);
                else
                    sub->setFormResource(unsignedNumber(file, n, value));
                used = true;
            } else if (appClass) {
                used = false;
            } else if (applyValueControl(c, key, value, file, n)) {
                used = true;
            } else if (label != nullptr) {
                applyStyle(label->style(), key, value, file, n, used);
            } else if (dynamic_cast<vgl::ScrollControl*>(c) != nullptr) {
                used = applyScrolling(c, key, value, file, n);
            } else if (sw != nullptr) {
                applyStyle(sw->style(), key, value, file, n, used);
                if (!used) {
                    used = true;
                    const std::uint32_t v = unsignedNumber(file, n, value);
                    if (key == "toggles")
                        sw->setToggles(v != 0);
                    else if (key == "pressedframes")
                        sw->setDown(v != 0);
                    else if (key == "hoverframes")
                        sw->setHoverFrames(v != 0);
                    else if (key == "disabledframe")
                        sw->setDisabledFrame(v != 0);
                    else if (key == "switchmode")
                        sw->setMode(v);
                    else if (key == "state")
                        sw->setSwitchState(v);
                    else
                        used = false;
                }
            }
            if (!used)
                fail(file, n, "unknown key " + key + " for " + w[0]);
        }
        form.addControl(c);
    }
    if (!sized)
        fail(file, 0, "no form line");

    std::vector<std::uint8_t> buffer(1 << 20);
    MemoryReader out;
    out.openWritable(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (!form.write(out)) {
        std::fprintf(stderr, "%s: the form does not fit its buffer\n", file.c_str());
        return 1;
    }
    buffer.resize(static_cast<std::size_t>(out.stream->position()));
    std::ofstream o(argv[2], std::ios::binary);
    o.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    return o ? 0 : 1;
}
