#include "Engine/Patch/PatchScanner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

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
constexpr std::size_t kBufferSize = PatchScanner::kReadLimit + 2 * kLookahead;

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

} // namespace

std::string_view patchKeywordText(int code)
{
    if (code < PatchToken::FirstKeyword || code > PatchToken::LastKeyword)
        return {};
    return kKeywords[static_cast<std::size_t>(code - PatchToken::FirstKeyword)];
}

PatchScanner::PatchScanner(PatchInput& input)
    : m_input(input)
    , m_buffer(new char[kBufferSize])
{
}

PatchScanner::~PatchScanner() = default;

std::size_t PatchScanner::ensure(std::size_t n)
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

void PatchScanner::advance(std::size_t n)
{
    m_pos += n;
    m_column += static_cast<std::int64_t>(n);
}

int PatchScanner::next()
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

int PatchScanner::scanQuoted()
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

} // namespace zorvik
