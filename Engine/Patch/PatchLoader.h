// The context of one patch load: everything the scanner's hooks, the grammar's
// actions and the error report share, in one object on the caller's stack (no
// globals; loads on different loaders are independent).
//
// A load runs in two passes over the same body. The checking pass verifies
// the header, inflates the whole body, counts its lines and parses it with no
// actions; only a body that passes is parsed again with the element handler,
// so a damaged file never reaches the engine's objects. The checking pass
// inflates into pieces that it keeps (up to keepTextBytes of text), and the
// scanner reads them where they lie; the building pass then scans the kept
// pieces again instead of inflating once more. A longer body, or one whose
// pieces cannot be had, is inflated through a ring of three pieces in each
// pass.
//
//   PatchLoader loader;
//   loader.setErrorListener(&alerts);
//   const PatchLoadResult r = loader.loadPatchData(bytes, size, PatchKind::Instrument, handler);
#pragma once

#include "Engine/Patch/PatchBodyInflater.h"
#include "Engine/Patch/PatchElements.h"
#include "Engine/Patch/PatchFileHeader.h"
#include "Engine/Patch/PatchScanner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

class LocationPath;
class ProgressWindow;
class SamplerEngine;

/// Results of a patch load.
enum class PatchLoadResult : int {
    Loaded = 0,
    ParseFailed = 1,
    CannotOpen = 2,
    NotAPatch = 3,
    TooNew = 4,
    Cancelled = 7,
    /// The audio side could not be held off for the first change; nothing
    /// was changed.
    EngineBusy = 9,
};

/// Receives parse errors (the first of a load) with their position.
class ParseErrorHandler {
public:
    virtual ~ParseErrorHandler() = default;
    virtual void reportParseError(std::string_view message, std::int64_t line, std::int64_t column) = 0;
};

/// The progress display of a load. update returns true when the user cancelled.
class PatchLoadProgress {
public:
    virtual ~PatchLoadProgress() = default;
    virtual bool update(const char* text, float fraction) = 0;
};

/// PatchLoadProgress over the engine's progress window.
class ProgressWindowProgress : public PatchLoadProgress {
public:
    explicit ProgressWindowProgress(ProgressWindow& window)
        : m_window(window)
    {
    }
    bool update(const char* text, float fraction) override;

private:
    ProgressWindow& m_window;
};

class PatchLoader : public ParseErrorHandler, public PatchInput {
public:
    static constexpr const char* kAborted = "<aborted>";
    /// The most inflated text a body may hold. The largest instrument the
    /// engine can hold (4096 groups of 4096 zones) writes about 376 MB; a
    /// body past this bound is damaged or hostile and is refused as such.
    static constexpr std::size_t kMaxBodyBytes = std::size_t(512) << 20;

    /// The most value lines one element may hold. The longest list a writer
    /// puts down is a zone's slice markers, one line each; past this bound a
    /// body is a flood, refused as a parse error before anything is built.
    static constexpr std::size_t kMostValueLines = std::size_t(1) << 16;

    PatchLoader() = default;
    PatchLoader(const PatchLoader&) = delete;
    PatchLoader& operator=(const PatchLoader&) = delete;

    void setErrorListener(ParseErrorHandler* listener) { m_errorListener = listener; }
    void setProgress(PatchLoadProgress* progress) { m_progress = progress; }
    /// Show parse errors to the listener (true at construction).
    bool reportErrors = true;
    /// The bound on a body's text (kMaxBodyBytes; tests make it smaller).
    std::size_t maxBodyBytes = kMaxBodyBytes;
    /// While the checking pass reads a long body, the progress window is
    /// asked after every this many bytes of text, so Cancel ends the load.
    std::size_t checkProgressBytes = std::size_t(16) << 20;
    /// The most text the scanner asks for in one read. The inflater keeps
    /// the last 32 KB of every read in its own window, so pieces several
    /// times that size copy less; tests make it smaller to meet the
    /// scanner's refill in short texts.
    std::size_t scanReadBytes = kScanReadBytes;
    static constexpr std::size_t kScanReadBytes = std::size_t(256) << 10;
    /// The most inflated text the checking pass keeps for the building pass
    /// (a body of 4096 groups of one zone each writes about 33 MB).
    static constexpr std::size_t kKeepTextBytes = std::size_t(64) << 20;
    std::size_t keepTextBytes = kKeepTextBytes;
    /// The size of one piece of inflated text: the inflater writes into it
    /// while the scanner reads it, so a piece that stays in the second-level
    /// cache costs least. Tests make it smaller to meet the seams between
    /// pieces in short texts.
    static constexpr std::size_t kTextPieceBytes = std::size_t(256) << 10;
    std::size_t textPieceBytes = kTextPieceBytes;
    /// Let the scanner read the common forms in one step (false: token by
    /// token, which gives the same result; for comparing both).
    bool oneStepReads = true;
    /// Let the checking pass test the written value lines without taking
    /// them (false: it reads them as the building pass does, which gives the
    /// same result; for comparing both).
    bool checkOnlyLines = true;

    /// Header check, checking pass, then the pass with the handler. A null
    /// handler only checks.
    PatchLoadResult loadPatchData(
        const void* data, std::size_t size, PatchKind kind, PatchElementHandler* handler);
    /// The same for plain text without header or compression (drum kits).
    PatchLoadResult loadPlainText(std::string_view text, PatchElementHandler* handler);

    /// Loads an instrument into slot (-1: the file's own index) or, with
    /// isMulti, a multi into the engine. The whole file is checked before
    /// anything in the engine changes: a file that cannot be opened, is not
    /// a patch of that kind, is too new or does not parse leaves every slot
    /// as it was. A load started while another runs returns ParseFailed.
    PatchLoadResult loadInstrumentFile(
        SamplerEngine& engine, const LocationPath& path, bool isMulti, std::int32_t slot, bool reportErrors);
    /// Loads a module preset onto an instrument slot, one of its groups (or
    /// -1 for the instrument's own modules) and a modulation slot (or -1).
    /// The caller brackets it with the engine's suspend and resume.
    PatchLoadResult loadModulePreset(SamplerEngine& engine, const LocationPath& path, std::int32_t slot,
        std::int32_t group, std::int32_t modulationSlot);
    /// The slot that the last instrument load filled; -1 when none.
    std::int32_t loadedSlot() const { return m_loadedSlot; }

    // Results of the last load.
    bool parseFailed() const { return m_parseFailed; }
    bool cancelled() const { return m_cancelled; }
    /// The flag cancelled() reads, for a reader that asks it line by line.
    const bool& cancelFlag() const { return m_cancelled; }
    /// 2 when the header was read as written (or there was none), 1 when swapped.
    std::int16_t headerByteOrder() const { return m_headerByteOrder; }
    std::uint32_t fingerPrint() const { return m_fingerPrint; }
    std::int64_t lineCount() const { return m_lineCount; }
    /// The first error's message text, line and column; empty when none.
    const std::string& errorMessage() const { return m_errorMessage; }
    std::int64_t errorLine() const { return m_errorLine; }
    std::int64_t errorColumn() const { return m_errorColumn; }
    /// "ERROR parsing input file at line %d:\n<%s>.\nThe loaded patch might be corrupt."
    std::string parseErrorText() const;

    // The pending-string stack (attribute values between grammar and handlers).
    void makeString(std::string_view text);
    /// Takes the last pushed text into out; unchanged when cancelled or empty.
    void popString(std::string& out);
    /// The decimal value of the last pushed text; 0 when cancelled or empty.
    std::int32_t popInt();
    /// The version word of the last pushed text; 0 when cancelled or empty.
    std::uint16_t popVersion();
    std::size_t pendingCount() const { return m_pendingStrings.size(); }
    void clearPending() { m_pendingStrings.clear(); }
    /// Removes and returns the texts pushed after the first mark ones, in
    /// document order (also after Cancel).
    std::vector<std::string> takePending(std::size_t mark);
    /// The same into out (its storage reused), which is cleared first.
    void takePending(std::size_t mark, std::vector<std::string>& out);
    /// A pair from the last two texts (value on top); "<aborted>" after Cancel.
    ValuePair makeValuePair();

    // Scanner hooks.
    std::size_t readPatchInput(char* buffer, std::size_t size) override;
    bool viewsPatchInput() const override { return !m_plain; }
    View viewPatchInput(std::uint64_t offset, std::size_t need) override;
    /// Whether the last load's building pass read the text the checking
    /// pass kept (false: it inflated the body again).
    bool keptText() const { return m_keptText; }
    void showLoadProgress() override;
    /// The scanner's current line (set by the running parse).
    std::int64_t patchLineNumber() const { return m_scanner != nullptr ? m_scanner->line() : 0; }

    // Error report (the grammar's error hook).
    void reportParseError(std::string_view message, std::int64_t line, std::int64_t column) override;

    // For the grammar: the handler of the running pass (null in the checking pass).
    PatchElementHandler* handler() const { return m_handler; }
    /// Marks the load cancelled (the progress display's Cancel).
    void cancel() { m_cancelled = true; }
    /// Ends the load because the edit bracket could not be held; the result
    /// is then EngineBusy.
    void refuseBusy()
    {
        m_cancelled = true;
        m_engineBusy = true;
    }
    bool engineBusy() const { return m_engineBusy; }

    /// Runs one parse over the current stream; the scanner always reaches the
    /// end of the input. Returns the grammar's result (0 accepted).
    int parsePass(PatchElementHandler* handler);

    /// The percentage shown for a line of a body of lineCount lines (0..100).
    static int progressPercent(std::int64_t line, std::int64_t lineCount);
    /// The first line after line whose percentage differs from line's
    /// (INT64_MAX when none does).
    static std::int64_t nextProgressLine(std::int64_t line, std::int64_t lineCount);

private:
    ParseErrorHandler* m_errorListener = nullptr;
    std::int32_t m_loadedSlot = -1;
    PatchLoadProgress* m_progress = nullptr;
    PatchElementHandler* m_handler = nullptr;
    PatchScanner* m_scanner = nullptr;
    /// The body of a compressed patch (when not m_plain).
    PatchBodyInflater m_body;
    std::string_view m_plainText;
    std::size_t m_plainPosition = 0;
    bool m_plain = false;
    /// Text delivered to the scanner in the running pass.
    std::size_t m_bodyBytes = 0;
    std::size_t m_bytesSinceProgress = 0;
    bool m_bodyTooLarge = false;
    /// Counts text delivered to the scanner; in the checking pass it also
    /// asks the progress window now and then, so the load can be cancelled.
    void countBodyBytes(std::size_t n);

    // The inflated text in pieces of m_pieceBytes. Piece j holds text
    // [j * m_pieceBytes, (j + 1) * m_pieceBytes) and after it a copy of the
    // first m_seamBytes of piece j + 1, so that a view from any offset in
    // piece j reaches at least m_seamBytes on. Kept: m_pieces[j] is piece j;
    // else (m_ring) piece j lies in m_pieces[j % 3]. A piece let go goes
    // back to the pieces kept between loads.
    struct ReturnTextPiece {
        std::size_t bytes = 0;
        void operator()(char* piece) const noexcept;
    };
    using TextPiece = std::unique_ptr<char[], ReturnTextPiece>;
    /// A piece of `bytes`, one kept from an earlier load when there is one;
    /// null when memory is short.
    static TextPiece takeTextPiece(std::size_t bytes) noexcept;
    std::vector<TextPiece> m_pieces;
    std::size_t m_pieceBytes = 0;
    std::size_t m_seamBytes = 0;
    bool m_ring = false;
    /// The pass has all its text already (the kept text) or no more comes.
    bool m_textEnded = false;
    /// After the checking pass: the whole text lies in m_pieces.
    bool m_textWhole = false;
    bool m_keptText = false;
    std::size_t m_keptBytes = 0;
    std::size_t m_readChunk = 0;
    /// The value lines the checking pass tested, for the building pass.
    ValueLineRecord m_valueLines;

    char* pieceAt(std::uint64_t index) const { return m_pieces[m_ring ? index % 3 : index].get(); }
    /// Inflates the next run of text into the pieces; false when none came.
    bool inflateMore();
    /// The buffer for piece index, made (or taken from the ring) as needed.
    char* pieceToFill(std::uint64_t index);
    /// Gives up keeping: from piece index on the pieces go round a ring.
    void useRing(std::uint64_t index);
    void dropText();

    std::vector<std::string> m_pendingStrings;
    bool m_cancelled = false;
    bool m_engineBusy = false;
    bool m_parseFailed = false;
    std::int16_t m_headerByteOrder = 0;
    std::uint32_t m_fingerPrint = 0;
    std::int64_t m_lineCount = 0;
    int m_lastProgressPercent = -1;
    std::string m_errorMessage;
    std::int64_t m_errorLine = 0;
    std::int64_t m_errorColumn = 0;

    /// Opens the body source for a pass: false when it cannot be set up.
    /// withCheck: compare the body's check value (the checking pass).
    bool openPass(const void* data, std::size_t size, bool withCheck);
    PatchLoadResult runPasses(const void* data, std::size_t size, PatchElementHandler* handler);
    /// After the checking pass: false (and the error reported) when the body
    /// was cut short, failed its check value or ran past maxBodyBytes.
    bool bodyIntact();
    void resetForLoad();
    PatchLoadResult loadFile(SamplerEngine& engine, const LocationPath& path, bool isMulti, std::int32_t slot,
        std::int32_t presetGroup, std::int32_t presetModulationSlot, bool preset);
};

/// Installs the patch folder's program writer and group module reader into
/// the sound model (done by every load and save; harmless to repeat).
void installPatchFileSupport();
/// Installs SamplerEngine::loadFile and SamplerEngine::writeModulePreset
/// (part of installPatchFileSupport).
void installEngineFileOperations();

} // namespace zorvik
