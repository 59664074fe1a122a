// Render operations of a modulator class whose waveform generator is not part
// of this build yet: they leave the signal unchanged. A first writer (replace)
// still writes the neutral value, so that the buffer never keeps stale data:
// 0 for the control forms, 1 for the exponential factors.
#pragma once

#include <cstdint>

namespace zorvik::idle_render {

inline void controlNeutral(float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    if (!replace || !control)
        return;
    if (step < 1)
        step = 1;
    for (std::int32_t p = 0, k = 0; p < frameCount; p += step, ++k)
        control[k] = 0.0f;
}

inline void factorNeutral(float* samples, std::int32_t frameCount, bool replace)
{
    if (!replace || !samples)
        return;
    for (std::int32_t i = 0; i < frameCount; ++i)
        samples[i] = 1.0f;
}

} // namespace zorvik::idle_render

/// The five render operations of such a class, for its declaration.
#define ZORVIK_IDLE_RENDER_OPERATIONS                                                                        \
    void renderMultiply(float*, std::int32_t) override { }                                                   \
    void renderMultiplyStereo(const StereoBuffers*, std::int32_t) override { }                               \
    void renderControlCombine(float* control, std::int32_t frameCount, std::int32_t step, bool replace)      \
        override                                                                                             \
    {                                                                                                        \
        idle_render::controlNeutral(control, frameCount, step, replace);                                     \
    }                                                                                                        \
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override \
    {                                                                                                        \
        idle_render::controlNeutral(control, frameCount, step, replace);                                     \
    }                                                                                                        \
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override                      \
    {                                                                                                        \
        idle_render::factorNeutral(samples, frameCount, replace);                                            \
    }
