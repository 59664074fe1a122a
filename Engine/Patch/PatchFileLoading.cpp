// The loader's file entry points: reading the file, the header's finger print
// and byte order for the element handlers, and the two passes onto the engine.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchInstrumentBuilder.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchWriter.h"

#include <cerrno>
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

    // Items inside container files are opened by the engine's file loading.
    std::string native;
    if (path.kind() != LocationPath::kPlain || !path.toNativePath(native))
        return PatchLoadResult::CannotOpen;
    std::vector<unsigned char> bytes;
    if (!readWholeFile(native, bytes))
        return PatchLoadResult::CannotOpen;

    const PatchKind kind
        = preset ? PatchKind::ModulePreset : (isMulti ? PatchKind::Multi : PatchKind::Instrument);
    PatchFileHeader header;
    const PatchFileHeader::CheckResult check = checkPatchHeader(bytes.data(), bytes.size(), kind, &header);

    PatchInstrumentBuilder builder(engine, *this);
    if (preset) {
        builder.presetInstrument = slot;
        builder.presetGroup = presetGroup;
        builder.presetModulationSlot = presetModulationSlot;
    } else {
        builder.targetSlot = isMulti ? -1 : slot;
    }
    builder.patchFolder = path.folderPath();
    const LocationPath stem = path.withoutExtension();
    if (stem.count() > 0)
        builder.patchName = stem.itemName(stem.count() - 1).c_str();
    builder.fingerPrint = header.fingerPrint;
    builder.headerByteOrder = check.swapped ? 1 : 2;

    const PatchLoadResult result = loadPatchData(bytes.data(), bytes.size(), kind, &builder);
    m_loadedSlot = builder.lastSlot();
    if (result == PatchLoadResult::ParseFailed && reportErrors && m_errorListener == nullptr)
        AlertBox::show(AlertBox(), String(parseErrorText().c_str()), 0x12);
    return result;
}

} // namespace zorvik
