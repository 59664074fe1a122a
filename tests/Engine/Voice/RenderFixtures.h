// Shared pieces of the voice render tests: samples made from a function, a
// modulator with a fixed output, and a voice set up to play a sample.
#pragma once

#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace rendertest {

/// A sample of `frames` frames in word format `format` (1 16-bit, 2 24-bit,
/// 3 float) whose frame i of channel c holds value(c, i), quantised to the
/// format's words.
std::unique_ptr<zorvik::SampleData> makeSample(
    int format, int channels, int frames, int rate, const std::function<double(int, int)>& value);

/// The frame value of the tests' ramp samples: i / 32768, exact in every format.
inline double ramp(int, int i)
{
    return i / 32768.0;
}

/// A modulator whose output is `value` on every frame; counts its render calls.
class FixedModulator : public zorvik::Modulator {
public:
    explicit FixedModulator(float v, bool isSettled = false);

    void setIntensity(float i, bool) override { intensity = i; }
    void trigger() override { }
    void release(std::int32_t) override { }
    void setRenderStep(std::int32_t) override { }
    void setPhase(const zorvik::ModulatorPosition*) override { }
    zorvik::ModulatorPosition* getPhase(zorvik::ModulatorPosition* p) const override { return p; }
    void copyState(const zorvik::Modulator*) override { }
    void renderMultiply(float* samples, std::int32_t n) override;
    void renderMultiplyStereo(const zorvik::StereoBuffers* channels, std::int32_t n) override;
    void renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t n, bool replace) override;
    float currentValue() const override { return value; }
    std::size_t objectSize() const override { return sizeof(FixedModulator); }
    zorvik::Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    float value;
    /// Frame counts of the render calls, first 16.
    std::int32_t calls[16] = {};
    std::int32_t callCount = 0;

private:
    void count(std::int32_t n) { calls[callCount++ & 15] = n; }
};

/// An envelope follower built in zero-filled memory, as a group builds it,
/// set up for `rate` with input gain 1 and intensity `depth`, triggered.
class Follower {
public:
    explicit Follower(float rate, float depth = 1.0f);
    ~Follower() { m_object->~EnvelopeFollower(); }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    zorvik::EnvelopeFollower* get() { return m_object; }
    zorvik::EnvelopeFollower* operator->() { return m_object; }

private:
    alignas(64) unsigned char m_storage[sizeof(zorvik::EnvelopeFollower)];
    zorvik::EnvelopeFollower* m_object;
};

/// Nine loop records (the zone's eight and the empty ninth).
struct LoopTable {
    zorvik::ZoneLoop loops[9];
};

/// A voice playing `sample` from its start, forward, unit gains, no loop.
void startVoice(zorvik::Voice& v, const zorvik::SampleData& sample, const LoopTable* loops = nullptr);

/// Routes modulator slot i of the voice to one target.
void route(zorvik::Voice& v, int i, zorvik::Modulator* m, std::int16_t target, float amount = 1.0f,
    std::int16_t index = -1);

/// Renders `blocks` blocks of `blockFrames` through `render` into a mono
/// (right == false) or stereo output; returns the left output (and the right
/// in *right when given).
std::vector<float> renderBlocks(zorvik::RenderVoiceFunction render, zorvik::EngineBuffer& scratch,
    zorvik::Voice& v, int blocks, int blockFrames, std::vector<float>* right = nullptr);

/// Frequency of the strongest sine in `signal` at `rate`: the peak of a real
/// FFT, refined by a search of the windowed spectrum around it.
double measureFrequency(const std::vector<float>& signal, double rate);

} // namespace rendertest
