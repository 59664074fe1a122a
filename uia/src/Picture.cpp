/*
 * Holds 32-bit pictures in memory and draws into them: fills, copies, lines, animation frames and
 * bordered pictures, plus loading from Targa data. Coordinates are relative to a movable origin
 * and limited by a clip or the picture's edges. The public rectangle calls clip first and pass the
 * rest to the UC routines, which check no bounds and run the row kernels. Those kernels exist in
 * portable, SSE2 and AVX2 forms with equal results, and a picture takes its set when constructed.
 * PictureStateSaver puts origin and clip back after a temporary change.
 */
#include "uia/Picture.h"

#include "gp/ByteStream.h"
#include "gp/CpuDispatch.h"
#include "uia/Window.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UIA_X86 1
#endif

namespace uia {
namespace {

// Both are atomics with relaxed order: each is read on its own, and no other data is published
// through it.
std::atomic<std::uint64_t> g_copyRectCount{0};
std::atomic<bool> g_forcePortable{false};

// --- portable row routines ---

void fillOpaquePortable(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = colour;
}

// The weights a and 256 - a add up to 256, so the shift by 8 divides exactly by their sum. Colour
// 0x80FF8000 over 0xFF2E343A gives red (255 * 128 + 46 * 128) >> 8 = 150 and in all 0x00965A1D.
// The alpha byte of the result is 0.
inline std::uint32_t blendFill(std::uint32_t d, std::uint32_t c, std::uint32_t a)
{
    const std::uint32_t ia = 256 - a;
    std::uint32_t r = ((((c >> 16) & 0xFF) * a + ((d >> 16) & 0xFF) * ia) >> 8) & 0xFF;
    std::uint32_t g = ((((c >> 8) & 0xFF) * a + ((d >> 8) & 0xFF) * ia) >> 8) & 0xFF;
    std::uint32_t b = (((c & 0xFF) * a + (d & 0xFF) * ia) >> 8) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

void fillBlendPortable(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    const std::uint32_t a = colour >> 24;
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = blendFill(dst[i], colour, a);
}

// Here the weights add up to 255 but the shift still divides by 256, so results come out slightly
// low: 255 over 255 would give 254. Full and zero alpha are therefore handled first and keep
// source or destination exactly, alpha byte included. A mixed pixel gets alpha 0.
inline std::uint32_t blendCopy(std::uint32_t d, std::uint32_t s)
{
    const std::uint32_t a = s >> 24;
    if (a == 0xFF)
        return s;
    if (a == 0)
        return d;
    const std::uint32_t ia = 255 - a;
    std::uint32_t r = ((((s >> 16) & 0xFF) * a + ((d >> 16) & 0xFF) * ia) >> 8) & 0xFF;
    std::uint32_t g = ((((s >> 8) & 0xFF) * a + ((d >> 8) & 0xFF) * ia) >> 8) & 0xFF;
    std::uint32_t b = (((s & 0xFF) * a + (d & 0xFF) * ia) >> 8) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

void copyAlphaPortable(std::uint32_t* dst, const std::uint32_t* src, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = blendCopy(dst[i], src[i]);
}

// The reference set: the vector versions have to produce the same pixels, because they finish
// their row ends with these same blend functions.
const PictureKernels kPortable{"portable", fillOpaquePortable, fillBlendPortable, copyAlphaPortable};

#ifdef UIA_X86

// Runs shorter than this take the portable arithmetic.
constexpr std::size_t kVectorRun = 32;
// Opaque runs at least this long bypass the cache (a whole picture); shorter
// ones stay in it for the copy to the window that follows.
constexpr std::size_t kStreamingRun = 1u << 16;

// --- SSE2: four pixels at a time, 16-bit lanes ---

__attribute__((target("sse2"))) void fillOpaqueSse2(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    // Three ways by length: streaming stores for very long runs, unaligned stores for medium ones,
    // and the plain loop at the end for short runs and leftovers.
    std::size_t i = 0;
    if (n >= kStreamingRun) {
        const __m128i c = _mm_set1_epi32(static_cast<int>(colour));
        // Streaming stores need a 16-byte aligned address, so up to three pixels are written
        // singly first.
        for (; i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15u) != 0; ++i)
            dst[i] = colour;
        for (; i + 4 <= n; i += 4)
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), c);
        // Streaming stores are weakly ordered. The fence puts them ahead of any store that
        // follows.
        _mm_sfence();
    } else if (n >= kVectorRun) {
        const __m128i c = _mm_set1_epi32(static_cast<int>(colour));
        for (; i + 4 <= n; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), c);
    }
    for (; i < n; ++i)
        dst[i] = colour;
}

__attribute__((target("sse2"))) void fillBlendSse2(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    const std::uint32_t a = colour >> 24;
    std::size_t i = 0;
    if (n >= kVectorRun) {
        // The alpha lanes get weight 0 and addend 0, which leaves 0 in the result's alpha byte
        // just as blendFill does.
        const short ia = static_cast<short>(256 - a);
        const __m128i inv = _mm_set_epi16(0, ia, ia, ia, 0, ia, ia, ia);
        // The product reaches 65025 and may look negative as a short. Only its 16 bits matter,
        // since the additions and the logical shift treat them as unsigned.
        const auto ch = [&](int shift) { return static_cast<short>(((colour >> shift) & 0xFF) * a); };
        const __m128i sa = _mm_set_epi16(0, ch(16), ch(8), ch(0), 0, ch(16), ch(8), ch(0));
        const __m128i zero = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
            __m128i lo = _mm_unpacklo_epi8(d, zero);
            __m128i hi = _mm_unpackhi_epi8(d, zero);
            // No lane overflows: colour * a + d * (256 - a) is at most 255 * 256 = 65280.
            lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(lo, inv), sa), 8);
            hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(hi, inv), sa), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
        }
    }
    for (; i < n; ++i)
        dst[i] = blendFill(dst[i], colour, a);
}

// Blends four pixels as blendCopy does, but without branches: it computes the mixed result for all
// of them, then uses masks to put back the source where alpha is 255 and the destination where it
// is 0.
__attribute__((target("sse2"))) inline __m128i blendCopy4Sse2(__m128i d, __m128i s)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // Clears the alpha lanes, where alpha was multiplied with itself, so that mixed pixels end
    // with alpha 0.
    const __m128i rgbMask16 = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i c255 = _mm_set1_epi16(255);
    __m128i sLo = _mm_unpacklo_epi8(s, zero), sHi = _mm_unpackhi_epi8(s, zero);
    __m128i dLo = _mm_unpacklo_epi8(d, zero), dHi = _mm_unpackhi_epi8(d, zero);
    // Alpha of each pixel in all four lanes of that pixel.
    __m128i aLo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sLo, 0xFF), 0xFF);
    __m128i aHi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sHi, 0xFF), 0xFF);
    // The sum is at most 255 * 255 = 65025 and fits an unsigned 16-bit lane.
    __m128i rLo = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(sLo, aLo), _mm_mullo_epi16(dLo, _mm_sub_epi16(c255, aLo))), 8);
    __m128i rHi = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(sHi, aHi), _mm_mullo_epi16(dHi, _mm_sub_epi16(c255, aHi))), 8);
    __m128i blended = _mm_packus_epi16(_mm_and_si128(rLo, rgbMask16), _mm_and_si128(rHi, rgbMask16));
    __m128i sa = _mm_and_si128(s, alphaMask);
    // Comparing whole 32-bit pixels gives masks of all ones or all zeros, which the and/andnot
    // pairs below use to choose per pixel.
    __m128i opaque = _mm_cmpeq_epi32(sa, alphaMask);
    __m128i clear = _mm_cmpeq_epi32(sa, zero);
    __m128i r = _mm_or_si128(_mm_and_si128(opaque, s), _mm_andnot_si128(opaque, blended));
    return _mm_or_si128(_mm_and_si128(clear, d), _mm_andnot_si128(clear, r));
}

__attribute__((target("sse2"))) void copyAlphaSse2(
    std::uint32_t* dst, const std::uint32_t* src, std::size_t n)
{
    std::size_t i = 0;
    if (n >= kVectorRun) {
        for (; i + 4 <= n; i += 4) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), blendCopy4Sse2(d, s));
        }
    }
    // Takes the whole run when it is shorter than kVectorRun, else the last one to three pixels.
    for (; i < n; ++i)
        dst[i] = blendCopy(dst[i], src[i]);
}

const PictureKernels kSse2{"sse2", fillOpaqueSse2, fillBlendSse2, copyAlphaSse2};

// --- AVX2: eight pixels at a time ---

__attribute__((target("avx2"))) void fillOpaqueAvx2(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    // The same three ways as the SSE2 fill, with eight pixels per store. Alignment is now 32
    // bytes, so up to seven pixels are written singly first.
    std::size_t i = 0;
    if (n >= kStreamingRun) {
        const __m256i c = _mm256_set1_epi32(static_cast<int>(colour));
        for (; i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 31u) != 0; ++i)
            dst[i] = colour;
        for (; i + 8 <= n; i += 8)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), c);
        _mm_sfence();
    } else if (n >= kVectorRun) {
        const __m256i c = _mm256_set1_epi32(static_cast<int>(colour));
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), c);
    }
    for (; i < n; ++i)
        dst[i] = colour;
}

__attribute__((target("avx2"))) void fillBlendAvx2(std::uint32_t* dst, std::size_t n, std::uint32_t colour)
{
    const std::uint32_t a = colour >> 24;
    std::size_t i = 0;
    if (n >= kVectorRun) {
        const short ia = static_cast<short>(256 - a);
        const __m256i inv = _mm256_set_epi16(0, ia, ia, ia, 0, ia, ia, ia, 0, ia, ia, ia, 0, ia, ia, ia);
        const short r = static_cast<short>(((colour >> 16) & 0xFF) * a);
        const short g = static_cast<short>(((colour >> 8) & 0xFF) * a);
        const short b = static_cast<short>((colour & 0xFF) * a);
        const __m256i sa = _mm256_set_epi16(0, r, g, b, 0, r, g, b, 0, r, g, b, 0, r, g, b);
        const __m256i zero = _mm256_setzero_si256();
        for (; i + 8 <= n; i += 8) {
            __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
            // AVX2 unpacks within each 128-bit half, so lo holds pixels 0, 1, 4, 5 and hi holds 2,
            // 3, 6, 7. The pack works by halves too and restores the order without a permute.
            __m256i lo = _mm256_unpacklo_epi8(d, zero);
            __m256i hi = _mm256_unpackhi_epi8(d, zero);
            lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(lo, inv), sa), 8);
            hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(hi, inv), sa), 8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_packus_epi16(lo, hi));
        }
    }
    for (; i < n; ++i)
        dst[i] = blendFill(dst[i], colour, a);
}

__attribute__((target("avx2"))) void copyAlphaAvx2(
    std::uint32_t* dst, const std::uint32_t* src, std::size_t n)
{
    std::size_t i = 0;
    if (n >= kVectorRun) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
        const __m256i rgbMask16
            = _mm256_set_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
        const __m256i c255 = _mm256_set1_epi16(255);
        for (; i + 8 <= n; i += 8) {
            __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
            __m256i sLo = _mm256_unpacklo_epi8(s, zero), sHi = _mm256_unpackhi_epi8(s, zero);
            __m256i dLo = _mm256_unpacklo_epi8(d, zero), dHi = _mm256_unpackhi_epi8(d, zero);
            // Copies lane 3 of each pixel, its alpha, over that pixel's four lanes. These shuffles
            // also stay within the 128-bit halves, matching the unpacking above.
            __m256i aLo = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(sLo, 0xFF), 0xFF);
            __m256i aHi = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(sHi, 0xFF), 0xFF);
            __m256i rLo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sLo, aLo),
                                                _mm256_mullo_epi16(dLo, _mm256_sub_epi16(c255, aLo))),
                8);
            __m256i rHi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sHi, aHi),
                                                _mm256_mullo_epi16(dHi, _mm256_sub_epi16(c255, aHi))),
                8);
            __m256i blended
                = _mm256_packus_epi16(_mm256_and_si256(rLo, rgbMask16), _mm256_and_si256(rHi, rgbMask16));
            __m256i sa = _mm256_and_si256(s, alphaMask);
            __m256i opaque = _mm256_cmpeq_epi32(sa, alphaMask);
            __m256i clear = _mm256_cmpeq_epi32(sa, zero);
            // The blend picks each byte by the mask's top bit, so the full-width compare masks
            // choose whole pixels. The clear mask is applied last, over the opaque choice.
            __m256i r = _mm256_blendv_epi8(blended, s, opaque);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_blendv_epi8(r, d, clear));
        }
    }
    for (; i < n; ++i)
        dst[i] = blendCopy(dst[i], src[i]);
}

const PictureKernels kAvx2{"avx2", fillOpaqueAvx2, fillBlendAvx2, copyAlphaAvx2};

#endif

// asStored takes the first byte as the lowest: bytes 1F 00 give 0x001F, otherwise 0x1F00. Putting
// the value together from bytes works at any address and on any host byte order.
inline std::uint16_t load16(const std::uint8_t* p, bool asStored)
{
    return asStored ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                    : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p, bool asStored)
{
    return asStored ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
               | std::uint32_t(p[3]) << 24)
                    : (std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16
                        | std::uint32_t(p[0]) << 24);
}

} // namespace

const PictureKernels& portablePictureKernels()
{
    return kPortable;
}

// Prefers the widest set that allowedSimd permits. Calling a set the processor lacks would stop
// the program with an illegal instruction.
const PictureKernels& vectorPictureKernels()
{
#ifdef UIA_X86
    const auto& simd = zorvik::allowedSimd();
    if (simd.avx2)
        return kAvx2;
    if (simd.sse2)
        return kSse2;
#endif
    return kPortable;
}

const PictureKernels& defaultPictureKernels()
{
    return g_forcePortable.load(std::memory_order_relaxed) ? kPortable : vectorPictureKernels();
}

// Acts on pictures constructed afterwards. Existing ones keep the kernel pointer they took in
// their constructor.
void forcePortablePictureKernels(bool on)
{
    g_forcePortable.store(on, std::memory_order_relaxed);
}

// --- ImageLayout ---

bool ImageLayout::read(StreamReader& in)
{
    if (!in.stream)
        return false;
    // The version is read only to step over it. The fields follow in the order write puts them, so
    // both functions must change together. Success is tested once at the end, so after a false
    // result the members may already hold new values.
    in.readU32(); // version
    hasAlpha = in.readU8() != 0;
    orientation = in.readU32();
    frameCount = in.readU32();
    fixedBorders = in.readU32();
    topBorder = in.readU32();
    bottomBorder = in.readU32();
    leftBorder = in.readU32();
    rightBorder = in.readU32();
    return in.ok();
}

bool ImageLayout::write(StreamReader& out) const
{
    if (!out.stream)
        return false;
    out.writeU32(1);
    out.writeBool(hasAlpha);
    out.writeU32(orientation);
    out.writeU32(frameCount);
    out.writeU32(fixedBorders);
    out.writeU32(topBorder);
    out.writeU32(bottomBorder);
    out.writeU32(leftBorder);
    out.writeU32(rightBorder);
    return out.ok();
}

// --- Picture ---

Picture::Picture()
    : m_kernels(&defaultPictureKernels())
{
}

// posix_memalign memory is released with free, not with delete.
Picture::~Picture()
{
    std::free(m_storage);
}

std::uint64_t Picture::copyRectCount()
{
    return g_copyRectCount.load(std::memory_order_relaxed);
}

// Makes sure the block can hold w by h pixels. Without force a larger block is kept, so shrinking
// costs no allocation; with force only a block of exactly the needed size is kept. Reuse leaves
// old pixels in place and a new block is not cleared. Width and height are left for resize to set.
bool Picture::allocatePixels(int w, int h, bool force)
{
    if (w < 0 || h < 0)
        return false;
    const std::size_t needed = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4 + kHeaderSize;
    if (m_storage && (m_storageSize == needed || (needed < m_storageSize && !force)))
        return true;
    // The old block goes first and the members are reset with it, so a failed allocation leaves an
    // empty picture and no pointer to freed memory.
    std::free(m_storage);
    m_storage = nullptr;
    m_pixels = nullptr;
    m_width = m_height = 0;
    m_storageSize = 0;
    // The pixels start 64-byte aligned (for the vector stores), the 40-byte
    // header right in front of them.
    void* block = nullptr;
    // The header size is replaced by a full 64 bytes in front, which keeps the pixels aligned. For
    // 100 x 50 the block is 20000 + 64 bytes.
    if (posix_memalign(&block, 64, needed - kHeaderSize + 64) != 0)
        return false;
    m_storage = static_cast<std::uint8_t*>(block);
    m_storageSize = needed;
    m_pixels = reinterpret_cast<std::uint32_t*>(m_storage + 64);
    return true;
}

bool Picture::resize(int w, int h, bool force)
{
    if (!allocatePixels(w, h, force))
        return false;
    // Size first, then origin, then clip: resetClip stores the bounds 0 to width and 0 to height,
    // which fit only a zero origin and the new size.
    m_width = w;
    m_height = h;
    resetOrigin();
    resetClip();
    return true;
}

void Picture::resetClip()
{
    m_clipOn = false;
    m_clipL = 0;
    m_clipT = 0;
    m_clipR = m_width;
    m_clipB = m_height;
}

// Replaces the current clip instead of narrowing it. The rectangle is relative to the origin, so
// the picture spans -origin to size - origin: with width 100 and origin 30, a range of -50 to 40
// becomes -30 to 40. With no overlap the clip becomes empty but stays on, and nothing is drawn.
void Picture::setClip(const Rect& rect)
{
    int l = std::max(rect.left, -m_originX), t = std::max(rect.top, -m_originY);
    int r = std::min(rect.right, m_width - m_originX), b = std::min(rect.bottom, m_height - m_originY);
    if (r <= l || b <= t)
        l = t = r = b = 0;
    m_clipL = l;
    m_clipT = t;
    m_clipR = r;
    m_clipB = b;
    m_clipOn = true;
}

// Keeps the clip over the same pixels by shifting it against the origin. Moving the origin from 0
// to 10 turns a clip of 20 to 50 into 10 to 40. The new origin must be stored before setClip,
// which uses it to find the picture's edges.
void Picture::setOrigin(int x, int y)
{
    const int dx = m_originX - x, dy = m_originY - y;
    const bool empty = m_clipR <= m_clipL || m_clipB <= m_clipT;
    m_originX = x;
    m_originY = y;
    if (m_clipOn && !empty)
        setClip(Rect{m_clipL + dx, m_clipT + dy, m_clipR + dx, m_clipB + dy});
}

void Picture::resetOrigin()
{
    setOrigin(0, 0);
}

bool Picture::clipRect(Rect& rect, int* dx, int* dy) const
{
    // A rectangle may be given with its sides exchanged. It is put in order for the intersection
    // and exchanged again afterwards, so the caller gets its orientation back.
    const bool swapX = rect.left > rect.right, swapY = rect.top > rect.bottom;
    Rect r = rect;
    if (swapX)
        std::swap(r.left, r.right);
    if (swapY)
        std::swap(r.top, r.bottom);
    Rect c{std::max(r.left, m_clipL), std::max(r.top, m_clipT), std::min(r.right, m_clipR),
        std::min(r.bottom, m_clipB)};
    // Without an overlap, rect, dx and dy are left as they were.
    if (c.right <= c.left || c.bottom <= c.top)
        return false;
    // The offsets are zero or negative and tell how much was cut off at the left and top: a left
    // side of -5 clipped to 0 gives -5.
    if (dx)
        *dx = std::min(r.left - c.left, 0);
    if (dy)
        *dy = std::min(r.top - c.top, 0);
    if (swapX)
        std::swap(c.left, c.right);
    if (swapY)
        std::swap(c.top, c.bottom);
    rect = c;
    return true;
}

// The result is relative to the origin, like the arguments of the drawing calls.
Rect Picture::drawableArea() const
{
    if (m_clipOn)
        return Rect{m_clipL, m_clipT, m_clipR, m_clipB};
    return Rect{-m_originX, -m_originY, m_width - m_originX, m_height - m_originY};
}

namespace {

// One axis of a clipped operation: [at, at + length) drawn into [lo, hi),
// read from [sourceAt, ...) inside [sourceLo, sourceHi). Moves at and sourceAt
// forward together and shortens length; false when nothing is left. Works in
// 64 bits, so no coordinate a damaged file carries can overflow.
bool clipSpan(
    int& at, int& length, int lo, int hi, int& sourceAt, std::int64_t sourceLo, std::int64_t sourceHi)
{
    // For at = -5, length 20, a range of 0 to 10 and a source of 0 to 100 read from 0, the shift
    // is 5 and the end is min(15, 10, 95) = 10. That leaves at = 0, length 10 and sourceAt = 5.
    const std::int64_t shift = std::max<std::int64_t>({0, std::int64_t(lo) - at, sourceLo - sourceAt});
    const std::int64_t end
        = std::min<std::int64_t>({std::int64_t(at) + length, hi, std::int64_t(at) + (sourceHi - sourceAt)});
    const std::int64_t start = std::int64_t(at) + shift;
    if (end <= start)
        return false;
    at = static_cast<int>(start);
    sourceAt = static_cast<int>(std::int64_t(sourceAt) + shift);
    length = static_cast<int>(end - start);
    return true;
}

} // namespace

void Picture::fillRect(int x, int y, int w, int h, std::uint32_t colour)
{
    // Clipped always: to the clip when one is set, else to the picture.
    if (w <= 0 || h <= 0)
        return;
    const Rect area = drawableArea();
    // A fill has no source, so clipSpan gets a dummy position and limits too wide to cut anything.
    int unusedX = 0, unusedY = 0;
    constexpr std::int64_t kUnbounded = std::int64_t(1) << 40;
    if (!clipSpan(x, w, area.left, area.right, unusedX, -kUnbounded, kUnbounded)
        || !clipSpan(y, h, area.top, area.bottom, unusedY, -kUnbounded, kUnbounded))
        return;
    fillAreaUC(x, y, w, h, colour);
}

// The coordinates must already lie inside the picture, as nothing here checks them. Alpha chooses
// the routine: 0 draws nothing, 255 overwrites and anything between blends.
void Picture::fillAreaUC(int x, int y, int w, int h, std::uint32_t colour)
{
    const std::uint32_t a = colour >> 24;
    if (a == 0 || w <= 0 || h <= 0 || !m_pixels)
        return;
    const auto run = a == 0xFF ? m_kernels->fillOpaque : m_kernels->fillBlend;
    const int px = x + m_originX, py = y + m_originY;
    std::uint32_t* row = m_pixels + static_cast<std::size_t>(py) * static_cast<std::size_t>(m_width) + px;
    // Rows of full width lie one after the other in memory and can go as a single run. That is how
    // a full 256 x 256 fill reaches the 65536 pixels needed for streaming stores.
    if (h == 1 || (px == 0 && w == m_width)) {
        run(row, static_cast<std::size_t>(w) * static_cast<std::size_t>(h), colour);
        return;
    }
    for (int j = 0; j < h; ++j, row += m_width)
        run(row, static_cast<std::size_t>(w), colour);
}

void Picture::copyRect(int x, int y, int w, int h, const Picture& source, int sx, int sy)
{
    // Counts calls, including those that are clipped away entirely.
    g_copyRectCount.fetch_add(1, std::memory_order_relaxed);
    // The destination is clipped to the clip (or the picture), the source to
    // its picture: no rectangle from a file reaches the pixels unchecked.
    if (w <= 0 || h <= 0)
        return;
    const Rect area = drawableArea();
    // The source limits are relative to the source's own origin. Cutting the destination moves sx
    // and sy along with it, so the remaining pixels still come from the matching place.
    if (!clipSpan(x, w, area.left, area.right, sx, -std::int64_t(source.m_originX),
            std::int64_t(source.m_width) - source.m_originX)
        || !clipSpan(y, h, area.top, area.bottom, sy, -std::int64_t(source.m_originY),
            std::int64_t(source.m_height) - source.m_originY))
        return;
    copyAreaUC(x, y, w, h, source, sx, sy);
}

// Both rectangles must already be inside their pictures. The source's hasAlpha decides between
// blending and copying the pixels unchanged, alpha byte included.
void Picture::copyAreaUC(int x, int y, int w, int h, const Picture& source, int sx, int sy)
{
    if (w <= 0 || h <= 0 || !m_pixels || !source.m_pixels)
        return;
    const int px = x + m_originX, py = y + m_originY;
    const int spx = sx + source.m_originX, spy = sy + source.m_originY;
    std::uint32_t* d = m_pixels + static_cast<std::size_t>(py) * static_cast<std::size_t>(m_width) + px;
    const std::uint32_t* s
        = source.m_pixels + static_cast<std::size_t>(spy) * static_cast<std::size_t>(source.m_width) + spx;
    // When rows move down within one picture, going from the top would overwrite source rows
    // before they are read. Moving up, the order of the second loop is the right one. memmove
    // takes care of overlap inside a row.
    if (&source == this && spy < py) {
        // Overlapping copy inside one picture: bottom row first.
        d += static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(m_width);
        s += static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(source.m_width);
        for (int j = 0; j < h; ++j, d -= m_width, s -= source.m_width) {
            if (source.hasAlpha)
                m_kernels->copyAlpha(d, s, static_cast<std::size_t>(w));
            else
                std::memmove(d, s, static_cast<std::size_t>(w) * 4);
        }
        return;
    }
    for (int j = 0; j < h; ++j, d += m_width, s += source.m_width) {
        if (source.hasAlpha)
            m_kernels->copyAlpha(d, s, static_cast<std::size_t>(w));
        else
            std::memmove(d, s, static_cast<std::size_t>(w) * 4);
    }
}

void Picture::drawHLine(int x, int y, int length, std::uint32_t colour)
{
    fillRect(x, y, length, 1, colour);
}

void Picture::drawVLine(int x, int y, int length, std::uint32_t colour)
{
    fillRect(x, y, 1, length, colour);
}

void Picture::plot(int x, int y, std::uint32_t colour)
{
    // The same area as drawableArea gives: the clip when one is on, otherwise the picture seen
    // from the origin.
    int l = m_clipL, t = m_clipT, r = m_clipR, b = m_clipB;
    if (!m_clipOn) {
        l = -m_originX;
        t = -m_originY;
        r = m_width - m_originX;
        b = m_height - m_originY;
    }
    if (x < l || x >= r || y < t || y >= b)
        return;
    const std::uint32_t a = colour >> 24;
    if (a == 0)
        return;
    std::uint32_t& p = pixel(x + m_originX, y + m_originY);
    p = a == 0xFF ? colour : blendFill(p, colour, a);
}

// Steps one pixel at a time along the longer axis and adds the slope to the other, so each step
// touches a new pixel and a translucent colour is not blended twice. From (24, 300) to (27, 292)
// it goes up row by row and adds 3 / 8 to x. Each pixel is clipped on its own in plot.
void Picture::drawLine(int x0, int y0, int x1, int y1, std::uint32_t colour)
{
    plot(x0, y0, colour);
    // A single point ends here, since the slope below would divide by zero.
    if (x0 == x1 && y0 == y1)
        return;
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    if (dx > dy) {
        const int step = x1 > x0 ? 1 : -1;
        const double slope = static_cast<double>(y1 - y0) / dx;
        double y = y0;
        for (int x = x0; x != x1;) {
            x += step;
            y += slope;
            plot(x, static_cast<int>(y), colour);
        }
    } else {
        const int step = y1 > y0 ? 1 : -1;
        const double slope = static_cast<double>(x1 - x0) / dy;
        double x = x0;
        for (int y = y0; y != y1;) {
            y += step;
            x += slope;
            plot(static_cast<int>(x), y, colour);
        }
    }
}

// With orientation 1 the frames are stacked vertically and each has the full width; otherwise they
// lie side by side, so 640 pixels with 10 frames give 64.
int Picture::frameWidth() const
{
    // Unsigned: a frame count past INT_MAX gives frames of no width, never a
    // negative one.
    const std::uint32_t frames = std::max<std::uint32_t>(frameCount, 1);
    return orientation == 1 ? m_width : static_cast<int>(static_cast<std::uint32_t>(m_width) / frames);
}

int Picture::frameHeight() const
{
    // A frame count of 0 is treated as 1, which also avoids a division by zero.
    const std::uint32_t frames = std::max<std::uint32_t>(frameCount, 1);
    return orientation == 1 ? static_cast<int>(static_cast<std::uint32_t>(m_height) / frames) : m_height;
}

// Adds the frame's offset to the source position and leaves clipping to copyRect. sourceRect is
// relative to the frame and keeps its own size, and without it the whole frame is drawn.
void Picture::drawFrame(int x, int y, const Picture& source, int frame, const Rect* sourceRect)
{
    int px = sourceRect ? sourceRect->left : 0, py = sourceRect ? sourceRect->top : 0;
    int w = sourceRect ? sourceRect->width() : source.m_width;
    int h = sourceRect ? sourceRect->height() : source.m_height;
    if (source.frameCount >= 2) {
        const std::int64_t last = std::int64_t(source.frameCount) - 1;
        // Frame numbers out of range use the nearest frame. With 10 frames of width 64, frame 12
        // becomes 9 and starts at 576.
        const std::int64_t f = std::clamp<std::int64_t>(frame, 0, last);
        const std::int64_t offset
            = f * (source.orientation == 1 ? source.frameHeight() : source.frameWidth());
        const std::int64_t at = (source.orientation == 1 ? py : px) + offset;
        // Tested in 64 bits before narrowing, so a huge offset cannot wrap round into a valid
        // position.
        if (at >= (source.orientation == 1 ? source.m_height : source.m_width))
            return;
        (source.orientation == 1 ? py : px) = static_cast<int>(at);
        if (!sourceRect) {
            w = source.frameWidth();
            h = source.frameHeight();
        }
    }
    copyRect(x, y, w, h, source, px, py);
}

// Fills dest without scaling: corners are copied as they are, while edges and the middle are
// repeated as tiles. A picture without fixed borders is drawn once, at its own size, at dest's top
// left corner.
void Picture::drawStretched(const Rect& dest, const Picture& source, int frame, const Rect* clip)
{
    // Intersects with the clip already set, because setClip alone would replace it and let the
    // drawing out of the caller's area.
    const auto clippedTo = [&](const Rect& c) {
        Rect r = c;
        if (m_clipOn) {
            r = Rect{std::max(c.left, m_clipL), std::max(c.top, m_clipT), std::min(c.right, m_clipR),
                std::min(c.bottom, m_clipB)};
            if (r.isEmpty())
                r = Rect{};
        }
        return r;
    };
    if (source.fixedBorders == 0) {
        if (!clip) {
            drawFrame(dest.left, dest.top, source, frame, nullptr);
            return;
        }
        PictureStateSaver saver(*this);
        setClip(clippedTo(*clip));
        drawFrame(dest.left, dest.top, source, frame, nullptr);
        return;
    }
    // Sizes in 64 bits: the rectangles may come from a damaged form.
    const auto sameSize = [&](const Rect& r) {
        return std::int64_t(r.right) - r.left == source.m_width
            && std::int64_t(r.bottom) - r.top == source.m_height;
    };
    if (sameSize(dest) && (!clip || sameSize(*clip))) {
        const Rect& at = clip ? *clip : dest;
        drawFrame(at.left, at.top, source, frame, nullptr);
        return;
    }
    const std::int64_t f
        = source.frameCount > 1 ? std::clamp<std::int64_t>(frame, 0, std::int64_t(source.frameCount) - 1) : 0;
    const std::int64_t fw = source.frameWidth(), fh = source.frameHeight();
    const std::int64_t fx = source.orientation == 1 ? 0 : f * fw;
    const std::int64_t fy = source.orientation == 1 ? f * fh : 0;
    // Borders as written in the picture map: unsigned, so a damaged one is
    // large, never negative; the middle must keep at least one pixel.
    const std::int64_t L = (source.fixedBorders & 2u) ? std::int64_t(source.leftBorder) : 0;
    const std::int64_t R = (source.fixedBorders & 2u) ? std::int64_t(source.rightBorder) : 0;
    const std::int64_t T = (source.fixedBorders & 1u) ? std::int64_t(source.topBorder) : 0;
    const std::int64_t B = (source.fixedBorders & 1u) ? std::int64_t(source.bottomBorder) : 0;
    // A 30 x 20 frame with borders of 8 at left and right and 5 at top and bottom has a 14 x 10
    // middle.
    const std::int64_t midW = fw - L - R, midH = fh - T - B;
    // This also keeps the tile loops moving and firstVisible from dividing by zero, as both use
    // the middle's size as step.
    if (midW <= 0 || midH <= 0)
        return;
    PictureStateSaver saver(*this);
    setClip(clippedTo(clip ? *clip : dest));
    // Only the tiles that meet the clip are drawn: a huge destination with a
    // one-pixel middle costs what its visible part costs.
    const Rect area = drawableArea();
    if (area.isEmpty())
        return;
    // Jumps to the last tile start at or before the visible edge: from 8 in steps of 14 with the
    // edge at 100, it gives 8 + 6 * 14 = 92.
    const auto firstVisible = [](std::int64_t from, std::int64_t step, std::int64_t visible) {
        return visible <= from ? from : from + (visible - from) / step * step;
    };
    const std::int64_t midLeft = std::int64_t(dest.left) + L, midTop = std::int64_t(dest.top) + T;
    const std::int64_t xEnd = std::int64_t(dest.right) - R, yEnd = std::int64_t(dest.bottom) - B;
    // If dest is smaller than its two borders together, the far border starts where the near one
    // ends instead of before it.
    const std::int64_t rightAt = std::max(midLeft, xEnd), bottomAt = std::max(midTop, yEnd);
    const auto copy = [&](std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t sx,
                          std::int64_t sy) {
        // Pieces wholly outside the clip are skipped before they reach int.
        if (x >= area.right || y >= area.bottom || x + w <= area.left || y + h <= area.top)
            return;
        copyRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h), source,
            static_cast<int>(sx), static_cast<int>(sy));
    };
    // Draws one horizontal band: left border, repeated middle, right border. The same steps serve
    // the top, the middle rows and the bottom, with only the source row differing.
    const auto drawRow = [&](std::int64_t y, std::int64_t h, std::int64_t sy) {
        if (L > 0)
            copy(dest.left, y, L, h, fx, sy);
        const std::int64_t stop = std::min<std::int64_t>(xEnd, area.right);
        // The last tile is cut to the space left. With dest from 0 to 90 and borders of 8, tiles
        // start at 8, 22 and so on to 78, and the last is 4 wide.
        for (std::int64_t x = firstVisible(midLeft, midW, area.left); x < stop; x += midW)
            copy(x, y, std::min(xEnd - x, midW), h, fx + L, sy);
        if (R > 0)
            copy(rightAt, y, R, h, fx + L + midW, sy);
    };
    if (T > 0)
        drawRow(dest.top, T, fy);
    const std::int64_t stop = std::min<std::int64_t>(yEnd, area.bottom);
    // The middle rows repeat downwards in the same way, and the last one is cut in height.
    for (std::int64_t y = firstVisible(midTop, midH, area.top); y < stop; y += midH)
        drawRow(y, std::min(yEnd - y, midH), fy + T);
    if (B > 0)
        drawRow(bottomAt, B, fy + T + midH);
}

// Reads the 18-byte header, skips the id and the colour map, then converts the rows to 32-bit
// pixels. Until the resize a failure leaves the picture untouched; after it, a short read leaves
// the picture partly filled.
bool Picture::readTarga(StreamReader& in, int, bool detectAlpha)
{
    if (!in.stream)
        return false;
    const std::uint8_t idLength = in.readU8();
    const std::uint8_t mapType = in.readU8();
    const std::uint8_t imageType = in.readU8();
    in.readU16(); // colour-map start
    const std::uint16_t mapLength = in.readU16();
    const std::uint8_t mapEntryBits = in.readU8();
    in.readU16(); // x origin
    in.readU16(); // y origin
    const std::uint16_t w = in.readU16();
    const std::uint16_t h = in.readU16();
    const std::uint8_t bits = in.readU8();
    const std::uint8_t descriptor = in.readU8();
    // One test covers all header reads, so none of their values is used before it.
    if (!in.ok())
        return false;
    // Only uncompressed true-colour images; a colour map (type 1) is skipped.
    if (imageType != 2 || mapType > 1 || (bits != 16 && bits != 24 && bits != 32))
        return false;
    if (static_cast<std::uint64_t>(w) * h > 16384ull * 16384ull)
        return false;
    std::vector<std::uint8_t> skip(idLength);
    if (idLength && in.readBytes(skip.data(), idLength) != idLength)
        return false;
    if (mapType == 1) {
        // Entry sizes are rounded up to whole bytes: 256 entries of 24 bits take 768 bytes, and
        // one of 15 bits takes 2.
        const std::uint32_t mapBytes = static_cast<std::uint32_t>(mapLength) * ((mapEntryBits + 7u) / 8u);
        skip.resize(mapBytes);
        if (mapBytes && in.readBytes(skip.data(), mapBytes) != mapBytes)
            return false;
    }
    // The pixel data must be there before anything is allocated for it.
    const std::size_t bpp = bits / 8u;
    const std::uint64_t needed = static_cast<std::uint64_t>(w) * h * bpp;
    const std::int32_t here = in.stream->position();
    if (here >= 0) {
        // Taken before the seeks, so that it describes the stream as the reads left it. The length
        // is compared only for a stream that is open or at its end; in other states the row reads
        // find missing data.
        const std::int32_t state = in.stream->state();
        in.stream->seek(0, 2);
        const std::int32_t end = in.stream->position();
        // The position goes back before any decision, so the pixels are read from the right place.
        in.stream->seek(here, 0);
        if (state == ByteStreamOpen || state == ByteStreamAtEnd)
            if (end >= here && static_cast<std::uint64_t>(end - here) < needed)
                return false;
    }
    if (!resize(w, h, true))
        return false;
    // Cleared first and set again only if a transparent pixel turns up, so that a flag from an
    // earlier image does not remain.
    if (detectAlpha)
        setAlphaFlag(false);
    const bool asStored = in.byteOrder == 1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * bpp);
    bool sawAlpha = false;
    for (int y = 0; y < h; ++y) {
        if (!row.empty() && in.readBytes(row.data(), static_cast<std::uint32_t>(row.size())) != row.size())
            return false;
        std::uint32_t* out = m_pixels + static_cast<std::size_t>(y) * w;
        const std::uint8_t* p = row.data();
        for (int x = 0; x < w; ++x, p += bpp) {
            std::uint32_t v;
            if (bits == 16) {
                const std::uint32_t s = load16(p, asStored);
                // In 16-bit images the value 0 stands for transparent. Black with the top bit set,
                // 0x8000, is not 0 and becomes opaque black.
                if (s == 0) {
                    v = 0;
                    sawAlpha = true;
                } else {
                    // Moves three 5-bit channels to the top of their bytes and leaves the low
                    // three bits 0, so 0x7FFF becomes 0xFFF8F8F8.
                    v = 0xFF000000u | (s & 0x1Fu) << 3 | (s & 0x3E0u) << 6 | (s & 0x7C00u) << 9;
                }
            } else if (bits == 24) {
                v = 0xFF000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
            } else {
                v = load32(p, asStored);
                if ((v >> 24) != 0xFF)
                    sawAlpha = true;
            }
            out[x] = v;
        }
    }
    if (detectAlpha && sawAlpha)
        setAlphaFlag(true);
    // Targa rows run from the bottom up unless this descriptor bit is set, while the picture keeps
    // its top row first.
    if (!(descriptor & 0x20))
        flipVertical();
    return true;
}

void Picture::flipVertical()
{
    if (!m_pixels || m_width == 0)
        return;
    std::vector<std::uint32_t> tmp(static_cast<std::size_t>(m_width));
    const std::size_t bytes = static_cast<std::size_t>(m_width) * 4;
    // Swaps rows from both ends towards the middle. With an odd height the middle row stays: of 5
    // rows, 0 and 4 are swapped, then 1 and 3.
    for (int i = 0; i < m_height / 2; ++i) {
        std::uint32_t* a = m_pixels + static_cast<std::size_t>(i) * m_width;
        std::uint32_t* b = m_pixels + static_cast<std::size_t>(m_height - 1 - i) * m_width;
        std::memcpy(tmp.data(), a, bytes);
        std::memcpy(a, b, bytes);
        std::memcpy(b, tmp.data(), bytes);
    }
}

// Keeps a reference, so the picture has to outlive the saver. Declared as a local, it restores the
// state on every way out of the block.
PictureStateSaver::PictureStateSaver(Picture& p)
    : m_picture(p)
    , m_originX(p.originX())
    , m_originY(p.originY())
    , m_clipOn(p.clipOn())
    , m_l(p.clipLeft())
    , m_t(p.clipTop())
    , m_r(p.clipRight())
    , m_b(p.clipBottom())
{
}

PictureStateSaver::~PictureStateSaver()
{
    // The origin comes first: the saved clip is relative to it, and setOrigin would shift a clip
    // that was restored earlier.
    m_picture.setOrigin(m_originX, m_originY);
    if (m_clipOn)
        m_picture.setClip(Rect{m_l, m_t, m_r, m_b});
    else
        m_picture.resetClip();
}

} // namespace uia
