#include "Engine/Modulation/RoutingPlan.h"

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

namespace {

constexpr bool drivesInput(std::int16_t target)
{
    return target == kTargetIntensity || target == kTargetIntensityUpper || target == kTargetFrequency
        || target == kTargetPulseWidth;
}

} // namespace

void RoutingPlan::build(
    Modulator* const* modulators, const ModulationRouting* routing, std::int32_t count) noexcept
{
    clear();
    // The masks name every modulator of a valid plan by its bit.
    if (!modulators || !routing || count > kMaskBits)
        return;
    std::int32_t n = 0;
    std::uint64_t inputs = 0;
    std::uint64_t several = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!modulators[i])
            continue;
        const ModulationRouting& table = routing[i];
        const int entries = table.activeCount();
        if (entries > 1)
            several |= std::uint64_t{1} << i;
        for (int j = 0; j < entries; ++j) {
            if (n == kMaxRoutes)
                return; // too many to hold: the stages keep walking the tables
            const RoutingEntry& e = table.entries[j];
            routes[n].modulator = static_cast<std::uint8_t>(i);
            routes[n].entry = static_cast<std::uint8_t>(j);
            routes[n].target = e.target;
            routes[n].routing = e;
            if (indexed(e.target) && n < kIndexedRoutes)
                routesTo[e.target] = static_cast<RouteMask>(routesTo[e.target] | (1u << n));
            ++n;
            if (drivesInput(e.target) && e.targetModIdx != i) {
                // An index the mask cannot hold keeps the walk for every modulator.
                if (e.targetModIdx >= kMaskBits)
                    inputs = ~std::uint64_t{0};
                else if (e.targetModIdx >= 0)
                    inputs |= std::uint64_t{1} << e.targetModIdx;
            }
        }
    }
    routeCount = n;
    inputTargets = inputs;
    severalRoutings = several;
    valid = true;
    static_assert(indexed(kTargetPan));
    masked = n <= kIndexedRoutes;
    panFree = masked && routesTo[kTargetPan] == 0;
    for (std::int32_t i = 0; i < count; ++i) {
        Modulator* m = modulators[i];
        if (!m)
            continue;
        if (m->syncMode != kSyncFree)
            framed |= std::uint64_t{1} << i;
        else
            m->linkState = kLinkNone;
    }
    // A modulator nothing drives renders without inputs: its control
    // pointers are cleared here, once, so that the render stages need not
    // visit it in every block to clear them (a removed input leaves no
    // buffer of an earlier block attached).
    for (std::int32_t i = 0; i < count; ++i) {
        Modulator* m = modulators[i];
        if (!m || mayHaveInputs(i) || m->family == kFamilyExternal || !m->hasIntensityInput)
            continue;
        auto& target = static_cast<InputModulator&>(*m);
        target.intensityControl = nullptr;
        target.rateControl = nullptr;
        target.shapeControl = nullptr;
    }
}

} // namespace zorvik
