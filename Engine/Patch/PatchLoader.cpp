#include "Engine/Patch/PatchLoader.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Patch/PatchGrammar.h"
#include "Engine/Patch/PatchNumbers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace zorvik {

void ValueList::join(ValueList&& other)
{
    // Exchanged, not moved: other's slots get this list's texts from the
    // last join, which mostly match other's next lines.
    for (std::size_t i = 0; i < other.m_size; ++i) {
        if (m_size < m_pairs.size())
            std::swap(m_pairs[m_size], other.m_pairs[i]);
        else
            m_pairs.push_back(std::move(other.m_pairs[i]));
        ++m_size;
    }
    other.clear();
}

const std::string* ValueList::find(std::string_view name) const
{
    for (std::size_t i = m_size; i-- > 0;)
        if (m_pairs[i].name == name)
            return &m_pairs[i].value;
    return nullptr;
}

bool ProgressWindowProgress::update(const char* text, float fraction)
{
    return ProgressWindow::update(m_window, text, fraction, -1.0f, true, nullptr);
}

void PatchLoader::makeString(std::string_view text)
{
    if (!m_cancelled)
        m_pendingStrings.emplace_back(text);
}

void PatchLoader::popString(std::string& out)
{
    if (m_cancelled || m_pendingStrings.empty())
        return;
    out = std::move(m_pendingStrings.back());
    m_pendingStrings.pop_back();
}

std::vector<std::string> PatchLoader::takePending(std::size_t mark)
{
    std::vector<std::string> out;
    takePending(mark, out);
    return out;
}

void PatchLoader::takePending(std::size_t mark, std::vector<std::string>& out)
{
    out.clear();
    if (mark < m_pendingStrings.size()) {
        const auto first = m_pendingStrings.begin() + static_cast<std::ptrdiff_t>(mark);
        out.assign(std::make_move_iterator(first), std::make_move_iterator(m_pendingStrings.end()));
        m_pendingStrings.erase(first, m_pendingStrings.end());
    }
}

std::int32_t PatchLoader::popInt()
{
    if (m_cancelled)
        return 0;
    std::string text;
    popString(text);
    return patchInt(text);
}

std::uint16_t PatchLoader::popVersion()
{
    if (m_cancelled)
        return 0;
    std::string text;
    popString(text);
    return patchVersionWord(text);
}

ValuePair PatchLoader::makeValuePair()
{
    if (m_cancelled)
        return {kAborted, kAborted};
    ValuePair pair;
    popString(pair.value);
    popString(pair.name);
    return pair;
}

int PatchLoader::progressPercent(std::int64_t line, std::int64_t lineCount)
{
    if (lineCount <= 0 || line <= 0)
        return 0;
    // A line number past the count (a short count) shows 100 %.
    if (line >= lineCount)
        return 100;
    return static_cast<int>(static_cast<__int128>(line) * 100 / lineCount);
}

std::size_t PatchLoader::readPatchInput(char* buffer, std::size_t size)
{
    // The bound holds for both sources; past it the scanner sees the end of
    // the input and the pass is refused afterwards.
    if (m_bodyTooLarge || (m_cancelled && m_handler == nullptr))
        return 0; // a cancelled checking pass reads no further
    if (m_bodyBytes + size > maxBodyBytes) {
        if (m_bodyBytes >= maxBodyBytes) {
            // One byte more decides between "exactly at the bound" and "past it".
            char probe = 0;
            const bool more = m_plain ? m_plainPosition < m_plainText.size() : m_body.read(&probe, 1) == 1;
            m_bodyTooLarge = more;
            return 0;
        }
        size = maxBodyBytes - m_bodyBytes;
    }
    std::size_t n = 0;
    if (m_plain) {
        n = std::min(size, m_plainText.size() - m_plainPosition);
        std::copy_n(m_plainText.data() + m_plainPosition, n, buffer);
        m_plainPosition += n;
    } else {
        n = m_body.read(buffer, size);
    }
    countBodyBytes(n);
    return n;
}

void PatchLoader::countBodyBytes(std::size_t n)
{
    m_bodyBytes += n;
    // Before the line count is known no percentage can be shown; the window
    // is still asked now and then, so a long body can be cancelled.
    if (m_handler == nullptr && m_progress != nullptr) {
        m_bytesSinceProgress += n;
        if (m_bytesSinceProgress >= checkProgressBytes) {
            m_bytesSinceProgress = 0;
            if (m_progress->update("loading... (0% finished)", 0.0f))
                m_cancelled = true;
        }
    }
}

namespace {

// Readable bytes behind every piece's text and seam: the scanner's wide
// loads may touch them, never take them as input.
constexpr std::size_t kPieceSlack = 64;
// The most text of the next piece copied behind a piece: enough for every
// line of the written layout to be whole in one view, and more than the
// scanner ever asks for at once.
constexpr std::size_t kLargestSeam = 4096;
constexpr std::size_t kSmallestPiece = 64;

// Inflated-text pieces let go by finished loads, all of the size the last
// load used: the next load inflates into memory that is mapped already
// instead of faulting fresh pages in (and giving them back at its end) for
// every piece. Up to kKeptPieceBytes of them are kept.
class KeptTextPieces {
public:
    static constexpr std::size_t kKeptPieceBytes = std::size_t(16) << 20;
    static constexpr std::size_t kMostPieces = kKeptPieceBytes / PatchLoader::kTextPieceBytes;

    static KeptTextPieces& instance()
    {
        static KeptTextPieces* kept = new KeptTextPieces; // outlives every loader
        return *kept;
    }

    char* take(std::size_t bytes) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (bytes == m_bytes && m_count > 0)
                return m_pieces[--m_count];
        }
        return new (std::nothrow) char[bytes];
    }

    void give(char* piece, std::size_t bytes) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bytes != m_bytes) {
            // Pieces of another size are of no more use.
            while (m_count > 0)
                delete[] m_pieces[--m_count];
            m_bytes = bytes;
        }
        if (m_count < kMostPieces && (m_count + 1) * bytes <= kKeptPieceBytes)
            m_pieces[m_count++] = piece;
        else
            delete[] piece;
    }

private:
    std::mutex m_mutex;
    std::size_t m_bytes = 0;
    std::size_t m_count = 0;
    std::array<char*, kMostPieces> m_pieces{};
};

} // namespace

void PatchLoader::ReturnTextPiece::operator()(char* piece) const noexcept
{
    if (piece != nullptr)
        KeptTextPieces::instance().give(piece, bytes);
}

PatchLoader::TextPiece PatchLoader::takeTextPiece(std::size_t bytes) noexcept
{
    return TextPiece(KeptTextPieces::instance().take(bytes), ReturnTextPiece{bytes});
}

void PatchLoader::useRing(std::uint64_t index)
{
    // The scanner may still read the piece before this one; up to two more
    // buffers are taken over from the kept pieces, the rest is freed.
    TextPiece reading;
    if (index > 0 && index - 1 < m_pieces.size())
        reading = std::move(m_pieces[index - 1]);
    TextPiece spare[2];
    std::size_t spares = 0;
    for (TextPiece& piece : m_pieces)
        if (piece != nullptr && spares < 2)
            spare[spares++] = std::move(piece);
    m_pieces.clear(); // the capacity (at least 3) stays
    m_pieces.resize(3);
    if (reading != nullptr)
        m_pieces[(index - 1) % 3] = std::move(reading);
    for (TextPiece& slot : m_pieces)
        if (slot == nullptr && spares > 0)
            slot = std::move(spare[--spares]);
    m_ring = true;
}

char* PatchLoader::pieceToFill(std::uint64_t index)
{
    const std::size_t bytes = m_pieceBytes + m_seamBytes + kPieceSlack;
    if (!m_ring) {
        if (index < m_pieces.size())
            return m_pieces[index].get();
        // A checking pass that has found an error keeps nothing more: no
        // building pass follows, and the rest of the body (read only to tell
        // damage from a syntax error) passes through the ring.
        const bool refused = m_parseFailed && m_handler == nullptr;
        if (!refused && index * m_pieceBytes < keepTextBytes) {
            // Out of memory the text is not kept: the building pass then
            // inflates the body again.
            TextPiece piece = takeTextPiece(bytes);
            if (piece != nullptr) {
                try {
                    m_pieces.push_back(std::move(piece));
                    return m_pieces.back().get();
                } catch (const std::bad_alloc&) {
                }
            }
        }
        useRing(index);
    }
    TextPiece& slot = m_pieces[index % 3];
    if (slot == nullptr) {
        slot = takeTextPiece(bytes);
        if (slot == nullptr)
            throw std::bad_alloc();
    }
    return slot.get();
}

void PatchLoader::dropText()
{
    std::vector<TextPiece>().swap(m_pieces);
    m_ring = false;
    m_textWhole = false;
    m_textEnded = false;
    m_keptBytes = 0;
}

bool PatchLoader::inflateMore()
{
    if (m_bodyTooLarge || (m_cancelled && m_handler == nullptr))
        return false; // a cancelled checking pass reads no further
    std::size_t size = m_readChunk;
    if (m_bodyBytes + size > maxBodyBytes) {
        if (m_bodyBytes >= maxBodyBytes) {
            // One byte more decides between "exactly at the bound" and "past it".
            char probe = 0;
            m_bodyTooLarge = m_body.read(&probe, 1) == 1;
            return false;
        }
        size = maxBodyBytes - m_bodyBytes;
    }
    const std::uint64_t index = m_bodyBytes / m_pieceBytes;
    const std::size_t within = m_bodyBytes - static_cast<std::size_t>(index * m_pieceBytes);
    size = std::min(size, m_pieceBytes - within);
    char* const piece = pieceToFill(index);
    const std::size_t n = m_body.read(piece + within, size);
    if (n == 0)
        return false;
    // The first bytes of a piece are also the seam behind the one before.
    if (index > 0 && within < m_seamBytes)
        std::memcpy(
            pieceAt(index - 1) + m_pieceBytes + within, piece + within, std::min(n, m_seamBytes - within));
    countBodyBytes(n);
    return true;
}

PatchInput::View PatchLoader::viewPatchInput(std::uint64_t offset, std::size_t need)
{
    // A view from piece index reaches into its seam; asked for more than
    // that holds, the scanner stands in the seam and is sent on to the
    // next piece. Inflating only runs while the text ends within the
    // view, so it fills this piece or the next, never one the ring reuses
    // while it is read.
    const std::uint64_t index = offset / m_pieceBytes;
    const std::uint64_t reach = (index + 1) * m_pieceBytes + m_seamBytes;
    while (!m_textEnded && std::min<std::uint64_t>(m_bodyBytes, reach) < offset + need)
        if (!inflateMore())
            m_textEnded = true;
    const std::uint64_t end = std::min<std::uint64_t>(m_bodyBytes, reach);
    if (end <= offset)
        return {};
    return {pieceAt(index) + (offset - index * m_pieceBytes), static_cast<std::size_t>(end - offset)};
}

bool PatchLoader::bodyIntact()
{
    const char* damage = nullptr;
    if (m_bodyTooLarge)
        damage = "patch text too large";
    else if (!m_plain && !m_body.complete())
        damage = "compressed patch data damaged";
    if (damage == nullptr)
        return true;
    if (m_parseFailed)
        m_errorMessage = damage;
    else
        reportParseError(damage, patchLineNumber(), 0);
    return false;
}

std::int64_t PatchLoader::nextProgressLine(std::int64_t line, std::int64_t lineCount)
{
    const int percent = progressPercent(line, lineCount);
    if (percent >= 100 || lineCount <= 0)
        return INT64_MAX;
    // The first line whose percentage is the next one: the percentage only
    // grows with the line, so every line before it shows this one.
    const auto next = static_cast<std::int64_t>((static_cast<__int128>(percent + 1) * lineCount + 99) / 100);
    return std::clamp(next, line + 1, lineCount);
}

void PatchLoader::showLoadProgress()
{
    if (m_progress == nullptr || m_cancelled || m_lineCount <= 0 || m_handler == nullptr) {
        progressLine = INT64_MAX; // nothing is shown for the rest of the pass
        return;
    }
    const std::int64_t line = patchLineNumber();
    const int percent = progressPercent(line, m_lineCount);
    progressLine = nextProgressLine(line, m_lineCount);
    if (percent == m_lastProgressPercent)
        return;
    m_lastProgressPercent = percent;
    char text[64];
    std::snprintf(text, sizeof text, "loading... (%d%% finished)", percent);
    const float fraction
        = std::min(1.0f, static_cast<float>(static_cast<double>(line) / static_cast<double>(m_lineCount)));
    if (m_progress->update(text, fraction)) {
        m_cancelled = true;
        progressLine = INT64_MAX;
    }
}

void PatchLoader::reportParseError(std::string_view message, std::int64_t line, std::int64_t column)
{
    if (m_cancelled && m_handler == nullptr)
        return; // the checking pass stopped reading at Cancel: the cut is no error
    const bool first = !m_parseFailed;
    m_parseFailed = true;
    if (!first)
        return;
    m_errorMessage.assign(message);
    m_errorLine = line;
    m_errorColumn = column;
    if (reportErrors && m_errorListener != nullptr)
        m_errorListener->reportParseError(message, line, column);
}

std::string PatchLoader::parseErrorText() const
{
    char text[256];
    std::snprintf(text, sizeof text,
        "ERROR parsing input file at line %lld:\n<%s>.\nThe loaded patch might be corrupt.",
        static_cast<long long>(m_errorLine), m_errorMessage.c_str());
    return text;
}

int PatchLoader::parsePass(PatchElementHandler* handler)
{
    m_handler = handler;
    m_pendingStrings.clear();
    // A building pass over the kept text has it all from the start.
    const bool kept = handler != nullptr && m_textWhole;
    m_bodyBytes = kept ? m_keptBytes : 0;
    m_textEnded = kept;
    m_bytesSinceProgress = 0;
    m_bodyTooLarge = false;
    progressLine = 0;
    PatchScanner scanner(*this, scanReadBytes);
    scanner.oneStepReads = oneStepReads;
    scanner.checkOnlyLines = checkOnlyLines;
    m_scanner = &scanner;
    int result = parsePatchText(scanner, *this);
    if (handler == nullptr) {
        m_lineCount = scanner.line() - 1; // line feeds outside quotes
        // Damage found at the end outranks the syntax error it may have caused.
        if (!m_cancelled && !bodyIntact())
            result = 1;
    }
    m_scanner = nullptr;
    m_handler = nullptr;
    m_pendingStrings.clear();
    return result;
}

void PatchLoader::resetForLoad()
{
    m_cancelled = false;
    m_engineBusy = false;
    m_parseFailed = false;
    m_headerByteOrder = 2;
    m_fingerPrint = 0;
    m_lineCount = 0;
    m_lastProgressPercent = -1;
    m_keptText = false;
    dropText();
    m_errorMessage.clear();
    m_errorLine = 0;
    m_errorColumn = 0;
    m_pendingStrings.clear();
}

bool PatchLoader::openPass(const void* data, std::size_t size, bool withCheck)
{
    if (m_plain) {
        m_plainPosition = 0;
        return true;
    }
    // The body is read in place, straight behind the header.
    if (size < PatchFileHeader::kSize || size > UINT32_MAX)
        return false;
    return m_body.open(static_cast<const unsigned char*>(data) + PatchFileHeader::kSize,
        size - PatchFileHeader::kSize, withCheck);
}

PatchLoadResult PatchLoader::runPasses(const void* data, std::size_t size, PatchElementHandler* handler)
{
    // Checking pass: the whole body, no actions; its text is kept when it
    // fits the bound.
    if (!openPass(data, size, true))
        return PatchLoadResult::CannotOpen;
    // The value lines the checking pass tests are taken by the building
    // pass as measured (the same bytes give the same text).
    valueLines = &m_valueLines;
    m_valueLines.reset(handler != nullptr);
    if (!m_plain) {
        m_pieceBytes = std::max(textPieceBytes, kSmallestPiece);
        m_seamBytes = std::min(m_pieceBytes, kLargestSeam);
        m_readChunk = std::clamp(scanReadBytes, kSmallestPiece, PatchScanner::kLargestReadLimit);
        m_pieces.reserve(3); // the ring never grows the list
    }
    const int checked = parsePass(nullptr);
    m_textWhole = !m_plain && !m_ring && m_body.complete();
    m_keptBytes = m_bodyBytes;
    if (m_cancelled)
        return PatchLoadResult::Cancelled;
    if (checked != 0 || m_parseFailed)
        return PatchLoadResult::ParseFailed;
    if (handler == nullptr)
        return PatchLoadResult::Loaded;
    // Building pass: the checking pass compared the body's check value
    // already, and the same bytes inflate to the same text.
    m_keptText = m_textWhole;
    if (!m_textWhole && !openPass(data, size, false))
        return PatchLoadResult::CannotOpen;
    m_valueLines.startReading();
    if (parsePass(handler) != 0 || m_parseFailed)
        return PatchLoadResult::ParseFailed;
    return m_cancelled ? PatchLoadResult::Cancelled : PatchLoadResult::Loaded;
}

PatchLoadResult PatchLoader::loadPatchData(
    const void* data, std::size_t size, PatchKind kind, PatchElementHandler* handler)
{
    resetForLoad();
    PatchFileHeader header;
    const PatchFileHeader::CheckResult check = checkPatchHeader(data, size, kind, &header);
    if (check.outcome == PatchFileHeader::Check::NotAPatch)
        return PatchLoadResult::NotAPatch;
    if (check.outcome == PatchFileHeader::Check::TooNew)
        return PatchLoadResult::TooNew;
    m_headerByteOrder = check.swapped ? 1 : 2;
    m_fingerPrint = header.fingerPrint;
    m_plain = false;
    const PatchLoadResult result = runPasses(data, size, handler);
    m_body.close();
    dropText();
    m_valueLines.reset(false);
    return result;
}

PatchLoadResult PatchLoader::loadPlainText(std::string_view text, PatchElementHandler* handler)
{
    resetForLoad();
    m_plain = true;
    m_plainText = text;
    const PatchLoadResult result = runPasses(text.data(), text.size(), handler);
    m_valueLines.reset(false);
    m_plain = false;
    m_plainText = {};
    return result;
}

} // namespace zorvik
