// Picture and font maps on arbitrary bytes: the first byte picks the map, the
// rest is its record. The reader never crashes or overruns; a map it accepted
// is written, read again and written to the same bytes.
#include "gp/ByteStream.h"
#include "vgl/SkinResources.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

template <typename Map> std::vector<std::uint8_t> writeMap(const Map& map)
{
    std::vector<std::uint8_t> buffer(64 + map.size() * 40);
    MemoryReader out;
    out.openWritable(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (!map.write(out))
        std::abort();
    buffer.resize(static_cast<std::size_t>(out.stream->position()));
    return buffer;
}

template <typename Map> void check(const vgl::SkinResources& skin, const std::uint8_t* data, std::size_t size)
{
    MemoryReader in;
    in.open(data, static_cast<std::uint32_t>(size));
    Map map(skin);
    if (!map.read(in))
        std::abort();
    const std::vector<std::uint8_t> first = writeMap(map);
    MemoryReader again;
    again.open(first.data(), static_cast<std::uint32_t>(first.size()));
    Map copy(skin);
    if (!copy.read(again) || copy.size() != map.size() || writeMap(copy) != first)
        std::abort();
}

class FuzzFontMap : public vgl::FontMapLoader {
public:
    explicit FuzzFontMap(const vgl::SkinResources& skin)
        : FontMapLoader(skin, nullptr)
    {
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    static const vgl::SkinResources skin;
    if (data[0] & 1)
        check<FuzzFontMap>(skin, data + 1, size - 1);
    else
        check<vgl::PictureMapLoader>(skin, data + 1, size - 1);
    return 0;
}
