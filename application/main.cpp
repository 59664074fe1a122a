// The program's entry: the one application object, the program's wiring
// (the engine's services and readers), then the application's run (start-up,
// the message loop, shut-down). The program takes no command line: sounds
// come in by drops on the main window and through the panels.
#include "application/program/ProgramWiring.h"
#include "application/shell/SamplerApp.h"
#include "resources/ProgramResources.h"

namespace {

zorvik::SamplerApp g_application; // the first Application constructed is the program's

} // namespace

int main()
{
    zorvik::ProgramWiring wiring;
    return zorvik::applicationMain(g_application, programResources());
}
