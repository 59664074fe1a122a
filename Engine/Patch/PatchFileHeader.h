// The 36-byte header in front of every instrument, multi and module-preset
// file. Written little-endian; read in either byte order. The zlib-compressed
// patch text starts directly behind it (Engine/Base/CompressedStream.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik {

/// The kind a reader expects; chosen by the caller, never taken from a header.
enum class PatchKind { Instrument, Multi, ModulePreset };

struct PatchKindLimits {
    std::uint32_t primaryMagic;
    std::uint32_t secondMagic;
    std::uint16_t highestVersion;
};

/// Magics and the highest accepted format version of a kind.
PatchKindLimits patchKindLimits(PatchKind kind);

struct PatchFileHeader {
    static constexpr std::size_t kSize = 36;
    static constexpr std::uint16_t kInstrumentVersion = 0x70;
    static constexpr std::uint16_t kModulePresetVersion = 0x50;

    std::uint32_t magic = 0;
    std::uint32_t headerSize = kSize;
    std::uint16_t formatVersion = 0;
    std::uint16_t subKind = 1;
    std::uint32_t reserved12 = 0;
    std::uint32_t reserved16 = 0;
    std::uint16_t fixedValue = 17;
    std::uint16_t reserved22 = 0;
    std::uint32_t timeWritten = 0;
    std::uint32_t sizeShown = 0;
    std::uint32_t fingerPrint = 0;

    enum class Check { Accepted, NotAPatch, TooNew };
    struct CheckResult {
        Check outcome = Check::NotAPatch;
        bool swapped = false;
    };

    /// Reverses every field in place, each by its own width.
    void swapByteOrder();
    /// The reader's test. Swaps the header when neither magic matches as read;
    /// all fields are then taken from the swapped copy.
    CheckResult check(PatchKind kind);

    /// Fields from 36 bytes as stored (little-endian order of fields).
    static PatchFileHeader fromBytes(const unsigned char (&bytes)[kSize]);
    /// The 36 bytes to store, little-endian.
    void toBytes(unsigned char (&bytes)[kSize]) const;

    /// A header ready to write: primary magic, version, subKind, the fixed
    /// words, the time and the finger print.
    static PatchFileHeader forWriting(PatchKind kind, std::uint16_t version, std::uint16_t subKind,
        std::uint32_t timeWritten, std::uint32_t fingerPrint);
};

/// Reads and checks a header from a byte range (the loader's first step and the
/// browser's details panel). Fewer than 36 bytes: not a patch.
PatchFileHeader::CheckResult checkPatchHeader(
    const void* data, std::size_t size, PatchKind kind, PatchFileHeader* out = nullptr);

} // namespace zorvik
