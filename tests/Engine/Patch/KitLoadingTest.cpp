// Drum kits (plain-text ".kit" documents) loaded through the engine's file
// loading and the real patch parser, and patches read out of container
// libraries (".mvs").
#include "Engine/Base/ContainerFile.h"
#include "Engine/Patch/KitBuilder.h"
#include "tests/Engine/Core/PlayedInstrument.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace zorvik {
namespace {

using namespace patchtest;

class KitLoading : public PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        // A fatal assertion in the base SetUp leaves that function alone, so without this check
        // the copies below would run on a sandbox that was never prepared.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        oslayer::ui::headless::reset();
        // Relative sample names in a kit are looked up in a folder beside it, named after the kit
        // file with " Samples" added. Rock.kit therefore finds Kick.wav here, which is a copy of
        // s0.wav.
        fs::create_directories(dir / "Rock Samples");
        fs::copy_file(dir / "s0.wav", dir / "Rock Samples" / "Kick.wav");
        fs::copy_file(dir / "s1.wav", dir / "Rock Samples" / "Snare.wav");
    }

    /// A kit document: the ThudraPatch attributes and the slot blocks.
    static std::string kit(const std::string& head, const std::string& slots)
    {
        return "<?xml version=\"1.0\"?>\n<ThudraPatch " + head + ">\n" + slots + "</ThudraPatch>\n";
    }
    /// A slot block with its attributes (at least one: an ignored one when
    /// none is given) and one Sample per file.
    static std::string slot(
        const std::string& attributes, std::initializer_list<const char*> files = {"Kick.wav"})
    {
        // All slots carry index 0. The tests with several slots still get one group for each, so
        // the blocks are told apart by their order and not by this number.
        std::string text
            = "<SampleSlot index=\"0\" " + (attributes.empty() ? "output=\"0\"" : attributes) + ">\n";
        for (const char* f : files)
            text += std::string("  <Sample file=\"") + f
                + "\" lowVelo=\"1\" highVelo=\"127\" layerVolume=\"1.0\"/>\n";
        return text + "</SampleSlot>\n";
    }
    /// The sandbox folder as a backslash path on volume C: (absolute in a kit).
    std::string absolute(const char* file) const
    {
        // A folder such as /tmp/kit with the file s2.wav becomes C:\tmp\kit\s2.wav. The loader has
        // to map this form back to the local path to find the sample.
        std::string folder = dir.string();
        for (char& c : folder)
            if (c == '/')
                c = '\\';
        return "C:" + folder + "\\" + file;
    }

    /// The kit as the loader builds it (the program's conversion of every
    /// loaded instrument, one zone per group, is not applied).
    PatchLoadResult buildKit(const std::string& text, std::int32_t slot = 0)
    {
        // The unnamed stream is destroyed at the end of the statement, which writes out and closes
        // the file before the loader opens it.
        std::ofstream(dir / "Rock.kit", std::ios::binary) << text;
        PatchLoader loader;
        return loader.loadInstrumentFile(*engine, pathOf(dir / "Rock.kit"), false, slot, true);
    }
    /// The kit opened as the user opens it; the result the program sees.
    std::int32_t loadKit(const std::string& text, std::int32_t slot = 0, const char* name = "Rock.kit")
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        // This way includes the engine's alerts, result codes and the split into one zone per
        // group, so group counts can be higher than after buildKit.
        return engine->loadFile(slot, pathOf(dir / name), 0, false, false, true);
    }
    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }
    // Dereferences the slot without a check, so it may be used only where an instrument is known
    // to be present.
    Instrument& ins(std::int32_t slot = 0) { return *engine->multi().instrument(slot); }
};

constexpr const char* kVersionQuestion
    = "WARNING: this patch is from an unsupported THUDRA version!\nTry to import anyway?";

TEST_F(KitLoading, VersionQuestionAndRefusalLeaveTheSlotAsItWas)
{
    // The parts of the version are compared as numbers: 3.10 passes although it would be below 3.3
    // as a decimal, and 10.0 passes although it would sort before 3.3 as text. Text that is no
    // version leads to the question too.
    struct Case {
        const char* version;
        bool asks;
    } const cases[] = {{"3.2", true}, {"3.3", false}, {"10.0", false}, {"3.10", false}, {"junk", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The previous pass left a kit in slot 3. Both slots are emptied and filled from the same
        // seed, so slot 4 is an equal copy against which slot 3 can be compared after the refusal.
        engine->multi().refreshSlot(3);
        engine->multi().refreshSlot(4);
        randomInstrument(3, 11);
        randomInstrument(4, 11);
        const std::string text = kit(std::string("name=\"Rock\" version=\"") + c.version + "\"", slot(""));
        // Refused: the previous instrument stays, field by field.
        oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Cancel);
        // For versions that raise no question this load already succeeds, and the result is then
        // expected to be 0 in spite of the name.
        const std::int32_t refused = loadKit(text, 3);
        std::vector<std::string> alerts = shown();
        if (c.asks) {
            EXPECT_EQ(refused, 1);
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0], kVersionQuestion);
            expectSameInstrument(ins(3), ins(4));
            // Accepted: the kit loads.
            oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
        } else {
            // The Cancel queued above was not used up. Left in the queue, it would answer the next
            // question that comes along.
            oslayer::ui::headless::reset(); // the queued answer is not asked for
            EXPECT_EQ(refused, 0);
            // The text after << is evaluated only when the check fails, so alerts[0] is not read
            // from an empty list.
            EXPECT_TRUE(alerts.empty()) << alerts[0];
        }
        // Runs in both branches: after the accepted question, and as a second load over the kit
        // that loaded without one.
        EXPECT_EQ(loadKit(text, 3), 0);
        shown();
        EXPECT_EQ(ins(3).name, "Rock");
        EXPECT_EQ(ins(3).groupCount(), 1);
        EXPECT_EQ(ins(3).zoneCount(), 1);
    }
}

TEST_F(KitLoading, SlotsBecomeGroupsAndSamplesZones)
{
    const std::string abs = absolute("s2.wav");
    // Both slots have the same attributes, the first with two samples and the second with one, so
    // the expected result is two groups and three zones. buildKit is needed here, as the split
    // into one zone per group would make it three groups.
    const std::string text = kit("name=\"Rock\" version=\"3.3\"",
        slot("lowKey=\"35\" highKey=\"36\" rootKey=\"36\" volume=\"0.5\" pan=\"0.25\" pitch=\"2.0\"",
            {"Kick.wav", abs.c_str()})
            + slot("lowKey=\"35\" highKey=\"36\" rootKey=\"36\" volume=\"0.5\" pan=\"0.25\" pitch=\"2.0\"",
                {"Snare.wav"}));
    ASSERT_EQ(buildKit(text, 2), PatchLoadResult::Loaded);
    const Instrument& i = ins(2);
    EXPECT_FLOAT_EQ(i.masterVolume, 1.0f); // no volume attribute
    ASSERT_EQ(i.groupCount(), 2); // equal slots are never merged
    ASSERT_EQ(i.zoneCount(), 3);
    for (std::int32_t z = 0; z < 3; ++z) {
        SCOPED_TRACE(z);
        const Zone& zone = *i.zone(z);
        EXPECT_EQ(zone.lowKey, 35);
        EXPECT_EQ(zone.highKey, 36);
        EXPECT_EQ(zone.rootKey, 36);
        EXPECT_FLOAT_EQ(zone.zoneVolume, 0.5f);
        // The pan is not copied as it stands: 0.25 in the kit arrives as 0.75 in the zone, whereas
        // volume and pitch keep their numbers.
        EXPECT_FLOAT_EQ(zone.zonePan, 0.75f);
        EXPECT_FLOAT_EQ(zone.zoneTune, 2.0f);
        // Without status the sample's loops are reset: a one-shot of length 1.
        EXPECT_EQ(zone.loops[0].mode, kLoopOneShot);
        EXPECT_EQ(zone.loops[0].loopStart, 0);
    }
    // Zones follow the order of the document: the two samples of the first slot are in group 0 and
    // the sample of the second slot in group 1.
    EXPECT_EQ(i.zone(0)->groupIndex, 0);
    EXPECT_EQ(i.zone(1)->groupIndex, 0);
    EXPECT_EQ(i.zone(2)->groupIndex, 1);
    // Zone 1 came from the absolute C: path, so a sample here shows that the path was mapped to
    // the sandbox.
    EXPECT_NE(i.zone(1)->sample, nullptr);

    // With a volume attribute; every sample missing still leaves the groups.
    oslayer::ui::headless::reset();
    // Groups come from the slots and zones from samples that were found. Two slots with missing
    // files therefore still load as two groups with no zone.
    ASSERT_EQ(buildKit(kit("name=\"Gone\" volume=\"0.7\" version=\"3.3\"",
                           slot("", {"None1.wav"}) + slot("", {"None2.wav"})),
                  2),
        PatchLoadResult::Loaded);
    EXPECT_FLOAT_EQ(ins(2).masterVolume, 0.7f);
    EXPECT_EQ(ins(2).groupCount(), 2);
    EXPECT_EQ(ins(2).zoneCount(), 0);
}

TEST_F(KitLoading, SlotAttributes)
{
    struct Case {
        const char* attributes;
        // The zone is passed as a pointer because a kit may yield none. The checks that use it
        // assert first, and in a lambda such an assertion ends just the lambda.
        std::function<void(const Group&, const Zone*)> check;
    };
    const Case cases[] = {
        {"vattack=\"0\" vhold=\"64\" vsustain=\"127\"",
            [](const Group& g, const Zone*) {
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.attack, 0.0f);
                // The time follows a power curve: 64 / 128 is 0.5, and 0.5 to the power 3.2 is
                // about 0.109, which makes about 544 of the full 5000.
                EXPECT_NEAR(g.intMods[0].envelope.hold, 5000.0 * std::pow(0.5, 3.2), 1e-2);
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.sustain, 1.0f);
            }},
        {"vdecay=\"128\" vrelease=\"-5\" vsustain=\"0\"",
            [](const Group& g, const Zone*) {
                // The value 128 reaches the full decay time of 20000, while the sustain in the
                // case above is already at its full 1.0 with 127.
                EXPECT_NEAR(g.intMods[0].envelope.decay, 20000.0f, 0.5f);
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.release, 0.0f); // negative times are 0
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.sustain, 0.0f);
            }},
        {"pbreak=\"2\" pamount=\"16\"",
            [](const Group& g, const Zone*) {
                EXPECT_NEAR(g.intMods[1].envelope.breakLevel, 1.0 / 3, 1e-6);
                // The amount is limited: 16 here and 8 in a later case both give 1.0, and -3 in
                // the next case gives -1.0.
                EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, 1.0f);
            }},
        {"pbreak=\"0\" pamount=\"-3\"",
            [](const Group& g, const Zone*) {
                EXPECT_FLOAT_EQ(g.intMods[1].envelope.breakLevel, -1.0f);
                EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, -1.0f);
            }},
        {"waveshaper=\"4\"",
            [](const Group& g, const Zone*) { EXPECT_EQ(g.inserts.shaper.executionOrder, 0); }},
        {"waveshaper=\"8\" bitreduction=\"24\"",
            [](const Group& g, const Zone*) {
                // An execution order of 0 means the effect is not in the chain. A waveshaper of 4
                // leaves it out, while 8 puts it in first place with shape 0.5 and moves the bit
                // reduction to second.
                EXPECT_EQ(g.inserts.shaper.executionOrder, 1);
                EXPECT_FLOAT_EQ(g.inserts.shaper.shape, 0.5f);
                EXPECT_EQ(g.inserts.loFi.executionOrder, 2);
                // The kit asks for 24 bits, but the effect stops at 16.
                EXPECT_FLOAT_EQ(g.inserts.loFi.bits, 16.0f);
            }},
        {"bitreduction=\"0.5\"",
            [](const Group& g, const Zone*) { EXPECT_EQ(g.inserts.loFi.executionOrder, 0); }},
        {"bitreduction=\"8\"",
            [](const Group& g, const Zone*) { EXPECT_EQ(g.inserts.loFi.executionOrder, 1); }},
        {"modDest0=\"14\" modSrc0=\"1\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.inserts.loFi.executionOrder, 1); // moved to the front
                // No bitreduction is given here. The effect is put in because a modulator is
                // routed to it, at 16 bits, the upper limit seen above, so that the modulation has
                // something to act on.
                EXPECT_FLOAT_EQ(g.inserts.loFi.bits, 16.0f);
                EXPECT_EQ(g.extMods[0].routing.entries[0].target, kTargetBitdepth);
                EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
            }},
        {"modDest0=\"13\" modSrc0=\"3\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.inserts.shaper.executionOrder, 2);
                // As with the bit depth, the route alone brings the shaper in. Shape 0 leaves the
                // amount to the modulation.
                EXPECT_FLOAT_EQ(g.inserts.shaper.shape, 0.0f);
                EXPECT_EQ(g.extMods[0].source, kSourcePitchBend);
            }},
        {"modSrc0=\"2\" modDest0=\"1\" modAmt0=\"40\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.extMods[0].source, kSourceMidiCC);
                EXPECT_EQ(g.extMods[0].ccNumber, 1);
                EXPECT_EQ(g.extMods[0].routing.entries[0].target, kTargetVolume);
                // Amounts are per cent: 40 becomes 0.4, and -50 in a later case becomes -0.5.
                EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 0.4f);
            }},
        {"modDest0=\"1\" modAmt0=\"40\" modSrc0=\"9\"",
            [](const Group& g, const Zone*) {
                // Source 9 is not known, so the modulator is switched off. Target and intensity
                // keep their defaults, even though the valid destination and the amount of 40 come
                // before the source in the text.
                EXPECT_EQ(g.extMods[0].state, 0);
                EXPECT_EQ(g.extMods[0].routing.entries[0].target, kTargetNone);
                EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 1.0f);
            }},
        {"modDest1=\"8\"",
            [](const Group& g, const Zone*) {
                // An unknown destination is handled differently from an unknown source: the
                // modulator stays on and simply has no target.
                EXPECT_EQ(g.extMods[1].state, 1);
                EXPECT_EQ(g.extMods[1].routing.entries[0].target, kTargetNone);
            }},
        {"modSrc2=\"4\" modDest2=\"3\"",
            [](const Group& g, const Zone*) {
                // No envelope in slot 0: the route to its attack cannot work.
                EXPECT_EQ(g.extMods[2].state, 0);
                EXPECT_EQ(g.extMods[2].routing.entries[0].target, kTargetNone);
            }},
        {"status=\"32\" modSrc2=\"4\" modDest2=\"3\" modAmt3=\"-50\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
                EXPECT_EQ(g.intMods[0].routing.entries[0].target, kTargetVolume);
                EXPECT_EQ(g.extMods[2].source, kSourceMonoAfterTouch);
                EXPECT_EQ(g.extMods[2].routing.entries[0].target, kTargetAhdsrAttack);
                // The route names the envelope by its index in the internal modulators. This works
                // only because status 32 put an envelope into entry 0; the case above has the same
                // route without it.
                EXPECT_EQ(g.extMods[2].routing.entries[0].targetModIdx, 0);
                EXPECT_FLOAT_EQ(g.extMods[3].routing.entries[0].intensity, -0.5f);
            }},
        {"status=\"256\" pamount=\"8\" modSrc4=\"5\" modDest4=\"10\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.intMods[1].kind, kModEnvelope);
                // Status 256 brings in the pitch envelope, which is of the break-level type, so
                // destination 10 can lead to its first decay.
                EXPECT_EQ(g.intMods[1].envelope.type, kEnvelopeDbd);
                EXPECT_EQ(g.intMods[1].routing.entries[0].target, kTargetPitch);
                EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, 1.0f);
                EXPECT_EQ(g.extMods[4].source, kSourceKeyPos);
                EXPECT_EQ(g.extMods[4].routing.entries[0].target, kTargetDbdDecay1);
            }},
        {"status=\"24\"",
            [](const Group& g, const Zone*) {
                // 24 is 16 + 8, two separate bits, one for each of the two switches checked here.
                // The next case clears both.
                EXPECT_EQ(g.keyTracking, 1);
                EXPECT_EQ(g.reverse, 1);
            }},
        {"status=\"0\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.keyTracking, 0);
                EXPECT_EQ(g.reverse, 0);
            }},
        {"status=\"32\" vdecay=\"64\" vsustain=\"100\"",
            [](const Group& g, const Zone*) {
                // Bit 0x80 clear: a short release, the decay's time and no sustain.
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.release, g.intMods[0].envelope.decay);
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.sustain, 0.0f);
            }},
        {"status=\"1184\" fxstart=\"100\" fxlength=\"3\" fxcount=\"5\"",
            [](const Group&, const Zone* z) {
                ASSERT_NE(z, nullptr);
                // 1184 is 0x400 + 0x80 + 0x20, the same status as in the next case. With length 3
                // and count 5 no such loop is set up, and the sample stays a one-shot.
                EXPECT_NE(z->loops[1].mode, kLoopUntilEnd);
                EXPECT_EQ(z->loops[0].mode, kLoopOneShot);
            }},
        {"status=\"1184\" fxstart=\"100\" fxlength=\"500\" fxcount=\"127\"",
            [](const Group&, const Zone* z) {
                ASSERT_NE(z, nullptr);
                EXPECT_EQ(z->loops[1].mode, kLoopUntilEnd);
                EXPECT_EQ(z->loops[1].loopStart, 100);
                EXPECT_EQ(z->loops[1].loopLength, 500);
                // The count of 127 does not reach the zone as a number; it is stored as 0.
                EXPECT_EQ(z->loops[1].loopCount, 0);
                EXPECT_EQ(z->loops[0].mode, kLoopNone); // a sustaining loop: no one-shot
            }},
        {"status=\"160\" fxstart=\"100\" fxlength=\"500\" fxcount=\"3\"",
            [](const Group&, const Zone* z) {
                ASSERT_NE(z, nullptr); // without bit 0x400 the fx loop goes
                // 160 is 0x80 + 0x20, so this is the case above without bit 0x400. The start and
                // length are valid and still have no effect.
                EXPECT_EQ(z->loops[0].mode, kLoopOneShot);
                EXPECT_NE(z->loops[1].mode, kLoopUntilEnd);
            }},
        {"midiChannel=\"9\" muteGroup=\"3\"",
            [](const Group& g, const Zone*) {
                // Kit channels count from 0 and group channels from 1, so 9 becomes 10. A 0 in the
                // group stands for no channel of its own, which is also what the out-of-range
                // values 16 and -1 give.
                EXPECT_EQ(g.midiChannel, 10);
                EXPECT_EQ(g.voiceGroup, 3);
            }},
        {"midiChannel=\"16\" muteGroup=\"0\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.midiChannel, 0);
                // Mute group 0 means none and is stored as -1, whereas 3 keeps its number.
                EXPECT_EQ(g.voiceGroup, -1);
            }},
        {"midiChannel=\"-1\" muteGroup=\"99\"",
            [](const Group& g, const Zone*) {
                EXPECT_EQ(g.midiChannel, 0);
                EXPECT_EQ(g.voiceGroup, -1); // beyond the 64 voice groups
            }},
        {"sstart=\"500\" label=\"Kick &amp; more\"",
            [](const Group& g, const Zone*) {
                EXPECT_FLOAT_EQ(g.playPosOffset.offset, 0.25f);
                EXPECT_EQ(g.name, "Kick & more");
            }},
        {"lowKey=\"-4\" highKey=\"300\" rootKey=\"200\" volume=\"-2\"",
            [](const Group&, const Zone* z) {
                ASSERT_NE(z, nullptr);
                // Keys are limited to 0 to 127 on both sides, and a negative volume becomes 0
                // instead of turning the phase of the signal.
                EXPECT_EQ(z->lowKey, 0);
                EXPECT_EQ(z->highKey, 127);
                EXPECT_EQ(z->rootKey, 127);
                EXPECT_FLOAT_EQ(z->zoneVolume, 0.0f);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        oslayer::ui::headless::reset();
        // Every case loads into slot 0 over the kit of the case before. Values left from that one
        // would show up in the checks, as most cases give only a few attributes.
        ASSERT_EQ(
            buildKit(kit("name=\"Rock\" version=\"3.3\"", slot(c.attributes))), PatchLoadResult::Loaded);
        ASSERT_EQ(ins().groupCount(), 1);
        c.check(*ins().group(0), ins().zoneCount() > 0 ? ins().zone(0) : nullptr);
        // Without an alert the sample was found and read, so a check did not pass on a kit that
        // loaded only in part.
        EXPECT_TRUE(shown().empty());
    }
}

TEST_F(KitLoading, StopAtASamplePromptEmptiesTheSlot)
{
    // This file is there but cannot be read as a WAVE file, which leads to the prompt. It is in
    // the second slot, so the first slot's sample has already been loaded by then.
    std::ofstream(dir / "Rock Samples" / "Bad.wav", std::ios::binary) << "RIFF\x10\0\0\0WAVEjunkjunk";
    randomInstrument(3, 9);
    const std::string text
        = kit("name=\"Rock\" version=\"3.3\"", slot("", {"Kick.wav"}) + slot("", {"Bad.wav"}));
    // "Continue loading?" answered No.
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::No);
    EXPECT_EQ(loadKit(text, 3), 1);
    // Unlike a refusal at the version question, which comes before anything is changed, stopping
    // here is too late to keep the old instrument. The slot ends up empty and not with half a kit.
    EXPECT_EQ(engine->multi().instrument(3), nullptr);
    const std::vector<std::string> alerts = shown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("could not load sample"), std::string::npos) << alerts[0];
}

// A kit for an occupied slot while a block hangs: the slot is not emptied,
// the load answers 10 with the busy message, and loads once the block ends.
TEST_F(KitLoading, AKitThatCannotHoldTheAudioSideOffLeavesTheSlot)
{
    double now = 0.0;
    EngineServices services;
    // The clock jumps ahead by 50 at each reading, so the wait for the audio side runs out without
    // real time passing.
    services.clock = [&now] { return now += 50.0; };
    engine = std::make_unique<SamplerEngine>(std::move(services));
    randomInstrument(3, 7);
    // The same seed gives slot 4 an equal instrument, against which slot 3 is compared field by
    // field after the refusal.
    randomInstrument(4, 7);
    Instrument* const three = engine->multi().instrument(3);
    const std::string text = kit("name=\"Rock\" version=\"3.3\"", slot(""));

    engine->activate();
    ASSERT_TRUE(engine->beginBlock()); // the audio side stops inside this block
    std::int32_t result = 0;
    // The open block belongs to this thread, so the load comes from another one. It is joined
    // before the result is read.
    std::thread editor([&] { result = loadKit(text, 3); });
    editor.join();
    EXPECT_EQ(result, 10);
    EXPECT_EQ(shown(),
        std::vector<std::string>{
            "The patch was not loaded: the audio engine did not pause for it.\nNothing was changed."});
    // The pointer shows that the slot still has the same object, and the comparison on the next
    // line that its contents were not touched.
    EXPECT_EQ(engine->multi().instrument(3), three);
    expectSameInstrument(ins(3), ins(4));
    EXPECT_FALSE(engine->loadingFile());
    EXPECT_EQ(engine->suspendDepth(), 0);
    engine->endOfBlock();

    EXPECT_EQ(loadKit(text, 3), 0);
    EXPECT_EQ(ins(3).name, "Rock");
    engine->deactivate();
}

TEST_F(KitLoading, MidiChannelsThatDifferListenOnAll)
{
    ASSERT_EQ(
        loadKit(kit("name=\"Rock\" version=\"3.3\"", slot("midiChannel=\"1\"") + slot("midiChannel=\"2\""))),
        0);
    // One instrument has a single channel setting, so it has to listen on all channels, written as
    // -1, when its groups want channels 1 and 2. The groups' own channels then do the sorting.
    EXPECT_EQ(ins().midiChannel, -1);
    // Empties the slot, so that the channel of -1 from the first kit is not still there when the
    // second is checked.
    engine->multi().refreshSlot(0);
    ASSERT_EQ(
        loadKit(kit("name=\"Rock\" version=\"3.3\"", slot("midiChannel=\"1\"") + slot("midiChannel=\"1\""))),
        0);
    EXPECT_EQ(ins().midiChannel, 0); // as the prepared slot had it
}

TEST_F(KitLoading, BrokenKitsLeaveTheSlotAndNamesAnyCase)
{
    randomInstrument(3, 5);
    randomInstrument(4, 5);
    // The three texts fail in different ways: a tag that is not closed, no XML at all, and
    // well-formed XML whose root belongs to an instrument. The spelling of the extension varies
    // too, and each must reach the same kit loader and give 10.
    struct Case {
        const char* what;
        std::string text;
        const char* file;
        std::int32_t result;
    } const cases[] = {
        {"syntax error", "<?xml version=\"1.0\"?>\n<ThudraPatch name=\"R\" version=\"3.3\">\n<SampleSlot/>",
            "a.kit", 10},
        {"not a kit at all", "hello", "b.KIT", 10},
        {"a program without header", "<?xml version=\"1.0\"?><VmSS_Program name=\"p\" version=\"1.0\"/>",
            "c.Kit", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loadKit(c.text, 3, c.file), c.result);
        expectSameInstrument(ins(3), ins(4));
    }
    // An upper-case extension is a kit as well.
    fs::create_directories(dir / "ROCK Samples");
    // The sample folder follows the spelling of the kit's file name, so ROCK.KIT needs "ROCK
    // Samples" where file names are case-sensitive.
    fs::copy_file(dir / "s0.wav", dir / "ROCK Samples" / "Kick.wav");
    EXPECT_EQ(loadKit(kit("name=\"R\" version=\"3.3\"", slot("")), 5, "ROCK.KIT"), 0);
    EXPECT_EQ(ins(5).zoneCount(), 1);
}

// ---- container libraries ------------------------------------------------------------------------

/// A library of patch items: a folder "Songs" holding every item, each behind
/// its 27-byte item header; a tail of unrelated bytes ends the file.
std::string library(const std::vector<std::pair<std::string, std::string>>& items)
{
    // Writes the lowest byte first, whatever the byte order of the machine: 0x0102 in two bytes
    // becomes 02 01.
    auto le = [](std::string& s, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto directory = [&](std::string& s, const std::vector<std::pair<std::string, std::uint32_t>>& entries,
                         std::uint16_t type) {
        // The header comes to 4 + 2 + 8 + 4 + 4 = 22 bytes, which must agree with
        // kDirectoryHeaderSize. Each entry then takes the padded name, a 4-byte offset and a
        // 2-byte type.
        le(s, ContainerFile::kDirectoryMagic, 4);
        le(s, 1, 2);
        s.append(8, '\0');
        le(s, entries.size(), 4);
        s.append(4, '\0');
        for (const auto& [name, offset] : entries) {
            s += name;
            s.append(static_cast<std::size_t>(ContainerFile::kNameSize) - name.size(), '\0');
            le(s, offset, 4);
            le(s, type, 2);
        }
    };
    // The root directory has the single entry "Songs", so that folder begins one header and one
    // entry after the start of the file.
    const std::uint32_t songs = ContainerFile::kDirectoryHeaderSize + ContainerFile::kEntrySize;
    // The first item comes after the Songs directory, whose length grows with the number of items.
    // Each offset points at the item's own header and not at its data.
    std::uint32_t at = songs + ContainerFile::kDirectoryHeaderSize
        + ContainerFile::kEntrySize * static_cast<std::uint32_t>(items.size());
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (const auto& [name, bytes] : items) {
        entries.emplace_back(name, at);
        at += ContainerFile::kPatchHeaderSize + static_cast<std::uint32_t>(bytes.size());
    }
    std::string s;
    directory(s, {{"Songs", songs}}, ContainerFile::kFolder);
    directory(s, entries, ContainerFile::kPatch);
    for (const auto& item : items) {
        // The header is 4 + 2 + 21 = 27 bytes long. The filler is not zero, so a reader that began
        // too early would not take it for empty data.
        le(s, ContainerFile::kPatchMagic, 4);
        le(s, 2, 2);
        s.append(21, '\x44');
        s += item.second;
    }
    // With bytes after the last item, a read that runs to the end of the file instead of the end
    // of the item has something wrong to find there as well.
    s.append(4096, '\x5A');
    return s;
}

LocationPath itemPath(const fs::path& container, const char* name)
{
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kDirectory, String("Songs")));
    inside.appendItem(LocationItem(LocationItem::kFile, String(name)));
    LocationPath p;
    // Joins the library's path on disk and the path inside it, so that the loader gets one
    // location with both.
    p.makeContainerItemPath(pathOf(container), inside);
    return p;
}

TEST_F(KitLoading, ContainerItemsLoadLikeTheirPlainTwins)
{
    randomInstrument(0, 21);
    const std::string instrument = readFile(save(0, "Lead.mvi"));
    randomInstrument(1, 22);
    // Saved with instruments in slots 0 and 1, which are the two slots compared after the multi
    // has been loaded.
    const std::string multi = readFile(save(-1, "Set.mvm"));
    // An absolute path lets the kit in the library and the kit on disk find the same sample
    // without depending on a sample folder beside either.
    const std::string abs = absolute("s3.wav");
    const std::string kitText = kit("name=\"Rock\" volume=\"0.8\" version=\"3.3\"",
        slot("lowKey=\"36\" highKey=\"36\" status=\"32\" vattack=\"40\"", {abs.c_str()}));
    std::ofstream(dir / "Rock.kit", std::ios::binary) << kitText;
    // Each item is followed by the next one's bytes: reading must stop at its end.
    const fs::path mvs = dir / "Library.mvs";
    std::ofstream(mvs, std::ios::binary)
        << library({{"Lead.mvi", instrument}, {"Set.mvm", multi}, {"Rock.kit", kitText}, {"Old.exs", "x"}});

    // An instrument: the item and its twin.
    ASSERT_EQ(engine->loadFile(5, itemPath(mvs, "Lead.mvi"), 0, false, false, true), 0);
    ASSERT_EQ(engine->loadFile(6, pathOf(dir / "Lead.mvi"), 0, false, false, true), 0);
    expectSameInstrument(ins(5), ins(6));
    EXPECT_EQ(ins(5).name, "Lead");
    // A kit.
    oslayer::ui::headless::reset();
    // The alerts are taken only if the assertion fails, and then explain why the kit did not load.
    ASSERT_EQ(engine->loadFile(7, itemPath(mvs, "Rock.kit"), 0, false, false, true), 0)
        << ::testing::PrintToString(shown());
    ASSERT_EQ(engine->loadFile(8, pathOf(dir / "Rock.kit"), 0, false, false, true), 0);
    expectSameInstrument(ins(7), ins(8));
    EXPECT_EQ(ins(7).zoneCount(), 1);
    EXPECT_FLOAT_EQ(ins(7).masterVolume, 0.8f);
    // A multi replaces every slot.
    ASSERT_EQ(engine->loadFile(-1, itemPath(mvs, "Set.mvm"), 0, false, false, true), 0);
    EXPECT_EQ(engine->multi().instrument(5), nullptr);
    // Loading a multi replaces every slot, so one engine cannot hold both versions. The plain file
    // goes into a second engine and the two are compared slot by slot.
    auto twin = std::make_unique<SamplerEngine>();
    ASSERT_EQ(twin->loadFile(-1, pathOf(dir / "Set.mvm"), 0, false, false, true), 0);
    for (std::int32_t s : {0, 1}) {
        ASSERT_NE(engine->multi().instrument(s), nullptr);
        ASSERT_NE(twin->multi().instrument(s), nullptr);
        expectSameInstrument(ins(s), *twin->multi().instrument(s));
    }
    twin.reset();

    // Missing items and containers: "cannot open", the slot as it was.
    oslayer::ui::headless::reset();
    // Two equal instruments again: slot 9 is the target of the failing loads and slot 10 shows how
    // it has to look afterwards.
    randomInstrument(9, 3);
    randomInstrument(10, 3);
    // The alert names the item by this system's own path, the container in
    // angle brackets: no drive letter, no backslash.
    struct Missing {
        LocationPath path;
        const char* what;
        std::string shown;
    } const missing[] = {
        {itemPath(mvs, "Nothing.mvi"), "missing item", (dir / "<Library.mvs>/Songs/Nothing.mvi").string()},
        {itemPath(dir / "None.mvs", "Lead.mvi"), "missing container",
            (dir / "<None.mvs>/Songs/Lead.mvi").string()},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(engine->loadFile(9, m.path, 0, false, false, true), 10);
        const std::vector<std::string> alerts = shown();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0], "cannot open " + m.shown);
        expectSameInstrument(ins(9), ins(10));
    }
}

TEST_F(KitLoading, ContainerItemReadingStopsAtTheStreamEnd)
{
    randomInstrument(0, 31);
    const std::string instrument = readFile(save(0, "Lead.mvi"));
    // A damaged stream inside the library is refused like a damaged file.
    std::string damaged = instrument;
    // The damage starts at byte 60, beyond the 36-byte file header, so the file is still
    // recognised and fails while being unpacked. XOR with 0x55 changes each byte it touches, so no
    // hit is lost.
    for (std::size_t i = 60; i < damaged.size(); i += 7)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
    const fs::path mvs = dir / "Library.mvs";
    // The damaged item is placed right before a good one. Reading on past its end would run into
    // the good data, and loading the neighbour afterwards shows that it is unaffected.
    std::ofstream(mvs, std::ios::binary) << library({{"Bad.mvi", damaged}, {"Lead.mvi", instrument}});
    randomInstrument(2, 4);
    randomInstrument(3, 4);
    EXPECT_EQ(engine->loadFile(2, itemPath(mvs, "Bad.mvi"), 0, false, false, true), 10);
    expectSameInstrument(ins(2), ins(3));
    EXPECT_EQ(engine->loadFile(2, itemPath(mvs, "Lead.mvi"), 0, false, false, true), 0);
    EXPECT_EQ(ins(2).name, "Lead");
}

// ---- a kit played --------------------------------------------------------------------------------

/// Upward zero crossings per second over the signal's second half.
double frequency(const std::vector<float>& x, double rate)
{
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = x.size() / 2 + 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (count == 0)
                first = i;
            last = i;
            ++count;
        }
    return count > 1 ? static_cast<double>(count - 1) * rate / static_cast<double>(last - first) : 0.0;
}

class KitPlaying : public test::PlayedInstrument {
protected:
    static void SetUpTestSuite()
    {
        // The engine heap is shared by the whole process and another suite may have created it
        // already, so it is made only if it does not exist.
        if (!engineHeapExists())
            createEngineHeap();
    }
};

TEST_F(KitPlaying, EachPadPlaysItsSample)
{
    installPatchFileSupport();
    const fs::path folder = root / "kits";
    fs::create_directories(folder / "Rock Samples");
    // The two samples differ in pitch, so the measured frequency tells which one a key has
    // started. Each lasts two seconds, longer than the half second rendered for the measurement.
    test::writeWav(folder / "Rock Samples" / "Low.wav", kRate * 2, kRate,
        [](std::int32_t i) { return 0.5 * std::sin(2.0 * M_PI * 440.0 * i / kRate); });
    test::writeWav(folder / "Rock Samples" / "High.wav", kRate * 2, kRate,
        [](std::int32_t i) { return 0.5 * std::sin(2.0 * M_PI * 660.0 * i / kRate); });
    std::ofstream(folder / "Rock.kit")
        << "<?xml version=\"1.0\"?>\n<ThudraPatch name=\"Rock\" version=\"3.3\">\n"
           "<SampleSlot index=\"0\" lowKey=\"36\" highKey=\"36\" rootKey=\"36\">\n"
           "<Sample file=\"Low.wav\" lowVelo=\"1\" highVelo=\"127\" layerVolume=\"1.0\"/>\n</SampleSlot>\n"
           "<SampleSlot index=\"1\" lowKey=\"38\" highKey=\"38\" rootKey=\"38\">\n"
           "<Sample file=\"High.wav\" lowVelo=\"1\" highVelo=\"127\" layerVolume=\"1.0\"/>\n</SampleSlot>\n"
           "</ThudraPatch>\n";
    ASSERT_EQ(engine->loadFile(0, pathOf(folder / "Rock.kit"), 0, false, false, true), 0);
    // Each pad's root key equals its only key, so the sample plays at its recorded pitch and the
    // expected values are those of the sine waves.
    for (const auto& [key, hz] : {std::pair{36, 440.0}, std::pair{38, 660.0}}) {
        SCOPED_TRACE(key);
        noteOn(static_cast<std::uint8_t>(key));
        const std::vector<float> out = render(kRate / 2);
        // The recorded sine at 0.5 has an RMS of about 0.35. The limit of 0.05 rules out silence
        // without testing the exact level.
        EXPECT_GT(test::rms(out), 0.05);
        EXPECT_NEAR(frequency(out, kRate), hz, 2.0);
        noteOff(static_cast<std::uint8_t>(key));
        // A second of output after the note-off gives the first pad time to fade, so that it does
        // not mix into the crossings counted for the next one.
        render(kRate);
    }
}

} // namespace
} // namespace zorvik
