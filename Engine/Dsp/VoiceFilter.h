// The voice filter interface.
//
// A group's filter is a prototype object built in place in the group's
// filter slot (FilterSelection.h) and configured on the main thread inside
// the engine's suspend bracket; it is never processed. At voice start a voice
// builds a copy of the prototype with cloneInto into storage it owns (at
// least kMaxFilterObjectSize bytes, CharacterFilters.h) and resets it; from
// then on the copy carries the voice's history, smoothed cutoff and live
// coefficients. Edits reach playing voices through copyFrom (run on the audio
// thread before the voice's next block), modulation through two control
// buffers of one value per 32 samples that the render path attaches before
// every process call.
//
// Filters therefore own no memory and hold no pointers except the two control
// buffers (set before every use); copies are made with cloneInto, never with
// a byte copy of a filter on its own. An effect that embeds filters (the
// distortion's one-pole damping and two-pole DC filters) may be copied whole
// as bytes where those filter classes keep the implicit copy constructor,
// which copies the same bytes.
// Every field has a zero initialiser, so an object is fully defined whether it
// is built in zero-filled slot memory or embedded in another module.
//
// Stereo: one object serves both channels of a voice. The render path calls
//     getState(&saved); process(left, n);
//     setState(&saved); swapHistory(); process(right, n); swapHistory();
// so both channels follow the same coefficient trajectory with their own
// histories. processStereo(left, right, n) gives the same two outputs and
// designs each update once for both channels.
//
// Sample rate: every object carries its own rate and frequency scale, set by
// its own setSampleRate/updateRate and taken over by cloneInto and by
// copyFrom. A rate given to one filter (an effect's embedded filter, the
// analysis of a sample at the sample's rate) never changes another filter's
// designs.
#pragma once

#include "Engine/Dsp/FilterKernels.h"
#include "gp/Relaxed.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zorvik {

/// The record through which the render path replays a filter's parameter
/// state for the second channel. Word 0 cutoff, 1 targetCutoff,
/// 2 sampleCounter, 3 reserved for the sample-and-hold filter (no other class
/// touches it), then the class's live coefficients and gains. Opaque to the
/// caller.
struct FilterState {
    static constexpr int kWords = 45;
    std::uint32_t word[kWords] = {};
};

/// Module class numbers of the filters.
enum FilterClass : int {
    kFilterClassNone = 0,
    kLp1Pole = 14,
    kHp1Pole = 15,
    kHp2Pole = 16,
    kLp2Pole = 17,
    kBp2Pole = 18,
    kBp4Pole = 19,
    kBr4Pole = 20,
    kLp4Pole = 21,
    kHp4Pole = 22,
    kPhaserFilter = 23,
    kVowelA = 24,
    kVowelB = 25,
    kSampleAndHold = 26,
    kVersatile = 27,
    kLp6Pole = 28,
    kEq1Band = 29,
    kEq2Band = 30,
    kEq3Band = 31,
};

struct FilterParameters;

class VoiceFilter {
public:
    VoiceFilter() noexcept = default;
    virtual ~VoiceFilter() = default;

    /// Linear magnitude of the present response (live coefficients) at count
    /// points spaced evenly in octaves over the ten octaves below the Nyquist
    /// frequency, read as 21.5 Hz .. 22.05 kHz at 44.1 kHz.
    virtual void responseCurve(float* out, int count) const noexcept;
    /// Exchanges the histories of the two channels.
    virtual void swapHistory() noexcept = 0;
    virtual void getState(FilterState* out) const noexcept = 0;
    virtual void setState(const FilterState* in) noexcept = 0;
    /// Filters count samples in place (count may be 0).
    virtual void process(float* samples, int count) noexcept;
    /// Filters both channels of a stereo voice in place: exactly the stereo
    /// sequence above, with each coefficient update designed once for both.
    virtual void processStereo(float* left, float* right, int count) noexcept;
    /// Sets this object's rate, resets it and reloads its prototypes.
    virtual void setSampleRate(float rate) noexcept;
    /// Sets this object's rate only; live coefficients stay until the next design.
    virtual void updateRate(float rate) noexcept;
    /// Clears both histories and snaps the cutoff to its target.
    virtual void reset() noexcept = 0;
    /// Takes over the settings of the group's prototype of the same class.
    virtual void copyFrom(const VoiceFilter* source) noexcept;
    /// Sets cutoff, target and resonance and designs at once (no glide).
    virtual void setCutoffResonance(float cutoff, float resonance) noexcept = 0;
    /// Band setter of the equalisers; nothing in every other class.
    virtual void setBand(int band, float frequency, float bandWidth, float gain) noexcept;
    /// Hold factor of the sample-and-hold filter; nothing in every other class.
    virtual void setHoldFactor(float factor) noexcept;
    /// Stage settings of the versatile filter; nothing in every other class.
    virtual void applyStageParameters(const FilterParameters& params) noexcept;

    /// Size in bytes of the most derived object (what a voice copy takes).
    virtual std::size_t objectSize() const noexcept = 0;
    /// Builds a copy of this object (settings, live coefficients, histories)
    /// in `place`, which must be aligned like the filter classes (alignof of
    /// VoiceFilter) and hold `size` bytes. Null, and nothing written, when
    /// `size` is below objectSize() or place is null. Allocates nothing; the
    /// copy owns nothing, so it may be overwritten or destroyed at will.
    virtual VoiceFilter* cloneInto(void* place, std::size_t size) const noexcept = 0;

    float sampleRate() const noexcept { return rate; }
    float frequencyScale() const noexcept { return scale; }

    std::int32_t moduleClass = 0;
    bool hasBands = false;
    // Set on a group's prototype by value-only edits while voices copy it.
    Relaxed<bool> bypass{false};
    Relaxed<std::int32_t> executionOrder{0};

protected:
    /// Stores the rate and its frequency scale (the base rate operation).
    void storeRate(float newRate) noexcept;

    float rate = 0.0f;
    float scale = 0.0f;
};

/// The fields and the per-block update rule of the cutoff filters.
///
/// process() chooses one of five modes at entry:
///  1. no control buffer, |target - cutoff| <= kSettledDistance: settled; the
///     live coefficients filter every sample and sampleCounter stays;
///  2. no control buffer, farther: glide; at every sample where
///     sampleCounter % kUpdateInterval == 0 the cutoff moves kGlideFraction
///     of the way and the design runs;
///  3.-5. cutoffMod and/or resonanceMod set: cutoff snaps to targetCutoff at
///     entry; at each update point the next control value is added and the
///     design runs on the sums.
/// Control values are normalised like cutoff and resonance; the designs clamp.
/// The loop itself is CutoffFilterOf::process (CutoffFilters.h).
///
/// Runaway guard: a section is stable for every fixed setting, but switching
/// its coefficients abruptly while it rings (a square-wave or random control
/// signal over a wide range, every 32 samples) can pump energy into the
/// history faster than it decays, until the values overflow to infinity and
/// the voice carries NaNs into everything after it. A run whose output
/// leaves +-kRunawayLevel (60 dB above full scale, far beyond any response
/// peak) or is not finite is replaced by silence and the channel's history
/// is cleared, so the filter starts again from rest. The filter loops watch
/// the level while they run (FilterKernels.h); no second pass reads the
/// block. No finite input below that level in a fixed setting ever trips it.
class CutoffFilter : public VoiceFilter {
public:
    /// Samples between two designs while the cutoff glides or is modulated
    /// (and the spacing of the control buffers' values).
    static constexpr std::uint32_t kUpdateInterval = 32;
    /// Share of the remaining distance a glide covers per update: 0.9 %, as
    /// a float (the stored value is 0.008999999612569809).
    static constexpr float kGlideFraction = 0.009f;
    /// Distance between cutoff and target below which the cutoff counts as
    /// settled.
    static constexpr double kSettledDistance = 0.00001;
    /// Distance from the prototype's cutoff below which copyFrom takes over
    /// the live coefficients instead of starting a glide.
    static constexpr double kCopyCoefficientsDistance = 0.001;

    void copyFrom(const VoiceFilter* source) noexcept override;

    std::uint32_t sampleCounter = 0;
    const float* cutoffMod = nullptr;
    const float* resonanceMod = nullptr;
    float modulatedCutoff = 0.0f;
    float modulatedResonance = 0.0f;
    // Set on a group's prototype by value-only edits while voices copy it;
    // read at the update points only, never per sample.
    Relaxed<float> cutoff{0.0f};
    Relaxed<float> resonance{0.0f};
    Relaxed<float> targetCutoff{0.0f};

protected:
    /// Whether copyFrom takes over the source's resonance.
    virtual bool copiesResonance() const noexcept { return true; }
    /// Copies the live coefficients (and gains) of a source of the same class.
    virtual void copyLiveCoefficients(const CutoffFilter& source) noexcept = 0;

    /// Clears the history of the channel being processed (history A).
    virtual void clearCurrentHistory() noexcept = 0;
    /// The guard above, for a run whose loop reported a runaway.
    void silenceRunaway(float* samples, int count) noexcept;

    void putCommonState(FilterState* out) const noexcept;
    void takeCommonState(const FilterState* in) noexcept;
};

/// Copies count words of a coefficient block with relaxed atomic loads or
/// stores on the shared side. A group's prototype is redesigned in place on
/// the main thread (a knob turned while notes play) while the audio thread
/// copies it into voices; the block stays a plain float array for the
/// filter loops, and these two are the only accesses to a prototype's block
/// that may meet across threads.
inline void loadCoefficientsRelaxed(const float* shared, float* to, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        to[i] = loadRelaxed(shared[i]);
}
inline void storeCoefficientsRelaxed(const float* from, float* shared, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        storeRelaxed(shared[i], from[i]);
}

/// Word access for FilterState.
void putStateFloat(FilterState* s, int index, float v) noexcept;
float stateFloat(const FilterState* s, int index) noexcept;

} // namespace zorvik
