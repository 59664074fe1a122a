/*
 * Carries stored envelope settings over to a running envelope object. applyEnvelopeSettings sets
 * bypass and render step for any envelope, then picks the helper for the stored type, which
 * converts times through the tempo sync and calls the object's setters. The intensity is set here
 * only when the routing has exactly one entry.
 */
#include "Engine/Modulation/EnvelopeSettings.h"

#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeQz5.h"

#include <algorithm>

namespace zorvik {

namespace {

float syncedTime(const TempoSync& sync, float milliseconds, float tempo, float max)
{
    return static_cast<float>(sync.timeFromNotes(milliseconds, tempo, 0.0f, max));
}

void applyAhdsr(const EnvelopeSettings& s, const ModulationRouting& routing, float tempo, EnvelopeAhdsr& e)
{
    if (routing.count == 1)
        e.setIntensity(routing.entries[0].intensity, false);
    e.setSustain(s.sustain);
    e.setAttackCurve(s.atkCurving);
    e.setAttackTime(syncedTime(s.attackSync, s.attack, tempo, 15000.0f));
    e.setHoldTime(syncedTime(s.holdSync, s.hold, tempo, 15000.0f));
    e.setDecayTime(syncedTime(s.decaySync, s.decay, tempo, 25000.0f));
    e.setReleaseTime(syncedTime(s.releaseSync, s.release, tempo, 25000.0f));
}

void applyQz5(const EnvelopeSettings& s, const ModulationRouting& routing, float tempo, EnvelopeQz5& e)
{
    if (routing.count == 1)
        e.setIntensity(routing.entries[0].intensity, false);
    // A stage index from a damaged record never reaches past the table.
    const std::int32_t last = std::min(s.releaseEnd, EnvelopeSettings::kQz5Stages - 1);
    for (std::int32_t i = 0; i <= last; ++i) {
        const float t = syncedTime(s.gridSync, s.time[i], tempo, 40000.0f);
        // Milliseconds become seconds, with a floor of 1 ms: 500 gives 0.5.
        e.stages[i].time = std::max(t, 1.0f) * 0.001f;
        float level = s.level[i];
        if (level > -1e-12f && level < 1e-12f)
            level = 1e-12f;
        e.stages[i].level = level;
        e.stages[i].shape = qz5ShapeOfSlope(s.slope[i]);
    }
    // The indices are stored as they come; EnvelopeQz5 limits them itself on trigger and on each
    // stage change.
    e.loopEnd = s.loopEnd;
    e.loopStart = s.loopStart;
    e.releaseEnd = s.releaseEnd;
}

void applyDbd(const EnvelopeSettings& s, const ModulationRouting& routing, float tempo, EnvelopeDbd& e)
{
    // Intensity and break skip the recompute because the two decay time setters below rebuild both
    // ratios, so these must come first.
    if (routing.count == 1)
        e.setIntensity(3.0f * routing.entries[0].intensity, false);
    e.setBreak(3.0f * s.breakLevel, false);
    e.setDecay1Time(syncedTime(s.decay1Sync, s.decay1, tempo, 25000.0f));
    e.setDecay2Time(syncedTime(s.decay2Sync, s.decay2, tempo, 25000.0f));
}

} // namespace

float qz5ShapeOfSlope(float slope) noexcept
{
    // A slope of 0 counts as the straight 0.5. Negative or undefined slopes end at 0.001, and the
    // two limits keep g strictly between 0 and 1, so the division stays finite.
    float s = slope == 0.0f ? 0.5f : slope;
    if (!(s >= 0.001f))
        s = 0.001f;
    if (s > 0.999f)
        s = 0.999f;
    const double d = s;
    const double g = d <= 0.5 ? 2.0 * d * d : 4.0 * d - 2.0 * d * d - 1.0;
    // Slope 0.5 gives g = 0.5 and shape 1, a straight line. Slope 0.25 gives g = 0.125, r = 7 and
    // shape 49; slope 0.75 gives the reciprocal, 1/49.
    const double r = 1.0 / g - 1.0;
    return static_cast<float>(r * r);
}

void applyEnvelopeSettings(const EnvelopeSettings& settings, const ModulationRouting& routing, bool bypass,
    float tempo, Modulator* envelope)
{
    if (!envelope)
        return;
    envelope->bypassed = bypass;
    envelope->setRenderStep(routing.renderStep());
    switch (settings.type) {
    case kEnvelopeAhdsr:
        // If the object is not of the stored type, it keeps its own stage settings.
        if (auto* e = dynamic_cast<EnvelopeAhdsr*>(envelope))
            applyAhdsr(settings, routing, tempo, *e);
        break;
    case kEnvelopeQz5:
        if (auto* e = dynamic_cast<EnvelopeQz5*>(envelope))
            applyQz5(settings, routing, tempo, *e);
        break;
    case kEnvelopeDbd:
        if (auto* e = dynamic_cast<EnvelopeDbd*>(envelope))
            applyDbd(settings, routing, tempo, *e);
        break;
    default:
        break;
    }
}

} // namespace zorvik
