/*
 * Chooses the process-wide window system on first use, X11 if a display is wanted and can be
 * opened and the headless one otherwise, and keeps it until setWindowSystem() replaces it. It also
 * opens links, folders and plain documents by running a desktop helper program and waiting for its
 * result.
 */
#include "oslayer/ui/WindowSystem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace oslayer::ui {
namespace {

std::mutex g_lock;
// The system in use: either g_own or an object that the caller of setWindowSystem() owns and must
// keep alive.
WindowSystem* g_installed = nullptr;
std::unique_ptr<WindowSystem> g_own;
const char* g_opener = "xdg-open";

// Only text is lowered, so prefix must be given in lower case.
bool startsWith(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

bool displayRequested()
{
    const char* display = std::getenv("DISPLAY");
    const char* mode = std::getenv("ZORVIK_UI");
    // This setting wins over DISPLAY, even when a display is available.
    if (mode && std::strcmp(mode, "headless") == 0)
        return false;
    return display && *display;
}

WindowSystem& windowSystem()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_installed)
        return *g_installed;
    if (displayRequested())
        g_own = openX11WindowSystem();
    // Also reached when opening X11 returned null.
    if (!g_own)
        g_own = headless::create();
    g_installed = g_own.get();
    return *g_installed;
}

void endPointerGrab()
{
    WindowSystem* system = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        system = g_installed;
    }
    // Called after the lock is released, so the system may call windowSystem() without
    // deadlocking. None is created just for this.
    if (system)
        system->cancelPointerGrab();
}

void setWindowSystem(WindowSystem* system)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_installed = system;
    // Null destroys the self-made system, which ends references returned earlier; the next
    // windowSystem() call chooses again.
    if (!system)
        g_own.reset();
}

void setDocumentOpener(const char* program)
{
    // Only the pointer is kept, so the string must outlive its use.
    g_opener = program ? program : "xdg-open";
}

bool openDocument(const std::string& text)
{
    // A local file link is opened as the file it names.
    const bool fileLink = text.size() >= 7 && ::strncasecmp(text.c_str(), "file://", 7) == 0;
    std::string target = fileLink ? text.substr(7) : text;
    // The helper would read a leading dash as an option.
    if (target.empty() || target[0] == '-')
        return false;
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7F)
            return false;
    bool link
        = startsWith(target, "http://") || startsWith(target, "https://") || startsWith(target, "mailto:");
    if (!link) {
        // Only a folder or a plain document: the desktop would run an
        // executable or a launcher (.desktop) instead of showing it.
        struct stat st { };
        if (target.find("://") != std::string::npos || ::stat(target.c_str(), &st) != 0)
            return false;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0))
            return false;
        const auto dot = target.rfind('.');
        const auto slash = target.rfind('/');
        // Only a dot after the last slash starts an extension: "/a.b/file" has none.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            std::string ext = target.substr(dot);
            for (char& c : ext)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".desktop")
                return false;
        }
    }
    // argv needs writable strings, hence the copies. No shell is involved, so spaces and quotes in
    // the target stay within one argument.
    std::string program = g_opener;
    std::string arg = target;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // xdg-open hands the target to the desktop and returns at once; reap it so
    // that no zombie stays behind.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace oslayer::ui
