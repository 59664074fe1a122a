// Brings a loaded or newly made instrument to the model of this program: the
// modules it does not offer are taken out, the ones it expects are put in
// bypassed (or with intensity 0), and every modulator that plays one of the
// fixed roles moves into its reserved slot, so that the sound stays as it was.
// Converting a converted instrument changes nothing.
//
// An instrument an importer has just built keeps its modulators where the
// importer put them: a foreign format's envelopes and LFOs (a pitch envelope
// with attack, a second LFO on pitch) have no place in the fixed layout, and
// arranging them would silence them. The rest of the rules still apply.
//
// Every change can be reported to a log, one "\r\n"-terminated line each.
// Main thread; the engine operations used flag the voices concerned.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

class AutomationObject;
class Group;
class SamplerEngine;

class PatchConverter {
public:
    /// Arrange: every modulator moves into its reserved slot, the others
    /// go and missing ones are made. Keep: the modulators stay as they are
    /// (an import's own layout).
    enum class Modulators { Arrange, Keep };

    /// Every occupied slot; the log is emptied first. True when anything changed.
    static bool convertInstrumentsV0(
        SamplerEngine& engine, std::string* log = nullptr, Modulators modulators = Modulators::Arrange);
    /// One slot: its groups, then the instrument's effects, then one zone per group.
    static bool convertInstrumentV0(SamplerEngine& engine, std::int32_t slot, std::string* log = nullptr,
        Modulators modulators = Modulators::Arrange);
    /// One group of a slot (also for groups the editing panels make).
    static bool convertGroupV0(SamplerEngine& engine, std::int32_t slot, std::int32_t group,
        std::string* log = nullptr, Modulators modulators = Modulators::Arrange);

    /// One host automation object in the instrument's own table: host slot
    /// `hostSlot` drives parameter `parameterId`, gliding over 25 ms, without
    /// soft take-over, marked as made by the converter. It replaces the
    /// instrument's earlier host object of that parameter, so converting again
    /// adds nothing. Null for an empty slot, a parameter the instrument cannot
    /// automate or a full table. Takes the suspend bracket itself.
    static AutomationObject* addInstrumentHostAutomation(
        SamplerEngine& engine, std::int32_t slot, std::int32_t parameterId, std::int32_t hostSlot);

    /// First internal slot of that kind (envelopes: ahdsr only) routing to the
    /// target (and targetModIdx when not negative); -1 when none.
    static std::int32_t findModulator(
        const Group& group, std::int32_t kind, std::int32_t target, std::int32_t targetModIdx);
    /// The same for dbd envelopes.
    static std::int32_t findDbdModulator(const Group& group, std::int32_t target, std::int32_t targetModIdx);
    /// First used external slot of that source (and ccNumber when not
    /// negative) routing to the target; -1 when none.
    static std::int32_t findExternalModulation(const Group& group, std::int32_t source, std::int32_t target,
        std::int32_t targetModIdx, std::int32_t ccNumber);
};

} // namespace zorvik
