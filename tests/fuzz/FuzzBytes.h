#pragma once
// What the fuzz targets share: the input read front to back, and the check
// that ends a run the moment an invariant breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzzing {

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

/// Reads the input front to back; zeros once it runs out.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    template <class T> T next()
    {
        T value{};
        std::uint8_t raw[sizeof(T)] = {};
        for (std::size_t i = 0; i < sizeof(T) && m_at < m_size; ++i)
            raw[i] = m_data[m_at++];
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    bool more() const { return m_at < m_size; }
    bool empty() const { return m_at >= m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

} // namespace fuzzing
