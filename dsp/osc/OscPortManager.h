// The network end of the sampler engine: one UDP port for all OSC traffic,
// discovery of other instances ("/__PING" answered by "/__PONG"), the remote
// host table, tempo ("/__BPM") and transport ("/__REALTIME") to and from the
// other hosts, time-tagged bundles on the shared clock (TOSCTimeSync), and the
// hand-over of every received message to registered handlers once per block.
//
// Threads and queues:
//   network thread (the socket's)  receive(): datagram -> pooled TOSCMessage
//                                  -> packet ring (256) -> audio thread
//   audio thread                   process(): pending sends, clock step, flush
//                                  of the output rings, packet ring -> scheduler
//                                  dispatchDue(): due packets -> message handlers
//   main thread                    init/start/stop, settings, host-list edits,
//                                  handler registration, pingAll, sendMessage
// The audio thread never allocates, never waits for a lock (the handler list
// and the host list are only tried; a busy list leaves the packets queued for
// the next block) and never lets an exception out.
//
// The port binds every interface and takes tempo and transport from any
// sender: that is how peers such as a controller or another instance reach
// it. "/oscmidi" plays notes only for senders in the host list
// (isKnownPeer): found by a ping, read from the settings or entered by the
// user. A "/__PONG" is learnt only as the answer to a ping of ours: while the
// last round (pingAll) is at most kPongWindowSeconds of processed audio old,
// and only from a port that round pinged (at that address, or at the
// broadcast address). A pong never moves a listed host to another address. Every received value is checked
// before it is used and every resource is bounded (pool, rings, scheduler, host table). A "/__PING" of 12
// bytes may draw a "/__PONG" of up to 256 bytes; the reply ring (127 slots,
// flushed once per block) bounds how many go out per block.
//
// @code
//   TOSCPortManager osc;                        // owned by the engine
//   TOSCEngineLink link(osc, engine);           // engine implements IOscEngine
//   if (wasRunning) { osc.init(); osc.start(); }
//   link.activate();                            // adds the "/oscmidi" handler
//   ... audio thread, each block of at most 512 frames:
//   link.processBlock(frames, sampleRate);
//   ... engine tempo or transport changed (any thread):
//   link.engineTempoChanged(bpm); link.engineTransportChanged(running);
//   ... deactivation:
//   link.deactivate(); osc.shutdown();
// @endcode
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/osc/OscContainers.h"
#include "dsp/osc/OscPacket.h"
#include "dsp/osc/OscPlatform.h"
#include "dsp/osc/OscTimeSync.h"
#include "dsp/osc/UdpSocket.h"

/// One received datagram as the raw handlers see it.
struct TOSCRawDatagram {
    TUdpAddress sender;
    const uint8_t* data;
    int length;
};

class TOSCPortManager {
public:
    enum SyncState {
        kStateOff = 0,
        kStateTimeMaster = 1,
        kStateFollower = 2,
        kStateClockMaster = 3,
        kStateClockFollower = 4
    };
    static constexpr int kScanTargets = 16;
    /// How long after a ping its answers are taken, in processed audio time.
    static constexpr double kPongWindowSeconds = 2.0;
    static constexpr int kDefaultPort = 10000;
    static constexpr int kSlotSize = 256;
    static constexpr int kPacketRingSize = 256;
    static constexpr int kSchedulerSize = 512;

    using MessageHandler = bool (*)(void* userData, TOSCPacketReader* reader);
    using RawHandler = bool (*)(void* userData, const TOSCRawDatagram* datagram);

    struct Stats {
        uint64_t received; ///< datagrams read from the socket
        uint64_t droppedInactive; ///< read while no audio block had run yet
        uint64_t droppedRingFull; ///< packet ring full
        uint64_t droppedOversize; ///< longer than 4096 bytes
        uint64_t droppedNoRecord; ///< every pooled record in use
        uint64_t droppedScheduler; ///< scheduler full
        uint64_t handlerErrors; ///< messages skipped because a handler threw
        uint64_t outputDropped; ///< outgoing packets dropped (ring full or send error)
        uint64_t dispatched; ///< messages given to the handlers
    };

    TOSCPortManager();
    ~TOSCPortManager();
    TOSCPortManager(const TOSCPortManager&) = delete;
    TOSCPortManager& operator=(const TOSCPortManager&) = delete;

    // ---- life cycle (main thread)
    /// Where settings are read and written: the program's global settings store
    /// unless another is given (null restores it).
    void setSettingsStore(OSC::IOscSettings* settings) { settings_ = settings ? settings : &globalSettings_; }
    bool init();
    bool isInitialised() const { return initialised_; }
    bool start();
    /// Closes the socket. Waits (bounded) until the audio thread is out of its
    /// block step, so the socket is never deleted under a running flush.
    void stop();
    void shutdown();
    bool isOpen() const { return socket_.load(std::memory_order_acquire) != nullptr; }

    // ---- per block (audio thread)
    void markActive() { active_.store(true, std::memory_order_release); }
    bool isActive() const { return active_.load(std::memory_order_acquire); }
    void process(int frames, double sampleRate);
    /// Hands every packet due before `limit` to the message handlers. When the
    /// handler list is busy (a registration on the main thread) nothing is
    /// popped: the packets wait for the next block. A message whose handler
    /// throws is skipped; the walk goes on with the next one.
    void dispatchDue(uint64_t limit);
    /// Offers one message to the handlers (blocking lock; not for the audio thread).
    bool dispatch(TOSCPacketReader& reader);

    /// Hands one received datagram to the audio thread (the network side of the
    /// packet ring: one producer at a time). False when it was dropped.
    bool queueDatagram(const uint8_t* data, int length, const TUdpAddress& sender);

    bool takeTempoReceived() { return tempoReceived_.exchange(false); }
    bool takeStartReceived() { return startReceived_.exchange(false); }
    bool takeStopReceived() { return stopReceived_.exchange(false); }
    bool takeContinueReceived() { return continueReceived_.exchange(false); }

    void setTempo(double bpm);
    void sendStart();
    void sendStop();

    // ---- handlers
    void addMessageHandler(MessageHandler f, void* userData) { messageHandlers_.add(f, userData); }
    void removeMessageHandler(MessageHandler f, void* userData) { messageHandlers_.remove(f, userData); }
    void addRawHandler(RawHandler f, void* userData) { rawHandlers_.add(f, userData); }
    void removeRawHandler(RawHandler f, void* userData) { rawHandlers_.remove(f, userData); }
    void addHostListener(TOSCHostList::Listener f, void* userData) { hosts_.addListener(f, userData); }
    void removeHostListener(TOSCHostList::Listener f, void* userData) { hosts_.removeListener(f, userData); }

    // ---- configuration (main thread)
    int getLocalPort() const { return localPort_.load(); }
    /// 0 (any free port) or 1..65535; false and unchanged otherwise.
    bool setLocalPort(int port);
    /// A non-empty text becomes the identifier ('|' and control characters
    /// become '_', at most 243 characters); an empty one gives the default.
    void setLocalIdent(const std::string& text);
    std::string localIdent() const;
    void setTimeOffset(double seconds);
    double timeOffset() const { return timeOffset_.load(); }
    void setTimeMaster(TOSCHost* host);
    TOSCHost* timeMaster() const { return timeMaster_.load(); }
    int state() const { return state_.load(std::memory_order_relaxed); }
    void setState(int state);
    const TUdpAddress& localAddress() const { return localAddress_; }
    /// Where pingAll sends: 255.255.255.255 ports 10000..10015 after init.
    void setScanTarget(int index, const TUdpAddress& target);
    const TUdpAddress& scanTarget(int index) const { return scanTargets_[index & (kScanTargets - 1)]; }

    void pingAll();
    void sendMessage(
        int ring, TOSCHost* host, const char* address, double delay, int count, const float* values);
    uint64_t tagForDelay(double seconds) const;

    bool readSettings();
    void writeSettings();

    TOSCHostList& hostList() { return hosts_; }
    /// True when a datagram from this sender comes from a host of the host
    /// list: an active entry with the sender's IPv4 address, whatever its
    /// port (a controller's tool often sends from a fresh port each time).
    /// Lock-free, allocation-free: for the audio thread's message handlers.
    bool isKnownPeer(const TUdpAddress& sender) const { return hosts_.hasAddress(sender.address); }
    TOSCTimeSync& timeSync() { return timeSync_; }
    TOSCScheduler& scheduler() { return scheduler_; }
    Stats stats() const;
    size_t packetRingFree() const { return packetRing_.freePlaces(); }

    /// The manager's own message handler (public for tests and the setup dialog's order).
    bool handleMessage(TOSCPacketReader& reader);

private:
    static void onReceive(void* self);
    static bool onMessage(void* self, TOSCPacketReader* reader);
    static bool onRawDatagram(void* self, const TOSCRawDatagram* datagram);
    void receive();
    void sendFloat(int ring, const TOSCHost* host, const char* address, float value);
    void sendToAll(const char* address, float value);
    void onRealtime(int value);
    bool isOwnEndpoint(const TUdpAddress& a) const;
    std::string defaultIdent() const;
    void collectOwnAddresses();
    void buildPong();

    // Received-datagram records first: everything that queues them dies before it.
    TOSCMessagePool pool_;
    std::string baseIdent_ = "Generic";
    std::string ident_;
    mutable OSC::TOSCMutex identLock_;
    std::atomic<int> localPort_{kDefaultPort};
    TUdpAddress localAddress_;
    static constexpr int kMaxOwnAddresses = 16;
    uint32_t ownAddresses_[kMaxOwnAddresses] = {};
    int ownAddressCount_ = 0;
    std::atomic<TUdpSocket*> socket_{nullptr}; // the audio thread's view
    std::atomic<TUdpSocket*> netSocket_{nullptr}; // the network thread's view
    TUdpSocket* retired_ = nullptr; // closed while a block never ended
    std::atomic<bool> inProcess_{false};
    bool initialised_ = false;
    std::atomic<bool> active_{false};
    TOSCScheduler scheduler_{kSchedulerSize};
    TRingBuffer<TOSCMessage*> packetRing_{kPacketRingSize, nullptr};
    TOSCMessage* spare_ = nullptr; // network thread only
    std::unique_ptr<uint8_t[]> scratch_;
    TOSCOutputRing output_[2] = {TOSCOutputRing(128, kSlotSize), TOSCOutputRing(128, kSlotSize)};
    TOSCHostList hosts_;
    TUdpAddress scanTargets_[kScanTargets];
    TCallbackList<const TOSCRawDatagram*> rawHandlers_;
    TCallbackList<TOSCPacketReader*> messageHandlers_;
    TOSCTimeSync timeSync_{this};
    std::atomic<double> timeOffset_{0.0};
    std::atomic<TOSCHost*> timeMaster_{nullptr};
    std::atomic<bool> tempoToSend_{false}, tempoReceived_{false}, startToSend_{false}, startReceived_{false},
        stopToSend_{false}, stopReceived_{false}, continueReceived_{false};
    std::atomic<int> state_{kStateOff};
    OSC::TOSCStoreSettings globalSettings_;
    OSC::IOscSettings* settings_ = &globalSettings_;
    // The last ping round: the endpoints pinged (address << 32 | port, written
    // before pingedAt_) and the processed time at the ping plus one (0: none yet).
    std::atomic<uint64_t> pingedTargets_[kScanTargets] = {};
    std::atomic<uint64_t> pingedAt_{0};
    std::atomic<uint64_t> elapsedUs_{0}; // processed audio in microseconds (audio thread writes)
    bool answersOurPing(const TUdpAddress& sender) const;
    // The "/__PONG" reply, prebuilt on the main thread whenever the identifier changes.
    uint8_t pong_[kSlotSize] = {};
    int pongLength_ = 0;

    std::atomic<uint64_t> received_{0}, droppedInactive_{0}, droppedRingFull_{0}, droppedOversize_{0},
        droppedNoRecord_{0}, handlerErrors_{0}, dispatched_{0};
};

/// What the port manager needs of the sampler engine for its per-block step.
class IOscEngine {
public:
    virtual ~IOscEngine() = default;
    virtual double tempo() const = 0;
    virtual void setTempo(double bpm) = 0;
    virtual void setTransportRunning(bool running) = 0;
    /// One MIDI message from the network, already checked (status 0x80..0xFF, data 0..127).
    virtual void playNetworkMidi(uint8_t status, uint8_t data1, uint8_t data2) = 0;
    /// The tempo range the engine accepts; received tempos outside it are not applied.
    virtual double minimumTempo() const { return 20.0; }
    virtual double maximumTempo() const { return 999.0; }
    /// Each block while a followed transport runs: the shared beat position.
    virtual void followNetworkBeat(double /*beats*/) { }
};

/// A MIDI message decoded from "/oscmidi" (channel 1..16, kind, data1, value 0..1).
struct TOSCMidiEvent {
    uint8_t status, data1, data2;
};
/// 1 and the event when the message is a playable "/oscmidi"; 0 when it is
/// taken but plays nothing (wrong argument count, type, or a value out of
/// range); -1 when the address is another one. Never throws, never allocates.
int decodeNetworkMidi(TOSCPacketReader& reader, TOSCMidiEvent& event);

/// The engine side of the link: registers the "/oscmidi" handler and runs the
/// per-block step (received transport and tempo applied in the follower
/// states, the manager's process, then the due messages).
class TOSCEngineLink {
public:
    TOSCEngineLink(TOSCPortManager& manager, IOscEngine& engine)
        : manager_(manager)
        , engine_(engine)
    {
    }
    ~TOSCEngineLink() { deactivate(); }
    void activate();
    void deactivate();
    /// Once per block on the audio thread.
    void processBlock(int frames, double sampleRate);
    /// The engine's own tempo or transport changed: sent to the other hosts
    /// in the leading states (1 and 3) only.
    void engineTempoChanged(double bpm);
    void engineTransportChanged(bool running);

private:
    static bool onMessage(void* self, TOSCPacketReader* reader);
    TOSCPortManager& manager_;
    IOscEngine& engine_;
    bool registered_ = false;
};
