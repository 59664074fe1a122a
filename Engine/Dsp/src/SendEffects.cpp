#include "Engine/Dsp/SendEffects.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik {

namespace {

/// Added to every recursive sum so that decaying states never turn denormal.
constexpr float kAntiDenormal = static_cast<float>(1e-28);

/// Whole frames of a duration, NaN and negative values giving 0, at most limit.
std::uint32_t framesOf(float product, std::uint32_t limit) noexcept
{
    if (!(product > 0.0f))
        return 0;
    if (product >= static_cast<float>(limit))
        return limit;
    return static_cast<std::uint32_t>(product);
}

} // namespace

// ---------------------------------------------------------------------------
// Send effect base

int SendEffect::allocateSendBuffers(std::uint32_t maxFrames) noexcept
{
    const std::uint32_t bytes = maxFrames * static_cast<std::uint32_t>(sizeof(float));
    if (!sendBlockLeft.isAllocated())
        if (int rc = sendBlockLeft.allocate(bytes, true); rc != kMemoryOk)
            return rc;
    if (!sendBlockRight.isAllocated())
        if (int rc = sendBlockRight.allocate(bytes, true); rc != kMemoryOk)
            return rc;
    sendLeft = static_cast<float*>(sendBlockLeft.data());
    sendRight = static_cast<float*>(sendBlockRight.data());
    return kMemoryOk;
}

std::uint32_t SendEffect::sendCapacity() const noexcept
{
    if (!sendLeft || !sendRight)
        return 0;
    return std::min(sendBlockLeft.size(), sendBlockRight.size()) / static_cast<std::uint32_t>(sizeof(float));
}

// ---------------------------------------------------------------------------
// Delay

void DelayEffect::reset() noexcept
{
    std::memset(line, 0, sizeof line);
    readIndex = writeIndex = 0;
    dampingCoefficient = 1.0f;
    echoLeft = echoRight = 0.0f;
    feedbackGain = 0.0f;
    crossFeed = 0.0f;
}

std::uint32_t DelayEffect::delayFrames(double milliseconds) const noexcept
{
    return framesOf(static_cast<float>(milliseconds) * sampleRate * 0.001f, kIndexMask);
}

void DelayEffect::applyParameters(const DelayParameters& block, float tempo) noexcept
{
    double ms = block.time;
    if (block.sync.synced)
        ms = block.sync.timeFromNotes(block.time, tempo, 0.0f, kMaxSyncedTime);
    const std::uint32_t n = delayFrames(ms);
    writeIndex = (n + readIndex) & kIndexMask;
    dampingCoefficient = block.damping * -0.7f + 1.0f;
    feedbackGain = block.feedback * 0.98f;
    crossFeed = block.panning;
}

void DelayEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    const float fb = feedbackGain;
    const float g = fb * (1.0f - crossFeed);
    const float c = fb * crossFeed;
    const float d = dampingCoefficient;
    const float inL = fb * inputGain, inR = g * inputGain;
    const float out = outputGain;
    std::uint32_t w = writeIndex, r = readIndex;
    float el = echoLeft, er = echoRight;
    for (std::int32_t i = 0; i < frames; ++i) {
        float* wf = line[w];
        wf[0] = inL * left[i];
        wf[1] = inR * right[i];
        outLeft[i] += out * el;
        outRight[i] += out * er;
        wf[0] += g * el;
        wf[0] += c * er;
        wf[1] += g * er;
        wf[1] += c * el;
        const float* rf = line[r];
        el = el + kAntiDenormal + d * (rf[0] - el);
        er = er + kAntiDenormal + d * (rf[1] - er);
        w = (w + 1) & kIndexMask;
        r = (r + 1) & kIndexMask;
    }
    echoLeft = el;
    echoRight = er;
    writeIndex = w;
    readIndex = r;
}

// ---------------------------------------------------------------------------
// Reverb

const double ReverbEffect::kCombMs[8] = {25.306122448979593, 26.93877551020408, 28.95691609977324,
    30.74829931972789, 32.244897959183675, 33.80952380952381, 35.30612244897959, 36.666666666666664};
const double ReverbEffect::kAllpassLeftMs[4]
    = {12.607709750566894, 10.0, 7.732426303854876, 5.1020408163265305};
const double ReverbEffect::kAllpassRightMs[4]
    = {13.129251700680273, 10.52154195011338, 8.253968253968255, 5.62358276643991};

namespace {

std::uint32_t lineFrames(double ms, double k) noexcept
{
    const double n = ms * k;
    if (!(n > 0.0))
        return 0;
    return n >= ReverbEffect::kFrames ? ReverbEffect::kFrames : static_cast<std::uint32_t>(n);
}

inline std::uint32_t advance(std::uint32_t index, std::uint32_t span) noexcept
{
    const std::uint32_t next = index + 1;
    return ((span + next) & ReverbEffect::kFrames) ? 0 : next;
}

} // namespace

void ReverbEffect::reset() noexcept
{
    inputFilter.reset();
    std::memset(memory, 0, sizeof memory);
    std::fill(std::begin(allpassIndex), std::end(allpassIndex), 0u);
    std::fill(std::begin(combIndex), std::end(combIndex), 0u);
    preDelayIndex = 0;
    const double k = static_cast<double>(sampleRate) * 0.001;
    for (int i = 0; i < 8; ++i) {
        combSpan[2 * i] = kFrames - lineFrames(kCombMs[i], k);
        combSpan[2 * i + 1] = kFrames - lineFrames(kCombMs[i] + kRightCombOffset, k);
    }
    for (int i = 0; i < 4; ++i) {
        allpassSpan[2 * i] = kFrames - lineFrames(kAllpassLeftMs[i], k);
        allpassSpan[2 * i + 1] = kFrames - lineFrames(kAllpassRightMs[i], k);
    }
    std::fill(std::begin(combStore), std::end(combStore), 0.0f);
}

void ReverbEffect::setSampleRate(float rate) noexcept
{
    SendEffect::setSampleRate(rate);
    inputFilter.setSampleRate(rate);
}

void ReverbEffect::applyParameters(const ReverbParameters& block) noexcept
{
    roomFeedback = block.roomsize * 0.3f + 0.65f;
    allpassFeedback = 0.5f;
    combDamping = 1.0f - 0.35f * (1.0f - block.color);
    stereoMix = block.stereo * -0.5f + 0.5f;
    preDelaySpan = kFrames - framesOf(block.preDelay * sampleRate * 0.001f, kFrames);
    const double cutoff = (1.0 - static_cast<double>(block.filter)) * 0.75 + 0.25;
    inputFilter.design(static_cast<float>(cutoff), 0.0f);
}

void ReverbEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    const float q = stereoMix, q1 = 1.0f - q;
    const float d = combDamping, d1 = 1.0f - d;
    const float g = allpassFeedback, ng = -g;
    const float room = roomFeedback;
    const float out = outputGain;
    const float* cf = inputFilter.coefficients; // b1, b2, f1, f2, b0
    float* hl = inputFilter.historyA; // x1, x2, y1, y2
    float* hr = inputFilter.historyB;
    for (std::int32_t i = 0; i < frames; ++i) {
        float* pre = memory[preDelayIndex];
        const float a = pre[0 + kPreDelayWord] * 0.015f;
        const float b = pre[1 + kPreDelayWord] * 0.015f;
        pre[kPreDelayWord] = inputGain * left[i];
        pre[kPreDelayWord + 1] = inputGain * right[i];
        preDelayIndex = advance(preDelayIndex, preDelaySpan);

        const float xl = a * q1 + b * q;
        const float xr = b * q1 + a * q;
        const float yl
            = cf[4] * xl + cf[0] * hl[0] + cf[1] * hl[1] + cf[2] * hl[2] + cf[3] * hl[3] + kAntiDenormal;
        hl[1] = hl[0];
        hl[0] = xl;
        hl[3] = hl[2];
        hl[2] = yl;
        const float yr
            = cf[4] * xr + cf[0] * hr[0] + cf[1] * hr[1] + cf[2] * hr[2] + cf[3] * hr[3] + kAntiDenormal;
        hr[1] = hr[0];
        hr[0] = xr;
        hr[3] = hr[2];
        hr[2] = yr;

        float sl = 0.0f, sr = 0.0f;
        for (int c = 0; c < kCombs; c += 2) {
            sl += memory[combIndex[c]][c];
            sr += memory[combIndex[c + 1]][c + 1];
        }
        for (int c = 0; c < kCombs; ++c) {
            float& cell = memory[combIndex[c]][c];
            combStore[c] = d * cell + d1 * combStore[c] + kAntiDenormal;
            cell = combStore[c] * room + ((c & 1) ? yr : yl);
            combIndex[c] = advance(combIndex[c], combSpan[c]);
        }

        float vl = sl, vr = sr;
        for (int m = 0; m < kAllpasses; m += 2) {
            float& ul = memory[allpassIndex[m]][kAllpassWord + m];
            const float ol = vl * ng + ul;
            ul = vl + ol * g;
            vl = ol;
            float& ur = memory[allpassIndex[m + 1]][kAllpassWord + m + 1];
            const float orr = vr * ng + ur;
            ur = vr + orr * g;
            vr = orr;
        }
        outLeft[i] += out * (vr * q + vl * q1);
        outRight[i] += out * (vl * q + vr * q1);
        for (int m = 0; m < kAllpasses; ++m)
            allpassIndex[m] = advance(allpassIndex[m], allpassSpan[m]);
    }
}

} // namespace zorvik

namespace zorvik {

// ---------------------------------------------------------------------------
// Chorus and flanger

void TapOscillator::setFrequency(float hz) noexcept
{
    k = static_cast<float>(
        2.0 * std::sin(3.141592653589793 * static_cast<double>(hz) / static_cast<double>(rate)));
    if (!std::isfinite(k))
        k = 0.0f;
}

void TapOscillator::setPhase(double phase) noexcept
{
    const double a = 2.0 * 3.141592653589793 * (1.0 - phase);
    s = static_cast<float>(std::sin(a));
    c = static_cast<float>(std::cos(a));
    m = s;
}

double TapOscillator::phase() const noexcept
{
    constexpr double kTwoPi = 2.0 * 3.141592653589793;
    double x = c >= 1.0f ? 0.0 : (c <= -1.0f ? 3.141592653589793 : std::acos(static_cast<double>(c)));
    if (k * s < 0.0f)
        x = kTwoPi - x;
    return std::clamp(1.0 - x / kTwoPi, 0.0, 1.0);
}

namespace {

double wrapPhase(double p) noexcept
{
    // Phases in cycles: the fraction (a huge or undefined offset from a
    // damaged patch gives 0 rather than a loop that never ends).
    if (!std::isfinite(p))
        return 0.0;
    return p - std::floor(p);
}

} // namespace

template <int Taps> void ModulatedDelayEffect<Taps>::reset() noexcept
{
    std::memset(line, 0, sizeof line);
    tapIndex = writeIndex = 0;
}

template <int Taps> void ModulatedDelayEffect<Taps>::setSampleRate(float rate) noexcept
{
    SendEffect::setSampleRate(rate);
    for (TapOscillator& o : lfo)
        o.setSampleRate(rate);
}

template <int Taps> void ModulatedDelayEffect<Taps>::storeSampleRate(float rate) noexcept
{
    sampleRate = rate;
    for (TapOscillator& o : lfo)
        o.rate = rate;
}

template <int Taps>
void ModulatedDelayEffect<Taps>::delayAndDepth(
    float milliseconds, double depthFrames, std::int32_t& base, double& depth) const noexcept
{
    // Four interpolation points around base + depth must stay behind the
    // frame being written.
    constexpr std::uint32_t kLongest = kLineFrames - 4;
    base = static_cast<std::int32_t>(framesOf(milliseconds * sampleRate * 0.001f, kLongest));
    depth = depthFrames > 0.0 ? std::min(depthFrames, static_cast<double>(kLongest)) : 0.0;
    if (std::trunc(depth) >= base)
        depth = base > 0 ? base - 1 : 0;
    base = std::min(base, static_cast<std::int32_t>(kLongest) - static_cast<std::int32_t>(depth));
}

template <int Taps> float ModulatedDelayEffect<Taps>::tap(int ch, float p, std::int32_t n) const noexcept
{
    const float fj = std::floor(p);
    const float x = p - fj;
    const std::int32_t j = static_cast<std::int32_t>(fj) - n;
    const float a = line[static_cast<std::uint32_t>(j - 2) & kIndexMask][ch];
    const float b = line[static_cast<std::uint32_t>(j - 1) & kIndexMask][ch];
    const float c = line[static_cast<std::uint32_t>(j) & kIndexMask][ch];
    const float d = line[static_cast<std::uint32_t>(j + 1) & kIndexMask][ch];
    const float e = x + 1.0f, f = x, g = x - 1.0f, h = x - 2.0f;
    return (d * e * f * g - a * f * g * h) * 0.1666666716337204f + 0.5f * h * (b * e * g - c * e * f);
}

template class ModulatedDelayEffect<4>;
template class ModulatedDelayEffect<2>;

void ChorusEffect::reset() noexcept
{
    ModulatedDelayEffect<4>::reset();
    phaseOffset = 0.25f;
    std::fill(std::begin(tapSmoothing), std::end(tapSmoothing), 0.0f);
}

void ChorusEffect::applyParameters(const ChorusParameters& block, float tempo) noexcept
{
    const float f = static_cast<float>(block.sync.frequencyFromNotes(block.speed, tempo, 0.0f, 8.0f));
    double depth = 0.0;
    delayAndDepth(block.delay, static_cast<double>(block.depth) * 75.0, baseDelay, depth);
    halfDelay = baseDelay / 2;
    for (TapOscillator& o : lfo) {
        o.setFrequency(f);
        o.setIntensity(static_cast<float>(depth));
    }
    phaseOffset = std::isfinite(block.phase) ? block.phase * 0.25f : 0.0f;
    lfo[1].setPhase(wrapPhase(lfo[0].phase() + static_cast<double>(phaseOffset)));
    lfo[2].setPhase(wrapPhase(lfo[2].phase() + 0.015));
    lfo[3].setPhase(wrapPhase(lfo[2].phase() + static_cast<double>(phaseOffset)));
}

void ChorusEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    constexpr float kTapSmoothing = 0.949999988079071f;
    float b1 = static_cast<float>(((writeIndex - static_cast<std::uint32_t>(baseDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    float b2 = static_cast<float>(((writeIndex - static_cast<std::uint32_t>(halfDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    for (std::int32_t i = 0; i < frames; ++i) {
        line[writeIndex][0] = inputGain * left[i];
        line[writeIndex][1] = inputGain * right[i];
        const float bases[4] = {b1, b1, b2, b2};
        for (int t = 0; t < 4; ++t) {
            tapPosition = bases[t] + lfo[t].step();
            const float y = tap(t & 1, tapPosition, frames);
            tapSmoothing[t] = tapSmoothing[t] + kAntiDenormal + kTapSmoothing * (y - tapSmoothing[t]);
            float* out = (t & 1) ? outRight : outLeft;
            out[i] += outputGain * tapSmoothing[t];
        }
        writeIndex = (writeIndex + 1) & kIndexMask;
        b1 += 1.0f;
        b2 += 1.0f;
    }
}

void FlangerEffect::applyParameters(const FlangerParameters& block, float tempo) noexcept
{
    const float f = static_cast<float>(block.sync.frequencyFromNotes(block.speed, tempo, 0.0f, 8.0f));
    double depth = 0.0;
    delayAndDepth(block.color, static_cast<double>(block.depth) * 50.0, baseDelay, depth);
    for (TapOscillator& o : lfo) {
        o.setFrequency(f);
        o.setIntensity(static_cast<float>(depth));
    }
    feedbackGain = block.feedback * 0.95f;
    if (!std::isfinite(feedbackGain))
        feedbackGain = 0.0f;
    phaseOffset = std::isfinite(block.phase) ? block.phase * 0.25f : 0.0f;
    lfo[1].setPhase(wrapPhase(lfo[0].phase() + static_cast<double>(phaseOffset)));
}

void FlangerEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    float b1 = static_cast<float>(((writeIndex - static_cast<std::uint32_t>(baseDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    for (std::int32_t i = 0; i < frames; ++i) {
        float* w = line[writeIndex];
        w[0] = inputGain * left[i];
        w[1] = inputGain * right[i];
        tapPosition = b1 + lfo[0].step();
        const float yl = tap(0, tapPosition, frames);
        outLeft[i] += outputGain * yl;
        w[0] = w[0] + kAntiDenormal - feedbackGain * yl;
        tapPosition = b1 + lfo[1].step();
        const float yr = tap(1, tapPosition, frames);
        outRight[i] += outputGain * yr;
        w[1] += kAntiDenormal - feedbackGain * yr;
        writeIndex = (writeIndex + 1) & kIndexMask;
        b1 += 1.0f;
    }
}

} // namespace zorvik
