#include "Engine/Patch/PatchBodyInflater.h"

#include "gp/CpuDispatch.h"

#include <algorithm>
#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVIK_PATCH_ADLER_AVX2 1
#endif

namespace zorvik {

namespace {

constexpr std::uint32_t kAdlerBase = 65521;
// The most bytes after which both sums still fit 32 bits before the modulo.
constexpr std::size_t kAdlerRun = 5552;

#if ZORVIK_PATCH_ADLER_AVX2
// Whole runs of 32-byte blocks: a block's bytes weigh 32 down to 1 in b
// (byte times weight, summed in pairs, then in fours), and every earlier
// block's sum once more per block after it. Leaves fewer than 32 bytes.
__attribute__((target("avx2"))) void adlerBlocksAvx2(
    std::uint32_t& a, std::uint32_t& b, const unsigned char*& data, std::size_t& size)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
        16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    while (size >= 32) {
        const std::size_t blocks = std::min(size, kAdlerRun) / 32;
        __m256i sums = zero; // byte sums so far (four lanes)
        __m256i earlier = zero; // sums of the blocks before each block
        __m256i weighted = zero;
        for (std::size_t i = 0; i < blocks; ++i, data += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
            earlier = _mm256_add_epi32(earlier, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        alignas(32) std::uint32_t s[8], e[8], w[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), earlier);
        _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
        const std::uint64_t run = blocks * 32;
        const std::uint64_t byteSum = std::uint64_t{s[0]} + s[2] + s[4] + s[6];
        std::uint64_t weightSum = 32 * (std::uint64_t{e[0]} + e[2] + e[4] + e[6]);
        for (const std::uint32_t lane : w)
            weightSum += lane;
        b = static_cast<std::uint32_t>((b + run * a + weightSum) % kAdlerBase);
        a = static_cast<std::uint32_t>((a + byteSum) % kAdlerBase);
        size -= run;
    }
}

bool adlerWithAvx2()
{
    static const bool avx2 = allowedSimd().avx2;
    return avx2;
}
#endif

} // namespace

std::uint32_t patchAdler32(std::uint32_t adler, const unsigned char* data, std::size_t size)
{
    std::uint32_t a = adler & 0xFFFF;
    std::uint32_t b = adler >> 16;
#if ZORVIK_PATCH_ADLER_AVX2
    if (size >= 32 && adlerWithAvx2())
        adlerBlocksAvx2(a, b, data, size);
#endif
#if defined(__SSE2__)
    // Runs of 16-byte blocks: a block's bytes weigh 16 down to 1 in b, and
    // every earlier block's sum once more per block after it.
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (size >= 16) {
        const std::size_t blocks = std::min(size, kAdlerRun) / 16;
        __m128i sums = zero; // byte sums so far (two lanes)
        __m128i earlier = zero; // sums of the blocks before each block
        __m128i weighted = zero;
        for (std::size_t i = 0; i < blocks; ++i, data += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            earlier = _mm_add_epi32(earlier, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted,
                _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightLow),
                    _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightHigh)));
        }
        alignas(16) std::uint32_t s[4], e[4], w[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(s), sums);
        _mm_store_si128(reinterpret_cast<__m128i*>(e), earlier);
        _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
        const std::uint64_t run = blocks * 16;
        const std::uint64_t byteSum = std::uint64_t{s[0]} + s[2];
        const std::uint64_t weightSum = 16 * (std::uint64_t{e[0]} + e[2]) + w[0] + w[1] + w[2] + w[3];
        b = static_cast<std::uint32_t>((b + run * a + weightSum) % kAdlerBase);
        a = static_cast<std::uint32_t>((a + byteSum) % kAdlerBase);
        size -= run;
    }
#endif
    while (size > 0) {
        const std::size_t n = std::min(size, kAdlerRun);
        for (std::size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= kAdlerBase;
        b %= kAdlerBase;
        data += n;
        size -= n;
    }
    return (b << 16) | a;
}

PatchBodyInflater::~PatchBodyInflater()
{
    close();
}

bool PatchBodyInflater::open(const void* data, std::size_t size, bool withCheck)
{
    close();
    if (size > UINT_MAX || (size > 0 && data == nullptr))
        return false;
    m_z = z_stream{};
    // The deflate data alone, with zlib's window of 2^15 bytes (the window a
    // zlib stream is read with whatever size its header names).
    if (inflateInit2(&m_z, -15) != Z_OK)
        return false;
    m_codec = true;
    m_adler = 1;
    m_withCheck = withCheck;
    m_state = State::Stopped;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The zlib header as zlib takes it: a multiple of 31, deflate, a window
    // of at most 2^15 and no preset dictionary (which no patch can name).
    if (size < 2)
        return true;
    const unsigned cmf = bytes[0];
    const unsigned flg = bytes[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) + 8 > 15 || (flg & 0x20) != 0)
        return true;
    m_z.next_in = const_cast<unsigned char*>(bytes + 2);
    m_z.avail_in = static_cast<uInt>(size - 2);
    m_state = State::Reading;
    return true;
}

std::size_t PatchBodyInflater::read(void* buffer, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t delivered = 0;
    while (m_state == State::Reading && delivered < count) {
        const std::size_t want = std::min<std::size_t>(count - delivered, UINT_MAX);
        m_z.next_out = out + delivered;
        m_z.avail_out = static_cast<uInt>(want);
        const int r = inflate(&m_z, Z_NO_FLUSH);
        const std::size_t got = want - m_z.avail_out;
        if (m_withCheck)
            m_adler = patchAdler32(m_adler, out + delivered, got);
        delivered += got;
        if (r == Z_STREAM_END) {
            // The big-endian check value follows the deflate data.
            const unsigned char* t = m_z.next_in;
            const bool whole = !m_withCheck
                || (m_z.avail_in >= 4
                    && ((std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8)
                           | std::uint32_t{t[3]})
                        == m_adler);
            m_state = whole ? State::Complete : State::Stopped;
        } else if (r != Z_OK) {
            m_state = State::Stopped;
        }
    }
    return delivered;
}

void PatchBodyInflater::close()
{
    if (m_codec)
        inflateEnd(&m_z);
    m_codec = false;
    m_state = State::Closed;
}

} // namespace zorvik
