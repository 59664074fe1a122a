// What every sound-shaping panel shares: the edit target (instrument, group
// or edit-all), the road of an edit into the engine (the 0..1 feedback to the
// automation assignments, then the value in its unit), the auto-enable of a
// bypassed module and the reading of Ctrl+left releases from a control
// message.
//
// Threads: user-interface thread only. Values reach the engine only through
// SamplerEngine::setParameter.
#pragma once

#include "application/forms/AppForm.h"

#include <cstdint>

namespace vgl {
class Selector;
}

namespace zorvik {

/// Parameter 277: a 0..1 control value handed to the automation
/// assignments of the target named by the extra argument.
constexpr std::int32_t kAutomationFeedback = 277;

/// Change flags of the sound-shaping panels.
namespace change {
constexpr std::int32_t kFilterPanel = 1, kLofiPanel = 2, kDistortionPanel = 4, kDelayPanel = 16,
                       kMasterFilter = 32, kAllPanels = 31, kRefreshAll = 256;
constexpr std::int32_t kFilterHead = 0x1000, kLofiHead = 0x2000, kDistortionHead = 0x4000,
                       kDelayHead = 0x10000;
} // namespace change

class SoundPanel : public AppForm {
public:
    /// True when the message data (a SourceEvent head) carries a left-button
    /// release with Ctrl held: the gesture that opens the automation dialog.
    static bool isCtrlRelease(const void* data);
    /// True when the message data carries a left-button release.
    static bool isLeftRelease(const void* data, std::int32_t* x = nullptr, std::int32_t* y = nullptr);

    /// The group edits go to: the current group, or 0 in edit-all mode.
    std::int32_t editGroup() const { return isEditAll() ? 0 : currentGroup(); }

protected:
    /// One parameter write, traced under ZORVIK_TRACE.
    void send(
        std::int32_t id, ParameterWord value, std::int32_t modulator, std::int32_t group, std::int32_t extra);
    /// The edit of a continuous parameter: feedback 277 with the control
    /// value, then the parameter with its value in the unit.
    void sendEdit(std::int32_t id, float control, float unit, std::int32_t modulator, std::int32_t group);
    std::int32_t readInt(
        std::int32_t id, std::int32_t group, std::int32_t modulator = -1, std::int32_t sub = 0);
    float readFloat(std::int32_t id, std::int32_t group, std::int32_t modulator = -1, std::int32_t sub = 0);
    /// Clears bypass parameter `bypassId` (with group or -1) when it is set
    /// and the option "autoEnableFX" is on, and announces it with `flag`.
    void autoEnable(std::int32_t bypassId, std::int32_t group, std::int32_t modulator, std::int32_t flag);
    /// Opens the automation dialog of the main panel for a parameter.
    void openAutomation(std::int32_t id, std::int32_t extra, bool instrumentLevel, std::int32_t modulator);
    /// Reset mode of a knob by the option "enableDefaultClick": 4 resets on a
    /// right press, 1 never.
    static void applyResetMode(vgl::Selector* knob);
};

} // namespace zorvik
