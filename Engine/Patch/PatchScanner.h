// The scanner of patch text: cuts the inflated body into tokens.
//
// Hand-written and bounded: a fixed input window (refilled from the source in
// reads of at most readLimit bytes, 32768 unless the owner names another
// bound), or, from an input that holds its text, the input's own memory read
// in place; and two fixed quoted-value buffers of 1024
// characters; no input, however long its tokens, makes it grow or fail. It
// allocates nothing per token: plain runs (blanks, words, the unescaped parts
// of a quoted value) are taken in one step each from the window.
// Keywords are matched exactly and case-sensitively, the longest one winning;
// any other byte outside quotes is a character token of its own value.
//
//   PatchScanner scanner(input);          // input: a PatchInput
//   for (int t; (t = scanner.next()) != 0;)
//       if (t == PatchToken::String) use(scanner.text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvik {

/// What a scanner checking the runs of written value lines
/// (PatchScanner::plainValueElements for a taker that keeps no lines) learned
/// of them, for a later scanner over the same text: that one takes each
/// recorded line where it stands without testing it again. A line is kept in
/// four bytes (its line feed, indentation and the lengths of name and value),
/// a run by its input offset; what is kept is bounded (byteLimit), lines past
/// the bound are simply tested again.
class ValueLineRecord {
public:
    /// Kept lines and runs take at most this many bytes.
    static constexpr std::size_t kByteLimit = std::size_t(16) << 20;
    std::size_t byteLimit = kByteLimit;

    struct Run {
        std::uint64_t offset = 0; // input offset of the run's first byte
        std::uint32_t first = 0; // index of its first line
        std::uint32_t count = 0;
    };
    /// One line: a line feed before it (0 or 1), the spaces after that
    /// (fewer than 16), the lengths of name and value (each below 1024).
    static std::uint32_t line(std::size_t feed, std::size_t spaces, std::size_t name, std::size_t value)
    {
        return static_cast<std::uint32_t>(feed << 24 | spaces << 20 | name << 10 | value);
    }
    static std::size_t feedOf(std::uint32_t l) { return l >> 24; }
    static std::size_t spacesOf(std::uint32_t l) { return (l >> 20) & 15; }
    static std::size_t nameOf(std::uint32_t l) { return (l >> 10) & 1023; }
    static std::size_t valueOf(std::uint32_t l) { return l & 1023; }

    /// Drops what was kept (and its memory); records from now on when
    /// recording, else neither records nor hands out anything.
    void reset(bool recording);
    /// Hands out what was kept, run by run, from the first one on.
    void startReading()
    {
        m_recording = false;
        m_reading = true;
        m_nextRun = 0;
    }
    bool recording() const { return m_recording; }
    bool reading() const { return m_reading; }

    /// Room for up to most more lines at lines() + size(); nullptr when the
    /// bound forbids it (nothing is recorded then).
    std::uint32_t* room(std::size_t most);
    /// Keeps count lines written into room() as one run at offset.
    void keepRun(std::uint64_t offset, std::size_t count);

    /// The kept run that starts at offset, or nullptr. Offsets asked for
    /// never go back; runs before offset are passed for good.
    const Run* runAt(std::uint64_t offset)
    {
        while (m_nextRun < m_runs.size() && m_runs[m_nextRun].offset < offset)
            ++m_nextRun;
        return m_nextRun < m_runs.size() && m_runs[m_nextRun].offset == offset ? &m_runs[m_nextRun] : nullptr;
    }
    const std::uint32_t* lines() const { return m_lines.get(); }
    std::size_t size() const { return m_size; }
    std::size_t runCount() const { return m_runs.size(); }

private:
    std::unique_ptr<std::uint32_t[]> m_lines;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::vector<Run> m_runs;
    std::size_t m_nextRun = 0;
    bool m_recording = false;
    bool m_reading = false;
};

/// Where the scanner reads from and whom it tells about each line feed.
class PatchInput {
public:
    virtual ~PatchInput() = default;
    /// Fills up to size bytes; 0 is the end of the input.
    virtual std::size_t readPatchInput(char* buffer, std::size_t size) = 0;
    /// Called after a line feed read outside a quoted value once the
    /// scanner's line has reached progressLine (every line feed while it is
    /// 0).
    virtual void showLoadProgress() { }
    /// Whether the input hands out its text in place (viewPatchInput) rather
    /// than copying it (readPatchInput); asked once, when a scanner is made.
    virtual bool viewsPatchInput() const { return false; }
    /// Text in place from offset (bytes since the start of the input) on: at
    /// least need bytes (need <= 32) unless the input ends within them, then
    /// all that is left (none at the end). At least 16 readable bytes follow
    /// the view, never taken as input. Valid until the next call.
    struct View {
        const char* data = nullptr;
        std::size_t size = 0;
    };
    virtual View viewPatchInput(std::uint64_t offset, std::size_t need)
    {
        (void)offset;
        (void)need;
        return {};
    }
    /// The first line at which showLoadProgress wants to be called again;
    /// an input whose display changes only now and then sets it after each
    /// call, so the lines between cost no call.
    std::int64_t progressLine = 0;
    /// When set, scanners over this input record the value lines they check
    /// there, or take the lines recorded (see ValueLineRecord).
    ValueLineRecord* valueLines = nullptr;
};

class ValueList;

/// Receives the value lines PatchScanner::plainValueElements reads; the
/// texts point into the scanner's window and are valid during the call only.
class PlainValueTaker {
public:
    virtual ~PlainValueTaker() = default;
    virtual void take(std::string_view name, std::string_view value) = 0;
    /// False when take would keep nothing: the lines are then only read.
    bool keepsLines = true;
    /// When set, a line is appended to this list as it stands, without a
    /// call of take, as long as *takeInstead is false.
    ValueList* list = nullptr;
    const bool* takeInstead = nullptr;
    /// Reading stops soon after more than this many lines were read (within
    /// the window at hand), so that a flood is refused before it is read whole.
    std::size_t most = static_cast<std::size_t>(-1);
};

/// Token codes shared by scanner and grammar; a character token's code is its
/// byte value, 0 is the end of the input.
namespace PatchToken {
enum : int {
    End = 0,
    String = 258,
    DeclOpen = 259, // "<?"
    DeclClose = 260, // "?>"
    TagOpen = 261, // "<"
    TagEnd = 262, // ">"
    EndTagOpen = 263, // "</"
    EmptyEnd = 264, // "/>"
    FirstKeyword = 265,
    LastKeyword = 381,
};
}

/// Keyword codes (265 + position in the keyword list).
namespace PatchKeyword {
enum : int {
    xml = 265,
    VmSS_Bank,
    VmSS_Program,
    VmSS_Group,
    VmSS_Zone,
    VmSS_IntMod,
    VmSS_ExtMod,
    VmSS_StatMod,
    VmSS_Preset,
    Loop,
    name,
    index,
    type,
    groupIdx,
    version,
    V,
    value,
    PlayPosOffset,
    LoopOffset,
    Filter,
    Grain,
    StartCriteria,
    FXCompressor,
    FXInverter,
    FXLoFi,
    FXShaper,
    FXStereo,
    FXFilter,
    FXDistortion,
    FXDelay,
    FXChorus,
    FXFlanger,
    FXPhaser,
    FXReverb,
    Polyphony,
    VoiceGroup,
    GroupStart,
    LFO,
    Envelope,
    Arpegg,
    EnvFollow,
    Glide,
    XSync,
    ModTable,
    Groups,
    Zones,
    Loops,
    IntModulators,
    ExtModulators,
    StatModulators,
    Parameters,
    SendLevels,
    Sample,
    Automation,
    AutObj,
    ThudraPatch,
    volume,
    SampleSlot,
    label,
    pan,
    output,
    muteGroup,
    midiChannel,
    rootKey,
    status,
    lowKey,
    highKey,
    vattack,
    vhold,
    vdecay,
    vsustain,
    vrelease,
    pdecay1,
    pdecay2,
    pbreak,
    pamount,
    pitch,
    fxstart,
    fxlength,
    fxcount,
    sstart,
    fxstartUnit,
    fxlengthUnit,
    sstartUnit,
    tuningUnit,
    masterAmount,
    modPresetName,
    modSrc0,
    modDest0,
    modAmt0,
    modSrc1,
    modDest1,
    modAmt1,
    modSrc2,
    modDest2,
    modAmt2,
    modSrc3,
    modDest3,
    modAmt3,
    modSrc4,
    modDest4,
    modAmt4,
    modSrc5,
    modDest5,
    modAmt5,
    modSrc6,
    modDest6,
    modAmt6,
    modSrc7,
    modDest7,
    modAmt7,
    waveshaper,
    bitreduction,
    file,
    lowVelo,
    highVelo,
    layerVolume
};
}

/// The text of a keyword code ("" for other codes).
std::string_view patchKeywordText(int code);

class PatchScanner {
public:
    static constexpr std::size_t kValueLimit = 1024;
    static constexpr std::size_t kReadLimit = 32768;
    /// The most bytes one read may ask for (at most kLargestReadLimit).
    static constexpr std::size_t kLargestReadLimit = std::size_t(1) << 20;

    explicit PatchScanner(PatchInput& input, std::size_t readLimit = kReadLimit);
    ~PatchScanner();
    PatchScanner(const PatchScanner&) = delete;
    PatchScanner& operator=(const PatchScanner&) = delete;

    /// The next token code; 0 at (and after) the end of the input.
    int next();
    /// Reads the rest of a one-line `V` element in its short form when the
    /// input, after "<V", holds it whole in the window with plain values (no
    /// entity or line feed in them, each shorter than kValueLimit):
    /// ` name="n" value="v"/>`, blanks allowed between the tokens. The
    /// scanner then stands where the token path would after the "/>"; name
    /// and value (and text(), which gives the value) point into the input
    /// window and stay valid until the next call that reads input (next or
    /// another one-step read). Anything else reads nothing and returns
    /// false, so the caller takes the token path and its errors.
    bool plainValueLine(std::string_view& name, std::string_view& value);
    /// The same for a whole element: passes blanks and line feeds as next()
    /// does (they are gone even when it returns false), then reads "<V" and
    /// the rest as above.
    bool plainValueElement(std::string_view& name, std::string_view& value);
    /// Reads plain value elements, as plainValueElement would one after the
    /// other, until one is not there or more than taker.most were read,
    /// handing each to taker; the number read.
    /// Lines in the written layout (a line feed, up to 15 spaces, the short
    /// form) are read in one loop.
    std::size_t plainValueElements(PlainValueTaker& taker);
    // One-step reads of the tag forms every writer writes, for a parser that
    // holds no token. Each first passes blanks and line feeds as next()
    // does (they are gone even when it returns false); on false nothing
    // else is read and the caller takes the token path, which meets the same
    // tokens there. On true the scanner stands, with the same line, token
    // line and column, where next() would after the tokens named.
    /// "<" keyword, the keyword followed by a byte that cannot continue it.
    bool openTag(int keyword);
    /// The same test without reading the tag.
    bool atOpenTag(int keyword);
    /// Whether the next tokens are certainly not "<" keyword: a "</", a
    /// "<?" or a "<" before a word that the keyword does not begin. False
    /// when unsure (the tokens then decide).
    bool notAtOpenTag(int keyword);
    /// "</" keyword ">".
    bool closeTag(int keyword);
    /// keyword "=" String, written without blanks, its value plain (no
    /// entity or line feed, shorter than kValueLimit); text (and text())
    /// point into the input window until the next call that reads input.
    bool attribute(int keyword, std::string_view& text);
    /// A ">" (PatchToken::TagEnd) or a "/>" (PatchToken::EmptyEnd).
    bool mark(int code);
    /// Whether the next token is "</" (exact; nothing read but blanks).
    bool atEndTagOpen();
    /// Reads nothing in one step when false: every read then goes token by
    /// token (for comparing both paths).
    bool oneStepReads = true;
    /// Lets plainValueElements, for a taker that keeps no lines, test the
    /// written lines without handing them over (false: it reads them as for
    /// any taker, which gives the same result; for comparing both).
    bool checkOnlyLines = true;
    /// The decoded text of the last String token. It stays valid until a
    /// second quoted value after it is scanned (a dropped, unterminated one
    /// counts), so a parser holding two tokens of lookahead may keep both
    /// texts without copying them.
    std::string_view text() const { return m_text; }
    /// 1-based line of the scanning position (64 bits: no overflow on any input).
    std::int64_t line() const { return m_line; }
    /// 1-based column of the first byte of the last token.
    std::int64_t column() const { return m_tokenColumn; }
    std::int64_t tokenLine() const { return m_tokenLine; }

private:
    /// Makes at least n bytes available from the position unless the input ends;
    /// returns the bytes available.
    std::size_t ensure(std::size_t n)
    {
        const std::size_t avail = m_end - m_pos;
        return avail >= n || m_inputEnded ? avail : refill(n);
    }
    std::size_t refill(std::size_t n);
    std::size_t refillView(std::size_t n);
    void advance(std::size_t n)
    {
        m_pos += n;
        m_column += static_cast<std::int64_t>(n);
    }
    /// Passes one line feed: the next line starts at column 1.
    void passLineFeed()
    {
        m_pos += 1;
        ++m_line;
        m_column = 1;
        if (m_line >= m_input.progressLine)
            m_input.showLoadProgress();
    }
    /// Passes blanks and line feeds as next() does; the bytes available
    /// after them (at least kLookahead unless the input ends).
    std::size_t passBlanks()
    {
        // Most tags follow their predecessor directly or after one space.
        if (m_end - m_pos > kPassLookahead) {
            const char* const p = m_data + m_pos;
            if (!isBlankOrFeed(p[0]))
                return m_end - m_pos;
            if (p[0] == ' ' && !isBlankOrFeed(p[1])) {
                m_tokenLine = m_line;
                m_tokenColumn = m_column;
                advance(1);
                return m_end - m_pos;
            }
            // A line feed and the next line's indentation (fewer than 16 spaces).
            if (p[0] == '\n' && m_end - m_pos > kPassLookahead + 16) {
                const std::size_t spaces = leadingSpaces(p + 1);
                if (spaces < 16 && !isBlankOrFeed(p[1 + spaces])) {
                    m_tokenLine = m_line;
                    m_tokenColumn = m_column;
                    passLineFeed();
                    if (spaces > 0) {
                        m_tokenLine = m_line;
                        m_tokenColumn = static_cast<std::int64_t>(spaces);
                        advance(spaces);
                    }
                    return m_end - m_pos;
                }
            }
        }
        return passBlanksSlow();
    }
    static constexpr std::size_t kPassLookahead = 17;
    /// The spaces at p, at most 16 (16 bytes are read).
    static std::size_t leadingSpaces(const char* p)
    {
#if defined(__SSE2__)
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
        return static_cast<std::size_t>(__builtin_ctz(~mask));
#else
        std::size_t n = 0;
        while (n < 16 && p[n] == ' ')
            ++n;
        return n;
#endif
    }
    static bool isBlankOrFeed(char c)
    {
        return c == ' ' || c == '\n' || c == '\t' || c == '\r';
    }
    std::size_t passBlanksSlow();
    int scanQuoted();
    int scanWord(const char* p, std::size_t avail);
    bool plainValueRest(const char* from, std::string_view& name, std::string_view& value);
    std::size_t writtenValueLines(PlainValueTaker& taker);
    /// writtenValueLines for a taker that keeps no lines: the same lines
    /// read, the same state left, with no per-line work beyond the checks,
    /// the line count and progress.
    std::size_t checkedValueLines();

    PatchInput& m_input;
    std::size_t m_readLimit;
    std::size_t m_bufferSize;
    std::unique_ptr<char[]> m_buffer;
    /// The window read: the own buffer, or the input's text in place.
    const char* m_data = nullptr;
    bool m_viewed = false;
    /// Input offset of m_data[0].
    std::uint64_t m_base = 0;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_inputEnded = false;
    char m_value[2][kValueLimit];
    int m_valueSlot = 0;
    std::string_view m_text;
    std::int64_t m_line = 1;
    std::int64_t m_column = 1;
    std::int64_t m_tokenLine = 1;
    std::int64_t m_tokenColumn = 1;
};

} // namespace zorvik
