#include "loopslice/core/Qpac.h"

#include <algorithm>
#include <bit>

namespace qlx {

// The bit input and one channel's predictor state held in locals for the
// duration of a call; written back once at the end.
struct COptimizedQPACDecompressor::BitReader {
    COptimizedQPACDecompressor& d;
    uint32_t reg;
    int left;

    explicit BitReader(COptimizedQPACDecompressor& owner) : d(owner), reg(owner.register_), left(owner.bitsLeft_) {}
    ~BitReader()
    {
        d.register_ = reg;
        d.bitsLeft_ = left;
    }

    void load()
    {
        if (d.next_ == d.end_) {
            d.register_ = 0;
            d.bitsLeft_ = 0;
            d.refill();
        }
        reg = *d.next_++;
        left = 32;
    }

    uint32_t bit()
    {
        if (left == 0)
            load();
        const uint32_t b = reg >> 31;
        reg <<= 1;
        --left;
        return b;
    }

    // Up to 32 bits, most significant first.
    uint32_t bits(int k)
    {
        if (k == 0)
            return 0;
        if (k < left) { // the usual case: all k bits are in the register
            const uint32_t v = reg >> (32 - k);
            reg <<= k;
            left -= k;
            return v;
        }
        uint64_t v = 0;
        while (k > 0) {
            if (left == 0)
                load();
            const int take = std::min(k, left);
            const uint32_t chunk = take == 32 ? reg : reg >> (32 - take);
            v = (v << take) | chunk;
            reg = take == 32 ? 0 : reg << take;
            left -= take;
            k -= take;
        }
        return uint32_t(v);
    }

    // Counts 0 bits up to and including the next 1 bit, applying the run rule.
    uint32_t prefix(uint32_t& c)
    {
        if (left > 0 && (reg >> 31) != 0) { // the usual case: no zero at all
            reg <<= 1;
            --left;
            return 0;
        }
        uint32_t q = 0;
        int run = 7;
        for (;;) {
            if (left == 0)
                load();
            if (reg == 0) { // the rest of this word is zeros
                for (int i = 0; i < left; ++i) {
                    q += c;
                    if (--run == 0) {
                        run = 7;
                        c *= 4;
                    }
                }
                left = 0;
                continue;
            }
            const int zeros = std::countl_zero(reg);
            for (int i = 0; i < zeros; ++i) {
                q += c;
                if (--run == 0) {
                    run = 7;
                    c *= 4;
                }
            }
            reg <<= zeros;
            reg <<= 1;
            left -= zeros + 1;
            return q;
        }
    }
};

namespace {

inline int32_t decodeValue(COptimizedQPACDecompressor::BitReader& in, int32_t* v, uint32_t* a)
{
    int p = 0;
    for (int j = 1; j < 5; ++j)
        if (a[j] < a[p])
            p = j;
    uint32_t c = (3u * a[p] + 36u) >> 7;
    const uint32_t q = in.prefix(c);
    uint32_t r = 0;
    if (c > 0) {
        const int width = 32 - std::countl_zero(c); // B = 2^width > C >= B/2
        const uint64_t b = uint64_t(1) << width;
        const int k = width - 1;
        uint64_t rr = in.bits(k);
        const uint64_t cut = b - c;
        if (rr >= cut)
            rr = 2 * rr - cut + in.bit();
        r = uint32_t(rr);
    }
    uint32_t u = q + r;
    if (u & 1)
        u = ~u;
    const uint32_t e = u;
    uint32_t n[5];
    const uint32_t o[5] = {uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2]), uint32_t(v[3]), uint32_t(v[4])};
    switch (p) {
    case 0:
        n[0] = e;
        n[1] = n[0] - o[0];
        n[2] = n[1] - o[1];
        n[3] = n[2] - o[2];
        n[4] = n[3] - o[3];
        break;
    case 1:
        n[1] = e;
        n[0] = o[0] + n[1];
        n[2] = n[1] - o[1];
        n[3] = n[2] - o[2];
        n[4] = n[3] - o[3];
        break;
    case 2:
        n[2] = e;
        n[1] = o[1] + n[2];
        n[0] = o[0] + n[1];
        n[3] = n[2] - o[2];
        n[4] = n[3] - o[3];
        break;
    case 3:
        n[3] = e;
        n[2] = o[2] + n[3];
        n[1] = o[1] + n[2];
        n[0] = o[0] + n[1];
        n[4] = n[3] - o[3];
        break;
    default:
        n[4] = e;
        n[3] = o[3] + n[4];
        n[2] = o[2] + n[3];
        n[1] = o[1] + n[2];
        n[0] = o[0] + n[1];
        break;
    }
    for (int j = 0; j < 5; ++j) {
        v[j] = int32_t(n[j]);
        const uint32_t mag = v[j] >= 0 ? n[j] : ~n[j];
        a[j] = a[j] + mag - (a[j] >> 5);
    }
    return v[0];
}

} // namespace

void COptimizedQPACDecompressor::setInput(int32_t count, const uint32_t* words)
{
    next_ = words;
    end_ = words + std::max(count, 0);
    register_ = 0;
    bitsLeft_ = 0;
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
        out[i] = int16_t(decodeValue(in, s.values, s.averages) >> 1);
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
        const int32_t a = decodeValue(in, s0.values, s0.averages);
        const int32_t b = decodeValue(in, s1.values, s1.averages);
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
