// The state of one SamplerEngine::setParameter call and the case functions
// of the id families (internal to the engine core).
//
// A call visits the instrument, or each edit-selected group with the given
// group last; for each visited target it runs the id's case and then the
// rebuild of the id's range. Rebuilds that replace, build or empty an object
// the audio thread copies from (a filter or effect class, a modulator's
// object, the playback mode) run inside one suspend bracket per call, opened
// by the first of them and closed when the call ends, however it ends.
#pragma once

#include "Engine/Core/Instrument.h"
#include "Engine/Core/ParameterTable.h"
#include "Engine/Core/SamplerEngine.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace zorvik {

class ProgressWindow;

/// Closes and frees the progress window of a playback-mode switch.
struct ProgressWindowCloser {
    void operator()(ProgressWindow* window) const noexcept;
};

struct ParameterCall {
    ParameterCall(SamplerEngine& e, Instrument& i, std::int32_t s, std::int32_t parameterId, ParameterWord v,
        std::int32_t mod, std::int32_t groupIdx, std::int32_t secondIdx)
        : engine(e)
        , ins(i)
        , slot(s)
        , id(parameterId)
        , row(parameterRow(parameterId))
        , value(v)
        , modSlot(mod)
        , groupIndex(groupIdx)
        , second(secondIdx)
    {
    }

    SamplerEngine& engine;
    Instrument& ins;
    const std::int32_t slot;
    const std::int32_t id;
    /// The id's row of the parameter table.
    const ParameterRow& row;
    ParameterWord value;
    const std::int32_t modSlot;
    const std::int32_t groupIndex;
    const std::int32_t second;
    Group* given = nullptr;

    // The group being visited and what was resolved in it.
    Group* group = nullptr;
    std::int32_t visited = -1;
    std::int32_t intSlot = -1;
    std::int32_t extSlot = -1;
    /// A slice_machine switch that asks for slices of the group's only zone.
    struct SliceRequest {
        bool pending = false;
        std::int32_t zone = -1;
        bool reload = false;
    } slice;

    // The sample analysis of a playback-mode switch.
    std::unique_ptr<ProgressWindow, ProgressWindowCloser> window;
    std::int32_t selectedCount = 0;
    std::int32_t analysed = 0;
    bool cancelled = false;

    /// Opens the call's bracket once; it closes when the call ends. Only ids
    /// whose row says their change can rebuild an object ever open it. False
    /// when the bracket could not be held (a block hangs): the caller then
    /// changes nothing, and the call visits no further group.
    [[nodiscard]] bool suspendOnce();
    bool refused() const { return m_refused; }
    /// Tells the engine's observer that the case of the visited group ran.
    void notifyVisited();
    bool suspended() const { return m_bracket.has_value(); }
    float tempo() const { return engine.songTempo(); }

private:
    std::optional<ProcessingSuspension> m_bracket;
    bool m_refused = false;
};

// Group-level cases: the visited group is call.group (its index call.visited).
void setGroupSoundParameter(ParameterCall& call); // filter, playback, effects, sends, levels, criteria
void setGroupModulationParameter(
    ParameterCall& call); // internal and external modulator slots, automation value
// Instrument-level cases.
void setInstrumentSoundParameter(ParameterCall& call);

/// Every active voice of the slot's group takes the group's five send levels.
void copySendLevelsToVoices(
    SamplerEngine& engine, std::int32_t slot, std::int32_t groupIndex, const Group& group) noexcept;

/// The send of a send-level id (kChSend .. kDlSend), in SendLevels order.
inline int sendOfLevelId(std::int32_t id) noexcept
{
    static constexpr int kSendOf[] = {SendLevels::kChorus, SendLevels::kFlanger, SendLevels::kPhaser,
        SendLevels::kReverb, SendLevels::kDelay};
    return kSendOf[id - parameters::kChSend];
}

/// The index of a record's note length; 0 when not synced, 5 when no row matches.
std::int32_t noteValueIndex(const TempoSync& sync) noexcept;

/// The hertz (0.02..210) or milliseconds (0..25000) a synced setting stands
/// for; an unsynced setting's own value, unclamped.
float effectiveFrequency(const TempoSync& sync, float value, float tempo) noexcept;
float effectiveTime(const TempoSync& sync, float value, float tempo) noexcept;

/// n = v x 12 rounded half away from zero, times 1/12 in single precision.
float snapToTwelfths(float v) noexcept;

} // namespace zorvik
