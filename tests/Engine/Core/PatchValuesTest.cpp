// The value readers of loop, voice-group, send-level, zone, group and
// instrument elements, and the number conversions under them.
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Samples/SampleData.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zorvik;

namespace {
using Pairs = std::vector<ValuePairNode>;

// Returns the bit pattern of a float, so that comparisons tell -0 from 0, which `==` calls equal.
// The copy through `memcpy` is the defined way to do this; reading through a cast pointer would
// break the aliasing rules.
std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
} // namespace

// Leading white space and one sign are accepted, and reading stops at the first character that is
// not a digit: "  -12abc" gives -12, "0x10" stops at the x and gives 0, and "--1" has no digit
// after its first sign and gives 0. Where atoi has no defined result, the value is held at the
// int32 limit: 2147483648 reads as 2147483647.
TEST(PatchNumbers, IntegersLikeAtoiButSaturating)
{
    struct Case {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"42", 42},
        {"  -12abc", -12},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"--1", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"\t\n 5", 5},
        {"0x10", 0},
    };
    // The streamed text names the failing row, since the expectation itself shows just the two
    // numbers.
    for (const auto& c : cases)
        EXPECT_EQ(patchInt(c.text), c.value) << c.text;
}

TEST(PatchNumbers, FloatsLikeAtofButFiniteAndLocaleFree)
{
    // A decimal comma locale must not change how "0.5" reads.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because the buffer behind the returned pointer may be overwritten by
    // the next `setlocale` call.
    std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // The overflow rows cover two separate limits. "1e999" is too large even for a double, while
    // "1e39" fits a double and exceeds the float maximum of about 3.4e38, so narrowing has to be
    // limited as well. "0x1p3" is hexadecimal: 1 times 2 to the 3rd, 8. In " -1.25e2x" the space
    // is skipped and the x ends the number, leaving -125.
    struct Case {
        const char* text;
        float value;
    } cases[] = {
        {"0.5", 0.5f},
        {" -1.25e2x", -125.0f},
        {"3", 3.0f},
        {"", 0.0f},
        {"abc", 0.0f},
        {".5", 0.5f},
        {"+2.5", 2.5f},
        {"nan", 0.0f},
        {"1e999", std::numeric_limits<float>::max()},
        {"-1e999", -std::numeric_limits<float>::max()},
        {"1e-999", 0.0f},
        {"1e39", std::numeric_limits<float>::max()},
        {"0x1p3", 8.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patchFloat(c.text), c.value) << c.text;
    EXPECT_EQ(patchFloat("inf"), std::numeric_limits<float>::max());
    // The locale belongs to the whole process, so it has to go back for later tests. The checks
    // above are EXPECT, which carry on after a failure, so this line is still reached; an ASSERT
    // would return before it.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// Plain decimals take a shorter way than the general parser; every one of
// them, with its digits anywhere around the point, must read bit for bit as
// the general parser reads it (also -0, 15 digits, tails after the number,
// and the 16-digit and exponent forms just past the short way).
TEST(PatchNumbers, PlainDecimalsReadAsTheGeneralParserReads)
{
    // The reference reading. The sign is taken off by hand because `from_chars` does not accept a
    // leading '+', and negating at the end turns "-0" into -0.0. When nothing can be parsed,
    // `from_chars` leaves `d` at 0.0. The text goes to a double first and is narrowed afterwards,
    // so the reader under test must round in a way that gives the same bits.
    const auto general = [](const std::string& text) {
        std::size_t at = 0;
        bool negative = false;
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            negative = text[at++] == '-';
        double d = 0.0;
        std::from_chars(text.data() + at, text.data() + text.size(), d);
        return static_cast<float>(negative ? -d : d);
    };
    // Hand-picked edges: 15 digits beside 16, a value at the bottom of the normal float range, and
    // 16777217, which is 2^24 + 1 and the first whole number a float cannot hold. "1.5.3" must
    // stop at its second point and read 1.5.
    std::vector<std::string> texts = {"0", "-0", "-0.0", "1.", "-.5", "0.1", "0.3", "1.17549435e-38",
        "999999999999999", "9999999999999999", "0.000000000000001", "0.0000000000000001", "123456789012.345",
        "16777217", "0.1e1", "2.5E-3", "1.5.3", "7.25abc"};
    // The fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::mt19937 random(50);
    for (int i = 0; i < 20000; ++i) {
        // One to 16 digits, so the random texts also reach one digit past the 15 of the short way.
        const int count = 1 + static_cast<int>(random() % 16);
        // The point may fall before, between or after the digits, or be absent. With 3 digits, 0
        // gives ".ddd", 1 gives "d.dd", 3 gives "ddd." and 4 gives "ddd".
        const int point = static_cast<int>(random() % (count + 2)); // count + 1: no point
        std::string t = random() % 2 ? "-" : "";
        for (int k = 0; k < count; ++k) {
            if (k == point)
                t += '.';
            t += static_cast<char>('0' + random() % 10);
        }
        // The digit loop ends at `count - 1`, so a point after the last digit has to be added
        // here.
        if (point == count)
            t += '.';
        if (random() % 8 == 0)
            t += ";"; // a tail after the number (not "x": "0x" starts a hexadecimal number)
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        // Both overloads are held to the same reference, the C string here and the `std::string`
        // below. ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(bits(patchFloat(t.c_str())), bits(general(t))) << t;
        ASSERT_EQ(bits(patchFloat(t)), bits(general(t))) << t;
    }
}

// A std::string is read in place when it is a plain number; whatever the
// text, it must read as its C string does (an embedded NUL ends the C
// string, so "5\0" + "7" reads 5).
TEST(PatchNumbers, StringsReadAsTheirCStrings)
{
    // The texts with an embedded NUL are built from character lists, because a plain literal
    // converted to a string would end at the NUL and lose the tail being tested.
    const std::string texts[] = {"0", "-0", "7", "-1", "127", "255", "-300", "999999999", "-999999999",
        "1234567890", "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999", "+5", " 5",
        "5 ", "5x", "-", "", "--1", "-+1", "0.5", "-0.5", ".5", "-.5", "5.", ".", "-.", "-0.0", "0.1",
        "1.5e3", "1E2", "0x10", "-0x1p3", "nan", "inf", "0.69999998807907104492188", "123456789012345",
        "-123456789012345", "1234567890123456", "12345678901234.5", "1234567890123.45", "0.000000000000001",
        "0.0000000000000001", "340282356779733661637539395458142568448", "1.2.3", std::string{'5', '\0', '7'},
        std::string{'-', '1', '\0'}, std::string{'0', '.', '5', '\0', '5'}};
    for (const std::string& t : texts) {
        // The angle brackets make an empty text or a trailing space visible in the failure
        // message.
        SCOPED_TRACE("text <" + t + ">");
        EXPECT_EQ(patchInt(t), patchInt(t.c_str()));
        EXPECT_EQ(bits(patchFloat(t)), bits(patchFloat(t.c_str())));
    }
}

// Halves go towards plus infinity, not away from zero, so 2.5 gives 3 but -2.5 gives -2.
// Out-of-range values stop at the int32 limits and NaN gives 0, since a direct cast of either to
// an integer would be undefined behaviour.
TEST(PatchNumbers, RoundingSaturates)
{
    EXPECT_EQ(roundHalfUpSaturated(2.5), 3);
    EXPECT_EQ(roundHalfUpSaturated(-2.5), -2);
    EXPECT_EQ(roundHalfUpSaturated(1e12), INT32_MAX);
    EXPECT_EQ(roundHalfUpSaturated(-1e12), INT32_MIN);
    EXPECT_EQ(roundHalfUpSaturated(std::nan("")), 0);
}

// An element without a mode, or with one that is not recognised, still yields an active loop,
// `kLoopUntilEnd`. Mode names are case-sensitive.
TEST(LoopSettings, ReaderCases)
{
    // The crossfade ends up as the smaller of `xfadeLength` and `loopStart`: 5000 with a start of
    // 1000 becomes 1000. A negative start is stored as it is and pulls the crossfade down with it,
    // so 4 with a start of -10 gives -10.
    struct Case {
        const char* what;
        Pairs pairs;
        std::int8_t mode;
        std::int32_t start, length, xfade;
    } cases[] = {
        {"empty element", {}, kLoopUntilEnd, 0, 0, 0},
        {"crossfade limited to start", {{"loopStart", "1000"}, {"xfadeLength", "5000"}}, kLoopUntilEnd, 1000,
            0, 1000},
        {"mode case differs", {{"mode", "Oneshot"}}, kLoopUntilEnd, 0, 0, 0},
        {"oneshot", {{"mode", "oneshot"}}, kLoopOneShot, 0, 0, 0},
        {"until_release", {{"mode", "until_release"}, {"loopLength", "64"}}, kLoopUntilRelease, 0, 64, 0},
        {"last pair wins", {{"loopStart", "5"}, {"loopStart", "9"}, {"xfadeLength", "3"}}, kLoopUntilEnd, 9,
            0, 3},
        {"negative start", {{"loopStart", "-10"}, {"xfadeLength", "4"}}, kLoopUntilEnd, -10, 0, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZoneLoop l;
        // The loop starts with values no row expects, so the test fails if the reader leaves the
        // old mode or crossfade in place when the element does not name them.
        l.mode = kLoopNone;
        l.xfadeLength = 77;
        EXPECT_EQ(l.readLoopSettings(c.pairs), 0);
        EXPECT_EQ(l.mode, c.mode);
        EXPECT_EQ(l.loopStart, c.start);
        EXPECT_EQ(l.loopLength, c.length);
        EXPECT_EQ(l.xfadeLength, c.xfade);
    }
    ZoneLoop l;
    l.readLoopSettings(Pairs{{"alternatingLoop", "yes"}, {"loopTuning", "1.5"}, {"loopCount", "3"}});
    EXPECT_EQ(l.alternatingLoop, 1);
    EXPECT_FLOAT_EQ(l.loopTuning, 1.5f);
    EXPECT_EQ(l.loopCount, 3);
}

// Inactive loops compare equal whatever their other fields hold; one active loop facing an
// inactive one is a difference.
TEST(LoopSettings, Equality)
{
    ZoneLoop a[kZoneLoops], b[kZoneLoops];
    a[3].loopStart = 100; // inactive on both sides: ignored
    EXPECT_TRUE(loopsEqual(a, b));
    a[3].mode = kLoopUntilEnd;
    EXPECT_FALSE(loopsEqual(a, b));
    b[3] = a[3];
    // The tuning is compared with a tolerance: 1.0000005 still equals the value copied from
    // `a[3]`, while 1.000002 does not.
    b[3].loopTuning = 1.0000005f;
    EXPECT_TRUE(loopsEqual(a, b));
    b[3].loopTuning = 1.000002f;
    EXPECT_FALSE(loopsEqual(a, b));
}

// The last argument picks the direction: true multiplies by the ratio, false divides by it. The
// loops are scaled although no mode has been set on them.
TEST(LoopSettings, Scaling)
{
    ZoneLoop l[kZoneLoops];
    l[0].loopStart = 3;
    l[0].loopLength = 1;
    l[1].loopStart = INT32_MAX;
    scaleLoops(l, 0.5, true);
    // 3 * 0.5 is 1.5, and the half rounds up to 2. The loop below goes from 2147483647 to
    // 1073741823.5 and then 1073741824.
    EXPECT_EQ(l[0].loopStart, 2);
    EXPECT_EQ(l[1].loopStart, 1073741824);
    l[0].loopStart = 3;
    l[0].loopLength = 1;
    scaleLoops(l, 2.0, false);
    EXPECT_EQ(l[0].loopStart, 2);
    l[0].loopLength = 1;
    scaleLoops(l, 4.0, false);
    // The start is 2 by now, so the loop runs from 2 to 3. Divided by 4 that is 0.5 and 0.75, both
    // rounding to 1, which leaves no length.
    EXPECT_EQ(l[0].loopLength, 0);
    l[1].loopStart = INT32_MAX;
    scaleLoops(l, 3.0, true); // would overflow int32
    EXPECT_EQ(l[1].loopStart, INT32_MAX);
}

// A loop at 95 for 95 frames of a 44.1 kHz file is held at 48 kHz from frame
// 103 to 207 (both ends rounded, as the load places a loop it fits): 104
// frames, not the 103 its length rounds to on its own. Back in file frames
// it is the loop that was read.
TEST(LoopSettings, ScalingRoundsBothEndsAndGoesBack)
{
    // File rate over held rate, 0.91875, so dividing by it turns file frames into held frames and
    // multiplying goes back.
    const double ratio = 44100.0 / 48000.0;
    ZoneLoop l[kZoneLoops];
    l[0].loopStart = 95;
    l[0].loopLength = 95;
    scaleLoops(l, ratio, false);
    EXPECT_EQ(l[0].loopStart, 103);
    EXPECT_EQ(l[0].loopLength, 104);
    // 103 * 0.91875 is 94.6 and rounds to 95; the end, 207 * 0.91875, is 190.2 and rounds to 190.
    // The difference is the original 95 frames.
    scaleLoops(l, ratio, true);
    EXPECT_EQ(l[0].loopStart, 95);
    EXPECT_EQ(l[0].loopLength, 95);
}

// The return value counts the pairs that were used. A known name with an unusable value does not
// count, so `mode` "random" beside a valid `maxNumVoices` gives 1, and the six pairs of the last
// row give 5 because "other" is unknown.
TEST(VoiceGroupSettingsReader, Cases)
{
    // The same text "kill_any" maps to `kKillOldest` with compat 0 and to `kKillAny` with compat
    // 96, so the compat value must reach the reader. Voice counts are limited to 0 to 256.
    struct Case {
        const char* what;
        Pairs pairs;
        std::uint16_t compat;
        std::int32_t taken;
        std::int16_t mode;
        std::int16_t maxVoices;
    } cases[] = {
        {"kill_any from the loader", {{"mode", "kill_any"}}, 0, 1, kKillOldest, 0},
        {"kill_any, newer compat", {{"mode", "kill_any"}}, 96, 1, kKillAny, 0},
        {"unknown mode not counted", {{"mode", "random"}, {"maxNumVoices", "8"}}, 0, 1, kKillOldest, 8},
        {"voices above the engine's", {{"maxNumVoices", "70000"}}, 0, 1, kKillOldest, 256},
        {"negative voices", {{"maxNumVoices", "-5"}}, 0, 1, kKillOldest, 0},
        {"all names",
            {{"name", "Pads"}, {"preferReleased", "no"}, {"msFadeTime", "20"}, {"exclusionGroup", "2"},
                {"mode", "kill_lowest"}, {"other", "1"}},
            0, 5, kKillLowest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceGroupSettings v;
        // Cleared first because rows that do not name `maxNumVoices` expect 0, which shows that
        // the reader leaves an unnamed count alone.
        v.maxNumVoices = 0;
        EXPECT_EQ(v.readGroupSettings(c.pairs, c.compat), c.taken);
        EXPECT_EQ(v.mode, c.mode);
        EXPECT_EQ(v.maxNumVoices, c.maxVoices);
    }
}

// Names match by exact case, so "Reverb" neither counts nor overwrites the 0.5 read from "reverb".
// The unnamed chorus level stays at 0.
TEST(SendLevelsReader, TakesTheFiveNames)
{
    SendLevels s;
    EXPECT_EQ(s.readSendLevels(Pairs{{"delay", "0.1"}, {"reverb", "0.5"}, {"Reverb", "9"}, {"x", "1"}}), 2);
    EXPECT_FLOAT_EQ(s.level[SendLevels::kDelay], 0.1f);
    EXPECT_FLOAT_EQ(s.level[SendLevels::kReverb], 0.5f);
    EXPECT_FLOAT_EQ(s.level[SendLevels::kChorus], 0.0f);
}

TEST(GroupReader, Cases)
{
    // A voice group is an index from 0 to 63, with -1 for none, and anything outside reads as -1.
    // The huge number first saturates to the int32 maximum and is then rejected, so it cannot wrap
    // round into a valid index.
    struct Case {
        const char* what;
        Pairs pairs;
        std::int32_t voiceGroup;
        std::uint8_t keyTracking;
        std::int8_t midiChannel;
    } cases[] = {
        {"defaults kept", {}, -1, 1, 0},
        {"keyTracking no", {{"keyTracking", "no"}}, -1, 0, 0},
        {"midi channel 16", {{"midiChannel", "16"}}, -1, 1, 16},
        {"voice group -1", {{"voiceGroup", "-1"}}, -1, 1, 0},
        {"voice group 63", {{"voiceGroup", "63"}}, 63, 1, 0},
        {"voice group 64 is none", {{"voiceGroup", "64"}}, -1, 1, 0},
        {"voice group huge is none", {{"voiceGroup", "99999999999"}}, -1, 1, 0},
        {"voice group below -1", {{"voiceGroup", "-7"}}, -1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        // The defaults must be in place before the read, since names missing from the pairs keep
        // the value the group already has.
        g.createDefault();
        EXPECT_EQ(g.readParameters(c.pairs, 0), 0);
        EXPECT_EQ(g.voiceGroup, c.voiceGroup);
        EXPECT_EQ(g.keyTracking, c.keyTracking);
        EXPECT_EQ(g.midiChannel, c.midiChannel);
    }
}

// Two kinds of matching meet here: the user data prefix is found in any case, as "USERDATASTRING_"
// shows, while the value "Solo" is not taken for "solo" and leaves the mute mode at 0.
TEST(InstrumentReader, Cases)
{
    Instrument ins;
    ins.activeGroupIdx = 3;
    ins.readParameters(Pairs{{"kPlayerKnobLabel_3", "Cutoff"}, {"userDataFloat_gain", "0.5"},
                           {"USERDATASTRING_gain", "loud"}, {"muteMode", "Solo"}, {"transpose", "-12"},
                           {"fingerPrint", "x"}, {"midiChannel", "300"}},
        0);
    // Label number 3 grows the list to four entries, with the ones before it empty. ASSERT guards
    // the indexing that follows.
    ASSERT_EQ(ins.knobLabels.size(), 4u);
    EXPECT_EQ(ins.knobLabels[3], "Cutoff");
    EXPECT_EQ(ins.knobLabels[0], "");
    // The float and the string share the name "gain", so they land in a single entry holding both
    // a number and a text.
    ASSERT_EQ(ins.userData.size(), 1u);
    EXPECT_EQ(*ins.userData[0].number, 0.5f);
    EXPECT_EQ(ins.userData[0].text, "loud");
    EXPECT_EQ(ins.muteMode.load(), 0);
    EXPECT_EQ(ins.transpose, -12);
    EXPECT_EQ(ins.fingerPrint, 0);
    // Only the low 8 bits are kept: 300 - 256 = 44.
    EXPECT_EQ(ins.midiChannel, 44);
    // None of the pairs names the active group, so the value set before the read must survive it.
    EXPECT_EQ(ins.activeGroupIdx, 3);
    ins.readParameters(Pairs{{"muteMode", "solo"}}, 0);
    EXPECT_EQ(ins.muteMode.load(), 2);
    EXPECT_TRUE(ins.knobLabels.empty()); // emptied by every read
}

// The label number decides how long the list becomes, so without a cap a single pair could demand
// an enormous allocation. Numbers up to 4095 are accepted, giving at most 4096 entries; larger
// ones are dropped without growing the list.
TEST(InstrumentReader, KnobNumbersFromTheFileAreCapped)
{
    // A negative number does not grow the list. With labels 0 and 1 present it falls on entry 0
    // and the size stays 2; in an empty list there is no entry to name and the size stays 0.
    struct Case {
        const char* what;
        Pairs pairs;
        std::size_t labels;
    } cases[] = {
        {"number at the cap", {{"kPlayerKnobLabel_4095", "a"}}, 4096},
        {"number beyond the cap", {{"kPlayerKnobLabel_4096", "a"}}, 0},
        {"number near 2^31", {{"kPlayerKnobLabel_2147483647", "a"}}, 0},
        {"negative into an empty list", {{"kPlayerKnobLabel_-1", "a"}}, 0},
        {"negative names entry 0", {{"kPlayerKnobLabel_1", "a"}, {"kPlayerKnobLabel_-1", "b"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instrument ins;
        ins.readParameters(c.pairs, 0);
        EXPECT_EQ(ins.knobLabels.size(), c.labels);
    }
}

// ---------------------------------------------------------------------------

namespace {
// A zone tied to a sample of a given length. The zone points at the `sample` member beside it, so
// do not copy or move this struct: the copied zone would still point into the source object.
// `sample` is declared first and is therefore destroyed after the zone that refers to it.
struct ZoneWithSample {
    SampleData sample;
    Zone zone;
    explicit ZoneWithSample(std::int32_t frames)
    {
        sample.frames = frames;
        sample.rate = 44100;
        zone.sample = &sample;
    }
};
} // namespace

// `sampleEnd` is an offset from the end of the sample, zero or negative, so the frames played are
// frames + end - start. Both setters keep that at 4 or more: with 1000 frames and start 0, an end
// of -997 would leave 3 and is held at -996.
TEST(ZoneRange, StartAndEndKeepFourFrames)
{
    struct Case {
        const char* what;
        std::int32_t start, end; // applied in this order, INT32_MIN = not applied
        std::int32_t wantStart, wantEnd;
    } cases[] = {
        {"start 996", 996, INT32_MIN, 996, 0},
        {"start 998 held back", 998, INT32_MIN, 996, 0},
        {"negative start", -5, INT32_MIN, 0, 0},
        {"end -997 with start 0", INT32_MIN, -997, 0, -996},
        {"positive end", INT32_MIN, 12, 0, 0},
        {"start huge", INT32_MAX, INT32_MIN, 996, 0},
        {"end most negative", INT32_MIN + 1, INT32_MIN, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZoneWithSample z(1000);
        if (c.start != INT32_MIN)
            z.zone.setSampleStart(c.start);
        if (c.end != INT32_MIN)
            z.zone.setSampleEnd(c.end);
        EXPECT_EQ(z.zone.sampleStart, c.wantStart);
        EXPECT_EQ(z.zone.sampleEnd, c.wantEnd);
    }
    // Without a sample there is no length to check against, and the setter leaves the start at 0.
    Zone bare;
    bare.setSampleStart(50);
    EXPECT_EQ(bare.sampleStart, 0);
}

// The start is limited first and the end then gives way to it. Start 500 with end -900 would
// finish at frame 100; the end becomes -496, which leaves 1000 - 496 - 500 = 4 frames.
TEST(ZoneRange, ValuesFromAPatchAreClampedIntoTheSample)
{
    struct Case {
        const char* what;
        Pairs pairs;
        std::int32_t start, end;
    } cases[] = {
        {"in range", {{"sampleStart", "10"}, {"sampleEnd", "-10"}}, 10, -10},
        {"start past the end", {{"sampleStart", "5000"}}, 996, 0},
        {"end before start", {{"sampleStart", "500"}, {"sampleEnd", "-900"}}, 500, -496},
        {"both huge", {{"sampleStart", "99999999999"}, {"sampleEnd", "99999999999"}}, 996, 0},
        {"negative start", {{"sampleStart", "-3"}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZoneWithSample z(1000);
        z.zone.readParameters(c.pairs, 0);
        EXPECT_EQ(z.zone.sampleStart, c.start);
        EXPECT_EQ(z.zone.sampleEnd, c.end);
        // The rule behind all the rows, checked apart from their exact numbers.
        EXPECT_GE(1000 + z.zone.sampleEnd - z.zone.sampleStart, kMinZoneFrames);
    }
}

// The start is brought into 0 to 996 and then the length into 4 to whatever remains after it: 900
// with 500 keeps its start and gets length 100. A negative start moves to 0 without shortening the
// loop. The sum in the overflow row passes the int32 maximum, so an end computed in 32 bits would
// wrap and miss the limit.
TEST(ZoneRange, LoopsAreClampedIntoTheSample)
{
    struct Case {
        const char* what;
        std::int32_t start, length;
        std::int32_t wantStart, wantLength;
    } cases[] = {
        {"inside", 100, 200, 100, 200},
        {"end past the sample", 900, 500, 900, 100},
        {"start past the sample", 5000, 10, 996, 4},
        {"negative start", -50, 100, 0, 100},
        {"zero length", 10, 0, 10, 4},
        {"start + length overflows", 2147483000, 2147483000, 996, 4},
        {"negative length", 10, -100, 10, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZoneWithSample z(1000);
        // Set active, because the clamp leaves inactive loops alone; loop 5 below is the
        // counter-check.
        z.zone.loops[2].mode = kLoopUntilEnd;
        z.zone.loops[2].loopStart = c.start;
        z.zone.loops[2].loopLength = c.length;
        z.zone.loops[5].loopStart = -77; // inactive loops stay as stored
        z.zone.clampToSample();
        EXPECT_EQ(z.zone.loops[2].loopStart, c.wantStart);
        EXPECT_EQ(z.zone.loops[2].loopLength, c.wantLength);
        EXPECT_EQ(z.zone.loops[5].loopStart, -77);
    }
}

// The flag is matched by exact case: "Yes" leaves the retrigger off and "yes" turns it on.
TEST(ZoneReader, RetriggerAndFields)
{
    Zone z;
    z.readParameters(Pairs{{"mRetriggerInfo.active", "Yes"}, {"rootKey", "300"}, {"zonePan", "0.25"},
                         {"mRetriggerInfo.bars", "4"}, {"sourceZoneIdx", "7"}},
        0);
    EXPECT_EQ(z.mRetriggerInfo.active, 0);
    EXPECT_EQ(z.rootKey, 44); // low 8 bits, as stored; clampRanges fixes it for importers
    EXPECT_FLOAT_EQ(z.zonePan, 0.25f);
    EXPECT_EQ(z.mRetriggerInfo.bars, 4);
    EXPECT_EQ(z.sourceZoneIdx, 7);
    z.readParameters(Pairs{{"mRetriggerInfo.active", "yes"}}, 0);
    EXPECT_EQ(z.mRetriggerInfo.active, 1);
}

// A saved zone lists its names in one order; the reader must take any order,
// repeats (the last wins) and names it does not know, and read the same.
TEST(ZoneReader, NamesInAnyOrderReadAlike)
{
    // No zone in this test has a sample, so the values are stored without clamping to a length.
    const Pairs written = {{"lowKey", "10"}, {"highKey", "20"}, {"lowVelocity", "30"}, {"highVelocity", "40"},
        {"fadeLowKey", "1"}, {"fadeHighKey", "2"}, {"fadeLowVelo", "3"}, {"fadeHighVelo", "4"},
        {"rootKey", "15"}, {"sampleStart", "0"}, {"sampleEnd", "0"}, {"zoneVolume", "0.75"},
        {"zonePan", "0.25"}, {"zoneTune", "1.5"}, {"slicerSens", "0.125"}, {"sourceZoneIdx", "5"},
        {"sourceZoneSliceIdx", "6"}, {"expandedSliceKey", "7"}, {"origTempo", "96"},
        {"mRetriggerInfo.active", "yes"}, {"mRetriggerInfo.clockCount", "8"},
        {"mRetriggerInfo.lengthMode", "2"}, {"mRetriggerInfo.bars", "3"}, {"mRetriggerInfo.beats", "9"},
        {"mRetriggerInfo.signNominator", "7"}, {"mRetriggerInfo.signDenominator", "8"}};
    // Flattens a zone into numbers in the same order as `written`, so that index i here belongs to
    // pair i there. A double holds any int32 or float exactly, which makes plain equality enough.
    const auto fields = [](const Zone& z) {
        const RetriggerInfo& r = z.mRetriggerInfo;
        return std::vector<double>{double(z.lowKey), double(z.highKey), double(z.lowVelocity),
            double(z.highVelocity), double(z.fadeLowKey), double(z.fadeHighKey), double(z.fadeLowVelo),
            double(z.fadeHighVelo), double(z.rootKey), double(z.sampleStart), double(z.sampleEnd),
            z.zoneVolume, z.zonePan, z.zoneTune, z.slicerSens, double(z.sourceZoneIdx),
            double(z.sourceZoneSliceIdx), double(z.expandedSliceKey), z.origTempo, double(r.active),
            double(r.clockCount), double(r.lengthMode), double(r.bars), double(r.beats),
            double(r.signNominator), double(r.signDenominator)};
    };
    // The fractions are sums of powers of two, so they read without rounding error and compare
    // exactly.
    const std::vector<double> want
        = {10, 20, 30, 40, 1, 2, 3, 4, 15, 0, 0, 0.75, 0.25, 1.5, 0.125, 5, 6, 7, 96, 1, 8, 2, 3, 9, 7, 8};
    {
        Zone z;
        z.readParameters(written, 0);
        EXPECT_EQ(fields(z), want) << "the written order";
    }

    Pairs reversed(written.rbegin(), written.rend());
    // Starts at `sampleStart`, the tenth name, so the order begins in the middle and wraps round
    // once.
    Pairs rotated(written.begin() + 9, written.end());
    rotated.insert(rotated.end(), written.begin(), written.begin() + 9);
    // Every other name, then the rest: each step leaves the order once.
    Pairs interleaved;
    for (std::size_t i = 0; i < written.size(); i += 2)
        interleaved.push_back(written[i]);
    for (std::size_t i = 1; i < written.size(); i += 2)
        interleaved.push_back(written[i]);
    // Unknown names and names a character off between the known ones.
    Pairs noisy;
    // Each real name sits between one with an extra letter and one with its last letter missing,
    // such as "lowKeyX" and "lowKe". Matching by prefix would let 99 or 98 into a field.
    for (const ValuePairNode& p : written) {
        noisy.push_back({p.name + "X", "99"});
        noisy.push_back(p);
        noisy.push_back({p.name.substr(0, p.name.size() - 1), "98"});
    }
    const struct {
        const char* what;
        const Pairs& pairs;
    } orders[]
        = {{"reversed", reversed}, {"rotated", rotated}, {"interleaved", interleaved}, {"noisy", noisy}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.what);
        Zone z;
        z.readParameters(o.pairs, 0);
        EXPECT_EQ(fields(z), want);
    }

    // A name read again later, also right after itself, keeps the last value
    // and the names after it are still read.
    Pairs repeated = written;
    // Lands directly after the first `lowKey`. The next insertion counts this one, so position 5
    // puts the second `highKey` after `highVelocity`, three names beyond its first appearance.
    repeated.insert(repeated.begin() + 1, {"lowKey", "11"});
    repeated.insert(repeated.begin() + 5, {"highKey", "21"});
    repeated.push_back({"rootKey", "16"});
    repeated.push_back({"mRetriggerInfo.bars", "4"});
    Zone z;
    z.readParameters(repeated, 0);
    std::vector<double> last = want;
    // The indices follow `fields`: 0 and 1 are the low and high key, 8 the root key and 22 the
    // retrigger bars.
    last[0] = 11;
    last[1] = 21;
    last[8] = 16;
    last[22] = 4;
    EXPECT_EQ(fields(z), last);
}

// Every number of a zone reads as patchInt or patchFloat reads its text, to
// the bit: the plain forms a writer puts down and the texts just beside them.
TEST(ZoneReader, NumbersReadAsTheGeneralReadersRead)
{
    const std::string texts[] = {"0", "-0", "7", "-1", "127", "255", "256", "300", "-300", "999999999",
        "-999999999", "1234567890", "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999",
        "+5", " 5", "5 ", "5x", "-", "", "--1", "-+1", "0.5", "-0.5", ".5", "-.5", "5.", ".", "-.", "0.1",
        "1.5e3", "1E2", "0x10", "-0x1p3", "nan", "inf", "0.69999998807907104492188", "123456789012345",
        "1234567890123456", "12345678901234.5", "1234567890123.45", "0.000000000000001", "0.0000000000000001",
        "340282356779733661637539395458142568448", "1.2.3", std::string{'5', '\0', '7'}};
    // The names are grouped by how the field stores its number: full int32 here, 8 bits next, then
    // float. A numeric field added to the zone needs an entry in its group and in the matching
    // list of results below.
    const char* const ints[] = {"sampleStart", "sampleEnd", "sourceZoneIdx", "sourceZoneSliceIdx",
        "expandedSliceKey", "mRetriggerInfo.clockCount", "mRetriggerInfo.lengthMode", "mRetriggerInfo.bars",
        "mRetriggerInfo.beats", "mRetriggerInfo.signNominator", "mRetriggerInfo.signDenominator"};
    const char* const bytes[] = {"lowKey", "highKey", "lowVelocity", "highVelocity", "fadeLowKey",
        "fadeHighKey", "fadeLowVelo", "fadeHighVelo", "rootKey"};
    const char* const floats[] = {"zoneVolume", "zonePan", "zoneTune", "slicerSens", "origTempo"};
    for (const std::string& text : texts) {
        SCOPED_TRACE("text <" + text + ">");
        Pairs pairs;
        for (const char* name : ints)
            pairs.push_back({name, text});
        for (const char* name : bytes)
            pairs.push_back({name, text});
        for (const char* name : floats)
            pairs.push_back({name, text});
        // The zone has no sample on purpose: with one, the start and end would be clamped and
        // could not equal the plain reading of the text.
        Zone z;
        z.readParameters(pairs, 0);
        const RetriggerInfo& r = z.mRetriggerInfo;
        const std::int32_t i = patchInt(text);
        for (const std::int32_t got :
            {z.sampleStart, z.sampleEnd, z.sourceZoneIdx, z.sourceZoneSliceIdx, z.expandedSliceKey,
                r.clockCount, r.lengthMode, r.bars, r.beats, r.signNominator, r.signDenominator})
            EXPECT_EQ(got, i);
        // Byte fields keep the low 8 bits of the saturated integer: "300" gives 44, "-1" gives
        // 255, and "99999999999" becomes 2147483647 and then 255.
        for (const std::uint8_t got : {z.lowKey, z.highKey, z.lowVelocity, z.highVelocity, z.fadeLowKey,
                 z.fadeHighKey, z.fadeLowVelo, z.fadeHighVelo, z.rootKey})
            EXPECT_EQ(got, static_cast<std::uint8_t>(i));
        const std::uint32_t f = bits(patchFloat(text));
        // Compared as bits so that "-0" has to keep its sign in the field.
        for (const float got : {z.zoneVolume, z.zonePan, z.zoneTune, z.slicerSens, z.origTempo})
            EXPECT_EQ(bits(got), f) << got;
    }
}

// Reversed keys are put in order as well as limited: 130 and 20 become 20 and 127. Velocities
// start at 1, not 0. The fade stays at 99 although the values around it change.
TEST(ZoneRange, ClampRanges)
{
    Zone z;
    z.lowKey = 130;
    z.highKey = 20;
    z.lowVelocity = 0;
    z.highVelocity = 200;
    z.rootKey = 200;
    z.fadeLowKey = 99;
    z.clampRanges();
    EXPECT_EQ(z.lowKey, 20);
    EXPECT_EQ(z.highKey, 127);
    EXPECT_EQ(z.lowVelocity, 1);
    EXPECT_EQ(z.highVelocity, 127);
    EXPECT_EQ(z.rootKey, 127);
    EXPECT_EQ(z.fadeLowKey, 99);
}

// Zones join when one range begins on the key right after the other ends, here 47 and 48, and the
// result spans both, 36 to 59. The two zones share the group and the velocity range.
TEST(ZoneMerge, TouchingKeyRangesJoin)
{
    Group g;
    Zone a, b;
    a.group = b.group = &g;
    a.lowKey = 36;
    a.highKey = 47;
    b.lowKey = 48;
    b.highKey = 59;
    a.lowVelocity = b.lowVelocity = 1;
    a.highVelocity = b.highVelocity = 127;
    ZoneRect r;
    // The same pair is refused when there is no rectangle to receive the result, so a null pointer
    // cannot be used just to ask whether two zones would join.
    EXPECT_FALSE(a.canMergeWith(b, nullptr));
    ASSERT_TRUE(a.canMergeWith(b, &r));
    EXPECT_EQ(r.lowKey, 36);
    EXPECT_EQ(r.highKey, 59);
    // Key 48 now belongs to neither zone, and a gap of one key is enough to refuse the join.
    b.lowKey = 49;
    EXPECT_FALSE(a.canMergeWith(b, &r));
    // The ranges touch again, so the refusal that follows comes from the tuning alone.
    b.lowKey = 48;
    b.zoneTune = 1.01f;
    EXPECT_FALSE(a.canMergeWith(b, &r));
}
