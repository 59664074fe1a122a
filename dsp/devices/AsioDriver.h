#pragma once
// The ASIO driver interface, the list of drivers and the calls on the one
// current driver.
//
// Drivers are a built-in set compiled into the program: the JACK driver
// (always listed) and drivers that the program itself registers at run time
// (the tests register a deterministic test driver). No driver code is ever
// loaded from a name found in the settings; a stored driver name only
// selects among the built-in ones.
//
// Threads: listing, loading and configuring run on the main thread; the
// driver calls bufferSwitch / bufferSwitchTimeInfo on its own thread and the
// host answers with asioOutputReady there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/devices/DeviceTypes.h"

// Sample types (numbers of the driver interface).
enum TAsioSampleType : int32_t {
    kAsioInt16MSB = 0,
    kAsioInt24MSB = 1,
    kAsioInt32MSB = 2,
    kAsioFloat32MSB = 3,
    kAsioFloat64MSB = 4,
    kAsioInt32MSB16 = 8,
    kAsioInt32MSB18 = 9,
    kAsioInt32MSB20 = 10,
    kAsioInt32MSB24 = 11,
    kAsioInt16LSB = 16,
    kAsioInt24LSB = 17,
    kAsioInt32LSB = 18,
    kAsioFloat32LSB = 19,
    kAsioFloat64LSB = 20,
    kAsioInt32LSB16 = 24,
    kAsioInt32LSB18 = 25,
    kAsioInt32LSB20 = 26,
    kAsioInt32LSB24 = 27,
};

// Driver results besides 0 and -1000 (kAsioNotPresent).
enum : int32_t {
    kAsioHardwareFault = -999,
    kAsioBadParameter = -998,
    kAsioBadMode = -997,
    kAsioNoClock = -995,
    kAsioNoMemory = -994,
};

struct TAsioDriverInfo {
    int32_t interfaceVersion = 0;
    int32_t driverVersion = 0;
    char name[32] = {};
    char errorMessage[124] = {};
    uintptr_t systemHandle = 0;
};

struct TAsioChannelInfo {
    int32_t channel = 0;
    int32_t isInput = 0;
    int32_t isActive = 0;
    int32_t channelGroup = 0;
    int32_t type = 0;
    char name[32] = {};
};

struct TAsioBufferInfo {
    int32_t isInput = 0;
    int32_t channel = 0;
    void* buffers[2] = {nullptr, nullptr};
};

struct TAsioClockSource {
    int32_t index = 0;
    int32_t associatedChannel = 0;
    int32_t associatedGroup = 0;
    int32_t isCurrentSource = 0;
    char name[32] = {};
};
static_assert(sizeof(TAsioClockSource) == 48, "clock-source record is 48 bytes");

// Time information handed with a buffer switch. A driver that knows when its
// block ends on the device time base fills blockEndUs (else 0).
struct TAsioTime {
    uint64_t blockEndUs = 0;
    double samplePosition = 0;
};

struct TAsioCallbacks {
    void (*bufferSwitch)(int32_t half, bool directProcess);
    void (*sampleRateDidChange)(double rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* option);
    TAsioTime* (*bufferSwitchTimeInfo)(TAsioTime* time, int32_t half, bool directProcess);
};

// What a driver implements. Results: 0 success, negative errors.
class TAsioDriver {
public:
    virtual ~TAsioDriver() = default;
    virtual bool init(uintptr_t systemHandle) = 0;
    virtual void getDriverName(char name[32]) = 0;
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char text[124]) = 0;
    virtual int32_t start() = 0;
    virtual int32_t stop() = 0; // returns once no buffer switch runs any more
    virtual int32_t getChannels(int32_t* inputs, int32_t* outputs) = 0;
    virtual int32_t getLatencies(int32_t* input, int32_t* output) = 0;
    virtual int32_t getBufferSize(
        int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity)
        = 0;
    virtual int32_t canSampleRate(double rate) = 0;
    virtual int32_t getSampleRate(double* rate) = 0;
    virtual int32_t setSampleRate(double rate) = 0;
    virtual int32_t getClockSources(TAsioClockSource* sources, int32_t* count) = 0;
    virtual int32_t setClockSource(int32_t index) = 0;
    virtual int32_t getChannelInfo(TAsioChannelInfo* info) = 0;
    virtual int32_t createBuffers(
        TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks)
        = 0;
    virtual int32_t disposeBuffers() = 0;
    virtual int32_t controlPanel() = 0;
    /// False for a driver without a panel of its own (controlPanel does nothing).
    virtual bool hasControlPanel() const { return true; }
    virtual int32_t future(int32_t selector, void* parameter) = 0;
    virtual int32_t outputReady() = 0;
};

using TAsioDriverFactory = std::unique_ptr<TAsioDriver> (*)(void* context);

// Registers a built-in driver under a name (main thread, before the device
// manager is created). The JACK driver is registered by the library itself.
void asioRegisterBuiltinDriver(const char* name, TAsioDriverFactory factory, void* context);
// Removes a driver registered with asioRegisterBuiltinDriver.
void asioUnregisterBuiltinDriver(const char* name);

struct TAsioDriverEntry {
    int32_t id = 0;
    char name[128] = {};
    TAsioDriverFactory factory = nullptr;
    void* context = nullptr;
    std::unique_ptr<TAsioDriver> driver;
};

class TAsioDriverList {
public:
    TAsioDriverList();
    ~TAsioDriverList();
    TAsioDriverList(const TAsioDriverList&) = delete;
    TAsioDriverList& operator=(const TAsioDriverList&) = delete;

    int32_t count() const { return int32_t(entries_.size()); }
    // Copies the name; a name of max characters or more is cut to max - 4
    // characters followed by "...".
    int32_t name(int32_t id, char* buffer, int32_t max) const;
    int32_t openDriver(int32_t id, TAsioDriver** out);
    int32_t closeDriver(int32_t id);
    bool currentDriverName(char* buffer) const;
    bool loadDriver(const char* name);
    void releaseDriver();

private:
    std::vector<std::unique_ptr<TAsioDriverEntry>> entries_;
    int32_t current_ = -1;
};

// The current driver of the process (null: none).
extern std::atomic<TAsioDriver*> currentAsioDriver;

int32_t asioInit(TAsioDriverInfo* info);
int32_t asioExit();
int32_t asioStart();
int32_t asioStop();
int32_t asioGetChannels(int32_t* inputs, int32_t* outputs);
int32_t asioGetLatencies(int32_t* input, int32_t* output);
int32_t asioGetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity);
int32_t asioCanSampleRate(double rate);
int32_t asioGetSampleRate(double* rate);
int32_t asioSetSampleRate(double rate);
int32_t asioGetClockSources(TAsioClockSource* sources, int32_t* count);
int32_t asioSetClockSource(int32_t index);
int32_t asioGetChannelInfo(TAsioChannelInfo* info);
int32_t asioCreateBuffers(
    TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks);
int32_t asioDisposeBuffers();
int32_t asioControlPanel();
// Whether the loaded driver has a control panel to open.
bool asioHasControlPanel();
int32_t asioFuture(int32_t selector, void* parameter);
int32_t asioOutputReady();
