#pragma once
// One JACK client per process, shared by the JACK audio driver and the JACK
// MIDI ports, so that MIDI input, the audio block and MIDI output of a JACK
// cycle run in one process callback, in that order, against one time base.
//
// Handlers are installed and removed on the main thread; removal waits until
// the process callback no longer runs the removed handler, for at most
// kClearWaitMs: a callback stuck longer (a stalled server or host) makes the
// removal answer false, and the caller must then keep everything that
// callback may still touch.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstdint>

struct JackCycle {
    jack_nframes_t frames;
    uint64_t startUs; // device time base
    uint64_t endUs;
    uint32_t rate;
};

class JackSession {
public:
    using Handler = void (*)(void* context, const JackCycle& cycle);
    enum Slot { kMidiIn = 0, kAudio = 1, kMidiOut = 2, kSlots = 3 };

    // Opens the shared client (without starting a server); null when no
    // server runs. Each successful acquire needs a release.
    static JackSession* acquire();
    static void release();

    jack_client_t* client() const { return client_; }
    void setHandler(Slot slot, Handler handler, void* context);
    static constexpr int kClearWaitMs = 500;
    // True once no callback runs the removed handler; false after kClearWaitMs
    // with a callback still inside.
    bool clearHandler(Slot slot);
    uint32_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
    // False once the server has shut the client down; the client is closed
    // when its last user releases it, and the next acquire opens a new one.
    bool alive() const { return alive_.load(std::memory_order_acquire); }

private:
    static int processThunk(jack_nframes_t frames, void* self);
    static int xrunThunk(void* self);
    static void shutdownThunk(void* self);
    int process(jack_nframes_t frames);

    jack_client_t* client_ = nullptr;
    struct Entry {
        std::atomic<Handler> handler{nullptr};
        std::atomic<void*> context{nullptr};
    } entries_[kSlots];
    std::atomic<int32_t> inside_{0};
    std::atomic<uint32_t> xruns_{0};
    std::atomic<bool> alive_{true};
};
