// Picture maps on arbitrary bytes, drawn: the map's records are applied to
// small pictures of several shapes, which are then drawn whole, framed and
// stretched into a small target at places and sizes the input picks. No
// record and no rectangle may make a copy leave either picture.
#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/SkinResources.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// An uncompressed 32-bit Targa of w x h pixels with a pattern in them.
std::vector<std::uint8_t> targa(int w, int h)
{
    std::vector<std::uint8_t> t(18 + std::size_t(w) * std::size_t(h) * 4, 0);
    t[2] = 2;
    t[12] = std::uint8_t(w);
    t[13] = std::uint8_t(w >> 8);
    t[14] = std::uint8_t(h);
    t[15] = std::uint8_t(h >> 8);
    t[16] = 32;
    t[17] = 8;
    for (std::size_t i = 18; i < t.size(); ++i)
        t[i] = std::uint8_t(i * 37);
    return t;
}

struct Skin : vgl::SkinResources {
    Skin()
    {
        const int shapes[][2] = {{1, 1}, {3, 16}, {16, 3}, {24, 24}, {7, 5}, {64, 2}, {2, 64}, {9, 9}};
        for (int id = 0; id < 8; ++id) {
            const std::vector<std::uint8_t> t = targa(shapes[id][0], shapes[id][1]);
            addResource("PICTURE", id, t.data(), t.size());
        }
    }
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    int next16()
    {
        std::int16_t v = 0;
        if (at + 2 <= size)
            std::memcpy(&v, data + at, 2);
        at += 2;
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    static Skin skin;
    // The map record first; what follows it picks the drawing.
    MemoryReader in;
    in.open(data, static_cast<std::uint32_t>(size));
    vgl::PictureMapLoader map(skin);
    map.read(in);
    const std::int32_t used = in.stream != nullptr ? in.stream->position() : 0;
    Input draw{data, size, used > 0 ? std::size_t(used) : 0};
    uia::Picture target;
    if (!target.resize(32, 32, false))
        return 0;
    for (std::uint32_t id = 0; id < 8; ++id) {
        uia::Picture* picture = map.get(id, false);
        if (picture != nullptr) {
            const int frame = draw.next16();
            target.drawFrame(draw.next16(), draw.next16(), *picture, frame, nullptr);
            const uia::Rect source{draw.next16(), draw.next16(), draw.next16(), draw.next16()};
            target.drawFrame(draw.next16(), draw.next16(), *picture, frame, &source);
            const uia::Rect dest{draw.next16(), draw.next16(), draw.next16(), draw.next16()};
            const uia::Rect clip{draw.next16(), draw.next16(), draw.next16(), draw.next16()};
            target.drawStretched(dest, *picture, frame, nullptr);
            target.drawStretched(dest, *picture, frame, &clip);
            target.copyRect(draw.next16(), draw.next16(), draw.next16(), draw.next16(), *picture,
                draw.next16(), draw.next16());
            target.fillRect(draw.next16(), draw.next16(), draw.next16(), draw.next16(), 0x80FF8040u);
        }
        map.release(id);
    }
    return 0;
}
