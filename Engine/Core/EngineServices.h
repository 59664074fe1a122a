// What the engine object needs of the layers above and beside it: the audio
// bridge, network sync, the disk-streaming thread and a millisecond clock
// (the engine binds the direct-from-disk extension itself). The application adapts its device and OSC
// objects to these interfaces; the engine never includes those layers.
#pragma once

#include "gp/AudioTimeInfo.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvik {

class SamplerEngine;

/// The audio bridge as the engine sees it.
class AudioBridge {
public:
    virtual ~AudioBridge() = default;
    /// Percent of the block time the last blocks took.
    virtual std::int32_t cpuLoad() const = 0;
    virtual std::int32_t stereoOutputCount() const = 0;
    virtual std::int32_t monoOutputCount() const = 0;
    /// Sends one short MIDI message to output port `port` (the bridge
    /// serialises the ports). Called on the audio and the main thread.
    virtual void sendMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t port)
    {
        (void)status, (void)data1, (void)data2, (void)port;
    }
    /// Echoes an automated value to a plug-in host; nothing stand-alone.
    virtual void hostAutomation(std::int32_t index, float value) { (void)index, (void)value; }
};

/// Network sync (the OSC port manager) as the engine sees it.
class NetworkSync {
public:
    virtual ~NetworkSync() = default;
    virtual bool init() = 0;
    virtual bool isInitialised() const = 0;
    virtual bool start() = 0;
    virtual bool isOpen() const = 0;
    virtual void shutdown() = 0;
    virtual void setTempo(double bpm) = 0;
    /// 1 or 3 while this instance leads the tempo.
    virtual std::int32_t syncRole() const = 0;
    /// Activation connects the engine: network MIDI reaches its local queue
    /// (SamplerEngine::playNetworkMidi) and a followed network transport and
    /// tempo reach its clock. Deactivation disconnects it.
    virtual void attach(SamplerEngine& engine) = 0;
    virtual void detach() = 0;
    /// The per-block network step on the audio thread: received transport
    /// and tempo, the manager's own work, the messages due in the block.
    virtual void processBlock(std::int32_t frames, double sampleRate) = 0;
    /// The engine's transport started or stopped while this instance leads:
    /// the peers are told (nothing by default).
    virtual void sendTransport(bool /*running*/) { }
};

/// The engine's editor: the main panel. The engine keeps a pointer to it
/// (SamplerEngine::attachEditor) and calls it for played keys, pitch bend and
/// the modulation wheel, for refreshes and for the main window's quit,
/// options and about requests.
///
/// Threads: filterMidiMessage, showKey, showPitchBend, showModWheel and
/// showControllerPair run on the audio thread; an editor only stores values
/// there (atomics) and shows them on its own user-interface tick. Every
/// other call runs on the main thread.
class EngineEditor {
public:
    virtual ~EngineEditor() = default;
    virtual void setEngine(SamplerEngine* engine) { (void)engine; }
    /// May change the message in place before the engine sees it.
    virtual void filterMidiMessage(std::uint8_t& status, std::uint8_t& data1, std::uint8_t& data2)
    {
        (void)status, (void)data1, (void)data2;
    }
    /// A played key (0..127) pressed or released; key -1 with off releases all.
    virtual void showKey(std::int32_t key, bool on) { (void)key, (void)on; }
    virtual void refreshAll() { }
    /// Any thread, the audio thread among them (must neither block nor make
    /// a system call): the engine left work for the user-interface tick (a
    /// tempo to apply).
    virtual void tickWorkPending() noexcept { }
    virtual void showPitchBend(float value) { (void)value; } ///< -1.0 up to just below 1.0
    virtual void showModWheel(float value) { (void)value; } ///< 0.0..1.0
    virtual void showControllerPair(std::uint8_t controller, std::uint8_t value)
    {
        (void)controller, (void)value;
    }
    virtual void createSubForms() { }
    /// Bytes the editor adds to the engine's saved state (none).
    virtual std::int32_t editorStateSize(std::int32_t kind) { return (void)kind, 0; }
    virtual void selectInstrument(std::int32_t slot) { (void)slot; }
    /// May the program quit now; every editor answers.
    virtual bool quitAllowed() = 0;
    virtual void openOptions() { }
    virtual void showAbout() { }
    virtual void contentFolderChanged() { }
};

using ::AudioTimeInfo;

class DiskStreamer;

/// Milliseconds of a steady clock; the engine's time-outs run on it, so tests
/// can drive them without sleeping.
using MillisecondClock = std::function<double()>;

/// The services an engine is built with. Missing ones are simply absent:
/// no network sync, no streaming, no streaming thread; without a clock the
/// engine uses the steady clock.
struct EngineServices {
    std::function<std::unique_ptr<NetworkSync>()> createNetworkSync;
    DiskStreamer* diskStreamer = nullptr;
    MillisecondClock clock;
};

} // namespace zorvik
