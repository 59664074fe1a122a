// The program's audio host: the one AudioIO of the program and the owner of
// its engine. Once per device block, on the audio device's thread, it pulls
// the block's MIDI from the bridge in frame order, mirrors played keys, pitch
// bend and the modulation wheel to the engine's editor, and has the engine
// render the block (SamplerEngine::runBlock: the messages, the local queue,
// the previews, then pieces of at most 512 frames) into the routed output
// buffers. It names the channels the setup dialog shows, passes rate changes
// and overload alarms to the engine and is the engine's bridge to the
// devices (output layout, MIDI out).
//
// Threads: process() and onOverload() run on the audio thread;
// setSampleRate() on the thread that sets the device's rate (the main
// thread, under the audio system's configuration lock); construction,
// destruction, channel names and counts on the main thread. process()
// only hands the first block's rate to the engine (requestSampleRate), so
// the block never waits for an edit the main thread holds the blocks off
// for. The editor calls of process() reach the main panel on the audio
// thread; the panel only stores atomics there.
//
//   EngineAudioHost host(services);   // creates and activates the engine
//   host.registerSetupControls(window);
//   if (!host.loadSettings()) ...open the setup dialog...
//   ... blocks ...
//   host.stop();                      // before the host is destroyed
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "dsp/devices/AudioIO.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvik {

class EngineAudioHost : public AudioIO {
public:
    static constexpr std::int32_t kMaxBlockEvents = 256;
    /// Blocks longer than this reach the engine in pieces of this size.
    static constexpr std::int32_t kSliceFrames = SamplerEngine::kBlockFrames;
    /// Overload protection steps in when a block took this share of its time.
    static constexpr int kOverloadLimitPercent = 95;

    /// Creates the engine with `services`, owns it and starts it; the bridge
    /// converts rates, guards against overload and clips the outputs.
    explicit EngineAudioHost(EngineServices services, AudioSystem* existing = nullptr);
    /// Bridges an engine owned elsewhere (tests and tools); it is neither
    /// started nor stopped here.
    explicit EngineAudioHost(SamplerEngine& engine, AudioSystem* existing = nullptr);
    ~EngineAudioHost() override;
    EngineAudioHost(const EngineAudioHost&) = delete;
    EngineAudioHost& operator=(const EngineAudioHost&) = delete;

    void process(float** in, float** out, int nIn, int nOut, int frames) override;
    bool onOverload() override;
    bool acceptSampleRate(float rate) override;
    void inputChannelName(int index, std::string& name) override;
    void outputChannelName(int index, std::string& name) override;
    int inputChannelCount() override { return 0; }
    int outputChannelCount() override;
    void setSampleRate(float rate) override;
    void* engine() override { return &m_engine; }
    SamplerEngine& samplerEngine() { return m_engine; }

    /// Output layout the engine sees (stereo pairs first, then mono); also
    /// the outputs in use until a block's buffers lower them.
    void setOutputLayout(std::int32_t stereo, std::int32_t mono);
    std::int32_t stereoOutputsInUse() const { return m_stereoInUse.load(std::memory_order_relaxed); }
    std::int32_t monoOutputsInUse() const { return m_monoInUse.load(std::memory_order_relaxed); }

protected:
    /// The bridge's MIDI cursor (a seam for tests that feed their own blocks).
    virtual bool pullMidiEvent(int frame, AudioMidiEvent* ev, int* nextFrame)
    {
        return nextMidiEvent(frame, ev, nextFrame);
    }
    /// The bridge's time record of the block.
    virtual void readTimeInfo(AudioTimeInfo* info) { getTimeInfo(info); }

private:
    class Bridge : public AudioBridge {
    public:
        explicit Bridge(EngineAudioHost& host)
            : m_host(host)
        {
        }
        std::int32_t cpuLoad() const override { return m_host.cpuLoad(); }
        std::int32_t stereoOutputCount() const override { return m_host.stereoOutputsInUse(); }
        std::int32_t monoOutputCount() const override { return m_host.monoOutputsInUse(); }
        void sendMidi(
            std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t port) override;

    private:
        EngineAudioHost& m_host;
    };

    void configureBridge();
    void collectMidi();
    void mirrorToEditor(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept;
    void lowerOutputsInUse(float** outputs, int count) noexcept;

    std::unique_ptr<SamplerEngine> m_owned;
    SamplerEngine& m_engine;
    Bridge m_bridge{*this};
    std::int32_t m_stereo = 1;
    std::int32_t m_mono = 0;
    std::atomic<std::int32_t> m_stereoInUse{1};
    std::atomic<std::int32_t> m_monoInUse{0};
    std::atomic<bool> m_inProcess{false};
    bool m_firstBlock = true;
    AudioTimeInfo m_time{};
    std::int32_t m_eventCount = 0;
    SamplerEngine::BlockMidiEvent m_events[kMaxBlockEvents];
};

/// The program's name for its audio host.
using AudioHost = EngineAudioHost;

} // namespace zorvik
