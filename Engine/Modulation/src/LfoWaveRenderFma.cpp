// Everything this file needs from other headers is included before the target
// switch, so that no inline function shared with other files is compiled here
// for the wider instruction set.
#include "Engine/Modulation/src/LfoWaveRenderFma.h"

#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/Modulator.h"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("fma,avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("fma,avx")
#endif
#define ZORVIK_LFO_RENDER_ISA fma
#define ZORVIK_HAVE_FMA_TARGET 1
#endif

#include "Engine/Modulation/src/LfoWaveKernels.h"

namespace zorvik::wave_fma {

void render(LfoRectangle& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step,
    bool replace)
{
    lfo_wave::renderWith<lfo_wave::RectangleKernel>(l, operation, a, b, frameCount, step, replace);
}

void render(
    LfoRandom& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_wave::renderWith<lfo_wave::RandomKernel>(l, operation, a, b, frameCount, step, replace);
}

void render(
    LfoMulti& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_wave::renderWith<lfo_wave::MultiKernel>(l, operation, a, b, frameCount, step, replace);
}

} // namespace zorvik::wave_fma

#ifdef ZORVIK_HAVE_FMA_TARGET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
