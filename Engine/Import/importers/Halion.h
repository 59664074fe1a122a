// HALion programs (".FXP": a VST 2 program preset whose chunk holds a "HaPa"
// program record and a "HaSm" record per sample) read into records, and the
// records turned into an instrument: one zone per sample in a group of its
// own (or an equal earlier one), the envelopes, LFOs, glide and the
// modulation matrix as the group's modulators and assignments.
//
// The reader never trusts the file: copies are cut at its end and zero
// filled, texts not ended before the end are not taken, and the walk over
// the records stops when fewer than four bytes remain.
#pragma once

#include "gp/ProductVariant.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

class Group;
class LocationPath;
class SamplerEngine;

struct HalionEnvelope {
    std::int32_t points = 0;
    double time[7] = {};
    double level[7] = {};
    std::int32_t sustainPoint = 0;
};

struct HalionModSlot {
    std::int32_t source = 0, amountIndex = 0, destination = 0;
};

/// One sample record; the sample block is kept as stored (big-endian) and
/// read field by field.
struct HalionSample {
    static constexpr std::size_t kBlockBytes = 1320;

    std::optional<std::string> path;
    std::optional<std::string> second;
    std::array<unsigned char, kBlockBytes> block{};

    double f64(std::size_t offset) const;
    float f32(std::size_t offset) const;
    std::int32_t i32(std::size_t offset) const;
    HalionEnvelope envelope(std::size_t offset) const;
    /// Matrix slot j, 0..11.
    HalionModSlot modSlot(int j) const;
    /// Amount a, 22..33.
    float amount(int a) const;

    // The fields the importer reads, by name.
    static constexpr std::size_t kFilterEnvelope = 192, kAmpEnvelope = 352, kFilterSlopes = 1132,
                                 kAmpSlopes = 1196;
};

struct HalionProgram {
    enum Result : int { kRead = 0, kNotHalion = 8, kUnreadable = 10 };

    std::string name;
    std::uint32_t voices[16] = {};
    std::vector<HalionSample> samples;

    /// Reads the whole file; 0, 8 or 10.
    int read(const LocationPath& path);
    /// Reads a file image; 0 or 8 (an empty image gives 10).
    int parse(const unsigned char* data, std::size_t size);
};

namespace HalionImporter {

/// A HALion program into slot. Without kFeatureImporters in featureFlags the
/// answer is 10 at once and nothing is touched.
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& path,
    std::uint32_t featureFlags = kProductFeatureFlags);

/// Conversions.
float cutoff(float c);
float loopTuningCents(float x);
void addEnvelope(
    Group& group, std::int32_t& nextSlot, const HalionEnvelope& envelope, const double slopes[8]);
void addLfo(Group& group, std::int32_t& nextSlot, std::int32_t waveform, float rate, float maxRate, bool sync,
    float delay);

} // namespace HalionImporter

} // namespace zorvik
