/*
 * Replaces a file's contents by writing a temporary file beside it, syncing it and renaming it
 * over the target, so that a reader sees either the old or the new contents. Before that,
 * temporaries left by dead writers are cleared. A file lock ties the two helpers together: the
 * writer locks its temporary, and the cleanup removes only files whose lock it can take. The first
 * failing step and its errno are reported in the result.
 */
#include "oslayer/FileReplace.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

ReplaceResult replaceFile(const std::string& target, const void* data, std::size_t size, unsigned mode)
{
    ReplaceResult r;
    // A link is followed, so that the file it names is replaced and the link
    // stays; only a regular file (or none) is replaced: a device or a folder
    // at the path is never swapped for a file.
    std::string path = target;
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) {
            r.step = "following the link";
            r.error = errno;
            return r;
        }
        // From here on the temporary is made in the folder of the file the link names, since
        // rename cannot cross file systems.
        path = resolved;
        std::free(resolved);
    }
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        r.step = "checking the target";
        r.error = EINVAL;
        return r;
    }
    const std::size_t cut = path.find_last_of('/');
    // "notes" gives ".", "/notes" gives "/" and "/a/notes" gives "/a".
    const std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
    removeAbandonedTemporaries(path);
    std::string temp;
    const int fd = createLockedTemporary(path, temp);
    // Reads errno at once, so it must run before another system call can change it.
    const auto fail = [&](const char* step) {
        r.step = step;
        r.error = errno;
        return r;
    };
    if (fd < 0)
        return fail("creating the temporary file");
    ::fchmod(fd, static_cast<mode_t>(mode));
    const auto* bytes = static_cast<const char*>(data);
    std::size_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail("writing");
            ok = false;
            break;
        }
        // A write may take only part of the data; the next round continues after the bytes taken.
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        fail("syncing");
        ok = false;
    }
    // The descriptor is closed even after a failure, but a close error is recorded only when no
    // earlier step failed.
    if (::close(fd) != 0 && ok) {
        fail("closing");
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        fail("renaming");
        ok = false;
    }
    if (!ok) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return r;
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here does not change the result.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    r.ok = true;
    return r;
}

int createLockedTemporary(const std::string& path, std::string& temp)
{
    temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The lock marks the file as in use; it goes with the process, so the
    // file of a killed writer is free to remove.
    ::flock(fd, LOCK_EX);
    return fd;
}

int removeAbandonedTemporaries(const std::string& path)
{
    const std::size_t cut = path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
    const std::string prefix = (cut == std::string::npos ? path : path.substr(cut + 1)) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // For "/a/conf" the prefix is "conf.", so "conf.aB3xY9" has the right length, 5 + 6 = 11,
        // while "conf.backup2" has 12 and is left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool suffix = true;
        for (std::size_t i = prefix.size(); i < name.size(); ++i)
            suffix = suffix && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
        if (!suffix)
            continue;
        const std::string full = folder + "/" + name;
        // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO with no writer from
        // blocking the cleanup.
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st { };
        // The order matters: unlink runs only after the file proved regular, owned by this user
        // and not locked by a writer. LOCK_NB makes a busy file fail at once instead of waiting.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(full.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

} // namespace oslayer
