/*
 * Produces a sine by rotating a sine and cosine pair a small angle per step, followed by a
 * one-pole smoother, so no sine is computed per frame. setFrequency derives the rotation, and
 * trigger or setPhase places the pair. deriveLeap and deriveBlock condense many steps into a few
 * coefficients, which the render kernels use to skip or batch frames. Each render call goes to the
 * fused multiply-add build when that is enabled, and to the portable template otherwise.
 */
#include "Engine/Modulation/LfoSine.h"

#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/src/LfoSineFma.h"

#include <cmath>

namespace zorvik {

namespace {
constexpr long double kPi = 3.141592653589793238462643383279502884L;
}

LfoSine::LfoSine() noexcept
{
    smoothing = 0.075f;
}

void LfoSine::setSampleRate(float rate)
{
    Modulator::setSampleRate(rate);
    // The pair has to lie on the unit circle, because the rotation keeps its amplitude rather than
    // correcting it; both zero would stay silent forever.
    sine = 0.0f;
    cosine = 1.0f;
    sineState = 0.0;
    cosineState = 1.0;
    smoothedValue = 0.0f;
}

void LfoSine::trigger()
{
    Lfo::trigger();
    sine = 0.0f;
    cosine = 1.0f;
    sineState = 0.0;
    cosineState = 1.0;
    smoothedValue = 0.0f;
}

void LfoSine::setFrequency(float hz)
{
    stepFrequency = hz * renderStep;
    // The factor for the two-part step s -= k * c, c += k * s, which turns the pair by exactly the
    // wanted angle per step. For 8 Hz at 48000 Hz with a render step of 1 it is 2 * sin(pi /
    // 6000), about 0.001047.
    rotation = static_cast<float>(2.0L
        * std::sin(static_cast<long double>(stepFrequency) * kPi / static_cast<long double>(sampleRate)));
}

void LfoSine::setPhase(const ModulatorPosition* position)
{
    // A positive rotation lowers the sine first, so the angle runs backwards against the position:
    // 0.25 gives 1.5 pi, sine -1 and cosine 0.
    const long double theta = (1.0L - static_cast<long double>(position->position)) * kPi * 2.0L;
    sineState = static_cast<double>(std::sin(theta));
    cosineState = static_cast<double>(std::cos(theta));
    sine = static_cast<float>(sineState);
    cosine = static_cast<float>(cosineState);
    smoothedValue = sine;
}

ModulatorPosition* LfoSine::getPhase(ModulatorPosition* position) const
{
    constexpr double pi = 3.141592653589793;
    const double c = cosine;
    double a;
    // Rounding can push the cosine slightly past 1 or -1, where acos is undefined.
    if (c >= 1.0)
        a = 0.0;
    else if (c <= -1.0)
        a = pi;
    else
        a = std::acos(c);
    // acos covers only half the circle, and the sign of the sine picks the other half. At sine -1,
    // cosine 0 and a positive rotation the angle becomes 1.5 pi, which returns position 0.25.
    if (rotation * sine < 0.0f)
        a = 2.0 * pi - a;
    double q = a * (1.0 / (2.0 * pi));
    if (q < 0.0)
        q = 0.0;
    if (q > 1.0)
        q = 1.0;
    // Right after trigger this yields 1 rather than 0; setPhase takes both to the same point of
    // the cycle.
    position->position = 1.0 - q;
    return position;
}

void LfoSine::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const LfoSine*>(other);
    if (!o)
        return;
    copyLfoSettings(*o);
    if (!rateControl)
        rotation = o->rotation;
}

void LfoSine::copyState(const Modulator* other)
{
    // Unchecked cast: other must be an LfoSine. The leap and block coefficients are left out, as
    // they follow from rotation and smoothing.
    const auto* o = static_cast<const LfoSine*>(other);
    fadeLevel = o->fadeLevel;
    fadeCounter = o->fadeCounter;
    sine = o->sine;
    cosine = o->cosine;
    sineState = o->sineState;
    cosineState = o->cosineState;
    smoothedValue = o->smoothedValue;
}

const LfoSine::Leap& LfoSine::deriveLeap(std::int32_t frames, float rot)
{
    // The columns of the leap are the frame-by-frame steps of the three unit
    // states, in double.
    const double k = rot, a = smoothing;
    double s[3] = {1.0, 0.0, 0.0}, c[3] = {0.0, 1.0, 0.0}, y[3] = {0.0, 0.0, 1.0};
    for (std::int32_t i = 0; i < frames; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cosine must use the sine just updated; with the old one the amplitude would grow
            // at every step.
            s[j] = s[j] - k * c[j];
            c[j] = c[j] + k * s[j];
            y[j] = y[j] + (s[j] - y[j]) * a;
        }
    }
    // The step is linear, so these sums replace all the frames at once. For one frame they are 1,
    // -k, k, 1 - k * k, a, -a * k and 1 - a. The smoothed value never feeds the pair, so its share
    // in s and c is 0 and is not stored.
    leap = Leap{s[0], s[1], c[0], c[1], y[0], y[1], y[2]};
    // The frame count, rotation and smoothing record what the leap was derived for; after a change
    // in one of them it no longer applies.
    leapFrames = frames;
    leapRotation = rot;
    leapSmoothing = smoothing;
    return leap;
}

const LfoSine::Block& LfoSine::deriveBlock(float rot)
{
    // As for the leap: the frame-by-frame steps of the three unit states, in
    // double, with the smoothed value recorded after every frame.
    const double k = rot, a = smoothing;
    double s[3] = {1.0, 0.0, 0.0}, c[3] = {0.0, 1.0, 0.0}, y[3] = {0.0, 0.0, 1.0};
    for (int i = 0; i < kBlockFrames; ++i) {
        for (int j = 0; j < 3; ++j) {
            s[j] = s[j] - k * c[j];
            c[j] = c[j] + k * s[j];
            y[j] = y[j] + (s[j] - y[j]) * a;
        }
        // Each frame's smoothed value is ys * s + yc * c + yy * y of the state at the block's
        // start, so frames do not wait for one another.
        block.ys[i] = static_cast<float>(y[0]);
        block.yc[i] = static_cast<float>(y[1]);
        block.yy[i] = static_cast<float>(y[2]);
    }
    block.over = Leap{s[0], s[1], c[0], c[1], y[0], y[1], y[2]};
    blockRotation = rot;
    blockSmoothing = smoothing;
    return block;
}

float LfoSine::currentValue() const
{
    return levelFor(smoothedValue);
}

namespace {
// The portable render out of line: the render operations then test the
// instruction set and jump, without saving the registers the render needs
// on the path that does not take it.
template <lfo_render::Op op>
[[gnu::noinline]] void renderPortable(
    LfoSine& l, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<op, LfoSine::Kernel>(l, a, b, frameCount, step, replace);
}
} // namespace

void LfoSine::renderMultiply(float* samples, std::int32_t frameCount)
{
    // On x86 the other build uses instructions a processor may lack, so this test has to come
    // before each call into it. The two may differ in the last place, since fused steps round
    // once.
    if (modulatorFmaEnabled())
        return sine_fma::renderMultiply(*this, samples, frameCount);
    renderPortable<lfo_render::Op::Multiply>(*this, samples, nullptr, frameCount, 1, false);
}

void LfoSine::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount)
{
    if (modulatorFmaEnabled())
        return sine_fma::renderMultiplyStereo(*this, channels->left, channels->right, frameCount);
    renderPortable<lfo_render::Op::MultiplyStereo>(
        *this, channels->left, channels->right, frameCount, 1, false);
}

void LfoSine::renderControlCombine(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (modulatorFmaEnabled())
        return sine_fma::renderControlCombine(*this, control, frameCount, step, replace);
    renderPortable<lfo_render::Op::Combine>(*this, control, nullptr, frameCount, step, replace);
}

void LfoSine::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (modulatorFmaEnabled())
        return sine_fma::renderControlAdd(*this, control, frameCount, step, replace);
    renderPortable<lfo_render::Op::Add>(*this, control, nullptr, frameCount, step, replace);
}

void LfoSine::renderFullRate(float* samples, std::int32_t frameCount, bool replace)
{
    if (modulatorFmaEnabled())
        return sine_fma::renderFullRate(*this, samples, frameCount, replace);
    renderPortable<lfo_render::Op::FullRate>(*this, samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik
