// Patch text from outside: scanner and grammar over plain text, both passes,
// with a handler that touches every value it is given.
#include "Engine/Patch/PatchLoader.h"

#include <cstdint>
#include <string_view>

using namespace zorvik;

namespace {

struct TouchingHandler : PatchElementHandler {
    std::size_t bytes = 0;
    void moduleElement(const PatchModuleElement& e) override
    {
        for (const std::string& a : e.attributes)
            bytes += a.size();
        if (e.values != nullptr)
            for (const ValuePair& p : *e.values)
                bytes += p.name.size() + p.value.size();
    }
    void beginKitSlot(std::int32_t, const ValueList& attributes) override { bytes += attributes.size(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PatchLoader loader;
    TouchingHandler handler;
    loader.loadPlainText(std::string_view(reinterpret_cast<const char*>(data), size), &handler);
    return 0;
}
