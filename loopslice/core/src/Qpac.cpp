#include "loopslice/core/Qpac.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QPAC_HAVE_AVX2 1
// The AVX2 loop's instructions; it is taken only where the processor has
// all of them.
#define QPAC_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt")))
#endif

#include "loopslice/kestrum/CpuDispatch.h"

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

// Aj + |Vj'| - Aj / 32, where |V| of a negative value is NOT V.
inline uint32_t average(uint32_t a, uint32_t v)
{
    return a + (v ^ uint32_t(int32_t(v) >> 31)) - (a >> 5);
}

// One channel's state in the form the decoding loop works on: the running
// averages, and instead of the values V0..V3 their prefix sums
// Pj = V0 + .. + V(j-1) (P0 = 0), from which every predictor reconstructs;
// V4 itself is never read back, only kept for the stored state. Unsigned
// 32-bit: the arithmetic wraps. The portable form: every word its own
// register.
struct Channel {
    uint32_t p1, p2, p3, p4;
    uint32_t a0, a1, a2, a3, a4; // named, not an array: kept in registers
    uint32_t v4;

    explicit Channel(const CQPACChannelState& s)
    {
        p1 = uint32_t(s.values[0]);
        p2 = p1 + uint32_t(s.values[1]);
        p3 = p2 + uint32_t(s.values[2]);
        p4 = p3 + uint32_t(s.values[3]);
        v4 = uint32_t(s.values[4]);
        a0 = s.averages[0];
        a1 = s.averages[1];
        a2 = s.averages[2];
        a3 = s.averages[3];
        a4 = s.averages[4];
    }

    void store(CQPACChannelState& s) const
    {
        s.values[0] = int32_t(p1);
        s.values[1] = int32_t(p2 - p1);
        s.values[2] = int32_t(p3 - p2);
        s.values[3] = int32_t(p4 - p3);
        s.values[4] = int32_t(v4);
        s.averages[0] = a0;
        s.averages[1] = a1;
        s.averages[2] = a2;
        s.averages[3] = a3;
        s.averages[4] = a4;
    }

    // The smallest average (lowest index on ties) and its prefix sum.
    // Branches, not selects: the choice mostly repeats from one value to the
    // next, and a predicted branch does not wait for the averages.
    [[gnu::always_inline]] void choose(uint32_t& m, uint32_t& pp) const
    {
        m = a0;
        pp = 0;
        auto lower = [&](uint32_t a, uint32_t p) {
            if (a < m) {
                m = a;
                pp = p;
            }
        };
        lower(a1, p1);
        lower(a2, p2);
        lower(a3, p3);
        lower(a4, p4);
    }

    [[gnu::always_inline]] void update(uint32_t n0)
    {
        a0 = average(a0, n0);
        a1 = average(a1, n0 - p1);
        a2 = average(a2, n0 - p2);
        a3 = average(a3, n0 - p3);
        a4 = average(a4, n0 - p4);
        v4 = n0 - p4;
        const uint32_t r2 = p1, r3 = p1 + p2, r4 = r3 + p3;
        p1 = n0;
        p2 = 2 * n0 - r2;
        p3 = 3 * n0 - r3;
        p4 = 4 * n0 - r4;
    }
};

#if defined(__SSE2__)
// The packed form: P1..P4 and A1..A4 in one vector each, so that a value
// updates them with a handful of packed operations and two channels' states
// stay in registers. With D = n0 - {P1, .., P4}: A += |D| - A / 32, and the
// new prefix sums are n0 + {0, D1, D1 + D2, D1 + D2 + D3}; V4 is D4.
//
// The choice of predictor mostly repeats, so a value first reads the
// average and prefix sum of the last choice from memory (the vectors are
// stored there as they are made) and goes on with them; the packed minimum
// only confirms the choice, on a branch that is mostly taken the same way,
// and so stays off the chain from one value to the next.
struct PackedChannel {
    __m128i p; // P1..P4
    __m128i a; // A1..A4
    __m128i d; // the last D (its last lane is V4)
    alignas(16) uint32_t averages[8]; // A0..A4
    alignas(16) uint32_t prefix[8]; // P0 = 0, P1..P4
    int last = 0; // the last choice

    static __m128i flip() { return _mm_set1_epi32(int32_t(0x80000000u)); }

    explicit PackedChannel(const CQPACChannelState& s)
    {
        const uint32_t p1 = uint32_t(s.values[0]), p2 = p1 + uint32_t(s.values[1]),
                       p3 = p2 + uint32_t(s.values[2]), p4 = p3 + uint32_t(s.values[3]);
        p = _mm_setr_epi32(int32_t(p1), int32_t(p2), int32_t(p3), int32_t(p4));
        a = _mm_setr_epi32(
            int32_t(s.averages[1]), int32_t(s.averages[2]), int32_t(s.averages[3]), int32_t(s.averages[4]));
        d = _mm_setr_epi32(0, 0, 0, s.values[4]);
        prefix[0] = 0;
        averages[0] = s.averages[0];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + 1), p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(averages + 1), a);
    }

    void store(CQPACChannelState& s) const
    {
        alignas(16) uint32_t dv[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(dv), d);
        s.values[0] = int32_t(prefix[1]);
        s.values[1] = int32_t(prefix[2] - prefix[1]);
        s.values[2] = int32_t(prefix[3] - prefix[2]);
        s.values[3] = int32_t(prefix[4] - prefix[3]);
        s.values[4] = int32_t(dv[3]);
        for (int j = 0; j < 5; ++j)
            s.averages[j] = averages[j];
    }

    // Signed minimum; the averages are compared with their top bit flipped,
    // which turns their unsigned order into the signed order SSE2 has.
    static __m128i lesser(__m128i x, __m128i y)
    {
        return _mm_xor_si128(x, _mm_and_si128(_mm_xor_si128(x, y), _mm_cmpgt_epi32(x, y)));
    }

    [[gnu::always_inline]] void choose(uint32_t& m, uint32_t& pp)
    {
        const int guess = last;
        m = averages[guess];
        pp = prefix[guess];
        const __m128i flipped = _mm_xor_si128(a, flip());
        __m128i low = lesser(flipped, _mm_shuffle_epi32(flipped, _MM_SHUFFLE(1, 0, 3, 2)));
        low = lesser(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t m4 = uint32_t(_mm_cvtsi128_si32(low)) ^ 0x80000000u;
        const int at = averages[0] <= m4
            ? 0
            : 1 + __builtin_ctz(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(flipped, low)))));
        if (__builtin_expect(at != guess, 0)) {
            last = at;
            m = averages[at];
            pp = prefix[at];
        }
    }

    [[gnu::always_inline]] void update(uint32_t n0)
    {
        averages[0] = average(averages[0], n0);
        const __m128i n = _mm_set1_epi32(int32_t(n0));
        d = _mm_sub_epi32(n, p);
        const __m128i magnitude = _mm_xor_si128(d, _mm_srai_epi32(d, 31));
        a = _mm_sub_epi32(_mm_add_epi32(a, magnitude), _mm_srli_epi32(a, 5));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(averages + 1), a);
        __m128i x = _mm_slli_si128(d, 4);
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        p = _mm_add_epi32(x, n);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + 1), p);
    }
};
#endif

#if defined(QPAC_HAVE_AVX2)
// The channel state of the AVX2 loop: the packed form's vectors, with the
// guessed predictor's average m and prefix sum pp in plain registers, taken
// off the packed update:
// - m: the chosen predictor's new value is the residual e itself, and
//   |e| = u ^ (u >> 31) (arithmetic shift) of the code value u, so its new
//   average needs neither e nor n0;
// - pp: in mono, Pg' = g x n0 - Rg with Rg = P1 + .. + P(g-1) from before
//   the update; in stereo, where the other channel's value runs meanwhile
//   and registers are scarce, it is read back from the stored prefix sums.
// The packed minimum over the updated averages confirms the guess on a
// mostly predicted branch; when another predictor wins, its average and
// prefix sum are read from memory.
struct Avx2Channel : PackedChannel {
    alignas(16) uint32_t sums[8]; // R0 = R1 = 0, R2..R4
    uint32_t guess = 5; // the last choice (none yet: the first confirm reads it)
    uint32_t m = 0, pp = 0; // its average and prefix sum

    QPAC_AVX2_TARGET explicit Avx2Channel(const CQPACChannelState& s)
        : PackedChannel(s)
    {
        sums[0] = 0;
        storeSums();
    }

    // R = {0, P1, P1 + P2, P1 + P2 + P3} into sums[1..4].
    [[gnu::always_inline]] QPAC_AVX2_TARGET void storeSums()
    {
        __m128i r = _mm_slli_si128(p, 4);
        r = _mm_add_epi32(r, _mm_slli_si128(r, 4));
        r = _mm_add_epi32(r, _mm_slli_si128(r, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), r);
    }

    // The smallest average (lowest index on ties); when it is not the
    // guess, the guess becomes it.
    [[gnu::always_inline]] QPAC_AVX2_TARGET void confirm()
    {
        __m128i low = _mm_min_epu32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
        low = _mm_min_epu32(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t m4 = uint32_t(_mm_cvtsi128_si32(low));
        const uint32_t at = averages[0] <= m4
            ? 0u
            : 1u + uint32_t(_tzcnt_u32(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, low))))));
        if (__builtin_expect(at != guess, 0)) {
            guess = at;
            m = averages[at];
            pp = prefix[at];
        }
    }

    // After the value n0 with code value u under the guess.
    template <int Channels> [[gnu::always_inline]] QPAC_AVX2_TARGET void update(uint32_t n0, uint32_t u)
    {
        m = m - (m >> 5) + (u ^ uint32_t(int32_t(u) >> 31));
        if constexpr (Channels == 1)
            pp = guess * n0 - sums[guess];
        PackedChannel::update(n0);
        if constexpr (Channels == 1)
            storeSums();
        else
            pp = prefix[guess];
    }
};
#endif

} // namespace

// Decodes n frames of one or two channels. Per value: the predictor with the
// smallest average (lowest index on ties) and its step; from one 64-bit
// window of the input, the zero-run prefix by one count of leading zeros and
// the remainder by one peek of k + 1 bits; then the reconstruction. With
// P0 = 0 and Pj = V0 + .. + V(j-1), every predictor p gives V0' = e + Pp and
// Vj' = V0' - Pj, so the reconstruction does not depend on which predictor
// it was, and the new prefix sums are Pj' = j x V0' - (P1 + .. + P(j-1)).
template <int Channels, class State> void COptimizedQPACDecompressor::decodeFrames(int32_t n, int16_t* out)
{
    State left(channels_[0]), right(channels_[1]);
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

    auto value = [&](State & s) __attribute__((always_inline))->uint32_t
    {
        uint32_t m, pp;
        s.choose(m, pp);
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
        s.update(n0);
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
    left.store(channels_[0]);
    if constexpr (Channels == 2)
        right.store(channels_[1]);
    bitPos_ = pos;
}

#if defined(QPAC_HAVE_AVX2)
// The AVX2 loop: the input in a 64-bit register of bits instead of a window
// loaded at the position for every value. The register holds `held` bits
// (the rest are the following bits of the input or zeros); before every
// value the two words from `next` on are added behind them, so that it
// holds at least 33 bits: the chain from one value to the next is the count
// of leading zeros and a few shifts, and the loads run ahead of it.
template <int Channels>
QPAC_AVX2_TARGET void COptimizedQPACDecompressor::decodeFramesAvx2(int32_t n, int16_t* out)
{
    Avx2Channel left(channels_[0]), right(channels_[1]);
    uint64_t bits = 0; // most significant first
    int held = 0; // 0..63 between values
    const uint32_t* next = nullptr; // the word after the held bits
    const uint32_t* last = nullptr; // the last word a refill may start at (exclusive)
    // The register from a bit position: the rest of its word.
    auto start = [&](int64_t pos) QPAC_AVX2_TARGET {
        const int skip = int(pos & 31);
        next = words_ + (pos >> 5);
        last = words_ + std::max<int64_t>(wordCount_ - 1, 0);
        bits = 0;
        held = 0;
        if (skip != 0) {
            bits = uint64_t(*next) << (32 + skip);
            held = 32 - skip;
            ++next;
        }
    };
    start(bitPos_);
    auto carefully = [&](uint32_t c) QPAC_AVX2_TARGET {
        bitPos_ = 32 * (next - words_) - held;
        BitReader careful{*this};
        const uint32_t u = careful.code(c);
        start(bitPos_);
        return u;
    };

    auto value = [&](Avx2Channel & s) QPAC_AVX2_TARGET __attribute__((always_inline))->uint32_t
    {
        s.confirm();
        const uint32_t c = (3u * s.m + 36u) >> 7;
        uint32_t u;
        if (next < last) [[likely]] {
            uint64_t two;
            std::memcpy(&two, next, 8);
            bits |= ((two << 32) | (two >> 32)) >> held; // next[0] first
            const int added = (64 - held) >> 5;
            next += added;
            held += 32 * added; // 33..64
            const int z = int(_lzcnt_u64(bits));
            const int width = 32 - int(_lzcnt_u32(c)); // B = 2^width > c >= B / 2
            if (z < 7 && unsigned(width - 1) < 25u) [[likely]] {
                // k + 1 bits after the prefix: use k of them, or all,
                // selected by a mask (which way is as good as random).
                const int k = width - 1;
                const uint64_t cut = (uint64_t(1) << width) - c;
                const uint64_t after = (bits << z) << 1;
                const uint64_t t = after >> (63 - k);
                const uint64_t lo = t >> 1;
                const uint64_t extra = uint64_t(lo >= cut);
                u = uint32_t(z) * c + uint32_t(lo ^ ((lo ^ (t - cut)) & (0 - extra)));
                bits = after << (uint64_t(k) + extra);
                held -= z + 1 + k + int(extra);
            } else {
                u = carefully(c);
            }
        } else {
            u = carefully(c);
        }
        const uint32_t e = u ^ (0u - (u & 1)); // odd codes are negative
        const uint32_t n0 = e + s.pp;
        s.template update<Channels>(n0, u);
        return n0;
    };

    for (int16_t* const end = out + Channels * n; out != end; out += Channels) {
        if constexpr (Channels == 2) {
            const uint32_t a = value(left);
            const uint32_t b = value(right);
            out[0] = int16_t(int32_t(a) >> 1);
            out[1] = int16_t(int32_t(a + b) >> 1);
        } else {
            out[0] = int16_t(int32_t(value(left)) >> 1);
        }
    }
    left.store(channels_[0]);
    if constexpr (Channels == 2)
        right.store(channels_[1]);
    bitPos_ = 32 * (next - words_) - held;
}
#endif

void COptimizedQPACDecompressor::setInput(int32_t count, const uint32_t* words)
{
    words_ = words;
    wordCount_ = std::max(count, 0);
    bitPos_ = 0;
}

namespace {
using Path = COptimizedQPACDecompressor::Path;

bool available(Path p)
{
    switch (p) {
    case Path::Portable:
        return true;
    case Path::Sse2:
#if defined(__SSE2__)
        return NSKestrum::allowedSimd().sse2;
#else
        return false;
#endif
    case Path::Avx2:
#if defined(QPAC_HAVE_AVX2)
        return NSKestrum::allowedSimd().avx2 && NSKestrum::allowedSimd().bmi;
#else
        return false;
#endif
    }
    return false;
}

Path chosenPath()
{
    for (Path p : {Path::Avx2, Path::Sse2})
        if (available(p))
            return p;
    return Path::Portable;
}

std::atomic<Path> g_path{chosenPath()};
} // namespace

bool COptimizedQPACDecompressor::pathAvailable(Path p)
{
    return available(p);
}

COptimizedQPACDecompressor::Path COptimizedQPACDecompressor::path()
{
    return g_path.load(std::memory_order_relaxed);
}

void COptimizedQPACDecompressor::setPath(Path p)
{
    g_path.store(available(p) ? p : chosenPath(), std::memory_order_relaxed);
}

// Of the packed loops without AVX2, only stereo takes the packed states: its
// two channels' chains from one value to the next run side by side, and the
// packed form's fewer operations pay. A single channel waits on its own
// chain, which the plain form with its predicted branches keeps shorter.
template <int Channels> void COptimizedQPACDecompressor::decode(int32_t n, int16_t* out)
{
    const Path p = path();
#if defined(QPAC_HAVE_AVX2)
    if (p == Path::Avx2)
        return decodeFramesAvx2<Channels>(n, out);
#endif
#if defined(__SSE2__)
    if (Channels == 2 && p == Path::Sse2)
        return decodeFrames<Channels, PackedChannel>(n, out);
#endif
    decodeFrames<Channels, Channel>(n, out);
}

void COptimizedQPACDecompressor::decodeMono(int32_t n, int16_t* out)
{
    if (n > 0)
        decode<1>(n, out);
}

void COptimizedQPACDecompressor::decodeStereo(int32_t n, int16_t* out)
{
    if (n > 0)
        decode<2>(n, out);
}

COptimizedQPACDecompressorFromMedia::COptimizedQPACDecompressorFromMedia(NSKestrum::CMedia& media)
    : media_(media)
    , buffer_(16384)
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
