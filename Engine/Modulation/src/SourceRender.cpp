// The five render operations of the glide, the external source, the envelope
// follower and the step modulator: the product-variant gates, then the
// portable or the fused multiply-add kernels (SourceKernels.h).
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoIdleRender.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/ModulatorVariant.h"
#include "Engine/Modulation/StepModulator.h"
#include "Engine/Modulation/src/SourceKernels.h"
#include "Engine/Modulation/src/SourceRenderFma.h"

namespace zorvik {

namespace {

using namespace source_render;

template <class T>
void run(T& m, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    if (modulatorFmaEnabled())
        source_fma::render(m, mode, a, b, n, step, replace);
    else
        source_render::render(m, mode, a, b, n, step, replace);
}

/// A gated call renders nothing of its own. A first writer (replace) still
/// leaves the neutral value, so that the caller, which counts it as the
/// buffer's first writer, never reads what an earlier chunk or voice left:
/// 0 for control values, 1 for ratios. Gain buffers stay as they are.
void neutral(int mode, float* a, std::int32_t n, std::int32_t step, bool replace)
{
    if (mode == kRatio)
        idle_render::factorNeutral(a, n, replace);
    else if (mode == kScreen || mode == kAdd)
        idle_render::controlNeutral(a, n, step, replace);
}

} // namespace

/// The five render operations of class C, each handing its mode to `call`.
#define ZORVIK_SOURCE_RENDER_OPERATIONS(C, call)                                                             \
    void C::renderMultiply(float* samples, std::int32_t n)                                                   \
    {                                                                                                        \
        call(*this, kGain, samples, nullptr, n, 1, false);                                                   \
    }                                                                                                        \
    void C::renderMultiplyStereo(const StereoBuffers* c, std::int32_t n)                                     \
    {                                                                                                        \
        call(*this, kGainStereo, c->left, c->right, n, 1, false);                                            \
    }                                                                                                        \
    void C::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)            \
    {                                                                                                        \
        call(*this, kScreen, control, nullptr, n, step, replace);                                            \
    }                                                                                                        \
    void C::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)                \
    {                                                                                                        \
        call(*this, kAdd, control, nullptr, n, step, replace);                                               \
    }                                                                                                        \
    void C::renderFullRate(float* samples, std::int32_t n, bool replace)                                     \
    {                                                                                                        \
        call(*this, kRatio, samples, nullptr, n, 1, replace);                                                \
    }

// ---- glide ---------------------------------------------------------------------

ZORVIK_SOURCE_RENDER_OPERATIONS(GlideModulator, run)

// ---- external source -------------------------------------------------------------

ZORVIK_SOURCE_RENDER_OPERATIONS(ExternalModSource, run)

// ---- envelope follower -------------------------------------------------------------

namespace {
void renderFollower(
    EnvelopeFollower& f, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    if (modulator_variant::followerGated(modulator_variant::current())) {
        neutral(mode, a, n, step, replace);
        return;
    }
    run(f, mode, a, b, n, step, replace);
}
} // namespace

ZORVIK_SOURCE_RENDER_OPERATIONS(EnvelopeFollower, renderFollower)

double EnvelopeFollower::ratioAt(std::int32_t index) noexcept
{
    if (modulatorFmaEnabled())
        return source_fma::ratioAt(*this, index);
    return followerRatioAt(*this, index);
}

// ---- step modulator --------------------------------------------------------------

namespace {
void renderSequence(
    StepModulator& s, int mode, float* a, float* b, std::int32_t n, std::int32_t step, bool replace)
{
    if (modulator_variant::stepGated(modulator_variant::current())) {
        neutral(mode, a, n, step, replace);
        return;
    }
    run(s, mode, a, b, n, step, replace);
}
} // namespace

ZORVIK_SOURCE_RENDER_OPERATIONS(StepModulator, renderSequence)

#undef ZORVIK_SOURCE_RENDER_OPERATIONS

} // namespace zorvik
