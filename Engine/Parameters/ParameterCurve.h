#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik {

/// Maps a parameter's value in its own unit onto a control value 0..1 (a
/// knob position, a MIDI controller, a host automation lane) and back, and
/// formats the current control value for display.
///
/// Three forms of a value: the raw value (the engine's own number: a linear
/// gain, a frequency ratio, a time in ms); the display value (dB for kinds
/// 0..3, semitones for 4 and 5, percent left/right for 6, the raw value times
/// `displayFactor` for 9, 11, 12 and 13); and the control value.
///
/// A plain value object: no locks, no allocation, safe on the audio thread
/// for whoever owns the curve.
struct ParameterCurve {
    enum Kind : std::int32_t {
        kLinearGain = 0,
        kCubicGain = 1,
        kDecibelGain = 2,
        kDecades = 3,
        kPitchRatio = 4,
        kTune = 5,
        kBalance = 6,
        kNone7 = 7,
        kNone8 = 8,
        kLinear = 9,
        kNone = 10,
        kSTaper = 11,
        kLogOffset = 12,
        kSpeed = 13,
    };

    /// Last control value handed in from outside; the automation glide moves
    /// `control` towards it.
    float targetControl = 0.5f;
    /// Current control value: what unitValue() and format() read.
    float control = 0.5f;
    float offset = 0.0f;
    float scale = 1.0f;
    /// Kind 12: added to the raw value before the logarithm.
    float logOffset = 0.0f;
    /// Raw value to display value for kinds 9, 11, 12 and 13.
    float displayFactor = 1.0f;
    /// The parameter's default, as setFromValue takes it in display units.
    float defaultValue = 0.0f;
    std::int32_t kind = kNone;
    const char* name = "<parameter>";
    /// Fraction of the remaining distance one glide step covers.
    float smoothing = 0.025f;
    bool moving = false;
    /// Parameter id whose descriptor row setFromDescriptor applied.
    std::int32_t descriptorIndex = 0;

    void init() noexcept;
    /// lo and hi are display units for kinds 0..5 and raw units for 9, 11
    /// and 12; `kindParameter` is the display factor (9, 11, 13) or the
    /// additive log offset (12).
    void setRange(std::int32_t curveKind, float lo, float hi, float kindParameter, float defaultVal) noexcept;
    /// Applies descriptor row `id` (name, kind and range; default 0).
    void setFromDescriptor(std::int32_t id) noexcept;
    /// The control value of `value`, clamped to 0..1; `clamped` tells whether
    /// it had to be (a value that is not a number gives 0 and counts as clamped).
    float toControl(float value, bool displayUnits, bool& clamped) const noexcept;
    /// Sets `control` from a value; true when the value lay outside the range.
    bool setFromValue(float value, bool displayUnits) noexcept;
    /// The raw value of the current `control`.
    float unitValue() const noexcept;
    /// Writes the display text of the current `control` into `text` (at most
    /// `size` bytes with the terminator). Kinds without a mapping write nothing.
    void format(char* text, std::size_t size) const noexcept;
};

} // namespace zorvik
