// External modulation source (module class 13): carries a performance source
// (a controller, aftertouch, pitch bend, ...) into the voice, through the
// assignment's 128-entry mapping table when one applies.
//
// The group's object (the master) owns its copy of the mapping table and
// frees it when it is destroyed or given another table; a voice copy reads the
// master's table and never frees it.
#pragma once

#include "Engine/Modulation/Modulator.h"
#include "gp/Relaxed.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace zorvik {

/// The mapping table pointer of an external source: owned by the object that
/// set it, borrowed by a copy.
class MappingTableRef {
public:
    static constexpr int kEntries = 128;

    MappingTableRef() noexcept = default;
    MappingTableRef(const MappingTableRef& other) noexcept
        : m_table(other.m_table)
        , m_owned(false)
    {
    }
    MappingTableRef& operator=(const MappingTableRef&) = delete;
    ~MappingTableRef() { reset(); }

    const float* get() const noexcept { return m_table; }
    /// Main thread: an owned copy of 128 values, written into the table
    /// already owned when there is one (null clears). False, and no table,
    /// when memory is short.
    bool assign(const float* values);
    /// Frees an owned table; a borrowed one is only dropped.
    void reset() noexcept;

private:
    float* m_table = nullptr;
    bool m_owned = false;
};

/// A mapping table is rewritten in place on the main thread (a table point
/// edited while notes play) while the audio thread reads it: each entry is
/// loaded and stored with a relaxed atomic access, so a reader sees every
/// entry whole, old or new. These are the only accesses to a live table
/// that may meet across threads.
inline float mappingEntry(const float* table, std::int32_t i) noexcept
{
    return loadRelaxed(table[i]);
}
/// Writes the 128 entries of values into a live table.
inline void storeMappingTable(float* table, const float* values) noexcept
{
    for (int i = 0; i < MappingTableRef::kEntries; ++i)
        storeRelaxed(table[i], values[i]);
}

class ExternalModSource final : public Modulator {
public:
    ExternalModSource() noexcept { family = kFamilyExternal; }

    /// Base behaviour; values 0, depth 1, unipolar, no smoothing, ramp pending.
    void setSampleRate(float rate) override;
    /// depth x and the gain and bipolar offsets; intensity is not written.
    void setIntensity(float intensity, bool flag) override;
    /// Jumps to the last received value and marks itself settled.
    void trigger() override;
    void release(std::int32_t) override { }
    void setRenderStep(std::int32_t) override { }
    void setPhase(const ModulatorPosition*) override { }
    ModulatorPosition* getPhase(ModulatorPosition* position) const override { return position; }
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator*) override { }
    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    float currentValue() const override;
    /// R(smoothedValue x depth x ln2): the bend the smoother has reached.
    float settledPitchFactor() const override;
    /// settledPitchFactor() as the voice's reader asks it of a settled copy
    /// every block: the factor kept beside the smoothed value and the depth
    /// it was worked out from, and worked out anew (the same bits) whenever
    /// either of them differs. The usual block reads two lines of the object
    /// and no series. Render thread of the copy's voice only.
    float heldPitchFactor() noexcept
    {
        if (m_held && std::bit_cast<std::uint32_t>(smoothedValue) == m_heldSmoothed
            && std::bit_cast<std::uint32_t>(static_cast<float>(depth)) == m_heldDepth) [[likely]]
            return m_heldFactor;
        return holdPitchFactor();
    }
    /// smoothedValue x depth: what the add mode writes once settled.
    float settledControlValue() const override { return depth * smoothedValue; }
    /// The smoothing coefficient for values `step` frames apart: the smoother
    /// covers 99 % of a jump in smoothingTime ms (a time of 0 or less, or an
    /// undefined one, gives 1: no smoothing).
    float coefficientFor(std::int32_t step) const noexcept;
    std::size_t objectSize() const override { return sizeof(ExternalModSource); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    Relaxed<std::int32_t> bipolar{0};
    Relaxed<float> offset{0.0f};
    Relaxed<float> gainOffset{0.0f};
    Relaxed<float> bipolarOffset{0.0f};
    Relaxed<float> bipolarDepth{0.0f};
    /// The linear ramp: reaches targetValue over one render call.
    float rampValue = 0.0f;
    /// One-pole coefficient of the smoother, 0 < c <= 1.
    Relaxed<float> smoothingCoefficient{0.0f};
    /// The smoother's output, following rampValue sample by sample.
    float smoothedValue = 0.0f;

private:
    /// heldPitchFactor's factor and the bits of the smoothed value and the
    /// depth it came from (beside smoothedValue: one line for the reader).
    float m_heldFactor = 1.0f;
    std::uint32_t m_heldSmoothed = 0;
    std::uint32_t m_heldDepth = 0;
    bool m_held = false;
    /// Works the factor out, keeps it with its inputs and returns it.
    float holdPitchFactor() noexcept;

public:
    /// Frames per value for which smoothingCoefficient was computed (1 after set-up).
    Relaxed<std::int32_t> rampPending{0};
    /// The assignment's smoothing time in ms; a negative one counts as 0.
    Relaxed<float> smoothingTime{0.0f};
    Relaxed<float> targetValue{0.0f};
    MappingTableRef mappingTable;
    Relaxed<bool> valueReceived{false};
};

} // namespace zorvik
