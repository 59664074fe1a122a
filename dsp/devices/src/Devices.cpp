/*
 * Keeps the one device manager and the C functions that reach devices through it. Building the
 * manager binds its list and active-device properties, then enumerates ASIO drivers, the MIDI
 * device and the ALSA PCMs, giving each an id. The dsp functions look a device up by that id and
 * forward the call; for audio devices (kind 0) a set, acquire or prime is then announced to the
 * listener registered under that name. Apart from creation, calls made while no manager exists
 * return 0 and do nothing.
 */
#include "dsp/devices/Devices.h"

#include <cstring>

#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/AsioDevice.h"
#include "dsp/devices/AudioDevice.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/PropertyTable.h"

static int managerActiveInfo(void* o, int32_t kind, uint32_t* size, uint32_t* flags);

namespace {
TDeviceManager* gManager = nullptr; // main thread only

TDeviceManager* mgr(void* o)
{
    return static_cast<TDeviceManager*>(o);
}
} // namespace

TDeviceManager::TDeviceManager(uintptr_t systemHandle)
    : listeners_(createPropertyTable())
    , systemHandle_(systemHandle)
{
    // Kind 0 is audio and 1 is MIDI in these bindings. Each hands this object back as o, so the
    // manager must stay at one address.
    properties_.bindInfo("AudioDeviceList", this,
        [](void* o, uint32_t* s, uint32_t* f) { return mgr(o)->deviceListInfo(0, s, f); });
    properties_.bindGet(
        "AudioDeviceList", this, [](void* o, void* d, uint32_t* s) { return mgr(o)->deviceList(0, d, s); });
    properties_.bindInfo("MIDIDeviceList", this,
        [](void* o, uint32_t* s, uint32_t* f) { return mgr(o)->deviceListInfo(1, s, f); });
    properties_.bindGet(
        "MIDIDeviceList", this, [](void* o, void* d, uint32_t* s) { return mgr(o)->deviceList(1, d, s); });
    properties_.bindInfo("ActiveAudioDevice", this,
        [](void* o, uint32_t* s, uint32_t* f) { return managerActiveInfo(o, 0, s, f); });
    properties_.bindInfo("ActiveMIDIDevice", this,
        [](void* o, uint32_t* s, uint32_t* f) { return managerActiveInfo(o, 1, s, f); });
    properties_.bindGet("ActiveAudioDevice", this,
        [](void* o, void* d, uint32_t* s) { return mgr(o)->activeDevice(0, d, s); });
    properties_.bindGet("ActiveMIDIDevice", this,
        [](void* o, void* d, uint32_t* s) { return mgr(o)->activeDevice(1, d, s); });
    enumerateDevices();
}

// Reports 4 bytes once an acquired device of the kind is found and 0 when there is none, the same
// sizes activeDevice returns.
static int managerActiveInfo(void* o, int32_t kind, uint32_t* size, uint32_t* flags)
{
    *size = 0;
    for (TAudioDevice* d : mgr(o)->devices())
        if (d->kind() == kind && d->isAcquired()) {
            *size = 4;
            break;
        }
    *flags = 1;
    return 0;
}

TDeviceManager::~TDeviceManager()
{
    // Devices go first: the ALSA ones hold captures_ and all were attached with the listener
    // table, so both must outlive them.
    for (TAudioDevice* d : devices_)
        delete d;
    devices_.clear();
    delete captures_;
    // The table holds listeners as untyped pointers, so each is deleted through its own type
    // before the nodes go.
    for (TPropertyNode* n = nextProperty(listeners_, nullptr); n; n = nextProperty(listeners_, n))
        delete static_cast<TChangeListener*>(n->value);
    destroyPropertyTable(listeners_);
}

// Adding order decides the ids and which device addDevice picks as default: with two ASIO drivers
// they get 1 and 2, the MIDI device 3, and the timer-driven ALSA devices start at 4.
void TDeviceManager::enumerateDevices()
{
    {
        TAsioDriverList list;
        for (int32_t i = 0; i < list.count(); ++i) {
            char name[32];
            list.name(i, name, 32);
            addDevice(new TAsioDevice(0, name, systemHandle_), true);
        }
    }
    midiDevice_ = new TWinMidiDevice(1, &midiListener_);
    addDevice(midiDevice_, true);

    // ALSA PCMs: a timer-driven device per playback PCM (at most 16) with the
    // capture PCMs (at most 32) to pair it with, then a buffer-driven device
    // per playback PCM. The buffer-driven ones never become the default.
    TPcmBackend* pcm = dspPcmBackend();
    std::vector<TPcmDeviceInfo> outputs;
    pcm->list(false, outputs);
    captures_ = new TCaptureList;
    pcm->list(true, captures_->devices);
    // Trimmed before a device receives captures_, because devices keep the pointer and select a
    // capture PCM by its index in this list.
    if (captures_->devices.size() > 32)
        captures_->devices.resize(32);
    std::vector<TAudioDevice*> timed;
    for (const TPcmDeviceInfo& o : outputs) {
        if (timed.size() >= 16)
            break;
        timed.push_back(new TDirectSoundDevice(o, captures_));
    }
    for (TAudioDevice* d : timed)
        addDevice(d, true);
    // No cap applies here: 20 playback PCMs give 16 timer-driven devices and 20 of these.
    for (const TPcmDeviceInfo& o : outputs)
        addDevice(new TMmeDevice(o, captures_), false);
}

// Takes ownership of the device: the destructor deletes whatever is in devices_.
void TDeviceManager::addDevice(TAudioDevice* device, bool mayBeDefault)
{
    // Ids are handed out in sequence from 1: unique while the manager lives,
    // never 0 (which callers read as "no device").
    device->attach(nextId_++, &ring_, &listeners_);
    devices_.push_back(device);
    if (mayBeDefault && defaultDevice_ == 0)
        defaultDevice_ = device->id();
}

TAudioDevice* TDeviceManager::findDevice(uint32_t id) const
{
    for (TAudioDevice* d : devices_)
        if (d->id() == id)
            return d;
    return nullptr;
}

void TDeviceManager::notify(const char* name, uint32_t id)
{
    if (auto* l = static_cast<TChangeListener*>(findProperty(listeners_, name)))
        l->function(name, id, l->first, l->second);
}

int TDeviceManager::deviceListInfo(int32_t kind, uint32_t* size, uint32_t* flags) const
{
    uint32_t n = 0;
    for (TAudioDevice* d : devices_)
        n += d->kind() == kind;
    *size = 4 * n;
    if (!devices_.empty())
        *flags = 0;
    return 0;
}

int TDeviceManager::deviceList(int32_t kind, void* data, uint32_t* size) const
{
    // The caller's byte count sets how many ids it gets. With three audio devices and one MIDI
    // device, 8 bytes receive the first two audio ids, while 20 bytes ask for five, more than all
    // devices together, and nothing is written.
    const uint32_t want = *size / 4;
    if (want > devices_.size())
        return 0;
    uint32_t n = 0;
    for (TAudioDevice* d : devices_) {
        if (n >= want)
            break;
        if (d->kind() == kind)
            propertyPut<uint32_t>(data, 4 * n++, d->id());
    }
    return 0;
}

// The first acquired device of the kind wins. With none, id 0 is still written, so data needs room
// for 4 bytes even though size comes back as 0.
int TDeviceManager::activeDevice(int32_t kind, void* data, uint32_t* size) const
{
    for (TAudioDevice* d : devices_) {
        if (d->kind() == kind && d->isAcquired()) {
            propertyPut<uint32_t>(data, 0, d->id());
            *size = 4;
            return 0;
        }
    }
    propertyPut<uint32_t>(data, 0, 0);
    *size = 0;
    return 0;
}

// ---- facade -------------------------------------------------------------------

extern "C" {

int dspCreateDeviceManager(uint32_t, uintptr_t systemHandle)
{
    if (gManager)
        return kDspManagerExists;
    gManager = new TDeviceManager(systemHandle);
    return 0;
}

int dspDestroyDeviceManager()
{
    // Deleting a null manager does nothing, so a repeated call also returns 0.
    delete gManager;
    gManager = nullptr;
    return 0;
}

// A 0 result alone does not prove that size and flags were filled: without a manager they stay as
// the caller left them.
int dspGetPropertyInfo(const char* name, uint32_t device, uint32_t* size, uint32_t* flags)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    return d ? d->propertyInfo(name, size, flags) : kDspUnknownDevice;
}

int dspGetProperty(const char* name, uint32_t device, void* data, uint32_t* size)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    return d ? d->getProperty(name, data, size) : kDspUnknownDevice;
}

int dspSetProperty(const char* name, uint32_t device, const void* data, uint32_t size)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    if (!d)
        return 0;
    const int r = d->setProperty(name, data, size);
    // The listener hears of the set after the device has handled it, whether accepted or refused,
    // since r is not consulted.
    if (d->kind() == 0)
        gManager->notify(name, device);
    return r;
}

int dspGetManagerPropertyInfo(const char* name, uint32_t* size, uint32_t* flags)
{
    return gManager ? gManager->managerInfo(name, size, flags) : 0;
}

int dspGetManagerProperty(const char* name, void* data, uint32_t* size)
{
    return gManager ? gManager->managerGet(name, data, size) : 0;
}

int dspAcquireDevice(uint32_t device, int flag)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    if (!d)
        return kDspUnknownDevice;
    const int r = d->acquire(flag != 0);
    if (d->kind() == 0)
        gManager->notify("Acquire", device);
    return r;
}

int dspIsDeviceAcquired(uint32_t device)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    // Yes, no and the unknown-device code share one return value, so compare it with 1 instead of
    // testing for nonzero.
    return d ? (d->isAcquired() ? 1 : 0) : kDspUnknownDevice;
}

int dspPrimeDevice(uint32_t device, int flag)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    if (!d)
        return kDspUnknownDevice;
    const int r = d->prime(flag != 0);
    if (d->kind() == 0)
        gManager->notify("Prime", device);
    return r;
}

int dspIsDevicePrimed(uint32_t device)
{
    if (!gManager)
        return 0;
    TAudioDevice* d = gManager->findDevice(device);
    return d ? (d->isPrimed() ? 1 : 0) : kDspUnknownDevice;
}

int dspSendMidi(const TMidiEvent* event)
{
    if (!gManager)
        return 0;
    TWinMidiDevice* m = gManager->midiDevice();
    return m ? m->sendMidi(event) : kDspUnknownDevice;
}

int dspSetMidiListener(TMidiEventCallback listener)
{
    if (gManager)
        gManager->setMidiListener(listener);
    return 0;
}

int dspSetDeviceCallback(uint32_t device, TDeviceIOCallback callback, void* userData, void* userBuffer)
{
    if (!gManager)
        return 0;
    if (TAudioDevice* d = gManager->findDevice(device))
        d->setCallback(callback, userData, userBuffer);
    return 0;
}

int dspGetState(uint32_t* out)
{
    if (!gManager)
        return 0;
    *out = gManager->defaultDevice();
    return 0;
}

} // extern "C"
