// A plain value that one thread may change while another reads it: every load
// and store is a relaxed atomic access, so the reader sees either the old or
// the new value, never a torn one, and the thread sanitizer sees no race.
//
// Use it for settings that the main thread changes in place without stopping
// the audio thread (a knob turned while notes start). It orders nothing: a
// flag that publishes other data still needs release/acquire.
//
// Same size and alignment as T, so records keep their layout; copying reads
// the source relaxed, so objects holding such fields stay copyable (a voice
// copies its group's prototype). Compound assignments read and then store:
// they assume a single writer, which is the case for every field held here.
#pragma once

#include <atomic>
#include <type_traits>

namespace zorvik {

template <class T> class Relaxed {
    static_assert(std::is_trivially_copyable_v<T>, "Relaxed holds plain values");
    static_assert(std::atomic<T>::is_always_lock_free, "Relaxed must never take a lock");

public:
    constexpr Relaxed() noexcept
        : m_value(T{})
    {
    }
    constexpr explicit Relaxed(T v) noexcept
        : m_value(v)
    {
    }
    Relaxed(const Relaxed& other) noexcept
        : m_value(other.load())
    {
    }
    Relaxed& operator=(const Relaxed& other) noexcept
    {
        store(other.load());
        return *this;
    }
    Relaxed& operator=(T v) noexcept
    {
        store(v);
        return *this;
    }

    T load() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void store(T v) noexcept { m_value.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }
    /// A relaxed pointer reads like the pointer it holds.
    T operator->() const noexcept requires std::is_pointer_v<T> { return load(); }

    Relaxed& operator+=(T v) noexcept { return *this = static_cast<T>(load() + v); }
    Relaxed& operator-=(T v) noexcept { return *this = static_cast<T>(load() - v); }
    Relaxed& operator*=(T v) noexcept { return *this = static_cast<T>(load() * v); }
    Relaxed& operator++() noexcept { return *this += T(1); }
    Relaxed& operator--() noexcept { return *this -= T(1); }

private:
    std::atomic<T> m_value;
};

/// A relaxed atomic read of a plain field that another thread may write, for
/// records that must stay trivially copyable and so cannot hold Relaxed
/// fields: every access that may meet the other thread goes through these.
template <class T> T loadRelaxed(const T& field) noexcept
{
    static_assert(std::atomic_ref<T>::is_always_lock_free, "a relaxed field must never take a lock");
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
/// The write that loadRelaxed may meet.
template <class T> void storeRelaxed(T& field, std::type_identity_t<T> value) noexcept
{
    static_assert(std::atomic_ref<T>::is_always_lock_free, "a relaxed field must never take a lock");
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

static_assert(sizeof(Relaxed<float>) == sizeof(float) && alignof(Relaxed<float>) == alignof(float));
static_assert(sizeof(Relaxed<double>) == sizeof(double) && alignof(Relaxed<double>) == alignof(double));
static_assert(sizeof(Relaxed<bool>) == sizeof(bool));

} // namespace zorvik
