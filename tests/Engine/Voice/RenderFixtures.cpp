/*
 * Builds the inputs of the voice render tests and measures what comes out. A test makes a sample
 * from a function, points a voice at it with startVoice, attaches modulators with route and
 * collects the output with renderBlocks. startVoice has to come before route, since it sets the
 * modulator count back to zero. The voice holds plain pointers to the sample, loops and
 * modulators, so the test keeps these alive while it renders.
 */
#include "RenderFixtures.h"

#include "Engine/Analysis/RealFft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>

using namespace zorvik;

namespace rendertest {

std::unique_ptr<SampleData> makeSample(
    int format, int channels, int frames, int rate, const std::function<double(int, int)>& value)
{
    auto s = std::make_unique<SampleData>();
    const int bits = format == 1 ? 16 : format == 2 ? 24 : 32;
    s->allocate(channels, bits, static_cast<float>(rate), frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) {
            const double x = value(c, i);
            if (format == 3) {
                s->channelsFloat[c].frames()[i] = static_cast<float>(x);
            } else if (format == 2) {
                // 1.0 scales to 8388608, one more than a 24-bit word holds, and is clamped to
                // 8388607; -1.0 fits exactly.
                const auto w
                    = static_cast<std::int32_t>(std::clamp(std::lround(x * 8388608.0), -8388608L, 8388607L));
                // Frames are three packed bytes, low byte first: 0.5 becomes 0x400000, stored as
                // 00 00 40.
                std::uint8_t* p = s->channels24[c].frames() + 3 * i;
                p[0] = static_cast<std::uint8_t>(w);
                p[1] = static_cast<std::uint8_t>(w >> 8);
                p[2] = static_cast<std::uint8_t>(w >> 16);
            } else {
                s->channels16[c].frames()[i]
                    = static_cast<std::int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L));
            }
        }
    return s;
}

FixedModulator::FixedModulator(float v, bool isSettled)
    : value(v)
{
    settled = isSettled;
    intensity = 1.0f;
}

void FixedModulator::renderMultiply(float* samples, std::int32_t n)
{
    count(n);
    for (std::int32_t i = 0; i < n; ++i)
        samples[i] *= value;
}

void FixedModulator::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t n)
{
    count(n);
    for (std::int32_t i = 0; i < n; ++i) {
        channels->left[i] *= value;
        channels->right[i] *= value;
    }
}

void FixedModulator::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    count(n);
    // Writes one value per step, rounded up: 100 frames at step 32 give 4. Combining multiplies
    // the distances from 1, so 0.5 with 0.4 gives 1 - 0.5 * 0.6 = 0.7, and a value of 0 changes
    // nothing.
    for (std::int32_t i = 0; i * step < n; ++i)
        control[i] = replace ? value : 1.0f - (1.0f - control[i]) * (1.0f - value);
}

void FixedModulator::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    count(n);
    for (std::int32_t i = 0; i * step < n; ++i)
        control[i] = replace ? value : control[i] + value;
}

void FixedModulator::renderFullRate(float* samples, std::int32_t n, bool replace)
{
    count(n);
    for (std::int32_t i = 0; i < n; ++i)
        samples[i] = replace ? value : samples[i] * value;
}

Follower::Follower(float rate, float depth)
{
    // The fill must precede the construction, or it would wipe what the constructor set.
    std::memset(m_storage, 0, sizeof m_storage);
    m_object = new (m_storage) EnvelopeFollower();
    m_object->setSampleRate(rate);
    m_object->gain = 1.0f;
    m_object->setIntensity(depth, false);
    m_object->trigger();
}

void startVoice(Voice& v, const SampleData& sample, const LoopTable* loops)
{
    v.sample = &sample;
    v.loops = loops ? loops->loops : nullptr;
    // An index past the zone's own loops, so none is in force until the caller picks one and loads
    // it.
    v.loopIndex = kZoneLoops;
    v.loopLoaded = 0;
    v.position = 0;
    v.fraction = 0.0f;
    v.direction = 1;
    v.playStart = 0;
    v.playEndOffset = 0;
    v.fadeState = kPlaying;
    v.startOffset = 0;
    v.gain = v.panGain = 1.0f;
    // Current gains equal their targets, so a ramp starts only if the caller changes gain or
    // panGain afterwards.
    v.currentGain[0] = v.currentGain[1] = 1.0f;
    v.outputRight = 1;
    v.modulatorCount = 0;
}

void route(Voice& v, int i, Modulator* m, std::int16_t target, float amount, std::int16_t index)
{
    v.modulators[i] = m;
    v.routing[i].clear();
    // Replaces the slot's table with a single entry; a caller wanting a second target fills entry
    // 1 and raises the count afterwards.
    v.routing[i].entries[0] = {target, index, amount};
    v.routing[i].count = 1;
    // The count covers the highest slot used, so routing slot 2 while slot 1 is empty gives 3 and
    // keeps the gap.
    v.modulatorCount = static_cast<std::uint8_t>(std::max<int>(v.modulatorCount, i + 1));
}

std::vector<float> renderBlocks(RenderVoiceFunction render, EngineBuffer& scratch, Voice& v, int blocks,
    int blockFrames, std::vector<float>* right)
{
    std::vector<float> left(static_cast<std::size_t>(blocks) * blockFrames, 0.0f);
    if (right)
        right->assign(left.size(), 0.0f);
    v.outputRight = right ? 1 : -1;
    for (int b = 0; b < blocks; ++b) {
        OutputPair out{left.data() + b * blockFrames, right ? right->data() + b * blockFrames : nullptr};
        render(scratch, out, v, blockFrames);
    }
    return left;
}

namespace {

/// |sum x[n] w[n] e^{-i 2 pi f n / rate}| with a Hann window.
double magnitudeAt(const std::vector<float>& x, double f, double rate)
{
    const double n = static_cast<double>(x.size());
    std::complex<double> acc = 0.0;
    const std::complex<double> turn = std::polar(1.0, -2.0 * M_PI * f / rate);
    std::complex<double> phasor = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
        acc += phasor * (w * static_cast<double>(x[i]));
        phasor *= turn;
        // Repeated multiplication lets the phasor's length drift from 1 by rounding, so it is
        // rescaled every 1024 samples.
        if ((i & 1023) == 0)
            phasor /= std::abs(phasor);
    }
    return std::abs(acc);
}

} // namespace

double measureFrequency(const std::vector<float>& signal, double rate)
{
    int size = 1;
    while (size * 2 <= static_cast<int>(signal.size()) && size < (1 << 18))
        size *= 2;
    RealFft* fft = nullptr;
    if (RealFft::create(&fft, size) != 0)
        return 0.0;
    std::vector<float> data(signal.begin(), signal.begin() + size);
    fft->forward(data.data());
    delete fft;
    int peak = 1;
    double best = 0.0;
    // Bin 0 is skipped so that a constant offset can't win. Bin k has its two parts at k and size
    // - k.
    for (int k = 1; k < size / 2; ++k) {
        const double m = std::hypot(data[k], data[size - k]);
        if (m > best) {
            best = m;
            peak = k;
        }
    }
    // Golden-section search of the windowed spectrum within one bin of the peak.
    double lo = (peak - 1) * rate / size;
    double hi = (peak + 1) * rate / size;
    // With this ratio one inner point of the old interval is also an inner point of the new one:
    // on 0 to 1 the points are 0.382 and 0.618, and after lo moves to 0.382 the new a is 0.618.
    // Each pass therefore needs just one new magnitude.
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo);
    double b = lo + g * (hi - lo);
    double fa = magnitudeAt(signal, a, rate);
    double fb = magnitudeAt(signal, b, rate);
    for (int it = 0; it < 40; ++it) {
        if (fa < fb) {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = magnitudeAt(signal, b, rate);
        } else {
            hi = b;
            b = a;
            fb = fa;
            a = hi - g * (hi - lo);
            fa = magnitudeAt(signal, a, rate);
        }
    }
    return (lo + hi) / 2.0;
}

} // namespace rendertest
