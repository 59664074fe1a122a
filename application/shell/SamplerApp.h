// The program's application object and its start-up and shut-down order.
//
// Start-up (init): the alert caption; the libraries (platform, windowing,
// GUI controls, devices); the settings store and the program settings; the
// program's form and control classes; the AKAI library; the zone clipboard
// format; the engine heap and the streaming extension; the patch format; the
// engine's cursors; the main window (which creates the panel, the audio host
// with the engine and starts audio); the engine's alert caption.
//
// Shut-down runs whether or not init succeeded and whether or not the loop
// ran, and undoes only what init did: the main window (audio stops first),
// the streaming extension and the heap, the settings written back and
// released, the store closed, the AKAI library, the libraries in reverse.
//
// Threads: main thread only.
#pragma once

#include "Engine/Core/EngineServices.h"
#include "oslayer/Resources.h"
#include "uia/Application.h"

#include <functional>
#include <string>

namespace zorvik {

class SamplerEngine;

class SamplerApp : public uia::Application {
public:
    SamplerApp() = default;
    ~SamplerApp() override;

    bool init() override;
    void exit(bool initResult) override;
    static void registerFormClasses();

    /// Every start-up and shut-down step reports its name here (tests watch
    /// the order; with ZORVIK_TRACE each one is traced).
    static void step(const char* name);
    static std::function<void(const char*)>& stepObserver();
    /// What the engine is built with and how it is set up once it exists
    /// (renderer, readers); the program fills both before it runs.
    static EngineServices engineServices();
    static std::function<EngineServices()>& servicesFactory();
    static std::function<void(SamplerEngine&)>& configureEngine();

private:
    // What init did, so that shut-down undoes exactly that.
    bool m_libraries = false;
    bool m_settingsOpen = false;
    bool m_akai = false;
    bool m_heap = false;
};

/// The program's run: init, the message loop when init succeeded, then
/// always shut-down. An allocation failure in init is reported with
/// "Cannot initialize application!" and counts as a failed init.
int applicationMain(SamplerApp& app, oslayer::ModuleHandle module);
bool initApplication(SamplerApp& app);
void runApplication(SamplerApp& app);
void shutdownApplication(SamplerApp& app);

} // namespace zorvik
