#pragma once
// The windowing layer's start-up and the application object.
//
// The program derives its application class from Application, sets the module
// handle, calls start() (which runs init(), where the program calls uiaInit
// and attaches its controller), runs the controller's loop and calls stop().
// uiaInit builds the key tables and names, the default font and drawing caches,
// the window classes and the twelve shared cursors; uiaExit undoes what was
// done, in reverse, and is safe after a partial start.
//
// Threads: user-interface thread.

#include "oslayer/Resources.h"
#include "oslayer/ui/WindowSystem.h"

#include <cstdint>
#include <string>

class StreamReader;

namespace uia {

class Controller;

/// The layer's version word and the source path its version checks report.
constexpr std::uint32_t kUiaVersionWord = 0x02010002u;
constexpr const char* kUiaInitSourcePath = "uia/src/Init_UIA";

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    virtual bool init() = 0;
    virtual void exit(bool initResult) = 0;

    static Application* instance();

    bool start();
    void stop();
    bool setController(Controller* controller);
    Controller* detachController();
    void deleteController();
    /// The running controller of the list owner (started instances only).
    Controller* controller() const;
    bool hasController() const;

    /// A reader over resource (id, typeName) of the module (caller owns it), or null.
    StreamReader* openResource(std::uint16_t id, const char* typeName, std::int32_t byteOrder) const;
    /// Appends the program's version, or "?.??.???" (and false) when it has none.
    bool versionString(std::string& text) const;
    /// Tells the controller and opens the document or link with the desktop.
    bool openDocument(const char* path);

    Application* previous = nullptr;
    Application* next = nullptr;
    bool initResult = false;
    oslayer::ModuleHandle moduleHandle = nullptr;
    Application* listOwner = nullptr;
    Controller* runningController = nullptr;
    Controller* ownController = nullptr;
    Application* first = nullptr;
    Application* last = nullptr;
};

/// The shared cursor of a shape (valid between uiaInit and uiaExit; Arrow otherwise).
oslayer::ui::WsCursor sharedCursor(oslayer::ui::WsCursor shape);
bool sharedCursorsLoaded();

/// The registration scope: objects registered while a scope is open are
/// deleted when it ends.
struct ScopeMark {
    int id = -1;
    int mark = -1;
};
ScopeMark beginRegistrationScope();
void endRegistrationScope(ScopeMark scope);
void registerScopedObject(void (*deleter)(void*), void* object);
int registeredObjectCount();

/// Test hook: when set, version failures call this instead of ending the process.
using VersionFailureHook = void (*)(const char* path, int line);
void setVersionFailureHook(VersionFailureHook hook);
/// Test hook: the next uiaInit fails at this step (1..8; 0 clears).
void setInitFailureForTest(int step);

} // namespace uia

extern "C" {
bool uiaInit(std::uint32_t uiaVersion, std::uint32_t buildWord);
void uiaExit();
void uiaCheckVersion(std::uint32_t uiaVersion, std::uint32_t buildWord);
bool uiaIsInitialised();
void* VMUIAEntry(void* reserved, int index);
}
