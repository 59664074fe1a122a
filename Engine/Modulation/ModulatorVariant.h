// The product-variant word as the modulators read it: the program's
// configuration word (gp/ProductVariant.h) unless a test sets another one to
// reach the gated render paths. The step modulator renders nothing under 0 and
// 4, the envelope follower nothing under 4.
#pragma once

#include <cstdint>

namespace zorvik::modulator_variant {

/// The word in force (relaxed atomic read).
std::int32_t current() noexcept;
/// Tests only: renders under another word until it is set back.
void setForTesting(std::int32_t variant) noexcept;

/// True when the step modulator's render operations stay silent under `variant`.
constexpr bool stepGated(std::int32_t variant) noexcept
{
    return variant == 0 || variant == 4;
}
/// True when the envelope follower's render operations stay silent under `variant`.
constexpr bool followerGated(std::int32_t variant) noexcept
{
    return variant == 4;
}

} // namespace zorvik::modulator_variant
