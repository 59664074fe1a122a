/*
 * Runs blocks of 64 frames in place through two peaking bands, a low cut and a high cut. target_
 * holds the requested settings; process() moves current_ towards them, derives the coefficients
 * once per block and then filters. Both channels share the coefficients but keep separate
 * histories.
 */
#include "loopslice/core/Equalizer.h"

#include <algorithm>
#include <cmath>

#include "loopslice/core/DspTables.h"
#include "loopslice/core/Helpers.h"

namespace qlx {

namespace {
const float kDefaults[8] = {15.0f, 100.0f, 1000.0f, 0.0f, 2500.0f, 1000.0f, 0.0f, 20000.0f};
constexpr float kPi = 3.14159265f;
} // namespace

CEqualizerEffect::CEqualizerEffect(int32_t rate)
    : rate_(clampInt(rate, kMinOutputRate, kMaxOutputRate))
{
    for (int i = 0; i < 8; ++i) {
        current_[i] = kDefaults[i];
        target_[i].store(kDefaults[i], std::memory_order_relaxed);
    }
}

// Copies settings and coefficients but not the filter histories, so the copy does not carry on the
// source's signal.
CEqualizerEffect::CEqualizerEffect(const CEqualizerEffect& o)
    : enabled_(o.enabled())
    , processing_(o.processing())
    , rate_(o.rate())
    , lowK_(o.lowK_)
    , lowA1_(o.lowA1_)
    , lowA2_(o.lowA2_)
    , highB1_(o.highB1_)
    , highB2_(o.highB2_)
    , highH_(o.highH_)
{
    for (int i = 0; i < 8; ++i) {
        current_[i] = o.current_[i];
        target_[i].store(o.target_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    for (int b = 0; b < 2; ++b)
        for (int k = 0; k < 4; ++k)
            band_[b][k] = o.band_[b][k];
}

void CEqualizerEffect::setRate(int32_t rate)
{
    rate_.store(clampInt(rate, kMinOutputRate, kMaxOutputRate), std::memory_order_relaxed);
}

// Leaves the coefficients at zero, so updateCoefficients() must run before the next filter().
// Settings jump to their targets without a glide.
void CEqualizerEffect::reset()
{
    for (auto& b : band_)
        for (float& c : b)
            c = 0.0f;
    lowK_ = lowA1_ = lowA2_ = highB1_ = highB2_ = highH_ = 0.0f;
    left_ = State();
    right_ = State();
    for (int i = 0; i < 8; ++i)
        current_[i] = target_[i].load(std::memory_order_relaxed);
}

void CEqualizerEffect::updateCoefficients()
{
    // Covers 5 percent of the remaining distance per block, which avoids audible steps: a jump
    // from 0 to 1000 gives 50, then 97.5.
    for (int i = 0; i < 8; ++i)
        current_[i] = 0.05f * target_[i].load(std::memory_order_relaxed) + 0.95f * current_[i];
    const float r = float(rate());
    // About 20000 Hz at 44100. Staying under half the rate also keeps s = 0.6 - q positive in the
    // high cut.
    const float limit = 0.4535147f * r;
    auto band = [&](int b, float f, float width, float gain) {
        const float fl = std::clamp(f, 0.0f, limit);
        const float omega = kTwoPi * fl / r;
        float w = width * 0.001f;
        const float g = gain * 0.001f;
        // g is in dB. Cuts deeper than 1 dB rescale the width: -4 halves it, -8 quarters it.
        if (g < -1.0f)
            w = (-2.0f / g) * w;
        const float boost = std::pow(10.0f, 0.05f * g) - 0.999999f;
        const float beta = (w - omega / 2.0f) / (2.0f * w + omega);
        // Equals omega / (2w + omega), which gives the band a gain of 1 at its centre, so adding
        // boost times the band brings the peak to the set gain.
        const float alpha = 0.5f - beta;
        band_[b][0] = alpha;
        band_[b][1] = 2.0f * beta;
        band_[b][2] = 2.0f * (beta + 0.5f) * std::cos(omega);
        band_[b][3] = boost;
    };
    band(0, current_[Band1Frequency], current_[Band1Width], current_[Band1Gain]);
    band(1, current_[Band2Frequency], current_[Band2Width], current_[Band2Gain]);
    {
        const float f = std::clamp(current_[LowCut], 0.0f, limit);
        const float theta = kPi * f / r;
        lowA1_ = 2.0f * std::exp(-1.4144272f * theta) * std::cos(2.0f * theta);
        lowA2_ = float(std::exp(-2.8288542453175367 * double(theta)));
        lowK_ = std::cos(theta);
    }
    {
        const float f = std::clamp(current_[HighCut], 0.0f, limit);
        const float q = f / r;
        const float s = 0.6f - q;
        const float theta = kPi * q;
        const float e1 = std::exp(-theta / s);
        highB1_ = 2.0f * e1 * std::cos(2.0f * theta);
        highB2_ = std::exp(-2.0f * theta / s);
        // Gives the high cut a gain of 1 at zero frequency.
        highH_ = highB2_ + 1.0f - highB1_;
    }
}

void CEqualizerEffect::filter(float* x, State& s) const
{
    const float a1 = band_[0][0], b1 = band_[0][1], g1 = band_[0][2], boost1 = band_[0][3];
    const float a2 = band_[1][0], b2 = band_[1][1], g2 = band_[1][2], boost2 = band_[1][3];
    for (int n = 0; n < 64; ++n) {
        const float in = x[n];
        // The tiny constant keeps the band histories from sinking into slow denormal values during
        // silence.
        const float d = in - s.x2 + 0.000001f;
        const float y1 = a1 * d + g1 * s.a1 - b1 * s.a2;
        const float y2 = a2 * d + g2 * s.b1 - b2 * s.b2;
        const float u = in + boost1 * y1 + boost2 * y2;
        const float v = lowK_ * u + lowA1_ * s.v1 - lowA2_ * s.v2;
        // The double difference supplies the zeros of the low cut, whose poles are in v; the
        // remaining terms form the high cut.
        const float out = highH_ * (v - 2.0f * s.v1 + s.v2) + highB1_ * s.o1 - highB2_ * s.o2;
        // Older values must move first, and x1 takes in because x[n] is about to be overwritten.
        s.x2 = s.x1;
        s.x1 = in;
        s.a2 = s.a1;
        s.a1 = y1;
        s.b2 = s.b1;
        s.b1 = y2;
        s.v2 = s.v1;
        s.v1 = v;
        s.o2 = s.o1;
        s.o1 = out;
        x[n] = out;
    }
}

void CEqualizerEffect::process(float* const buffers[2])
{
    const bool active = enabled() && processing();
    // Clearing on each switch keeps old signal out of the filters when they resume.
    if (active != wasActive_) {
        wasActive_ = active;
        reset();
    }
    updateCoefficients();
    // When inactive the audio passes untouched, though the settings still glide.
    if (active) {
        filter(buffers[0], left_);
        if (buffers[1])
            filter(buffers[1], right_);
    }
}

} // namespace qlx
