// The product-variant word of this program's configuration. Layers read
// behaviour switches from it (the converter's rule set, the step modulator's
// render gate, start-up loading); it is fixed when the program is built.
#pragma once

#include <cstdint>

namespace zorvik {

constexpr std::int32_t kProductVariant = 0;

/// The product's feature word. Readers and importers behind a feature take
/// it in their constructors; tests hand them a word with the bits set.
constexpr std::uint32_t kProductFeatureFlags = 0x27;
/// The importers of other samplers' instruments behind the word (Giga,
/// HALion): with the bit clear they import nothing.
constexpr std::uint32_t kFeatureImporters = 0x08;

} // namespace zorvik
