#pragma once
// Off-screen pictures of 32-bit pixels and the layout of skin pictures.
//
// Pixels are 0xAARRGGBB, rows top-down without gaps. Drawing colours and
// copied source pixels follow one alpha rule: alpha 0xFF stores the value,
// alpha 0 leaves the destination, any other alpha blends and leaves alpha 0
// (fills: (s*a + d*(256-a)) >> 8, copies: (s*a + d*(255-a)) >> 8).
// Drawing coordinates add the picture's origin; with clipping on, operations
// are cut to the clip rectangle (held in drawing coordinates, always inside
// the picture). Operations ending in "UC" never clip.
//
// The fill and alpha-copy row routines are chosen per picture at construction
// from the processor (gp/CpuDispatch.h): AVX2, SSE2 or portable, giving
// identical pixels.
//
// Threads: a picture belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

class StreamReader;

namespace uia {

struct Rect;

class ImageLayout {
public:
    virtual ~ImageLayout() = default;
    virtual void setAlphaFlag(bool on) { hasAlpha = on; }
    virtual void setFramesSideBySide(bool on) { orientation = on ? 2u : 1u; }
    virtual void setOrientation(std::uint32_t o) { orientation = o; }
    virtual void setFrameCount(std::uint32_t n) { frameCount = n; }
    virtual void setFixedTopBottom(bool on)
    {
        fixedBorders = on ? (fixedBorders | 1u) : (fixedBorders & ~1u);
    }
    virtual void setFixedLeftRight(bool on)
    {
        fixedBorders = on ? (fixedBorders | 2u) : (fixedBorders & ~2u);
    }
    virtual void setTopBorder(std::uint32_t v) { topBorder = v; }
    virtual void setBottomBorder(std::uint32_t v) { bottomBorder = v; }
    virtual void setLeftBorder(std::uint32_t v) { leftBorder = v; }
    virtual void setRightBorder(std::uint32_t v) { rightBorder = v; }
    /// The 33-byte record (version, alpha byte, seven u32).
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;

    bool hasAlpha = false;
    std::uint32_t orientation = 1;
    std::uint32_t frameCount = 0;
    std::uint32_t fixedBorders = 0;
    std::uint32_t topBorder = 0, bottomBorder = 0, leftBorder = 0, rightBorder = 0;
};

/// The row routines of pictures.
struct PictureKernels {
    const char* name;
    void (*fillOpaque)(std::uint32_t* dst, std::size_t n, std::uint32_t colour);
    void (*fillBlend)(std::uint32_t* dst, std::size_t n, std::uint32_t colour);
    void (*copyAlpha)(std::uint32_t* dst, const std::uint32_t* src, std::size_t n);
};
const PictureKernels& portablePictureKernels();
/// The vectorised routines the processor allows (the portable ones when none).
const PictureKernels& vectorPictureKernels();
/// What new pictures take; forcePortable(true) makes new pictures portable (tests).
const PictureKernels& defaultPictureKernels();
void forcePortablePictureKernels(bool on);

class Picture : public ImageLayout {
public:
    Picture();
    ~Picture() override;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    virtual bool allocatePixels(int w, int h, bool force);
    bool resize(int w, int h, bool force);
    void resetClip();
    void setClip(const Rect& rect);
    void setOrigin(int x, int y);
    void resetOrigin();
    bool clipRect(Rect& rect, int* dx, int* dy) const;
    /// Where drawing may land, in local coordinates: the clip when set,
    /// else the whole picture.
    Rect drawableArea() const;

    /// Fill and copy clip to the clip (or, without one, to the picture) and a
    /// copy's source to its picture; the UC forms do not clip, their callers
    /// pass areas inside both pictures.
    void fillRect(int x, int y, int w, int h, std::uint32_t colour);
    void fillAreaUC(int x, int y, int w, int h, std::uint32_t colour);
    void copyRect(int x, int y, int w, int h, const Picture& source, int sx, int sy);
    void copyAreaUC(int x, int y, int w, int h, const Picture& source, int sx, int sy);
    void drawHLine(int x, int y, int length, std::uint32_t colour);
    void drawVLine(int x, int y, int length, std::uint32_t colour);
    void drawLine(int x0, int y0, int x1, int y1, std::uint32_t colour);

    int frameWidth() const;
    int frameHeight() const;
    void drawFrame(int x, int y, const Picture& source, int frame, const Rect* sourceRect);
    void drawStretched(const Rect& dest, const Picture& source, int frame, const Rect* clip);

    /// Uncompressed true-colour TGA (16, 24 or 32 bits); false for anything
    /// else, short data or more than 16384 x 16384 pixels.
    bool readTarga(StreamReader& in, int reserved, bool detectAlpha);
    void flipVertical();

    /// Uses another set of row routines (tests, benchmarks).
    void setKernels(const PictureKernels& k) { m_kernels = &k; }
    const PictureKernels& kernels() const { return *m_kernels; }

    std::uint32_t* pixels() { return m_pixels; }
    const std::uint32_t* pixels() const { return m_pixels; }
    std::uint32_t pixel(int x, int y) const
    {
        return m_pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width)
            + static_cast<std::size_t>(x)];
    }
    std::uint32_t& pixel(int x, int y)
    {
        return m_pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width)
            + static_cast<std::size_t>(x)];
    }
    /// The 40-byte bitmap header in front of the pixels.
    std::uint8_t* header() { return m_storage ? m_storage + 64 - kHeaderSize : nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::size_t storageSize() const { return m_storageSize; }
    bool clipOn() const { return m_clipOn; }
    int clipLeft() const { return m_clipL; }
    int clipTop() const { return m_clipT; }
    int clipRight() const { return m_clipR; }
    int clipBottom() const { return m_clipB; }
    int originX() const { return m_originX; }
    int originY() const { return m_originY; }

    /// Number of copyRect calls on any picture (tests count pieces with it).
    static std::uint64_t copyRectCount();

private:
    void plot(int x, int y, std::uint32_t colour);

    const PictureKernels* m_kernels;
    std::uint8_t* m_storage = nullptr;
    std::uint32_t* m_pixels = nullptr;
    int m_width = 0, m_height = 0;
    std::size_t m_storageSize = 0;
    static constexpr int kHeaderSize = 40;
    bool m_clipOn = false;
    int m_clipL = 0, m_clipT = 0, m_clipR = 0, m_clipB = 0;
    int m_originX = 0, m_originY = 0;
};

/// Restores a picture's origin and clip when it goes out of scope.
class PictureStateSaver {
public:
    explicit PictureStateSaver(Picture& p);
    ~PictureStateSaver();
    PictureStateSaver(const PictureStateSaver&) = delete;
    PictureStateSaver& operator=(const PictureStateSaver&) = delete;

private:
    Picture& m_picture;
    int m_originX, m_originY;
    bool m_clipOn;
    int m_l, m_t, m_r, m_b;
};

} // namespace uia
