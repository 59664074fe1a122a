// What a row of the browser's file list stands for, and the texts of a row.
//
// Every row carries a BrowserEntry: a copy of the entry's location and its
// kind. The kind decides the row's icon, the file-type filter that hides it
// and what a double-click or a drag does with it.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "uia/Window.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

struct ProgramSettingsValues;

class BrowserEntry {
public:
    enum Kind : std::int16_t {
        kUnknown = 0,
        kWav = 1,
        kAiff = 2,
        kSd2 = 3,
        kInstrument = 4,
        kMulti = 5,
        kExs = 6,
        kQlx = 7,
        kQl2 = 8,
        kLm4 = 10,
        kKit = 11,
        kAkaiProgram = 12,
        kAkaiSample = 13,
    };

    BrowserEntry(const LocationPath& entryPath, std::int16_t entryKind)
        : path(entryPath)
        , kind(entryKind)
    {
    }

    /// WAV, AIFF, SD2, the two loop files and AKAI samples.
    static bool isSampleKind(std::int16_t kind);
    /// Instrument patches and container programs, EXS24, LM4, kits, AKAI programs.
    static bool isPatchKind(std::int16_t kind);
    static bool isKind7or8(std::int16_t kind) { return kind == kQlx || kind == kQl2; }
    static bool isKind4(std::int16_t kind) { return kind == kInstrument; }
    bool isSample() const { return isSampleKind(kind); }
    bool isPatch() const { return isPatchKind(kind); }

    /// The row icon of a kind (10 for any kind the list does not know).
    static std::int32_t iconOf(std::int16_t kind);

    LocationPath path;
    std::int16_t kind;
};

/// What a drag of list rows carries: the dragged rows' entries in row order.
/// The browser owns the list and the rows own the entries; a drop target
/// reads them during the drop only.
struct BrowserDragList {
    std::vector<const BrowserEntry*> entries;
};

/// The drag type of browser rows ("NavDropFormatFile"), allocated once on
/// first use.
uia::DragType browserDragType();

/// The kind of a file by its extension (exact, case-insensitive: ".wave" is
/// unknown) and whether the program settings let it be listed.
struct FileKind {
    std::int16_t kind;
    bool shown;
};
FileKind fileKindOf(const std::string& fileName);

/// The size column's text: bytes up to 10240, then kB, MB and GB with two
/// decimals (strict thresholds), "???" for 0.
std::string sizeText(double bytes);
/// The column's sort key: the byte count right-aligned in at least 9 places.
std::string sizeSortText(std::uint32_t bytes);

/// The size a patch file's own header states (the word at offset 28 of the
/// 36-byte header, in either byte order), or `fallback` when the file cannot
/// be read or carries neither magic of its kind (4 instrument, 5 multi).
std::uint32_t patchHeaderSize(const std::string& nativePath, std::int16_t kind, std::uint32_t fallback);

} // namespace zorvik
