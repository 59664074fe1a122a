#include "Engine/Patch/PatchScanner.h"

#include "Engine/Patch/PatchElements.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvik {

namespace {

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

static_assert(PatchToken::FirstKeyword + kKeywords.size() - 1 == PatchToken::LastKeyword);

constexpr std::size_t kLongestKeyword = 14;
constexpr std::size_t kLookahead = 16; // longest keyword or entity, with room
// Bytes behind the buffer that a 16-byte load may touch (never taken as input).
constexpr std::size_t kOverread = 16;
// What the scanner reads when a viewed input has nothing (more) to give.
alignas(16) constexpr char kNoText[kOverread + 16] = {};

// Bytes that can be part of a keyword.
constexpr bool isWordByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool allWordBytes(std::string_view w)
{
    for (const char c : w)
        if (!isWordByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

constexpr bool keywordsAreWords()
{
    for (const std::string_view w : kKeywords)
        if (w.empty() || w.size() > kLongestKeyword || !allWordBytes(w))
            return false;
    return true;
}
// The exact lookup below relies on this: a keyword found at a position is a
// prefix of the run of word bytes there, so a run that is itself a keyword is
// the longest match.
static_assert(keywordsAreWords());

enum ByteClass : unsigned char { kOther, kBlank, kWord };

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = isWordByte(static_cast<unsigned char>(c)) ? kWord : kOther;
    t[' '] = t['\t'] = t['\r'] = kBlank;
    return t;
}();

// Bytes that end a plain run inside a quoted value.
[[maybe_unused]] constexpr std::array<bool, 256> kQuoteStop = [] {
    std::array<bool, 256> t{};
    t['"'] = t['&'] = t['\n'] = true;
    return t;
}();

// The first quote, ampersand or line feed in [p, end), or end. Reads up to 15
// bytes past end, which the buffer's tail allows.
inline const char* quoteStop(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i feed = _mm_set1_epi8('\n');
    for (; p < end; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, amp)), _mm_cmpeq_epi8(v, feed));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
            const char* const at = p + __builtin_ctz(static_cast<unsigned>(mask));
            return at < end ? at : end;
        }
    }
    return end;
#else
    while (p < end && !kQuoteStop[static_cast<unsigned char>(*p)])
        ++p;
    return p;
#endif
}

// The quotes, ampersands and line feeds among the 64 bytes at p (stops), and
// the line feeds alone (feeds), one bit a byte, the byte at p in bit 0.
struct StopMasks {
    std::uint64_t stops;
    std::uint64_t feeds;
};

inline StopMasks stopMasks(const char* p)
{
    StopMasks m{0, 0};
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i feed = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i f = _mm_cmpeq_epi8(v, feed);
        const __m128i s = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, amp)), f);
        m.stops |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(s))) << (16 * i);
        m.feeds |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(f))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t(1) << i;
        if (kQuoteStop[static_cast<unsigned char>(p[i])])
            m.stops |= bit;
        if (p[i] == '\n')
            m.feeds |= bit;
    }
#endif
    return m;
}

// The length of the run of blanks (space, tab, carriage return) at p, at most
// avail. Indentation is spaces: they are passed 16 at a time (reading up to 15
// bytes past p + avail, which the buffer's tail allows), other blanks singly.
inline std::size_t blankRun(const char* p, std::size_t avail)
{
    std::size_t n = 0;
    for (;;) {
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(' ');
        while (n < avail) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
            const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
            if (spaces != 0xFFFF) {
                n += static_cast<std::size_t>(__builtin_ctz(~spaces));
                break;
            }
            n += 16;
        }
        n = std::min(n, avail);
#endif
        if (n == avail || kByteClass[static_cast<unsigned char>(p[n])] != kBlank)
            return n;
        ++n;
    }
}

constexpr std::size_t kHashSize = 512;

constexpr std::size_t wordHash(const char* p, std::size_t n)
{
    const auto b = [p](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) * 131 + b(n - 1) * 31 + b(n / 2) * 7 + n * 17) & (kHashSize - 1);
}

// Keyword positions by first byte (for the longest-prefix search) and an
// open-addressed table of the whole words (for the common case of a keyword
// followed by a byte that cannot continue it), built once.
struct KeywordIndex {
    std::array<std::vector<unsigned char>, 256> byFirst;
    std::array<unsigned char, kHashSize> slots; // keyword position + 1, 0 = empty
    KeywordIndex()
    {
        slots.fill(0);
        for (std::size_t i = 0; i < kKeywords.size(); ++i) {
            const std::string_view w = kKeywords[i];
            byFirst[static_cast<unsigned char>(w[0])].push_back(static_cast<unsigned char>(i));
            std::size_t h = wordHash(w.data(), w.size());
            while (slots[h] != 0)
                h = (h + 1) & (kHashSize - 1);
            slots[h] = static_cast<unsigned char>(i + 1);
        }
    }
    /// The keyword position of exactly p[0, n), or -1.
    int exact(const char* p, std::size_t n) const
    {
        for (std::size_t h = wordHash(p, n);; h = (h + 1) & (kHashSize - 1)) {
            const unsigned s = slots[h];
            if (s == 0)
                return -1;
            const std::string_view w = kKeywords[s - 1];
            if (w.size() == n) {
                std::size_t i = 0;
                while (i < n && w[i] == p[i])
                    ++i;
                if (i == n)
                    return static_cast<int>(s - 1);
            }
        }
    }
};

inline std::string_view keywordText(int code)
{
    if (code < PatchToken::FirstKeyword || code > PatchToken::LastKeyword)
        return {};
    return kKeywords[static_cast<std::size_t>(code - PatchToken::FirstKeyword)];
}

const KeywordIndex& keywordIndex()
{
    static const KeywordIndex index;
    return index;
}

// Each keyword in 16 bytes, zero-padded, for comparing it with one load.
struct PaddedKeywords {
    alignas(16) char words[kKeywords.size()][16];
};
constexpr PaddedKeywords kPaddedKeywords = [] {
    PaddedKeywords t{};
    for (std::size_t k = 0; k < kKeywords.size(); ++k)
        for (std::size_t i = 0; i < kKeywords[k].size(); ++i)
            t.words[k][i] = kKeywords[k][i];
    return t;
}();
static_assert(kLongestKeyword < 16);

// Whether p begins with the keyword of that code (a valid keyword code). p
// has 16 readable bytes: the scanner's window and every view have at least
// 16 more behind their text.
inline bool keywordBytesAt(const char* p, int code)
{
    const auto k = static_cast<std::size_t>(code - PatchToken::FirstKeyword);
    const std::size_t size = kKeywords[k].size();
#if defined(__SSE2__)
    const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(kPaddedKeywords.words[k]));
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want)));
    const unsigned wanted = (1u << size) - 1;
    return (same & wanted) == wanted;
#else
    return std::memcmp(p, kPaddedKeywords.words[k], size) == 0;
#endif
}

} // namespace

std::string_view patchKeywordText(int code)
{
    return keywordText(code);
}

void ValueLineRecord::reset(bool recording)
{
    m_lines.reset();
    m_size = 0;
    m_capacity = 0;
    m_runs = {};
    m_nextRun = 0;
    m_recording = recording;
    m_reading = false;
}

std::uint32_t* ValueLineRecord::room(std::size_t most)
{
    const std::size_t lineBytes = sizeof(std::uint32_t);
    const std::size_t runBytes = sizeof(Run);
    // The lines and one more run must fit the bound.
    if (most > byteLimit / lineBytes
        || (m_size + most) * lineBytes + (m_runs.size() + 1) * runBytes > byteLimit)
        return nullptr;
    if (m_size + most > m_capacity) {
        const std::size_t capacity
            = std::min(std::max({m_size + most, 2 * m_capacity, std::size_t(4096)}), byteLimit / lineBytes);
        std::unique_ptr<std::uint32_t[]> grown(new std::uint32_t[capacity]);
        if (m_size > 0)
            std::memcpy(grown.get(), m_lines.get(), m_size * lineBytes);
        m_lines = std::move(grown);
        m_capacity = capacity;
    }
    return m_lines.get() + m_size;
}

void ValueLineRecord::keepRun(std::uint64_t offset, std::size_t count)
{
    if (count == 0)
        return;
    m_runs.push_back({offset, static_cast<std::uint32_t>(m_size), static_cast<std::uint32_t>(count)});
    m_size += count;
}

PatchScanner::PatchScanner(PatchInput& input, std::size_t readLimit)
    : m_input(input)
    , m_readLimit(std::clamp<std::size_t>(readLimit, 4 * kLookahead, kLargestReadLimit))
    , m_bufferSize(m_readLimit + 2 * kLookahead)
    , m_viewed(input.viewsPatchInput())
{
    if (!m_viewed)
        m_buffer.reset(new char[m_bufferSize + kOverread]());
    m_data = m_viewed ? kNoText : m_buffer.get();
}

PatchScanner::~PatchScanner() = default;

std::size_t PatchScanner::refillView(std::size_t n)
{
    // The input holds the text: take its view from the scanning position on.
    m_base += m_pos;
    const PatchInput::View view = m_input.viewPatchInput(m_base, n);
    m_pos = 0;
    if (view.size == 0 || view.data == nullptr) {
        m_data = kNoText;
        m_end = 0;
        m_inputEnded = true;
        return 0;
    }
    m_data = view.data;
    m_end = view.size;
    // A view shorter than asked for ends the input.
    m_inputEnded = view.size < n;
    return m_end;
}

std::size_t PatchScanner::refill(std::size_t n)
{
    if (m_viewed)
        return refillView(n);
    m_base += m_pos;
    std::memmove(m_buffer.get(), m_data + m_pos, m_end - m_pos);
    m_end -= m_pos;
    m_pos = 0;
    while (m_end < n && !m_inputEnded) {
        const std::size_t room = std::min(m_bufferSize - m_end, m_readLimit);
        const std::size_t got = m_input.readPatchInput(m_buffer.get() + m_end, room);
        if (got == 0 || got > room)
            m_inputEnded = true;
        else
            m_end += got;
    }
    return m_end;
}

int PatchScanner::next()
{
    for (;;) {
        const std::size_t avail = ensure(kLookahead);
        if (avail == 0)
            return PatchToken::End;
        const char* p = m_data + m_pos;
        const unsigned char c = static_cast<unsigned char>(p[0]);
        m_tokenLine = m_line;
        m_tokenColumn = m_column;
        switch (c) {
        case ' ':
        case '\t':
        case '\r': {
            // The whole run at once; the token position is left at its last byte.
            const std::size_t n = 1 + blankRun(p + 1, avail - 1);
            m_tokenColumn = m_column + static_cast<std::int64_t>(n) - 1;
            advance(n);
            continue;
        }
        case '\n':
            passLineFeed();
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
        default:
            if (kByteClass[c] == kWord) {
                if (const int code = scanWord(p, avail); code != 0)
                    return code;
            }
            break;
        }
        advance(1);
        return c;
    }
}

bool PatchScanner::plainValueLine(std::string_view& name, std::string_view& value)
{
    return oneStepReads && plainValueRest(m_data + m_pos, name, value);
}

std::size_t PatchScanner::passBlanksSlow()
{
    for (;;) {
        const std::size_t avail = ensure(kLookahead);
        if (avail == 0)
            return 0;
        const char* p = m_data + m_pos;
        if (p[0] == '\n') {
            m_tokenLine = m_line;
            m_tokenColumn = m_column;
            passLineFeed();
            continue;
        }
        if (kByteClass[static_cast<unsigned char>(p[0])] != kBlank)
            return avail;
        const std::size_t n = 1 + blankRun(p + 1, avail - 1);
        m_tokenLine = m_line;
        m_tokenColumn = m_column + static_cast<std::int64_t>(n) - 1;
        advance(n);
    }
}

bool PatchScanner::plainValueElement(std::string_view& name, std::string_view& value)
{
    if (!oneStepReads || passBlanks() < 3)
        return false;
    const char* const p = m_data + m_pos;
    if (p[0] != '<' || p[1] != 'V' || kByteClass[static_cast<unsigned char>(p[2])] == kWord)
        return false;
    return plainValueRest(p + 2, name, value);
}

std::size_t PatchScanner::plainValueElements(PlainValueTaker& taker)
{
    if (!oneStepReads)
        return 0;
    std::size_t count = 0;
    for (;;) {
        count += taker.keepsLines || !checkOnlyLines ? writtenValueLines(taker) : checkedValueLines();
        if (count > taker.most)
            return count;
        std::string_view name, value;
        if (!plainValueElement(name, value))
            return count;
        taker.take(name, value);
        ++count;
    }
}

namespace {

// One call per line, kept out of the line loop: inlined there, the list's
// copying spills the loop's state.
[[gnu::noinline]] void appendLine(ValueList& list, std::string_view name, std::string_view value)
{
    list.append(name, value);
}

} // namespace

std::size_t PatchScanner::writtenValueLines(PlainValueTaker& taker)
{
    // What plainValueElement does for each line, with the scanner's state
    // kept in locals and stored once: the line feed (told to the input as
    // next() does), the indentation and ` name="n" value="v"/>` in place.
    static constexpr char kOpen[] = "<V name=\"";
    static constexpr char kMiddle[] = "\" value=\"";
    constexpr std::size_t kOpenSize = sizeof kOpen - 1;
    constexpr std::size_t kMiddleSize = sizeof kMiddle - 1;
    const char* const start = m_data + m_pos;
    const char* const end = m_data + m_end;
    const char* p = start;
    const char* lineStart = nullptr; // the first byte of p's line, once a line feed passed here
    const auto columnOf
        = [&](const char* q) { return lineStart != nullptr ? q - lineStart + 1 : m_column + (q - start); };
    enum class Last { Nothing, Feed, Blanks, Line } last = Last::Nothing;
    std::int64_t feedColumn = 0;
    std::string_view lastValue;
    std::size_t count = 0;
    // Room for the 16-byte reads below (the buffer's tail takes what passes end).
    // The first line may start here, its line feed and indentation passed.
    if (end - p <= 32 || (*p != '\n' && std::memcmp(p, kOpen, kOpenSize) != 0))
        return 0;
    // Lines a scanner over the same text checked already are taken as they
    // were measured there, as long as this window holds them whole; the
    // loop below then goes on from the first line not taken, tests and all.
    ValueLineRecord* const record = m_input.valueLines;
    if (taker.keepsLines && record != nullptr && record->reading()) {
        if (const ValueLineRecord::Run* run = record->runAt(m_base + m_pos)) {
            const std::uint32_t* line = record->lines() + run->first;
            const std::uint32_t* const lastLine = line + run->count;
            for (; line != lastLine && end - p > 32; ++line) {
                const std::uint32_t l = *line;
                const std::size_t feed = ValueLineRecord::feedOf(l);
                const std::size_t nameSize = ValueLineRecord::nameOf(l);
                const std::size_t valueSize = ValueLineRecord::valueOf(l);
                const std::size_t lineSize = feed + ValueLineRecord::spacesOf(l) + kOpenSize + nameSize
                    + kMiddleSize + valueSize + 3;
                if (static_cast<std::size_t>(end - p) < lineSize)
                    break;
                if (feed != 0) {
                    lineStart = p + 1;
                    if (++m_line >= m_input.progressLine)
                        m_input.showLoadProgress();
                }
                const char* const v0 = p + (lineSize - 3 - valueSize);
                lastValue = std::string_view(v0, valueSize);
                const std::string_view name(v0 - kMiddleSize - nameSize, nameSize);
                if (taker.list != nullptr && !*taker.takeInstead)
                    appendLine(*taker.list, name, lastValue);
                else
                    taker.take(name, lastValue);
                ++count;
                p += lineSize;
                last = Last::Line;
            }
        }
    }
    while (end - p > 32) {
        if (*p == '\n') {
            feedColumn = columnOf(p);
            lineStart = ++p;
            last = Last::Feed;
            if (++m_line >= m_input.progressLine)
                m_input.showLoadProgress();
            const std::size_t spaces = leadingSpaces(p);
            if (spaces == 16)
                break;
            if (spaces > 0) {
                p += spaces;
                last = Last::Blanks;
            }
        } else if (last != Last::Nothing) {
            break;
        }
        if (std::memcmp(p, kOpen, kOpenSize) != 0)
            break;
        const char* const n0 = p + kOpenSize;
        const char* const n1 = quoteStop(n0, end);
        if (n1 == end || *n1 != '"' || static_cast<std::size_t>(n1 - n0) >= kValueLimit
            || static_cast<std::size_t>(end - n1) <= kMiddleSize
            || std::memcmp(n1, kMiddle, kMiddleSize) != 0)
            break;
        const char* const v0 = n1 + kMiddleSize;
        const char* const v1 = quoteStop(v0, end);
        if (end - v1 < 3 || *v1 != '"' || static_cast<std::size_t>(v1 - v0) >= kValueLimit || v1[1] != '/'
            || v1[2] != '>')
            break;
        lastValue = std::string_view(v0, static_cast<std::size_t>(v1 - v0));
        if (taker.keepsLines) {
            const std::string_view name(n0, static_cast<std::size_t>(n1 - n0));
            if (taker.list != nullptr && !*taker.takeInstead)
                appendLine(*taker.list, name, lastValue);
            else
                taker.take(name, lastValue);
        }
        ++count;
        p = v1 + 3;
        last = Last::Line;
    }
    switch (last) {
    case Last::Nothing:
        return 0;
    case Last::Feed:
        m_tokenLine = m_line - 1;
        m_tokenColumn = feedColumn;
        break;
    case Last::Blanks:
        m_tokenLine = m_line;
        m_tokenColumn = columnOf(p - 1);
        break;
    case Last::Line:
        m_tokenLine = m_line;
        m_tokenColumn = columnOf(p - 2);
        break;
    }
    if (count > 0)
        m_text = lastValue;
    m_column = columnOf(p);
    m_pos += static_cast<std::size_t>(p - start);
    return count;
}

namespace {

// The room the masked test of a line wants from its line feed: its 64 bytes
// and the 16 that a read may pass, all of them input, and more than the 32
// after the line that the loop keeps.
constexpr std::ptrdiff_t kMaskedRoom = 64 + 32;

} // namespace

std::size_t PatchScanner::checkedValueLines()
{
    // The loop of writtenValueLines with its tests unchanged, the line
    // number and the progress bound held in registers, and where it stopped
    // worked out once at the end from the last two line feeds passed.
    static constexpr char kOpen[] = "<V name=\"";
    static constexpr char kMiddle[] = "\" value=\"";
    constexpr std::size_t kOpenSize = sizeof kOpen - 1;
    constexpr std::size_t kMiddleSize = sizeof kMiddle - 1;
    const char* const start = m_data + m_pos;
    const char* const end = m_data + m_end;
    const char* p = start;
    if (end - p <= 32 || (*p != '\n' && std::memcmp(p, kOpen, kOpenSize) != 0))
        return 0;
    const char* feed = nullptr; // the last line feed passed
    const char* previousFeed = nullptr; // the one before it
    std::int64_t line = m_line;
    std::int64_t progressLine = m_input.progressLine;
    const char* v0 = nullptr;
    const char* v1 = nullptr;
    std::size_t count = 0;
    // Each line the loop takes is written here when recording: a line takes
    // at least 21 bytes of the window.
    ValueLineRecord* const record = m_input.valueLines;
    std::uint32_t* kept = record != nullptr && record->recording()
        ? record->room(static_cast<std::size_t>(end - p) / 21 + 1)
        : nullptr;
    std::size_t fed = 0; // 1 when the line taken next began with a line feed
    std::size_t lineSpaces = 0;
    enum class Stop { Feed, Blanks, Line } stop = Stop::Line;
    for (;;) {
        // A line that lies whole within the 64 bytes from its line feed, with
        // the next line feed among them, is tested on bit masks of those
        // bytes: its stops found by counting bits, not by searching, and
        // where the next line starts known from the masks alone, so that the
        // tests of one line need not wait for those of the line before. It
        // is taken only where the tests below would take it; anything else
        // goes to them from its line feed on.
        if (*p == '\n' && end - p >= kMaskedRoom) {
            const StopMasks m = stopMasks(p);
            const std::uint64_t later = m.feeds & ~std::uint64_t(1);
            const std::size_t spaces = leadingSpaces(p + 1);
            const std::size_t n0 = 1 + spaces + kOpenSize;
            // No line feed lies in the indentation or the opening compared,
            // so the next one (a stop) follows n0: the searches below find a
            // stop before it.
            if (later != 0 && spaces < 16 && std::memcmp(p + 1 + spaces, kOpen, kOpenSize) == 0) {
                const std::size_t next = static_cast<std::size_t>(__builtin_ctzll(later));
                const std::size_t n1 = n0 + static_cast<std::size_t>(__builtin_ctzll(m.stops >> n0));
                if (p[n1] == '"' && std::memcmp(p + n1, kMiddle, kMiddleSize) == 0) {
                    const std::size_t a = n1 + kMiddleSize; // at most next, below 64
                    const std::size_t b = a + static_cast<std::size_t>(__builtin_ctzll(m.stops >> a));
                    if (p[b] == '"' && p[b + 1] == '/' && p[b + 2] == '>') {
                        previousFeed = feed;
                        feed = p;
                        if (++line >= progressLine) {
                            m_line = line;
                            m_input.showLoadProgress();
                            progressLine = m_input.progressLine;
                        }
                        v0 = p + a;
                        v1 = p + b;
                        if (kept != nullptr)
                            kept[count] = ValueLineRecord::line(1, spaces, n1 - n0, b - a);
                        ++count;
                        stop = Stop::Line;
                        // Anything but a line feed right after "/>" ends
                        // the run; a line feed there is the next one, and
                        // the next line is read from the masks' count, a
                        // branch, not a choice that waits on this line's
                        // tests.
                        if (p[b + 3] != '\n') {
                            p += b + 3;
                            break;
                        }
                        p += next;
                        if (end - p <= 32)
                            break;
                        continue;
                    }
                }
            }
        }
        fed = 0;
        lineSpaces = 0;
        if (*p == '\n') {
            fed = 1;
            previousFeed = feed;
            feed = p++;
            if (++line >= progressLine) {
                m_line = line;
                m_input.showLoadProgress();
                progressLine = m_input.progressLine;
            }
            const std::size_t spaces = leadingSpaces(p);
            stop = Stop::Feed;
            if (spaces == 16)
                break;
            if (spaces > 0) {
                p += spaces;
                lineSpaces = spaces;
                stop = Stop::Blanks;
            }
        } else if (count > 0) {
            break;
        }
        if (std::memcmp(p, kOpen, kOpenSize) != 0)
            break;
        const char* const n0 = p + kOpenSize;
        const char* const n1 = quoteStop(n0, end);
        if (n1 == end || *n1 != '"' || static_cast<std::size_t>(n1 - n0) >= kValueLimit
            || static_cast<std::size_t>(end - n1) <= kMiddleSize
            || std::memcmp(n1, kMiddle, kMiddleSize) != 0)
            break;
        const char* const a = n1 + kMiddleSize;
        const char* const b = quoteStop(a, end);
        if (end - b < 3 || *b != '"' || static_cast<std::size_t>(b - a) >= kValueLimit || b[1] != '/'
            || b[2] != '>')
            break;
        v0 = a;
        v1 = b;
        if (kept != nullptr)
            kept[count] = ValueLineRecord::line(
                fed, lineSpaces, static_cast<std::size_t>(n1 - n0), static_cast<std::size_t>(b - a));
        ++count;
        p = b + 3;
        stop = Stop::Line;
        if (end - p <= 32)
            break;
    }
    if (feed == nullptr && count == 0)
        return 0; // the first line, without its line feed, was not read
    const auto columnOf = [&](const char* q, const char* lineFeed) {
        return lineFeed != nullptr ? q - lineFeed : m_column + (q - start);
    };
    switch (stop) {
    case Stop::Feed:
        m_tokenLine = line - 1;
        m_tokenColumn = columnOf(feed, previousFeed);
        break;
    case Stop::Blanks:
        m_tokenLine = line;
        m_tokenColumn = columnOf(p - 1, feed);
        break;
    case Stop::Line:
        m_tokenLine = line;
        m_tokenColumn = columnOf(p - 2, feed);
        break;
    }
    if (count > 0)
        m_text = std::string_view(v0, static_cast<std::size_t>(v1 - v0));
    if (kept != nullptr)
        record->keepRun(m_base + m_pos, count);
    m_column = columnOf(p, feed);
    m_line = line;
    m_pos += static_cast<std::size_t>(p - start);
    return count;
}

namespace {

// Whether the keyword of that code stands at p, followed by a byte that
// cannot continue it: the token the scanner makes there is then that
// keyword. p has at least avail bytes.
bool keywordAt(const char* p, std::size_t avail, int code)
{
    const std::string_view word = keywordText(code);
    return !word.empty() && avail > word.size() && keywordBytesAt(p, code)
        && kByteClass[static_cast<unsigned char>(p[word.size()])] != kWord;
}

} // namespace

bool PatchScanner::atOpenTag(int keyword)
{
    if (!oneStepReads)
        return false;
    const std::size_t avail = passBlanks();
    const char* const p = m_data + m_pos;
    return avail > 1 && p[0] == '<' && keywordAt(p + 1, avail - 1, keyword);
}

bool PatchScanner::notAtOpenTag(int keyword)
{
    if (!oneStepReads)
        return false;
    const std::size_t avail = passBlanks();
    const char* const p = m_data + m_pos;
    if (avail < 2 || p[0] != '<')
        return false;
    if (p[1] == '/' || p[1] == '?')
        return true;
    // The token after "<" is the longest keyword the word there begins
    // with, so it can be this one only when the word begins with it.
    const std::string_view word = keywordText(keyword);
    if (word.empty() || kByteClass[static_cast<unsigned char>(p[1])] != kWord || avail <= word.size() + 1)
        return false;
    return !keywordBytesAt(p + 1, keyword);
}

bool PatchScanner::openTag(int keyword)
{
    if (!atOpenTag(keyword))
        return false;
    const std::size_t size = keywordText(keyword).size();
    m_tokenLine = m_line;
    m_tokenColumn = m_column + 1;
    advance(1 + size);
    return true;
}

bool PatchScanner::closeTag(int keyword)
{
    if (!oneStepReads || passBlanks() == 0)
        return false;
    const std::size_t size = keywordText(keyword).size();
    const std::size_t avail = ensure(size + 3);
    const char* const p = m_data + m_pos;
    if (avail < size + 3 || p[0] != '<' || p[1] != '/' || !keywordAt(p + 2, avail - 2, keyword)
        || p[size + 2] != '>')
        return false;
    m_tokenLine = m_line;
    m_tokenColumn = m_column + 2 + static_cast<std::int64_t>(size);
    advance(size + 3);
    return true;
}

bool PatchScanner::attribute(int keyword, std::string_view& text)
{
    if (!oneStepReads)
        return false;
    const std::size_t avail = passBlanks();
    const std::size_t size = keywordText(keyword).size();
    const char* const p = m_data + m_pos;
    const char* const end = m_data + m_end;
    if (avail < size + 3 || !keywordAt(p, avail, keyword) || p[size] != '=' || p[size + 1] != '"')
        return false;
    const char* const first = p + size + 2;
    const char* const stop = quoteStop(first, end);
    if (stop == end || *stop != '"' || static_cast<std::size_t>(stop - first) >= kValueLimit)
        return false;
    text = std::string_view(first, static_cast<std::size_t>(stop - first));
    m_text = text;
    m_tokenLine = m_line;
    m_tokenColumn = m_column + static_cast<std::int64_t>(size) + 1;
    advance(static_cast<std::size_t>(stop + 1 - p));
    return true;
}

bool PatchScanner::mark(int code)
{
    if (!oneStepReads)
        return false;
    const std::size_t avail = passBlanks();
    const char* const p = m_data + m_pos;
    std::size_t n = 0;
    if (code == PatchToken::TagEnd && avail >= 1 && p[0] == '>')
        n = 1;
    else if (code == PatchToken::EmptyEnd && avail >= 2 && p[0] == '/' && p[1] == '>')
        n = 2;
    if (n == 0)
        return false;
    m_tokenLine = m_line;
    m_tokenColumn = m_column;
    advance(n);
    return true;
}

bool PatchScanner::atEndTagOpen()
{
    const std::size_t avail = passBlanks();
    const char* const p = m_data + m_pos;
    return avail >= 2 && p[0] == '<' && p[1] == '/';
}

bool PatchScanner::plainValueRest(const char* from, std::string_view& name, std::string_view& value)
{
    const char* const start = m_data + m_pos;
    const char* const end = m_data + m_end;
    const char* p = from;
    const auto blanks = [&] {
        while (p < end && kByteClass[static_cast<unsigned char>(*p)] == kBlank)
            ++p;
    };
    // A keyword token: the word, then a byte that cannot continue it.
    const auto keyword = [&](const char* word, std::size_t size) {
        if (static_cast<std::size_t>(end - p) <= size || std::memcmp(p, word, size) != 0
            || kByteClass[static_cast<unsigned char>(p[size])] == kWord)
            return false;
        p += size;
        return true;
    };
    const auto equals = [&] {
        blanks();
        if (p == end || *p != '=')
            return false;
        ++p;
        blanks();
        return true;
    };
    const auto quoted = [&](std::string_view& text) {
        if (p == end || *p != '"')
            return false;
        const char* const first = ++p;
        p = quoteStop(p, end);
        if (p == end || *p != '"' || static_cast<std::size_t>(p - first) >= kValueLimit)
            return false;
        text = std::string_view(first, static_cast<std::size_t>(p - first));
        ++p;
        return true;
    };
    std::string_view n, v;
    // The form every writer writes, ` name="n" value="v"/>`, is checked in
    // place; it is one of the forms the token-by-token reading below takes.
    static constexpr char kName[] = " name=\"";
    static constexpr char kValue[] = "\" value=\"";
    bool canonical = false;
    if (static_cast<std::size_t>(end - p) > sizeof kName && std::memcmp(p, kName, sizeof kName - 1) == 0) {
        const char* const n0 = p + (sizeof kName - 1);
        const char* const n1 = quoteStop(n0, end);
        if (static_cast<std::size_t>(end - n1) > sizeof kValue && *n1 == '"'
            && static_cast<std::size_t>(n1 - n0) < kValueLimit
            && std::memcmp(n1, kValue, sizeof kValue - 1) == 0) {
            const char* const v0 = n1 + (sizeof kValue - 1);
            const char* const v1 = quoteStop(v0, end);
            if (end - v1 >= 3 && *v1 == '"' && static_cast<std::size_t>(v1 - v0) < kValueLimit && v1[1] == '/'
                && v1[2] == '>') {
                n = std::string_view(n0, static_cast<std::size_t>(n1 - n0));
                v = std::string_view(v0, static_cast<std::size_t>(v1 - v0));
                p = v1 + 1;
                canonical = true;
            }
        }
    }
    if (!canonical) {
        blanks();
        if (!keyword("name", 4) || !equals() || !quoted(n))
            return false;
        blanks();
        if (!keyword("value", 5) || !equals() || !quoted(v))
            return false;
        blanks();
        if (end - p < 2 || p[0] != '/' || p[1] != '>')
            return false;
    }
    // Plain texts are their own decoding: both are read where they stand.
    m_text = v;
    name = n;
    value = v;
    m_tokenLine = m_line;
    m_tokenColumn = m_column + (p - start);
    advance(static_cast<std::size_t>(p + 2 - start));
    return true;
}

int PatchScanner::scanWord(const char* p, std::size_t avail)
{
    // At least kLookahead bytes stand here unless the input ends, so a run
    // cut at kLongestKeyword + 1 is longer than any keyword.
    static_assert(kLongestKeyword < kLookahead);
    const std::size_t limit = std::min(avail, kLongestKeyword + 1);
    std::size_t run = 1;
    while (run < limit && kByteClass[static_cast<unsigned char>(p[run])] == kWord)
        ++run;
    const KeywordIndex& index = keywordIndex();
    if (run <= kLongestKeyword) {
        if (const int k = index.exact(p, run); k >= 0) {
            advance(run);
            return PatchToken::FirstKeyword + k;
        }
    }
    // The longest keyword that is a prefix of the run.
    std::size_t best = 0;
    int code = 0;
    for (const unsigned char k : index.byFirst[static_cast<unsigned char>(p[0])]) {
        const std::string_view word = kKeywords[k];
        if (word.size() > best && word.size() <= run && std::memcmp(p, word.data(), word.size()) == 0) {
            best = word.size();
            code = PatchToken::FirstKeyword + k;
        }
    }
    if (best > 0)
        advance(best);
    return code;
}

int PatchScanner::scanQuoted()
{
    // Decoded into the slot not holding the last String token's text, which
    // the caller may still be reading.
    char* const value = m_value[m_valueSlot ^ 1];
    std::size_t length = 0;
    const auto append = [&](char ch) {
        if (length < kValueLimit)
            value[length++] = ch;
    };
    for (;;) {
        const std::size_t avail = ensure(kLookahead);
        if (avail == 0)
            return PatchToken::End;
        const char* p = m_data + m_pos;
        // A plain run is copied as it stands, up to the limit.
        const std::size_t run = static_cast<std::size_t>(quoteStop(p, p + avail) - p);
        if (run > 0) {
            const std::size_t kept = std::min(run, kValueLimit - length);
            std::memcpy(value + length, p, kept);
            length += kept;
            advance(run);
            continue;
        }
        const char c = p[0];
        if (c == '"') {
            advance(1);
            m_valueSlot ^= 1;
            m_text = std::string_view(value, length);
            return PatchToken::String;
        }
        if (c == '\n') { // no part of the value and no line
            advance(1);
            continue;
        }
        // c == '&'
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
        append(c);
        advance(1);
    }
}

} // namespace zorvik
