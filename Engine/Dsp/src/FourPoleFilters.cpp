#include "DesignLanes.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"
#include "SectionTransform.h"
#include "gp/CpuDispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZORVIK_DESIGN_X86 1
#else
#define ZORVIK_DESIGN_X86 0
#endif

namespace zorvik {

using detail::foldResonance;
using detail::resonanceLevel;
using detail::sectionOutputGain;
using detail::SectionPair;
using detail::storeSection;
using detail::storeSectionPair;
using detail::transformSection;
using detail::transformSectionPair;

namespace {
// Resonance factors of the two sections (first and second feedback
// coefficient), float values.
constexpr double kA1 = 0.647f, kA2 = 6.294f, kB1 = 0.3f, kB2 = 0.796f;
// Level at full resonance: low-pass, high-pass and band-pass; band-reject.
constexpr float kLevelFloor = 0.65f;
constexpr float kBandRejectLevelFloor = 0.8f;

double sumAtDc(const double* s)
{
    return s[4] + s[0] + s[1];
}
double sumAtNyquist(const double* s)
{
    return (s[4] - s[0]) + s[1];
}
void scaleNumerator(double* s, double k)
{
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
}
} // namespace

// ---------------------------------------------------------------------------

void FourPoleFilter::responseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 2, false, out, count, outputGain, true);
}

void FourPoleFilter::parallelResponseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 2, true, out, count, 1.0f, true);
}

void FourPoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    FilterDesign::prototypeSection(0, 4, 0.0f, prototype);
    FilterDesign::prototypeSection(1, 4, 0.0f, prototype + 5);
    sampleCounter = 0;
}

// ---------------------------------------------------------------------------
// Low-pass and high-pass: the two sections are normalised together.

void Lp4PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = resonanceLevel(kLevelFloor, q);
    double alpha = lowpassShift(kLowpassCurveShare * cutoffCurve(c, scale));
    SectionPair s[5];
    transformSectionPair(prototype, prototype + 5, SectionPair{alpha, alpha}, 1.0 + SectionPair{kA1, kB1} * R,
        1.0 + SectionPair{kA2, kB2} * R, false, s);
    // Both sections at z = 1, summed in this order.
    const double feedback = s[2][0] + s[3][0] + s[2][1] + s[3][1];
    const SectionPair dc = s[4] + s[0] + s[1];
    double k = gain * (2.0 - feedback) / (dc[0] + dc[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSectionPair(s, coefficients, coefficients + 5);
    outputGain = static_cast<float>(sectionOutputGain(q));
}

namespace {
// design() above for n update points, F's lane count at a time. Every lane
// runs design()'s operations in its order, so each equals it bit for bit.
//
// ByLane: n is a multiple of eight and the designs go out lane-major in
// groups of eight (word w of design 8 g + l at coefficientsOut[8 (10 g + w)
// + l]), as the lane loop of voices in step takes them.
//
// EqualEnds: both prototype sections have b0 and b2 equal (sectionEndsEqual),
// so each design's b0 and b2 are formed once (the same values).
template <class F, bool ByLane = false, bool EqualEnds = false>
inline __attribute__((always_inline)) void lp4DesignLanes(const float* prototype, float scale, const float* c,
    const float* r, int n, float* coefficientsOut, float* gainsOut) noexcept
{
    using namespace detail;
    using D = DesignDouble<kLanesOf<F>>;
    constexpr int kLanes = kLanesOf<F>;
    for (int first = 0; first < n; first += kLanes) {
        const int lanes = n - first < kLanes ? n - first : kLanes;
        const D R = widenLanes(foldResonanceLanes(loadLanes<F>(r + first, lanes)));
        const D q = 1.0 - R * R;
        const D gain = (1.0 - static_cast<double>(kLevelFloor)) * q + static_cast<double>(kLevelFloor);
        const D alpha
            = lowpassShiftLanes(kLowpassCurveShare * cutoffCurveLanes(loadLanes<F>(c + first, lanes), scale));
        D a[5], b[5];
        transformSectionLanes<D, EqualEnds>(prototype, alpha, 1.0 + kA1 * R, 1.0 + kA2 * R, false, a);
        transformSectionLanes<D, EqualEnds>(prototype + 5, alpha, 1.0 + kB1 * R, 1.0 + kB2 * R, false, b);
        const D feedback = a[2] + a[3] + b[2] + b[3];
        const D k = gain * (2.0 - feedback) / ((a[4] + a[0] + a[1]) + (b[4] + b[0] + b[1]));
        for (int i : {0, 1, 4}) {
            a[i] *= k;
            b[i] *= k;
        }
        F sa[5], sb[5];
        for (int i = 0; i < 5; ++i) {
            sa[i] = narrowLanes(a[i]);
            sb[i] = narrowLanes(b[i]);
        }
        const F outGain = narrowLanes(0.25 * q + 0.75);
        float* out = coefficientsOut + Lp4PoleFilter::kCoefficientWords * first;
        if constexpr (ByLane) {
            static_assert(kLanes >= kZmmDesignLanes && Lp4PoleFilter::kCoefficientWords == 10);
            // Whole groups only (n a multiple of eight, the lanes too).
            for (int h = 0; h < lanes / kZmmDesignLanes; ++h) {
                float* rows
                    = coefficientsOut + Lp4PoleFilter::kCoefficientWords * (first + kZmmDesignLanes * h);
                for (int i = 0; i < 5; ++i) {
                    const ZmmDesignF ha = eightLanes(sa[i], h), hb = eightLanes(sb[i], h);
                    __builtin_memcpy(rows + kZmmDesignLanes * i, &ha, sizeof ha);
                    __builtin_memcpy(rows + kZmmDesignLanes * (5 + i), &hb, sizeof hb);
                }
                const ZmmDesignF hg = eightLanes(outGain, h);
                __builtin_memcpy(gainsOut + first + kZmmDesignLanes * h, &hg, sizeof hg);
            }
            continue;
        }
        if constexpr (kLanes >= kZmmDesignLanes) {
            static_assert(Lp4PoleFilter::kCoefficientWords == 10);
            if (lanes == kLanes) {
                // Whole groups: rows transposed into designs, eight at a time.
                for (int h = 0; h < kLanes / kZmmDesignLanes; ++h) {
                    ZmmDesignF ha[5], hb[5];
                    for (int i = 0; i < 5; ++i) {
                        ha[i] = eightLanes(sa[i], h);
                        hb[i] = eightLanes(sb[i], h);
                    }
                    storeEightDesigns(ha, hb, out + 10 * kZmmDesignLanes * h);
                }
                __builtin_memcpy(gainsOut + first, &outGain, sizeof outGain);
                continue;
            }
        }
        for (int lane = 0; lane < lanes; ++lane) {
            for (int i = 0; i < 5; ++i) {
                out[10 * lane + i] = sa[i][lane];
                out[10 * lane + 5 + i] = sb[i][lane];
            }
            gainsOut[first + lane] = outGain[lane];
        }
    }
}

void lp4DesignTwoLanes(const float* prototype, float scale, const float* c, const float* r, int n,
    float* coefficientsOut, float* gainsOut) noexcept
{
    lp4DesignLanes<detail::DesignF>(prototype, scale, c, r, n, coefficientsOut, gainsOut);
}

#if ZORVIK_DESIGN_X86
// Four lanes in the AVX registers. AVX has no fused multiply-add, so the
// compiler cannot contract the products and sums of the plain form.
__attribute__((target("avx"))) void lp4DesignFourLanes(const float* prototype, float scale, const float* c,
    const float* r, int n, float* coefficientsOut, float* gainsOut) noexcept
{
    lp4DesignLanes<detail::WideDesignF>(prototype, scale, c, r, n, coefficientsOut, gainsOut);
}

// The AVX form where the processor allows it (the one processor query) and
// the vectorised filter loops are in use; the portable loops keep the SSE2
// form, so tests reach both by switching the kernel path.
const bool g_avxDesign = allowedSimd().avx;

// lp4DesignLanes, forming each design's b0 and b2 once when both sections of
// the prototype have b0 equal to b2.
template <class F, bool ByLane>
inline __attribute__((always_inline)) void lp4DesignLanesOfPrototype(const float* prototype, float scale,
    const float* c, const float* r, int n, float* coefficientsOut, float* gainsOut) noexcept
{
    if (detail::sectionEndsEqual(prototype) && detail::sectionEndsEqual(prototype + 5))
        lp4DesignLanes<F, ByLane, true>(prototype, scale, c, r, n, coefficientsOut, gainsOut);
    else
        lp4DesignLanes<F, ByLane>(prototype, scale, c, r, n, coefficientsOut, gainsOut);
}

// Eight lanes in the AVX-512 registers. AVX-512 brings fused multiply-adds,
// so contraction is switched off: every lane keeps design()'s roundings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) void lp4DesignEightLanes(
    const float* prototype, float scale, const float* c, const float* r, int n, float* coefficientsOut,
    float* gainsOut) noexcept
{
    lp4DesignLanesOfPrototype<detail::ZmmDesignF, false>(
        prototype, scale, c, r, n, coefficientsOut, gainsOut);
}
// Sixteen lanes, two design chains side by side (detail::PairD).
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) void lp4DesignSixteenLanes(
    const float* prototype, float scale, const float* c, const float* r, int n, float* coefficientsOut,
    float* gainsOut) noexcept
{
    lp4DesignLanesOfPrototype<detail::PairZmmDesignF, false>(
        prototype, scale, c, r, n, coefficientsOut, gainsOut);
}
// The two above with the designs lane-major (n a multiple of eight).
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) void lp4DesignEightLanesByLane(
    const float* prototype, float scale, const float* c, const float* r, int n, float* coefficientsOut,
    float* gainsOut) noexcept
{
    lp4DesignLanesOfPrototype<detail::ZmmDesignF, true>(prototype, scale, c, r, n, coefficientsOut, gainsOut);
}
__attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"))) void lp4DesignSixteenLanesByLane(
    const float* prototype, float scale, const float* c, const float* r, int n, float* coefficientsOut,
    float* gainsOut) noexcept
{
    lp4DesignLanesOfPrototype<detail::PairZmmDesignF, true>(
        prototype, scale, c, r, n, coefficientsOut, gainsOut);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
#if defined(__clang__)
#pragma clang fp contract(on)
#endif
#endif
} // namespace

void Lp4PoleFilter::designLanes(
    const float* c, const float* r, int n, float* coefficientsOut, float* gainsOut) const noexcept
{
#if ZORVIK_DESIGN_X86
    // Eight lanes pay only when most of them are filled: a call of a few
    // points (one voice at short blocks) keeps the four-lane form.
    if (n > detail::kWideDesignLanes && laneKernelsAvx512()) {
        // Whole groups of sixteen in pairs of chains, the rest by eight.
        const int pairs = n - n % detail::kPairZmmDesignLanes;
        if (pairs > 0)
            lp4DesignSixteenLanes(prototype, scale, c, r, pairs, coefficientsOut, gainsOut);
        if (n > pairs)
            lp4DesignEightLanes(prototype, scale, c + pairs, r + pairs, n - pairs,
                coefficientsOut + kCoefficientWords * pairs, gainsOut + pairs);
        return;
    }
    if (g_avxDesign && filterKernelPath() == FilterKernelPath::Vectorised) {
        lp4DesignFourLanes(prototype, scale, c, r, n, coefficientsOut, gainsOut);
        return;
    }
#endif
    lp4DesignTwoLanes(prototype, scale, c, r, n, coefficientsOut, gainsOut);
}

void Lp4PoleFilter::designLanesByLane(
    const float* c, const float* r, int n, float* coefficientsOut, float* gainsOut) const noexcept
{
#if ZORVIK_DESIGN_X86
    if (laneKernelsAvx512()) {
        const int pairs = n - n % detail::kPairZmmDesignLanes;
        if (pairs > 0)
            lp4DesignSixteenLanesByLane(prototype, scale, c, r, pairs, coefficientsOut, gainsOut);
        if (n > pairs)
            lp4DesignEightLanesByLane(prototype, scale, c + pairs, r + pairs, n - pairs,
                coefficientsOut + kCoefficientWords * pairs, gainsOut + pairs);
        return;
    }
#endif
    // Design by design, each moved into its lane.
    for (int k = 0; k < n; ++k) {
        float words[kCoefficientWords];
        designLanes(c + k, r + k, 1, words, gainsOut + k);
        float* rows = coefficientsOut + kCoefficientWords * (k - k % 8);
        for (int w = 0; w < kCoefficientWords; ++w)
            rows[8 * w + k % 8] = words[w];
    }
}

void Hp4PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = resonanceLevel(kLevelFloor, q);
    double alpha = highpassShift(kBandCurveShare * cutoffCurve(c, scale));
    SectionPair s[5];
    transformSectionPair(prototype, prototype + 5, SectionPair{alpha, alpha}, 1.0 + SectionPair{kA1, kB1} * R,
        1.0 + SectionPair{kA2, kB2} * R, true, s);
    // Both sections at z = -1, summed in this order.
    const double feedback = (s[3][0] - s[2][0]) + (s[3][1] - s[2][1]);
    const SectionPair nyquist = (s[4] - s[0]) + s[1];
    double k = gain * (2.0 - feedback) / (nyquist[0] + nyquist[1]);
    s[0] *= k;
    s[1] *= k;
    s[4] *= k;
    storeSectionPair(s, coefficients, coefficients + 5);
    outputGain = static_cast<float>(sectionOutputGain(q));
}

// ---------------------------------------------------------------------------
// Band-pass and band-reject: a low-pass section A and a high-pass section B
// at nearly one frequency, each normalised by itself.

namespace {
void designBandSections(
    const float* prototype, float c, float scale, double q, double gain, double* a, double* b)
{
    double w = kBandCurveShare * cutoffCurve(c, scale);
    transformSection(prototype, lowpassShift(w), 1.0 + kA1 * q, 1.0 + kA2 * q, false, a);
    scaleNumerator(a, gain * (1.0 - a[2] - a[3]) / sumAtDc(a));
    transformSection(prototype + 5, highpassShift(w), 1.0 + kB1 * q, 1.0 + kB2 * q, true, b);
    scaleNumerator(b, gain * (1.0 + b[2] - b[3]) / sumAtNyquist(b));
}
} // namespace

void Bp4PoleFilter::design(float c, float r) noexcept
{
    double q = foldResonance(r);
    double open = 1.0 - q * q;
    double a[5], b[5];
    designBandSections(prototype, c, scale, q, resonanceLevel(kLevelFloor, open), a, b);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = static_cast<float>(sectionOutputGain(open));
}

void Br4PoleFilter::responseCurve(float* out, int count) const noexcept
{
    parallelResponseCurve(out, count);
}

void Br4PoleFilter::design(float c, float r) noexcept
{
    double q = foldResonance(r);
    double a[5], b[5];
    designBandSections(prototype, c, scale, q, resonanceLevel(kBandRejectLevelFloor, 1.0 - q), a, b);
    storeSection(a, coefficients);
    storeSection(b, coefficients + 5);
    outputGain = 1.0f;
}

bool Br4PoleFilter::filterBlock(float* p, int n) noexcept
{
    return filterKernels().parallelPair(p, n, coefficients, historyA);
}

int Br4PoleFilter::filterStereo(float* left, float* right, int n) noexcept
{
    return filterKernels().parallelPairStereo(left, right, n, coefficients, historyA, historyB);
}

} // namespace zorvik
