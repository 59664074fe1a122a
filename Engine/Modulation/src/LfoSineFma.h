// Render operations of the sine LFO compiled for fused multiply-add; called
// only when modulatorFmaEnabled().
#pragma once

#include "Engine/Modulation/LfoSine.h"

namespace zorvik::sine_fma {

void renderMultiply(LfoSine& l, float* samples, std::int32_t frameCount);
void renderMultiplyStereo(LfoSine& l, float* left, float* right, std::int32_t frameCount);
void renderControlCombine(
    LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace);
void renderControlAdd(LfoSine& l, float* control, std::int32_t frameCount, std::int32_t step, bool replace);
void renderFullRate(LfoSine& l, float* samples, std::int32_t frameCount, bool replace);

} // namespace zorvik::sine_fma
