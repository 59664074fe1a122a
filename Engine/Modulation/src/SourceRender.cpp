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

// ---- glide ---------------------------------------------------------------------

void GlideModulator::renderMultiply(float* samples, std::int32_t n)
{
    run(*this, kGain, samples, nullptr, n, 1, false);
}
void GlideModulator::renderMultiplyStereo(const StereoBuffers* c, std::int32_t n)
{
    run(*this, kGainStereo, c->left, c->right, n, 1, false);
}
void GlideModulator::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    run(*this, kScreen, control, nullptr, n, step, replace);
}
void GlideModulator::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    run(*this, kAdd, control, nullptr, n, step, replace);
}
void GlideModulator::renderFullRate(float* samples, std::int32_t n, bool replace)
{
    run(*this, kRatio, samples, nullptr, n, 1, replace);
}

// ---- external source -------------------------------------------------------------

void ExternalModSource::renderMultiply(float* samples, std::int32_t n)
{
    run(*this, kGain, samples, nullptr, n, 1, false);
}
void ExternalModSource::renderMultiplyStereo(const StereoBuffers* c, std::int32_t n)
{
    run(*this, kGainStereo, c->left, c->right, n, 1, false);
}
void ExternalModSource::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    run(*this, kScreen, control, nullptr, n, step, replace);
}
void ExternalModSource::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    run(*this, kAdd, control, nullptr, n, step, replace);
}
void ExternalModSource::renderFullRate(float* samples, std::int32_t n, bool replace)
{
    run(*this, kRatio, samples, nullptr, n, 1, replace);
}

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

void EnvelopeFollower::renderMultiply(float* samples, std::int32_t n)
{
    renderFollower(*this, kGain, samples, nullptr, n, 1, false);
}
void EnvelopeFollower::renderMultiplyStereo(const StereoBuffers* c, std::int32_t n)
{
    renderFollower(*this, kGainStereo, c->left, c->right, n, 1, false);
}
void EnvelopeFollower::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    renderFollower(*this, kScreen, control, nullptr, n, step, replace);
}
void EnvelopeFollower::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    renderFollower(*this, kAdd, control, nullptr, n, step, replace);
}
void EnvelopeFollower::renderFullRate(float* samples, std::int32_t n, bool replace)
{
    renderFollower(*this, kRatio, samples, nullptr, n, 1, replace);
}

double EnvelopeFollower::ratioAt(std::int32_t index) noexcept
{
    const bool inChunk = index >= 0 && index < kModulatorChunkFrames;
    float e;
    if (replayBuffer && inChunk) {
        e = replayBuffer[index];
    } else {
        FollowerStages st(*this);
        e = st.step(inputBuffer ? *inputBuffer : 0.0f);
        st.store(*this);
        if (recordBuffer && inChunk) {
            recordBuffer[index] = e;
            e = recordBuffer[index];
        }
    }
    return static_cast<double>(lfo_render::fullRateFactor(expSeries, e * depth * ln2));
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

void StepModulator::renderMultiply(float* samples, std::int32_t n)
{
    renderSequence(*this, kGain, samples, nullptr, n, 1, false);
}
void StepModulator::renderMultiplyStereo(const StereoBuffers* c, std::int32_t n)
{
    renderSequence(*this, kGainStereo, c->left, c->right, n, 1, false);
}
void StepModulator::renderControlCombine(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    renderSequence(*this, kScreen, control, nullptr, n, step, replace);
}
void StepModulator::renderControlAdd(float* control, std::int32_t n, std::int32_t step, bool replace)
{
    renderSequence(*this, kAdd, control, nullptr, n, step, replace);
}
void StepModulator::renderFullRate(float* samples, std::int32_t n, bool replace)
{
    renderSequence(*this, kRatio, samples, nullptr, n, 1, replace);
}

} // namespace zorvik
