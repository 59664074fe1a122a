// Thirty-two values of a modulator's settings record that most records keep
// at their defaults: an envelope's stage levels, times and slopes, a step
// modulator's steps. A group holds sixteen records with four such tables
// each, and a load makes thousands of groups, so the values live outside the
// record and are made on the first write.
#pragma once

#include <algorithm>
#include <atomic>

namespace zorvik {

/// Until the first write every entry reads `Defaults[i]`. Reading never
/// makes the table; writing through the non-const operator[], begin() or
/// values() makes it (from the defaults) and throws std::bad_alloc when it cannot.
/// Copies are deep, and a copy or a write never gives a made table back
/// (a move hands it to the other side, the destructor frees it): a value
/// edit leaves the table where a reader found it, so the audio thread may
/// read a record's values while the main thread writes them, as it reads
/// the record's other fields (a new table's address is published with
/// release, read with acquire).
template <const float* Defaults> class StageValues {
public:
    static constexpr int kCount = 32;

    StageValues() noexcept = default;
    StageValues(const StageValues& other)
    {
        if (other.made())
            std::copy_n(other.data(), kCount, values());
    }
    StageValues(StageValues&& other) noexcept
        : m_values(other.m_values.exchange(nullptr, std::memory_order_relaxed))
    {
    }
    StageValues& operator=(const StageValues& other)
    {
        if (this != &other && (other.made() || made()))
            std::copy_n(other.data(), kCount, values());
        return *this;
    }
    /// Exchanges the tables: the one this record held goes with `other`.
    StageValues& operator=(StageValues&& other) noexcept
    {
        float* const mine = m_values.load(std::memory_order_relaxed);
        m_values.store(other.m_values.load(std::memory_order_relaxed), std::memory_order_release);
        other.m_values.store(mine, std::memory_order_release);
        return *this;
    }
    ~StageValues() { delete[] m_values.load(std::memory_order_relaxed); }

    /// True once the table has been made.
    bool made() const noexcept { return m_values.load(std::memory_order_acquire) != nullptr; }
    /// The values to read: the defaults while the table is not made.
    const float* data() const noexcept
    {
        const float* v = m_values.load(std::memory_order_acquire);
        return v ? v : Defaults;
    }
    float operator[](int i) const noexcept { return data()[i]; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + kCount; }

    float& operator[](int i) { return values()[i]; }
    float* begin() { return values(); }
    float* end() { return values() + kCount; }
    /// The values to write, made from the defaults on first use.
    float* values()
    {
        float* v = m_values.load(std::memory_order_relaxed);
        if (!v) {
            v = new float[kCount];
            std::copy_n(Defaults, kCount, v);
            m_values.store(v, std::memory_order_release);
        }
        return v;
    }

private:
    std::atomic<float*> m_values{nullptr};
};

} // namespace zorvik
