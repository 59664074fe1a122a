/*
 * Classifies files for the browser's list and prepares the texts of its size column. A file name
 * goes through fileKindOf(), which yields a kind and whether the current settings show it; the
 * kind then picks the icon and sorts the entry into samples or patches. For instrument and multi
 * files patchHeaderSize() can replace the size on disk with the one the file states, and
 * sizeText() and sizeSortText() turn the result into a readable text and a sortable one.
 */
#include "application/browser/BrowserEntry.h"

#include "Engine/Base/ProgramSettings.h"
#include "uia/DragDrop.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zorvik {

uia::DragType browserDragType()
{
    static const uia::DragType type = uia::DragTypes::allocate();
    return type;
}

bool BrowserEntry::isSampleKind(std::int16_t kind)
{
    switch (kind) {
    case kWav:
    case kAiff:
    case kSd2:
    case kQlx:
    case kQl2:
    case kAkaiSample:
        return true;
    default:
        return false;
    }
}

bool BrowserEntry::isPatchKind(std::int16_t kind)
{
    switch (kind) {
    case kInstrument:
    case kExs:
    case kLm4:
    case kKit:
    case kAkaiProgram:
        return true;
    default:
        return false;
    }
}

// The table is indexed by kind, so its order must follow the Kind values, including a slot for the
// unused value 9. kExs (6) gives icon 9 and kKit (11) gives 3. A new kind above 13 needs a new
// element here, or it falls back to 10.
std::int32_t BrowserEntry::iconOf(std::int16_t kind)
{
    static constexpr std::int32_t kIcons[] = {10, 0, 0, 0, 1, 2, 9, 0, 0, 8, 7, 3, 6, 0};
    return kind >= 0 && kind < static_cast<std::int16_t>(std::size(kIcons)) ? kIcons[kind] : 10;
}

FileKind fileKindOf(const std::string& fileName)
{
    const auto dot = fileName.rfind('.');
    // A name without a dot gives an empty extension, which matches no row and ends as kUnknown.
    // Only the last dot counts: "kick.old.wav" is a WAV.
    std::string ext = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ProgramSettingsValues& s = gProgramSettings;
    struct Row {
        const char* ext;
        std::int16_t kind;
        // A pointer to member lets the constant table name a setting whose current value is read
        // at lookup time.
        std::uint8_t ProgramSettingsValues::*filter;
    };
    static constexpr Row kRows[] = {
        {"WAV", BrowserEntry::kWav, &ProgramSettingsValues::showWAV},
        {"AIF", BrowserEntry::kAiff, &ProgramSettingsValues::showAIFF},
        {"AIFF", BrowserEntry::kAiff, &ProgramSettingsValues::showAIFF},
        {"SD2", BrowserEntry::kSd2, &ProgramSettingsValues::showSD2},
        {"MVI", BrowserEntry::kInstrument, &ProgramSettingsValues::showMVI},
        {"MVM", BrowserEntry::kMulti, &ProgramSettingsValues::showMVM},
        {"EXS", BrowserEntry::kExs, &ProgramSettingsValues::showEXS},
        {"QLX", BrowserEntry::kQlx, &ProgramSettingsValues::showQLX},
        {"QL2", BrowserEntry::kQl2, &ProgramSettingsValues::showQLX},
        {"KIT", BrowserEntry::kKit, &ProgramSettingsValues::showKIT},
        {"TXT", BrowserEntry::kLm4, &ProgramSettingsValues::showLM4},
    };
    for (const Row& r : kRows)
        if (ext == r.ext)
            return {r.kind, s.*r.filter != 0};
    return {BrowserEntry::kUnknown, s.showUnknown != 0};
}

// GB and MB start at half a unit, kB at ten units: 600000 shows as "0.57 MB", 10240 still as
// "10240" and 10241 as "10.00 kB".
std::string sizeText(double s)
{
    char text[48];
    if (s > 536870912.0)
        std::snprintf(text, sizeof text, "%.2f GB", s / 1073741824.0);
    else if (s > 524288.0)
        std::snprintf(text, sizeof text, "%.2f MB", s / 1048576.0);
    else if (s > 10240.0)
        std::snprintf(text, sizeof text, "%.2f kB", s / 1024.0);
    else if (s == 0.0)
        return "???";
    else
        std::snprintf(text, sizeof text, "%d", static_cast<int>(s));
    return text;
}

std::string sizeSortText(std::uint32_t bytes)
{
    // From the unsigned value: a size above 2^31 keeps its digits and its order.
    char text[16];
    // Ten places hold the largest 32-bit value, 4294967295, so comparing these texts as strings
    // gives numeric order.
    std::snprintf(text, sizeof text, "%10u", bytes);
    return text;
}

std::uint32_t patchHeaderSize(const std::string& nativePath, std::int16_t kind, std::uint32_t fallback)
{
    std::uint32_t first = 0, second = 0;
    if (kind == BrowserEntry::kInstrument)
        first = 0x7FA89012u, second = 0xB36EE55Eu;
    else if (kind == BrowserEntry::kMulti)
        first = 0xAB85EF01u, second = 0xA4D6E55Au;
    else
        return fallback;
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fallback;
    unsigned char header[36];
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for, so the loop collects until the header is
    // full. End of file or an error leaves it short, and the fallback is returned.
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header)
        return fallback;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8
            | static_cast<std::uint32_t>(header[at + 2]) << 16
            | static_cast<std::uint32_t>(header[at + 3]) << 24;
    };
    const std::uint32_t magic = word(0);
    if (magic == first || magic == second)
        return word(28);
    // A magic that matches only after swapping means the file has the other byte order, so its
    // size word is swapped as well: bytes 00 00 10 00 read as 0x00100000 and become 0x00001000,
    // 4096.
    const std::uint32_t swapped = __builtin_bswap32(magic);
    if (swapped == first || swapped == second)
        return __builtin_bswap32(word(28));
    return fallback;
}

} // namespace zorvik
