// In-memory files for the readers' tests and fuzz targets: a read-only File
// over an owned copy of the bytes, and a map of such files by path text.
#pragma once

#include "Engine/Base/File.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace zorvik::test {

// Serves reads from its own copy of the bytes and keeps one position that seek and read move. The
// object is open from construction: open refuses, write accepts nothing, and close leaves both
// bytes and position as they were.
class BytesFile : public File {
public:
    explicit BytesFile(std::string bytes)
        : m_bytes(std::move(bytes))
    {
    }
    // The size is tested first so that a null pointer with size 0 never reaches the string
    // constructor.
    BytesFile(const std::uint8_t* data, std::size_t size)
        : m_bytes(size ? std::string(reinterpret_cast<const char*>(data), size) : std::string())
    {
    }
    int open(const LocationPath&, bool, bool, bool, int) override { return kFileRefused; }
    bool isOpen() const override { return true; }
    std::int64_t tell() override { return m_pos; }
    int seek(std::int64_t distance, bool fromCurrent) override
    {
        const std::int64_t target = fromCurrent ? m_pos + distance : distance;
        // Only a negative target fails, and it leaves the position alone. Seeking past the end
        // succeeds: with 10 bytes, position 25 is kept and atEnd() is true.
        if (target < 0)
            return kFileSeekFailed;
        m_pos = target;
        return kFileOk;
    }
    std::int64_t size() override { return static_cast<std::int64_t>(m_bytes.size()); }
    void close() override { }
    bool atEnd() override { return m_pos >= size(); }
    std::size_t read(void* buffer, std::size_t count, int reserved) override
    {
        // atEnd() must be tested before the subtraction below, which is unsigned and would wrap
        // for a position past the end.
        if (reserved || atEnd())
            return 0;
        const std::size_t n = std::min(count, m_bytes.size() - static_cast<std::size_t>(m_pos));
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t write(const void*, std::size_t) override { return 0; }

private:
    std::string m_bytes;
    std::int64_t m_pos = 0;
};

/// Files by their path text (slash style), counting every open.
struct FileTable {
    std::map<std::string, std::string> files;
    int opens = 0;
    std::unique_ptr<File> open(const LocationPath& p)
    {
        // Counted before the lookup, so an open that finds nothing counts too.
        ++opens;
        auto it = files.find(p.toText(LocationPath::kSlash).c_str());
        if (it == files.end())
            return nullptr;
        return std::make_unique<BytesFile>(it->second);
    }
};

inline LocationPath pathOf(const char* text)
{
    LocationPath p;
    p.fromText(String(text), LocationPath::kSlash);
    return p;
}

// Goes through LocationPath so that the key has the same form as the text FileTable::open looks
// up.
inline std::string keyOf(const char* text)
{
    return pathOf(text).toText(LocationPath::kSlash).c_str();
}

} // namespace zorvik::test
