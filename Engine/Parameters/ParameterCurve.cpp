/*
 * Converts parameter values to control positions and back through one straight line, t = control *
 * scale + offset, bent by a function chosen by kind. setRange stores the line's ends already in
 * the bent domain (log2, log10, natural log or cube root), so toControl, unitValue and format
 * share the same two numbers. Balance and speed use fixed mappings instead. A change to a kind's
 * formula in one of these methods needs the matching change in the others, or a value will not
 * survive the round trip.
 */
#include "Engine/Parameters/ParameterCurve.h"

#include "Engine/Parameters/ParameterCurveTable.h"

#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

// The range factors are single-precision constants; toControl uses the
// double-precision sixth and twelfth for the gain and pitch kinds.
constexpr float kSixthF = 1.0f / 6.0f;
// A third of a sixth: the cubic kind cubes its result, which triples the exponent back to hi / 6.
constexpr float kEighteenthF = 1.0f / 18.0f;
constexpr float kTwelfthF = 1.0f / 12.0f;
constexpr float kFortiethF = 0.025f;
constexpr double kLn2 = 0.69314718055994530942;
constexpr double kLn10 = 2.30258509299404568402;
constexpr double kLn7 = 1.94591014905531330511;
// The single-precision value of 1e-9.
constexpr double kSilence = static_cast<double>(0.000000001f);

double d(float v)
{
    return static_cast<double>(v);
}

} // namespace

void ParameterCurve::init() noexcept
{
    targetControl = 0.5f;
    control = 0.5f;
    offset = 0.0f;
    scale = 1.0f;
    defaultValue = 0.0f;
    kind = kNone;
    name = "<parameter>";
    smoothing = 0.025f;
    moving = false;
}

void ParameterCurve::setRange(
    std::int32_t curveKind, float lo, float hi, float kindParameter, float defaultVal) noexcept
{
    defaultValue = defaultVal;
    kind = curveKind;
    // Reset first so a factor from an earlier kind cannot leak into this one. control is left
    // alone, so after a range change the same knob position stands for a new raw value.
    displayFactor = 1.0f;
    switch (curveKind) {
    case kLinearGain:
        offset = 0.0f;
        scale = static_cast<float>(std::pow(2.0, d(hi) * d(kSixthF)) - d(lo));
        break;
    case kCubicGain:
        offset = 0.0f;
        scale = static_cast<float>(std::pow(2.0, d(hi) * d(kEighteenthF)) - d(lo));
        break;
    case kDecibelGain:
        // Offset and scale count doublings, 6 dB each. With lo = -24 and hi = 12 they become -4
        // and 6; control 0.5 then gives t = -1, a gain of 0.5, shown as -6.0.
        offset = static_cast<float>(d(lo) * d(kSixthF));
        scale = static_cast<float>((d(hi) - d(lo)) * d(kSixthF));
        break;
    case kDecades:
        // Here t counts factors of ten, 40 display units each: a range of -40 to 40 runs from 0.1
        // to 10.
        offset = static_cast<float>(d(lo) * d(kFortiethF));
        scale = static_cast<float>((d(hi) - d(lo)) * d(kFortiethF));
        break;
    case kPitchRatio:
    case kTune:
        offset = static_cast<float>(d(lo) * d(kTwelfthF));
        scale = static_cast<float>((d(hi) - d(lo)) * d(kTwelfthF));
        break;
    case kBalance:
        offset = 0.0f;
        scale = 1.0f;
        break;
    case kLinear:
        offset = lo;
        scale = static_cast<float>(d(hi) - d(lo));
        displayFactor = kindParameter >= 0.000001f ? kindParameter : 1.0f;
        break;
    case kSTaper:
        offset = lo;
        scale = static_cast<float>(d(hi) - d(lo));
        displayFactor = kindParameter;
        break;
    case kLogOffset: {
        // lo + kindParameter must be above zero for a finite logarithm. With lo = 0, hi = 99 and
        // kindParameter = 1 the scale is ln 100, and control 0.5 maps to 10 - 1 = 9.
        const double base = std::log(d(lo) + d(kindParameter));
        offset = static_cast<float>(base);
        scale = static_cast<float>(std::log(d(hi) + d(kindParameter)) - base);
        logOffset = kindParameter;
        break;
    }
    case kSpeed:
        // lo and hi are ignored: this mapping always runs from 0 through 1 at the centre to 8.
        displayFactor = kindParameter >= 0.000001f ? kindParameter : 1.0f;
        break;
    default:
        break;
    }
}

void ParameterCurve::setFromDescriptor(std::int32_t id) noexcept
{
    // Recorded even when no usable row exists; name and range then stay as they were.
    descriptorIndex = id;
    const ParameterDescriptor* row = parameterDescriptor(id);
    if (!row || !row->name)
        return;
    name = row->name;
    setRange(row->kind, row->lo, row->hi, row->kindParameter, 0.0f);
}

float ParameterCurve::toControl(float value, bool displayUnits, bool& clamped) const noexcept
{
    const double x = d(value);
    const double s = d(scale);
    const double o = d(offset);
    double c = 0.0;
    switch (kind) {
    case kLinearGain:
        c = (displayUnits ? std::pow(2.0, x * (1.0 / 6.0)) : x) / s;
        break;
    case kCubicGain:
        c = std::cbrt(displayUnits ? std::pow(2.0, x * (1.0 / 6.0)) : x) / s;
        break;
    case kDecibelGain:
        c = ((displayUnits ? x * d(kSixthF) : std::log(x) / kLn2) - o) / s;
        break;
    case kDecades:
        c = ((displayUnits ? x * d(kFortiethF) : std::log(x) / kLn10) - o) / s;
        break;
    case kPitchRatio:
    case kTune:
        c = ((displayUnits ? x * (1.0 / 12.0) : std::log(x) / kLn2) - o) / s;
        break;
    case kBalance:
        c = displayUnits ? x * 0.005 + 0.5 : x;
        break;
    case kLinear:
        c = (x - o) / s;
        break;
    case kSTaper: {
        // The cube root accepts the negative u below the centre, where pow with 1/3 would give
        // NaN. For a range of 0 to 10, 5.625 gives u = 0.125 and control 0.75.
        const double u = (x - o) / (s * 0.5) - 1.0;
        c = (std::cbrt(u) + 1.0) * 0.5;
        break;
    }
    case kLogOffset:
        c = (std::log(x + d(logOffset)) - o) / s;
        break;
    case kSpeed:
        c = (std::cbrt(std::log(6.0 * x + 1.0) / kLn7 - 1.0) + 1.0) * 0.5;
        break;
    default:
        c = 0.0;
        break;
    }
    clamped = false;
    // Written as a negation so that NaN, for instance from the logarithm of a negative value,
    // lands here too. A raw gain of 0 gives minus infinity and ends at 0 as well.
    if (!(c >= 0.0)) {
        c = 0.0;
        clamped = true;
    } else if (c > 1.0) {
        c = 1.0;
        clamped = true;
    }
    return static_cast<float>(c);
}

bool ParameterCurve::setFromValue(float value, bool displayUnits) noexcept
{
    bool clamped = false;
    // Only control changes; targetControl and moving keep their values.
    control = toControl(value, displayUnits, clamped);
    return clamped;
}

float ParameterCurve::unitValue() const noexcept
{
    const double c = d(control);
    const double t = c * d(scale) + d(offset);
    switch (kind) {
    case kLinearGain:
    case kLinear:
        return static_cast<float>(t);
    case kCubicGain:
        return static_cast<float>(t * t * t);
    case kDecibelGain:
    case kPitchRatio:
    case kTune:
        return static_cast<float>(std::exp2(t));
    case kDecades:
        return static_cast<float>(std::pow(10.0, t));
    case kBalance:
        return control;
    case kSTaper: {
        const double u = 2.0 * c - 1.0;
        return static_cast<float>((u * u * u + 1.0) * (d(scale) * 0.5) + d(offset));
    }
    case kLogOffset:
        return static_cast<float>(std::exp(t) - d(logOffset));
    case kSpeed: {
        const double u = 2.0 * c - 1.0;
        return static_cast<float>((std::pow(7.0, u * u * u + 1.0) - 1.0) * (1.0 / 6.0));
    }
    default:
        return 0.0f;
    }
}

void ParameterCurve::format(char* text, std::size_t size) const noexcept
{
    if (!text || size == 0)
        return;
    const double c = d(control);
    const double t = c * d(scale) + d(offset);
    auto gainText = [&](double v) {
        // Also keeps zero and negative gains away from the logarithm.
        if (v < kSilence)
            std::snprintf(text, size, "-oo");
        else
            std::snprintf(text, size, "%3.1f", 6.0 * std::log(v) / kLn2);
    };
    switch (kind) {
    case kLinearGain:
        gainText(t);
        break;
    case kCubicGain:
        gainText(t * t * t);
        break;
    case kDecibelGain:
        std::snprintf(text, size, "%3.1f", t * 6.0);
        break;
    case kDecades:
        std::snprintf(text, size, "%3.1f", t * 40.0);
        break;
    case kPitchRatio:
    case kTune:
        std::snprintf(text, size, "%4.2f", t * 12.0);
        break;
    case kBalance: {
        // The range test comes before the cast because converting a double that does not fit an
        // int is undefined; NaN fails it too and shows as "100 l". Control 0.75 gives 150 - 100,
        // "50 r", and truncation makes 0.5 up to just under 0.505 read "[c]".
        const double steps = 200.0 * c;
        // Truncation towards zero; out-of-range controls stay printable.
        const int n = (steps > -1e6 && steps < 1e6 ? static_cast<int>(steps) : 0) - 100;
        if (n == 0)
            std::snprintf(text, size, "[c]");
        else if (n > 0)
            std::snprintf(text, size, "%d r", n);
        else
            std::snprintf(text, size, "%d l", -n);
        break;
    }
    case kLinear: {
        const double v = t * d(displayFactor);
        // From 1000 on the text switches to thousands, so 12500 prints as 12.5k.
        if (v < 1000.0)
            std::snprintf(text, size, "%5.1f", v);
        else
            std::snprintf(text, size, "%5.1fk", v * 0.001);
        break;
    }
    case kSTaper:
        std::snprintf(text, size, "%3.1f", d(unitValue()) * d(displayFactor));
        break;
    case kLogOffset: {
        const double v = (std::exp(t) - d(logOffset)) * d(displayFactor);
        if (v >= 1000.0)
            std::snprintf(text, size, "%5.1fk", v * 0.001);
        else if (v < 1.0)
            std::snprintf(text, size, "%5.2f", v);
        else
            std::snprintf(text, size, "%5.1f", v);
        break;
    }
    case kSpeed:
        std::snprintf(text, size, "%5.2f", d(unitValue()) * d(displayFactor));
        break;
    default:
        break;
    }
}

} // namespace zorvik
