/*
 * Loads an optional shared library at run time and fills a global table with its functions.
 * Binding builds the path, checks the file and its version record, maps the library and looks up
 * each entry. Releasing empties the table and forgets the handle, after which binding can be tried
 * again. The handle, the folder and the table are plain globals without locking.
 */
#include "Engine/Base/StreamingBinding.h"

#include "Engine/Base/AlertBox.h"
#include "oslayer/ModuleVersion.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>

namespace zorvik {

StreamingExtensionFunctions gStreamingExtension;

namespace {

void* g_module = nullptr;
std::string g_folder;

// Stores the looked-up address even when it is null, so a missing function shows as an empty table
// entry.
template <typename Fn> bool bindOne(Fn& out, const char* name)
{
    out = reinterpret_cast<Fn>(dlsym(g_module, name));
    return out != nullptr;
}

} // namespace

std::string streamingExtensionFileName()
{
    char name[64];
    // Versions 1, 2 and 3 would give VM_QVT_1_2_3.so.
    std::snprintf(name, sizeof name, "%s_%d_%d_%d.%s", "VM_QVT", kStreamingVersionMajor,
        kStreamingVersionMinor, kStreamingVersionThird, "so");
    return name;
}

std::string streamingExtensionPath()
{
    // A folder that was set takes precedence over the program folder.
    const std::string folder = g_folder.empty() ? oslayer::programFolder() : g_folder;
    if (folder.empty())
        return {};
    return folder + "/" + streamingExtensionFileName();
}

void setStreamingExtensionFolder(const std::string& folder)
{
    g_folder = folder;
}

bool streamingExtensionLoaded()
{
    return g_module != nullptr;
}

void showStreamingVersionMismatch(int major, int minor, int third)
{
    String text;
    text.format(
        "the QVT extension currently installed does not match\nyour program version! Please get a QVT "
        "extension\nv%d.%d.%d or upgrade your product!",
        major, minor, third);
    AlertBox::show(AlertBox(), text, AlertBox::kOkInformation);
}

bool bindStreamingExtension()
{
    // Binding again without a release in between returns false and changes nothing.
    if (g_module)
        return false;
    const std::string path = streamingExtensionPath();
    // Only an absolute path in the program's folder is loaded.
    struct stat st { };
    // A missing file fails quietly, while a version mismatch below also shows a message.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    // The version record is read from the file, so a library of another
    // version never runs any of its code. The first three parts must match.
    const std::optional<oslayer::ModuleVersion> version = oslayer::readModuleVersion(path);
    if (!version || version->parts[0] != kStreamingVersionMajor || version->parts[1] != kStreamingVersionMinor
        || version->parts[2] != kStreamingVersionThird) {
        showStreamingVersionMismatch(kStreamingVersionMajor, kStreamingVersionMinor, kStreamingVersionThird);
        return false;
    }

    // RTLD_NOW makes unresolved functions fail here instead of at a later call, and RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded afterwards.
    g_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_module)
        return false;
    StreamingExtensionFunctions& f = gStreamingExtension;
    bool all = bindOne(f.initialize, "Initialize");
    // The lookup stands before "&& all" so that it still runs after an earlier one has failed.
    all = bindOne(f.terminate, "Terminate") && all;
    all = bindOne(f.setBufferSize, "SetBufferSize") && all;
    all = bindOne(f.loadSegment, "LoadSegment") && all;
    all = bindOne(f.getSegment, "GetSegment") && all;
    all = bindOne(f.getNumClients, "GetNumClients") && all;
    return all;
}

void releaseStreamingExtension()
{
    if (!g_module)
        return;
    // A library with clients still registered stays mapped: their calls may
    // still be under way.
    if (gStreamingExtension.getNumClients && gStreamingExtension.getNumClients() == 0)
        dlclose(g_module);
    // Handle and table are cleared whether or not the library was unmapped, so no call goes
    // through the table after release.
    g_module = nullptr;
    gStreamingExtension = StreamingExtensionFunctions();
}

} // namespace zorvik
