// The engine's network sync: the OSC port manager adapted to the engine's
// NetworkSync, with the engine as the port manager's engine. The manager's
// engine link decodes "/oscmidi" (range checks, known senders only) and the
// adapter hands the checked message to SamplerEngine::playNetworkMidi; a
// followed network transport and tempo reach the engine's clock.
//
// Threads: init, start, shutdown, attach and detach on the main thread;
// processBlock and the engine calls it makes on the audio thread.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "dsp/osc/OscPortManager.h"

#include <atomic>
#include <memory>

namespace zorvik {

class OscNetworkSync : public NetworkSync {
public:
    /// The manager is the program's (it outlives the adapter).
    explicit OscNetworkSync(TOSCPortManager& manager);
    ~OscNetworkSync() override;
    OscNetworkSync(const OscNetworkSync&) = delete;
    OscNetworkSync& operator=(const OscNetworkSync&) = delete;

    bool init() override { return m_manager.init(); }
    bool isInitialised() const override { return m_manager.isInitialised(); }
    bool start() override { return m_manager.start(); }
    bool isOpen() const override { return m_manager.isOpen(); }
    void shutdown() override { m_manager.shutdown(); }
    void setTempo(double bpm) override { m_link.engineTempoChanged(bpm); }
    std::int32_t syncRole() const override { return m_manager.state(); }
    void attach(SamplerEngine& engine) override;
    void detach() override;
    void processBlock(std::int32_t frames, double sampleRate) override;
    void sendTransport(bool running) override { m_link.engineTransportChanged(running); }

private:
    // The port manager's view of the engine.
    class EngineSide : public IOscEngine {
    public:
        explicit EngineSide(OscNetworkSync& owner)
            : m_owner(owner)
        {
        }
        double tempo() const override;
        void setTempo(double bpm) override;
        void setTransportRunning(bool running) override;
        void playNetworkMidi(uint8_t status, uint8_t data1, uint8_t data2) override;
        void followNetworkBeat(double beats) override;

    private:
        OscNetworkSync& m_owner;
    };

    TOSCPortManager& m_manager;
    EngineSide m_engineSide{*this};
    TOSCEngineLink m_link;
    std::atomic<SamplerEngine*> m_engine{nullptr};
};

} // namespace zorvik
