// The ALSA devices on real ALSA with a private configuration: the list the
// manager builds from it, and a buffer device writing a raw file through
// ALSA's file PCM (unpaced), checked with numpy.
#include <gtest/gtest.h>

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DeviceTestSupport.h"
#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/JackStatus.h"
#include "dsp/devices/PcmBackend.h"

namespace {

// A private ALSA configuration: "default" is plug into JACK (the recorder's
// ports), "zvfile" writes raw frames to a file through the null PCM.
class AlsaConfig : public DeviceLayerTest {
protected:
    // The base fixture is set up first; TearDown puts back the backend saved here and removes the
    // directory, so nothing of this configuration reaches the next test.
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        // The process id and the test name keep the directories of parallel runs and of the tests
        // in this file apart.
        dir = std::filesystem::temp_directory_path()
            / ("zorvik-alsa-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        raw = dir / "out.raw";
        std::ofstream conf(dir / "asound.conf");
        conf << "pcm.!default { type plug slave.pcm \"zvjack\" }\n"
                "pcm.zvjack { type jack playback_ports { 0 \"zvrec:in_1\" 1 \"zvrec:in_2\" }\n"
                "  hint { show on description \"JACK into the recorder\" } }\n"
                "pcm.zvfile { type file slave.pcm \"zvnull\" file \""
             << raw.string()
             << "\" format \"raw\"\n"
                "  hint { show on description \"Raw file\" } }\n"
                "pcm.zvnull { type null }\n"
                "pcm.null { type null hint { show on description \"Discard\" } }\n";
        // Closing flushes the text to disk; ALSA must find the whole file once the path is set.
        conf.close();
        // ALSA reads this path in place of its system-wide configuration, so it has to be set
        // before a test opens a PCM.
        setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
        previous = dspPcmBackend();
        dspSetPcmBackend(nullptr);
    }
    void TearDown() override
    {
        // The base teardown runs while the configuration and its directory still exist; both go
        // only after it.
        DeviceLayerTest::TearDown();
        dspSetPcmBackend(previous);
        unsetenv("ALSA_CONFIG_PATH");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir, raw;
    TPcmBackend* previous = nullptr;
};

// Returns all the command prints. When popen fails, *status is left untouched, so the caller
// presets it to a nonzero value to see the failure.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    *status = pclose(p);
    return out;
}

} // namespace

TEST_F(AlsaConfig, DevicesFollowTheConfiguration)
{
    ASSERT_NE(createAndFind(), 0u);
    std::vector<std::string> names;
    std::vector<int> types;
    for (uint32_t id : deviceIds("AudioDeviceList")) {
        names.push_back(deviceName(id));
        int32_t desc[2] = {};
        uint32_t size = 8;
        dspGetProperty("DeviceDescription", id, desc, &size);
        // The second word tells the kind of device: the lists below pair 1 with JACK and the test
        // driver, 3 with the timer devices and 2 with the buffer devices.
        types.push_back(desc[1]);
    }
    // No sound card here (no /dev/snd): the configured PCMs only, "null" left out.
    const std::vector<std::string> want = {"JACK", "Test Driver", "ALSA timer default", "ALSA timer zvjack",
        "ALSA timer zvfile", "ALSA default", "ALSA zvjack", "ALSA zvfile"};
    if (std::filesystem::exists("/dev/snd")) {
        // A machine with cards lists their plughw devices too: check the head only.
        ASSERT_GE(names.size(), want.size());
        EXPECT_EQ(names[2], want[2]);
    } else {
        EXPECT_EQ(names, want);
        EXPECT_EQ(types, (std::vector<int>{1, 1, 3, 3, 3, 2, 2, 2}));
    }
    for (const std::string& n : names)
        EXPECT_LE(n.size(), 63u) << n;
    uint32_t state = 0;
    dspGetState(&state);
    EXPECT_EQ(deviceName(state), "JACK");
}

TEST_F(AlsaConfig, BufferDeviceWritesTheSaturatedRampToAFile)
{
    TCaptureList none;
    TMmeDevice d({"zvfile", ""}, &none);
    ASSERT_EQ(d.acquire(true), 0);
    EXPECT_EQ(d.outputChannels(), 2);
    EXPECT_EQ(d.rates().size(), 10u);
    // 10 ms is 441 frames at 44.1 kHz; the frame counts further down build on this block length.
    int32_t ms = 10;
    ASSERT_EQ(d.setProperty("Latency", &ms, 4), 0);
    ASSERT_EQ(d.outputFrames(), 441);
    struct Ramp {
        int64_t frame = 0;
        // Atomic because the test thread polls it while the device runs; frame is touched by the
        // callback alone.
        std::atomic<int> calls{0};
        static int cb(TDeviceIOBlock* b, int, void* u, void*)
        {
            auto* self = static_cast<Ramp*>(u);
            for (int32_t f = 0; f < b->frames; ++f)
                for (int32_t c = 0; c < b->outputCount; ++c) {
                    const int64_t k = self->frame + f;
                    // The remainder runs from 0 to 3000, so samples span -1.5 to 1.5 and some must
                    // saturate. Frame 0 gives -1.5 on channel 0 and -1.369 on channel 1, which
                    // tells swapped channels apart. 7 and 3001 share no factor, so the pattern
                    // repeats only after 3001 frames and a lost or doubled block shows.
                    b->outputs[c][f] = float(((k * 7 + c * 131) % 3001) - 1500) / 1000.0f;
                }
            self->frame += b->frames;
            ++self->calls;
            return 0;
        }
    } ramp;
    d.setCallback(&Ramp::cb, &ramp, nullptr);
    ASSERT_EQ(d.prime(true), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The file PCM does not pace the stream, so this waits for a count of callbacks, not for a
    // time. The 20 s only bound a stalled device, which the count check after the stop then
    // reports.
    while (ramp.calls.load() < 100 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_EQ(d.prime(false), 0);
    ASSERT_GE(ramp.calls.load(), 100);
    d.acquire(false);

    const std::string script = std::string(ZORVIK_DEVICE_TEST_DIR) + "/ramp_check.py";
    // The interpreter that has numpy (the system's when another one comes first).
    const std::string python
        = std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0 ? "python3" : "/usr/bin/python3";
    int status = -1;
    // 882 is two blocks of 441 frames, the silence the buffer device queues ahead of the host's
    // first block. Error output is merged in, so a failing script explains itself in the assertion
    // message.
    const std::string out = run(python + " '" + script + "' '" + raw.string() + "' 882 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // One block fewer than the 100 callbacks waited for, 43659 frames, so a last block not written
    // at the stop is no failure.
    EXPECT_GE(std::stol(out), 99L * 441);
}

// ---- real time through ALSA's JACK plugin ----------------------------------

namespace {

// The test's own JACK client "zvrec": records in_1 and stamps every cycle
// with its first frame, so that cycles the server skipped are counted and
// never hidden.
struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {};
    // Room for 12 s at 48 kHz, allocated up front because the process callback must not allocate
    // on JACK's real-time thread.
    std::vector<float> take = std::vector<float>(size_t(48000) * 12, 0.0f);
    std::vector<uint32_t> stamps = std::vector<uint32_t>(200000, 0);
    std::atomic<size_t> frames{0}, cycles{0};
    std::atomic<bool> recording{false};

    // Fails when no server runs instead of starting one. The client and port names must match the
    // playback_ports in the configuration, or the plugin finds nothing to connect to.
    bool open()
    {
        client = jack_client_open("zvrec", JackNoStartServer, nullptr);
        if (!client)
            return false;
        in[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        // JACK wants the callback set before activation, since cycles may arrive as soon as the
        // client is active.
        jack_set_process_callback(client, &Recorder::process, this);
        return jack_activate(client) == 0;
    }
    ~Recorder()
    {
        // Closing ends the process callbacks before the vectors they write to are destroyed.
        if (client)
            jack_client_close(client);
    }
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<Recorder*>(arg);
        if (!self->recording.load(std::memory_order_acquire))
            return 0;
        const size_t c = self->cycles.load(std::memory_order_relaxed);
        // Past the end of the stamps the counter still runs on; analyse clamps it to the vector's
        // size.
        if (c < self->stamps.size())
            self->stamps[c] = jack_last_frame_time(self->client);
        self->cycles.store(c + 1, std::memory_order_release);
        const auto* s = static_cast<const float*>(jack_port_get_buffer(self->in[0], n));
        const size_t at = self->frames.load(std::memory_order_relaxed);
        // Falls to 0 once the take is full, so later cycles copy nothing; at never exceeds the
        // size, so the subtraction cannot wrap.
        const size_t room = std::min<size_t>(n, self->take.size() - at);
        std::copy(s, s + room, self->take.begin() + long(at));
        self->frames.store(at + room, std::memory_order_release);
        return 0;
    }
};

struct Sine {
    double phase = 0, step = 0;
    std::atomic<int64_t> produced{0};
    static int cb(TDeviceIOBlock* b, int, void* u, void*)
    {
        auto* self = static_cast<Sine*>(u);
        for (int32_t f = 0; f < b->frames; ++f) {
            const float v = float(0.5 * std::sin(self->phase));
            self->phase += self->step;
            // One subtraction is enough because a step is far below a full turn; a small phase
            // keeps the sine precise.
            if (self->phase > 2 * M_PI)
                self->phase -= 2 * M_PI;
            for (int32_t c = 0; c < b->outputCount; ++c)
                b->outputs[c][f] = v;
        }
        self->produced += b->frames;
        return 0;
    }
};

struct Analysis {
    double hz = 0;
    size_t sounding = 0, gaps = 0, missedCycles = 0, stretch = 0;
};

// Pitch from rising zero crossings (linearly interpolated) over the longest
// stretch without silence and without skipped cycles.
Analysis analyse(const Recorder& r, double rate, jack_nframes_t period)
{
    Analysis a;
    const size_t n = r.frames.load();
    const size_t cycles = std::min(r.cycles.load(), r.stamps.size());
    std::vector<bool> broken(n, false);
    // Stamps of neighbouring cycles differ by one period, 256 for example; one skipped cycle makes
    // it 512. The unsigned difference stays right when the frame counter wraps.
    for (size_t c = 1; c < cycles; ++c)
        if (r.stamps[c] - r.stamps[c - 1] != period) {
            ++a.missedCycles;
            // Each recorded cycle appends one period to the take, so cycle c starts at sample c *
            // period: cycle 10 at 2560 with 256 frames.
            const size_t at = c * period;
            if (at < n)
                broken[at] = true;
        }
    // These starting values make an all-silent take return the zeroed result, whose pitch of 0
    // fails the test.
    size_t first = n, last = 0;
    for (size_t i = 0; i < n; ++i)
        if (r.take[i] != 0.0f) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= last)
        return a;
    a.sounding = last - first + 1;
    size_t bestFrom = first, bestLen = 0, from = first, zeros = 0;
    for (size_t i = first; i <= last; ++i) {
        zeros = r.take[i] == 0.0f ? zeros + 1 : 0;
        // A sine may touch zero for a sample, so only eight zeros in a row count as silence.
        // Testing for exactly 8 counts a long silence once.
        const bool cut = zeros == 8 || broken[i];
        if (cut)
            ++a.gaps;
        if (cut || i == last) {
            if (i - from > bestLen) {
                bestLen = i - from;
                bestFrom = from;
            }
            from = i + 1;
        }
    }
    // Skipped cycles were counted as cuts too and are taken out again: 5 cuts with 2 skipped leave
    // 3 gaps. The min stops the unsigned count from wrapping when skips lie outside the sounding
    // part.
    a.gaps -= std::min(a.gaps, a.missedCycles);
    a.stretch = bestLen;
    double t0 = -1, t1 = -1;
    size_t crossings = 0;
    for (size_t i = bestFrom + 1; i < bestFrom + bestLen; ++i) {
        const float x0 = r.take[i - 1], x1 = r.take[i];
        if (x0 < 0 && x1 >= 0) {
            // The crossing lies between the two samples in proportion to their values: -0.02 then
            // 0.06 puts it a quarter of a sample after the first.
            const double t = double(i - 1) + double(x0 / (x0 - x1));
            if (t0 < 0)
                t0 = t;
            t1 = t;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 periods, so a single one gives no pitch. At 48 kHz, 101 crossings
    // spread over 4800 samples give 100 / 4800 * 48000 = 1000 Hz.
    if (crossings > 1)
        a.hz = double(crossings - 1) / (t1 - t0) * rate;
    return a;
}

} // namespace

// Each class plays a 1 kHz host for 3 s through "default" (plug into JACK)
// to the recorder: the pitch holds to 1 Hz and nothing is missing outside
// the cycles the server reports skipped.
TEST_F(AlsaConfig, BothClassesPlayInRealTimeThroughJack)
{
    // A missing server skips the test by default; the environment variable turns that into a
    // failure for machines that are meant to have one.
    if (!dspJackServerRunning()) {
        const char* require = std::getenv("ZORVIK_REQUIRE_JACK");
        if (require && std::string(require) == "1")
            FAIL() << "ZORVIK_REQUIRE_JACK=1 and no JACK server runs";
        GTEST_SKIP() << "no JACK server runs (start `jackd -d dummy -r 48000 -p 256`)";
    }
    TCaptureList none;
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "buffer device" : "timer device");
        // A new recorder per class: the previous one closes its client at the end of the loop
        // body, which frees the name "zvrec" for this one.
        Recorder rec;
        ASSERT_TRUE(rec.open());
        const double rate = jack_get_sample_rate(rec.client);
        const jack_nframes_t period = jack_get_buffer_size(rec.client);
        std::unique_ptr<TAudioDevice> d;
        if (kind == 0)
            d = std::make_unique<TMmeDevice>(TPcmDeviceInfo{"default", ""}, &none);
        else
            d = std::make_unique<TDirectSoundDevice>(TPcmDeviceInfo{"default", ""}, &none);
        ASSERT_EQ(d->acquire(true), 0);
        // Running the device at the server's own rate leaves the plug layer nothing to resample,
        // so the measured pitch is the device's.
        int32_t v = int32_t(rate);
        ASSERT_EQ(d->setProperty("SampleRate", &v, 4), 0);
        // The timer device's "Latency" includes 5 ms on top of the real latency, hence 35 for 30.
        v = kind == 0 ? 20 : 35; // two buffers of 20 ms; a ring 30 ms ahead
        ASSERT_EQ(d->setProperty("Latency", &v, 4), 0);
        Sine sine;
        sine.step = 2 * M_PI * 1000.0 / rate;
        d->setCallback(&Sine::cb, &sine, nullptr);
        // Recording starts before the device so that its first frames are caught; analyse drops
        // the silence ahead of them.
        rec.recording = true;
        ASSERT_EQ(d->prime(true), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(d->prime(false), 0);
        // Let what was queued play out.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rec.recording = false;
        const uint64_t underruns = kind == 0 ? static_cast<TMmeDevice*>(d.get())->xruns()
                                             : static_cast<TDirectSoundDevice*>(d.get())->xruns();
        d->acquire(false);
        const Analysis a = analyse(rec, rate, period);
        std::printf("%s: %.3f Hz over %zu frames; %zu frames sounding of %lld produced; %zu gaps, %zu "
                    "skipped cycles, %llu underruns\n",
            kind == 0 ? "buffer device" : "timer device", a.hz, a.stretch, a.sounding,
            (long long)sine.produced.load(), a.gaps, a.missedCycles, (unsigned long long)underruns);
        EXPECT_NEAR(a.hz, 1000.0, 1.0);
        // Silence only where the device reported an underrun.
        EXPECT_LE(a.gaps, underruns);
        // Cycles the server skipped cut the take into stretches: one of half a
        // second at least carries the measurement.
        EXPECT_GT(a.stretch, size_t(rate / 2));
    }
}
