/*
 * Rewrites an audio block in place through one of several effects: bit and rate reduction with
 * noise, waveshaping, stereo width, inversion, filtering, compression or distortion. Each process
 * call leaves the buffers alone unless active() agrees. Effects with modulation split the block
 * through forEachControlStretch and refresh working values such as amountNow at control points;
 * without it, copySettings carries those values over. Filter, hold and detector state lives on
 * between calls, so blocks must arrive in order. Output gains come last, through applyOutputGains
 * or, for distortion, inside its final filter loop.
 */
#include "Engine/Dsp/InsertEffects.h"

#include "oslayer/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zorvik {

// A null right pointer marks a mono block, for which gainRight plays no part. The buffers are
// scaled in place, so a second call on the same block would apply the gains twice.
void InsertEffect::applyOutputGains() noexcept
{
    const float l = gainLeft * outLevel;
    for (std::int32_t i = 0; i < frameCount; ++i)
        left[i] *= l;
    if (right) {
        const float r = gainRight * outLevel;
        for (std::int32_t i = 0; i < frameCount; ++i)
            right[i] *= r;
    }
}

// ---------------------------------------------------------------------------
// Lo-fi

namespace {

/// Truncation toward zero of a double that may lie outside the int range.
double truncated(double v) noexcept
{
    return std::trunc(v);
}

// The low 23 bits of the stepped seed become the mantissa of a float with the exponent bits of
// 2.0, which gives a value from 2 up to but not including 4. Subtracting 3 centres it on zero:
// mantissa 0 gives -1 and mantissa 0x400000 gives 0.
float noiseValue(std::uint32_t& seed, std::uint32_t& bitsOut) noexcept
{
    seed = seed * 196314165u + 907633515u;
    bitsOut = (seed & 0x7FFFFFu) | 0x40000000u;
    float v;
    // Copying the bytes is the defined way to read the pattern as a float; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&v, &bitsOut, sizeof v);
    return v - 3.0f;
}

} // namespace

void LoFiEffect::reset() noexcept
{
    holdCounter = 0;
    heldLeft = heldRight = 0.0f;
    noiseLeft = noiseRight = 0.0f;
    // Resets at different times start different noise, while two resets within the same 10000
    // ticks share a seed.
    noiseSeed = static_cast<std::uint32_t>(oslayer::monotonicTicks() / 10000u);
}

// Turns a bit depth into steps per unit of amplitude: 8 gives a scale of 256 and a step of 1/256.
// Keeping both lets processStretch multiply in each direction instead of dividing.
void LoFiEffect::takeBits(float bitDepth) noexcept
{
    quantScale = std::pow(2.0f, bitDepth);
    quantStep = 1.0f / quantScale;
}

// Output frames per period of the reduced rate, rounded down: 44100 / 8000 = 5.51 gives 5. A
// reduced rate above the sample rate gives 0, with which processStretch captures every frame and
// changes nothing.
std::int32_t LoFiEffect::holdPeriodFor(float rate, float rateOfEffect) noexcept
{
    const double n = 1.0 / static_cast<double>(rate) * static_cast<double>(rateOfEffect);
    // A rate that is not a number, or a period beyond the int range, holds
    // for one frame rather than converting an undefined value.
    if (!std::isfinite(n) || n < 0.0 || n > 2147483647.0)
        return 1;
    return static_cast<std::int32_t>(n);
}

// The cast is unchecked, so other must itself be a LoFiEffect. Hold and noise state is not copied,
// because it belongs to the sound already running in this object.
void LoFiEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const LoFiEffect&>(other);
    bits = o.bits;
    downSample = o.downSample;
    noiseLevel = o.noiseLevel;
    // With modulation these values belong to controlPoint, and copying them would overwrite what
    // the last control point computed.
    if (!hasModulation()) {
        bitsNow = o.bitsNow;
        downSampleNow = o.downSampleNow;
        quantScale = o.quantScale;
        quantStep = o.quantStep;
        holdPeriod = o.holdPeriod;
        noiseLevelNow = o.noiseLevelNow;
    }
    noiseColorCoefficient = o.noiseColorCoefficient;
}

void LoFiEffect::controlPoint(int j) noexcept
{
    bitsNow = bits;
    if (bits >= 1.0f && bitsMod)
        bitsNow = std::clamp((15.0f - bits) * bitsMod[j] + bits, 1.1f, 15.0f);
    if (bitsNow >= 1.0f)
        takeBits(bitsNow);
    downSampleNow = downSample;
    if (downSample > 1.0f && downSampleMod)
        downSampleNow = std::clamp((16000.0f - downSample) * downSampleMod[j] + downSample, 50.0f, 16000.0f);
    if (downSampleNow >= 1.0f) {
        holdPeriod = holdPeriodFor(downSampleNow, sampleRate);
        // A full counter makes the next frame capture a fresh sample, so a new rate does not first
        // finish the old hold.
        holdCounter = holdPeriod;
    }
    // The lower clamp equals the threshold in processStretch, so with modulation present some
    // noise remains even from a base of zero.
    noiseLevelNow = noiseLevel;
    if (noiseLevelMod)
        noiseLevelNow = std::clamp((1.0f - noiseLevel) * noiseLevelMod[j] + noiseLevel, 0.01f, 1.0f);
}

// Runs hold, quantiser and noise in that order, so that the added noise is neither held nor
// quantised.
void LoFiEffect::processStretch(std::int32_t start, std::int32_t length) noexcept
{
    float* l = left + start;
    float* r = right ? right + start : nullptr;
    if (downSampleNow >= 1.0f) {
        std::int32_t counter = holdCounter;
        const std::int32_t period = holdPeriod;
        for (std::int32_t i = 0; i < length; ++i) {
            // With a period of 5, one captured frame is followed by five repeats. The captured
            // frame needs no write, since it is already its own output.
            if (counter < period) {
                l[i] = heldLeft;
                if (r)
                    r[i] = heldRight;
                ++counter;
            } else {
                counter = 0;
                heldLeft = l[i];
                heldRight = r ? r[i] : l[i];
            }
        }
        // Written back so that a hold can span stretches and blocks.
        holdCounter = counter;
    }
    if (bitsNow >= 1.0f) {
        // Truncation pulls both signs toward zero: at 2 bits, 0.3 * 4 = 1.2 becomes 1 and then
        // 0.25, and -0.3 becomes -0.25. Anything smaller than one step turns into silence.
        const double qs = quantScale, qp = quantStep;
        for (std::int32_t i = 0; i < length; ++i)
            l[i] = static_cast<float>(truncated(static_cast<double>(l[i]) * qs) * qp);
        if (r)
            for (std::int32_t i = 0; i < length; ++i)
                r[i] = static_cast<float>(truncated(static_cast<double>(r[i]) * qs) * qp);
    }
    if (noiseLevelNow >= 0.01f) {
        const float level = static_cast<float>(static_cast<double>(noiseLevelNow) * 0.075);
        const float k = noiseColorCoefficient;
        for (std::int32_t i = 0; i < length; ++i) {
            // One-pole smoothing: a coefficient of 1 leaves the noise as drawn, and smaller ones
            // take off its high end.
            noiseLeft += (noiseValue(noiseSeed, noiseBits) - noiseLeft) * k;
            l[i] += noiseLeft * level;
        }
        if (r)
            for (std::int32_t i = 0; i < length; ++i) {
                // The seed carries on from the left loop, so the two channels get different noise.
                noiseRight += (noiseValue(noiseSeed, noiseBits) - noiseRight) * k;
                r[i] += noiseRight * level;
            }
    }
}

void LoFiEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        processStretch(0, frameCount);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                controlPoint(j);
            processStretch(start, length);
        });
    }
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Shaper and stereo

void AmountEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const AmountEffect&>(other);
    amount = o.amount;
    if (!hasModulation())
        amountNow = o.amountNow;
}

// Amounts from -0.5 to 0.5 become s from 0 to 8, which picks the curve. From 5 up the signal is
// driven by s - 4 and clipped, so at s = 8 an input of 0.25 already reaches full scale. Below 4 a
// cubic mix weakens quiet samples. Between 4 and 5 the output fades from the plain input to the
// clipped curve, so an amount of 0 changes nothing.
void ShaperEffect::shape(float* x, std::int32_t count, float a) noexcept
{
    const float s = (0.5f + a) * 8.0f;
    if (s >= 5.0f) {
        const float k = s - 4.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float u = std::min(std::fabs(k * x[i]), 1.0f);
            // The parabola has zero slope at u = 1, so the clip joins without a corner; u = 0.5
            // gives 0.75. The sign lost in fabs is put back here.
            x[i] = std::copysign(2.0f * u - u * u, x[i]);
        }
    } else if (s < 4.0f) {
        const float c = s * 0.975f + 0.1f;
        // The divisor makes an input of 1 come out as (c + 1) / (1 + c) = 1, so full scale keeps
        // its level.
        const float g = 1.0f / (1.0f + c);
        for (std::int32_t i = 0; i < count; ++i) {
            const float v = x[i];
            x[i] = (c * v + v * v * v) * g;
        }
    } else {
        const float m = s - 4.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float v = x[i];
            const float u = std::min(std::fabs(v), 1.0f);
            x[i] = std::copysign(2.0f * u - u * u, v) * m + (1.0f - m) * v;
        }
    }
}

void ShaperEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        shape(left, frameCount, amountNow);
        if (right)
            shape(right, frameCount, amountNow);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                amountNow = std::clamp(amountMod[j] * 0.5f + amount, -0.5f, 0.5f);
            shape(left + start, length, amountNow);
            if (right)
                shape(right + start, length, amountNow);
        });
    }
    applyOutputGains();
}

namespace {

// An amount of 0.5 is neutral. Above it the channel difference is added: at 1, left becomes 2 *
// left - right. Below it the channels are blended: at 0 both weights are 0.5 and the result is
// mono.
void spreadStereo(float* l, float* r, std::int32_t count, float amountNow) noexcept
{
    if (amountNow == 0.5f)
        return;
    if (amountNow >= 0.5f) {
        const float w = (amountNow - 0.5f) * 2.0f;
        for (std::int32_t i = 0; i < count; ++i) {
            const float a = l[i], b = r[i];
            l[i] = a + w * a - w * b;
            r[i] = b + w * b - w * a;
        }
    } else {
        const float a = 0.5f - amountNow, b = 1.0f - a;
        for (std::int32_t i = 0; i < count; ++i) {
            const float x = l[i], y = r[i];
            l[i] = y * a + x * b;
            r[i] = y * b + x * a;
        }
    }
}

} // namespace

void StereoEffect::process() noexcept
{
    if (!active())
        return;
    if (!hasModulation()) {
        if (right)
            spreadStereo(left, right, frameCount, amountNow);
    } else {
        forEachControlStretch([this](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            // The range here is 0 to 1 around a neutral 0.5, unlike the shaper, whose neutral
            // amount is 0.
            if (atPoint)
                amountNow = std::clamp(amountMod[j] * 0.5f + amount, 0.0f, 1.0f);
            if (right)
                spreadStereo(left + start, right + start, length, amountNow);
        });
    }
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Inverter

void InverterEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const InverterEffect&>(other);
    invertPhase = o.invertPhase;
    swapChannels = o.swapChannels;
}

void InverterEffect::process() noexcept
{
    if (!active())
        return;
    if (invertPhase) {
        for (std::int32_t i = 0; i < frameCount; ++i)
            left[i] = -left[i];
        if (right)
            for (std::int32_t i = 0; i < frameCount; ++i)
                right[i] = -right[i];
    }
    // The swap precedes the gains, so gainLeft applies to what arrived in the right buffer.
    if (swapChannels && right)
        std::swap_ranges(left, left + frameCount, right);
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Filter effect

void FilterEffect::reset() noexcept
{
    if (VoiceFilter* f = filter())
        f->reset();
}

void FilterEffect::storeSampleRate(float rate) noexcept
{
    sampleRate = rate;
    if (VoiceFilter* f = filter())
        f->updateRate(rate);
}

void FilterEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const FilterEffect&>(other);
    VoiceFilter* mine = filter();
    const VoiceFilter* theirs = o.filter();
    // Settings pass only between two existing filters of the same moduleClass; otherwise this
    // filter keeps its own.
    if (mine && theirs && mine->moduleClass == theirs->moduleClass)
        mine->copyFrom(theirs);
}

void FilterEffect::process() noexcept
{
    if (!active())
        return;
    if (VoiceFilter* f = filter()) {
        f->process(left, frameCount);
        if (right) {
            // The filter runs on one current history. The first swap brings in the right
            // channel's, and the second puts the left one back for the next block.
            f->swapHistory();
            f->process(right, frameCount);
            f->swapHistory();
        }
    }
    applyOutputGains();
}

} // namespace zorvik

namespace zorvik {

// ---------------------------------------------------------------------------
// Compressor

void CompressorEffect::reset() noexcept
{
    envelopeLeft = envelopeRight = 0.0;
    smoothLeft = smoothRight = 0.0;
    gainNowLeft = gainNowRight = 1.0f;
}

void CompressorEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const CompressorEffect&>(other);
    stereoLink = o.stereoLink;
    model = o.model;
    attackFactor = o.attackFactor;
    releaseFactor = o.releaseFactor;
    threshold = o.threshold;
    minimumGain = o.minimumGain;
    detectorSpeed = o.detectorSpeed;
    peakRelease = o.peakRelease;
    curveScale = o.curveScale;
}

// Eight straight pieces that meet at their edges, with slopes falling from 0.46 to 0.198195, so
// larger excesses count for progressively less. At 1.207 both neighbours give about 0.5. Changing
// one constant alone opens a jump in the gain at that edge.
float CompressorEffect::curve(float v) noexcept
{
    if (v <= 0.5f)
        return 0.46f * v;
    if (v <= 1.207f)
        return 0.381895f * v + 0.0390524f;
    if (v <= 2.207f)
        return 0.34f * v + 0.08962f;
    if (v <= 3.621f)
        return 0.29703f * v + 0.184456f;
    if (v <= 5.621f)
        return 0.26f * v + 0.31854f;
    if (v <= 8.449f)
        return 0.23338f * v + 0.468168f;
    if (v <= 12.449f)
        return 0.215f * v + 0.623465f;
    return 0.198195f * v + 0.832671f;
}

namespace {

/// One classic detector step for detector input a; returns the gain.
inline double classicGain(
    double a, double threshold, double attack, double release, double minimum, double& e, double& s) noexcept
{
    // A sample over the threshold sets e to 1 only once e has sunk below 0.985; until then it
    // keeps decaying by release.
    if (a <= threshold || e >= 0.985)
        e *= release;
    else
        e = 1.0;
    if (s < e) {
        // The distance to 1 shrinks by the attack factor: with 0.9, s goes from 0 to 0.1 and then
        // to 0.19. The cap keeps it from passing e.
        s = 1.0 - (1.0 - s) * attack;
        s = std::min(s, e);
    }
    // The constant is 1 / 0.985, so e lands where the tested ratio is exactly 0.985: with s = 0.2
    // and e = 0.9 it drops to about 0.218 in one step.
    if (e < 0.97 && (1.0 + s) / (1.0 + e) < 0.985)
        e = 1.015228426395939 * (1.0 + s) - 1.0;
    // Blends from unity to the minimum gain: a minimum of 0.25 with s = 0.5 gives 0.625.
    return 1.0 - (1.0 - minimum) * s;
}

/// One enhanced detector step for detector input a; returns the gain.
inline float enhancedGain(float a, float threshold, float scale, float speed, float release, float& l1,
    float& l2, float& peak) noexcept
{
    // The scaled excess is bounded far above any level a signal reaches, so
    // that a threshold or a level near the float range cannot make the
    // detector infinite (and then, through inf - inf, not a number).
    constexpr float kMostExcess = 1e12f;
    const float v = a - threshold;
    const float e = scale * v;
    // An excess that is not a number fails the comparison and takes the bound too; std::min(e,
    // kMostExcess) would let it into the detector state, where it would stay.
    const float f = v < 0.0f ? 0.0f : CompressorEffect::curve(e < kMostExcess ? e : kMostExcess);
    // Two coupled integrators form a second-order smoother that settles with l1 near 0 and l2 near
    // f. The second step uses the l1 just updated, so the order matters, and the tiny constant
    // keeps l2 out of the denormal range.
    l1 = l1 + (f - (1.8f * l1 + l2)) * speed;
    l2 = l2 + l1 * speed + 1e-12f;
    // The peak follows a rise at once and falls by the release factor; a peak of 1 halves the
    // signal.
    peak = std::max(l2, peak * release);
    return 1.0f / (1.0f + peak);
}

} // namespace

void CompressorEffect::classic(float* x, std::int32_t n, double& e, double& s, float& gainNow) noexcept
{
    const double t = threshold, attack = attackFactor, release = releaseFactor, minimum = minimumGain;
    for (std::int32_t i = 0; i < n; ++i) {
        const double g = classicGain(std::fabs(static_cast<double>(x[i])), t, attack, release, minimum, e, s);
        gainNow = static_cast<float>(g);
        x[i] = static_cast<float>(static_cast<double>(x[i]) * g);
    }
}

// One detector, fed with the mean magnitude, gives both channels the same gain so that the stereo
// image does not shift: 0.8 and 0.2 are judged as 0.5. It dereferences right, so process must have
// found it non-null.
void CompressorEffect::classicLinked() noexcept
{
    const double t = threshold, attack = attackFactor, release = releaseFactor, minimum = minimumGain;
    for (std::int32_t i = 0; i < frameCount; ++i) {
        const double a
            = (std::fabs(static_cast<double>(left[i])) + std::fabs(static_cast<double>(right[i]))) * 0.5;
        const double g = classicGain(a, t, attack, release, minimum, envelopeLeft, smoothLeft);
        gainNowLeft = static_cast<float>(g);
        left[i] = static_cast<float>(static_cast<double>(left[i]) * g);
        right[i] = static_cast<float>(static_cast<double>(right[i]) * g);
    }
}

void CompressorEffect::enhanced(float* x, std::int32_t n, float& l1, float& l2, float& peak) noexcept
{
    const float t = threshold, scale = curveScale, speed = detectorSpeed, release = peakRelease;
    for (std::int32_t i = 0; i < n; ++i)
        x[i] *= enhancedGain(std::fabs(x[i]), t, scale, speed, release, l1, l2, peak);
}

void CompressorEffect::enhancedLinked() noexcept
{
    const float t = threshold, scale = curveScale, speed = detectorSpeed, release = peakRelease;
    for (std::int32_t i = 0; i < frameCount; ++i) {
        const float a = (std::fabs(left[i]) + std::fabs(right[i])) * 0.5f;
        const float g = enhancedGain(a, t, scale, speed, release, lowpassLeft1, lowpassLeft2, peakLeft);
        left[i] *= g;
        right[i] *= g;
    }
}

// A model other than 0 or 1 returns before the output gains as well, leaving the block untouched.
void CompressorEffect::process() noexcept
{
    if (!active() || (model != 0 && model != 1))
        return;
    const bool linked = stereoLink && right;
    if (model == 0) {
        if (linked) {
            classicLinked();
        } else {
            classic(left, frameCount, envelopeLeft, smoothLeft, gainNowLeft);
            if (right)
                classic(right, frameCount, envelopeRight, smoothRight, gainNowRight);
        }
    } else if (linked) {
        enhancedLinked();
    } else {
        enhanced(left, frameCount, lowpassLeft1, lowpassLeft2, peakLeft);
        if (right)
            enhanced(right, frameCount, lowpassRight1, lowpassRight2, peakRight);
    }
    applyOutputGains();
}

// ---------------------------------------------------------------------------
// Distortion

namespace {

constexpr float kAntiDenormal = static_cast<float>(1e-28);

} // namespace

void DistortionEffect::reset() noexcept
{
    dampingFilter.reset();
    dcFilter.reset();
}

void DistortionEffect::setSampleRate(float rate) noexcept
{
    InsertEffect::setSampleRate(rate);
    dampingFilter.setSampleRate(rate);
    dcFilter.setSampleRate(rate);
    // The angle is pi * 15 / rate, about 0.00098 at 48000, which keeps the highpass at 15 Hz
    // whatever the rate.
    dcFilter.designHighpassAngle(15.0 / (static_cast<double>(rate) * 0.5) * 1.5707963267948966, 0.0f);
    type = 0;
}

// A negative damping keeps the present filter, which process relies on when it updates the drive
// alone. Otherwise damping 0 to 1 lowers the cutoff from 1 to 0.6. A drive that is negative or not
// a number becomes 0.
void DistortionEffect::setDrive(float driveValue, float damping, std::int32_t curveType) noexcept
{
    // Beyond 1 the transistor curve's exponent passes through a pole.
    driveNow = driveValue > 0.0f ? std::min(driveValue, 1.0f) : 0.0f;
    type = curveType;
    // The prototype's filter is redesigned while voices may copy it.
    if (damping >= 0.0f)
        dampingFilter.designShared(damping * -0.4f + 1.0f, 0.0f);
}

void DistortionEffect::copySettings(const InsertEffect& other) noexcept
{
    InsertEffect::copySettings(other);
    const auto& o = static_cast<const DistortionEffect&>(other);
    drive = o.drive;
    if (!hasModulation())
        driveNow = o.driveNow;
    type = o.type;
    dampingFilter.copyFrom(&o.dampingFilter);
}

float DistortionEffect::shapeSample(float x) const noexcept
{
    // At drive 0, t equals kKnee and e is 1, so the curve passes the signal unchanged. At drive 1,
    // t is 0.0625 and e is 5: 0.01 rises to about 0.131, while -0.1 shrinks to -0.00256.
    if (type == 1) {
        const double d = 48.0 * static_cast<double>(driveNow) - 72.0;
        const double t = std::pow(2.0, d * (1.0 / 6.0));
        const double e = -60.0 / (d + 12.0);
        constexpr double kKnee = 0.000244140625;
        const double v = x;
        if (x >= 0.0f) {
            if (v >= 0.25)
                return x;
            // A root is infinitely steep at zero, so below the knee a straight line takes over;
            // both pieces give t there.
            if (v > kKnee)
                return static_cast<float>(0.25 * std::pow(4.0 * v, 1.0 / e));
            return static_cast<float>(t / kKnee * v);
        }
        const double m = -v;
        if (m > 0.25)
            return x;
        if (m >= t)
            return static_cast<float>(-0.25 * std::pow(4.0 * m, e));
        return static_cast<float>(-m * kKnee / t);
    }
    const float dn = driveNow;
    const float a = 1.5f * dn + 1.0f;
    // The weights mix the shaped signal with the plain one, and the negative half is affected
    // first: at drive 0.5, mN is 0.889 and mP 0.556. mN is full from 0.75, mP only at 1.
    const float mN = dn > 0.75f ? 1.0f : (0.5625f - (0.75f - dn) * (0.75f - dn)) * 1.7777777910232544f;
    const float mP = dn < 0.25f ? 0.0f : (0.5625f - (1.0f - dn) * (1.0f - dn)) * 1.7777777910232544f;
    if (x >= 0.0f) {
        const float t = x * (a + x) / (1.0f + (a - 1.0f) * x + x * x);
        const float u = 1.0f - std::min(t, 1.0f);
        return x * (1.0f - mP) + (1.0f - u * u * u) * mP;
    }
    const float t = (a - x) * x / (1.0f - (a - 1.0f) * x + x * x);
    const float u = std::max(t, -1.0f);
    return x * (1.0f - mN) + u * u * u * mN;
}

void DistortionEffect::shapeAndDamp(float* x, std::int32_t n) noexcept
{
    if (type != 0 && type != 1)
        return;
    const float* c = dampingFilter.coefficients;
    float* h = dampingFilter.historyA; // x1, y1
    for (std::int32_t i = 0; i < n; ++i) {
        const float s = shapeSample(x[i]);
        const float y = c[0] * s + c[1] * h[0] + c[2] * h[1] + kAntiDenormal;
        h[0] = s;
        h[1] = y;
        x[i] = y;
    }
}

void DistortionEffect::dcAndGain(float* x, float gain) noexcept
{
    const float* c = dcFilter.coefficients; // b1, b2, f1, f2, b0
    float* h = dcFilter.historyA; // x1, x2, y1, y2
    for (std::int32_t i = 0; i < frameCount; ++i) {
        const float y = c[4] * x[i] + c[0] * h[0] + c[1] * h[1] + c[2] * h[2] + c[3] * h[3] + kAntiDenormal;
        // The older input moves on before the newer replaces it, and x[i] is saved before the
        // output overwrites it.
        h[1] = h[0];
        h[0] = x[i];
        h[3] = h[2];
        // The history keeps the output before the gain, so the gain never enters the recursion.
        h[2] = y;
        x[i] = y * gain;
    }
}

void DistortionEffect::process() noexcept
{
    if (!active())
        return;
    auto stretch = [this](std::int32_t start, std::int32_t length) {
        shapeAndDamp(left + start, length);
        if (right) {
            dampingFilter.swapHistory();
            shapeAndDamp(right + start, length);
            dampingFilter.swapHistory();
        }
    };
    if (!hasModulation()) {
        stretch(0, frameCount);
    } else {
        forEachControlStretch([&](std::int32_t start, std::int32_t length, int j, bool atPoint) {
            if (atPoint)
                setDrive((1.0f - drive) * driveMod[j] + drive, -1.0f, type);
            stretch(start, length);
        });
    }
    // The gains are applied here, so applyOutputGains must not be called as well.
    dcAndGain(left, gainLeft * outLevel);
    if (right) {
        dcFilter.swapHistory();
        dcAndGain(right, gainRight * outLevel);
        dcFilter.swapHistory();
    }
}

} // namespace zorvik
