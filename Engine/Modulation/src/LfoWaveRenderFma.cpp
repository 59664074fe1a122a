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

#include "Engine/Modulation/src/FmaTargetBegin.h"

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

#include "Engine/Modulation/src/FmaTargetEnd.h"
