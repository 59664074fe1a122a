// Patch text from outside, read four times: with the scanner's one-step
// reads of the common forms, token by token, with one-step reads in the
// scanner's smallest window, and compressed as an instrument file whose text
// the loader inflates into small pieces (kept for the building pass, or
// round a ring once past a small bound). All readings must tell the same:
// result, error and its position, line count, and every action with its
// values; any difference stops the run.
#include "Engine/Patch/PatchLoader.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace zorvik;

namespace {

struct LoggingHandler : PatchElementHandler {
    std::string log;
    void add(std::string_view s)
    {
        log += s;
        log += '\n';
    }
    void beginProgram(std::int32_t index, std::string_view name, std::uint16_t version) override
    {
        add("program " + std::to_string(index) + " " + std::string(name) + " " + std::to_string(version));
    }
    void beginGroup(std::int32_t index, std::string_view name, std::uint16_t version) override
    {
        add("group " + std::to_string(index) + " " + std::string(name) + " " + std::to_string(version));
    }
    void beginZone(std::int32_t index, std::int32_t groupIdx, std::uint16_t version) override
    {
        add("zone " + std::to_string(index) + " " + std::to_string(groupIdx) + " " + std::to_string(version));
    }
    void endProgram() override { add("endProgram"); }
    void endGroup() override { add("endGroup"); }
    void endZone() override { add("endZone"); }
    void moduleElement(const PatchModuleElement& e) override
    {
        add("module " + std::to_string(static_cast<int>(e.tag)));
        for (const std::string& a : e.attributes)
            add("[" + a + "]");
        if (e.values != nullptr)
            for (const ValuePair& p : *e.values)
                add(p.name + "=" + p.value);
    }
};

// checkOnlyLines false makes the checking pass read value lines as the
// building pass does.
std::string reading(std::string_view text, bool oneStepReads,
    std::size_t readBytes = PatchLoader::kScanReadBytes, bool checkOnlyLines = true)
{
    PatchLoader loader;
    loader.reportErrors = false;
    loader.oneStepReads = oneStepReads;
    loader.checkOnlyLines = checkOnlyLines;
    loader.scanReadBytes = readBytes;
    LoggingHandler handler;
    const PatchLoadResult r = loader.loadPlainText(text, &handler);
    return handler.log + std::to_string(static_cast<int>(r)) + " " + loader.errorMessage() + " "
        + std::to_string(loader.errorLine()) + ":" + std::to_string(loader.errorColumn()) + " "
        + std::to_string(loader.lineCount());
}

// The text as an instrument file read through the loader's pieces.
std::string readingCompressed(std::string_view text, std::size_t pieceBytes, std::size_t keepBytes)
{
    unsigned char head[PatchFileHeader::kSize];
    PatchFileHeader::forWriting(PatchKind::Instrument, PatchFileHeader::kInstrumentVersion, 0, 0, 0)
        .toBytes(head);
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<unsigned char> image(head, head + sizeof head);
    image.resize(sizeof head + size);
    if (compress(image.data() + sizeof head, &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()))
        != Z_OK)
        std::abort();
    image.resize(sizeof head + size);
    PatchLoader loader;
    loader.reportErrors = false;
    loader.textPieceBytes = pieceBytes;
    loader.keepTextBytes = keepBytes;
    loader.scanReadBytes = 1;
    LoggingHandler handler;
    const PatchLoadResult r
        = loader.loadPatchData(image.data(), image.size(), PatchKind::Instrument, &handler);
    return handler.log + std::to_string(static_cast<int>(r)) + " " + loader.errorMessage() + " "
        + std::to_string(loader.errorLine()) + ":" + std::to_string(loader.errorColumn()) + " "
        + std::to_string(loader.lineCount());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string fast = reading(text, true);
    if (fast != reading(text, false))
        std::abort();
    if (fast != reading(text, true, PatchLoader::kScanReadBytes, false)
        || reading(text, true, 1) != reading(text, true, 1, false))
        std::abort();
    // The smallest window meets a refill every few dozen bytes, also in
    // short inputs.
    if (fast != reading(text, true, 1))
        std::abort();
    // Seams every 64 bytes: kept whole, and kept up to 256 bytes, then a ring.
    // A zero byte ends the tokens, so the body's end may stay unread and a
    // compressed reading then tells of damage where the plain one tells of
    // a parse error: such texts are left out.
    if (text.find('\0') == std::string_view::npos
        && (fast != readingCompressed(text, 64, std::size_t{1} << 30)
            || fast != readingCompressed(text, 64, 256)))
        std::abort();
    return 0;
}
