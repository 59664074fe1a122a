// Block linking: how copies of one master record and replay a curve, driven the
// way the engine drives them (markBlockStart per block, linkSync per chunk,
// render calls per routing).
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"
#include "ModulationTestSupport.h"

#include <vector>

namespace zorvik {
namespace {

using test::Built;
using test::VoiceCopy;

// Masters and twins get the same setup, so a twin rendered on its own gives the reference curve
// that linked voices must match.
void configureLfo(LfoSine& l)
{
    l.setSampleRate(44100.0f);
    l.setFadeTime(0.0f);
    l.setIntensity(1.0f, false);
    l.setFrequency(9.0f);
    l.trigger();
}

class Linking : public ::testing::Test {
protected:
    void SetUp() override { test::ensureHeap(); }
};

// The sync mode is left at its initial value. Each render call then moves the LFO on: the first
// takes frames 0 to 63 and the second frames 64 to 127.
TEST_F(Linking, FreeModeNeverBuffers)
{
    Built<LfoSine> master;
    configureLfo(*master);
    VoiceCopy<LfoSine> v(*master);
    v->markBlockStart();
    v->linkSync(0);
    EXPECT_EQ(v->linkState, kLinkNone);
    std::vector<float> a(64), b(64);
    v->renderControlAdd(a.data(), 64, 1, true);
    v->renderControlAdd(b.data(), 64, 1, true);
    EXPECT_EQ(v->replayBuffer, nullptr);
    EXPECT_EQ(v->recordBuffer, nullptr);
    EXPECT_NE(a[10], b[10]); // two calls, two stretches of the curve
}

// linkSync arms a recording for the chunk, the first render call computes and records it, and
// later calls replay it. The twin renders once per chunk, so a voice that moved on with each
// routing would part from it in the second chunk at the latest.
TEST_F(Linking, OwnModeRecordsOnceAndReplaysPerChunk)
{
    Built<LfoSine> master, twin;
    configureLfo(*master);
    configureLfo(*twin);
    master->syncMode = kSyncOwn;
    master->multiTarget = true;
    VoiceCopy<LfoSine> v(*master);
    for (int chunk = 0; chunk < 3; ++chunk) {
        v->linkSync(0);
        EXPECT_EQ(v->linkState, kLinkRecord);
        std::vector<float> first(200), second(200), third(200), expect(200);
        v->renderControlAdd(first.data(), 200, 1, true);
        EXPECT_NE(v->recordBuffer, nullptr);
        v->renderControlAdd(second.data(), 200, 1, true);
        EXPECT_NE(v->replayBuffer, nullptr);
        v->renderControlAdd(third.data(), 200, 1, true);
        EXPECT_NE(v->replayBuffer, nullptr);
        twin->renderControlAdd(expect.data(), 200, 1, true);
        EXPECT_EQ(first, expect);
        EXPECT_EQ(second, expect);
        EXPECT_EQ(third, expect);
    }
    // Nine render calls have moved the voice on by 600 frames, not 1800.
    EXPECT_FLOAT_EQ(v->sine, twin->sine);
}

// A modulator rendered between two calls of another (an input of it, say) must
// not hand its own recording to the other.
TEST_F(Linking, OwnModeRecordingsOfTwoModulatorsStaySeparate)
{
    Built<LfoSine> ma, mb, twin;
    configureLfo(*ma);
    configureLfo(*mb);
    configureLfo(*twin);
    // A different rate makes the two curves differ, so a recording handed to the wrong modulator
    // would show in z.
    mb->setFrequency(50.0f);
    for (auto* m : {ma.get(), mb.get()}) {
        m->syncMode = kSyncOwn;
        m->multiTarget = true;
    }
    VoiceCopy<LfoSine> a(*ma), b(*mb);
    a->linkSync(0);
    b->linkSync(0);
    std::vector<float> x(128), y(128), z(128), expect(128);
    a->renderControlAdd(x.data(), 128, 1, true);
    // Both calls of b fall between the two calls of a. They also use another step, writing 4
    // values for 128 frames, so their recording has a different layout from the one a must replay.
    b->renderControlAdd(y.data(), 128, 32, true);
    b->renderControlAdd(y.data(), 128, 32, true);
    a->renderControlAdd(z.data(), 128, 1, true);
    twin->renderControlAdd(expect.data(), 128, 1, true);
    EXPECT_EQ(x, expect);
    EXPECT_EQ(z, expect);
}

TEST_F(Linking, SharedLfoLaterVoiceReplaysFromItsOwnStart)
{
    Built<LfoSine> master;
    configureLfo(*master);
    // Shared mode needs the master's buffer; without it the voices link as if unshared, as
    // SharedModeWithoutBufferFallsBackToUnsharedLinking checks.
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    master->freeRunning = 1;
    VoiceCopy<LfoSine> first(*master), second(*master);

    // markBlockStart asks for a new recording, so both voices call it before either one renders.
    first->markBlockStart();
    second->markBlockStart();
    first->linkSync(0);
    std::vector<float> a(512), b(412);
    first->renderControlAdd(a.data(), 512, 1, true);
    EXPECT_EQ(master->recordOffset, 0);
    EXPECT_TRUE(master->sharedDone);
    EXPECT_FLOAT_EQ(master->sine, first->sine); // state handed to the master

    // The argument is the frame in the block at which the voice starts, which leaves 512 - 100 =
    // 412 frames to render.
    second->linkSync(100);
    // Checked before the second voice renders: the state already stands at the end of the recorded
    // stretch, since replaying does not compute the curve again.
    EXPECT_FLOAT_EQ(second->sine, master->sine); // took the master's state
    second->renderControlAdd(b.data(), 412, 1, true);
    // The pointer shows that the voice reads the shared buffer in place. Recording began at frame
    // 0, so its start at 100 is also its index, and b[0] matches a[100].
    EXPECT_EQ(second->replayBuffer, static_cast<float*>(master->sharedBuffer.data()) + 100);
    for (int i = 0; i < 412; ++i)
        ASSERT_FLOAT_EQ(b[i], a[i + 100]) << i;
}

// A voice that starts earlier in the block than the voice that recorded must
// not read in front of the shared buffer; it computes its own part instead.
TEST_F(Linking, SharedVoiceStartingBeforeRecorderComputesOwnCurve)
{
    Built<LfoSine> master, twin;
    configureLfo(*master);
    configureLfo(*twin);
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    VoiceCopy<LfoSine> late(*master), early(*master);

    late->markBlockStart();
    early->markBlockStart();
    // The recorder covers only frames 300 to 511. A voice starting at 0 would need index 0 - 300,
    // so it is detached instead.
    late->linkSync(300);
    std::vector<float> a(212), b(512), expect(512);
    late->renderControlAdd(a.data(), 212, 1, true);
    early->linkSync(0);
    EXPECT_EQ(early->linkState, kLinkDetached);
    early->renderControlAdd(b.data(), 512, 1, true);
    EXPECT_EQ(early->replayBuffer, nullptr);
    twin->renderControlAdd(expect.data(), 512, 1, true);
    // A match with the fresh twin shows that the early voice went on from its own state and not
    // from the master's, which the late voice had already moved 212 frames on.
    EXPECT_EQ(b, expect);
    // The detached voice hands nothing to the master.
    EXPECT_FLOAT_EQ(master->sine, late->sine);
}

// Blocks longer than one chunk: each chunk of the shared curve is recorded,
// never the first one replayed in place of the later ones.
TEST_F(Linking, SharedCurveOverTwoChunkBlock)
{
    Built<LfoSine> master, twin;
    configureLfo(*master);
    configureLfo(*twin);
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    VoiceCopy<LfoSine> v1(*master), v2(*master);
    std::vector<float> expect(1024);
    // Two calls of 512 frames split the reference curve just as the voices split theirs.
    twin->renderControlAdd(expect.data(), 512, 1, true);
    twin->renderControlAdd(expect.data() + 512, 512, 1, true);

    // The block is marked once, while linkSync runs again for each of its chunks.
    v1->markBlockStart();
    v2->markBlockStart();
    std::vector<float> out1(1024), out2(1024);
    for (int c = 0; c < 2; ++c) {
        v1->linkSync(0);
        v1->renderControlAdd(out1.data() + 512 * c, 512, 1, true);
    }
    // The second voice starts only after the first has finished both chunks, so its first chunk
    // must not come out as the curve of the second.
    for (int c = 0; c < 2; ++c) {
        v2->linkSync(0);
        v2->renderControlAdd(out2.data() + 512 * c, 512, 1, true);
    }
    EXPECT_EQ(out1, expect);
    EXPECT_EQ(out2, expect);
}

// ensureBuffer is left out on purpose. With several targets the voice still records for its own
// routings; with a single target it does not buffer at all.
TEST_F(Linking, SharedModeWithoutBufferFallsBackToUnsharedLinking)
{
    for (bool multi : {false, true}) {
        Built<LfoSine> master;
        configureLfo(*master);
        master->syncMode = kSyncShared;
        master->multiTarget = multi;
        VoiceCopy<LfoSine> v(*master);
        v->markBlockStart();
        v->linkSync(0);
        EXPECT_EQ(v->linkState, multi ? kLinkRecord : kLinkNone);
        std::vector<float> a(64);
        v->renderControlAdd(a.data(), 64, 1, true);
        v->renderControlAdd(a.data(), 64, 1, true);
        EXPECT_EQ(v->replayBuffer != nullptr, multi);
    }
}

TEST_F(Linking, FreedVoiceRestartsRecording)
{
    Built<LfoSine> master;
    configureLfo(*master);
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    VoiceCopy<LfoSine> v1(*master), v2(*master);
    v1->markBlockStart();
    v1->linkSync(0);
    std::vector<float> a(256);
    v1->renderControlAdd(a.data(), 256, 1, true);
    EXPECT_EQ(master->sharedState, kSharedRecorded);
    // The restart alone must arm a new recording, as no markBlockStart follows. The second voice
    // then records instead of replaying what the freed voice left.
    v1->restartSharedRecording();
    EXPECT_EQ(master->sharedState, kSharedRecordNext);
    v2->linkSync(0);
    v2->renderControlAdd(a.data(), 256, 1, true);
    EXPECT_NE(v2->recordBuffer, nullptr);
}

// The shared fields are set by hand to look like a finished recording. The same call must then
// keep them for an external source, arm a new recording for a shared LFO, and clear the state in
// free mode.
TEST_F(Linking, MarkBlockStartLeavesExternalSourcesAlone)
{
    Built<LfoSine> master;
    master->syncMode = kSyncShared;
    master->sharedState = kSharedRecorded;
    master->sharedDone = true;
    master->family = kFamilyExternal;
    master->markBlockStart();
    EXPECT_EQ(master->sharedState, kSharedRecorded);
    EXPECT_TRUE(master->sharedDone);
    master->family = kFamilyLfo;
    master->markBlockStart();
    EXPECT_EQ(master->sharedState, kSharedRecordNext);
    EXPECT_FALSE(master->sharedDone);
    master->syncMode = kSyncFree;
    master->markBlockStart();
    EXPECT_EQ(master->sharedState, 0);
}

// At 44.1 kHz the attack of 1 ms is 44.1 samples and the decay of 2 ms is 88.2, so the tests reach
// sustain within a few short chunks.
void configureEnvelope(EnvelopeAhdsr& e, float releaseMs)
{
    e.setSampleRate(44100.0f);
    e.setRenderStep(1);
    e.setIntensity(1.0f, false);
    e.setSustain(0.6f);
    e.setAttackCurve(0.0f);
    e.setAttackTime(1.0f);
    e.setHoldTime(0.0f);
    e.setDecayTime(2.0f);
    e.setReleaseTime(releaseMs);
    e.trigger();
}

// Releasing takes the voice out of the sharing although the mode stays shared: linkSync gives no
// link, and rendering must leave the master's phase and done flag as they were.
TEST_F(Linking, ReleasedSharedEnvelopeComputesOnItsOwnAndPushesNothing)
{
    Built<EnvelopeAhdsr> master;
    configureEnvelope(*master, 100.0f);
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    VoiceCopy<EnvelopeAhdsr> v(*master);
    v->trigger();
    v->release(0);
    EXPECT_TRUE(master->isReleased()); // the master is told
    v->markBlockStart();
    v->linkSync(0);
    EXPECT_EQ(v->linkState, kLinkNone);
    // Taken after the release and linkSync, so that only the render call is measured.
    const std::uint32_t masterPhase = master->phase;
    std::vector<float> a(256, 1.0f);
    v->renderMultiply(a.data(), 256);
    EXPECT_EQ(master->phase, masterPhase);
    EXPECT_FALSE(master->sharedDone);
}

// A released copy of a shared envelope with two routings must release in the
// configured time, not once per routing faster.
TEST_F(Linking, ReleasedSharedEnvelopeWithTwoRoutingsKeepsReleaseTime)
{
    Built<EnvelopeAhdsr> master;
    configureEnvelope(*master, 100.0f); // 4410 samples
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    master->multiTarget = true;
    VoiceCopy<EnvelopeAhdsr> v(*master);
    v->trigger();

    // 441 frames at a step of 32 give 14 control values, the last from a group cut short.
    std::vector<float> gain(441), control(14);
    long frames = 0;
    auto chunk = [&]() {
        v->markBlockStart();
        v->linkSync(0);
        // renderMultiply scales what is in the buffer, so each chunk starts again from ones.
        std::fill(gain.begin(), gain.end(), 1.0f);
        v->renderMultiply(gain.data(), 441);
        v->renderControlAdd(control.data(), 441, 32, true);
        frames += 441;
    };
    for (int i = 0; i < 4; ++i)
        chunk();
    EXPECT_EQ(v->stage, EnvelopeAhdsr::kSustain);
    v->release(0);
    const long releasedAt = frames;
    // The frame limit ends the loop if the envelope never finishes.
    while (!v->isFinished() && frames < releasedAt + 20000)
        chunk();
    // One sustain step, then 4411 release steps: finished within the chunk
    // that holds frame 4412 after the note-off.
    const long elapsed = frames - releasedAt;
    // Time passes in chunks of 441 frames. Ten make 4410, just short of 4412, so the voice
    // finishes in the eleventh at 4851, below the limit of 4853. Moving on once per routing would
    // finish in about half the time.
    EXPECT_GE(elapsed, 4412);
    EXPECT_LT(elapsed, 4412 + 441);
}

TEST_F(Linking, SharedEnvelopeReplaysTheRecordersCurve)
{
    Built<EnvelopeAhdsr> master;
    configureEnvelope(*master, 50.0f);
    ASSERT_TRUE(master->ensureBuffer());
    master->syncMode = kSyncShared;
    VoiceCopy<EnvelopeAhdsr> v1(*master), v2(*master);
    v1->trigger();
    v2->trigger();
    v1->markBlockStart();
    v2->markBlockStart();
    v1->linkSync(0);
    std::vector<float> a(300, 1.0f), b(200, 1.0f);
    v1->renderMultiply(a.data(), 300);
    // Linked only after the first voice has recorded, so this voice replays from index 100.
    v2->linkSync(100);
    v2->renderMultiply(b.data(), 200);
    for (int i = 0; i < 200; ++i)
        ASSERT_FLOAT_EQ(b[i], a[i + 100]);
    // The replaying voice computes nothing, yet it must end at the recorder's stage and phase so
    // that it can go on from there by itself, for instance when released.
    EXPECT_EQ(v2->stage, v1->stage);
    EXPECT_EQ(v2->phase, v1->phase);
}

} // namespace
} // namespace zorvik
