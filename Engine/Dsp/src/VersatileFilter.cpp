/*
 * Runs three state-variable stages in series, each blending low, band and high outputs and mixing
 * the blend with its input, followed by a smoothed output gain. Settings become per-stage
 * coefficients plus one compensation factor that offsets the level added by resonance. When a
 * modulation source is attached, processing is cut into runs on a fixed sample grid, and
 * controlUpdate redesigns from the unmodulated base values before each run that starts on the
 * grid. Left and right histories live in stateA and stateB; the scalar code works on stateA and
 * reaches the other channel by swapping.
 */
#include "Engine/Dsp/CharacterFilters.h"

#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterSelection.h"

#include <cmath>
#include <complex>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvik {

namespace {

// Added to the low state and the gain on each sample so that they do not decay into subnormal
// floats, which are slow on many processors.
constexpr float kStateTiny = 1e-30f;
/// A run whose output leaves this level, or is not finite, is silenced and
/// its channel restarted (the stages' own peaks stay far below it).
constexpr float kVersatileRunawayLevel = 1.0e6f;

// Equal-tempered pitch with note 69 at 440 Hz; note 81 gives 880.
double noteFrequency(double note) noexcept
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Two straight pieces that meet at 0.65 for r = 0.5 and end at 0.98 for r = 1, so the damping 2 -
// 2 * warp stays at 0.04 or more.
double warp(double r) noexcept
{
    return r <= 0.5 ? 1.3 * r : (r - 0.5) * 0.66 + 0.65;
}

// Largest stage coefficient f for a resonance. It grows from 0.7352 at r = 0 to about 1.39 at r =
// 1, because the stage recursion with heavy damping becomes unstable at a smaller f than one with
// light damping.
double frequencyLimit(double r) noexcept
{
    const double w = warp(r);
    return (1.3075 + w) * 0.293 * w + 0.7352;
}

double peakOf(double wet, double r) noexcept
{
    return wet / ((1.0 - r) * 1.4 + 0.05) + 1.0 - wet;
}

void typeWeights(float type, float* w) noexcept
{
    const float t = clampUnit(type);
    if (t >= 0.5f) {
        w[0] = 0.0f;
        w[1] = 2.0f * (1.0f - t);
        w[2] = 2.0f * (t - 0.5f);
    } else {
        w[0] = 2.0f * (0.5f - t);
        w[1] = 2.0f * t;
        w[2] = 0.0f;
    }
}

// The state-variable stage, one sample.
struct StageCoefficients {
    float f, q, wet, low, band, high;
};

// b is the band state and l the low state. The order matters: h uses both old states, while l
// takes the b just updated. responseCurve assumes the same order.
inline float stageStep(const StageCoefficients& s, float x, float& b, float& l) noexcept
{
    const float t = std::min(std::max(b, -4.0f), 4.0f);
    // A level-dependent push against the damping. At full resonance q is 0.04, so a small b meets
    // a net damping of 0.04 - 0.06 = -0.02 and grows, until |b| passes about 2.67 and the damping
    // turns positive. Limiting t to 4 caps e at 0.12.
    const float e = (0.06f - 0.0075f * std::fabs(t)) * t;
    const float h = x - s.q * b - l + e;
    b = b + s.f * h;
    l = l + s.f * b + kStateTiny;
    return x + s.wet * (s.low * l + s.band * b + s.high * h - x);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

double VersatileFilter::compensationFor(const float* p, const float* fr) noexcept
{
    // Peaks of 1 give exactly 1. The product terms account for peaks that reinforce each other,
    // and fade as the stages move apart: the divisor is 1 at equal frequencies and 7 an octave
    // apart. Three peaks of 2 at one frequency give 3 / (6 + 3) = 1/3.
    const double pA = static_cast<double>(p[0]), pB = static_cast<double>(p[1]),
                 pC = static_cast<double>(p[2]);
    const double fA = static_cast<double>(fr[0]), fB = static_cast<double>(fr[1]),
                 fC = static_cast<double>(fr[2]);
    // Each pair's denominator at least 1 (also when a frequency is 0 or the
    // ratio is not a number): in the usual order fA <= fB <= fC this changes
    // nothing.
    const double dAB = std::max(1.0, 6.0 * fB / fA - 5.0);
    // The constant must stay the first argument: std::max returns its first argument when the
    // comparison fails, so a NaN ratio yields 1.
    const double dAC = std::max(1.0, 6.0 * fC / fA - 5.0);
    const double dBC = std::max(1.0, 6.0 * fC / fB - 5.0);
    return 3.0
        / (pA + pB + pC + (pA - 1.0) * (pB - 1.0) / dAB + (pA - 1.0) * (pC - 1.0) / dAC
            + (pB - 1.0) * (pC - 1.0) / dBC);
}

void VersatileFilter::updateCompensation() noexcept
{
    compensation = static_cast<float>(compensationFor(peak, f));
}

// The shifts add up, so stage C lies sB + sC semitones above the cutoff note. f is the angle per
// sample, for example about 0.058 for 440 Hz at 48 kHz, held under the stage's resonance-dependent
// limit.
void VersatileFilter::updateFrequencies(float sB, float sC) noexcept
{
    const double notes[3] = {static_cast<double>(cutoffNote), static_cast<double>(cutoffNote + sB),
        static_cast<double>(cutoffNote + sB + sC)};
    for (int s = 0; s < 3; ++s)
        f[s] = static_cast<float>(std::min(
            noteFrequency(notes[s]) * static_cast<double>(angularScale), static_cast<double>(limit[s])));
}

void VersatileFilter::setCutoff(float c, bool store) noexcept
{
    if (store)
        cutoff = c;
    // Maps 0..1 to notes 20..131, roughly 26 Hz to 15.8 kHz.
    cutoffNote = clampUnit(c) * 111.0f + 20.0f;
    updateFrequencies(shiftB, shiftC);
    updateCompensation();
}

// Redesigns everything in one stage that depends on its resonance. With update false, as in
// modulation, the base value stays untouched so that offsets do not accumulate, and the caller
// recomputes the compensation once after its loop.
void VersatileFilter::setStageResonance(int s, float r, bool update) noexcept
{
    const float res = clampUnit(r);
    stageResonance[s] = res;
    // The limit comes first because f below is clamped to it.
    limit[s] = static_cast<float>(frequencyLimit(static_cast<double>(res)));
    const float note = cutoffNote + (s >= kStageB ? shiftB : 0.0f) + (s == kStageC ? shiftC : 0.0f);
    f[s] = static_cast<float>(
        std::min(noteFrequency(static_cast<double>(note)) * static_cast<double>(angularScale),
            static_cast<double>(limit[s])));
    q[s] = static_cast<float>(2.0 - 2.0 * warp(static_cast<double>(res)));
    peak[s] = static_cast<float>(peakOf(static_cast<double>(wet[s]), static_cast<double>(res)));
    if (update) {
        updateCompensation();
        baseResonance[s] = res;
    }
}

void VersatileFilter::setStageMix(int s, float amount, bool update) noexcept
{
    wet[s] = clampUnit(amount);
    peak[s] = static_cast<float>(peakOf(static_cast<double>(wet[s]), static_cast<double>(stageResonance[s])));
    if (update) {
        updateCompensation();
        baseWet[s] = wet[s];
    }
}

void VersatileFilter::setStageType(int s, float type, bool store) noexcept
{
    if (store)
        baseType[s] = clampUnit(type);
    // typeWeights clamps for itself, so a modulated type outside 0..1 is accepted here.
    typeWeights(type, weights[s]);
}

void VersatileFilter::setShifts(float semitonesB, float semitonesC) noexcept
{
    shiftB = semitonesB;
    shiftC = semitonesC;
    updateFrequencies(shiftB, shiftC);
    updateCompensation();
}

// These two run on a group's prototype while voices may copy it: the design
// is made on a copy and its settings stored with relaxed atomics.
void VersatileFilter::setCutoffResonance(float c, float r) noexcept
{
    // Set directly because takeDesign does not carry the cutoff over. The copy made next already
    // holds it, hence store is false below.
    cutoff = c;
    VersatileFilter fresh(*this);
    fresh.setCutoff(c, false);
    fresh.setStageResonance(kStageA, r, true);
    takeDesign(fresh);
}

void VersatileFilter::applyStageParameters(const FilterParameters& p) noexcept
{
    VersatileFilter fresh(*this);
    fresh.designStages(p);
    takeDesign(fresh);
}

void VersatileFilter::designStages(const FilterParameters& p) noexcept
{
    // The shifts come before the resonances, since setStageResonance reads them to place stages B
    // and C. Stage A's resonance is not set here; it arrives through setCutoffResonance.
    shiftB = kShiftRange * clampUnit(p.shiftB);
    shiftC = kShiftRange * clampUnit(p.shiftC);
    setStageResonance(kStageB, p.resB, true);
    setStageResonance(kStageC, p.resC, true);
    setStageType(kStageA, p.typeA, true);
    setStageType(kStageB, p.typeB, true);
    setStageType(kStageC, p.typeC, true);
    setStageMix(kStageA, p.bypA, true);
    setStageMix(kStageB, p.bypB, true);
    setStageMix(kStageC, p.bypC, true);
    // A range of 30 dB either way: 0.5 gives 1, 1 gives about 31.6 and 0 about 0.032.
    outputGain = static_cast<float>(std::pow(10.0, (static_cast<double>(clampUnit(p.gain)) - 0.5) * 3.0));
    updateFrequencies(shiftB, shiftC);
    updateCompensation();
}

void VersatileFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    const bool usable = newRate > 0.0f && std::isfinite(newRate);
    // An unusable rate gives scale 0 and so stage frequencies of 0. Existing values in f are not
    // recomputed here; they change with the next setting or control update.
    angularScale = usable ? static_cast<float>(6.283 * (1.0 / static_cast<double>(newRate))) : 0.0f;
    // A one-pole step of 20 / rate, a time constant of about 50 ms at any usable rate.
    gainSmoothing = usable ? static_cast<float>(20.0 * (1.0 / static_cast<double>(newRate))) : 0.0f;
    sampleCounter = 0;
}

void VersatileFilter::reset() noexcept
{
    for (int i = 0; i < 6; ++i)
        stateA[i] = stateB[i] = 0.0f;
    // Slot 6 is the smoothed gain. Starting it at its target avoids a fade-in after a reset.
    stateA[6] = stateB[6] = outputGain * compensation;
}

void VersatileFilter::clearCurrentHistory() noexcept
{
    // Slot 6 is left alone, so the gain carries on smoothly after a runaway.
    for (int i = 0; i < 6; ++i)
        stateA[i] = 0.0f;
}

void VersatileFilter::swapHistory() noexcept
{
    std::swap(stateA, stateB);
}

// ---------------------------------------------------------------------------
// State record and copies

template <class Move>
void VersatileFilter::moveSettings(const VersatileFilter& from, VersatileFilter& to, Move move) noexcept
{
    // One list of design settings serves both directions: the copy constructor loads from a shared
    // object and takeDesign stores into one. A setting missing here would be lost between a fresh
    // design and the live filter.
    move(from.f, to.f, 3);
    move(from.q, to.q, 3);
    move(&from.weights[0][0], &to.weights[0][0], 9);
    move(from.wet, to.wet, 3);
    move(from.baseWet, to.baseWet, 3);
    move(&from.compensation, &to.compensation, 1);
    move(&from.outputGain, &to.outputGain, 1);
    move(&from.cutoffNote, &to.cutoffNote, 1);
    move(&from.shiftB, &to.shiftB, 1);
    move(&from.shiftC, &to.shiftC, 1);
    move(from.stageResonance, to.stageResonance, 3);
    move(from.baseResonance, to.baseResonance, 3);
    move(from.limit, to.limit, 3);
    move(from.peak, to.peak, 3);
    move(from.baseType, to.baseType, 3);
}

VersatileFilter::VersatileFilter(const VersatileFilter& other) noexcept
    : CutoffFilter(other)
    , angularScale(other.angularScale)
    , gainSmoothing(other.gainSmoothing)
    , shiftMod(other.shiftMod)
    , typeMod(other.typeMod)
    , bypassMod(other.bypassMod)
{
    std::copy(std::begin(other.stateA), std::end(other.stateA), stateA);
    std::copy(std::begin(other.stateB), std::end(other.stateB), stateB);
    moveSettings(other, *this, loadCoefficientsRelaxed);
}

void VersatileFilter::takeDesign(const VersatileFilter& fresh) noexcept
{
    // Histories, modulation sources and the cutoff of this object stay as they are.
    moveSettings(fresh, *this, storeCoefficientsRelaxed);
}

void VersatileFilter::getState(FilterState* out) const noexcept
{
    putCommonState(out);
    // Words 0 to 2 hold the common state, and the settings fill words 4 to 44. The channel
    // histories are left out, as VoiceFilter::processStereo requires.
    int w = 4;
    auto put = [&](const float* v, int n) {
        for (int i = 0; i < n; ++i)
            putStateFloat(out, w++, v[i]);
    };
    put(f, 3);
    put(q, 3);
    put(&weights[0][0], 9);
    put(wet, 3);
    put(&compensation, 1);
    put(&cutoffNote, 1);
    put(&shiftB, 1);
    put(&shiftC, 1);
    put(stageResonance, 3);
    put(limit, 3);
    put(peak, 3);
    put(baseType, 3);
    put(baseWet, 3);
    put(baseResonance, 3);
    put(&outputGain, 1);
}

void VersatileFilter::setState(const FilterState* in) noexcept
{
    takeCommonState(in);
    // The sequence and lengths must match getState exactly, because the words carry no labels.
    int w = 4;
    auto take = [&](float* v, int n) {
        for (int i = 0; i < n; ++i)
            v[i] = stateFloat(in, w++);
    };
    take(f, 3);
    take(q, 3);
    take(&weights[0][0], 9);
    take(wet, 3);
    take(&compensation, 1);
    take(&cutoffNote, 1);
    take(&shiftB, 1);
    take(&shiftC, 1);
    take(stageResonance, 3);
    take(limit, 3);
    take(peak, 3);
    take(baseType, 3);
    take(baseWet, 3);
    take(baseResonance, 3);
    take(&outputGain, 1);
}

void VersatileFilter::copyFrom(const VoiceFilter* sourceFilter) noexcept
{
    // The source is a group's prototype, which value edits redesign while
    // voices copy it: its stage settings are read with relaxed loads.
    const auto& s = static_cast<const VersatileFilter&>(*sourceFilter);
    bypass = s.bypass;
    executionOrder = s.executionOrder;
    cutoff = s.cutoff;
    loadCoefficientsRelaxed(&s.shiftB, &shiftB, 1);
    loadCoefficientsRelaxed(&s.shiftC, &shiftC, 1);
    // The cutoff note travels with the frequencies, so that a later
    // resonance update designs from the prototype's note.
    if (!cutoffMod && !shiftMod) {
        // With neither cutoff nor shift modulated, no control update would place the stages by
        // shift or cutoff, so all three frequencies are taken over.
        loadCoefficientsRelaxed(&s.cutoffNote, &cutoffNote, 1);
        loadCoefficientsRelaxed(s.f, f, 3);
    } else if (!cutoffMod) {
        loadCoefficientsRelaxed(&s.cutoffNote, &cutoffNote, 1);
        // Shift modulation places stages B and C itself, so just stage A's frequency is taken.
        loadCoefficientsRelaxed(s.f, f, 1);
    }
    if (!resonanceMod) {
        loadCoefficientsRelaxed(s.stageResonance, stageResonance, 3);
        loadCoefficientsRelaxed(s.q, q, 3);
    }
    // Base values are copied even under modulation, because controlUpdate adds its offsets to
    // them.
    loadCoefficientsRelaxed(s.baseResonance, baseResonance, 3);
    loadCoefficientsRelaxed(s.baseType, baseType, 3);
    if (!typeMod)
        loadCoefficientsRelaxed(&s.weights[0][0], &weights[0][0], 9);
    if (!bypassMod) {
        loadCoefficientsRelaxed(s.wet, wet, 3);
        loadCoefficientsRelaxed(s.peak, peak, 3);
    }
    loadCoefficientsRelaxed(s.baseWet, baseWet, 3);
    loadCoefficientsRelaxed(&s.outputGain, &outputGain, 1);
    loadCoefficientsRelaxed(&s.compensation, &compensation, 1);
}

// ---------------------------------------------------------------------------
// Processing

void VersatileFilter::controlUpdate(int j) noexcept
{
    // The steps build on each other. Cutoff comes first because the resonance and shift steps read
    // cutoffNote.
    if (cutoffMod) {
        modulatedCutoff = cutoff + cutoffMod[j];
        cutoffNote = clampUnit(modulatedCutoff) * 111.0f + 20.0f;
        updateFrequencies(shiftB, shiftC);
        updateCompensation();
    }
    if (!resonanceMod && !shiftMod && !bypassMod && !typeMod)
        return;
    if (resonanceMod) {
        const float m = resonanceMod[j];
        // This places the stages with the unmodulated shifts, so the shift step has to follow and
        // overwrite f.
        for (int s = 0; s < 3; ++s)
            setStageResonance(s, baseResonance[s] + m, false);
        updateCompensation();
    }
    if (shiftMod) {
        const float d = kShiftRange * shiftMod[j];
        // Neither shift goes below 0, which keeps the stages in the order A, B, C that the
        // compensation expects.
        updateFrequencies(std::max(0.0f, shiftB + d), std::max(0.0f, shiftC + d));
        updateCompensation();
    }
    if (bypassMod) {
        const float m = bypassMod[j];
        // Runs after the resonance step so that each peak is formed from the modulated resonance.
        for (int s = 0; s < 3; ++s)
            setStageMix(s, baseWet[s] + m, false);
        updateCompensation();
    }
    if (typeMod) {
        const float m = typeMod[j];
        for (int s = 0; s < 3; ++s)
            setStageType(s, baseType[s] + m, false);
    }
}

template <class Run> void VersatileFilter::processWith(int count, Run&& run) noexcept
{
    if (count <= 0)
        return;
    if (!cutoffMod && !resonanceMod && !shiftMod && !typeMod && !bypassMod) {
        // Without modulation the block is one run, and sampleCounter does not advance.
        run(0, count);
        return;
    }
    int j = 0;
    int i = 0;
    while (i < count) {
        // The mask needs kUpdateInterval to be a power of two. The grid continues across calls:
        // with an interval of 32, a counter of 16 and 48 samples, the first 16 run without an
        // update, then modulation value 0 is applied and 32 follow.
        const std::uint32_t phase = sampleCounter & (kUpdateInterval - 1);
        if (phase == 0)
            controlUpdate(j++);
        int length = static_cast<int>(kUpdateInterval - phase);
        if (length > count - i)
            length = count - i;
        run(i, length);
        sampleCounter += static_cast<std::uint32_t>(length);
        i += length;
    }
}

// Filters one run in place and returns true when the output ran away. The states are kept in
// locals during the loop and written back at the end.
bool VersatileFilter::runChannel(float* samples, int count, float* state) noexcept
{
    StageCoefficients st[3];
    for (int s = 0; s < 3; ++s)
        st[s] = {f[s], q[s], wet[s], weights[s][0], weights[s][1], weights[s][2]};
    // Read per run, since a control update may have changed the compensation.
    const float target = outputGain * compensation;
    const float k = gainSmoothing;
    float bA = state[0], lA = state[1], bB = state[2], lB = state[3], bC = state[4], lC = state[5];
    float g = state[6];
    float peakLevel = 0.0f;
    for (int i = 0; i < count; ++i) {
        float y = stageStep(st[0], samples[i], bA, lA);
        y = stageStep(st[1], y, bB, lB);
        y = stageStep(st[2], y, bC, lC);
        g = g + (target - g) * k + kStateTiny;
        const float out = y * g;
        samples[i] = out;
        peakLevel = std::max(peakLevel, std::fabs(out));
        // std::max would drop a NaN sample. Once peakLevel itself is NaN it stays so, and the
        // negated test at the end reports it.
        if (out != out)
            peakLevel = out;
    }
    state[0] = bA;
    state[1] = lA;
    state[2] = bB;
    state[3] = lB;
    state[4] = bC;
    state[5] = lC;
    state[6] = g;
    return !(peakLevel <= kVersatileRunawayLevel);
}

void VersatileFilter::process(float* samples, int count) noexcept
{
    processWith(count, [&](int offset, int length) {
        // silenceRunaway clears stateA, the very history this run used.
        if (runChannel(samples + offset, length, stateA))
            silenceRunaway(samples + offset, length);
    });
}

#if defined(__SSE2__)
namespace {
// Both channels, lane 0 left and lane 1 right, in the operation order of
// stageStep, so each lane equals the mono loop.
struct PackedStage {
    __m128 f, q, wet, low, band, high;
};

// The additions keep the scalar grouping, since regrouping floating-point terms could change the
// rounding.
inline __m128 packedStep(const PackedStage& s, __m128 x, __m128& b, __m128& l) noexcept
{
    const __m128 four = _mm_set1_ps(4.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 t = _mm_min_ps(_mm_max_ps(b, _mm_set1_ps(-4.0f)), four);
    const __m128 e = _mm_mul_ps(
        _mm_sub_ps(_mm_set1_ps(0.06f), _mm_mul_ps(_mm_set1_ps(0.0075f), _mm_and_ps(t, absMask))), t);
    const __m128 h = _mm_add_ps(_mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(s.q, b)), l), e);
    b = _mm_add_ps(b, _mm_mul_ps(s.f, h));
    l = _mm_add_ps(_mm_add_ps(l, _mm_mul_ps(s.f, b)), _mm_set1_ps(kStateTiny));
    const __m128 mix = _mm_sub_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(s.low, l), _mm_mul_ps(s.band, b)), _mm_mul_ps(s.high, h)), x);
    return _mm_add_ps(x, _mm_mul_ps(s.wet, mix));
}
} // namespace
#endif

void VersatileFilter::processStereo(float* left, float* right, int count) noexcept
{
#if defined(__SSE2__)
    if (characterFilterPath() == CharacterFilterPath::Vectorised) {
        processWith(count, [&](int offset, int length) {
            PackedStage st[3];
            for (int s = 0; s < 3; ++s)
                st[s] = {_mm_set1_ps(f[s]), _mm_set1_ps(q[s]), _mm_set1_ps(wet[s]),
                    _mm_set1_ps(weights[s][0]), _mm_set1_ps(weights[s][1]), _mm_set1_ps(weights[s][2])};
            const __m128 target = _mm_set1_ps(outputGain * compensation);
            const __m128 k = _mm_set1_ps(gainSmoothing);
            const __m128 tiny = _mm_set1_ps(kStateTiny);
            const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
            __m128 v[7];
            // Each history slot becomes one vector, left in lane 0 and right in lane 1.
            for (int w = 0; w < 7; ++w)
                v[w] = _mm_setr_ps(stateA[w], stateB[w], 0.0f, 0.0f);
            __m128 peakLevel = _mm_setzero_ps();
            __m128 ordered = _mm_castsi128_ps(_mm_set1_epi32(-1));
            float* l = left + offset;
            float* r = right + offset;
            for (int i = 0; i < length; ++i) {
                __m128 y = _mm_setr_ps(l[i], r[i], 0.0f, 0.0f);
                y = packedStep(st[0], y, v[0], v[1]);
                y = packedStep(st[1], y, v[2], v[3]);
                y = packedStep(st[2], y, v[4], v[5]);
                v[6] = _mm_add_ps(_mm_add_ps(v[6], _mm_mul_ps(_mm_sub_ps(target, v[6]), k)), tiny);
                const __m128 out = _mm_mul_ps(y, v[6]);
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, out);
                l[i] = lanes[0];
                r[i] = lanes[1];
                // _mm_max_ps can lose a NaN on the following sample, so ordered records it
                // separately: one NaN clears that lane's mask for the rest of the run.
                peakLevel = _mm_max_ps(peakLevel, _mm_and_ps(out, absMask));
                ordered = _mm_and_ps(ordered, _mm_cmpord_ps(out, out));
            }
            alignas(16) float lanes[4];
            for (int w = 0; w < 7; ++w) {
                _mm_store_ps(lanes, v[w]);
                stateA[w] = lanes[0];
                stateB[w] = lanes[1];
            }
            alignas(16) float peaks[4];
            alignas(16) float finite[4];
            _mm_store_ps(peaks, peakLevel);
            _mm_store_ps(finite, ordered);
            float* outs[2] = {l, r};
            for (int lane = 0; lane < 2; ++lane) {
                std::uint32_t okBits;
                // The mask is compared as bits, because all ones read as a float is itself a NaN.
                std::memcpy(&okBits, &finite[lane], sizeof okBits);
                if (!(peaks[lane] <= kVersatileRunawayLevel) || okBits == 0) {
                    // silenceRunaway clears stateA, so the right history is swapped in for the
                    // call and back afterwards.
                    if (lane == 1)
                        swapHistory();
                    silenceRunaway(outs[lane], length);
                    if (lane == 1)
                        swapHistory();
                }
            }
        });
        return;
    }
#endif
    // Both channels are done within each run, so they share one control update and the counter
    // advances once. The second swap returns the left history to stateA.
    processWith(count, [&](int offset, int length) {
        if (runChannel(left + offset, length, stateA))
            silenceRunaway(left + offset, length);
        swapHistory();
        if (runChannel(right + offset, length, stateA))
            silenceRunaway(right + offset, length);
        swapHistory();
    });
}

void VersatileFilter::responseCurve(float* out, int count) const noexcept
{
    if (count <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        // Logarithmic spacing from 21.5 Hz to 22050 Hz; a single point avoids the division by
        // count - 1.
        const double hz
            = count > 1 ? 21.5 * std::pow(1025.5813953488373, static_cast<double>(i) / (count - 1)) : 21.5;
        const double w = hz * static_cast<double>(angularScale);
        const std::complex<double> z1(std::cos(w), -std::sin(w));
        const std::complex<double> u = 1.0 - z1;
        std::complex<double> total(1.0, 0.0);
        for (int s = 0; s < 3; ++s) {
            const double fs = static_cast<double>(f[s]);
            // Denominator of the stageStep recursion solved for one-sample delays z1, without the
            // level-dependent term e. The extra 0.012 of damping applies to the curve alone and
            // lowers a sharp peak.
            const std::complex<double> d
                = u * u + (static_cast<double>(q[s]) + 0.012) * fs * z1 * u + fs * fs * z1;
            const std::complex<double> lp = fs * fs / d, bp = fs * u / d, hp = u * u / d;
            const double wl = static_cast<double>(weights[s][0]), wb = static_cast<double>(weights[s][1]),
                         wh = static_cast<double>(weights[s][2]);
            // For a given type either the low or the high weight is 0, so two outputs suffice.
            const std::complex<double> t = baseType[s] >= 0.5f ? wb * bp + wh * hp : wl * lp + wb * bp;
            total *= 1.0 + static_cast<double>(wet[s]) * (t - 1.0);
        }
        // Uses the target gain, not the smoothed one.
        out[i] = static_cast<float>(
            std::abs(total) * static_cast<double>(outputGain) * static_cast<double>(compensation));
    }
}

} // namespace zorvik
