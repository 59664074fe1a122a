/*
 * Keeps a process-wide registry of driver factories, lets one opened driver be the current one,
 * and forwards the free asio functions to it. A TAsioDriverList copies the registry when built;
 * loadDriver creates the wanted driver through its factory and publishes a raw pointer in
 * currentAsioDriver. The free functions read that pointer on each call, and calls such as
 * asioStart answer kAsioNotPresent while it is null. The list entry keeps ownership, so closing
 * clears the pointer before destroying the driver. The normal order is loadDriver, asioInit, the
 * other calls, asioExit, releaseDriver.
 */
#include "dsp/devices/AsioDriver.h"

#include <cstring>
#include <mutex>

#include "dsp/devices/DeviceTypes.h"

std::unique_ptr<TAsioDriver> createJackAsioDriver(void* context);

namespace {

struct Builtin {
    std::string name;
    TAsioDriverFactory factory;
    void* context;
};

std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

std::vector<Builtin>& registry()
{
    // Built on first use, so a registration made during another file's static initialisation still
    // finds a ready vector.
    static std::vector<Builtin> r{{"JACK", &createJackAsioDriver, nullptr}};
    return r;
}

} // namespace

void asioRegisterBuiltinDriver(const char* name, TAsioDriverFactory factory, void* context)
{
    std::lock_guard<std::mutex> g(registryLock());
    // A known name has its factory and context replaced in place, so names stay unique and the
    // entry keeps its position, which becomes its id in lists built later.
    for (auto& b : registry()) {
        if (b.name == name) {
            b.factory = factory;
            b.context = context;
            return;
        }
    }
    registry().push_back({name, factory, context});
}

void asioUnregisterBuiltinDriver(const char* name)
{
    std::lock_guard<std::mutex> g(registryLock());
    auto& r = registry();
    for (auto it = r.begin(); it != r.end(); ++it) {
        if (it->name == name) {
            r.erase(it);
            return;
        }
    }
}

TAsioDriverList::TAsioDriverList()
{
    std::lock_guard<std::mutex> g(registryLock());
    for (const Builtin& b : registry()) {
        auto e = std::make_unique<TAsioDriverEntry>();
        e->id = int32_t(entries_.size());
        std::strncpy(e->name, b.name.c_str(), sizeof e->name - 1);
        e->factory = b.factory;
        e->context = b.context;
        entries_.push_back(std::move(e));
    }
}

TAsioDriverList::~TAsioDriverList()
{
    for (auto& e : entries_) {
        // The global pointer is checked before the reset, which would otherwise leave it pointing
        // at a destroyed driver. A driver made current by another list is left alone.
        if (e->driver && currentAsioDriver.load() == e->driver.get())
            currentAsioDriver = nullptr;
        e->driver.reset();
    }
}

int32_t TAsioDriverList::name(int32_t id, char* buffer, int32_t max) const
{
    if (!buffer)
        return kAsioListNullArgument;
    if (id < 0 || id >= count())
        return kAsioListNoEntry;
    const char* n = entries_[size_t(id)]->name;
    const int32_t len = int32_t(std::strlen(n));
    // The terminator must fit too: with max 32, a 31-character name is copied whole, while a
    // longer one becomes its first 28 characters plus "..." and the zero. A max of 1 to 3 gives an
    // empty string, and 0 or less writes nothing; these cases also return 0.
    if (len < max) {
        std::memcpy(buffer, n, size_t(len) + 1);
    } else if (max >= 4) {
        std::memcpy(buffer, n, size_t(max - 4));
        std::memcpy(buffer + max - 4, "...", 4);
    } else if (max > 0) {
        buffer[0] = 0;
    }
    return 0;
}

int32_t TAsioDriverList::openDriver(int32_t id, TAsioDriver** out)
{
    if (!out)
        return kAsioListNullArgument;
    if (id < 0 || id >= count())
        return kAsioListNoEntry;
    TAsioDriverEntry& e = *entries_[size_t(id)];
    if (e.driver)
        return kAsioListAlreadyOpen;
    // A missing factory and a factory that returns null end alike: the entry stays closed, out is
    // untouched and a later call may try again.
    e.driver = e.factory ? e.factory(e.context) : nullptr;
    if (!e.driver)
        return kAsioNotPresent;
    *out = e.driver.get();
    return 0;
}

int32_t TAsioDriverList::closeDriver(int32_t id)
{
    if (id >= 0 && id < count()) {
        TAsioDriverEntry& e = *entries_[size_t(id)];
        if (e.driver && currentAsioDriver.load() == e.driver.get())
            currentAsioDriver = nullptr;
        e.driver.reset();
    }
    return 0;
}

bool TAsioDriverList::currentDriverName(char* buffer) const
{
    buffer[0] = 0;
    if (current_ < 0)
        return false;
    return name(current_, buffer, 32) == 0;
}

bool TAsioDriverList::loadDriver(const char* wanted)
{
    char n[32];
    for (int32_t id = 0; id < count(); ++id) {
        // Names are compared in the form name() gives for 32 bytes, so a shortened name matches
        // only if wanted is shortened the same way.
        name(id, n, 32);
        if (std::strcmp(n, wanted) != 0)
            continue;
        char previous[32];
        // The old name is saved before releaseDriver resets current_. Releasing comes before
        // opening, so reloading the current driver builds a fresh object instead of failing with
        // kAsioListAlreadyOpen.
        const bool hadPrevious = currentDriverName(previous);
        releaseDriver();
        TAsioDriver* d = nullptr;
        if (openDriver(id, &d) == 0) {
            currentAsioDriver = d;
            current_ = id;
            return true;
        }
        currentAsioDriver = nullptr;
        // Falls back to the driver that was current before, but still returns false because the
        // wanted one did not open. The nested call starts with current_ at -1, so it has no
        // previous name and cannot recurse further.
        if (hadPrevious && std::strcmp(previous, wanted) != 0)
            loadDriver(previous);
        return false;
    }
    return false;
}

void TAsioDriverList::releaseDriver()
{
    if (current_ >= 0)
        closeDriver(current_);
    current_ = -1;
}

std::atomic<TAsioDriver*> currentAsioDriver{nullptr};

static TAsioDriver* cur()
{
    return currentAsioDriver.load(std::memory_order_acquire);
}

int32_t asioInit(TAsioDriverInfo* info)
{
    info->driverVersion = 0;
    std::strcpy(info->name, "No ASIO Driver");
    TAsioDriver* d = cur();
    if (!d)
        return kAsioNotPresent;
    if (d->init(info->systemHandle)) {
        std::strcpy(info->errorMessage, "No ASIO Driver Error");
        d->getDriverName(info->name);
        info->name[31] = 0;
        info->driverVersion = d->getDriverVersion();
        return 0;
    }
    // The message is fetched before the global is cleared; after that, later calls find no driver.
    // The object itself lives on until its list closes the entry.
    d->getErrorMessage(info->errorMessage);
    info->errorMessage[123] = 0;
    currentAsioDriver = nullptr;
    return kAsioNotPresent;
}

int32_t asioExit()
{
    // Only withdraws the pointer; the driver object is destroyed later, by closeDriver or the
    // list's destructor.
    currentAsioDriver = nullptr;
    return 0;
}

int32_t asioStart()
{
    auto* d = cur();
    return d ? d->start() : kAsioNotPresent;
}
int32_t asioStop()
{
    auto* d = cur();
    return d ? d->stop() : kAsioNotPresent;
}

int32_t asioGetChannels(int32_t* inputs, int32_t* outputs)
{
    auto* d = cur();
    // The counts are zeroed when no driver is set, so a caller that ignores the result sees no
    // channels instead of stale values.
    if (!d) {
        *inputs = *outputs = 0;
        return kAsioNotPresent;
    }
    return d->getChannels(inputs, outputs);
}

int32_t asioGetLatencies(int32_t* input, int32_t* output)
{
    auto* d = cur();
    if (!d) {
        *input = *output = 0;
        return kAsioNotPresent;
    }
    return d->getLatencies(input, output);
}

int32_t asioGetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity)
{
    auto* d = cur();
    if (!d) {
        *minimum = *maximum = *preferred = *granularity = 0;
        return kAsioNotPresent;
    }
    return d->getBufferSize(minimum, maximum, preferred, granularity);
}

int32_t asioCanSampleRate(double rate)
{
    auto* d = cur();
    return d ? d->canSampleRate(rate) : kAsioNotPresent;
}
int32_t asioGetSampleRate(double* rate)
{
    auto* d = cur();
    return d ? d->getSampleRate(rate) : kAsioNotPresent;
}
int32_t asioSetSampleRate(double rate)
{
    auto* d = cur();
    return d ? d->setSampleRate(rate) : kAsioNotPresent;
}

int32_t asioGetClockSources(TAsioClockSource* sources, int32_t* count)
{
    auto* d = cur();
    if (!d) {
        *count = 0;
        return kAsioNotPresent;
    }
    return d->getClockSources(sources, count);
}

int32_t asioSetClockSource(int32_t index)
{
    auto* d = cur();
    return d ? d->setClockSource(index) : kAsioNotPresent;
}

int32_t asioGetChannelInfo(TAsioChannelInfo* info)
{
    auto* d = cur();
    if (!d) {
        info->channelGroup = -1;
        info->type = 0;
        std::strcpy(info->name, "None");
        return kAsioNotPresent;
    }
    return d->getChannelInfo(info);
}

int32_t asioCreateBuffers(
    TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks)
{
    auto* d = cur();
    if (!d) {
        for (int32_t i = 0; i < count; ++i)
            infos[i].buffers[0] = infos[i].buffers[1] = nullptr;
        return kAsioNotPresent;
    }
    return d->createBuffers(infos, count, frames, callbacks);
}

int32_t asioDisposeBuffers()
{
    auto* d = cur();
    return d ? d->disposeBuffers() : kAsioNotPresent;
}
int32_t asioControlPanel()
{
    auto* d = cur();
    return d ? d->controlPanel() : kAsioNotPresent;
}
bool asioHasControlPanel()
{
    auto* d = cur();
    return d && d->hasControlPanel();
}
int32_t asioFuture(int32_t selector, void* parameter)
{
    auto* d = cur();
    return d ? d->future(selector, parameter) : kAsioNotPresent;
}
int32_t asioOutputReady()
{
    auto* d = cur();
    return d ? d->outputReady() : kAsioNotPresent;
}
