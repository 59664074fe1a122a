#include "Engine/Dsp/SendEffects.h"

#include "gp/CpuDispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

/// A normalised setting limited to 0..1; one that is not a number gives fallback.
float unitSetting(float v, float fallback) noexcept
{
    return std::isnan(v) ? fallback : std::clamp(v, 0.0f, 1.0f);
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
    // Settings outside 0..1 (or undefined) would let the echoes grow.
    const DelayParameters defaults;
    dampingCoefficient = unitSetting(block.damping, defaults.damping) * -0.7f + 1.0f;
    feedbackGain = unitSetting(block.feedback, defaults.feedback) * 0.98f;
    crossFeed = unitSetting(block.panning, defaults.panning);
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
    // Settings outside 0..1 would push the combs' feedback to 1 or beyond
    // (an endless or growing tail); undefined ones take the defaults.
    const ReverbParameters defaults;
    roomFeedback = unitSetting(block.roomsize, defaults.roomsize) * 0.3f + 0.65f;
    allpassFeedback = 0.5f;
    combDamping = 1.0f - 0.35f * (1.0f - unitSetting(block.color, defaults.color));
    stereoMix = unitSetting(block.stereo, defaults.stereo) * -0.5f + 0.5f;
    preDelaySpan = kFrames - framesOf(block.preDelay * sampleRate * 0.001f, kFrames);
    const double cutoff
        = (1.0 - static_cast<double>(unitSetting(block.filter, defaults.filter))) * 0.75 + 0.25;
    inputFilter.design(static_cast<float>(cutoff), 0.0f);
}

void ReverbEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    if (!lineLengthsWalkable()) {
        processFrameByFrame(frames);
        return;
    }
    // The block goes in runs of frames in which no comb or all-pass line
    // wraps: every line then moves on by one row of the table per frame, so
    // one row pointer walks them all, each line a fixed offset from it. A run
    // takes two passes: the pre-delay, input filter and combs, which leave
    // the combs' sums; then the all-passes and the output. The lines touched
    // by the two passes are apart, and a frame's all-pass cells are read
    // again only a line's length later, past the run's end: the outcome is
    // that of one pass frame by frame.
    constexpr std::uint32_t kLongestRun = 128;
    float sumLeft[kLongestRun], sumRight[kLongestRun];
    const float q = stereoMix, q1 = 1.0f - q;
    const float d = combDamping, d1 = 1.0f - d;
    const float g = allpassFeedback, ng = -g;
    const float room = roomFeedback;
    const float out = outputGain;
    const float gain = inputGain;
    const float* cf = inputFilter.coefficients; // b1, b2, f1, f2, b0
    const float b1 = cf[0], b2 = cf[1], f1 = cf[2], f2 = cf[3], b0 = cf[4];
    float* hl = inputFilter.historyA; // x1, x2, y1, y2
    float* hr = inputFilter.historyB;
    float lx1 = hl[0], lx2 = hl[1], ly1 = hl[2], ly2 = hl[3];
    float rx1 = hr[0], rx2 = hr[1], ry1 = hr[2], ry2 = hr[3];
    std::uint32_t pre = preDelayIndex;
    const std::uint32_t preSpan = preDelaySpan;
    float store[kCombs];
    for (int c = 0; c < kCombs; ++c)
        store[c] = combStore[c];

    for (std::int32_t i = 0; i < frames;) {
        // Frames until the first line reaches its last row (that frame
        // included); a line past its end wraps after one frame.
        std::uint32_t run = std::min(static_cast<std::uint32_t>(frames - i), kLongestRun);
        for (int c = 0; c < kCombs; ++c) {
            const std::uint32_t length = combLength(c);
            run = std::min(run, combIndex[c] < length ? length - combIndex[c] : 1u);
        }
        for (int m = 0; m < kAllpasses; ++m) {
            const std::uint32_t length = allpassLength(m);
            run = std::min(run, allpassIndex[m] < length ? length - allpassIndex[m] : 1u);
        }
        std::uint32_t comb[kCombs], allpass[kAllpasses];
        for (int c = 0; c < kCombs; ++c)
            comb[c] = combIndex[c] * kWordsPerFrame + static_cast<std::uint32_t>(c);
        for (int m = 0; m < kAllpasses; ++m)
            allpass[m] = allpassIndex[m] * kWordsPerFrame + static_cast<std::uint32_t>(kAllpassWord + m);

        float* r = &memory[0][0];
        for (std::uint32_t j = 0; j < run; ++j, r += kWordsPerFrame) {
            float* const p = memory[pre];
            const float a = p[0 + kPreDelayWord] * 0.015f;
            const float b = p[1 + kPreDelayWord] * 0.015f;
            p[kPreDelayWord] = gain * left[i + static_cast<std::int32_t>(j)];
            p[kPreDelayWord + 1] = gain * right[i + static_cast<std::int32_t>(j)];
            pre = advance(pre, preSpan);

            const float xl = a * q1 + b * q;
            const float xr = b * q1 + a * q;
            const float yl = b0 * xl + b1 * lx1 + b2 * lx2 + f1 * ly1 + f2 * ly2 + kAntiDenormal;
            lx2 = lx1;
            lx1 = xl;
            ly2 = ly1;
            ly1 = yl;
            const float yr = b0 * xr + b1 * rx1 + b2 * rx2 + f1 * ry1 + f2 * ry2 + kAntiDenormal;
            rx2 = rx1;
            rx1 = xr;
            ry2 = ry1;
            ry1 = yr;

            float o[kCombs];
#pragma GCC unroll 16
            for (int c = 0; c < kCombs; ++c)
                o[c] = r[comb[c]];
            float sl = 0.0f, sr = 0.0f;
#pragma GCC unroll 8
            for (int c = 0; c < kCombs; c += 2) {
                sl += o[c];
                sr += o[c + 1];
            }
            sumLeft[j] = sl;
            sumRight[j] = sr;
#pragma GCC unroll 8
            for (int c = 0; c < kCombs; c += 2) {
                store[c] = d * o[c] + d1 * store[c] + kAntiDenormal;
                r[comb[c]] = store[c] * room + yl;
                store[c + 1] = d * o[c + 1] + d1 * store[c + 1] + kAntiDenormal;
                r[comb[c + 1]] = store[c + 1] * room + yr;
            }
        }

        r = &memory[0][0];
        for (std::uint32_t j = 0; j < run; ++j, ++i, r += kWordsPerFrame) {
            float vl = sumLeft[j], vr = sumRight[j];
#pragma GCC unroll 4
            for (int m = 0; m < kAllpasses; m += 2) {
                float& ul = r[allpass[m]];
                const float ol = vl * ng + ul;
                ul = vl + ol * g;
                vl = ol;
                float& ur = r[allpass[m + 1]];
                const float orr = vr * ng + ur;
                ur = vr + orr * g;
                vr = orr;
            }
            outLeft[i] += out * (vr * q + vl * q1);
            outRight[i] += out * (vl * q + vr * q1);
        }

        for (int c = 0; c < kCombs; ++c)
            combIndex[c] = advance(combIndex[c] + run - 1, combSpan[c]);
        for (int m = 0; m < kAllpasses; ++m)
            allpassIndex[m] = advance(allpassIndex[m] + run - 1, allpassSpan[m]);
    }

    for (int c = 0; c < kCombs; ++c)
        combStore[c] = store[c];
    preDelayIndex = pre;
    hl[0] = lx1;
    hl[1] = lx2;
    hl[2] = ly1;
    hl[3] = ly2;
    hr[0] = rx1;
    hr[1] = rx2;
    hr[2] = ry1;
    hr[3] = ry2;
}

bool ReverbEffect::lineLengthsWalkable() const noexcept
{
    // A line of fewer than two frames stays on its row (only at rates far
    // below any device's); such a set-up takes the frame-by-frame loop.
    for (int c = 0; c < kCombs; ++c)
        if (combLength(c) < 2)
            return false;
    for (int m = 0; m < kAllpasses; ++m)
        if (allpassLength(m) < 2)
            return false;
    return true;
}

void ReverbEffect::processFrameByFrame(std::int32_t frames) noexcept
{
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
    // The path is chosen on first use (processor features, environment):
    // at set-up, not in the first block.
    static_cast<void>(path());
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
    // Both pairs are placed against the first LFO, so applying the same
    // values again leaves every phase where it is: the chorus sounds the
    // same however many edits of other sends went before (an instrument
    // set up once by the loader and one edited many times sound alike).
    const double first = lfo[0].phase();
    lfo[1].setPhase(wrapPhase(first + static_cast<double>(phaseOffset)));
    const double third = wrapPhase(first + 0.015);
    lfo[2].setPhase(third);
    lfo[3].setPhase(wrapPhase(third + static_cast<double>(phaseOffset)));
}

namespace {

/// Adds the taps' outputs of n frames (left 0 and 2, right 1 and 3) to l and r.
[[gnu::always_inline]] inline void addChorusTaps(
    float* l, float* r, const float (*taps)[4], std::int32_t n) noexcept
{
    std::int32_t f = 0;
#if defined(__SSE2__)
    // Left takes taps 0 and 2, right 1 and 3, each in that order: four
    // frames at a time where the two outputs are apart.
    if (l + n <= r || r + n <= l) {
        for (; f + 4 <= n; f += 4) {
            __m128 t0 = _mm_load_ps(taps[f]);
            __m128 t1 = _mm_load_ps(taps[f + 1]);
            __m128 t2 = _mm_load_ps(taps[f + 2]);
            __m128 t3 = _mm_load_ps(taps[f + 3]);
            _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
            _mm_storeu_ps(l + f, _mm_add_ps(_mm_add_ps(_mm_loadu_ps(l + f), t0), t2));
            _mm_storeu_ps(r + f, _mm_add_ps(_mm_add_ps(_mm_loadu_ps(r + f), t1), t3));
        }
    }
#endif
    // One output for both (or overlapping ones): the frame loop's order.
    for (; f < n; ++f) {
        l[f] += taps[f][0];
        r[f] += taps[f][1];
        l[f] += taps[f][2];
        r[f] += taps[f][3];
    }
}

} // namespace

// The chorus's vector paths equal its frame loop bit for bit: no
// contraction into fused multiply-adds, which the wide path's instruction
// set would bring with it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

constexpr float kChorusTapSmoothing = 0.949999988079071f;

#if defined(__SSE2__)
constexpr std::int32_t kChorusStretch = 64;

/// Per frame of a stretch, each tap's position (where groups of four frames
/// take it up in sixteen lanes); or, where the taps run one frame at a time,
/// the fraction of it and the first of its four points in the line, worked
/// out beside the oscillators: a tap's loads then wait only on a load of
/// their index, and whether a stretch reads past the line's end is known
/// before it runs.
struct ChorusReads {
    alignas(64) float position[kChorusStretch][4];
    alignas(64) float fraction[kChorusStretch][4];
    alignas(64) std::uint32_t first[kChorusStretch][4];
};

/// One step of the taps' smoothing; the smoothed taps times the return gain
/// to tapsOut.
[[gnu::always_inline]] inline void smoothChorusTaps(
    __m128 y, __m128& smooth, __m128 returnGain, float* tapsOut) noexcept
{
    smooth = _mm_add_ps(_mm_add_ps(smooth, _mm_set1_ps(kAntiDenormal)),
        _mm_mul_ps(_mm_set1_ps(kChorusTapSmoothing), _mm_sub_ps(y, smooth)));
    _mm_store_ps(tapsOut, _mm_mul_ps(returnGain, smooth));
}

/// One block of the chorus with its four taps side by side, one per lane:
/// each lane runs the frame loop's operations in its order (no fused
/// multiply-add), so the output is the same to the bit.
///
/// The block runs in stretches of up to kChorusStretch frames, the
/// oscillators one stretch ahead of the taps: their recurrence and the taps'
/// smoothing are then two separate chains in one loop, which the processor
/// overlaps, and no tap read waits on the oscillator step of its own frame.
/// The oscillators touch nothing but their own state, so each frame still
/// writes the line before its taps read it. The state stays in local
/// variables for the whole block, which the compiler keeps in registers (as
/// members of an object it went to memory and back every frame, a store and
/// a load in the oscillators' chain), and is stored once at its end; the
/// taps' outputs of a stretch are added to the outputs after it.
///
/// group(reads, f, i, w, smooth, taps) may run frames f..f+3 of a stretch
/// (block frames i..i+3, writing from slot w) at once, moving w and smooth
/// on, and return true; or false to have them run one by one. Groups is
/// false where there is none.
template <bool Groups, class Group>
[[gnu::always_inline]] inline void runChorusBlock(
    ChorusEffect& fx, std::int32_t frames, float b1, float b2, Group group) noexcept
{
    constexpr std::uint32_t kIndexMask = ChorusEffect::kIndexMask;
    const TapOscillator* const o = fx.lfo;
    __m128 os = _mm_setr_ps(o[0].s, o[1].s, o[2].s, o[3].s);
    __m128 oc = _mm_setr_ps(o[0].c, o[1].c, o[2].c, o[3].c);
    __m128 om = _mm_setr_ps(o[0].m, o[1].m, o[2].m, o[3].m);
    const __m128 k = _mm_setr_ps(o[0].k, o[1].k, o[2].k, o[3].k);
    const __m128 twiceAmplitude = _mm_mul_ps(
        _mm_set1_ps(2.0f), _mm_setr_ps(o[0].amplitude, o[1].amplitude, o[2].amplitude, o[3].amplitude));
    __m128 base = _mm_setr_ps(b1, b1, b2, b2);
    __m128 smooth = _mm_loadu_ps(fx.tapSmoothing);
    const __m128 returnGain = _mm_set1_ps(fx.outputGain);
    const float sendGain = fx.inputGain;
    const float* const inL = fx.left;
    const float* const inR = fx.right;
    float* const data = &fx.line[0][0];
    std::uint32_t w = fx.writeIndex;
    const __m128i firstOffset = _mm_set1_epi32(frames + 2);
    const __m128i indexMask = _mm_set1_epi32(static_cast<int>(kIndexMask));
    const __m128i lastWhole = _mm_set1_epi32(static_cast<int>(kIndexMask - 3));
    const __m128 one = _mm_set1_ps(1.0f);

    // Each tap's fraction of its position and the first of its four points:
    // (j - 2) & mask, j = floor - frames.
    const auto readsAt = [&](__m128 position, __m128 & x, __m128i & first) __attribute__((always_inline))
    {
        // floor: truncation, one less where that rounded up (exact below 2^31)
        const __m128i truncated = _mm_cvttps_epi32(position);
        const __m128 tf = _mm_cvtepi32_ps(truncated);
        const __m128 above = _mm_cmpgt_ps(tf, position);
        x = _mm_sub_ps(position, _mm_sub_ps(tf, _mm_and_ps(above, one)));
        first = _mm_and_si128(
            _mm_sub_epi32(_mm_add_epi32(truncated, _mm_castps_si128(above)), firstOffset), indexMask);
    };
    ChorusReads reads[2];
    // Whether some tap's four points run past the line's end, per stretch
    // (gathered in a general register: a vector one would go to memory and
    // back every frame for want of vector registers).
    bool pastEnd[2] = {};
    int pastEndBits = 0;
    alignas(64) float taps[kChorusStretch][4];
    const auto oscillate = [&](ChorusReads & r, std::int32_t f) __attribute__((always_inline))
    {
        os = _mm_sub_ps(os, _mm_mul_ps(k, oc));
        oc = _mm_add_ps(oc, _mm_mul_ps(k, os));
        om = _mm_add_ps(om, _mm_mul_ps(_mm_sub_ps(os, om), _mm_set1_ps(TapOscillator::kSmoothing)));
        const __m128 position = _mm_add_ps(base, _mm_mul_ps(twiceAmplitude, om));
        base = _mm_add_ps(base, one);
        if constexpr (Groups) {
            _mm_store_ps(r.position[f], position);
        } else {
            __m128 x;
            __m128i first;
            readsAt(position, x, first);
            _mm_store_ps(r.fraction[f], x);
            _mm_store_si128(reinterpret_cast<__m128i*>(r.first[f]), first);
            pastEndBits |= _mm_movemask_epi8(_mm_cmpgt_epi32(first, lastWhole));
        }
    };
    // Frame f of a stretch (frame i of the block): its input into the line,
    // then every tap's read, smoothed and scaled. wrapped: some tap's points
    // may run past the line's end.
    const auto tapFrame = [&](const ChorusReads& r, std::int32_t f, std::int32_t i, bool wrapped)
        __attribute__((always_inline))
    {
        data[2 * w] = sendGain * inL[i];
        data[2 * w + 1] = sendGain * inR[i];
        __m128 x;
        alignas(16) std::uint32_t firstHere[4];
        const std::uint32_t* at = r.first[f];
        if constexpr (Groups) {
            __m128i first;
            readsAt(_mm_load_ps(r.position[f]), x, first);
            _mm_store_si128(reinterpret_cast<__m128i*>(firstHere), first);
            at = firstHere;
            wrapped = _mm_movemask_epi8(_mm_cmpgt_epi32(first, lastWhole)) != 0;
        } else {
            x = _mm_load_ps(r.fraction[f]);
        }
        __m128 ab01, cd01, ab23, cd23;
        if (!wrapped
            || (at[0] <= kIndexMask - 3 && at[1] <= kIndexMask - 3 && at[2] <= kIndexMask - 3
                && at[3] <= kIndexMask - 3)) {
            // Tap t reads channel t & 1: its points a b from the first pair
            // of frames, c d from the second.
            const float* p0 = data + 2 * static_cast<std::size_t>(at[0]);
            const float* p1 = data + 2 * static_cast<std::size_t>(at[1]);
            const float* p2 = data + 2 * static_cast<std::size_t>(at[2]);
            const float* p3 = data + 2 * static_cast<std::size_t>(at[3]);
            ab01 = _mm_shuffle_ps(_mm_loadu_ps(p0), _mm_loadu_ps(p1), _MM_SHUFFLE(3, 1, 2, 0));
            cd01 = _mm_shuffle_ps(_mm_loadu_ps(p0 + 4), _mm_loadu_ps(p1 + 4), _MM_SHUFFLE(3, 1, 2, 0));
            ab23 = _mm_shuffle_ps(_mm_loadu_ps(p2), _mm_loadu_ps(p3), _MM_SHUFFLE(3, 1, 2, 0));
            cd23 = _mm_shuffle_ps(_mm_loadu_ps(p2 + 4), _mm_loadu_ps(p3 + 4), _MM_SHUFFLE(3, 1, 2, 0));
        } else {
            // A tap whose four points run past the line's end reads them one
            // by one.
            const auto point = [data](std::uint32_t start, std::uint32_t step, int ch) {
                return data[2 * ((start + step) & ChorusEffect::kIndexMask) + static_cast<std::uint32_t>(ch)];
            };
            ab01
                = _mm_setr_ps(point(at[0], 0, 0), point(at[0], 1, 0), point(at[1], 0, 1), point(at[1], 1, 1));
            cd01
                = _mm_setr_ps(point(at[0], 2, 0), point(at[0], 3, 0), point(at[1], 2, 1), point(at[1], 3, 1));
            ab23
                = _mm_setr_ps(point(at[2], 0, 0), point(at[2], 1, 0), point(at[3], 0, 1), point(at[3], 1, 1));
            cd23
                = _mm_setr_ps(point(at[2], 2, 0), point(at[2], 3, 0), point(at[3], 2, 1), point(at[3], 3, 1));
        }
        const __m128 a = _mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 c = _mm_shuffle_ps(cd01, cd23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 d = _mm_shuffle_ps(cd01, cd23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 e = _mm_add_ps(x, one), g = _mm_sub_ps(x, one), h = _mm_sub_ps(x, _mm_set1_ps(2.0f));
        // (d e f g - a f g h) / 6 + h / 2 (b e g - c e f), f = x
        const __m128 outer = _mm_sub_ps(
            _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(d, e), x), g), _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(a, x), g), h));
        const __m128 inner = _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(b, e), g), _mm_mul_ps(_mm_mul_ps(c, e), x));
        const __m128 y = _mm_add_ps(_mm_mul_ps(outer, _mm_set1_ps(0.1666666716337204f)),
            _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), h), inner));
        smoothChorusTaps(y, smooth, returnGain, taps[f]);
        w = (w + 1) & kIndexMask;
    };

    for (std::int32_t f = 0, n = std::min(kChorusStretch, frames); f < n; ++f)
        oscillate(reads[0], f);
    pastEnd[0] = pastEndBits != 0;
    int current = 0;
    for (std::int32_t from = 0;; from += kChorusStretch, current ^= 1) {
        const std::int32_t n = std::min(kChorusStretch, frames - from);
        // Every stretch but the last is whole: the next one is never longer.
        const std::int32_t next = std::min(kChorusStretch, frames - from - n);
        const ChorusReads& now = reads[current];
        ChorusReads& later = reads[current ^ 1];
        pastEndBits = 0;
        const auto run = [&](bool wrapped) __attribute__((always_inline))
        {
            std::int32_t f = 0;
            if constexpr (Groups) {
                for (; f + 4 <= n; f += 4) {
                    for (std::int32_t g = f; g < f + 4 && g < next; ++g)
                        oscillate(later, g);
                    if (!group(now, f, from + f, w, smooth, taps + f))
                        for (std::int32_t g = f; g < f + 4; ++g)
                            tapFrame(now, g, from + g, wrapped);
                }
            }
            for (; f < next; ++f) {
                oscillate(later, f);
                tapFrame(now, f, from + f, wrapped);
            }
            for (; f < n; ++f)
                tapFrame(now, f, from + f, wrapped);
        };
        if (pastEnd[current])
            run(true);
        else
            run(false);
        pastEnd[current ^ 1] = pastEndBits != 0;
        addChorusTaps(fx.outLeft + from, fx.outRight + from, taps, n);
        if (next == 0)
            break;
    }
    fx.writeIndex = w;
    // The oscillators' last step was the block's last frame: its positions,
    // worked out again from the same values.
    alignas(16) float state[4][4];
    _mm_store_ps(state[0], os);
    _mm_store_ps(state[1], oc);
    _mm_store_ps(state[2], om);
    _mm_store_ps(state[3], _mm_add_ps(_mm_sub_ps(base, one), _mm_mul_ps(twiceAmplitude, om)));
    fx.tapPosition = state[3][3];
    for (int t = 0; t < 4; ++t) {
        fx.lfo[t].s = state[0][t];
        fx.lfo[t].c = state[1][t];
        fx.lfo[t].m = state[2][t];
    }
    _mm_storeu_ps(fx.tapSmoothing, smooth);
}

/// The four-lane path: one frame of the four taps per step.
void processChorusFourLanes(ChorusEffect& fx, std::int32_t frames, float b1, float b2) noexcept
{
    runChorusBlock<false>(fx, frames, b1, b2,
        [](const ChorusReads&, std::int32_t, std::int32_t, std::uint32_t&, __m128&, float(*)[4]) {
            return false;
        });
}
#endif

} // namespace

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_CHORUS_WIDE 1
// Four frames of the four taps at once in sixteen lanes, with the same
// operations as the four-lane loop in each lane's order: every value equals
// the four-lane loop's bit for bit.
#define ZORVIK_CHORUS_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace {

ZORVIK_CHORUS_AVX512 void processChorusWide(ChorusEffect& fx, std::int32_t frames, float b1, float b2)
{
    constexpr std::uint32_t kIndexMask = ChorusEffect::kIndexMask;
    // The zero-masked forms with every lane set are the plain instructions;
    // the plain intrinsics start from an undefined register that this
    // compiler warns about.
    constexpr __mmask16 kAll = 0xFFFF;
    constexpr __mmask8 kAllFour = 0xF;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(kIndexMask));
    const __m512i framesAndTwo = _mm512_set1_epi32(frames + 2);
    // Lane 4 f + t: frame f of the group, tap t.
    const __m512i laneFrame = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m128 returnGain = _mm_set1_ps(fx.outputGain);
    const float sendGain = fx.inputGain;
    const float* const inL = fx.left;
    const float* const inR = fx.right;
    float* const data = &fx.line[0][0];
    const auto group = [&](const ChorusReads& r, std::int32_t f, std::int32_t i, std::uint32_t& w,
                           __m128& smooth, float(*tapsOut)[4]) ZORVIK_CHORUS_AVX512 {
        const __m512 position = _mm512_load_ps(r.position[f]);
        const __m512 fj
            = _mm512_maskz_roundscale_ps(kAll, position, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512 x = _mm512_sub_ps(position, fj);
        const __m512i first
            = _mm512_and_si512(_mm512_sub_epi32(_mm512_maskz_cvttps_epi32(kAll, fj), framesAndTwo), mask);
        // The group writes its four frames before it reads: no point a frame
        // reads may be one a later frame of the group writes (up to three
        // slots ahead of its own).
        const __m512i slot
            = _mm512_and_si512(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(w)), laneFrame), mask);
        const __m512i behind
            = _mm512_and_si512(_mm512_sub_epi32(slot, _mm512_add_epi32(first, _mm512_set1_epi32(3))), mask);
        // A tap whose four points run past the line's end: frame by frame.
        if ((_mm512_cmpge_epi32_mask(behind, _mm512_set1_epi32(static_cast<int>(kIndexMask) - 5))
                | _mm512_cmpgt_epi32_mask(first, _mm512_set1_epi32(static_cast<int>(kIndexMask) - 3)))
            != 0)
            return false;
        for (std::int32_t g = 0; g < 4; ++g) {
            const std::uint32_t at = (w + static_cast<std::uint32_t>(g)) & kIndexMask;
            data[2 * at] = sendGain * inL[i + g];
            data[2 * at + 1] = sendGain * inR[i + g];
        }
        // Each frame's points as the four-lane loop reads them (two loads
        // and two shuffles a tap; per-lane loads keep clear of the gather
        // instructions, which stall the oscillators beside them), then the
        // four frames side by side.
        alignas(64) std::uint32_t ats[16];
        _mm512_store_si512(ats, first);
        __m128 points[4][4];
        for (int g = 0; g < 4; ++g) {
            const std::uint32_t* const at = ats + 4 * g;
            const float* p0 = data + 2 * static_cast<std::size_t>(at[0]);
            const float* p1 = data + 2 * static_cast<std::size_t>(at[1]);
            const float* p2 = data + 2 * static_cast<std::size_t>(at[2]);
            const float* p3 = data + 2 * static_cast<std::size_t>(at[3]);
            const __m128 ab01 = _mm_shuffle_ps(_mm_loadu_ps(p0), _mm_loadu_ps(p1), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128 cd01
                = _mm_shuffle_ps(_mm_loadu_ps(p0 + 4), _mm_loadu_ps(p1 + 4), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128 ab23 = _mm_shuffle_ps(_mm_loadu_ps(p2), _mm_loadu_ps(p3), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128 cd23
                = _mm_shuffle_ps(_mm_loadu_ps(p2 + 4), _mm_loadu_ps(p3 + 4), _MM_SHUFFLE(3, 1, 2, 0));
            points[0][g] = _mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(2, 0, 2, 0));
            points[1][g] = _mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(3, 1, 3, 1));
            points[2][g] = _mm_shuffle_ps(cd01, cd23, _MM_SHUFFLE(2, 0, 2, 0));
            points[3][g] = _mm_shuffle_ps(cd01, cd23, _MM_SHUFFLE(3, 1, 3, 1));
        }
        const auto frames4 = [&](const __m128* v) ZORVIK_CHORUS_AVX512 {
            const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(v[0]), v[1], 1);
            const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(v[2]), v[3], 1);
            return _mm512_mask_broadcast_f32x8(_mm512_maskz_broadcast_f32x8(0x00FF, low), 0xFF00, high);
        };
        const __m512 a = frames4(points[0]), b = frames4(points[1]), c = frames4(points[2]),
                     d = frames4(points[3]);
        const __m512 e = _mm512_add_ps(x, one), g = _mm512_sub_ps(x, one),
                     h = _mm512_sub_ps(x, _mm512_set1_ps(2.0f));
        const __m512 outer = _mm512_sub_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(d, e), x), g),
            _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(a, x), g), h));
        const __m512 inner
            = _mm512_sub_ps(_mm512_mul_ps(_mm512_mul_ps(b, e), g), _mm512_mul_ps(_mm512_mul_ps(c, e), x));
        const __m512 y = _mm512_add_ps(_mm512_mul_ps(outer, _mm512_set1_ps(0.1666666716337204f)),
            _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), h), inner));
        smoothChorusTaps(_mm512_maskz_extractf32x4_ps(kAllFour, y, 0), smooth, returnGain, tapsOut[0]);
        smoothChorusTaps(_mm512_maskz_extractf32x4_ps(kAllFour, y, 1), smooth, returnGain, tapsOut[1]);
        smoothChorusTaps(_mm512_maskz_extractf32x4_ps(kAllFour, y, 2), smooth, returnGain, tapsOut[2]);
        smoothChorusTaps(_mm512_maskz_extractf32x4_ps(kAllFour, y, 3), smooth, returnGain, tapsOut[3]);
        w = (w + 4) & kIndexMask;
        return true;
    };
    runChorusBlock<true>(fx, frames, b1, b2, group);
}

} // namespace
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

namespace {

std::atomic<ChorusEffect::Path>& chorusPathChoice() noexcept
{
#if defined(ZORVIK_CHORUS_WIDE)
    static std::atomic<ChorusEffect::Path> choice{
        allowedSimd().avx512 ? ChorusEffect::Path::SixteenLanes : ChorusEffect::Path::FourLanes};
#else
    static std::atomic<ChorusEffect::Path> choice{ChorusEffect::Path::FourLanes};
#endif
    return choice;
}

} // namespace

ChorusEffect::Path ChorusEffect::path() noexcept
{
    return chorusPathChoice().load(std::memory_order_relaxed);
}

void ChorusEffect::setPath(Path p) noexcept
{
#if defined(ZORVIK_CHORUS_WIDE)
    if (p == Path::SixteenLanes && !allowedSimd().avx512)
        p = Path::FourLanes;
#else
    p = Path::FourLanes;
#endif
    chorusPathChoice().store(p, std::memory_order_relaxed);
}

void ChorusEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
    float b1 = static_cast<float>(((writeIndex - static_cast<std::uint32_t>(baseDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
    float b2 = static_cast<float>(((writeIndex - static_cast<std::uint32_t>(halfDelay)) & kIndexMask)
        + static_cast<std::uint32_t>(frames));
#if defined(__SSE2__)
#if defined(ZORVIK_CHORUS_WIDE)
    if (path() == Path::SixteenLanes) {
        processChorusWide(*this, frames, b1, b2);
        return;
    }
#endif
    processChorusFourLanes(*this, frames, b1, b2);
#else
    constexpr float kTapSmoothing = kChorusTapSmoothing;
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
#endif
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
    // Beyond +-1 the feedback loop would grow without end.
    feedbackGain = unitSetting(std::fabs(block.feedback), 0.0f) * std::copysign(0.95f, block.feedback);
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

// ---------------------------------------------------------------------------
// Phaser

namespace {

std::atomic<PhaserEffect::Path>& phaserPathChoice() noexcept
{
    static std::atomic<PhaserEffect::Path> choice{
        allowedSimd().sse2 ? PhaserEffect::Path::Vectorised : PhaserEffect::Path::Portable};
    return choice;
}

// The sweep: 1/2! .. 1/6! of the exponential series, the curve's scale and
// offset (floats), and the series' dead zone around 0.
constexpr float kSweepC2 = 0.5f, kSweepC3 = 0.16666667f, kSweepC4 = 0.041666668f, kSweepC5 = 0.0083333338f,
                kSweepC6 = 0.0013888889f;
constexpr float kSweepScale
    = static_cast<float>(0.05431093007467753 * static_cast<double>(0.3141666054725647f));
constexpr float kSweepOffset = 0.01916665956377983f;
constexpr float kSweepDeadZone = 9.999999747378752e-06f;

// The all-pass coefficient of a sweep value t >= 0.
inline float phaserCoefficient(float t) noexcept
{
    float e = 1.0f;
    if (t >= kSweepDeadZone)
        e = 1.0f
            + t * (1.0f + t * (kSweepC2 + t * (kSweepC3 + t * (kSweepC4 + t * (kSweepC5 + t * kSweepC6)))));
    const float a = (e - 1.0f) * kSweepScale + kSweepOffset;
    return (1.0f - a) * (1.0f / (a + 1.0f));
}

float limited(float v, float limit) noexcept
{
    return std::isnan(v) ? 0.0f : std::clamp(v, -limit, limit);
}

} // namespace

PhaserEffect::Path PhaserEffect::path() noexcept
{
    return phaserPathChoice().load(std::memory_order_relaxed);
}

void PhaserEffect::setPath(Path p) noexcept
{
    if (p == Path::Vectorised && !allowedSimd().sse2)
        p = Path::Portable;
    phaserPathChoice().store(p, std::memory_order_relaxed);
}

void PhaserEffect::setSampleRate(float rate) noexcept
{
    SendEffect::setSampleRate(rate);
    lfo[0].setSampleRate(rate);
    lfo[1].setSampleRate(rate);
    std::memset(stageInput, 0, sizeof stageInput);
    std::memset(stageOutput, 0, sizeof stageOutput);
}

void PhaserEffect::storeSampleRate(float rate) noexcept
{
    sampleRate = rate;
    for (TapOscillator& o : lfo)
        o.rate = rate;
}

void PhaserEffect::applyParameters(const PhaserParameters& block, float tempo) noexcept
{
    const float f = static_cast<float>(block.sync.frequencyFromNotes(block.speed, tempo, 0.0f, 8.0f));
    depth = limited(block.depth, kDepthLimit);
    for (TapOscillator& o : lfo) {
        o.setFrequency(f);
        o.setIntensity(depth);
    }
    feedbackGain = static_cast<float>(static_cast<double>(limited(block.feedback, kFeedbackLimit)) * 0.85);
    phaseOffset = std::isfinite(block.phase) ? block.phase * 0.25f : 0.0f;
    lfo[1].setPhase(wrapPhase(lfo[0].phase() + static_cast<double>(phaseOffset)));
}

void PhaserEffect::process() noexcept
{
    const std::int32_t frames = framesToProcess();
    if (frames == 0)
        return;
#if defined(__SSE2__)
    if (path() == Path::Vectorised) {
        processPacked(frames);
        return;
    }
#endif
    processPortable(frames);
}

void PhaserEffect::processPortable(std::int32_t frames) noexcept
{
    const float* in[2] = {left, right};
    float* out[2] = {outLeft, outRight};
    for (std::int32_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            TapOscillator& o = lfo[ch];
            o.s = o.s - o.k * o.c;
            o.c = o.c + o.k * o.s;
            o.m = o.m + (o.s - o.m) * TapOscillator::kSmoothing;
            const float t = (o.amplitude * o.m + std::fabs(o.amplitude)) * 3.0f;
            const float b = phaserCoefficient(t);
            float* xo = stageInput[ch];
            float* yo = stageOutput[ch];
            float x = inputGain * in[ch][i] + feedbackGain * yo[3];
            for (int k = 0; k < 4; ++k) {
                const float y = b * (x + yo[k]) - xo[k];
                xo[k] = x + kAntiDenormal;
                yo[k] = y + kAntiDenormal;
                x = yo[k];
            }
            out[ch][i] += outputGain * x;
        }
    }
}

void PhaserEffect::processPacked(std::int32_t frames) noexcept
{
#if defined(__SSE2__)
    // Lane 0 the left channel with the left oscillator, lane 1 the right.
    __m128 s = _mm_setr_ps(lfo[0].s, lfo[1].s, 0.0f, 0.0f);
    __m128 c = _mm_setr_ps(lfo[0].c, lfo[1].c, 0.0f, 0.0f);
    __m128 m = _mm_setr_ps(lfo[0].m, lfo[1].m, 0.0f, 0.0f);
    const __m128 k = _mm_setr_ps(lfo[0].k, lfo[1].k, 0.0f, 0.0f);
    const __m128 amp = _mm_setr_ps(lfo[0].amplitude, lfo[1].amplitude, 0.0f, 0.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 magnitude = _mm_and_ps(amp, absMask);
    const __m128 smoothing = _mm_set1_ps(TapOscillator::kSmoothing);
    const __m128 three = _mm_set1_ps(3.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 tiny = _mm_set1_ps(kAntiDenormal);
    const __m128 fb = _mm_set1_ps(feedbackGain);
    const __m128 gainIn = _mm_set1_ps(inputGain);
    const __m128 gainOut = _mm_set1_ps(outputGain);
    __m128 xo[4], yo[4];
    for (int j = 0; j < 4; ++j) {
        xo[j] = _mm_setr_ps(stageInput[0][j], stageInput[1][j], 0.0f, 0.0f);
        yo[j] = _mm_setr_ps(stageOutput[0][j], stageOutput[1][j], 0.0f, 0.0f);
    }
    for (std::int32_t i = 0; i < frames; ++i) {
        s = _mm_sub_ps(s, _mm_mul_ps(k, c));
        c = _mm_add_ps(c, _mm_mul_ps(k, s));
        m = _mm_add_ps(m, _mm_mul_ps(_mm_sub_ps(s, m), smoothing));
        const __m128 t = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(amp, m), magnitude), three);
        __m128 p = _mm_add_ps(_mm_set1_ps(kSweepC5), _mm_mul_ps(t, _mm_set1_ps(kSweepC6)));
        p = _mm_add_ps(_mm_set1_ps(kSweepC4), _mm_mul_ps(t, p));
        p = _mm_add_ps(_mm_set1_ps(kSweepC3), _mm_mul_ps(t, p));
        p = _mm_add_ps(_mm_set1_ps(kSweepC2), _mm_mul_ps(t, p));
        p = _mm_add_ps(one, _mm_mul_ps(t, p));
        p = _mm_add_ps(one, _mm_mul_ps(t, p));
        const __m128 live = _mm_cmpge_ps(t, _mm_set1_ps(kSweepDeadZone));
        const __m128 e = _mm_or_ps(_mm_and_ps(live, p), _mm_andnot_ps(live, one));
        const __m128 a
            = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(e, one), _mm_set1_ps(kSweepScale)), _mm_set1_ps(kSweepOffset));
        const __m128 b = _mm_mul_ps(_mm_sub_ps(one, a), _mm_div_ps(one, _mm_add_ps(a, one)));
        __m128 x = _mm_add_ps(
            _mm_mul_ps(gainIn, _mm_setr_ps(left[i], right[i], 0.0f, 0.0f)), _mm_mul_ps(fb, yo[3]));
        for (int j = 0; j < 4; ++j) {
            const __m128 y = _mm_sub_ps(_mm_mul_ps(b, _mm_add_ps(x, yo[j])), xo[j]);
            xo[j] = _mm_add_ps(x, tiny);
            yo[j] = _mm_add_ps(y, tiny);
            x = yo[j];
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_mul_ps(gainOut, x));
        outLeft[i] += lanes[0];
        outRight[i] += lanes[1];
    }
    alignas(16) float lanes[4];
    auto unpack = [&](__m128 v, float& l, float& r) {
        _mm_store_ps(lanes, v);
        l = lanes[0];
        r = lanes[1];
    };
    unpack(s, lfo[0].s, lfo[1].s);
    unpack(c, lfo[0].c, lfo[1].c);
    unpack(m, lfo[0].m, lfo[1].m);
    for (int j = 0; j < 4; ++j) {
        unpack(xo[j], stageInput[0][j], stageInput[1][j]);
        unpack(yo[j], stageOutput[0][j], stageOutput[1][j]);
    }
#else
    processPortable(frames);
#endif
}

} // namespace zorvik
