// Vector types of several voices or designs side by side, one per lane, and
// the transpose that turns eight rows of them into eight columns.
#pragma once

#include <cstdint>

namespace zorvik::detail {

/// The vector types of N lanes side by side.
template <int N> struct LaneVectors {
    typedef double D __attribute__((vector_size(8 * N)));
    typedef float F __attribute__((vector_size(4 * N)));
    typedef std::int32_t I __attribute__((vector_size(4 * N)));
    typedef std::int64_t L __attribute__((vector_size(8 * N)));
};

/// Eight rows of eight floats transposed in place: unpacks within 128-bit
/// halves, then 64-bit pairs, then the halves exchanged.
inline __attribute__((always_inline)) void transposeEightRows(LaneVectors<8>::F* r) noexcept
{
    LaneVectors<8>::F t[8], u[8];
    for (int j = 0; j < 8; j += 2) {
        t[j] = __builtin_shufflevector(r[j], r[j + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[j + 1] = __builtin_shufflevector(r[j], r[j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int j = 0; j < 8; j += 4) {
        u[j] = __builtin_shufflevector(t[j], t[j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[j + 1] = __builtin_shufflevector(t[j], t[j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[j + 2] = __builtin_shufflevector(t[j + 1], t[j + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[j + 3] = __builtin_shufflevector(t[j + 1], t[j + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
        r[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

} // namespace zorvik::detail
