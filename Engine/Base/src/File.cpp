/*
 * Searches chunked files, wraps POSIX files and directory listings, and offers helpers to copy,
 * move and delete by path. The chunk search is built only on read, seek, tell and atEnd, and
 * DiskFile supplies these over one file descriptor. A DiskFile must be opened before use; while
 * closed, its calls report zero, failure or end of file. DirectoryScan is driven by begin, then
 * repeated next calls, then close, and its entry data is valid only after next returned 0. The
 * path helpers turn a path into its native form first and fail if that cannot be done.
 */
#include "Engine/Base/File.h"

#include "gp/ByteOrder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zorvik {

namespace {

// A lone flag that guards no other data, so relaxed ordering is enough. DiskFile::open reads it
// once, so a change affects only files opened later.
std::atomic<bool> g_disableOSDiskCache{false};

// Rounds up to the next multiple: size 5 with alignment 2 gives (5 + 1) / 2 * 2 = 6, and 6 stays
// 6. An alignment of zero or less means no padding.
std::int64_t padded(std::int64_t size, int alignment)
{
    if (alignment <= 0)
        return size;
    return (size + alignment - 1) / alignment * alignment;
}

} // namespace

void setDisableOSDiskCache(bool on)
{
    g_disableOSDiskCache.store(on, std::memory_order_relaxed);
}

bool disableOSDiskCache()
{
    return g_disableOSDiskCache.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Chunk search

bool File::findForm(ChunkInfo& chunk, bool bigEndian, int alignment)
{
    for (;;) {
        if (atEnd())
            return false;
        unsigned char head[12];
        if (read(head, sizeof head) != sizeof head)
            return false;
        // Identifiers are compared as big-endian numbers in either kind of file; bigEndian affects
        // only the size field.
        const std::uint32_t id = bytes::loadBE32(head);
        const std::int32_t size
            = static_cast<std::int32_t>(bigEndian ? bytes::loadBE32(head + 4) : bytes::loadLE32(head + 4));
        const std::uint32_t type = bytes::loadBE32(head + 8);
        // The size counts the form type already read, so it is at least 4;
        // anything smaller would step backwards.
        if (size < 4)
            return false;
        chunk.size = size;
        // Just after the 12 header bytes, so the caller can go on reading the form's content at
        // once.
        chunk.position = tell();
        if (id == chunk.id && type == chunk.formType)
            return true;
        // Four bytes of the counted size, the form type, have been read already. Size 10 with
        // alignment 4 is padded to 12, and 8 bytes remain to be skipped.
        if (seek(padded(size, alignment) - 4, true) != 0)
            return false;
        // A seek beyond the end of a file succeeds, so a size that is too large shows up only
        // here.
        if (atEnd())
            return false;
    }
}

bool File::findChunk(
    ChunkInfo& chunk, const ChunkInfo& parent, bool bigEndian, bool hasFormType, int alignment)
{
    // A parent that was never located, or has a negative size, is refused before the file position
    // is touched.
    if (parent.position < 0 || parent.size < 0)
        return false;
    // Each call starts again at the parent's first byte, so repeated calls with the same arguments
    // find the same, first match, and sub-chunks can be asked for in any order.
    if (seek(parent.position, false) != 0 || atEnd())
        return false;
    const std::int64_t end = parent.position + parent.size;
    for (;;) {
        const std::int64_t at = tell();
        if (at < 0 || at >= end)
            return false;
        unsigned char head[12];
        // Plain chunks have an 8-byte header; reading 12 would swallow the first four bytes of
        // their content.
        const std::size_t want = hasFormType ? 12 : 8;
        if (read(head, want) != want)
            return false;
        const std::uint32_t id = bytes::loadBE32(head);
        std::int64_t size
            = static_cast<std::int32_t>(bigEndian ? bytes::loadBE32(head + 4) : bytes::loadLE32(head + 4));
        const std::uint32_t type = hasFormType ? bytes::loadBE32(head + 8) : 0;
        // The stored size counts the form type, which has been read, so from here on size covers
        // only what follows it.
        if (hasFormType)
            size -= 4;
        // Catches sizes with the top bit set and, with a form type, sizes below 4.
        if (size < 0)
            return false;
        chunk.size = static_cast<std::int32_t>(size);
        chunk.position = tell();
        if (id == chunk.id && (!hasFormType || type == chunk.formType))
            return true;
        // Every step moves forward by at least the header just read.
        if (seek(padded(size, alignment), true) != 0)
            return false;
        if (atEnd())
            return false;
    }
}

// ---------------------------------------------------------------------------
// DiskFile

DiskFile::~DiskFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// An object that is already open is refused and left as it is. On any other failure the object
// stays closed, because m_fd is set only at the end; m_lastError holds the system error where
// there was one.
int DiskFile::open(const LocationPath& path, bool write, bool create, bool unbuffered, int)
{
    if (isOpen())
        return kFileAlreadyOpen;
    m_lastError = 0;
    m_path.clear();
    if (path.kind() != LocationPath::kPlain)
        return kFileNotPlainPath;
    std::string native;
    if (!path.toNativePath(native))
        return kFileNotPlainPath;
    // Defaults for relative paths and for file systems that give no sizes.
    m_sectorSize = 512;
    m_clusterSize = 512;
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create)
        flags |= O_CREAT | O_TRUNC;
    const int fd = ::open(native.c_str(), flags, 0666);
    if (fd < 0) {
        m_lastError = errno;
        return kFileSystemError;
    }
    struct stat st { };
    // Opening a directory for reading succeeds on POSIX, so it has to be turned away here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so if fstat itself failed the directory test is false and errno is
        // kept.
        m_lastError = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return kFileSystemError;
    }
    if (path.isAbsolute()) {
        struct statvfs vfs { };
        if (fstatvfs(fd, &vfs) == 0 && vfs.f_frsize > 0) {
            // Capped at 1 MiB (1 << 20).
            m_sectorSize = static_cast<std::uint32_t>(std::min<unsigned long>(vfs.f_frsize, 1u << 20));
            m_clusterSize = static_cast<std::uint32_t>(
                std::min<unsigned long>(vfs.f_bsize ? vfs.f_bsize : vfs.f_frsize, 1u << 20));
        }
    }
    m_unbuffered = unbuffered;
    // Even an unbuffered file goes through the system's cache; the flag only selects the advice
    // given. Buffers and offsets therefore need no alignment, and the results can be ignored
    // because the calls are hints.
    if (unbuffered) {
        if (disableOSDiskCache()) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
            posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
        }
    } else {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    m_fd = fd;
    m_path = path;
    return kFileOk;
}

// Gives 0 when closed or on error, which a caller cannot tell from the start of the file.
std::int64_t DiskFile::tell()
{
    if (m_fd < 0)
        return 0;
    const off_t p = lseek(m_fd, 0, SEEK_CUR);
    return p < 0 ? 0 : static_cast<std::int64_t>(p);
}

int DiskFile::seek(std::int64_t distance, bool fromCurrent)
{
    if (m_fd < 0)
        return kFileSeekFailed;
    if (lseek(m_fd, static_cast<off_t>(distance), fromCurrent ? SEEK_CUR : SEEK_SET) < 0)
        return kFileSeekFailed;
    return kFileOk;
}

std::int64_t DiskFile::size()
{
    if (m_fd < 0)
        return 0;
    struct stat st { };
    if (fstat(m_fd, &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

void DiskFile::close()
{
    m_path.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Any error counts as the end, so loops that test this stop instead of spinning. A position beyond
// the last byte counts as well.
bool DiskFile::atEnd()
{
    if (m_fd < 0)
        return true;
    struct stat st { };
    const off_t p = lseek(m_fd, 0, SEEK_CUR);
    if (p < 0 || fstat(m_fd, &st) != 0)
        return true;
    return p >= st.st_size;
}

std::size_t DiskFile::readPlain(void* buffer, std::size_t count)
{
    if (m_fd < 0 || count == 0)
        return 0;
    // read may deliver less than asked for, so the loop goes on until the buffer is full, the file
    // ends or an error occurs. A signal merely repeats the call.
    std::size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(m_fd, out + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Returns the bytes really written; a count below the request means failure, with the reason in
// m_lastError if the system gave one.
std::size_t DiskFile::writePlain(const void* buffer, std::size_t count)
{
    if (m_fd < 0 || count == 0)
        return 0;
    std::size_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(m_fd, in + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                m_lastError = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Any reserved value other than 0 reads nothing.
std::size_t DiskFile::read(void* buffer, std::size_t count, int reserved)
{
    if (reserved != 0)
        return 0;
    return readPlain(buffer, count);
}

std::size_t DiskFile::write(const void* buffer, std::size_t count)
{
    return writePlain(buffer, count);
}

// The terminator goes to the file too: "abc" writes 4 bytes, and null writes a single zero byte.
std::size_t DiskFile::writeString(const char* text)
{
    if (!text)
        text = "";
    // The whole text and its terminator, however long.
    return write(text, std::strlen(text) + 1);
}

// Counts newline characters from the given offset, so a last line without one is not included:
// "a\nb" gives 1. The file position is put back afterwards.
std::int64_t DiskFile::countLines(std::int64_t from)
{
    if (!isOpen())
        return 0;
    const std::int64_t saved = tell();
    if (seek(from, false) != 0)
        return 0;
    std::int64_t lines = 0;
    // At most 134,217,727 bytes are examined; newlines beyond that are not counted.
    std::int64_t left = 0x7FFFFFF;
    char buf[1024];
    while (left > 0) {
        const std::size_t n = read(buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
        if (n == 0)
            break;
        for (std::size_t i = 0; i < n; ++i)
            lines += buf[i] == '\n';
        left -= static_cast<std::int64_t>(n);
    }
    seek(saved, false);
    return lines;
}

// ---------------------------------------------------------------------------
// Utilities

namespace {

bool nativeOf(const LocationPath& path, std::string& out)
{
    return path.toNativePath(out);
}

// Copies regular files only and never writes over an existing target. A failed copy removes its
// partial target, so the target is either complete or absent.
bool copyFileContents(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st { };
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL makes the call fail if the name exists, which also ensures that the unlink below
    // removes only a file created here.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Write errors may surface only at fsync or close, and moveFile deletes the source on the
    // strength of this result, so both are checked.
    if (fsync(out) != 0)
        ok = false;
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

} // namespace

// Any kind of entry counts, directories included. access follows symbolic links, so a link whose
// target is gone gives false.
bool fileExists(const LocationPath& path)
{
    std::string native;
    return nativeOf(path, native) && access(native.c_str(), F_OK) == 0;
}

int deleteFile(const LocationPath& path)
{
    std::string native;
    if (!nativeOf(path, native))
        return kFileSystemError;
    return ::unlink(native.c_str()) == 0 ? kFileOk : kFileSystemError;
}

// The target comes first, the source second.
int moveFile(const LocationPath& target, const LocationPath& source)
{
    std::string from, to;
    if (!nativeOf(source, from) || !nativeOf(target, to))
        return kFileSystemError;
    struct stat st { };
    if (lstat(from.c_str(), &st) != 0)
        return kFileSystemError;
    // Like a move on the original system, an existing target is not replaced.
    if (lstat(to.c_str(), &st) == 0)
        return kFileSystemError;
    // link refuses an existing name in one step, so a target created since the check above is not
    // replaced. For a moment the file has both names.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return kFileOk;
    }
    if (errno == EEXIST)
        return kFileSystemError;
    // Reached where hard links do not work, as with directories or some file systems.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return kFileOk;
    if (errno != EXDEV)
        return kFileSystemError;
    // Source and target lie on different file systems, so the content is copied and the source
    // removed only after that succeeded. A directory fails here.
    if (!copyFileContents(from, to))
        return kFileSystemError;
    ::unlink(from.c_str());
    return kFileOk;
}

int createDirectoryPath(const LocationPath& path)
{
    LocationPath p(path);
    p.openFileAsFolder();
    if (p.kind() != LocationPath::kPlain || !p.isAbsolute())
        return kFileSeekFailed;
    // Also the answer when the path has fewer than two items and the loop does not run.
    int result = kFileSeekFailed;
    for (int k = 2; k <= p.count(); ++k) {
        std::string native;
        if (!p.leadingItems(k).toNativePath(native))
            return kFileSeekFailed;
        // Parents usually exist already, so their failures are ignored; a parent that is truly
        // missing makes the last mkdir fail. A final directory that already exists is reported as
        // a failure too.
        const int r = ::mkdir(native.c_str(), 0777);
        if (k == p.count())
            result = r == 0 ? kFileOk : kFileSeekFailed;
    }
    return result;
}

int driveType(char)
{
    return 0;
}

String fileExtension(const LocationPath& path)
{
    return path.extension();
}

void initFileSystemInfo()
{
    // Nothing to learn here: the system is not of the Windows 95 family.
}

// ---------------------------------------------------------------------------
// DirectoryScan

DirectoryScan::~DirectoryScan()
{
    endFind();
}

void DirectoryScan::endFind()
{
    if (m_dir)
        closedir(static_cast<DIR*>(m_dir));
    m_dir = nullptr;
    m_firstPending = false;
}

void DirectoryScan::close()
{
    endFind();
    m_folder.clear();
    m_native.clear();
}

// Steps to the next name that fits the pattern and fills in name, size and kind; false means there
// are no more.
bool DirectoryScan::advance()
{
    DIR* dir = static_cast<DIR*>(m_dir);
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e)
            return false;
        // A name passes if either call accepts it, so "*" also yields names that begin with a dot.
        // Case is ignored.
        if (fnmatch(m_pattern.c_str(), e->d_name, FNM_CASEFOLD | FNM_PERIOD) != 0
            && fnmatch(m_pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0)
            continue;
        m_name = e->d_name;
        struct stat st { };
        // Follows symbolic links, so a link to a directory counts as a directory. If the target
        // cannot be examined, the type from the directory entry has to do and the size is 0.
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0) {
            m_isDirectory = S_ISDIR(st.st_mode);
            m_size = static_cast<std::uint64_t>(st.st_size);
        } else {
            m_isDirectory = e->d_type == DT_DIR;
            m_size = 0;
        }
        return true;
    }
}

// Answers 0 when a scan has started, 1 when one is still open and 3 when the folder cannot be read
// or nothing matches. The first match is fetched here and held back for next. A scan that ran to
// its end stays open until close.
int DirectoryScan::begin(const LocationPath& folder, const char* pattern)
{
    if (m_dir || m_firstPending)
        return 1;
    if (!folder.isAbsolute() || folder.endsWithFile())
        return 3;
    std::string native;
    if (!folder.toNativePath(native))
        return 3;
    DIR* dir = opendir(native.c_str());
    if (!dir)
        return 3;
    m_dir = dir;
    m_pattern = (pattern && *pattern) ? pattern : "*";
    if (m_pattern == "*.*")
        m_pattern = "*"; // matches names without a dot too
    if (!advance()) {
        endFind();
        return 3;
    }
    m_folder = folder;
    m_native = native;
    m_firstPending = true;
    return 0;
}

int DirectoryScan::next()
{
    if (!m_dir)
        return 3;
    if (m_firstPending) {
        // The entry fetched by begin is handed out once. "." and ".." are dropped only here, so
        // begin may succeed in an empty folder and next then answers 2.
        m_firstPending = false;
        if (m_name != "." && m_name != "..")
            return 0;
    }
    while (advance()) {
        if (m_name != "." && m_name != "..")
            return 0;
    }
    return 2;
}

String DirectoryScan::entryName() const
{
    return String(m_name.c_str());
}

LocationPath DirectoryScan::entryPath() const
{
    LocationPath p(m_folder);
    p.append(LocationPath(String(m_name.c_str()), m_isDirectory));
    return p;
}

} // namespace zorvik
