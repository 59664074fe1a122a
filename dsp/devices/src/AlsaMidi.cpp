// ALSA sequencer MIDI ports, where /dev/snd/seq exists.
//
// Every readable port of the other sequencer clients becomes one of our MIDI
// inputs and every writable one one of our outputs. Opening an input
// subscribes our own input port to that source; one thread waits on the
// sequencer (poll, with an eventfd to stop it) and hands each event to the
// input of its source. Outputs send directly to their destination, called
// only by the MIDI device's output thread (never the audio thread), so the
// send lock below is never contended by a block.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/MidiDevice.h"

namespace {

class AlsaSeq;

struct Address {
    int client, port;
};

// Keeps a plain pointer to the sequencer and calls back into it when closed and destroyed, so the
// AlsaSeq that listed this port must outlive it.
class AlsaMidiIn final : public TMidiPortBackend {
public:
    AlsaMidiIn(AlsaSeq* seq, Address src, std::string name)
        : seq_(seq)
        , src_(src)
        , name_(std::move(name))
    {
    }
    ~AlsaMidiIn() override;
    std::string name() const override { return name_; }
    bool open(TMidiInPort* sink) override;
    void close() override;
    Address source() const { return src_; }
    // Null while the port is closed, and close() uses that as its test. The sequencer thread reads
    // it for each event while holding the sequencer's lock_.
    std::atomic<TMidiInPort*> sink{nullptr};

private:
    AlsaSeq* seq_;
    Address src_;
    std::string name_;
};

class AlsaMidiOut final : public TMidiPortBackend {
public:
    AlsaMidiOut(AlsaSeq* seq, Address dst, std::string name)
        : seq_(seq)
        , dst_(dst)
        , name_(std::move(name))
    {
    }
    std::string name() const override { return name_; }
    // There is nothing to subscribe: each send names dst_ as its destination, so opening sets up
    // no state and closing has none to undo.
    bool open(TMidiInPort*) override { return true; }
    void close() override { }
    bool send(const uint8_t* bytes, int length) override;

private:
    AlsaSeq* seq_;
    Address dst_;
    std::string name_;
};

// Owns the sequencer handle, the two event converters, the stop descriptor and the thread. lock_
// covers ins_ and every delivery to a sink, while sendLock_ covers encoder_, so a slow input
// callback does not hold up a send.
class AlsaSeq final : public TMidiPortProvider {
public:
    // The handle is non-blocking because run() reads until the queue is empty and must then get
    // back to poll. If setUp fails half way, the destructor releases what exists, which works
    // because the members start as null or -1.
    static std::unique_ptr<AlsaSeq> open()
    {
        snd_seq_t* h = nullptr;
        if (snd_seq_open(&h, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
            return nullptr;
        auto s = std::unique_ptr<AlsaSeq>(new AlsaSeq(h));
        if (!s->setUp())
            return nullptr;
        return s;
    }
    ~AlsaSeq() override
    {
        // The thread is absent when setUp failed early. Otherwise the write makes stopFd_
        // readable, which wakes a poll that has no timeout. The join has to come before the
        // releases below, since run() uses the decoder, the descriptor and the handle.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (stopFd_ >= 0)
            ::close(stopFd_);
        if (decoder_)
            snd_midi_event_free(decoder_);
        if (encoder_)
            snd_midi_event_free(encoder_);
        snd_seq_close(seq_);
    }

    void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>& inputs,
        std::vector<std::unique_ptr<TMidiPortBackend>>& outputs) override
    {
        snd_seq_client_info_t* ci;
        snd_seq_port_info_t* pi;
        snd_seq_client_info_alloca(&ci);
        snd_seq_port_info_alloca(&pi);
        // The query calls look for the next number above the one stored, so -1 makes the search
        // begin at client 0, and likewise at port 0 below.
        snd_seq_client_info_set_client(ci, -1);
        const int self = snd_seq_client_id(seq_);
        while (snd_seq_query_next_client(seq_, ci) >= 0) {
            const int client = snd_seq_client_info_get_client(ci);
            // Leaves out our own two ports, which would otherwise be offered as a loop back to
            // ourselves, and the system client with its timer and announce ports.
            if (client == self || client == SND_SEQ_CLIENT_SYSTEM)
                continue;
            snd_seq_port_info_set_client(pi, client);
            snd_seq_port_info_set_port(pi, -1);
            while (snd_seq_query_next_port(seq_, pi) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(pi);
                if (caps & SND_SEQ_PORT_CAP_NO_EXPORT)
                    continue;
                const Address a{client, snd_seq_port_info_get_port(pi)};
                const std::string name = snd_seq_port_info_get_name(pi);
                // Both bits are needed: READ alone allows reading but no subscription, and open()
                // relies on subscribing. A port that passes this test and the one below appears in
                // both lists.
                if ((caps & (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ))
                    == (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)) {
                    auto in = std::make_unique<AlsaMidiIn>(this, a, name);
                    // The thread may be walking ins_ at this moment, and push_back can move its
                    // storage. The caller's list owns the port; ins_ only borrows it until
                    // forget().
                    std::lock_guard<std::mutex> g(lock_);
                    ins_.push_back(in.get());
                    inputs.push_back(std::move(in));
                }
                if ((caps & (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE))
                    == (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE))
                    outputs.push_back(std::make_unique<AlsaMidiOut>(this, a, name));
            }
        }
    }

    bool subscribe(Address src, bool on)
    {
        return on ? snd_seq_connect_from(seq_, inPort_, src.client, src.port) >= 0
                  : snd_seq_disconnect_from(seq_, inPort_, src.client, src.port) >= 0;
    }

    void forget(AlsaMidiIn* in)
    {
        // The slot is set to null instead of being erased, so code that walks ins_ has to skip
        // null entries.
        std::lock_guard<std::mutex> g(lock_);
        for (auto& p : ins_)
            if (p == in)
                p = nullptr;
    }
    // Stops deliveries to an input; returns once none runs.
    void detach(AlsaMidiIn* in)
    {
        // Waiting works because run() holds this lock from the sink lookup to the end of the
        // callback. For the same reason a sink must not close its input from inside a callback:
        // the mutex is not recursive.
        std::lock_guard<std::mutex> g(lock_);
        in->sink.store(nullptr, std::memory_order_release);
    }

    bool send(Address dst, const uint8_t* bytes, int length)
    {
        std::lock_guard<std::mutex> g(sendLock_);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        // Drops any running status or half-parsed message, so that an earlier failed send cannot
        // change how these bytes are read.
        snd_midi_event_reset_encode(encoder_);
        // The bytes must form exactly one whole event. 90 3C 64 uses all 3 bytes and gives a
        // note-on. 90 3C is used up too but leaves the type at NONE, so it is refused. Two
        // note-ons in one buffer stop after 3 of 6 bytes and are refused as well.
        if (snd_midi_event_encode(encoder_, bytes, length, &ev) != length || ev.type == SND_SEQ_EVENT_NONE)
            return false;
        snd_seq_ev_set_source(&ev, outPort_);
        snd_seq_ev_set_dest(&ev, dst.client, dst.port);
        // Direct events skip the queues, and the output call below bypasses the output buffer, so
        // no drain is needed afterwards.
        snd_seq_ev_set_direct(&ev);
        return snd_seq_event_output_direct(seq_, &ev) >= 0;
    }

private:
    explicit AlsaSeq(snd_seq_t* h)
        : seq_(h)
    {
    }

    bool setUp()
    {
        snd_seq_set_client_name(seq_, "Zorvik");
        // Capabilities are stated from the other clients' side: our input is a port they may write
        // to, and our output is one they may read from.
        inPort_ = snd_seq_create_simple_port(seq_, "MIDI In",
            SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        outPort_
            = snd_seq_create_simple_port(seq_, "MIDI Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (inPort_ < 0 || outPort_ < 0)
            return false;
        if (snd_midi_event_new(32768, &decoder_) < 0 || snd_midi_event_new(256, &encoder_) < 0)
            return false;
        // With running status the decoder would leave out a repeated status byte, and
        // onShortMessage would receive bare data bytes.
        snd_midi_event_no_status(decoder_, 1); // always write the status byte
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        if (stopFd_ < 0)
            return false;
        // Started last, because run() uses the decoder and stopFd_ from its first pass on.
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Under lock_: closing and forgetting an input wait for a delivery to it.
    TMidiInPort* sinkFor(const snd_seq_addr_t& src)
    {
        for (AlsaMidiIn* p : ins_)
            if (p && p->source().client == src.client && p->source().port == src.port)
                return p->sink.load(std::memory_order_acquire);
        return nullptr;
    }

    void run()
    {
        const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        // The sequencer's descriptors take slots 0 to n-1 and the stop descriptor takes slot n.
        std::vector<pollfd> fds(size_t(n) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), unsigned(n), POLLIN);
        fds[size_t(n)] = pollfd{stopFd_, POLLIN, 0};
        uint8_t bytes[64];
        for (;;) {
            // A failed poll, for example one interrupted by a signal, leaves no valid revents, so
            // it is simply repeated.
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            // Checked before any input is read, so a steady stream of events cannot delay
            // shutdown.
            if (fds[size_t(n)].revents & POLLIN)
                return;
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq_, &ev) >= 0 && ev) {
                // Taken anew for each event, which lets a waiting detach() or forget() in between
                // two deliveries.
                std::lock_guard<std::mutex> g(lock_);
                TMidiInPort* sink = sinkFor(ev->source);
                if (!sink)
                    continue;
                // SysEx has no fixed length and would not fit in bytes, so it bypasses the
                // decoder. The pointer refers to the sequencer's input buffer and holds only until
                // the next read, so the sink must take the data before it returns.
                if (ev->type == SND_SEQ_EVENT_SYSEX) {
                    sink->collectSysEx(static_cast<const uint8_t*>(ev->data.ext.ptr), int(ev->data.ext.len));
                    continue;
                }
                snd_midi_event_reset_decode(decoder_);
                const long len = snd_midi_event_decode(decoder_, bytes, sizeof bytes, ev);
                // Events without a MIDI byte form decode to a negative length and are dropped. The
                // time passed on is that of arrival here, not one from the event.
                if (len > 0)
                    sink->onShortMessage(bytes, int(len < 3 ? len : 3), dspNowUs());
            }
        }
    }

    snd_seq_t* seq_;
    int inPort_ = -1, outPort_ = -1;
    snd_midi_event_t* decoder_ = nullptr;
    snd_midi_event_t* encoder_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;
    std::mutex lock_, sendLock_;
    std::vector<AlsaMidiIn*> ins_;
};

bool AlsaMidiIn::open(TMidiInPort* s)
{
    // Stored before subscribing so that the very first event finds its receiver, and cleared again
    // on failure so that close() sees a port that never opened.
    sink.store(s, std::memory_order_release);
    if (seq_->subscribe(src_, true))
        return true;
    sink.store(nullptr, std::memory_order_release);
    return false;
}

AlsaMidiIn::~AlsaMidiIn()
{
    // Unsubscribes and waits out a running delivery first; only then is the pointer taken out of
    // ins_.
    close();
    seq_->forget(this);
}

void AlsaMidiIn::close()
{
    // Makes a second close harmless, such as the destructor's after an explicit one. Past this
    // point the subscription ends first, and detach() then cuts off events that were already
    // queued.
    if (!sink.load())
        return;
    seq_->subscribe(src_, false);
    seq_->detach(this);
}

bool AlsaMidiOut::send(const uint8_t* bytes, int length)
{
    return seq_->send(dst_, bytes, length);
}

} // namespace

std::unique_ptr<TMidiPortProvider> makeAlsaMidiProvider()
{
    // The process needs both read and write access to the node. The caller gets null when that is
    // missing and also when the sequencer cannot be opened or set up.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0)
        return nullptr;
    return AlsaSeq::open();
}
