// The directory of container files (".mvs"): a library of samples and patches
// packed into one file with a tree of folders inside it.
//
// All numbers are little-endian. A directory (the root one at offset 0) is a
// 22-byte header {magic 0x5E70AC54, version <= 256, 8 bytes, entry count,
// 4 bytes} followed by 135-byte entries {name: 129 bytes NUL-terminated,
// offset: 4 bytes, type: 2 bytes (1 folder, 2 sample, 3 patch)}. A folder
// entry's offset leads to its own directory header; a sample item starts with
// a 31-byte header (magic 0x16CCF80A), a patch item with a 27-byte header
// (magic 0x4916E63C), both with a version <= 256 at offset 4.
//
// Container files come from outside: an entry count is bounded by what the
// file can hold, names end within their 129 bytes, and a search never visits
// the same directory twice for the same remaining path (folders that point
// back at their parents cannot make it loop or explode).
//
// Every failure is false or 0; nothing is reported to the user here.
#pragma once

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"

#include <cstdint>

namespace zorvik {

class ContainerFile {
public:
    static constexpr std::uint32_t kDirectoryMagic = 0x5E70AC54;
    static constexpr std::uint32_t kSampleMagic = 0x16CCF80A;
    static constexpr std::uint32_t kPatchMagic = 0x4916E63C;
    static constexpr int kDirectoryHeaderSize = 22;
    static constexpr int kEntrySize = 135;
    static constexpr int kNameSize = 129;
    static constexpr int kSampleHeaderSize = 31;
    static constexpr int kPatchHeaderSize = 27;

    enum ItemType : int { kFolder = 1, kSample = 2, kPatch = 3 };

    struct SampleHeader {
        std::uint8_t bytes[kSampleHeaderSize];
        /// The byte count of the sample's audio data (offset 19), as the
        /// sample reader reads it.
        std::uint32_t audioSize() const
        {
            return static_cast<std::uint32_t>(bytes[19]) | static_cast<std::uint32_t>(bytes[20]) << 8
                | static_cast<std::uint32_t>(bytes[21]) << 16 | static_cast<std::uint32_t>(bytes[22]) << 24;
        }
    };
    struct PatchHeader {
        std::uint8_t bytes[kPatchHeaderSize];
    };

    /// Finds an item by its path inside the container (names compared
    /// ignoring case); offset is that of the item's header (for a folder, of
    /// its directory header). An empty path gives offset 0 (the root).
    static bool findItem(File& file, const LocationPath& insidePath, std::int64_t& offset);
    /// Finds a sample item and checks its header; dataOffset = offset + 31.
    static bool openSample(
        File& file, const LocationPath& insidePath, SampleHeader& header, std::int64_t& dataOffset);
    /// Finds a patch item and checks its header; dataOffset = offset + 27.
    static bool openPatch(
        File& file, const LocationPath& insidePath, PatchHeader& header, std::int64_t& dataOffset);
    /// Appends the names of the folder's entries of the given type, in
    /// directory order (an empty folder path is the root).
    static void listItems(File& file, const LocationPath& folderPath, int type, ChainedList<String>& list);
    /// The number of the folder's entries of the given type; 0 for type 0 or any failure.
    static int countItems(File& file, const LocationPath& folderPath, int type);
};

} // namespace zorvik
