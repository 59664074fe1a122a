#pragma once

#include "Engine/Parameters/AutomationHost.h"
#include "Engine/Parameters/ParameterCurve.h"

#include <atomic>
#include <cstdint>

namespace zorvik {

/// Binds one source, a MIDI controller or a host automation slot, to one
/// target parameter of an instrument, of one of its groups or of one
/// modulation slot of a group. Created and owned by an AutomationTable.
///
/// Inwards (audio thread) the table gates, glides and applies source values;
/// outwards (main thread) setValue records a change made on the parameter
/// side and echoes it to the source.
class AutomationObject {
public:
    enum Type : std::int32_t { kMidiController = 2, kHostAutomation = 3, kAnyType = 5 };

    AutomationObject() noexcept { curve.init(); }
    AutomationObject(const AutomationObject&) = delete;
    AutomationObject& operator=(const AutomationObject&) = delete;
    virtual ~AutomationObject() = default;

    /// Writes `unitValue` to the target and runs the family's update
    /// (audio thread).
    virtual void apply() noexcept = 0;
    virtual AutomationFamily family() const noexcept = 0;

    /// The target parameter id.
    std::int32_t targetId() const noexcept { return curve.descriptorIndex; }

    /// Stores the glide time and derives the glide coefficient from the
    /// host's sample rate. A negative or non-finite time counts as 0.
    void setDelay(float delayMilliseconds) noexcept;
    /// The parameter side's change (main thread): records the value, sets
    /// the soft take-over state and echoes the value to the source.
    void setValue(float value) noexcept;

    /// The name of the target: the long form for the controller assignment
    /// dialog, the short form for a host's parameter list. The text lives in
    /// a buffer that the next call overwrites (main thread); a target without
    /// a name gives an empty text.
    const char* targetName(bool longForm, std::int32_t productVariant = 0) const noexcept;

    /// Automation moved the target to `controlValue` (0..1; audio thread,
    /// where the table applies a value). Two atomic stores, no lock.
    void markChange(float controlValue) noexcept
    {
        m_changeValue.store(controlValue, std::memory_order_relaxed);
        m_changed.store(true, std::memory_order_release);
    }
    /// True once for each run of changes since the last call, with the
    /// latest control value in `controlValue` (main thread, the panels'
    /// timer tick). A change that lands while this runs leaves the mark set,
    /// so the next call delivers the newest value; none is lost.
    bool takeChange(float& controlValue) noexcept
    {
        if (!m_changed.exchange(false, std::memory_order_acq_rel))
            return false;
        controlValue = m_changeValue.load(std::memory_order_relaxed);
        return true;
    }

    std::int32_t instrumentSlot = 0;
    /// -1 for an instrument-level object.
    std::int32_t groupIndex = -1;
    /// Internal (0..15) or external (0..31) modulation slot; 0 where the
    /// target has none.
    std::int32_t modulatorIndex = 0;
    /// False while the target does not exist in the group's playback mode.
    std::atomic<bool> enabled{true};
    /// Made by the standard-controller assignment or the converter.
    bool autoCreated = false;
    /// 0 caught; 1 the source has to come down to the parameter; 2 up to it.
    /// Written on the main and the audio thread.
    std::atomic<std::uint16_t> takeOverState{0};
    /// Conversion and glide state; descriptorIndex is the target id.
    ParameterCurve curve;
    /// The target's value in its own unit, what apply() writes.
    float unitValue = 0.0f;
    AutomationHost* host = nullptr;
    /// Control value of the parameter as last set on the parameter side:
    /// the soft take-over reference and what a host reads back. Written on
    /// the main thread, read on the audio thread.
    std::atomic<float> parameterValue{0.5f};
    bool applied = false;
    bool softTakeOver = false;
    std::int32_t type = kMidiController;
    /// MIDI controller 0..127 (type 2) or host automation slot (type 3).
    std::int32_t controller = 0;
    float delayMs = 0.0f;

private:
    std::atomic<float> m_changeValue{0.0f};
    std::atomic<bool> m_changed{false};
};

/// The name of a group's internal modulator slot (its buffer is overwritten
/// by the next call). This program runs as product variant 0.
const char* internalModulatorName(std::int32_t slot, bool longForm, std::int32_t productVariant = 0) noexcept;
/// The name of a group's external modulation slot (same rules).
const char* externalModulationName(std::int32_t slot, std::int32_t productVariant = 0) noexcept;

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::uint16_t>::is_always_lock_free
        && std::atomic<bool>::is_always_lock_free,
    "the take-over fields and the change mark are shared with the audio thread");

/// One class per target family; the family picks the record and the update.
template <AutomationFamily F> class FamilyAutomation final : public AutomationObject {
public:
    void apply() noexcept override
    {
        if (host)
            host->applyAutomation(F, instrumentSlot, groupIndex, targetId(), modulatorIndex, unitValue);
    }
    AutomationFamily family() const noexcept override { return F; }
};

using FilterAutomation = FamilyAutomation<AutomationFamily::kFilter>;
using PlaybackAutomation = FamilyAutomation<AutomationFamily::kPlayback>;
using DistortionAutomation = FamilyAutomation<AutomationFamily::kDistortion>;
using LoFiAutomation = FamilyAutomation<AutomationFamily::kLoFi>;
using StereoAutomation = FamilyAutomation<AutomationFamily::kStereo>;
using InverterAutomation = FamilyAutomation<AutomationFamily::kInverter>;
using ShaperAutomation = FamilyAutomation<AutomationFamily::kShaper>;
using CompressorAutomation = FamilyAutomation<AutomationFamily::kCompressor>;
using ChorusAutomation = FamilyAutomation<AutomationFamily::kChorus>;
using FlangerAutomation = FamilyAutomation<AutomationFamily::kFlanger>;
using PhaserAutomation = FamilyAutomation<AutomationFamily::kPhaser>;
using ReverbAutomation = FamilyAutomation<AutomationFamily::kReverb>;
using DelayAutomation = FamilyAutomation<AutomationFamily::kDelay>;
using SendLevelAutomation = FamilyAutomation<AutomationFamily::kSendLevel>;
using LevelAutomation = FamilyAutomation<AutomationFamily::kLevel>;
using EnvelopeAhdsrAutomation = FamilyAutomation<AutomationFamily::kEnvelopeAhdsr>;
using EnvelopeDbdAutomation = FamilyAutomation<AutomationFamily::kEnvelopeDbd>;
using GlideAutomation = FamilyAutomation<AutomationFamily::kGlide>;
using LfoAutomation = FamilyAutomation<AutomationFamily::kLfo>;
using EnvelopeFollowerAutomation = FamilyAutomation<AutomationFamily::kEnvelopeFollower>;
using IntModAutomation = FamilyAutomation<AutomationFamily::kIntMod>;
using ExtModAutomation = FamilyAutomation<AutomationFamily::kExtMod>;

} // namespace zorvik
