/*
 * Connects a host's AudioIO to one audio device and one MIDI device through the dsp device calls.
 * start comes first: it creates the device manager, fills the device lists and opens MIDI.
 * loadSettings then searches those lists, acquires an audio device, applies rate, latency and
 * ports, and begins streaming. From there the driver calls ioCallback, and onBlock takes the
 * block's MIDI ring, follows the MIDI clock and hands the unmuted buffers to processBlock of the
 * base class. Routing and mute tables are atomics because the audio thread reads them while
 * control code writes them.
 */
#include "dsp/devices/AudioSystem.h"

#include "dsp/devices/JackStatus.h"

#include <cstdio>
#include <cstring>

#include "dsp/devices/Devices.h"
#include "dsp/devices/MidiEventRing.h"
#include "dsp/devices/PropertyTable.h"
#include "gp/Settings.h"

// Counts the systems between start and stop; stop uses it to decide who destroys the shared device
// manager.
std::atomic<int> AudioSystem::runningSystems_{0};
// The constructor adds one and the destructor does not subtract, so a system built after another
// was destroyed still gets a new number, and with it other settings names.
std::atomic<int> AudioSystem::instances_{0};

namespace {
int readSettingInt(const std::string& name, int fallback)
{
    // Preset with the fallback, so the caller gets it when there is no settings store.
    int32_t v = fallback;
    if (gpSettings)
        gpSettings->readInt(name.c_str(), fallback, &v, SettingsScopeUserThenMachine);
    return v;
}
std::string readSettingText(const std::string& name)
{
    // Stays empty without a settings store; loadSettings takes an empty device name to mean that
    // nothing was stored.
    std::string v;
    if (gpSettings)
        gpSettings->readString(name.c_str(), "", &v, SettingsScopeUserThenMachine);
    return v;
}
void writeSettingInt(const std::string& name, int value)
{
    if (gpSettings)
        gpSettings->writeInt(name.c_str(), value, 0);
}
void writeSettingText(const std::string& name, const std::string& value)
{
    if (gpSettings)
        gpSettings->writeString(name.c_str(), value, 0);
}

// A stored routing entry: a device port 0..31 or -1; anything else is -1.
int routingValue(int v)
{
    return v >= 0 && v < 32 ? v : -1;
}
} // namespace

// fetch_add returns the count before the addition, so the first system becomes instance 0, which
// has the plain settings names and is the one that opens the MIDI device.
AudioSystem::AudioSystem(AudioIO* io)
    : AudioSystemBase(io)
    , instance_(instances_.fetch_add(1))
{
    for (int k = 0; k < 32; ++k) {
        outputRouting_[k] = -1;
        inputRouting_[k] = -1;
        outputMuted_[k] = false;
        inputMuted_[k] = false;
        midiOutEnabled_[k] = false;
    }
}

AudioSystem::~AudioSystem()
{
    // The test matters: stop on a system that was not started would find a count of 0 and destroy
    // the manager. The device is stopped before the host is detached, while the callback's object
    // is still whole.
    if (running_.load())
        stop();
    detachAudioIO();
}

// Instance 0 gives "AB SampleRate", instance 2 gives "AB 2 SampleRate", so several systems keep
// separate settings. Names are cut at 255 characters. Loading and saving both go through here and
// must use the same keys.
std::string AudioSystem::settingsName(const std::string& key) const
{
    char name[256];
    if (instance_ == 0)
        std::snprintf(name, sizeof name, "%s %s", "AB", key.c_str());
    else
        std::snprintf(name, sizeof name, "%s %d %s", "AB", instance_, key.c_str());
    return name;
}

bool AudioSystem::isChannelMuted(bool output, int channel)
{
    if (channel < 0 || channel >= 32)
        return false;
    // Relaxed order is enough because each flag stands alone; no other data is published through
    // it.
    return (output ? outputMuted_ : inputMuted_)[channel].load(std::memory_order_relaxed);
}

void AudioSystem::setChannelMuted(bool output, int channel, bool muted)
{
    if (channel < 0 || channel >= 32)
        return;
    (output ? outputMuted_ : inputMuted_)[channel].store(muted, std::memory_order_relaxed);
}

// Stricter than the base class: besides being active and not suspended, the system needs a chosen
// device that is both acquired and primed.
bool AudioSystem::isRunning()
{
    if (!AudioSystemBase::isRunning() || audioDevice_ < 0)
        return false;
    return dspIsDeviceAcquired(uint32_t(audioDevice_)) == 1 && dspIsDevicePrimed(uint32_t(audioDevice_)) == 1;
}

// ---- device lists and properties --------------------------------------------------

static int fillList(const char* property, std::vector<int32_t>& out)
{
    out.clear();
    uint32_t size = 0, flags = 0;
    // The first call asks for the size in bytes, the second fetches the ids. A size left at 0
    // means no list, and the output vector is then already empty.
    dspGetManagerPropertyInfo(property, &size, &flags);
    if (size == 0)
        return kDspNoSuchDevice;
    std::vector<uint32_t> ids(size / 4);
    if (dspGetManagerProperty(property, ids.data(), &size) != 0)
        return kDspNoSuchDevice;
    for (uint32_t id : ids) {
        char name[512];
        uint32_t n = sizeof name;
        // An id whose name cannot be read is left out, since loadSettings finds devices by name.
        if (dspGetProperty("DeviceName", id, name, &n) == 0)
            out.push_back(int32_t(id));
    }
    return 0;
}

int AudioSystem::getAudioDeviceList()
{
    return fillList("AudioDeviceList", audioDevices_);
}
int AudioSystem::getMidiDeviceList()
{
    return fillList("MIDIDeviceList", midiDevices_);
}

// The name is cleared first, so a false result leaves it empty rather than holding the previous
// device's name.
bool AudioSystem::getDeviceName(int32_t device, std::string& name)
{
    name.clear();
    uint32_t size = 0, flags = 0;
    if (dspGetPropertyInfo("DeviceName", uint32_t(device), &size, &flags) != 0 || size == 0)
        return false;
    // One zero byte more than the property needs, so the text ends even if the property brings no
    // terminator.
    std::vector<char> buf(size + 1, 0);
    if (dspGetProperty("DeviceName", uint32_t(device), buf.data(), &size) != 0)
        return false;
    name = buf.data();
    return true;
}

int AudioSystem::getDriverType(int32_t device)
{
    int32_t desc[2] = {0, 0};
    uint32_t size = 8;
    if (dspGetProperty("DeviceDescription", uint32_t(device), desc, &size) != 0)
        return 0;
    return desc[1];
}

// Fetches the raw port list, a 32-bit count followed by fixed-size entries. True means that all
// the counted entries lie inside the buffer; portCount and getPortName rely on this and walk the
// entries without further checks.
bool AudioSystem::readPorts(int32_t device, std::vector<uint8_t>& list)
{
    uint32_t size = 0, flags = 0;
    if (dspGetPropertyInfo("PortDescription", uint32_t(device), &size, &flags) != 0 || size < 4)
        return false;
    list.assign(size, 0);
    if (dspGetProperty("PortDescription", uint32_t(device), list.data(), &size) != 0)
        return false;
    const int32_t count = propertyTake<int32_t>(list.data(), 0);
    // The count is widened to 64 bits before the multiplication, so a huge count cannot wrap round
    // and pass the size test.
    return count >= 0 && kPortListHeader + uint64_t(count) * kPortEntrySize <= list.size();
}

int AudioSystem::portCount(int32_t device, bool output)
{
    std::vector<uint8_t> list;
    if (!readPorts(device, list))
        return 0;
    const int32_t count = propertyTake<int32_t>(list.data(), 0);
    int n = 0;
    // Compares two truth values and adds the result, so an entry counts 1 when its direction is
    // the one asked for and 0 otherwise.
    for (int32_t k = 0; k < count; ++k)
        n += (portEntry(list.data(), k)[kPortEntryDirection] != 0) == output;
    return n;
}

// n counts within one direction, not through the whole list. With entries input, output, output,
// asking for output 1 gives the third entry. A negative n or one past the end matches nothing and
// returns false.
bool AudioSystem::getPortName(int32_t device, bool output, int n, std::string& name)
{
    name.clear();
    std::vector<uint8_t> list;
    if (!readPorts(device, list))
        return false;
    const int32_t count = propertyTake<int32_t>(list.data(), 0);
    int seen = 0;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* e = portEntry(list.data(), k);
        if ((e[kPortEntryDirection] != 0) != output)
            continue;
        if (seen++ == n) {
            // One byte longer than the name field and zeroed, so a name that fills the field
            // completely is still terminated.
            char text[kPortEntryNameSize + 1] = {};
            std::memcpy(text, e + kPortEntryName, kPortEntryNameSize);
            name = text;
            return true;
        }
    }
    return false;
}

// Ports are changed with the same record layout that readPorts reads: a count, here 1, and one
// entry. The property name decides which kind of change it is.
static int setOnePort(const char* property, int32_t device, int port, bool output, bool active, bool enabled)
{
    uint8_t rec[kPortListMinimum] = {};
    propertyPut<int32_t>(rec, 0, 1);
    uint8_t* e = portEntry(rec, 0);
    propertyPut<int32_t>(e, 0, port);
    e[kPortEntryDirection] = output ? 1 : 0;
    e[kPortEntryActive] = active;
    e[kPortEntryEnabled] = enabled;
    return dspSetProperty(property, uint32_t(device), rec, sizeof rec);
}

// One switch sets both the active and the enabled byte of the entry; the two setters below do the
// same under other property names.
int AudioSystem::setPortEnabled(int32_t device, int port, bool output, bool on)
{
    return setOnePort("EnableAudioPort", device, port, output, on, on);
}
int AudioSystem::setPortActive(int32_t device, int port, bool output, bool on)
{
    return setOnePort("ActiveAudioPort", device, port, output, on, on);
}
int AudioSystem::setMidiPortEnabled(int32_t device, int port, bool output, bool on)
{
    return setOnePort("PortDescription", device, port, output, on, on);
}

// The fallback stands for a failed read. Callers that pass 0 cannot tell a failure from a stored
// 0, and those in this class treat both alike.
int AudioSystem::readIntProperty(const char* name, int32_t device, int fallback)
{
    int32_t v = 0;
    uint32_t size = 4;
    if (dspGetProperty(name, uint32_t(device), &v, &size) != 0)
        return fallback;
    return v;
}

// The result is above 0 in every case, since an unreadable or non-positive rate becomes 44100.
// Code that must know whether the device really answered uses readIntProperty directly.
int AudioSystem::getSampleRate(int32_t device)
{
    const int r = readIntProperty("SampleRate", device, 0);
    return r > 0 ? r : 44100;
}

// Sets the host side and the clock first, then asks the device. The return value is the rate asked
// for, not the one the device took up, so the loading code reads the property back afterwards.
int AudioSystem::setSampleRate(int32_t device, int rate)
{
    setDeviceSampleRate(rate);
    clock_.setSampleRate(rate);
    int32_t v = rate;
    dspSetProperty("SampleRate", uint32_t(device), &v, 4);
    return rate;
}

int AudioSystem::getLatency(int32_t device)
{
    return readIntProperty("Latency", device, 0);
}
int AudioSystem::getInputLatency(int32_t device)
{
    return readIntProperty("SetInLatency", device, 0);
}
int AudioSystem::getBufferSize(int32_t device)
{
    return readIntProperty("BufferSize", device, 0);
}
int AudioSystem::setLatency(int32_t device, int ms)
{
    int32_t v = ms;
    return dspSetProperty("Latency", uint32_t(device), &v, 4);
}
int AudioSystem::setInputLatency(int32_t device, int ms)
{
    int32_t v = ms;
    return dspSetProperty("SetInLatency", uint32_t(device), &v, 4);
}

// Reads the second and third 32-bit words of the property, at bytes 4 and 8, hence the minimum of
// 12 bytes. On failure the caller's two values stay as they were.
static bool latencyRange(const char* name, int32_t device, int* mn, int* mx)
{
    uint32_t size = 0, flags = 0;
    if (dspGetPropertyInfo(name, uint32_t(device), &size, &flags) != 0 || size < 12)
        return false;
    std::vector<uint8_t> buf(size);
    if (dspGetProperty(name, uint32_t(device), buf.data(), &size) != 0)
        return false;
    *mn = propertyTake<int32_t>(buf.data(), 4);
    *mx = propertyTake<int32_t>(buf.data(), 8);
    return true;
}

bool AudioSystem::getLatencyRange(int32_t device, int* mn, int* mx)
{
    return latencyRange("Latency", device, mn, mx);
}
bool AudioSystem::getInputLatencyRange(int32_t device, int* mn, int* mx)
{
    return latencyRange("SetInLatency", device, mn, mx);
}

// The flags word of the property info is taken as the sign that the property can be set; a failed
// query counts as not writable.
static bool writable(const char* name, int32_t device)
{
    uint32_t size = 0, flags = 0;
    return dspGetPropertyInfo(name, uint32_t(device), &size, &flags) == 0 && flags != 0;
}
bool AudioSystem::isLatencyAdjustable(int32_t device)
{
    return writable("Latency", device);
}
bool AudioSystem::isInputLatencyAdjustable(int32_t device)
{
    return writable("SetInLatency", device);
}

// Any answer but "unknown property" counts as yes, so a device that knows the property but cannot
// give its value now still has it. hasControlPanel is stricter and wants success.
static bool exists(const char* name, int32_t device)
{
    uint32_t size = 0, flags = 0;
    return dspGetPropertyInfo(name, uint32_t(device), &size, &flags) != kDspUnknownProperty;
}
bool AudioSystem::hasControlPanel(int32_t device)
{
    // Only a loaded driver that has a panel answers; one that cannot open
    // its panel now has nothing to offer.
    uint32_t size = 0, flags = 0;
    return dspGetPropertyInfo("ControlPanel", uint32_t(device), &size, &flags) == 0;
}
bool AudioSystem::hasBufferSize(int32_t device)
{
    return exists("BufferSize", device);
}

bool AudioSystem::openControlPanel(int32_t device)
{
    int32_t v = 0;
    uint32_t size = 4;
    // The return code is not used; v starts at 0, so a call that does not write it reports false.
    dspGetProperty("ControlPanel", uint32_t(device), &v, &size);
    return v != 0;
}

void AudioSystem::getSampleRateList(int32_t device, std::vector<int>& rates)
{
    rates.clear();
    uint32_t size = 0, flags = 0;
    if (dspGetPropertyInfo("SampleRateList", uint32_t(device), &size, &flags) != 0 || size < 4)
        return;
    std::vector<uint8_t> buf(size);
    if (dspGetProperty("SampleRateList", uint32_t(device), buf.data(), &size) != 0)
        return;
    int32_t n = propertyTake<int32_t>(buf.data(), 0);
    // The count must fit the bytes received: 3 rates need 4 + 3 * 4 = 16 bytes. The sum is done in
    // 64 bits so that a large count cannot wrap.
    if (n < 0 || 4 + uint64_t(n) * 4 > buf.size())
        return;
    for (int32_t i = 0; i < n; ++i) {
        const int r = propertyTake<int32_t>(buf.data(), 4 + 4 * uint32_t(i));
        // Offers just the rates the host can work at, directly or through conversion, so the list
        // can change when conversion is switched.
        if (isSampleRateUsable(r))
            rates.push_back(r);
    }
}

std::vector<TDeviceEntry> AudioSystem::getInputDeviceList(int32_t device)
{
    std::vector<TDeviceEntry> out;
    uint32_t size = 0, flags = 0;
    if (dspGetPropertyInfo("AudioInDeviceList", uint32_t(device), &size, &flags) != 0)
        return out;
    std::vector<uint8_t> buf(size);
    if (size == 0 || dspGetProperty("AudioInDeviceList", uint32_t(device), buf.data(), &size) != 0)
        return out;
    // Takes whole records only; bytes left over at the end that do not make up a full entry are
    // ignored.
    for (size_t off = 0; off + sizeof(TDeviceEntry) <= buf.size(); off += sizeof(TDeviceEntry)) {
        TDeviceEntry e;
        std::memcpy(&e, &buf[off], sizeof e);
        // Forces an end to the name, because loadSettings compares it as a C string.
        e.name[63] = 0;
        out.push_back(e);
    }
    return out;
}

bool AudioSystem::getActiveInputDevice(int32_t device, TDeviceEntry* entry)
{
    uint32_t size = sizeof(TDeviceEntry);
    if (dspGetProperty("ActiveAudioInDevice", uint32_t(device), entry, &size) != 0)
        return false;
    entry->name[63] = 0;
    return true;
}

int AudioSystem::setInputDevice(int32_t device, const TDeviceEntry& entry)
{
    return dspSetProperty("AudioInDevice", uint32_t(device), &entry, sizeof entry);
}

// A failed acquire returns before audioDevice_ is touched, so the earlier selection stays
// recorded.
bool AudioSystem::selectAudioDevice(int32_t device, bool acquire)
{
    const int r = dspAcquireDevice(uint32_t(device), acquire ? 1 : 0);
    if (r != 0)
        return false;
    audioDevice_ = device;
    if (acquire) {
        // The device opens at a rate of its own (another device's rate, or
        // what it was last set to); the host must render at that rate, not
        // at the rate of the device it replaces.
        const int rate = getSampleRate(device);
        setDeviceSampleRate(rate);
        clock_.setSampleRate(rate);
        // Attached once the host rate is set, with this object as user data; the object must
        // therefore outlive the device's streaming.
        dspSetDeviceCallback(uint32_t(device), &AudioSystem::ioCallback, this, nullptr);
    }
    return true;
}

bool AudioSystem::audioStreaming() const
{
    return audioDevice_ >= 0 && dspIsDevicePrimed(uint32_t(audioDevice_)) == 1;
}

bool AudioSystem::startStreaming(int32_t device, bool prime)
{
    const int latencyMs = getLatency(device);
    const int rate = getSampleRate(device);
    // The latency in frames for the clock: 10 ms at 48000 Hz gives 480. A latency of 0, which also
    // stands for an unreadable one, falls back to the buffer size.
    clock_.latencySamples
        = latencyMs != 0 ? int32_t(double(rate) * 0.001 * latencyMs) : getBufferSize(device);
    // Stream positions start from 0 again, and this has to happen before priming, after which
    // onBlock advances the counter.
    sampleCounter_ = 0;
    return dspPrimeDevice(uint32_t(device), prime ? 1 : 0) == 0;
}

// The table gives the device port of each host channel. Entries past count, or outside 0..31,
// become -1. Several channels may name one port.
void AudioSystem::applyAudioRouting(int32_t device, const int* table, int count, bool output)
{
    auto& routing = output ? outputRouting_ : inputRouting_;
    for (int k = 0; k < 32; ++k)
        routing[k] = k < count ? routingValue(table[k]) : -1;
    const int ports = portCount(device, output);
    // A port is switched on if at least one channel uses it. With the table 0, 0, -1, 3 and four
    // ports, ports 0 and 3 go on and ports 1 and 2 off.
    for (int p = 0; p < ports; ++p) {
        bool used = false;
        for (int k = 0; k < 32; ++k)
            used |= routing[k].load() == p;
        setPortEnabled(device, p, output, used);
        setPortActive(device, p, output, used);
    }
}

// Keeps the flags even when there is no device, so that saveSettings writes them back unchanged.
// midiOutEnabled_ mirrors the output flags as atomics for sendMidi.
void AudioSystem::applyMidiPorts(int32_t device, const int* flags, int count, bool output)
{
    int* mine = output ? midiOutPorts_ : midiInPorts_;
    for (int k = 0; k < 32; ++k) {
        mine[k] = k < count ? flags[k] : 0;
        if (output)
            midiOutEnabled_[k] = mine[k] != 0;
    }
    if (device < 0)
        return;
    const int ports = portCount(device, output);
    // The flag arrays hold 32 entries, so ports beyond that are left as the device has them.
    for (int p = 0; p < ports && p < 32; ++p)
        setMidiPortEnabled(device, p, output, mine[p] != 0);
}

// ---- life -----------------------------------------------------------------------------

bool AudioSystem::start(uintptr_t nativeWindow)
{
    dspCreateDeviceManager(65537, nativeWindow);
    dspSetMidiListener(&AudioSystem::midiListener);
    // Both lists come from the manager, so they are filled after it is created.
    getAudioDeviceList();
    getMidiDeviceList();
    audioDevice_ = -1;
    for (int k = 0; k < 32; ++k) {
        outputRouting_[k] = -1;
        inputRouting_[k] = -1;
        outputMuted_[k] = false;
        inputMuted_[k] = false;
        midiInPorts_[k] = midiOutPorts_[k] = 0;
        midiOutEnabled_[k] = false;
    }
    midiDevice_ = -1;
    // Restricted to instance 0, so that further systems do not try to acquire the same MIDI
    // device. For them midiDevice_ stays -1 and MIDI ports are stored but not applied.
    if (!midiDevices_.empty() && instance_ == 0) {
        midiDevice_ = midiDevices_[0];
        dspAcquireDevice(uint32_t(midiDevice_), 1);
        dspSetDeviceCallback(uint32_t(midiDevice_), &AudioSystem::ioCallback, this, nullptr);
        dspPrimeDevice(uint32_t(midiDevice_), 1);
    }
    // The exchange makes a second start harmless to the count: only the change from stopped to
    // running adds one.
    if (!running_.exchange(true, std::memory_order_acq_rel))
        runningSystems_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void AudioSystem::stop()
{
    if (audioDevice_ >= 0) {
        // Streaming ends before the device is given back; the MIDI device below follows the same
        // order.
        dspPrimeDevice(uint32_t(audioDevice_), 0);
        dspAcquireDevice(uint32_t(audioDevice_), 0);
    }
    if (midiDevice_ >= 0) {
        dspPrimeDevice(uint32_t(midiDevice_), 0);
        dspAcquireDevice(uint32_t(midiDevice_), 0);
    }
    const bool wasRunning = running_.exchange(false, std::memory_order_acq_rel);
    // The manager is shared by every started system: the last one ends it.
    const int stillRunning = wasRunning ? runningSystems_.fetch_sub(1, std::memory_order_acq_rel) - 1
                                        : runningSystems_.load(std::memory_order_acquire);
    if (stillRunning == 0)
        dspDestroyDeviceManager();
    // The ring came with a device block; without it readDeviceMidiEvent reports no events.
    ring_ = nullptr;
}

bool AudioSystem::loadSettings()
{
    // The device in use is released first, because the stored name may well choose the same one
    // again.
    if (audioDevice_ >= 0)
        dspAcquireDevice(uint32_t(audioDevice_), 0);
    audioDevice_ = -1;
    for (int k = 0; k < 32; ++k) {
        outputRouting_[k] = -1;
        inputRouting_[k] = -1;
        midiInPorts_[k] = midiOutPorts_[k] = 0;
        midiOutEnabled_[k] = false;
    }
    const std::string stored = readSettingText(settingsName("AudioDevice"));
    if (stored.empty())
        return loadFreshConfiguration();
    // The exact name first; then the first device whose name shares the first
    // 20 characters (names stored by earlier versions were compared that way).
    int32_t chosen = -1;
    std::string name;
    for (int32_t id : audioDevices_)
        if (chosen < 0 && getDeviceName(id, name) && name == stored)
            chosen = id;
    // A name shorter than 20 characters has to match in full. chosen ends the search: once it is
    // set, the remaining ids are not even asked for their names.
    for (int32_t id : audioDevices_)
        if (chosen < 0 && getDeviceName(id, name) && name.compare(0, 20, stored, 0, 20) == 0
            && std::min<size_t>(name.size(), 20) == std::min<size_t>(stored.size(), 20))
            chosen = id;
    if (chosen < 0)
        return false;
    if (dspAcquireDevice(uint32_t(chosen), 1) != 0)
        return false;
    // Recorded only after the acquire succeeded, so the failures above leave audioDevice_ at -1.
    audioDevice_ = chosen;
    dspSetDeviceCallback(uint32_t(chosen), &AudioSystem::ioCallback, this, nullptr);
    const std::string input = readSettingText(settingsName("AudioInputDevice"));
    if (!input.empty()) {
        for (const TDeviceEntry& e : getInputDeviceList(chosen)) {
            if (std::strncmp(e.name, input.c_str(), 20) == 0) {
                setInputDevice(chosen, e);
                break;
            }
        }
    }
    int out[32], in[32], midiOut[32], midiIn[32];
    for (int n = 0; n < 32; ++n) {
        out[n] = routingValue(readSettingInt(settingsName("OutputChannel " + std::to_string(n)), -1));
        in[n] = routingValue(readSettingInt(settingsName("InputChannel " + std::to_string(n)), -1));
    }
    const int rate = readSettingInt(settingsName("SampleRate"), 44100);
    // The device may settle on another rate. If 44100 is asked for and 48000 reported, the second
    // call sets host and clock to 48000, so that sound keeps its pitch.
    setSampleRate(chosen, rate > 0 ? rate : 44100);
    // Read raw, because getSampleRate would turn an unreadable rate into 44100 and hide that the
    // device gave no answer.
    const int actual = readIntProperty("SampleRate", chosen, 0);
    if (actual > 0 && actual != rate)
        setSampleRate(chosen, actual);
    setLatency(chosen, readSettingInt(settingsName("Latency"), 10));
    setInputLatency(chosen, readSettingInt(settingsName("InputLatency"), 10));
    for (int n = 0; n < 32; ++n) {
        midiOut[n] = readSettingInt(settingsName("MidiOutPort " + std::to_string(n)), 0);
        midiIn[n] = readSettingInt(settingsName("MidiInPort " + std::to_string(n)), 0);
    }
    applyAudioRouting(chosen, out, 32, true);
    applyAudioRouting(chosen, in, 32, false);
    // midiDevice_ may be -1 here; the flags are then kept without touching a device.
    applyMidiPorts(midiDevice_, midiIn, 32, false);
    applyMidiPorts(midiDevice_, midiOut, 32, true);
    // A device that does not start is a failed load: the caller offers the setup.
    return startStreaming(chosen, true);
}

bool AudioSystem::loadFreshConfiguration()
{
    // Nothing stored yet: JACK when a server answers, else ALSA's default PCM.
    // Nothing is written until the user confirms the setup dialog.
    auto open = [&](const char* wanted) -> int32_t {
        std::string name;
        // The first device with the exact name decides. If it cannot be acquired the result is -1,
        // and no other device is tried under that name.
        for (int32_t id : audioDevices_)
            if (getDeviceName(id, name) && name == wanted)
                return dspAcquireDevice(uint32_t(id), 1) == 0 ? id : -1;
        return -1;
    };
    int32_t chosen = dspJackServerRunning() ? open("JACK") : -1;
    if (chosen < 0)
        chosen = open("ALSA default");
    if (chosen < 0)
        return false;
    audioDevice_ = chosen;
    dspSetDeviceCallback(uint32_t(chosen), &AudioSystem::ioCallback, this, nullptr);
    setSampleRate(chosen, 44100);
    const int actual = readIntProperty("SampleRate", chosen, 0);
    if (actual > 0 && actual != 44100)
        setSampleRate(chosen, actual);
    setLatency(chosen, 10);
    setInputLatency(chosen, 10);
    int out[32], in[32], midiOut[32] = {}, midiIn[32] = {};
    AudioIO* io = audioIO();
    const int hostOut = io ? io->outputChannelCount() : 0, hostIn = io ? io->inputChannelCount() : 0;
    const int devOut = portCount(chosen, true), devIn = portCount(chosen, false);
    for (int n = 0; n < 32; ++n) {
        // Channels map straight to ports up to the smaller of the two counts. With 2 device
        // outputs and 8 host channels, channels 0 and 1 go to ports 0 and 1 and the rest to -1.
        out[n] = n < std::min(devOut, hostOut) ? n : -1;
        in[n] = n < std::min(devIn, hostIn) ? n : -1;
    }
    // Every MIDI input; of the outputs only JACK's own port.
    std::string port;
    for (int n = 0; n < 32 && midiDevice_ >= 0; ++n) {
        midiIn[n] = n < portCount(midiDevice_, false) ? 1 : 0;
        midiOut[n] = getPortName(midiDevice_, true, n, port) && port == "JACK midi_out" ? 1 : 0;
    }
    applyAudioRouting(chosen, out, 32, true);
    applyAudioRouting(chosen, in, 32, false);
    applyMidiPorts(midiDevice_, midiIn, 32, false);
    applyMidiPorts(midiDevice_, midiOut, 32, true);
    return startStreaming(chosen, true);
}

// Without a device nothing is written, so the settings stored earlier survive a session in which
// no device opened.
void AudioSystem::saveSettings()
{
    if (audioDevice_ < 0)
        return;
    std::string name;
    getDeviceName(audioDevice_, name);
    writeSettingText(settingsName("AudioDevice"), name);
    for (int n = 0; n < 32; ++n) {
        writeSettingInt(settingsName("OutputChannel " + std::to_string(n)), outputRouting_[n].load());
        writeSettingInt(settingsName("InputChannel " + std::to_string(n)), inputRouting_[n].load());
    }
    // Rate and latencies are read from the device, so what it really uses is stored, not what was
    // asked for.
    writeSettingInt(settingsName("SampleRate"), getSampleRate(audioDevice_));
    writeSettingInt(settingsName("Latency"), getLatency(audioDevice_));
    writeSettingInt(settingsName("InputLatency"), getInputLatency(audioDevice_));
    for (int n = 0; n < 32; ++n) {
        writeSettingInt(settingsName("MidiOutPort " + std::to_string(n)), midiOutPorts_[n]);
        writeSettingInt(settingsName("MidiInPort " + std::to_string(n)), midiInPorts_[n]);
    }
    TDeviceEntry e;
    // An empty text is stored when there is no active input device; loadSettings then leaves the
    // input device alone.
    writeSettingText(settingsName("AudioInputDevice"),
        getActiveInputDevice(audioDevice_, &e) ? std::string(e.name) : std::string());
}

// Events with a port outside 0..31 or a disabled port are dropped silently. Three bytes go out for
// every message, whatever its own length.
void AudioSystem::sendMidi(const AudioMidiEvent* ev)
{
    if (!ev || ev->port < 0 || ev->port >= 32)
        return;
    if (!midiOutEnabled_[ev->port].load(std::memory_order_relaxed))
        return;
    TMidiEvent m;
    m.length = 3;
    m.port = ev->port;
    std::memcpy(m.data, ev->bytes, 3);
    dspSendMidi(&m);
}

// ---- audio thread -------------------------------------------------------------------

int AudioSystem::ioCallback(TDeviceIOBlock* block, int, void* userData, void*)
{
    // userData is the pointer handed to dspSetDeviceCallback, which leads the static callback back
    // to its object.
    if (auto* self = static_cast<AudioSystem*>(userData))
        self->onBlock(block);
    return 0;
}

void AudioSystem::onBlock(TDeviceIOBlock* b)
{
    // A stopped system still has to fill the outputs, or the device would play whatever the
    // buffers held.
    if (!running_.load(std::memory_order_acquire)) {
        for (int j = 0; j < b->outputCount; ++j)
            if (b->outputs[j])
                std::memset(b->outputs[j], 0, sizeof(float) * size_t(b->frames));
        return;
    }
    ring_ = b->ring;
    blockFrames_ = b->frames;
    // Marks where this block's MIDI begins in the ring, so that rewindDeviceMidi can offer the
    // same events again.
    blockStartRead_ = readCount_;
    // The clock is brought up to date before the host renders, since the host asks for time info
    // while processing.
    handleMidiClock(b->frames);
    routeChannels(
        b->inputChannels, b->inputs, b->inputCount, b->outputChannels, b->outputs, b->outputCount, b->frames);
    // Counted up after rendering, so during a block the counter holds the position of its first
    // frame.
    sampleCounter_ += uint32_t(b->frames);
}

void AudioSystem::handleMidiClock(int frames)
{
    if (!ring_)
        return;
    // The scan below consumes events. The old position is put back at the end, or the host would
    // find the block's MIDI already read.
    const uint64_t saved = readCount_;
    clock_.beginBlock(int(sampleCounter_), frames);
    AudioMidiEvent ev;
    int f = 0, next = -1;
    for (;;) {
        // A read at the wrong frame fails but reports where the next event lies. For a single
        // event at frame 40, the read at 0 gives next = 40, the read at 40 delivers it, and the
        // next one gives -1 and ends the scan.
        while (readDeviceMidiEvent(f, &ev, 1, &next)) {
            // The counter wraps after 2^32 frames (a day at 48 kHz); positions wrap with it.
            const int pos = int(sampleCounter_ + uint32_t(ev.frameOffset));
            switch (ev.bytes[0]) {
            case 0xF8:
                clock_.clockTick(pos, frames, ev.frameOffset, int(ev.time));
                break;
            case 0xFA:
                clock_.start(pos);
                break;
            case 0xFB:
                clock_.continuePlayback();
                break;
            case 0xFC:
                clock_.stop();
                break;
            case 0xF2:
                // The position comes as two 7-bit halves, low one first, in units of six MIDI
                // clocks: bytes 16 and 1 give (128 + 16) * 6 = 864 clocks.
                clock_.songPosition(int(sampleCounter_), (ev.bytes[2] * 128 + ev.bytes[1]) * 6);
                break;
            default:
                break;
            }
        }
        if (next < 0)
            break;
        f = next;
    }
    readCount_ = saved;
}

void AudioSystem::routeChannels(
    const int32_t* inCh, float** ins, int nIn, const int32_t* outCh, float** outs, int nOut, int frames)
{
    // Mutes belong to host channels but the masks to device ports. If channel 5 is routed to port
    // 2 and muted, port 2 is masked, also for other channels routed there.
    uint8_t inMask[32] = {}, outMask[32] = {};
    for (int k = 0; k < 32; ++k) {
        const int po = outputRouting_[k].load(std::memory_order_relaxed);
        if (po >= 0 && po < 32 && outputMuted_[k].load(std::memory_order_relaxed))
            outMask[po] = 1;
        const int pi = inputRouting_[k].load(std::memory_order_relaxed);
        if (pi >= 0 && pi < 32 && inputMuted_[k].load(std::memory_order_relaxed))
            inMask[pi] = 1;
    }
    float* keptIn[32];
    float* keptOut[32];
    int nKeptIn = 0, nKeptOut = 0;
    // Buffers are packed without gaps. With device channels 0, 1, 2 and 1 masked, the host gets
    // two inputs, and activeInputs_ holds 0 and 2 to tell where they came from.
    for (int j = 0; j < nIn; ++j) {
        const int ch = inCh[j];
        if (ch < 0 || ch >= 32 || inMask[ch] || nKeptIn >= 32)
            continue;
        keptIn[nKeptIn] = ins[j];
        activeInputs_[nKeptIn++] = ch;
    }
    for (int j = 0; j < nOut; ++j) {
        const int ch = outCh[j];
        if (ch >= 0 && ch < 32 && !outMask[ch] && nKeptOut < 32) {
            keptOut[nKeptOut] = outs[j];
            activeOutputs_[nKeptOut++] = ch;
        } else if (outs[j]) {
            std::memset(outs[j], 0, sizeof(float) * size_t(frames));
        }
    }
    processBlock(keptIn, keptOut, nKeptIn, nKeptOut, frames);
}

bool AudioSystem::readDeviceMidiEvent(int frame, AudioMidiEvent* ev, int type, int* nextFrame)
{
    // Set before any return, so that -1 reliably means there is no further event in this block.
    if (nextFrame)
        *nextFrame = -1;
    if (!ring_ || (type != 0 && type != 1))
        return false;
    const int rate = deviceRate_.load(std::memory_order_relaxed);
    if (rate <= 0)
        return false;
    const uint64_t blockUs = uint64_t(double(blockFrames_) * 1000000.0 / double(rate));
    // The ring's block time is taken as the end of the block, so the block's length is taken off
    // to get its start. 512 frames at 48000 Hz are 10666 microseconds.
    const uint64_t start = ring_->blockTime() - blockUs;
    TMidiEvent e;
    for (;;) {
        if (!ring_->peek(&readCount_, &e))
            return false;
        // Longer messages are stepped over for good here; midiListener passes them on by its own
        // path.
        if (e.length > 4) {
            ++readCount_;
            continue;
        }
        break;
    }
    // Whole milliseconds, then frames: an event 2500 microseconds into the block counts as 2 ms,
    // which is frame 96 at 48000 Hz. The signed cast turns an event from before the block into a
    // negative distance, which is then moved to frame 0.
    const int64_t d = int64_t(e.time - start) / 1000;
    int64_t offset = int64_t(double(d) * (double(rate) * 0.001));
    if (offset < 0)
        offset = 0;
    // The event belongs to a later block; it stays in the ring and is not reported as next.
    if (offset >= blockFrames_)
        return false;
    // Callers count in host frames, which differ from device frames while the rate is converted.
    const int host = deviceToHostFrames(int(offset));
    if (nextFrame)
        *nextFrame = host;
    if (host != frame)
        return false;
    *ev = AudioMidiEvent{};
    ev->size = 40;
    ev->length = 4;
    ev->bytes[0] = e.data[0];
    ev->bytes[1] = e.data[1];
    ev->bytes[2] = e.data[2];
    ev->bytes[3] = 0;
    ev->port = e.port;
    ev->time = uint32_t(e.time / 1000);
    ev->type = 1;
    ev->frameOffset = host;
    // The one place where a delivered event is consumed; a failed match above leaves it for the
    // next call.
    ++readCount_;
    return true;
}

void AudioSystem::rewindDeviceMidi()
{
    if (ring_)
        readCount_ = blockStartRead_;
}

void AudioSystem::clockTimeInfo(AudioTimeInfo* info)
{
    *info = *clock_.timeInfo();
    // The clock runs at the device rate, so the rate the host really renders at is put in its
    // place.
    info->sampleRate = hostRate_.load(std::memory_order_relaxed);
}

void AudioSystem::getTimeInfo(AudioTimeInfo* info)
{
    // Once the fixed-block ring is in use, the host renders ahead of the device, and the plain
    // clock position no longer fits the block it is working on.
    if (!fixedBlocks_ || firstPass_)
        clockTimeInfo(info);
    else
        fixedBlockTimeInfo(info);
}

int AudioSystem::midiListener(TMidiEvent* e, int, void* userData, void*)
{
    auto* self = static_cast<AudioSystem*>(userData);
    if (!self || !self->running_.load(std::memory_order_acquire))
        return 0;
    AudioMidiEvent ev;
    if (e->length <= 4) {
        // 0xFE is MIDI active sensing, a steady keep-alive without musical content, so it is not
        // passed on.
        if (e->data[0] == 0xFE)
            return 0;
        ev.bytes[0] = e->data[0];
        ev.bytes[1] = e->data[1];
        ev.bytes[2] = e->data[2];
        ev.bytes[3] = 0;
        ev.port = e->port;
        ev.type = 1;
        self->forwardMidiEvent(&ev);
    } else {
        ev.length = e->length;
        ev.data = e->bytes();
        ev.type = 2;
        self->forwardSysEx(&ev);
    }
    return 0;
}
