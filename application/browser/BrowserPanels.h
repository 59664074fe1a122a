// The info and preview panels below the browser's list, and the sub-form
// controls of FRM 25 that hold them.
//
// The info panel describes the selected entry: a sample's duration, rate and
// format, or the lines of a file's companion ".info" file and its link. The
// preview panel auditions the selected sample through the engine.
//
// The preview keeps its own copy of the entry's location and compares
// entries by value: the list's rows (and their entries) go away at every
// refresh, so nothing here points into them.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "application/forms/AppForm.h"
#include "vgl/SubForm.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vgl {
class Label;
class Selector;
class Switch;
} // namespace vgl

namespace zorvik {

/// What the info panel shows of a sample.
struct SampleFacts {
    std::int32_t channels = 0;
    std::int32_t rate = 0;
    std::int32_t bits = 0;
    double milliseconds = 0.0;
};

/// The facts of a plain sample file, read without its sample data; none
/// when it cannot be read or its rate is not positive.
std::optional<SampleFacts> readSampleFacts(const LocationPath& path);

class InfoSubForm : public AppForm {
public:
    static vgl::Form* create() { return new InfoSubForm; }

    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;

    void showInfo(const LocationPath* entry, bool isSample);
    /// Opens the link (the link switch's action).
    void openLink();

    const std::string& link() const { return m_link; }
    std::string lineText(int index) const; ///< 0 duration, 1 rate, 2 format, 3 link caption

    /// The document opener; ui::openDocument unless replaced (tests).
    static std::function<bool(const std::string&)>& opener();
    /// The alert shown when the opener fails; the alert box unless replaced.
    static std::function<void(const std::string&)>& failureAlert();

private:
    void setLines(
        const std::string& a, const std::string& b, const std::string& c, const std::string& caption);
    bool m_bound = false;
    vgl::Label* m_duration = nullptr;
    vgl::Label* m_rate = nullptr;
    vgl::Label* m_format = nullptr;
    vgl::Switch* m_linkSwitch = nullptr;
    std::string m_link;
};

class PreviewSubForm : public AppForm {
public:
    static vgl::Form* create() { return new PreviewSubForm; }

    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;

    /// Takes a copy of the entry (null forgets it); true when it differs from
    /// the one held before. With auto-play on, a different entry plays.
    bool setEntry(const LocationPath* entry);
    bool hasEntry() const { return m_hasEntry; }
    const LocationPath& entry() const { return m_entry; }
    void play(bool stop);
    /// The selector shows the cube root of the engine's preview gain.
    void showVolume();
    /// The user-interface tick: the play switch follows the preview voices.
    void tick();
    /// Whether the owner is busy (a load in progress); ticks then change nothing.
    std::function<bool()> busy;

    vgl::Switch* playSwitch() const { return m_playSwitch; }
    vgl::Switch* autoSwitch() const { return m_autoSwitch; }
    vgl::Selector* volumeSelector() const { return m_volume; }

private:
    bool m_bound = false;
    vgl::Selector* m_volume = nullptr;
    vgl::Switch* m_autoSwitch = nullptr;
    vgl::Switch* m_playSwitch = nullptr;
    LocationPath m_entry;
    bool m_hasEntry = false;
};

/// The holders of the two panels in FRM 25 (sub-form controls of their own
/// class name).
class InfoSubFormControl : public vgl::SubForm {
public:
    static vgl::Control* create() { return new InfoSubFormControl; }
    InfoSubForm* panel() const { return dynamic_cast<InfoSubForm*>(embeddedForm()); }
};
class PreviewSubFormControl : public vgl::SubForm {
public:
    static vgl::Control* create() { return new PreviewSubFormControl; }
    PreviewSubForm* panel() const { return dynamic_cast<PreviewSubForm*>(embeddedForm()); }
};

} // namespace zorvik
