// A voice's copies of its group's insert effects: where they live, how a
// running voice follows edits of the group, and the order the render path
// runs them in.
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/OneZoneEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// Plays a voice on a one-zone engine and compares its insert effects with the group's own effect
// objects, which serve as prototypes. Tests write chain places and settings into the group's
// insert records first; build() then turns them into effect objects and activates the engine, and
// play() starts a voice that copies them into its own memory area. Later edits go to the effect
// objects and reach a running voice after markVoicesChanged and a rendered block. The last test
// leaves the engine out and runs two threads on bare distortion effects.
struct VoiceInserts : ::testing::Test, testrig::OneZoneEngine {
    // The base's build is named in full because the build() below hides it.
    void SetUp() override { OneZoneEngine::build(4800); }
    void build()
    {
        // A failed ASSERT here returns from build() only; the calling test goes on.
        ASSERT_TRUE(group->updateEffectParameters());
        activate();
    }
    Voice& play() { return OneZoneEngine::play(60); }
    std::vector<float> outLeft = std::vector<float>(64), outRight = std::vector<float>(64);
    void block()
    {
        float* outs[2] = {outLeft.data(), outRight.data()};
        engine->processBlock(outs, nullptr, 64, true);
    }
    // Where insert k of a voice lives: after the modulator, filter and engine places.
    char* insertPlace(const Voice& v, std::int32_t k) const
    {
        // Entry 0 is the size of one modulator place, 1 and 2 are the filter and engine places,
        // and the insert sizes start at 3. For k = 2 the offset is all modulator places plus p[1],
        // p[2], p[3] and p[4].
        const std::int32_t* p = EngineProbe::dspPlaceSizes(*engine);
        std::size_t at = static_cast<std::size_t>(kVoiceModulators) * p[0] + p[1] + p[2];
        for (std::int32_t j = 0; j < k; ++j)
            at += static_cast<std::size_t>(p[3 + j]);
        return static_cast<char*>(engine->voiceArea(v.index)) + at;
    }
};

TEST_F(VoiceInserts, AVoiceStartsWithFreshCopiesOfTheGroupsLiveInserts)
{
    group->inserts.inverter.executionOrder = 1;
    group->inserts.inverter.phase = true;
    group->inserts.distortion.executionOrder = 2;
    group->inserts.compressor.executionOrder = 3;
    // The compressor has a place in the chain but is bypassed, which separates this case from the
    // kinds that were never given a place.
    group->inserts.compressor.bypass = true;
    build();

    // Only the voice start is counted, because it has to work without heap allocation; building
    // the effects beforehand may allocate.
    testsupport::startCountingAllocations();
    Voice& v = play();
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);

    const InsertEffect* proto = slotEffect(group->effectModules.inverter);
    ASSERT_NE(v.inserts[Voice::kInsertInverter], nullptr);
    EXPECT_NE(v.inserts[Voice::kInsertInverter], proto) << "a copy, not the group's object";
    // The copy must begin exactly at its reserved place, so the address is compared and not just
    // its contents.
    EXPECT_EQ(static_cast<void*>(v.inserts[Voice::kInsertInverter]), insertPlace(v, Voice::kInsertInverter));
    EXPECT_TRUE(static_cast<InverterEffect*>(v.inserts[Voice::kInsertInverter])->invertPhase);
    ASSERT_NE(v.inserts[Voice::kInsertDistortion], nullptr);
    EXPECT_EQ(
        static_cast<void*>(v.inserts[Voice::kInsertDistortion]), insertPlace(v, Voice::kInsertDistortion));
    EXPECT_EQ(v.inserts[Voice::kInsertDistortion]->moduleClass, kDistortionEffect);
    EXPECT_EQ(v.inserts[Voice::kInsertCompressor], nullptr) << "a bypassed insert has no copy";
    for (auto k : {Voice::kInsertLoFi, Voice::kInsertShaper, Voice::kInsertStereo})
        EXPECT_EQ(v.inserts[k], nullptr) << "kind " << k << " is not in the chain";
}

TEST_F(VoiceInserts, ARunningVoiceKeepsItsCopiesTakesNewSettingsAndDropsBypassedOnes)
{
    group->inserts.compressor.executionOrder = 1;
    group->inserts.distortion.executionOrder = 2;
    build();
    Voice& v = play();
    auto* comp = static_cast<CompressorEffect*>(v.inserts[Voice::kInsertCompressor]);
    ASSERT_NE(comp, nullptr);
    // The value is planted in the voice's copy alone, so it survives only if the refresh updates
    // settings without making the copy anew.
    comp->envelopeLeft = 0.75; // running state of the copy

    auto* proto = static_cast<CompressorEffect*>(slotEffect(group->effectModules.compressor));
    // The edit goes to the group's object; 0.125 is exact in binary, so the copied value can be
    // compared for equality.
    proto->threshold = 0.125f;
    slotEffect(group->effectModules.distortion)->bypass = true;
    // Voices pick up edited settings only once they are marked; the refresh then happens within
    // the next block.
    engine->markVoicesChanged(0, -1);
    testsupport::startCountingAllocations();
    block();
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);

    EXPECT_EQ(v.inserts[Voice::kInsertCompressor], comp) << "same class: kept";
    EXPECT_EQ(comp->threshold, 0.125f) << "the new setting arrived";
    EXPECT_EQ(comp->envelopeLeft, 0.75) << "and the detector kept its state";
    EXPECT_EQ(v.inserts[Voice::kInsertDistortion], nullptr)
        << "bypassed while playing: gone at the block's end";

    // Switched on again, it comes back as a fresh copy.
    slotEffect(group->effectModules.distortion)->bypass = false;
    engine->markVoicesChanged(0, -1);
    block();
    EXPECT_NE(v.inserts[Voice::kInsertDistortion], nullptr);
}

// The shaper is not linear and the inverter's level is: which one runs first
// shows in the result. Each chain order must match the same two effects run
// by hand in that order.
TEST_F(VoiceInserts, TheRenderPathRunsTheInsertsInTheGroupsChainOrder)
{
    struct Case {
        std::int32_t shaperPlace, inverterPlace;
    };
    std::vector<float> results[2];
    const Case cases[] = {{1, 2}, {2, 1}};
    for (int c = 0; c < 2; ++c) {
        // Each chain order gets a fresh engine, because the previous pass ends by destroying its
        // own.
        SetUp();
        group->inserts.shaper.executionOrder = cases[c].shaperPlace;
        group->inserts.shaper.shape = 0.5f;
        group->inserts.inverter.executionOrder = cases[c].inverterPlace;
        group->inserts.inverter.outLevel = 0.25f;
        build();
        Voice& v = play();
        EngineBuffer& buffer = engine->renderScratch();
        constexpr std::int32_t n = 64;
        std::vector<float> input(n);
        // The input is a ramp from -0.9 at frame 0 through 0 at frame 32 to about 0.87 at frame
        // 63, so the shaper's curve is met at many levels and both signs.
        for (std::int32_t i = 0; i < n; ++i)
            input[i] = 0.9f * static_cast<float>(i - n / 2) / static_cast<float>(n / 2);

        // By hand, on copies of the group's objects.
        alignas(64) unsigned char shaperRoom[1024], inverterRoom[1024];
        // Separate copies keep the reference run from touching the group's prototypes or the
        // voice's own effects.
        InsertEffect* shaper
            = slotEffect(group->effectModules.shaper)->cloneInto(shaperRoom, sizeof shaperRoom);
        InsertEffect* inverter
            = slotEffect(group->effectModules.inverter)->cloneInto(inverterRoom, sizeof inverterRoom);
        std::vector<float> expected = input;
        InsertEffect* order[2] = {shaper, inverter};
        // For the second case the inverter has place 1, so it must also come first in the run by
        // hand.
        if (cases[c].inverterPlace == 1)
            std::swap(order[0], order[1]);
        for (InsertEffect* fx : order) {
            // The effects work in place on one channel, so the second one receives the first one's
            // output.
            fx->left = expected.data();
            fx->right = nullptr;
            fx->setFrameCount(n);
            fx->process();
        }

        std::copy(input.begin(), input.end(), buffer.left);
        testsupport::startCountingAllocations();
        render::renderInsertEffectModulation(buffer, v, n);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
        // The samples are copied out because the scratch buffer belongs to the engine that is
        // destroyed at the end of the pass.
        results[c].assign(buffer.left, buffer.left + n);
        for (std::int32_t i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(results[c][i], expected[i]) << "case " << c << " frame " << i;
        engine.reset();
    }
    // If both orders gave equal output, a render path with a fixed order would pass unnoticed.
    EXPECT_NE(results[0], results[1]) << "the fixture must tell the two orders apart";
}

TEST_F(VoiceInserts, AModulatorRoutedToAnInsertParameterFeedsItsControl)
{
    group->inserts.distortion.executionOrder = 1;
    group->inserts.loFi.executionOrder = 2;
    bool changed = false;
    ASSERT_TRUE(createModulator(group->modulatorSlot(0), kModulatorClassSine, &changed, 48000.0f));
    group->intMods[0].retrigger = 1;
    // One modulator feeds two different inserts, so its output has to be prepared once per
    // routing.
    group->intMods[0].routing.count = 2;
    group->intMods[0].routing.entries[0].target = kTargetDistortionIntensity;
    group->intMods[0].routing.entries[1].target = kTargetDownsample;
    build();
    Voice& v = play();
    EngineBuffer& buffer = engine->renderScratch();
    std::fill(buffer.left, buffer.left + 64, 0.5f);
    render::renderInsertEffectModulation(buffer, v, 64);
    auto* dist = static_cast<DistortionEffect*>(v.inserts[Voice::kInsertDistortion]);
    auto* lofi = static_cast<LoFiEffect*>(v.inserts[Voice::kInsertLoFi]);
    ASSERT_NE(dist, nullptr);
    ASSERT_NE(lofi, nullptr);
    // The control values for the two routings lie one after the other in the work buffer, 32
    // elements apart for this 64-frame block; parameters without a routing keep a null pointer.
    EXPECT_EQ(dist->driveMod, buffer.work1);
    EXPECT_EQ(lofi->bitsMod, nullptr) << "nothing routed to the bit depth";
    EXPECT_EQ(lofi->downSampleMod, buffer.work1 + 32);
    EXPECT_EQ(lofi->noiseLevelMod, nullptr);
}

// A knob on the group's distortion redesigns its damping filter while the
// audio thread copies the group's settings into a playing voice: the design
// goes in through the word-wise relaxed stores the copy reads against (the
// thread sanitizer pass checks the two sides), and the voice ends on the
// last design.
TEST(DistortionPrototype, DampingRedesignedWhileAVoiceCopiesIt)
{
    DistortionEffect prototype, voiceCopy, expected;
    // The filter design depends on the sample rate, so all three effects need the same one for
    // their coefficients to be comparable.
    for (DistortionEffect* e : {&prototype, &voiceCopy, &expected})
        e->setSampleRate(48000.0f);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // The acquire load pairs with the release store that ends the loop.
        while (!done.load(std::memory_order_acquire))
            voiceCopy.copySettings(prototype);
    });
    // Alternating between two damping values makes successive calls produce different designs. The
    // last pass has k = 1999, which is odd, so it leaves 0.75.
    for (int k = 0; k < 2000; ++k)
        prototype.setDrive(0.5f, (k % 2 == 0) ? 0.25f : 0.75f, 0);
    done.store(true, std::memory_order_release);
    audio.join();
    // The loop may have stopped before it saw the last design, so one more copy is taken after the
    // join, when nothing runs beside it.
    voiceCopy.copySettings(prototype);
    expected.setDrive(0.5f, 0.75f, 0);
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(voiceCopy.dampingFilter.coefficients[w], expected.dampingFilter.coefficients[w]) << w;
}

} // namespace
} // namespace zorvik
