// Modulation sources of a group: the common base of every LFO, envelope, step
// modulator, follower, glide and external source.
//
// Masters and copies
//   The group owns one object per modulator slot (the master), built in place
//   in the slot's memory. A playing voice renders a copy of the master built
//   with cloneInto in the voice's modulation area (at least
//   kMaxModulatorObjectSize bytes, ModulatorSizes.h); the copy's syncSource
//   keeps pointing at the master. A copy holds no shared buffer of its own (it
//   reaches the master's through syncSource), owns nothing, and may be
//   overwritten or destroyed at will; only the master's destructor frees
//   sharedBuffer.
//
// Threads
//   Building an object, emptying a slot, setSampleRate and ensureBuffer happen
//   on the main thread while the engine is suspended. A value edit runs the
//   setters on the existing master while the audio thread may copy it into a
//   starting voice: the fields those setters write are Relaxed, so a copy
//   takes each one whole, old or new. An envelope setter changes what the next
//   trigger starts from; a master is triggered only when it is built.
//   Everything else (trigger, release, linking, the five render operations)
//   runs on the audio thread, takes no lock and allocates nothing.
//
// Per block / per chunk (audio thread)
//   markBlockStart()            every copy that links its curve (syncMode 1
//                               or 2), once per block
//   linkSync(startFrame)        the same copies, once per chunk of <= 512
//                               frames; a free copy's link state is set to
//                               none when the voice's routing plan is built
//   render...(buffer, n, ...)   once per routing of the copy
//   restartSharedRecording()    when a voice is freed
//
// Sharing a curve
//   syncMode 0: every render call computes.
//   syncMode 1: the first render call of a chunk records into a scratch slot of
//               the audio thread, later calls of the same chunk replay it.
//   syncMode 2: all copies of one master share one curve: the first copy that
//               renders in a block records into the master's sharedBuffer and
//               hands its running state to the master; the other copies replay
//               the part of the recording that covers their own frames and
//               compute anything outside it on their own.
//   Recorded and replayed buffers always hold one value per frame of the chunk.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "gp/Relaxed.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace zorvik {

struct ModulationDisplayState;

/// Frames in one render chunk; record buffers hold this many floats.
constexpr int32_t kModulatorChunkFrames = 512;
/// Bytes of a master's shared record buffer.
constexpr std::uint32_t kModulatorSharedBufferBytes = kModulatorChunkFrames * sizeof(float);

/// Position passed to setPhase / getPhase.
struct ModulatorPosition {
    double position = 0.0; ///< LFOs: fraction of a cycle; envelopes: fraction of the stage
    std::int32_t stage = 0; ///< envelope stage (random LFOs keep their generator here)
    float stageCoefficient = 0.0f;
    float stageIncrement = 0.0f;
};

/// The master's shared record buffer. A copy of a modulator starts with an
/// empty one: the recording lives in the master alone.
class SharedRecordBuffer : public AlignedMemoryBlock {
public:
    SharedRecordBuffer() noexcept = default;
    SharedRecordBuffer(const SharedRecordBuffer&) noexcept
        : AlignedMemoryBlock()
    {
    }
    SharedRecordBuffer& operator=(const SharedRecordBuffer&) = delete;
};

/// The two channels of a stereo voice.
struct StereoBuffers {
    float* left = nullptr;
    float* right = nullptr;
};

/// Values of Modulator::family.
enum ModulatorFamily : std::uint8_t {
    kFamilyNone = 0,
    kFamilyEnvelope = 1,
    kFamilyLfo = 2,
    kFamilyStep = 3,
    kFamilyFollower = 4,
    kFamilyGlide = 5,
    kFamilyExternal = 6,
};

/// Values of Modulator::syncMode.
enum ModulatorSyncMode : std::int32_t {
    kSyncFree = 0,
    kSyncOwn = 1,
    kSyncShared = 2,
};

/// Values of a master's Modulator::sharedState (syncMode 2).
enum ModulatorSharedState : std::int32_t {
    kSharedIdle = 0, ///< nothing to share this block (free-running masters)
    kSharedRecordNext = 1, ///< the next copy that renders records the curve
    kSharedRecorded = 2, ///< sharedBuffer holds this block's recording
};

/// Values of Modulator::linkState.
enum ModulatorLinkState : std::int32_t {
    kLinkNone = 0, ///< compute every call
    kLinkRecord = 1, ///< next call records into a scratch slot
    kLinkReplay = 2, ///< later calls of the chunk replay the scratch slot
    kLinkShared = 3, ///< shared curve through the master
    kLinkDetached = 4, ///< shared mode, but this chunk lies outside the recording: compute, hand nothing over
};

/// The envelope intensity rule's offset for intensity x: for x >= 0,
/// 1 - x when inverted, else 0; for x < 0, -1 when inverted, else -x.
constexpr float envelopeOffset(float x, bool inverted) noexcept
{
    if (x < 0.0f)
        return inverted ? -1.0f : -x;
    return inverted ? 1.0f - x : 0.0f;
}

class Modulator {
public:
    Modulator() noexcept;
    /// Frees sharedBuffer. Runs only on masters (the slot destroys them).
    virtual ~Modulator();

    Modulator& operator=(const Modulator&) = delete;

    // ---- operations, in table order ------------------------------------
    virtual void setSmoothing(float) { }
    /// Envelopes copy their stage settings into entry `index` of the display.
    virtual void storeDisplayState(ModulationDisplayState*, std::int32_t /*index*/) { }
    /// Stores the rate; clears voiceCount and auxCounter. Subclasses chain here.
    virtual void setSampleRate(float rate);
    virtual void assignSampleRate(float rate) { sampleRate = rate; }
    virtual void setIntensity(float intensity, bool flag) = 0;
    virtual void trigger() = 0;
    /// Note-off `frames` after the start of the voice's rendering in this block.
    virtual void release(std::int32_t frames) = 0;
    virtual bool isReleased() const { return false; }
    virtual void setReleased(bool) { }
    virtual void setRenderStep(std::int32_t step) = 0;
    virtual bool isFinished() const { return false; }
    /// For an envelope (family kFamilyEnvelope), equal to isFinished() between
    /// any two calls of this object; false for every other family.
    bool envelopeFinished() const noexcept { return finished; }
    virtual void setPhase(const ModulatorPosition* position) = 0;
    virtual ModulatorPosition* getPhase(ModulatorPosition* position) const = 0;
    virtual void advancePhase(std::int32_t) { }
    /// Copies parameters (never running state) from an object of the same class.
    virtual void copySettings(const Modulator* other);
    /// Copies the running state from an object of the same class.
    virtual void copyState(const Modulator* other) = 0;

    /// samples[i] *= gain.
    virtual void renderMultiply(float* samples, std::int32_t frameCount) = 0;
    /// The same gain on both channels.
    virtual void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) = 0;
    /// renderMultiply(samples, frameCount), then the products added into two
    /// outputs, left[i] + leftGain x samples[i] and right[i] + rightGain x
    /// samples[i] (each product and each sum rounded, left before right), in
    /// one pass while the values are still in registers. False, with nothing
    /// done, where the object has no such pass for the call: the caller then
    /// makes the multiply and the mix itself.
    virtual bool renderMultiplyMix(
        float* samples, float* left, float* right, float leftGain, float rightGain, std::int32_t frameCount)
    {
        (void)samples, (void)left, (void)right, (void)leftGain, (void)rightGain, (void)frameCount;
        return false;
    }
    /// One value per `step` frames; replace, or combine as 1 - (1 - c)(1 - m).
    virtual void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace)
        = 0;
    /// One value per `step` frames; replace, or add.
    virtual void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
        = 0;
    /// One exponential factor per frame; replace, or multiply.
    virtual void renderFullRate(float* samples, std::int32_t frameCount, bool replace) = 0;

    /// The voice's audio under the render. Only the follower reads it: for
    /// every other class this is a test of the family, not a call.
    void setInputBuffer(float* samples)
    {
        if (family == kFamilyFollower)
            takeInputBuffer(samples);
    }
    virtual void takeInputBuffer(float*) { }
    /// The level the render operations would apply now.
    virtual float currentValue() const = 0;
    /// The pitch ratio a voice applies in place of renderFullRate while the
    /// modulator is settled: 2^(level x intensity) by the ratio polynomial.
    /// The external source, the only class that settles, answers from its
    /// smoothed value and depth.
    virtual float settledPitchFactor() const;
    /// The value renderControlAdd would write while the modulator is settled
    /// (level x intensity); a voice adds it in place of rendering, as for pan.
    virtual float settledControlValue() const { return currentValue() * intensity; }
    virtual std::int32_t getFamily() const { return 0; }

    /// Size in bytes of the most derived object (what a voice copy takes).
    virtual std::size_t objectSize() const = 0;
    /// Builds a copy of this object (settings and running state, syncSource
    /// kept, no shared buffer) in `place`, aligned for the modulator classes
    /// and `size` bytes long. Null, and nothing written, when `size` is below
    /// objectSize() or place is null. Allocates nothing.
    virtual Modulator* cloneInto(void* place, std::size_t size) const noexcept = 0;

    // ---- block linking (audio thread) ------------------------------------
    // linkSync and markBlockStart run in every block for the copies whose
    // curve is linked to others (the routing plan's `framed` copies; a voice
    // without a plan frames them all): the unshared modes are answered
    // inline, the shared one out of line.
    void linkSync(std::int32_t startFrame)
    {
        if (syncMode == kSyncFree)
            linkState = kLinkNone;
        else if (syncMode == kSyncOwn)
            linkState = kLinkRecord;
        else
            linkShared(startFrame);
    }
    /// First thing in every render call: sets replayBuffer / recordBuffer.
    void beginBlock(std::int32_t frameCount)
    {
        replayBuffer = nullptr;
        recordBuffer = nullptr;
        if (frameCount > chunkLength)
            chunkLength = frameCount;
        if (frameCount > 0 && linkState != kLinkNone && linkState != kLinkDetached)
            linkBuffers(frameCount);
    }
    /// Last thing in every generating render call.
    void updateSyncSource()
    {
        if (syncMode == kSyncShared && linkState == kLinkShared)
            handOverState();
    }
    void markBlockStart()
    {
        if (family == kFamilyExternal)
            return;
        blockProgress = 0;
        chunkLength = 0;
        if (syncMode == kSyncFree) {
            // The master is shared by every voice of the group, which may
            // render on other threads: write its line only when it changes.
            if (syncSource->sharedState != kSharedIdle)
                syncSource->sharedState = kSharedIdle;
        } else if (syncMode == kSyncShared)
            markSharedBlockStart();
    }
    void restartSharedRecording();

    /// Main thread: allocates the 2048-byte shared record buffer when missing.
    /// False when it could not be allocated; such a master never shares a
    /// curve (its copies fall back to syncMode 1 or 0 behaviour).
    bool ensureBuffer();

    // ---- fields ---------------------------------------------------------
    // Every voice renders every copy every block, so the fields that the
    // framing (markBlockStart, linkSync) and the render calls read and write
    // lie together behind the vtable pointer (the first cache line of the
    // object), the ones they read less often next, and those of setup and
    // sharing last. A free copy's render call reads linkState, depth or
    // smoothing and chunkLength and writes the two buffer pointers: they end
    // within the first 48 bytes, so that a copy placed up to 16 bytes past a
    // line start still takes them from one line.
    std::uint8_t family = kFamilyNone;
    bool hasRateInput = false;
    bool hasShapeInput = false;
    bool hasIntensityInput = false;
    /// Envelopes: isFinished(), kept by every call that moves the stage, so
    /// that a voice can ask without a virtual call. Other classes leave it false.
    bool finished = false;
    Relaxed<bool> bypassed{false};
    bool settled = false;
    bool multiTarget = false;
    bool sharedDone = false;
    Relaxed<bool> inverted{false};
    /// A ModulatorLinkState.
    std::int8_t linkState = kLinkNone;
    /// A ModulatorSyncMode.
    std::int8_t syncMode = kSyncFree;
    Relaxed<float> depth{1.0f};
    /// Copy: frame count of the current chunk (largest render call seen).
    std::int32_t chunkLength = 0;
    Relaxed<float> smoothing{0.05f};
    float* replayBuffer = nullptr;
    float* recordBuffer = nullptr;
    Modulator* syncSource = this;
    Relaxed<float> intensity{0.0f};
    /// Copy: frames of this block rendered before the current chunk.
    std::int32_t blockProgress = 0;

    std::int32_t sharedState = kSharedIdle;
    float ln2 = 0.6931472f;
    float twoLn2 = 1.3862944f;
    /// Copy: scratch slot holding this chunk's recording (syncMode 1).
    std::int32_t scratchSlot = -1;
    std::int32_t type = 0;
    /// 1/2! .. 1/8!: coefficients of the truncated exponential series.
    float expSeries[7]
        = {0.5f, 0.16666667f, 0.041666668f, 0.008333334f, 0.0013888889f, 0.0001984127f, 0.000024801588f};
    float sampleRate = 44100.0f;

    /// Master: block frame of sharedBuffer[0] in the current recording.
    std::int32_t recordOffset = 0;
    /// Master: frames held by the current recording in sharedBuffer.
    std::int32_t recordCount = 0;
    SharedRecordBuffer sharedBuffer;
    Relaxed<std::int32_t> voiceCount{0};
    std::uint16_t freeRunning = 0;
    bool hasRelease = false;
    std::int32_t auxCounter = 0;
    /// Copy: block frame at which the current chunk starts.
    std::int32_t chunkFrame = 0;

protected:
    /// linkSync of syncMode 2 (and of an unknown mode).
    void linkShared(std::int32_t startFrame);
    /// beginBlock of a copy that records or replays.
    void linkBuffers(std::int32_t frameCount);
    /// updateSyncSource of a copy that renders the shared curve.
    void handOverState();
    /// markBlockStart of syncMode 2: the master records anew.
    void markSharedBlockStart()
    {
        syncSource->sharedState = kSharedRecordNext;
        syncSource->sharedDone = false;
    }

    /// For cloneInto: every field, the shared buffer left empty.
    Modulator(const Modulator&) noexcept = default;
    /// The common body of cloneInto for a concrete class T.
    template <class T> static Modulator* placeCopy(const T& self, void* place, std::size_t size) noexcept
    {
        if (!place || size < sizeof(T))
            return nullptr;
        return ::new (place) T(self);
    }
};

/// Adds the control inputs through which other modulators move intensity,
/// rate and pulse width (one value per 32 frames).
class InputModulator : public Modulator {
public:
    InputModulator() noexcept;

    float* intensityControl = nullptr;
    float* rateControl = nullptr;
    float* shapeControl = nullptr;
    std::int32_t controlCounter = 0;
    bool linearIntensityControl = false;
};

/// Adds a frequency.
class PeriodicModulator : public InputModulator {
public:
    PeriodicModulator() noexcept;

    /// Hz. Each class turns it into its own phase step.
    virtual void setFrequency(float hz) = 0;

    Relaxed<float> rateNormalised{0.0f};
    Relaxed<float> halfDepth{0.0f};
    Relaxed<float> offset{0.0f};
};

/// Common base of the waveform LFOs: fade-in, render step, intensity rule.
class Lfo : public PeriodicModulator {
public:
    /// Level of the fade at the trigger (the output scale is level - kFadeStart).
    static constexpr float kFadeStart = 0.3f;
    /// Level the fade reaches at its end: 1.3 x 3.3333333 (a float product),
    /// one full scale above kFadeStart.
    static constexpr float kFadeEnd = 1.3f * 3.3333333f;
    /// Frames between two updates of the intensity and rate inputs.
    static constexpr std::int32_t kControlInterval = 32;

    Lfo() noexcept;

    void setSmoothing(float coefficient) override { smoothing = coefficient; }
    void setIntensity(float intensity, bool flag) override;
    void trigger() override;
    void release(std::int32_t) override { }
    void setReleased(bool) override { }
    void setRenderStep(std::int32_t step) override;
    void advancePhase(std::int32_t samples) override;
    /// advancePhase for a running frame count of any size: whole cycles are
    /// dropped first, so a count past 2^31 frames moves the phase by its
    /// remainder instead of wrapping negative.
    void advancePhaseFrames(std::int64_t frames);
    std::int32_t getFamily() const override { return kFamilyLfo; }

    /// Fade-in time in milliseconds (negative or undefined counts as 0).
    virtual void setFadeTime(float milliseconds);
    virtual void setPulseWidth(float) { }

    /// Phase units per frame (2^31 units a cycle) for `hz` at this LFO's render
    /// step and sample rate, kept inside 2 .. 2^31 - 1: the LFOs that divide by
    /// their increment use this in setFrequency, so that a rate of 0, a
    /// negative or undefined one, or one at or above the sample rate cannot
    /// make them divide by zero.
    std::uint32_t phaseIncrement(float hz) const noexcept;
    /// An increment taken over from another object (copySettings), kept inside
    /// 2 .. 2^31 - 1 the same way.
    static std::uint32_t limitIncrement(std::uint32_t increment) noexcept;

    /// The settings copy every LFO starts with: bypass, rate position and
    /// intensity, and depth unless an intensity input drives this object.
    void copyLfoSettings(const Lfo& other) noexcept;

    /// A cycle position in [0, 1): anything else is wrapped into it, an
    /// undefined one becomes 0, so that phase conversions stay defined.
    static double wrapCyclePosition(double q) noexcept;

    /// 1 - (y * depth + halfDepth) * (fadeLevel - kFadeStart) in extended
    /// precision: the current level of every LFO with smoothed waveform y.
    float levelFor(float smoothedWave) const noexcept;

    /// Fade level: rises from kFadeStart; the output scales by level - kFadeStart.
    float fadeLevel = kFadeStart;
    Relaxed<float> fadeFactor{0.0f};
    Relaxed<float> fadeHoldFactor{1.0f}; ///< paired with fadeFactor by bit 31 of fadeCounter
    std::uint32_t fadeCounter = 0;
    Relaxed<std::uint32_t> fadeIncrement{0};
    Relaxed<std::uint32_t> fadeHoldIncrement{0}; ///< paired with fadeIncrement
    Relaxed<float> renderStep{1.0f};
    Relaxed<float> stepFrequency{0.0f};
    Relaxed<float> pulseWidth{0.0f};
};

// ---- scratch slots of syncMode 1 ------------------------------------------
//
// Each audio thread owns a few record slots of one chunk each. A copy that
// records takes the slot it used last (or the next one round robin) and marks
// it as its own; a replay checks that the slot still holds its recording, so a
// modulator rendered in between (an input of this one, say) can never hand its
// values to another. Static thread storage: nothing is allocated while rendering.
namespace modulation_scratch {
constexpr int kSlots = 8;
/// A slot for `owner` to record `frames` values into.
float* acquire(const Modulator* owner, std::int32_t frames, std::int32_t& slot) noexcept;
/// The recording of `owner` in `slot` when it still holds at least `frames` values, else null.
float* find(const Modulator* owner, std::int32_t slot, std::int32_t frames) noexcept;
} // namespace modulation_scratch

} // namespace zorvik
