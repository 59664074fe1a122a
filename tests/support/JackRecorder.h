#pragma once
// A JACK recorder of our own for takes in freewheel mode.
//
// In freewheel mode the server no longer waits for the clock but runs every
// cycle of every client to completion, one after the other, so no cycle is
// missed and a take is the same on an idle and a loaded machine. Time in a
// take is counted in frames, never in wall time: jack_midiseq counts its loop
// in frames, and the recorder counts the frames it has kept.
//
//   JackRecorder rec("zorvik-take", 1, 5 * 48000);   // ports before the take
//   ... connect rec.port(0) to the output under test ...
//   rec.take();                                     // freewheels until full
//   rec.writeWav(path);                             // sox reads it back
//
// The recorder's process callback writes into memory allocated before the
// take; it allocates, locks and prints nothing. Used by the JACK tests and
// by the story harness's recorder (tools/story).
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace jacktake {

/// The turn-taking lock of the JACK tests on this server: CTest runs test
/// cases in parallel processes, and the cases share the server, fixed port
/// names and its freewheel switch. Tests on other servers do not wait.
inline std::filesystem::path lockPath()
{
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    std::string name = server && *server ? server : "default";
    for (char& c : name)
        if (c == '/')
            c = '_';
    return std::filesystem::temp_directory_path() / ("zorvik-jack-tests-" + name + ".lock");
}

/// Every cycle of the server runs as fast as the machine allows while it
/// lives; the server is back on its clock afterwards.
class Freewheel {
public:
    explicit Freewheel(jack_client_t* client)
        : m_client(client)
    {
        m_on = client && jack_set_freewheel(client, 1) == 0;
    }
    ~Freewheel()
    {
        if (m_on)
            jack_set_freewheel(m_client, 0);
    }
    Freewheel(const Freewheel&) = delete;
    Freewheel& operator=(const Freewheel&) = delete;
    bool on() const { return m_on; }

private:
    jack_client_t* m_client;
    bool m_on = false;
};

/// A JACK client of the tests with `channels` input ports ("in_1"...) that
/// keeps the first `frames` frames after it is armed.
class JackRecorder {
public:
    JackRecorder(const char* clientName, int channels, std::size_t frames)
        : m_frames(frames)
        , m_data(static_cast<std::size_t>(channels), std::vector<float>(frames, 0.0f))
    {
        m_client = jack_client_open(clientName, JackNoStartServer, nullptr);
        if (!m_client)
            return;
        for (int i = 0; i < channels; ++i) {
            const std::string name = "in_" + std::to_string(i + 1);
            jack_port_t* p
                = jack_port_register(m_client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            if (!p) {
                close();
                return;
            }
            m_ports.push_back(p);
        }
        m_channels = m_ports.data();
        m_channelCount = static_cast<int>(m_ports.size());
        jack_set_process_callback(m_client, &JackRecorder::process, this);
        jack_set_freewheel_callback(m_client, &JackRecorder::freewheelChanged, this);
        if (jack_activate(m_client) != 0)
            close();
    }
    ~JackRecorder() { close(); }
    JackRecorder(const JackRecorder&) = delete;
    JackRecorder& operator=(const JackRecorder&) = delete;

    bool ok() const { return m_client != nullptr; }
    jack_client_t* client() const { return m_client; }
    std::string port(int i) const
    {
        return m_client ? jack_port_name(m_ports[static_cast<std::size_t>(i)]) : "";
    }
    int rate() const { return m_client ? static_cast<int>(jack_get_sample_rate(m_client)) : 0; }

    /// Starts keeping frames from the next cycle on.
    void arm() { m_armed.store(true, std::memory_order_release); }
    std::size_t kept() const { return m_kept.load(std::memory_order_acquire); }
    bool full() const { return kept() >= m_frames; }

    /// Switches the server to freewheel, and once it freewheels arms the
    /// recorder, calls `started` (where a test starts what it records: it
    /// then lands in kept frames whole) and waits until the recorder is
    /// full, at most `limit` of wall time (a stalled server). No frame of
    /// the take is taken on the server's clock, where a loaded machine makes
    /// cycles miss. False when freewheel could not be had or the take did
    /// not fill.
    template <typename Started>
    bool take(Started started, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        if (!m_client)
            return false;
        Freewheel fw(m_client);
        if (!fw.on())
            return false;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_freewheeling.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!m_freewheeling.load(std::memory_order_acquire))
            return false;
        // The switch itself may still be settling when the notification
        // arrives: start a few cycles into the freewheel.
        const std::uint64_t from = m_cycles.load(std::memory_order_acquire);
        while (m_cycles.load(std::memory_order_acquire) < from + 8 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        arm();
        started();
        while (!full() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return full();
    }
    bool take(std::chrono::seconds limit = std::chrono::seconds(120))
    {
        return take([] {}, limit);
    }

    /// Channel i of the take.
    const std::vector<float>& channel(int i) const { return m_data[static_cast<std::size_t>(i)]; }

    /// The take as a 32-bit float WAV file (all channels interleaved).
    bool writeWav(const std::string& path) const
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return false;
        const std::uint32_t channels = static_cast<std::uint32_t>(m_data.size());
        const std::uint32_t bytes = static_cast<std::uint32_t>(m_frames * channels * 4);
        const std::uint32_t r = static_cast<std::uint32_t>(rate());
        auto u16 = [&](std::uint16_t v) {
            const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
            std::fwrite(b, 1, 2, f);
        };
        auto u32 = [&](std::uint32_t v) {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        };
        std::fwrite("RIFF", 1, 4, f);
        u32(4 + 8 + 18 + 8 + 4 + 8 + bytes);
        std::fwrite("WAVEfmt ", 1, 8, f);
        u32(18);
        u16(3); // IEEE float
        u16(static_cast<std::uint16_t>(channels));
        u32(r);
        u32(r * channels * 4);
        u16(static_cast<std::uint16_t>(channels * 4));
        u16(32);
        u16(0);
        std::fwrite("fact", 1, 4, f);
        u32(4);
        u32(static_cast<std::uint32_t>(m_frames));
        std::fwrite("data", 1, 4, f);
        u32(bytes);
        std::vector<float> frame(channels);
        for (std::size_t i = 0; i < m_frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c)
                frame[c] = m_data[c][i];
            std::fwrite(frame.data(), 4, channels, f);
        }
        return std::fclose(f) == 0;
    }

private:
    static void freewheelChanged(int on, void* self)
    {
        static_cast<JackRecorder*>(self)->m_freewheeling.store(on != 0, std::memory_order_release);
    }
    static int process(jack_nframes_t n, void* self)
    {
        auto* me = static_cast<JackRecorder*>(self);
        me->m_cycles.fetch_add(1, std::memory_order_release);
        if (!me->m_armed.load(std::memory_order_acquire))
            return 0;
        const std::size_t at = me->m_kept.load(std::memory_order_relaxed);
        const std::size_t count = std::min<std::size_t>(n, me->m_frames - at);
        if (count == 0)
            return 0;
        for (int c = 0; c < me->m_channelCount; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(me->m_channels[c], n));
            std::memcpy(me->m_data[static_cast<std::size_t>(c)].data() + at, in, count * sizeof(float));
        }
        me->m_kept.store(at + count, std::memory_order_release);
        return 0;
    }
    void close()
    {
        if (m_client)
            jack_client_close(m_client);
        m_client = nullptr;
    }

    std::size_t m_frames;
    std::vector<std::vector<float>> m_data;
    std::vector<jack_port_t*> m_ports;
    jack_port_t** m_channels = nullptr;
    int m_channelCount = 0;
    jack_client_t* m_client = nullptr;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_freewheeling{false};
    std::atomic<std::uint64_t> m_cycles{0};
    std::atomic<std::size_t> m_kept{0};
};

/// Channel `channel` of a WAV file as sox reads it, as 32-bit floats; empty
/// when sox fails.
inline std::vector<float> soxRead(const std::string& wav, const std::string& scratch, int channel = 1)
{
    const std::string cmd = "sox '" + wav + "' -t raw -e floating-point -b 32 '" + scratch + "' remix "
        + std::to_string(channel) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::FILE* f = std::fopen(scratch.c_str(), "rb");
    if (!f)
        return {};
    std::vector<float> x;
    float buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, sizeof(float), 4096, f)) > 0;)
        x.insert(x.end(), buffer, buffer + n);
    std::fclose(f);
    return x;
}

} // namespace jacktake
