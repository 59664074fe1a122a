// Host automation values on their way from the host's thread to the audio
// thread. The host sets a value on whatever thread it likes; the automation
// objects glide and write their parameters on the audio thread only, and the
// tables may be changed under the engine's suspend bracket, which the host's
// thread knows nothing of. So the host's side stores values and nothing else,
// and the audio thread hands them to the tables once per block.
//
// One mailbox per host slot holds the latest value and the set of instrument
// slots it is for: a value set twice before the next block arrives once, with
// the later value.
#pragma once

#include "Engine/Base/EngineLimits.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace zorvik {

class HostAutomationInbox {
public:
    /// The most host automation slots a product of the engine offers.
    static constexpr std::int32_t kHostSlots = 512;
    static constexpr std::uint16_t kAllInstruments = 0xFFFF;
    static_assert(kInstrumentSlots == 16, "one bit of a target mask per instrument slot");

    HostAutomationInbox() noexcept
    {
        for (auto& v : m_values)
            v.store(0.0f, std::memory_order_relaxed);
        for (auto& t : m_targets)
            t.store(0, std::memory_order_relaxed);
        for (auto& d : m_dirty)
            d.store(0, std::memory_order_relaxed);
    }
    HostAutomationInbox(const HostAutomationInbox&) = delete;
    HostAutomationInbox& operator=(const HostAutomationInbox&) = delete;

    /// Any thread, lock-free: the value for host slot `hostSlot` goes to the
    /// instrument in slot `instrumentSlot`, or to all 16 with -1. A value
    /// outside 0..1 is clamped; a slot outside the ranges or a value that is
    /// not a number is dropped (false).
    bool post(std::int32_t hostSlot, float value, std::int32_t instrumentSlot) noexcept
    {
        if (hostSlot < 0 || hostSlot >= kHostSlots || instrumentSlot < -1
            || instrumentSlot >= kInstrumentSlots || std::isnan(value))
            return false;
        const float v = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
        const auto k = static_cast<std::size_t>(hostSlot);
        const auto mask
            = instrumentSlot < 0 ? kAllInstruments : static_cast<std::uint16_t>(1u << instrumentSlot);
        m_values[k].store(v, std::memory_order_relaxed);
        m_targets[k].fetch_or(mask, std::memory_order_release);
        m_dirty[k / 64].fetch_or(std::uint64_t{1} << (k % 64), std::memory_order_release);
        return true;
    }

    /// Audio thread: for every host slot with a pending value, in slot order,
    /// deliver(hostSlot, value, instrument mask) once. The instruments of the
    /// mask that deliver returns (those it could not serve now) stay pending
    /// for the next call. Allocates nothing.
    template <typename Deliver> void take(Deliver&& deliver) noexcept
    {
        for (std::size_t w = 0; w < m_dirty.size(); ++w) {
            if (m_dirty[w].load(std::memory_order_relaxed) == 0)
                continue;
            std::uint64_t bits = m_dirty[w].exchange(0, std::memory_order_acquire);
            while (bits != 0) {
                const auto bit = static_cast<std::size_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                const std::size_t k = w * 64 + bit;
                const std::uint16_t mask = m_targets[k].exchange(0, std::memory_order_acquire);
                if (mask == 0)
                    continue;
                const float v = m_values[k].load(std::memory_order_relaxed);
                const std::uint16_t left = deliver(static_cast<std::int32_t>(k), v, mask);
                if (left != 0) {
                    m_targets[k].fetch_or(left, std::memory_order_relaxed);
                    m_dirty[w].fetch_or(std::uint64_t{1} << bit, std::memory_order_relaxed);
                }
            }
        }
    }

    /// True while some value waits for the audio thread.
    bool pending() const noexcept
    {
        for (const auto& d : m_dirty)
            if (d.load(std::memory_order_relaxed) != 0)
                return true;
        return false;
    }

private:
    std::array<std::atomic<float>, kHostSlots> m_values;
    /// Bit s: the value is for the instrument in slot s.
    std::array<std::atomic<std::uint16_t>, kHostSlots> m_targets;
    /// Bit k % 64 of word k / 64: host slot k has a value waiting.
    std::array<std::atomic<std::uint64_t>, kHostSlots / 64> m_dirty;
};

} // namespace zorvik
