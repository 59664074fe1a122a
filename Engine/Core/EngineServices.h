// What the engine object needs of the layers above and beside it: the audio
// bridge, network sync, the direct-from-disk extension, the disk-streaming
// thread and a millisecond clock. The application adapts its device and OSC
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

/// One OSC message as the engine's handler reads it.
struct OscMessageView {
    const char* address = nullptr;   ///< zero-terminated
    const char* typeTags = nullptr;  ///< the tags after the comma, zero-terminated
    const std::uint8_t* data = nullptr;
    const std::uint8_t* end = nullptr;
    bool hostOrder = false;          ///< arguments already in host byte order
    std::int32_t argumentCount = 0;
    /// The sender is a peer the port manager knows (its host list); the
    /// engine plays MIDI only from known peers.
    bool fromKnownPeer = false;
};

/// The OSC port manager as the engine sees it.
class NetworkSync {
public:
    /// A handler offered every OSC message; true when it took it.
    using Handler = bool (*)(void* context, const OscMessageView& message);

    virtual ~NetworkSync() = default;
    virtual bool init() = 0;
    virtual bool isInitialised() const = 0;
    virtual bool start() = 0;
    virtual bool isOpen() const = 0;
    virtual void shutdown() = 0;
    virtual void setTempo(double bpm) = 0;
    /// 1 or 3 while this instance leads the tempo.
    virtual std::int32_t syncRole() const = 0;
    /// The handler list is guarded by the manager's own mutex.
    virtual void addHandler(Handler handler, void* context) = 0;
    virtual void removeHandler(Handler handler, void* context) = 0;
};

/// The direct-from-disk extension.
class StreamingExtension {
public:
    virtual ~StreamingExtension() = default;
    /// A client id, or 0 when the extension is missing.
    virtual std::int32_t registerClient(SamplerEngine* engine) = 0;
    virtual void unregisterClient(std::int32_t id) = 0;
    virtual void setBufferSize(std::int32_t id, std::int32_t bytes, bool lockPages) = 0;
};

/// The main panel's displays that follow incoming MIDI.
class EngineEditor {
public:
    virtual ~EngineEditor() = default;
    virtual void showKey(std::int32_t key, bool on) = 0;
    virtual void showPitchBend(float value) = 0;   ///< -1.0 up to just below 1.0
    virtual void showModWheel(float value) = 0;    ///< 0.0..1.0
    virtual void showControllerPair(std::uint8_t controller, std::uint8_t value) = 0;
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
    StreamingExtension* streaming = nullptr;
    DiskStreamer* diskStreamer = nullptr;
    MillisecondClock clock;
};

} // namespace zorvik
