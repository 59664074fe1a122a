/*
 * Packs a product's code from bit 16 up, its variant from bit 8 and a flag value below; unknown
 * indexes give 0.
 */
#include "Engine/Base/CreatorCode.h"

namespace zorvik::CreatorCode {

std::uint32_t forProduct(std::int32_t index, std::uint8_t flags)
{
    if (index < 0 || index >= kProductCount)
        return 0;
    const ProductEntry& e = kProducts[index];
    return (static_cast<std::uint32_t>(e.productCode) << 16) | (static_cast<std::uint32_t>(e.variant) << 8)
        | (flags != 0 ? flags : e.defaultFlags);
}

std::uint32_t current()
{
    return forProduct(kOwnProduct, 0);
}

} // namespace zorvik::CreatorCode
