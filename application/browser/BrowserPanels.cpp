/*
 * Binds the controls of the two panels and moves data between them, the file system and the
 * sampler engine. On the info side, showInfo turns a location into text lines and a link, and the
 * link switch later opens whatever link the last showInfo stored. On the preview side, setEntry
 * stores the location that play hands to the engine, while tick brings the play switch back in
 * line with what the engine is sounding. Each loadBackground must run before its panel can show
 * anything; until then the control pointers are null and the methods skip them.
 */
#include "application/browser/BrowserPanels.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "application/browser/InfoText.h"
#include "gp/Assert.h"
#include "oslayer/ui/WindowSystem.h"
#include "vgl/Label.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"

#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace zorvik {

namespace {
constexpr const char* kSourceFile = "ZorvikUI/BrowserForm";
} // namespace

// The cheap checks come first, so the sample loader sees only regular files on disk; directories,
// failed stats and locations that are not plain end here with no facts.
std::optional<SampleFacts> readSampleFacts(const LocationPath& path)
{
    std::string native;
    struct stat st { };
    if (path.kind() != LocationPath::kPlain || !path.toNativePath(native) || ::stat(native.c_str(), &st) != 0
        || !S_ISREG(st.st_mode))
        return std::nullopt;
    SampleData sample;
    // Rejecting a rate of zero or less here is what makes the division below valid.
    if (loadSampleFile(sample, path, false, 0) != kSampleOk || sample.rate <= 0 || sample.frames < 0)
        return std::nullopt;
    SampleFacts f;
    f.channels = sample.channels;
    f.rate = sample.rate;
    f.bits = sample.bits;
    // The cast comes before the division, so fractions of a second survive: 66150 frames at 44100
    // Hz give 1500 ms, where integer division would give 1000.
    f.milliseconds = static_cast<double>(sample.frames) / sample.rate * 1000.0;
    return f;
}

// ---------------------------------------------------------------------------
// Info panel

std::function<bool(const std::string&)>& InfoSubForm::opener()
{
    // A function-local static returned by reference, so an assignment through opener() replaces
    // the handler for every info panel.
    static std::function<bool(const std::string&)> open
        = [](const std::string& target) { return oslayer::ui::openDocument(target); };
    return open;
}

std::function<void(const std::string&)>& InfoSubForm::failureAlert()
{
    static std::function<void(const std::string&)> alert
        = [](const std::string& text) { AlertBox::show(AlertBox(), String(text.c_str()), 0x03); };
    return alert;
}

void InfoSubForm::loadBackground()
{
    AppForm::loadBackground();
    if (m_bound)
        return;
    // Binding happens once even if the background is loaded again; a second pass would register
    // this form as a listener twice.
    m_bound = true;
    m_duration = static_cast<vgl::Label*>(typedControl(2, "Label", kSourceFile, __LINE__));
    m_rate = static_cast<vgl::Label*>(typedControl(4, "Label", kSourceFile, __LINE__));
    m_format = static_cast<vgl::Label*>(typedControl(6, "Label", kSourceFile, __LINE__));
    m_linkSwitch = static_cast<vgl::Switch*>(typedControl(3, "Switch", kSourceFile, __LINE__));
    if (m_linkSwitch)
        m_linkSwitch->addListener(this);
}

// Every message of the link switch counts as handled, but only a value change opens the link.
bool InfoSubForm::handle(int controlId, int message, void*)
{
    if (controlId != 3)
        return false;
    if (message == vgl::MsgValueChanged)
        openLink();
    return true;
}

void InfoSubForm::openLink()
{
    if (m_link.empty())
        return;
    // An empty opener counts as a failure just like one that returns false, and an empty alert
    // function makes the failure silent.
    if (!opener() || !opener()(m_link))
        if (failureAlert())
            failureAlert()("Problems when starting the Internet browser.");
}

void InfoSubForm::setLines(
    const std::string& a, const std::string& b, const std::string& c, const std::string& caption)
{
    if (m_duration)
        m_duration->setText(a);
    if (m_rate)
        m_rate->setText(b);
    if (m_format)
        m_format->setText(c);
    if (m_linkSwitch)
        m_linkSwitch->setText(caption);
    if (gpTraceEnabled())
        gpDebugPrint("browser info: %s | %s | %s | %s\n", a.c_str(), b.c_str(), c.c_str(), caption.c_str());
}

// Any index outside 0 to 2, negative ones included, yields the link caption; a control that was
// not bound yields an empty string.
std::string InfoSubForm::lineText(int index) const
{
    const vgl::Label* labels[] = {m_duration, m_rate, m_format};
    if (index >= 0 && index < 3)
        return labels[index] ? labels[index]->text() : std::string();
    return m_linkSwitch ? m_linkSwitch->style().text() : std::string();
}

void InfoSubForm::showInfo(const LocationPath* entry, bool isSample)
{
    // Cleared before any branch, so the switch can't open the previous entry's link when this one
    // is a sample or has no companion file.
    m_link.clear();
    if (isSample && entry) {
        if (const std::optional<SampleFacts> f = readSampleFacts(*entry)) {
            char rate[32], format[64];
            std::snprintf(rate, sizeof rate, "%d Hz", f->rate);
            if (f->channels > 1)
                std::snprintf(format, sizeof format, "%d Channels, %d bits", f->channels, f->bits);
            else
                std::snprintf(format, sizeof format, "1 Channel, %d bits", f->bits);
            setLines(durationText(f->milliseconds), rate, format, "");
        } else
            setLines("no info available", "", "", "");
        // A sample never falls through to the companion lookup, even when its facts can't be read.
        return;
    }
    std::string native;
    CompanionInfo info;
    if (entry && entry->kind() == LocationPath::kPlain && entry->toNativePath(native)
        && readCompanion(native, info)) {
        m_link = info.link;
        setLines(info.lines[0], info.lines[1], info.lines[2], info.caption);
        return;
    }
    setLines("no info available", "", "", "n / a");
}

// ---------------------------------------------------------------------------
// Preview panel

void PreviewSubForm::loadBackground()
{
    AppForm::loadBackground();
    if (m_bound)
        return;
    m_bound = true;
    m_autoSwitch = static_cast<vgl::Switch*>(typedControl(11, "Switch", kSourceFile, __LINE__));
    m_playSwitch = static_cast<vgl::Switch*>(typedControl(7, "Switch", kSourceFile, __LINE__));
    m_volume = static_cast<vgl::Selector*>(typedControl(14, "Selector", kSourceFile, __LINE__));
    // The program setting is read only at binding time, so a later change doesn't reach a selector
    // that is already bound.
    if (m_volume)
        m_volume->setResetMode(gProgramSettings.enableDefaultClick ? 4 : 1);
    for (vgl::Control* c : {static_cast<vgl::Control*>(m_autoSwitch),
             static_cast<vgl::Control*>(m_playSwitch), static_cast<vgl::Control*>(m_volume)})
        if (c)
            c->addListener(this);
}

bool PreviewSubForm::handle(int controlId, int, void*)
{
    switch (controlId) {
    case 14:
        if (SamplerEngine* e = engine(); e && m_volume) {
            const float v = m_volume->value();
            // The selector position is cubed to get the gain, so 0.5 becomes 0.125; showVolume
            // applies the inverse.
            e->setPreviewGain(v * v * v);
            if (gpTraceEnabled())
                gpDebugPrint("browser preview: volume %.3f, gain %.4f\n", static_cast<double>(v),
                    static_cast<double>(v * v * v));
        }
        return true;
    case 7:
        // The switch state decides the direction: 0 asks the engine to stop, anything else to
        // play.
        play(m_playSwitch && m_playSwitch->switchState() == 0);
        return true;
    default:
        return false;
    }
}

bool PreviewSubForm::setEntry(const LocationPath* entry)
{
    if (gpTraceEnabled())
        gpDebugPrint("browser preview: entry %s, auto %u\n", entry ? "set" : "cleared",
            m_autoSwitch ? m_autoSwitch->switchState() : 0u);
    // Must be worked out before m_entry is overwritten. Setting an equal location again gives
    // false and doesn't restart the sound; clearing gives true only if an entry was held.
    const bool changed = entry ? !m_hasEntry || !m_entry.equals(*entry, true) : m_hasEntry;
    if (entry)
        m_entry = *entry;
    else
        m_entry.clear();
    m_hasEntry = entry != nullptr;
    // Clearing the entry counts as a change but plays nothing, and it sends no stop request
    // either.
    if (changed && m_hasEntry && m_autoSwitch && m_autoSwitch->switchState() != 0)
        play(false);
    return changed;
}

// Does nothing without an entry or an engine, for stop requests too, so a stop has to be sent
// while the entry is still held.
void PreviewSubForm::play(bool stop)
{
    SamplerEngine* e = engine();
    if (!m_hasEntry || m_entry.isEmpty() || !e)
        return;
    if (gpTraceEnabled())
        gpDebugPrint(
            "browser preview: %s %s\n", stop ? "stop" : "play", m_entry.toText(LocationPath::kSlash).c_str());
    e->requestAudition(-1, -1, &m_entry, -1, -1, stop, false);
}

void PreviewSubForm::showVolume()
{
    // The cube root undoes the cubing in handle: a gain of 0.125 puts the selector at 0.5.
    if (SamplerEngine* e = engine(); e && m_volume)
        m_volume->setValue(std::cbrt(e->previewGain()));
}

void PreviewSubForm::tick()
{
    SamplerEngine* e = engine();
    // An empty busy function means not busy.
    if (!e || !m_playSwitch || !isActive() || (busy && busy()))
        return;
    const bool sounding = e->isAuditioning(nullptr);
    const bool on = m_playSwitch->switchState() != 0;
    // The switch is written only when it disagrees with the engine: it drops to 0 once the sound
    // has ended by itself, and goes to 1 when an audition was started by something other than the
    // switch, such as auto-play.
    if (on && !sounding)
        m_playSwitch->setSwitchState(0);
    else if (!on && sounding)
        m_playSwitch->setSwitchState(1);
}

} // namespace zorvik
