// The program's entry.
//
// Start-up runs the libraries' init in the order of the layers and shut-down runs
// it in reverse. Until the application shell exists, the program starts the
// libraries that are built, stops them again and exits.
#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "gp/Init.h"
#include "gp/Settings.h"
#include "resources/ProgramResources.h"

#include <cstdio>

namespace {

constexpr const char* kCaption = "Zorvik";
constexpr const char* kProductKey = "Zorvik";

} // namespace

int main()
{
    gpSetAppCaption(kCaption);
    gpSetModuleHandle(programResources());
    if (!gpInit(kGpVersionWord, kGpBuildWord)) {
        std::fputs("Zorvik: the platform library could not be started.\n", stderr);
        return 1;
    }
    gpCreateSettings(kProductKey);
    // Next, once they exist: the program settings, the AKAI library, the zone
    // clipboard format, the engine heap, the streaming extension and thread.

    std::puts("Zorvik: libraries started and stopped; the user interface is not built yet.");

    // The program settings are saved and freed before the store goes.
    gpDestroySettings();
    gpExit(); // last

    return 0;
}
