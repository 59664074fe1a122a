#pragma once
// File specifications, a media over an open file, file versions and the
// base library's predefined file types and chunk codes. The loop library
// itself reads only memory media; these serve callers that read from disk.
// Paths are POSIX paths ("/" separates the folders).

#include <cstdint>
#include <memory>
#include <string>

#include "loopslice/kestrum/Codes.h"
#include "loopslice/kestrum/Media.h"

namespace NSKestrum {

/// Where a media comes from.
class CABCMediaSpec {
public:
    virtual ~CABCMediaSpec() = default;
    /// A new media the caller owns.
    virtual std::unique_ptr<CMedia> open() const = 0;
    virtual std::unique_ptr<CABCMediaSpec> clone() const = 0;
};

class CFileSpec : public CABCMediaSpec {
public:
    /// Splits at the last "/" (none: XBase); the name is split with splitName.
    explicit CFileSpec(const std::string& path);
    CFileSpec(const std::string& directory, const std::string& name, const std::string& extension);
    std::string fullPath() const { return directory_ + name_ + extension_; }
    const std::string& directory() const { return directory_; }
    const std::string& name() const { return name_; }
    const std::string& extension() const { return extension_; }
    std::unique_ptr<CMedia> open() const override;
    std::unique_ptr<CABCMediaSpec> clone() const override;

private:
    std::string directory_, name_, extension_;
};

/// A read-only media over a file on disk.
class COpenFile : public CMedia {
public:
    explicit COpenFile(const CFileSpec& spec);
    ~COpenFile() override;
    COpenFile(const COpenFile&) = delete;
    COpenFile& operator=(const COpenFile&) = delete;
    int64_t size() const override;
    int64_t position() const override { return position_; }
    void seek(int64_t p) override;
    void readAt(int64_t p, int64_t n, void* buffer) override;
    void writeAt(int64_t p, int64_t n, const void* buffer) override;

private:
    int fd_ = -1;
    int64_t position_ = 0;
};

/// Throws the exception of the family that matches a system error number.
[[noreturn]] void throwFileError(int error);

/// The path with every existing component resolved; unchanged when it cannot be.
std::string longPathName(const std::string& path);

struct CKestrumFileVersion {
    virtual ~CKestrumFileVersion() = default;
    uint16_t major = 0, minor = 0, third = 0, build = 0;
    int32_t stage = 4; ///< 1 development, 2 alpha, 3 beta, 4 release
    int32_t fourth = 0;
};

/// Stage and build from a product version text ("2.0.1 beta 17"), with the
/// four numbers of the file version.
CKestrumFileVersion parseVersionString(const std::string& productVersion, const int numbers[4]);

/// The predefined file types of the base library.
const CFileType& textFileType();
const CFileType& bmpFileType();
const CFileType& jpegFileType();
const CFileType& waveFileType();
const CFileType& aiffFileType();
const CFileType& midiFileType();
const CFileType& binaryFileType();
const CFileType& temporaryFileType();
const CFileType& soundFontFileType();

namespace ChunkCodes {
inline const CFourCharCode FORM("FORM"), RIFF("RIFF"), WAVE("WAVE"), fmt("fmt "), data("data"), smpl("smpl");
}

} // namespace NSKestrum
