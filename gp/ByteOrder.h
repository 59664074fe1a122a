#pragma once
// Little- and big-endian loads and stores of fixed-width values at unaligned
// addresses. Every file format, clipboard block and network packet of the
// program goes through these; nothing else swaps bytes by hand.
//
// All functions are constexpr-friendly in spirit, noexcept, allocation-free and
// safe on the audio thread. Pointers need no alignment.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zorvik::bytes {

namespace detail {

template <typename T> inline T load(const void* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> inline void store(void* p, T v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

inline uint16_t swap(uint16_t v) noexcept
{
    return __builtin_bswap16(v);
}
inline uint32_t swap(uint32_t v) noexcept
{
    return __builtin_bswap32(v);
}
inline uint64_t swap(uint64_t v) noexcept
{
    return __builtin_bswap64(v);
}

template <typename T> inline T fromLittle(T v) noexcept
{
    if constexpr (std::endian::native == std::endian::little)
        return v;
    else
        return swap(v);
}

template <typename T> inline T fromBig(T v) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    else
        return swap(v);
}

} // namespace detail

// --- little-endian --------------------------------------------------------

inline uint16_t loadLE16(const void* p) noexcept
{
    return detail::fromLittle(detail::load<uint16_t>(p));
}
inline uint32_t loadLE32(const void* p) noexcept
{
    return detail::fromLittle(detail::load<uint32_t>(p));
}
inline uint64_t loadLE64(const void* p) noexcept
{
    return detail::fromLittle(detail::load<uint64_t>(p));
}
/// Three bytes, low byte first, as an unsigned value (0..0xFFFFFF).
inline uint32_t loadLE24(const void* p) noexcept
{
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
}
/// Three bytes, low byte first, sign-extended from bit 23.
inline int32_t loadLE24Signed(const void* p) noexcept
{
    return int32_t(loadLE24(p) << 8) >> 8;
}
inline float loadLEFloat(const void* p) noexcept
{
    return std::bit_cast<float>(loadLE32(p));
}
inline double loadLEDouble(const void* p) noexcept
{
    return std::bit_cast<double>(loadLE64(p));
}

inline void storeLE16(void* p, uint16_t v) noexcept
{
    detail::store(p, detail::fromLittle(v));
}
inline void storeLE32(void* p, uint32_t v) noexcept
{
    detail::store(p, detail::fromLittle(v));
}
inline void storeLE64(void* p, uint64_t v) noexcept
{
    detail::store(p, detail::fromLittle(v));
}
inline void storeLE24(void* p, uint32_t v) noexcept
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
}
inline void storeLEFloat(void* p, float v) noexcept
{
    storeLE32(p, std::bit_cast<uint32_t>(v));
}
inline void storeLEDouble(void* p, double v) noexcept
{
    storeLE64(p, std::bit_cast<uint64_t>(v));
}

// --- big-endian -----------------------------------------------------------

inline uint16_t loadBE16(const void* p) noexcept
{
    return detail::fromBig(detail::load<uint16_t>(p));
}
inline uint32_t loadBE32(const void* p) noexcept
{
    return detail::fromBig(detail::load<uint32_t>(p));
}
inline uint64_t loadBE64(const void* p) noexcept
{
    return detail::fromBig(detail::load<uint64_t>(p));
}
/// Three bytes, high byte first, as an unsigned value (0..0xFFFFFF).
inline uint32_t loadBE24(const void* p) noexcept
{
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | uint32_t(b[2]);
}
inline int32_t loadBE24Signed(const void* p) noexcept
{
    return int32_t(loadBE24(p) << 8) >> 8;
}
inline float loadBEFloat(const void* p) noexcept
{
    return std::bit_cast<float>(loadBE32(p));
}
inline double loadBEDouble(const void* p) noexcept
{
    return std::bit_cast<double>(loadBE64(p));
}

inline void storeBE16(void* p, uint16_t v) noexcept
{
    detail::store(p, detail::fromBig(v));
}
inline void storeBE32(void* p, uint32_t v) noexcept
{
    detail::store(p, detail::fromBig(v));
}
inline void storeBE64(void* p, uint64_t v) noexcept
{
    detail::store(p, detail::fromBig(v));
}
inline void storeBE24(void* p, uint32_t v) noexcept
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 16);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v);
}
inline void storeBEFloat(void* p, float v) noexcept
{
    storeBE32(p, std::bit_cast<uint32_t>(v));
}
inline void storeBEDouble(void* p, double v) noexcept
{
    storeBE64(p, std::bit_cast<uint64_t>(v));
}

/// A four-character code as stored in RIFF/IFF headers ('R','I','F','F' → "RIFF" order in memory).
constexpr uint32_t fourCC(const char (&s)[5]) noexcept
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16
        | uint32_t(uint8_t(s[3])) << 24;
}

} // namespace zorvik::bytes
