/*
 * Keeps a clock in step between peers by exchanging small time datagrams. A master counts samples
 * and answers requests in answerRequest(); a follower sends requests from step(), receiveReply()
 * turns each answer into three times on samples_, and a later step() steers the clock with them.
 * The socket's thread only pushes samples, and step() alone consumes them. mode_ holds the role,
 * cleared first and set last when the role changes.
 */
#include "dsp/osc/OscTimeSync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gp/ByteOrder.h"

namespace {

constexpr uint8_t kTimeKey[6] = {'#', 't', 'i', 'm', 'e', 0};

} // namespace

namespace OSC {

// Layout: 6 key bytes, the kind, a zero, then both tags as big-endian 64-bit values at offsets 8
// and 16.
void encodeTimeDatagram(uint8_t out[kTimeDatagramSize], int kind, uint64_t tagA, uint64_t tagB)
{
    std::memcpy(out, kTimeKey, 6);
    out[6] = uint8_t(kind);
    out[7] = 0;
    zorvik::bytes::storeBE64(out + 8, clampTag(tagA));
    zorvik::bytes::storeBE64(out + 16, clampTag(tagB));
}

bool parseTimeDatagram(const uint8_t* data, size_t length, int& kind, uint64_t& tagA, uint64_t& tagB)
{
    // The exact length is tested before the bytes are looked at, so the fixed offsets below stay
    // inside the data. On false the outputs are untouched.
    if (data == nullptr || length != size_t(kTimeDatagramSize) || std::memcmp(data, kTimeKey, 6) != 0)
        return false;
    kind = data[6];
    tagA = clampTag(zorvik::bytes::loadBE64(data + 8));
    tagB = clampTag(zorvik::bytes::loadBE64(data + 16));
    return true;
}

} // namespace OSC

TOSCTimeSync::TOSCTimeSync(TOSCPortManager* manager)
    : manager_(manager)
{
    reset();
}

TOSCTimeSync::~TOSCTimeSync()
{
    delete socket_; // ends the reply thread before the ring goes
    socket_ = nullptr;
}

int TOSCTimeSync::openSocket()
{
    // A repeated call returns the result of the first one, even if that was an error.
    if (socket_)
        return socketResult_.load();
    socket_ = new TUdpSocket;
    const int rc = socket_->open(nullptr, &TOSCTimeSync::onReceive, this);
    socketResult_.store(rc);
    return rc;
}

void TOSCTimeSync::reset()
{
    // The role goes off first, so new replies are turned away while the values are cleared.
    mode_.store(kOff, std::memory_order_release);
    averageOffset_.store(0.0);
    averageDelay_.store(0.0);
    sampleRate_.store(0.0);
    clock_.store(0.0);
    sampleCount_.store(0);
    locked_.store(false);
    answered_.store(false);
    status_.store(kStatusOk);
}

void TOSCTimeSync::becomeMaster()
{
    reset();
    mode_.store(kMaster, std::memory_order_release);
}

void TOSCTimeSync::startFollowing()
{
    reset();
    integral_.store(0.0);
    correction_.store(0.0);
    // Counting starts now, so the first request goes out after a full resendPeriod_. The mode is
    // stored last with release, and step() therefore sees the cleared values once it sees the
    // role.
    lastRequestTicks_.store(ticksNow());
    misses_.store(0);
    mode_.store(kFollower, std::memory_order_release);
}

// t1 and t3 are read on this clock, when the request leaves and the reply arrives; t2 is the
// master's clock in between.
bool TOSCTimeSync::pushSample(double t1, double t2, double t3)
{
    return samples_.push(Triple{t1, t2, t3});
}

void TOSCTimeSync::step(int frames, double rate)
{
    if (frames < 0 || !(rate > 0.0) || !std::isfinite(rate))
        return;
    const double before = clock_.load(std::memory_order_relaxed);
    double clock = before;
    if (rate != sampleRate_.load(std::memory_order_relaxed)) {
        sampleRate_.store(rate, std::memory_order_relaxed);
        // The old count was made at the old rate and would give a wrong time when divided by the
        // new one.
        sampleCount_.store(0, std::memory_order_relaxed);
    }
    const int mode = mode_.load(std::memory_order_acquire);
    if (mode == kMaster) {
        // Derived from the total count, so rounding errors do not add up over the blocks. This
        // block's frames are counted at the end, hence the clock marks its start.
        clock = double(sampleCount_.load(std::memory_order_relaxed)) / rate;
    } else if (mode == kFollower) {
        const double block = double(frames) / rate;
        blockDuration_.store(block, std::memory_order_relaxed);
        bool apply = true;
        bool resend = false;
        Triple t{};
        bool have = false;
        while (samples_.pop(t))
            have = true; // only the newest triple counts
        if (have) {
            misses_.store(0);
            answered_.store(true);
            // d is half the round trip, e the master's lead over the midpoint. With t1 10.000, t2
            // 10.015 and t3 10.020, d is 0.010 and e is +0.005: this clock is 5 ms late.
            const double d = (t.t3 - t.t1) * 0.5;
            const double e = t.t2 - (t.t1 + t.t3) * 0.5;
            if (e < -window_ || e > window_) {
                // Too far off to steer: the clock jumps, the control terms start afresh, and the
                // lock is lost until a sample falls inside the window.
                clock = t.t2 + 0.5 * d;
                integral_.store(0.0);
                correction_.store(0.0);
                locked_.store(false);
                apply = false;
                status_.store(kStatusOffsetOutOfRange);
            } else if (d > lastDelay_.load()) {
                // A reply slower than the one before is not used for steering, since its midpoint
                // is less reliable. A new request goes out at once, and lastDelay_ still takes
                // this delay for the next comparison.
                status_.store(kStatusNetworkTimeout);
                resend = true;
            } else {
                const double integral = integral_.load() + e;
                integral_.store(integral);
                // Proportional plus integral control. The factor block makes the correction per
                // second the same for every block size.
                correction_.store((e + integralGain_ * integral) * block * gain_);
                locked_.store(true);
                status_.store(kStatusOk);
            }
            averageOffset_.store(0.9 * averageOffset_.load() + 0.1 * e);
            averageDelay_.store(0.9 * averageDelay_.load() + 0.1 * d);
            lastDelay_.store(d);
        }
        // The correction stays in force until the next usable sample. The floor of 0 keeps it from
        // turning the clock back: a 0.010 s block with -0.020 s holds it still.
        if (apply)
            clock += std::max(0.0, block + correction_.load());
        // Publish the clock before a request goes out: a reply that comes back
        // within this step must be timed on the same clock as its request.
        clock_.store(clock, std::memory_order_release);
        const uint64_t now = ticksNow();
        if (!resend) {
            const double since = double(now - lastRequestTicks_.load()) / double(OSC::stopwatchFrequency());
            if (since >= resendPeriod_.load()) {
                resend = true;
                // More than missLimit_ timeouts without a reply clear answered_, and the count
                // begins again. Requests continue either way.
                if (misses_.load() > missLimit_) {
                    answered_.store(false);
                    misses_.store(0);
                } else {
                    misses_.fetch_add(1);
                }
            }
        }
        if (resend) {
            const TOSCHost* master = masterHost_.load(std::memory_order_acquire);
            if (master && master->isActive()) {
                const TUdpAddress to = master->address();
                const uint64_t tagA = OSC::tagFromSeconds(clock);
                requestedAddress_.store(to.address);
                // The tag is remembered before sending, so even a very quick reply is recognised.
                // A slot is reused after kRecentRequests further requests, which leaves late
                // replies some room.
                const unsigned slot = recentIndex_.fetch_add(1) % kRecentRequests;
                recentTags_[slot].store(tagA);
                OSC::encodeTimeDatagram(sendBuffer_, OSC::kTimeRequest, tagA, 0);
                if (socket_ && socket_->send(sendBuffer_, OSC::kTimeDatagramSize, to) >= 0)
                    requests_.fetch_add(1, std::memory_order_relaxed);
            }
            // Also set when there was no active master to ask, so the next try waits another
            // period.
            lastRequestTicks_.store(now);
        }
    }
    clock_.store(clock, std::memory_order_release);
    // Beats follow the steered clock, not the frame count: at 120 bpm an advance of 0.01 s adds
    // 0.02 beats.
    if (running_.load(std::memory_order_relaxed)) {
        const double beats
            = beatPosition_.load(std::memory_order_relaxed) + (clock - before) * tempo() / 60.0;
        beatPosition_.store(beats, std::memory_order_relaxed);
    }
    sampleCount_.fetch_add(uint64_t(frames), std::memory_order_relaxed);
}

uint64_t TOSCTimeSync::scheduleTag(double seconds) const
{
    const int mode = mode_.load(std::memory_order_acquire);
    // Without a clock shared with the master a tag would mean nothing to the receiver, so the
    // message is marked for immediate use.
    if (mode == kOff || (mode == kFollower && !locked_.load()))
        return OSC::kTagImmediate;
    return OSC::tagFromSeconds(clock() + seconds);
}

uint64_t TOSCTimeSync::timeTagAfter(double seconds) const
{
    // With the sync off no clock is running, and the latest tag makes every waiting packet due.
    if (mode_.load(std::memory_order_acquire) == kOff)
        return OSC::kTagLatest;
    return OSC::tagFromSeconds(clock() + seconds);
}

int TOSCTimeSync::sendTimePacket(const TUdpAddress& destination, int kind, uint64_t tagA, uint64_t tagB)
{
    if (!socket_ || !socket_->isOpen())
        return kUdpGenericError;
    uint8_t packet[OSC::kTimeDatagramSize];
    OSC::encodeTimeDatagram(packet, kind, tagA, tagB);
    return socket_->send(packet, OSC::kTimeDatagramSize, destination);
}

// True means the datagram was a time datagram, also when this side is not master or the kind is
// another. tagA is sent back so that the asker can match the reply and recover its own sending
// time.
bool TOSCTimeSync::answerRequest(const TUdpAddress& sender, const uint8_t* data, int length)
{
    int kind = 0;
    uint64_t tagA = 0, tagB = 0;
    if (length < 0 || !OSC::parseTimeDatagram(data, size_t(length), kind, tagA, tagB))
        return false;
    if (mode_.load(std::memory_order_acquire) != kMaster || kind != OSC::kTimeRequest)
        return true;
    if (sender.isMissing())
        return true;
    // One 24-byte answer per 24-byte request: no amplification.
    sendTimePacket(sender, OSC::kTimeReply, tagA, OSC::tagFromSeconds(clock()));
    answered_.store(true);
    return true;
}

void TOSCTimeSync::onReceive(void* self)
{
    static_cast<TOSCTimeSync*>(self)->receiveReply();
}

bool TOSCTimeSync::isRecentRequest(uint64_t tagA) const
{
    for (const auto& t : recentTags_)
        if (t.load() == tagA)
            return true;
    return false;
}

void TOSCTimeSync::receiveReply()
{
    uint8_t buffer[OSC::kTimeDatagramSize];
    TUdpAddress sender;
    const int n = socket_->receive(buffer, sizeof buffer, &sender);
    int kind = 0;
    uint64_t tagA = 0, tagB = 0;
    if (n != OSC::kTimeDatagramSize || !OSC::parseTimeDatagram(buffer, size_t(n), kind, tagA, tagB))
        return;
    if (samples_.freePlaces() == 0)
        return;
    if (mode_.load(std::memory_order_acquire) != kFollower || kind != OSC::kTimeReply)
        return;
    // Only the address is compared, not the port: the master answers from its time socket, while
    // the request went to its OSC port. The echoed tag must also belong to a recent request.
    if (sender.address != requestedAddress_.load() || !isRecentRequest(tagA)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The clock is read here, on arrival, because this is t3; waiting for step() would add the
    // delay until the next block to the round trip.
    if (samples_.push(Triple{OSC::secondsFromTag(tagA), OSC::secondsFromTag(tagB), clock()}))
        replies_.fetch_add(1, std::memory_order_relaxed);
}

TOSCTimeSync::Status TOSCTimeSync::status() const
{
    return Status{locked_.load(), answered_.load(), status_.load(), averageDelay_.load()};
}
