/*
 * Checks String and the free function formatNumber through their visible results. Many checks
 * compare buffer() pointers as well as text, because who owns the buffer and when it is replaced
 * are part of what is tested. Tests with many inputs run a local table of cases through one loop
 * and print the input when a row fails. Each test builds its own objects, so they share no state
 * and can run in any order.
 */
#include "Engine/Base/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zorvik::String;

// An empty String holds a null buffer, not a pointer to an empty text. Copying, assigning or
// appending it, or building one from a null pointer, has to keep that null.
TEST(String, EmptyStringsStayNullThroughCopyAssignAppend)
{
    String a, b;
    String c(a);
    EXPECT_EQ(c.buffer(), nullptr);
    b = a;
    EXPECT_EQ(b.buffer(), nullptr);
    b.append(a);
    EXPECT_EQ(b.buffer(), nullptr);
    String d(static_cast<const char*>(nullptr));
    EXPECT_EQ(d.buffer(), nullptr);

    String x("abc");
    const char* before = x.buffer();
    x.append(a);
    EXPECT_EQ(x.buffer(), before) << "appending an empty String must not reallocate";

    String y;
    y.append(x);
    EXPECT_STREQ(y.c_str(), "abc");
    EXPECT_NE(y.buffer(), x.buffer()) << "the copy owns its own buffer";

    x = String();
    EXPECT_EQ(x.buffer(), nullptr) << "assigning an empty String releases the buffer";
    // Self-assignment must keep the text; an assignment that freed its own buffer before copying
    // would lose it here.
    y = y;
    EXPECT_STREQ(y.c_str(), "abc");
}

TEST(String, FromCharZeroHasBufferButIsEmpty)
{
    // A zero character gives a buffer holding only the terminator, so emptiness cannot be judged
    // by a null buffer alone.
    String s = String::fromChar('\0');
    EXPECT_NE(s.buffer(), nullptr);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.charAt(-1), 0);
    String t = String::fromChar('q');
    EXPECT_STREQ(t.c_str(), "q");
}

TEST(String, QueriesAndDerivedStrings)
{
    String abc("abc");
    // Index -1 means the last character. An index past the end, or -1 on an empty String, gives 0
    // instead of reading outside the text.
    EXPECT_EQ(abc.charAt(-1), 'c');
    EXPECT_EQ(abc.charAt(0), 'a');
    EXPECT_EQ(abc.charAt(7), 0);
    EXPECT_EQ(String().charAt(-1), 0);

    String s("ababab");
    // "ab" stands at offsets 0, 2 and 4. A start of 0 includes offset 0, but a start of 2 passes
    // over the match at 2 and gives 4.
    EXPECT_EQ(s.find("ab", 0), 0);
    EXPECT_EQ(s.find("ab", 2), 4) << "from 2 starts the search at offset 3";
    EXPECT_EQ(s.find("zz", 0), -1);
    EXPECT_EQ(String().find("a", 0), -1);
    EXPECT_EQ(s.find("ab", 100), -1);

    EXPECT_STREQ(s.left(3).c_str(), "aba");
    EXPECT_STREQ(s.left(100).c_str(), "ababab") << "left clamps to the length";
    EXPECT_TRUE(s.left(-5).isEmpty());
    EXPECT_TRUE(String().left(3).isEmpty());

    EXPECT_STREQ(String::concat(String("ab"), String("cd")).c_str(), "abcd");
}

TEST(String, EditingInPlace)
{
    String s("hello world");
    s.truncate(5);
    EXPECT_STREQ(s.c_str(), "hello");
    // A length beyond the end changes nothing; truncate never makes the text longer.
    s.truncate(50);
    EXPECT_STREQ(s.c_str(), "hello");

    String t("name \t\r\n\v\f");
    t.trimRight();
    EXPECT_STREQ(t.c_str(), "name");
    String blanks("   ");
    blanks.trimRight();
    EXPECT_TRUE(blanks.isEmpty());

    // Only the ASCII letters change. The byte 0xe9 has to come through untouched, although a
    // Latin-1 conversion would turn it into 0xc9.
    String u("abz-\xe9");
    u.toUpper();
    EXPECT_STREQ(u.c_str(), "ABZ-\xe9");

    struct Case {
        const char* in;
        // With true a dot is replaced as well, so "a.b:c" becomes "a_b_c"; with false only the
        // colon goes.
        bool withDot;
        const char* out;
    };
    const Case cases[] = {
        {"a.b:c", true, "a_b_c"},
        {"a.b:c", false, "a.b_c"},
        {"\\/:*?\"<>|", false, "_________"},
        {"plain name", true, "plain name"},
    };
    for (const Case& c : cases) {
        String v(c.in);
        v.replaceIllegalFileNameChars(c.withDot);
        EXPECT_STREQ(v.c_str(), c.out) << c.in;
    }
    String empty;
    empty.replaceIllegalFileNameChars(true);
    EXPECT_TRUE(empty.isEmpty());

    String adopted;
    // strcpy writes four bytes, three letters and the terminator, hence the 4.
    char* b = String::allocateBuffer(4);
    std::strcpy(b, "xyz");
    adopted.adopt(b);
    EXPECT_STREQ(adopted.c_str(), "xyz");
    // release hands back the very pointer that was adopted and leaves the String null, so the
    // caller must free it. std::free is used, so allocateBuffer has to take its memory from the
    // malloc family.
    char* r = adopted.release();
    EXPECT_EQ(r, b);
    EXPECT_EQ(adopted.buffer(), nullptr);
    std::free(r);
}

TEST(String, EscapeXml)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Bytes from 0x80 up become decimal references of their unsigned value: 0xe9 gives 233, where
    // a signed char would give -23. The > and the tab stay as they are.
    const Case cases[] = {
        {"<&\"\"", "&lt;&amp;&quot;&quot;"},
        {"it's", "it&apos;s"},
        {"caf\xe9", "caf&#233;"},
        {"\x80\xff", "&#128;&#255;"},
        {"a>b\tc", "a>b\tc"},
    };
    for (const Case& c : cases) {
        String s(c.in);
        s.escapeXml();
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    String plain("nothing special > here");
    const char* before = plain.buffer();
    plain.escapeXml();
    // With nothing to escape the text keeps its old buffer, so the pointer is compared and not
    // just the text.
    EXPECT_EQ(plain.buffer(), before);
    String empty;
    empty.escapeXml();
    EXPECT_EQ(empty.buffer(), nullptr);
}

TEST(String, FormatNumber)
{
    struct Case {
        float v;
        const char* out;
    };
    // The unit is chosen before rounding: 999.96 is below 1000, so it prints as "1000.0" and not
    // as "1.0k". The sign counts too, as -3.25 gets two decimals like the values below 1, while
    // 1.0 gets one.
    const Case cases[] = {
        {999.96f, "1000.0"},
        {1000.0f, "  1.0k"},
        {1234.5f, "  1.2k"},
        {0.5f, " 0.50"},
        {1.0f, "  1.0"},
        {-3.25f, "-3.25"},
        {0.0f, " 0.00"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(zorvik::formatNumber(c.v).c_str(), c.out) << c.v;
}

TEST(String, FormatHasNoLengthLimit)
{
    // Paths from outside can be far longer than any fixed buffer.
    std::string path = "/";
    // Whole names are added until the path reaches 5000 characters, then resize cuts it to exactly
    // that. The message is 13 + 5000 + 6 = 5019 characters long.
    while (path.size() < 5000)
        path += "very-long-folder-name/";
    path.resize(5000);
    String s;
    ASSERT_TRUE(s.format("cannot open \"%s\" (%d)", path.c_str(), 42));
    const std::string expected = "cannot open \"" + path + "\" (42)";
    EXPECT_EQ(s.length(), expected.size());
    EXPECT_STREQ(s.c_str(), expected.c_str());

    String e("old");
    ASSERT_TRUE(e.format("%s", ""));
    EXPECT_TRUE(e.isEmpty());
}

namespace {
int charWidth(const char* text, void*)
{
    // Each character counts as one unit, so the widths below are plain character counts.
    return static_cast<int>(std::strlen(text));
}
} // namespace

TEST(String, Abbreviate)
{
    EXPECT_STREQ(String("abcd").abbreviate(charWidth, 0).c_str(), "abcd");
    EXPECT_STREQ(String("abcdefghij").abbreviate(charWidth, 100).c_str(), "abcdefghij");
    // Head "abc..." is 6 wide; with 9 there is room 3 for a tail.
    EXPECT_STREQ(String("abcdefghij").abbreviate(charWidth, 9).c_str(), "abc...hij");
    // A head that does not fit leaves the text as it is.
    EXPECT_STREQ(String("abcdefghij").abbreviate(charWidth, 6).c_str(), "abcdefghij");
    // The tail begins at offset 4 at the earliest.
    EXPECT_STREQ(String("abcdefghij").abbreviate(charWidth, 9).c_str(), "abc...hij");
    // The head takes 6 of the 7 units, which leaves a tail of one letter, the h.
    EXPECT_STREQ(String("abcdefgh").abbreviate(charWidth, 7).c_str(), "abc...h");
}
