// AKAI programs: the keygroup conversion on records, and whole programs
// imported from medium images and played.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Group.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Patch/PatchLoader.h"
#include "dsp/akai/AkaiImageWriter.h"
#include "oslayer/ui/Alert.h"
#include "support/PitchEstimate.h"
#include "support/RequireTool.h"
#include "tests/Engine/Base/streaming/DialogTestSupport.h"
#include "tests/Engine/Core/PlayedInstrument.h"
#include "tests/Engine/Import/importers/WaveReading.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace zorvik {
namespace {

// ---- keygroup conversion ------------------------------------------------------------------------

struct Records {
    // The records start zeroed. The constructor then sets the two bytes for which zero would not
    // be neutral, and each case changes just what it is about.
    AkaiProgram program{};
    AkaiKeygroup keygroup{};
    AkaiKeygroupZone zone{};
    Records()
    {
        program.parameters[28 - 21] = 255; // no output
        keygroup.head[4] = 99; // filter open
    }
    // n is the byte's number in the program record, whose parameters begin at byte 21, so byte 28
    // is parameters[7]. An n below 21 would wrap the unsigned index.
    void programByte(std::size_t n, std::uint8_t v) { program.parameters[n - 21] = v; }
};

TEST(AkaiKeygroupConversion, Edges)
{
    struct Case {
        const char* what;
        std::function<void(Records&)> set;
        // Receives the converted group and the conversion's return value, which tells whether an
        // output was set.
        std::function<void(const Group&, bool)> check;
    };
    // An untouched group to compare with where the conversion should leave a modulator alone.
    const Group fresh;
    const Case cases[] = {
        {"filter 99: no filter, the bend route still there", [](Records&) {},
            [&](const Group& g, bool) {
                EXPECT_EQ(g.inserts.filter.type, 0);
                EXPECT_EQ(g.intMods[1].kind, fresh.intMods[1].kind);
                // Slots 1 to 3 serve the filter: velocity to cutoff, key position to cutoff, and
                // velocity to the depth of the filter envelope. Without a filter all three are
                // off, while slot 4, the pitch bend, is independent of it.
                for (int n = 1; n <= 3; ++n)
                    EXPECT_EQ(g.extMods[n].state, 0) << n;
                EXPECT_EQ(g.extMods[4].source, kSourcePitchBend);
                EXPECT_EQ(g.extMods[4].routing.entries[0].target, kTargetPitch);
                // 1/12 of an octave: a full bend moves the pitch by one semitone.
                EXPECT_FLOAT_EQ(g.extMods[4].routing.entries[0].intensity, 0.083333336f);
                EXPECT_FLOAT_EQ(g.volume, 0.25f);
                EXPECT_EQ(g.keyTracking, 1);
            }},
        {"filter 98 (from 90 + 8) is open too",
            [](Records& r) {
                // Keygroup value and zone offset are added before the test for an open filter: 90
                // + 8 = 98. The velocity amount in head[6] must then be ignored, as there is no
                // cutoff to move.
                r.keygroup.head[4] = 90;
                r.zone.zoneBytes[5] = 8;
                r.keygroup.head[6] = 10;
            },
            [](const Group& g, bool) {
                EXPECT_EQ(g.inserts.filter.type, 0);
                EXPECT_EQ(g.extMods[1].state, 0);
                EXPECT_EQ(g.extMods[4].source, kSourcePitchBend);
            }},
        {"filter 97", [](Records& r) { r.keygroup.head[4] = 97; },
            [](const Group& g, bool) {
                // 97 is the highest sum that still makes a filter. The cutoff is the sum over 99:
                // 97 / 99 = 0.9798.
                EXPECT_EQ(g.inserts.filter.type, 3);
                EXPECT_FLOAT_EQ(g.inserts.filter.cutoff, 0.97979796f);
                EXPECT_FLOAT_EQ(g.inserts.filter.resonance, 0.0f);
                EXPECT_EQ(g.extMods[4].source, kSourcePitchBend);
            }},
        {"filter 60 offset -70",
            [](Records& r) {
                r.keygroup.head[4] = 60;
                // The offset is a signed byte. 60 - 70 = -10 is held at 0 and does not wrap round
                // to a high cutoff.
                r.zone.zoneBytes[5] = static_cast<std::uint8_t>(-70);
            },
            [](const Group& g, bool) {
                EXPECT_EQ(g.inserts.filter.type, 3);
                EXPECT_FLOAT_EQ(g.inserts.filter.cutoff, 0.0f);
            }},
        {"filter 90 offset +20",
            [](Records& r) {
                // 90 + 20 = 110 lies above the scale and counts as open, just as 98 and 99 do.
                r.keygroup.head[4] = 90;
                r.zone.zoneBytes[5] = 20;
            },
            [](const Group& g, bool) { EXPECT_EQ(g.inserts.filter.type, 0); }},
        {"filter modulation",
            [](Records& r) {
                r.keygroup.head[4] = 50;
                r.keygroup.head[6] = static_cast<std::uint8_t>(-10);
                r.keygroup.head[5] = 12;
                r.keygroup.head[8] = 50;
                r.keygroup.head[17] = 16;
                r.keygroup.head[19] = 50;
                r.keygroup.head[25] = 25;
            },
            [](const Group& g, bool) {
                EXPECT_EQ(g.extMods[1].source, kSourceVelocity);
                EXPECT_EQ(g.extMods[1].routing.entries[0].target, kTargetFilterCutoff);
                // Signed amounts are counted in fiftieths: -10 / 50 = -0.2. The envelope depth 50
                // / 50 = 1.0 and the velocity depth 25 / 50 = 0.5 below follow the same scale.
                EXPECT_FLOAT_EQ(g.extMods[1].routing.entries[0].intensity, -0.2f);
                EXPECT_EQ(g.extMods[2].source, kSourceKeyPos);
                // Key tracking of the filter is counted in 24ths, so 12 gives 0.5.
                EXPECT_FLOAT_EQ(g.extMods[2].routing.entries[0].intensity, 12 * 0.041666668f);
                EXPECT_EQ(g.intMods[1].kind, kModEnvelope);
                EXPECT_EQ(g.intMods[1].routing.entries[0].target, kTargetFilterCutoff);
                EXPECT_FLOAT_EQ(g.intMods[1].routing.entries[0].intensity, 1.0f);
                EXPECT_FLOAT_EQ(g.intMods[1].envelope.attack, 0.0f); // byte 16: below 7.5 ms
                // The filter envelope's sustain is linear, 50 / 99 = 0.505. The amplifier envelope
                // turns the same byte value into 0.00423.
                EXPECT_NEAR(g.intMods[1].envelope.sustain, 0.505, 1e-3);
                EXPECT_EQ(g.extMods[3].source, kSourceVelocity);
                EXPECT_EQ(g.extMods[3].routing.entries[0].target, kTargetIntensity);
                // The route acts on the intensity of internal modulator 1, the filter envelope,
                // and not on the cutoff itself.
                EXPECT_EQ(g.extMods[3].routing.entries[0].targetModIdx, 1);
                EXPECT_FLOAT_EQ(g.extMods[3].routing.entries[0].intensity, 0.5f);
                EXPECT_EQ(g.extMods[4].source, kSourcePitchBend);
            }},
        {"filter envelope attack 17, depth 0 with velocity depth set",
            [](Records& r) {
                // head[8], the envelope depth, stays 0, so no envelope is made. The velocity route
                // would have nothing to scale and must stay off too.
                r.keygroup.head[4] = 50;
                r.keygroup.head[17] = 17;
                r.keygroup.head[25] = 25;
            },
            [](const Group& g, bool) {
                EXPECT_EQ(g.intMods[1].kind, kModEmpty);
                EXPECT_EQ(g.extMods[3].state, 0);
            }},
        {"filter envelope attack 17",
            [](Records& r) {
                r.keygroup.head[4] = 50;
                // The smallest depth that makes an envelope, needed so that there is an attack
                // time to look at.
                r.keygroup.head[8] = 1;
                r.keygroup.head[17] = 17;
            },
            [](const Group& g, bool) { EXPECT_NEAR(g.intMods[1].envelope.attack, 7.66, 0.01); }},
        {"amplifier envelope",
            [](Records& r) {
                r.keygroup.head[9] = 0;
                r.keygroup.head[11] = 50;
                r.keygroup.head[12] = 99;
            },
            [](const Group& g, bool) {
                EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
                EXPECT_EQ(g.intMods[0].envelope.type, kEnvelopeAhdsr);
                EXPECT_EQ(g.intMods[0].retrigger, 1);
                // Attack byte 0 keeps its 1.84 ms here, whereas the filter envelope drops attacks
                // below 7.5 ms to zero.
                EXPECT_NEAR(g.intMods[0].envelope.attack, 1.84, 0.01);
                EXPECT_NEAR(g.intMods[0].envelope.sustain, 0.00423, 1e-5);
                EXPECT_NEAR(g.intMods[0].envelope.release, 23600, 100);
            }},
        {"sustain 99 and a damaged 200",
            [](Records& r) {
                r.keygroup.head[4] = 50;
                // A filter that is not open and a depth above 0 are both needed for the filter
                // envelope to exist, so that its sustain can be checked.
                r.keygroup.head[8] = 1;
                r.keygroup.head[11] = 99;
                r.keygroup.head[19] = 200;
            },
            [](const Group& g, bool) {
                EXPECT_FLOAT_EQ(g.intMods[0].envelope.sustain, 1.0f);
                // 200 is outside the 0 to 99 scale and is held at full level; unlimited it would
                // come out above 2.
                EXPECT_FLOAT_EQ(g.intMods[1].envelope.sustain, 1.0f);
            }},
        {"output 255, offset 0", [](Records&) {},
            [](const Group& g, bool set) {
                // 255 means no output, and an offset of 0 adds none, so the group keeps output 0
                // and the caller is told that nothing was set.
                EXPECT_EQ(g.output, 0);
                EXPECT_FALSE(set);
            }},
        {"output 255, offset 2", [](Records& r) { r.zone.zoneByteB = 2; },
            [](const Group& g, bool set) {
                // Together with an offset, 255 counts as 0: the result is 0 + 2, not 257.
                EXPECT_EQ(g.output, 2);
                EXPECT_TRUE(set);
            }},
        {"output 1, offset 2",
            [](Records& r) {
                r.programByte(28, 1);
                r.zone.zoneByteB = 2;
            },
            [](const Group& g, bool set) {
                // The program's output and the zone's offset add up: 1 + 2 = 3.
                EXPECT_EQ(g.output, 3);
                EXPECT_TRUE(set);
            }},
        {"velocity to volume -10", [](Records& r) { r.programByte(32, static_cast<std::uint8_t>(-10)); },
            [](const Group& g, bool) {
                EXPECT_EQ(g.extMods[0].state, 1);
                EXPECT_EQ(g.extMods[0].source, kSourceVelocity);
                EXPECT_EQ(g.extMods[0].routing.entries[0].target, kTargetVolume);
                EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, -0.2f);
            }},
        {"velocity to volume 0", [](Records&) {},
            [](const Group& g, bool) {
                // The route is switched off but its entry remains, so the slot still holds a
                // single routing.
                EXPECT_EQ(g.extMods[0].state, 0);
                EXPECT_EQ(g.extMods[0].routing.count, 1);
            }},
        {"tune and key tracking off",
            [](Records& r) {
                r.keygroup.head[3] = 12;
                // The fine tune is a signed byte in 256ths of a semitone: -64 / 256 is a quarter
                // of a semitone down. With the 12 semitones above, the factor is 2^(1 - 25/1200),
                // about 1.971.
                r.keygroup.head[2] = static_cast<std::uint8_t>(-64); // -25 cents
                r.zone.zoneByteA = 1;
            },
            [](const Group& g, bool) {
                EXPECT_NEAR(g.tune, std::exp2(1.0 - 25.0 / 1200), 1e-5);
                EXPECT_EQ(g.keyTracking, 0);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets new records and a new group, so no setting carries over to the next.
        Records r;
        c.set(r);
        Group g;
        g.extMods[0].state = 1; // reset by the conversion
        const bool set = AkaiImporter::keygroupToGroup(g, r.program, r.keygroup, r.zone);
        c.check(g, set);
    }
}

// ---- programs from media ------------------------------------------------------------------------

/// A sine of `hz` at 44.1 kHz, `frames` long, at half scale.
std::vector<std::int16_t> sine(double hz, std::size_t frames)
{
    std::vector<std::int16_t> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = static_cast<std::int16_t>(
            16000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 44100.0));
    return v;
}

/// Upward zero crossings per second over the signal's second half.
double frequency(const std::vector<float>& x, double rate)
{
    // The first half is left out so that the attack does not disturb the count.
    const std::size_t from = x.size() / 2;
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = from + 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (count == 0)
                first = i;
            last = i;
            ++count;
        }
    // n crossings enclose n - 1 periods. 110 crossings spread over 11891 frames at 48 kHz give 109
    // * 48000 / 11891 = 440 Hz. With fewer than two there is no span to divide by, and silence
    // yields 0.
    return count > 1 ? (static_cast<double>(count - 1) * rate) / static_cast<double>(last - first) : 0.0;
}

class AkaiImport : public test::PlayedInstrument {
protected:
    // The heap is created once and only if it does not exist yet, since it outlives this suite and
    // another may have made it.
    static void SetUpTestSuite()
    {
        if (!engineHeapExists())
            createEngineHeap();
    }
    void SetUp() override
    {
        PlayedInstrument::SetUp();
        // A failed ASSERT in the base class only leaves the base's SetUp, so the failure has to be
        // asked for here before going on.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        installSampleReaders();
        // The importers are lent the fixture's Sf2File; TearDown uninstalls them before that
        // member is destroyed.
        installImporters(sf2);
        oslayer::ui::headless::reset();
        gProgramSettings.autoCombineImportedSamples = 1;
        akaiLibraryCreate();
    }
    void TearDown() override
    {
        // The engine goes first, while the importers and the AKAI library that its instruments
        // were loaded through still exist.
        engine.reset();
        uninstallImporters();
        akaiLibraryDestroy();
        gProgramSettings.autoCombineImportedSamples = 0;
        PlayedInstrument::TearDown();
    }

    /// PIANO-L (440 Hz) and PIANO-R (660 Hz) with the given loops, a single
    /// "-L", and the program: keygroup 1 with the pair plus a mono zone, keygroup
    /// 2 with only the left half and the two-letter name.
    void medium(
        const std::vector<akaitest::SampleLoopSpec>& leftLoops,
        const std::vector<akaitest::SampleLoopSpec>& rightLoops,
        const std::function<void(std::vector<uint8_t>&)>& edit = [](std::vector<uint8_t>&) {},
        bool dotted = false)
    {
        akaitest::AkaiMediumBuilder b;
        // The first partition and the first volume in it; program() addresses both by index 0.
        const int p = b.addPartition(200);
        const int v = b.addVolume(p, "VOL");
        akaitest::SampleSpec l, r, dash;
        l.name = "PIANO-L";
        l.key = 60;
        // Two seconds at 44.1 kHz, long enough for the loops that end at frame 80000 and for the
        // unlooped playing test.
        l.frames = sine(440.0, 88200);
        l.loops = leftLoops;
        // The right half takes over key and length from the left. Its own pitch makes the two
        // sides tell apart by ear or by crossing count.
        r = l;
        r.name = "PIANO-R";
        r.frames = sine(660.0, 88200);
        r.loops = rightLoops;
        dash = l;
        dash.name = "-L";
        b.addSample(p, v, l);
        b.addSample(p, v, r);
        b.addSample(p, v, dash);
        // "A.1" and "A1": one file name once the dot is gone.
        akaitest::SampleSpec a1 = l, a2 = l;
        // The two get different pitches, so files that were swapped when their names were made
        // distinct would not compare equal.
        a1.name = "A.1";
        a1.frames = sine(550.0, 22050);
        a2.name = "A1";
        a2.frames = sine(770.0, 22050);
        if (dotted) {
            b.addSample(p, v, a1);
            b.addSample(p, v, a2);
        }
        akaitest::ProgramSpec prog;
        prog.name = "PIANO";
        akaitest::KeygroupSpec kg;
        kg.lowKey = 48;
        kg.highKey = 72;
        kg.zones[0].sample = "PIANO-L";
        kg.zones[1].sample = "PIANO-R";
        for (akaitest::ZoneSpec& z : kg.zones) {
            z.bytes[0] = 1; // low velocity
            z.bytes[1] = 127; // high velocity
        }
        // A copy of the first keygroup on the keys above it. Its left half has no right partner
        // and "-L" has no name in front of the ending, so neither can form a pair.
        akaitest::KeygroupSpec second = kg;
        second.lowKey = 73;
        second.highKey = 96;
        second.zones[0].sample = dotted ? "A.1" : "PIANO-L";
        second.zones[1].sample = dotted ? "A1" : "-L";
        prog.keygroups = {kg, second};
        std::vector<uint8_t> bytes = akaitest::programFileBytes(prog);
        // Program: output none, no velocity to volume, no tune; keygroups: open filter.
        for (std::size_t i = 15; i < 72; ++i)
            if (i != 42)
                bytes[i] = 0;
        // Program byte 28 lies at offset 22 of the file, hence the 6 taken off; 255 is the "no
        // output" value.
        bytes[28 - 6] = 255;
        for (std::size_t k = 1; k <= 2; ++k) {
            // The file is made of 150-byte records, the program first and keygroup k at 150 * k.
            // The keygroup's head begins 3 bytes into its record, so these are head[4] and
            // head[11] of the conversion test.
            uint8_t* record = &bytes[150 * k];
            record[3 + 4] = 99; // filter
            record[3 + 11] = 99; // sustain
        }
        // Runs after the neutral values are in place, so a test can override them.
        edit(bytes);
        b.addOtherFile(p, v, "PIANO", 'p', bytes);
        b.build().save((root / "akai.img").string());
        // The image has to be saved before it is added. The library hands back the device number
        // that program() builds its paths with, so program() is useful only after this call.
        ASSERT_EQ(akaiAddDiskImage((root / "akai.img").c_str(), &device), kAkaiOk);
    }
    LocationPath program(const char* name = "PIANO")
    {
        LocationPath p;
        // The last argument names a program. A name in the fourth place picks a sample instead, as
        // FailuresLeaveTheSlot does.
        EXPECT_EQ(p.makeAkaiPath(device, 0, 0, nullptr, nullptr, name), 1);
        return p;
    }
    // Taking the alerts also empties the list, so each call returns just those shown since the
    // call before.
    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : oslayer::ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    Sf2File sf2;
    std::int32_t device = -1;
};

TEST_F(AkaiImport, StereoPairsAndTheirLoops)
{
    // A loop is given by its end and its length: this one runs from frame 40000 to 80000.
    const std::vector<akaitest::SampleLoopSpec> loops = {{80000, 40000, 0}};
    medium(loops, loops);
    ASSERT_EQ(engine->loadFile(0, program(), 0, true, false, true), 0);
    EXPECT_TRUE(shown().empty());
    const Instrument& ins = *engine->multi().instrument(0);
    EXPECT_EQ(ins.name, "PIANO");
    // Keygroup 1: the pair as one zone; keygroup 2: PIANO-L alone and "-L", both mono.
    ASSERT_EQ(ins.zoneCount(), 3);
    const Zone& pair = *ins.zone(0);
    EXPECT_EQ(pair.sample->channels, 2);
    EXPECT_FLOAT_EQ(pair.zonePan, 0.5f);
    EXPECT_EQ(pair.lowKey, 48);
    EXPECT_EQ(pair.highKey, 72);
    EXPECT_EQ(pair.rootKey, 60);
    EXPECT_EQ(ins.zone(1)->sample->channels, 1);
    EXPECT_EQ(ins.zone(2)->sample->channels, 1);
    EXPECT_EQ(ins.zone(1)->lowKey, 73);

    // Other loops: two mono zones per pair, counted from both sides.
    engine->multi().refreshSlot(0);
    // medium() writes akai.img again under the same name, so the library is made anew first and
    // the new image is not added beside the old one.
    akaiLibraryDestroy();
    akaiLibraryCreate();
    // Both loops end at 80000 but the right one is 10000 frames shorter, which is enough to refuse
    // the pair.
    medium(loops, {{80000, 30000, 0}});
    ASSERT_EQ(engine->loadFile(0, program(), 0, true, false, true), 0);
    EXPECT_EQ(
        shown(), std::vector<std::string>{"could not combine 2 samples\nbecause of different L/R loops"});
    // The message counts samples, not pairs. Each keygroup now gives two mono zones, 2 + 2 = 4.
    EXPECT_EQ(engine->multi().instrument(0)->zoneCount(), 4);

    // Pairing off: every zone mono.
    engine->multi().refreshSlot(0);
    // The same medium as before, its loops still different: with pairing off nothing is tried, so
    // no alert may appear.
    gProgramSettings.autoCombineImportedSamples = 0;
    ASSERT_EQ(engine->loadFile(0, program(), 0, true, false, true), 0);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(engine->multi().instrument(0)->zoneCount(), 4);
}

TEST_F(AkaiImport, OpenFilterProgramPlaysThePairAndBends)
{
    // No loops are needed: the notes below last little more than a second and the samples two.
    medium({}, {});
    ASSERT_EQ(engine->loadFile(0, program(), 0, true, false, true), 0);
    std::vector<float> right;
    // Key 60 is the samples' root key, so both sides sound untransposed until the bend.
    noteOn(60);
    std::vector<float> left = render(kRate / 2, &right);
    EXPECT_NEAR(frequency(left, kRate), 440.0, 2.0);
    EXPECT_NEAR(frequency(right, kRate), 660.0, 3.0);
    bend(1.0);
    // These frames are thrown away to let the bend settle before the pitch is measured.
    render(kRate / 20);
    left = render(kRate / 2, &right);
    // One semitone up: 440 Hz becomes about 466.2 Hz and 660 Hz about 699.2 Hz.
    EXPECT_NEAR(frequency(left, kRate), 440.0 * std::exp2(1.0 / 12), 2.0);
    EXPECT_NEAR(frequency(right, kRate), 660.0 * std::exp2(1.0 / 12), 3.0);
}

// A looped sample at 44.1 kHz played at 48 kHz: its loop of 4 periods of
// 53 frames (230.75 frames at 48 kHz) is fitted to whole frames, wraps
// without a step and sounds at the sample's pitch; the frames after the loop
// (a tail that does not continue it) are never heard.
TEST_F(AkaiImport, LoopsResampledAtLoadKeepTheirPitchAndWrapInPhase)
{
    constexpr int kPeriod = 53, kLoopEnd = 2000, kLoopLength = 4 * kPeriod, kFrames = 3000;
    akaitest::AkaiMediumBuilder b;
    const int p = b.addPartition(200);
    const int v = b.addVolume(p, "VOL");
    akaitest::SampleSpec organ;
    organ.name = "ORGAN";
    organ.key = 60;
    // 44100 / 53 is about 832 Hz, which makes a period exactly 53 frames, so the source loop of
    // 212 frames already wraps in phase.
    organ.frames = sine(44100.0 / kPeriod, kFrames);
    // From the loop end on the wave is a constant far from the sine, so playing even a few of
    // these frames would show as a jump.
    for (int i = kLoopEnd; i < kFrames; ++i)
        organ.frames[static_cast<std::size_t>(i)] = -12000;
    // The loop covers frames 1788 to 1999.
    organ.loops = {{kLoopEnd, kLoopLength, 9999}};
    b.addSample(p, v, organ);
    akaitest::ProgramSpec prog;
    prog.name = "ORGAN";
    akaitest::KeygroupSpec kg;
    kg.lowKey = 0;
    kg.highKey = 127;
    kg.zones[0].sample = "ORGAN";
    kg.zones[0].bytes[0] = 1;
    kg.zones[0].bytes[1] = 127;
    prog.keygroups = {kg};
    std::vector<uint8_t> bytes = akaitest::programFileBytes(prog);
    // As medium(): no output, velocity or tune settings; an open filter and full sustain.
    for (std::size_t i = 15; i < 72; ++i)
        if (i != 42)
            bytes[i] = 0;
    bytes[28 - 6] = 255;
    // There is a single keygroup, so only the record at 150 needs its filter opened and its
    // sustain raised.
    bytes[150 + 3 + 4] = 99;
    bytes[150 + 3 + 11] = 99;
    b.addOtherFile(p, v, "ORGAN", 'p', bytes);
    b.build().save((root / "akai.img").string());
    ASSERT_EQ(akaiAddDiskImage((root / "akai.img").c_str(), &device), kAkaiOk);
    ASSERT_EQ(engine->loadFile(0, program("ORGAN"), 0, true, false, true), 0);
    const Zone& zone = *engine->multi().instrument(0)->zone(0);
    // Confirms that the sample was converted while loading; otherwise the checks below would
    // measure resampling during playback instead.
    ASSERT_EQ(zone.sample->rate, kRate);

    noteOn(60);
    const std::vector<float> out = render(kRate);
    // From 0.1 s on, past the attack and into the loop (from 0.04 s).
    double peak = 0.0, worst = 0.0;
    for (std::size_t i = kRate / 10; i + 1 < out.size(); ++i) {
        peak = std::max(peak, std::fabs(static_cast<double>(out[i])));
        // The second difference of the output. For a sine of amplitude A that advances w radians
        // per frame it never exceeds about A * w * w, while a step at the wrap stands out clearly.
        worst = std::max(worst,
            std::fabs(static_cast<double>(out[i + 1]) - 2.0 * static_cast<double>(out[i])
                + static_cast<double>(out[i - 1])));
    }
    // Near silence has no period worth estimating, so the pitch check below needs a real signal.
    ASSERT_GT(peak, 0.05);
    const double step = 2.0 * M_PI * 44100.0 / (kPeriod * double(kRate));
    // Here w is about 0.109, which allows roughly 0.0119 of the peak; the factor 1.25 leaves a
    // quarter more as tolerance.
    EXPECT_LT(worst, 1.25 * peak * step * step);
    const double period = testsupport::framesPerPeriod(out, kRate / 10);
    // The expected period is 53 * 48000 / 44100 = 57.69 frames. Merely rounding the loop from
    // 230.75 to 231 frames would be about 1.9 cents off, far outside the 0.1 allowed.
    EXPECT_NEAR(1200.0 * std::log2(kPeriod * double(kRate) / 44100.0 / period), 0.0, 0.1);
}

TEST_F(AkaiImport, SavedToDiskTheSamplesAreWavFilesInTheSamplesFolder)
{
    if (!std::filesystem::exists("/usr/bin/akaiextract"))
        ZORVIK_REQUIRE_TOOL("akaiextract (Debian package gigtools) is not installed");
    const std::vector<akaitest::SampleLoopSpec> loops = {{80000, 40000, 0}};
    // The edit does nothing; it is passed only to reach the last argument, which adds "A.1" and
    // "A1" and uses them in keygroup 2.
    medium(
        loops, loops, [](std::vector<uint8_t>&) {}, true);
    test::DialogModule module;
    setEngineModuleHandle(module.handle());
    // The previous value is kept, like the two buffer sizes below, because these settings are
    // global and shared with other tests.
    const std::uint8_t streaming = gProgramSettings.enableQVT.exchange(1);
    const std::int32_t buffer = gProgramSettings.bufferSizeQVT.load();
    const std::int32_t voiceBuffer = gProgramSettings.bufferSizeVoiceQVT.load();
    ProgramSettings::setStreamingBufferSize(0);
    gProgramSettings.activateQVTOnLoad_AKAI = 1;
    const std::filesystem::path out = root / "out";
    std::filesystem::create_directories(out);
    gProgramSettings.lastLoadSavePath = patchtest::pathOf(out);

    // The answer has to be queued before the import asks for a file. Its name decides the
    // instrument's name and that of the samples folder.
    oslayer::ui::headless::pushFileAnswer((out / "Grand.mvi").string());
    const std::int32_t result
        = AkaiImporter::import(*engine, 0, program(), false, AkaiImporter::diskAccess());

    // Everything global is put back before the result is asserted: a failing ASSERT leaves the
    // test at once and would pass the changed settings on. The module handle is cleared for the
    // same reason, as the module is local to this test.
    gProgramSettings.activateQVTOnLoad_AKAI = 0;
    gProgramSettings.enableQVT.store(streaming);
    gProgramSettings.bufferSizeQVT.store(buffer);
    gProgramSettings.bufferSizeVoiceQVT.store(voiceBuffer);
    gProgramSettings.lastLoadSavePath.clear();
    setEngineModuleHandle(nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(shown().empty());
    // The dialog proposes the program's name, although the answer then replaces it with "Grand".
    EXPECT_EQ(oslayer::ui::headless::takeFileRequests().at(0).initialName, "PIANO");

    // In "<chosen name> Samples", one file per sample, the names that the
    // dot made equal told apart.
    const std::filesystem::path samples = out / "Grand Samples";
    std::vector<std::string> names;
    for (const auto& f : test::filesIn(samples))
        names.push_back(f.filename().string());
    // The stereo pair makes one file, named after its left half. "-L" is absent because the
    // program does not use it in this variant.
    EXPECT_EQ(names, (std::vector<std::string>{"A1(1).wav", "A1.wav", "PIANO-L.wav"}));
    EXPECT_TRUE(std::filesystem::exists(out / "Grand.mvi"));

    // PCM as gigtools' akaiextract writes the medium's samples.
    const std::filesystem::path extracted = root / "extracted";
    // The echoed "y" answers the tool's prompt, which would otherwise wait for input.
    ASSERT_EQ(std::system(("echo y | akaiextract '" + (root / "akai.img").string() + "' '"
                  + extracted.string() + "' >/dev/null 2>&1")
                              .c_str()),
        0);
    const test::WaveRead pair = test::readWave(samples / "PIANO-L.wav");
    EXPECT_EQ(pair.channels, 2);
    // The tool writes the two halves as separate mono files with a space in place of the dash;
    // each must equal one channel of the combined file.
    EXPECT_EQ(test::channelOf(pair, 0), test::readWave(extracted / "PIANO L.wav").frames);
    EXPECT_EQ(test::channelOf(pair, 1), test::readWave(extracted / "PIANO R.wav").frames);
    EXPECT_EQ(pair.rate, test::readWave(extracted / "PIANO L.wav").rate);
    // "A.1" comes first in the keygroup and gets the plain name; "A1" gets the number. The tool
    // writes the dot as a space, so its "A 1.wav" is the sample "A.1".
    EXPECT_EQ(test::readWave(samples / "A1.wav").frames, test::readWave(extracted / "A 1.wav").frames);
    EXPECT_EQ(test::readWave(samples / "A1(1).wav").frames, test::readWave(extracted / "A1.wav").frames);
    // Two empty waves would compare equal as well, so the comparisons above need this to mean
    // anything.
    EXPECT_FALSE(test::readWave(samples / "A1.wav").frames.empty());

    // The groups stream those files.
    const Instrument& ins = *engine->multi().instrument(0);
    EXPECT_EQ(ins.name, "Grand");
    ASSERT_EQ(ins.zoneCount(), 3);
    for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
        const Zone& z = *ins.zone(i);
        EXPECT_EQ(z.group->playback.playbackMode.load(), kModeStreaming);
        std::string native;
        ASSERT_TRUE(z.sample->path.toNativePath(native));
        // The zones must point at the written WAV files and no longer at the medium.
        EXPECT_EQ(std::filesystem::path(native).parent_path(), samples);
        EXPECT_TRUE(z.isReady());
    }
}

TEST_F(AkaiImport, FailuresLeaveTheSlot)
{
    medium({}, {});
    // Slot 1 holds the twin the failed loads into slot 0 are compared with.
    ASSERT_EQ(engine->loadFile(0, program(), 0, true, false, true), 0);
    ASSERT_EQ(engine->loadFile(1, program(), 0, true, false, true), 0);
    // Drops whatever the two successful loads showed, so each case sees its own alerts only.
    shown();
    struct Case {
        const char* what;
        LocationPath path;
        std::int32_t result;
        std::vector<std::string> alerts;
    };
    LocationPath noMedium;
    // medium() adds a single partition, so index 5 does not exist.
    noMedium.makeAkaiPath(device, 5, 0, nullptr, nullptr, "PIANO");
    LocationPath sampleItem;
    // A valid path on the medium, but it names a sample where a program is expected.
    sampleItem.makeAkaiPath(device, 0, 0, "PIANO-L", nullptr, nullptr);
    const Case cases[] = {
        {"missing program", program("NONE"), 9, {"Could not load AKAI program\nis there a CD inserted?"}},
        {"no such partition", noMedium, 9, {"Could not load AKAI program\nis there a CD inserted?"}},
        {"a sample, not a program", sampleItem, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Something that cannot be found gives 9 and an alert; an item of the wrong kind gives 10
        // without one.
        EXPECT_EQ(engine->loadFile(0, c.path, 0, true, false, true), c.result);
        EXPECT_EQ(shown(), c.alerts);
        ASSERT_NE(engine->multi().instrument(0), nullptr);
        // Slot 0 is not reloaded between cases, so a change made by one failed load would also
        // show in those after it.
        patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    }
}

} // namespace
} // namespace zorvik
