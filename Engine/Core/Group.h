// A group of zones inside an instrument: the settings its zones share when
// they play (level, pan, tune, key tracking, release trigger, MIDI channel,
// output, voice group), its send levels and start criteria.
//
// The objects the voices copy are built from the records: the insert-effect
// prototypes in effectModules, the filter in filterModule, the modulators and
// the playback-mode engine in the modulator block, made only when a record
// asks for one of them.
#pragma once

#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Dsp/TempoSync.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Parameters/AutomationTable.h"

#include "gp/ProductVariant.h"
#include "gp/Relaxed.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace zorvik {

class EnvelopeFollower;
class ExternalModSource;
class GlideModulator;
class Lfo;
class StepModulator;

/// Voice groups of an instrument; a group or voice names one of 0..63, or -1.
constexpr std::int32_t kVoiceGroups = 64;

/// The voice group a value from outside names: -1 unless it is 0..63.
constexpr std::int32_t checkedVoiceGroup(std::int32_t v)
{
    return v >= 0 && v < kVoiceGroups ? v : -1;
}

struct GroupStartCriterion {
    enum Mode : std::int32_t {
        kNone = 0,
        kOnKey = 1,
        kOnController = 2,
        kRoundRobin = 3,
        kRandom = 4,
        kSliceTrigger = 5
    };
    enum Join : std::int32_t { kAnd = 0, kAndNot = 1, kOr = 2 };

    std::int32_t mode = kNone;
    std::int32_t key_min = 24, key_max = 24;
    std::int32_t controller = 1;
    std::int32_t cc_min = 0, cc_max = 64;
    std::int32_t sliceZoneIdx = -1;
    std::int32_t sliceZoneSliceIdx = -1;
    std::uint8_t sequencerOnly = 0;
    std::int32_t cycleClass = 0;
    std::int32_t nextCriteria = kAnd;
    std::uint8_t satisfied = 0;
    std::uint8_t controllerSeen = 0; ///< on_controller: a value of the controller arrived
    std::uint8_t keySeen = 0; ///< on_key: a note-on has seen the range
};

struct PlayPosOffsetRecord {
    std::uint8_t snapToZero = 0;
    float offset = 0.0f;
    TempoSync noteValue_offset;
};

struct LoopOffsetRecord {
    std::uint8_t snapToZero = 0;
    float offsetLoopStart = 0.0f;
    float offsetLoopLength = 0.0f;
    TempoSync noteValue_offsetLoopStart;
    TempoSync noteValue_offsetLoopLength;
};

/// A group's playback modes (PlaybackRecord::playbackMode).
enum PlaybackMode : std::int32_t {
    kModeSampler = 0,
    kModeToneMachine = 1,
    kModeTimeMachine = 2,
    kModeStreaming = 3,
    kModeSliceMachine = 4,
    kModeTimeMachine2 = 5,
};

/// The Grain module: the group's playback mode and its settings.
struct PlaybackRecord {
    /// 0 sampler .. 5 time_machine2; read at note-on while the setter switches it.
    Relaxed<std::int32_t> playbackMode{0};
    float smooth = 1.0f;
    float speed = 1.0f;
    TempoSync noteValue_speed;
    std::uint8_t hiQuality = 1;
    std::uint8_t dcFilter = 0;
    float formantShift = 1.0f;
    float grainLength = 6.0f;
    std::int32_t retrigger = 1;
    float sliceAttack = 3.0f;
    float sliceRelease = 12.5f;
    std::uint8_t sliceAutoPlay = 1;
    std::uint8_t transientCopy = 0;
    std::int32_t transientSize = 2048;
    std::int32_t analysisGrainSize = 0;
};

class Group;
class PlaybackEngine;
class SampleData;

/// Reads one module element (kinds 4..14: offsets, filter, grain, start
/// criteria, insert effects) into a group's record; the number of names it
/// recognised. The patch loader installs its element readers here.
using GroupModuleReader = std::int32_t (*)(
    Group& group, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t version);
void setGroupModuleReader(GroupModuleReader reader);

class Group {
public:
    // A group's records take tens of kilobytes and an instrument holds
    // thousands: groups live in large blocks that a later group reuses, so a
    // load does not wait for fresh pages group by group.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, std::size_t size) noexcept;
    static void operator delete(void* p, std::size_t size, const std::nothrow_t&) noexcept;
    /// Blocks of the group store in use and held for reuse, its chunks now
    /// and the chunks it has mapped in all (for tests).
    struct StorageCounts {
        std::size_t live = 0;
        std::size_t spare = 0;
        std::size_t chunks = 0;
        std::size_t mapped = 0;
    };
    static StorageCounts storageCounts();
    /// While a hold lives, chunks the freed groups leave empty stay with the
    /// store: a load that takes a slot's groups apart and builds new ones
    /// builds them in the same memory instead of faulting in fresh pages.
    /// When the last hold ends, the store gives back what the groups then in
    /// use leave spare, as it does without a hold. Main thread.
    class StorageHold {
    public:
        StorageHold();
        ~StorageHold();
        StorageHold(const StorageHold&) = delete;
        StorageHold& operator=(const StorageHold&) = delete;
    };

    /// A default group's records ("default group", no modulator, no effect,
    /// no object built). Every field has its initialiser, so the constructor
    /// is the whole set-up: defined out of line, `new Group()` does not
    /// zero-fill the tens of kilobytes before it writes them again.
    Group();

    static constexpr std::int32_t kStartCriteria = 4;
    static constexpr std::int32_t kSliceTrigger = GroupStartCriterion::kSliceTrigger;
    static constexpr std::int32_t kSliceMachine = 4;
    static constexpr std::size_t kMaxNameLength = 63;

    /// The settings of a new group ("default group"); zone count, sample
    /// rate and tempo are kept.
    void createDefault();
    /// What createDefault does after resetting the records. A new group
    /// already holds those records, so this alone makes it a default group
    /// without building a second one.
    void finishDefault();
    /// The records finishDefault sets, without building any object.
    void finishDefaultRecords();
    /// Applies a group element's Parameters; 0. A voice group outside
    /// -1..63 reads as -1.
    std::int32_t readParameters(ValuePairList pairs, std::uint16_t version);
    /// One module element: kind 1 the send levels, 4..14 through the
    /// installed module reader; 2, 3 and others read nothing (0). With
    /// keepPlacement an effect keeps its place in the chain and its bypass
    /// switch (a preset changes only its settings).
    std::int32_t readModuleElement(ValuePairList pairs, std::int32_t kind, std::int32_t index,
        std::uint16_t version, bool keepPlacement);
    /// Stores ms as the reference length of the four tempo-synced lengths
    /// where none is set yet (or always with force).
    void setSampleLength(float ms, bool force, bool recreate);
    /// Copies another group's sound and names the copy "<name> #n".
    void copyFrom(const Group& other);
    /// Joins the used start criteria's results; true without any.
    bool combineStartCriteria() const;
    /// Packs the used start criteria from index 0.
    void compactSlotList();
    /// True while a tempo-synced setting of the group is on: a synced rate or
    /// stage of a modulator in use, the playback speed, or an offset.
    bool hasModulationTargets() const;

    // Modulation slots.
    static constexpr std::int32_t kIntMods = 16;
    static constexpr std::int32_t kExtMods = 32;
    /// Empties the 16 internal and 32 external slots.
    void setDefaults();
    /// The ordinal of internal slot n among the earlier slots that match it.
    std::int32_t countMatchingEntries(std::int32_t n) const;
    std::int32_t externalModulatorOrdinal(std::int32_t n) const;
    /// This group's ordinal-th internal slot matching the other group's slot; -1 none.
    std::int32_t findInternalModulator(const Group& other, std::int32_t slot, std::int32_t ordinal) const;
    std::int32_t findExternalModulator(const ExternalModulationSlot& record, std::int32_t ordinal) const;
    /// The object kind (ModulatorObjectKind) of the modulator an intensity
    /// routing addresses; 0 for other targets and empty slots.
    std::int32_t modulatorKindOfTarget(const RoutingEntry& entry) const;
    /// Moves the send-modulation counts from one routing to another; true
    /// unless both lists hold targets other than send levels.
    bool updateSourceUseCounts(const RoutingEntry* oldList, std::int32_t oldCount,
        const RoutingEntry* newList, std::int32_t newCount);
    /// Velocity to volume, key position to cutoff, pitch bend to pitch.
    void addDefaultModulation();
    /// Cross-sync slots become a routing of the slot they synchronise.
    bool convertXSyncModulators();
    /// Intensity routings to old arpeggiators that drive pitch are inverted;
    /// false when such an arpeggiator has more than one routing.
    bool upgradeArpeggiatorModulation();
    /// Intensity of old external slots becomes intensity_upper where it applies.
    void finishLoadedRouting();
    /// Filter routings of old files converted to the newer scaling; false
    /// when the result may sound different.
    bool upgradeFilterModulation();
    /// Drops bypassed insert effects, a bypassed filter and bypassed modulators.
    void removeBypassedModules();

    // Modulator objects, built from the records (main thread, inside the
    // engine's edit bracket). Slot i < 16 holds internal modulator i, slot
    // 16 + k external assignment k.
    static constexpr std::int32_t kModulatorSlots = kIntMods + kExtMods;
    /// Module slot `index`, its storage made on first use; null outside
    /// 0..47 or when memory is short.
    ModulatorSlot* modulatorSlot(std::int32_t index);
    /// The object in module slot `index`, or null.
    Modulator* modulatorAt(std::int32_t index) const;
    /// The filter's module slot (filterModule); never null.
    DspModuleSlot* filterSlot() { return &filterModule; }
    /// Brings the filter slot to the record's filter type, as setFilterType
    /// does; a group without a filter makes no objects for it.
    bool updateFilter(bool& changed);
    /// The group's filter object, or null.
    VoiceFilter* filterObject() const;
    /// What the voice code reads of external assignment `index` when it
    /// applies directly; null before the first setup.
    const ExternalModulationState* externalState(std::int32_t index) const;
    ExternalModulationState* externalState(std::int32_t index);
    /// For an intensity routing: the family of the internal modulator object
    /// it names, 0 for other targets, an index outside 0..15 or an empty slot.
    std::int32_t targetFamily(const RoutingEntry& entry) const;

    /// Sets up internal modulator `index` from its record; `changed`: the
    /// object was rebuilt. False when no object of the asked type was built.
    bool updateModulator(std::int32_t index, bool& changed);
    /// All 16 in order; `changed` when any was rebuilt. Always true.
    bool updateAllModulators(bool& changed);
    /// True when setting internal modulator `index` up builds into or
    /// empties its slot (otherwise the object is updated in place).
    bool modulatorSlotWillFill(std::int32_t index) const;
    /// True when setting external assignment `index` up builds, replaces or
    /// empties an object or a table the audio thread reaches (the group's
    /// slots, the assignment's object, its mapping table); otherwise the
    /// object is updated in place.
    bool extModulatorWillRebuild(std::int32_t index) const;
    /// True when internal modulator `index` holds an object that records one
    /// curve for all voices (an LFO, envelope or step modulator), `retrigger`
    /// is 0 (free-running) and the object has no shared record buffer yet:
    /// switching the slot to that retrigger allocates it.
    bool isModulatorIdle(std::int32_t index, std::uint8_t retrigger) const;
    /// Gives the object of internal modulator `index` its shared record
    /// buffer when it records a curve and `retrigger` is 0, then stores
    /// `retrigger` in the slot's record. Main thread; allocates inside the
    /// edit bracket when isModulatorIdle says so.
    void setModulatorRetrigger(std::int32_t index, std::uint8_t retrigger);
    /// Builds or keeps the object the record asks for in `slot` (rebuilt only
    /// when the type changes) and pushes every setting into it; `emptied`:
    /// the slot held an object and holds none now. The record is only read:
    /// an LFO or step modulator gives the rate knob's position it derives in
    /// `frequencyPosition`, which the caller stores in the record (left as
    /// it is for the other kinds).
    bool buildModulator(const InternalModulatorSlot& record, ModulatorSlot& slot, bool& changed,
        bool& emptied, float& frequencyPosition);
    /// Pushes the settings of `record` into `m`, an object of the class the
    /// record asks for; answers the rate knob's position of an LFO or step
    /// modulator, `frequencyPosition` for the other kinds.
    float applyModulatorSettings(const InternalModulatorSlot& record, Modulator& m, float frequencyPosition);
    /// The LFO settings, rate and fade-in through tempo sync; answers the
    /// rate knob's position.
    float applyLfoSettings(const InternalModulatorSlot& record, Lfo& lfo);
    float applyStepSettings(const InternalModulatorSlot& record, StepModulator& step);
    void applyFollowerSettings(const InternalModulatorSlot& record, EnvelopeFollower& follower);
    void applyGlideSettings(const InternalModulatorSlot& record, GlideModulator& glide);
    /// Exchanges internal records a and b and every routing reference to
    /// them; the caller sets both up again. 0.
    std::int32_t swapModulators(std::int32_t a, std::int32_t b);

    /// Sets up external assignment `index`: a source object for a source
    /// followed while the note sounds, else the state the voice code applies.
    bool updateExtModulator(std::int32_t index, bool& changed);
    bool updateAllExtModulators(bool& changed);
    /// Sets up assignment `index` from its record into `slot` and `state`.
    /// The record is read through const and written only where a value
    /// changes (a mapping table made ready, the ready mark of a slot left
    /// empty), so records shared with split copies stay shared.
    bool buildExternalModulator(std::int32_t index, ModulatorSlot& slot, ExternalModulationState& state,
        bool& changed, bool& emptied);
    void applyExternalSourceSettings(const ExternalModulationSlot& record, ExternalModSource& source);
    /// Exchanges two assignment records; nothing refers to them by index. 0.
    std::int32_t swapExtModulators(std::int32_t a, std::int32_t b);

    /// Removes every routing whose target the group lacks in its present
    /// filter, playback mode and insert chain (send levels as allowed),
    /// resets a record left without routings, sets every changed record up
    /// again and repeats until nothing changes. Does nothing in the product
    /// variants 0 (this program) and 4.
    void rebuildModulationRouting(bool delayAllowed, bool chorusAllowed, bool flangerAllowed,
        bool phaserAllowed, bool reverbAllowed, std::int32_t variant = kProductVariant);

    /// Snapping of the sample start (and of the loop points) to zero
    /// crossings: builds the sample's zero-crossing list when it has none.
    /// The new value of the switch; without a sample it is left as it is and
    /// the request is answered.
    bool prepareStartZeroSnap(bool snapToZero, SampleData* sample);
    bool prepareLoopZeroSnap(bool snapToZero, SampleData* sample);

    // Insert-effect prototypes (InstrumentEffects.cpp).
    /// Brings the effect slots in line with the records: true when every slot
    /// could be; changed (may be null) reports a built or released object.
    bool updateEffectParameters(bool* changed = nullptr);
    /// Stores the rate and hands it to the group's effect prototypes, its
    /// filter and its modulators, whose settings are then laid out again at
    /// the new rate.
    void setSampleRate(float rate);
    /// Hands `rate` to every modulator object, then pushes every record's
    /// settings (internal and external assignments) into its built object
    /// again (objects of another class than their record asks for are left
    /// to their own update): what the modulators derive from the rate follows
    /// the new one. An external source keeps the value it last received.
    /// Builds, frees and triggers nothing.
    void applyModulatorRate(float rate);

    // Playback-mode engine (main thread, inside the engine's edit bracket).
    /// Makes `slot` hold the engine the settings' playbackMode asks for and
    /// applies the settings to it (also when the engine was kept). False for
    /// a mode outside 0..5 (slot untouched) or when memory is short (slot
    /// left empty); `changed`: the slot's object was replaced or removed.
    bool setPlaybackMode(const PlaybackRecord& settings, DspModuleSlot& slot, bool& changed);
    /// The engine class the settings ask for (0 none), -1 for an unknown mode.
    static std::int32_t playbackEngineClass(const PlaybackRecord& settings);
    /// True when updatePlaybackEngine would build, replace or remove the engine.
    bool playbackEngineWillChange() const;
    /// Brings the slot to moduleClass (0 empties it); `changed` as above.
    bool createPlaybackEngine(DspModuleSlot& slot, std::int32_t moduleClass, bool& changed);
    /// Writes the settings of the settings' mode into the engine.
    void configurePlaybackEngine(const PlaybackRecord& settings, PlaybackEngine& engine) const;
    /// setPlaybackMode with the group's own record and slot.
    bool updatePlaybackEngine(bool* changed = nullptr);

    // Importers (GroupEquivalence.cpp).
    /// Builds every processing object from the records: playback engine,
    /// internal modulators, external assignments, filter, insert effects.
    /// True when any object was built, replaced or removed.
    bool applyAllSettings();
    /// True when a zone of `other` would sound like one of this group: the
    /// importers' merge test. Volume, the playback mode, loop offsets, sends,
    /// names and zones are not compared; times compare by ratio (this group's
    /// value over other's within 0.95..1.05, or both below 0.01), other
    /// values within 1e-6, a filter's cutoff and resonance within 0.05. A NaN
    /// never compares equal.
    bool hasSameSettings(const Group& other) const;
    /// The play-mode slot, its storage made on first use; null when memory
    /// is short.
    DspModuleSlot* playbackSlot();
    /// The group's playback-mode engine (the voices' template), or null.
    PlaybackEngine* playbackEngine() const;

    std::uint8_t selectedForEdit = 1;
    std::uint8_t creationFlags[2] = {1, 1};
    std::string name = "default group";
    std::int32_t zoneCount = 0;
    // The playing settings below are edited in place while notes start: the
    // audio thread reads them relaxed.
    Relaxed<std::int8_t> midiChannel{0};
    Relaxed<std::int8_t> output{0};
    std::int16_t lastKey = -1;
    Relaxed<std::int32_t> voiceGroup{-1};
    Relaxed<float> volume{0.5f};
    Relaxed<float> pan{0.5f};
    Relaxed<float> tune{1.0f};
    Relaxed<std::uint8_t> keyTracking{1};
    Relaxed<std::uint8_t> reverse{0};
    Relaxed<std::uint8_t> releaseTrigger{0};
    Relaxed<std::uint8_t> releaseTriggerNoteMonophonic{1};
    Relaxed<std::int32_t> rlsTrigCounter{0};
    /// Giga import: the dimension-region number of a group made for a
    /// dimension the engine has no split for; -1 for every other group.
    /// Groups with different numbers never merge.
    std::int32_t gigaDimensionRegion = -1;
    /// Giga import: the bits of gigaDimensionRegion that a round-robin or
    /// random dimension sets. A note plays one of the alternatives these
    /// bits tell apart: the next one (round robin) or any one (random).
    std::uint32_t gigaAlternationMask = 0;
    std::uint8_t gigaAlternationRandom = 0;
    /// The alternative this group plays (0 up to 31), -1 when it plays on every note.
    std::int32_t gigaAlternative() const noexcept
    {
        if (gigaAlternationMask == 0)
            return -1;
        const auto n = static_cast<std::uint32_t>(gigaDimensionRegion < 0 ? 0 : gigaDimensionRegion);
        return static_cast<std::int32_t>((n & gigaAlternationMask) >> std::countr_zero(gigaAlternationMask));
    }
    GroupStartCriterion startCriteria[kStartCriteria];
    PlayPosOffsetRecord playPosOffset;
    LoopOffsetRecord loopOffset;
    SendLevels sendLevels = SendLevels::filled(1.0f);
    /// Modulation routings per send effect (delay, chorus, flanger, phaser, reverb).
    std::int32_t sendModulationCount[SendLevels::kCount] = {0, 0, 0, 0, 0};
    GroupInserts inserts;
    GroupEffectModules effectModules;
    PlaybackRecord playback;
    /// The modulation records, shared with the group a load's split copied
    /// until either writes (SharedSlotRecords). The audio thread reads them
    /// through a const group only.
    SharedSlotRecords<InternalModulatorSlot, kIntMods> intMods;
    SharedSlotRecords<ExternalModulationSlot, kExtMods> extMods;
    /// Gives the group modulation records of its own: automation writes them
    /// in place from the audio thread, which must not make them. Called on
    /// the main thread when an automation object is assigned to the group;
    /// false when there is no memory for them.
    bool ownModulationRecords() noexcept { return intMods.makeOwn() && extMods.makeOwn(); }
    /// The filter object the voices copy, built from inserts.filter. It lives
    /// in the group itself, so a group whose only object is its filter needs
    /// no modulator block. Like the effect prototypes it belongs to the
    /// group's place in the instrument, not to its settings: assigning
    /// settings (defaults, a copied group) leaves it as it is. Built, copied
    /// and emptied on the main thread inside the engine's edit bracket.
    class FilterModuleSlot : public DspModuleSlot {
    public:
        FilterModuleSlot() noexcept = default;
        FilterModuleSlot(const FilterModuleSlot&) noexcept
            : DspModuleSlot()
        {
        }
        FilterModuleSlot& operator=(const FilterModuleSlot&) noexcept { return *this; }
        ~FilterModuleSlot() override = default;
    };
    FilterModuleSlot filterModule;
    /// The objects the voices copy, built from the records above: the module
    /// slots (16 internal modulators, then 32 external assignments), the
    /// direct assignments' states and the playback-mode engine.
    struct ModulatorObjects {
        ModulatorSlot slots[kModulatorSlots];
        ExternalModulationState externalStates[kExtMods];
        /// The playback-mode engine the voices copy.
        DspModuleSlot playbackSlot;
    };
    /// Made when a slot is first asked for; the setup asks only for what a
    /// record needs (a modulator, an assignment that is on, a playback
    /// engine), so a plain group, or one with only a filter, has none and
    /// reads as one whose slots are all empty. Published with release and
    /// read with acquire, since an edit may make them for a group the voices
    /// already play; freed only with the group. Like the effect prototypes
    /// they belong to the group's place in the instrument, not to its
    /// settings: assigning settings (defaults, a copied group) leaves them as
    /// they are, and the setup rebuilds them from the records.
    class ModulatorObjectsHolder {
    public:
        ModulatorObjectsHolder() noexcept = default;
        ModulatorObjectsHolder(const ModulatorObjectsHolder&) noexcept { }
        ModulatorObjectsHolder& operator=(const ModulatorObjectsHolder&) noexcept { return *this; }
        ~ModulatorObjectsHolder() { delete m_objects.load(std::memory_order_relaxed); }

        explicit operator bool() const noexcept { return get() != nullptr; }
        ModulatorObjects* operator->() const noexcept { return get(); }
        ModulatorObjects& operator*() const noexcept { return *get(); }
        ModulatorObjects* get() const noexcept { return m_objects.load(std::memory_order_acquire); }
        void reset(ModulatorObjects* objects) noexcept
        {
            delete m_objects.exchange(objects, std::memory_order_acq_rel);
        }

    private:
        std::atomic<ModulatorObjects*> m_objects{nullptr};
    };
    ModulatorObjectsHolder modulatorObjects;
    float sampleRate = 44100.0f;
    float tempo = 0.0f;

    // Per-note state of the note handler (audio thread).
    std::uint8_t startResult = 0;
    std::uint8_t startEvaluated = 0;
    std::uint8_t startExcluded = 0;
    /// The note's values of the note-time sources: key position, velocity
    /// and the release-trigger counter.
    struct NoteSources {
        float keyPosition = 0.0f;
        float velocity = 0.0f;
        float releaseTriggerCounter = 0.0f;
    } noteSources;

    /// The group's MIDI-controller and host automation objects. The main
    /// thread changes them only with the engine's processing suspended; the
    /// audio thread hands them controller values and glides them. Like the
    /// modulator objects they belong to the group's place in the instrument:
    /// assigning settings leaves them as they are.
    struct AutomationHolder : AutomationTable {
        AutomationHolder() noexcept = default;
        AutomationHolder(const AutomationHolder&) noexcept
            : AutomationTable()
        {
        }
        AutomationHolder& operator=(const AutomationHolder&) noexcept { return *this; }
        ~AutomationHolder() = default;
    };
    AutomationHolder automation;

private:
    struct SendPermissions {
        bool delay, chorus, flanger, phaser, reverb;
    };
    enum class RoutingVerdict { kKeep, kTrimmed, kReset };
    bool routingValid(const RoutingEntry& entry, const SendPermissions& sends) const;
    /// Decides a record's routings; removes the invalid ones unless none is valid.
    RoutingVerdict checkRouting(ModulationRouting& routing, const SendPermissions& sends) const;
    /// True when checkRouting would keep the routing as it is.
    bool routingKept(const ModulationRouting& routing, const SendPermissions& sends) const;
    /// True when checkRouting would keep every record's routing as it is.
    bool routingsKept(const SendPermissions& sends) const;
    /// Stores a modulator's derived rate knob position in its record when it
    /// differs (bit for bit) from the stored one.
    void keepFrequencyPosition(std::int32_t index, float position);
};

} // namespace zorvik
