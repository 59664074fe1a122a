// How the program joins its parts: the engine's services (the disk-streaming
// thread, network sync over the OSC port manager) and the readers, renderers
// and importers every engine of the program is set up with. The program's
// entry installs it before the application starts; the start-up tests install
// the same wiring, so what they check is what the program runs.
#pragma once

#include "Engine/Import/Sf2File.h"
#include "Engine/Samples/DlsReader.h"
#include "dsp/osc/OscPortManager.h"

namespace zorvik {

class ProgramWiring {
public:
    ProgramWiring();
    /// Takes the wiring out of the application and shuts the OSC ports down;
    /// the application has ended by then.
    ~ProgramWiring();
    ProgramWiring(const ProgramWiring&) = delete;
    ProgramWiring& operator=(const ProgramWiring&) = delete;

    ::TOSCPortManager& oscPorts() { return m_oscPorts; }

private:
    Sf2File m_soundFontReader;
    DlsReader m_containerReader;
    ::TOSCPortManager m_oscPorts;
};

} // namespace zorvik
