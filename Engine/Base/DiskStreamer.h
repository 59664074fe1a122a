// Streaming samples from disk: the one background thread that refills the
// streaming voices of every registered engine, and the engine-side work that
// decides which file segments each voice needs.
//
// Only the beginning of a streamed sample (its preload) is held in memory;
// every streaming voice owns a ring of four buffer quarters that the streaming
// thread refills through the streaming extension while the voice plays.
//
// Threads and ordering:
// - The audio thread never touches the disk: its voice code writes a voice's
//   wanted positions (release), sets the voice's refill-requested flag and the
//   engine's refill-pending flag (release), and calls DiskStreamer::wake.
// - The streaming thread reads those with acquire, fetches the segments and
//   publishes each quarter's loaded position with release once its frames are
//   in the buffer; the voice code reads loaded with acquire before playing a
//   quarter.
// - The engine list changes only while the thread is parked (pause/resume), so
//   the thread walks it without a lock. Structural engine changes are bracketed
//   by the engine's suspend, which calls DiskStreamer::sync.
// - Shut-down never kills the thread: one that does not park or end in time is
//   logged and left to finish on its own.
#pragma once

#include "Engine/Base/EngineThreads.h"
#include "Engine/Base/StreamingBinding.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

/// The streaming extension's six functions (the binding's record; any may be null).
using StreamingFunctions = StreamingExtensionFunctions;

/// Binds the streaming extension and, when all six functions were bound and
/// streaming is enabled in the program settings, starts the process-wide
/// streamer. Called by the application's init once the engine heap exists.
bool loadStreamingExtension();
/// Ends the streamer's thread, then releases the extension.
void unloadStreamingExtension();

/// What the refill needs of a voice's sample (filled by the engine from its sample record).
struct StreamedSample {
    std::int32_t format = 0; ///< 1, 2, 3: 2, 3, 4 bytes per sample word; 0 none
    std::int32_t channels = 1; ///< 1 or 2
    std::int32_t frames = 0;
    std::int32_t preloadStart = 0; ///< first frame of the preload
    std::int64_t dataOffset = 0; ///< file position of the sample data
    bool bigEndian = false;
    /// The preload's first frame in each channel buffer (channel 2 null for mono),
    /// and the bytes each holds.
    const void* preload[2] = {nullptr, nullptr};
    std::int32_t preloadBytesPerChannel = 0;
    std::int32_t fileHandle = -1;
    std::int32_t sectorSize = 512;
    std::string pathText; ///< display text of the file (groups a pass's requests by file)

    std::int32_t bytesPerWord() const { return format >= 1 && format <= 3 ? format + 1 : 0; }
};

/// One streaming voice's ring, shared between the voice code and the streaming thread.
struct StreamingVoice {
    static constexpr int kGuardFrames = 16;

    std::atomic<std::uint8_t> hold{0};
    /// Channel buffers: 16 guard frames, then four quarters of Q frames each.
    void* buffer1 = nullptr;
    void* buffer2 = nullptr;
    std::array<std::atomic<std::int32_t>, 4> wanted{};
    std::array<std::atomic<std::int32_t>, 4> loaded{};
    std::atomic<std::uint8_t> initialised{0};
    std::atomic<double> lastFetchTime{0.0};
    const StreamedSample* sample = nullptr;
    std::atomic<std::uint8_t> refillRequested{0};
};

/// One segment to fetch for a voice, built and consumed within one refill pass.
struct SegmentRequest {
    std::int32_t voice = 0;
    std::array<bool, 4> quarters{};
    std::int32_t offset = 0; ///< bytes from the sample data's start
    std::int32_t length = 0;
    std::int64_t sortKey = 0;
    std::int32_t firstFrame = 0;
    std::int32_t frameCount = 0;
    std::int32_t endInfo = 0;
    bool firstFill = false;
    std::array<std::int32_t, 4> newWanted{};
    /// The wanted positions the request was built for; loaded takes these.
    std::array<std::int32_t, 4> forWanted{};
};

/// The streaming part of an engine.
class StreamingEngine {
public:
    explicit StreamingEngine(std::size_t voiceCount = 0);

    /// Sizes from the program settings: the voice ring's bytes (V), the
    /// preload's bytes (P) and the number of streaming voices in use.
    std::atomic<std::int32_t> voiceBufferSize{0};
    std::atomic<std::int32_t> preloadSize{0};
    std::atomic<std::int32_t> voicesInUse{0};
    std::atomic<std::int32_t> pageLock{0};

    std::atomic<std::int32_t> client{-1};
    std::atomic<std::uint8_t> refillPending{0};

    std::vector<StreamingVoice>& voices() { return m_voices; }
    StreamingVoice& voice(std::size_t i) { return m_voices[i]; }

    /// Takes the sizes from the program settings (the engine's activation).
    void loadSizesFromSettings();

    /// The extension's functions used by this engine (the program's binding
    /// unless replaced; null: none).
    void setFunctions(const StreamingFunctions* functions) { m_functions = functions; }
    const StreamingFunctions* functions() const { return m_functions; }

    /// Client of the extension from activation to deactivation.
    bool registerStreamingClient();
    void unregisterStreamingClient();
    void setStreamingBufferSize(std::int32_t bytes);
    std::int32_t loadStreamSegment(const StreamedSample& sample, std::int32_t offset, std::int32_t length);

    /// Appends the requests of voice i (the first fill included).
    void computeStreamSegments(std::size_t voiceIndex, std::vector<SegmentRequest>& requests);
    /// One refill pass over every streaming voice.
    void refillStreams();
    /// The order of the last pass's requests (voice, offset), for inspection.
    const std::vector<SegmentRequest>& lastPass() const { return m_lastPass; }

    /// Voice-side helper: ask for a refill (audio thread).
    void requestRefill(std::size_t voiceIndex);

private:
    struct RingShape;
    bool ringShape(const StreamedSample& sample, RingShape& shape) const;
    /// The first fill of a voice's ring: copies the preload and asks for the
    /// rest of the first half or of the whole ring; true when the preload
    /// filled the ring by itself.
    bool startRing(std::size_t voiceIndex, const RingShape& ring, std::vector<SegmentRequest>& requests);
    /// Asks for every quarter whose wanted frames are not loaded (a pair of
    /// adjacent quarters in one request); true when anything was asked for.
    bool refillQuarters(std::size_t voiceIndex, const RingShape& ring, std::vector<SegmentRequest>& requests);

    std::vector<StreamingVoice> m_voices;
    const StreamingFunctions* m_functions = &gStreamingExtension;
    std::vector<SegmentRequest> m_requests;
    std::vector<SegmentRequest> m_lastPass;
};

/// The sort key of a request: the file position plus a hash of the file's path
/// text in the high word, so that one file's segments come together in order.
std::int64_t segmentSortKey(const std::string& pathText, std::int64_t position);

class DiskStreamer {
public:
    DiskStreamer() = default;
    ~DiskStreamer();
    DiskStreamer(const DiskStreamer&) = delete;
    DiskStreamer& operator=(const DiskStreamer&) = delete;

    /// The process-wide streamer.
    static DiskStreamer& instance();

    /// Starts the thread unless started or streaming is switched off.
    void start(bool streamingEnabled = true);
    /// Ends the thread: park within kShutdownStepTime, end within as much
    /// again; a thread that misses either is logged and left to finish on its own.
    void shutdown();
    static constexpr std::chrono::milliseconds kShutdownStepTime{4000};
    void addEngine(StreamingEngine* engine);
    void removeEngine(StreamingEngine* engine);
    /// Parks the thread and waits until it is parked; resume lets it run again
    /// and waits until it runs. By the rule of every wait: true when done,
    /// false on time-out (0 looks once) or when the streamer is not started.
    bool pause(std::chrono::milliseconds timeout = kNoTimeLimit);
    bool resume(std::chrono::milliseconds timeout = kNoTimeLimit);
    /// A barrier: no refill is in progress when it returns.
    void sync();
    /// Asks the thread to look for work. Called by the audio thread at the end
    /// of every block while a refill is pending, so it never waits: when the
    /// wake event's lock is busy this block's wake is left to the next block.
    void wake();

    bool started() const { return m_started; }
    /// True while the thread's routine runs (also one left running by a shut-down that timed out).
    bool threadRunning() const { return m_inRoutine.load(std::memory_order_acquire); }
    std::size_t engineCount() const { return m_engines.size(); }
    /// Passes that refilled at least one engine (for tests and benchmarks).
    std::uint64_t refillPasses() const { return m_refills.load(std::memory_order_relaxed); }

private:
    static std::uint32_t threadRoutine(void* self);
    std::uint32_t run();

    std::vector<StreamingEngine*> m_engines;
    Win32Event m_wake, m_idle, m_running;
    Win32Thread m_thread;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quit{false};
    std::atomic<std::uint64_t> m_refills{0};
    std::atomic<bool> m_inRoutine{false};
};

} // namespace zorvik
