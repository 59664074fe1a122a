#pragma once
// The ASIO host: drives the one current driver for one audio device.
//
// Each driver channel carries two marks: active (the driver creates a buffer
// for it) and enabled (its buffers are passed on to process()). On every
// buffer switch, on the driver's thread, the host hands the buffers of the
// enabled channels for the current half to the virtual process().
//
// Threads: the driver's thread runs the static callbacks, the switch handlers
// and process(); everything else runs on the controlling (main) thread. The
// switch handler, the started flag and the marks are atomics; the enabled
// lists are built and read on the driver's thread only and reset by the
// controlling thread after the driver has stopped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/devices/AsioDriver.h"

class TAsioHost {
public:
    TAsioHost(const char* driverName, uintptr_t systemHandle);
    virtual ~TAsioHost();
    TAsioHost(const TAsioHost&) = delete;
    TAsioHost& operator=(const TAsioHost&) = delete;

    // Buffers hold samples in the driver's format.
    virtual void process(void* const* inputs, int32_t numIn, const int32_t* inChannels, void* const* outputs,
        int32_t numOut, const int32_t* outChannels);

    int32_t loadDriver(bool load);
    int32_t createBuffers(bool run);

    int32_t inputChannelCount(int32_t* out);
    int32_t outputChannelCount(int32_t* out);
    int32_t preferredBufferSize(int32_t* frames);
    int32_t latencies(int32_t* input, int32_t* output);
    int32_t sampleRate(int32_t* rate);
    int32_t sampleSize(int32_t* bytes, bool input);
    int32_t sampleType(int32_t* type, bool input);
    int32_t setSampleRate(int32_t rate);
    int32_t listSampleRates(int32_t* rates, int32_t* count);
    int32_t countSelectedChannels(int32_t* count);
    int32_t setInputActive(bool on, int32_t channel) { return setMark(true, channel, 1, on); }
    int32_t setInputEnabled(bool on, int32_t channel) { return setMark(true, channel, 2, on); }
    int32_t setOutputActive(bool on, int32_t channel) { return setMark(false, channel, 1, on); }
    int32_t setOutputEnabled(bool on, int32_t channel) { return setMark(false, channel, 2, on); }
    int32_t isInputActive(bool* out, int32_t channel) { return getMark(true, channel, 1, out); }
    int32_t isInputEnabled(bool* out, int32_t channel) { return getMark(true, channel, 2, out); }
    int32_t isOutputActive(bool* out, int32_t channel) { return getMark(false, channel, 1, out); }
    int32_t isOutputEnabled(bool* out, int32_t channel) { return getMark(false, channel, 2, out); }
    int32_t inputChannelName(char* buffer, int32_t channel) { return channelName(buffer, channel, true); }
    int32_t outputChannelName(char* buffer, int32_t channel) { return channelName(buffer, channel, false); }
    int32_t clockSources(TAsioClockSource* sources, int32_t* count);
    int32_t clockSourceCount(int32_t* count);
    int32_t currentClockSource(TAsioClockSource* out, int32_t* index);
    int32_t setClockSource(int32_t index);
    void rearm();
    bool controlPanel();

    bool isLoaded() const { return loaded_; }
    bool isRunning() const { return running_; }
    bool resetRequested() const { return resetRequested_.load(); }
    void clearResetRequest() { resetRequested_ = false; }
    int32_t numIn() const { return numIn_; }
    int32_t numOut() const { return numOut_; }
    const std::string& driverName() const { return name_; }

    // The longest a stop waits for the driver's last switch (milliseconds).
    int32_t stopWaitLimitMs() const;

    static std::atomic<TAsioHost*> current;

    // Driver callbacks.
    static void onBufferSwitch(int32_t half, bool direct);
    static TAsioTime* onBufferSwitchTimeInfo(TAsioTime* time, int32_t half, bool direct);
    static int32_t onDriverMessage(int32_t selector, int32_t value, void* message, double* option);
    static void onSampleRateChange(double rate);
    int32_t onMessage(int32_t selector, int32_t value);

protected:
    // Time information of the switch being processed (null when the driver gave none).
    const TAsioTime* switchTime_ = nullptr;

private:
    enum Handler : int32_t { kNone = 0, kFirst = 1, kNormal = 2, kSilent = 3 };
    void runSwitch(const TAsioTime* time, int32_t half);
    void firstSwitch(int32_t half);
    void normalSwitch(int32_t half);
    void silentSwitch(int32_t half);
    void clearEnabledOutputs(int32_t half);
    int32_t setMark(bool input, int32_t channel, int32_t bit, bool on);
    int32_t getMark(bool input, int32_t channel, int32_t bit, bool* out);
    int32_t channelName(char* buffer, int32_t channel, bool input);
    void freeArrays();

    TAsioDriverList drivers_;
    std::string name_;
    uintptr_t systemHandle_;
    TAsioCallbacks callbacks_;
    std::atomic<int32_t> handler_{kNone};
    bool initialised_ = false, loaded_ = false, running_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> resetRequested_{false};
    bool monitoringOffered_ = false;
    int32_t numIn_ = 0, numOut_ = 0;
    std::unique_ptr<std::atomic<int32_t>[]> inMarks_, outMarks_;
    std::vector<TAsioBufferInfo> records_;
    int32_t numBuffers_ = 0;
    std::vector<void*> enabledIn_[2], enabledOut_[2];
    std::vector<int32_t> enabledInCh_, enabledOutCh_;
    int32_t numEnabledIn_ = 0, numEnabledOut_ = 0;
    int32_t inBytes_ = 0, outBytes_ = 0;
    int32_t bufferFrames_ = 0;
};
