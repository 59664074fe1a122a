// JACK: the shared client, the JACK audio driver and the JACK MIDI ports.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "JackSession.h"
#include "dsp/devices/AsioDriver.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/JackStatus.h"
#include "dsp/devices/MidiDevice.h"

namespace {
std::mutex gSessionLock;
JackSession* gSession = nullptr;
int gSessionUsers = 0;

void silentJackError(const char*) { }
} // namespace

JackSession* JackSession::acquire()
{
    std::lock_guard<std::mutex> g(gSessionLock);
    if (gSession) {
        if (!gSession->alive())
            return nullptr; // the server went away
        ++gSessionUsers;
        return gSession;
    }
    jack_set_error_function(&silentJackError);
    jack_set_info_function(&silentJackError);
    jack_status_t status;
    jack_client_t* c = jack_client_open("Zorvik", JackNoStartServer, &status);
    if (!c)
        return nullptr;
    auto* s = new JackSession;
    s->client_ = c;
    jack_set_process_callback(c, &JackSession::processThunk, s);
    jack_set_xrun_callback(c, &JackSession::xrunThunk, s);
    jack_on_shutdown(c, &JackSession::shutdownThunk, s);
    if (jack_activate(c) != 0) {
        jack_client_close(c);
        delete s;
        return nullptr;
    }
    gSession = s;
    gSessionUsers = 1;
    return s;
}

void JackSession::release()
{
    std::lock_guard<std::mutex> g(gSessionLock);
    if (!gSession || --gSessionUsers > 0)
        return;
    if (gSession->alive())
        jack_deactivate(gSession->client_);
    jack_client_close(gSession->client_);
    delete gSession;
    gSession = nullptr;
}

void JackSession::setHandler(Slot slot, Handler handler, void* context)
{
    entries_[slot].context.store(context, std::memory_order_seq_cst);
    entries_[slot].handler.store(handler, std::memory_order_seq_cst);
}

bool JackSession::clearHandler(Slot slot)
{
    entries_[slot].handler.store(nullptr, std::memory_order_seq_cst);
    // Wait until a callback that may have picked up the old handler is done
    // (bounded: a stalled server must not hang the caller). A server that shut
    // the client down runs no new cycle, but one may still be inside.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClearWaitMs);
    while (inside_.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        dspSleepMs(1);
    }
    return true;
}

void JackSession::shutdownThunk(void* self)
{
    static_cast<JackSession*>(self)->alive_.store(false, std::memory_order_release);
}

int JackSession::processThunk(jack_nframes_t frames, void* self)
{
    return static_cast<JackSession*>(self)->process(frames);
}

int JackSession::xrunThunk(void* self)
{
    static_cast<JackSession*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int JackSession::process(jack_nframes_t frames)
{
    // The entry count and the handler loads below pair with clearHandler's
    // store of nullptr and its load of the count: each side writes one
    // variable and then reads the other. Only a single total order over the
    // four operations rules out both reading the old value (the callback
    // running a handler the caller already believes gone), so these stay
    // seq_cst; acquire/release would allow it. On x86 they cost nothing
    // extra here (the increment is a locked add either way, the loads plain).
    inside_.fetch_add(1, std::memory_order_seq_cst);
    JackCycle cycle;
    cycle.frames = frames;
    cycle.rate = jack_get_sample_rate(client_);
    const jack_time_t jackNow = jack_get_time();
    const uint64_t ourNow = dspNowUs();
    const jack_time_t start = jack_frames_to_time(client_, jack_last_frame_time(client_));
    cycle.startUs = ourNow - (jackNow - start);
    cycle.endUs = cycle.startUs + uint64_t(frames) * 1000000u / (cycle.rate ? cycle.rate : 48000);
    for (Entry& e : entries_) {
        Handler h = e.handler.load(std::memory_order_seq_cst);
        if (h)
            h(e.context.load(std::memory_order_seq_cst), cycle);
    }
    inside_.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
}

uint32_t dspJackXrunCount()
{
    std::lock_guard<std::mutex> g(gSessionLock);
    return gSession ? gSession->xruns() : 0;
}

bool dspJackServerRunning()
{
    JackSession* s = JackSession::acquire();
    if (!s)
        return false;
    JackSession::release();
    return true;
}

// ---- the JACK audio driver ---------------------------------------------------
//
// Channels are JACK ports ("in_1".., "out_1"..), registered for the channels
// the host asks buffers for. Samples are 32-bit floats. The buffer switch
// runs inside the JACK process callback: inputs are copied into the current
// half, the host processes it, and the half's outputs go to the ports in the
// same cycle.

namespace {

constexpr int32_t kJackInputs = 8;
constexpr int32_t kJackOutputs = 32;

class JackAsioDriver final : public TAsioDriver {
public:
    ~JackAsioDriver() override
    {
        stop();
        disposeBuffers();
        if (!parked_.empty()) {
            // A cycle was still stuck in the host when the buffers were given up.
            // Free them only once it has left; one that never leaves keeps them.
            if (session_ && session_->clearHandler(JackSession::kAudio)) {
                for (auto& set : parked_)
                    unregisterPorts(set);
                parked_.clear();
            } else
                new std::vector<std::vector<Channel>>(std::move(parked_)); // deliberately kept
        }
        if (session_)
            JackSession::release();
    }

    // Test view: channel lists kept for a cycle that was stuck at dispose time.
    size_t parkedBufferSets() const { return parked_.size(); }

    bool init(uintptr_t) override
    {
        if (!session_)
            session_ = JackSession::acquire();
        return session_ != nullptr;
    }
    void getDriverName(char name[32]) override { std::snprintf(name, 32, "JACK"); }
    int32_t getDriverVersion() override { return 1; }
    void getErrorMessage(char text[124]) override
    {
        std::snprintf(text, 124, "%s", session_ ? "" : "no JACK server is running");
    }
    int32_t start() override
    {
        if (!session_ || !callbacks_)
            return kAsioBadMode;
        session_->setHandler(JackSession::kAudio, &JackAsioDriver::cycle, this);
        return 0;
    }
    int32_t stop() override
    {
        if (session_)
            session_->clearHandler(JackSession::kAudio);
        return 0;
    }
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override
    {
        if (!session_)
            return kAsioNotPresent;
        *inputs = kJackInputs;
        *outputs = kJackOutputs;
        return 0;
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override
    {
        if (!session_)
            return kAsioNotPresent;
        *input = *output = int32_t(jack_get_buffer_size(session_->client()));
        return 0;
    }
    int32_t getBufferSize(
        int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity) override
    {
        if (!session_)
            return kAsioNotPresent;
        *minimum = *maximum = *preferred = int32_t(jack_get_buffer_size(session_->client()));
        *granularity = 0;
        return 0;
    }
    int32_t canSampleRate(double rate) override
    {
        if (!session_)
            return kAsioNotPresent;
        return rate == double(jack_get_sample_rate(session_->client())) ? 0 : kAsioNoClock;
    }
    int32_t getSampleRate(double* rate) override
    {
        if (!session_)
            return kAsioNotPresent;
        *rate = double(jack_get_sample_rate(session_->client()));
        return 0;
    }
    int32_t setSampleRate(double rate) override { return canSampleRate(rate); }
    int32_t getClockSources(TAsioClockSource* sources, int32_t* count) override
    {
        if (*count < 1) {
            *count = 0;
            return 0;
        }
        sources[0] = TAsioClockSource{};
        sources[0].associatedChannel = -1;
        sources[0].associatedGroup = -1;
        sources[0].isCurrentSource = 1;
        std::snprintf(sources[0].name, 32, "JACK server");
        *count = 1;
        return 0;
    }
    int32_t setClockSource(int32_t index) override { return index == 0 ? 0 : kAsioBadParameter; }
    int32_t getChannelInfo(TAsioChannelInfo* info) override
    {
        const int32_t n = info->isInput ? kJackInputs : kJackOutputs;
        if (info->channel < 0 || info->channel >= n)
            return kAsioBadParameter;
        info->channelGroup = 0;
        info->type = kAsioFloat32LSB;
        info->isActive = 0;
        for (const Channel& c : channels_)
            if (c.input == (info->isInput != 0) && c.index == info->channel)
                info->isActive = 1;
        std::snprintf(info->name, 32, "%s_%d", info->isInput ? "in" : "out", int(info->channel + 1));
        return 0;
    }
    int32_t createBuffers(
        TAsioBufferInfo* infos, int32_t count, int32_t frames, const TAsioCallbacks* callbacks) override
    {
        if (!session_ || callbacks_)
            return kAsioBadMode;
        if (frames != int32_t(jack_get_buffer_size(session_->client())))
            return kAsioBadMode;
        channels_.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            const bool input = infos[i].isInput != 0;
            const int32_t n = input ? kJackInputs : kJackOutputs;
            if (infos[i].channel < 0 || infos[i].channel >= n) {
                disposeBuffers();
                return kAsioBadParameter;
            }
            char name[32];
            std::snprintf(name, sizeof name, "%s_%d", input ? "in" : "out", int(infos[i].channel + 1));
            jack_port_t* port = jack_port_register(session_->client(), name, JACK_DEFAULT_AUDIO_TYPE,
                input ? JackPortIsInput : JackPortIsOutput, 0);
            if (!port) {
                disposeBuffers();
                return kAsioHardwareFault;
            }
            Channel c;
            c.input = input;
            c.index = infos[i].channel;
            c.port = port;
            c.halves[0].assign(size_t(frames), 0.0f);
            c.halves[1].assign(size_t(frames), 0.0f);
            channels_.push_back(std::move(c));
        }
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = channels_[size_t(i)].halves[0].data();
            infos[i].buffers[1] = channels_[size_t(i)].halves[1].data();
        }
        frames_ = frames;
        callbacks_ = callbacks;
        half_ = 0;
        return 0;
    }
    int32_t disposeBuffers() override
    {
        const bool callbackOut = !session_ || session_->clearHandler(JackSession::kAudio);
        if (callbackOut) {
            // No cycle can reach these buffers, nor older parked ones, any more.
            for (auto& set : parked_)
                unregisterPorts(set);
            parked_.clear();
            unregisterPorts(channels_);
            channels_.clear();
        } else if (!channels_.empty()) {
            // A cycle is stuck inside the host's buffer switch and will still copy
            // from these buffers and write to these ports when it returns: park
            // them (the vector's storage moves with it) instead of freeing them.
            parked_.push_back(std::move(channels_));
            channels_.clear();
        }
        callbacks_ = nullptr;
        return 0;
    }
    int32_t controlPanel() override { return 0; }
    bool hasControlPanel() const override { return false; }
    int32_t future(int32_t, void*) override { return kAsioNotPresent; }
    int32_t outputReady() override { return 0; }

private:
    struct Channel {
        bool input = false;
        int32_t index = 0;
        jack_port_t* port = nullptr;
        std::vector<float> halves[2];
    };

    static void cycle(void* self, const JackCycle& c) { static_cast<JackAsioDriver*>(self)->run(c); }

    void unregisterPorts(std::vector<Channel>& set)
    {
        for (Channel& c : set)
            if (c.port && session_)
                jack_port_unregister(session_->client(), c.port);
    }

    void run(const JackCycle& c)
    {
        if (int32_t(c.frames) != frames_) {
            // The server changed its period: give silence and ask for a reset.
            for (Channel& ch : channels_) {
                if (ch.input)
                    continue;
                auto* out = static_cast<float*>(jack_port_get_buffer(ch.port, c.frames));
                std::memset(out, 0, sizeof(float) * c.frames);
            }
            if (!resetAsked_ && callbacks_ && callbacks_->asioMessage) {
                resetAsked_ = true;
                callbacks_->asioMessage(3, 0, nullptr, nullptr);
            }
            return;
        }
        const int32_t h = half_;
        // The channel list as this cycle found it: a dispose while the host runs
        // parks that storage, so the copies below stay valid.
        Channel* const channels = channels_.data();
        const size_t channelCount = channels_.size();
        const TAsioCallbacks* const callbacks = callbacks_;
        for (size_t k = 0; k < channelCount; ++k) {
            Channel& ch = channels[k];
            if (!ch.input)
                continue;
            auto* in = static_cast<const float*>(jack_port_get_buffer(ch.port, c.frames));
            std::memcpy(ch.halves[h].data(), in, sizeof(float) * c.frames);
        }
        TAsioTime t;
        t.blockEndUs = c.endUs;
        t.samplePosition = position_;
        if (!callbacks)
            return;
        if (callbacks->bufferSwitchTimeInfo)
            callbacks->bufferSwitchTimeInfo(&t, h, true);
        else
            callbacks->bufferSwitch(h, true);
        for (size_t k = 0; k < channelCount; ++k) {
            Channel& ch = channels[k];
            if (ch.input)
                continue;
            auto* out = static_cast<float*>(jack_port_get_buffer(ch.port, c.frames));
            std::memcpy(out, ch.halves[h].data(), sizeof(float) * c.frames);
        }
        position_ += c.frames;
        half_ = h ^ 1;
    }

    JackSession* session_ = nullptr;
    std::vector<Channel> channels_;
    std::vector<std::vector<Channel>> parked_;
    const TAsioCallbacks* callbacks_ = nullptr;
    int32_t frames_ = 0;
    int32_t half_ = 0;
    double position_ = 0;
    bool resetAsked_ = false;
};

// ---- JACK MIDI ports ------------------------------------------------------------

class JackMidiIn final : public TMidiPortBackend {
public:
    explicit JackMidiIn(JackSession* s)
        : session_(s)
    {
    }
    ~JackMidiIn() override { close(); }
    std::string name() const override { return "JACK midi_in"; }
    bool timesFromAudioClock() const override { return true; }
    bool open(TMidiInPort* sink) override
    {
        port_ = jack_port_register(session_->client(), "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!port_)
            return false;
        sink_ = sink;
        session_->setHandler(JackSession::kMidiIn, &JackMidiIn::cycle, this);
        return true;
    }
    void close() override
    {
        if (!port_)
            return;
        session_->clearHandler(JackSession::kMidiIn);
        jack_port_unregister(session_->client(), port_);
        port_ = nullptr;
    }

private:
    static void cycle(void* self, const JackCycle& c)
    {
        auto* me = static_cast<JackMidiIn*>(self);
        void* buf = jack_port_get_buffer(me->port_, c.frames);
        const uint32_t n = jack_midi_get_event_count(buf);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0)
                continue;
            if (ev.buffer[0] == 0xF0 || ev.buffer[0] < 0x80 || ev.buffer[0] == 0xF7) {
                me->sink_->collectSysEx(ev.buffer, int(ev.size));
                continue;
            }
            const uint64_t t = c.startUs + uint64_t(ev.time) * 1000000u / (c.rate ? c.rate : 48000);
            me->sink_->onShortMessage(ev.buffer, int(ev.size < 3 ? ev.size : 3), t);
        }
    }
    JackSession* session_;
    jack_port_t* port_ = nullptr;
    TMidiInPort* sink_ = nullptr;
};

class JackMidiOut final : public TMidiPortBackend {
public:
    explicit JackMidiOut(JackSession* s)
        : session_(s)
    {
    }
    ~JackMidiOut() override { close(); }
    std::string name() const override { return "JACK midi_out"; }
    bool open(TMidiInPort*) override
    {
        port_
            = jack_port_register(session_->client(), "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port_)
            return false;
        session_->setHandler(JackSession::kMidiOut, &JackMidiOut::cycle, this);
        return true;
    }
    void close() override
    {
        if (!port_)
            return;
        session_->clearHandler(JackSession::kMidiOut);
        jack_port_unregister(session_->client(), port_);
        port_ = nullptr;
    }
    // Any thread, the audio thread among them: several senders each claim a
    // cell of the queue and never wait; the next cycle writes the messages.
    bool send(const uint8_t* bytes, int length) override
    {
        if (length != 3)
            return false;
        TMidiOutQueue::Message m;
        std::memcpy(m.bytes, bytes, 3);
        return queue_.push(m);
    }
    bool sendsWithoutBlocking() const override { return true; }

private:
    static void cycle(void* self, const JackCycle& c)
    {
        auto* me = static_cast<JackMidiOut*>(self);
        void* buf = jack_port_get_buffer(me->port_, c.frames);
        jack_midi_clear_buffer(buf);
        // A message the port's buffer had no room for goes first next cycle.
        while (me->waiting_ || me->queue_.pop(me->next_)) {
            me->waiting_ = jack_midi_event_write(buf, 0, me->next_.bytes, 3) != 0;
            if (me->waiting_)
                break;
        }
    }
    JackSession* session_;
    jack_port_t* port_ = nullptr;
    TMidiOutQueue queue_;
    // The process callback's own: the message taken from the queue last.
    TMidiOutQueue::Message next_;
    bool waiting_ = false;
};

class JackMidiProvider final : public TMidiPortProvider {
public:
    explicit JackMidiProvider(JackSession* s)
        : session_(s)
    {
    }
    ~JackMidiProvider() override { JackSession::release(); }
    void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>& inputs,
        std::vector<std::unique_ptr<TMidiPortBackend>>& outputs) override
    {
        inputs.push_back(std::make_unique<JackMidiIn>(session_));
        outputs.push_back(std::make_unique<JackMidiOut>(session_));
    }

private:
    JackSession* session_;
};

} // namespace

std::unique_ptr<TAsioDriver> createJackAsioDriver(void*)
{
    return std::make_unique<JackAsioDriver>();
}

std::unique_ptr<TMidiPortProvider> makeJackMidiProvider()
{
    JackSession* s = JackSession::acquire();
    if (!s)
        return nullptr;
    return std::make_unique<JackMidiProvider>(s);
}
