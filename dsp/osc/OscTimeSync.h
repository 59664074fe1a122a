// One common clock in seconds for several instances on a network.
//
// The time master's clock is its own sample count divided by the sample rate.
// A follower sends the master a 24-byte "#time" request about once a second
// from its own socket, gets the master's clock back, estimates delay and
// offset, and corrects its clock per audio block with a proportional-integral
// rule, jumping when it is more than the window off.
//
// Threads: step(), scheduleTag() and timeTagAfter() run on the audio thread;
// answerRequest() on the port manager's network thread; the reply receiver on
// this object's own socket thread. The only hand-over is the sample ring
// (own socket thread -> audio thread); plain values are atomics read by other
// threads, which may see the previous block's value. Mode changes (reset,
// becomeMaster, startFollowing) come from the main thread.
//
// "#time" datagram, 24 bytes:
//   0  "#time\0"   6  kind (1 request, 0 reply)   7  0
//   8  tag A, big-endian u64 (the follower's clock at the request)
//   16 tag B, big-endian u64 (0 in a request; the master's clock in a reply)
// Tags are seconds * 2^32, kept within 1 .. 2^64-2 when written and read.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/osc/OscContainers.h"
#include "dsp/osc/UdpSocket.h"

namespace OSC {

constexpr int kTimeDatagramSize = 24;
constexpr int kTimeRequest = 1;
constexpr int kTimeReply = 0;

void encodeTimeDatagram(uint8_t out[kTimeDatagramSize], int kind, uint64_t tagA, uint64_t tagB);
/// True for a well-formed clock datagram (exactly 24 bytes, the key); kind and
/// the clamped tags are stored then.
bool parseTimeDatagram(const uint8_t* data, size_t length, int& kind, uint64_t& tagA, uint64_t& tagB);

} // namespace OSC

class TOSCPortManager;

class TOSCTimeSync {
public:
    enum Mode { kOff = 0, kMaster = 1, kFollower = 2 };
    enum StatusCode { kStatusOk = 0, kStatusOffsetOutOfRange = 1, kStatusNetworkTimeout = 2 };

    struct Status {
        bool locked;
        bool answered;
        int status;
        double averageDelay;
    };

    explicit TOSCTimeSync(TOSCPortManager* manager = nullptr);
    ~TOSCTimeSync();
    TOSCTimeSync(const TOSCTimeSync&) = delete;
    TOSCTimeSync& operator=(const TOSCTimeSync&) = delete;

    /// Opens the own (unbound) socket and its receive thread. Returns the
    /// socket's result code; a failure is kept (socketResult()) and every send
    /// then fails with an error instead of going nowhere silently.
    int openSocket();
    int socketResult() const { return socketResult_.load(); }

    void reset();
    void becomeMaster();
    void startFollowing();
    /// The host followed as time master (its address is read at each request).
    void setMasterHost(const TOSCHost* host) { masterHost_.store(host, std::memory_order_release); }

    /// Once per block on the audio thread.
    void step(int frames, double sampleRate);
    uint64_t scheduleTag(double seconds) const;
    uint64_t timeTagAfter(double seconds) const;

    /// Raw-datagram handler of the port manager's socket (master side).
    bool answerRequest(const TUdpAddress& sender, const uint8_t* data, int length);
    int sendTimePacket(const TUdpAddress& destination, int kind, uint64_t tagA, uint64_t tagB);

    double tempo() const { return tempo_.load(std::memory_order_relaxed); }
    void setTempo(double bpm) { tempo_.store(bpm, std::memory_order_relaxed); }
    bool running() const { return running_.load(std::memory_order_relaxed); }
    void setRunning(bool on) { running_.store(on, std::memory_order_relaxed); }
    double startPhase() const { return beatPosition_.load(std::memory_order_relaxed); }
    void setStartPhase(double beats) { beatPosition_.store(beats, std::memory_order_relaxed); }

    bool takeAnswered() { return answered_.exchange(false); }
    Status status() const;
    int mode() const { return mode_.load(std::memory_order_acquire); }
    double clock() const { return clock_.load(std::memory_order_acquire); }
    double averageOffset() const { return averageOffset_.load(std::memory_order_relaxed); }
    double correction() const { return correction_.load(std::memory_order_relaxed); }
    double blockDuration() const { return blockDuration_.load(std::memory_order_relaxed); }
    bool locked() const { return locked_.load(std::memory_order_relaxed); }
    /// Replies refused because they came from another host or answered no request of ours.
    uint64_t refusedReplies() const { return refused_.load(std::memory_order_relaxed); }
    /// Requests sent to the master and replies taken from it, since construction.
    uint64_t requestsSent() const { return requests_.load(std::memory_order_relaxed); }
    uint64_t repliesTaken() const { return replies_.load(std::memory_order_relaxed); }

    /// Seconds between requests (1.0); tests shorten it.
    void setResendPeriod(double seconds) { resendPeriod_.store(seconds, std::memory_order_relaxed); }
    /// Where the resend timer reads its stopwatch ticks (the platform stopwatch
    /// when null); tests drive it from simulated time.
    using TickSource = uint64_t (*)(void* context);
    void setTickSource(TickSource source, void* context)
    {
        tickContext_ = context;
        tickSource_ = source;
    }

    /// Feeds one clock triple as if a reply had arrived (follower side); false when the ring is full.
    bool pushSample(double t1, double t2, double t3);
    void setLastDelay(double seconds) { lastDelay_.store(seconds); }
    double integral() const { return integral_.load(std::memory_order_relaxed); }
    TOSCPortManager* manager() const { return manager_; }

private:
    struct Triple {
        double t1, t2, t3;
    };
    static void onReceive(void* self);
    void receiveReply();
    uint64_t ticksNow() const { return tickSource_ ? tickSource_(tickContext_) : OSC::stopwatchNow(); }
    bool isRecentRequest(uint64_t tagA) const;

    TOSCPortManager* manager_; // the owner, for its time master and settings
    std::atomic<int> mode_{kOff};
    std::atomic<double> tempo_{0.0};
    std::atomic<bool> running_{false};
    std::atomic<double> beatPosition_{0.0};
    std::atomic<uint64_t> sampleCount_{0};
    std::atomic<double> sampleRate_{0.0};
    std::atomic<double> clock_{0.0};
    std::atomic<double> averageOffset_{0.0};
    std::atomic<bool> locked_{false};
    std::atomic<double> averageDelay_{0.0};
    std::atomic<bool> answered_{false};
    std::atomic<int> status_{kStatusOk};
    TUdpSocket* socket_ = nullptr;
    std::atomic<int> socketResult_{kUdpGenericError};
    TRingBuffer<Triple> samples_{64};
    uint8_t sendBuffer_[OSC::kTimeDatagramSize] = {};
    double window_ = 0.1;
    double integralGain_ = 0.1;
    double gain_ = 1.0;
    std::atomic<double> integral_{0.0};
    std::atomic<double> blockDuration_{0.0};
    std::atomic<double> correction_{0.0};
    std::atomic<uint64_t> lastRequestTicks_{0};
    std::atomic<double> resendPeriod_{1.0};
    std::atomic<double> lastDelay_{0.02};
    std::atomic<int> misses_{0};
    int missLimit_ = 5;
    std::atomic<const TOSCHost*> masterHost_{nullptr};
    // Replies are taken only from the address asked and only for our own last requests.
    static constexpr int kRecentRequests = 4;
    std::atomic<uint32_t> requestedAddress_{0};
    std::atomic<uint64_t> recentTags_[kRecentRequests] = {};
    std::atomic<unsigned> recentIndex_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> requests_{0};
    TickSource tickSource_ = nullptr;
    void* tickContext_ = nullptr;
    std::atomic<uint64_t> replies_{0};
};
