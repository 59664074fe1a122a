/*
 * Carries OSC datagrams between the network thread, the audio thread and the code that configures
 * them. receive() reads the socket into pooled records and queues them on packetRing_; process()
 * flushes the output rings and moves the records to scheduler_; dispatchDue() then hands the due
 * ones to the message handlers. Outgoing packets are written into reserved slots of two output
 * rings and wait there for process(). TOSCEngineLink drives this once per block, in the order
 * markActive(), process(), dispatchDue(). The socket is shared through atomics, and stop() waits
 * for the block step before deleting it.
 */
#include "dsp/osc/OscPortManager.h"

#include "gp/Assert.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// Enough records to fill the packet ring and the scheduler at the same time with 32 left over, so
// the queues fill up before the pool runs dry.
constexpr int kPoolRecords = TOSCPortManager::kPacketRingSize + TOSCPortManager::kSchedulerSize + 32;
constexpr int kMaxReadsPerWake = 256; // lets the stop event be seen under a flood
constexpr int kMaxTargets = 8;

/// Parses a whole decimal port text; -1 when it is not one of 1..65535.
int parsePort(const std::string& text)
{
    int value = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    const auto [p, ec] = std::from_chars(b, e, value);
    // The whole text must be used up: "80x" stops before the end and is refused, "70000" parses
    // but is out of range, and an empty text sets ec.
    if (ec != std::errc() || p != e || value < 1 || value > 65535)
        return -1;
    return value;
}

// Text after the last dot, so an address ending in .42 gives "42"; without a dot the whole text is
// returned.
std::string lastNumber(const TUdpAddress& a)
{
    const std::string dotted = a.toString();
    const size_t dot = dotted.rfind('.');
    return dot == std::string::npos ? dotted : dotted.substr(dot + 1);
}

} // namespace

TOSCPortManager::TOSCPortManager()
    : pool_(kPoolRecords)
    , scratch_(new uint8_t[TOSCMessagePool::kDatagramSize])
{
    // The pong is built here already, so a ping handled before setLocalIdent() has run finds a
    // finished packet to copy.
    ident_ = baseIdent_;
    buildPong();
}

// stop() comes first because it ends the network thread, the producer of packetRing_. Only then
// can the leftover records and the spare be disposed of without a race. A socket that stop() had
// to keep is deleted last.
TOSCPortManager::~TOSCPortManager()
{
    stop();
    TOSCMessage* m = nullptr;
    while (packetRing_.pop(m))
        TOSCMessage::dispose(m);
    if (spare_)
        TOSCMessage::dispose(spare_);
    spare_ = nullptr;
    delete retired_;
}

// ---------------------------------------------------------------- life cycle

bool TOSCPortManager::init()
{
    bool result = false;
    if (udpStartup()) {
        timeSync_.openSocket();
        TUdpAddress local;
        local.fromHostName("localhost", 0);
        localAddress_ = local;
        collectOwnAddresses();
        // The ping targets start out as consecutive ports counted up from kDefaultPort;
        // setScanTarget() can replace single entries.
        for (int i = 0; i < kScanTargets; ++i)
            scanTargets_[i].setSpecial(2, kDefaultPort + i);
        rawHandlers_.add(&TOSCPortManager::onRawDatagram, this);
        messageHandlers_.add(&TOSCPortManager::onMessage, this);
        initialised_ = true;
        result = true;
    }
    // This follows the address lookup because the default ident, chosen here by passing an empty
    // text, ends in the last number of localAddress_.
    if (readSettings())
        setLocalIdent(std::string());
    return result;
}

void TOSCPortManager::collectOwnAddresses()
{
    // The count is cleared first, so a failing getifaddrs() leaves an empty list; isOwnEndpoint()
    // then still knows loopback and localAddress_.
    ownAddressCount_ = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    // Interfaces without an address have a null ifa_addr and are skipped, as is everything but
    // IPv4. Addresses are kept in host byte order, the form isOwnEndpoint() compares.
    for (ifaddrs* it = list; it && ownAddressCount_ < kMaxOwnAddresses; it = it->ifa_next)
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
            ownAddresses_[ownAddressCount_++]
                = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
}

// The port has to match as well: another program on this machine with a different port counts as a
// peer. Everything whose top byte is 127 is loopback.
bool TOSCPortManager::isOwnEndpoint(const TUdpAddress& a) const
{
    if (a.port != localPort_.load())
        return false;
    if ((a.address >> 24) == 127 || a.address == localAddress_.address)
        return true;
    for (int i = 0; i < ownAddressCount_; ++i)
        if (ownAddresses_[i] == a.address)
            return true;
    return false;
}

bool TOSCPortManager::start()
{
    gpDebugPrint("TOSCPortManager::start\n");
    if (isOpen())
        return true;
    if (!initialised_ && !init())
        return false;
    auto* socket = new TUdpSocket;
    TUdpAddress any;
    any.setSpecial(0, localPort_.load());
    // Published before open(), since the network thread may call onReceive() as soon as the socket
    // is open, and receive() gives up when it finds null here.
    netSocket_.store(socket, std::memory_order_release);
    const int rc = socket->open(&any, &TOSCPortManager::onReceive, this);
    if (rc != 0) {
        delete socket;
        netSocket_.store(nullptr, std::memory_order_release);
        return false;
    }
    // Port 0 lets the system choose. The port it picked is recorded because isOwnEndpoint() and
    // writeSettings() need the real number.
    if (localPort_.load() == 0)
        localPort_.store(socket->boundPort());
    // The audio thread sends through socket_ alone, so it gets to see the socket only once it is
    // open.
    socket_.store(socket, std::memory_order_seq_cst);
    return true;
}

void TOSCPortManager::stop()
{
    // The exchange gives the socket to one caller; a second stop() finds null and returns. From
    // here on a new block step sees no socket, so only a step already under way has to be waited
    // for.
    TUdpSocket* socket = socket_.exchange(nullptr, std::memory_order_seq_cst);
    if (!socket)
        return;
    socket->stopReceiving(); // the network thread ends; sending still works
    netSocket_.store(nullptr, std::memory_order_release);
    // The audio thread may be flushing through this socket right now: wait until
    // it has left its block step (at most about half a second; no wait at all
    // while audio is stopped).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (inProcess_.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (inProcess_.load(std::memory_order_seq_cst)) {
        gpDebugPrint("TOSCPortManager::stop: audio block did not end, socket kept until destruction\n");
        // An audio thread stuck that long may still hold an earlier retired
        // socket as well: that one is let go rather than freed under it.
        retired_ = socket;
    } else {
        delete socket;
    }
}

// Stores the settings first, then ends the network use that init() began with udpStartup().
void TOSCPortManager::shutdown()
{
    writeSettings();
    udpCleanup();
}

// ---------------------------------------------------------------- receiving (network thread)

void TOSCPortManager::onReceive(void* self)
{
    static_cast<TOSCPortManager*>(self)->receive();
}

void TOSCPortManager::receive()
{
    TUdpSocket* socket = netSocket_.load(std::memory_order_acquire);
    if (!socket)
        return;
    try {
        for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
            // The spare record outlives both the loop pass and the wake-up: a datagram that is not
            // queued leaves it here for the next read. With the pool empty, scratch_ takes the
            // data, so the socket is still drained and the raw handlers still see the datagram.
            if (!spare_)
                spare_ = pool_.take();
            uint8_t* buffer = spare_ ? pool_.bufferOf(spare_) : scratch_.get();
            TUdpAddress sender;
            const int n = socket->receive(buffer, TOSCMessagePool::kDatagramSize, &sender);
            if (n == kUdpWouldBlock)
                break;
            if (n < 0) {
                // Socket errors arrive as kUdpGenericError minus errno. An oversized datagram
                // costs only itself and reading goes on; other errors end this wake-up.
                if (n == kUdpGenericError - EMSGSIZE) {
                    droppedOversize_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                break;
            }
            received_.fetch_add(1, std::memory_order_relaxed);
            const TOSCRawDatagram raw{sender, buffer, n};
            // Raw handlers run ahead of the active_ check, so a time request is answered on this
            // thread even before the first audio block.
            rawHandlers_.call(&raw);
            // Until the first audio block the datagrams are read and dropped, so a
            // waiting datagram never keeps the level-triggered poll awake.
            if (!active_.load(std::memory_order_acquire)) {
                droppedInactive_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (!spare_) {
                droppedNoRecord_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            spare_->assign(buffer, n, sender);
            // A successful push hands the record to the ring, so the pointer must be cleared. On a
            // full ring the record stays the spare and is overwritten by the next read.
            if (packetRing_.push(spare_))
                spare_ = nullptr;
            else
                droppedRingFull_.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // The wake-up simply ends; the next datagram wakes the thread again.
    }
}

// Acts as a producer of packetRing_ just as receive() does, so the two must not run at the same
// time. The data is copied into a pooled record, and the caller keeps its buffer. Room in the ring
// is checked before a record is taken, so none has to be handed back.
bool TOSCPortManager::queueDatagram(const uint8_t* data, int length, const TUdpAddress& sender)
{
    if (!data || length < 0 || length > TOSCMessagePool::kDatagramSize)
        return false;
    if (packetRing_.freePlaces() == 0) { // only the producer fills it: the place stays free
        droppedRingFull_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    TOSCMessage* m = pool_.take();
    if (!m) {
        droppedNoRecord_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::memcpy(pool_.bufferOf(m), data, size_t(length));
    m->assign(pool_.bufferOf(m), length, sender);
    return packetRing_.push(m);
}

// Returns true for a well-formed time datagram, whether or not it was answered.
bool TOSCPortManager::onRawDatagram(void* self, const TOSCRawDatagram* d)
{
    return static_cast<TOSCPortManager*>(self)->timeSync_.answerRequest(d->sender, d->data, d->length);
}

// ---------------------------------------------------------------- per block (audio thread)

void TOSCPortManager::process(int frames, double sampleRate)
{
    // The clock of the ping window runs with the audio, socket or not.
    const double us = (sampleRate > 0.0 && frames > 0) ? double(frames) / sampleRate * 1e6 : 0.0;
    // The upper bound refuses an infinite result and keeps the cast in range. 512 frames at 48000
    // Hz are 10666.67 microseconds, of which 10666 are added.
    if (us > 0.0 && us < 1e12) // the only writer: a plain add is enough
        elapsedUs_.store(
            elapsedUs_.load(std::memory_order_relaxed) + uint64_t(us), std::memory_order_relaxed);
    // One half of a handshake with stop(): this side raises inProcess_ and then reads socket_,
    // while stop() clears socket_ and then reads inProcess_. With sequentially consistent order at
    // least one side sees the other, so a socket in use here is not deleted unnoticed. Weaker
    // ordering or swapped lines would break that.
    inProcess_.store(true, std::memory_order_seq_cst);
    TUdpSocket* socket = socket_.load(std::memory_order_seq_cst);
    if (!socket) {
        inProcess_.store(false, std::memory_order_seq_cst);
        return;
    }
    try {
        // These flags are raised by setTempo(), sendStart() and sendStop(). Several tempo changes
        // between two blocks merge into one message with the latest value, which goes out ahead of
        // a start in the same block.
        if (tempoToSend_.exchange(false))
            sendToAll("/__BPM", float(timeSync_.tempo()));
        if (stopToSend_.exchange(false))
            sendToAll("/__REALTIME", 252.0f);
        if (startToSend_.exchange(false))
            sendToAll("/__REALTIME", 250.0f);
        timeSync_.step(frames, sampleRate);
        // Each ring has its own try block, so a send that throws in one does not keep the other
        // from being flushed.
        for (TOSCOutputRing& ring : output_) {
            try {
                ring.flush(*socket);
            } catch (...) {
            }
        }
        const double block = (sampleRate > 0.0 && frames > 0) ? double(frames) / sampleRate : 0.0;
        // Must follow step(), which moves the clock: the tag stands for the end of this block on
        // the shared clock.
        const uint64_t now = timeSync_.timeTagAfter(block);
        TOSCMessage* m = nullptr;
        while (packetRing_.pop(m))
            scheduler_.push(m, now);
    } catch (...) {
    }
    // Placed after the catch so that an exception clears the flag too; left set, it would make
    // stop() wait out its whole time limit.
    inProcess_.store(false, std::memory_order_seq_cst);
}

// Hands out packets whose tag is due by limit. If another thread holds the handler list, the audio
// thread does not wait: the packets stay in the scheduler and are tried again next block.
void TOSCPortManager::dispatchDue(uint64_t limit)
{
    if (!messageHandlers_.tryLock())
        return;
    while (TOSCMessage* packet = scheduler_.popDue(limit)) {
        TOSCPacketReader reader;
        // One packet may be a bundle with several messages. The try block sits inside this loop,
        // so a throwing handler costs one message and the rest still go out. The record is
        // disposed of only after the last one, as the reader works on it.
        while (reader.nextMessage(*packet)) {
            if (!reader.hasAddress())
                continue;
            try {
                messageHandlers_.callLocked(&reader);
                dispatched_.fetch_add(1, std::memory_order_relaxed);
            } catch (...) {
                handlerErrors_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        TOSCMessage::dispose(packet);
    }
    messageHandlers_.unlock();
}

bool TOSCPortManager::dispatch(TOSCPacketReader& reader)
{
    return messageHandlers_.call(&reader);
}

bool TOSCPortManager::onMessage(void* self, TOSCPacketReader* reader)
{
    return static_cast<TOSCPortManager*>(self)->handleMessage(*reader);
}

// Takes the four built-in addresses and returns true for them even when their arguments are
// unusable, so they do not reach later handlers. Everything else returns false and is left to
// handlers such as TOSCEngineLink.
bool TOSCPortManager::handleMessage(TOSCPacketReader& reader)
{
    if (reader.addressIs("/__PING")) {
        if (uint8_t* slot = output_[0].reserve(reader.sender())) {
            // tryLock() because this runs on the audio thread: while setLocalIdent() holds the
            // lock, the slot is not committed and this ping simply gets no answer.
            if (identLock_.tryLock()) {
                const int length = pongLength_;
                if (length > 0 && length <= output_[0].slotCapacity())
                    std::memcpy(slot, pong_, size_t(length));
                identLock_.unlock();
                output_[0].commit(length);
            }
        }
        return true;
    }
    if (reader.addressIs("/__PONG")) {
        const char* text = nullptr;
        size_t length = 0;
        // A host is learnt only if the pong names itself, is not this program's own and answers a
        // recent ping to that endpoint.
        if (reader.argumentsLeft() > 0 && reader.tryReadString(text, length)
            && !isOwnEndpoint(reader.sender()) && answersOurPing(reader.sender()))
            hosts_.update(text, reader.sender(), true, TOSCHostList::kDiscovered);
        return true;
    }
    if (reader.addressIs("/__BPM")) {
        double tempo = 0;
        if (reader.argumentsLeft() > 0 && reader.tryReadNumber(tempo) && std::isfinite(tempo)
            && tempo > 0.0) {
            // The flag is collected by processBlock(), which passes the tempo on to the engine in
            // the follower states only.
            timeSync_.setTempo(tempo);
            tempoReceived_.store(true);
        }
        return true;
    }
    if (reader.addressIs("/__REALTIME")) {
        double value = 0;
        // The range is checked before the cast, so the conversion is defined and NaN fails.
        // Fractions are cut: 252.9 counts as 252.
        if (reader.argumentsLeft() > 0 && reader.tryReadNumber(value) && value >= 250.0 && value < 253.0)
            onRealtime(int(value));
        return true;
    }
    return false;
}

// Accepts a pong if it comes within kPongWindowSeconds of the last round and from an endpoint that
// round pinged. Time is measured in processed audio, so the window stands still while no blocks
// run.
bool TOSCPortManager::answersOurPing(const TUdpAddress& sender) const
{
    const uint64_t pingedAt = pingedAt_.load(std::memory_order_acquire);
    if (pingedAt == 0)
        return false; // no ping yet: nothing to answer
    const uint64_t window = uint64_t(kPongWindowSeconds * 1e6);
    // pingedAt_ holds the time plus one, which keeps 0 free for "never pinged"; the one is taken
    // off again here. A ping at 0 is stored as 1, and at 500000 its age is 500000 microseconds.
    if (elapsedUs_.load(std::memory_order_relaxed) - (pingedAt - 1) > window)
        return false;
    for (const std::atomic<uint64_t>& target : pingedTargets_) {
        const uint64_t t = target.load(std::memory_order_relaxed);
        const uint32_t address = uint32_t(t >> 32);
        const int32_t port = int32_t(uint32_t(t));
        // Each target packs the address in the high and the port in the low 32 bits. For the
        // broadcast address every sender address fits, but the port must still match.
        if (port != 0 && port == sender.port && (address == sender.address || address == 0xFFFFFFFFu))
            return true;
    }
    return false;
}

// Transport messages act only on the two follower states, so a leading or idle instance is not
// started or stopped by a peer.
void TOSCPortManager::onRealtime(int value)
{
    const int s = state();
    if (s != kStateFollower && s != kStateClockFollower)
        return;
    switch (value) {
    case 250:
        // The start phase lies timeOffset() before beat zero: at 120 bpm and 0.05 s it is -0.1
        // beats. Continue, below, leaves the phase alone.
        timeSync_.setStartPhase(-timeSync_.tempo() * timeOffset() / 60.0);
        timeSync_.setRunning(true);
        startReceived_.store(true);
        break;
    case 251:
        timeSync_.setRunning(true);
        continueReceived_.store(true);
        break;
    case 252:
        timeSync_.setRunning(false);
        stopReceived_.store(true);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- sending

void TOSCPortManager::setTempo(double bpm)
{
    // The time sync gets the tempo at once, while sending is left to process(), which fills ring 0
    // on the audio thread.
    timeSync_.setTempo(bpm);
    tempoToSend_.store(true);
}

void TOSCPortManager::sendStart()
{
    timeSync_.setRunning(true);
    timeSync_.setStartPhase(0.0);
    startToSend_.store(true);
}

void TOSCPortManager::sendStop()
{
    timeSync_.setRunning(false);
    stopToSend_.store(true);
}

// Turns a delay in audio seconds into a tag on the shared clock. A locked follower's clock moves
// by block plus correction per block, so the delay is stretched alike: with a 0.01 s block and
// 0.0001 s correction the ratio is 1.01, and 0.5 s becomes 0.505 s before timeOffset() is added.
uint64_t TOSCPortManager::tagForDelay(double seconds) const
{
    double ratio = 1.0;
    const double block = timeSync_.blockDuration();
    if (timeSync_.mode() == TOSCTimeSync::kFollower && timeSync_.locked() && block > 0.0)
        ratio = 1.0 + timeSync_.correction() / block;
    return timeSync_.scheduleTag(ratio * seconds + timeOffset());
}

void TOSCPortManager::sendFloat(int ring, const TOSCHost* host, const char* address, float value)
{
    sendMessage(ring, const_cast<TOSCHost*>(host), address, 0.0, 1, &value);
}

// Queues one message inside a bundle, because in OSC the bundle carries the time tag. The call
// does nothing before markActive(), for an inactive host or for a ring other than 0 and 1; values
// may be null only when count is 0.
void TOSCPortManager::sendMessage(
    int ring, TOSCHost* host, const char* address, double delay, int count, const float* values)
{
    if (!isActive() || !host || !host->isActive() || ring < 0 || ring > 1 || count < 0
        || (count > 0 && !values))
        return;
    uint8_t* slot = output_[ring].reserve(host->address());
    if (!slot)
        return;
    TOSCPacketWriter writer;
    writer.begin(slot, output_[ring].slotCapacity());
    writer.beginBundle(tagForDelay(delay));
    writer.beginMessage(address, count);
    for (int i = 0; i < count; ++i)
        writer.addFloat(values[i]);
    writer.endMessage();
    // A packet the writer could not complete is not committed, so no partial message is queued.
    if (writer.ok())
        output_[ring].commit(writer.length());
}

void TOSCPortManager::sendToAll(const char* address, float value)
{
    TOSCHost* hosts[TOSCHostList::kCapacity];
    const int n = hosts_.activeHosts(hosts, TOSCHostList::kCapacity);
    for (int i = 0; i < n; ++i)
        sendFloat(0, hosts[i], address, value);
}

// Pings go through ring 1, apart from ring 0, which the block step and handleMessage() fill.
void TOSCPortManager::pingAll()
{
    if (!isActive())
        return;
    hosts_.beginPingRound(); // learnt hosts silent for the last rounds are hidden
    // The answers this round may bring: from the endpoints pinged, for a while.
    for (int i = 0; i < kScanTargets; ++i) {
        const TUdpAddress& t = scanTargets_[i];
        pingedTargets_[i].store((uint64_t(t.address) << 32) | uint32_t(t.port), std::memory_order_relaxed);
    }
    // Stored last with release: when answersOurPing() reads this value with acquire, it also sees
    // the targets written above.
    pingedAt_.store(elapsedUs_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    for (const TUdpAddress& target : scanTargets_) {
        uint8_t* slot = output_[1].reserve(target);
        if (!slot)
            continue;
        TOSCPacketWriter writer;
        writer.begin(slot, output_[1].slotCapacity());
        writer.beginMessage("/__PING", 0);
        writer.endMessage();
        if (writer.ok())
            output_[1].commit(writer.length());
    }
}

// ---------------------------------------------------------------- configuration

bool TOSCPortManager::setLocalPort(int port)
{
    // Port 0 is allowed and leaves the choice to the system. An open socket keeps its port; the
    // new number is used when start() next opens one.
    if (port < 0 || port > 65535)
        return false;
    localPort_.store(port);
    return true;
}

// Adds the last number of the local address to the base name, so machines on one subnet get
// different default idents. It needs localAddress_, which init() fills.
std::string TOSCPortManager::defaultIdent() const
{
    return baseIdent_ + "-" + lastNumber(localAddress_);
}

void TOSCPortManager::setLocalIdent(const std::string& text)
{
    // Room for the longest identifier and its closing zero. A text with nothing left after
    // sanitising falls back to the default ident.
    char safe[TOSCHost::kMaxIdentifier + 1];
    TOSCHostList::sanitise(text.c_str(), safe);
    std::string ident = safe[0] ? std::string(safe) : defaultIdent();
    // Name and packet change under one lock, so handleMessage() cannot copy a half-written pong.
    // The text work is done beforehand to keep the hold short.
    OSC::TOSCLockGuard hold(identLock_);
    ident_ = ident;
    buildPong();
}

std::string TOSCPortManager::localIdent() const
{
    OSC::TOSCLockGuard hold(identLock_);
    return ident_;
}

// The caller must hold identLock_, except in the constructor, where no other thread knows the
// object yet. Length 0 marks a pong that could not be built.
void TOSCPortManager::buildPong()
{
    TOSCPacketWriter writer;
    writer.begin(pong_, sizeof pong_);
    writer.beginMessage("/__PONG", 1);
    writer.addString(ident_.c_str());
    writer.endMessage();
    pongLength_ = writer.ok() ? writer.length() : 0;
}

void TOSCPortManager::setTimeOffset(double seconds)
{
    // NaN, infinite and negative offsets become 0, so the tag and phase sums that use the offset
    // stay finite.
    timeOffset_.store((std::isfinite(seconds) && seconds > 0.0) ? seconds : 0.0);
}

void TOSCPortManager::setTimeMaster(TOSCHost* host)
{
    hosts_.keep(host); // a followed master is the user's choice: it neither expires nor is replaced
    timeMaster_.store(host);
    // The host is set before following begins, so step() does not run as follower with the
    // previous master. A null host switches the time sync off.
    timeSync_.setMasterHost(host);
    if (host)
        timeSync_.startFollowing();
    else
        timeSync_.reset();
}

// Values out of range are ignored. This changes the state alone; the time sync gets its role from
// setTimeMaster() or becomeMaster().
void TOSCPortManager::setState(int s)
{
    if (s >= kStateOff && s <= kStateClockFollower)
        state_.store(s, std::memory_order_relaxed);
}

void TOSCPortManager::setScanTarget(int index, const TUdpAddress& target)
{
    if (index >= 0 && index < kScanTargets)
        scanTargets_[index] = target;
}

TOSCPortManager::Stats TOSCPortManager::stats() const
{
    // The values follow the field order of Stats. Each counter is loaded on its own, so the set is
    // not one instant's snapshot while threads are running.
    return Stats{received_.load(), droppedInactive_.load(), droppedRingFull_.load(), droppedOversize_.load(),
        droppedNoRecord_.load(), scheduler_.dropped(), handlerErrors_.load(),
        output_[0].dropped() + output_[1].dropped(), dispatched_.load()};
}

// ---------------------------------------------------------------- settings

bool TOSCPortManager::readSettings()
{
    // The result tells init() whether it has to set the default ident: true without a settings
    // object or when ident and port are not both stored.
    if (!settings_)
        return true;
    OSC::IOscSettings& s = *settings_;
    std::string ident;
    int32_t port = -1;
    const bool haveIdent = s.readText("OscLocalIdent", ident) && !ident.empty();
    const bool havePort = s.readInt("OscLocalPort", port) && port != -1;
    // Ident and port count only as a pair. A stored port outside 1..65535 is skipped while the
    // ident is still used.
    if (haveIdent && havePort) {
        setLocalIdent(ident);
        if (port >= 1 && port <= 65535)
            setLocalPort(port);
    }
    double offset = -1;
    if (s.readFloat("OscTimeOffset", offset) && offset >= 0.0)
        setTimeOffset(offset);
    for (int n = 1; n <= kMaxTargets; ++n) {
        char key[32];
        std::snprintf(key, sizeof key, "OscTarget%d", n);
        std::string value;
        if (!s.readText(key, value) || value.empty())
            continue;
        const size_t first = value.find('|');
        const size_t last = value.rfind('|');
        if (first == std::string::npos || first == last)
            continue; // not "identifier|host|port"
        // In "Desk|studio|9000" the bars are at 4 and 11, so the id is "Desk", the host is the 6
        // characters from 5 on, and the port text is "9000".
        const std::string id = value.substr(0, first);
        const std::string hostText = value.substr(first + 1, last - first - 1);
        const int p = parsePort(value.substr(last + 1));
        TUdpAddress address;
        address.fromHostName(hostText.c_str(), p > 0 ? p : 0);
        if (p <= 0)
            address.port = 0; // kept in the table, never sent to
        hosts_.update(id.c_str(), address);
    }
    std::string master;
    // Looked up after the targets, since the loop above puts the stored hosts into the list that
    // find() searches.
    if (s.readText("OscTimeMasterIdent", master) && !master.empty())
        setTimeMaster(hosts_.find(master.c_str()));
    int32_t st = 0;
    if (s.readInt("OscNetSyncState", st) && st >= kStateOff && st <= kStateClockFollower) {
        setState(st);
        // Runs after the master was set, so a stored time master state overrides following:
        // becomeMaster() resets the role chosen above.
        if (st == kStateTimeMaster)
            timeSync_.becomeMaster();
    }
    return !(haveIdent && havePort);
}

void TOSCPortManager::writeSettings()
{
    if (!settings_)
        return;
    OSC::IOscSettings& s = *settings_;
    s.writeText("OscLocalIdent", localIdent());
    s.writeInt("OscLocalPort", localPort_.load());
    s.writeFloat("OscTimeOffset", timeOffset());
    const std::vector<TOSCHost*> active = hosts_.activeHosts();
    for (int n = 1; n <= kMaxTargets; ++n) {
        char key[32];
        std::snprintf(key, sizeof key, "OscTarget%d", n);
        if (size_t(n) > active.size()) {
            // Keys beyond the number of active hosts are removed; otherwise targets saved earlier
            // would come back at the next readSettings().
            s.remove(key);
            continue;
        }
        const TOSCHost* h = active[size_t(n - 1)];
        const TUdpAddress a = h->address();
        if (a.isMissing())
            continue;
        // Same "identifier|host|port" form that readSettings() splits.
        s.writeText(key, std::string(h->identifier()) + "|" + a.toString() + "|" + std::to_string(a.port));
    }
    TOSCHost* master = timeMaster();
    if (state() == kStateFollower && master && master->isActive())
        s.writeText("OscTimeMasterIdent", master->identifier());
    s.writeInt("OscNetSyncState", state());
}

// ---------------------------------------------------------------- engine link

int decodeNetworkMidi(TOSCPacketReader& reader, TOSCMidiEvent& event)
{
    // Returns -1 when the address is not this one, 0 when it is but the arguments are unusable,
    // and 1 with event filled in. Only the last case writes to event.
    if (!reader.addressIs("/oscmidi"))
        return -1;
    if (reader.argumentCount() != 4)
        return 0;
    double v[4];
    for (double& x : v)
        if (!reader.tryReadNumber(x) || !std::isfinite(x))
            return 0;
    // The first three arguments are cut to whole numbers and range-checked before the casts.
    // Channel 2, kind 1, data 60 and value 0.5 give status 0x91, data1 60 and data2 63, since 63.5
    // is cut.
    const double channel = std::trunc(v[0]), kind = std::trunc(v[1]), data1 = std::trunc(v[2]), value = v[3];
    if (channel < 1 || channel > 16 || kind < 0 || kind > 6 || data1 < 0 || data1 > 127 || value < 0.0
        || value > 1.0)
        return 0;
    int status = 0;
    switch (int(kind)) {
    case 0:
        status = 0x80;
        break;
    case 1:
        // A note-on with a value of practically zero is turned into a note-off.
        status = value > 0.0001 ? 0x90 : 0x80;
        break;
    case 2:
        status = 0xA0;
        break;
    case 3:
        status = 0xB0;
        break;
    case 6:
        status = 0xE0;
        break;
    default:
        return 0; // no playable status
    }
    event.status = uint8_t(status | (int(channel) - 1));
    event.data1 = uint8_t(data1);
    event.data2 = uint8_t(int(value * 127.0));
    return 1;
}

void TOSCEngineLink::activate()
{
    // The flag keeps a second activate() from registering the handler twice, which would play each
    // note twice.
    if (!registered_) {
        manager_.addMessageHandler(&TOSCEngineLink::onMessage, this);
        registered_ = true;
    }
}

void TOSCEngineLink::deactivate()
{
    if (registered_) {
        manager_.removeMessageHandler(&TOSCEngineLink::onMessage, this);
        registered_ = false;
    }
}

bool TOSCEngineLink::onMessage(void* self, TOSCPacketReader* reader)
{
    auto* link = static_cast<TOSCEngineLink*>(self);
    TOSCMidiEvent event{};
    const int rc = decodeNetworkMidi(*reader, event);
    // Not a MIDI message: false leaves it to the other handlers.
    if (rc < 0)
        return false;
    // Notes are played only for peers the host list knows; others are taken
    // (so no later handler sees them) and dropped.
    if (rc > 0 && link->manager_.isKnownPeer(reader->sender()))
        link->engine_.playNetworkMidi(event.status, event.data1, event.data2);
    return true;
}

void TOSCEngineLink::processBlock(int frames, double sampleRate)
{
    if (!manager_.isOpen() || frames <= 0 || !(sampleRate > 0.0))
        return;
    // Opens the gate for both directions: until this call receive() drops what it reads and
    // sendMessage() returns at once.
    manager_.markActive();
    // Read once, so a change of state on another thread cannot make the two follower parts of this
    // block disagree.
    const int state = manager_.state();
    if (state == TOSCPortManager::kStateFollower || state == TOSCPortManager::kStateClockFollower) {
        // These flags were raised by messages dispatched in an earlier block; what dispatchDue()
        // delivers below reaches the engine's transport and tempo in the next one.
        if (manager_.takeStopReceived())
            engine_.setTransportRunning(false);
        if (manager_.takeContinueReceived())
            engine_.setTransportRunning(true);
        if (manager_.takeStartReceived())
            engine_.setTransportRunning(true);
        if (manager_.takeTempoReceived()) {
            const double tempo = manager_.timeSync().tempo();
            // A tempo the engine cannot play is dropped, not clamped, and an unchanged one is not
            // set again.
            if (std::isfinite(tempo) && tempo >= engine_.minimumTempo() && tempo <= engine_.maximumTempo()
                && tempo != engine_.tempo())
                engine_.setTempo(tempo);
        }
    }
    manager_.process(frames, sampleRate);
    // After process() the clock is stepped and new packets are in the scheduler, so everything due
    // before the end of this block goes out now. With the time sync off the limit is kTagLatest.
    manager_.dispatchDue(manager_.timeSync().timeTagAfter(double(frames) / sampleRate));
    if ((state == TOSCPortManager::kStateFollower || state == TOSCPortManager::kStateClockFollower)
        && manager_.timeSync().running()) {
        const double beats = manager_.timeSync().startPhase();
        if (std::isfinite(beats))
            engine_.followNetworkBeat(beats);
    }
}

namespace {

// Engine changes are passed on only in the two leading states, so a tempo that a follower took
// from the network is not sent back to it.
bool leads(const TOSCPortManager& m)
{
    return m.state() == TOSCPortManager::kStateTimeMaster || m.state() == TOSCPortManager::kStateClockMaster;
}

} // namespace

void TOSCEngineLink::engineTempoChanged(double bpm)
{
    if (leads(manager_) && std::isfinite(bpm) && bpm > 0.0)
        manager_.setTempo(bpm);
}

void TOSCEngineLink::engineTransportChanged(bool running)
{
    if (!leads(manager_))
        return;
    if (running)
        manager_.sendStart();
    else
        manager_.sendStop();
}
