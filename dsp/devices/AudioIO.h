#pragma once
// The audio I/O bridge: the class through which the application takes part
// in audio processing.
//
// The application derives its audio host from AudioIO and overrides process(),
// the rate queries and the channel descriptions. AudioIO owns one AudioSystem,
// which talks to the device layer, routes device channels, converts rates and
// calls back once per block on the audio device's thread.
//
// Threads: process(), onOverload(), nextMidiEvent(), rewindMidi(),
// getTimeInfo(), mapOutputs() and mapInputs() run on the audio thread;
// onMidiEvent() and onSysEx() on the MIDI input thread (they must not block);
// everything else on the main thread.
//
// @code
//   class Host : public AudioIO {
//     void process(float** in, float** out, int nIn, int nOut, int frames) override {
//       float** mine = mapOutputs(out, nOut);
//       AudioMidiEvent ev; int next = -1;
//       for (int f = 0; nextMidiEvent(f, &ev, &next) || next >= 0; f = next) { ... }
//     }
//     ...
//   };
// @endcode
#include <cstdint>
#include <string>

#include "gp/AudioTimeInfo.h"

// MIDI as it crosses the bridge (ten 32-bit words; the SysEx pointer is
// widened to a full pointer in memory).
struct AudioMidiEvent {
    uint32_t size = 0; // 40 for events read per block
    uint32_t length = 0; // 4 for short events, the byte count for SysEx
    union {
        uint8_t bytes[4];
        const uint8_t* data; // SysEx: the message bytes (F0 ... F7)
    };
    int32_t port = 0;
    uint32_t time = 0; // milliseconds
    int32_t type = 0; // 1 short message, 2 SysEx
    int32_t frameOffset = 0;
    int32_t reserved[3] = {0, 0, 0};
    AudioMidiEvent()
        : data(nullptr)
    {
    }
};

// Transport information: one record shared with the engine.

class AudioSystemBase;
class AudioSystem;

class AudioIOBase {
public:
    AudioIOBase() = default;
    virtual ~AudioIOBase() = default;
    virtual void stop() { }
    virtual void rewindMidi();
    virtual float** mapOutputs(float** deviceBuffers, int count);
    virtual float** mapInputs(float** deviceBuffers, int count);
    virtual void setOverloadProtection(bool enable, int limitPercent);
    virtual void hostAutomation(int, int, float) { }
    virtual bool onOverload() { return false; }
    virtual void onSysEx(const AudioMidiEvent*) { }
    virtual void onMidiEvent(const AudioMidiEvent*) { }
    virtual void process(float** in, float** out, int nIn, int nOut, int frames) = 0;
    virtual bool acceptSampleRate(float rate) = 0;
    virtual void inputChannelName(int index, std::string& name) = 0;
    virtual void outputChannelName(int index, std::string& name) = 0;
    virtual int inputChannelCount() = 0;
    virtual int outputChannelCount() = 0;
    virtual void setSampleRate(float rate) = 0;
    virtual void* engine() { return nullptr; }

    AudioSystemBase* system() const { return system_; }

protected:
    AudioSystemBase* system_ = nullptr;
    float* outputBuffers_[32] = {};
    float* inputBuffers_[32] = {};
};

class AudioIO : public AudioIOBase {
public:
    explicit AudioIO(AudioSystem* existing = nullptr);
    ~AudioIO() override;

    void stop() override;
    float** mapOutputs(float** deviceBuffers, int count) override;
    float** mapInputs(float** deviceBuffers, int count) override;

    // Starts the audio system (device manager, MIDI input) and, once per
    // process, registers the setup dialog's control classes through the
    // installed setup hooks. Always true.
    bool registerSetupControls(uintptr_t nativeWindow);
    // See AudioSystem::loadSettings. False: the program opens the setup dialog.
    bool loadSettings();
    // Runs the "Audio Setup" dialog modally over `parentWindow` (a window of the
    // user-interface layer, or null). showAll false shows the sound card page
    // only. True when the user confirmed; false on Cancel or when no dialog is
    // installed.
    bool showSetupDialog(void* parentWindow, bool showAll);

    // The setup dialog lives above the device layer; its library installs these.
    struct SetupHooks {
        void (*registerControls)() = nullptr;
        bool (*showDialog)(AudioIO* io, void* parentWindow, bool showAll) = nullptr;
    };
    static void setSetupHooks(const SetupHooks& hooks);

    void enableRateConversion(bool on);
    void suspend(bool on);
    bool nextMidiEvent(int frame, AudioMidiEvent* ev, int* nextFrame);
    void enableOutputClipping(bool on);
    int cpuLoad() const;
    void sendMidi(const AudioMidiEvent* ev);
    void getTimeInfo(AudioTimeInfo* info);
    int* activeInputChannels();
    int* activeOutputChannels();

    AudioSystem* audioSystem() const { return ownedSystem_; }

private:
    float** map(float** deviceBuffers, int count, bool output);
    AudioSystem* ownedSystem_ = nullptr;
};
