// The five render operations of the rectangle, random and multi-wave LFOs:
// the shared frame of LfoRender.h with each class's kernel, on the portable
// path or the fused multiply-add one (chosen by ModulatorIsa.h).
#include "Engine/Modulation/src/LfoWaveKernels.h"

#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/src/LfoWaveRenderFma.h"

namespace zorvik {

namespace {

using namespace lfo_wave;

// Chooses the path once per call, not per frame. K is used on the portable path alone; on the
// other, the type of lfo selects the wave_fma::render overload, which names its own kernel.
template <class K, class L>
void run(L& lfo, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    // The check has to come before the call, since a processor without fused multiply-add cannot
    // execute the code behind wave_fma::render.
    if (modulatorFmaEnabled())
        wave_fma::render(lfo, operation, a, b, frameCount, step, replace);
    else
        renderWith<K>(lfo, operation, a, b, frameCount, step, replace);
}

} // namespace

// Defines the five render members of one class. Each turns its call into an operation code for
// run, and renderWith turns that code back into a template argument, so the frame loop is compiled
// separately for each operation. The second buffer is null except for stereo. Operations without a
// control step pass 1, and the two multiplying ones pass false for replace, which renderWith fixes
// for them anyway.
#define ZORVIK_WAVE_RENDER_OPERATIONS(Class, KernelType)                                                     \
    void Class::renderMultiply(float* samples, std::int32_t frameCount)                                      \
    {                                                                                                        \
        run<KernelType>(*this, kMultiply, samples, nullptr, frameCount, 1, false);                           \
    }                                                                                                        \
    void Class::renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount)                 \
    {                                                                                                        \
        run<KernelType>(*this, kMultiplyStereo, channels->left, channels->right, frameCount, 1, false);      \
    }                                                                                                        \
    void Class::renderControlCombine(                                                                        \
        float* control, std::int32_t frameCount, std::int32_t step, bool replace)                            \
    {                                                                                                        \
        run<KernelType>(*this, kCombine, control, nullptr, frameCount, step, replace);                       \
    }                                                                                                        \
    void Class::renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace)   \
    {                                                                                                        \
        run<KernelType>(*this, kAdd, control, nullptr, frameCount, step, replace);                           \
    }                                                                                                        \
    void Class::renderFullRate(float* samples, std::int32_t frameCount, bool replace)                        \
    {                                                                                                        \
        run<KernelType>(*this, kFullRate, samples, nullptr, frameCount, 1, replace);                         \
    }

// Each pairing must name the same kernel as the wave_fma::render overload for that class in
// LfoWaveRenderFma.cpp; otherwise the waveform would depend on the processor. A further class
// needs a line here and an overload there.
ZORVIK_WAVE_RENDER_OPERATIONS(LfoRectangle, RectangleKernel)
ZORVIK_WAVE_RENDER_OPERATIONS(LfoRandom, RandomKernel)
ZORVIK_WAVE_RENDER_OPERATIONS(LfoMulti, MultiKernel)

#undef ZORVIK_WAVE_RENDER_OPERATIONS

} // namespace zorvik
