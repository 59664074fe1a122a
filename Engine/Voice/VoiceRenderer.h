// The voice render path: what the engine's block process runs for every
// active voice once per block.
//
// renderVoice picks the driver of the sample's word format (1 16-bit, 2
// 24-bit, 3 float; any other renders nothing). The driver walks the block in
// chunks of at most 512 frames: it links the voice's modulators, folds
// modulators that are constant over the block into factors, renders the
// per-frame pitch modulation, runs the sampler-mode voice loop, then the
// voice's filter, volume and pan, mixes the chunk into the voice's outputs
// and feeds the instrument's voice-fed sends.
//
// One render core serves the three word formats; each driver exists on a
// portable and an SSE2 path (InterpolationKernels.h), chosen once through
// voiceRenderer(). A voice whose group plays through a playback-mode engine
// is read by that engine's stage (renderPlaybackEngine); every other voice
// plays in sampler mode, from memory or, for a sample that streams from
// disk, from its ring (renderStreamingLoop).
//
// A reader that renders no frame while the voice is alive and frames of the
// block are left stops the voice for that block; if the next block stalls
// as well, the voice ends (fadeState 2).
//
// Threads: audio thread only; nothing here allocates, locks or throws. The
// renderers set flush-to-zero and denormals-are-zero for their duration.
#pragma once

#include "Engine/Core/VoiceRender.h"

#include <cstdint>

namespace zorvik {

class EngineBuffer;
class EnvelopeFollower;
class MarkerList;
class SampleData;
struct StreamingVoice;
struct Voice;

namespace render {

struct KernelSet;
struct MixKernels;

/// One path's kernels for the three word formats and for mixing.
struct RenderPath {
    const KernelSet* words[4] = {}; ///< by word format code; [0] unused
    const MixKernels* mix = nullptr;
};

const RenderPath& renderPath(bool vectorised) noexcept;

// ---- renderers (RenderVoiceFunction) --------------------------------------

void renderVoicePortable(
    EngineBuffer& scratch, OutputPair outputs, Voice& voice, std::int32_t frames) noexcept;
void renderVoiceSse2(EngineBuffer& scratch, OutputPair outputs, Voice& voice, std::int32_t frames) noexcept;

/// The renderer for this processor: SSE2 unless the processor lacks it or
/// ZORVIK_PORTABLE_DSP is set (decided on the first call), or
/// setVoiceRendererPortable(true) was called.
RenderVoiceFunction voiceRenderer() noexcept;
/// Test override: forces the portable renderer (true) or lifts the force.
void setVoiceRendererPortable(bool portable) noexcept;

// ---- voices together -----------------------------------------------------------

/// Renders one block of every job's voice in job order, with exactly the
/// result of the path's renderer called for one voice after the other (the
/// same samples, added into every output and send in the same order). Mono
/// voices whose filter is the four-pole low-pass, band-pass or high-pass and
/// who have no inserts run their filter stage together, kSeriesLanes voices
/// side by side in the filter kernel (FilterKernels.h).
void renderVoicesPortable(EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs, std::int32_t count,
    std::int32_t frames) noexcept;
void renderVoicesSse2(EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs, std::int32_t count,
    std::int32_t frames) noexcept;

/// The batch form of voiceRenderer(): the same path.
RenderVoicesFunction voicesRenderer() noexcept;

/// True when the voice's filter stage can run with other voices' (see
/// renderVoicesSse2).
bool filterRunsInLanes(const Voice& voice) noexcept;

// ---- the stages, for the drivers and for tests ------------------------------

/// The rate ratio of the voice's sample: held-data rate over the engine rate
/// (1.0 when either is unknown). Samples resampled at load are held at the
/// engine rate and give exactly 1.
double sampleRateRatio(const Voice& voice, const EngineBuffer& scratch) noexcept;

/// The chunk's loop-point modulation: one control value per 32 frames of the
/// chunk for the loop start and for the loop length (null: not modulated),
/// each a signed fraction of the sample's length.
struct LoopPointModulation {
    const float* start = nullptr;
    const float* length = nullptr;
    bool any() const noexcept { return start || length; }
};

/// An envelope follower that drives the voice's pitch from the voice's own
/// output. The voice loop steps it once per frame it renders on channel 0:
/// the frame just written is the follower's input, and the follower's ratio
/// for that frame replaces work1's factor (replaces: no other modulator
/// wrote work1 in this chunk) or multiplies it, before the position steps by
/// rate x factor. Channel 1 reads the factors channel 0 left, so both
/// channels play at the same positions.
struct PitchFollower {
    EnvelopeFollower* follower = nullptr;
    bool replaces = false;
};

/// Renders frames (in: wanted, 0..512; out: produced) of the voice's sample
/// in sampler mode into the scratch's left (and right) area from frame 0,
/// following the voice's loops. pitchPerFrame: work1 holds a pitch factor
/// per frame (with a follower that replaces, the follower writes it). While
/// the loop is active, modulated loop points are taken at the start of every
/// segment and after every frame whose loopStepCounter
/// (before it counts the frame) is a multiple of 32, from the next control
/// value (counted from the chunk's first at every segment); a crossfade
/// holds the points while the counter runs on. Moved points take effect at
/// the next wrap and the next segment. The two descriptions come by
/// reference: the usual chunk only tests them, field by field.
void renderSamplerLoop(const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames,
    bool pitchPerFrame, const LoopPointModulation& loopModulation = {},
    const PitchFollower& follower = {}) noexcept;
/// renderSamplerLoop of a chunk read at the voice's own rate: no pitch
/// factor per frame, no loop-point modulation, no follower. The usual
/// voice's front, which then builds and passes no descriptions.
void renderSamplerChunk(
    const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames) noexcept;

// ---- playback-mode engines ---------------------------------------------------

/// True when the voice plays through its copy of the group's playback-mode
/// engine: it has one, the engine's marker list holds memory and the sample
/// is held in memory. Otherwise the voice plays in sampler mode.
bool playsThroughEngine(const Voice& voice) noexcept;

/// Renders frames (in: wanted, 0..512; out: rendered) of the voice through
/// its engine into the scratch's left (and right) area from frame 0, in the
/// sample's word format. The flags tell which areas the driver filled for
/// the chunk: work1 pitch factors per frame, work2 the formant and grain-size
/// values, work3 the grain-speed values (exponents of 4).
///
/// Grain engines (tone machines, time machine): frames shorter than asked
/// and fadeState 2 at the end of the sample. Slice machine: the slices on the
/// scaled timeline with their fades and the previous slice's tail; both
/// channels of a stereo voice from one saved state. Time machine 2: segments
/// with their cross-fades; the rest of the chunk silent and the voice ended
/// at the next chunk once the stretch reaches the end.
void renderPlaybackEngine(EngineBuffer& scratch, Voice& voice, std::int32_t& frames, bool pitchModulated,
    bool grainModulated, bool speedModulated) noexcept;

// ---- streaming ----------------------------------------------------------------

/// A streaming voice's ring in frames per channel: the head held in memory,
/// the ring, its halves and quarters. Not valid for a ring that is not
/// positive, shorter than 16 frames or not a multiple of 4 frames (its
/// quarters must tile it), or a negative head size.
struct StreamGeometry {
    std::int32_t headFrames = 0;
    std::int32_t ring = 0;
    std::int32_t half = 0;
    std::int32_t quarter = 0;
    bool valid = false;
};
/// The geometry from the preload and voice ring sizes in bytes (all
/// channels together) for a word size and channel count.
StreamGeometry streamGeometry(std::int32_t headBytes, std::int32_t ringBytes, std::int32_t bytesPerWord,
    std::int32_t channels) noexcept;

/// Gives a voice of a streamed sample its ring: nothing asked for or loaded,
/// not ready, mapping offset 0, lead-in readable. False, and the voice keeps
/// no ring (it then ends at its first render), when the sizes give no valid
/// geometry for the voice's sample. Call before the voice first renders,
/// while the streaming thread has no request of this ring in hand.
bool attachStream(
    Voice& voice, StreamingVoice& ring, std::int32_t headBytes, std::int32_t ringBytes) noexcept;

/// The reader of a voice whose sample streams from disk: renders frames (in:
/// wanted, 0..512; out: produced) into the scratch's left (and right) area,
/// forward, following its loops, and keeps the ring requested ahead of the
/// voice (EngineBuffer::streamRefillRequested tells the block process to wake
/// the streaming thread). Frames not there in time end the voice, its
/// produced frames ramped to silence.
void renderStreamingLoop(const RenderPath& path, EngineBuffer& scratch, Voice& voice, std::int32_t& frames,
    bool pitchPerFrame, PitchFollower follower = {}) noexcept;

/// Per-frame pan of the left/right areas (pan modulation in `panModulation`).
void applyPanModulation(EngineBuffer& scratch, const float* panModulation, std::int32_t frames, float pan,
    bool stereoSource) noexcept;

/// Gain ramp, fade-out and accumulation of one area into one output channel
/// (in place when outputs[channel] is null). Moves a fading voice to
/// fadeState 2 once its gains have reached 0.
void mixToOutputs(const MixKernels& mix, EngineBuffer& scratch, float* const outputs[2], std::int32_t area,
    std::int32_t channel, Voice& voice, std::int32_t frames) noexcept;

/// Both output channels' mix of the left area in one pass, for a voice that
/// is not fading and whose two gains sit at their targets: exactly what
/// mixToOutputs(area 0, channel 0) and then (area 0, channel 1) add. False,
/// and nothing done, for any other voice or a null output; the caller then
/// mixes channel by channel.
bool mixSteadyToBoth(const MixKernels& mix, EngineBuffer& scratch, float* const outputs[2],
    const Voice& voice, std::int32_t frames) noexcept;

/// Renders the modulators routed to modulator d's intensity, rate and pulse
/// width into `scratch` and points d's inputs at them.
void renderModulatorInputs(
    EngineBuffer& buffer, Voice& voice, float* scratch, std::int32_t frames, std::int32_t d) noexcept;

/// Adds the (gain-scaled) voice into the inputs of each voice-fed send,
/// through the modulators routed to that send's level.
void renderSendModulation(
    EngineBuffer& buffer, Voice& voice, std::int32_t frameOffset, std::int32_t frames) noexcept;

/// Runs the voice's insert chain over the left and right areas: the filter
/// (with its cutoff and resonance modulation) and the insert copies (with
/// their modulated parameters), each at its place in the group's chain.
void renderInsertEffectModulation(EngineBuffer& buffer, Voice& voice, std::int32_t frames) noexcept;

// ---- loops ------------------------------------------------------------------

/// Loads loop record voice.loopIndex into the voice in its reading direction
/// (the record clamped into the sample; record 8 and unused records give a
/// 4-frame loop that is never active).
void loadLoop(Voice& voice) noexcept;
/// Takes the current record's start and length again (after an edit),
/// clamped into the sample, in the voice's reading direction.
void refreshLoopBounds(Voice& voice) noexcept;
/// True when the current loop repeats: mode until_end or until_release and
/// its end not before the play start.
bool loopActive(const Voice& voice) noexcept;
/// Frames of the loop crossfade: 0 without an active, non-alternating loop,
/// else the record's crossfade limited to the loop start and the loop length.
std::int32_t crossfadeLength(const Voice& voice) noexcept;
/// Moves on to the next loop the voice may play (or none).
void selectNextLoop(Voice& voice) noexcept;
/// Note release: ends an until_release loop after the current pass.
void updateLoopState(Voice& voice) noexcept;

/// The sample's zero-crossing list, which moved loop points snap to.
const MarkerList& zeroCrossings(const SampleData& sample) noexcept;
/// Moves the voice's loop by the control values (a fraction of the sample's
/// length; null: that point is not modulated), from the current loop
/// record's start and length: the start stays within 0 .. frames - length - 1
/// and the end within 0 .. frames - 1; with snapToZero the start snaps to
/// the nearest zero crossing and the end to the first at or beyond it in
/// reading direction (an empty list keeps the point); the length stays at
/// least 4 frames.
void applyLoopPointModulation(Voice& voice, const float* startValue, const float* lengthValue) noexcept;

} // namespace render
} // namespace zorvik
