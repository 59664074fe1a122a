// Everything this file needs from other headers is included before the target
// switch, so that no inline function shared with other files is compiled here
// for the wider instruction set.
#include "Engine/Modulation/src/LfoSineFma.h"

#include "Engine/Modulation/Modulator.h"

#include <cmath>
#include <cstdint>

#include "Engine/Modulation/src/FmaTargetBegin.h"

#include "Engine/Modulation/LfoRender.h"

namespace zorvik::sine_fma {

namespace {

// The same rotation as the portable kernel, each multiply-add rounded once.
struct SineKernel : LfoSine::Kernel {
    using LfoSine::Kernel::Kernel;
    float step()
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        s = __builtin_fma(-k, c, s);
        c = __builtin_fma(k, s, c);
#else
        s = s - k * c;
        c = c + k * s;
#endif
        return static_cast<float>(s);
    }
    static float smooth(float y, float w, float a)
    {
#ifdef ZORVIK_HAVE_FMA_TARGET
        return __builtin_fmaf(w - y, a, y);
#else
        return y + (w - y) * a;
#endif
    }
};

using lfo_render::Op;

} // namespace

void renderMultiply(LfoSine& l, float* samples, std::int32_t frameCount)
{
    lfo_render::render<Op::Multiply, SineKernel>(l, samples, nullptr, frameCount, 1, false);
}

void renderMultiplyStereo(LfoSine& l, float* left, float* right, std::int32_t frameCount)
{
    lfo_render::render<Op::MultiplyStereo, SineKernel>(l, left, right, frameCount, 1, false);
}

void renderControlCombine(LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<Op::Combine, SineKernel>(l, control, nullptr, frameCount, step, replace);
}

void renderControlAdd(LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace)
{
    lfo_render::render<Op::Add, SineKernel>(l, control, nullptr, frameCount, step, replace);
}

void renderFullRate(LfoSine& l, float* samples, std::int32_t frameCount, bool replace)
{
    lfo_render::render<Op::FullRate, SineKernel>(l, samples, nullptr, frameCount, 1, replace);
}

} // namespace zorvik::sine_fma

#include "Engine/Modulation/src/FmaTargetEnd.h"
