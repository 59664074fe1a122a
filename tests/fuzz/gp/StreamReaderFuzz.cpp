// Reads a byte stream in memory with every StreamReader operation, driven by
// the input itself: the first byte picks the byte order, the second the
// sequence of operations, the rest is the data read.
#include "gp/ByteStream.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t order = data[0];
    uint32_t script = data[1];
    const uint8_t* body = data + 2;
    const uint32_t bodySize = static_cast<uint32_t>(size - 2);

    MemoryReader reader;
    reader.open(body, bodySize);
    reader.byteOrder = order & 1;
    for (int step = 0; step < 64 && reader.stream->usable(); ++step) {
        switch (script % 11) {
        case 0:
            reader.readS8();
            break;
        case 1:
            reader.readU8();
            break;
        case 2:
            reader.readU16();
            break;
        case 3:
            reader.readS32();
            break;
        case 4:
            reader.readU32();
            break;
        case 5:
            reader.readFloat();
            break;
        case 6:
            try {
                const std::string text = reader.readString();
                if (text.size() > bodySize)
                    std::abort(); // never more than the data holds
            } catch (const std::length_error&) {
            }
            break;
        case 7: {
            std::unique_ptr<char[]> text(reader.readShortString());
            break;
        }
        case 8: {
            uint8_t buffer[64];
            if (reader.readBytes(buffer, script % 64) > script % 64)
                std::abort();
            break;
        }
        case 9:
            reader.stream->seek(static_cast<int32_t>(script) - 128, static_cast<int32_t>(script % 4));
            break;
        default:
            reader.writeU8(1); // read-only buffer: must transfer nothing
            break;
        }
        const int32_t pos = reader.stream->position();
        if (pos > static_cast<int32_t>(bodySize))
            std::abort();
        script = script * 1103515245u + 12345u + (pos < 0 ? 0u : static_cast<uint32_t>(pos));
        script >>= 3;
    }
    return 0;
}
