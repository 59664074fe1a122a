#include "Engine/Modulation/EnvelopeAhdsr.h"

#include "Engine/Modulation/ModulationDisplay.h"
#include "Engine/Modulation/ModulatorIsa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zorvik {

namespace {

enum RenderOp { kOpMultiply = 0, kOpStereo = 1, kOpCombine = 2, kOpAdd = 3, kOpFullRate = 4 };

// Below this the running value could be moved by the denormal guard; above it
// adding the guard cannot change a double, so a run may leave it out.
constexpr double kGuardNeutral = 1e-9;

// One grid step of a stage's running value: times the multiplier, plus the
// denormal guard unless the value and its product stay clear of the guard.
inline double guardedStep(double value, double mult)
{
    const bool guardNeutral = value > kGuardNeutral
        && (mult >= 1.0 || value * (1.0 - (1.0 - mult)) > kGuardNeutral || value * mult > kGuardNeutral);
    value = value * mult;
    return guardNeutral ? value : value + EnvelopeAhdsr::kDenormalGuard;
}

// The blocked stepping loop: values from powers of the multiplier, kBlock
// steps per multiplication of the running value, so the values of a block no
// longer wait on each other and vectorise; operations that take the values
// through a buffer take kTurn at a time.
constexpr int kBlock = 32;
constexpr int kTurn = 64;

// What the value kernel does with each value e of a segment: keeps it, or
// applies it as a render operation does (writes or adds e depth, multiplies
// by e depth + offset).
enum class Sink { Values, Store, Add, Multiply, MultiplyStereo };

struct SegmentRun {
    double multiplier;
    double scale;
    double base; // offset - kCurveFloor scale
    float depth;
    float offset;
};

// power[q] = multiplier^q for q <= kBlock, by doubling spans: a few roundings
// deep, and straight-line multiplications that vectorise.
[[gnu::always_inline]] inline void powerTable(double multiplier, double* power)
{
    power[0] = 1.0;
    power[1] = multiplier;
    power[2] = multiplier * multiplier;
    power[3] = power[2] * multiplier;
    for (int span = 4; span < kBlock; span *= 2) {
        const double leap = power[span / 2] * power[span / 2];
        for (int q = 0; q < span; ++q)
            power[span + q] = power[q] * leap;
    }
    power[kBlock] = power[kBlock / 2] * power[kBlock / 2];
}

// Values rounded to float and used as the render operation uses them: the
// operations' float arithmetic is that of Apply::at below.
template <Sink S>
[[gnu::always_inline]] inline void useValues(float* __restrict x, float* __restrict y,
    const float* __restrict e, std::int32_t n, float depth, float offset)
{
    for (std::int32_t q = 0; q < n; ++q) {
        if constexpr (S == Sink::Values) {
            x[q] = e[q];
        } else if constexpr (S == Sink::Store) {
            x[q] = e[q] * depth;
        } else if constexpr (S == Sink::Add) {
            x[q] = x[q] + e[q] * depth;
        } else if constexpr (S == Sink::Multiply) {
            x[q] *= e[q] * depth + offset;
        } else {
            const float g = e[q] * depth + offset;
            x[q] *= g;
            y[q] *= g;
        }
    }
}

// The last n (< kBlock) values of a run from its running value v; returns v
// moved on by n steps.
template <Sink S>
[[gnu::always_inline]] inline double segmentTail(
    float* a, float* b, std::int32_t n, double v, const double* power, const SegmentRun& r, float& last)
{
    const double vs = v * r.scale;
    float e[kBlock];
    for (std::int32_t q = 0; q < n; ++q)
        e[q] = static_cast<float>(vs * power[q] + r.base);
    useValues<S>(a, b, e, n, r.depth, r.offset);
    last = e[n - 1];
    return v * power[n];
}

// `count` (at least 1) values of a segment from its running value v into a
// (and b); returns v moved on by count steps, the last value in `last`.
template <Sink S>
[[gnu::always_inline]] inline double segmentBody(
    float* a, float* b, std::int32_t count, double v, const SegmentRun& r, float& last)
{
    double power[kBlock + 1];
    powerTable(r.multiplier, power);
    const double scale = r.scale, base = r.base, leap = power[kBlock];
    const std::int32_t whole = count & ~std::int32_t{kBlock - 1};
    for (std::int32_t j = 0; j < whole; j += kBlock) {
        const double vs = v * scale;
        // The values first, then their use: two plain loops vectorise where
        // one mixed loop does not.
        float e[kBlock];
        for (int q = 0; q < kBlock; ++q)
            e[q] = static_cast<float>(vs * power[q] + base);
        useValues<S>(a + j, b ? b + j : nullptr, e, kBlock, r.depth, r.offset);
        last = e[kBlock - 1];
        v = v * leap;
    }
    if (whole < count)
        v = segmentTail<S>(a + whole, b ? b + whole : nullptr, count - whole, v, power, r, last);
    return v;
}

template <Sink S>
double segmentPortable(float* a, float* b, std::int32_t count, double v, const SegmentRun& r, float& last)
{
    return segmentBody<S>(a, b, count, v, r, last);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight values used as the portable loop uses them.
template <Sink S>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void useWide(
    float* x, float* y, const __m256* e, __m256 depth, __m256 offset)
{
    for (int q = 0; q < kBlock / 8; ++q, x += 8) {
        if constexpr (S == Sink::Values) {
            _mm256_storeu_ps(x, e[q]);
        } else if constexpr (S == Sink::Store) {
            _mm256_storeu_ps(x, _mm256_mul_ps(e[q], depth));
        } else if constexpr (S == Sink::Add) {
            _mm256_storeu_ps(x, _mm256_add_ps(_mm256_loadu_ps(x), _mm256_mul_ps(e[q], depth)));
        } else if constexpr (S == Sink::Multiply) {
            _mm256_storeu_ps(
                x, _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_add_ps(_mm256_mul_ps(e[q], depth), offset)));
        } else {
            const __m256 g = _mm256_add_ps(_mm256_mul_ps(e[q], depth), offset);
            _mm256_storeu_ps(x, _mm256_mul_ps(_mm256_loadu_ps(x), g));
            _mm256_storeu_ps(y + 8 * q, _mm256_mul_ps(_mm256_loadu_ps(y + 8 * q), g));
        }
    }
}

// The powers of powerTable, the same products, built in registers: a table
// written a double at a time and read four at a time would wait for its
// stores to leave the store buffer. Each part of segmentWide builds its own,
// so that no set of them lives across the whole run.
[[gnu::target("avx,fma"), gnu::always_inline]] inline void powerVectors(
    double m, double m2, double m4, double m8, double m16, __m256d* power)
{
    power[0] = _mm256_setr_pd(1.0, m, m2, m2 * m);
    power[1] = _mm256_mul_pd(power[0], _mm256_set1_pd(m4));
    power[2] = _mm256_mul_pd(power[0], _mm256_set1_pd(m8));
    power[3] = _mm256_mul_pd(power[1], _mm256_set1_pd(m8));
    for (int q = 0; q < 4; ++q)
        power[4 + q] = _mm256_mul_pd(power[q], _mm256_set1_pd(m16));
}

// powerVectors of the run's multiplier m, which `held` was taken of. The
// lower powers are the products the run took them with, formed again: only
// m16, which every block reads, is kept.
[[gnu::target("avx,fma"), gnu::always_inline]] inline void heldPowerVectors(
    double m, const EnvelopeAhdsr::RunPowers& held, __m256d* power)
{
    const double m2 = m * m;
    const double m4 = m2 * m2;
    const double m8 = m4 * m4;
    powerVectors(m, m2, m4, m8, held.m16, power);
}

// rise[q] = multiplier^q - 1 in float, eight a vector, from the power vectors.
[[gnu::target("avx,fma"), gnu::always_inline]] inline void riseVectors(const __m256d* power, __m256* rise)
{
    const __m256d one = _mm256_set1_pd(1.0);
    for (int q = 0; q < kBlock / 8; ++q) {
        const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(power[2 * q], one));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_sub_pd(power[2 * q + 1], one));
        rise[q] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
}

// A slow block's values from vs = v scale (see segmentWide).
[[gnu::target("avx,fma"), gnu::always_inline]] inline void slowValues(
    double vs, double base, const __m256* rise, __m256* e)
{
    const double first = vs + base;
    const float hi = static_cast<float>(first);
    const __m256 h = _mm256_set1_ps(hi);
    const __m256 l = _mm256_set1_ps(static_cast<float>(first - static_cast<double>(hi)));
    const __m256 slope = _mm256_set1_ps(static_cast<float>(vs));
    for (int q = 0; q < kBlock / 8; ++q)
        e[q] = _mm256_add_ps(h, _mm256_fmadd_ps(slope, rise[q], l));
}

// The splits of two slow blocks at once, from the pair of running values vw:
// {hi of the first, hi of the second, slope of the first, slope of the
// second} in `high` and the two lows in `low`, each rounded as slowValues
// rounds it, in both halves.
struct SlowPair {
    __m256 high, low;
};
[[gnu::target("avx,fma"), gnu::always_inline]] inline SlowPair slowPairSplit(
    __m128d vw, __m128d scale, __m128d base)
{
    const __m128d vs = _mm_mul_pd(vw, scale);
    const __m128d first = _mm_add_pd(vs, base);
    const __m128 hs = _mm256_cvtpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(first), vs, 1));
    const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(first, _mm_cvtps_pd(hs)));
    return {_mm256_insertf128_ps(_mm256_castps128_ps256(hs), hs, 1),
        _mm256_insertf128_ps(_mm256_castps128_ps256(lo), lo, 1)};
}

// Block k (0 or 1) of a pair's values (see slowValues).
template <int k>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void slowPairValues(
    const SlowPair& p, const __m256* rise, __m256* e)
{
    const __m256 h = _mm256_permute_ps(p.high, k == 0 ? 0x00 : 0x55);
    const __m256 slope = _mm256_permute_ps(p.high, k == 0 ? 0xaa : 0xff);
    const __m256 l = _mm256_permute_ps(p.low, k == 0 ? 0x00 : 0x55);
    for (int q = 0; q < kBlock / 8; ++q)
        e[q] = _mm256_add_ps(h, _mm256_fmadd_ps(slope, rise[q], l));
}

// The last values of a run that does not end on a block (segmentWide): the
// tail reads the powers from a table in memory, which only such a run needs,
// so it keeps its table out of the frame of the common, whole-block call.
// The run's fields and the result travel in registers.
struct TailEnd {
    double value;
    float last;
};
template <Sink S>
[[gnu::target("avx,fma"), gnu::noinline]] TailEnd segmentWideTail(float* a, float* b, std::int32_t count,
    double v, double multiplier, double scale, double base, float depth, float offset,
    const EnvelopeAhdsr::RunPowers& held)
{
    const SegmentRun r{multiplier, scale, base, depth, offset};
    __m256d power[kBlock / 4];
    heldPowerVectors(r.multiplier, held, power);
    alignas(32) double table[kBlock + 1];
    for (int q = 0; q < kBlock / 4; ++q)
        _mm256_store_pd(table + 4 * q, power[q]);
    table[kBlock] = held.m16 * held.m16;
    float last = 0.0f;
    v = segmentTail<S>(a, b, count, v, table, r, last);
    return {v, last};
}

// The whole blocks (at least one) of a run whose values change fast against
// their size (segmentWide): each value from its double product, four a
// vector, rounded to float as the portable loop rounds it. Out of line, so
// that the common, slow call does not take this part's frame; the run's
// fields travel in registers.
template <Sink S>
[[gnu::target("avx,fma"), gnu::noinline]] TailEnd segmentWideExact(float* a, float* b, std::int32_t whole,
    double v, double multiplier, double scale, double baseValue, float depthValue, float offsetValue,
    const EnvelopeAhdsr::RunPowers& held)
{
    __m256d power[kBlock / 4];
    heldPowerVectors(multiplier, held, power);
    const double leap = held.m16 * held.m16;
    const __m256d base = _mm256_set1_pd(baseValue);
    const __m256 depth = _mm256_set1_ps(depthValue), offset = _mm256_set1_ps(offsetValue);
    __m256 e[kBlock / 8];
    std::int32_t j = 0;
    do {
        const __m256d vv = _mm256_set1_pd(v * scale);
        for (int q = 0; q < kBlock / 8; ++q) {
            const __m128 lo = _mm256_cvtpd_ps(_mm256_fmadd_pd(vv, power[2 * q], base));
            const __m128 hi = _mm256_cvtpd_ps(_mm256_fmadd_pd(vv, power[2 * q + 1], base));
            e[q] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
        }
        useWide<S>(a + j, S == Sink::MultiplyStereo ? b + j : a + j, e, depth, offset);
        v = v * leap;
        j += kBlock;
    } while (j < whole);
    return {v, _mm_cvtss_f32(_mm_permute_ps(_mm256_extractf128_ps(e[kBlock / 8 - 1], 1), 0xff))};
}

// Whether the slow-block test of segmentWide below passes at both ends of a
// run, decided from its last block's scaled value x1 alone, for the runs that
// make up most of a note: a decay or release (R = multiplier^31 - 1 in
// [-1/32, 0), so 0 < multiplier < 1 and the first block's x0 has the sign of
// x1 and at least its size) whose values stay on the side of 0 that x runs
// on. With b = base signed toward x (b = base for x > 0, -base otherwise) and
// the accepted |x1| (1 + 17 R) (1 - 2^-10) >= -b, every x of the run has
// x + b >= |x| 2^-10 > 0 and x (1 + R) + b >= |x| (16 |R| + 2^-12) while the
// block changes by 16 |x R|: the margins are above 2^-12 |x|, far beyond the
// few roundings (each below 2^-52 |x| for |x| >= 2^-900) of the full test,
// which would therefore pass. False leaves the decision to the full test.
// The factor (1 + 17 R) (1 - 2^-10) depends on the multiplier alone: it is
// held with the run's powers (RunPowers::slowFactor), NaN where R lies
// outside [-1/32, 0), so that the test fails there.
inline double slowFactorOf(double lastRise)
{
    constexpr double kMargin = 1.0 - 0x1p-10;
    return lastRise < 0.0 && lastRise >= -1.0 / 32.0 ? (1.0 + 17.0 * lastRise) * kMargin
                                                     : std::numeric_limits<double>::quiet_NaN();
}

[[gnu::always_inline]] inline bool slowEverywhere(double x1, double base, double slowFactor)
{
    const double size = std::fabs(x1);
    const double toward = x1 > 0.0 ? base : -base;
    return size >= 0x1p-900 && size * slowFactor >= -toward;
}

// The same eight values a vector. Where the values of every block change
// little against their size (the slow decays and releases and the settled
// sustain that make up most of a note), a block's value q is its first value
// S plus vs rise[q] (rise[q] = multiplier^q - 1), summed in float from the
// split S = hi + lo: one multiply-add and one addition for eight values. That
// sum is off from the double value by at most 3 2^-24 |vs rise[q]|, below a
// fifth of a float ulp while a block changes by at most a sixteenth of its
// values, so each value is the float nearest the double value or, rarely, its
// neighbour. Otherwise the values come from the double products, four a
// vector, rounded to float as the portable loop rounds them.
//
// The scalar powers, the last rise and the slow blocks' rise vector depend on
// the multiplier alone: they come from `held` when it holds them for this
// multiplier, and are put there otherwise, so that the blocks of a stage do
// not wait on the chain of squarings, nor build the rise anew, every call.
// Puts the powers of a new multiplier into `held`: once per stage or edit,
// out of line, so that the blocks of a run, which find them held, do not
// take this part's frame and registers.
[[gnu::target("avx,fma"), gnu::noinline]] void takeRunPowers(double m, EnvelopeAhdsr::RunPowers& held)
{
    const double m2 = m * m;
    const double m4 = m2 * m2;
    const double m8 = m4 * m4;
    const double m16 = m8 * m8;
    __m256d power[kBlock / 4];
    powerVectors(m, m2, m4, m8, m16, power);
    held.multiplier = m;
    held.m16 = m16;
    held.lastRise = _mm_cvtsd_f64(_mm_unpackhi_pd(
                        _mm256_extractf128_pd(power[7], 1), _mm256_extractf128_pd(power[7], 1)))
        - 1.0;
    held.slowFactor = slowFactorOf(held.lastRise);
    __m256 rise[kBlock / 8];
    riseVectors(power, rise);
    for (int q = 0; q < kBlock / 8; ++q)
        _mm256_storeu_ps(held.rise + 8 * q, rise[q]);
}

template <Sink S>
[[gnu::target("avx,fma"), gnu::always_inline]] inline double segmentWideBody(float* a, float* b,
    std::int32_t count, double v, const SegmentRun& r, float& last, EnvelopeAhdsr::RunPowers& held)
{
    static_assert(kBlock == 32 && sizeof(EnvelopeAhdsr::RunPowers::rise) == kBlock * sizeof(float));
    const double m = r.multiplier;
    // The powers are read from `held` where each part needs them: kept in
    // registers across the run they would be spilled to the stack and read
    // back.
    EnvelopeAhdsr::RunPowers* const pw = &held;
    if (!(m != 0.0 && held.multiplier == m))
        takeRunPowers(m, held);
    const double lastRise = pw->lastRise;
    const double leap = pw->m16 * pw->m16;
    // Locals: the stores below could otherwise alias the run's fields.
    const double scale = r.scale, baseValue = r.base;
    const __m256 depth = _mm256_set1_ps(r.depth), offset = _mm256_set1_ps(r.offset);
    const std::int32_t whole = count & ~std::int32_t{kBlock - 1};

    // The relative change of a block, |x R| / min(|x + base|, |x (1 + R) + base|)
    // for x = v scale and R = rise[kBlock - 1], is largest at one end of the
    // run as long as neither value crosses 0 in between: testing the first and
    // the last block covers all.
    bool slow = false;
    if (whole > 0) {
        double far = 1.0, p = leap;
        for (std::int32_t k = whole / kBlock - 1; k > 0; k >>= 1, p *= p)
            if (k & 1)
                far *= p;
        const double x0 = v * scale, x1 = x0 * far;
        if (slowEverywhere(x1, baseValue, pw->slowFactor)) {
            slow = true;
        } else {
            const double s0 = x0 + baseValue, s1 = x1 + baseValue;
            const double t0 = s0 + x0 * lastRise, t1 = s1 + x1 * lastRise;
            slow = lastRise == 0.0
                || (16.0 * std::fabs(x0 * lastRise) <= std::min(std::fabs(s0), std::fabs(t0))
                    && 16.0 * std::fabs(x1 * lastRise) <= std::min(std::fabs(s1), std::fabs(t1))
                    && (s0 > 0.0) == (s1 > 0.0) && (t0 > 0.0) == (t1 > 0.0));
        }
    }
    if (slow) {
        __m256 e[kBlock / 8] = {};
        __m256 rise[kBlock / 8];
        for (int q = 0; q < kBlock / 8; ++q)
            rise[q] = _mm256_loadu_ps(pw->rise + 8 * q);
        // Two running values a block apart, each moved on two blocks a step:
        // half as long a chain of multiplications, and one pair of them for
        // the two blocks' splits.
        const __m128d leap2 = _mm_set1_pd(leap * leap);
        const __m128d scale2 = _mm_set1_pd(scale), base2 = _mm_set1_pd(baseValue);
        __m128d vw = _mm_setr_pd(v, v * leap);
        std::int32_t j = 0;
        for (; j + 2 * kBlock <= whole; j += 2 * kBlock) {
            const SlowPair pair = slowPairSplit(vw, scale2, base2);
            slowPairValues<0>(pair, rise, e);
            useWide<S>(a + j, S == Sink::MultiplyStereo ? b + j : a + j, e, depth, offset);
            slowPairValues<1>(pair, rise, e);
            useWide<S>(a + j + kBlock, S == Sink::MultiplyStereo ? b + j + kBlock : a + j, e, depth, offset);
            vw = _mm_mul_pd(vw, leap2);
        }
        v = _mm_cvtsd_f64(vw);
        if (j < whole) {
            slowValues(v * scale, baseValue, rise, e);
            useWide<S>(a + j, S == Sink::MultiplyStereo ? b + j : a + j, e, depth, offset);
            v = v * leap;
        }
        last = _mm_cvtss_f32(_mm_permute_ps(_mm256_extractf128_ps(e[kBlock / 8 - 1], 1), 0xff));
    } else if (whole > 0) {
        const TailEnd end = segmentWideExact<S>(a, b, whole, v, m, scale, baseValue, r.depth, r.offset, held);
        v = end.value;
        last = end.last;
    }
    if (whole < count) {
        const TailEnd end = segmentWideTail<S>(a + whole, b ? b + whole : nullptr, count - whole, v, m, scale,
            baseValue, r.depth, r.offset, held);
        v = end.value;
        last = end.last;
    }
    return v;
}

template <Sink S>
[[gnu::target("avx,fma")]] double segmentWide(float* a, float* b, std::int32_t count, double v,
    const SegmentRun& r, float& last, EnvelopeAhdsr::RunPowers& held)
{
    return segmentWideBody<S>(a, b, count, v, r, last, held);
}

// A per-frame call inside one stage, not settled (renderStageRun), as one
// blocked run with its state written back, in one frame with the run itself.
// The run's fields arrive computed by the caller, as for segmentWide: this
// target would fuse the multiply and the subtraction of its base.
template <Sink S>
[[gnu::target("avx,fma"), gnu::noinline]] void stageRunWideAny(EnvelopeAhdsr& env, float* a, float* b,
    std::int32_t count, int s, std::uint32_t end, double v, double multiplier, double scale, double base,
    float depth, float offset)
{
    const SegmentRun run{multiplier, scale, base, depth, offset};
    float last = env.output;
    env.stages[s].value = segmentWideBody<S>(a, b, count, v, run, last, env.runPowers);
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}

// Whether a call is the usual held pair of slow blocks (stageRunWide,
// stageRunZmm): two blocks at the held powers' multiplier, slow everywhere;
// `leap` is then the pair's block power. renderStageRun's guard test holds the
// multiplier above 0 (above 1 - 1 / count below 1), so a held multiplier
// equal to it is one held.
[[gnu::always_inline]] inline bool heldSlowPair(const EnvelopeAhdsr::RunPowers& held, std::int32_t count,
    double v, double multiplier, double scale, double base, double& leap)
{
    if (count != 2 * kBlock || held.multiplier != multiplier)
        return false;
    leap = held.m16 * held.m16;
    // The far power of a two-block run is the leap itself.
    const double x1 = v * scale * leap;
    return slowEverywhere(x1, base, held.slowFactor);
}

// Whether a call of whole pairs of blocks (two or more blocks) is a run of
// slow blocks at the held powers' multiplier, as segmentWideBody's quick test
// finds it: the same far power, formed the same way, and the same test. Such a
// run is segmentWideBody's pair loop; `leap` is then the block power.
[[gnu::always_inline]] inline bool heldSlowPairs(const EnvelopeAhdsr::RunPowers& held, std::int32_t count,
    double v, double multiplier, double scale, double base, double& leap)
{
    if (count < 2 * kBlock || count % (2 * kBlock) != 0 || held.multiplier != multiplier)
        return false;
    if (count == 2 * kBlock)
        return heldSlowPair(held, count, v, multiplier, scale, base, leap);
    leap = held.m16 * held.m16;
    double far = 1.0, p = leap;
    for (std::int32_t k = count / kBlock - 1; k > 0; k >>= 1, p *= p)
        if (k & 1)
            far *= p;
    const double x1 = v * scale * far;
    return slowEverywhere(x1, base, held.slowFactor);
}

// What a held pair leaves: the stage value two leaps on, its last output, and
// the call's end on the grid.
[[gnu::always_inline]] inline void endHeldPair(
    EnvelopeAhdsr& env, int s, std::uint32_t end, double v, double leap, float last)
{
    env.stages[s].value = v * (leap * leap);
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}

// The usual call of a voice's gain envelope: one pair of slow blocks (a
// 64-frame block of a decay or release) whose powers are held. It is
// segmentWideBody's run for such a call, step for step and value for value,
// without the run's loop, its far power, the exact and tail parts and the
// registers they keep: those stay in stageRunWideAny, which takes every call
// this one declines from the start.
template <Sink S>
[[gnu::target("avx,fma")]] void stageRunWide(EnvelopeAhdsr& env, float* a, float* b, std::int32_t count,
    int s, std::uint32_t end, double v, double multiplier, double scale, double base, float depth,
    float offset)
{
    const EnvelopeAhdsr::RunPowers& held = env.runPowers;
    double leap;
    if (heldSlowPair(held, count, v, multiplier, scale, base, leap)) {
        __m256 rise[kBlock / 8];
        for (int q = 0; q < kBlock / 8; ++q)
            rise[q] = _mm256_loadu_ps(held.rise + 8 * q);
        const __m256 depthWide = _mm256_set1_ps(depth), offsetWide = _mm256_set1_ps(offset);
        const SlowPair pair = slowPairSplit(_mm_setr_pd(v, v * leap), _mm_set1_pd(scale), _mm_set1_pd(base));
        __m256 e[kBlock / 8];
        slowPairValues<0>(pair, rise, e);
        useWide<S>(a, S == Sink::MultiplyStereo ? b : a, e, depthWide, offsetWide);
        slowPairValues<1>(pair, rise, e);
        useWide<S>(a + kBlock, S == Sink::MultiplyStereo ? b + kBlock : a, e, depthWide, offsetWide);
        endHeldPair(env, s, end, v, leap,
            _mm_cvtss_f32(_mm_permute_ps(_mm256_extractf128_ps(e[kBlock / 8 - 1], 1), 0xff)));
        return;
    }
    stageRunWideAny<S>(env, a, b, count, s, end, v, multiplier, scale, base, depth, offset);
}

// A held pair's two blocks as stageRunZmm's blocks take them: each block's
// first value (high and low parts) and slope, slowPairSplit's values with the
// same roundings, the values and the slopes converted each on their own.
struct ZmmPairStart {
    float high[2], slope[2], low[2];
};

[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline ZmmPairStart zmmPairStartOf(
    double v0, double v1, double scale, double base)
{
    const __m128d vs = _mm_mul_pd(_mm_setr_pd(v0, v1), _mm_set1_pd(scale));
    const __m128d first = _mm_add_pd(vs, _mm_set1_pd(base));
    const __m128 high = _mm_cvtpd_ps(first);
    const __m128 slopes = _mm_cvtpd_ps(vs);
    const __m128 low = _mm_cvtpd_ps(_mm_sub_pd(first, _mm_cvtps_pd(high)));
    return {{_mm_cvtss_f32(high), _mm_cvtss_f32(_mm_permute_ps(high, 0x55))},
        {_mm_cvtss_f32(slopes), _mm_cvtss_f32(_mm_permute_ps(slopes, 0x55))},
        {_mm_cvtss_f32(low), _mm_cvtss_f32(_mm_permute_ps(low, 0x55))}};
}

[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline ZmmPairStart zmmPairStart(
    double v, double leap, double scale, double base)
{
    return zmmPairStartOf(v, v * leap, scale, base);
}

// The pair's last value, the run's last place formed alone (lastRise: the
// rise of the block's last place).
[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline float zmmPairLast(
    const ZmmPairStart& p, float lastRise)
{
    return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(p.high[1]),
        _mm_fmadd_ss(_mm_set_ss(p.slope[1]), _mm_set_ss(lastRise), _mm_set_ss(p.low[1]))));
}

// The held run's rise (RunPowers::rise, multiplier^q - 1 for q < 32), sixteen
// a vector, formed from the multiplier m and the held m16 with the products
// and roundings takeRunPowers stored it with; returns its last place.
// Forming it costs a few vector steps that wait on nothing but m; reading the
// stored table would take two more lines of the object into every block of
// the run, each a miss when the voices' state has left the nearer caches.
[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline float zmmRise(
    double m, double m16, __m512* rise)
{
    const double m2 = m * m;
    const double m4 = m2 * m2;
    const double m8 = m4 * m4;
    // power[0] of powerVectors in both halves, times 1 and m4: power[0] and
    // power[1]; then times m8 (power[2], power[3]) and m16 (power[4] ..).
    const double m3 = m2 * m;
    const __m512d low = _mm512_setr_pd(1.0, m, m2, m3, 1.0, m, m2, m3);
    __m512d p0 = _mm512_mul_pd(low, _mm512_setr_pd(1.0, 1.0, 1.0, 1.0, m4, m4, m4, m4));
    __m512d p1 = _mm512_mul_pd(p0, _mm512_set1_pd(m8));
    __m512d p2 = _mm512_mul_pd(p0, _mm512_set1_pd(m16));
    __m512d p3 = _mm512_mul_pd(p1, _mm512_set1_pd(m16));
    // Each power rounded before 1 is taken off it, as stored (not fused).
    asm("" : "+v"(p0), "+v"(p1), "+v"(p2), "+v"(p3));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256 r0 = _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(p0, one));
    const __m256 r1 = _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(p1, one));
    const __m256 r2 = _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(p2, one));
    const __m256 r3 = _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(p3, one));
    const __m512d none = _mm512_setzero_pd();
    rise[0] = _mm512_castpd_ps(_mm512_maskz_insertf64x4(
        0xff, _mm512_maskz_insertf64x4(0xff, none, _mm256_castps_pd(r0), 0), _mm256_castps_pd(r1), 1));
    rise[1] = _mm512_castpd_ps(_mm512_maskz_insertf64x4(
        0xff, _mm512_maskz_insertf64x4(0xff, none, _mm256_castps_pd(r2), 0), _mm256_castps_pd(r3), 1));
    return _mm_cvtss_f32(_mm_permute_ps(_mm256_extractf128_ps(r3, 1), 0xff));
}

// Sixteen gains of a slow block from its first value (h + l) and slope, as
// slowPairValues forms the values and useWide the gains (the build fuses its
// product and sum there).
[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline __m512 zmmGains(
    __m512 h, __m512 slope, __m512 l, __m512 rise, __m512 depth, __m512 offset)
{
    return _mm512_fmadd_ps(_mm512_add_ps(h, _mm512_fmadd_ps(slope, rise, l)), depth, offset);
}

// One slow block of stageRunZmm: its values from the block's first value
// (h + l) and slope as slowPairValues forms them, and the samples times their
// gains as useWide forms them (the build fuses its product and sum there).
template <Sink S>
[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline void zmmBlock(
    float* x, float* y, float h, float slope, float l, const __m512* rise, __m512 depth, __m512 offset)
{
    const __m512 hw = _mm512_set1_ps(h), slopeWide = _mm512_set1_ps(slope), lw = _mm512_set1_ps(l);
    for (int q = 0; q < 2; ++q) {
        const __m512 g = zmmGains(hw, slopeWide, lw, rise[q], depth, offset);
        _mm512_storeu_ps(x + 16 * q, _mm512_mul_ps(_mm512_loadu_ps(x + 16 * q), g));
        if constexpr (S == Sink::MultiplyStereo)
            _mm512_storeu_ps(y + 16 * q, _mm512_mul_ps(_mm512_loadu_ps(y + 16 * q), g));
    }
}

// stageRunWide's usual call where the processor has 512-bit vectors: the same
// values from the same operations, sixteen a vector. The back of a voice
// waits for this call's values before it mixes them, so the steps between the
// running value and the samples are kept few: the split of the two blocks'
// first values converts the values and the slopes each on their own (no
// four-wide conversion to gather them first), and the blocks take half the
// vector steps. Every other call goes on as in stageRunWide.
template <Sink S>
[[gnu::target("avx512f,avx512vl,avx,fma")]] void stageRunZmm(EnvelopeAhdsr& env, float* a, float* b,
    std::int32_t count, int s, std::uint32_t end, double v, double multiplier, double scale, double base,
    float depth, float offset)
{
    const EnvelopeAhdsr::RunPowers& held = env.runPowers;
    double leap;
    if (heldSlowPair(held, count, v, multiplier, scale, base, leap)) {
        __m512 rise[2];
        const float lastRise = zmmRise(multiplier, held.m16, rise);
        const __m512 depthWide = _mm512_set1_ps(depth), offsetWide = _mm512_set1_ps(offset);
        const ZmmPairStart p = zmmPairStart(v, leap, scale, base);
        zmmBlock<S>(a, b, p.high[0], p.slope[0], p.low[0], rise, depthWide, offsetWide);
        zmmBlock<S>(a + kBlock, S == Sink::MultiplyStereo ? b + kBlock : b, p.high[1], p.slope[1], p.low[1],
            rise, depthWide, offsetWide);
        endHeldPair(env, s, end, v, leap, zmmPairLast(p, lastRise));
        return;
    }
    stageRunWideAny<S>(env, a, b, count, s, end, v, multiplier, scale, base, depth, offset);
}

// One slow block of stageRunZmmMix: zmmBlock's products, kept in the
// samples, and their mix into the two outputs as the voice's mix forms it,
// the product and the sum each rounded (not fused).
[[gnu::target("avx512f,avx512vl,avx,fma"), gnu::always_inline]] inline void zmmBlockMix(float* x, float* left,
    float* right, __m512 leftGain, __m512 rightGain, float h, float slope, float l, const __m512* rise,
    __m512 depth, __m512 offset)
{
    const __m512 hw = _mm512_set1_ps(h), slopeWide = _mm512_set1_ps(slope), lw = _mm512_set1_ps(l);
    for (int q = 0; q < 2; ++q) {
        const __m512 g = zmmGains(hw, slopeWide, lw, rise[q], depth, offset);
        const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(x + 16 * q), g);
        _mm512_storeu_ps(x + 16 * q, y);
        __m512 toLeft = _mm512_mul_ps(leftGain, y);
        asm("" : "+v"(toLeft)); // the sum below is not to absorb the product
        _mm512_storeu_ps(left + 16 * q, _mm512_add_ps(_mm512_loadu_ps(left + 16 * q), toLeft));
        __m512 toRight = _mm512_mul_ps(rightGain, y);
        asm("" : "+v"(toRight));
        _mm512_storeu_ps(right + 16 * q, _mm512_add_ps(_mm512_loadu_ps(right + 16 * q), toRight));
    }
}

// stageRunZmm's held pairs with the mix of renderMultiplyMix; the caller has
// found the run slow and its powers held (heldSlowPairs gave `leap`). One
// pair is stageRunZmm's call; a longer run moves its two running values on
// two blocks a pair, as segmentWideBody's pair loop does, the same values.
[[gnu::target("avx512f,avx512vl,avx,fma")]] void stageRunZmmMix(EnvelopeAhdsr& env, float* a, float* left,
    float* right, float leftGain, float rightGain, std::int32_t count, int s, std::uint32_t end, double v,
    double leap, double scale, double base, float depth, float offset)
{
    __m512 rise[2];
    const float lastRise = zmmRise(env.runPowers.multiplier, env.runPowers.m16, rise);
    const __m512 depthWide = _mm512_set1_ps(depth), offsetWide = _mm512_set1_ps(offset);
    const __m512 leftWide = _mm512_set1_ps(leftGain), rightWide = _mm512_set1_ps(rightGain);
    if (count == 2 * kBlock) {
        const ZmmPairStart p = zmmPairStart(v, leap, scale, base);
        zmmBlockMix(a, left, right, leftWide, rightWide, p.high[0], p.slope[0], p.low[0], rise, depthWide,
            offsetWide);
        zmmBlockMix(a + kBlock, left + kBlock, right + kBlock, leftWide, rightWide, p.high[1], p.slope[1],
            p.low[1], rise, depthWide, offsetWide);
        endHeldPair(env, s, end, v, leap, zmmPairLast(p, lastRise));
        return;
    }
    const double leap2 = leap * leap;
    double first = v, second = v * leap;
    float last = 0.0f;
    for (std::int32_t j = 0; j < count; j += 2 * kBlock) {
        const ZmmPairStart p = zmmPairStartOf(first, second, scale, base);
        zmmBlockMix(a + j, left + j, right + j, leftWide, rightWide, p.high[0], p.slope[0], p.low[0], rise,
            depthWide, offsetWide);
        zmmBlockMix(a + j + kBlock, left + j + kBlock, right + j + kBlock, leftWide, rightWide, p.high[1],
            p.slope[1], p.low[1], rise, depthWide, offsetWide);
        last = zmmPairLast(p, lastRise);
        first *= leap2;
        second *= leap2;
    }
    env.stages[s].value = first;
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}

// settledRunWide's call (a settled stage, whole 64-frame pairs) with the mix
// of renderMultiplyMix: each sample times the one gain g, kept in the
// samples, and its mix into the two outputs as the voice's mix forms it, the
// product and the sum each rounded (not fused), left before right.
[[gnu::target("avx512f,avx512vl,avx,fma")]] void settledRunZmmMix(EnvelopeAhdsr& env, float* a, float* left,
    float* right, float leftGain, float rightGain, std::int32_t count, std::uint32_t end, float last, float g)
{
    const __m512 gain = _mm512_set1_ps(g);
    const __m512 leftWide = _mm512_set1_ps(leftGain), rightWide = _mm512_set1_ps(rightGain);
    for (std::int32_t i = 0; i < count; i += 16) {
        const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(a + i), gain);
        _mm512_storeu_ps(a + i, y);
        __m512 toLeft = _mm512_mul_ps(leftWide, y);
        asm("" : "+v"(toLeft)); // the sum below is not to absorb the product
        _mm512_storeu_ps(left + i, _mm512_add_ps(_mm512_loadu_ps(left + i), toLeft));
        __m512 toRight = _mm512_mul_ps(rightWide, y);
        asm("" : "+v"(toRight));
        _mm512_storeu_ps(right + i, _mm512_add_ps(_mm512_loadu_ps(right + i), toRight));
    }
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}

// A per-frame call inside a settled stage (the sustain, the hold): every
// frame multiplied by the one gain g, eight a vector, the state written back.
// The gain arrives computed by the caller, as the portable code computes it.
template <Sink S>
[[gnu::target("avx,fma")]] void settledRunWide(
    EnvelopeAhdsr& env, float* a, float* b, std::int32_t count, std::uint32_t end, float last, float g)
{
    const __m256 gain = _mm256_set1_ps(g);
    if (count == 2 * kBlock) {
        // A voice's usual block, straight through.
        for (int q = 0; q < 2 * kBlock; q += 8) {
            _mm256_storeu_ps(a + q, _mm256_mul_ps(_mm256_loadu_ps(a + q), gain));
            if constexpr (S == Sink::MultiplyStereo)
                _mm256_storeu_ps(b + q, _mm256_mul_ps(_mm256_loadu_ps(b + q), gain));
        }
        env.output = last;
        env.phase = end;
        env.gridFrames = 0;
        return;
    }
    std::int32_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (int q = 0; q < kBlock; q += 8) {
            _mm256_storeu_ps(a + i + q, _mm256_mul_ps(_mm256_loadu_ps(a + i + q), gain));
            if constexpr (S == Sink::MultiplyStereo)
                _mm256_storeu_ps(b + i + q, _mm256_mul_ps(_mm256_loadu_ps(b + i + q), gain));
        }
    }
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), gain));
        if constexpr (S == Sink::MultiplyStereo)
            _mm256_storeu_ps(b + i, _mm256_mul_ps(_mm256_loadu_ps(b + i), gain));
    }
    for (; i < count; ++i) {
        a[i] *= g;
        if constexpr (S == Sink::MultiplyStereo)
            b[i] *= g;
    }
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}
#else
template <Sink S>
double segmentWide(float* a, float* b, std::int32_t count, double v, const SegmentRun& r, float& last,
    EnvelopeAhdsr::RunPowers&)
{
    return segmentBody<S>(a, b, count, v, r, last);
}
#endif

// A settled stage (the sustain, the hold) keeps one value: the render
// operation writes, adds or multiplies by a constant.
template <Sink S>
void settledSegment(
    float* __restrict a, float* __restrict b, std::int32_t count, float e, float depth, float offset)
{
    const float g = e * depth + offset;
    for (std::int32_t i = 0; i < count; ++i) {
        if constexpr (S == Sink::Values) {
            a[i] = e;
        } else if constexpr (S == Sink::Store) {
            a[i] = e * depth;
        } else if constexpr (S == Sink::Add) {
            a[i] = a[i] + e * depth;
        } else if constexpr (S == Sink::Multiply) {
            a[i] *= g;
        } else {
            a[i] *= g;
            b[i] *= g;
        }
    }
}

template <Sink S>
inline double segment(bool wide, float* a, float* b, std::int32_t count, double v, const SegmentRun& r,
    float& last, EnvelopeAhdsr::RunPowers& held)
{
    if (r.multiplier == 1.0) {
        last = static_cast<float>(v * r.scale + r.base);
        settledSegment<S>(a, b, count, last, r.depth, r.offset);
        return v;
    }
    return wide ? segmentWide<S>(a, b, count, v, r, last, held) : segmentPortable<S>(a, b, count, v, r, last);
}

// A per-frame call inside one stage (renderStageRun) as one run, settled or
// blocked, with its state written back.
template <Sink S>
[[gnu::noinline]] void stageRun(EnvelopeAhdsr& env, float* a, float* b, std::int32_t count, int s,
    std::uint32_t end, double v, double multiplier, double scale, double base, float depth, float offset,
    bool wide)
{
    const SegmentRun run{multiplier, scale, base, depth, offset};
    float last = env.output;
    env.stages[s].value = segment<S>(wide, a, b, count, v, run, last, env.runPowers);
    env.output = last;
    env.phase = end;
    env.gridFrames = 0;
}

// The attack curve runs from a nearly straight segment (start ratio
// kFlatCurve) to a strongly bent one (kSteepCurve) on a logarithmic scale.
constexpr float kFlatCurve = 0.00005f;
constexpr double kSteepCurve = 25.0;
// One phase unit as a fraction of a stage: 2^-31.
constexpr float kPhaseUnit = 4.656612873077393e-10f;

inline float exp2Series(const float* c, float x)
{
    const float x2 = x * x;
    const float x3 = x2 * x;
    const float e = 1.0f + x + x2 * c[0] + x3 * c[1] + x2 * x2 * c[2] + x3 * x2 * c[3] + x3 * x3 * c[4];
    return (x > -9.99999975e-6f && x < 9.99999975e-6f) ? 1.0f : e;
}

} // namespace

EnvelopeAhdsr::EnvelopeAhdsr() noexcept
{
    family = kFamilyEnvelope;
    hasRelease = true;
    smoothing = 0.2f;
    offset = 0.0f;
    renderStepReciprocal = 1.0f;
    renderStep = 1;
    triggered = 0;
    curveReset();
}

void EnvelopeAhdsr::curveReset()
{
    attackScale = 1.0;
    attackStart = 0.0;
    attackOffset = 0.0;
    for (int k : {kHold, kSustain, kEnd})
        stageMultiplier[k] = 1.0;
    for (int k : {kSustain, kEnd})
        stepIncrement[k] = 0;
    stages[kEnd].offset = 0.0f;
    stages[kEnd].scale = 1.0f;
    renderStep = 1;
}

void EnvelopeAhdsr::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    curveReset();
}

void EnvelopeAhdsr::storeDisplayState(ModulationDisplayState* display, std::int32_t index)
{
    if (!display || index < 0 || index >= kDisplayEntries)
        return;
    AhdsrDisplayEntry& e = display->ahdsr[index];
    e.attack = attackTime;
    e.hold = holdTime;
    e.decay = decayTime;
    e.sustain = sustain;
    e.release = releaseTime;
    e.changed = 1;
}

void EnvelopeAhdsr::setIntensity(float x, bool)
{
    depth = x;
    intensity = x;
    offset = envelopeOffset(x, inverted);
}

void EnvelopeAhdsr::setRenderStep(std::int32_t n)
{
    // Every setter and release divide by the step.
    if (n < 1)
        n = 1;
    renderStep = n;
    renderStepReciprocal = 1.0f / static_cast<float>(n);
}

// ---- setters -----------------------------------------------------------------

void EnvelopeAhdsr::setStageTime(int k, float milliseconds, double base, double exponent, bool multipliers)
{
    // Times from patches are not trusted: a negative or undefined time is 0,
    // and the sample count is capped at one stage's phase range.
    double samples
        = static_cast<double>(milliseconds) * static_cast<double>(0.001f) * static_cast<double>(sampleRate);
    if (!(samples > 0.0))
        samples = 0.0;
    if (samples > 2147483648.0)
        samples = 2147483648.0;
    const std::uint32_t n = static_cast<std::uint32_t>(samples);
    const std::uint32_t step = static_cast<std::uint32_t>(renderStep < 1 ? 1 : renderStep);

    std::uint32_t count = n / step;
    if (count == 0) {
        stepIncrement[k] = kWholeStage;
        count = 1;
    } else {
        stepIncrement[k] = static_cast<std::uint32_t>(2147483648.0 / static_cast<double>(count));
    }
    if (multipliers)
        stageMultiplier[k] = std::pow(base, exponent / static_cast<double>(count));
}

void EnvelopeAhdsr::setAttackCurve(float curving)
{
    const double c = curving;
    const double t = c <= 0.0 ? 1.0 + c : 1.0 - c;
    const double lo = std::log(static_cast<double>(kFlatCurve));
    const double e = std::exp(lo + t * (std::log(kSteepCurve) - lo));
    if (c <= 0.0) {
        attackScale = 1.0;
        attackStart = e;
        attackRatio = (1.0 + e) / e;
        attackOffset = kCurveFloor - e;
    } else {
        attackScale = -1.0;
        attackStart = 1.0 + e;
        attackRatio = e / (1.0 + e);
        attackOffset = (1.0 + e) - kCurveFloor;
    }
}

namespace {
float plainTime(float milliseconds)
{
    return milliseconds > 0.0f ? milliseconds : 0.0f;
}
} // namespace

void EnvelopeAhdsr::setAttackTime(float milliseconds)
{
    attackTime = plainTime(milliseconds);
    setStageTime(kAttack, milliseconds, attackRatio, 1.0, true);
}

void EnvelopeAhdsr::setHoldTime(float milliseconds)
{
    holdTime = plainTime(milliseconds);
    setStageTime(kHold, milliseconds, 1.0, 0.0, false);
}

void EnvelopeAhdsr::setDecayTime(float milliseconds)
{
    decayTime = plainTime(milliseconds);
    setStageTime(kDecay, milliseconds, kDecayRatio, -1.0, true);
}

void EnvelopeAhdsr::setSustain(float level)
{
    sustain = level;
    sustainLevel = level;
}

void EnvelopeAhdsr::setReleaseTime(float milliseconds)
{
    releaseTime = plainTime(milliseconds);
    setStageTime(kRelease, milliseconds, kDecayRatio, -1.0, true);
}

// ---- note events ---------------------------------------------------------------

void EnvelopeAhdsr::trigger()
{
    triggered = 1;
    released = 0;
    phase = 0;
    gridFrames = 0;
    stage = kAttack;
    while (stepIncrement[stage] == kWholeStage && stage < kSustain)
        ++stage;
    finished = false;
    const double start[kStages]
        = {attackStart, kSegmentTop, kSegmentTop, kCurveFloor, kSegmentTop, kCurveFloor};
    for (int k = 0; k < kStages; ++k) {
        stages[k].value = start[k];
        stages[k].multiplier = stageMultiplier[k];
        stages[k].increment = stepIncrement[k];
    }
    stages[kAttack].offset = static_cast<float>(attackOffset);
    stages[kAttack].scale = static_cast<float>(attackScale);
    stages[kHold].offset = 0.0f;
    stages[kHold].scale = 1.0f;
    stages[kDecay].offset = sustainLevel;
    stages[kDecay].scale = 1.0f - sustainLevel;
    stages[kSustain].offset = sustainLevel;
    stages[kSustain].scale = 1.0f;
    stages[kRelease].offset = 0.0f;
    stages[kRelease].scale = sustainLevel;
}

void EnvelopeAhdsr::release(std::int32_t frames)
{
    const std::uint32_t offsetFrames = static_cast<std::uint32_t>(std::max(frames, 0));
    // n: render steps from now until the stage change. With renderStep 1 the
    // note-off frame itself. A control-rate envelope counts on its step grid:
    // the release starts with the first grid step after the one that holds the
    // note-off, so the same note-off gives the same release for any chunk size.
    const bool onGrid = renderStep > 1;
    std::uint32_t n = offsetFrames;
    if (onGrid) {
        const std::uint32_t r = static_cast<std::uint32_t>(renderStep);
        const std::uint32_t g = static_cast<std::uint32_t>(gridFrames) % r;
        n = static_cast<std::uint32_t>((static_cast<std::uint64_t>(offsetFrames) + g) / r) + 1u
            - (g ? 1u : 0u);
    }
    if (!released) {
        released = 1;
        if (stage < kRelease && triggered) {
            if (!onGrid)
                n = std::max<std::uint32_t>(n, 1);
            // On the grid, stage lengths are counted exactly (a reshaped stage
            // lasts n steps); with renderStep 1 the truncating division keeps
            // the documented "n, or n + 1" steps.
            auto divide = [onGrid](std::uint32_t a, std::uint32_t b) -> std::uint32_t {
                return onGrid ? static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) + b - 1) / b)
                              : a / b;
            };
            int i = stage;
            for (; i < kSustain; ++i) {
                const std::uint32_t a = stages[i].increment ? stages[i].increment : 1;
                const std::uint32_t r = divide((i == stage) ? kWholeStage - phase : kWholeStage, a);
                if (n <= r)
                    break;
                n -= r;
            }
            if (i >= kSustain) {
                if (n == 0) {
                    // The note-off falls on the step about to be taken.
                    stage = kRelease;
                    phase = 0;
                } else {
                    stages[kSustain].increment = divide(kWholeStage, n);
                }
            } else {
                const std::uint32_t range = (i == stage) ? kWholeStage - phase : kWholeStage;
                if (n > 0)
                    stages[i].increment = divide(range, n);
                const double level
                    = (stages[i].value * std::pow(stages[i].multiplier, static_cast<double>(n)) - kCurveFloor)
                        * static_cast<double>(stages[i].scale)
                    + static_cast<double>(stages[i].offset);
                const float l = static_cast<float>(level);
                stages[kRelease].scale = l;
                for (int j = i + 1; j <= kSustain; ++j) {
                    stages[j].increment = kWholeStage;
                    stages[j].scale = l;
                    stages[j].offset = 0.0f;
                    stages[j].value = kSegmentTop;
                }
                if (n == 0) {
                    stage = i + 1;
                    phase = 0;
                }
            }
        }
    }
    if (syncSource)
        syncSource->setReleased(true);
}

void EnvelopeAhdsr::skipSustain()
{
    stages[kSustain].increment = kWholeStage;
}

void EnvelopeAhdsr::setPhase(const ModulatorPosition* position)
{
    const int s = std::clamp<std::int32_t>(position->stage, kAttack, kEnd);
    double x = position->position * 2147483648.0;
    if (!(x >= 0.0))
        x = 0.0;
    if (x > 2147483647.0)
        x = 2147483647.0;
    stage = s;
    finished = s == kEnd;
    phase = static_cast<std::uint32_t>(x);
    gridFrames = 0;
    const double start[kStages]
        = {attackStart, kSegmentTop, kSegmentTop, kCurveFloor, kSegmentTop, kCurveFloor};
    for (int k = 0; k < kStages; ++k)
        stages[k].value = start[k];
    if (stepIncrement[s] != 0)
        stages[s].value *= std::pow(stageMultiplier[s].load(), x / static_cast<double>(stepIncrement[s]));
}

ModulatorPosition* EnvelopeAhdsr::getPhase(ModulatorPosition* position) const
{
    position->stage = stage;
    position->position = static_cast<double>(phase) * static_cast<double>(kPhaseUnit);
    return position;
}

void EnvelopeAhdsr::copySettings(const Modulator* other)
{
    if (!other)
        return;
    bypassed = other->bypassed;
    intensity = other->intensity;
}

void EnvelopeAhdsr::copyState(const Modulator* other)
{
    const auto* o = static_cast<const EnvelopeAhdsr*>(other);
    phase = o->phase;
    stage = o->stage;
    finished = o->stage == kEnd;
    for (int k = 0; k < kStages; ++k)
        stages[k].value = o->stages[k].value;
    gridFrames = o->gridFrames;
    output = o->output;
}

float EnvelopeAhdsr::currentValue() const
{
    const int s = stage;
    const long double v
        = (static_cast<long double>(stages[s].value) - kCurveFloor) * stages[s].scale + stages[s].offset;
    return static_cast<float>(v * depth + offset);
}

// ---- stepping ------------------------------------------------------------------

template <class Emit> void EnvelopeAhdsr::steps(std::int32_t n, Emit&& emit)
{
    while (n > 0) {
        const int s = stage;
        const std::uint32_t inc = stages[s].increment;
        const double mult = stages[s].multiplier;
        std::int64_t run = n;
        if (inc != 0
            && phase + static_cast<std::uint64_t>(inc) * static_cast<std::uint64_t>(n) >= kWholeStage) {
            // The stage ends within these steps: the steps it has left.
            const std::uint64_t left = (static_cast<std::uint64_t>(kWholeStage) - phase + inc - 1) / inc;
            if (left < static_cast<std::uint64_t>(run))
                run = static_cast<std::int64_t>(left);
        }
        double v = stages[s].value;
        const double scale = stages[s].scale;
        const double off = stages[s].offset;
        float out = output;
        // mult^run >= 1 - run (1 - mult) for 0 <= mult < 1: the power is taken
        // only when that bound cannot tell.
        const double runLength = static_cast<double>(run);
        const bool guardNeutral = v > kGuardNeutral
            && (mult >= 1.0 || v * (1.0 - runLength * (1.0 - mult)) > kGuardNeutral
                || v * std::pow(mult, runLength) > kGuardNeutral);
        if (guardNeutral) {
            std::int64_t j = 0;
            if constexpr (requires(Emit & e, std::int32_t count, float x) { e.hold(count, x); }) {
                // A stage that keeps its value (hold, sustain) gives one value
                // for the whole run: v * 1 is v, so nothing is left to step.
                if (mult == 1.0) {
                    out = static_cast<float>((v - kCurveFloor) * scale + off);
                    emit.hold(static_cast<std::int32_t>(run), out);
                    j = run;
                }
            }
            if constexpr (requires(
                              Emit & e, const SegmentRun& r, float& last) { e.block(0, 0.0, r, last); }) {
                // Values from powers of the multiplier: the running value takes
                // one multiplication per kBlock steps, so the values no longer
                // wait on each other and the turn vectorises.
                // Against one multiplication per step the values differ by a few
                // double roundings (about 1e-15 relative, 1e-9 after 10^7
                // steps), far below the float they are written as.
                if (j == 0 && run >= kBlock) {
                    const SegmentRun segmentRun{mult, scale, off - kCurveFloor * scale, 1.0f, 0.0f};
                    v = emit.block(static_cast<std::int32_t>(run), v, segmentRun, out);
                    j = run;
                }
            }
            for (; j < run; ++j) {
                out = static_cast<float>((v - kCurveFloor) * scale + off);
                v = v * mult;
                emit(out);
            }
        } else {
            for (std::int64_t j = 0; j < run; ++j) {
                out = static_cast<float>((v - kCurveFloor) * scale + off);
                v = v * mult;
                v = v + kDenormalGuard;
                emit(out);
            }
        }
        stages[s].value = v;
        output = out;
        const std::uint64_t p = phase + static_cast<std::uint64_t>(inc) * static_cast<std::uint64_t>(run);
        if (p >= kWholeStage) {
            stage = s < kEnd ? s + 1 : kEnd;
            finished = stage == kEnd;
            phase = 0;
        } else {
            phase = static_cast<std::uint32_t>(p);
        }
        n -= static_cast<std::int32_t>(run);
    }
}

float EnvelopeAhdsr::step()
{
    float v = 0.0f;
    steps(1, [&](float x) { v = x; });
    return v;
}

// ---- render operations -----------------------------------------------------------

namespace {

struct Apply {
    float* a;
    float* b;
    float depth;
    float offset;
    float ln2;
    const float* series;
    bool replace;

    template <int Op> void at(std::int32_t i, float v) const
    {
        if constexpr (Op == kOpMultiply) {
            a[i] *= v * depth + offset;
        } else if constexpr (Op == kOpStereo) {
            const float g = v * depth + offset;
            a[i] *= g;
            b[i] *= g;
        } else if constexpr (Op == kOpCombine) {
            const float g = v * depth + offset;
            a[i] = replace ? g : 1.0f - (1.0f - a[i]) * (1.0f - g);
        } else if constexpr (Op == kOpAdd) {
            const float h = v * depth;
            a[i] = replace ? h : a[i] + h;
        } else {
            const float f = exp2Series(series, v * depth * ln2);
            a[i] = replace ? f : a[i] * f;
        }
    }
};

constexpr bool perFrame(int op)
{
    return op == kOpMultiply || op == kOpStereo || op == kOpFullRate;
}

} // namespace

namespace {

// Whether a control call is a voice's usual block: two whole grid steps of
// renderStep frames from a grid point, one control value each.
[[gnu::always_inline]] inline bool isGridPair(
    const EnvelopeAhdsr& env, std::int32_t frameCount, std::int32_t step)
{
    const std::int32_t r = env.renderStep;
    return r > 1 && step == r && env.gridFrames == 0 && frameCount - r == r;
}

// The grid steps of a control call inside one stage (renderGridRun), `count`
// of them, or N when N is not 0: the same values and state either way.
// Shifted: the call starts between grid points (a note that started off a
// block's grid), so its first value is the one held since the last grid
// point and each step's value lands one place later; the last step's value
// is held for the next call, as renderFrames leaves it.
template <int N, bool Shifted = false>
[[gnu::always_inline]] inline bool gridStepsRun(
    EnvelopeAhdsr& env, float* control, std::int32_t count, bool replace)
{
    const std::int32_t n = N > 0 ? N : count;
    const int s = env.stage;
    const std::uint32_t inc = env.stages[s].increment;
    const std::uint64_t end = env.phase + static_cast<std::uint64_t>(inc) * static_cast<std::uint64_t>(n);
    if (end >= EnvelopeAhdsr::kWholeStage)
        return false;
    double value = env.stages[s].value;
    const double mult = env.stages[s].multiplier;
    const double scale = env.stages[s].scale;
    const double off = env.stages[s].offset;
    const float d = env.depth;
    float held = env.output;
    // Whether every step's guard test below passes: a rising value stays
    // above the bound it starts above; a falling one (0 < mult < 1) ends
    // above v (1 - count (1 - mult)) less its roundings, which twice the
    // bound covers for any value below 1e6, so that each step's value and
    // its product with mult stay above kGuardNeutral. Such a call leaves the
    // test out, with the same values.
    const bool neutral = value > kGuardNeutral
        && (mult >= 1.0
            || (mult > 0.0 && value < 1e6
                && value * (1.0 - static_cast<double>(n) * (1.0 - mult)) > 2.0 * kGuardNeutral));
    float* const out = Shifted ? control + 1 : control;
    const std::int32_t written = Shifted ? n - 1 : n;
    if constexpr (Shifted) {
        const float h = held * d;
        control[0] = replace ? h : control[0] + h;
    }
    if (neutral) {
        for (std::int32_t k = 0; k < written; ++k) {
            held = static_cast<float>((value - EnvelopeAhdsr::kCurveFloor) * scale + off);
            value = value * mult;
            const float h = held * d;
            out[k] = replace ? h : out[k] + h;
        }
        if constexpr (Shifted) {
            held = static_cast<float>((value - EnvelopeAhdsr::kCurveFloor) * scale + off);
            value = value * mult;
        }
    } else {
        for (std::int32_t k = 0; k < written; ++k) {
            held = static_cast<float>((value - EnvelopeAhdsr::kCurveFloor) * scale + off);
            value = guardedStep(value, mult);
            const float h = held * d;
            out[k] = replace ? h : out[k] + h;
        }
        if constexpr (Shifted) {
            held = static_cast<float>((value - EnvelopeAhdsr::kCurveFloor) * scale + off);
            value = guardedStep(value, mult);
        }
    }
    env.stages[s].value = value;
    env.phase = static_cast<std::uint32_t>(end);
    env.output = held;
    return true;
}

// The start of a call of frameCount frames that lies inside the current
// stage, the stage running on past the call, and that passes the guard test
// of steps() on its first, cheap bound: the stage, the call's end phase, the
// stage's value and multiplier and its mapping (value x scale + base). False
// for any other call, with nothing changed.
struct StageRunStart {
    int stage;
    std::uint64_t end;
    double value, multiplier, scale, base;
};

[[gnu::always_inline]] inline bool stageRunStart(
    const EnvelopeAhdsr& env, std::int32_t frameCount, StageRunStart& run)
{
    const int s = env.stage;
    const EnvelopeAhdsr::StageState& st = env.stages[s];
    const std::uint64_t p
        = env.phase + static_cast<std::uint64_t>(st.increment) * static_cast<std::uint64_t>(frameCount);
    const double v = st.value;
    const double mult = st.multiplier;
    if (!(p < EnvelopeAhdsr::kWholeStage && v > kGuardNeutral
            && (mult >= 1.0 || v * (1.0 - static_cast<double>(frameCount) * (1.0 - mult)) > kGuardNeutral)))
        return false;
    const double scale = st.scale;
    const double off = st.offset;
    run = {s, p, v, mult, scale, off - EnvelopeAhdsr::kCurveFloor * scale};
    return true;
}

} // namespace

// One render call. Control operations write one value per `step` frames, taken
// at the first frame of the period; the per-frame operations one per frame.
//
// The envelope steps on a fixed grid of renderStep frames that starts at the
// trigger and runs on across chunks (gridFrames): a step is taken at every grid
// point and its value holds until the next one. A chunk therefore advances the
// envelope by exactly its own length whatever that is, and the steps (and with
// them the stage changes) fall on the same frames for any chunk size. With
// renderStep 1 this is one step per frame.
//
// A copy that links nothing this chunk (the usual case: no curve shared or
// recorded) has no buffer to record into or replay and nothing to hand over
// afterwards: its calls take the direct runs and the general render without
// the linking steps, so that a direct run ends in no more than its own work.
template <int Op>
[[gnu::always_inline]] inline void EnvelopeAhdsr::render(
    float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (linkState == kLinkNone || linkState == kLinkDetached) {
        // beginBlock without linking.
        replayBuffer = nullptr;
        recordBuffer = nullptr;
        if (frameCount > chunkLength)
            chunkLength = frameCount;
        if constexpr (Op == kOpMultiply || Op == kOpStereo) {
            if (renderStageRun<Op>(a, b, frameCount))
                return;
        }
        if constexpr (Op == kOpAdd) {
            // A voice's usual block of two grid steps (64 frames at step
            // 32) inline; every other control call out of line, so that
            // this one saves no registers for them.
            if (isGridPair(*this, frameCount, step)) {
                if (gridStepsRun<2>(*this, a, 2, replace))
                    return;
                return renderFrames<Op>(a, b, frameCount, step, replace);
            }
            return renderControlRest(a, frameCount, step, replace);
        }
        return renderFrames<Op>(a, b, frameCount, step, replace);
    }
    renderLinked<Op>(a, b, frameCount, step, replace);
}

// A control addition of an unlinked copy other than the usual two-step
// block: renderGridRun, or the general render.
[[gnu::noinline]] void EnvelopeAhdsr::renderControlRest(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (renderGridRun(control, frameCount, step, replace))
        return;
    renderFrames<kOpAdd>(control, nullptr, frameCount, step, replace);
}

// A call of a copy that records, replays or shares its curve: the general
// linking steps around the same runs.
template <int Op>
[[gnu::noinline]] void EnvelopeAhdsr::renderLinked(
    float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    beginBlock(frameCount);
    if constexpr (Op == kOpMultiply || Op == kOpStereo) {
        if (renderStageRun<Op>(a, b, frameCount)) {
            updateSyncSource();
            return;
        }
    }
    if constexpr (Op == kOpAdd) {
        if (renderGridRun(a, frameCount, step, replace)) {
            updateSyncSource();
            return;
        }
    }
    renderFrames<Op>(a, b, frameCount, step, replace);
}

// A control-rate envelope (the filter's, one value per grid step) mostly
// renders calls of whole grid steps that start on the grid and stay inside
// one stage: the grid steps of renderFrames without the stage change, the
// spans and the output frames to track. The same values and state.
[[gnu::always_inline]] inline bool EnvelopeAhdsr::renderGridRun(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (replayBuffer || recordBuffer)
        return false;
    // A voice's usual block of two grid steps (64 frames at step 32), with
    // a count known here; other counts as below.
    if (isGridPair(*this, frameCount, step))
        return gridStepsRun<2>(*this, control, 2, replace);
    const std::int32_t r = renderStep;
    const std::int32_t g = gridFrames;
    if (r <= 1 || step != r || g < 0 || g >= r || frameCount <= 0)
        return false;
    // The usual steps are powers of two: a mask and a shift rather than a
    // division, which would cost more than a grid step.
    std::int32_t count;
    if ((r & (r - 1)) == 0) {
        if ((frameCount & (r - 1)) != 0)
            return false;
        count = frameCount >> std::countr_zero(static_cast<std::uint32_t>(r));
    } else {
        if (frameCount % r != 0)
            return false;
        count = frameCount / r;
    }
    // A note that started off the grid steps the same number of times, each
    // step between two values (the grid position stays as it is).
    if (g != 0)
        return gridStepsRun<0, true>(*this, control, count, replace);
    return gridStepsRun<0>(*this, control, count, replace);
}

// Most calls of a note lie inside one stage, well above the denormal guard:
// steps() would take such a call as one blocked run. It is taken here
// directly, with the same arithmetic, without the run's bookkeeping or the
// general render's framing.
template <int Op>
[[gnu::always_inline]] inline bool EnvelopeAhdsr::renderStageRun(float* a, float* b, std::int32_t frameCount)
{
    if (replayBuffer || recordBuffer || renderStep > 1 || frameCount < kBlock)
        return false;
    StageRunStart run;
    if (!stageRunStart(*this, frameCount, run))
        return false;
    const auto [s, p, v, mult, scale, base] = run;
    const bool wide = modulatorFmaEnabled();
    constexpr Sink sink = Op == kOpMultiply ? Sink::Multiply : Sink::MultiplyStereo;
    float* const right = Op == kOpMultiply ? nullptr : b;
    // Either ends the call: the run, in a frame of its own.
#if defined(__x86_64__) || defined(__i386__)
    if (wide && mult != 1.0) {
        if (modulatorWideVectorsEnabled())
            stageRunZmm<sink>(*this, a, right, frameCount, s, static_cast<std::uint32_t>(p), v, mult, scale,
                base, depth, offset);
        else
            stageRunWide<sink>(*this, a, right, frameCount, s, static_cast<std::uint32_t>(p), v, mult, scale,
                base, depth, offset);
        return true;
    }
    if (wide) {
        // segment()'s settled value and settledSegment()'s gain; the value
        // does not move.
        const float last = static_cast<float>(v * scale + base);
        const float g = last * depth + offset;
        settledRunWide<sink>(*this, a, right, frameCount, static_cast<std::uint32_t>(p), last, g);
        return true;
    }
#endif
    stageRun<sink>(*this, a, right, frameCount, s, static_cast<std::uint32_t>(p), v, mult, scale, base, depth,
        offset, wide);
    return true;
}

template <int Op>
[[gnu::noinline]] void EnvelopeAhdsr::renderFrames(
    float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (step < 1 || perFrame(Op))
        step = 1;
    const Apply out{a, b, depth, offset, ln2, expSeries, replace};
    if (replayBuffer) {
        const float* src = replayBuffer;
        std::int32_t k = 0;
        for (std::int32_t p = 0; p < frameCount; p += step, ++k)
            out.at<Op>(k, src[p]);
        return;
    }
    float* rec = recordBuffer;
    const std::int32_t r = renderStep > 1 ? renderStep : 1;
    if (r == 1 && frameCount > 0) {
        std::int32_t i = 0;
        if ((perFrame(Op) || step == 1) && !rec) {
            // One output per frame and nothing to record: the plain loop.
            struct PerFrame {
                const Apply& out;
                std::int32_t& i;
                RunPowers& held;
                void operator()(float v) const { out.at<Op>(i++, v); }
                // The run arrives by reference and the one handed on is built
                // field by field: a copy of a struct just written a field at a
                // time is read back in wider loads than were stored, which
                // stalls on every call.
                double block(std::int32_t count, double v, const SegmentRun& s, float& last) const
                {
                    const bool wide = modulatorFmaEnabled();
                    float* const a = out.a + i;
                    if constexpr (Op == kOpAdd) {
                        const SegmentRun r{s.multiplier, s.scale, s.base, out.depth, s.offset};
                        v = out.replace ? segment<Sink::Store>(wide, a, nullptr, count, v, r, last, held)
                                        : segment<Sink::Add>(wide, a, nullptr, count, v, r, last, held);
                    } else if constexpr (Op == kOpMultiply || Op == kOpStereo) {
                        const SegmentRun r{s.multiplier, s.scale, s.base, out.depth, out.offset};
                        if constexpr (Op == kOpMultiply)
                            v = segment<Sink::Multiply>(wide, a, nullptr, count, v, r, last, held);
                        else
                            v = segment<Sink::MultiplyStereo>(wide, a, out.b + i, count, v, r, last, held);
                    } else {
                        const SegmentRun& r = s;
                        // A copy in registers: stores through the output pointers
                        // could otherwise alias its fields and stop vectorising.
                        const Apply o = out;
                        float values[kTurn];
                        for (std::int32_t j = 0; j < count; j += kTurn) {
                            const std::int32_t m = std::min(kTurn, count - j);
                            v = segment<Sink::Values>(wide, values, nullptr, m, v, r, last, held);
                            for (std::int32_t q = 0; q < m; ++q)
                                o.at<Op>(i + j + q, values[q]);
                        }
                    }
                    i += count;
                    return v;
                }
            };
            steps(frameCount, PerFrame{out, i, runPowers});
        } else {
            // Every frame steps; every step-th one is handed out (and each
            // recorded when a buffer asks for them).
            struct Strided {
                const Apply& out;
                float* rec;
                std::int32_t step;
                std::int32_t i = 0, next = 0, k = 0;
                void operator()(float v)
                {
                    if (rec)
                        rec[i] = v;
                    if (i == next) {
                        out.at<Op>(k++, v);
                        next += step;
                    }
                    ++i;
                }
                void hold(std::int32_t count, float v)
                {
                    if (rec)
                        std::fill(rec + i, rec + i + count, v);
                    for (i += count; next < i; next += step)
                        out.at<Op>(k++, v);
                }
            };
            steps(frameCount, Strided{out, rec, step});
        }
        gridFrames = 0;
    } else if (frameCount > 0) {
        std::int32_t next = 0; // frame of the next output value
        std::int32_t k = 0;
        // Within 0 .. r - 1 unless the render step changed since the last call.
        std::int32_t g = gridFrames;
        if (g < 0 || g >= r)
            g %= r;
        // The grid steps of the call run on the state in locals: the values of
        // one step no longer wait for the stores of the one before. Each is
        // steps(1) without its run arithmetic (a single step runs alone, and
        // its guard test reduces to the value after the step), the same
        // values and state. A phase at or past its stage's end (a stage
        // reshaped from outside) takes step(), which moves on to the next
        // stage first.
        int s = stage;
        std::uint32_t ph = phase;
        double value = stages[s].value;
        std::uint32_t inc = stages[s].increment;
        double mult = stages[s].multiplier;
        double scale = stages[s].scale;
        double off = stages[s].offset;
        float held = output;
        auto load = [&] {
            s = stage;
            ph = phase;
            value = stages[s].value;
            inc = stages[s].increment;
            mult = stages[s].multiplier;
            scale = stages[s].scale;
            off = stages[s].offset;
        };
        auto gridStep = [&] {
            if (ph >= kWholeStage) {
                stages[s].value = value;
                stage = s;
                phase = ph;
                held = this->step();
                load();
                return;
            }
            held = static_cast<float>((value - kCurveFloor) * scale + off);
            value = guardedStep(value, mult);
            const std::uint64_t p = ph + static_cast<std::uint64_t>(inc);
            if (p >= kWholeStage) {
                stages[s].value = value;
                stage = s < kEnd ? s + 1 : kEnd;
                phase = 0;
                load();
            } else {
                ph = static_cast<std::uint32_t>(p);
            }
        };
        std::int32_t i = 0;
        // One output value per grid step (a control of the envelope's own
        // step, as for the filter envelope), starting on the grid, nothing to
        // record: each whole grid step writes one value, with no span or
        // output frame to track. The rest of the call, if any, follows below.
        if (g == 0 && step == r && !rec) {
            for (; i + r <= frameCount; i += r, ++k) {
                gridStep();
                out.at<Op>(k, held);
            }
            next = i;
        }
        while (i < frameCount) {
            if (g == 0)
                gridStep();
            const float v = held;
            const std::int32_t span = std::min(r - g, frameCount - i);
            if (rec)
                std::fill(rec + i, rec + i + span, v);
            for (; next < i + span; next += step)
                out.at<Op>(k++, v);
            i += span;
            // span <= r - g: the grid wraps at most once.
            g += span;
            if (g == r)
                g = 0;
        }
        stages[s].value = value;
        stage = s;
        finished = s == kEnd;
        phase = ph;
        output = held;
        gridFrames = g;
    }
    updateSyncSource();
}

void EnvelopeAhdsr::renderMultiply(float* samples, std::int32_t frameCount)
{
    render<kOpMultiply>(samples, nullptr, frameCount, 1, false);
}

bool EnvelopeAhdsr::renderMultiplyMix(
    float* samples, float* left, float* right, float leftGain, float rightGain, std::int32_t frameCount)
{
#if defined(__x86_64__) || defined(__i386__)
    // Exactly the calls render() gives to a settled stage (settledRunWide)
    // or to a slow run of whole block pairs (stageRunZmm's held pair,
    // segmentWideBody's pair loop): an unlinked copy, inside one stage that
    // runs on past the call, on a processor with 512-bit vectors, in whole
    // 64-frame pairs. Everything is asked before anything changes.
    if ((linkState != kLinkNone && linkState != kLinkDetached) || renderStep > 1 || frameCount < 2 * kBlock
        || frameCount % (2 * kBlock) != 0 || !modulatorFmaEnabled() || !modulatorWideVectorsEnabled())
        return false;
    StageRunStart run;
    if (!stageRunStart(*this, frameCount, run))
        return false;
    const auto [s, p, v, mult, scale, base] = run;
    if (mult == 1.0) {
        // A settled stage (the sustain, the hold): renderStageRun's value and gain.
        replayBuffer = nullptr;
        recordBuffer = nullptr;
        if (frameCount > chunkLength)
            chunkLength = frameCount;
        const float last = static_cast<float>(v * scale + base);
        const float g = last * depth + offset;
        settledRunZmmMix(*this, samples, left, right, leftGain, rightGain, frameCount,
            static_cast<std::uint32_t>(p), last, g);
        return true;
    }
    double leap;
    if (!heldSlowPairs(runPowers, frameCount, v, mult, scale, base, leap))
        return false;
    // render()'s framing of an unlinked copy.
    replayBuffer = nullptr;
    recordBuffer = nullptr;
    if (frameCount > chunkLength)
        chunkLength = frameCount;
    stageRunZmmMix(*this, samples, left, right, leftGain, rightGain, frameCount, s,
        static_cast<std::uint32_t>(p), v, leap, scale, base, depth, offset);
    return true;
#else
    (void)samples, (void)left, (void)right, (void)leftGain, (void)rightGain, (void)frameCount;
    return false;
#endif
}

void EnvelopeAhdsr::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount)
{
    render<kOpStereo>(channels->left, channels->right, frameCount, 1, false);
}

void EnvelopeAhdsr::renderControlCombine(
    float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    render<kOpCombine>(control, nullptr, frameCount, step, replace);
}

void EnvelopeAhdsr::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    render<kOpAdd>(control, nullptr, frameCount, step, replace);
}

void EnvelopeAhdsr::renderFullRate(float* samples, std::int32_t frameCount, bool replace)
{
    render<kOpFullRate>(samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik
