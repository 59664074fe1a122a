// The program writer (an instrument's VmSS_Program element with its groups and
// zones, in the grammar's order, every value the element readers take) and
// saving instruments and multis to patch files.
//
// A save writes the whole image to a temporary file in the target's folder,
// syncs it, renames it over the target and syncs the folder; any failure
// leaves the old file as it was, removes the temporary file and keeps the
// instrument's (or multi's) modified flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvik {

class CompressedStream;
class Instrument;
class SamplerEngine;

/// The version written on programs, groups and zones.
constexpr std::uint16_t kProgramElementVersion = 0x70;

/// The ProgramWriter of the sound model.
bool writeProgramElement(
    const Instrument& instrument, CompressedStream& stream, std::int32_t slot, std::int32_t indent);

enum class PatchSaveResult : int {
    Saved = 0,
    /// The slot is empty or the patch image could not be made.
    NothingToWrite = 1,
    /// The temporary file could not be created, written, synced or renamed.
    WriteFailed = 2,
};

/// Writes data to a temporary file beside nativePath, syncs it and renames it
/// over nativePath; false (error: the failing step and the reason) leaves the
/// old file as it was and no temporary file behind.
bool replaceFileContents(
    const std::string& nativePath, const void* data, std::size_t size, std::string* error);

/// Saves slot 0..15 (an instrument) or -1 (the multi) to the file at
/// nativePath. error receives the failing step and the system's reason.
PatchSaveResult savePatchFile(
    SamplerEngine& engine, std::int32_t slot, const std::string& nativePath, std::string* error = nullptr);

} // namespace zorvik
