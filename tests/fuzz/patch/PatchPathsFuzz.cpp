// Patch text from outside, read three times: with the scanner's one-step
// reads of the common forms, token by token, and with one-step reads in the
// scanner's smallest window. All readings must tell the same:
// result, error and its position, line count, and every action with its
// values; any difference stops the run.
#include "Engine/Patch/PatchLoader.h"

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

std::string reading(
    std::string_view text, bool oneStepReads, std::size_t readBytes = PatchLoader::kScanReadBytes)
{
    PatchLoader loader;
    loader.reportErrors = false;
    loader.oneStepReads = oneStepReads;
    loader.scanReadBytes = readBytes;
    LoggingHandler handler;
    const PatchLoadResult r = loader.loadPlainText(text, &handler);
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
    // The smallest window meets a refill every few dozen bytes, also in
    // short inputs.
    if (fast != reading(text, true, 1))
        std::abort();
    return 0;
}
