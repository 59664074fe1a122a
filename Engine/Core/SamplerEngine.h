// The engine object: one playing sampler with its multi of 16 instrument
// slots, the 256 preallocated voices and the sample pool, the per-voice DSP
// areas, the patch writer's stream and the optional network sync.
//
// Threads
//   Main thread: construction, destruction, activate, deactivate,
//   setSampleRate, markChanged, applySoloState, the edit operations and
//   writePatchFile. Structural edits run inside the engine's suspend bracket.
//   Audio thread: the block process, MIDI and note handling; it reads the
//   fields shared with the main thread through atomics and never allocates.
//   Single values edited while voices play reach them through
//   markVoicesChanged (a per-voice atomic flag served at the end of a block).
//
// Life cycle (the application's audio host):
//   SamplerEngine engine(services);
//   engine.setAudioIO(&bridge);
//   engine.setSampleRate(48000);
//   engine.setRenderer(renderVoice);  // the render path of the layer above
//   engine.activate();          // once audio runs; only the first call acts
//   ... blocks: runBlock(...) on the audio thread ...
//   engine.deactivate();        // before audio stops
//
// Suspend bracket: structural edits run between suspendProcessing and
// resumeProcessing, or inside a ProcessingSuspension scope (which nests and
// always resumes). While audio runs, the audio thread publishes a block epoch
// that is odd inside a block; suspend waits for it to pass a block boundary
// so that no note-on is still reading the tables, and, when no block comes for
// 250 ms (the device is stopped), renders the remaining fades itself.
#pragma once

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EngineAutomationHost.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/EnginePlayState.h"
#include "Engine/Core/EngineServices.h"
#include "Engine/Core/KeyIndex.h"
#include "Engine/Core/Multi.h"
#include "Engine/Core/PluginBase.h"
#include "Engine/Core/Voice.h"
#include "Engine/Core/VoiceRender.h"
#include "Engine/Parameters/AutomationHost.h"
#include "Engine/Parameters/HostAutomationInbox.h"
#include "Engine/Parameters/ParameterCurveTable.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {

/// Magic words of the patch header.
constexpr std::uint32_t kInstrumentPatchMagic = 0x7FA89012u;
constexpr std::uint32_t kMultiPatchMagic = 0xAB85EF01u;
constexpr std::int32_t kPatchHeaderSize = 36;

/// The settings value that restarts network sync at activation.
inline constexpr const char* kOscWasRunning = "OscWasRunning";

/// The alert when the engine's render scratch cannot be allocated.
inline constexpr const char* kScratchOutOfMemoryText = "Out of memory: the audio engine could not allocate "
                                                       "its render buffers.\nThe program will play no sound.";

/// Playback mode of a group whose voices play grains of one period.
constexpr std::int32_t kPlaybackToneMachine = 1;
/// The tone machine's grain size in frames: one period of the note (440 Hz
/// at key 69, following the key when keyTracking) at the voice's pitch;
/// `previous` when the tuning gives no positive finite period.
float toneGrainSize(float sampleRate, std::int32_t key, bool keyTracking, float basePitchRatio, float tune,
    std::int32_t previous) noexcept;

/// The corner frequency in Hz that a normalised cutoff (0..1) gives a
/// filter running at `sampleRate`: the designs' own cutoff curve converted
/// to hertz: about 44 Hz at 0 and 21.8 kHz at 1 (0.99 of the 44.1 kHz
/// Nyquist frequency), equal in hertz at every rate of 44.1 kHz and above.
/// What the filter displays show; 0 for a rate that is not positive.
float cutoffFrequency(float cutoff, float sampleRate) noexcept;

/// Writes the first line of a patch text.
bool writeXmlHeader(CompressedStream& stream);

class AutomationObject;
class LocationPath;
class ProgressWindow;
class ProcessingSuspension;
class SamplerEngine;
class SuspensionToken;
class String;
struct EngineProbe;
struct WaveformRequest;
struct ExternalSourceValue;

/// What an importer's batch conversion saves (SamplerEngine::saveInstrumentWithSamples).
struct ConvertedPatchSave {
    std::int32_t slot = -1; ///< 0..15, or -1 for the whole multi
    LocationPath file; ///< ".mvi" for an instrument, ".mvm" for a multi
    LocationPath sampleFolder; ///< base of the sample references (empty: none)
    std::int32_t storageMode = 0; ///< 0: the patch refers to the samples where they are
    bool keepFolder = false; ///< false: references relative to the patch's folder
    bool addCreatorFlag16 = false;
    std::int32_t product = -1; ///< product index of a new creator code; -1 keeps the instrument's
};

/// The engine's file operations that live with the patch files (installed by
/// the patch library; without them loading answers 10 and writing 0).
struct EngineFileOperations {
    std::int32_t (*loadFile)(SamplerEngine& engine, std::int32_t slot, const LocationPath& path,
        std::int32_t akaiOption, bool skipConversion, bool checkOutputs, bool noProgress)
        = nullptr;
    std::int32_t (*writeModulePreset)(SamplerEngine& engine, std::int32_t slot, std::int32_t group,
        std::int32_t modulator, std::int32_t kind, const LocationPath& path)
        = nullptr;
    /// Writes a whole file safely (temporary file, then rename); false
    /// leaves the old file as it was.
    bool (*replaceFile)(const std::string& nativePath, const void* data, std::size_t size) = nullptr;
    /// Loads a module preset onto a slot, group (-1 the instrument) and
    /// modulation slot (-1 none); 0 on success.
    std::int32_t (*loadModulePreset)(SamplerEngine& engine, const LocationPath& path, std::int32_t slot,
        std::int32_t group, std::int32_t modulationSlot)
        = nullptr;
};
void setEngineFileOperations(const EngineFileOperations& operations);
/// The operations installed now (null members before the patch library installs them).
EngineFileOperations engineFileOperations();
/// The value word of a numbered parameter: 32 bits that a quantity reads as a
/// float and a choice, count, index or flag as a signed integer (a byte field
/// takes the low 8 bits).
struct ParameterWord {
    std::uint32_t bits = 0;

    static ParameterWord ofFloat(float v) noexcept
    {
        ParameterWord w;
        std::memcpy(&w.bits, &v, sizeof v);
        return w;
    }
    static ParameterWord ofInt(std::int32_t v) noexcept
    {
        ParameterWord w;
        w.bits = static_cast<std::uint32_t>(v);
        return w;
    }
    float asFloat() const noexcept
    {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::int32_t asInt() const noexcept { return static_cast<std::int32_t>(bits); }
    std::uint8_t lowByte() const noexcept { return static_cast<std::uint8_t>(bits & 0xFFu); }
    std::int16_t low16() const noexcept { return static_cast<std::int16_t>(bits & 0xFFFFu); }
};

/// Read-back modes of SamplerEngine::getParameter.
enum ParameterReadMode : std::int32_t { kReadRaw = 1, kReadControl = 2, kReadText = 3 };

/// What the read-back answers: a value word (a float, a sign-widened integer,
/// or a flag in its low byte), or a display text that stays valid until the
/// next text read.
struct ParameterReading {
    ParameterWord word;
    const char* text = nullptr;
};

class SamplerEngine : public PluginBase {
public:
    /// Host mode of this program: stand-alone.
    static constexpr std::int32_t kHostMode = 1;
    static constexpr std::int32_t kProductVariant = zorvik::kProductVariant;
    static constexpr std::int32_t kDirectScratchBytes = 0x20000;
    static constexpr std::int32_t kBlockFrames = 512;

    explicit SamplerEngine(EngineServices services = {});
    SamplerEngine(const SamplerEngine&) = delete;
    SamplerEngine& operator=(const SamplerEngine&) = delete;
    ~SamplerEngine() override;

    void setAudioIO(AudioBridge* io) { m_audioIO.store(io, std::memory_order_release); }
    AudioBridge* audioIO() const { return m_audioIO.load(std::memory_order_acquire); }

    void activate();
    void deactivate();
    bool isRunning() const { return m_running.load(std::memory_order_acquire) != 0; }

    /// The audio thread opens every block with beginBlock and closes it with
    /// endOfBlock: the epoch is odd inside a block. beginBlock answers false
    /// when the stand-by render of a suspend holds the engine; the caller
    /// then outputs silence for that block and does not call endOfBlock.
    bool beginBlock() noexcept;
    void endOfBlock() noexcept;
    std::uint32_t blockEpoch() const noexcept { return m_blockEpoch.load(std::memory_order_seq_cst); }
    /// Main thread: waits until a block that may have begun before the call
    /// has ended, at most timeoutMs on the engine's clock. No wait while no
    /// block is in progress. False on a timeout.
    bool waitForBlockBoundary(std::int32_t timeoutMs = kBlockWaitMs) const;
    static constexpr std::int32_t kBlockWaitMs = 250;
    /// True on the thread that is running one of this engine's blocks
    /// (between beginBlock and endOfBlock).
    bool insideBlockOnThisThread() const noexcept;

    /// One whole block as the audio host runs it: the received MIDI (each a
    /// status, two data bytes and a frame offset), the local queue, the
    /// audition requests, the flush, then pieces of at most 512 frames of the
    /// clock step and the block process. `outputs` has outputCount channels.
    struct BlockMidiEvent {
        std::uint8_t status = 0, data1 = 0, data2 = 0;
        std::int32_t frameOffset = 0;
    };
    void runBlock(float** outputs, std::int32_t outputCount, std::int32_t frames,
        const BlockMidiEvent* events, std::int32_t eventCount,
        const AudioTimeInfo* timeInfo = nullptr) noexcept;

    /// The render path (installed once, before activation). Without one the
    /// voices play silently but still run their fades and end.
    void setRenderer(RenderVoiceFunction render) noexcept
    {
        m_render.store(render, std::memory_order_release);
    }
    /// The batch form of the render path (installed once, before activation,
    /// beside setRenderer): the block's voices in one call, with the result of
    /// the one-voice renderer. Null goes back to one call per voice.
    void setBatchRenderer(RenderVoicesFunction render);
    /// The start of a streaming voice's ring (installed once, with the
    /// renderer). Without one a voice of a streamed sample is not started.
    void setStreamStarter(AttachStreamFunction attach) noexcept
    {
        m_attachStream.store(attach, std::memory_order_release);
    }
    EngineBuffer& renderScratch() noexcept { return m_scratch; }

    // --- Suspend bracket ---------------------------------------------------
    /// Marks every slot suspended, fades every voice and returns when none is
    /// active, holding the block epoch until the resume: no block runs inside
    /// the bracket (the audio host outputs silence meanwhile). False at once
    /// on the audio thread inside a block, and when the epoch could not be
    /// held (a block hangs); the caller then changes nothing.
    bool suspendProcessing();
    /// Clears the suspended flag of every slot and lets blocks run again.
    void resumeProcessing();
    /// True on the thread whose suspend bracket holds the block epoch.
    bool holdsEpochOnThisThread() const noexcept;
    /// Depth of the scope guards now open (main thread).
    std::int32_t suspendDepth() const { return m_suspendDepth; }
    /// Rebuilds the note handler's key indices and the slice cursors from the
    /// tables as they are now (a suspend bracket of its own; every bracket's
    /// end does the same).
    void rebuildKeyIndices();
    /// Main thread: brings the group's playback-mode engine (the voices'
    /// template) to its playback record. A new engine class is built with
    /// the blocks held off for the swap alone: the running voices keep the
    /// engine copies they started with, so none fades; new notes take the new
    /// engine. False when the engine could not be built or a block hangs
    /// (the slot is then left as it was).
    bool updateGroupPlaybackEngine(Group& g, bool* changed = nullptr);
    /// Main thread: runs `edit` with the blocks held off but without fading
    /// any voice, for a short edit of what voices copy from at their start
    /// or refresh. A block due meanwhile outputs silence, so the edit must
    /// take microseconds, not milliseconds. Inside a bracket it just runs.
    /// False (edit not run) on the audio thread or when a block hangs.
    template <class Edit> bool withBlocksHeld(Edit&& edit)
    {
        const int hold = holdBlocks();
        if (hold < 0)
            return false;
        edit();
        if (hold > 0)
            releaseEpoch();
        return true;
    }
    /// Main thread: a zone's key range, root key and expandedSliceKey (all
    /// limited to 0..127, the range ordered), and the slot's key index
    /// republished with them at a block boundary. Playing voices go on
    /// sounding; the next note-on finds the zone at its new keys. False
    /// when the zone does not exist.
    bool setZoneMapping(std::int32_t slot, std::int32_t zone, std::int32_t low, std::int32_t high,
        std::int32_t root, std::int32_t expandedSliceKey);

    // --- MIDI ----------------------------------------------------------------
    void handleMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t frameOffset,
        std::uint8_t channel) noexcept;
    void routeController(std::uint8_t channel, std::uint8_t kind, std::uint8_t data1, std::uint8_t data2,
        std::int32_t frameOffset) noexcept;
    /// Whether a group of the instrument hears channel `ch` (its own channel
    /// counts when the instrument's is -1).
    static bool groupListens(const Instrument& instrument, const Group& group, std::uint8_t ch) noexcept;
    /// A controller, pressure or bend value to the group's matching external
    /// sources, its note-time records and the matching sources of its playing
    /// voices (of zone `zoneIndex` only, when 0 or above).
    void routeSourceValue(std::int32_t slot, Group& group, std::int32_t groupIndex, std::int32_t zoneIndex,
        const ExternalSourceValue& value) noexcept;
    /// Any thread: echoes to the MIDI outputs and queues the message for the
    /// next block (unless localOff). A full queue drops it. Always 0.
    std::int32_t playMidiEvent(
        std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel);
    void flushLocalMidiEvents() noexcept;
    void sendMidiOut(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    void sendHostAutomation(std::int32_t index, float value);
    /// Any thread (the host's): the value 0..1 of host slot `hostSlot` for
    /// the instrument in `instrumentSlot`, or for each of the 16 with -1. It
    /// stores the value only; Instrument::receiveHostAutomation takes it on
    /// the audio thread at the start of the next block.
    void routeHostAutomation(std::int32_t hostSlot, float value, std::int32_t instrumentSlot) noexcept;
    /// A MIDI message received over the network (already decoded and checked
    /// by the network layer): played like a message from the on-screen
    /// keyboard, through the outputs and the local queue.
    void playNetworkMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

    // --- Notes -------------------------------------------------------------
    std::int32_t noteOn(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity,
        std::int32_t frameOffset, std::uint8_t releaseTrigger, std::int32_t sliceZone, std::int32_t slice,
        std::uint8_t retrigger) noexcept;
    void noteOff(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, std::int32_t frameOffset,
        std::int32_t voicePosition, std::int32_t sliceZone, std::int32_t slice,
        std::uint8_t retrigger) noexcept;
    /// Main thread: asks for a preview; false while the request is still pending.
    bool requestAudition(std::int32_t index, SampleData* sample, const ZoneLoop* loops,
        std::int32_t loopIndex, std::int32_t startFrame, std::int32_t endOffset, bool releaseSample);
    void startAuditionVoices() noexcept;

    // --- Voices ----------------------------------------------------------
    bool startZoneVoice(std::int32_t position, std::int32_t zoneIndex, std::int32_t instrumentSlot) noexcept;
    void enforceVoiceLimits(std::int32_t position) noexcept;
    Voice* stealVoice(std::int32_t position, const VoiceGroupSettings& settings, bool sameVoiceGroup,
        bool anyInstrument) noexcept;
    bool outputChannels(
        std::int32_t slot, std::int32_t zoneIndex, std::int32_t* left, std::int32_t* right) const;
    /// After an edit of volume, pan or tune of a slot (group, zone: -1 all):
    /// the running voices take the new gains, pan and tuning at the end of
    /// the block in progress.
    void refreshVoiceGains(std::int32_t slot, std::int32_t group, std::int32_t zone);
    /// Audio thread: the voice's gains, pan and tuning from its settings again,
    /// and its modulator and filter copies brought up to the group's.
    void refreshVoice(Voice& v) noexcept;

    // --- Block -------------------------------------------------------------
    void processBlock(float** outputs, float** inputs, std::int32_t frames, bool replacing) noexcept;
    void guardCpuLoad() noexcept;
    /// The clock step of one piece: the local MIDI clock and the retriggers.
    void processNetworkSync(std::int32_t frames, const AudioTimeInfo* timeInfo) noexcept;
    /// Plays the slice notes of every queued slice sequence that fall into
    /// the next `frames` frames (before the block is rendered).
    void advanceSliceSequences(std::int32_t frames) noexcept;
    /// Stops every queued slice sequence and empties the retrigger list.
    void clearSliceSequences() noexcept;
    void setTransportState(bool running);
    /// MIDI clock ticks the local clock has counted since construction.
    std::uint64_t midiClocksCounted() const { return m_midiClocksSent; }
    bool processingSuspended() const { return m_processingSuspended.load(std::memory_order_acquire) != 0; }
    /// Output channels of the device layout (stereo pairs first).
    std::int32_t stereoOutputs() const;
    std::int32_t monoOutputs() const;

    /// A rate below 10 becomes 44100. Returns the last instrument's result,
    /// 0 without instruments. Not on the audio thread outside a block: the
    /// instruments' send set-up waits for the running block to end.
    std::int32_t setSampleRate(std::int32_t rate);
    /// Audio thread, outside a block (the host's first block): stores the
    /// rate and returns at once. The next block that runs takes it at its
    /// start, before its MIDI; while a suspend bracket holds the blocks off
    /// it stays pending. A later setSampleRate drops a pending rate.
    void requestSampleRate(std::int32_t rate) noexcept
    {
        m_requestedRate.store(rate, std::memory_order_release);
    }
    float sampleRate() const { return m_sampleRate.load(std::memory_order_relaxed); }
    float msPerFrame() const { return 1000.0f / sampleRate(); }

    /// The reaction to a new songTempo: network sync told (when it leads),
    /// every tempo-dependent group given the tempo, running voices refreshed
    /// when a tempo-synced setting changed. On the audio thread (inside a
    /// block) only the request is stored: the main thread applies it through
    /// applyPendingTempo, taking the bracket for any object it builds.
    void updateTempo();
    /// Main thread: applies a tempo the audio thread stored; true when there
    /// was one. The main window's timer calls it.
    bool applyPendingTempo();
    /// A tempo stored on the audio thread waits for the main thread.
    bool tempoPending() const
    {
        return m_tempoRequests.load(std::memory_order_acquire) != m_tempoRequestsApplied;
    }
    /// Audio thread, network step: the network's beat position (in quarter
    /// notes) becomes the engine's clock position.
    void followNetworkBeat(double beats) noexcept;
    /// Once per block with the host's time record: false unless the engine
    /// depends on the tempo.
    bool followHostTempo(const AudioTimeInfo* timeInfo);
    /// Takes a valid host tempo that differs from songTempo (hosted product
    /// variants only; this program's variant never adopts one).
    void adoptHostTempo(const AudioTimeInfo* timeInfo, bool apply);

    void setEditor(EngineEditor* editor) { m_editor.store(editor, std::memory_order_release); }
    EngineEditor* editor() const { return m_editor.load(std::memory_order_acquire); }
    /// Main thread: makes `editor` the engine's editor, hands it the engine
    /// and lets it create its sub-forms. Null detaches the editor.
    void attachEditor(EngineEditor* editor);
    /// Audio thread: the editor's chance to change an incoming message.
    void filterMidiMessage(std::uint8_t& status, std::uint8_t& data1, std::uint8_t& data2) noexcept;
    /// Whether the engine runs its SSE path: decided once at construction
    /// from the processor features the platform reports.
    bool sseEnabled() const { return m_sseEnabled; }
    void showKey(std::int32_t key, std::uint8_t on);
    void showPitchBend(float value);
    void showModWheel(float value);
    void showControllerPair(std::uint8_t a, std::uint8_t b);

    /// tempoDependent = any instrument depends on the tempo.
    void updateTempoDependence();
    /// -1 the multi, 0..15 that slot's instrument; others nothing.
    void markChanged(std::int32_t slot);
    /// One send level (SendLevels index) of every group of the instrument,
    /// whatever the edit selection, passed on to the playing voices; the
    /// instrument is marked changed.
    void setEveryGroupSend(std::int32_t slot, std::int32_t send, float level);
    /// Every fading voice counts; the number of voices faded.
    std::int32_t releaseAllVoices();
    /// -1 every active voice, else the active voices of that slot.
    std::int32_t countVoices(std::int32_t slot) const;
    /// Flags running voices for a refresh at the end of the block: all (-1),
    /// one slot's (groupIndex -1) or one group's.
    void markVoicesChanged(std::int32_t instrumentSlot, std::int32_t groupIndex);
    void applySoloState(bool adding);
    Instrument* setInputQuantize(std::int32_t slot, std::int32_t mode, float noteValue);
    std::int32_t cpuLoad() const;
    /// Removes a zone of a slot: running voices of later zones follow the
    /// shift, voices of the zone itself lose their index. The slot is marked
    /// suspended and, while audio runs, the zone table shifts only after the
    /// block in progress has ended, so a note-on never walks a table that is
    /// changing. False for an empty slot or index.
    bool removeZone(std::int32_t slot, std::int32_t index);
    // --- Loop and sample range edits (main thread) -------------------------
    /// Loop `loop` (0..7) of zone `zone` of `slot`, or null.
    ZoneLoop* zoneLoop(std::int32_t slot, std::int32_t zone, std::int32_t loop);
    /// The loop setters store a value clamped to the sample (a loop is at
    /// least 4 frames long and never starts before frame 0), mark the slot
    /// changed and, unless noClamp, fit the zone's loops to its slices. 0, or
    /// -1 (nothing changed) for a zone without a sample or a loop outside 0..7.
    std::int32_t setLoopStart(
        std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t start, bool noClamp);
    std::int32_t setLoopEnd(
        std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t end, bool noClamp);
    std::int32_t setLoopLength(
        std::int32_t slot, std::int32_t zone, std::int32_t loop, std::int32_t length, bool noClamp);
    /// Alternation is kept off in the grain and slice modes and for streamed samples.
    std::int32_t setLoopMode(
        std::int32_t slot, std::int32_t zone, std::int32_t loop, std::uint8_t mode, bool alternating);
    /// The played range of a zone. A zone with slice markers or a streamed
    /// sample changes only on the final call of a drag (noRefresh false),
    /// inside the suspend bracket: the boundary markers move with it, and a
    /// streamed sample is loaded again from its new start. Always 0.
    std::int32_t setZoneSampleStart(std::int32_t slot, std::int32_t zone, std::int32_t start, bool noRefresh);
    std::int32_t setZoneSampleEnd(std::int32_t slot, std::int32_t zone, std::int32_t end, bool noRefresh);
    // --- Slice markers and slice zones (main thread) -------------------------
    // (slot, zone) address a zone; operations on a zone without the sample or
    // markers they need do nothing and answer false, -1 or 0.
    /// Position of marker index; -1 without markers or for an index outside the list.
    std::int32_t sliceMarkerPosition(std::int32_t slot, std::int32_t zone, std::int32_t index) const;
    /// Moves marker index (1 or more) when position lies between its
    /// neighbours (at the previous one allowed); the slice zones that play
    /// the two slices around it follow through their sample range.
    void moveSliceMarker(std::int32_t slot, std::int32_t zone, std::int32_t index, std::int32_t position);
    void addSliceMarker(std::int32_t slot, std::int32_t zone, std::int32_t position);
    /// Removes a marker that is not fixed and not at either end of the sample.
    void removeSliceMarker(std::int32_t slot, std::int32_t zone, std::int32_t index);
    /// Flips the lock bit (bit 0) of a marker's flags.
    void toggleSliceMarkerFlag(std::int32_t slot, std::int32_t zone, std::int32_t index);
    /// Transient detection inside a suspend bracket of its own. False without
    /// a sample or when the audio thread could not be held off.
    bool detectZoneSlices(std::int32_t slot, std::int32_t zone, float sensitivity);
    /// The same for one step of a drag of the sensitivity: the drag's token
    /// keeps one bracket open across its calls (the first call opens it) and
    /// its release or loss (capture lost, form closed) ends it.
    bool detectZoneSlices(std::int32_t slot, std::int32_t zone, float sensitivity, SuspensionToken& drag);
    /// n equal slices of the played range; false without a sample.
    bool setZoneSliceGrid(std::int32_t slot, std::int32_t zone, std::int32_t n);
    /// Detects slices only for a zone with a sample and no markers; true when it did.
    bool ensureZoneSlices(std::int32_t slot, std::int32_t zone, float sensitivity);
    /// The marker list's header word; 0 without a sample or markers.
    std::int32_t zoneSliceFlags(std::int32_t slot, std::int32_t zone) const;
    /// 1 every zone of the group has markers, 2 one has none, 0 no zones.
    std::int32_t groupSliceState(std::int32_t slot, std::int32_t group) const;
    /// The slices as a Standard MIDI File (first key, beats, denominator, gap
    /// in ms, tempo 0 = from the zone); the tempo written, 0.0 without markers
    /// or when nothing was written.
    double exportZoneSlicesAsMidi(std::int32_t slot, std::int32_t zone, const LocationPath& path,
        const String& name, float value1, float value2, float value3, float gapMs, double tempo);
    /// One new group and zone per slice, mapped to keys from baseKey up (at
    /// most key 127). False without markers.
    bool createSliceZones(std::int32_t slot, std::int32_t zone, std::int32_t baseKey, bool createEnvelope,
        float attackMs, float decayMs, bool setSliceTrigger, bool sequencerOnly, float tail);
    /// Another zone names zone as its source.
    bool hasZonesLinkedTo(std::int32_t slot, std::int32_t zone) const;
    /// The source zone of a slice zone; null for an ordinary zone or a source
    /// that is itself a slice zone.
    Zone* linkedZone(std::int32_t slot, std::int32_t zone) const;
    bool hasExpandedLinkedZones(std::int32_t slot, std::int32_t zone) const;
    /// Lowest key of the zone's slice zones, -1 when none (below 127).
    std::int32_t lowestSliceKey(std::int32_t slot, std::int32_t zone) const;
    /// The first key of the zones made from the zone's slices, -1 when none.
    std::int32_t firstSliceZoneKey(std::int32_t slot, std::int32_t zone) const
    {
        return lowestSliceKey(slot, zone);
    }
    /// The zone's bar-length retrigger: the flag, and the clock count it waits.
    void setZoneBarLengthFlag(std::int32_t slot, std::int32_t zone, bool active);
    void setZoneBarLength(std::int32_t slot, std::int32_t zone, std::int32_t clockCount);
    /// Slice zones on their own keys (expand) or on the source's key range
    /// for the slice sequence only (collapse).
    void expandSliceZones(std::int32_t slot, std::int32_t zone);
    void collapseSliceZones(std::int32_t slot, std::int32_t zone);
    /// Removes the slice zones of the zone's source and their emptied groups.
    void removeSliceZones(std::int32_t slot, std::int32_t zone);
    void setZoneRetriggerActive(std::int32_t slot, std::int32_t zone, std::uint8_t value);
    void setZoneRetriggerClockCount(std::int32_t slot, std::int32_t zone, std::int32_t value);

    // --- Waveform display (main thread) ---------------------------------------
    /// One (minimum, maximum) pair per column and channel; 0, or -1 when the
    /// zone has no sample.
    std::int32_t computeWaveform(WaveformRequest* request);
    /// The same with a power-of-two zoom that never zooms out further than
    /// needed to show the whole sample.
    std::int32_t computeWaveformLog(WaveformRequest* request);
    /// Play position 0..1 of the newest voice of the zone; 0.0 when none plays it.
    float zonePlayPosition(std::int32_t slot, std::int32_t zone) const;

    // --- Automation assignments and level meters (main thread) ----------------
    /// The assignment of (targetId, type, index) in the group's table (group
    /// >= 0) or the instrument's; null when absent.
    AutomationObject* findAutomation(std::int32_t slot, std::int32_t group, std::int32_t index,
        std::int32_t type, std::int32_t targetId) const;
    /// The assignment of MIDI controller `index` (midi) or host automation
    /// slot `index` in the instrument of slot 0, the one this product variant
    /// edits: the instrument's own table first, then each group's in order;
    /// null when the source drives nothing.
    AutomationObject* findAutomationObject(std::int32_t index, bool midi) const;
    /// Creates or updates (midiCC >= 0) or removes (midiCC -1) one
    /// assignment of the instrument (group -1) or of group `group`. Always 0.
    std::int32_t assignAutomation(std::int32_t slot, std::int32_t group, std::int32_t targetId,
        std::int32_t type, std::int32_t midiCC, std::int32_t index, float delayMs, float value,
        bool softTakeOver);
    /// group < 0: the instrument's; otherwise every edit-selected group's. Always 0.
    std::int32_t assignAutomationToSelectedGroups(std::int32_t slot, std::int32_t group,
        std::int32_t targetId, std::int32_t type, std::int32_t midiCC, std::int32_t index, float delayMs,
        float value, bool softTakeOver);
    /// The slot's left and right level and whether each side clipped since
    /// the last read (which clears it). Always 0.
    std::int32_t readSlotMeters(std::int32_t slot, float levels[2], bool clipped[2]);

    /// Loads again every streamed zone sample of every slot that comes from
    /// path (a zone whose load fails is left without a sample, the others
    /// go on). Call inside the suspend bracket. Always 0.
    std::int32_t reloadStreamedSample(const LocationPath& path);

    // --- Sample analysis, reloading and structure edits (main thread) ------
    // Results: 0 done, -1 refused or failed, -2 cancelled by the user, -3 the
    // group still has zones; an index for the operations that make one.
    /// Gives every zone sample of the slot (of group `group`, -1 all) that
    /// lacks period markers its markers, from the marker side file or by
    /// analysis (then stored there). groupCount > 0 places this call at
    /// groupIndex of that many calls on the window's bar. False when the user
    /// cancelled; the markers made so far are kept.
    bool analyzeSamples(std::int32_t slot, std::int32_t group, std::int32_t groupCount,
        std::int32_t groupIndex, ProgressWindow* progress);
    /// Loads the samples of a group's zones again for the group's mode (a
    /// streamed group with the streaming buffer size). A zone whose sample
    /// cannot be had is left without one and the others are loaded all the
    /// same: 0, or -1 then (and for an empty slot).
    std::int32_t reloadSamples(std::int32_t slot, std::int32_t group, bool quiet);
    /// The same for every zone of every slot whose group streams from disk.
    std::int32_t reloadStreamingSamples(bool quiet);
    /// A default instrument (first group with the default modulation, the
    /// standard controllers) in the slot (-1 means 0); the slot, or -1 when
    /// it is taken or cannot be made.
    std::int32_t newInstrument(std::int32_t slot);
    /// A default instrument in the lowest free slot, its meters cleared; the
    /// slot, or -1 when all 16 are taken.
    std::int32_t createEmptyInstrument();
    /// Empties the slot, destroying its instrument. 0.
    std::int32_t refreshSlot(std::int32_t slot);
    /// A new group (a copy of group copyFrom, or default for -1); its index or -1.
    std::int32_t addGroup(std::int32_t slot, std::int32_t copyFrom);
    /// 0, -1 (no instrument or no such group), -2 (the last group) or -3 (it has zones).
    std::int32_t removeGroup(std::int32_t slot, std::int32_t group);
    /// One sample file as a new zone of the group; index and count number the
    /// file in a batch (progress text and step). The zone's index, -1 when
    /// refused or the sample cannot be loaded (the zone is removed again),
    /// -2 when the user cancelled its analysis.
    std::int32_t addSamplesToGroup(std::int32_t slot, const LocationPath& path, std::int32_t group,
        std::int32_t index, std::int32_t count, ProgressWindow* progress);
    /// Main thread: turns one of a group's snap-to-zero switches (the
    /// sample start's, or the loop points' with `loop`) on or off. On lists
    /// the zero crossings of every zone's sample that has none yet, inside
    /// the suspend bracket and only then; the switch ends as the loader
    /// leaves it (off when a sample's crossings cannot be listed). Off
    /// changes the switch alone. The switch's new state; false for a slot or
    /// group that does not exist.
    bool setGroupZeroSnap(std::int32_t slot, std::int32_t group, bool loop, bool on);
    /// loadFile of the file the application loads at start; a file that
    /// fails is not loaded at the next start. loadFile's result.
    std::int32_t loadStartupFile(std::int32_t slot, bool flag1, const LocationPath& path, bool flag2);
    /// The index of the group's zone when it has exactly one, else -1.
    std::int32_t onlyZoneOfGroup(std::int32_t slot, std::int32_t group) const;
    /// Whether a voice of the slot plays the zone or plays a slice of it.
    bool isZonePlaying(std::int32_t slot, std::int32_t zone) const;
    /// The reasons a group cannot stream from disk: a sample not in a file
    /// of its own, a modulation of the loops or play position, a loop
    /// crossfade. False for an empty slot.
    bool groupHasNonFileSamples(std::int32_t slot, std::int32_t group) const;
    bool groupHasLoopModulation(std::int32_t slot, std::int32_t group) const;
    bool groupHasLoopCrossfades(std::int32_t slot, std::int32_t group) const;

    // --- Previews of files, zones, loops and slices (main thread) ---------
    /// Stops the previews that play and, unless that only stopped the file
    /// asked for (a toggle; restart plays it again) or stopOnly, asks for a
    /// preview: of the file at path (zone -1), or of zone `zone` of `slot`
    /// with its loop loopIndex or its slice sliceIndex (-1 none). A file or a
    /// streamed zone is loaded from the pool for it. Always 0.
    std::int32_t requestAudition(std::int32_t slot, std::int32_t zone, const LocationPath* path,
        std::int32_t loopIndex, std::int32_t sliceIndex, bool stopOnly, bool restart);
    /// Whether a preview plays; looping (may be null): whether it plays a loop.
    bool isAuditioning(bool* looping) const;
    /// previewGain from the program's preview volume (hundredths of 6 dB).
    void updatePreviewVolume();
    /// Stores the gain and the preview volume it stands for; the previews
    /// that play take it at the next block.
    void setPreviewGain(float gain);
    /// Audio thread, each block before new previews start: fades the
    /// previews a request stopped and hands a changed gain to the others.
    void serveAuditionControls() noexcept;

    /// Fades and resets every voice of a slot (used by the solo logic).
    void releaseInstrumentVoices(std::int32_t slot);
    /// After an edit of a slot's effects, a load or a tempo change: its send
    /// processors built (unless updateOnly) and set, then its send modes.
    /// The mask of Instrument::createEffectProcessors; 0 for an empty slot.
    std::int32_t touchInstrument(std::int32_t slot, bool updateOnly);
    /// After an edit of a slot's insert effects: the records handed to the
    /// processors (Instrument::resetInsertEffects); 0 for an empty slot.
    std::int32_t instrumentAt(std::int32_t slot);

    // --- Effect chains of the patch converter and the filter display --------
    /// In every edit-selected group of the slot: effect `kind` (1..7) goes
    /// directly behind effect afterKind (at place 1 when afterKind is off or
    /// not an effect); for the filter (4) the group's filter type becomes
    /// filterType. A group whose chain is full behind afterKind is left alone.
    void insertGroupEffect(
        std::int32_t slot, std::int32_t kind, std::int32_t afterKind, std::int32_t filterType);
    /// The same for the instrument's own insert chain.
    void insertInstrumentEffect(std::int32_t slot, std::int32_t kind, std::int32_t afterKind);
    /// Takes effect `kind` out of group `group`'s chain, or (group < 0) out of
    /// every selected group's; the effects behind it move up one place.
    void removeGroupEffect(std::int32_t slot, std::int32_t kind, std::int32_t group);
    void removeInstrumentEffect(std::int32_t slot, std::int32_t kind);
    /// Switches send effect sendKind on (1 phaser, 2 flanger, 3 chorus,
    /// 4 reverb, 5 delay) and builds the slot's send processors; the mask of
    /// touchInstrument.
    std::int32_t enableSendEffect(std::int32_t slot, std::int32_t sendKind);
    /// The response of the group's filter (group < 0: the instrument's filter
    /// effect) at `points` points into out; 0, or -1 when there is no filter.
    std::int32_t filterResponse(std::int32_t slot, std::int32_t group, std::int32_t points, float* out);
    /// The filter's cutoff in Hz for the display; 0.0 for a filter without
    /// one; -1.0 at the instrument level while its filter effect is off.
    float moduleValue(std::int32_t slot, std::int32_t group);

    /// The patch image of the multi (-1) or one slot (0..15): 36-byte header,
    /// then the compressed text. *image points into the engine's stream until
    /// it is used again; 0 and null when anything cannot be written.
    std::int32_t writePatchFile(std::int32_t slot, void** image);
    /// The same image with the given creator code and total sample memory
    /// in its header.
    std::int32_t writePatchImage(
        std::int32_t slot, std::uint32_t creator, std::uint32_t sampleMemory, void** image);
    /// Saves a slot (or the whole multi) that an importer has just converted:
    /// names it after the file, stamps the creator codes and writes the
    /// patch with the samples' total memory in its header. The loops are
    /// written in the sample files' frames and stay as they are in memory.
    /// 0 written; -1 for an empty slot, a storage mode other than 0 or a
    /// file that cannot be written (the old file is then left as it was).
    std::int32_t saveInstrumentWithSamples(ConvertedPatchSave save);

    // --- Loading files and module presets ------------------------------------
    /// Loads the file the user chose: into slot 0..15, or with -1 into the
    /// first free slot (an instrument) or as the whole multi (a multi or a
    /// bank). Patches of this program go to the patch loader, other formats
    /// to their importers. 0 loaded, 1 cancelled, 4 no free slot, 5 too new,
    /// 8 not a patch of that kind, 10 cannot open or damaged; an importer's
    /// own result for imported files. A file that fails changes no slot.
    std::int32_t loadFile(std::int32_t slot, const LocationPath& path, std::int32_t akaiOption = 0,
        bool skipConversion = false, bool checkOutputs = false, bool noProgress = false);
    /// Writes one module of a slot (group -1: the instrument's) as a module
    /// preset file: kinds 1..6 insert effects, 7..11 sends, 12 playback mode,
    /// 13 filter, 14 an external assignment, 15..21 an internal modulator
    /// (`modulator` names the slot). 1 written; 0 when the module cannot be
    /// written (the user is told) or the file cannot be saved.
    std::int32_t writeModulePreset(std::int32_t slot, std::int32_t group, std::int32_t modulator,
        std::int32_t kind, const LocationPath& path);
    /// Applies a module preset file: to the instrument's module (group < 0),
    /// or to every edit-selected group, `group` last, each in the modulator
    /// slot that matches `group`'s slot `index` (internal 0..15 with
    /// matchModulators, else external 0..31; -1 for other modules). A group
    /// the preset moves into or out of streaming has its samples loaded
    /// again; one moved into a grain mode has them analysed, and a cancelled
    /// analysis puts that group and the later ones back into their old mode.
    /// 1 when every load succeeded, 0 when one failed.
    std::int32_t applyModulePreset(std::int32_t slot, std::int32_t group, std::int32_t index,
        bool matchModulators, const LocationPath& path);
    /// True while loadFile runs.
    bool loadingFile() const { return m_loading.load(std::memory_order_relaxed) != 0; }

    /// Renames "startup.mvm" in the default folder to "startup_disabled.mvm"
    /// so that a start-up multi that failed is not loaded again. Only the
    /// product variant with a start-up multi does this; here it does nothing.
    void disableStartupMulti();

    // --- Parameters by number -----------------------------------------------
    // The panels' one road to a numbered sound parameter (ids 2..277, or the
    // normalised form id + 278 with a control value 0..1), on the main thread.
    bool hasInstrument(std::int32_t slot) const { return m_multi.instrument(slot) != nullptr; }
    Instrument* instrument(std::int32_t slot) const { return m_multi.instrument(slot); }
    /// Null for an empty slot or an index that names no group or zone.
    Group* group(std::int32_t slot, std::int32_t groupIndex) const;
    Zone* zone(std::int32_t slot, std::int32_t zoneIndex) const;
    /// Writes the value into the instrument (groupIndex < 0) or into every
    /// edit-selected group, the given group last, and there into the
    /// modulator slot matching the given group's `modulatorSlot`; rebuilds
    /// what depends on it and flags the playing voices. Slots, groups and
    /// indices that name nothing are passed over. Always 0.
    std::int32_t setParameter(std::int32_t slot, std::int32_t id, ParameterWord value,
        std::int32_t modulatorSlot, std::int32_t groupIndex, std::int32_t secondIndex);
    /// The current value of an id, read from the one group given (or the
    /// instrument for a negative or empty group index): raw (kReadRaw), the
    /// control position 0..1 (kReadControl) or display text (kReadText).
    /// Zero bits and no text for ids, levels and slots that answer nothing.
    ParameterReading getParameter(std::int32_t slot, std::int32_t id, std::int32_t mode,
        std::int32_t modulatorSlot, std::int32_t groupIndex, std::int32_t subIndex);
    /// The control position 0..1 of the default of parameter 1..163 (its
    /// curve is left at the default); 0 outside that range or without a curve.
    float automatableParameterValue(std::int32_t index);
    /// Called after the case of each group the setter visits (tests watch the
    /// walk with it; a throwing observer leaves the setter like a failing case).
    using ParameterVisitObserver = void (*)(void* context, std::int32_t id, std::int32_t groupIndex);
    void setParameterVisitObserver(ParameterVisitObserver observer, void* context)
    {
        m_parameterObserver = observer;
        m_parameterObserverContext = context;
    }
    /// Suspend brackets the setter has opened since construction.
    std::uint32_t parameterSuspensions() const { return m_parameterSuspensions; }
    /// Audio thread, once per block: the automation objects that glide
    /// towards a new value take one step and apply it.
    void runAutomationPass() noexcept;
    /// When the program settings ask for it: the instrument's volume on MIDI
    /// controller 7 and its pan on controller 10 (main thread).
    void assignStandardControllers(std::int32_t slot);

    // Plug-in answers.
    std::int32_t canDo(const char* feature) const override;
    bool getOutputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const override;
    void getMultiName(char* buffer, std::size_t size) const override;
    void setMultiName(const char* text) override;
    float getAutomationParameter(std::int32_t index) const override;
    void setAutomationParameter(std::int32_t index, float value) override;
    void getParameterName(std::int32_t index, char* buffer, std::size_t size) const override;
    void getParameterText(std::int32_t index, char* buffer, std::size_t size) const override;
    std::int32_t stateSize() override;

    // --- The engine's parts -------------------------------------------------
    /// The 256 voices and the sample pool. The main thread changes them only
    /// inside the suspend bracket; the audio thread owns them in between.
    VoicePool& voicePool() noexcept { return m_voicePool; }
    const VoicePool& voicePool() const noexcept { return m_voicePool; }
    /// The 16 instrument slots and the multi's own settings (same rule).
    Multi& multi() noexcept { return m_multi; }
    const Multi& multi() const noexcept { return m_multi; }

    // --- Transport (any thread) ------------------------------------------------
    /// The song tempo in BPM; 0 until one is set.
    float songTempo() const noexcept { return m_songTempo.load(std::memory_order_relaxed); }
    /// Stores a new song tempo; updateTempo then brings the groups to it.
    void setSongTempo(float bpm) noexcept { m_songTempo.store(bpm, std::memory_order_relaxed); }
    /// Whether the local clock runs (setTransportState).
    bool clockRunning() const noexcept { return m_clockRunning.load(std::memory_order_acquire) != 0; }
    /// Whether any instrument depends on the tempo (updateTempoDependence).
    bool tempoDependent() const noexcept { return m_tempoDependent.load(std::memory_order_relaxed) != 0; }
    /// Frames the blocks have rendered since activation (wraps).
    std::uint32_t frameCounter() const noexcept { return m_frameCounter.load(std::memory_order_relaxed); }
    /// The gain of the previews (setPreviewGain, updatePreviewVolume).
    float previewGain() const noexcept { return m_previewGain.load(std::memory_order_relaxed); }
    /// The patch loader marks the span of a load (loadingFile answers it).
    void setLoadingFile(bool on) noexcept { m_loading.store(on ? 1 : 0, std::memory_order_relaxed); }
    /// The block buffer of a slot's instrument mix, side 0 left, 1 right
    /// (null before activation): the slot's effects run on it in place.
    float* instrumentBuffer(std::int32_t slot, std::int32_t side) const noexcept
    {
        return m_instrumentBuffers[slot][side];
    }

    void collectAuditionReleases();

    NetworkSync* networkSync() const { return m_network.get(); }
    StreamingEngine& streamingEngine() { return m_streaming; }
    /// The engine is a client of the streaming extension (from activation on).
    bool streamingClient() const { return m_streaming.client.load(std::memory_order_relaxed) >= 0; }
    /// The DSP area of voice i (null when the block could not be had).
    void* voiceArea(std::int32_t i) const;

    /// The engine's parameter curves: control values to parameter units and
    /// back. Its conversions write the curve they use, so it serves one
    /// thread at a time (the main thread).
    ParameterCurveTable& parameterCurves() { return m_parameterCurves; }
    /// What the automation objects of this engine's instruments write through
    /// and echo to: the engine itself unless another host is attached; null
    /// after detaching (objects made then neither apply nor echo).
    AutomationHost* automationHost() const noexcept
    {
        return m_automationHost.load(std::memory_order_acquire);
    }
    void setAutomationHost(AutomationHost* host) noexcept
    {
        m_automationHost.store(host, std::memory_order_release);
    }

private:
    friend class ProcessingSuspension;
    double nowMs() const;
    void fadeAllVoices();
    /// Ends the voices that are silent or whose volume envelope finished.
    /// Bit p of `ending` (kMaxVoices bits) holds that answer for position p
    /// as finishVoiceBlock gave it; positions past `known` are asked here.
    void endFinishedVoices(const std::uint64_t* ending, std::int32_t known) noexcept;
    /// What follows a voice's render in a block: its age, and the settings
    /// edited meanwhile taken over. True when the voice ends with the block.
    bool finishVoiceBlock(Voice& v) noexcept;
    void mixDirectOutputs(
        float** outputs, std::int32_t frames, bool replacing, std::uint32_t& firstWrite) noexcept;
    void mixInstruments(float** outputs, std::int32_t frames, std::uint32_t& firstWrite) noexcept;
    void measureLevels(float** outputs, std::int32_t frames) noexcept;
    /// A block's piece after its render: counts the frames in a row with
    /// no voice, no output in use and every output channel silent.
    void countQuietFrames(float* const* outputs, std::int32_t outputCount, std::int32_t frames) noexcept;
    /// True when the piece may skip its render: nothing plays, and the
    /// frames counted quiet outlast every send effect's line, so no tail is
    /// left to sound and every meter shows silence.
    bool restsThisPiece() const noexcept;
    /// A skipped piece: the outputs stay cleared and only the engine's
    /// clocks move on.
    void passSilentPiece(std::int32_t frames) noexcept;
    void renderStandbyBlock();
    bool evaluateStartCriteria(Instrument& ins, KeyIndex* index, std::uint8_t key,
        std::uint8_t releaseTrigger, std::int32_t sliceZone, std::int32_t slice) noexcept;
    void applyNoteCriteria(Group& g, std::uint8_t key, bool sliceNote, std::int32_t sliceZone,
        std::int32_t slice, bool keyHit, std::int32_t lowestNewKey, std::int32_t roundRobin,
        std::int32_t randomIndex, std::int32_t& randomOrdinal) noexcept;
    /// The Giga alternative (round robin or random) a note plays among the
    /// ones its candidate zones offer; -1 when there is nothing to choose.
    std::int32_t chooseGigaAlternative(Instrument& ins, const std::int16_t* candidates, std::int32_t count,
        std::int32_t key, std::uint8_t velocity, std::uint8_t releaseTrigger) noexcept;
    /// Main thread, engine suspended or not yet running.
    void buildKeyIndices();
    /// Queues zone zi of slot s as a slice sequence when its group plays
    /// its slices as notes; false when the zone starts a voice instead.
    bool startSliceSequence(std::int32_t s, std::int32_t zi, const Zone& z, const Group& g, std::uint8_t key,
        std::uint8_t velocity, std::uint8_t channel, std::int32_t offset) noexcept;
    /// A played note's key-up ends the slice sequences it started.
    void stopSliceSequencesOfKey(std::uint8_t key, std::int32_t frameOffset) noexcept;
    /// Gives a started voice of a streamed sample its ring; false when it
    /// cannot stream (the voice must then be ended).
    bool startStream(Voice& v) noexcept;
    void updateGrainSize(Voice& v, const Instrument& ins, const Group& g, const Zone& z, float rate) noexcept;
    void releaseVoice(Voice& v, std::int32_t releaseOffset) noexcept;
    /// Voice start: each LFO copy of v that follows a group-wide LFO nobody
    /// plays yet takes the phase of the engine's frame count plus the
    /// voice's start offset.
    void lockSharedLfoPhases(Voice& v) noexcept;
    /// Audio thread: the clock counters and the retriggers' due ticks to 0.
    void resetTransportClock() noexcept;

    // The engine's data: reached through the operations above. Tests look
    // inside through EngineProbe (defined with the tests).
    friend struct EngineProbe;
    VoicePool m_voicePool;
    Multi m_multi;
    std::int32_t m_streamingBufferSize = 0;
    std::int32_t m_streamingVoiceBufferSize = 0;
    std::int32_t m_streamingVoices = 0;
    std::int32_t m_midiOutputPorts[32];
    std::int32_t m_midiOutputPortCount = 0;
    std::atomic<std::uint8_t> m_loading{0};
    std::atomic<std::uint8_t> m_offline{0};
    std::atomic<std::uint8_t> m_tempoDependent{0};
    std::atomic<std::uint8_t> m_clockRunning{1};
    std::atomic<float> m_songTempo{0.0f};
    std::atomic<std::uint32_t> m_frameCounter{0};
    float m_ticksPerFrame = 0.0f, m_clockTicks = 0.0f, m_clockFraction = 0.0f, m_clockPosition = 0.0f;
    float m_hostPpqPosition = 0.0f;
    std::int32_t m_lastFrameCount = 0;
    // Audio thread: the frames rendered in a row while nothing sounded, and
    // the pieces whose render was skipped since (countQuietFrames).
    std::int64_t m_quietFrames = 0;
    std::uint64_t m_silentPieces = 0;
    std::int32_t m_auditionFadeMs = 0;
    std::atomic<float> m_previewGain{1.0f};
    std::atomic<float> m_smoothedCpuLoad{0.0f};
    std::int32_t m_dspPlaceSizes[kVoicePlaces] = {};
    std::int32_t m_voiceAreaBytes = 0;
    AlignedMemoryBlock m_voiceDspBlock;
    AlignedMemoryBlock m_directScratch;
    float* m_instrumentBuffers[Multi::kSlots][2] = {};
    CompressedMemoryStream m_patchStream;
    // MIDI and note state (audio thread).
    std::int32_t m_controllerValues[16][128] = {};
    std::int32_t m_pendingPitchBend[16] = {};
    std::uint32_t m_controllerChanged[16][4] = {};
    std::uint8_t m_midiStateReady = 0;
    std::uint32_t m_sustainMask = 0, m_sostenutoMask = 0;
    LocalMidiEvent m_localMidiEvents[kLocalMidiEvents];
    KeyState m_keyStates[128];
    float m_keyTimersMs[128] = {};
    std::int32_t m_retriggerCount = 0;
    RetriggerEntry m_retriggerQueue[kRetriggerEntries];
    std::int32_t m_sliceSequenceCount = 0;
    SliceSequence m_sliceSequences[kSliceSequences];
    std::uint32_t m_randomState = 0;
    bool m_randomSeeded = false;
    AuditionRequest m_auditionRequests[2];
    LevelMeter m_levelMeters[32];
    /// Blocks in a row each meter was written silent with its clip count at
    /// rest (audio thread; up to LevelMeter::kRing). A meter whose ring holds
    /// nothing but those silent blocks and that meters nothing this block is
    /// left as it is: its reader sees the same silence, and its lines stay
    /// out of the block's working set.
    std::uint8_t m_meterSilentBlocks[32] = {};
    /// Samples whose preview holder the audio thread gave up; the main thread
    /// hands them back to the pool (collectAuditionReleases).
    std::atomic<SampleData*> m_auditionReleases[2] = {};
    std::atomic<std::uint8_t> m_reloadingSamples{0};
    std::atomic<std::uint32_t> m_auditionStopRequests{0};
    std::atomic<std::uint32_t> m_previewGainChanges{0};
    std::uint32_t m_auditionStopsServed = 0;
    std::uint32_t m_previewGainChangesServed = 0;
    EngineServices m_services;
    StreamingEngine m_streaming{kMaxVoices};
    EngineBuffer m_scratch;
    std::atomic<RenderVoiceFunction> m_render{nullptr};
    std::atomic<RenderVoicesFunction> m_renderVoices{nullptr};
    std::unique_ptr<VoiceLanes> m_lanes; // made by setBatchRenderer
    VoiceJob m_voiceJobs[kMaxVoices];
    std::atomic<AttachStreamFunction> m_attachStream{nullptr};
    KeyIndex m_keyIndex[Multi::kSlots];
    KeyIndex m_nextKeyIndex; // built by setZoneMapping, swapped in at a block boundary
    std::int32_t m_suspendDepth = 0;
    std::atomic<std::uint8_t> m_processingSuspended{0};
    std::atomic<std::uint32_t> m_fadeRequest{0};
    std::uint32_t m_fadeSeen = 0;
    std::uint64_t m_midiClocksSent = 0;
    /// Transport resets asked for outside a block, and those the clock step served.
    std::atomic<std::uint32_t> m_transportResets{0};
    std::uint32_t m_transportResetsServed = 0;
    ModulationMonitor m_auditionMonitor;
    bool m_suspendOk = true;
    std::atomic<AudioBridge*> m_audioIO{nullptr};
    std::atomic<EngineEditor*> m_editor{nullptr};
    bool m_sseEnabled = false;
    std::unique_ptr<NetworkSync> m_network;
    std::vector<float> m_automationValues;
    HostAutomationInbox m_hostAutomationInbox;
    std::atomic<float> m_sampleRate{44100.0f};
    /// A rate the audio thread asked for and no block has taken yet (0: none).
    std::atomic<std::int32_t> m_requestedRate{0};
    std::atomic<std::uint8_t> m_running{0};
    std::atomic<std::uint8_t> m_audioActive{0};
    std::atomic<std::uint32_t> m_blockEpoch{0};
    /// Tempo changes stored on the audio thread, and those the main thread applied.
    std::atomic<std::uint32_t> m_tempoRequests{0};
    std::uint32_t m_tempoRequestsApplied = 0;
    /// The odd epoch a bracket holds; 0 while none does (bracket threads only).
    std::uint32_t m_heldEpoch = 0;
    bool takeEpoch(double deadlineMs);
    void releaseEpoch() noexcept;
    /// withBlocksHeld's hold: 1 when this call took the block epoch, 0 when
    /// no block can run anyway, -1 when it could not be held.
    int holdBlocks();
    // The parameter setter's observer and bracket count (main thread).
    friend struct ParameterCall;
    ParameterVisitObserver m_parameterObserver = nullptr;
    void* m_parameterObserverContext = nullptr;
    std::uint32_t m_parameterSuspensions = 0;
    char m_parameterText[64] = {};
    /// The engine's own automation host, attached from construction.
    EngineAutomationHost m_engineAutomationHost{*this};
    ParameterCurveTable m_parameterCurves;
    std::atomic<AutomationHost*> m_automationHost{&m_engineAutomationHost};
};

/// One level of the suspend bracket that can be handed over and outlive a
/// call: a drag holds one across its steps, and its end (release, or the
/// holder going away) resumes. Main thread.
class SuspensionToken {
public:
    SuspensionToken() = default;
    explicit SuspensionToken(SamplerEngine& engine);
    ~SuspensionToken();
    SuspensionToken(SuspensionToken&&) noexcept;
    SuspensionToken& operator=(SuspensionToken&&) noexcept;
    bool held() const { return m_bracket != nullptr; }
    bool ok() const;
    void release();

private:
    std::unique_ptr<ProcessingSuspension> m_bracket;
};

/// The suspend bracket as a scope: the outermost guard suspends and its end
/// resumes; inner guards only count. ok() is false when the suspend could not
/// end the voices (the caller must not edit then).
class ProcessingSuspension {
public:
    explicit ProcessingSuspension(SamplerEngine& engine);
    ~ProcessingSuspension();
    ProcessingSuspension(const ProcessingSuspension&) = delete;
    ProcessingSuspension& operator=(const ProcessingSuspension&) = delete;
    bool ok() const { return m_ok; }

private:
    SamplerEngine& m_engine;
    bool m_ok;
};

} // namespace zorvik
