// Sends MIDI controller or pitch bend ramps from a JACK MIDI output port.
//
//   zorvik_jack_cc <port> <channel 1..16> <controller 0..127 | bend> <ramp> [<ramp> ...]
//
// A ramp is FROM:TO[:MS]: every value from FROM to TO (up or down), one
// message every MS milliseconds (default 50). For "bend" the values are the
// pitch bend's upper seven bits (64 the centre, 127 the top). The ramps
// follow each other; a ramp FROM:FROM:MS holds the value for MS. The output
// port is connected to <port> before the first message. The server is the
// one JACK_DEFAULT_SERVER names. Each message is printed ("cc 74 = 40 at
// 1.250 s", "bend = 127 at 0.100 s") as it is scheduled, so a story can line
// its trace up with the sweep.
// Exit code 0 when every message went out.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Message {
    jack_nframes_t frame; ///< from the first cycle after activation
    unsigned char bytes[3];
};

struct Sender {
    jack_port_t* port = nullptr;
    std::vector<Message> messages;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> started{false};
    jack_nframes_t elapsed = 0; ///< audio thread only
};

int process(jack_nframes_t frames, void* arg)
{
    auto* s = static_cast<Sender*>(arg);
    void* buffer = jack_port_get_buffer(s->port, frames);
    jack_midi_clear_buffer(buffer);
    if (!s->started.load(std::memory_order_acquire))
        return 0;
    std::size_t i = s->next.load(std::memory_order_relaxed);
    while (i < s->messages.size() && s->messages[i].frame < s->elapsed + frames) {
        const Message& m = s->messages[i];
        const jack_nframes_t offset = m.frame > s->elapsed ? m.frame - s->elapsed : 0;
        if (jack_midi_event_write(buffer, offset, m.bytes, 3) != 0)
            break; // the buffer is full: the rest go out next cycle
        ++i;
    }
    s->next.store(i, std::memory_order_release);
    s->elapsed += frames;
    return 0;
}

bool parseInt(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && out >= lo && out <= hi;
}

/// Stands for the pitch bend in place of a controller number.
constexpr int kBend = -1;

/// FROM:TO[:MS] into values appended to `messages`: controller messages, or
/// pitch bends (controller kBend) whose lower seven bits are 0.
bool addRamp(
    const char* text, int channel, int controller, double rate, double& at, std::vector<Message>& messages)
{
    long from = 0, to = 0, ms = 50;
    const char* colon = std::strchr(text, ':');
    if (!colon || !parseInt(text, 0, 127, from))
        return false;
    const char* second = std::strchr(colon + 1, ':');
    if (!parseInt(colon + 1, 0, 127, to))
        return false;
    if (second && !parseInt(second + 1, 1, 60000, ms))
        return false;
    const long step = to >= from ? 1 : -1;
    for (long v = from;; v += step) {
        const auto frame = static_cast<jack_nframes_t>(at * rate + 0.5);
        const auto value = static_cast<unsigned char>(v);
        if (controller == kBend) {
            messages.push_back({frame, {static_cast<unsigned char>(0xE0 | channel), 0, value}});
            std::printf("bend = %ld at %.3f s\n", v, at);
        } else {
            messages.push_back({frame,
                {static_cast<unsigned char>(0xB0 | channel), static_cast<unsigned char>(controller), value}});
            std::printf("cc %d = %ld at %.3f s\n", controller, v, at);
        }
        at += static_cast<double>(ms) * 0.001;
        if (v == to)
            break;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long channel = 0, controller = 0;
    if (argc >= 4 && std::strcmp(argv[3], "bend") == 0)
        controller = kBend;
    else if (argc >= 4 && !parseInt(argv[3], 0, 127, controller))
        controller = -2;
    if (argc < 5 || !parseInt(argv[2], 1, 16, channel) || controller < kBend) {
        std::fputs(
            "usage: zorvik_jack_cc <port> <channel 1..16> <controller 0..127 | bend> FROM:TO[:MS] ...\n",
            stderr);
        return 2;
    }
    jack_client_t* client = jack_client_open("zorvik-cc", JackNoStartServer, nullptr);
    if (!client) {
        std::fputs("zorvik_jack_cc: no JACK server runs\n", stderr);
        return 1;
    }
    Sender sender;
    const double rate = jack_get_sample_rate(client);
    // A short lead so the connection is in place before the first message.
    double at = 0.1;
    for (int i = 4; i < argc; ++i)
        if (!addRamp(argv[i], static_cast<int>(channel - 1), static_cast<int>(controller), rate, at,
                sender.messages)) {
            std::fprintf(stderr, "zorvik_jack_cc: bad ramp \"%s\" (FROM:TO[:MS], values 0..127)\n", argv[i]);
            jack_client_close(client);
            return 2;
        }
    std::fflush(stdout);
    sender.port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!sender.port || jack_set_process_callback(client, process, &sender) != 0
        || jack_activate(client) != 0) {
        std::fputs("zorvik_jack_cc: the output port could not be opened\n", stderr);
        jack_client_close(client);
        return 1;
    }
    if (jack_connect(client, jack_port_name(sender.port), argv[1]) != 0) {
        std::fprintf(stderr, "zorvik_jack_cc: cannot connect to %s\n", argv[1]);
        jack_client_close(client);
        return 1;
    }
    sender.started.store(true, std::memory_order_release);
    // Bounded wait: the schedule's length plus two seconds.
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(at * 1000.0) + 2000);
    while (sender.next.load(std::memory_order_acquire) < sender.messages.size()
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One more period so the last buffer reaches the port's reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool complete = sender.next.load() == sender.messages.size();
    jack_deactivate(client);
    jack_client_close(client);
    if (!complete) {
        std::fputs("zorvik_jack_cc: the server did not run the whole schedule\n", stderr);
        return 1;
    }
    return 0;
}
