// A clipboard block written by another process, pasted as zones: whatever the
// bytes, paste answers without reading outside the block, and what it accepts
// copies back to a block of the size its counts give.
#include "Engine/Base/ZoneClipboard.h"
#include "oslayer/ui/Clipboard.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zorvik;
    // The block is copied so that reads past its end are caught.
    oslayer::ui::inprocess::put(ZoneClipboard::format(), std::vector<unsigned char>(data, data + size));
    ZoneClipboard clip;
    if (!clip.paste(nullptr))
        return 0;
    const std::vector<unsigned char> back = clip.encode();
    if (back.size() != 32 + 556 * clip.records().size() + 8 * clip.extras().size())
        std::abort();
    for (std::size_t i = 0; i < clip.records().size(); ++i) {
        ZoneClipboardFields z;
        if (!clip.zoneAt(i, z) || z.location.size() >= ZoneRecord::kLocationSize)
            std::abort();
    }
    ZoneClipboard again;
    if (!again.decode(back.data(), back.size()) || again.encode() != back)
        std::abort();
    return 0;
}
