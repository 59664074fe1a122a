#pragma once
// The audio device of one built-in ASIO driver.
//
// Acquiring loads the driver and prepares one float buffer per driver channel
// and the two sample converters (chosen by the driver's sample type); priming
// starts and stops the driver. On every buffer switch (driver thread) the
// enabled inputs are converted to float, the device's block callback runs,
// and the float outputs are converted back into the driver's buffers. The
// switch path allocates nothing and takes no lock.
#include <cstdint>
#include <vector>

#include "dsp/devices/AsioHost.h"
#include "dsp/devices/AudioDevice.h"
#include "dsp/devices/SampleCodec.h"

class TAsioDevice : public TAudioDevice, public TAsioHost {
public:
    TAsioDevice(int32_t kind, const char* driverName, uintptr_t systemHandle);
    ~TAsioDevice() override;

    int acquire(bool on) override;
    bool isAcquired() override { return isLoaded(); }
    int prime(bool on) override { return createBuffers(on); }
    bool isPrimed() override { return isRunning(); }

    void process(void* const* inputs, int32_t numIn, const int32_t* inChannels, void* const* outputs,
        int32_t numOut, const int32_t* outChannels) override;

    const TDeviceIOBlock& block() const { return block_; }
    static int32_t lastOutputLatency();

private:
    void bindProperties();
    int portsGet(void* data, uint32_t* size);
    int portsSet(const void* data, uint32_t size, int which);
    int streamGet(void* data, uint32_t* size);
    int rateListGet(void* data, uint32_t* size);
    int clockListGet(void* data, uint32_t* size);
    int clockGet(void* data, uint32_t* size);
    int controlPanelGet(void* data, uint32_t* size);
    int latencyGet(void* data, uint32_t* size);

    int32_t storedRate_ = 44100;
    TSampleCodec inCodec_, outCodec_;
    std::vector<std::vector<float>> inBuffers_, outBuffers_;
    std::vector<float*> inPtrs_, outPtrs_;
    std::vector<int32_t> inChannels_, outChannels_;
};
