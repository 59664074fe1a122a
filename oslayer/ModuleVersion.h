#pragma once
// Version records of our own modules (the program, the QLX library, the
// streaming extension stand-in).
//
// A module carries its version as one text in the ELF section ".zorvik.version",
// written at build time by the CMake function zorvik_version_stamp:
//
//     ZVERSION FileVersion=1.2.0.5;ProductName=QLX Shared Library
//
// The record is read from the file without loading it, so a library of the
// wrong version never runs any of its code. `readelf -p .zorvik.version FILE`
// shows the same text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace oslayer {

struct ModuleVersion {
    /// The four 16-bit parts of the file version: major, minor, third, fourth.
    std::array<uint16_t, 4> parts{};
    std::string productName;
};

/// Reads the version record of the ELF file at `path`. Empty when the file
/// cannot be read, is not a 64- or 32-bit little-endian ELF file, has no
/// ".zorvik.version" section, or the record is malformed. Every offset and
/// size taken from the file is checked against the file's length.
std::optional<ModuleVersion> readModuleVersion(const std::string& path);

/// Parses the record text itself (the section's bytes up to the first NUL).
std::optional<ModuleVersion> parseModuleVersionRecord(const char* text, std::size_t length);

/// The folder that holds the running program's executable (from
/// /proc/self/exe), without a trailing slash; empty when it cannot be read.
/// Modules we load at run time are taken from this folder only.
std::string programFolder();

} // namespace oslayer
