// A read-only view of an open file that reads ahead in blocks, for walks
// that seek and read a few bytes at a time (chunk directories): seeks and
// small reads inside the block cost no system call. Reads larger than the
// block go straight to the file.
#pragma once

#include "Engine/Base/File.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zorvik {

class ReadAheadFile final : public File {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    explicit ReadAheadFile(File& file)
        : m_file(file)
        , m_size(file.size())
        , m_position(file.tell())
    {
    }

    int open(const LocationPath&, bool, bool, bool, int = 0) override { return kFileRefused; }
    bool isOpen() const override { return m_file.isOpen(); }
    std::int64_t tell() override { return m_position; }
    int seek(std::int64_t distance, bool fromCurrent) override
    {
        const std::int64_t to = fromCurrent ? m_position + distance : distance;
        if (to < 0)
            return kFileSeekFailed;
        m_position = to;
        return kFileOk;
    }
    std::int64_t size() override { return m_size; }
    void close() override { }
    bool atEnd() override { return m_position >= m_size; }
    std::size_t read(void* buffer, std::size_t count, int reserved = 0) override
    {
        if (reserved != 0 || count == 0)
            return 0;
        if (count > kBlockBytes / 2) {
            if (m_file.seek(m_position, false) != kFileOk)
                return 0;
            const std::size_t got = m_file.read(buffer, count);
            m_position += static_cast<std::int64_t>(got);
            return got;
        }
        if (m_position < m_blockStart || m_position + static_cast<std::int64_t>(count) > blockEnd()) {
            m_block.resize(kBlockBytes);
            m_blockStart = m_position;
            const std::size_t got
                = m_file.seek(m_position, false) == kFileOk ? m_file.read(m_block.data(), kBlockBytes) : 0;
            m_block.resize(got);
        }
        const std::size_t n = static_cast<std::size_t>(
            std::clamp<std::int64_t>(blockEnd() - m_position, 0, static_cast<std::int64_t>(count)));
        if (n > 0)
            std::memcpy(buffer, m_block.data() + (m_position - m_blockStart), n);
        m_position += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t write(const void*, std::size_t) override { return 0; }

private:
    std::int64_t blockEnd() const { return m_blockStart + static_cast<std::int64_t>(m_block.size()); }

    File& m_file;
    std::int64_t m_size;
    std::int64_t m_position;
    std::vector<unsigned char> m_block;
    std::int64_t m_blockStart = 0;
};

} // namespace zorvik
