// Start-up and exit of the windowing layer, the application object.
#include "uia/Application.h"

#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "gp/Init.h"
#include "oslayer/ModuleVersion.h"
#include "uia/Controller.h"
#include "uia/DrawContext.h"
#include "uia/Window.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace uia {
namespace {

Application* g_instance = nullptr;
bool g_initialised = false;
bool g_cursorsLoaded = false;
VersionFailureHook g_versionHook = nullptr;
// Number of the step that step() fails on purpose; steps count from 1, so 0 fails none.
int g_failStep = 0;

// A stack of objects with their deleters. counter is the number of scopes not yet ended, and
// openMark is -1 except while a mark is being taken.
struct Scope {
    std::vector<std::pair<void (*)(void*), void*>> objects;
    int counter = 0;
    int openMark = -1;
};
Scope g_scope;
ScopeMark g_uiaScope;

struct InitFailure : std::runtime_error {
    InitFailure()
        : std::runtime_error("uia init step failed")
    {
    }
};

void step(int number, bool ok)
{
    if (!ok || g_failStep == number)
        throw InitFailure();
}

// With a hook installed this returns normally once the hook does, so uiaInit() carries on after a
// version mismatch.
void versionFailure(int line)
{
    if (g_versionHook) {
        g_versionHook(kUiaInitSourcePath, line);
        return;
    }
    gpAssertFailed(kUiaInitSourcePath, line);
}

} // namespace

Application::Application()
{
    if (!g_instance)
        g_instance = this;
}

Application::~Application()
{
    // Must precede clearing listOwner, because detachController() looks up the running controller
    // through it.
    deleteController();
    if (listOwner == this)
        listOwner = nullptr;
    if (g_instance == this)
        g_instance = nullptr;
}

Application* Application::instance()
{
    return g_instance;
}

bool Application::start()
{
    if (!listOwner) {
        previous = last;
        next = nullptr;
        if (last)
            last->next = this;
        last = this;
        if (!first)
            first = this;
        listOwner = this;
    }
    initResult = init();
    return initResult;
}

void Application::stop()
{
    exit(initResult);
    if (listOwner == this) {
        if (previous)
            previous->next = next;
        if (next)
            next->previous = previous;
        if (first == this)
            first = next;
        if (last == this)
            last = previous;
        previous = next = nullptr;
        listOwner = nullptr;
    }
}

// Takes over c only when no controller is running or owned here. If c->init() fails, c gets
// exit(false) and false is returned, yet c stays attached, so deleteController() still deletes it.
bool Application::setController(Controller* c)
{
    if (!c)
        return false;
    Controller* running = listOwner ? listOwner->runningController : runningController;
    if (running || ownController)
        return false;
    runningController = c;
    if (listOwner)
        listOwner->runningController = c;
    ownController = c;
    c->application = this;
    const bool ok = c->init();
    if (!ok)
        c->exit(false);
    return ok;
}

// The caller owns the returned controller. Its exit() is called while c->application is still set;
// null comes back when nothing is attached.
Controller* Application::detachController()
{
    Controller* running = listOwner ? listOwner->runningController : runningController;
    if (!ownController || !running)
        return nullptr;
    Controller* c = ownController;
    c->exit(initResult);
    c->application = nullptr;
    ownController = nullptr;
    runningController = nullptr;
    if (listOwner)
        listOwner->runningController = nullptr;
    return c;
}

void Application::deleteController()
{
    delete detachController();
}

Controller* Application::controller() const
{
    return listOwner ? listOwner->runningController : runningController;
}

bool Application::hasController() const
{
    return controller() != nullptr;
}

StreamReader* Application::openResource(std::uint16_t id, const char* typeName, std::int32_t byteOrder) const
{
    // The unique_ptr frees the reader when open() fails; on success release() passes ownership to
    // the caller.
    auto reader = std::make_unique<ResourceFile>();
    if (!reader->open(moduleHandle, id, typeName))
        return nullptr;
    reader->byteOrder = byteOrder;
    return reader.release();
}

bool Application::versionString(std::string& text) const
{
    char exe[260] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const auto version
        = n > 0 ? oslayer::readModuleVersion(std::string(exe, static_cast<std::size_t>(n))) : std::nullopt;
    if (!version) {
        text += "?.??.???";
        return false;
    }
    const auto& p = version->parts;
    text += std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "."
        + std::to_string(p[3]);
    return true;
}

bool Application::openDocument(const char* path)
{
    if (!path)
        return false;
    std::string text = path;
    if (Controller* c = currentController())
        c->documentOpening(text, true);
    return oslayer::ui::openDocument(text);
}

Controller* currentController()
{
    return g_instance ? g_instance->controller() : nullptr;
}

// --- cursors ---

oslayer::ui::WsCursor sharedCursor(oslayer::ui::WsCursor shape)
{
    // Until uiaInit() marks the cursors as loaded, every shape turns into the arrow.
    return g_cursorsLoaded ? shape : oslayer::ui::WsCursor::Arrow;
}

bool sharedCursorsLoaded()
{
    return g_cursorsLoaded;
}

// --- registration scope ---

ScopeMark beginRegistrationScope()
{
    if (g_scope.openMark != -1)
        return ScopeMark{};
    // From counter 0 with no objects this gives id 0 and mark 0, and counter rises to 1. The mark
    // is the stack height that endRegistrationScope() later unwinds to.
    ScopeMark m{g_scope.counter, static_cast<int>(g_scope.objects.size())};
    ++g_scope.counter;
    g_scope.openMark = m.mark;
    if (m.id == g_scope.counter - 1 && m.mark == static_cast<int>(g_scope.objects.size()))
        g_scope.openMark = -1;
    return m;
}

// Scopes end newest first: with counter at 2, ending id 0 is ignored until id 1 has ended. Objects
// above the mark are deleted in reverse order of registration.
void endRegistrationScope(ScopeMark scope)
{
    if (scope.id < 0 || g_scope.openMark != -1 || g_scope.counter != scope.id + 1 || scope.mark < 0)
        return;
    while (static_cast<int>(g_scope.objects.size()) > scope.mark) {
        auto [deleter, object] = g_scope.objects.back();
        // Popped before the deleter runs, so a deleter that registers another object does not
        // disturb this entry; the loop then deletes the new object too.
        g_scope.objects.pop_back();
        deleter(object);
    }
    --g_scope.counter;
}

void registerScopedObject(void (*deleter)(void*), void* object)
{
    g_scope.objects.emplace_back(deleter, object);
}

int registeredObjectCount()
{
    return static_cast<int>(g_scope.objects.size());
}

void setVersionFailureHook(VersionFailureHook hook)
{
    g_versionHook = hook;
}

void setInitFailureForTest(int s)
{
    g_failStep = s;
}

} // namespace uia

using namespace uia;

// Reports only the first mismatch. The build word has to be 0x00060031: low half 0x0031, high half
// 0x0006.
extern "C" void uiaCheckVersion(std::uint32_t uiaVersion, std::uint32_t buildWord)
{
    if (uiaVersion != kUiaVersionWord)
        return versionFailure(186);
    if ((buildWord & 0xFFFFu) != 0x0031u)
        return versionFailure(189);
    if ((buildWord >> 16) != 0x0006u)
        return versionFailure(192);
}

extern "C" bool uiaInit(std::uint32_t uiaVersion, std::uint32_t buildWord)
{
    try {
        gpCheckVersion(kGpVersionWord, kGpBuildWord);
        // Steps passed true cannot fail by themselves; they are points where
        // setInitFailureForTest() can stop the start.
        step(1, true);
        uiaCheckVersion(uiaVersion, buildWord);
        step(2, true);
        Keys::initTables();
        step(3, true);
        Keys::initNames();
        step(4, true);
        step(5, Font::initDefault());
        step(6, initMemoryDC());
        step(7, registerWindowClasses());
        if (!g_cursorsLoaded) {
            g_uiaScope = beginRegistrationScope();
            g_cursorsLoaded = true;
        }
        step(8, true);
    } catch (const InitFailure&) {
        // Undoes a start that stopped part-way. releaseMemoryDC() returns at once if the memory DC
        // was not set up, and the font and name clean-up accept an empty state.
        uiaExit();
        return false;
    }
    g_initialised = true;
    return true;
}

extern "C" void uiaExit()
{
    // Registered objects go first, while the window classes, caches and default font still exist.
    endRegistrationScope(g_uiaScope);
    g_uiaScope = ScopeMark{};
    unregisterWindowClasses();
    releaseMemoryDC();
    Font::releaseDefault();
    Keys::clearNames();
    g_initialised = false;
}

extern "C" bool uiaIsInitialised()
{
    return g_initialised;
}

// An index of 0 or below gives the current instance, which can be null; positive indexes give
// null.
extern "C" void* VMUIAEntry(void*, int index)
{
    return index <= 0 ? Application::instance() : nullptr;
}
