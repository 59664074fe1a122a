/*
 * Checks how patch text turns into numbers and back, and how the loader holds texts and reports
 * progress. One table-driven function carries the number cases and runs twice, under the "C"
 * locale and under a comma-decimal one, so a conversion that follows the process locale fails in
 * the second run. The loader tests push texts and pop them as integers, versions or pairs, before
 * and after a cancel. The rest compares reused list slots and progress steps with results worked
 * out by brute force.
 */
#include "Engine/Patch/PatchNumbers.h"
#include "Engine/Patch/PatchLoader.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <string>

using namespace zorvik;

namespace {

// Runs the body under a comma-decimal locale when one is installed.
class CommaLocale {
public:
    // setlocale returns null for a name that isn't installed and leaves the locale as it was, so
    // the names are tried in turn until one takes.
    CommaLocale()
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
            if (std::setlocale(LC_ALL, name) != nullptr) {
                active = true;
                break;
            }
    }
    // The locale belongs to the whole process. Restoring it here also covers a test that returns
    // early from a failed ASSERT, so later tests don't inherit the comma.
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
    bool active = false;
};

void checkConversions()
{
    // Blanks and a sign may lead, reading stops at the first other character, and values out of
    // range clamp to the nearest limit instead of wrapping.
    struct IntCase {
        const char* text;
        std::int32_t value;
    } ints[] = {{"42", 42}, {" -12abc", -12}, {"+7", 7}, {"abc", 0}, {"", 0}, {"2147483647", INT32_MAX},
        {"99999999999999999999", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN}};
    for (const IntCase& c : ints)
        EXPECT_EQ(patchInt(c.text), c.value) << c.text;

    // "0,5" must give 0 under both locales: a reader that follows the comma locale would return
    // 0.5.
    struct FloatCase {
        const char* text;
        double value;
    } floats[] = {{"0.5", 0.5}, {" -1.25e2x", -125.0}, {"3", 3.0}, {"0,5", 0.0}, {"abc", 0.0}, {"", 0.0}};
    for (const FloatCase& c : floats)
        EXPECT_EQ(patchFloat(c.text), static_cast<float>(c.value)) << c.text;

    // The same text as printf's %.23g in the "C" locale.
    struct FormatCase {
        double value;
        const char* text;
    } formats[] = {{0.5, "0.5"}, {0.1f, "0.10000000149011611938477"}, {1e30, "1.0000000000000000198846e+30"},
        {-2.0, "-2"}, {1e-5, "1.0000000000000000818031e-05"}};
    for (const FormatCase& c : formats)
        EXPECT_EQ(patchFloatText(c.value), c.text);
    for (float f : {0.1f, -3.75f, 1e-20f, 123456.789f})
        EXPECT_EQ(patchFloat(patchFloatText(f)), f);

    // Digits count as hex on both sides of the dot, so "0.60" gives 0x60 and "0.5" gives 0x05, not
    // 0x50. A part too big for its byte keeps the low one: "abc" is 0xABC, leaving 0xBC in the
    // high byte.
    struct VersionCase {
        const char* text;
        std::uint16_t word;
    } versions[] = {{"0.60", 0x0060}, {"1.0", 0x0100}, {"xyz", 0}, {"abc", 0xBC00}, {"", 0}, {"0.5", 0x0005},
        {"7", 0x0700}, {"1.x", 0x0100}, {"ff.ff", 0xFFFF}};
    for (const VersionCase& c : versions)
        EXPECT_EQ(patchVersionWord(c.text), c.word) << c.text;
}

TEST(PatchNumbers, CLocale)
{
    checkConversions();
}

TEST(PatchNumbers, CommaLocaleChangesNothing)
{
    CommaLocale locale;
    if (!locale.active)
        ZORVIK_REQUIRE_TOOL("no de_DE.UTF-8 locale installed (tools/install-deps.sh generates it)");
    // Without this probe, a locale that still prints a point would make the test a mere repeat of
    // the "C" run.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5"); // the locale really uses a comma
    checkConversions();
}

TEST(PatchLoadContext, PendingStrings)
{
    PatchLoader loader;
    EXPECT_EQ(loader.popInt(), 0); // empty stack
    loader.makeString(" -12ab");
    EXPECT_EQ(loader.popInt(), -12);
    loader.makeString("name");
    loader.makeString("value");
    // The older of the two pending texts becomes the name, the newer one the value.
    const ValuePair pair = loader.makeValuePair();
    EXPECT_EQ(pair, (ValuePair{"name", "value"}));
    loader.makeString("0.60");
    EXPECT_EQ(loader.popVersion(), 0x60);

    loader.makeString("kept");
    // From here on pops yield defaults: the string target stays untouched and numbers read as 0.
    loader.cancel();
    std::string out = "unchanged";
    loader.popString(out);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(loader.popInt(), 0);
    EXPECT_EQ(loader.popVersion(), 0);
    loader.makeString("ignored");
    EXPECT_EQ(loader.pendingCount(), 1u);
    EXPECT_EQ(loader.makeValuePair(), (ValuePair{"<aborted>", "<aborted>"}));
}

TEST(PatchLoadContext, ProgressPercentNeverOverflowsOrPassesHundred)
{
    EXPECT_EQ(PatchLoader::progressPercent(1, 0), 0);
    EXPECT_EQ(PatchLoader::progressPercent(5, 10), 50);
    EXPECT_EQ(PatchLoader::progressPercent(25'000'000, 30'000'000), 83); // ×100 past 2^31
    EXPECT_EQ(PatchLoader::progressPercent(40'000'000, 30'000'000), 100); // short count
    // Multiplying by 100 would overflow even 64 bits here, and the result must round down, since
    // one line is still to come.
    EXPECT_EQ(PatchLoader::progressPercent(INT64_MAX - 1, INT64_MAX), 99);
}

// A cleared list reuses its slots: whatever the slot held before, it must
// then hold exactly the new texts, also when they differ from the old ones
// in a single byte anywhere, or are a view into the slot's own text.
TEST(PatchLoadContext, ReusedValueSlotsHoldExactlyTheNewText)
{
    const std::string base = "abcdefghijklmnopqrstuvwxyz";
    ValueList list;
    for (std::size_t held = 0; held <= 20; ++held) {
        for (std::size_t n = 0; n <= 20; ++n) {
            // The round with changed == n alters nothing and covers identical or merely shortened
            // or lengthened text.
            for (std::size_t changed = 0; changed <= n; ++changed) {
                std::string text = base.substr(0, n);
                if (changed < n)
                    text[changed] = '#';
                list.clear();
                list.append(base.substr(0, held), base.substr(0, held));
                list.clear();
                list.append(text, std::string_view(text).substr(0, n / 2));
                ASSERT_EQ(list.size(), 1u);
                ASSERT_EQ(list[0].name, text) << held << " " << n << " " << changed;
                ASSERT_EQ(list[0].value, text.substr(0, n / 2)) << held << " " << n << " " << changed;
                // A terminator missing here would let bytes of a longer earlier text show through
                // c_str().
                ASSERT_EQ(list[0].name.c_str()[n], '\0');
            }
        }
    }
    list.clear();
    list.append("0123456789", "value");
    const ValuePair kept = list[0];
    list.clear();
    list.append(std::string_view(kept.name).substr(2), kept.value);
    list.clear();
    // Slot 0 still holds "23456789" and "value" after clear(), so source and destination overlap:
    // characters 3 to 6 give "5678".
    list.append(std::string_view(list[0].name).substr(3, 4), std::string_view(list[0].value).substr(1));
    EXPECT_EQ(list[0].name, "5678");
    EXPECT_EQ(list[0].value, "alue");
}

// The scanner skips the progress call on the lines before nextProgressLine:
// each of them must show the same percentage, and that line a new one.
TEST(PatchLoadContext, NextProgressLineIsTheFirstLineShowingAnotherPercent)
{
    const auto percent
        = [](std::int64_t line, std::int64_t count) { return PatchLoader::progressPercent(line, count); };
    for (const std::int64_t count : {std::int64_t{1}, std::int64_t{2}, std::int64_t{99}, std::int64_t{100},
             std::int64_t{101}, std::int64_t{157}, std::int64_t{1999}}) {
        for (std::int64_t line = 1; line <= count + 1; ++line) {
            const std::int64_t next = PatchLoader::nextProgressLine(line, count);
            if (percent(line, count) == 100) {
                EXPECT_EQ(next, INT64_MAX) << line << " of " << count;
                continue;
            }
            ASSERT_GT(next, line) << line << " of " << count;
            for (std::int64_t l = line + 1; l < next; ++l)
                ASSERT_EQ(percent(l, count), percent(line, count)) << l << " of " << count;
            EXPECT_NE(percent(next, count), percent(line, count)) << line << " of " << count;
        }
    }
    // Counts past 2^31 / 100: the lines around each step.
    for (const std::int64_t count : {std::int64_t{30'000'001}, INT64_MAX / 3}) {
        // Jumping from step to step keeps this to about a hundred rounds. Testing only next - 1
        // and next is enough because the percentage never falls as lines advance.
        for (std::int64_t line = 2; line < count; line = PatchLoader::nextProgressLine(line, count)) {
            const std::int64_t next = PatchLoader::nextProgressLine(line, count);
            ASSERT_NE(percent(next, count), percent(line, count)) << line;
            ASSERT_EQ(percent(next - 1, count), percent(line, count)) << line;
        }
    }
    EXPECT_EQ(PatchLoader::nextProgressLine(5, 0), INT64_MAX);
}

} // namespace
