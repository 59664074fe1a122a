#pragma once
// What the fuzz targets share: the input read front to back, the check
// that ends a run the moment an invariant breaks, and a folder of the run's
// own for targets that read their input from files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <stdlib.h>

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

/// The run's own folder, "/tmp/zorvik-fuzz-<name>-XXXXXX", made at the first
/// call and removed with everything in it when the run ends. One name per
/// program. The path lives in a plain array, so that it outlives every
/// destructor that runs at exit.
inline const char* privateFolder(const char* name)
{
    static char path[96];
    static const bool made = [name] {
        std::snprintf(path, sizeof path, "/tmp/zorvik-fuzz-%s-XXXXXX", name);
        check(::mkdtemp(path) != nullptr);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return true;
    }();
    (void)made;
    return path;
}

} // namespace fuzzing
