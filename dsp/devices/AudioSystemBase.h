#pragma once
// The device-independent half of the audio system.
//
// Holds the device and host rates and decides how the host runs against the
// device: at the device rate, at a small rational ratio of it, or through the
// cubic converter between 44100 and 48000. Processes every device block on
// the audio thread: silence while inactive or suspended, the overload guard,
// the host's process() (straight, around the rate converters, or re-blocked
// to a fixed size), output clipping and the load meter.
//
// Locking: configuration calls (rate changes, rebuilds, suspend) hold the
// configuration mutex for their whole length on the main thread. The audio
// thread never waits for one: it gives silence when a configuration is under
// way or when the mutex cannot be taken at once. All buffers are built by
// reconfigure() on the configuring thread; the block path allocates nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/RateConverter.h"
#include "gp/Mutex.h"

class AudioSystemBase {
public:
    explicit AudioSystemBase(AudioIO* io);
    virtual ~AudioSystemBase();
    AudioSystemBase(const AudioSystemBase&) = delete;
    AudioSystemBase& operator=(const AudioSystemBase&) = delete;

    virtual int deviceSampleRate() const { return deviceRate_.load(std::memory_order_relaxed); }
    virtual int hostSampleRate() const { return hostRate_.load(std::memory_order_relaxed); }
    virtual bool isChannelMuted(bool output, int channel) = 0;
    virtual void enableRateConversion(bool on);
    virtual bool rateConversionEnabled() const { return conversionEnabled_; }
    // A size below 1 with enable set is refused (false) and changes nothing.
    virtual bool setFixedBlockSize(bool enable, int size, bool multiples);
    virtual void suspend(bool on);
    virtual bool nextMidiEvent(int frame, AudioMidiEvent* ev, int type, int* nextFrame);
    virtual void rewindMidi();
    virtual void enableOutputClipping(bool on) { clipOutputs_.store(on, std::memory_order_relaxed); }
    virtual void setOverloadProtection(bool on, int limit);
    virtual bool isRunning();
    virtual bool readDeviceMidiEvent(int frame, AudioMidiEvent* ev, int type, int* nextFrame) = 0;
    virtual void rewindDeviceMidi() = 0;
    virtual void clockTimeInfo(AudioTimeInfo* info) = 0;
    virtual int* activeInputChannels() = 0;
    virtual int* activeOutputChannels() = 0;
    virtual bool start(uintptr_t nativeWindow) = 0;
    virtual void stop() = 0;
    virtual void sendMidi(const AudioMidiEvent* ev) = 0;
    virtual void setChannelMuted(bool output, int channel, bool muted) = 0;
    virtual int deviceToHostFrames(int n);
    virtual void processBlock(float** in, float** out, int nIn, int nOut, int frames);
    virtual void forwardMidiEvent(const AudioMidiEvent* ev);
    virtual void forwardSysEx(const AudioMidiEvent* ev);
    virtual void setDeviceSampleRate(int rate);
    virtual bool isSampleRateUsable(int rate);
    AudioIO* audioIO() const { return audioIO_.load(std::memory_order_acquire); }
    void detachAudioIO() { audioIO_.store(nullptr, std::memory_order_release); }

    float load() const { return load_.load(std::memory_order_relaxed); }
    bool isActive() const { return active_.load(std::memory_order_acquire); }
    int suspendCount() const { return suspendCount_.load(std::memory_order_acquire); }
    bool fixedBlocks() const { return fixedBlocks_; }
    bool firstPass() const { return firstPass_; }
    int ratioNum() const { return ratioNum_.load(std::memory_order_relaxed); }
    int ratioDen() const { return ratioDen_.load(std::memory_order_relaxed); }
    bool usesRationalConverter() const { return useRational_.load(std::memory_order_relaxed); }
    double cubicRatio() const { return cubicRatio_; }
    // Test hook: the load the overload guard sees at the next block.
    void setLoadForTest(float percent) { load_.store(percent, std::memory_order_relaxed); }

    static void cubicConvert(
        const float* in, float* out, int outputCount, int inputCount, double step, float* state)
    {
        ::cubicConvert(in, out, outputCount, inputCount, step, state);
    }

protected:
    // Configuration lock: nests on the configuring thread.
    void lockConfig();
    void unlockConfig();
    struct ConfigGuard {
        explicit ConfigGuard(AudioSystemBase& s)
            : s_(s)
        {
            s_.lockConfig();
        }
        ~ConfigGuard() { s_.unlockConfig(); }
        AudioSystemBase& s_;
    };
    void reconfigure();
    void releaseBuffers();
    bool findConvertibleRate(int rate, int* host, int* num, int* den);
    void processFixedBlocks(float** in, float** out, int nIn, int nOut, int frames);
    void fixedBlockTimeInfo(AudioTimeInfo* info);
    void runConversion(float** in, float** out, int nIn, int nOut, int frames);

    std::atomic<AudioIO*> audioIO_;
    std::atomic<int> hostRate_{44100}, deviceRate_{44100};
    std::atomic<bool> active_{true};
    std::atomic<int> suspendCount_{0};
    Mutex lock_;
    std::atomic<int> lockDepth_{0};

    bool conversionEnabled_ = false;
    // Written under the configuration lock, also read outside it by the block's
    // MIDI placement (deviceToHostFrames), hence atomics.
    std::atomic<bool> useRational_{true};
    std::atomic<int> ratioNum_{1}, ratioDen_{1};
    double cubicRatio_ = 1.0, cubicInverse_ = 1.0;
    double cubicInStep_ = 1.0, cubicOutStep_ = 1.0;
    int conversionFrames_ = 0;
    std::vector<float> hostIn_, hostOut_, overflow_, staging_; // 32 x conversionFrames each
    float* hostInPtr_[32] = {};
    float* hostOutPtr_[32] = {};
    int leftover_ = 0, leftoverPos_ = 0, pending_ = 0, consumed_ = 0;
    float cubicIn_[32][6] = {}, cubicOut_[32][6] = {};
    TRateConverter inConv_{32}, outConv_{32};

    std::atomic<bool> clipOutputs_{false};
    std::atomic<bool> overloadProtection_{false};
    std::atomic<int> overloadLimit_{0};
    int overloadBlocks_ = 0, silenceFrames_ = 0;
    std::atomic<float> load_{0.0f};
    float loadScale_ = 0.0f;

    int activeInputs_[32] = {};
    int activeOutputs_[32] = {};

    bool fixedBlocks_ = false, fixedMultiples_ = false;
    int fixedSize_ = 0, ringLength_ = 0;
    std::vector<float> inputRing_, outputRing_; // 32 x ringLength each
    float* ringInputs_[32] = {};
    float* ringOutputs_[32] = {};
    int ringWrite_ = 0, ringRead_ = 0;
    bool firstPass_ = true;
    std::vector<AudioMidiEvent> blockMidi_;
    int blockMidiWrite_ = 0, blockMidiRead_ = 0, blockMidiReadAtStart_ = 0;
    AudioTimeInfo ringTimeInfo_;
    uint32_t ringDeviceFrames_ = 0, ringHostFrames_ = 0;
    float lastRingPpq_ = 0;
};
