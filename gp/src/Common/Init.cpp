// Start-up and shut-down of the platform library.
#include "gp/Init.h"

#include "gp/Assert.h"
#include "gp/FileTypes.h"
#include "gp/Mutex.h"
#include "gp/OutOfMemory.h"
#include "gp/Settings.h"
#include "gp/SystemInfo.h"
#include "gp/Thread.h"

#include <stdexcept>

namespace {

bool g_initialised = false;
// 0 matches no step, since the steps are numbered 1 to 5.
int g_failAtStep = 0;

void failIfAsked(int step)
{
    if (g_failAtStep == step)
        throw std::runtime_error("start-up step failed on request");
}

} // namespace

// The low and high halves of the build word are checked apart, so the assertion number shows which
// half differs.
void gpCheckVersion(uint32_t versionWord, uint32_t buildWord)
{
    if (versionWord != kGpVersionWord)
        gpAssertFailed(kGpInitSourcePath, 121);
    if ((buildWord & 0xFFFFu) != (kGpBuildWord & 0xFFFFu))
        gpAssertFailed(kGpInitSourcePath, 124);
    if ((buildWord & 0xFFFF0000u) != (kGpBuildWord & 0xFFFF0000u))
        gpAssertFailed(kGpInitSourcePath, 127);
}

// Steps run in order, and a false result or an exception leads to gpExit(), which undoes all of
// them. Each teardown must therefore cope with a step that never ran.
bool gpInit(uint32_t versionWord, uint32_t buildWord)
{
    if (g_initialised)
        gpAssertFailed(kGpInitSourcePath, 51);
    gpCheckVersion(versionWord, buildWord);
    bool ok = false;
    try {
        failIfAsked(1);
        SystemInfo::query(); // its result is not a reason to fail
        failIfAsked(2);
        if (gpInstallNewHandler()) {
            failIfAsked(3);
            if (gpMutexPoolInit()) {
                failIfAsked(4);
                if (Thread::initMainThread()) {
                    ok = FileTypes::init();
                    // Fails after ok is set, so the catch has to clear it.
                    failIfAsked(5);
                }
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        gpExit();
        return false;
    }
    g_initialised = true;
    return true;
}

bool gpExit()
{
    // Settings go first, then the start-up steps in reverse order.
    gpDestroySettings();
    FileTypes::exit();
    Thread::releaseMainThread();
    gpMutexPoolExit();
    gpRestoreNewHandler();
    g_initialised = false;
    return true;
}

bool gpIsInitialised()
{
    return g_initialised;
}

void gpSetInitFailureForTest(int step)
{
    g_failAtStep = step;
}
