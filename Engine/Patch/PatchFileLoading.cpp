// The loader's file entry points: reading the file, the header's finger print
// and byte order for the element handlers, and the two passes onto the engine.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/KitBuilder.h"
#include "Engine/Patch/PatchInstrumentBuilder.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

namespace {

/// One load at a time: a load started from inside a running one is refused.
bool g_patchLoadBusy = false;

/// The largest patch file read (the header's size fields are 32-bit).
constexpr std::uint64_t kMaxPatchFileSize = 0x7FFFFFFF;

bool readWholeFile(const std::string& native, std::vector<unsigned char>& out)
{
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
        && static_cast<std::uint64_t>(st.st_size) <= kMaxPatchFileSize;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ok = false; // shrank while read, or failed
            else
                done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

/// Reads on from the file's position into out until done() is satisfied by
/// what was appended, the file ends or out reaches limit bytes.
template <typename Done>
void readOn(File& file, std::vector<unsigned char>& out, std::uint64_t limit, Done done)
{
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        const std::size_t at = out.size();
        if (at >= limit)
            return;
        out.resize(at + kChunk);
        const std::size_t n = file.read(out.data() + at, kChunk);
        out.resize(at + n);
        if (n == 0 || done(at))
            return;
    }
}

/// A patch item inside a container file. Items carry no length: a patch is
/// its 36-byte header and one zlib stream, read up to the stream's end; a
/// plain-text kit runs up to its closing tag (or a NUL byte). Only that much
/// of the container is read. False when the container or the item cannot be
/// had.
bool readContainerItem(
    const LocationPath& path, bool kit, std::size_t maxBody, std::vector<unsigned char>& out)
{
    LocationPath filePath;
    LocationPath insidePath;
    if (path.splitContainerItem(filePath, insidePath) != 1)
        return false;
    DiskFile file;
    if (file.open(filePath, false, false, false) != 0)
        return false;
    ContainerFile::PatchHeader itemHeader;
    std::int64_t offset = 0;
    if (!ContainerFile::openPatch(file, insidePath, itemHeader, offset) || file.seek(offset, false) != 0) {
        file.close();
        return false;
    }
    out.resize(PatchFileHeader::kSize);
    out.resize(file.read(out.data(), out.size()));
    bool patch = false;
    if (out.size() == PatchFileHeader::kSize) {
        for (const PatchKind kind : {PatchKind::Instrument, PatchKind::Multi, PatchKind::ModulePreset})
            patch = patch
                || checkPatchHeader(out.data(), out.size(), kind).outcome
                    != PatchFileHeader::Check::NotAPatch;
    }
    if (patch) {
        // Inflate only to find where the stream ends; the text is read later.
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            file.close();
            return false;
        }
        std::vector<unsigned char> scratch(64 * 1024);
        std::size_t fed = PatchFileHeader::kSize;
        readOn(file, out, kMaxPatchFileSize, [&](std::size_t) {
            z.next_in = out.data() + fed;
            z.avail_in = static_cast<uInt>(out.size() - fed);
            int r = Z_OK;
            while (r == Z_OK && z.avail_in > 0) {
                z.next_out = scratch.data();
                z.avail_out = static_cast<uInt>(scratch.size());
                r = inflate(&z, Z_NO_FLUSH);
                if (r == Z_BUF_ERROR)
                    r = Z_OK; // wants more input
            }
            fed = out.size() - z.avail_in;
            if (r == Z_STREAM_END) {
                out.resize(fed);
                return true;
            }
            // Damaged data or a body past the bound: what was read goes to the
            // loader, whose check refuses it.
            return r != Z_OK || z.total_out > maxBody;
        });
        inflateEnd(&z);
    } else if (kit) {
        static constexpr std::string_view kEnd = "</ThudraPatch>";
        // A kit without its closing tag ends at the bound on patch text.
        readOn(file, out, std::min<std::uint64_t>(maxBody, kMaxPatchFileSize), [&](std::size_t from) {
            // The closing tag may straddle two reads; a NUL byte ends the text too.
            const std::size_t back = std::min(from, kEnd.size());
            const auto begin = out.begin() + static_cast<std::ptrdiff_t>(from - back);
            const auto nul = std::find(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\0');
            const auto tag = std::search(begin, nul, kEnd.begin(), kEnd.end());
            if (tag != nul) {
                const auto close = std::find(tag, nul, '>');
                if (close != nul) {
                    out.erase(close + 1, out.end());
                    return true;
                }
            }
            if (nul == out.end())
                return false;
            out.erase(nul, out.end());
            return true;
        });
    }
    file.close();
    return true;
}

bool isKitFile(const LocationPath& path)
{
    String ext(path.extension());
    ext.toUpper();
    return std::strcmp(ext.c_str(), "KIT") == 0;
}

} // namespace

void installPatchFileSupport()
{
    setProgramWriter(&writeProgramElement);
    setGroupModuleReader(&readGroupModule);
    installEngineFileOperations();
}

PatchLoadResult PatchLoader::loadInstrumentFile(
    SamplerEngine& engine, const LocationPath& path, bool isMulti, std::int32_t slot, bool report)
{
    reportErrors = report;
    return loadFile(engine, path, isMulti, slot, -1, -1, false);
}

PatchLoadResult PatchLoader::loadModulePreset(SamplerEngine& engine, const LocationPath& path,
    std::int32_t slot, std::int32_t group, std::int32_t modulationSlot)
{
    reportErrors = true;
    const PatchLoadResult result = loadFile(engine, path, false, slot, group, modulationSlot, true);
    m_cancelled = false;
    return result;
}

PatchLoadResult PatchLoader::loadFile(SamplerEngine& engine, const LocationPath& path, bool isMulti,
    std::int32_t slot, std::int32_t presetGroup, std::int32_t presetModulationSlot, bool preset)
{
    if (g_patchLoadBusy)
        return PatchLoadResult::ParseFailed;
    g_patchLoadBusy = true;
    struct Busy {
        ~Busy() { g_patchLoadBusy = false; }
    } busy;
    installPatchFileSupport();
    m_loadedSlot = -1;

    const bool kit = !preset && isKitFile(path);
    std::vector<unsigned char> bytes;
    if (path.kind() == LocationPath::kInContainer) {
        if (!readContainerItem(path, kit, maxBodyBytes, bytes))
            return PatchLoadResult::CannotOpen;
    } else {
        std::string native;
        if (path.kind() != LocationPath::kPlain || !path.toNativePath(native)
            || !readWholeFile(native, bytes))
            return PatchLoadResult::CannotOpen;
    }

    const PatchKind kind
        = preset ? PatchKind::ModulePreset : (isMulti ? PatchKind::Multi : PatchKind::Instrument);
    PatchFileHeader header;
    const PatchFileHeader::CheckResult check = checkPatchHeader(bytes.data(), bytes.size(), kind, &header);
    const LocationPath stem = path.withoutExtension();
    const std::string name = stem.count() > 0 ? stem.itemName(stem.count() - 1).c_str() : "";

    // A kit without a patch header is plain text in the same grammar.
    if (kit && !isMulti && check.outcome == PatchFileHeader::Check::NotAPatch) {
        KitBuilder builder(engine, *this);
        builder.targetSlot = slot;
        builder.kitFolder = path.folderPath();
        builder.kitName = name;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        PatchLoadResult result = loadPlainText(text, &builder);
        m_loadedSlot = builder.lastSlot();
        if (m_engineBusy)
            result = PatchLoadResult::EngineBusy;
        else if (result == PatchLoadResult::Loaded && !builder.kitSeen())
            result = PatchLoadResult::NotAPatch; // plain text of another kind: nothing was built
        else if (result == PatchLoadResult::Loaded && builder.refused())
            result = PatchLoadResult::Cancelled; // the slot was not touched
        if (result == PatchLoadResult::ParseFailed && reportErrors && m_errorListener == nullptr)
            AlertBox::show(AlertBox(), String(parseErrorText().c_str()), 0x12);
        return result;
    }

    PatchInstrumentBuilder builder(engine, *this);
    if (preset) {
        builder.presetInstrument = slot;
        builder.presetGroup = presetGroup;
        builder.presetModulationSlot = presetModulationSlot;
    } else {
        builder.targetSlot = isMulti ? -1 : slot;
    }
    builder.patchFolder = path.folderPath();
    builder.patchName = name;
    builder.fingerPrint = header.fingerPrint;
    builder.headerByteOrder = check.swapped ? 1 : 2;

    PatchLoadResult result = loadPatchData(bytes.data(), bytes.size(), kind, &builder);
    m_loadedSlot = builder.lastSlot();
    if (m_engineBusy)
        result = PatchLoadResult::EngineBusy;
    if (result == PatchLoadResult::ParseFailed && reportErrors && m_errorListener == nullptr)
        AlertBox::show(AlertBox(), String(parseErrorText().c_str()), 0x12);
    return result;
}

} // namespace zorvik
