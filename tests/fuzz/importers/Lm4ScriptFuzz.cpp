// The LM4 drum script reader over hostile text: missing items, blanks in
// odd places, endless items, numbers of any size.
#include "Engine/Import/importers/Importers.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zorvik::Lm4Importer::Script script;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (zorvik::Lm4Importer::readScript(text, script) != zorvik::Lm4Importer::kScriptRead)
        return 0;
    for (const auto& pad : script.pads)
        if (pad.root < 0 || pad.root > 127 || pad.lowKey < 0 || pad.highKey > 127 || pad.voices < 1
            || pad.voices > 64)
            __builtin_trap();
    return 0;
}
