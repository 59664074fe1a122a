// Files of the engine: the abstract byte stream File, disk files, the file
// utilities and the enumeration of one folder.
//
// Every reader and writer of the engine sits on File: patch files, sample
// files, container files, side files, the compressed patch-body stream and the
// sample streams over AKAI media and inside Giga files. Positions and sizes are
// 64-bit. Results are small integers, never exceptions:
//   0 ok, 1 not a plain file-system path, 2 item not found / not readable,
//   3 bad argument or nothing found, 4 seek or directory failure, 7 already
//   open, 9 refused (flags not supported), 11 the system refused (see lastError).
//
// DiskFile opens the file a plain LocationPath names through one conversion to
// a POSIX path (LocationPath::toNativePath). Reads and writes go straight to
// the system (pread/pwrite at the file's own position), without buffering of
// their own.
//
// The chunk search (findForm, findChunk) reads RIFF/IFF style files from
// outside: every size is checked, a walk always moves forward, and nothing is
// allocated from a size read.
//
// Threads: a File is used by one thread at a time.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"

#include <cstddef>
#include <cstdint>

namespace zorvik {

enum FileResult : int {
    kFileOk = 0,
    kFileNotPlainPath = 1,
    kFileNotFound = 2,
    kFileBadArgument = 3,
    kFileSeekFailed = 4,
    kFileAlreadyOpen = 7,
    kFileRefused = 9,
    kFileSystemError = 11,
};

/// Where a chunk's data lies. Ids and form types hold the four characters read
/// as a big-endian number ("RIFF" is 0x52494646).
struct ChunkInfo {
    std::uint32_t id = 0;
    std::uint32_t formType = 0;
    std::int32_t size = 0; // bytes, as read (the form type excluded for nested forms)
    std::int64_t position = 0; // where the chunk's data begins
};

constexpr std::uint32_t fourCC(const char (&s)[5])
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24)
        | (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16)
        | (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8)
        | static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

class File {
public:
    virtual ~File() = default;

    virtual int open(const LocationPath& path, bool write, bool create, bool unbuffered, int reserved = 0)
        = 0;
    virtual bool isOpen() const = 0;
    virtual std::int64_t tell() = 0;
    /// From the start (fromCurrent false) or the current position; 0, or 4.
    virtual int seek(std::int64_t distance, bool fromCurrent) = 0;
    /// Size in bytes, 0 when unknown.
    virtual std::int64_t size() = 0;
    virtual void close() = 0;
    /// True at or beyond the size, or when either cannot be read.
    virtual bool atEnd() = 0;
    /// Bytes read; a non-zero reserved argument reads nothing.
    virtual std::size_t read(void* buffer, std::size_t count, int reserved = 0) = 0;
    /// Bytes written; 0 for count 0.
    virtual std::size_t write(const void* buffer, std::size_t count) = 0;

    /// Finds the top-level chunk whose id and form type match chunk.id and
    /// chunk.formType, walking from the current position. Sizes are
    /// little-endian unless bigEndian; alignment pads odd sizes (2 for IFF).
    bool findForm(ChunkInfo& chunk, bool bigEndian, int alignment);
    /// Finds the chunk chunk.id (and chunk.formType with hasFormType) inside
    /// the data of parent.
    bool findChunk(
        ChunkInfo& chunk, const ChunkInfo& parent, bool bigEndian, bool hasFormType, int alignment);
};

/// The switch disableOSDiskCache (false at start): streaming files opened
/// unbuffered are then read without the system's read-ahead and caching hints.
void setDisableOSDiskCache(bool on);
bool disableOSDiskCache();

class DiskFile : public File {
public:
    DiskFile() = default;
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;
    ~DiskFile() override;

    /// 0 opened, 1 not a plain path (kind other than 1, or a name that cannot
    /// stand in a path), 7 already open, 11 the system refused (lastError()).
    /// Without create the file must exist; create replaces an existing file.
    int open(const LocationPath& path, bool write, bool create, bool unbuffered, int reserved = 0) override;
    bool isOpen() const override { return m_fd >= 0; }
    /// The open file's descriptor (-1 closed): what the streaming extension reads from.
    int descriptor() const { return m_fd; }
    std::int64_t tell() override;
    int seek(std::int64_t distance, bool fromCurrent) override;
    std::int64_t size() override;
    void close() override;
    bool atEnd() override;
    std::size_t read(void* buffer, std::size_t count, int reserved = 0) override;
    std::size_t write(const void* buffer, std::size_t count) override;

    /// Writes the whole text and its terminating NUL; returns the bytes written.
    virtual std::size_t writeString(const char* text);
    /// Counts the line feeds from position from to the end (at most 0x7FFFFFF
    /// bytes), then restores the position; 0 when closed.
    virtual std::int64_t countLines(std::int64_t from);

    int lastError() const { return m_lastError; }
    std::uint32_t sectorSize() const { return m_sectorSize; }
    std::uint32_t clusterSize() const { return m_clusterSize; }
    int indentWidth() const { return m_indentWidth; }
    void setIndentWidth(int width) { m_indentWidth = width < 0 ? 0 : width; }
    const LocationPath& path() const { return m_path; }
    bool isUnbuffered() const { return m_unbuffered; }

protected:
    /// Plain reads and writes at the file position (the compressed stream's raw I/O).
    std::size_t readPlain(void* buffer, std::size_t count);
    std::size_t writePlain(const void* buffer, std::size_t count);

    int m_lastError = 0;
    std::uint32_t m_sectorSize = 512;
    std::uint32_t m_clusterSize = 512;
    int m_fd = -1;
    int m_indentWidth = 2;
    LocationPath m_path;
    bool m_unbuffered = false;
};

// ---------------------------------------------------------------------------
// File utilities (plain paths only).

bool fileExists(const LocationPath& path);
/// 0, or 11 when the delete fails.
int deleteFile(const LocationPath& path);
/// Renames or moves source to target (across file systems by copying); 0 or 11.
int moveFile(const LocationPath& target, const LocationPath& source);
/// Creates every folder of an absolute plain path (a trailing file item is
/// taken as a folder); 4 when the last folder cannot be created or exists already.
int createDirectoryPath(const LocationPath& path);
/// Drive types: 1 fixed, 2 removable, 3 CD-ROM, 4 network, 0 other or unknown.
/// Drive letters do not exist on this system: always 0.
int driveType(char letter);
String fileExtension(const LocationPath& path);
void initFileSystemInfo();

// ---------------------------------------------------------------------------

/// The entries of one folder, in the order the file system returns them
/// ("." and ".." skipped). Patterns are matched case-insensitively.
class DirectoryScan {
public:
    DirectoryScan() = default;
    DirectoryScan(const DirectoryScan&) = delete;
    DirectoryScan& operator=(const DirectoryScan&) = delete;
    ~DirectoryScan();

    /// 0 started, 1 a scan is running, 3 not an absolute folder path or nothing matches.
    int begin(const LocationPath& folder, const char* pattern);
    /// 0 an entry is current, 2 no more entries, 3 not started.
    int next();
    String entryName() const;
    LocationPath entryPath() const;
    bool isDirectory() const { return m_isDirectory; }
    /// The low 32 bits of the entry's size.
    std::uint32_t entrySize() const { return static_cast<std::uint32_t>(m_size); }
    /// Ends the enumeration and clears the folder path.
    void close();
    /// Ends the enumeration only.
    void endFind();

private:
    bool advance();

    LocationPath m_folder;
    std::string m_native;
    std::string m_pattern;
    std::string m_name;
    bool m_isDirectory = false;
    std::uint64_t m_size = 0;
    void* m_dir = nullptr; // DIR*
    bool m_firstPending = false;
};

} // namespace zorvik
