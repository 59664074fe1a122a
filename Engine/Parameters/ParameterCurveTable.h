#pragma once

#include "Engine/Parameters/ParameterCurve.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zorvik {

/// One row of the constant table of automatable parameters, indexed by
/// parameter id. A row without a name has no parameter and no curve.
struct ParameterDescriptor {
    const char* name;
    std::int32_t kind;
    /// Ends of the range: display units for kinds 0..5, raw units otherwise.
    float lo;
    float hi;
    /// Display factor (kinds 9, 11, 13) or additive log offset (kind 12).
    float kindParameter;
    /// In the units ParameterCurve::setFromValue takes with display units on.
    float defaultValue;
    const char* unit;
};

inline constexpr std::int32_t kParameterDescriptorCount = 164;

/// The number of descriptor rows (ids 0 .. 163).
std::int32_t parameterCount() noexcept;
/// Row `id`, or null outside 0 .. parameterCount() - 1.
const ParameterDescriptor* parameterDescriptor(std::int32_t id) noexcept;

/// The engine's curve for every named descriptor row. The conversions write
/// the curve they use, so a table belongs to one thread at a time.
class ParameterCurveTable {
public:
    ParameterCurveTable() { build(); }
    ParameterCurveTable(const ParameterCurveTable&) = delete;
    ParameterCurveTable& operator=(const ParameterCurveTable&) = delete;
    ~ParameterCurveTable() = default;

    /// (Re)creates the curves from the descriptor rows.
    void build();

    /// Control value to the parameter's raw unit. The control value is not
    /// clamped; ids without a curve pass it through unchanged.
    float fromControl(std::int32_t id, float control) noexcept;
    /// A value (raw, or display units) to its control value 0..1; ids without
    /// a curve pass it through unchanged.
    float toControl(std::int32_t id, float value, bool displayUnits) noexcept;
    /// Display text of a raw value: "-" for ids without a curve. The text
    /// lives in one buffer shared by every table and is overwritten by the
    /// next call.
    const char* formatValue(std::int32_t id, float rawValue) noexcept;
    /// Control position of the parameter's default; 0 for ids without a curve.
    float defaultControl(std::int32_t id) noexcept;

    /// The curve of `id`, or null.
    const ParameterCurve* curve(std::int32_t id) const noexcept;

private:
    ParameterCurve* at(std::int32_t id) const noexcept;

    std::array<std::unique_ptr<ParameterCurve>, kParameterDescriptorCount> m_curves;
};

} // namespace zorvik
