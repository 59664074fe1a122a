// The element readers and writers of playback records and send effects.
#include "Engine/Patch/PatchModules.h"
#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Patch/PatchNumbers.h"
#include "Engine/Patch/PatchTextWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace zorvik {
namespace {

using Pairs = std::vector<ValuePairNode>;

// Turns what an element writer emits back into plain text, so a test can compare whole elements,
// indentation and line order included, with a literal.
class PatchModules : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test, not before each one, so all tests
    // below share what it sets up.
    static void SetUpTestSuite() { createEngineHeap(); }

    /// The plain text that write produces.
    static std::string textOf(const std::function<void(PatchTextWriter&)>& write)
    {
        // The writer fills a compressed in-memory stream, which is closed before its bytes are
        // handed to a second stream for reading. out stays in scope until the read loop ends, so
        // the bytes behind out.data() are still there while in uses them.
        CompressedMemoryStream out;
        EXPECT_EQ(out.openMemory(nullptr, 0, true), 0);
        PatchTextWriter w(out);
        write(w);
        // Checked after write has returned and before the stream is closed, so a failed write
        // shows up here and not just as odd text in the comparison.
        EXPECT_TRUE(w.ok());
        out.close();
        CompressedMemoryStream in;
        EXPECT_EQ(in.openMemory(out.data(), out.length(), false), 0);
        std::string text;
        char buf[4096];
        // A read of 0 bytes ends the loop. Each chunk is appended with its own count because buf
        // is not zero-terminated and the last chunk is usually shorter than 4096.
        for (std::size_t n; (n = in.read(buf, sizeof buf)) > 0;)
            text.append(buf, n);
        return text;
    }
};

// The short reading of "h.h" texts must give what the general one gives,
// also for texts just outside that form, which go the general way.
TEST_F(PatchModules, ElementVersionWordReadsAsTheGeneralReading)
{
    // Both parts are hexadecimal, and the word is major * 0x100 plus minor, cut to 16 bits. The
    // parts are added, not merged bitwise: ffff.ffff gives 0xFFFF00 + 0xFFFF = 0x100FEFF, kept as
    // 0xFEFF. A sign applies to the major part, so -1.2 gives -0x100 + 2 = 0xFF02. Reading stops
    // at the first character that does not fit, and a text without a leading major part gives 0.
    const struct {
        const char* text;
        std::uint16_t word;
    } kCases[] = {
        {"0.70", 0x70},
        {"1.0", 0x100},
        {"0.5", 0x05},
        {"a.Bc", 0xABC},
        {"ffff.ffff", 0xFEFF},
        {"1234.5678", 0x8A78},
        {"12345.1", 0x4501}, // five digits: kept to 16 bits
        {"1.23456", 0x3556},
        {"0x1.2", 0x102},
        {" 1.2", 0x102},
        {"-1.2", 0xFF02},
        {"+7.8", 0x708},
        {"1.", 0x100},
        {".5", 0},
        {"1.2.3", 0x102},
        {"1.2 ", 0x102},
        {"1.x", 0x100},
        {"7", 0x700},
        {"g.1", 0},
        {"", 0},
    };
    // Both readings are held to the same fixed words. That anchors the general reading too, which
    // the sweep below uses as its yardstick.
    for (const auto& c : kCases) {
        EXPECT_EQ(patchVersionWord(c.text), c.word) << c.text;
        EXPECT_EQ(elementVersionWord(c.text), c.word) << c.text;
    }
    // Every one- and two-digit pair on both sides of the dot.
    const std::string digits = "09afAFgx.";
    // Nine characters in four places give 6561 texts. Besides digits at the edges of the
    // hexadecimal ranges they include g, the first letter past them, x for a 0x prefix, and a
    // further dot.
    for (char a : digits)
        for (char b : digits)
            for (char c : digits)
                for (char d : digits) {
                    const std::string t = std::string{a, b, '.', c, d};
                    ASSERT_EQ(elementVersionWord(t), patchVersionWord(t)) << t;
                    // Dropping the first character leaves one character before the dot, as in 9.af
                    // from 09.af. The assertion ends the test at the first mismatch, so a broken
                    // reading does not flood the log.
                    ASSERT_EQ(elementVersionWord(t.substr(1)), patchVersionWord(t.substr(1))) << t;
                }
}

// The version decides the unit of the length: at 0x50 it is a frame count turned into
// milliseconds, at 0x70 it is already in milliseconds. A length that is out of range or not a
// number leaves the stored one in place instead of being clamped.
TEST_F(PatchModules, GrainLengthIsConvertedAndHeldToItsRange)
{
    // At 0x50 a text of 441 gives 441 / 44100 * 1000 = 10 ms. At 0x70 the same text means 441 ms
    // and is refused, so 6 stays. The values 0.3 and 100 are accepted while 0.2 and 150 are not.
    struct Case {
        std::uint16_t version;
        const char* length; // null: no grainLength line
        float stored;
        float expected;
    } cases[] = {
        {0x50, "441", 6.0f, 10.0f}, // frames at 44100 Hz
        {0x70, "441", 6.0f, 6.0f}, // above 100 ms
        {0x70, "0.2", 6.0f, 6.0f}, {0x70, "150", 6.0f, 6.0f}, {0x70, "0.3", 6.0f, 0.3f},
        {0x70, "100", 6.0f, 100.0f}, {0x70, "nan", 6.0f, 6.0f},
        {0x50, nullptr, 882.0f, 20.0f}, // the stored length is converted too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length ? c.length : "none");
        PlaybackRecord r;
        r.grainLength = c.stored;
        Pairs pairs;
        if (c.length != nullptr)
            pairs.push_back({"grainLength", c.length});
        // The result counts recognised lines, not accepted values: 441 at version 0x70 still
        // returns 1 although the length is unchanged. With no line the result is 0, yet a stored
        // 882 frames becomes 20 ms at version 0x50.
        EXPECT_EQ(readPlaybackModeModule(r, pairs, c.version, 44100.0f), c.length ? 1 : 0);
        EXPECT_FLOAT_EQ(r.grainLength, c.expected);
    }
}

TEST_F(PatchModules, GrainTypeAndSpeedSync)
{
    PlaybackRecord r;
    r.playbackMode = 2;
    // Neither type text names a mode, so both go uncounted and mode 2 stays. The speed text shows
    // that a leading space and trailing characters are tolerated, while retrigger accepts yes in
    // lower case and takes YES as no.
    const Pairs pairs = {{"type", "sampler"}, {"type", "Tone_machine"}, {"speed", " 1.5x"},
        {"retrigger", "YES"}, {"noteValue_speed", "0.25"}, {"unknown", "1"}};
    // The three counted lines are speed, retrigger and noteValue_speed.
    EXPECT_EQ(readPlaybackModeModule(r, pairs, 0x70, 44100.0f), 3);
    EXPECT_EQ(r.playbackMode, 2);
    EXPECT_FLOAT_EQ(r.speed, 1.5f);
    EXPECT_EQ(r.retrigger, 0);
    EXPECT_EQ(r.noteValue_speed.synced, 1);
    EXPECT_FLOAT_EQ(r.noteValue_speed.noteLength, 0.25f);
    EXPECT_EQ(
        readPlaybackModeModule(r, Pairs{{"type", "time_machine2"}, {"noteValue_speed", "0"}}, 0x70, 44100.0f),
        2);
    EXPECT_EQ(r.playbackMode, 5);
    // A note value of 0 is a recognised line that switches the sync off, so it still counts
    // towards the result of 2.
    EXPECT_EQ(r.noteValue_speed.synced, 0);
}

// The mode picks one of three outcomes: a bare element with only its version, nothing at all, or a
// full element with that mode's values. The return value is 1 for the full element and 0 for the
// other two.
TEST_F(PatchModules, GrainWriterWritesTheValuesOfItsMode)
{
    PlaybackRecord r;
    // An untouched record gives the short form. The last argument is the indentation level, two
    // spaces for each.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writePlaybackModeModule(r, w, 1), 0); }),
        "  <Grain version=\"0.70\"/>\n");
    r.playbackMode = 6;
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writePlaybackModeModule(r, w, 1), 0); }), "");
    r.playbackMode = 5;
    r.speed = 0.5f;
    r.transientSize = 1024;
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writePlaybackModeModule(r, w, 0), 1); }),
        "<Grain version=\"0.70\">\n"
        "  <V name=\"type\" value=\"time_machine2\"/>\n"
        "  <V name=\"speed\" value=\"0.5\"/>\n"
        "  <V name=\"retrigger\" value=\"yes\"/>\n"
        "  <V name=\"transientCopy\" value=\"no\"/>\n"
        "  <V name=\"transientSize\" value=\"1024\"/>\n"
        "  <V name=\"analysisGrainSize\" value=\"0\"/>\n"
        "</Grain>\n");
    // The record keeps speed 0.5 and transientSize 1024 from the step before. The speed is written
    // again, but the transient values do not belong to this mode and are left out.
    r.playbackMode = 3;
    r.noteValue_speed = {.synced = 1, .noteLength = 0.125f};
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writePlaybackModeModule(r, w, 0); }),
        "<Grain version=\"0.70\">\n"
        "  <V name=\"type\" value=\"streaming\"/>\n"
        "  <V name=\"speed\" value=\"0.5\"/>\n"
        "  <V name=\"retrigger\" value=\"yes\"/>\n"
        "  <V name=\"noteValue_speed\" value=\"0.125\"/>\n"
        "</Grain>\n");
}

// Version 0x50 knows a single key, which sets both ends of the range, while 0x60 reads key_min and
// key_max. The result counts the lines that were taken.
TEST_F(PatchModules, StartCriteriaOfOldAndNewVersions)
{
    GroupStartCriterion c;
    c.key_min = 40;
    EXPECT_EQ(readStartCriterion(c, Pairs{{"key", "60"}, {"mode", "on_key"}}, 0x50), 2);
    EXPECT_EQ(c.key_min, 60);
    EXPECT_EQ(c.key_max, 60);
    EXPECT_EQ(c.mode, GroupStartCriterion::kOnKey);

    GroupStartCriterion d;
    d.key_min = 30;
    // Neither name is known at 0x50, so the count is 0. The reader still brings key_max to
    // key_min, which leaves the one-key range 30..30 and not 40..90.
    EXPECT_EQ(readStartCriterion(d, Pairs{{"key_min", "40"}, {"key_max", "90"}}, 0x50), 0);
    EXPECT_EQ(d.key_min, 30);
    EXPECT_EQ(d.key_max, 30);

    GroupStartCriterion e;
    e.nextCriteria = GroupStartCriterion::kOr;
    // Four of the five lines count. The text xor names no link, so it is skipped and the kOr set
    // beforehand survives.
    EXPECT_EQ(readStartCriterion(e,
                  Pairs{{"key_min", "40"}, {"key_max", "90"}, {"nextCriteria", "xor"}, {"mode", "none"},
                      {"sequencerOnly", "yes"}},
                  0x60),
        4);
    EXPECT_EQ(e.key_min, 40);
    EXPECT_EQ(e.key_max, 90);
    EXPECT_EQ(e.nextCriteria, GroupStartCriterion::kOr);
    EXPECT_EQ(e.mode, GroupStartCriterion::kNone);
    EXPECT_EQ(e.sequencerOnly, 1);

    // Through the group's reader: an index outside 0..3 fills criterion 0.
    Group g;
    EXPECT_EQ(readGroupModule(g, 8, 7, Pairs{{"controller", "11"}}, 0x70), 1);
    EXPECT_EQ(g.startCriteria[0].controller, 11);
    // The second argument selects the record inside the group: 8 led to a start criterion above, 9
    // leads to the insert compressor.
    EXPECT_EQ(readGroupModule(g, 9, 0, Pairs{{"ratio", "2"}}, 0x70), 1);
    EXPECT_EQ(g.inserts.compressor.ratio, 2.0f);
}

// A sync that the element does not mention is cleared, not kept, so reading into a used record
// leaves no old note value behind.
TEST_F(PatchModules, OffsetsResetTheirSyncs)
{
    PlayPosOffsetRecord p;
    p.noteValue_offset = {.synced = 1, .noteLength = 0.5f};
    EXPECT_EQ(readPlayPosOffset(p, Pairs{{"offset", "0.25"}, {"snapToZero", "yes"}}, 0), 2);
    EXPECT_EQ(p.noteValue_offset.synced, 0);
    // The note length goes back to 1 together with the cleared sync; the 0.5 set above does not
    // survive.
    EXPECT_FLOAT_EQ(p.noteValue_offset.noteLength, 1.0f);
    LoopOffsetRecord l;
    EXPECT_EQ(
        readLoopOffset(l, Pairs{{"noteValue_offsetLoopLength", "2"}, {"offsetLoopStart", "0.5"}}, 0), 2);
    EXPECT_EQ(l.noteValue_offsetLoopLength.synced, 1);
    EXPECT_EQ(l.noteValue_offsetLoopStart.synced, 0);
    EXPECT_FLOAT_EQ(l.offsetLoopStart, 0.5f);
}

// Reading an element is what switches a send effect on, even if the element holds nothing but a
// bypass line. Values without a line, such as roomsize here, keep what they had.
TEST_F(PatchModules, SendEffectsSwitchOnWhenRead)
{
    ReverbParameters reverb;
    reverb.roomsize = 0.3f;
    EXPECT_EQ(readReverbEffect(reverb, Pairs{{"bypass", "yes"}}, 0x50), 1);
    EXPECT_TRUE(reverb.on);
    EXPECT_TRUE(reverb.bypass);
    EXPECT_FLOAT_EQ(reverb.roomsize, 0.3f);
    // The comparison is exact: other case, a digit or a trailing space all read as no, yet each
    // line still counts as recognised.
    for (const char* notYes : {"YES", "1", "Yes "}) {
        EXPECT_EQ(readReverbEffect(reverb, Pairs{{"bypass", notYes}}, 0x50), 1);
        EXPECT_FALSE(reverb.bypass) << notYes;
    }

    DelayParameters delay;
    delay.sync.synced = 1;
    // Names are case sensitive, so Time is ignored: the count is 1 and the delay ends at 250, not
    // 1.
    EXPECT_EQ(readDelayEffect(delay, Pairs{{"time", "250"}, {"Time", "1"}}, 0), 1);
    EXPECT_EQ(delay.sync.synced, 0); // unsynced without noteValue_time
    EXPECT_EQ(delay.sync.wholeCounts, 1);
    EXPECT_FLOAT_EQ(delay.time, 250.0f);

    // A delay that is not switched on is written as a bare element, and the writer returns 0.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeDelayEffect(DelayParameters(), w, 1), 0); }),
        "  <FXDelay version=\"0.50\"/>\n");
    ChorusParameters chorus;
    chorus.on = true;
    readChorusEffect(chorus, Pairs{{"noteValue_speed", "0"}}, 0);
    EXPECT_EQ(chorus.sync.synced, 0);
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeChorusEffect(chorus, w, 0); }).find("noteValue"),
        std::string::npos);
    readChorusEffect(chorus, Pairs{{"noteValue_speed", "0.125"}}, 0);
    // The float nearest to 0.85 is written with all its decimal digits, so reading the text back
    // gives exactly the same float. The note value line appears now that the sync is on, after the
    // plain values.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeChorusEffect(chorus, w, 0); }),
        "<FXChorus version=\"0.50\">\n"
        "  <V name=\"bypass\" value=\"no\"/>\n"
        "  <V name=\"returnLevel\" value=\"1\"/>\n"
        "  <V name=\"depth\" value=\"0.75\"/>\n"
        "  <V name=\"speed\" value=\"0.85000002384185791015625\"/>\n"
        "  <V name=\"phase\" value=\"0.85000002384185791015625\"/>\n"
        "  <V name=\"noteValue_speed\" value=\"0.125\"/>\n"
        "</FXChorus>\n");
}

TEST_F(PatchModules, InsertEffectWritersShortFormsAndInverterGate)
{
    CompressorParameters c;
    // A changed value alone does not bring out the full element. The execution order is still
    // untouched here, unlike that of the inverter below, which is written in full.
    c.threshold = 0.5f;
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeCompressorEffect(c, w, 1), 0); }),
        "  <FXCompressor version=\"0.60\"/>\n");
    InverterParameters inv;
    inv.executionOrder = 2;
    EXPECT_EQ(
        textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeInverterEffect(inv, w, 0, false, 0x70), 1); }), "");
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeInverterEffect(inv, w, 0), 1); }),
        "<FXInverter version=\"0.60\">\n"
        "  <V name=\"bypass\" value=\"no\"/>\n"
        "  <V name=\"executionOrder\" value=\"2\"/>\n"
        "  <V name=\"outLevel\" value=\"1\"/>\n"
        "  <V name=\"phase\" value=\"no\"/>\n"
        "  <V name=\"panorama\" value=\"no\"/>\n"
        "</FXInverter>\n");
    StereoParameters st;
    st.executionOrder = 1;
    st.spread = 0.25f;
    // The stereo element carries version 0.70 where the compressor and the inverter carry 0.60,
    // because its reader treats spread differently from 0x70 on.
    EXPECT_NE(
        textOf([&](PatchTextWriter& w) { writeStereoEffect(st, w, 0); }).find("<FXStereo version=\"0.70\">"),
        std::string::npos);
}

TEST_F(PatchModules, InsertEffectReadersFollowTheirVersionAndNames)
{
    // Spread is stored as -1..1 style values from 0x70 on, while at 0x60 it is rescaled as 2 * v -
    // 1, so 0.75 becomes 0.5. The third case has no spread line: the 0.25 already in the record is
    // rescaled as well, to -0.5.
    struct Case {
        std::uint16_t version;
        Pairs pairs;
        float before;
        float spread;
    };
    const Case cases[] = {
        {0x60, {{"spread", "0.75"}}, 0.0f, 0.5f},
        {0x70, {{"spread", "0.75"}}, 0.0f, 0.75f},
        {0x60, {{"outLevel", "0.5"}}, 0.25f, -0.5f},
    };
    for (const Case& k : cases) {
        StereoParameters s;
        s.spread = k.before;
        s.bypass = true;
        readStereoEffect(s, k.pairs, k.version);
        EXPECT_FLOAT_EQ(s.spread, k.spread) << k.version;
        EXPECT_EQ(s.version, k.version);
        // None of the cases has a bypass line, so the reader itself cleared the flag set above.
        EXPECT_FALSE(s.bypass);
    }

    CompressorParameters c;
    c.model = 1;
    EXPECT_EQ(readCompressorEffect(c,
                  Pairs{{"model", "Classic"}, {"makeup", "3"}, {"ratio", "4"}, {"ratio", "5"},
                      {"executionOrder", "3"}, {"bypass", "yes"}, {"unknown", "1"}},
                  0x60),
        5);
    // The text Classic is not accepted for the model, so the 1 set beforehand stays. For the
    // repeated ratio the last line wins.
    EXPECT_EQ(c.model, 1);
    EXPECT_EQ(c.ratio, 5.0f);
    EXPECT_EQ(c.executionOrder, 3);
    EXPECT_TRUE(c.bypass);

    DistortionParameters d;
    EXPECT_EQ(readDistortionEffect(d, Pairs{{"type", "transistor"}, {"drive", "0.5"}}, 0x60), 2);
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.drive, 0.5f);
}

// The type decides which values are written, and the last argument decides whether the
// executionOrder line comes with them.
TEST_F(PatchModules, FilterWriterWritesTheValuesOfItsSetting)
{
    FilterParameters f;
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeFilterModule(f, w, 0, true), 0); }),
        "<Filter version=\"0.70\"/>\n");
    f.type = 19;
    // For type 19 not even the bare element is written, unlike for the untouched filter above.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeFilterModule(f, w, 0, true), 0); }), "");
    f.type = 17;
    f.executionOrder = 2;
    // With the flag false the order of 2 stays out of the text. The two-band type writes bands 1
    // and 2 and nothing of the other filter values.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_EQ(writeFilterModule(f, w, 0, false), 1); }),
        "<Filter version=\"0.70\">\n"
        "  <V name=\"type\" value=\"eq2band\"/>\n"
        "  <V name=\"freq_1\" value=\"250\"/>\n"
        "  <V name=\"bandWidth_1\" value=\"0.5\"/>\n"
        "  <V name=\"gain_1\" value=\"1\"/>\n"
        "  <V name=\"freq_2\" value=\"1450\"/>\n"
        "  <V name=\"bandWidth_2\" value=\"0.5\"/>\n"
        "  <V name=\"gain_2\" value=\"1\"/>\n"
        "</Filter>\n");
    f.type = 15;
    f.typeA = 2.0f;
    const std::string text = textOf([&](PatchTextWriter& w) { writeFilterModule(f, w, 0, true); });
    EXPECT_NE(text.find("<V name=\"executionOrder\" value=\"2\"/>"), std::string::npos);
    EXPECT_NE(text.find("<V name=\"typeA\" value=\"2\"/>"), std::string::npos);
    EXPECT_NE(text.find("<V name=\"bypC\" value=\"0\"/>"), std::string::npos);
    EXPECT_EQ(text.find("freq_1"), std::string::npos);
}

// Order and bypass belong either to the filter itself or to the effect around it. The flag of
// readFilterModule, and readFilterEffect with its own head, keep the two apart.
TEST_F(PatchModules, FilterReadersSetOrderTypeAndEffectHead)
{
    FilterParameters f;
    f.executionOrder = 5;
    f.bypass = true;
    EXPECT_EQ(
        readFilterModule(f, Pairs{{"cutoff", "0.25"}, {"type", "hp4pole"}, {"type", "lp9pole"}}, 0x70, true),
        2);
    // The unknown lp9pole is neither counted nor stored, so hp4pole from the line before it
    // stands.
    EXPECT_EQ(f.type, 7);
    EXPECT_EQ(f.cutoff, 0.25f);
    // No order or bypass line was given: the reader put the order from 5 to 1 and cleared the
    // bypass.
    EXPECT_EQ(f.executionOrder, 1);
    EXPECT_FALSE(f.bypass);
    // Without order and bypass those names are not this reader's.
    EXPECT_EQ(readFilterModule(f, Pairs{{"executionOrder", "4"}, {"bypass", "yes"}}, 0x70, false), 0);
    EXPECT_EQ(f.executionOrder, 1);

    FilterEffectParameters fx;
    fx.filter.bypass = true;
    // One flat list feeds two records: order, bypass and outLevel go to the effect, type and
    // gain_1 to the filter inside it. The two versions follow the same split, 0x60 for the effect
    // and 0x70 for the filter.
    EXPECT_EQ(readFilterEffect(fx,
                  Pairs{{"executionOrder", "4"}, {"bypass", "yes"}, {"outLevel", "0.5"}, {"type", "eq1band"},
                      {"gain_1", "2"}},
                  0x60, 0x70),
        5);
    EXPECT_EQ(fx.executionOrder, 4);
    EXPECT_TRUE(fx.bypass);
    EXPECT_EQ(fx.outLevel, 0.5f);
    EXPECT_EQ(fx.version, 0x60);
    // The 4 and the yes of the effect must not leak into the inner filter, whose order becomes 1
    // and whose bypass is cleared.
    EXPECT_EQ(fx.filter.executionOrder, 1);
    EXPECT_FALSE(fx.filter.bypass);
    EXPECT_EQ(fx.filter.version, 0x70);
    EXPECT_EQ(fx.filter.type, 16);
    EXPECT_EQ(fx.filter.gain_1, 2.0f);
}

// Writers and readers hold to the same rule: a value that the current type does not use is neither
// written nor taken.
TEST_F(PatchModules, LfoAndFollowerWriteTheValuesOfTheirType)
{
    InternalModulatorSlot s;
    s.waveform = 0;
    s.delay = 2.0f;
    s.levelSine = 0.5f;
    // The sine type leaves out levelSine although it was set, while waveform 5 below writes its
    // levels.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeLfoElement(s, w, 1); }),
        "  <LFO type=\"sine\" version=\"0.50\">\n"
        "    <V name=\"delay\" value=\"2\"/>\n"
        "  </LFO>\n");
    s.waveform = 5;
    s.delaySync = {.synced = 1, .noteLength = 0.5f};
    const std::string multi = textOf([&](PatchTextWriter& w) { writeLfoElement(s, w, 0); });
    EXPECT_NE(multi.find("<V name=\"noteValue_delay\" value=\"0.5\"/>"), std::string::npos);
    EXPECT_NE(multi.find("<V name=\"levelRandom\" value=\"0\"/>"), std::string::npos);

    // A sine reader ignores the levels; a note value of 0 is not synced but kept.
    InternalModulatorSlot r;
    const float levelSine = r.levelSine;
    readLfoElement(
        r, Pairs{{"levelSine", "0.75"}, {"noteValue_delay", "0"}, {"NoteValue_delay", "2"}}, "sine");
    EXPECT_EQ(r.levelSine, levelSine);
    EXPECT_EQ(r.delaySync.synced, 0);
    // The length is 0 and not 2 because NoteValue_delay, with its capital N, is a different name
    // and is ignored.
    EXPECT_EQ(r.delaySync.noteLength, 0.0f);

    s.followerType = 1;
    s.adaptionSpeed = 0.25f;
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeEnvFollowElement(s, w, 0); }).find("adaptionSpeed"),
        std::string::npos);
    InternalModulatorSlot f;
    const float adaptionSpeed = f.adaptionSpeed;
    // For typeB the adaptionSpeed line is passed over and gain is still read, matching the writer,
    // which leaves adaptionSpeed out for follower type 1.
    readEnvFollowElement(f, Pairs{{"adaptionSpeed", "0.5"}, {"gain", "2"}}, "typeB");
    EXPECT_EQ(f.followerType, 1);
    EXPECT_EQ(f.adaptionSpeed, adaptionSpeed);
    EXPECT_EQ(f.gain, 2.0f);
}

// The stage tables hold 32 entries, so the stage indexes are held to -1..31 and stage lines past
// 31 are dropped. Without these limits a text could make later code index outside the tables.
TEST_F(PatchModules, EnvelopeStagesAndIndexesStayInsideTheirTables)
{
    EnvelopeSettings e;
    e.type = 1;
    e.releaseEnd = 3;
    e.time[3] = 10.0f;
    const std::string text = textOf([&](PatchTextWriter& w) { writeEnvelopeElement(e, w, 0); });
    EXPECT_NE(text.find("<V name=\"slope3\""), std::string::npos);
    EXPECT_EQ(text.find("time4"), std::string::npos);
    // Two lines open and close the element, three more stand outside the stages, and stages 0 to 3
    // give 4 * 3 = 12 lines of time, level and slope. releaseEnd is thus the last stage written,
    // not a count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 3 + 12);

    struct Case {
        const char* name;
        const char* value;
        std::int32_t releaseEnd, loopStart, loopEnd;
    };
    // Values above 31 become 31 and values below -1 become -1. The two indexes that have no line
    // stay at -1.
    const Case cases[] = {
        {"releaseEnd", "40", 31, -1, -1},
        {"loopStart", "-7", -1, -1, -1},
        {"loopEnd", "31", -1, -1, 31},
        {"releaseEnd", "2147483647", 31, -1, -1},
    };
    for (const Case& k : cases) {
        EnvelopeSettings r;
        readEnvelopeElement(r, Pairs{{k.name, k.value}}, "qz5");
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.releaseEnd, k.releaseEnd) << k.name << "=" << k.value;
        EXPECT_EQ(r.loopStart, k.loopStart) << k.name << "=" << k.value;
        EXPECT_EQ(r.loopEnd, k.loopEnd) << k.name << "=" << k.value;
    }
    // Stage lines are read for all 32 stages; others are ignored.
    EnvelopeSettings r;
    readEnvelopeElement(r,
        Pairs{{"time10", "5"}, {"level31", "0.5"}, {"slope32", "1"}, {"time010", "9"},
            {"notevalue_grid", "0.25"}},
        "qz5");
    // The text time010 is not another spelling of time10: had it been taken, this would be 9.
    EXPECT_EQ(r.time[10], 5.0f);
    EXPECT_EQ(r.level[31], 0.5f);
    EXPECT_EQ(r.gridSync.synced, 1);
    EXPECT_EQ(r.gridSync.wholeCounts, 0);
    // An unnamed kind keeps the kind and reads its values.
    readEnvelopeElement(r, Pairs{{"loopEnd", "2"}, {"attack", "3"}}, "adsr");
    // Because the kind stays 1, loopEnd is taken, while attack does not belong to this kind and
    // remains 0.
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.loopEnd, 2);
    EXPECT_EQ(r.attack, 0.0f);

    EnvelopeSettings a;
    a.attackSync = {.synced = 1, .noteLength = 0.5f};
    a.releaseSync = {.synced = 1, .noteLength = 2.0f};
    const std::string ahdsr = textOf([&](PatchTextWriter& w) { writeEnvelopeElement(a, w, 0); });
    // The note value lines come after the plain values, attack before release.
    EXPECT_LT(ahdsr.find("\"sustain\""), ahdsr.find("notevalue_attack"));
    EXPECT_LT(ahdsr.find("notevalue_attack"), ahdsr.find("notevalue_release"));
}

// For the known type the step count is clamped to 1..32. For an unknown type the values are left
// alone and the version alone is stored.
TEST_F(PatchModules, StepModulatorKeepsVersionAndHoldsItsStepCount)
{
    struct Case {
        const char* numSteps;
        std::int32_t expected;
    };
    for (const Case& k : {Case{"0", 1}, Case{"16", 16}, Case{"33", 32}, Case{"-5", 1}}) {
        InternalModulatorSlot s;
        // Steps are numbered from 0, so step_31 is the last one and step_32 is ignored.
        readArpeggElement(
            s, Pairs{{"numSteps", k.numSteps}, {"step_31", "0.5"}, {"step_32", "1"}}, "_32step", 0x50);
        EXPECT_EQ(s.numSteps, k.expected) << k.numSteps;
        EXPECT_EQ(s.steps[31], 0.5f);
        EXPECT_EQ(s.version, 0x50);
    }
    InternalModulatorSlot s;
    s.stepType = 2;
    s.numSteps = 8;
    // The type _16step is not known here: stepType stays 2 and the 4 is not taken, but the version
    // still moves to 0x70. The writer then has no name for stepType 2 and gives an empty type and
    // no values.
    readArpeggElement(s, Pairs{{"numSteps", "4"}}, "_16step", 0x70);
    EXPECT_EQ(s.stepType, 2);
    EXPECT_EQ(s.numSteps, 8);
    EXPECT_EQ(s.version, 0x70);
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeArpeggElement(s, w, 0); }),
        "<Arpegg type=\"\" version=\"0.70\">\n</Arpegg>\n");

    InternalModulatorSlot g;
    // This name is spelled with a small v. The noteValue_coef line is ignored, so the length ends
    // at 0.5 and not 1.
    readGlideElement(g, Pairs{{"coef", "3"}, {"notevalue_coef", "0.5"}, {"noteValue_coef", "1"}}, "time");
    EXPECT_EQ(g.glideType, 1);
    EXPECT_EQ(g.coef, 3.0f);
    EXPECT_EQ(g.coefSync.noteLength, 0.5f);
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeGlideElement(g, w, 0); }),
        "<Glide type=\"time\" version=\"0.50\">\n"
        "  <V name=\"coef\" value=\"3\"/>\n"
        "  <V name=\"notevalue_coef\" value=\"0.5\"/>\n"
        "</Glide>\n");
}

// Entry numbers in the text count the entries written, not their places in the table, and reading
// accepts just the numbers that fit the table.
TEST_F(PatchModules, RoutingIsRenumberedOnWritingAndBoundedOnReading)
{
    ModulationRouting r;
    r.count = 3;
    r.entries[0] = {kTargetPan, -1, 0.5f};
    r.entries[1] = {38, -1, 1.0f};
    r.entries[2] = {44, 3, -1.0f}; // ahdsr_decay addresses a modulator
    // Target 38 is left out, so the entry at index 2 gets the suffix _1. The first entry has no
    // suffix, and targetModIdx appears for the one that addresses a modulator. The bypass line
    // comes from the second argument.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeModulationTargets(r, true, w, 0); }),
        "<V name=\"target\" value=\"pan\"/>\n"
        "<V name=\"intensity\" value=\"0.5\"/>\n"
        "<V name=\"target_1\" value=\"ahdsr_decay\"/>\n"
        "<V name=\"intensity_1\" value=\"-1\"/>\n"
        "<V name=\"targetModIdx_1\" value=\"3\"/>\n"
        "<V name=\"bypass\" value=\"yes\"/>\n");

    struct Case {
        Pairs pairs;
        std::int32_t count;
        std::int16_t target0, target1;
    };
    // The target name matches in other case too, but Intensity does not, so the intensity stays 1.
    // Numbers such as 16, 99 or -1 are dropped, and an unknown target text does not raise the
    // count above 1.
    const Case cases[] = {
        {{{"target", "intensity_nc"}, {"TARGET_1", "pitch"}}, 2, 11, kTargetPitch},
        {{{"target_16", "pan"}, {"target_-1", "pan"}, {"intensity_99", "2"}, {"targetModIdx_-3", "1"}}, 1,
            kTargetNone, kTargetNone},
        {{{"target_1", "nothing"}, {"Intensity", "2"}}, 1, kTargetNone, kTargetNone},
    };
    for (const Case& k : cases) {
        ModulationRouting read;
        read.clear();
        std::uint8_t bypass = 1;
        readModulationTargets(read, bypass, k.pairs);
        // The flag was 1 before the call, and the missing bypass line resets it to 0.
        EXPECT_EQ(bypass, 0);
        EXPECT_EQ(read.count, k.count);
        EXPECT_EQ(read.entries[0].target, k.target0);
        EXPECT_EQ(read.entries[1].target, k.target1);
        EXPECT_EQ(read.entries[0].intensity, 1.0f);
    }
}

// Set points are marked in a bit mask and the entries between them are interpolated. The writer
// goes by the mask, so filled-in entries are not written.
TEST_F(PatchModules, ModulationTableFillsBetweenPointsAndKeepsNegativesOnlyForBipolarSources)
{
    ExternalModulationSlot s;
    s.source = kSourceVelocity;
    readModulationTable(s, Pairs{{"t0", "0"}, {"t127", "1"}});
    EXPECT_FLOAT_EQ(s.mappingTable[64], 64.0f / 127.0f);
    EXPECT_EQ(s.setEntryMask[0], 1u);
    // Each mask word covers 32 entries: entry 127 is word 127 / 32 = 3, bit 127 % 32 = 31.
    EXPECT_EQ(s.setEntryMask[3], 0x80000000u);
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { writeModulationTable(s, w, 0); }),
        "<ModTable version=\"0.0\">\n"
        "  <V name=\"t0\" value=\"0\"/>\n"
        "  <V name=\"t127\" value=\"1\"/>\n"
        "</ModTable>\n");

    ExternalModulationSlot p;
    p.source = kSourceKeyPos;
    // Indexes are clamped, so t200 sets entry 127 and t-5 sets entry 0. The text t5x reads as 5,
    // and x1 is no point at all.
    readModulationTable(p, Pairs{{"t200", "-1"}, {"t-5", "-0.5"}, {"t5x", "0.25"}, {"x1", "9"}});
    EXPECT_EQ(p.mappingTable[127], -1.0f);
    EXPECT_EQ(p.mappingTable[0], -0.5f);
    EXPECT_EQ(p.mappingTable[5], 0.25f);
    // From -0.5 at entry 0 to 0.25 at entry 5 the rise is 0.75 over five steps, so entry 1 is
    // -0.35.
    EXPECT_EQ(p.mappingTable[1], -0.5f + 0.75f / 5.0f);
    p.source = kSourceVelocity;
    readModulationTable(p, Pairs{{"t3", "-2"}});
    // Entry 127 was set to -1 by the earlier call and has no line in this one. It is raised to 0
    // because reading with a source that is not bipolar covers the whole table.
    EXPECT_EQ(p.mappingTable[127], 0.0f);

    // A table without points still writes an element that loads.
    ExternalModulationSlot none;
    const std::string text = textOf([&](PatchTextWriter& w) { writeModulationTable(none, w, 0); });
    EXPECT_NE(text.find("\"t0\""), std::string::npos);
    EXPECT_NE(text.find("\"t127\""), std::string::npos);
}

TEST_F(PatchModules, ExternalAndInternalSlotsRoundTripTheirValues)
{
    ExternalModulationSlot e;
    readExternalModulation(
        e, Pairs{{"source", "midiCC"}, {"ccNumber", "300"}, {"delay", "5"}, {"target", "volume"}}, 0x80);
    EXPECT_EQ(e.state, 1);
    EXPECT_EQ(e.source, kSourceMidiCC);
    // The controller number is kept to 8 bits, not clamped: 300 - 256 = 44.
    EXPECT_EQ(e.ccNumber, 44);
    readExternalModulation(e, Pairs{{"source", ""}}, 0x50);
    // An empty source text keeps the earlier source, while the version is replaced all the same.
    EXPECT_EQ(e.source, kSourceMidiCC);
    EXPECT_EQ(e.version, 0x50);
    ExternalModulationSlot off;
    // A slot that was never switched on writes nothing and returns false.
    EXPECT_EQ(textOf([&](PatchTextWriter& w) { EXPECT_FALSE(writeExternalModulation(off, w, 0, 0)); }), "");

    InternalModulatorSlot x;
    x.kind = kModXSync;
    x.modIdx = 4;
    const std::string xs
        = textOf([&](PatchTextWriter& w) { EXPECT_TRUE(writeInternalModulator(x, w, 2, 0)); });
    // The kind decides the common lines: XSync gets no retrigger line, while the follower below
    // gets retrigger but no frequency.
    EXPECT_EQ(xs.find("retrigger"), std::string::npos);
    EXPECT_NE(xs.find("<XSync type=\"none\" version=\"0.0\">"), std::string::npos);
    InternalModulatorSlot f;
    f.kind = kModEnvFollow;
    const std::string fs = textOf([&](PatchTextWriter& w) { writeInternalModulator(f, w, 0, 0); });
    EXPECT_NE(fs.find("retrigger"), std::string::npos);
    EXPECT_EQ(fs.find("frequency"), std::string::npos);

    InternalModulatorSlot r;
    // The slot's own values and those of its inner element arrive in one list: target, frequency
    // and retrigger go to the slot, and delay goes through the LFO reading.
    readInternalModulator(r,
        Pairs{{"target", "filterCutoff"}, {"frequency", "3"}, {"noteValue_frequency", "0.5"},
            {"retrigger", "yes"}, {"delay", "7"}},
        "LFO", "triangle", 0x50, 0x50);
    EXPECT_EQ(r.kind, kModLfo);
    EXPECT_EQ(r.waveform, 2);
    EXPECT_EQ(r.frequency, 3.0f);
    EXPECT_EQ(r.frequencySync.synced, 1);
    EXPECT_EQ(r.retrigger, 1);
    EXPECT_EQ(r.delay, 7.0f);
    EXPECT_EQ(r.routing.entries[0].target, kTargetFilterCutoff);
    // Reading another element name into the same slot changes its kind, so a slot can be reused
    // without being cleared first.
    readInternalModulator(r, Pairs{{"modIdx", "9"}}, "XSync", "none", 0x50, 0);
    EXPECT_EQ(r.kind, kModXSync);
    EXPECT_EQ(r.modIdx, 9);
}

} // namespace
} // namespace zorvik
