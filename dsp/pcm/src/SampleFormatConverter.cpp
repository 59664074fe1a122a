/*
 * Picks one conversion function for a pair of sample formats and layouts and keeps its pointer for
 * the audio path. Templates supply the parts: Io reads and writes raw samples, Rule converts or
 * mixes them, and convertFrames walks the frames for a given layout pair. The instantiations fill
 * a table indexed by conversion code, and a second table replaces a few mono entries with SSE2
 * kernels. codeFor turns a description into a code, and setConverter looks that code up in
 * whichever table is active at that moment. Both tables are built on first use and then stay
 * constant, so their addresses also tell which one is in use.
 */
#include "dsp/pcm/SampleFormatConverter.h"

#include "gp/CpuDispatch.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum class Fmt { I8, I16, I24, I32, F32 };
// The values take part in the code arithmetic of fillNine and codeFor, so they must stay 0, 1 and
// 2: mono, interleaved, split.
enum Layout { LM = 0, LI = 1, LS = 2 };

// Raw sample access. 24-bit samples are read into the upper 24 bits of an int32.
template <Fmt F> struct Io;
// Has no put, because no conversion here writes 8-bit samples.
template <> struct Io<Fmt::I8> {
    using Raw = int32_t;
    static Raw get(const uint8_t* p, size_t i) { return static_cast<int8_t>(p[i]); }
};
template <> struct Io<Fmt::I16> {
    using Raw = int32_t;
    static Raw get(const uint8_t* p, size_t i)
    {
        int16_t v;
        // memcpy keeps the access valid when the buffer is not aligned for the sample type.
        std::memcpy(&v, p + 2 * i, 2);
        return v;
    }
    static void put(uint8_t* p, size_t i, int32_t v)
    {
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(p + 2 * i, &s, 2);
    }
};
template <> struct Io<Fmt::I24> {
    using Raw = int32_t;
    static Raw get(const uint8_t* p, size_t i)
    {
        const uint8_t* q = p + 3 * i;
        // Placing the bytes at the top puts the sign bit in bit 31, so no sign extension is
        // needed. Bytes 00 00 80 become 0x80000000, the most negative value.
        uint32_t u = (uint32_t(q[0]) << 8) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 24);
        return static_cast<int32_t>(u);
    }
    // Stores the upper three bytes of v.
    static void put(uint8_t* p, size_t i, int32_t v)
    {
        // The low 8 bits are dropped: 0x12345678 is stored as 56 34 12.
        uint32_t u = static_cast<uint32_t>(v);
        uint8_t* q = p + 3 * i;
        q[0] = uint8_t(u >> 8);
        q[1] = uint8_t(u >> 16);
        q[2] = uint8_t(u >> 24);
    }
};
template <> struct Io<Fmt::I32> {
    using Raw = int32_t;
    static Raw get(const uint8_t* p, size_t i)
    {
        int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        return v;
    }
    static void put(uint8_t* p, size_t i, int32_t v) { std::memcpy(p + 4 * i, &v, 4); }
};
template <> struct Io<Fmt::F32> {
    using Raw = float;
    static Raw get(const uint8_t* p, size_t i)
    {
        float v;
        std::memcpy(&v, p + 4 * i, 4);
        return v;
    }
    static void put(uint8_t* p, size_t i, float v) { std::memcpy(p + 4 * i, &v, 4); }
};

// One rule per source/target pair: `one` converts a sample, `mix` folds a
// stereo pair into one target sample, `put` stores it.
template <Fmt S, Fmt D> struct Rule;

// Scale = 2^-Shift.
template <Fmt S, int Shift> struct ToFloat {
    using Raw = typename Io<S>::Raw;
    using Out = float;
    // 24-bit input uses shift 31, like 32-bit, because Io has already moved it to the upper bits.
    // For 8 bits the scale is 1/128, so -128 gives -1.0 and 127 gives 0.9921875. The constant is
    // unsigned long long because shifting a plain int by 31 would not fit.
    static constexpr float kScale = 1.0f / float(1ull << Shift);
    static Out one(Raw s) { return float(s) * kScale; }
    // Averages after the conversion to float, so two full-scale integers cannot overflow in the
    // sum.
    static Out mix(Raw l, Raw r) { return (one(l) + one(r)) * 0.5f; }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::F32>::put(p, i, v); }
};
template <> struct Rule<Fmt::I8, Fmt::F32> : ToFloat<Fmt::I8, 7> {
};
template <> struct Rule<Fmt::I16, Fmt::F32> : ToFloat<Fmt::I16, 15> {
};
template <> struct Rule<Fmt::I24, Fmt::F32> : ToFloat<Fmt::I24, 31> {
};
template <> struct Rule<Fmt::I32, Fmt::F32> : ToFloat<Fmt::I32, 31> {
};
template <> struct Rule<Fmt::F32, Fmt::F32> {
    using Out = float;
    static Out one(float x) { return x; }
    static Out mix(float l, float r) { return (l + r) * 0.5f; }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::F32>::put(p, i, v); }
};
template <> struct Rule<Fmt::F32, Fmt::I16> {
    using Out = int32_t;
    static Out one(float x) { return pcm::floatToInt16(x); }
    // Saturates each channel before averaging, unlike the 24- and 32-bit rules. A pair of 2.0 and
    // 0.0 gives 32767 / 2 = 16383 here, while those rules average to 1.0 first and give full
    // scale.
    static Out mix(float l, float r) { return (one(l) + one(r)) / 2; }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::I16>::put(p, i, v); }
};
template <> struct Rule<Fmt::F32, Fmt::I24> {
    using Out = int32_t;
    static Out one(float x) { return pcm::floatToInt32(x); }
    static Out mix(float l, float r) { return one((l + r) * 0.5f); }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::I24>::put(p, i, v); }
};
template <> struct Rule<Fmt::F32, Fmt::I32> {
    using Out = int32_t;
    static Out one(float x) { return pcm::floatToInt32(x); }
    static Out mix(float l, float r) { return one((l + r) * 0.5f); }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::I32>::put(p, i, v); }
};
// Converts between integer widths by a power of two: a positive Shift widens, a negative one
// narrows.
template <Fmt S, int Shift> struct ToInt16 {
    using Out = int32_t;
    static Out one(int32_t s)
    {
        if constexpr (Shift >= 0)
            return s * (1 << Shift);
        else
            return s >> -Shift;
    }
    // Both values fit in 16 bits, so their sum cannot overflow the int32.
    static Out mix(int32_t l, int32_t r) { return (one(l) + one(r)) / 2; }
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::I16>::put(p, i, v); }
};
template <> struct Rule<Fmt::I8, Fmt::I16> : ToInt16<Fmt::I8, 8> {
};
template <> struct Rule<Fmt::I16, Fmt::I16> : ToInt16<Fmt::I16, 0> {
};
template <> struct Rule<Fmt::I24, Fmt::I16> : ToInt16<Fmt::I24, -16> {
    // Hides the inherited mix and halves each channel before adding. The results can differ by
    // one: 3 and 3 give 1 + 1 = 2 here, but 3 with the inherited rule.
    static Out mix(int32_t l, int32_t r) { return one(l) / 2 + one(r) / 2; }
};
template <> struct Rule<Fmt::I24, Fmt::I24> {
    using Out = int32_t;
    static Out one(int32_t s) { return s; }
    static Out mix(int32_t l, int32_t r) { return l / 2 + r / 2; } // not selectable
    static void put(uint8_t* p, size_t i, Out v) { Io<Fmt::I24>::put(p, i, v); }
};

// Offsets count frames, not samples or bytes. A frame count of zero or less leaves the target
// untouched.
template <Fmt S, Fmt D, int SL, int TL>
void convertFrames(const void* const* src, int so, void* const* dst, int to, int frames)
{
    using R = Rule<S, D>;
    const uint8_t* s0 = static_cast<const uint8_t*>(src[0]);
    // The second pointer is read for split layouts alone, since other layouts may pass an array
    // with a single entry.
    const uint8_t* s1 = SL == LS ? static_cast<const uint8_t*>(src[1]) : nullptr;
    uint8_t* d0 = static_cast<uint8_t*>(dst[0]);
    uint8_t* d1 = TL == LS ? static_cast<uint8_t*>(dst[1]) : nullptr;
    for (int n = 0; n < frames; ++n) {
        // With an offset of 10, the third frame has index 12; interleaved data then uses samples
        // 24 and 25.
        size_t si = size_t(so) + size_t(n), ti = size_t(to) + size_t(n);
        if constexpr (SL == LM) {
            // Converted once and stored twice for stereo targets, so both channels are identical.
            auto v = R::one(Io<S>::get(s0, si));
            if constexpr (TL == LM) {
                R::put(d0, ti, v);
            } else if constexpr (TL == LI) {
                R::put(d0, 2 * ti, v);
                R::put(d0, 2 * ti + 1, v);
            } else {
                R::put(d0, ti, v);
                R::put(d1, ti, v);
            }
        } else {
            // Both channels are read before either is written, so an interleaved buffer can be
            // converted in place when source and target samples have the same size.
            auto l = SL == LI ? Io<S>::get(s0, 2 * si) : Io<S>::get(s0, si);
            auto r = SL == LI ? Io<S>::get(s0, 2 * si + 1) : Io<S>::get(s1, si);
            if constexpr (TL == LM) {
                R::put(d0, ti, R::mix(l, r));
            } else if constexpr (TL == LI) {
                R::put(d0, 2 * ti, R::one(l));
                R::put(d0, 2 * ti + 1, R::one(r));
            } else {
                R::put(d0, ti, R::one(l));
                R::put(d1, ti, R::one(r));
            }
        }
    }
}

// Stands in for unsupported pairs, so a selected pointer is callable without a null check. The
// target is not cleared and keeps its old contents.
void convertNothing(const void* const*, int, void* const*, int, int) { }

// One past the last code: the float-to-float group starts at 138 and its nine entries end at 146.
constexpr int kCodes = 147;

// Where the conversion codes lie. A group of nine covers every pair of source and
// target layouts (base + 3 * target + source, or base + 3 * source + target for
// the 24-to-16-bit group); the numbers are the converter's public codes.
enum Code : int {
    kI8ToF32 = 1, // nine
    kI16ToF32 = 19, // nine
    kI24MonoToF32Mono = 37,
    kI24MonoToF32Split = 38,
    kI24SplitToF32Mono = 39,
    kI24SplitToF32Split = 40,
    kI24InterleavedToF32Mono = 41,
    kI24InterleavedToF32Split = 42,
    kI32MonoToF32Mono = 43,
    kF32ToI16 = 62, // nine
    kF32MonoToI24Mono = 80,
    kF32MonoToI24Split = 81,
    kF32SplitToI24Mono = 82,
    kF32MonoToI32Mono = 83,
    kI8ToI16 = 84, // nine
    kI16ToI16 = 102, // nine
    kI24ToI16 = 120, // nine, source-major
    kI24ToI24 = 129, // nine, of which only the three same-layout slots exist
    kI24InterleavedToI24Interleaved = 133,
    kI24SplitToI24Split = 137,
    kF32ToF32 = 138, // nine
};
using Table = std::array<SampleConversion, kCodes>;

template <Fmt S, Fmt D, int SL, int TL> constexpr SampleConversion fn()
{
    return &convertFrames<S, D, SL, TL>;
}

// Fills base + 3*t + s (or base + 3*s + t when swapped) for all nine layouts.
template <Fmt S, Fmt D> void fillNine(Table& t, int base, bool swapped)
{
    // From split (2) to interleaved (1), base 62 gives 62 + 3 * 1 + 2 = 67. In the swapped group,
    // base 120 gives 120 + 3 * 2 + 1 = 127.
    auto at = [&](int sl, int tl) { return base + (swapped ? 3 * sl + tl : 3 * tl + sl); };
    t[at(LM, LM)] = fn<S, D, LM, LM>();
    t[at(LI, LM)] = fn<S, D, LI, LM>();
    t[at(LS, LM)] = fn<S, D, LS, LM>();
    t[at(LM, LI)] = fn<S, D, LM, LI>();
    t[at(LI, LI)] = fn<S, D, LI, LI>();
    t[at(LS, LI)] = fn<S, D, LS, LI>();
    t[at(LM, LS)] = fn<S, D, LM, LS>();
    t[at(LI, LS)] = fn<S, D, LI, LS>();
    t[at(LS, LS)] = fn<S, D, LS, LS>();
}

Table makePortable()
{
    Table t;
    // The codes have gaps, such as 10 to 18 and 44 to 61. Filling first keeps those slots
    // callable, and setConverter recognises them by this same pointer.
    t.fill(&convertNothing);
    fillNine<Fmt::I8, Fmt::F32>(t, kI8ToF32, false);
    fillNine<Fmt::I16, Fmt::F32>(t, kI16ToF32, false);
    t[kI24MonoToF32Mono] = fn<Fmt::I24, Fmt::F32, LM, LM>();
    t[kI24MonoToF32Split] = fn<Fmt::I24, Fmt::F32, LM, LS>();
    t[kI24SplitToF32Mono] = fn<Fmt::I24, Fmt::F32, LS, LM>();
    t[kI24SplitToF32Split] = fn<Fmt::I24, Fmt::F32, LS, LS>();
    t[kI24InterleavedToF32Mono] = fn<Fmt::I24, Fmt::F32, LI, LM>();
    t[kI24InterleavedToF32Split] = fn<Fmt::I24, Fmt::F32, LI, LS>();
    t[kI32MonoToF32Mono] = fn<Fmt::I32, Fmt::F32, LM, LM>();
    fillNine<Fmt::F32, Fmt::I16>(t, kF32ToI16, false);
    t[kF32MonoToI24Mono] = fn<Fmt::F32, Fmt::I24, LM, LM>();
    t[kF32MonoToI24Split] = fn<Fmt::F32, Fmt::I24, LM, LS>();
    t[kF32SplitToI24Mono] = fn<Fmt::F32, Fmt::I24, LS, LM>();
    t[kF32MonoToI32Mono] = fn<Fmt::F32, Fmt::I32, LM, LM>();
    fillNine<Fmt::I8, Fmt::I16>(t, kI8ToI16, false);
    fillNine<Fmt::I16, Fmt::I16>(t, kI16ToI16, false);
    fillNine<Fmt::I24, Fmt::I16>(t, kI24ToI16, true);
    // The three same-layout slots lie four apart, at 129, 133 and 137, because source and target
    // indices rise together. The other six stay empty.
    t[kI24ToI24] = fn<Fmt::I24, Fmt::I24, LM, LM>();
    t[kI24InterleavedToI24Interleaved] = fn<Fmt::I24, Fmt::I24, LI, LI>();
    t[kI24SplitToI24Split] = fn<Fmt::I24, Fmt::I24, LS, LS>();
    fillNine<Fmt::F32, Fmt::F32>(t, kF32ToF32, false);
    return t;
}

const Table& portable()
{
    // Built once, with initialisation guarded by the language against concurrent first calls. The
    // table must not change or move afterwards, because other functions compare its address.
    static const Table t = makePortable();
    return t;
}

#if defined(__SSE2__)
// Vectorised mono kernels for the formats the audio devices use per block,
// where they beat the compiler's own vectorisation of the portable loop (the
// saturating float-to-integer rules). Their results equal the portable
// kernels bit for bit.
inline __m128 clampNaN(__m128 v, __m128 lo, __m128 hi)
{
    // The mask is all ones where v is a number and zero where it is NaN. This has to come before
    // the clamp: _mm_max_ps returns its second operand for NaN, which would turn it into lo, a
    // full-scale negative sample.
    __m128 ordered = _mm_cmpord_ps(v, v);
    v = _mm_and_ps(v, ordered); // NaN -> 0
    return _mm_min_ps(_mm_max_ps(v, lo), hi);
}

void simdI32ToF32(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const int32_t* s = static_cast<const int32_t*>(src[0]) + so;
    float* d = static_cast<float*>(dst[0]) + to;
    // The same factor as kScale for shift 31, as the results have to match the portable kernel.
    const __m128 k = _mm_set1_ps(1.0f / 2147483648.0f);
    int n = 0;
    // Handles whole groups of four and leaves the rest to the scalar loop: 10 frames make two
    // groups and two single samples. Loads and stores are the unaligned kind because the frame
    // offset can be any number.
    for (; n + 4 <= frames; n += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n));
        _mm_storeu_ps(d + n, _mm_mul_ps(_mm_cvtepi32_ps(v), k));
    }
    for (; n < frames; ++n)
        d[n] = float(s[n]) * (1.0f / 2147483648.0f);
}

void simdF32ToI16(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    int16_t* d = static_cast<int16_t*>(dst[0]) + to;
    const __m128 k = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    int n = 0;
    for (; n + 8 <= frames; n += 8) {
        __m128 a = clampNaN(_mm_mul_ps(_mm_loadu_ps(s + n), k), lo, hi);
        __m128 b = clampNaN(_mm_mul_ps(_mm_loadu_ps(s + n + 4), k), lo, hi);
        // The truncating conversion matches the cast in floatToInt16. Packing puts a in the lower
        // half and b in the upper, which keeps the samples in order.
        __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), packed);
    }
    for (; n < frames; ++n)
        d[n] = pcm::floatToInt16(s[n]);
}

inline __m128i toInt32(__m128 x)
{
    // The upper limit is the largest float below 2^31. Beyond it the SSE2 conversion returns
    // 0x80000000, so a loud positive sample would flip to the most negative value. An input of 1.0
    // gives 2147483392, and 2.0 is held at 2147483520.
    const __m128 k = _mm_set1_ps(2147483392.0f), lo = _mm_set1_ps(-2147483648.0f),
                 hi = _mm_set1_ps(2147483520.0f);
    return _mm_cvttps_epi32(clampNaN(_mm_mul_ps(x, k), lo, hi));
}

void simdF32ToI32(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    uint8_t* d = static_cast<uint8_t*>(dst[0]) + 4 * size_t(to);
    int n = 0;
    for (; n + 4 <= frames; n += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * n), toInt32(_mm_loadu_ps(s + n)));
    for (; n < frames; ++n)
        Io<Fmt::I32>::put(d, n, pcm::floatToInt32(s[n]));
}

void simdF32ToI24(const void* const* src, int so, void* const* dst, int to, int frames)
{
    const float* s = static_cast<const float*>(src[0]) + so;
    uint8_t* d = static_cast<uint8_t*>(dst[0]) + 3 * size_t(to);
    // The aligned store below needs this 16-byte alignment. The samples are then written one by
    // one, so exactly 12 bytes are stored per group and nothing past the last frame is touched.
    alignas(16) int32_t tmp[4];
    int n = 0;
    for (; n + 4 <= frames; n += 4) {
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp), toInt32(_mm_loadu_ps(s + n)));
        for (int j = 0; j < 4; ++j)
            Io<Fmt::I24>::put(d, n + j, tmp[j]);
    }
    for (; n < frames; ++n)
        Io<Fmt::I24>::put(d, n, pcm::floatToInt32(s[n]));
}

void simdCopyF32(const void* const* src, int so, void* const* dst, int to, int frames)
{
    // A negative count would become a huge size_t, so it is filtered out here; the other kernels
    // get this from their loop conditions.
    if (frames > 0)
        std::memmove(static_cast<float*>(dst[0]) + to, static_cast<const float*>(src[0]) + so,
            size_t(frames) * sizeof(float));
}
#endif

Table makeVectorised()
{
    // Starts from a copy of the portable table, so codes without a kernel keep their portable
    // function.
    Table t = portable();
#if defined(__SSE2__)
    if (zorvik::cpuSimd().sse2) {
        t[kI32MonoToF32Mono] = &simdI32ToF32;
        // The first slot of a group of nine is mono to mono, so the group's base code is the right
        // index here and for kF32ToF32.
        t[kF32ToI16] = &simdF32ToI16;
        t[kF32MonoToI24Mono] = &simdF32ToI24;
        t[kF32MonoToI32Mono] = &simdF32ToI32;
        t[kF32ToF32] = &simdCopyF32;
    }
#endif
    return t;
}

const Table& vectorisedTable()
{
    static const Table t = makeVectorised();
    return t;
}

bool processorHasKernels()
{
#if defined(__SSE2__)
    // The build must include the kernels and the running processor must support them; both are
    // needed.
    return zorvik::cpuSimd().sse2;
#else
    return false;
#endif
}

// The table in use: chosen from the allowed features when first asked, switched
// only by tests.
std::atomic<const Table*>& activeTable()
{
    // allowedSimd is consulted for this first choice. A later setVectorisedEnabled checks just the
    // processor.
    static std::atomic<const Table*> t{
        processorHasKernels() && zorvik::allowedSimd().sse2 ? &vectorisedTable() : &portable()};
    return t;
}

const Table& chosen()
{
    // The acquire pairs with the release in setVectorisedEnabled, so a thread that sees the new
    // pointer also sees the finished table.
    return *activeTable().load(std::memory_order_acquire);
}

enum class Kind { None, I8, I16, I24, I32, F32 };

} // namespace

bool pcm::vectorised()
{
    return &chosen() != &portable();
}

bool pcm::setVectorisedEnabled(bool enabled)
{
    // Already selected converters hold a function pointer of their own and are not affected by the
    // switch.
    const Table* t = enabled && processorHasKernels() ? &vectorisedTable() : &portable();
    activeTable().store(t, std::memory_order_release);
    return t != &portable();
}

int32_t SampleFormatConverter::codeFor(int32_t srcChannels, bool srcInterleaved, bool srcFloat,
    int32_t srcBits, int32_t dstChannels, bool dstInterleaved, bool dstFloat, int32_t dstBits)
{
    // The interleaved flag is ignored for mono.
    const int s = srcChannels == 1 ? LM : (srcInterleaved ? LI : LS);
    const int t = dstChannels == 1 ? LM : (dstInterleaved ? LI : LS);
    Kind src = Kind::None;
    switch (srcBits) {
    case 8:
        src = Kind::I8;
        break;
    case 16:
        src = Kind::I16;
        break;
    case 24:
        src = Kind::I24;
        break;
    case 32:
        // The float flag matters for 32 bits alone; other widths are taken as integers whatever it
        // says.
        src = srcFloat ? Kind::F32 : Kind::I32;
        break;
    default:
        return 0;
    }
    Kind dst = Kind::None;
    switch (dstBits) {
    case 16:
        dst = Kind::I16;
        break;
    case 24:
        dst = Kind::I24;
        break;
    case 32:
        if (src == Kind::I8)
            dst = dstFloat ? Kind::F32 : Kind::None;
        else if (src == Kind::F32)
            dst = dstFloat ? Kind::F32 : Kind::I32;
        else
            dst = Kind::F32;
        break;
    default:
        return 0;
    }
    // Must match the unswapped order in fillNine. Interleaved 16-bit to split float gives 19 + 3 *
    // 2 + 1 = 26.
    auto nine = [&](int base) { return base + 3 * t + s; };
    if (dst == Kind::F32) {
        switch (src) {
        case Kind::I8:
            return nine(kI8ToF32);
        case Kind::I16:
            return nine(kI16ToF32);
        case Kind::I24:
            if (s == LM && t == LM)
                return kI24MonoToF32Mono;
            if (s == LM && t == LS)
                return kI24MonoToF32Split;
            if (s == LS && t == LM)
                return kI24SplitToF32Mono;
            if (s == LS && t == LS)
                return kI24SplitToF32Split;
            if (s == LI && t == LM)
                return kI24InterleavedToF32Mono;
            if (s == LI && t == LS)
                return kI24InterleavedToF32Split;
            // Reached for interleaved float targets, which have no 24-bit source conversion.
            return 0;
        case Kind::I32:
            return s == LM && t == LM ? kI32MonoToF32Mono : 0;
        case Kind::F32:
            return nine(kF32ToF32);
        default:
            return 0;
        }
    }
    if (dst == Kind::I16) {
        switch (src) {
        case Kind::F32:
            return nine(kF32ToI16);
        case Kind::I8:
            return nine(kI8ToI16);
        case Kind::I16:
            return nine(kI16ToI16);
        case Kind::I24:
            // This group is source-major, so nine would pick the wrong slot for unequal layouts.
            // Interleaved to mono is 120 + 3 * 1 + 0 = 123.
            return kI24ToI16 + 3 * s + t;
        default:
            return 0;
        }
    }
    if (dst == Kind::I24) {
        if (src == Kind::F32) {
            if (s == LM && t == LM)
                return kF32MonoToI24Mono;
            if (s == LM && t == LS)
                return kF32MonoToI24Split;
            if (s == LS && t == LM)
                return kF32SplitToI24Mono;
            return 0;
        }
        // With equal layouts nine lands on 129, 133 or 137, the filled slots of this group.
        if (src == Kind::I24 && s == t)
            return nine(kI24ToI24);
        return 0;
    }
    // Kind::I32 is set above for float sources alone, so the source needs no second check.
    if (dst == Kind::I32)
        return s == LM && t == LM ? kF32MonoToI32Mono : 0;
    // An 8-bit source with a 32-bit integer target ends here, because its target kind stayed None.
    return 0;
}

SampleConversion SampleFormatConverter::portableConversion(int32_t code)
{
    return code > 0 && code < kCodes ? portable()[size_t(code)] : &convertNothing;
}

SampleConversion SampleFormatConverter::conversionFor(int32_t code)
{
    // The active table is read at the time of the call, and the result is not updated if the table
    // is switched later.
    return code > 0 && code < kCodes ? chosen()[size_t(code)] : &convertNothing;
}

SampleFormatConverter::SampleFormatConverter(int32_t srcChannels, bool srcInterleaved, bool srcFloat,
    int32_t srcBits, int32_t dstChannels, bool dstInterleaved, bool dstFloat, int32_t dstBits)
{
    select(srcChannels, srcInterleaved, srcFloat, srcBits, dstChannels, dstInterleaved, dstFloat, dstBits);
}

void SampleFormatConverter::select(int32_t srcChannels, bool srcInterleaved, bool srcFloat, int32_t srcBits,
    int32_t dstChannels, bool dstInterleaved, bool dstFloat, int32_t dstBits)
{
    setConverter(codeFor(
        srcChannels, srcInterleaved, srcFloat, srcBits, dstChannels, dstInterleaved, dstFloat, dstBits));
}

void SampleFormatConverter::setConverter(int32_t code)
{
    // Empty slots are turned into code 0, so code() shows whether a conversion exists; 130, for
    // example, becomes 0. Checking the portable table is enough, because the vectorised one
    // replaces filled slots and adds none.
    if (code <= 0 || code >= kCodes || portable()[size_t(code)] == &convertNothing)
        code = 0;
    code_ = code;
    // Neither field is atomic, so a converter must not be reselected while another thread is
    // calling convert on it.
    conversion_ = conversionFor(code);
}
