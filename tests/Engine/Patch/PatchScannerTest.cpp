#include "Engine/Patch/PatchScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zorvik;

namespace {

// Delivers a text in pieces of a chosen size and counts the progress calls.
class TextInput : public PatchInput {
public:
    TextInput(std::string text, std::size_t piece = 7)
        : m_text(std::move(text))
        , m_piece(piece)
    {
    }
    std::size_t readPatchInput(char* buffer, std::size_t size) override
    {
        const std::size_t n = std::min({size, m_piece, m_text.size() - m_pos});
        m_text.copy(buffer, n, m_pos);
        m_pos += n;
        return n;
    }
    void showLoadProgress() override { ++progressCalls; }
    int progressCalls = 0;

private:
    std::string m_text;
    std::size_t m_piece;
    std::size_t m_pos = 0;
};

// Tokens as text: keywords by name, strings quoted, character tokens as 'c'.
std::vector<std::string> tokens(const std::string& text, std::size_t piece = 7)
{
    TextInput input(text, piece);
    PatchScanner scanner(input);
    std::vector<std::string> out;
    for (int t; (t = scanner.next()) != 0;) {
        switch (t) {
        case PatchToken::String:
            out.push_back("\"" + std::string(scanner.text()) + "\"");
            break;
        case PatchToken::DeclOpen:
            out.push_back("<?");
            break;
        case PatchToken::DeclClose:
            out.push_back("?>");
            break;
        case PatchToken::TagOpen:
            out.push_back("<");
            break;
        case PatchToken::TagEnd:
            out.push_back(">");
            break;
        case PatchToken::EndTagOpen:
            out.push_back("</");
            break;
        case PatchToken::EmptyEnd:
            out.push_back("/>");
            break;
        default:
            if (t >= PatchToken::FirstKeyword)
                out.push_back(std::string(patchKeywordText(t)));
            else
                out.push_back("'" + std::string(1, static_cast<char>(t)) + "'");
        }
    }
    return out;
}

using V = std::vector<std::string>;

TEST(PatchScanner, TokenTable)
{
    struct Case {
        const char* text;
        V expected;
    } cases[] = {
        {"<V name=\"gain\" value=\"0.5\"/>",
            {"<", "V", "name", "'='", "\"gain\"", "value", "'='", "\"0.5\"", "/>"}},
        {"<Vname", {"<", "V", "name"}},
        {"VoiceGroup Vx", {"VoiceGroup", "V", "'x'"}},
        {"LoopOffset Loops Loop", {"LoopOffset", "Loops", "Loop"}},
        {"<?xml version=\"1.0\"?>", {"<?", "xml", "version", "'='", "\"1.0\"", "?>"}},
        {"</VmSS_Zone>", {"</", "VmSS_Zone", ">"}},
        {"vmss_zone", {"'v'", "'m'", "'s'", "'s'", "'_'", "'z'", "'o'", "'n'", "'e'"}},
        {"\"a&amp;b&lt;c&quot;d&apos;e\"", {"\"a&b<c\"d'e\""}},
        {"\"x&gt;y\"", {"\"x&gt;y\""}},
        {"\"&#065;&#06;&#300;\"", {"\"A&#06;,\""}},
        {"\"lone & and > \r\t\"", {"\"lone & and > \r\t\""}},
        {"\"\"", {"\"\""}},
        {"\"a\nb\"", {"\"ab\""}},
        {"< \"unterminated", {"<"}},
        {"\t\r <", {"<"}},
        {"/ ? =", {"'/'", "'?'", "'='"}},
    };
    for (const Case& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{32768}})
            EXPECT_EQ(tokens(c.text, piece), c.expected) << c.text << " piece " << piece;
}

TEST(PatchScanner, KeywordCodesFollowTheListOrder)
{
    EXPECT_EQ(patchKeywordText(265), "xml");
    EXPECT_EQ(patchKeywordText(266), "VmSS_Bank");
    EXPECT_EQ(patchKeywordText(279), "version");
    EXPECT_EQ(patchKeywordText(280), "V");
    EXPECT_EQ(patchKeywordText(281), "value");
    EXPECT_EQ(patchKeywordText(315), "Parameters");
    EXPECT_EQ(patchKeywordText(320), "ThudraPatch");
    EXPECT_EQ(patchKeywordText(381), "layerVolume");
    EXPECT_EQ(patchKeywordText(382), "");
    EXPECT_EQ(PatchKeyword::layerVolume, 381);
}

TEST(PatchScanner, LongValueKeepsFirst1024AndHighBytesSurvive)
{
    const std::string big(1500, 'q');
    EXPECT_EQ(tokens("\"" + big + "\" >"), (V{"\"" + std::string(1024, 'q') + "\"", ">"}));
    const V v = tokens("\"caf&#233;\"");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], std::string("\"caf\xE9\""));
}

TEST(PatchScanner, LinesCountOutsideQuotesOnly)
{
    TextInput input("<\n\"a\nb\"\n>\n\n");
    PatchScanner scanner(input);
    EXPECT_EQ(scanner.next(), PatchToken::TagOpen);
    EXPECT_EQ(scanner.next(), PatchToken::String);
    EXPECT_EQ(scanner.next(), PatchToken::TagEnd);
    EXPECT_EQ(scanner.tokenLine(), 3);
    EXPECT_EQ(scanner.column(), 1);
    EXPECT_EQ(scanner.next(), 0);
    EXPECT_EQ(scanner.line(), 5);
    EXPECT_EQ(input.progressCalls, 4);
    EXPECT_EQ(scanner.next(), 0); // stays at the end
}

TEST(PatchScanner, HostileInputStaysBounded)
{
    // One endless quoted value and one endless run of letters: no growth, no failure.
    std::string text = "\"" + std::string(3'000'000, 'x') + "\"";
    text += std::string(100'000, 'Z');
    TextInput input(text, 32768);
    PatchScanner scanner(input);
    EXPECT_EQ(scanner.next(), PatchToken::String);
    EXPECT_EQ(scanner.text().size(), PatchScanner::kValueLimit);
    int n = 0;
    while (scanner.next() == 'Z')
        ++n;
    EXPECT_EQ(n, 100'000);
}

} // namespace
