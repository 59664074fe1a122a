/*
 * Turns paths into read-only media and system errors into the library's exceptions. A CFileSpec
 * holds a path as directory, name and extension; open() passes it to a COpenFile, which owns the
 * descriptor until destruction and keeps its own position instead of the kernel's. Failed opens go
 * through throwFileError. The version-text parser and the table of known file types are
 * independent of this path.
 */
#include "loopslice/kestrum/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace NSKestrum {

CFileSpec::CFileSpec(const std::string& path)
{
    // Only paths containing '~' are resolved here; the three-part constructor resolves its
    // directory in every case.
    const std::string full = path.find('~') != std::string::npos ? longPathName(path) : path;
    const std::size_t slash = full.rfind('/');
    if (slash == std::string::npos)
        throw XBase();
    // The slash stays with the directory, so the parts can be joined again without adding one.
    directory_ = full.substr(0, slash + 1);
    splitName(full.substr(slash + 1), name_, extension_);
}

CFileSpec::CFileSpec(const std::string& directory, const std::string& name, const std::string& extension)
    : directory_(longPathName(directory))
    , name_(name)
    , extension_(extension)
{
}

std::unique_ptr<CMedia> CFileSpec::open() const
{
    return std::make_unique<COpenFile>(*this);
}

std::unique_ptr<CABCMediaSpec> CFileSpec::clone() const
{
    return std::make_unique<CFileSpec>(*this);
}

COpenFile::COpenFile(const CFileSpec& spec)
{
    fd_ = ::open(spec.fullPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throwFileError(errno);
    // Advises the kernel that access is not sequential; the result is ignored because reads work
    // without the hint.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
}

COpenFile::~COpenFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int64_t COpenFile::size() const
{
    struct stat st { };
    if (fstat(fd_, &st) != 0)
        throw XPosition();
    return int64_t(st.st_size);
}

void COpenFile::seek(int64_t p)
{
    // Positions past the end are accepted here and fail only when bytes are read.
    if (p < 0)
        throw XPosition();
    position_ = p;
}

void COpenFile::readAt(int64_t p, int64_t n, void* buffer)
{
    seek(p);
    int64_t done = 0;
    while (done < n) {
        // pread may deliver fewer bytes than asked and leaves the descriptor's offset alone, so
        // the loop advances by what arrived.
        const ssize_t got = pread(fd_, static_cast<char*>(buffer) + done, size_t(n - done), off_t(p + done));
        // An interrupted call has transferred nothing and is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    // On a short read the position ends after the bytes that did arrive, and only then is XRead
    // raised.
    position_ = p + done;
    if (done < n)
        throw XRead();
}

void COpenFile::writeAt(int64_t, int64_t, const void*)
{
    throw XWrite(); // opened for reading only
}

// Does not return: each case throws, and unlisted codes become XFile.
void throwFileError(int error)
{
    switch (error) {
    case 0:
        throw XFile();
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        throw XFileNotFound();
    case EMFILE:
    case ENFILE:
        throw XOpenFailed();
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
        throw XFileLocked();
    case ENOMEM:
        throw std::bad_alloc();
    case EIO:
        throw XRead();
    case ENOSPC:
    case EDQUOT:
        throw XDiskFull();
    case EEXIST:
        throw XCreateFailed();
    default:
        throw XFile();
    }
}

std::string longPathName(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath drops a trailing slash, so it is put back for directories; "/" itself is left
    // alone. When the path cannot be resolved, for instance because it does not exist, it is
    // returned unchanged.
    if (realpath(path.c_str(), resolved))
        return path.size() > 1 && path.back() == '/' ? std::string(resolved) + "/" : std::string(resolved);
    return path;
}

CKestrumFileVersion parseVersionString(const std::string& text, const int numbers[4])
{
    CKestrumFileVersion v;
    v.major = uint16_t(numbers[0]);
    v.minor = uint16_t(numbers[1]);
    v.third = uint16_t(numbers[2]);
    v.fourth = numbers[3];
    std::size_t w = std::string::npos;
    // The first word found in this order decides the stage, wherever it stands in the text;
    // without one the stage is 4 and the build 0.
    for (auto [word, stage] : {std::pair{"development", 1}, std::pair{"alpha", 2}, std::pair{"beta", 3}}) {
        w = text.find(word);
        if (w != std::string::npos) {
            v.stage = stage;
            break;
        }
    }
    if (w == std::string::npos) {
        v.stage = 4;
        v.build = 0;
        return v;
    }
    // The build number follows the first space after the stage word: "2.1 beta 7" gives stage 3,
    // build 7. With no space there, the first space of the text is used, so "1.0 7beta" also gives
    // build 7.
    std::size_t space = text.find(' ', w);
    if (space == std::string::npos)
        space = text.find(' ');
    long build = 0;
    std::size_t end = 0;
    if (space != std::string::npos && parseLeadingInteger(text.substr(space + 1), build, end))
        v.build = uint16_t(build);
    else
        v.build = 0;
    return v;
}

// Each function builds its type on the first call and returns the same object afterwards, which
// avoids depending on static initialisation order between source files.
#define KESTRUM_FILE_TYPE(fn, description, extensions, code)                                                 \
    const CFileType& fn()                                                                                    \
    {                                                                                                        \
        static const CFileType t(description, extensions, CFourCharCode(code));                              \
        return t;                                                                                            \
    }
KESTRUM_FILE_TYPE(textFileType, "Text File", ".txt;.doc", "TEXT")
KESTRUM_FILE_TYPE(bmpFileType, "BMP Bitmap", ".bmp", "BMP ")
KESTRUM_FILE_TYPE(jpegFileType, "JPEG Bitmap", ".jpeg;.jpg", "JPEG")
KESTRUM_FILE_TYPE(waveFileType, "Wave File", ".wav;.wave", "WAVE")
KESTRUM_FILE_TYPE(aiffFileType, "Audio IFF", ".aif;.aiff", "AIFF")
KESTRUM_FILE_TYPE(midiFileType, "Standard MIDI File", ".mid;.midi", "Midi")
KESTRUM_FILE_TYPE(binaryFileType, "Undefined Binary", ".bin", "BINA")
KESTRUM_FILE_TYPE(temporaryFileType, "Temporary File", ".tmp", "TMP ")
KESTRUM_FILE_TYPE(soundFontFileType, "SoundFont", ".sf2", "SFnt")
#undef KESTRUM_FILE_TYPE

} // namespace NSKestrum
