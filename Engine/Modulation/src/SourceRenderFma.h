// Render operations of the glide, the external source, the envelope follower
// and the step modulator compiled for fused multiply-add; called only when
// modulatorFmaEnabled(). `mode` is a source_render::Mode.
#pragma once

#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/StepModulator.h"

#include <cstdint>

namespace zorvik::source_fma {

void render(GlideModulator& g, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace);
void render(
    ExternalModSource& e, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace);
void render(
    EnvelopeFollower& f, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace);
void render(StepModulator& s, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace);
double ratioAt(EnvelopeFollower& f, std::int32_t index);

} // namespace zorvik::source_fma
