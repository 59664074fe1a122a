#pragma once
// The fill of a form or a control: nothing (mode 0), a colour (1), a picture
// frame (2) or a picture frame stretched with fixed borders (3).
//
// Record (20 bytes, little-endian): u32 version 1, u32 mode, u32 ARGB colour,
// u32 reference version 1, u32 picture id.

#include <cstdint>

class StreamReader;

namespace uia {
class Picture;
struct Rect;
} // namespace uia

namespace vgl {

class PictureMapLoader;

class Background {
public:
    Background() = default;
    virtual ~Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    /// Stores mode, colour and picture id (the version words are skipped);
    /// true when the stream is still usable.
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;

    bool setMode(std::uint32_t mode);
    bool setColour(std::uint32_t colour);
    /// Stores the picture id; the held picture is forgotten when it changes.
    bool setPictureId(std::uint32_t id);
    /// Acquires the picture of the id when none is held; false only without a loader.
    bool loadPicture(PictureMapLoader* loader, bool flag);
    /// Gives the held picture back (the id stays); the loader's answer, false when none was held.
    bool releasePicture(PictureMapLoader* loader);

    std::uint32_t mode() const { return m_mode; }
    std::uint32_t colour() const { return m_colour; }
    std::uint32_t pictureId() const { return m_pictureId; }
    uia::Picture* picture() const { return m_picture; }

    bool isTransparent() const;
    /// Makes `rect` the natural size of the picture (modes 2 and 3).
    void fitToPicture(uia::Rect& rect) const;
    /// Draws the part of the background of `rect` that lies in `updateRect`.
    void draw(uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect) const;

private:
    std::uint32_t m_mode = 0;
    std::uint32_t m_colour = 0xFFB0B0B0u;
    std::uint32_t m_pictureId = 0;
    uia::Picture* m_picture = nullptr;
};

} // namespace vgl
