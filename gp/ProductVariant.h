// The product-variant word of this program's configuration. Layers read
// behaviour switches from it (the converter's rule set, the step modulator's
// render gate, start-up loading); it is fixed when the program is built.
#pragma once

#include <cstdint>

namespace zorvik {

constexpr std::int32_t kProductVariant = 0;

} // namespace zorvik
