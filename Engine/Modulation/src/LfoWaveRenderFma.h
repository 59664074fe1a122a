// Render operations of the rectangle, random and multi-wave LFOs compiled for
// fused multiply-add; called only when modulatorFmaEnabled(). `operation` is a
// lfo_wave::RenderOperation.
#pragma once

#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"

#include <cstdint>

namespace zorvik::wave_fma {

void render(LfoRectangle& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step,
    bool replace);
void render(LfoRandom& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step,
    bool replace);
void render(
    LfoMulti& l, int operation, float* a, float* b, std::int32_t frameCount, std::int32_t step, bool replace);

} // namespace zorvik::wave_fma
