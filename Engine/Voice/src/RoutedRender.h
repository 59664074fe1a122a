// The steps every stage takes before it renders modulator i for routing
// entry e: the modulator's own inputs, the voice's left area as its audio
// input, and the entry's depth when the modulator has several routings; the
// walk over a voice's routings to some targets; and the render of the
// control rows the filters and inserts read, which both the per-voice and
// the batch filter stages inline.
#pragma once

#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Dsp/VoiceFilter.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Voice/VoiceRenderer.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace zorvik::render {

/// The steps themselves, once the plan or the tables have said whether
/// modulator i has inputs to render; several() says, after those inputs,
/// whether it has several routings (entry e's depth then applies).
template <class Several>
inline __attribute__((always_inline)) Modulator& prepareWith(EngineBuffer& buffer, Voice& v, std::int32_t i,
    const RoutingEntry& e, bool inputs, Several&& several, float* inputScratch, std::int32_t frames) noexcept
{
    if (inputs)
        renderModulatorInputs(buffer, v, inputScratch, frames, i);
    Modulator& m = *v.modulators[i];
    m.setInputBuffer(buffer.left);
    if (several())
        m.setIntensity(e.intensity, false);
    return m;
}

inline Modulator& prepareRouted(EngineBuffer& buffer, Voice& v, std::int32_t i, const RoutingEntry& e,
    float* inputScratch, std::int32_t frames) noexcept
{
    // A modulator the routing plan says nothing drives had its input
    // pointers cleared when the plan was built: nothing to render or clear.
    const RoutingPlan& plan = v.routingPlan;
    return prepareWith(
        buffer, v, i, e, plan.mayHaveInputs(i),
        [&] { return plan.valid ? plan.hasSeveralRoutings(i) : v.routing[i].activeCount() > 1; },
        inputScratch, frames);
}

/// prepareRouted for route r of the voice's plan while the plan is valid:
/// a valid plan's masks name every one of its modulators, so they answer
/// for the route's own without a range test or the tables.
inline Modulator& prepareRoute(EngineBuffer& buffer, Voice& v, const RoutingPlan::Route& r,
    float* inputScratch, std::int32_t frames) noexcept
{
    const RoutingPlan& plan = v.routingPlan;
    const std::int32_t i = r.modulator;
    return prepareWith(
        buffer, v, i, r.routing, ((plan.inputTargets >> i) & 1u) != 0,
        [&] { return ((plan.severalRoutings >> i) & 1u) != 0; }, inputScratch, frames);
}

/// Modulators in use: at most the voice's 48 slots.
inline std::int32_t modulatorsInUse(const Voice& v) noexcept
{
    return v.modulatorCount < kVoiceModulators ? v.modulatorCount : kVoiceModulators;
}

/// The targets a stage renders.
template <std::size_t N> struct Targets {
    std::int16_t values[N];

    bool contains(std::int16_t t) const noexcept
    {
        for (const std::int16_t value : values)
            if (t == value)
                return true;
        return false;
    }
};
template <class... T> Targets(T...) -> Targets<sizeof...(T)>;

/// Calls f(i, entry) for every routing entry of an existing modulator whose
/// target is one of `wanted`, modulators in index order, entries in table
/// order (the plan's copy of the entry while the plan is valid). Targets
/// with a route mask visit their own routes alone. Always inline: with the
/// targets known where it is called, the mask is one or two loads.
template <std::size_t N, class F>
inline __attribute__((always_inline)) void forEachRouting(const Voice& v, const Targets<N>& wanted, F&& f)
{
    if (const RoutingPlan& plan = v.routingPlan; plan.valid) {
        bool indexed = plan.masked;
        unsigned mask = 0;
        for (const std::int16_t t : wanted.values) {
            indexed = indexed && RoutingPlan::indexed(t);
            mask |= indexed ? plan.routesTo[t] : 0u;
        }
        if (indexed) {
            for (; mask != 0; mask &= mask - 1) {
                const RoutingPlan::Route& r = plan.routes[std::countr_zero(mask)];
                f(std::int32_t{r.modulator}, r.routing);
            }
            return;
        }
        for (std::int32_t k = 0; k < plan.routeCount; ++k)
            if (const RoutingPlan::Route& r = plan.routes[k]; wanted.contains(r.target))
                f(std::int32_t{r.modulator}, r.routing);
        return;
    }
    const std::int32_t count = modulatorsInUse(v);
    for (std::int32_t i = 0; i < count; ++i) {
        if (!v.modulators[i])
            continue;
        const ModulationRouting& table = v.routing[i];
        const int n = table.activeCount();
        for (int j = 0; j < n; ++j)
            if (wanted.contains(table.entries[j].target))
                f(i, table.entries[j]);
    }
}

/// The routings whose target is t rendered into control (one value per 32
/// frames; the first entry writes, further ones add): control, or null when
/// nothing is routed to t. A target with a route mask of a plan that covers
/// every route takes the plan's own routes. Inline, so that a target known
/// at the call finds its routes by one mask.
inline __attribute__((always_inline)) const float* renderRoutedControl(
    EngineBuffer& buffer, Voice& v, std::int16_t t, float* control, std::int32_t frames) noexcept
{
    bool first = true;
    auto render = [&](Modulator& m) {
        m.renderControlAdd(control, frames, 32, first);
        first = false;
    };
    if (const RoutingPlan& plan = v.routingPlan; plan.masked && RoutingPlan::indexed(t)) {
        for (unsigned mask = plan.routesTo[t]; mask != 0; mask &= mask - 1)
            render(prepareRoute(buffer, v, plan.routes[std::countr_zero(mask)], buffer.work2, frames));
    } else {
        forEachRouting(v, Targets{t}, [&](std::int32_t i, const RoutingEntry& e) {
            render(prepareRouted(buffer, v, i, e, buffer.work2, frames));
        });
    }
    return first ? nullptr : control;
}

/// The cutoff and resonance controls of a filter of the cutoff family for a
/// chunk, rendered into cutoff and resonance (32 values each at the most)
/// and attached, or detached where nothing is routed: a routing removed
/// while the voice plays leaves no buffer of an earlier chunk attached.
inline __attribute__((always_inline)) void attachCutoffControls(EngineBuffer& buffer, Voice& v,
    CutoffFilter& filter, float* cutoff, float* resonance, std::int32_t frames) noexcept
{
    filter.cutoffMod = renderRoutedControl(buffer, v, kTargetFilterCutoff, cutoff, frames);
    filter.resonanceMod = renderRoutedControl(buffer, v, kTargetFilterQ, resonance, frames);
}

} // namespace zorvik::render
