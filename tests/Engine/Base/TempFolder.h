// A temporary folder for file tests, removed with everything in it.
#pragma once

#include "Engine/Base/LocationPath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvik::test {

// Gives tests short relative names for files in one folder: native() turns them into plain path
// strings, path() into a LocationPath, and write() and read() move whole files.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zorvik-base-XXXXXX";
        const char* made = mkdtemp(tmpl);
        m_dir = made ? made : "/tmp";
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& native() const { return m_dir; }
    std::string native(const std::string& rel) const { return m_dir + "/" + rel; }

    /// The location of a file or folder below the temporary folder.
    LocationPath path(const std::string& rel = "", bool folder = false) const
    {
        // A trailing slash marks a folder. An empty rel names the temporary folder itself and gets
        // the slash whatever the folder argument says.
        std::string text = rel.empty() ? m_dir + "/" : m_dir + "/" + rel + (folder ? "/" : "");
        LocationPath p;
        p.fromText(text.c_str(), text.size(), LocationPath::kSlash);
        return p;
    }

    void write(const std::string& rel, const std::vector<unsigned char>& bytes) const
    {
        // An existing file is replaced. Folders named in rel must exist already, since opening a
        // stream creates no directories.
        std::ofstream out(native(rel), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& rel, const std::string& text) const
    {
        write(rel, std::vector<unsigned char>(text.begin(), text.end()));
    }
    std::vector<unsigned char> read(const std::string& rel) const
    {
        // A file that cannot be opened reads as an empty vector, just like an empty file.
        std::ifstream in(native(rel), std::ios::binary);
        return std::vector<unsigned char>(
            (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string m_dir;
};

/// Little helpers to compose binary fixtures.
struct Bytes {
    std::vector<unsigned char> b;
    // Reads exactly four characters, so the text must hold at least that many. Like the other
    // helpers it returns *this, so that calls can be chained in file order.
    Bytes& tag(const char* four)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(four[i]));
        return *this;
    }
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    Bytes& le32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Highest byte first: 0x01020304 is stored as 01 02 03 04.
    Bytes& be32(std::uint32_t v)
    {
        for (int i = 3; i >= 0; --i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Bytes& le16(std::uint16_t v)
    {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
        return *this;
    }
    Bytes& fill(std::size_t n, unsigned char v = 0)
    {
        b.insert(b.end(), n, v);
        return *this;
    }
    // Adds the characters only; a terminating zero has to be added with fill(1).
    Bytes& text(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

} // namespace zorvik::test
