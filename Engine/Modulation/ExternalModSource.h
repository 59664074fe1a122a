// External modulation source (module class 13): carries a performance source
// (a controller, aftertouch, pitch bend, ...) into the voice, through the
// assignment's 128-entry mapping table when one applies.
//
// The group's object (the master) owns its copy of the mapping table and
// frees it when it is destroyed or given another table; a voice copy reads the
// master's table and never frees it.
#pragma once

#include "Engine/Modulation/LfoIdleRender.h"
#include "Engine/Modulation/Modulator.h"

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
    ZORVIK_IDLE_RENDER_OPERATIONS
    float currentValue() const override;
    std::size_t objectSize() const override { return sizeof(ExternalModSource); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    std::int32_t bipolar = 0;
    float offset = 0.0f;
    float gainOffset = 0.0f;
    float bipolarOffset = 0.0f;
    float bipolarDepth = 0.0f;
    float value = 0.0f;
    float smoothingCoefficient = 0.0f;
    float startValue = 0.0f;
    std::int32_t rampPending = 0;
    float smoothingTime = 0.0f;
    float targetValue = 0.0f;
    MappingTableRef mappingTable;
    bool valueReceived = false;
};

} // namespace zorvik
