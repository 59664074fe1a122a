// The modulators' audio-thread paths allocate nothing: voice copies, block
// linking in every sync mode and the five render operations of each class.
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/ModulatorSizes.h"
#include "Engine/Modulation/StepModulator.h"
#include "ModulationTestSupport.h"

#include "support/AllocationCounter.h"

#include <vector>

namespace zorvik {
namespace {

// Runs one voice copy through four chunks and then its release, without checking a single sample:
// what counts is which code gets executed. The buffers are never refilled, so the multiplying
// calls keep scaling what earlier chunks left in them, which is harmless because the caller looks
// only at the allocation count. One copy makes 4 x 5 + 1 = 21 render calls.
void renderAll(Modulator& m, std::vector<float>& a, std::vector<float>& b, std::vector<float>& c)
{
    StereoBuffers stereo{a.data(), b.data()};
    for (int chunk = 0; chunk < 4; ++chunk) {
        // The block start is marked and the link made before the first render of the chunk, so all
        // five operations run on a block that is already linked.
        m.markBlockStart();
        m.linkSync(0);
        m.renderMultiply(a.data(), 256);
        m.renderMultiplyStereo(&stereo, 256);
        // The last argument is true in the first chunk only, so both settings of that flag are
        // exercised on the same copy.
        m.renderControlCombine(c.data(), 256, 32, chunk == 0);
        m.renderControlAdd(c.data(), 256, 32, false);
        m.renderFullRate(c.data(), 256, true);
    }
    // Releasing after the chunks lets the closing render run in the released state, this time with
    // a control step of 1 instead of 32.
    m.release(10);
    m.renderControlAdd(c.data(), 256, 1, true);
}

// Builds a master of class T, configures it once and measures two copies of it in each sync mode.
// T is named explicitly by the callers, which lets their captureless lambdas convert to the plain
// function pointer. A failed ASSERT here leaves this function only, so the classes after it are
// still tried.
template <class T> void checkClass(void (*configure)(T&))
{
    test::ensureHeap();
    test::Built<T> master;
    configure(*master);
    // The master's buffer is obtained before the counter starts, so setting it up is not charged
    // to the audio-thread path.
    ASSERT_TRUE(master->ensureBuffer());
    std::vector<float> a(256, 1.0f), b(256, 1.0f), c(256, 0.0f);
    for (std::int32_t mode : {kSyncFree, kSyncOwn, kSyncShared}) {
        master->syncMode = mode;
        master->multiTarget = mode == kSyncOwn;
        // The copies live in stack storage that is sized and aligned for the largest modulator
        // class, so the same two arrays serve whichever T is tested.
        alignas(kModulatorObjectAlignment) unsigned char first[kMaxModulatorObjectSize];
        alignas(kModulatorObjectAlignment) unsigned char second[kMaxModulatorObjectSize];
        // Counting starts after the vectors and the storage exist but before cloneInto, so making
        // the copies is part of what must not allocate.
        testsupport::startCountingAllocations();
        Modulator* x = master->cloneInto(first, sizeof first);
        Modulator* y = master->cloneInto(second, sizeof second);
        x->trigger();
        y->trigger();
        renderAll(*x, a, b, c);
        renderAll(*y, a, b, c);
        x->restartSharedRecording();
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << "sync mode " << mode;
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
    }
}

// The settings differ between classes on purpose: control steps of 1 and 32, fades of zero and
// non-zero length, a negative intensity and rates up to 209 Hz lead the renders into different
// branches.
TEST(RealTime, ModulatorRenderingAllocatesNothing)
{
    checkClass<LfoSine>([](LfoSine& l) {
        l.setSampleRate(48000.0f);
        l.setRenderStep(1);
        l.setFadeTime(100.0f);
        l.setIntensity(0.8f, false);
        l.setFrequency(6.0f);
    });
    checkClass<LfoSawtooth>([](LfoSawtooth& l) {
        l.setSampleRate(48000.0f);
        l.setRenderStep(1);
        l.setFadeTime(10.0f);
        l.setIntensity(-0.5f, false);
        l.setFrequency(200.0f);
    });
    checkClass<LfoTriangle>([](LfoTriangle& l) {
        l.setSampleRate(48000.0f);
        l.setRenderStep(32);
        l.setFadeTime(0.0f);
        l.setIntensity(0.7f, false);
        l.setFrequency(209.0f);
    });
    checkClass<EnvelopeDbd>([](EnvelopeDbd& e) {
        e.setSampleRate(48000.0f);
        e.setRenderStep(1);
        e.setIntensity(1.0f, false);
        e.setBreak(0.3f, false);
        e.setDecay1Time(2.0f);
        e.setDecay2Time(10.0f);
    });
    checkClass<EnvelopeQz5>([](EnvelopeQz5& e) {
        e.setSampleRate(48000.0f);
        e.setRenderStep(1);
        e.setIntensity(1.0f, false);
        e.stages[0] = {0.01f, 1.0f, 0.5f};
        e.stages[1] = {0.02f, 0.0f, 2.0f};
        e.releaseEnd = 1;
    });
    // Triggers reseed the random generators from the tick count.
    checkClass<LfoRandom>([](LfoRandom& l) {
        l.setSampleRate(48000.0f);
        l.setFrequency(3.0f);
    });
    checkClass<LfoMulti>([](LfoMulti& l) {
        l.setSampleRate(48000.0f);
        l.setFrequency(3.0f);
        l.setLevels(1.0f, 0.5f, 0.5f, 0.0f, 0.2f);
    });
    checkClass<LfoRectangle>([](LfoRectangle& l) {
        l.setSampleRate(48000.0f);
        l.setFrequency(3.0f);
    });
    checkClass<StepModulator>([](StepModulator& s) {
        s.setSampleRate(48000.0f);
        s.setNumSteps(8);
        s.setFrequency(4.0f);
    });
    checkClass<EnvelopeFollower>([](EnvelopeFollower& f) { f.setSampleRate(48000.0f); });
    checkClass<GlideModulator>([](GlideModulator& g) { g.setSampleRate(48000.0f); });
    checkClass<ExternalModSource>([](ExternalModSource& e) {
        e.setSampleRate(48000.0f);
        const float curve[MappingTableRef::kEntries] = {};
        e.mappingTable.assign(curve);
    });
    checkClass<EnvelopeAhdsr>([](EnvelopeAhdsr& e) {
        e.setSampleRate(48000.0f);
        e.setRenderStep(32);
        e.setIntensity(1.0f, false);
        e.setSustain(0.5f);
        e.setAttackCurve(0.0f);
        e.setAttackTime(3.0f);
        e.setHoldTime(1.0f);
        e.setDecayTime(20.0f);
        e.setReleaseTime(30.0f);
    });
}

} // namespace
} // namespace zorvik
