/*
 * Holds a single binding to the shared library in `g` and forwards calls through its entry table.
 * bind() goes from the cheapest check to the costliest: system, file presence, version record,
 * dlopen, entry points, then the library's own open. The wrappers test the module and their entry
 * pointer, so before bind() the ones with a result return kNotBound. unload() reverses the order,
 * closing the library while its code is still mapped. Nothing locks `g`, so calls must not overlap
 * between threads.
 */
#include "Engine/Qlx/QlxLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "gp/Assert.h"
#include "loopslice/interface/QLXEntryPoints.h"
#include "oslayer/ModuleVersion.h"
#include "oslayer/OsSupport.h"

namespace QlxLibrary {

namespace {

constexpr const char* kSourcePath = "Engine/Qlx/QLX";

// Libraries of this major version are bound from 1.1.1 on.
constexpr int32_t kSupportedMajor = 1;

// The first three version parts as one comparable number.
constexpr int32_t versionNumber(int32_t major, int32_t minor, int32_t third)
{
    // Weights the parts so that a plain comparison orders them: 1.1.1 gives 1001001 and 1.2.0
    // gives 1002000. checkVersion() calls this with major 1 only, so 16-bit parts cannot overflow
    // the result.
    return major * 1000000 + minor * 1000 + third;
}

struct Binding {
    void* module = nullptr;
    // Either 0 or 1: bind() assigns 1 instead of counting up, and unload() takes it back to 0.
    int32_t users = 0;
    QLXEntryPoints entry;
    std::string folder; // empty: the program's folder
};

Binding g;

void freeModule()
{
    if (g.module)
        dlclose(g.module);
    // Cleared so that isBound() and the wrappers see the library as gone.
    g.module = nullptr;
}

int32_t codeForErrno(int error)
{
    switch (error) {
    case ENOENT:
    // A path component that is not a directory also means that there is no library at that path.
    case ENOTDIR:
        return kNotFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return kNoResources;
    default:
        return kLoadFailed;
    }
}

} // namespace

std::string libraryPath()
{
    // Worked out afresh at each call, so a folder set while a library is loaded affects only later
    // lookups.
    const std::string folder = g.folder.empty() ? oslayer::programFolder() : g.folder;
    return folder + "/" + kFileName;
}

void setLibraryFolder(const std::string& folder)
{
    g.folder = folder;
}

bool isSupportedWindows()
{
    return oslayer::isSupportedSystem();
}

int32_t load()
{
    if (!isSupportedWindows())
        return kUnsupportedSystem;
    const std::string path = libraryPath();
    // Only an absolute path in the program's folder is ever loaded, so a
    // library planted anywhere on the search path never runs.
    if (path.empty() || path[0] != '/')
        return kLoadFailed;
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return codeForErrno(errno);
    // dlopen reports through dlerror and need not set errno, so a value left by an earlier call
    // could pass for a resource shortage.
    errno = 0;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols out of the lookups of other modules.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? kNoResources : kLoadFailed;
    g.module = module;
    return kSuccess;
}

int32_t checkVersion()
{
    const std::string path = libraryPath();
    uint16_t major = 0, minor = 0, third = 0, fourth = 0;
    // A library without a readable version record is refused.
    if (!readFileVersion(path.c_str(), major, minor, third, fourth))
        return kLoadFailed;
    // The parts are compared as signed 16-bit values: a stored major of 0xFFFF becomes -1 and ends
    // as kTooOld, not kTooNew.
    const int32_t ma = int16_t(major), mi = int16_t(minor), th = int16_t(third);
    if (ma == kSupportedMajor)
        return versionNumber(ma, mi, th) >= versionNumber(1, 1, 1) ? kSuccess : kTooOld;
    return ma > kSupportedMajor ? kTooNew : kTooOld;
}

void clearEntryPoints()
{
    // Resetting the whole Binding empties the entry table, so the folder, the module and the count
    // are carried across; freeModule() still needs the handle afterwards.
    const std::string folder = g.folder;
    void* module = g.module;
    const int32_t users = g.users;
    g = Binding();
    g.folder = folder;
    g.module = module;
    g.users = users;
}

int32_t bind()
{
    if (g.module) {
        gpAssertFailed(kSourcePath, __LINE__); // bound twice
    }
    if (g.users != 0 || !g.entry.empty())
        gpAssertFailed(kSourcePath, __LINE__);
    if (!isSupportedWindows())
        return kUnsupportedSystem;
    // The version record is read from the file before anything of it is
    // loaded, so a library of the wrong version never runs any of its code.
    struct stat st { };
    // Tested here because checkVersion() would report a missing file as kLoadFailed, not
    // kNotFound.
    if (stat(libraryPath().c_str(), &st) != 0)
        return codeForErrno(errno);
    const int32_t version = checkVersion();
    if (version != kSuccess)
        return version;
    const int32_t loaded = load();
    if (loaded != kSuccess)
        return loaded;
    g.users = 1;
    // The lookup reads g.module, so load() must have stored the handle first. If an export is
    // missing, open is not called.
    const bool found = g.entry.bind([](const char* name) { return dlsym(g.module, name); });
    if (found && g.entry.open() != 0)
        return kSuccess;
    // The entry pointers go before the module, so none is left pointing into unmapped code. close
    // is not called, as open did not succeed.
    clearEntryPoints();
    freeModule();
    g.users = 0;
    return kLoadFailed;
}

void unload()
{
    if (g.users != 1)
        gpAssertFailed(kSourcePath, __LINE__);
    if (g.users > 0)
        --g.users;
    if (g.users == 0) {
        // Must come before the two calls below: the first wipes this pointer and the second may
        // unmap the code behind it.
        if (g.entry.close)
            g.entry.close();
        clearEntryPoints();
        freeModule();
    }
}

int32_t create(
    QLXLoopHandle* handle, const void* buffer, int32_t size, QLXProgressCallback callback, intptr_t userData)
{
    if (!g.module || !g.entry.create)
        return kNotBound;
    return g.entry.create(handle, buffer, size, callback, userData);
}

void destroy(QLXLoopHandle* handle)
{
    if (!g.module || !g.entry.destroy)
        gpAssertFailed(kSourcePath, __LINE__);
    g.entry.destroy(handle);
}

int32_t getInfo(QLXLoopHandle handle, uint32_t recordSize, QLXLoopInfo* info)
{
    if (!g.module || !g.entry.getInfo)
        return kNotBound;
    return g.entry.getInfo(handle, recordSize, info);
}

int32_t getSliceInfo(QLXLoopHandle handle, int32_t index, uint32_t recordSize, QLXSliceRecord* slice)
{
    if (!g.module || !g.entry.getSliceInfo)
        return kNotBound;
    return g.entry.getSliceInfo(handle, index, recordSize, slice);
}

int32_t setOutputSampleRate(QLXLoopHandle handle, int32_t rate)
{
    if (!g.module || !g.entry.setOutputSampleRate)
        return kNotBound;
    return g.entry.setOutputSampleRate(handle, rate);
}

int32_t renderSlice(QLXLoopHandle handle, int32_t index, int32_t capacity, QLXOutputBuffers* buffers)
{
    if (!g.module || !g.entry.renderSlice)
        return kNotBound;
    return g.entry.renderSlice(handle, index, capacity, buffers);
}

bool isBound()
{
    return g.module != nullptr;
}
int32_t userCount()
{
    return g.users;
}

} // namespace QlxLibrary

bool readFileVersion(
    const char* fileName, uint16_t& major, uint16_t& minor, uint16_t& third, uint16_t& fourth)
{
    if (!fileName)
        return false;
    const std::optional<oslayer::ModuleVersion> v = oslayer::readModuleVersion(fileName);
    if (!v)
        return false;
    // Written only once the whole record has been read, so a caller's values survive a failure.
    major = v->parts[0];
    minor = v->parts[1];
    third = v->parts[2];
    fourth = v->parts[3];
    return true;
}
