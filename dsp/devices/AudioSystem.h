#pragma once
// The device-facing half of the audio system.
//
// Creates the device manager, lists the audio and MIDI devices, selects,
// acquires and primes them, applies the channel routing (32 host channels
// each way) and the MIDI port choice (32 ports each way), loads and saves
// these choices as settings ("AB AudioDevice", "AB OutputChannel 3", ...; a
// second AudioSystem uses "AB 1 ..."), and is the block callback of both
// devices. Per block, on the device's thread, it feeds the MIDI clock
// tracker, keeps the routed and unmuted device channels and hands them to
// processBlock(). Device channels numbered 32 or more cannot be routed: they
// are not passed on and their outputs are silent.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/devices/AudioSystemBase.h"
#include "dsp/devices/DeviceTypes.h"
#include "dsp/devices/MidiClockSync.h"

class AudioSystem : public AudioSystemBase {
public:
    explicit AudioSystem(AudioIO* io);
    ~AudioSystem() override;

    // AudioSystemBase
    bool isChannelMuted(bool output, int channel) override;
    void setChannelMuted(bool output, int channel, bool muted) override;
    bool readDeviceMidiEvent(int frame, AudioMidiEvent* ev, int type, int* nextFrame) override;
    void rewindDeviceMidi() override;
    void clockTimeInfo(AudioTimeInfo* info) override;
    int* activeInputChannels() override { return activeInputs_; }
    int* activeOutputChannels() override { return activeOutputs_; }
    bool start(uintptr_t nativeWindow) override;
    void stop() override;
    void sendMidi(const AudioMidiEvent* ev) override;
    bool isRunning() override;
    // Selects, routes and starts the stored device. With nothing stored: JACK
    // (its MIDI ports on) when a server runs, else "ALSA default"; every MIDI
    // input on; nothing is written. False when the stored device cannot be
    // opened or nothing opens.
    virtual bool loadSettings();
    virtual void saveSettings();

    void getTimeInfo(AudioTimeInfo* info);

    // Device operations (main thread).
    int getAudioDeviceList();
    int getMidiDeviceList();
    const std::vector<int32_t>& audioDevices() const { return audioDevices_; }
    const std::vector<int32_t>& midiDevices() const { return midiDevices_; }
    bool getDeviceName(int32_t device, std::string& name);
    int getDriverType(int32_t device);
    int portCount(int32_t device, bool output);
    bool getPortName(int32_t device, bool output, int n, std::string& name);
    int setPortEnabled(int32_t device, int port, bool output, bool on);
    int setPortActive(int32_t device, int port, bool output, bool on);
    int setMidiPortEnabled(int32_t device, int port, bool output, bool on);
    int getSampleRate(int32_t device);
    int setSampleRate(int32_t device, int rate);
    int getLatency(int32_t device);
    int getInputLatency(int32_t device);
    int getBufferSize(int32_t device);
    int setLatency(int32_t device, int ms);
    int setInputLatency(int32_t device, int ms);
    bool getLatencyRange(int32_t device, int* minimum, int* maximum);
    bool getInputLatencyRange(int32_t device, int* minimum, int* maximum);
    bool isLatencyAdjustable(int32_t device);
    bool isInputLatencyAdjustable(int32_t device);
    bool hasControlPanel(int32_t device);
    bool hasBufferSize(int32_t device);
    bool openControlPanel(int32_t device);
    void getSampleRateList(int32_t device, std::vector<int>& rates);
    std::vector<TDeviceEntry> getInputDeviceList(int32_t device);
    bool getActiveInputDevice(int32_t device, TDeviceEntry* entry);
    int setInputDevice(int32_t device, const TDeviceEntry& entry);
    bool selectAudioDevice(int32_t device, bool acquire);
    bool startStreaming(int32_t device, bool prime);
    void applyAudioRouting(int32_t device, const int* table, int count, bool output);
    void applyMidiPorts(int32_t device, const int* flags, int count, bool output);

    int32_t audioDevice() const { return audioDevice_; }
    /// An audio device is current and started.
    bool audioStreaming() const;
    int32_t midiDevice() const { return midiDevice_; }
    int outputRouting(int k) const { return outputRouting_[k].load(std::memory_order_relaxed); }
    int inputRouting(int k) const { return inputRouting_[k].load(std::memory_order_relaxed); }
    int midiPortFlag(bool output, int k) const { return output ? midiOutPorts_[k] : midiInPorts_[k]; }
    int instance() const { return instance_; }
    MidiClockSync& clock() { return clock_; }
    uint32_t sampleCounter() const { return sampleCounter_; }
    // Test hook: where the device frame counter stands (it wraps after 2^32 frames).
    void setSampleCounterForTest(uint32_t frames) { sampleCounter_ = frames; }
    // The settings name of a key for this instance ("AB SampleRate", "AB 1 SampleRate").
    std::string settingsName(const std::string& key) const;

    static int ioCallback(TDeviceIOBlock* block, int, void* userData, void* userBuffer);
    static int midiListener(TMidiEvent* ev, int, void* userData, void* userBuffer);
    // True while this system is started (between start and stop).
    bool running() const { return running_.load(std::memory_order_acquire); }
    // True while any audio system of the process is started.
    static bool audioRunning() { return runningSystems_.load(std::memory_order_acquire) > 0; }
    // Test hook: the next AudioSystem constructed is instance 0 again.
    static void resetInstanceCountForTest() { instances_.store(0); }

private:
    void onBlock(TDeviceIOBlock* block);
    void handleMidiClock(int frames);
    void routeChannels(
        const int32_t* inCh, float** ins, int nIn, const int32_t* outCh, float** outs, int nOut, int frames);
    int readIntProperty(const char* name, int32_t device, int fallback);
    bool loadFreshConfiguration();
    bool readPorts(int32_t device, std::vector<uint8_t>& list);

    int32_t audioDevice_ = -1, midiDevice_ = -1;
    std::vector<int32_t> audioDevices_, midiDevices_;
    std::atomic<int> outputRouting_[32], inputRouting_[32];
    std::atomic<bool> outputMuted_[32], inputMuted_[32];
    int midiInPorts_[32] = {}, midiOutPorts_[32] = {};
    std::atomic<bool> midiOutEnabled_[32];
    MidiClockSync clock_;
    TMidiEventRing* ring_ = nullptr;
    int blockFrames_ = 0;
    uint64_t blockStartRead_ = 0, readCount_ = 0;
    uint32_t sampleCounter_ = 0;
    int instance_;
    std::atomic<bool> running_{false};
    // Process-wide, like the device manager the started systems share: the
    // manager is destroyed when the last of them stops.
    static std::atomic<int> runningSystems_;
    static std::atomic<int> instances_;
};
