/*
 * Checks how a 32-bit creator code is packed, with the product in the upper 16 bits, the variant
 * in the next byte and the flags in the lowest, and how codes are sorted by variant.
 */
#include "Engine/Base/CreatorCode.h"

#include <gtest/gtest.h>

using namespace zorvik;

TEST(CreatorCode, LayoutAndFlags)
{
    const ProductEntry& own = CreatorCode::kProducts[CreatorCode::kOwnProduct];
    const std::uint32_t code = CreatorCode::current();
    EXPECT_EQ(code >> 16, own.productCode);
    EXPECT_EQ(CreatorCode::variant(code), own.variant);
    EXPECT_EQ(CreatorCode::flags(code), own.defaultFlags) << "flags 0 take the entry's default";
    EXPECT_EQ(CreatorCode::flags(CreatorCode::forProduct(CreatorCode::kOwnProduct, 0x05)), 0x05);
    // An index below zero or equal to the product count gives code 0 instead of reading outside
    // the table.
    EXPECT_EQ(CreatorCode::forProduct(-1, 0), 0u);
    EXPECT_EQ(CreatorCode::forProduct(CreatorCode::kProductCount, 0), 0u);

    // Product 0x1234, variant 3, flags 7: clearing and setting flags must leave the upper three
    // bytes alone.
    std::uint32_t c = 0x12340307u;
    EXPECT_EQ(CreatorCode::flags(c), 7);
    c = CreatorCode::clearFlags(c);
    EXPECT_EQ(c, 0x12340300u);
    CreatorCode::setFlags(&c, 2);
    EXPECT_EQ(c, 0x12340302u);
    EXPECT_EQ(CreatorCode::flags(0), 0);
}

TEST(CreatorCode, VariantTests)
{
    struct Case {
        std::uint32_t code;
        bool v01, v23, v45;
    } const cases[] = {
        {0, true, false, false},
        {0x00010000, true, false, false},
        {0x00010100, true, false, false},
        {0x00010207, false, true, false},
        {0x00010300, false, true, false},
        {0x00010400, false, false, true},
        {0x000105FF, false, false, true},
        {0x00010600, false, false, false},
    };
    // The product and flag bytes must not matter: 0x000105FF is variant 5, and variant 6 belongs
    // to no pair.
    for (const Case& c : cases) {
        EXPECT_EQ(CreatorCode::isVariant0or1(c.code), c.v01) << std::hex << c.code;
        EXPECT_EQ(CreatorCode::isVariant2or3(c.code), c.v23) << std::hex << c.code;
        EXPECT_EQ(CreatorCode::isVariant4or5(c.code), c.v45) << std::hex << c.code;
    }
}
