// A read-only File over a byte buffer, for the fuzz targets.
#pragma once

#include "Engine/Base/File.h"

#include <algorithm>
#include <cstring>

namespace zorvik::fuzz {

class MemoryFile : public File {
public:
    MemoryFile(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    int open(const LocationPath&, bool, bool, bool, int) override { return kFileRefused; }
    bool isOpen() const override { return true; }
    std::int64_t tell() override { return m_pos; }
    int seek(std::int64_t distance, bool fromCurrent) override
    {
        const std::int64_t target = fromCurrent ? m_pos + distance : distance;
        if (target < 0)
            return kFileSeekFailed;
        m_pos = target;
        return kFileOk;
    }
    std::int64_t size() override { return static_cast<std::int64_t>(m_size); }
    void close() override {}
    bool atEnd() override { return m_pos >= static_cast<std::int64_t>(m_size); }
    std::size_t read(void* buffer, std::size_t count, int reserved) override
    {
        if (reserved || atEnd())
            return 0;
        const std::size_t n = std::min(count, m_size - static_cast<std::size_t>(m_pos));
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t write(const void*, std::size_t) override { return 0; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::int64_t m_pos = 0;
};

} // namespace zorvik::fuzz
