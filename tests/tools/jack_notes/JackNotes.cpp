// Plays notes with their velocities, and pitch bends, from a JACK MIDI
// output port.
//
//   zorvik_jack_notes <port> <channel 1..16> <loop seconds> EVENT [EVENT ...]
//
// EVENT is note:KEY:VELOCITY:AT:LENGTH (a note-on at AT seconds, its
// note-off LENGTH seconds later) or bend:VALUE:AT (a pitch bend of
// -8192..8191, 0 the centre). With a loop of 0 the schedule plays once,
// 0.1 s after the port is connected to <port>, and the tool exits when it
// is through; otherwise it starts again every loop seconds (counted in
// frames, so a take of two loops holds every event once) until SIGINT or
// SIGTERM; it then sends "all notes off" (controller 123) and centres the
// bend, so that no note is left sounding. The server is the one JACK_DEFAULT_SERVER names. Each message
// is printed as it is scheduled ("note 72 velocity 40 at 0.100 s").
// Exit code 0 when every message went out.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Message {
    jack_nframes_t frame; ///< within the schedule
    unsigned char bytes[3];
};

struct Player {
    jack_port_t* port = nullptr;
    std::vector<Message> messages; ///< by frame
    jack_nframes_t loop = 0; ///< 0: once
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false}; ///< the closing messages went out
    unsigned char channel = 0;
    std::size_t next = 0; ///< audio thread only
    jack_nframes_t position = 0; ///< audio thread only
};

std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop.store(true);
}

/// The messages whose frame lies in [from, to) of the schedule, at offset
/// `base` into the cycle's buffer.
bool writeRange(Player& p, void* buffer, jack_nframes_t from, jack_nframes_t to, jack_nframes_t base)
{
    while (p.next < p.messages.size() && p.messages[p.next].frame < to) {
        const Message& m = p.messages[p.next];
        const jack_nframes_t offset = base + (m.frame > from ? m.frame - from : 0);
        if (jack_midi_event_write(buffer, offset, m.bytes, 3) != 0)
            return false; // the buffer is full: the rest go out next cycle
        ++p.next;
        p.sent.fetch_add(1, std::memory_order_release);
    }
    return true;
}

int process(jack_nframes_t frames, void* arg)
{
    auto* p = static_cast<Player*>(arg);
    void* buffer = jack_port_get_buffer(p->port, frames);
    jack_midi_clear_buffer(buffer);
    if (!p->started.load(std::memory_order_acquire) || p->stopped.load(std::memory_order_relaxed))
        return 0;
    if (p->stopping.load(std::memory_order_acquire)) {
        const unsigned char allOff[3] = {static_cast<unsigned char>(0xB0 | p->channel), 123, 0};
        const unsigned char centre[3] = {static_cast<unsigned char>(0xE0 | p->channel), 0, 0x40};
        if (jack_midi_event_write(buffer, 0, allOff, 3) == 0
            && jack_midi_event_write(buffer, 0, centre, 3) == 0)
            p->stopped.store(true, std::memory_order_release);
        return 0;
    }
    const jack_nframes_t end = p->position + frames;
    if (p->loop == 0 || end <= p->loop) {
        writeRange(*p, buffer, p->position, end, 0);
        p->position = end;
        if (p->loop != 0 && p->position == p->loop) {
            p->position = 0;
            p->next = 0;
        }
        return 0;
    }
    // The cycle crosses the loop's end: the tail, then the head again.
    const jack_nframes_t first = p->loop - p->position;
    writeRange(*p, buffer, p->position, p->loop, 0);
    p->next = 0;
    p->position = frames - first;
    writeRange(*p, buffer, 0, p->position, first);
    return 0;
}

bool parseNumber(const std::string& text, double lo, double hi, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && out >= lo && out <= hi;
}

std::vector<std::string> split(const char* text)
{
    std::vector<std::string> parts;
    std::string item;
    for (const char* c = text;; ++c) {
        if (*c == ':' || *c == '\0') {
            parts.push_back(item);
            item.clear();
            if (*c == '\0')
                break;
        } else {
            item += *c;
        }
    }
    return parts;
}

/// One EVENT into its messages; false when it does not parse.
bool addEvent(const char* text, int channel, double rate, double lead, double loop, std::vector<Message>& out)
{
    const std::vector<std::string> f = split(text);
    const double span = loop > 0.0 ? loop : 3600.0;
    auto frameOf = [&](double seconds) { return static_cast<jack_nframes_t>((lead + seconds) * rate + 0.5); };
    double key = 0, velocity = 0, at = 0, length = 0, value = 0;
    if (f.size() == 5 && f[0] == "note" && parseNumber(f[1], 0, 127, key)
        && parseNumber(f[2], 1, 127, velocity) && parseNumber(f[3], 0, span, at)
        && parseNumber(f[4], 0, span, length) && (loop <= 0 || at + length < loop)) {
        const auto k = static_cast<unsigned char>(key);
        out.push_back({frameOf(at),
            {static_cast<unsigned char>(0x90 | channel), k, static_cast<unsigned char>(velocity)}});
        out.push_back({frameOf(at + length), {static_cast<unsigned char>(0x80 | channel), k, 0}});
        std::printf("note %d velocity %d at %.3f s for %.3f s\n", static_cast<int>(key),
            static_cast<int>(velocity), at, length);
        return true;
    }
    if (f.size() == 3 && f[0] == "bend" && parseNumber(f[1], -8192, 8191, value)
        && parseNumber(f[2], 0, span, at) && (loop <= 0 || at < loop)) {
        const int v = static_cast<int>(value) + 8192;
        out.push_back({frameOf(at),
            {static_cast<unsigned char>(0xE0 | channel), static_cast<unsigned char>(v & 0x7F),
                static_cast<unsigned char>(v >> 7)}});
        std::printf("bend %d at %.3f s\n", static_cast<int>(value), at);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    double channel = 0, loop = 0;
    if (argc < 5 || !parseNumber(argv[2], 1, 16, channel) || !parseNumber(argv[3], 0, 3600, loop)) {
        std::fputs("usage: zorvik_jack_notes <port> <channel 1..16> <loop seconds> "
                   "note:KEY:VELOCITY:AT:LENGTH | bend:VALUE:AT ...\n",
            stderr);
        return 2;
    }
    jack_client_t* client = jack_client_open("zorvik-notes", JackNoStartServer, nullptr);
    if (!client) {
        std::fputs("zorvik_jack_notes: no JACK server runs\n", stderr);
        return 1;
    }
    Player player;
    const double rate = jack_get_sample_rate(client);
    // Played once, a short lead lets the connection settle first; a loop
    // plays from its start, as its events say.
    const double lead = loop > 0.0 ? 0.0 : 0.1;
    for (int i = 4; i < argc; ++i)
        if (!addEvent(argv[i], static_cast<int>(channel) - 1, rate, lead, loop, player.messages)) {
            std::fprintf(stderr,
                "zorvik_jack_notes: bad event \"%s\" (note:KEY:VELOCITY:AT:LENGTH or bend:VALUE:AT, "
                "inside the loop)\n",
                argv[i]);
            jack_client_close(client);
            return 2;
        }
    std::stable_sort(player.messages.begin(), player.messages.end(),
        [](const Message& a, const Message& b) { return a.frame < b.frame; });
    player.loop = static_cast<jack_nframes_t>(loop * rate + 0.5);
    player.channel = static_cast<unsigned char>(static_cast<int>(channel) - 1);
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    player.port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!player.port || jack_set_process_callback(client, process, &player) != 0
        || jack_activate(client) != 0) {
        std::fputs("zorvik_jack_notes: the output port could not be opened\n", stderr);
        jack_client_close(client);
        return 1;
    }
    if (jack_connect(client, jack_port_name(player.port), argv[1]) != 0) {
        std::fprintf(stderr, "zorvik_jack_notes: cannot connect to %s\n", argv[1]);
        jack_client_close(client);
        return 1;
    }
    player.started.store(true, std::memory_order_release);
    bool complete = true;
    if (player.loop > 0) {
        while (!g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        player.stopping.store(true, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!player.stopped.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // One more period so the buffer reaches the port's reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete = player.stopped.load();
    } else {
        const jack_nframes_t last = player.messages.empty() ? 0 : player.messages.back().frame;
        // Bounded wait: the schedule's length plus two seconds.
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(static_cast<long>(last / rate * 1000.0) + 2000);
        while (player.sent.load(std::memory_order_acquire) < player.messages.size()
            && std::chrono::steady_clock::now() < deadline && !g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // One more period so the last buffer reaches the port's reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete = player.sent.load() == player.messages.size();
    }
    jack_deactivate(client);
    jack_client_close(client);
    if (!complete) {
        std::fputs("zorvik_jack_notes: the server did not run the whole schedule\n", stderr);
        return 1;
    }
    return 0;
}
