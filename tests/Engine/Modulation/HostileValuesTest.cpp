// Settings from damaged patches: undefined, infinite, negative and huge values
// through every setter and render operation. Built with float-cast-overflow
// checking in sanitizer builds; the outputs must stay defined.
#include "Engine/Dsp/TempoSync.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"
#include "ModulationTestSupport.h"

#include <cmath>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

using test::Built;

// The NaN and the infinities mix with extreme finite numbers. 3.4e38f lies just under the largest
// float, so doubling it already overflows to infinity, and 1e-30f is above zero but gives a huge
// quotient when divided into 1.
const float kHostile[] = {NAN, INFINITY, -INFINITY, -1.0f, -1e30f, 0.0f, 1e-30f, 1e30f, 3.4e38f, 5000.0f};

// Runs the render operations one after another on the same object, so each one starts from the
// state the last one left. Both buffers must hold at least 100 floats, because the multiply and
// full-rate calls use one float per frame. Nothing is asserted on the samples; undefined
// conversions surface through the sanitizer.
void renderAll(Modulator& m, std::vector<float>& a, std::vector<float>& b)
{
    StereoBuffers s{a.data(), b.data()};
    m.renderMultiply(a.data(), 100);
    m.renderMultiplyStereo(&s, 100);
    m.renderControlCombine(a.data(), 100, 32, true);
    m.renderControlAdd(a.data(), 100, 32, false);
    m.renderFullRate(a.data(), 100, true);
    (void)m.currentValue();
}

TEST(HostileValues, EnvelopeTimesAndStepsStayDefined)
{
    std::vector<float> a(128, 1.0f), b(128, 1.0f);
    for (float t : kHostile) {
        for (int step : {1, 32}) {
            Built<EnvelopeAhdsr> e;
            e->setSampleRate(44100.0f);
            e->setRenderStep(step);
            e->setIntensity(1.0f, false);
            e->setSustain(0.5f);
            e->setAttackCurve(0.0f);
            e->setAttackTime(t);
            e->setHoldTime(t);
            e->setDecayTime(t);
            e->setReleaseTime(t);
            e->trigger();
            renderAll(*e, a, b);
            // The largest int32 leaves no headroom, so adding even 1 to it in signed arithmetic
            // would overflow.
            e->release(std::numeric_limits<std::int32_t>::max());
            renderAll(*e, a, b);
            ModulatorPosition pos;
            pos.position = t;
            // Finite values ask for stage 3, while NaN and the infinities ask for -7. That is
            // outside the 0 to 5 expected below, so the index must have been brought into range by
            // the time rendering ends.
            pos.stage = static_cast<std::int32_t>(std::isfinite(t) ? 3 : -7);
            e->setPhase(&pos);
            renderAll(*e, a, b);
            EXPECT_GE(e->stage, 0);
            EXPECT_LE(e->stage, 5);
        }
    }
    // Here the times are ordinary and only the sample rate is bad, which isolates the conversion
    // from time to frames.
    for (float rate : kHostile) {
        Built<EnvelopeAhdsr> e;
        e->setSampleRate(rate);
        e->setAttackTime(100.0f);
        e->setDecayTime(100.0f);
        e->trigger();
        renderAll(*e, a, b);
    }
}

TEST(HostileValues, LfoRatesAndFadesStayDefined)
{
    std::vector<float> a(128, 1.0f), b(128, 1.0f);
    for (float v : kHostile) {
        Built<LfoSine> l;
        l->setSampleRate(44100.0f);
        l->setFadeTime(v);
        l->setFrequency(v);
        l->setIntensity(0.5f, false);
        l->trigger();
        l->advancePhase(std::numeric_limits<std::int32_t>::max());
        renderAll(*l, a, b);
        (void)l->phaseIncrement(v);
        ModulatorPosition pos;
        pos.position = v;
        l->setPhase(&pos);
        l->getPhase(&pos);
        // For NaN and the infinities it is enough that the calls return. A finite position such as
        // 5000 or -1 must read back within 0 to 1, both ends included.
        if (std::isfinite(v)) {
            EXPECT_GE(pos.position, 0.0);
            EXPECT_LE(pos.position, 1.0);
        }

        Built<LfoSine> r;
        r->setSampleRate(v);
        // A step of 0 would divide by zero wherever a frame count is split into steps without a
        // guard.
        r->setRenderStep(0);
        r->setFadeTime(100.0f);
        r->setFrequency(5.0f);
        r->trigger();
        // Control inputs advance one value per 32 frames, so 100 frames counted from 0 read at
        // frames 0, 32, 64 and 96, which needs four values. The LFO is handed a pointer, so the
        // array has to outlive the renders.
        float input[4] = {v, v, v, v};
        r->rateControl = input;
        r->intensityControl = input;
        r->multiTarget = true;
        renderAll(*r, a, b);
    }
}

TEST(HostileValues, TempoSyncResultsStayInsideLimits)
{
    for (float v : kHostile) {
        for (float bpm : kHostile) {
            for (std::uint8_t synced : {0, 1}) {
                TempoSync s;
                s.synced = synced;
                s.noteLength = v;
                s.wholeCounts = 1;
                s.scale = 1.0f;
                const double f = s.frequencyFromNotes(v, bpm, 0.02f, 210.0f);
                // The float 0.02f widens to slightly less than the double 0.02, so a result held
                // at the lower limit would fail against the double literal. 210 is exact in both
                // types and needs no cast. A NaN result fails these comparisons too.
                EXPECT_GE(f, static_cast<double>(0.02f));
                EXPECT_LE(f, 210.0);
                const double t = s.timeFromNotes(v, bpm, 0.0f, 25000.0f);
                EXPECT_GE(t, 0.0);
                EXPECT_LE(t, 25000.0);
                (void)s.notesFromFrequency(v, bpm);
                (void)s.notesFromTime(v, bpm);
                (void)s.notesFromScaledRate(v, bpm);
                (void)s.scaledRateFromNotes(v, bpm, 0.0f, 10.0f);
            }
        }
    }
}

} // namespace
} // namespace zorvik
