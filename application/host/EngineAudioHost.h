// The program's audio host: the one AudioIO of the program. It runs the
// engine's block on the audio device's thread (the device's MIDI of the
// block, the engine's local queue and previews, the flush, the clock and the
// block process in pieces of at most 512 frames) and is the engine's bridge
// to the devices (load, output layout, MIDI out).
//
// Threads: process() on the audio thread; construction, attach and stop on
// the main thread.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "dsp/devices/AudioIO.h"

#include <cstdint>
#include <string>

namespace zorvik {

class EngineAudioHost : public AudioIO {
public:
    static constexpr std::int32_t kMaxBlockEvents = 256;

    explicit EngineAudioHost(SamplerEngine& engine, AudioSystem* existing = nullptr);
    ~EngineAudioHost() override;
    EngineAudioHost(const EngineAudioHost&) = delete;
    EngineAudioHost& operator=(const EngineAudioHost&) = delete;

    void process(float** in, float** out, int nIn, int nOut, int frames) override;
    bool acceptSampleRate(float rate) override;
    void inputChannelName(int index, std::string& name) override;
    void outputChannelName(int index, std::string& name) override;
    int inputChannelCount() override { return 0; }
    int outputChannelCount() override;
    void setSampleRate(float rate) override;
    void* engine() override { return &m_engine; }

    /// Output layout the engine sees (stereo pairs first, then mono).
    void setOutputLayout(std::int32_t stereo, std::int32_t mono);

private:
    class Bridge : public AudioBridge {
    public:
        explicit Bridge(EngineAudioHost& host) : m_host(host) {}
        std::int32_t cpuLoad() const override { return m_host.cpuLoad(); }
        std::int32_t stereoOutputCount() const override { return m_host.m_stereo; }
        std::int32_t monoOutputCount() const override { return m_host.m_mono; }
        void sendMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t port) override;

    private:
        EngineAudioHost& m_host;
    };

    SamplerEngine& m_engine;
    Bridge m_bridge{*this};
    std::int32_t m_stereo = 1;
    std::int32_t m_mono = 0;
    SamplerEngine::BlockMidiEvent m_events[kMaxBlockEvents];
};

} // namespace zorvik
