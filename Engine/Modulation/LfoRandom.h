// Random LFO (module class 1): holds a random level per cycle. Also the
// random generator that the multi-wave LFO shares: a 32-bit linear
// congruential generator, state' = state * 196314165 + 907633515, whose low
// 23 bits become a level in [-1, 1). Seeded from the millisecond tick count
// (ModulatorClock.h) at setSampleRate and at every trigger.
#pragma once

#include "Engine/Modulation/Modulator.h"

#include <bit>
#include <cstdint>

namespace zorvik {

namespace lfo_random {
constexpr std::uint32_t next(std::uint32_t state) noexcept
{
    return state * 196314165u + 907633515u;
}
/// The mantissa pattern of a level: a float in [2, 4).
constexpr std::uint32_t bitsOf(std::uint32_t state) noexcept
{
    return (state & 0x7FFFFFu) | 0x40000000u;
}
inline float levelOf(std::uint32_t bits) noexcept
{
    return std::bit_cast<float>(bits) - 3.0f;
}
/// Seeds from `tick`: the held level from the first step, the next level
/// from the second; `state` and `bits` keep the second step.
inline void seed(
    std::uint32_t tick, std::uint32_t& state, float& held, float& nextLevel, std::uint32_t& bits) noexcept
{
    state = next(tick);
    held = levelOf(bitsOf(state));
    state = next(state);
    bits = bitsOf(state);
    nextLevel = levelOf(bits);
}
} // namespace lfo_random

class LfoRandom final : public Lfo {
public:
    LfoRandom() noexcept;

    void setSampleRate(float rate) override;
    void trigger() override;
    /// position: fraction of the cycle; stage: the generator state.
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;
    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;
    float currentValue() const override { return levelFor(smoothedValue); }
    std::size_t objectSize() const override { return sizeof(LfoRandom); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }
    /// 2^32 phase units a cycle; a rate that would give no usable increment
    /// is held inside 2 .. 2^31 - 1.
    void setFrequency(float hz) override;

    float heldValue = 0.0f;
    float nextValue = 0.0f;
    std::uint32_t generatorState = 0;
    std::uint32_t generatorBits = 0;
    std::uint32_t phase = 0;
    Relaxed<std::uint32_t> increment{0};
    float smoothedValue = 0.0f;

private:
    void reseed();
};

} // namespace zorvik
