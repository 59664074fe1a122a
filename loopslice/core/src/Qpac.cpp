#include "loopslice/core/Qpac.h"

#include <algorithm>
#include <bit>

namespace qlx {

// The bit input for the paths that are rarely taken (long zero runs, very
// wide remainders, the last word of the current words): bit by bit through
// the words, calling refill when a bit beyond them is needed.
struct COptimizedQPACDecompressor::BitReader {
    COptimizedQPACDecompressor& d;

    void need()
    {
        if ((d.bitPos_ >> 5) >= d.wordCount_)
            d.refill(); // new words through setInput (position 0), or throws
    }

    // The rest of the current word from the position, most significant first.
    uint32_t rest() const { return d.words_[d.bitPos_ >> 5] << (d.bitPos_ & 31); }

    uint32_t take(int n) // 0..32 bits
    {
        uint64_t v = 0;
        while (n > 0) {
            need();
            const int here = std::min(n, 32 - int(d.bitPos_ & 31));
            v = (v << here) | (rest() >> (32 - here));
            d.bitPos_ += here;
            n -= here;
        }
        return uint32_t(v);
    }

    // The zero-run prefix: q, and the step grown x4 after every seven zeros
    // (it stays 0 once it wraps to 0).
    struct Prefix {
        uint32_t q, c;
    };
    Prefix prefix(uint32_t c)
    {
        uint64_t zeros = 0;
        for (;;) {
            need();
            const uint32_t w = rest();
            if (w == 0) { // the rest of this word is zeros
                const int here = 32 - int(d.bitPos_ & 31);
                zeros += uint64_t(here);
                d.bitPos_ += here;
                continue;
            }
            const int z = std::countl_zero(w);
            zeros += uint64_t(z);
            d.bitPos_ += z + 1;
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

    // The remainder of a step c > 0 (k = width - 1, cut = B - c).
    uint32_t remainder(int k, uint64_t cut)
    {
        uint64_t r = take(k);
        if (r >= cut)
            r = 2 * r - cut + take(1);
        return uint32_t(r);
    }

    // One value's q and r the careful way.
    [[gnu::noinline]] uint32_t code(uint32_t c)
    {
        const Prefix p = prefix(c);
        if (p.c == 0)
            return p.q;
        const int width = 32 - std::countl_zero(p.c);
        return p.q + remainder(width - 1, (uint64_t(1) << width) - p.c);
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
// smallest average (lowest index on ties) and its step; from one 64-bit
// window of the input, the zero-run prefix by one count of leading zeros and
// the remainder by one peek of k + 1 bits; then the reconstruction. With
// P0 = 0 and Pj = V0 + .. + V(j-1), every predictor p gives V0' = e + Pp and
// Vj' = V0' - Pj, so the reconstruction does not depend on which predictor
// it was, and the new prefix sums are Pj' = j x V0' - (P1 + .. + P(j-1)).
template <int Channels>
void COptimizedQPACDecompressor::decodeFrames(int32_t n, int16_t* out)
{
    Channel left = load(channels_[0]), right = load(channels_[1]);
    BitReader careful{*this};
    // The input in locals; the members are brought up to date around the
    // careful reader only. The channel states are stored when the call ends
    // normally: a value that ran out of input ends the stream.
    const uint32_t* words = words_;
    int64_t count = wordCount_;
    int64_t pos = bitPos_;
    auto carefully = [&](uint32_t c) {
        bitPos_ = pos;
        const uint32_t u = careful.code(c);
        words = words_;
        count = wordCount_;
        pos = bitPos_;
        return u;
    };

    auto value = [&](Channel& s) __attribute__((always_inline)) -> uint32_t {
        // The smallest average (lowest index on ties) and its prefix sum.
        // Branches, not selects: the choice mostly repeats from one value
        // to the next, and a predicted branch does not wait for the averages.
        uint32_t m = s.a0, pp = 0;
        auto lower = [&](uint32_t a, uint32_t p) {
            if (a < m) {
                m = a;
                pp = p;
            }
        };
        lower(s.a1, s.p1);
        lower(s.a2, s.p2);
        lower(s.a3, s.p3);
        lower(s.a4, s.p4);
        const uint32_t c = (3u * m + 36u) >> 7;

        // While two words are at hand, a value's prefix and remainder come
        // from one 64-bit window of at least 33 bits: a short prefix (fewer
        // than 7 zeros) and a remainder of up to 25 bits fit.
        uint32_t u;
        const int64_t at = pos >> 5;
        if (at + 1 < count) [[likely]] {
            const uint64_t window = ((uint64_t(words[at]) << 32) | words[at + 1]) << (pos & 31);
            const int z = std::countl_zero(window | 1);
            const int width = 32 - std::countl_zero(c); // B = 2^width > c >= B / 2
            if (z < 7 && width <= 25) [[likely]] {
                const uint32_t q = uint32_t(z) * c;
                if (c != 0) [[likely]] {
                    // k + 1 bits after the prefix: use k of them, or all,
                    // selected by a mask (which way is as good as random).
                    const int k = width - 1;
                    const uint64_t cut = (uint64_t(1) << width) - c;
                    const uint64_t t = (window << (z + 1)) >> (63 - k);
                    const uint64_t lo = t >> 1;
                    const uint64_t extra = uint64_t(lo >= cut);
                    u = q + uint32_t(lo ^ ((lo ^ (t - cut)) & (0 - extra)));
                    pos += z + 1 + k + int64_t(extra);
                } else {
                    u = q;
                    pos += z + 1;
                }
            } else {
                u = carefully(c);
            }
        } else {
            u = carefully(c);
        }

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
    bitPos_ = pos;
}

void COptimizedQPACDecompressor::setInput(int32_t count, const uint32_t* words)
{
    words_ = words;
    wordCount_ = std::max(count, 0);
    bitPos_ = 0;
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
