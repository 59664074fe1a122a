/*
 * Keeps the map from dialog names to runners, so that a panel can open a dialog without knowing
 * its class.
 */
#include "application/forms/Dialogs.h"

#include "gp/Assert.h"

namespace zorvik {

namespace {

std::map<std::string, DialogRunner>& registry()
{
    // Built on first use, so a registration made during static initialisation already finds the
    // map.
    static std::map<std::string, DialogRunner> dialogs;
    return dialogs;
}

} // namespace

void registerDialog(const char* name, DialogRunner runner)
{
    // A second registration under the same name replaces the first.
    if (name && runner)
        registry()[name] = std::move(runner);
}

bool hasDialog(const char* name)
{
    return name && registry().count(name) != 0;
}

std::int32_t runDialog(const char* name, DialogRequest& request, std::int32_t absent)
{
    const auto it = registry().find(name ? name : "");
    if (it == registry().end()) {
        gpDebugPrint("dialog %s is not built yet: command ignored\n", name ? name : "?");
        return absent;
    }
    return it->second(request);
}

void clearDialogRegistry()
{
    registry().clear();
}

} // namespace zorvik
