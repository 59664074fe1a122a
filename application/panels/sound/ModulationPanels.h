// The modulation panel (FRM 1) and the module switch bar above it (FRM 2).
//
// The panel edits five internal modulators of the current group, each in a
// fixed slot: 0 AHDSR envelope, 1 DBD envelope, 2 LFO1, 3 LFO2, 4 envelope
// follower. A module is "present" when its slot holds the expected kind
// routed to one of the expected targets; otherwise its controls are neither
// refreshed nor do their edits reach the engine. Structural edits (waveform,
// switching a bypassed module on) run in a ProcessingSuspension scope, which
// nests, so an auto-enable inside a waveform change keeps the bracket.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Parameters/ParameterCurve.h"
#include "application/forms/PanelRoles.h"
#include "application/panels/sound/SoundPanel.h"

#include <array>
#include <cstdint>
#include <random>

namespace vgl {
class ButtonMenu;
class Selector;
class Switch;
} // namespace vgl

namespace zorvik {

class AutomationObject;

/// Adds one LFO waveform (0 sine, 1 rectangle, 2 triangle, 3 sawtooth,
/// 4 random) of amplitude a to n samples of `buffer`; c counts half periods
/// over the n samples, t is the rectangle's threshold. Random values come
/// from `random` and change every trunc(n / c) samples (at least every
/// sample). Any other waveform adds nothing.
void addLfoShape(
    std::int32_t waveform, float* buffer, int n, float a, float t, float c, std::minstd_rand& random);

/// Destination menu items of a module: (target code, parameter word or -1).
struct Destination {
    std::int16_t target;
    std::int16_t parameter;
};

class ModulationForm : public SoundPanel, public RefreshRole, public OptionsRole {
public:
    enum Slot : std::int32_t { kAhdsr = 0, kDbd = 1, kLfo1 = 2, kLfo2 = 3, kFollower = 4, kSlots = 5 };

    ModulationForm();
    static vgl::Form* create();
    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;
    bool doEvent(int code, void* data) override;
    bool paint(uia::Picture& picture, const Region& region) override;
    void refreshPanel() override { refresh(); }
    /// Seeds the random LFO picture (tests).
    void seedPictures(std::uint32_t seed) { m_random.seed(seed); }
    static constexpr int kLfoColumns = 53;
    /// The envelope pictures run their envelopes at these rates, one column
    /// per sample, so the selector ranges fit the pictures' widths.
    static constexpr float kAhdsrPictureRate = 17300.0f, kDbdPictureRate = 8300.0f;
    /// The AHDSR picture's note-off column.
    static constexpr int kAhdsrReleaseColumn = 130;
    void optionsChanged() override;

    /// All five modules from the group, then the automation links.
    void refresh();
    void resetModules();
    /// After the module switch bar changed a bypass.
    void refreshModuleAfterSwitch(std::int32_t slot);
    /// Sets the controls of one module from the group, leaving `origin` alone.
    void refreshModule(std::int32_t slot, vgl::Control* origin);
    bool isPresent(std::int32_t slot);

    /// The menu item of a stored (target, parameter), or -1.
    static int destinationItem(int menuId, std::int32_t target, std::int32_t parameter);
    /// The (target, parameter) of a menu item; target 0 for an unknown item.
    static Destination destinationOf(int menuId, int item);

    /// A knob of the panel: its parameter, module slot and value holder.
    struct Knob {
        int id;
        std::int32_t parameter;
        std::int32_t slot;
        int curve; ///< index into m_curves, or -1 for amounts and VEL
    };

private:
    static const Knob* knobOf(int id);
    void editKnob(const Knob& k, float v, bool ctrl, vgl::Selector* origin);
    void chooseDestination(int menuId, int item);
    /// Clears the module's bypass when the option asks for it.
    void autoEnableModule(std::int32_t slot);

    void paintLfo(uia::Picture& picture, const Region& region, std::int32_t slot, const uia::Rect& area);
    void paintAhdsr(uia::Picture& picture, const Region& region, const uia::Rect& area);
    void paintDbd();
    float knobPosition(int id);

    std::array<ParameterCurve, 14> m_curves{};
    std::array<float, kLfoColumns> m_lfo{};
    std::array<std::int32_t, 256> m_dbd{};
    std::minstd_rand m_random{1};
    std::array<AutomationObject*, 19> m_links{};
    bool m_bound = false;
};

/// FRM 2: one switch per module (on = not bypassed) and the switch that
/// collapses the modulation panel.
class ModSwitchForm : public SoundPanel, public RefreshRole {
public:
    static vgl::Form* create();
    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;
    void refreshPanel() override { update(); }
    void update();
    void setSwitchesFromBypass(vgl::Control* origin);

private:
    /// Bypasses the other cutoff modulators before slot s is switched on.
    void cutoffRule(std::int32_t slot);
    void refreshModulation(std::int32_t slot);
    bool m_bound = false;
};

void registerModulationPanels();

} // namespace zorvik
