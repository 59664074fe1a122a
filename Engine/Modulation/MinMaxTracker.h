// Follows one monitored value: its latest value and the lowest and highest
// values since the tracker was last emptied. Fed from the render loops of the
// monitored voice: two comparisons, no allocation, no lock.
#pragma once

#include <cstdint>

namespace zorvik {

struct MinMaxTracker {
    static constexpr std::uint8_t kEmpty = 255;
    static constexpr std::uint8_t kRecorded = 6;

    float last = 0.0f;
    float minimum = 0.0f;
    float maximum = 0.0f;
    std::uint8_t state = kEmpty;

    void reset() noexcept
    {
        state = kEmpty;
        minimum = 0.0f;
        maximum = 0.0f;
        last = 0.0f;
    }

    /// An undefined value replaces the minimum, never the maximum.
    void update(float v) noexcept
    {
        last = v;
        if (static_cast<std::int8_t>(state) < 0) {
            minimum = v;
            maximum = v;
            state = kRecorded;
            return;
        }
        if (!(v >= minimum))
            minimum = v;
        if (v > maximum)
            maximum = v;
    }
};

} // namespace zorvik
