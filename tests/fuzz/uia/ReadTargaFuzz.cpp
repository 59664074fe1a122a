// readTarga on arbitrary bytes, in both byte orders, with alpha detection:
// never a crash, an overrun or an allocation beyond what the data can fill.
#include "gp/ByteStream.h"
#include "uia/Picture.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 24))
        return 0;
    for (int order : {1, 0}) {
        MemoryReader in;
        in.open(data, static_cast<uint32_t>(size));
        in.byteOrder = order;
        uia::Picture picture;
        if (picture.readTarga(in, 0, order == 1) && picture.width() > 0 && picture.height() > 0) {
            // The picture is whole: every pixel may be read and drawn.
            uia::Picture target;
            if (target.resize(8, 8, false))
                target.drawFrame(0, 0, picture, 0, nullptr);
        }
    }
    return 0;
}
