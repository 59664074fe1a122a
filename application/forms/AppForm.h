// The common layer of every panel form of the program: a form that listens
// to its own controls and reaches the main panel (the form window it is
// hosted in) and the engine. Every operation answers its fallback value when
// the form is not hosted in the main panel (a form inside a dialog), when
// there is no current instrument or when the group does not exist.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "vgl/Control.h"
#include "vgl/Form.h"

#include <cstdint>
#include <string>

namespace vgl {
class Selector;
}

namespace zorvik {

class AutomationObject;
class MainForm;
class SamplerEngine;
class Zone;

class AppForm : public vgl::Form, public vgl::ControlListener {
public:
    AppForm() = default;
    bool handle(int, int, void*) override { return false; }

    MainForm* mainForm() const;
    SamplerEngine* engine();
    void setEngineCache(SamplerEngine* engine) { m_engine = engine; }

    std::int32_t currentInstrument() const;
    std::int32_t currentGroup() const;
    std::int32_t currentZone() const;
    std::int32_t linkedZone() const;
    std::int32_t linkedZoneOrCurrent();
    Zone* zoneAtKey(std::int32_t key) const;
    std::int32_t nextZoneByKey(bool up) const;
    std::int32_t selectZoneAtKey(std::int32_t key) const;
    std::int32_t zoneToRemove() const;
    void setCurrentGroup(std::int32_t g) const;
    void selectZone(std::int32_t z) const;
    void selectInstrument(std::int32_t slot) const;
    void refreshEditSelection(std::int32_t slot) const;
    bool isBusy() const;
    std::int32_t sourceMode() const;
    bool isEditAll() const;

    std::int32_t queryParameter(std::int32_t& out, std::int32_t id, std::int32_t a, std::int32_t b) const;
    /// Sets a parameter of one group; with ZORVIK_TRACE a trace line names
    /// what the panel sent.
    void setGroupParameter(std::int32_t id, ParameterWord value, std::int32_t group, std::int32_t flag) const;
    void moveEffectSlot(std::int32_t x, std::int32_t effect) const;
    std::int32_t selectedEffect() const;
    void setSelectedEffect(std::int32_t e) const;
    std::int32_t mapSlices() const;
    void exportSlicesMidi(std::int32_t slot, std::int32_t zone) const;
    void selectAllSlices(std::int32_t slot, std::int32_t zone) const;
    void notifyMainForm(std::int32_t flags) const;
    void markSourceFormDirty() const;
    void showSourceMessage(const std::string& text) const;

    AutomationObject* findMidiAutomation(std::int32_t target, bool instrumentLevel, std::int32_t modulator);
    AutomationObject* findHostAutomation(std::int32_t target, bool instrumentLevel, std::int32_t modulator);

    /// Moves a control by the value automation stored for it: true when the
    /// object had a change; the selector then shows value × scale + offset.
    static bool applyControlValue(AutomationObject* source, vgl::Selector* target, float scale, float offset);
    /// The automated control value when it changed since the last call.
    static bool takeAutomationValue(AutomationObject* source, float& value);

private:
    AutomationObject* findAutomation(
        std::int32_t target, bool instrumentLevel, std::int32_t modulator, std::int32_t type);
    SamplerEngine* m_engine = nullptr;
};

/// A plain form in place of a hidden panel (the modulation and the effect
/// panel): it loads only its background and handles nothing.
class PlaceholderForm : public AppForm {
public:
    static vgl::Form* create() { return new PlaceholderForm; }
};
/// The second placeholder class, same behaviour (the effect panel's place).
class EffectPlaceholderForm : public PlaceholderForm {
public:
    static vgl::Form* create() { return new EffectPlaceholderForm; }
};

/// A panel that is not built yet: a frame of the panel's size with a
/// one-pixel border and its name, e.g. "Source panel (FRM 3): not built yet".
class PendingForm : public vgl::Form {
public:
    PendingForm(std::string label, int width, int height);
    const std::string& label() const { return m_label; }
    void paintBackground(uia::Picture& picture, const Region& region) override;

private:
    std::string m_label;
};

} // namespace zorvik
