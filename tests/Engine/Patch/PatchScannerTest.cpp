#include "Engine/Patch/PatchScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <span>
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

// ---------------------------------------------------------------------------
// The scanner as it was before it took runs in one step: the reference the
// current one must match token for token, text, line and column included.
namespace reference {

constexpr std::size_t kReadLimit = PatchScanner::kReadLimit;

constexpr std::array<std::string_view, 117> kKeywords = {"xml", "VmSS_Bank", "VmSS_Program", "VmSS_Group",
    "VmSS_Zone", "VmSS_IntMod", "VmSS_ExtMod", "VmSS_StatMod", "VmSS_Preset", "Loop", "name", "index", "type",
    "groupIdx", "version", "V", "value", "PlayPosOffset", "LoopOffset", "Filter", "Grain", "StartCriteria",
    "FXCompressor", "FXInverter", "FXLoFi", "FXShaper", "FXStereo", "FXFilter", "FXDistortion", "FXDelay",
    "FXChorus", "FXFlanger", "FXPhaser", "FXReverb", "Polyphony", "VoiceGroup", "GroupStart", "LFO",
    "Envelope", "Arpegg", "EnvFollow", "Glide", "XSync", "ModTable", "Groups", "Zones", "Loops",
    "IntModulators", "ExtModulators", "StatModulators", "Parameters", "SendLevels", "Sample", "Automation",
    "AutObj", "ThudraPatch", "volume", "SampleSlot", "label", "pan", "output", "muteGroup", "midiChannel",
    "rootKey", "status", "lowKey", "highKey", "vattack", "vhold", "vdecay", "vsustain", "vrelease", "pdecay1",
    "pdecay2", "pbreak", "pamount", "pitch", "fxstart", "fxlength", "fxcount", "sstart", "fxstartUnit",
    "fxlengthUnit", "sstartUnit", "tuningUnit", "masterAmount", "modPresetName", "modSrc0", "modDest0",
    "modAmt0", "modSrc1", "modDest1", "modAmt1", "modSrc2", "modDest2", "modAmt2", "modSrc3", "modDest3",
    "modAmt3", "modSrc4", "modDest4", "modAmt4", "modSrc5", "modDest5", "modAmt5", "modSrc6", "modDest6",
    "modAmt6", "modSrc7", "modDest7", "modAmt7", "waveshaper", "bitreduction", "file", "lowVelo", "highVelo",
    "layerVolume"};

constexpr std::size_t kLongestKeyword = 14;
constexpr std::size_t kLookahead = 16; // longest keyword or entity, with room
constexpr std::size_t kBufferSize = kReadLimit + 2 * kLookahead;

// Keyword positions by first byte, built once.
struct KeywordIndex {
    std::array<std::vector<unsigned char>, 256> byFirst;
    KeywordIndex()
    {
        for (std::size_t i = 0; i < kKeywords.size(); ++i)
            byFirst[static_cast<unsigned char>(kKeywords[i][0])].push_back(static_cast<unsigned char>(i));
    }
};

const KeywordIndex& keywordIndex()
{
    static const KeywordIndex index;
    return index;
}

class ReferenceScanner {
public:
    static constexpr std::size_t kValueLimit = 1024;
    explicit ReferenceScanner(PatchInput& input)
        : m_input(input)
        , m_buffer(new char[kBufferSize])
    {
    }
    int next();
    std::string_view text() const { return {m_value, m_valueLength}; }
    std::int64_t line() const { return m_line; }
    std::int64_t column() const { return m_tokenColumn; }
    std::int64_t tokenLine() const { return m_tokenLine; }

private:
    std::size_t ensure(std::size_t n);
    void advance(std::size_t n);
    int scanQuoted();

    PatchInput& m_input;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_inputEnded = false;
    char m_value[kValueLimit];
    std::size_t m_valueLength = 0;
    std::int64_t m_line = 1;
    std::int64_t m_column = 1;
    std::int64_t m_tokenLine = 1;
    std::int64_t m_tokenColumn = 1;
};

std::size_t ReferenceScanner::ensure(std::size_t n)
{
    if (m_end - m_pos >= n || m_inputEnded)
        return m_end - m_pos;
    std::memmove(m_buffer.get(), m_buffer.get() + m_pos, m_end - m_pos);
    m_end -= m_pos;
    m_pos = 0;
    while (m_end < n && !m_inputEnded) {
        const std::size_t room = std::min(kBufferSize - m_end, kReadLimit);
        const std::size_t got = m_input.readPatchInput(m_buffer.get() + m_end, room);
        if (got == 0 || got > room)
            m_inputEnded = true;
        else
            m_end += got;
    }
    return m_end;
}

void ReferenceScanner::advance(std::size_t n)
{
    m_pos += n;
    m_column += static_cast<std::int64_t>(n);
}

int ReferenceScanner::next()
{
    for (;;) {
        const std::size_t avail = ensure(kLookahead);
        if (avail == 0)
            return PatchToken::End;
        const char* p = m_buffer.get() + m_pos;
        const unsigned char c = static_cast<unsigned char>(p[0]);
        m_tokenLine = m_line;
        m_tokenColumn = m_column;
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
            advance(1);
            continue;
        case '\n':
            m_pos += 1;
            ++m_line;
            m_column = 1;
            m_input.showLoadProgress();
            continue;
        case '"':
            advance(1);
            if (const int t = scanQuoted(); t != PatchToken::End)
                return t;
            continue; // unterminated value at the end: dropped
        case '<':
            if (avail >= 2 && p[1] == '?') {
                advance(2);
                return PatchToken::DeclOpen;
            }
            if (avail >= 2 && p[1] == '/') {
                advance(2);
                return PatchToken::EndTagOpen;
            }
            advance(1);
            return PatchToken::TagOpen;
        case '>':
            advance(1);
            return PatchToken::TagEnd;
        case '?':
            if (avail >= 2 && p[1] == '>') {
                advance(2);
                return PatchToken::DeclClose;
            }
            break;
        case '/':
            if (avail >= 2 && p[1] == '>') {
                advance(2);
                return PatchToken::EmptyEnd;
            }
            break;
        default: {
            std::size_t best = 0;
            int code = 0;
            for (const unsigned char k : keywordIndex().byFirst[c]) {
                const std::string_view word = kKeywords[k];
                if (word.size() > best && word.size() <= avail
                    && std::memcmp(p, word.data(), word.size()) == 0) {
                    best = word.size();
                    code = PatchToken::FirstKeyword + k;
                }
            }
            static_assert(kLongestKeyword <= kLookahead);
            if (best > 0) {
                advance(best);
                return code;
            }
            break;
        }
        }
        advance(1);
        return c;
    }
}

int ReferenceScanner::scanQuoted()
{
    m_valueLength = 0;
    const auto append = [this](char ch) {
        if (m_valueLength < kValueLimit)
            m_value[m_valueLength++] = ch;
    };
    for (;;) {
        const std::size_t avail = ensure(kLookahead);
        if (avail == 0)
            return PatchToken::End;
        const char* p = m_buffer.get() + m_pos;
        const char c = p[0];
        if (c == '"') {
            advance(1);
            return PatchToken::String;
        }
        if (c == '\n') { // no part of the value and no line
            advance(1);
            continue;
        }
        if (c == '&') {
            const std::string_view rest(p, avail);
            static constexpr std::pair<std::string_view, char> kEntities[]
                = {{"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}};
            bool matched = false;
            for (const auto& [entity, ch] : kEntities) {
                if (rest.substr(0, entity.size()) == entity) {
                    append(ch);
                    advance(entity.size());
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
            if (avail >= 6 && p[1] == '#' && p[5] == ';' && std::isdigit(static_cast<unsigned char>(p[2]))
                && std::isdigit(static_cast<unsigned char>(p[3]))
                && std::isdigit(static_cast<unsigned char>(p[4]))) {
                const int n = (p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0');
                append(static_cast<char>(static_cast<unsigned char>(n % 256)));
                advance(6);
                continue;
            }
        }
        append(c);
        advance(1);
    }
}

} // namespace reference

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

// One token as both scanners see it.
struct Seen {
    int code;
    std::string text;
    std::int64_t line, tokenLine, column;
    bool operator==(const Seen&) const = default;
};

template <class Scanner> std::vector<Seen> trace(const std::string& text, std::size_t piece)
{
    TextInput input(text, piece);
    Scanner scanner(input);
    std::vector<Seen> out;
    for (;;) {
        const int t = scanner.next();
        out.push_back({t, t == PatchToken::String ? std::string(scanner.text()) : std::string(),
            scanner.line(), scanner.tokenLine(), scanner.column()});
        if (t == 0)
            break;
    }
    return out;
}

// Random text built from the pieces the scanner decides on: keywords and
// their prefixes and extensions, entities whole and cut, quotes, blanks and
// line feeds, high bytes.
std::string randomText(std::mt19937& rng, std::size_t size)
{
    static const char* const kPieces[] = {"<", "</", "<?", "?>", "/>", ">", "\"", "\"", "=", " ", "  ", "\t",
        "\r", "\n", "V", "Vx", "VmSS_Group", "VmSS_Gro", "name", "names", "value", "modSrc7", "modSrc",
        "modAmt12", "layerVolume", "layerVolumes", "xml", "&amp;", "&am", "&quot;", "&apos;", "&lt;", "&gt;",
        "&#065;", "&#06", "&#300;", "&", "0.5", "abc_9", "_", "Z", "\xE9", "\x01", "ThudraPatch", "LFO",
        "LoopOffset", "Loops"};
    std::string out;
    while (out.size() < size)
        out += kPieces[rng() % std::size(kPieces)];
    return out;
}

TEST(PatchScanner, MatchesTheReferenceScannerOnEveryCut)
{
    std::mt19937 rng(20261213);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i)
        texts.push_back(randomText(rng, 40 + rng() % 400));
    // Tokens and entities across the window's refill at 32768 bytes, and a
    // text ending inside a keyword, an entity and a quoted value.
    for (std::size_t shift = 0; shift < 20; ++shift) {
        std::string t(32768 - shift - 8, ' ');
        t += "<VmSS_Group name=\"a&quot;b&#065;c\" modSrc3 layerVolume \"" + std::string(2000, 'y') + "\"\n";
        texts.push_back(t);
    }
    texts.push_back("<V name=\"x&quo");
    texts.push_back("\"abc&#06");
    texts.push_back("VmSS_Zon");
    texts.push_back("\"" + std::string(1030, 'a') + "&amp;\" \"b\"");
    for (const std::string& text : texts)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{32768}})
            ASSERT_EQ(trace<PatchScanner>(text, piece), trace<reference::ReferenceScanner>(text, piece))
                << "piece " << piece << " text " << text.substr(0, 200);
}

TEST(PatchScanner, AStringTextOutlivesTheNextString)
{
    // The parser holds two tokens: the older text must survive the newer one.
    TextInput input("\"first&amp;\" \"second\" \"third\"", 3);
    PatchScanner scanner(input);
    ASSERT_EQ(scanner.next(), PatchToken::String);
    const std::string_view first = scanner.text();
    ASSERT_EQ(scanner.next(), PatchToken::String);
    EXPECT_EQ(first, "first&");
    EXPECT_EQ(scanner.text(), "second");
    const std::string_view second = scanner.text();
    // An unterminated value at the end is dropped and leaves the last text alone.
    TextInput tail("\"a\" \"b\" \"cut", 2);
    PatchScanner s2(tail);
    ASSERT_EQ(s2.next(), PatchToken::String);
    ASSERT_EQ(s2.next(), PatchToken::String);
    const std::string_view b = s2.text();
    EXPECT_EQ(s2.next(), 0);
    EXPECT_EQ(b, "b");
    EXPECT_EQ(s2.text(), "b");
    ASSERT_EQ(scanner.next(), PatchToken::String);
    EXPECT_EQ(second, "second");
    EXPECT_EQ(scanner.text(), "third");
}

} // namespace

namespace {

// The tokens of a text as the parser meets them: with fast set, a "<V" just
// scanned is offered to plainValueLine and the input after a "/>" to
// plainValueElement. A line read in one step is written as the tokens it
// stands for; only the positions of the last ("/>") are known then, so on both
// sides every whole short line carries no positions before its "/>".
// Everything else must agree, positions included.
std::vector<Seen> valueLineTrace(const std::string& text, std::size_t piece, bool fast, int* taken = nullptr)
{
    TextInput input(text, piece);
    PatchScanner scanner(input);
    std::vector<Seen> out;
    const auto record = [&](int t) {
        out.push_back({t, t == PatchToken::String ? std::string(scanner.text()) : std::string(),
            scanner.line(), scanner.tokenLine(), scanner.column()});
    };
    const auto last
        = [&](std::size_t back) { return out.size() > back ? out[out.size() - 1 - back].code : -1; };
    const auto lineRead = [&](bool withOpen, std::string_view name, std::string_view value) {
        if (withOpen) {
            out.push_back({PatchToken::TagOpen, "", 0, 0, 0});
            out.push_back({PatchKeyword::V, "", 0, 0, 0});
        }
        for (const Seen& s :
            std::initializer_list<Seen>{{PatchKeyword::name, "", 0, 0, 0}, {'=', "", 0, 0, 0},
                {PatchToken::String, std::string(name), 0, 0, 0}, {PatchKeyword::value, "", 0, 0, 0},
                {'=', "", 0, 0, 0}, {PatchToken::String, std::string(value), 0, 0, 0}})
            out.push_back(s);
        EXPECT_EQ(scanner.text(), value);
        record(PatchToken::EmptyEnd);
        if (taken)
            ++*taken;
    };
    for (;;) {
        std::string_view name, value;
        if (fast && last(1) == PatchToken::TagOpen && last(0) == PatchKeyword::V
            && scanner.plainValueLine(name, value)) {
            lineRead(false, name, value);
            continue;
        }
        if (fast && last(0) == PatchToken::EmptyEnd && scanner.plainValueElement(name, value)) {
            lineRead(true, name, value);
            continue;
        }
        const int t = scanner.next();
        record(t);
        if (t == 0)
            break;
    }
    out.push_back({-1, "progress calls", input.progressCalls, 0, 0});
    static constexpr int kLine[] = {PatchToken::TagOpen, PatchKeyword::V, PatchKeyword::name, '=',
        PatchToken::String, PatchKeyword::value, '=', PatchToken::String, PatchToken::EmptyEnd};
    constexpr std::size_t kLength = std::size(kLine);
    for (std::size_t i = 0; i + kLength <= out.size(); ++i) {
        bool whole = true;
        for (std::size_t k = 0; k < kLength && whole; ++k)
            whole = out[i + k].code == kLine[k];
        if (whole)
            for (std::size_t k = 0; k + 1 < kLength; ++k)
                out[i + k].line = out[i + k].tokenLine = out[i + k].column = 0;
    }
    return out;
}

std::string randomValueLines(std::mt19937& rng, std::size_t size)
{
    static const char* const kPieces[] = {"<V", "<V", "<V", " name=\"a\"", " name=\"gain\"", "name=", " name",
        "names=\"a\"", " = ", "=", "\"0.5\"", "\"x&amp;y\"", "\"&#233;\"", "\"\xE9\"", "\"\"", "\"a\nb\"",
        " value=\"1\"", " value=\"-0.25\"", "value", " value =\t\"7\"", "/>", " />", "></V>", "/>\n", " ",
        "\t", "\r", "\n", "<Parameters>", "</Parameters>\n", "\"", "'a'", "<V name=\"k\" value=\"1\"/>\n",
        "<V name=\"kk\" value=\"2\"/>\n"};
    std::string out;
    while (out.size() < size)
        out += kPieces[rng() % std::size(kPieces)];
    return out;
}

// A plain value line read in one step leaves the scanner where the token path
// leaves it, with the same texts, and anything else is left to the token path.
TEST(PatchScanner, PlainValueLineMatchesTheTokenPath)
{
    std::mt19937 rng(20261214);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(randomValueLines(rng, 20 + rng() % 300));
    const std::string longest(PatchScanner::kValueLimit - 1, 'v');
    texts.push_back("<V name=\"" + longest + "\" value=\"" + longest + "\"/>");
    texts.push_back("<V name=\"a\" value=\"" + longest + "w\"/>"); // at the limit: token path
    texts.push_back("<V name=\"a\" value=\"1\"");
    texts.push_back("<V name=\"a\" value=\"1\"/");
    texts.push_back("<V value=\"1\" name=\"a\"/>");
    texts.push_back("<Vx name=\"a\" value=\"1\"/>");
    // Lines across the window's refill at 32768 bytes.
    for (std::size_t shift = 0; shift < 40; ++shift) {
        std::string t(32768 - 20 - shift, ' ');
        for (int i = 0; i < 4; ++i)
            t += "<V name=\"param" + std::to_string(i) + "\" value=\"0.125\"/>\n";
        texts.push_back(t);
    }
    int taken = 0;
    for (const std::string& text : texts)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{32768}})
            ASSERT_EQ(valueLineTrace(text, piece, true, &taken), valueLineTrace(text, piece, false))
                << "piece " << piece << " text " << text.substr(0, 200);
    EXPECT_GT(taken, 200) << "the one-step reads were tried and taken";
}

} // namespace

namespace {

struct LineTaker : PlainValueTaker {
    std::vector<std::string> lines;
    void take(std::string_view name, std::string_view value) override
    {
        lines.push_back(std::string(name) + "=" + std::string(value));
    }
};

// Everything plainValueElements tells, call by call, with the tokens between
// the calls: the count, the lines taken, text, line, token line and column,
// and the progress calls. keeps: a taker that keeps the lines; record: the
// record the input hands the scanner.
std::vector<std::string> elementsTrace(const std::string& text, std::size_t piece, bool keeps,
    ValueLineRecord* record, std::size_t readLimit = PatchScanner::kReadLimit)
{
    TextInput input(text, piece);
    input.valueLines = record;
    PatchScanner scanner(input, readLimit);
    LineTaker taker;
    taker.keepsLines = keeps;
    std::vector<std::string> out;
    const auto where = [&] {
        return std::string(scanner.text()) + " " + std::to_string(scanner.line()) + " "
            + std::to_string(scanner.tokenLine()) + ":" + std::to_string(scanner.column());
    };
    for (;;) {
        const std::size_t count = scanner.plainValueElements(taker);
        out.push_back("lines " + std::to_string(count) + " " + where());
        const int t = scanner.next();
        out.push_back("token " + std::to_string(t) + " " + where());
        if (t == PatchToken::End)
            break;
    }
    if (keeps)
        out.insert(out.end(), taker.lines.begin(), taker.lines.end());
    out.push_back("progress " + std::to_string(input.progressCalls));
    return out;
}

// Runs of written lines in the shapes the checking loop meets: indentation
// from none to past its 16 spaces, a first line without its line feed,
// values at the limit, damage inside a run, runs across the window's refill.
std::vector<std::string> writtenRuns()
{
    const std::string longest(PatchScanner::kValueLimit - 1, 'v');
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "\n" + std::string(static_cast<std::size_t>(i % 18), ' ') + "<V name=\"p" + std::to_string(i)
            + "\" value=\"" + std::to_string(i * 0.125) + "\"/>";
    std::vector<std::string> texts = {
        "<Parameters>" + lines + "\n</Parameters>\n",
        "<V name=\"a\" value=\"1\"/>" + lines + "\n<x/>",
        "<P>" + lines + "\n<V name=\"" + longest + "\" value=\"" + longest + "\"/>" + lines + "\n</P>",
        "<P>" + lines + "\n<V name=\"a\" value=\"" + longest + "w\"/>" + lines + "\n</P>",
        "<P>" + lines + "\n<V name=\"a\" value=\"b&amp;c\"/>" + lines + "\n</P>",
        "<P>" + lines + "\n<V name=\"a\" value=\"1\"/ >" + lines + "\n</P>",
        "<P>" + lines + "\n<V name=\"a\" value=\"1\"/><V name=\"b\" value=\"2\"/>" + lines + "\n</P>",
        "<P>" + lines.substr(0, lines.size() - 5),
    };
    std::string big = "<P>";
    while (big.size() < 3 * 32768)
        big += lines;
    texts.push_back(big + "\n</P>\n");
    return texts;
}

} // namespace

// Lines a checking scanner recorded are taken by a later scanner over the
// same text exactly as it would read them itself, however the windows of
// the two fall; past the record's bound the later scanner tests the lines
// again.
TEST(PatchScanner, RecordedValueLinesReadAsTestedOnes)
{
    static const std::size_t kPieces[] = {1, 17, 4096, 32768};
    static const std::size_t kBounds[] = {0, 300, ValueLineRecord::kByteLimit};
    std::size_t recorded = 0;
    for (const std::string& text : writtenRuns()) {
        // Texts past the window meet its refill at the larger pieces.
        const std::size_t firstPiece = text.size() > 32768 ? 1 : 0;
        for (const std::size_t buildPiece : std::span(kPieces).subspan(firstPiece)) {
            const std::vector<std::string> tested = elementsTrace(text, buildPiece, true, nullptr);
            for (const std::size_t checkPiece : std::span(kPieces).subspan(firstPiece)) {
                for (const std::size_t bound : kBounds) {
                    ValueLineRecord record;
                    record.byteLimit = bound;
                    record.reset(true);
                    // The checking scanner itself reads as without a record.
                    ASSERT_EQ(elementsTrace(text, checkPiece, false, &record),
                        elementsTrace(text, checkPiece, false, nullptr));
                    EXPECT_LE(record.size() * 4 + record.runCount() * sizeof(ValueLineRecord::Run), bound);
                    recorded += record.size();
                    record.startReading();
                    ASSERT_EQ(elementsTrace(text, buildPiece, true, &record), tested)
                        << "pieces " << checkPiece << "/" << buildPiece << " bound " << bound << " text "
                        << text.substr(0, 200);
                }
            }
        }
    }
    EXPECT_GT(recorded, 10000u) << "lines were recorded";
}

namespace {

// The trace of a reading scanner without the lines it took: what a checking
// scanner over the same text must tell.
std::vector<std::string> withoutTakenLines(std::vector<std::string> trace)
{
    std::erase_if(trace, [](const std::string& s) {
        return !s.starts_with("lines ") && !s.starts_with("token ") && !s.starts_with("progress ");
    });
    return trace;
}

} // namespace

// The checking scanner tests most written lines on masks of the 64 bytes
// from their line feed. Lines whose parts fall on either side of that
// window's end, damaged there or not, and runs ending short of the room it
// wants, stop the checking scanner where the reading scanner stops, and the
// lines it records read back as the reading scanner reads them.
TEST(PatchScanner, CheckedLinesAtTheMaskWindowsEdgeStopWhereReadLinesStop)
{
    const auto run = [](int from, int count) {
        std::string lines;
        for (int i = from; i < from + count; ++i)
            lines += "\n      <V name=\"p" + std::to_string(i) + "\" value=\"" + std::to_string(i) + "\"/>";
        return lines;
    };
    // Each middle line is made 58 to 72 bytes long from its line feed with
    // the padding in the name or in the value, with each ending.
    const char* const kEndings[] = {"\"/>", "\"/", "\"/ >", "\"/>x", "\"/><V name=\"a\" value=\"1\"/>",
        "&amp;\"/>", "\"/>\r", "\"/>\n\n", "\" />"};
    std::vector<std::string> texts;
    for (std::size_t spaces : {0, 4, 15, 16}) {
        for (std::size_t length = 58; length <= 72; ++length) {
            for (const char* ending : kEndings) {
                for (const bool padName : {false, true}) {
                    const std::size_t fixed = 1 + spaces + 9 + 9 + 3;
                    const std::string pad(length > fixed + 2 ? length - fixed - 2 : 1, padName ? 'n' : 'v');
                    const std::string line = "\n" + std::string(spaces, ' ') + "<V name=\""
                        + (padName ? pad : "n") + "\" value=\"" + (padName ? "v" : pad) + ending;
                    texts.push_back("<P>" + run(0, 6) + line + run(6, 6) + "\n</P>\n");
                    // The same line where less than the window's room is left.
                    if (length % 5 == 0)
                        texts.push_back("<P>" + run(0, 6) + line + run(6, 1) + "\n</P>");
                }
            }
        }
    }
    // A run whose last lines come ever closer to the end of the input.
    for (std::size_t tail = 0; tail < 110; tail += 3)
        texts.push_back("<P>" + run(0, 12) + std::string(tail, ' '));
    std::size_t checked = 0;
    for (const std::string& text : texts) {
        for (const std::size_t piece : {std::size_t{97}, std::size_t{32768}}) {
            const std::vector<std::string> read = elementsTrace(text, piece, true, nullptr);
            ValueLineRecord record;
            record.reset(true);
            ASSERT_EQ(elementsTrace(text, piece, false, &record), withoutTakenLines(read))
                << "piece " << piece << " text " << text;
            checked += record.size();
            record.startReading();
            ASSERT_EQ(elementsTrace(text, piece, true, &record), read)
                << "piece " << piece << " text " << text;
        }
    }
    // Small windows, each read filling the buffer: runs meet the window's
    // end at every offset of a line.
    std::string same = "<P>";
    for (int i = 0; i < 300; ++i)
        same += "\n  <V name=\"p\" value=\"" + std::to_string(i % 7) + "\"/>";
    same += "\n</P>";
    for (std::size_t readLimit = 64; readLimit < 160; readLimit += 5)
        ASSERT_EQ(elementsTrace(same, 1 << 20, false, nullptr, readLimit),
            withoutTakenLines(elementsTrace(same, 1 << 20, true, nullptr, readLimit)))
            << readLimit;
    EXPECT_GT(checked, 20000u) << "lines were checked";
}
