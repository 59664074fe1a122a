// The stages around the voice loop: modulator inputs, the voice filter with
// its modulation, per-frame pan, the gain ramp and fade with mixing into the
// outputs, and the voice-fed sends.
#include "Engine/Core/Instrument.h"
#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Dsp/VoiceFilter.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/src/RoutedRender.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorvik::render {
namespace {

/// |t| >= 2 (by the exponent; also for infinities and NaN) becomes +-2.
inline float limitToTwo(float t) noexcept
{
    // With the sign bit masked off, float magnitudes sort like their integer patterns, and
    // 0x40000000 is 2.0f. NaN and infinity have the largest exponent, so one integer compare
    // catches them too and the result stays finite.
    const auto bits = std::bit_cast<std::uint32_t>(t);
    if ((bits & 0x7fffffffu) >= 0x40000000u)
        return std::bit_cast<float>((bits & 0x80000000u) | 0x40000000u);
    return t;
}

} // namespace

// ---- pan ----------------------------------------------------------------------

void applyPanModulation(EngineBuffer& scratch, const float* panModulation, std::int32_t frames, float pan,
    bool stereoSource) noexcept
{
    float* left = scratch.left;
    float* right = scratch.right;
    // Maps pan 0..1 to -1..1, so 0.5 adds nothing and the modulation swings around the centre.
    const float offset = 2.0f * pan - 1.0f;
    for (std::int32_t i = 0; i < frames; ++i) {
        const float x = panModulation[i] + offset;
        if (x > 0.0f) {
            // A positive x lowers only the left side: x = 0.5 gives (2 + 0) / 4 = 0.5, and from x
            // = 1 on the limiter holds the sum at 0, so the gain cannot turn negative. The right
            // side stays at full level.
            const float g = (2.0f + limitToTwo(2.0f - 4.0f * x)) * 0.25f;
            // A mono source has its signal only in left, so it must be copied before left is
            // scaled below.
            if (!stereoSource)
                right[i] = left[i];
            left[i] *= g;
        } else {
            // The mirror case lowers the right side: x = 0 gives (2 + 2) / 4 = 1 and x = -0.5
            // gives 0.5. A NaN x also lands here and yields a gain of 0 or 1.
            const float g = (2.0f + limitToTwo(2.0f + 4.0f * x)) * 0.25f;
            if (stereoSource)
                right[i] *= g;
            else
                right[i] = g * left[i];
        }
    }
}

// ---- mix ----------------------------------------------------------------------

void mixToOutputs(const MixKernels& mix, EngineBuffer& scratch, float* const outputs[2], std::int32_t area,
    std::int32_t channel, Voice& v, std::int32_t frames) noexcept
{
    if (frames <= 0)
        return;
    // The area picks which scratch side is read, while the channel picks the output, gain and fade
    // state, so one source side can feed either output. Without an output the gain is applied to
    // the scratch in place.
    float* src = area ? scratch.right : scratch.left;
    float* dst = outputs ? outputs[channel] : nullptr;
    float cur = v.currentGain[channel];
    const float scale = v.gainScale[channel];
    const float target = channel ? v.panGain : v.gain;
    // A gain at its target needs no ramp (and no division).
    double step
        = target == cur ? 0.0 : (static_cast<double>(target) - static_cast<double>(cur)) * (1.0 / frames);
    std::int32_t remaining = frames;
    // Takes one pass normally and up to two during a fade-out: first the frames before the fade
    // begins, still on the ordinary gain ramp, then the fade itself. With 256 frames and a delay
    // of 100, the passes cover 100 and 156 frames.
    while (remaining > 0) {
        std::int32_t seg = remaining;
        bool fading = false;
        if (v.fadeState == kFadingOut) {
            // The delay is counted down per channel across calls. A delay of 300 with 256 frames
            // leaves 44 for the next call, and a delay equal to the frame count lets the fade
            // begin with the next call.
            std::int32_t& delay = v.fadeProgress[channel];
            seg = std::min(remaining, std::max(delay, 0));
            delay -= seg;
            remaining -= seg;
            if (seg == 0) {
                seg = remaining;
                remaining = 0;
                fading = true;
                const double length = std::max(
                    static_cast<double>(v.fadeTimeMs) * 0.001 * static_cast<double>(scratch.sampleRate), 1.0);
                float& fadeStep = v.fadeParameters[channel];
                // A negative value means the slope is not set yet. It is derived once from the
                // gain at the start of the fade and then kept, so later calls continue the same
                // straight line. For example, 10 ms at 48000 Hz is 480 frames, so a gain of 0.96
                // falls by 0.002 per frame.
                if (fadeStep < 0.0f)
                    fadeStep = static_cast<float>(static_cast<double>(cur) / length);
                step = -static_cast<double>(fadeStep);
            }
        } else {
            remaining = 0;
        }
        bool reachesZero = false;
        // Without this the ramp would cross zero inside the segment and flip the signal's
        // polarity. A gain of 0.1 falling by 0.002 over 256 frames would end at -0.412, so the
        // step becomes -0.1 / 256 instead.
        if (fading && static_cast<double>(cur) + seg * step <= 0.0) {
            step = -static_cast<double>(cur) / seg; // the gain reaches exactly 0 at the end of the segment
            reachesZero = true;
        }
        // A practically constant gain goes to the mix kernels; cur is left unchanged, since the
        // step would not move it noticeably.
        if (std::fabs(step) < 1e-15) {
            const float g = cur * scale;
            if (dst)
                mix.addScaled(dst, src, g, seg);
            else
                mix.scale(src, g, seg);
        } else {
            const double start = cur;
            for (std::int32_t i = 0; i < seg; ++i) {
                // The gain is computed from the segment start in double precision rather than
                // summed up, so rounding errors do not build up along the ramp.
                const float value = scale * static_cast<float>(start + i * step) * src[i];
                if (dst)
                    dst[i] += value;
                else
                    src[i] = value;
            }
            // This is the gain one frame past the segment, so the next segment or call continues
            // without repeating a value. An exact 0 replaces the rounded result at the end of a
            // fade.
            cur = reachesZero ? 0.0f : static_cast<float>(start + seg * step);
            if (fading && cur < 0.0f)
                cur = 0.0f;
        }
        src += seg;
        if (dst)
            dst += seg;
    }
    v.currentGain[channel] = cur;
    // The voice turns silent only once both channels have faded out, or the left one alone when
    // there is no right output. The gains are kept in the voice, so the call for one channel can
    // see how far the other has come.
    if (v.fadeState == kFadingOut && v.currentGain[0] < 1e-6f
        && (v.currentGain[1] < 1e-6f || v.outputRight < 0))
        v.fadeState = kSilent;
}

// ---- modulator inputs ------------------------------------------------------------

void renderModulatorInputs(
    EngineBuffer& buffer, Voice& v, float* scratch, std::int32_t frames, std::int32_t d) noexcept
{
    if (d < 0 || d >= modulatorsInUse(v) || !v.modulators[d])
        return;
    Modulator& m = *v.modulators[d];
    // This check also guards the cast below, which relies on the modulator having the input
    // fields.
    if (m.family == kFamilyExternal || !m.hasIntensityInput)
        return;
    auto& target = static_cast<InputModulator&>(m);
    // The scratch is split into three slices of s floats, so it must hold at least 3 * s. With 512
    // frames they start at 0, 64 and 128.
    const std::int32_t s = std::max(frames / 8, 1);
    float* intensity = scratch;
    float* rate = scratch + s;
    float* pulseWidth = scratch + 2 * s;
    // Cleared before the early return below, so a modulator whose inputs were removed does not
    // keep pointers into an earlier chunk's scratch.
    target.intensityControl = nullptr;
    target.rateControl = nullptr;
    target.shapeControl = nullptr;
    if (!v.routingPlan.mayHaveInputs(d))
        return;
    // The slices are not cleared here, so these flags tell the render calls which source is the
    // first to write to a slice.
    bool firstIntensity = true;
    bool firstRate = true;
    bool firstPulseWidth = true;
    const std::int32_t count = modulatorsInUse(v);
    for (std::int32_t i = 0; i < count; ++i) {
        Modulator* source = v.modulators[i];
        // A modulator is not used as its own input.
        if (i == d || !source)
            continue;
        const ModulationRouting& table = v.routing[i];
        const int n = table.activeCount();
        for (int j = 0; j < n; ++j) {
            const RoutingEntry& e = table.entries[j];
            if (e.targetModIdx != d)
                continue;
            if (e.target != kTargetIntensity && e.target != kTargetIntensityUpper
                && e.target != kTargetFrequency && e.target != kTargetPulseWidth)
                continue;
            // Inputs are one level deep: the source's own inputs are not rendered here.
            source->setInputBuffer(buffer.left);
            // A source with several routings has one intensity setting, so it is set again for the
            // entry about to be rendered. With a single routing the present setting stands.
            if (n > 1)
                source->setIntensity(e.intensity, false);
            // Frequency inputs are added up, while pulse width and intensity inputs are combined.
            // Both intensity targets share one slice. A control pointer is set only once a source
            // has rendered into its slice, so unrouted inputs stay null.
            if (e.target == kTargetFrequency) {
                source->renderControlAdd(rate, frames, 32, firstRate);
                firstRate = false;
                target.rateControl = rate;
            } else if (e.target == kTargetPulseWidth) {
                source->renderControlCombine(pulseWidth, frames, 32, firstPulseWidth);
                firstPulseWidth = false;
                target.shapeControl = pulseWidth;
            } else {
                source->renderControlCombine(intensity, frames, 32, firstIntensity);
                firstIntensity = false;
                target.intensityControl = intensity;
            }
        }
    }
}

// ---- sends ------------------------------------------------------------------------

void renderSendModulation(
    EngineBuffer& buffer, Voice& v, std::int32_t frameOffset, std::int32_t frames) noexcept
{
    if (!v.instrument || frames <= 0)
        return;
    static constexpr std::int16_t kSendTargets[SendLevels::kCount] = {kTargetSendLevelDelay,
        kTargetSendLevelChorus, kTargetSendLevelFlanger, kTargetSendLevelPhaser, kTargetSendLevelReverb};
    const bool stereo = (v.sample && v.sample->channels == 2) || v.rightFromLeft;
    const auto bytes = static_cast<std::size_t>(frames) * sizeof(float);
    // saved means work3 and work4 hold the unmodulated signal; dirty means the buffer currently
    // differs from that copy.
    bool saved = false;
    bool dirty = false;
    for (int k = 0; k < SendLevels::kCount; ++k) {
        if (v.instrument->sendMode(k) != 2)
            continue;
        // Keeps one send's modulation out of the next. If the delay send is modulated and the
        // chorus send is not, the chorus still receives the plain signal.
        if (dirty) {
            std::memcpy(buffer.left, buffer.work3, bytes);
            if (stereo)
                std::memcpy(buffer.right, buffer.work4, bytes);
            dirty = false;
        }
        forEachRouting(v, Targets{kSendTargets[k]}, [&](std::int32_t i, const RoutingEntry& e) {
            // The copy is made at the first routing found, so voices without send modulation copy
            // nothing. It goes to work3 and work4 because work1 is handed to the modulators below.
            if (!saved) {
                std::memcpy(buffer.work3, buffer.left, bytes);
                if (stereo)
                    std::memcpy(buffer.work4, buffer.right, bytes);
                saved = true;
            }
            Modulator& m = prepareRouted(buffer, v, i, e, buffer.work1, frames);
            if (stereo) {
                const StereoBuffers pair{buffer.left, buffer.right};
                m.renderMultiplyStereo(&pair, frames);
            } else {
                // Several routings to the same send multiply onto one another, because the buffer
                // is restored only between sends.
                m.renderMultiply(buffer.left, frames);
            }
            dirty = true;
        });
        if (!v.sendInputs)
            continue;
        float* busL = v.sendInputs[k].left;
        float* busR = v.sendInputs[k].right;
        const float level = v.sendLevels[k];
        const float* l = buffer.left;
        // A mono voice feeds its left signal to both sides of the bus.
        const float* r = stereo ? buffer.right : buffer.left;
        // The bus is indexed from frameOffset but the voice buffer from 0, because the buffer
        // holds only the current chunk.
        if (busL)
            for (std::int32_t f = 0; f < frames; ++f)
                busL[frameOffset + f] += l[f] * level;
        if (busR)
            for (std::int32_t f = 0; f < frames; ++f)
                busR[frameOffset + f] += r[f] * level;
    }
    // Later stages get the signal back without any send modulation.
    if (saved) {
        std::memcpy(buffer.left, buffer.work3, bytes);
        if (stereo)
            std::memcpy(buffer.right, buffer.work4, bytes);
    }
}

// ---- filter -----------------------------------------------------------------------

namespace {

void renderFilterModulation(EngineBuffer& buffer, Voice& v, std::int32_t frames) noexcept
{
    VoiceFilter* f = v.filter;
    if (!f || frames <= 0)
        return;
    // Every control buffer gets its own 32 floats of work1 (16 values fill a
    // 512-frame chunk): cutoff, resonance, the versatile filter's three
    // inputs, or the equaliser's nine band inputs.
    float* control = buffer.work1;
    if (f->hasBands) {
        auto& eq = static_cast<EqFilter&>(*f);
        for (int b = 0; b < EqFilter::kMaxBands; ++b) {
            EqBand& band = eq.bands[b];
            // Bands beyond the count lose their control pointers, so none keeps pointing at data
            // of an earlier chunk.
            if (b >= eq.bandCount) {
                band.bandFreqMod = band.bandWidthMod = band.bandGainMod = nullptr;
                continue;
            }
            // Relies on the target numbers running frequency, width, gain for one band and then
            // the next. Band 1 thus uses kTargetEqFreq1 + 3 to + 5 and the control offsets 96, 128
            // and 160.
            const auto t = static_cast<std::int16_t>(kTargetEqFreq1 + 3 * b);
            float* const bandControl = control + 96 * b;
            band.bandFreqMod = renderRoutedControl(buffer, v, t, bandControl, frames);
            band.bandWidthMod
                = renderRoutedControl(buffer, v, static_cast<std::int16_t>(t + 1), bandControl + 32, frames);
            band.bandGainMod
                = renderRoutedControl(buffer, v, static_cast<std::int16_t>(t + 2), bandControl + 64, frames);
        }
    } else {
        // Every filter without bands derives from the cutoff family.
        attachCutoffControls(buffer, v, static_cast<CutoffFilter&>(*f), control, control + 32, frames);
        if (f->moduleClass == kVersatile) {
            // Set in every chunk like the others, so that a routing removed
            // while the voice plays leaves no buffer of an earlier chunk attached.
            auto& vf = static_cast<VersatileFilter&>(*f);
            vf.shiftMod = renderRoutedControl(buffer, v, kTargetVfShift, control + 64, frames);
            vf.typeMod = renderRoutedControl(buffer, v, kTargetVfType, control + 96, frames);
            vf.bypassMod = renderRoutedControl(buffer, v, kTargetVfBypass, control + 128, frames);
        }
    }
    // Both channels start the chunk from the same parameter state, each with
    // its own history: the stereo pass designs each update once for both and
    // runs the channels side by side where the class has such a loop.
    if (v.sample && v.sample->channels == 2)
        f->processStereo(buffer.left, buffer.right, frames);
    else
        f->process(buffer.left, frames);
}

void runInsert(EngineBuffer& buffer, Voice& v, InsertEffect& fx, std::int32_t frames) noexcept
{
    // Inserts reuse work1 from its start, as the filter does, so control values are valid only
    // until the next stage renders its own. Each stage must therefore finish processing before
    // another begins.
    float* control = buffer.work1;
    switch (fx.moduleClass) {
    case kDistortionEffect:
        static_cast<DistortionEffect&>(fx).driveMod
            = renderRoutedControl(buffer, v, kTargetDistortionIntensity, control, frames);
        break;
    case kShaperEffect:
        static_cast<ShaperEffect&>(fx).amountMod
            = renderRoutedControl(buffer, v, kTargetShaper, control, frames);
        break;
    case kStereoEffect:
        static_cast<StereoEffect&>(fx).amountMod
            = renderRoutedControl(buffer, v, kTargetStereoSpreadIntensity, control, frames);
        break;
    case kLoFiEffect: {
        auto& lofi = static_cast<LoFiEffect&>(fx);
        lofi.bitsMod = renderRoutedControl(buffer, v, kTargetBitdepth, control, frames);
        lofi.downSampleMod = renderRoutedControl(buffer, v, kTargetDownsample, control + 32, frames);
        lofi.noiseLevelMod = renderRoutedControl(buffer, v, kTargetNoiselevel, control + 64, frames);
        break;
    }
    // Other effect classes run without modulation.
    default:
        break;
    }
    fx.left = buffer.left;
    // A null right side marks a mono voice; its right channel holds no signal of its own at this
    // point.
    fx.right = v.sample && v.sample->channels == 2 ? buffer.right : nullptr;
    fx.setFrameCount(frames);
    fx.process();
}

} // namespace

void renderInsertEffectModulation(EngineBuffer& buffer, Voice& v, std::int32_t frames) noexcept
{
    if (frames <= 0)
        return;
    const bool anyInsert = std::any_of(
        std::begin(v.inserts), std::end(v.inserts), [](const InsertEffect* fx) { return fx != nullptr; });
    // The chain has the filter and up to six inserts; a filter without a
    // place in it runs first.
    constexpr std::int32_t kChainPlaces = Voice::kInsertCount + 1;
    const std::int32_t filterPlace = v.filter ? v.filter->executionOrder : 0;
    // Also taken when there is no filter, as the place is then 0; the call returns at once. With a
    // filter at place 3 and at least one insert, it is skipped here and the filter runs third in
    // the loop below.
    if (!anyInsert || filterPlace < 1 || filterPlace > kChainPlaces)
        renderFilterModulation(buffer, v, frames);
    if (!anyInsert)
        return;
    for (std::int32_t p = 1; p <= kChainPlaces; ++p) {
        // A place runs at most one processor: the filter takes precedence at its own place, and
        // otherwise the first insert in array order with that number runs. Empty places are passed
        // over.
        if (v.filter && filterPlace == p) {
            renderFilterModulation(buffer, v, frames);
            continue;
        }
        for (InsertEffect* fx : v.inserts)
            if (fx && fx->executionOrder == p) {
                runInsert(buffer, v, *fx, frames);
                break;
            }
    }
}

} // namespace zorvik::render
