// The voice filters beyond the plain cutoff family.
//
//   class  setting  filter               structure
//   23     11       PhaserFilter         four first-order all-passes with feedback, half dry + half chain
//   24     12       VowelAFilter         resonant low-pass at formant 1 beside a high-pass at formant 2
//   25     13       VowelBFilter         the same with the other formant lines
//   26     14       SampleAndHoldFilter  low-pass section, sample-and-hold, low-pass section
//   27     15       VersatileFilter      three morphing state-variable stages in series
//   29-31  16-18    Eq1/2/3BandFilter    one to three peaking biquads in series
//
// The phaser and vowel filters follow the update rule of every cutoff filter
// (CutoffFilter, VoiceFilter.h): glide toward the target or modulation every
// 32 samples. The sample-and-hold filter designs only when its settings are
// set or copied (it does not glide). The versatile filter takes every change
// at once and has three modulation inputs of its own; the equalisers glide
// their band positions every 64 samples and take nine control buffers.
//
// Loops with a vectorised path: the vowel filters and the equaliser bands run
// the sections of the kernel table (FilterKernels.h); the phaser and the
// versatile filter run both channels of a stereo voice in one packed pass on
// processors with SSE2 (characterFilterPath), the portable loop otherwise.
#pragma once

#include "Engine/Dsp/CutoffFilters.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>

namespace zorvik {

/// Which loops the phaser and versatile filters use for both channels of a
/// stereo voice (chosen once from gp/CpuDispatch.h; tests switch it).
enum class CharacterFilterPath { Portable, Vectorised };
CharacterFilterPath characterFilterPath() noexcept;
/// Configuration and tests only: never while audio runs.
void setCharacterFilterPath(CharacterFilterPath path) noexcept;

// ---------------------------------------------------------------------------
// Phaser

/// Four first-order all-passes (a - z^-1) / (1 - a z^-1) sharing one
/// coefficient, the last one's previous output fed back to the input; the
/// output is half the dry signal plus half the chain. Two notches that the
/// cutoff moves and the resonance (feedback) deepens. coefficients: a, fb.
/// history per channel: inputs of stages 1..4, outputs of stages 1..4.
class PhaserFilter final : public CutoffFilterOf<PhaserFilter, CutoffFilterStore<8, 2, 1, false>> {
public:
    /// Share of the resonance that becomes feedback.
    static constexpr float kFeedbackScale = 0.85f;

    void responseCurve(float* out, int count) const noexcept override;
    /// Sets the rate, resets and restarts the update grid.
    void setSampleRate(float rate) noexcept override;
    /// Clears both histories and snaps the cutoff; the update grid
    /// (sampleCounter) runs on.
    void reset() noexcept override;
    void design(float c, float r) noexcept;
    bool filterBlock(float* samples, int count) noexcept;
    int filterStereo(float* left, float* right, int count) noexcept;

    float allpass() const noexcept { return coefficients[0]; }
    float feedback() const noexcept { return coefficients[1]; }
};

// ---------------------------------------------------------------------------
// Vowel filters

/// The six constants of a vowel class: the two formant lines (half-angle
/// per unit of the cutoff angle and at 0) and the resonance slopes.
struct VowelProfile {
    double firstSlope, firstOffset;
    double secondSlope, secondOffset;
    double resonanceSlopeA, resonanceSlopeB;
};

/// The design of a vowel profile into ten section coefficients (A then B);
/// frequencyScale and prototype as the four-pole stage holds them.
void designVowelSections(const VowelProfile& profile, float c, float r, float frequencyScale,
    const float* prototype, float* coefficients) noexcept;

/// A four-pole stage whose section A is a resonant low-pass at the first
/// formant and whose section B is a resonant high-pass at the second, both on
/// the input, outputs added.
template <class Derived> class VowelFilterOf : public CutoffFilterOf<Derived, FourPoleFilter> {
public:
    void responseCurve(float* out, int count) const noexcept override
    {
        this->parallelResponseCurve(out, count);
    }
    void design(float c, float r) noexcept
    {
        designVowelSections(Derived::kProfile, c, r, this->scale, this->prototype, this->coefficients);
    }
    bool filterBlock(float* samples, int count) noexcept
    {
        return filterKernels().parallelPair(samples, count, this->coefficients, this->historyA);
    }
    int filterStereo(float* left, float* right, int count) noexcept
    {
        return filterKernels().parallelPairStereo(
            left, right, count, this->coefficients, this->historyA, this->historyB);
    }
};

class VowelAFilter final : public VowelFilterOf<VowelAFilter> {
public:
    static constexpr VowelProfile kProfile = {-0.01133, 0.03562, 0.068, 0.07124, 0.18, 0.5};
};

class VowelBFilter final : public VowelFilterOf<VowelBFilter> {
public:
    static constexpr VowelProfile kProfile = {0.0101, 0.01837, 0.083, 0.052, 0.22, 0.4};
};

// ---------------------------------------------------------------------------
// Sample and hold

/// A resonant four-pole low-pass whose two sections are separated by a
/// sample-and-hold: section A's output is taken once every hold period and
/// held, so section B smooths a stair-step signal. The hold period is about
/// holdFactor cycles of the corner frequency.
///
/// Unlike the rest of the cutoff family this class designs only when its
/// settings are set: it does not glide and reads no control buffer, so
/// copyFrom always takes the prototype's live coefficients.
class SampleAndHoldFilter final : public FourPoleFilter {
public:
    /// Hold factor of a record that does not give one.
    static constexpr float kDefaultHoldFactor = 1.0f;

    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void process(float* samples, int count) noexcept override;
    void reset() noexcept override;
    void copyFrom(const VoiceFilter* source) noexcept override;
    void setCutoffResonance(float c, float r) noexcept override;
    /// Cycles of the corner frequency per hold period; a value that is not a
    /// number or negative counts as 0 (hold every sample).
    void setHoldFactor(float factor) noexcept override;

    std::size_t objectSize() const noexcept override { return sizeof(SampleAndHoldFilter); }
    VoiceFilter* cloneInto(void* place, std::size_t size) const noexcept override
    {
        if (!place || size < sizeof(SampleAndHoldFilter))
            return nullptr;
        return ::new (place) SampleAndHoldFilter(*this);
    }

    /// Hold period in samples for a hold factor and a half-angle theta
    /// (radians): pi factor / theta truncated, at least 1, at most 2^32 - 1;
    /// 1 when the quotient is not a number.
    static std::uint32_t holdPeriodFor(double factor, double theta) noexcept;

    float heldA = 0.0f, lastA = 0.0f; ///< first channel
    float heldB = 0.0f, lastB = 0.0f; ///< second channel
    std::uint32_t holdCounter = 0;
    // Set on a group's prototype by value-only edits while voices copy it.
    Relaxed<std::uint32_t> holdPeriod{1};
    Relaxed<float> holdFactor{kDefaultHoldFactor};

private:
    void design(float c, float r) noexcept;
};

// ---------------------------------------------------------------------------
// Versatile filter

/// Three resonant state-variable stages A, B, C in series, each morphing from
/// low-pass (type 0) through band-pass (0.5) to high-pass (1) and faded
/// between dry and filtered by its wet amount. B sits shift B semitones above
/// A, C shift C above B. A loudness compensation from the stages' peaks times
/// the output gain scales the result, smoothed per channel.
///
/// Nothing glides: every setting takes effect at once. Besides cutoffMod and
/// resonanceMod the class reads shiftMod, typeMod and bypassMod, one value
/// per 32 samples each.
class VersatileFilter final : public CutoffFilter {
public:
    enum Stage : int { kStageA = 0, kStageB = 1, kStageC = 2 };
    /// Semitones of a shift setting of 1.
    static constexpr float kShiftRange = 80.0f;

    VersatileFilter() noexcept = default;
    /// A voice copies its group's prototype while the main thread may be
    /// redesigning it: the stage settings are read as takeDesign writes them,
    /// word by word with relaxed atomics.
    VersatileFilter(const VersatileFilter& other) noexcept;
    VersatileFilter& operator=(const VersatileFilter&) noexcept = default;

    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void process(float* samples, int count) noexcept override;
    void processStereo(float* left, float* right, int count) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;
    void copyFrom(const VoiceFilter* source) noexcept override;
    void setCutoffResonance(float c, float r) noexcept override;
    void applyStageParameters(const FilterParameters& params) noexcept override;

    std::size_t objectSize() const noexcept override { return sizeof(VersatileFilter); }
    VoiceFilter* cloneInto(void* place, std::size_t size) const noexcept override
    {
        if (!place || size < sizeof(VersatileFilter))
            return nullptr;
        return ::new (place) VersatileFilter(*this);
    }

    void setCutoff(float c, bool store) noexcept;
    void setStageResonance(int stage, float r, bool update) noexcept;
    void setStageMix(int stage, float amount, bool update) noexcept;
    void setStageType(int stage, float type, bool store) noexcept;
    /// Shift B and shift C in semitones (0..80 as set; modulation may pass
    /// 80); recomputes fB, fC and the compensation.
    void setShifts(float semitonesB, float semitonesC) noexcept;
    /// Evaluates and stores the loudness compensation.
    void updateCompensation() noexcept;

    /// Loudness compensation of three stages: 3 / (pA + pB + pC + the pair
    /// terms), each pair's frequency-ratio denominator at least 1, so that
    /// stages out of their usual order (a resonance-dependent limit can put
    /// fB or fC below fA) never invert or blow up the level.
    static double compensationFor(const float* peaks, const float* f) noexcept;

    // Per channel: band A, low A, band B, low B, band C, low C, smoothed gain.
    float stateA[7] = {};
    float stateB[7] = {};
    float f[3] = {}; ///< per-sample frequency coefficients
    float q[3] = {}; ///< dampings
    float weights[3][3] = {}; ///< low, band, high per stage
    float wet[3] = {};
    float baseWet[3] = {};
    float compensation = 1.0f;
    float outputGain = 1.0f;
    float cutoffNote = 20.0f;
    float shiftB = 0.0f, shiftC = 0.0f;
    float stageResonance[3] = {};
    float baseResonance[3] = {};
    float limit[3] = {};
    float peak[3] = {1.0f, 1.0f, 1.0f};
    float baseType[3] = {};
    float angularScale = 0.0f;
    float gainSmoothing = 0.0f;
    const float* shiftMod = nullptr;
    const float* typeMod = nullptr;
    const float* bypassMod = nullptr;

protected:
    void copyLiveCoefficients(const CutoffFilter&) noexcept override { }
    void clearCurrentHistory() noexcept override;

private:
    /// Copies the stage settings (frequencies through base types) of `from`
    /// into `to` with `move`, a relaxed load or store of a run of words.
    template <class Move>
    static void moveSettings(const VersatileFilter& from, VersatileFilter& to, Move move) noexcept;
    /// Puts in place the stage settings of a design made on a copy of this
    /// object (see setCutoffResonance and applyStageParameters).
    void takeDesign(const VersatileFilter& fresh) noexcept;
    /// applyStageParameters on an object no other thread reads.
    void designStages(const FilterParameters& params) noexcept;
    /// Recomputes f of every stage from its base note (shifts sB, sC).
    void updateFrequencies(float sB, float sC) noexcept;
    void controlUpdate(int j) noexcept;
    template <class Run> void processWith(int count, Run&& run) noexcept;
    /// The three stages over one channel's run; true when it ran away.
    bool runChannel(float* samples, int count, float* state) noexcept;
};

// ---------------------------------------------------------------------------
// Equalisers

/// One peaking band: a biquad with a centre given as a position 0..1 on a
/// logarithm-like scale between 20 Hz and 20 kHz, a band width in octaves
/// and a linear gain A (A^2 at the centre, 1 far from it).
///
/// A group's prototype has its bands set by value edits on the main thread
/// while voices copy it: the settings are relaxed fields, the coefficients a
/// plain array for the section loops that setBand stores and the copies read
/// with relaxed atomics.
struct EqBand {
    static constexpr int kCoefficientWords = 5;

    EqBand() noexcept = default;
    EqBand(const EqBand& other) noexcept
        : bandFreqMod(other.bandFreqMod)
        , bandWidthMod(other.bandWidthMod)
        , bandGainMod(other.bandGainMod)
        , position(other.position)
        , bandWidth(other.bandWidth)
        , gain(other.gain)
        , shownPosition(other.shownPosition)
        , shownBandWidth(other.shownBandWidth)
        , shownGain(other.shownGain)
        , targetPosition(other.targetPosition)
    {
        std::copy(std::begin(other.historyA), std::end(other.historyA), historyA);
        loadCoefficientsRelaxed(other.coefficients, coefficients, kCoefficientWords);
        std::copy(std::begin(other.historyB), std::end(other.historyB), historyB);
    }
    EqBand& operator=(const EqBand&) noexcept = default;

    float historyA[4] = {}; ///< x1, x2, y1, y2
    float coefficients[kCoefficientWords] = {}; ///< b1, b2, c1, c2, b0 (feedback added)
    float historyB[4] = {};
    const float* bandFreqMod = nullptr;
    const float* bandWidthMod = nullptr;
    const float* bandGainMod = nullptr;
    Relaxed<float> position{0.0f};
    Relaxed<float> bandWidth{0.5f};
    Relaxed<float> gain{1.0f};
    Relaxed<float> shownPosition{0.0f}, shownBandWidth{0.5f}, shownGain{1.0f};
    Relaxed<float> targetPosition{0.0f};

    bool modulated() const noexcept { return bandFreqMod || bandWidthMod || bandGainMod; }
};

/// One to three peaking bands in series; the classes differ by band count.
class EqFilter : public VoiceFilter {
public:
    static constexpr int kMaxBands = 3;
    /// Samples between two band designs while a band glides or is modulated.
    static constexpr std::uint32_t kUpdateInterval = 64;
    /// Limits of a band width (octaves) and a gain given to setBand.
    static constexpr float kMinBandWidth = 0.01f, kMaxBandWidth = 10.0f;
    static constexpr float kMinGain = 0.001f, kMaxGain = 1000.0f;
    /// Settings of a band whose setting is not a number.
    static constexpr float kDefaultFrequency[kMaxBands] = {250.0f, 1450.0f, 7500.0f};
    static constexpr float kDefaultBandWidth = 0.5f;
    static constexpr float kDefaultGain = 1.0f;

    explicit EqFilter(int usedBands) noexcept
        : bandCount(usedBands)
    {
        hasBands = true;
    }

    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void process(float* samples, int count) noexcept override;
    void processStereo(float* left, float* right, int count) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void updateRate(float rate) noexcept override;
    void reset() noexcept override;
    void copyFrom(const VoiceFilter* source) noexcept override;
    void setCutoffResonance(float, float) noexcept override { }
    /// Sets band (0..bandCount-1; others are ignored) to a frequency in
    /// hertz, a band width in octaves and a linear gain and designs it. A
    /// value that is not a number takes the band's default; the band width
    /// is limited to kMinBandWidth..kMaxBandWidth and the gain to
    /// kMinGain..kMaxGain, so the poles stay inside the unit circle.
    void setBand(int band, float frequency, float bandWidth, float gain) noexcept override;

    /// Position 0..1 of a frequency in hertz at this object's rate.
    double positionOf(double hertz) const noexcept;
    /// The centre frequency in hertz the design of a position gives.
    double centreOf(double position) const noexcept;

    std::uint32_t sampleCounter = 0;
    float lowest = 0.0f, highest = 0.0f, range = 0.0f;
    EqBand bands[kMaxBands];
    std::int32_t bandCount = 1;

private:
    void storeLimits() noexcept;
    void designBand(EqBand& b, double position, double bandWidth, double gain) const noexcept;
    /// One update point for every used band; offset is the sample's place
    /// in the call (which control value it reads).
    void update(bool modulated, int offset) noexcept;
    void runBands(float* left, float* right, int count) noexcept;
};

template <class Derived, int Bands> class EqFilterOf : public EqFilter {
public:
    EqFilterOf() noexcept
        : EqFilter(Bands)
    {
    }
    std::size_t objectSize() const noexcept override { return sizeof(Derived); }
    VoiceFilter* cloneInto(void* place, std::size_t size) const noexcept override
    {
        if (!place || size < sizeof(Derived))
            return nullptr;
        return ::new (place) Derived(static_cast<const Derived&>(*this));
    }
};

class Eq1BandFilter final : public EqFilterOf<Eq1BandFilter, 1> { };
class Eq2BandFilter final : public EqFilterOf<Eq2BandFilter, 2> { };
class Eq3BandFilter final : public EqFilterOf<Eq3BandFilter, 3> { };

// ---------------------------------------------------------------------------
// Sizes for the engine core: a voice's filter place must hold any filter.

/// Largest object of any filter class.
inline constexpr std::size_t kMaxFilterObjectSize = std::max({sizeof(Lp1PoleFilter), sizeof(Hp1PoleFilter),
    sizeof(Lp2PoleFilter), sizeof(Hp2PoleFilter), sizeof(Bp2PoleFilter), sizeof(Lp4PoleFilter),
    sizeof(Hp4PoleFilter), sizeof(Bp4PoleFilter), sizeof(Br4PoleFilter), sizeof(Lp6PoleFilter),
    sizeof(PhaserFilter), sizeof(VowelAFilter), sizeof(VowelBFilter), sizeof(SampleAndHoldFilter),
    sizeof(VersatileFilter), sizeof(Eq1BandFilter), sizeof(Eq2BandFilter), sizeof(Eq3BandFilter)});
/// Strictest alignment of any filter class.
inline constexpr std::size_t kFilterObjectAlignment
    = std::max({alignof(Lp1PoleFilter), alignof(Hp1PoleFilter), alignof(Lp2PoleFilter),
        alignof(Hp2PoleFilter), alignof(Bp2PoleFilter), alignof(Lp4PoleFilter), alignof(Hp4PoleFilter),
        alignof(Bp4PoleFilter), alignof(Br4PoleFilter), alignof(Lp6PoleFilter), alignof(PhaserFilter),
        alignof(VowelAFilter), alignof(VowelBFilter), alignof(SampleAndHoldFilter), alignof(VersatileFilter),
        alignof(Eq1BandFilter), alignof(Eq2BandFilter), alignof(Eq3BandFilter)});

} // namespace zorvik
