#pragma once
// The two ALSA audio device classes of the device manager.
//
// TDirectSoundDevice ("ALSA timer <pcm>", driver type 3) streams through a
// looping ring of 16-bit frames per direction, driven by a periodic timer
// thread: each tick writes as many frames as keep the write position up to
// the latency ahead of the play cursor, reads as many from the capture ring,
// and calls the block callback whenever a whole block has been written. A
// pump hands the new ring frames to ALSA (up to what the PCM can take); the
// play cursor is the frames pumped less the PCM's delay.
//
// TMmeDevice ("ALSA <pcm>", driver type 2) streams two buffers per direction
// on its own thread: whenever the PCM has room for one buffer, the thread
// converts the latest input buffer, calls the block callback and writes the
// block as 16-bit frames. The latency is the two buffers.
//
// Both convert floats to 16 bits with saturation, open their PCMs when they
// start and close them when they stop or are released.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/devices/AudioDevice.h"
#include "dsp/devices/PcmBackend.h"

// One channel of a device: its two marks and its name.
struct TChannelRecord {
    uint8_t enabled = 0;
    uint8_t active = 0;
    std::string name;
};

// The capture PCMs the manager found (at most 32), shared by the timer devices.
struct TCaptureList {
    std::vector<TPcmDeviceInfo> devices;
};

// The name a device shows for an ALSA PCM: prefix, PCM name and the card's
// name in parentheses when known, cut to 63 characters.
std::string alsaDisplayName(const char* prefix, const TPcmDeviceInfo& pcm);

namespace alsadev {
template <class Device> struct SharedProperties;
} // namespace alsadev

class TDirectSoundDevice : public TAudioDevice {
public:
    TDirectSoundDevice(const TPcmDeviceInfo& output, const TCaptureList* captures);
    ~TDirectSoundDevice() override;

    int acquire(bool on) override;
    bool isAcquired() override { return acquired_; }
    int prime(bool on) override;
    bool isPrimed() override { return primed_.load(std::memory_order_acquire); }

    // One timer pass (the timer thread calls it; tests with a virtual clock too).
    void tick();
    void setLatency(int32_t ms);
    void setInLatency(int32_t ms);

    const std::string& name() const { return name_; }
    int32_t blockFrames() const { return blockFrames_; }
    int32_t timerPeriodMs() const { return latency_ / 5 + 1; }
    int32_t latencyMs() const { return latency_; }
    int32_t latencyBytes() const { return latencyBytes_; }
    int32_t bufferFrames() const { return bufferFrames_; }
    uint64_t callbacks() const { return callbacks_.load(std::memory_order_relaxed); }
    uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
    static constexpr int32_t kMaxBlock = 8192;
    // Block frames for a latency: trunc(ms × rate / 1000) rounded up to the
    // next multiple of 128 (always one step up), at most 8192.
    static int32_t blockRule(int32_t latencyMs, float rate);
    // Writes `frames` of the block's buffers from `offset` into the ring of
    // `ringFrames` interleaved frames from `frame` on, wrapping; saturating.
    static void interleave(float* const* in, int32_t channels, int32_t offset, int32_t frames, int16_t* ring,
        int32_t ringFrames, int32_t frame, bool silent);

private:
    void bindProperties();
    int32_t writableBytes();
    int32_t readableBytes();
    void writeOutput(int32_t position, int32_t frames, int32_t offset);
    void readInput(int32_t position, int32_t frames, int32_t offset);
    void runCallback(uint64_t nowUs);
    void pumpOutput();
    void pumpInput();
    void timerLoop();
    void makeRecords();
    int reopen(const TPcmDeviceInfo* capture, int32_t index, bool changeCapture);
    friend struct alsadev::SharedProperties<TDirectSoundDevice>;
    static constexpr int32_t kDriverType = 3;
    int32_t portEntryCount() const { return inChannels_ + outChannels_; }
    int32_t streamEntryCount() const { return activeCount(true) + activeCount(false); }
    int portsGet(void* data, uint32_t* size);
    int portsSet(const void* data, uint32_t size, int which);
    int streamGet(void* data, uint32_t* size);
    int inDeviceListGet(void* data, uint32_t* size);
    int activeInDeviceGet(void* data, uint32_t* size);
    int inDeviceSet(const void* data, uint32_t size);
    int activeCount(bool output) const;
    float minLatencyMs() const;

    TPcmDeviceInfo output_;
    const TCaptureList* captures_;
    std::string name_;
    int32_t captureIndex_ = -1;
    std::unique_ptr<TPcmStream> out_, in_;
    std::vector<int16_t> outRing_, inRing_;
    int32_t writePos_ = 0, readPos_ = 0; // bytes in the rings
    int32_t pumpPos_ = 0; // bytes of the output ring handed to ALSA
    uint64_t framesPumped_ = 0;
    int32_t capturePos_ = 0; // bytes of the capture ring filled
    bool inputStarted_ = false;
    int32_t bufferFrames_ = 4096, bufferBytes_ = 0;
    int32_t blockFrames_ = 512;
    float rate_ = 44100.0f;
    int32_t inChannels_ = 0, outChannels_ = 0;
    int32_t remaining_ = 0;
    int32_t latency_ = 30, latencyBytes_ = 0, inLatency_ = 50, inLatencyBytes_ = 0;
    TChannelRecord outRecords_[16], inRecords_[16];
    int32_t activeOut_ = 0, activeIn_ = 0;
    std::mutex lock_;
    bool acquired_ = false;
    std::atomic<bool> primed_{false}, stopping_{false}, timerStop_{false};
    std::thread timer_;
    std::vector<std::vector<float>> outFloat_, inFloat_;
    std::vector<float*> outPtrs_, inPtrs_;
    std::vector<int32_t> outNumbers_, inNumbers_;
    std::atomic<uint64_t> callbacks_{0}, xruns_{0};
};

class TMmeDevice : public TAudioDevice {
public:
    TMmeDevice(const TPcmDeviceInfo& output, const TCaptureList* captures);
    ~TMmeDevice() override;

    int acquire(bool on) override;
    bool isAcquired() override { return acquired_; }
    int prime(bool on) override;
    bool isPrimed() override { return primed_; }

    const std::string& name() const { return name_; }
    int32_t outputChannels() const { return outChannels_; }
    int32_t inputChannels() const { return inChannels_; }
    int32_t outputFrames() const { return outFrames_; }
    int32_t inputFrames() const { return inFrames_; }
    const std::vector<int32_t>& rates() const { return rates_; }
    uint64_t callbacks() const;
    // Underruns the PCM reported since the device was made.
    uint64_t xruns() const;
    // How long a stop waits for the streaming thread: polls of 10 ms.
    static constexpr int kStopPolls = 100;
    // The lengths a buffer may have, in frames: every length and latency a
    // property sets is held to them before it is used.
    static constexpr int32_t kMinBufferFrames = 1;
    static constexpr int32_t kMaxBufferFrames = 65536;
    // Frames of a latency in milliseconds at `rate`, within the lengths above.
    static int32_t latencyFrames(int32_t rate, int32_t ms);

    // Conversions of the streaming thread (exposed for tests and benchmarks).
    // Input: `frames` of `channels` interleaved samples into each buffer; the
    // buffers of `blockFrames` get zeros past what the input holds.
    static void convertInput(
        const int16_t* in, int32_t channels, int32_t frames, float** out, int32_t blockFrames);
    static void convertOutput(float* const* in, int32_t channels, int32_t frames, int16_t* out);

private:
    struct Session;
    void bindProperties();
    void probe();
    int reopen(void (*change)(TMmeDevice*, int32_t), int32_t value);
    friend struct alsadev::SharedProperties<TMmeDevice>;
    static constexpr int32_t kDriverType = 2;
    int32_t portEntryCount() const { return int32_t(outEntries_.size() + inEntries_.size()); }
    int32_t streamEntryCount() const { return int32_t(outEntries_.size() + inEntries_.size()); }
    int portsGet(void* data, uint32_t* size);
    int portsSet(const void* data, uint32_t size, int which);
    int streamGet(void* data, uint32_t* size);
    int inDeviceListGet(void* data, uint32_t* size);
    int activeInDeviceGet(void* data, uint32_t* size);
    int inDeviceSet(const void* data, uint32_t size);
    int channelsFor(bool output) const;
    static void run(std::shared_ptr<Session> session);

    TPcmDeviceInfo output_;
    const TCaptureList* captures_;
    std::string name_, inputName_ = "no device";
    int32_t inputIndex_ = -1;
    std::vector<int32_t> rates_;
    int32_t outChannels_ = 0, inChannels_ = 0;
    int32_t rate_ = 44100;
    int32_t outFrames_ = 4096, inFrames_ = 4096;
    bool acquired_ = false, primed_ = false;
    // The last open failure the user was told about: the same failure again
    // (a retry, the settings reloaded) is not shown a second time.
    std::string reportedFailure_;
    void reportFailure(const std::string& text);
    std::vector<TChannelRecord> outEntries_, inEntries_;
    std::vector<std::vector<float>> outFloat_, inFloat_;
    std::vector<float*> outPtrs_, inPtrs_;
    std::vector<int32_t> outNumbers_, inNumbers_;
    std::shared_ptr<Session> session_;
    uint64_t xruns_ = 0;
};
