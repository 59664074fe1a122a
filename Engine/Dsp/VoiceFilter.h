// The voice filter interface.
//
// A group's filter is a prototype object built in place in the group's
// filter slot (FilterSelection.h) and configured on the main thread inside
// the engine's suspend bracket; it is never processed. At voice start a voice
// takes a byte copy of the prototype into storage it owns and resets it; from
// then on the copy carries the voice's history, smoothed cutoff and live
// coefficients. Edits reach playing voices through copyFrom (run on the audio
// thread before the voice's next block), modulation through two control
// buffers of one value per 32 samples that the render path attaches before
// every process call.
//
// Filters therefore own no memory, hold no pointers except the two control
// buffers (set before every use), and must stay valid after a plain byte copy.
// Every field has a zero initialiser, so an object is fully defined whether it
// is built in zero-filled slot memory or embedded in another module.
//
// Stereo: one object serves both channels of a voice. The render path calls
//     getState(&saved); process(left, n);
//     setState(&saved); swapHistory(); process(right, n); swapHistory();
// so both channels follow the same coefficient trajectory with their own
// histories.
//
// Sample rate: every object carries its own rate and frequency scale, set by
// its own setSampleRate/updateRate and taken over by the byte copy and by
// copyFrom. A rate given to one filter (an effect's embedded filter, the
// analysis of a sample at the sample's rate) never changes another filter's
// designs.
#pragma once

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

    float sampleRate() const noexcept { return rate; }
    float frequencyScale() const noexcept { return scale; }

    std::int32_t moduleClass = 0;
    bool hasBands = false;
    bool bypass = false;
    std::int32_t executionOrder = 0;

protected:
    /// Stores the rate and its frequency scale (the base rate operation).
    void storeRate(float newRate) noexcept;

    float rate = 0.0f;
    float scale = 0.0f;
};

/// The fields and the per-block update rule of the cutoff filters.
///
/// process() chooses one of five modes at entry:
///  1. no control buffer, |target - cutoff| <= 0.00001: settled; the live
///     coefficients filter every sample and sampleCounter stays;
///  2. no control buffer, farther: glide; at every sample where
///     sampleCounter % 32 == 0 the cutoff moves 0.9 % of the way and the
///     design runs;
///  3.-5. cutoffMod and/or resonanceMod set: cutoff snaps to targetCutoff at
///     entry; at each update point the next control value is added and the
///     design runs on the sums.
/// Control values are normalised like cutoff and resonance; the designs clamp.
///
/// Runaway guard: a section is stable for every fixed setting, but switching
/// its coefficients abruptly while it rings (a square-wave or random control
/// signal over a wide range, every 32 samples) can pump energy into the
/// history faster than it decays, until the values overflow to infinity and
/// the voice carries NaNs into everything after it. A block whose output
/// leaves +-kRunawayLevel (60 dB above full scale, far beyond any response
/// peak) or is not finite is replaced by silence and the channel's history
/// is cleared, so the filter starts again from rest. No finite input below
/// that level in a fixed setting ever trips it.
class CutoffFilter : public VoiceFilter {
public:
    void copyFrom(const VoiceFilter* source) noexcept override;

    std::uint32_t sampleCounter = 0;
    const float* cutoffMod = nullptr;
    const float* resonanceMod = nullptr;
    float modulatedCutoff = 0.0f;
    float modulatedResonance = 0.0f;
    float cutoff = 0.0f;
    float resonance = 0.0f;
    float targetCutoff = 0.0f;

protected:
    /// Whether copyFrom takes over the source's resonance.
    virtual bool copiesResonance() const noexcept { return true; }
    /// Copies the live coefficients (and gains) of a source of the same class.
    virtual void copyLiveCoefficients(const CutoffFilter& source) noexcept = 0;

    /// Clears the history of the channel being processed (history A).
    virtual void clearCurrentHistory() noexcept = 0;
    /// The guard above, after a block has been filtered.
    void guardBlock(float* samples, int count) noexcept;

    void putCommonState(FilterState* out) const noexcept;
    void takeCommonState(const FilterState* in) noexcept;

    /// Runs the five modes. design(c, r) recomputes the live coefficients;
    /// filter(p, n) filters n samples with the present coefficients.
    template <class Design, class Filter>
    void runModes(float* samples, int count, Design&& design, Filter&& filter) noexcept;
};

/// Output level beyond which a filter counts as running away.
constexpr float kRunawayLevel = 1000.0f;

/// Word access for FilterState.
void putStateFloat(FilterState* s, int index, float v) noexcept;
float stateFloat(const FilterState* s, int index) noexcept;

template <class Design, class Filter>
void CutoffFilter::runModes(float* samples, int count, Design&& design, Filter&& filter) noexcept
{
    if (!cutoffMod && !resonanceMod) {
        float distance = targetCutoff - cutoff;
        if (!(static_cast<double>(distance < 0 ? -distance : distance) > 0.00001)) {
            if (count > 0) {
                filter(samples, count);
                guardBlock(samples, count);
            }
            return;
        }
        int i = 0;
        while (i < count) {
            std::uint32_t phase = sampleCounter & 31u;
            if (phase == 0) {
                cutoff = cutoff + (targetCutoff - cutoff) * 0.008999999612569809f;
                design(cutoff, resonance);
            }
            int run = static_cast<int>(32u - phase);
            if (run > count - i)
                run = count - i;
            filter(samples + i, run);
            guardBlock(samples + i, run);
            sampleCounter += static_cast<std::uint32_t>(run);
            i += run;
        }
        return;
    }
    cutoff = targetCutoff;
    int j = 0;
    int i = 0;
    while (i < count) {
        std::uint32_t phase = sampleCounter & 31u;
        if (phase == 0) {
            float c = cutoff;
            float r = resonance;
            if (cutoffMod) {
                modulatedCutoff = cutoff + cutoffMod[j];
                c = modulatedCutoff;
            }
            if (resonanceMod) {
                modulatedResonance = resonance + resonanceMod[j];
                r = modulatedResonance;
            }
            ++j;
            design(c, r);
        }
        int run = static_cast<int>(32u - phase);
        if (run > count - i)
            run = count - i;
        filter(samples + i, run);
        guardBlock(samples + i, run);
        sampleCounter += static_cast<std::uint32_t>(run);
        i += run;
    }
}

} // namespace zorvik
