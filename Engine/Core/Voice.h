// The voice record as the engine core sees it, and the voice pool: the
// engine's sample pool extended by 256 preallocated voices, their order of
// activity and the counters the engine keeps about them.
//
// Threads: activation, reset and every read of the voice tables happen on the
// audio thread, or on the thread that holds the engine suspended. The main
// thread only sets `needsUpdate` (markVoicesChanged), an atomic byte the audio
// thread reads once per block. Nothing here allocates after construction.
#pragma once

#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/EngineLimits.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/VoiceRender.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Modulation/ModulationDisplay.h"
#include "Engine/Modulation/ModulationRouting.h"
#include "Engine/Modulation/RoutingPlan.h"
#include "Engine/Samples/SamplePool.h"
#include "gp/Relaxed.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvik {

class Group;
class InsertEffect;
class Instrument;
class Modulator;
class PlaybackEngine;
struct StreamingVoice;
class VoiceFilter;
struct Voice;

/// What the editor's modulation displays follow: the voices of one group (or
/// any), the voice shown and three reference values the block refreshes.
struct ModulationMonitor {
    std::int32_t groupFilter = -1;
    std::int32_t voiceCount = 0;
    Voice* monitoredVoice = nullptr;
    float references[3] = {1.0f, 0.5f, 1.0f};
    /// The envelope stages of the monitored voice, by internal modulator
    /// slot: cleared when a voice starts, written by the envelopes of the
    /// voice that becomes the monitored one.
    ModulationDisplayState display;
};

constexpr std::int32_t kMaxVoices = 256;
constexpr std::int32_t kVoiceModulators = 48;
constexpr std::int32_t kOutputChannels = 32;

/// Fast-fade states (Voice::fadeState).
enum FadeState : std::uint8_t { kPlaying = 0, kFadingOut = 1, kSilent = 2 };

/// The working loop a voice plays: always inside the sample.
struct VoiceLoop {
    std::int32_t start = 0;
    std::int32_t length = 0;
    bool valid = false;
};

/// Voice::blockEnd: what the batch renderer found when it finished the
/// voice's block, so that the block process need not read the voice's copies
/// again (unknown: it was not asked, the block process looks itself).
enum BlockEnd : std::uint8_t { kBlockEndUnknown = 0, kBlockEndGoesOn = 1, kBlockEndEnds = 2 };

/// Voice::laneClass: how the batch renderer runs the voice's filter stage,
/// side by side with other voices' filters of one four-pole class (a mono
/// sample, no insert) or on its own (none); unknown: not kept, worked out
/// from the record (laneClassOf) when the voice renders.
enum LaneClass : std::uint8_t {
    kLaneUnknown = 0,
    kLaneNone = 1,
    kLaneLowPass = 2,
    kLaneBandPass = 3,
    kLaneHighPass = 4
};

struct alignas(64) Voice {
    // ---- the block's state ----------------------------------------------
    // Everything the block process's walk and the render path read or write
    // for every voice in every block comes first, packed without holes into
    // the record's first three cache lines (the record starts on a line),
    // then the routing plan, whose head fills the fourth line and whose
    // first routes the fifth; the modulator pointers follow the plan on a
    // line of their own. What only a note start, a change of the group, an
    // edit or an uncommon path (the inserts of a voice that has any, a loop
    // crossfade, pan modulation) reads comes after them.
    //
    // Positions, loop bounds and the play region count in the voice's own
    // reading direction: forward position p reads frame p, backward position
    // p reads frame (frames - p). The two target gains are `gain` (left) and
    // `panGain` (right); fadeProgress holds the frames each output channel
    // still plays before a fade starts, fadeTimeMs the fade time and
    // fadeParameters the per-frame fade step (negative until computed). The
    // render state is written by voice start and by the voice render path
    // (rendering layer); the engine core reads back fadeState, position and
    // startOffset.
    Relaxed<std::uint8_t> active{0};
    /// Copies among `modulators` that share their group's curve (syncMode 2):
    /// those begin their block before any voice renders; the others begin it
    /// when the render path reaches their voice. Set with the copies.
    std::uint8_t sharedCopies = 0;
    /// BlockEnd of the block being rendered; the block process sets it to
    /// unknown before the render and reads it after.
    std::uint8_t blockEnd = kBlockEndUnknown;
    std::uint8_t fadeState = kPlaying;
    /// Bit i: copy i is an envelope of an internal slot (internal copies come
    /// first, so 16 bits hold them all). Set with the copies; the test for a
    /// finished volume envelope reads only these.
    std::uint16_t envelopeCopies = 0;
    std::atomic<std::uint8_t> needsUpdate{0};
    Relaxed<std::uint8_t> audition{0};
    std::uint8_t ownOutput = 0;
    /// The count of copies in `modulators`.
    std::uint8_t modulatorCount = 0;
    /// 0 until the voice's current loop record (loopIndex) has been loaded
    /// into loopStart .. repeatsLeft; voice start clears it, and the render
    /// path then loads the loop before the voice's first frame.
    std::uint8_t loopLoaded = 0;
    std::uint8_t hasWrapped = 0;
    std::uint8_t inCrossfade = 0;
    std::uint8_t rightFromLeft = 0;
    /// Consecutive blocks in which the voice's reader stalled (produced no
    /// frame without ending the voice); the second ends the voice.
    std::uint8_t stalledBlocks = 0;
    /// LaneClass of the voice's filter, sample and inserts as they stand,
    /// kept by the setters of the filter and insert copies (a voice's sample
    /// is set before them), so that a block need not ask the filter object,
    /// the sample and every insert place again. Unknown for a record they
    /// have not set up (a preview, a voice filled in by hand).
    std::uint8_t laneClass = kLaneUnknown;
    Relaxed<std::int16_t> instrumentSlot{-1};
    Relaxed<std::int16_t> zoneIndex{-1};
    Relaxed<std::int16_t> groupIndex{-1};
    std::int32_t age = 0;
    std::int32_t outputLeft = 0;
    std::int32_t outputRight = 1;
    std::int32_t startOffset = 0;
    /// The instrument's five send inputs for this block (delay, chorus,
    /// flanger, phaser, reverb), set by the block process; null when the
    /// voice feeds no send input of its own.
    const OutputPair* sendInputs = nullptr;
    // What the block process's gather reads of a voice whose copies keep
    // their curves to themselves ends with the monitor, on the first line:
    // the walk asks for one line of each voice.
    Instrument* instrument = nullptr;
    ModulationMonitor* monitor = nullptr;
    std::int32_t fadeProgress[2] = {0, 0};
    const SampleData* sample = nullptr;
    /// The voice's filter copy.
    VoiceFilter* filter = nullptr;
    /// The voice's own copy of its group's playback-mode engine, in the
    /// engine place of its DSP area; null: the voice plays in sampler mode.
    PlaybackEngine* engine = nullptr;
    /// The zone's loop records; loopIndex is the one playing (kZoneLoops:
    /// none). The render path reads the current record in every chunk.
    const ZoneLoop* loops = nullptr;
    float gain = 1.0f;
    float panGain = 1.0f;
    float fadeTimeMs = 10.0f;
    float fadeParameters[2] = {-1.0f, -1.0f};
    float gainScale[2] = {1.0f, 1.0f};
    float currentGain[2] = {1.0f, 1.0f};
    std::int32_t position = 0;
    float fraction = 0.0f;
    std::int32_t direction = 1;
    std::int32_t playStart = 0;
    std::int32_t playEndOffset = 0;
    float pitchFactor = 1.0f;
    /// Second pitch factor (tuning and bend) and the modulated pitch rate;
    /// with pitchFactor their product is the playback rate.
    float pitchFactor2 = 1.0f;
    float modulatedPitchRate = 1.0f;
    /// The playback rate of the voice's last plain chunk: the render path's
    /// guess for the next one's, always tested against the rate reckoned
    /// anew, so that no value here is ever wrong, only slower.
    float steadyRate = 0.0f;
    std::int32_t loopStart = 0;
    std::int32_t loopLength = 4;
    std::int32_t repeatsLeft = 0;
    std::int32_t loopIndex = kZoneLoops;
    /// The routings below (`routing`) as one flat list, rebuilt with them by
    /// updateModulationTargets; the render stages walk it while it is valid.
    /// Its head starts a line, its first routes fill the next.
    RoutingPlan routingPlan;
    /// The voice's copies of its group's modulators, in its DSP area. The
    /// first eight share a line.
    Modulator* modulators[kVoiceModulators] = {};
    // ---- end of the block's state ---------------------------------------

    /// The voice's copies of its group's insert effects, one per kind in the
    /// order of VoiceInsert; null where the group has none or it is bypassed.
    /// The render path runs them in the group's chain order. Only a voice
    /// whose filter does not run in lanes reads them in a block.
    enum VoiceInsert : std::int32_t {
        kInsertInverter,
        kInsertCompressor,
        kInsertLoFi,
        kInsertShaper,
        kInsertStereo,
        kInsertDistortion,
        kInsertCount
    };
    InsertEffect* inserts[kInsertCount] = {};
    /// Loop crossfade: the gain of the crossfade under way and its step.
    float crossfadeGain = 0.0f;
    float crossfadeStep = 0.0f;
    float pan = 0.5f;
    /// Loop-point modulation: whether moved loop points snap to the sample's
    /// zero crossings (the group's loop offset setting); see loopStartHint.
    std::uint8_t snapToZero = 0;
    /// Loop-point modulation: the marker indices the last start and end
    /// searches found, and the frame counter whose multiples of 32 pace the
    /// updates. The render path takes snapToZero and clears the counter and
    /// hints on the voice's first render.
    std::int32_t loopStartHint = 0;
    std::int32_t loopEndHint = 0;
    std::int32_t loopStepCounter = 0;
    float sendLevels[SendLevels::kCount] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    /// The working loop a voice plays, read when the render path loads it.
    VoiceLoop workingLoop;
    /// A streaming voice's side of its ring (attachStream, at activation):
    /// the ring shared with the disk-streaming thread, the preload and ring
    /// sizes in bytes (all channels together), the quarter offset of the ring
    /// mapping now and after the next loop wrap, and whether reads before
    /// ring frame 0 still see the lead-in (the ring's first fill).
    StreamingVoice* streamRing = nullptr;
    std::int32_t streamHeadBytes = 0;
    std::int32_t streamRingBytes = 0;
    std::int32_t streamQuarterBase = 0;
    std::int32_t streamNextQuarterBase = 0;
    std::uint8_t streamLeadIn = 1;
    std::uint8_t keyDown = 0;
    std::uint8_t sostenutoState = 0;
    std::uint8_t sustained = 0;
    std::uint8_t noteFlag = 0;
    std::uint8_t key = 0;
    std::uint8_t channel = 0;
    std::uint8_t velocity = 0;
    std::uint8_t* streamSlotFree = nullptr;
    /// The stream slot a streaming voice holds (-1 none).
    std::int32_t streamSlotIndex = -1;
    /// Tone machine: the grain size in frames (one period of the played
    /// note), kept when a tuning gives no usable period.
    std::int32_t grainSize = 0;
    std::int32_t index = 0;
    std::int16_t voiceGroup = -1;
    std::int16_t exclusionGroup = -1;
    std::int16_t sliceZoneIndex = -1;
    std::int16_t sliceIndex = -1;
    /// The group slot each copy came from: 0..15 internal, 16..47 external.
    std::uint8_t modulatorSource[kVoiceModulators] = {};
    /// Where each copy came from in its group: internal slot k -> copy
    /// (-1 none), external slot k -> copy.
    std::int8_t internalToVoice[16] = {};
    std::int8_t externalToVoice[32] = {};
    // Kept from the voice start for a refresh of its gains and tuning.
    float volumeFactor = 1.0f; ///< crossfade and note-start volume over the group volume
    float panOffset = 0.0f; ///< note-start pan against the group pan
    float workingTune = 1.0f; ///< the group's tune after note-start modulation
    /// Every modulator's routing, as the group set it (6 KB): read when the
    /// voice starts or its group changes, not while it renders, so it sits
    /// after everything a block touches.
    ModulationRouting routing[kVoiceModulators];
    /// Copies the group's insert prototypes into the voice's insert places
    /// (`area` and `places` as for updateModulationTargets): fresh copies
    /// unless keepState and the copy there is of the same class.
    void updateInsertCopies(const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept;
    /// Hands the prototypes' current settings to the kept insert copies.
    void updateInsertSettings(const Group& g) noexcept;

    /// Keeps laneClassOf(*this) in laneClass; the setters of the filter and
    /// insert copies call it after every change.
    void refreshLaneClass() noexcept;

    /// Back to a fresh record for a new note (index and update flag kept).
    void clearForNote();

    /// The voice's own copies of its group's modulators and filter, built in
    /// its DSP area (`area`, with the place sizes `places` of voiceAreaSize):
    /// fresh copies at voice start (keepState false); for a running voice
    /// (keepState true) copies whose type and sync source are unchanged keep
    /// their running state, changed ones restart from the group's object and
    /// removed ones are dropped. Audio thread; allocates nothing. Nothing for
    /// an audition voice.
    void updateModulationTargets(
        const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept;
    /// Hands the group's current settings to the copies that were kept.
    void updateZoneTargets(const Group& g) noexcept;
    /// The voice's copy of the group's playback-mode engine in the engine
    /// place of its DSP area: a fresh copy (true: the caller sets its source
    /// and starts it), or with keepState a copy of the same class kept and
    /// handed the group's settings (false). No engine in the group: none.
    bool updatePlaybackEngine(
        const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept;
    /// Note release: the key is up, and an until_release loop plays out its
    /// current pass (two passes of an alternating loop played backwards).
    void updateLoopState();

    /// True when one of the voice's envelopes whose group slot is routed to
    /// the volume has finished: the voice ends with its block.
    bool volumeEnvelopeFinished() const noexcept;

    /// Starts a fast fade of fadeMs milliseconds.
    void startFastFade(float fadeMs = 10.0f);
    /// Takes loop i of the zone as the working loop, clamped into the sample
    /// (start 0..frames-4, length 4..frames-start, 64-bit sums); the zone's
    /// record is not changed. False (no loop) for an inactive loop, an index
    /// outside 0..7 or a sample shorter than 4 frames.
    bool loadLoop(std::int32_t i, std::int32_t frames);
};

/// The LaneClass the voice's filter, sample and inserts give now (never
/// unknown): a four-pole low-, band- or high-pass filter on a mono sample
/// with no insert runs in lanes, any other voice on its own.
LaneClass laneClassOf(const Voice& v) noexcept;

/// A direct-from-disk stream slot handed to a streaming voice.
struct StreamSlot {
    std::uint8_t free = 1;
    std::uint8_t busy = 0;
    double startTime = 0.0;
    Voice* voice = nullptr;
    AlignedMemoryBlock block;
    void* buffers[2] = {nullptr, nullptr};
    /// What the streaming thread reads for the slot's voice (its sample's
    /// file, preload and format), written at the voice's start.
    StreamedSample streamed;
};

/// The engine's sample pool with the voice tables.
class VoicePool : public SamplePool {
public:
    VoicePool();
    ~VoicePool() override;

    /// Voice at voicesByActivity[position] (== activeVoiceCount) into service.
    /// False when a streaming voice finds no free stream slot.
    bool activateVoice(std::int32_t position, bool streaming);
    /// The same for a preview voice: no per-instrument bookkeeping.
    bool activateAuditionVoice(std::int32_t position, bool streaming);
    /// Ends the active voice at position; always true.
    bool resetVoice(std::uint16_t position);
    /// Active voices of one slot whose zone index lies above a removed zone
    /// move down by one; voices of the removed zone itself keep nothing of it
    /// (zone and slice-zone index -1). Call with the engine suspended.
    void zoneRemoved(std::int32_t slot, std::int32_t zoneIndex);

    /// Sets the number of usable stream slots (0 switches streaming off) and
    /// gives each a buffer of bufferBytes + 256 bytes. Main thread, suspended.
    bool setStreamingSlots(std::int32_t count, std::int32_t bufferBytes);
    std::int32_t streamingSlotCount() const { return m_streamingSlotCount; }
    /// Stream slot i, or null.
    StreamSlot* streamSlot(std::int32_t i) const
    {
        return i >= 0 && i < m_streamingSlotCount ? &m_streamingSlots[static_cast<std::size_t>(i)] : nullptr;
    }

    /// A stream slot given back by a voice stays busy (not handed out) until
    /// the streaming thread can no longer be filling its ring: the engine
    /// clears the busy flags once no refill is pending or in progress.
    void releaseBusyStreamSlots() noexcept;
    /// The pending-refill flag of the streaming engine that fills the slots'
    /// rings; a pool without one (no streaming thread) never marks a slot busy.
    void attachStreamingActivity(const std::atomic<std::uint8_t>* refillPending) noexcept
    {
        m_refillPending = refillPending;
    }
    std::int32_t busyStreamSlots() const noexcept { return m_busyStreamSlots; }

    /// Blocks until no voice is active or timeoutMs passes; true when none is.
    bool waitForNoVoices(std::int32_t timeoutMs);
    bool noVoicesSignalled() const;

    Relaxed<Voice*> voicesByActivity[kMaxVoices];
    Voice* voicesByIndex[kMaxVoices] = {};
    std::int32_t nextStreamingSlot = 0;
    std::atomic<std::int32_t> activeVoiceCount{0};
    std::int16_t directOutputUse[kOutputChannels] = {};
    std::int16_t instrumentOutputUse[kInstrumentSlots][2] = {};
    std::int16_t voiceGroupVoiceCount[kInstrumentSlots][64] = {};
    std::int16_t instrumentVoiceCount[kInstrumentSlots] = {};

    /// Output counter rule: taking sets max(v-1,0)+2, leaving max(v-1,0).
    static void takeOutput(std::int16_t& v) { v = static_cast<std::int16_t>((v > 1 ? v - 1 : 0) + 2); }
    static void leaveOutput(std::int16_t& v) { v = static_cast<std::int16_t>(v > 1 ? v - 1 : 0); }

private:
    bool takeStreamSlot(Voice& v, bool streaming);
    // Takes the voice at `position` (the next free one) with its stream slot and counts it active.
    Voice* claimNextVoice(std::int32_t position, bool streaming);
    static void startPlaying(Voice& v);
    /// Adds step to the user count of the group modulator behind each of the
    /// voice's modulator copies (never below 0).
    static void countSyncSourceUsers(const Voice& v, std::int32_t step) noexcept;
    void setNoVoices(bool none);

    /// The voice records, side by side: one block whose records start on
    /// lines at a stride that is no power of two. Records allocated one by
    /// one come at the allocator's stride for their alignment (8 KB), which
    /// puts the same line of every voice into the same few cache sets.
    std::unique_ptr<Voice[]> m_voices;
    std::unique_ptr<StreamSlot[]> m_streamingSlots;
    std::int32_t m_streamingSlotCount = 0;
    std::mutex m_eventMutex;
    std::condition_variable m_eventCondition;
    std::atomic<bool> m_noVoices{true};
    std::int32_t m_busyStreamSlots = 0;
    const std::atomic<std::uint8_t>* m_refillPending = nullptr;
};

/// Byte sizes of the places of one voice's DSP area: 0 the largest modulator,
/// 1 the largest filter, 2 the largest playback-mode engine, 3..9 the seven
/// insert effects. Layers that add larger types raise their place before the
/// engine is constructed.
constexpr int kVoicePlaces = 10;
void raiseVoicePlaceSize(int place, std::int32_t bytes);
std::int32_t voicePlaceSize(int place);
std::int32_t maxModulatorSize();
std::int32_t maxFilterSize();
std::int32_t maxPlaybackEngineSize();
/// x rounded to x + s - (x mod s), s 64 for modulators, else 8; y of the area to y + 64 - (y mod 64).
std::int32_t voiceAreaSize(std::int32_t* roundedPlaces = nullptr);

} // namespace zorvik
