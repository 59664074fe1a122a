// An instrument saved and loaded into another slot sounds as it did: every
// send effect, every group insert effect, the group filter, the master
// filter and a modulator of every kind, rendered through the engine before
// saving and after loading.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace zorvik::test {
namespace {

class SoundRoundTrip : public PlayedInstrument {
protected:
    // GoogleTest calls this once, before the first fixture object of the suite is built, so the
    // heap exists before any test's own set-up runs.
    static void SetUpTestSuite() { createEngineHeap(); }
};

// Overwrites entry 0 and sets the count to 1, so the slot ends up with this one route whatever it
// had before.
void routeTo(InternalModulatorSlot& m, std::int16_t target, float amount)
{
    m.routing.entries[0] = {target, -1, amount};
    m.routing.count = 1;
    m.retrigger = 1; // every note starts it afresh: both renders hear the same curve
}

/// The full instrument in `slot` (made from `file`): five sends, six group
/// inserts, a group filter, the master filter and a modulator of every kind.
void dressUp(SamplerEngine& engine, std::int32_t slot)
{
    Instrument& ins = *engine.instrument(slot);
    ins.sendSettings.delay.time = 120.0f;
    for (std::int32_t kind = 1; kind <= 5; ++kind)
        engine.enableSendEffect(slot, kind);
    Group& g = *engine.group(slot, 0);
    g.inserts.compressor.threshold = 0.3f;
    g.inserts.compressor.ratio = 3.0f;
    g.inserts.compressor.attack = 5.0f;
    g.inserts.compressor.release = 80.0f;
    g.inserts.inverter.panorama = true;
    g.inserts.shaper.shape = 0.4f;
    g.inserts.loFi.bits = 10.0f;
    g.inserts.loFi.downSample = 12000.0f;
    g.inserts.loFi.noiseLevel = 0.0f; // the noise is seeded from the clock
    g.inserts.stereo.spread = 0.5f;
    g.inserts.distortion.drive = 0.3f;
    g.inserts.filter.cutoff = 0.55f;
    g.inserts.filter.resonance = 0.3f;
    // The filter goes in first; the six effects after it pass kFxFilter as their third argument,
    // where this call passes 0.
    engine.insertGroupEffect(slot, kFxFilter, 0, 7); // four-pole high-pass
    for (std::int32_t kind : {kFxCompressor, kFxInverter, kFxShaper, kFxLoFi, kFxStereo, kFxDistortion})
        engine.insertGroupEffect(slot, kind, kFxFilter, 0);
    ins.inserts.filter.filter.cutoff = 0.6f;
    ins.inserts.filter.filter.resonance = 0.2f;
    ins.inserts.filter.filter.type = 3; // two-pole low-pass
    engine.insertInstrumentEffect(slot, kFxFilter, 0);

    // Held until the function returns: from here on the modulator slots are written directly, and
    // the update at the end must see them complete.
    ProcessingSuspension bracket(engine);
    // Each waveform has a level field of its own, so the caller passes the address of the one that
    // fits `waveform`, taken from the same slot `i`. The frequencies differ from slot to slot: 3,
    // 4, 5 and 6.
    auto lfo = [&](int i, int waveform, float* level, std::int16_t target, float amount) {
        InternalModulatorSlot& m = g.intMods[i];
        m.kind = kModLfo;
        m.waveform = waveform;
        *level = 1.0f;
        m.frequency = 3.0f + i;
        m.pulseWidth = 0.5f;
        routeTo(m, target, amount);
    };
    lfo(0, 0, &g.intMods[0].levelSine, kTargetPan, 0.3f);
    lfo(1, 1, &g.intMods[1].levelRectangle, kTargetFilterCutoff, 0.1f);
    lfo(2, 2, &g.intMods[2].levelTriangle, kTargetPitch, 0.02f);
    lfo(3, 3, &g.intMods[3].levelSawtooth, kTargetVolume, 0.2f);
    // Envelope types 0 to 2 go into slots 4 to 6. Each gets both the attack-to-release values and
    // the three stages, so the same settings serve whichever type reads them. The stages come out
    // as times 50, 100, 150 and levels 1.0, 0.7, 0.4.
    for (int type = 0; type < 3; ++type) {
        InternalModulatorSlot& m = g.intMods[4 + type];
        m.kind = kModEnvelope;
        m.envelope.type = type;
        m.envelope.attack = 20.0f;
        m.envelope.decay = 200.0f;
        m.envelope.sustain = 0.6f;
        m.envelope.release = 300.0f;
        m.envelope.releaseEnd = 2;
        for (int k = 0; k < 3; ++k) {
            m.envelope.time[k] = 50.0f * (k + 1);
            m.envelope.level[k] = 1.0f - 0.3f * k;
            m.envelope.slope[k] = 0.5f;
        }
        // Only type 0 shapes the volume, at full amount; the other two move the filter cutoff
        // slightly.
        routeTo(m, type == 0 ? kTargetVolume : kTargetFilterCutoff, type == 0 ? 1.0f : 0.1f);
    }
    InternalModulatorSlot& step = g.intMods[7];
    step.kind = kModArpeggiator;
    step.numSteps = 4;
    step.steps[0] = 0.0f;
    step.steps[1] = 0.5f;
    step.steps[2] = -0.5f;
    step.steps[3] = 1.0f;
    step.frequency = 4.0f;
    routeTo(step, kTargetPan, 0.2f);
    InternalModulatorSlot& follower = g.intMods[8];
    follower.kind = kModEnvFollow;
    follower.followerAttack = 5.0f;
    follower.followerDecay = 50.0f;
    follower.gain = 1.0f;
    routeTo(follower, kTargetFilterCutoff, 0.1f);
    InternalModulatorSlot& glide = g.intMods[9];
    glide.kind = kModGlide;
    glide.coef = 50.0f;
    routeTo(glide, kTargetPitch, 0.5f);
    // The slots were filled behind the engine's back, so the group is updated and the voices
    // marked once all ten are set. `changed` is only there for the call; the voices are marked
    // whatever it says.
    bool changed = false;
    g.updateAllModulators(changed);
    engine.markVoicesChanged(slot, -1);
}

TEST_F(SoundRoundTrip, ALoadedInstrumentSoundsAsItDidBeforeSaving)
{
    ASSERT_TRUE(makeInstrument(brightFile(220.0, 2.5), 0, 57));
    dressUp(*engine, 0);
    // Renders 1.5 s with the key held and 0.5 s after its release, then joins the channels into
    // one vector: the whole returned channel first, the whole right channel after it. One
    // comparison thus covers both channels and the release.
    auto play = [&] {
        noteOn(57, 110);
        std::vector<float> right;
        std::vector<float> out = render(3 * kRate / 2, &right);
        noteOff(57);
        std::vector<float> tailRight;
        const std::vector<float> tail = render(kRate / 2, &tailRight);
        out.insert(out.end(), tail.begin(), tail.end());
        right.insert(right.end(), tailRight.begin(), tailRight.end());
        out.insert(out.end(), right.begin(), right.end());
        return out;
    };
    const std::vector<float> before = play();

    const std::filesystem::path file = root / "patch" / "dressed.mvp";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    {
        // Slot 0 is emptied so that the second take can come only from the loaded copy in slot 3.
        // The inner block ends the suspension before the load begins.
        ProcessingSuspension bracket(*engine);
        engine->refreshSlot(0);
    }
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(*engine, locationOf(file), false, 3, false), PatchLoadResult::Loaded);
    ASSERT_FALSE(engine->hasInstrument(0));
    ASSERT_TRUE(engine->hasInstrument(3));
    const std::vector<float> after = play();

    // Stops the test on a length mismatch, since the loop below indexes both vectors by the size
    // of the first.
    ASSERT_EQ(before.size(), after.size());
    double worst = 0.0;
    std::size_t at = 0;
    // `at` counts within the joined vector, so a value in its second half lies in the right
    // channel. It stays 0 if the takes are identical.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (std::fabs(static_cast<double>(before[i]) - after[i]) > worst) {
            worst = std::fabs(static_cast<double>(before[i]) - after[i]);
            at = i;
        }
    std::printf(
        "2 s before saving: rms %.6f; after loading into slot 3: rms %.6f; largest difference %.3g at "
        "frame %zu\n",
        rms(before), rms(after), worst, at);
    // Without this floor, two silent takes would match and the test would pass.
    EXPECT_GT(rms(before), 0.01);
    // An absolute limit on the worst single sample, 120 dB below a level of 1.0, so one stray
    // click fails the test.
    EXPECT_LE(worst, 1e-6);
}

} // namespace
} // namespace zorvik::test
