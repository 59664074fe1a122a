#pragma once
// The MIDI device: every MIDI input and output port of the machine as one
// device of numbered ports. Ports come from port providers: JACK MIDI ports
// while a JACK server runs, ALSA sequencer ports where /dev/snd/seq exists,
// and a test provider the tests install.
//
// Input ports call onShortMessage / collectSysEx on their provider's thread;
// while the device is primed, short messages go into the manager's ring and
// to the global listener, SysEx (F0..F7, at most 32767 bytes) to the
// listener only.
//
// Output: sendMidi may be called on the audio thread. It only writes the
// message into a lock-free queue; the device's MIDI thread (running while the
// device is acquired) hands the queued messages to their ports in order, so a
// port's system call or lock never stalls a block. The MIDI thread sleeps on
// a semaphore while the queue is empty; a writer posts it only when the
// thread has said it is going to sleep, so a burst of messages costs at most
// one wake-up (a non-blocking post, never a wait) and an idle program costs
// nothing. A port whose send only fills a lock-free queue of its own (a JACK
// MIDI port, drained by the audio server's cycle) is sent to at once on the
// sender's thread instead: no queue, no wake-up, no system call. The thread
// and those senders reach the output list through a published pointer that
// release swaps out, waiting for senders still inside, before it stops the
// thread and frees the ports.
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/devices/AudioDevice.h"

class TMidiInPort;

// One system MIDI port as a provider offers it.
class TMidiPortBackend {
public:
    virtual ~TMidiPortBackend() = default;
    virtual std::string name() const = 0;
    // Input ports deliver to `sink` from open until close returns.
    virtual bool open(TMidiInPort* sink) = 0;
    virtual void close() = 0;
    // Output ports: sends a complete message; false when it cannot.
    virtual bool send(const uint8_t*, int) { return false; }
    // Output ports: true when send only puts the message into a lock-free
    // queue (any thread, never waiting, no system call), so that it may be
    // called on the audio thread directly.
    virtual bool sendsWithoutBlocking() const { return false; }
    // True when event times come from the audio server's own cycle clock (the
    // frame of the event within the cycle being processed); such times may lie
    // ahead of the wall clock and are kept as they are. Other times are never
    // taken later than the arrival.
    virtual bool timesFromAudioClock() const { return false; }
};

// A source of ports (created at acquire).
class TMidiPortProvider {
public:
    virtual ~TMidiPortProvider() = default;
    virtual void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>& inputs,
        std::vector<std::unique_ptr<TMidiPortBackend>>& outputs)
        = 0;
};

// Installs a provider whose ports are listed before the system's (tests);
// null removes it. With systemPorts false only its ports are listed. Main
// thread, while no MIDI device is acquired.
void midiSetExtraPortProvider(TMidiPortProvider* provider, bool systemPorts = true);

class TWinMidiDevice;

// Waits until the acquired MIDI device's thread has handed every message
// queued so far to its port; false after timeoutMs (tests, shut-down).
bool midiWaitForOutput(int timeoutMs = 1000);

// Messages on their way to the output ports: many writers (the audio thread,
// the main thread's on-screen keyboard), one reader (the MIDI thread). A
// bounded queue of sequenced cells: writers claim a cell with one
// compare-and-swap and never wait; a full queue drops the message.
class TMidiOutQueue {
public:
    static constexpr uint32_t kCapacity = 1024;
    struct Message {
        int32_t port = 0;
        uint8_t bytes[3] = {0, 0, 0};
    };
    TMidiOutQueue();
    bool push(const Message& m);
    bool pop(Message& m);
    /// Reader only: nothing is ready to pop.
    bool empty() const;
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Cell {
        std::atomic<uint64_t> sequence{0};
        Message message;
    };
    Cell cells_[kCapacity];
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) uint64_t tail_ = 0;
    std::atomic<uint64_t> dropped_{0};
};

// Messages the output queue dropped are told once per burst: a burst ends at
// the first look of the MIDI thread that finds no further drop.
class TMidiDropReport {
public:
    /// Given the queue's drop count at one look: the size of a burst that has
    /// just ended, else 0.
    uint64_t look(uint64_t dropped)
    {
        uint64_t burst = 0;
        if (dropped == seen_ && dropped > reported_) {
            burst = dropped - reported_;
            reported_ = dropped;
        }
        seen_ = dropped;
        return burst;
    }
    /// Whether drops seen so far are still to be told (the thread must look
    /// again even when nothing more is queued).
    bool pending(uint64_t dropped) const { return dropped > reported_; }

private:
    uint64_t reported_ = 0;
    uint64_t seen_ = 0;
};

// Where the MIDI thread tells of a burst of dropped output messages; by
// default one line on stderr. Null restores the default.
using TMidiDropSink = void (*)(uint64_t count);
void midiSetDropSink(TMidiDropSink sink);

class TMidiPort {
public:
    TMidiPort(int32_t index, std::unique_ptr<TMidiPortBackend> backend)
        : index_(index)
        , backend_(std::move(backend))
    {
    }
    virtual ~TMidiPort() = default;
    virtual bool open(bool on) = 0;
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    // Copies the port's name (at most 31 characters and a NUL).
    int name(char* destination) const;
    int32_t index() const { return index_; }

protected:
    std::atomic<bool> open_{false};
    int32_t index_;
    std::unique_ptr<TMidiPortBackend> backend_;
};

class TMidiInPort final : public TMidiPort {
public:
    static constexpr int32_t kSysExCapacity = 32768;
    TMidiInPort(int32_t index, std::unique_ptr<TMidiPortBackend> backend, TWinMidiDevice* owner);
    ~TMidiInPort() override;
    bool open(bool on) override;

    // Provider thread. `bytes` holds 1 to 3 bytes; timeUs is the event's time
    // on the device time base (a time later than its arrival is taken as the
    // arrival time).
    void onShortMessage(const uint8_t* bytes, int length, uint64_t timeUs);
    // Provider thread: raw bytes that may hold parts of SysEx messages.
    void collectSysEx(const uint8_t* bytes, int count);

private:
    TWinMidiDevice* owner_;
    std::unique_ptr<uint8_t[]> sysEx_;
    int32_t sysExPos_ = 0;
    bool collecting_ = false;
};

class TMidiOutPort final : public TMidiPort {
public:
    using TMidiPort::TMidiPort;
    ~TMidiOutPort() override;
    bool open(bool on) override;
    // Only 3-byte messages are sent.
    bool sendShort(const uint8_t* bytes, int length);
    // Whether sendShort may be called on any thread, the audio thread among
    // them (TMidiPortBackend::sendsWithoutBlocking).
    bool sendsWithoutBlocking() const { return backend_ && backend_->sendsWithoutBlocking(); }
};

class TWinMidiDevice final : public TAudioDevice {
public:
    TWinMidiDevice(int32_t kind, std::atomic<TMidiEventCallback>* listener);
    ~TWinMidiDevice() override;

    int sendMidi(const TMidiEvent* event) override;
    int acquire(bool on) override;
    bool isAcquired() override { return acquired_; }
    int prime(bool on) override
    {
        primed_.store(on, std::memory_order_release);
        return 0;
    }
    bool isPrimed() override { return primed_.load(std::memory_order_acquire); }

    // Provider threads. timeUs: microseconds on the device time base.
    virtual void receiveShort(int32_t port, const uint8_t* bytes, uint32_t length, uint64_t timeUs);
    virtual void receiveSysEx(int32_t port, const uint8_t* bytes, uint32_t length);

    int32_t inputCount() const { return int32_t(inputs_.size()); }
    int32_t outputCount() const { return int32_t(outputs_.size()); }
    TMidiInPort* inputPort(int32_t i) { return inputs_[size_t(i)].get(); }
    // Main thread: see midiWaitForOutput.
    bool waitForOutput(int timeoutMs);
    // Input messages that arrived empty (any thread). The MIDI thread traces
    // them, so the thread they arrive on writes nothing.
    uint64_t lostInput() const { return lostInput_.load(std::memory_order_relaxed); }
    // Whether the MIDI thread is asleep waiting for output, and how often it
    // has woken from that sleep (tests).
    bool outputAsleep() const { return outSleeping_.load(std::memory_order_acquire); }
    uint64_t outputWakeups() const { return outWakeups_.load(std::memory_order_relaxed); }

private:
    using OutputList = std::vector<std::unique_ptr<TMidiOutPort>>;
    void runOutput();
    void startOutput();
    void stopOutput();
    // A port that sends without blocking takes the message on the caller's
    // thread; false when the port is not such a port (the message is queued).
    bool sendAtOnce(const TMidiOutQueue::Message& m);
    void reportLostInput(bool stopping);

    int portsInfo(uint32_t* size, uint32_t* flags);
    int portsGet(void* data, uint32_t* size);
    int portsSet(const void* data, uint32_t size);

    std::atomic<TMidiEventCallback>* listener_;
    std::vector<std::unique_ptr<TMidiPortProvider>> providers_;
    std::vector<std::unique_ptr<TMidiInPort>> inputs_;
    OutputList outputs_;
    // What the MIDI thread reads: the output list and its length, published at
    // acquire and swapped out before the list goes.
    std::atomic<OutputList*> liveOutputs_{nullptr};
    std::atomic<int32_t> liveOutputCount_{0};
    TMidiOutQueue outQueue_;
    std::atomic<uint64_t> queued_{0}, handled_{0};
    // Senders inside sendAtOnce (release waits for them) and the messages
    // such ports refused, told with the queue's drops.
    std::atomic<int32_t> directSenders_{0};
    std::atomic<uint64_t> directDropped_{0};
    std::atomic<bool> outStop_{false};
    // Wakes the MIDI thread; posted only while outSleeping_ is set.
    void wakeOutput();
    sem_t outWake_{};
    std::atomic<bool> outSleeping_{false};
    std::atomic<uint64_t> outWakeups_{0};
    TMidiDropReport dropReport_; // the MIDI thread's
    std::atomic<uint64_t> lostInput_{0};
    TMidiDropReport lostReport_; // the MIDI thread's
    std::thread outThread_;
    std::string name_ = "WinMidi";
    bool acquired_ = false;
    std::atomic<bool> primed_{false};
};

#include "dsp/devices/JackStatus.h"
