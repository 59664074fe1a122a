// GigaSampler programs: one program of a Giga file (read by the engine's
// DlsReader) into one instrument slot. Every dimension region of a region
// becomes a zone in a group of its own, or in an equal earlier group; its
// place in the region's dimensions becomes start criteria and crossfade
// assignments, and its articulation the group's envelopes, LFO, filter and
// velocity and release-trigger routings.
//
// The import is switched off in the product: without both kFeatureImporters
// and kFeatureGigaDls in the feature word it answers 10 at once.
#pragma once

#include "gp/ProductVariant.h"

#include <cstdint>

namespace zorvik {

struct GigaDimensionRegion;
class LocationPath;
class SamplerEngine;

namespace GigaImporter {

/// One envelope of a dimension region; times are stored timecents
/// (dlsPowerScale gives seconds), sustain in per cent.
struct Envelope {
    std::int32_t attack = 0, decay = 0, sustain = 0, release = 0;
};

/// One LFO: the stored frequency (dlsPowerScale gives hertz) and its depth
/// in cents (0: off).
struct Lfo {
    std::int32_t frequency = 0, depth = 0;
};

/// The values of a dimension region the import reads, by role, taken from
/// the reader's raw articulation slots.
struct Articulation {
    Envelope envelopes[3]; ///< amplitude, filter, pitch (pitch: attack only)
    std::int32_t pitchDepth = 0; ///< cents
    Lfo lfos[3]; ///< amplitude, filter, pitch
    bool filterEnabled = false;
    std::int32_t filterKind = 0; ///< 0 lowpass, 1 bandpass, 2 highpass, 3 band-reject
    bool steepLowpass = false;
    std::int32_t cutoff = 0, resonance = 0, cutoffVelocityScale = 0;
    std::int32_t velocityResponseDepth = 0; ///< 0..4
    std::int32_t releaseTriggerDecay = 0; ///< 0..8
    /// The crossfade controller: 128 velocity, 0..127 a MIDI controller,
    /// -1 none (no crossfade).
    std::int32_t crossfadeController = -1;
    bool crossfadeInvert = false;
    std::int32_t crossfadePoints[4] = {}; ///< fade-in start, end, fade-out start, end
    bool keyTrackingOff = false;
    std::int32_t velocityUpperLimit = 0; ///< 0: none
    std::int32_t pan = 0; ///< 0..127
};

/// The roles of a dimension region's stored values; all 0 without an
/// articulation record.
Articulation articulationOf(const GigaDimensionRegion& region);

/// A stored controller byte as 128 (velocity), a MIDI controller number, or
/// -1 (none, or a source the import has no assignment for).
std::int32_t controllerOfCode(std::int32_t code);

/// The position 0..31 of the lowest set bit; 32 for 0.
std::int32_t lowestSetBit(std::uint32_t word);

/// The counter of a release-trigger group for a stored decay 0..7; 0 for 8.
std::int32_t releaseTriggerCounter(std::int32_t decay);

/// The controller range of zone z of a split into zoneCount zones.
void controllerSplitRange(std::int32_t z, std::int32_t zoneCount, std::int32_t& low, std::int32_t& high);

/// The key range of zone z of a split of low..high into zoneCount zones.
void keySplitRange(std::int32_t z, std::int32_t zoneCount, std::int32_t low, std::int32_t high,
    std::int32_t& keyMin, std::int32_t& keyMax);

/// A program of a Giga file ("<file>/p/<program>") into slot. 0 imported,
/// 1 cancelled, 9 the location names no program, 10 not imported (switched
/// off, the file cannot be read, the save chooser cancelled, the slot cannot
/// be prepared).
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location,
    std::uint32_t featureFlags = kProductFeatureFlags);

} // namespace GigaImporter
} // namespace zorvik
