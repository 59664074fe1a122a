// Creator codes: the 32-bit stamp in every patch the program writes, telling
// which product of the family wrote it, in which variant, with a few flags.
//
//   bits 16..31 product code, bits 8..15 variant, bits 0..7 flags;
//   0 means "no creator code".
//
// The product table lists the family's products; the program's own entry is
// kOwnProduct. All functions work on the plain value and are thread-safe.
//
//   std::uint32_t code = CreatorCode::current();
//   CreatorCode::setFlags(&code, 0x02);
#pragma once

#include <cstdint>

namespace zorvik {

struct ProductEntry {
    std::uint16_t productCode;
    std::uint8_t defaultFlags;
    std::uint8_t variant;
};

namespace CreatorCode {

/// The family's products; entry kOwnProduct is this program.
inline constexpr ProductEntry kProducts[] = {
    {0x5A56, 0x00, 0x00}, // "ZV": this program
    {0x5A56, 0x00, 0x01}, // the family's other variants
    {0x5A56, 0x00, 0x02},
    {0x5A56, 0x00, 0x04},
};
inline constexpr std::int32_t kProductCount
    = static_cast<std::int32_t>(sizeof kProducts / sizeof kProducts[0]);
inline constexpr std::int32_t kOwnProduct = 0;

/// (productCode << 16) | (variant << 8) | (flags, or the entry's default
/// flags when flags is 0). An index outside the table gives 0 (no code).
std::uint32_t forProduct(std::int32_t index, std::uint8_t flags);
/// forProduct(kOwnProduct, 0).
std::uint32_t current();

constexpr std::uint8_t flags(std::uint32_t code)
{
    return static_cast<std::uint8_t>(code & 0xFFu);
}
inline void setFlags(std::uint32_t* code, std::uint8_t flags)
{
    *code |= flags;
}
constexpr std::uint32_t clearFlags(std::uint32_t code)
{
    return code & ~0xFFu;
}
constexpr std::uint8_t variant(std::uint32_t code)
{
    return static_cast<std::uint8_t>((code >> 8) & 0xFFu);
}
constexpr bool isVariant0or1(std::uint32_t code)
{
    return code == 0 || variant(code) <= 1;
}
constexpr bool isVariant2or3(std::uint32_t code)
{
    return code != 0 && (variant(code) == 2 || variant(code) == 3);
}
constexpr bool isVariant4or5(std::uint32_t code)
{
    return code != 0 && (variant(code) == 4 || variant(code) == 5);
}

} // namespace CreatorCode
} // namespace zorvik
