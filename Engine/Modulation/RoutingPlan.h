// The routings of a voice's modulators as one flat list, built when the
// voice's modulators are set up (the voice start and the refresh after a
// group edit), so that a render stage walks the routes that exist instead of
// every modulator's table, and a modulator without inputs skips the input walk.
#pragma once

#include "Engine/Modulation/ModulationRouting.h"

#include <cstdint>

namespace zorvik {

class Modulator;

struct RoutingPlan {
    /// Routes a plan holds; a voice with more walks its tables.
    static constexpr std::int32_t kMaxRoutes = 64;
    /// Modulator indices the input mask covers.
    static constexpr std::int32_t kMaskBits = 64;
    /// Targets 0 .. kIndexedTargets - 1 have a route mask (volume, pan,
    /// pitch, the filter's cutoff and resonance, the grain and loop-point
    /// targets: those the render visits in every chunk).
    static constexpr std::int32_t kIndexedTargets = 16;
    /// Routes the masks cover; a plan with more walks its routes.
    static constexpr std::int32_t kIndexedRoutes = 16;
    using RouteMask = std::uint16_t;
    static_assert(kIndexedRoutes <= 8 * static_cast<std::int32_t>(sizeof(RouteMask)));

    struct Route {
        std::uint8_t modulator = 0; ///< index into the voice's modulators
        std::uint8_t entry = 0; ///< entry of that modulator's routing table
        std::int16_t target = kTargetNone;
        /// The table's entry itself, so that a stage reads the plan alone
        /// and not the routing tables spread over the voice.
        RoutingEntry routing;
    };

    // The fields a stage reads first lie together, before the routes.
    std::int32_t routeCount = 0;
    /// False: the plan does not describe the voice (never built, cleared,
    /// more routes than it holds or more modulators than its masks); the
    /// stages walk the tables.
    bool valid = false;
    /// What the render asks of the plan in every chunk, answered by build():
    /// the plan is valid and its masks cover every route ...
    bool masked = false;
    /// ... and no route goes to the pan (the back may take the gains as they
    /// stand).
    bool panFree = false;
    /// Bit d: a routing of another modulator drives an input (intensity,
    /// rate or pulse width) of modulator d.
    std::uint64_t inputTargets = 0;
    /// Bit i: modulator i has more than one routing in use (it renders at
    /// each entry's own amount).
    std::uint64_t severalRoutings = 0;
    /// Bit i: modulator i links its curve to others (a shared curve, or one
    /// recorded for several routings) and takes the block framing
    /// (markBlockStart, linkSync). The others run free: build() leaves their
    /// link state at "none", which no framing call would change, so that the
    /// render need not visit them for it.
    std::uint64_t framed = 0;
    /// Bit k of routesTo[t]: route k goes to target t, so that a stage
    /// visits its own routes alone and a stage without routes none. Small,
    /// to keep the plan's first routes near its head.
    RouteMask routesTo[kIndexedTargets] = {};
    /// Every entry in use of every existing modulator, modulators in index
    /// order, entries in table order: the order of a walk over the tables.
    Route routes[kMaxRoutes];

    /// Rebuilds the plan from the voice's first `count` modulators and their
    /// tables (both arrays at least `count` long), and clears the input
    /// control pointers of every modulator the plan says nothing drives.
    /// Allocates nothing; runs where those tables are written.
    void build(Modulator* const* modulators, const ModulationRouting* routing, std::int32_t count) noexcept;
    void clear() noexcept
    {
        valid = false;
        masked = false;
        panFree = false;
        routeCount = 0;
        inputTargets = 0;
        severalRoutings = 0;
        framed = 0;
        for (RouteMask& mask : routesTo)
            mask = 0;
    }
    /// True when target t has a route mask.
    static constexpr bool indexed(std::int16_t t) noexcept { return t >= 0 && t < kIndexedTargets; }
    /// True when modulator i of a valid plan has more than one routing.
    bool hasSeveralRoutings(std::int32_t i) const noexcept
    {
        return i >= 0 && i < kMaskBits && ((severalRoutings >> i) & 1u) != 0;
    }
    /// True when modulator d may have inputs to render: always when the plan
    /// is not valid, so that the caller walks the tables.
    bool mayHaveInputs(std::int32_t d) const noexcept
    {
        return !valid || d < 0 || d >= kMaskBits || ((inputTargets >> d) & 1u) != 0;
    }
};

} // namespace zorvik
