// What the engine object needs of the layers above and beside it: the audio
// bridge, network sync, the direct-from-disk extension and the disk-streaming
// thread. The application adapts its device, OSC and streaming objects to
// these interfaces; the engine never includes those layers.
#pragma once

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
};

/// The OSC port manager as the engine sees it.
class NetworkSync {
public:
    /// A handler offered every OSC message; true when it took it.
    using Handler = bool (*)(void* context, const void* message);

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

/// The disk-streaming thread's list of engines.
class DiskStreamer {
public:
    virtual ~DiskStreamer() = default;
    virtual void addEngine(SamplerEngine* engine) = 0;
    virtual void removeEngine(SamplerEngine* engine) = 0;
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

/// The host's time record of one block.
struct AudioTimeInfo {
    static constexpr std::int32_t kTempoValid = 0x400;
    double tempo = 0.0;
    std::int32_t flags = 0;
};

/// The services an engine is built with. Missing ones are simply absent:
/// no network sync, no streaming, no streaming thread.
struct EngineServices {
    std::function<std::unique_ptr<NetworkSync>()> createNetworkSync;
    StreamingExtension* streaming = nullptr;
    DiskStreamer* diskStreamer = nullptr;
};

} // namespace zorvik
