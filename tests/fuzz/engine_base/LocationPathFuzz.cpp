// The one-line form, plain path texts and the ":::" location texts from outside.
#include "Engine/Base/LocationPath.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zorvik;

// Runs the input through the location path readers in three independent passes: the serialized
// form, text in one of four styles, and a parse followed by the SF2 and Giga splits. Only the
// first pass checks results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    if (!text)
        text = "";

    setWrittenPatchFormatVersion(0x80);
    LocationPath p;
    if (p.deserialize(text, size)) {
        // Whatever was read must write back, and the written form is stable.
        String form;
        if (!p.serialize(form))
            std::abort();
        LocationPath back;
        String again;
        if (!back.deserialize(form) || !back.serialize(again) || !(again == form))
            std::abort();
    }
    std::string native;
    p.toNativePath(native);
    // A zero byte would end the path early for C file calls.
    if (native.find('\0') != std::string::npos)
        std::abort();

    // The style byte is also the first byte of the text: '/' is 47, and 47 % 4 gives style 3.
    const int style = size ? data[0] % 4 : 0;
    LocationPath t;
    t.fromText(text, size, style);
    t.toText(style);
    t.resolveParentItems();
    t.toNativePath(native);
    t.shortenNames(8);
    t.kind();

    LocationPath x;
    x.parse(text, size, style);
    x.toText(0);
    x.containerFilePath();
    x.pathInsideContainer();
    LocationPath file;
    char section = 0;
    String a, b, c;
    std::int32_t i = 0, j = 0;
    x.splitSf2Item(file, section, a, b, c);
    x.splitGigaItem(file, section, a, b, i, j);
    return 0;
}
