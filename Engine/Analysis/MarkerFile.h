// The marker side file: one self-describing block holding a marker list,
// kept next to a sample so that its analysis need not run again, and also
// found inside other files at an offset the caller knows.
//
// Block, 32-bit words written little-endian: magic 166321, version 272, the
// marker count, the list's length word, then per marker its position and its
// attribute. 16 + 8 x count bytes, nothing after the last marker. A block whose
// words are all byte-reversed (a big-endian writer) reads the same.
//
// The block is outside input: the count is checked against the bytes the file
// still holds before anything is allocated for it.
//
//   MarkerFile::write(periods, file);              // at the file's position
//   int r = MarkerFile::read(periods, file, 0);    // 0 read, 2 damaged, 3 version
#pragma once

#include "Engine/Analysis/MarkerList.h"
#include "Engine/Base/File.h"

#include <cstdint>

namespace zorvik {

class MarkerFile {
public:
    static constexpr std::uint32_t kMagic = 166321; // 0x000289B1
    static constexpr std::uint32_t kVersion = 272; // 0x00000110

    enum Result : int { kOk = 0, kWriteFailed = 1, kDamaged = 2, kWrongVersion = 3 };

    /// Writes the list's block at the file's current position: 0, or 1 when
    /// the file took fewer bytes than the block holds (or the block could not
    /// be composed).
    static int write(const MarkerList& list, File& file);
    /// Reads the block at offset into the list (which is freed first): 0 read;
    /// 2 short read, no magic in either byte order, or a count that is negative
    /// or larger than the bytes left in the file; 3 a version other than 272.
    /// On any failure the list is left unallocated.
    static int read(MarkerList& list, File& file, std::int64_t offset);
};

} // namespace zorvik
