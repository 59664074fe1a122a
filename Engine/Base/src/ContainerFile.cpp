/*
 * Finds items in a container file, a tree of directories whose entries give a name, a type and an
 * absolute offset. findItem() starts at offset 0 and search() walks down the path one directory at
 * a time, each loaded by readDirectory(). openSample() and openPatch() then read and check the
 * header at the offset found, while listItems() and countItems() load the directory there and
 * filter it by type. The functions share the file's position and move it freely, so callers must
 * seek before reading on.
 */
#include "Engine/Base/ContainerFile.h"

#include "gp/ByteOrder.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {

namespace {

struct Entry {
    std::string name;
    std::uint32_t offset;
    std::uint16_t type;
};

// Reads the directory at the current position: header and every entry.
// The entry count must fit in what the file holds after the header.
bool readDirectory(File& file, std::vector<Entry>& entries)
{
    entries.clear();
    unsigned char head[ContainerFile::kDirectoryHeaderSize];
    if (file.read(head, sizeof head) != sizeof head)
        return false;
    if (bytes::loadLE32(head) != ContainerFile::kDirectoryMagic || bytes::loadLE16(head + 4) > 256)
        return false;
    const std::uint32_t count = bytes::loadLE32(head + 14);
    // A directory without entries counts as unreadable, so a path leading through it is not found.
    if (count == 0)
        return false;
    const std::int64_t size = file.size();
    // Streams that are not disk files report size 0; for them this check is skipped and the
    // short-read test below has to catch a wrong count.
    if (size > 0) {
        const std::int64_t room = size - file.tell();
        if (room < 0 || static_cast<std::int64_t>(count) * ContainerFile::kEntrySize > room)
            return false;
    }
    // Read in pieces, so that a count that lies about a file of unknown size
    // ends at the first short read instead of sizing an allocation.
    constexpr std::uint32_t kPiece = 256;
    std::vector<unsigned char> buf(static_cast<std::size_t>(kPiece) * ContainerFile::kEntrySize);
    for (std::uint32_t done = 0; done < count;) {
        // A count of 600 is read as 256, 256 and 88 entries.
        const std::uint32_t n = std::min(kPiece, count - done);
        const std::size_t bytes = static_cast<std::size_t>(n) * ContainerFile::kEntrySize;
        if (file.read(buf.data(), bytes) != bytes)
            return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned char* e = buf.data() + static_cast<std::size_t>(i) * ContainerFile::kEntrySize;
            // A name without its terminator is cut at the end of its field.
            const void* nul = std::memchr(e, '\0', ContainerFile::kNameSize);
            const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - e)
                                        : static_cast<std::size_t>(ContainerFile::kNameSize);
            entries.push_back(Entry{std::string(reinterpret_cast<const char*>(e), len),
                bytes::loadLE32(e + 129), bytes::loadLE16(e + 133)});
        }
        done += n;
    }
    return true;
}

// Ignores case for A to Z only, whatever the locale; bytes from 128 up must match exactly.
bool sameName(const std::string& a, const String& b)
{
    const std::size_t n = b.length();
    if (a.size() != n)
        return false;
    const char* t = b.c_str();
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = t[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

using Visited = std::set<std::pair<std::int64_t, int>>;

// Searches items [first, count) of the path in the directory at the current position.
bool search(File& file, const LocationPath& path, int first, std::int64_t& offset, Visited& visited)
{
    // With no items left the current position is the answer, so an empty path yields offset 0, the
    // root directory.
    const int left = path.count() - first;
    if (left <= 0) {
        offset = file.tell();
        return true;
    }
    // A directory is searched once per path depth. A second visit could only fail again, since a
    // success ends the whole search, and without this test many same-named folders pointing at one
    // directory would multiply the work at each level.
    if (!visited.insert({file.tell(), first}).second)
        return false;
    std::vector<Entry> entries;
    if (!readDirectory(file, entries))
        return false;
    const String& wanted = path.item(first).name;
    // The last item matches by name whatever its type, and the first match wins; openItem() checks
    // the kind by its magic number.
    if (left == 1) {
        for (const Entry& e : entries) {
            if (sameName(e.name, wanted)) {
                offset = e.offset;
                return true;
            }
        }
        return false;
    }
    // Several folders may share a name, so a branch that leads nowhere is given up and the next
    // match is tried.
    for (const Entry& e : entries) {
        if (e.type != ContainerFile::kFolder || !sameName(e.name, wanted))
            continue;
        if (file.seek(e.offset, false) != 0)
            continue;
        if (search(file, path, first + 1, offset, visited))
            return true;
    }
    return false;
}

template <std::size_t N>
bool openItem(File& file, const LocationPath& insidePath, std::uint8_t (&bytes)[N], std::uint32_t magic,
    std::int64_t& dataOffset)
{
    // An empty path would yield the root directory, which is no sample or patch.
    if (insidePath.isEmpty())
        return false;
    std::int64_t offset = 0;
    if (!ContainerFile::findItem(file, insidePath, offset))
        return false;
    // The header is filled before it is checked, so after a false result it may hold the bytes of
    // some other item; dataOffset is set only on success.
    if (file.seek(offset, false) != 0 || file.read(bytes, N) != N)
        return false;
    // Before the :: the name bytes still means the namespace, as that lookup passes over the
    // parameter of the same name.
    if (bytes::loadLE32(bytes) != magic || bytes::loadLE16(bytes + 4) > 256)
        return false;
    dataOffset = offset + static_cast<std::int64_t>(N);
    return true;
}

bool folderEntries(File& file, const LocationPath& folderPath, std::vector<Entry>& entries)
{
    std::int64_t offset = 0;
    if (!ContainerFile::findItem(file, folderPath, offset))
        return false;
    if (file.seek(offset, false) != 0)
        return false;
    return readDirectory(file, entries);
}

} // namespace

bool ContainerFile::findItem(File& file, const LocationPath& insidePath, std::int64_t& offset)
{
    if (file.seek(0, false) != 0)
        return false;
    Visited visited;
    return search(file, insidePath, 0, offset, visited);
}

bool ContainerFile::openSample(
    File& file, const LocationPath& insidePath, SampleHeader& header, std::int64_t& dataOffset)
{
    return openItem(file, insidePath, header.bytes, kSampleMagic, dataOffset);
}

bool ContainerFile::openPatch(
    File& file, const LocationPath& insidePath, PatchHeader& header, std::int64_t& dataOffset)
{
    return openItem(file, insidePath, header.bytes, kPatchMagic, dataOffset);
}

void ContainerFile::listItems(File& file, const LocationPath& folderPath, int type, ChainedList<String>& list)
{
    if (type == 0)
        return;
    std::vector<Entry> entries;
    if (!folderEntries(file, folderPath, entries))
        return;
    for (const Entry& e : entries)
        if (e.type == type)
            list.append(new String(e.name.c_str()));
}

// Applies the same test as listItems(), so both agree on the number. An unreadable folder also
// gives 0.
int ContainerFile::countItems(File& file, const LocationPath& folderPath, int type)
{
    if (type == 0)
        return 0;
    std::vector<Entry> entries;
    if (!folderEntries(file, folderPath, entries))
        return 0;
    int n = 0;
    for (const Entry& e : entries)
        n += e.type == type;
    return n;
}

} // namespace zorvik
