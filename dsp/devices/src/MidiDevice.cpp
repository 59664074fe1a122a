/*
 * Moves MIDI between the program and the ports that the providers list. Outgoing messages go
 * straight to a port that can send without blocking, or through a lock-free queue that one MIDI
 * thread drains; queued_ and handled_ count both ways, so waitForOutput can tell when they are
 * done. Incoming bytes go from a backend through TMidiInPort to the device's ring and listener, on
 * the thread that delivers them. Acquiring builds the port lists before output starts, and
 * stopOutput must finish before they are cleared.
 */
#include "dsp/devices/MidiDevice.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/PropertyTable.h"
#include "gp/Assert.h"

std::unique_ptr<TMidiPortProvider> makeJackMidiProvider();
std::unique_ptr<TMidiPortProvider> makeAlsaMidiProvider();

namespace {
TMidiPortProvider* gExtraProvider = nullptr;
bool gSystemPorts = true;
// The acquired device (at most one), for midiWaitForOutput.
std::atomic<TWinMidiDevice*> gOutputDevice{nullptr};
// While dropped messages are still to be told, the MIDI thread looks again
// after this long even when nothing more is queued.
constexpr long kDropLookNs = 5000000;
// An idle MIDI thread looks for lost input this often (once a second: the
// trace may wait that long, an idle program should not wake more often).
constexpr long kIdleLookNs = 1000000000;

void printDropped(uint64_t count)
{
    std::fprintf(stderr, "MIDI out: %" PRIu64 " message(s) dropped, the output queue was full\n", count);
}
std::atomic<TMidiDropSink> gDropSink{&printDropped};
} // namespace

// A null sink brings back the printer to stderr. The sink is called on the MIDI thread, so a slow
// one holds up queued output.
void midiSetDropSink(TMidiDropSink sink)
{
    gDropSink.store(sink ? sink : &printDropped, std::memory_order_release);
}

bool midiWaitForOutput(int timeoutMs)
{
    TWinMidiDevice* d = gOutputDevice.load(std::memory_order_acquire);
    return !d || d->waitForOutput(timeoutMs);
}

// ---- output queue -------------------------------------------------------------

TMidiOutQueue::TMidiOutQueue()
{
    // A cell's sequence tells its state: equal to a position, it is free for that position; one
    // more, it holds that position's message. If there were four cells, position 5 would use cell
    // 1 and find it free only once pop had raised its sequence from 2 to 5.
    for (uint32_t i = 0; i < kCapacity; ++i)
        cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool TMidiOutQueue::push(const Message& m)
{
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& c = cells_[pos % kCapacity];
        const uint64_t seq = c.sequence.load(std::memory_order_acquire);
        if (seq == pos) {
            // Winning the exchange claims the position for this writer alone; the release store
            // below then publishes the message. A failed exchange reloads pos, and the loop tries
            // again.
            if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                c.message = m;
                c.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (seq < pos) {
            dropped_.fetch_add(1, std::memory_order_relaxed); // full: the reader is a whole queue behind
            return false;
        } else {
            pos = head_.load(std::memory_order_relaxed);
        }
    }
}

// For a single reader: tail_ is advanced without being claimed first. A cell that is claimed but
// not yet written also answers false, and the messages behind it wait, which keeps the order.
bool TMidiOutQueue::pop(Message& m)
{
    Cell& c = cells_[tail_ % kCapacity];
    if (c.sequence.load(std::memory_order_acquire) != tail_ + 1)
        return false;
    m = c.message;
    c.sequence.store(tail_ + kCapacity, std::memory_order_release);
    ++tail_;
    return true;
}

bool TMidiOutQueue::empty() const
{
    return cells_[tail_ % kCapacity].sequence.load(std::memory_order_acquire) != tail_ + 1;
}

void midiSetExtraPortProvider(TMidiPortProvider* provider, bool systemPorts)
{
    // The provider is not owned and is used at the next acquire, so it has to live until then.
    // Without a provider, systemPorts is ignored and the system ports stay on.
    gExtraProvider = provider;
    gSystemPorts = provider ? systemPorts : true;
}

int TMidiPort::name(char* destination) const
{
    const std::string n = backend_ ? backend_->name() : std::string("Error");
    const size_t len = n.size() < 31 ? n.size() : 31;
    std::memcpy(destination, n.data(), len);
    destination[len] = 0;
    return 0;
}

// ---- input port -------------------------------------------------------------

TMidiInPort::TMidiInPort(int32_t index, std::unique_ptr<TMidiPortBackend> backend, TWinMidiDevice* owner)
    : TMidiPort(index, std::move(backend))
    , owner_(owner)
{
}

TMidiInPort::~TMidiInPort()
{
    if (open_)
        open(false);
}

bool TMidiInPort::open(bool on)
{
    if (on == open_)
        return true;
    if (on) {
        // Buffer and state are ready before the backend opens, because it may deliver from then
        // on.
        sysEx_.reset(new uint8_t[kSysExCapacity]);
        sysExPos_ = 0;
        collecting_ = false;
        if (!backend_ || !backend_->open(this)) {
            sysEx_.reset();
            return false;
        }
        open_ = true;
        return true;
    }
    backend_->close(); // no delivery after this returns
    open_ = false;
    sysEx_.reset();
    return true;
}

void TMidiInPort::onShortMessage(const uint8_t* bytes, int length, uint64_t timeUs)
{
    if (length <= 0) {
        owner_->receiveShort(index_, bytes, 0, timeUs);
        return;
    }
    if (bytes[0] == 0xFE)
        return; // active sensing
    uint8_t msg[3] = {0, 0, 0};
    // Shorter messages are padded with zeros to three bytes: a program change C0 05 arrives as C0
    // 05 00.
    for (int i = 0; i < length && i < 3; ++i)
        msg[i] = bytes[i];
    if (!backend_->timesFromAudioClock()) {
        const uint64_t now = dspNowUs();
        if (timeUs > now)
            timeUs = now;
    }
    owner_->receiveShort(index_, msg, 3, timeUs);
}

// Works byte by byte and keeps its state in sysExPos_ and collecting_, so a message may be spread
// over several calls. Bytes outside F0 to F7 are skipped.
void TMidiInPort::collectSysEx(const uint8_t* bytes, int count)
{
    if (!sysEx_)
        return;
    for (int i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0xF0)
            collecting_ = true;
        if (!collecting_)
            continue;
        sysEx_[size_t(sysExPos_++)] = b;
        // Checked after the store so that the next index is inside the buffer. A message that
        // fills the buffer exactly is dropped too, even when this byte is F7, so the longest one
        // delivered has kSysExCapacity - 1 bytes.
        if (sysExPos_ >= kSysExCapacity) { // too long: dropped
            sysExPos_ = 0;
            collecting_ = false;
            continue;
        }
        if (b == 0xF7) {
            // The listener may get a pointer into this buffer, which the next message overwrites;
            // it has to copy what it wants to keep.
            owner_->receiveSysEx(index_, sysEx_.get(), uint32_t(sysExPos_));
            sysExPos_ = 0;
            collecting_ = false;
        }
    }
}

// ---- output port ------------------------------------------------------------

TMidiOutPort::~TMidiOutPort()
{
    if (open_)
        open(false);
}

bool TMidiOutPort::open(bool on)
{
    if (on == open_)
        return true;
    if (on) {
        if (!backend_ || !backend_->open(nullptr))
            return false;
        open_ = true;
        return true;
    }
    open_ = false;
    backend_->close();
    return true;
}

bool TMidiOutPort::sendShort(const uint8_t* bytes, int length)
{
    if (!open_ || length != 3)
        return false;
    return backend_->send(bytes, 3);
}

// ---- device -------------------------------------------------------------------

TWinMidiDevice::TWinMidiDevice(int32_t kind, std::atomic<TMidiEventCallback>* listener)
    : TAudioDevice(kind)
    , listener_(listener)
{
    auto* self = this;
    properties_.bindInfo("DeviceName", self, [](void* o, uint32_t* size, uint32_t* flags) {
        *size = uint32_t(static_cast<TWinMidiDevice*>(o)->name_.size() + 1);
        *flags = 0;
        return 0;
    });
    // Info counts the terminating zero and get does not: for a name of 5 bytes info says 6, and a
    // get with 6 bytes or more copies all 6 and sets the size to 5.
    properties_.bindGet("DeviceName", self, [](void* o, void* data, uint32_t* size) {
        const std::string& n = static_cast<TWinMidiDevice*>(o)->name_;
        if (*size >= n.size() + 1) {
            std::memcpy(data, n.c_str(), n.size() + 1);
            *size = uint32_t(n.size());
        } else if (*size > 0) {
            std::memcpy(data, n.c_str(), *size);
        }
        return 0;
    });
    properties_.bindInfo("PortDescription", self,
        [](void* o, uint32_t* s, uint32_t* f) { return static_cast<TWinMidiDevice*>(o)->portsInfo(s, f); });
    properties_.bindGet("PortDescription", self,
        [](void* o, void* d, uint32_t* s) { return static_cast<TWinMidiDevice*>(o)->portsGet(d, s); });
    properties_.bindSet("PortDescription", self,
        [](void* o, const void* d, uint32_t s) { return static_cast<TWinMidiDevice*>(o)->portsSet(d, s); });
}

TWinMidiDevice::~TWinMidiDevice()
{
    // Unprimed first, so that receiveShort and receiveSysEx turn input away while the ports are
    // taken down.
    prime(false);
    if (acquired_)
        acquire(false);
}

int TWinMidiDevice::acquire(bool on)
{
    if (on) {
        if (acquired_)
            return 0;
        // Ports are numbered in listing order, the extra provider's first, then JACK, then ALSA;
        // inputs and outputs are counted apart, each from 0. The index equals the place in its
        // vector, on which sendMidi and portsSet rely.
        std::vector<std::unique_ptr<TMidiPortBackend>> ins, outs;
        if (gExtraProvider)
            gExtraProvider->listPorts(ins, outs);
        if (auto jack = gSystemPorts ? makeJackMidiProvider() : nullptr) {
            jack->listPorts(ins, outs);
            providers_.push_back(std::move(jack));
        }
        if (auto alsa = gSystemPorts ? makeAlsaMidiProvider() : nullptr) {
            alsa->listPorts(ins, outs);
            providers_.push_back(std::move(alsa));
        }
        for (auto& b : ins)
            inputs_.push_back(std::make_unique<TMidiInPort>(int32_t(inputs_.size()), std::move(b), this));
        for (auto& b : outs)
            outputs_.push_back(std::make_unique<TMidiOutPort>(int32_t(outputs_.size()), std::move(b)));
        acquired_ = true;
        // Last, because the MIDI thread works on outputs_ itself from here on; the vector must not
        // change until stopOutput has returned.
        startOutput();
        return 0;
    }
    // The MIDI thread lets go of the outputs before they are freed.
    stopOutput();
    inputs_.clear(); // each open port closes itself
    outputs_.clear();
    // After the ports, whose backends come from these providers.
    providers_.clear();
    acquired_ = false;
    return 0;
}

void TWinMidiDevice::wakeOutput()
{
    // Pairs with the fence in runOutput: either the thread sees the message
    // before it sleeps, or this sees it sleeping and posts.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (outSleeping_.exchange(false, std::memory_order_acq_rel))
        sem_post(&outWake_);
}

void TWinMidiDevice::startOutput()
{
    sem_init(&outWake_, 0, 0);
    outSleeping_.store(false, std::memory_order_relaxed);
    liveOutputCount_.store(outputCount(), std::memory_order_release);
    liveOutputs_.store(&outputs_, std::memory_order_release);
    outStop_.store(false, std::memory_order_release);
    outThread_ = std::thread([this] { runOutput(); });
    gOutputDevice.store(this, std::memory_order_release);
}

void TWinMidiDevice::stopOutput()
{
    TWinMidiDevice* self = this;
    gOutputDevice.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // With the count at 0, new calls of sendMidi reject every port number, while the thread still
    // drains what was queued.
    liveOutputCount_.store(0, std::memory_order_release);
    if (outThread_.joinable()) {
        outStop_.store(true, std::memory_order_release);
        sem_post(&outWake_);
        outThread_.join();
        sem_destroy(&outWake_);
    }
    // Cleared only after the join, because the thread needs the list for what is still in the
    // queue.
    liveOutputs_.store(nullptr, std::memory_order_seq_cst);
    // A sender that found the list before it went is still inside: the ports
    // stay until it has left (a send is a few stores, never a wait).
    while (directSenders_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void TWinMidiDevice::runOutput()
{
    for (;;) {
        // Read before draining: what was queued before a stop is still sent.
        const bool stop = outStop_.load(std::memory_order_acquire);
        TMidiOutQueue::Message m;
        while (outQueue_.pop(m)) {
            OutputList* outs = liveOutputs_.load(std::memory_order_acquire);
            // sendMidi has ruled out negative ports. A message whose port is gone or closed is
            // still counted as handled, or waitForOutput would wait for it until its timeout.
            if (outs && m.port < int32_t(outs->size()))
                (*outs)[size_t(m.port)]->sendShort(m.bytes, 3);
            handled_.fetch_add(1, std::memory_order_release);
        }
        const uint64_t dropped = outQueue_.dropped() + directDropped_.load(std::memory_order_relaxed);
        uint64_t burst = dropReport_.look(dropped);
        if (stop && burst == 0)
            burst = dropReport_.look(dropped); // a burst still running is told now
        if (burst != 0)
            gDropSink.load(std::memory_order_acquire)(burst);
        reportLostInput(stop);
        if (stop)
            return;
        // Sleep until a writer or the stop posts; announce it first and look
        // at the queue once more, so a message queued meanwhile is not left
        // waiting.
        outSleeping_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!outQueue_.empty() || outStop_.load(std::memory_order_acquire)) {
            outSleeping_.store(false, std::memory_order_relaxed);
            continue;
        }
        // A drop burst still to be told is looked at again soon; otherwise
        // the thread looks now and then for lost input, which the threads
        // that count it never wake it for (the audio thread among them).
        const long wait
            = dropReport_.pending(outQueue_.dropped() + directDropped_.load(std::memory_order_relaxed))
            ? kDropLookNs
            : kIdleLookNs;
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        // The deadline is absolute, with the nanoseconds carried: 998000000 plus 5000000 gives
        // 1003000000, which becomes 3000000 and one more second.
        until.tv_sec += wait / 1000000000L;
        until.tv_nsec += wait % 1000000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        int waited = 0;
        // A signal only restarts the wait; as the deadline is absolute, the wait does not get
        // longer.
        while ((waited = sem_clockwait(&outWake_, CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) { }
        outSleeping_.store(false, std::memory_order_relaxed);
        if (waited == 0)
            outWakeups_.fetch_add(1, std::memory_order_relaxed); // woken by a writer or the stop
    }
}

// The MIDI thread: traces the input messages lost since its last look, once
// per burst.
void TWinMidiDevice::reportLostInput(bool stopping)
{
    const uint64_t lost = lostInput_.load(std::memory_order_relaxed);
    uint64_t burst = lostReport_.look(lost);
    if (stopping && burst == 0)
        burst = lostReport_.look(lost);
    if (burst == 1)
        gpDebugPrint("\n!!lost!!");
    else if (burst > 1)
        gpDebugPrint("\n!!lost!! (%" PRIu64 " messages)", burst);
}

bool TWinMidiDevice::waitForOutput(int timeoutMs)
{
    // The target is fixed at the call: with 12 queued it waits until the handled count reaches 12,
    // and later messages do not move that goal. A timeout of 0 checks once.
    const uint64_t target = queued_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (handled_.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Any thread, the audio thread among them: queues the message and returns.
int TWinMidiDevice::sendMidi(const TMidiEvent* event)
{
    // Once a release has set the live count to 0, each port number is refused here. The answer is
    // 0 for ignored and dropped messages too; drops are told only through the drop sink.
    if (!event || event->port < 0 || event->port >= liveOutputCount_.load(std::memory_order_acquire)
        || event->length != 3)
        return 0;
    TMidiOutQueue::Message m;
    m.port = event->port;
    std::memcpy(m.bytes, event->bytes(), 3);
    if (sendAtOnce(m))
        return 0;
    // Counted only when it got in: a dropped message in queued_ would have no match in handled_,
    // and waitForOutput could time out over it.
    if (outQueue_.push(m))
        queued_.fetch_add(1, std::memory_order_release);
    // A dropped message wakes the thread as well, to tell of the drop.
    wakeOutput();
    return 0;
}

bool TWinMidiDevice::sendAtOnce(const TMidiOutQueue::Message& m)
{
    // Announced before the list is read: release either sees this sender
    // inside or this sender sees the list gone (both sequentially consistent).
    directSenders_.fetch_add(1, std::memory_order_seq_cst);
    // The list and its ports may be used only until directSenders_ falls again; after that
    // stopOutput may return and the ports be freed.
    const OutputList* outs = liveOutputs_.load(std::memory_order_seq_cst);
    bool taken = false;
    if (outs && m.port < int32_t(outs->size())) {
        TMidiOutPort& port = *(*outs)[size_t(m.port)];
        if (port.sendsWithoutBlocking()) {
            taken = true;
            queued_.fetch_add(1, std::memory_order_relaxed);
            // A refusal by a closed port is not a loss; only an open port that fails counts as a
            // drop.
            if (!port.sendShort(m.bytes, 3) && port.isOpen())
                directDropped_.fetch_add(1, std::memory_order_relaxed); // the MIDI thread tells of it
            handled_.fetch_add(1, std::memory_order_release);
        }
    }
    directSenders_.fetch_sub(1, std::memory_order_release);
    return taken;
}

void TWinMidiDevice::receiveShort(int32_t port, const uint8_t* bytes, uint32_t length, uint64_t timeUs)
{
    if (!isPrimed() || !ring_)
        return;
    if (length == 0) {
        // Possibly the audio thread (JACK input): counted here, traced by the
        // MIDI thread.
        lostInput_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    TMidiEvent e;
    std::memcpy(e.data, bytes, length < 4 ? length : 4);
    e.length = length < 4 ? length : 4;
    e.port = port;
    e.kind = 2;
    e.time = timeUs;
    // The ring gets the event before the listener is called, so a listener that reads the ring can
    // find it. The listener runs on the delivering thread, possibly the audio thread, and should
    // not block there.
    ring_->write(e);
    if (TMidiEventCallback cb = listener_ ? listener_->load(std::memory_order_acquire) : nullptr)
        cb(&e, 0, userData_, userBuffer_);
}

void TWinMidiDevice::receiveSysEx(int32_t port, const uint8_t* bytes, uint32_t length)
{
    if (!isPrimed())
        return;
    TMidiEvent e;
    e.length = length;
    e.port = port;
    // Up to 4 bytes travel inside the event, longer messages as a pointer: F0 01 02 F7 is copied,
    // one byte more is not. Unlike short messages, these skip the ring and reach the listener
    // alone.
    if (length > 4)
        e.setPointer(bytes);
    else
        std::memcpy(e.data, bytes, length);
    if (TMidiEventCallback cb = listener_ ? listener_->load(std::memory_order_acquire) : nullptr)
        cb(&e, 0, userData_, userBuffer_);
}

int TWinMidiDevice::portsInfo(uint32_t* size, uint32_t* flags)
{
    if (!acquired_) {
        *size = *flags = 0;
        return kDspNotReady;
    }
    *size = portListBytes(inputCount() + outputCount());
    *flags = 1;
    return 0;
}

int TWinMidiDevice::portsGet(void* data, uint32_t* size)
{
    if (!acquired_) {
        *size = 0;
        return kDspNotReady;
    }
    const int32_t n = inputCount() + outputCount();
    // A buffer of exactly the full list's size, as portsInfo gives it, is filled with all ports;
    // any other size is read as a request that carries its own count and entry.
    if (*size == portListBytes(n)) {
        propertyPut<int32_t>(data, 0, n);
        for (int32_t k = 0; k < n; ++k) {
            // Inputs come first, then outputs: with 2 inputs and 3 outputs, k = 3 is outputs_[1],
            // listed with its own index 1.
            const bool input = k < inputCount();
            TMidiPort* p = input ? static_cast<TMidiPort*>(inputs_[size_t(k)].get())
                                 : outputs_[size_t(k - inputCount())].get();
            uint8_t* e = portEntry(data, k);
            std::memset(e, 0, kPortEntrySize);
            propertyPut<int32_t>(e, 0, p->index());
            e[kPortEntryDirection] = input ? 0 : 1;
            e[kPortEntryActive] = e[kPortEntryEnabled] = p->isOpen() ? 1 : 0;
            p->name(reinterpret_cast<char*>(e + kPortEntryName));
        }
        return 0;
    }
    if (*size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(*size, count))
        return kDspNotReady;
    // Only a request for one port is answered; other valid counts succeed with the data left as it
    // was.
    if (count != 1)
        return 0;
    uint8_t* e = portEntry(data, 0);
    const int32_t index = propertyTake<int32_t>(e, 0);
    const bool input = e[kPortEntryDirection] == 0;
    if (index < 0 || index >= (input ? inputCount() : outputCount()))
        return kDspNotReady;
    const bool open = input ? inputs_[size_t(index)]->isOpen() : outputs_[size_t(index)]->isOpen();
    e[kPortEntryActive] = e[kPortEntryEnabled] = open ? 1 : 0;
    return 0;
}

int TWinMidiDevice::portsSet(const void* data, uint32_t size)
{
    if (!acquired_ || !data || size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    // The count comes from the caller; checking it against the size keeps each portEntry below
    // inside the data.
    if (!portListSizeValid(size, count))
        return kDspNotReady;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* e = portEntry(data, k);
        const int32_t index = propertyTake<int32_t>(e, 0);
        const bool on = e[kPortEntryActive] != 0;
        bool ok = true;
        if (e[kPortEntryDirection] != 0) {
            // An index out of range is skipped, not an error, so the rest of the list still
            // applies.
            if (index < 0 || index >= outputCount())
                continue;
            ok = outputs_[size_t(index)]->open(on);
        } else {
            if (index < 0 || index >= inputCount())
                continue;
            ok = inputs_[size_t(index)]->open(on);
        }
        // A port that fails to open ends the call; entries before it stay applied and those after
        // it are not tried.
        if (!ok)
            return kDspUnknownDevice;
    }
    return 0;
}
