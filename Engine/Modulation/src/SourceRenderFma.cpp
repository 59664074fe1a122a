// Everything this file needs from other headers is included before the target
// switch, so that no inline function shared with other files is compiled here
// for the wider instruction set.
#include "Engine/Modulation/src/SourceRenderFma.h"

#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Modulation/StepModulator.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "Engine/Modulation/src/FmaTargetBegin.h"

#include "Engine/Modulation/src/SourceKernels.h"

namespace zorvik::source_fma {

void render(GlideModulator& g, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    source_render::render(g, mode, a, b, n, step, replace);
}

void render(
    ExternalModSource& e, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    source_render::render(e, mode, a, b, n, step, replace);
}

void render(
    EnvelopeFollower& f, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    source_render::render(f, mode, a, b, n, step, replace);
}

void render(StepModulator& s, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    source_render::render(s, mode, a, b, n, step, replace);
}

double ratioAt(EnvelopeFollower& f, std::int32_t index)
{
    return source_render::followerRatioAt(f, index);
}

} // namespace zorvik::source_fma

#include "Engine/Modulation/src/FmaTargetEnd.h"
