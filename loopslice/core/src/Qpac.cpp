#include "loopslice/core/Qpac.h"

#include <algorithm>
#include <bit>

namespace qlx {

// The bit input held in locals for the duration of a call and written back
// once at the end. Up to two words sit in a 64-bit cache, most significant
// bit first; a word is loaded only when a bit of it is needed, or ahead of
// need while more whole words are at hand, so the input runs out (refill,
// then XUnderflowOnInputBitStream) exactly when a value needs a missing word.
struct COptimizedQPACDecompressor::BitReader {
    COptimizedQPACDecompressor& d;
    const uint32_t* next;
    const uint32_t* end;
    uint64_t cache;
    int avail;

    explicit BitReader(COptimizedQPACDecompressor& owner)
        : d(owner), next(owner.next_), end(owner.end_), cache(owner.cache_), avail(owner.cacheBits_)
    {
    }
    ~BitReader()
    {
        d.next_ = next;
        d.end_ = end;
        d.cache_ = cache;
        d.cacheBits_ = avail;
    }

    // Appends the next word; needs avail <= 32.
    void loadWord()
    {
        if (next == end) {
            d.refill(); // new words through setInput, or throws
            next = d.next_;
            end = d.end_;
        }
        cache |= uint64_t(*next++) << (32 - avail);
        avail += 32;
    }

    // While a whole word is left: at least 33 bits in the cache, without a
    // branch on the cache's fill.
    void topUp()
    {
        const bool load = avail <= 32;
        const uint64_t word = uint64_t(*next) << ((32 - avail) & 63);
        cache |= load ? word : 0;
        next += load ? 1 : 0;
        avail += load ? 32 : 0;
    }

    void consume(int n)
    {
        cache = n < 64 ? cache << n : 0;
        avail -= n;
    }

    // n bits (1..32), loading words only as far as they are needed.
    uint32_t take(int n)
    {
        if (avail < n)
            loadWord();
        const uint32_t v = uint32_t(cache >> (64 - n));
        consume(n);
        return v;
    }

    // The zero-run prefix when it is not short or not in the cache: zeros are
    // counted word by word, then the step grows x4 per seven zeros.
    uint32_t longPrefix(uint32_t& c)
    {
        uint64_t zeros = 0;
        for (;;) {
            if (avail == 0)
                loadWord();
            if (cache == 0) { // every cached bit is a zero
                zeros += uint64_t(avail);
                cache = 0;
                avail = 0;
                continue;
            }
            const int z = std::countl_zero(cache);
            zeros += uint64_t(z);
            consume(z + 1);
            break;
        }
        uint32_t q = 0;
        while (zeros >= 7 && c != 0) {
            q += 7 * c;
            c *= 4;
            zeros -= 7;
        }
        return q + uint32_t(zeros % 7) * c;
    }

    // Remainder of step c (> 0) from the bits in hand or loaded as needed.
    uint32_t remainder(uint32_t c)
    {
        const int width = 32 - std::countl_zero(c); // B = 2^width > c >= B / 2
        const int k = width - 1;
        const uint64_t cut = (uint64_t(1) << width) - c;
        if (avail > k) { // k + 1 bits in hand: peek them, use k or all
            const uint64_t t = cache >> (63 - k);
            const uint64_t r = t >> 1;
            const bool extra = r >= cut;
            consume(k + (extra ? 1 : 0));
            return uint32_t(extra ? t - cut : r);
        }
        uint64_t r = k > 0 ? take(k) : 0;
        if (r >= cut)
            r = 2 * r - cut + take(1);
        return uint32_t(r);
    }
};

namespace {

// One value of one channel: the predictor with the smallest average (lowest
// index on ties), its step, the prefix and remainder, and the new values and
// averages. With P0 = 0 and Pj = V0 + .. + V(j-1), every predictor gives
// V0' = e + Pp and Vj' = V0' - Pj, so the reconstruction needs no branch.
inline int32_t decodeValue(COptimizedQPACDecompressor::BitReader& in, CQPACChannelState& s)
{
    uint32_t* v = reinterpret_cast<uint32_t*>(s.values);
    uint32_t* a = s.averages;
    const uint32_t p1 = v[0], p2 = p1 + v[1], p3 = p2 + v[2], p4 = p3 + v[3];
    uint32_t m = a[0], pp = 0;
    if (a[1] < m) {
        m = a[1];
        pp = p1;
    }
    if (a[2] < m) {
        m = a[2];
        pp = p2;
    }
    if (a[3] < m) {
        m = a[3];
        pp = p3;
    }
    if (a[4] < m) {
        m = a[4];
        pp = p4;
    }
    uint32_t c = (3u * m + 36u) >> 7;

    uint32_t q;
    if (in.next != in.end) {
        in.topUp();
        const int z = std::countl_zero(in.cache | 1);
        if (z < 7) { // the usual prefix: a few zeros within the cache
            q = uint32_t(z) * c;
            in.consume(z + 1);
        } else {
            q = in.longPrefix(c);
        }
    } else {
        q = in.longPrefix(c);
    }
    const uint32_t r = c != 0 ? in.remainder(c) : 0;
    const uint32_t u = q + r;
    const uint32_t e = u ^ (0u - (u & 1)); // odd codes are negative

    const uint32_t n0 = e + pp;
    const uint32_t n[5] = {n0, n0 - p1, n0 - p2, n0 - p3, n0 - p4};
    for (int j = 0; j < 5; ++j) {
        v[j] = n[j];
        const uint32_t mag = n[j] ^ uint32_t(int32_t(n[j]) >> 31); // n or NOT n when negative
        a[j] = a[j] + mag - (a[j] >> 5);
    }
    return int32_t(n0);
}

} // namespace

void COptimizedQPACDecompressor::setInput(int32_t count, const uint32_t* words)
{
    next_ = words;
    end_ = words + std::max(count, 0);
    cache_ = 0;
    cacheBits_ = 0;
}

void COptimizedQPACDecompressor::decodeMono(int32_t n, int16_t* out)
{
    if (n <= 0)
        return;
    CQPACChannelState s = channels_[0];
    struct WriteBack {
        CQPACChannelState& dst;
        CQPACChannelState& src;
        ~WriteBack() { dst = src; }
    } wb{channels_[0], s};
    BitReader in(*this);
    for (int32_t i = 0; i < n; ++i)
        out[i] = int16_t(decodeValue(in, s) >> 1);
}

void COptimizedQPACDecompressor::decodeStereo(int32_t n, int16_t* out)
{
    if (n <= 0)
        return;
    CQPACChannelState s0 = channels_[0], s1 = channels_[1];
    struct WriteBack {
        CQPACChannelState* dst;
        CQPACChannelState* a;
        CQPACChannelState* b;
        ~WriteBack()
        {
            dst[0] = *a;
            dst[1] = *b;
        }
    } wb{channels_, &s0, &s1};
    BitReader in(*this);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = decodeValue(in, s0);
        const int32_t b = decodeValue(in, s1);
        out[2 * i] = int16_t(a >> 1);
        out[2 * i + 1] = int16_t(int32_t(uint32_t(a) + uint32_t(b)) >> 1);
    }
}

COptimizedQPACDecompressorFromMedia::COptimizedQPACDecompressorFromMedia(NSKestrum::CMedia& media)
    : media_(media), buffer_(16384)
{
}

void COptimizedQPACDecompressorFromMedia::refill()
{
    const int64_t count = std::min<int64_t>((media_.size() - media_.position()) / 4, 16384);
    if (count <= 0)
        throw XUnderflowOnInputBitStream();
    media_.read(count * 4, buffer_.data());
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&buffer_[size_t(i)]);
        buffer_[size_t(i)] = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }
    setInput(int32_t(count), buffer_.data());
}

} // namespace qlx
