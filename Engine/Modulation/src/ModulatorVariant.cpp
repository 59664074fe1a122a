/*
 * Keeps one process-wide variant number, which starts as kProductVariant until a store replaces
 * it.
 */
#include "Engine/Modulation/ModulatorVariant.h"

#include "gp/ProductVariant.h"

#include <atomic>

namespace zorvik::modulator_variant {

namespace {
std::atomic<std::int32_t> gVariant{kProductVariant};
} // namespace

std::int32_t current() noexcept
{
    // Relaxed order suffices for the number alone; it publishes no other data.
    return gVariant.load(std::memory_order_relaxed);
}

void setForTesting(std::int32_t variant) noexcept
{
    gVariant.store(variant, std::memory_order_relaxed);
}

} // namespace zorvik::modulator_variant
