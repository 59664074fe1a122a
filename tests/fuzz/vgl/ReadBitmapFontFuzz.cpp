// Bitmap fonts on arbitrary bytes: the first 40 bytes are the FNT record, the
// rest the glyph strip (a TGA). Opening, measuring and drawing never crash or
// reach outside either picture, and drawing always ends.
#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/SkinResources.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 40 || size > (1u << 18))
        return 0;
    // The picture ids of the record all name the one strip, so every
    // reference of the font finds it (or nothing, for other ids).
    vgl::SkinResources skin;
    skin.addResource("PICTURE", 1, data + 40, size - 40);
    std::uint8_t record[40];
    std::memcpy(record, data, sizeof record);
    for (int offset : {12, 20, 28})
        if (record[offset] & 1)
            std::memcpy(record + offset, "\x01\x00\x00\x00", 4);
    skin.addResource("FNT", 1, record, sizeof record);
    if (!skin.open(0, 0))
        return 0;
    vgl::BitmapFont* font = skin.fontLoader()->get(1, false);
    if (font == nullptr)
        return 0;
    std::string text;
    for (std::size_t i = 0; i < 24 && i < size; ++i)
        text += static_cast<char>(data[i] == 0 ? 'x' : data[i]);
    uia::Picture target;
    target.resize(64, 24, true);
    const int width = font->textWidth(text.c_str(), -1);
    const int dx = static_cast<std::int8_t>(data[1]);
    const int dy = static_cast<std::int8_t>(data[2]) / 8;
    font->drawText(target, 3, 2, dx, dy, 60, 20, text.c_str(), true);
    font->drawTextOnBackground(target, 0, 0, dx, dy, 64, 24, text.c_str(), false);
    font->drawGlyphs(target, 10, 1);
    if (font->query(text.c_str(), width + 1) != static_cast<int>(text.size()) && width > 0)
        __builtin_trap();
    skin.fontLoader()->release(1);
    return 0;
}
