#pragma once
// A probe control that records what it receives, and byte helpers.

#include "gp/ByteStream.h"
#include "vgl/Control.h"
#include "vgl/Form.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vgltest {

class Probe : public vgl::UserControl {
public:
    bool doEvent(int code, void* data) override
    {
        events.push_back(code);
        if (onEvent)
            return onEvent(*this, code);
        return vgl::Control::doEvent(code, data) || handles;
    }
    std::vector<int> events;
    bool handles = false;
    std::function<bool(Probe&, int)> onEvent;
};

inline vgl::Control* makeProbe()
{
    return new Probe;
}

/// Registers the probe under "Probe" and its old library name "probe.dll".
inline void registerProbe()
{
    vgl::clearControlRegistry();
    vgl::registerControlClass("Probe", makeProbe);
    vgl::registerControlClass("probe.dll", makeProbe);
}

/// An uncompressed 32-bit top-down TGA of w x h pixels, colour (ARGB) by position.
inline std::vector<std::uint8_t> targa(int w, int h, const std::function<std::uint32_t(int, int)>& argbAt)
{
    std::vector<std::uint8_t> t(18, 0);
    t[2] = 2;
    t[12] = static_cast<std::uint8_t>(w);
    t[13] = static_cast<std::uint8_t>(w >> 8);
    t[14] = static_cast<std::uint8_t>(h);
    t[15] = static_cast<std::uint8_t>(h >> 8);
    t[16] = 32;
    t[17] = 0x28;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t argb = argbAt(x, y);
            for (int i = 0; i < 4; ++i)
                t.push_back(static_cast<std::uint8_t>(argb >> (8 * i)));
        }
    return t;
}

/// The same, all pixels of one colour.
inline std::vector<std::uint8_t> targa(int w, int h, std::uint32_t argb)
{
    return targa(w, h, [argb](int, int) { return argb; });
}

/// Writes with `fn` into a growing buffer and returns the bytes.
template <typename Fn> std::vector<std::uint8_t> writeBytes(Fn fn)
{
    std::vector<std::uint8_t> buffer(1 << 16);
    MemoryReader out;
    out.openWritable(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    fn(static_cast<StreamReader&>(out));
    buffer.resize(static_cast<std::size_t>(out.stream->position()));
    return buffer;
}

/// Little-endian builder of test records.
struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u8(std::uint8_t v)
    {
        data.push_back(v);
        return *this;
    }
    Bytes& str(const std::string& s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& shortStr(const std::string& s)
    {
        u8(static_cast<std::uint8_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& record6(int l, int t, int r, int b, std::uint32_t layer = 3, std::uint32_t anchors = 0)
    {
        return u32(6)
            .u32(static_cast<std::uint32_t>(l))
            .u32(static_cast<std::uint32_t>(t))
            .u32(static_cast<std::uint32_t>(r))
            .u32(static_cast<std::uint32_t>(b))
            .u8(1)
            .u32(anchors)
            .u32(layer);
    }
};

} // namespace vgltest
