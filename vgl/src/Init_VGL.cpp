// Start-up and shut-down of the GUI control library.
#include "vgl/Init.h"

#include "gp/Assert.h"
#include "gp/Init.h"
#include "gp/Region.h"
#include "uia/Application.h"
#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/LevelMonitor.h"

#include <exception>

namespace {

// Starts and stops the library: vglInit checks the versions, fills the region pool and then
// registers the controls, and vglExit clears both registries before it releases the pool. A failed
// check goes through report to the hook or to the assert.
constexpr const char* kSource = "vgl/src/Init_VGL";
constexpr std::uint32_t kGpVersion = 0x01030003u;
constexpr std::uint32_t kUiaVersion = 0x02010002u;

bool g_initialised = false;
vgl::VersionFailureHook g_hook = nullptr;

void report(int line)
{
    // A hook replaces the assert and report then returns, so the remaining checks and the start-up
    // go on.
    if (g_hook != nullptr) {
        g_hook(kSource, line);
        return;
    }
    gpAssertFailed(kSource, line);
}

} // namespace

namespace vgl {

void setVersionFailureHook(VersionFailureHook hook)
{
    g_hook = hook;
}

} // namespace vgl

void vglCheckVersion(std::uint32_t version, std::uint32_t buildWord)
{
    if (version != vgl::kVglVersion)
        report(111);
    if ((buildWord & 0xFFFFu) != 0x31u)
        report(114);
    // Together with the test before it, this lets just 0x60031 pass.
    if (buildWord < 0x60000u || buildWord > 0x6FFFFu)
        report(117);
}

bool vglInit(std::uint32_t version, std::uint32_t buildWord)
{
    if (g_initialised)
        report(56);
    gpCheckVersion(kGpVersion, vgl::kBuildWord);
    uiaCheckVersion(kUiaVersion, vgl::kBuildWord);
    vglCheckVersion(version, buildWord);
    try {
        Region::initPool();
    } catch (const std::exception&) {
        // The flag is still false here; vglExit clears whatever was set up.
        vglExit();
        return false;
    }
    g_initialised = true;
    vgl::registerLibraryControls();
    return true;
}

bool vglExit()
{
    vgl::clearFormRegistry();
    vgl::clearControlRegistry();
    const bool released = Region::exitPool();
    g_initialised = false;
    return released;
}

bool vglIsInitialised()
{
    return g_initialised;
}
