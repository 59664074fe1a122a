/*
 * Runs a four-stage allpass phaser with feedback, in mono or on two channels at once, and holds
 * the switch between the portable and the SSE2 path. design turns cutoff and resonance into an
 * allpass coefficient and a feedback amount, which the filter loops read. The loops carry stage
 * inputs and outputs in the histories between blocks and report whether the output ran away. Both
 * paths must keep the same arithmetic in the same order, or their results drift apart.
 */
#include "Engine/Dsp/CharacterFilters.h"

#include "Engine/Dsp/FilterDesign.h"
#include "gp/CpuDispatch.h"

#include <atomic>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvik {

namespace {

// A function-local static is set up on first use, so a caller during static initialisation still
// finds a valid choice.
std::atomic<CharacterFilterPath>& pathChoice() noexcept
{
    static std::atomic<CharacterFilterPath> choice{
        allowedSimd().sse2 ? CharacterFilterPath::Vectorised : CharacterFilterPath::Portable};
    return choice;
}

constexpr float kTiny = 1e-28f;

// The exponential series of the phaser's cutoff curve: up to e^6, and 1 for
// |e| below 1e-5.
double phaserExp(double e) noexcept
{
    if (e > -9.9999997e-06 && e < 9.9999997e-06)
        return 1.0;
    const FastExp series;
    double p = static_cast<double>(series.c[4]);
    // Horner's scheme: c[0] to c[4] end up multiplying e^2 to e^6.
    for (int k = 3; k >= 0; --k)
        p = p * e + static_cast<double>(series.c[k]);
    return 1.0 + e * (1.0 + e * p);
}

// The peak watch of the filter loops: true when a value left the runaway
// level or is not a number.
inline bool beyond(float peak) noexcept
{
    // The negated test matters: a value that is not a number fails every ordered comparison, so
    // peak > kRunawayLevel would miss it.
    return !(peak <= kRunawayLevel);
}

} // namespace

CharacterFilterPath characterFilterPath() noexcept
{
    return pathChoice().load(std::memory_order_relaxed);
}

void setCharacterFilterPath(CharacterFilterPath path) noexcept
{
    if (path == CharacterFilterPath::Vectorised && !allowedSimd().sse2)
        path = CharacterFilterPath::Portable;
    // Relaxed order suffices because no other data is published through this value.
    pathChoice().store(path, std::memory_order_relaxed);
}

// Draws a sine around 2 instead of evaluating the filter. Cutoff 0 shows one cycle and cutoff 1
// shows 3.5, while resonance widens the swing from 0.5 to 2.5.
void PhaserFilter::responseCurve(float* out, int count) const noexcept
{
    constexpr double kPi = 3.141592653589793;
    const double c = static_cast<double>(cutoff);
    const double swing = 2.0 * static_cast<double>(resonance) + 0.5;
    for (int i = 0; i < count; ++i) {
        const double x = kPi * (5.0 * c + 2.0) * i / count + 1.6 * kPi * (1.0 - c);
        out[i] = static_cast<float>(2.0 + swing * std::sin(x));
    }
}

void PhaserFilter::setSampleRate(float newRate) noexcept
{
    VoiceFilter::setSampleRate(newRate);
    sampleCounter = 0;
}

void PhaserFilter::reset() noexcept
{
    std::fill(std::begin(historyA), std::end(historyA), 0.0f);
    std::fill(std::begin(historyB), std::end(historyB), 0.0f);
    cutoff = targetCutoff;
}

void PhaserFilter::design(float c, float r) noexcept
{
    const double x = static_cast<double>(clampUnit(c));
    const double e = phaserExp(3.0 * x);
    // Cutoff 0 gives f = 0.02 and a coefficient of 0.98 / 1.02 = 0.961; cutoff 1 gives f of
    // roughly 0.35 and a coefficient near 0.48. Staying between 0 and 1 keeps each allpass stage
    // stable.
    const double f = (e - 1.0) * 0.05431093007467753 * 0.33 + 0.02;
    coefficients[0] = static_cast<float>((1.0 - f) / (1.0 + f));
    coefficients[1] = kFeedbackScale * clampUnit(r);
}

bool PhaserFilter::filterBlock(float* samples, int count) noexcept
{
    const float a = coefficients[0];
    const float fb = coefficients[1];
    float* v = historyA; // stage inputs one sample back
    float* y = historyA + 4; // stage outputs one sample back
    float peak = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float x = samples[i];
        // y[3] still holds the last stage's output from the previous sample, so the feedback loop
        // has one sample of delay.
        float in = x + fb * y[3];
        for (int k = 0; k < 4; ++k) {
            const float out = a * (in + y[k]) - v[k];
            v[k] = in + kTiny;
            y[k] = out + kTiny;
            in = y[k];
        }
        // Equal parts of the shifted and the plain signal cancel where the stages have turned the
        // phase by half a cycle, which makes the notches.
        const float s = 0.5f * in + 0.5f * x;
        samples[i] = s;
        peak = std::max(peak, std::fabs(s));
        // std::max drops a right-hand value that is not a number, so it is stored by hand; later
        // calls then keep it, as it is the left operand.
        if (s != s)
            peak = s;
    }
    return beyond(peak);
}

int PhaserFilter::filterStereo(float* left, float* right, int count) noexcept
{
#if defined(__SSE2__)
    if (characterFilterPath() == CharacterFilterPath::Vectorised) {
        // Lane 0 the left channel, lane 1 the right: the same operations in
        // the same order as the mono loop, so each lane equals it bit for bit.
        const __m128 a = _mm_set1_ps(coefficients[0]);
        const __m128 fb = _mm_set1_ps(coefficients[1]);
        const __m128 tiny = _mm_set1_ps(kTiny);
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        __m128 v[4], y[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_setr_ps(historyA[k], historyB[k], 0.0f, 0.0f);
            y[k] = _mm_setr_ps(historyA[4 + k], historyB[4 + k], 0.0f, 0.0f);
        }
        __m128 peak = _mm_setzero_ps();
        // _mm_max_ps returns its second operand when either is not a number, so a later sample
        // would hide one. This mask starts all ones, and a lane once cleared stays cleared.
        __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
        for (int i = 0; i < count; ++i) {
            const __m128 x = _mm_setr_ps(left[i], right[i], 0.0f, 0.0f);
            __m128 in = _mm_add_ps(x, _mm_mul_ps(fb, y[3]));
            for (int k = 0; k < 4; ++k) {
                const __m128 out = _mm_sub_ps(_mm_mul_ps(a, _mm_add_ps(in, y[k])), v[k]);
                v[k] = _mm_add_ps(in, tiny);
                y[k] = _mm_add_ps(out, tiny);
                in = y[k];
            }
            const __m128 s = _mm_add_ps(_mm_mul_ps(half, in), _mm_mul_ps(half, x));
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, s);
            left[i] = lanes[0];
            right[i] = lanes[1];
            peak = _mm_max_ps(peak, _mm_and_ps(s, signMask));
            finite = _mm_and_ps(finite, _mm_cmpord_ps(s, s));
        }
        alignas(16) float v0[4], y0[4];
        for (int k = 0; k < 4; ++k) {
            _mm_store_ps(v0, v[k]);
            _mm_store_ps(y0, y[k]);
            // The left history goes back to historyA and the right to historyB, the layout the
            // portable path expects.
            historyA[k] = v0[0];
            historyB[k] = v0[1];
            historyA[4 + k] = y0[0];
            historyB[4 + k] = y0[1];
        }
        alignas(16) float p[4], ok[4];
        _mm_store_ps(p, peak);
        _mm_store_ps(ok, finite);
        int ranAway = 0;
        // The mask is tested as an integer, because all ones read as a float is not a number. Bit
        // 0 reports the left channel and bit 1 the right.
        for (int lane = 0; lane < 2; ++lane)
            if (beyond(p[lane]) || std::bit_cast<std::uint32_t>(ok[lane]) == 0)
                ranAway |= 1 << lane;
        return ranAway;
    }
#endif
    int ranAway = filterBlock(left, count) ? 1 : 0;
    // filterBlock works on historyA, so the right channel's history is swapped in for its run and
    // out again afterwards.
    swapHistory();
    ranAway |= filterBlock(right, count) ? 2 : 0;
    swapHistory();
    return ranAway;
}

} // namespace zorvik
