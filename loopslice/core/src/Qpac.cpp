#include "loopslice/core/Qpac.h"

#include <algorithm>
#include <bit>

namespace qlx {

// The bit input: up to two words in a 64-bit cache, most significant bit
// first, the bits below the cached ones zero. During a call it lives in
// locals of the decoding loop; this record carries it into the rarely taken
// paths (long zero runs, remainders beyond the cache, the end of the words).
// A word is loaded when a bit of it is needed, or ahead of need while more
// whole words are at hand, so the input runs out (refill, then
// XUnderflowOnInputBitStream) exactly when a value needs a missing word.
struct COptimizedQPACDecompressor::BitReader {
    COptimizedQPACDecompressor& d;
    const uint32_t* next;
    const uint32_t* end;
    uint64_t cache;
    int avail;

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

    void consume(int n)
    {
        cache = n < 64 ? cache << n : 0;
        avail -= n;
    }

    // n bits (1..32), loading a word only when it is needed.
    uint32_t take(int n)
    {
        if (avail < n)
            loadWord();
        const uint32_t v = uint32_t(cache >> (64 - n));
        consume(n);
        return v;
    }

    // The zero-run prefix counted word by word: q, and the step grown x4
    // after every seven zeros (it stays 0 once it wraps to 0).
    struct Prefix {
        uint32_t q, c;
    };
    [[gnu::noinline]] Prefix prefix(uint32_t c)
    {
        uint64_t zeros = 0;
        for (;;) {
            if (avail == 0)
                loadWord();
            if (cache == 0) { // every cached bit is a zero
                zeros += uint64_t(avail);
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
        return {q + uint32_t(zeros % 7) * c, c};
    }

    // The remainder of a step c > 0 (k = width - 1, cut = B - c) whose k or
    // k + 1 bits are not all cached.
    [[gnu::noinline]] uint32_t remainder(int k, uint64_t cut)
    {
        uint64_t r = k > 0 ? take(k) : 0;
        if (r >= cut)
            r = 2 * r - cut + take(1);
        return uint32_t(r);
    }
};

namespace {

// One channel's state in the form the decoding loop works on: the running
// averages, and instead of the values V0..V3 their prefix sums
// Pj = V0 + .. + V(j-1) (P0 = 0), from which every predictor reconstructs;
// V4 itself is never read back, only kept for the stored state. Unsigned
// 32-bit: the arithmetic wraps.
struct Channel {
    uint32_t p1, p2, p3, p4;
    uint32_t a0, a1, a2, a3, a4; // named, not an array: kept in registers
    uint32_t v4;
};

Channel load(const CQPACChannelState& s)
{
    Channel c;
    c.p1 = uint32_t(s.values[0]);
    c.p2 = c.p1 + uint32_t(s.values[1]);
    c.p3 = c.p2 + uint32_t(s.values[2]);
    c.p4 = c.p3 + uint32_t(s.values[3]);
    c.v4 = uint32_t(s.values[4]);
    c.a0 = s.averages[0];
    c.a1 = s.averages[1];
    c.a2 = s.averages[2];
    c.a3 = s.averages[3];
    c.a4 = s.averages[4];
    return c;
}

void store(const Channel& c, CQPACChannelState& s)
{
    s.values[0] = int32_t(c.p1);
    s.values[1] = int32_t(c.p2 - c.p1);
    s.values[2] = int32_t(c.p3 - c.p2);
    s.values[3] = int32_t(c.p4 - c.p3);
    s.values[4] = int32_t(c.v4);
    s.averages[0] = c.a0;
    s.averages[1] = c.a1;
    s.averages[2] = c.a2;
    s.averages[3] = c.a3;
    s.averages[4] = c.a4;
}

// Aj + |Vj'| - Aj / 32, where |V| of a negative value is NOT V.
inline uint32_t average(uint32_t a, uint32_t v) { return a + (v ^ uint32_t(int32_t(v) >> 31)) - (a >> 5); }

} // namespace

// Decodes n frames of one or two channels. Per value: the predictor with the
// smallest average (lowest index on ties) and its step; the zero-run prefix
// by one count of leading zeros; the remainder by one peek of k + 1 bits;
// then the reconstruction. With P0 = 0 and Pj = V0 + .. + V(j-1), every
// predictor p gives V0' = e + Pp and Vj' = V0' - Pj, so nothing branches on
// the predictor, and the new prefix sums are Pj' = j x V0' - (P1 + .. +
// P(j-1)).
template <int Channels>
// Scalar on purpose: the five averages feed a scalar minimum at once, and
// moving them through vector registers costs more than it saves.
__attribute__((optimize("no-tree-slp-vectorize"))) void COptimizedQPACDecompressor::decodeFrames(int32_t n,
                                                                                                 int16_t* out)
{
    // Written back only when the call ends normally: a value that ran out of
    // input leaves the decoder at the end of its stream.
    Channel left = load(channels_[0]), right = load(channels_[1]);
    const uint32_t* next = next_;
    const uint32_t* end = end_;
    uint64_t cache = cache_;
    int avail = cacheBits_;

    auto value = [&](Channel& s) __attribute__((always_inline)) -> uint32_t {
        // The smallest average and its prefix sum, by a tournament of pairs
        // in which the earlier index keeps a tie.
        const bool b1 = s.a1 < s.a0, b3 = s.a3 < s.a2;
        const uint32_t m01 = b1 ? s.a1 : s.a0, s01 = b1 ? s.p1 : 0;
        const uint32_t m23 = b3 ? s.a3 : s.a2, s23 = b3 ? s.p3 : s.p2;
        const bool b23 = m23 < m01;
        const uint32_t m03 = b23 ? m23 : m01, s03 = b23 ? s23 : s01;
        const bool b4 = s.a4 < m03;
        const uint32_t m = b4 ? s.a4 : m03, pp = b4 ? s.p4 : s03;
        uint32_t c = (3u * m + 36u) >> 7;

        uint32_t q;
        int z = 64;
        if (next != end) [[likely]] {
            // At least 33 bits in the cache, without a branch on its fill.
            const uint64_t load = avail <= 32 ? 1 : 0;
            cache |= (uint64_t(*next) << ((32 - avail) & 63)) & (0 - load);
            next += load;
            avail += int(load << 5);
            z = std::countl_zero(cache | 1);
        }
        if (z < 7) [[likely]] {
            q = uint32_t(z) * c;
            cache <<= z + 1;
            avail -= z + 1;
        } else {
            BitReader in{*this, next, end, cache, avail};
            const BitReader::Prefix pr = in.prefix(c);
            q = pr.q;
            c = pr.c;
            next = in.next;
            end = in.end;
            cache = in.cache;
            avail = in.avail;
        }
        uint32_t r = 0;
        if (c != 0) [[likely]] {
            const int width = 32 - std::countl_zero(c); // B = 2^width > c >= B / 2
            const int k = width - 1;
            const uint64_t cut = (uint64_t(1) << width) - c;
            if (avail > k) [[likely]] { // k + 1 bits cached: use k of them, or all
                // Selected by a mask: which way it goes is as good as random.
                const uint64_t t = cache >> (63 - k);
                const uint64_t lo = t >> 1;
                const uint64_t extra = uint64_t(lo >= cut);
                r = uint32_t(lo ^ ((lo ^ (t - cut)) & (0 - extra)));
                const int used = k + int(extra);
                cache <<= used;
                avail -= used;
            } else {
                BitReader in{*this, next, end, cache, avail};
                r = in.remainder(k, cut);
                next = in.next;
                end = in.end;
                cache = in.cache;
                avail = in.avail;
            }
        }
        const uint32_t u = q + r;
        const uint32_t e = u ^ (0u - (u & 1)); // odd codes are negative

        const uint32_t n0 = e + pp;
        s.a0 = average(s.a0, n0);
        s.a1 = average(s.a1, n0 - s.p1);
        s.a2 = average(s.a2, n0 - s.p2);
        s.a3 = average(s.a3, n0 - s.p3);
        s.a4 = average(s.a4, n0 - s.p4);
        s.v4 = n0 - s.p4;
        const uint32_t r2 = s.p1, r3 = s.p1 + s.p2, r4 = r3 + s.p3;
        s.p1 = n0;
        s.p2 = 2 * n0 - r2;
        s.p3 = 3 * n0 - r3;
        s.p4 = 4 * n0 - r4;
        return n0;
    };

    for (int32_t i = 0; i < n; ++i) {
        if constexpr (Channels == 2) {
            const uint32_t a = value(left);
            const uint32_t b = value(right);
            out[2 * i] = int16_t(int32_t(a) >> 1);
            out[2 * i + 1] = int16_t(int32_t(a + b) >> 1);
        } else {
            out[i] = int16_t(int32_t(value(left)) >> 1);
        }
    }
    store(left, channels_[0]);
    if constexpr (Channels == 2)
        store(right, channels_[1]);
    next_ = next;
    end_ = end;
    cache_ = cache;
    cacheBits_ = avail;
}

void COptimizedQPACDecompressor::setInput(int32_t count, const uint32_t* words)
{
    next_ = words;
    end_ = words + std::max(count, 0);
    cache_ = 0;
    cacheBits_ = 0;
}

void COptimizedQPACDecompressor::decodeMono(int32_t n, int16_t* out)
{
    if (n > 0)
        decodeFrames<1>(n, out);
}

void COptimizedQPACDecompressor::decodeStereo(int32_t n, int16_t* out)
{
    if (n > 0)
        decodeFrames<2>(n, out);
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
