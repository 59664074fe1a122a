#pragma once
// A deterministic ASIO driver for tests and for running without a sound
// server. It has no thread of its own: the owner calls tick() to run one
// buffer switch on the calling thread, so tests decide exactly when blocks
// happen (or that they never happen).
//
// @code
//   TTestAsioConfig cfg;            // 2 in, 2 out, Int32LSB, 256 frames
//   cfg.sampleType = kAsioFloat32LSB;
//   asioRegisterBuiltinDriver("Test", &TTestAsioDriver::create, &cfg);
//   ... acquire and prime the device ...
//   TTestAsioDriver::live()->tick();
// @endcode
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/devices/AsioDriver.h"

struct TTestAsioConfig {
    int32_t inputs = 2, outputs = 2;
    int32_t sampleType = kAsioInt32LSB;
    int32_t bufferFrames = 256;
    std::vector<int32_t> rates{44100, 48000};
    double rate = 44100;
    int32_t inputLatency = 256, outputLatency = 441;
    std::vector<std::string> clocks{"Internal"};
    int32_t currentClock = 0;
    bool initSucceeds = true;
    bool failClockList = false;
    uint64_t blockEndUs = 0; // time handed with each switch (0: none)
};

class TTestAsioDriver final : public TAsioDriver {
public:
    explicit TTestAsioDriver(TTestAsioConfig* config);
    ~TTestAsioDriver() override;
    static std::unique_ptr<TAsioDriver> create(void* config);
    // The most recently created driver that still exists (null when none).
    static TTestAsioDriver* live();

    // Runs one buffer switch on the current half and flips the half. False
    // when the driver is not started.
    bool tick();
    int32_t currentHalf() const { return half_; }
    // The buffer of a channel's half, null when the host did not ask for one.
    void* buffer(bool input, int32_t channel, int32_t half) const;
    std::vector<int32_t> bufferedChannels(bool input) const;
    int32_t sendMessage(int32_t selector, int32_t value);

    int32_t starts = 0, stops = 0, outputReadies = 0, controlPanels = 0, futures = 0;
    bool started() const { return started_; }

    bool init(uintptr_t) override;
    void getDriverName(char name[32]) override;
    int32_t getDriverVersion() override { return 1; }
    void getErrorMessage(char text[124]) override;
    int32_t start() override;
    int32_t stop() override;
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override;
    int32_t getLatencies(int32_t* input, int32_t* output) override;
    int32_t getBufferSize(
        int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity) override;
    int32_t canSampleRate(double rate) override;
    int32_t getSampleRate(double* rate) override;
    int32_t setSampleRate(double rate) override;
    int32_t getClockSources(TAsioClockSource* sources, int32_t* count) override;
    int32_t setClockSource(int32_t index) override;
    int32_t getChannelInfo(TAsioChannelInfo* info) override;
    int32_t createBuffers(
        TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks) override;
    int32_t disposeBuffers() override;
    int32_t controlPanel() override
    {
        ++controlPanels;
        return 0;
    }
    int32_t future(int32_t, void*) override
    {
        ++futures;
        return 0;
    }
    int32_t outputReady() override
    {
        ++outputReadies;
        return 0;
    }

private:
    struct Buffer {
        bool input;
        int32_t channel;
        std::vector<uint8_t> halves[2];
    };
    TTestAsioConfig* cfg_;
    std::vector<Buffer> buffers_;
    const TAsioCallbacks* callbacks_ = nullptr;
    bool started_ = false;
    int32_t half_ = 0;
    double position_ = 0;
};
