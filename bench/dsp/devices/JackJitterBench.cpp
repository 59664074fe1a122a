// Callback timing under a running JACK server (run it with
// `jackd --no-realtime -d dummy -r 48000 -p 64`): the audio system streams
// through the JACK driver for ZORVIK_JACK_BENCH_SECONDS (default 60) and
// reports how far the block callbacks stray from the period (p99 and max, in
// microseconds) and the xruns the server reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/JackStatus.h"

namespace {

// Streams through the JACK device while the host's process method stamps the time of each
// callback, then compares the gaps between neighbouring stamps with the nominal period. The
// benchmark thread only sleeps during the stream; the statistics are computed after streaming has
// ended. The stamp array gets its full size beforehand, so the callback never grows it.
class StampHost : public AudioIO {
public:
    std::vector<uint64_t> stamps;
    std::atomic<size_t> count{0};
    void process(float**, float** out, int, int nOut, int n) override
    {
        const size_t k = count.load(std::memory_order_relaxed);
        if (k < stamps.size())
            stamps[k] = dspNowUs();
        // A separate load and store is enough for a single writing thread; two writers would lose
        // counts. The count goes on rising when the array is full, so the reader has to cap it.
        count.store(k + 1, std::memory_order_relaxed);
        for (int j = 0; j < nOut; ++j)
            for (int i = 0; i < n; ++i)
                out[j][i] = 0.0f;
    }
    bool acceptSampleRate(float) override { return true; }
    void inputChannelName(int, std::string& n) override { n.clear(); }
    void outputChannelName(int, std::string& n) override { n.clear(); }
    int inputChannelCount() override { return 2; }
    int outputChannelCount() override { return 2; }
    void setSampleRate(float) override { }
};

void BM_JackCallbackJitter(benchmark::State& state)
{
    if (!dspJackServerRunning()) {
        state.SkipWithError("no JACK server runs");
        return;
    }
    const char* env = std::getenv("ZORVIK_JACK_BENCH_SECONDS");
    // Text that is not a number makes atoi return 0, which becomes 1 second.
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    StampHost host;
    // Room for one stamp per 16 frames at 48 kHz plus a reserve: 60 seconds give 181024 entries. A
    // 64-frame period uses about a quarter of that.
    host.stamps.assign(size_t(seconds) * 48000 / 16 + 1024, 0);
    AudioSystem& sys = *host.audioSystem();
    sys.start(0);
    int32_t jack = -1;
    std::string name;
    // The id stays -1 if no device has this name; with several, the last one is used.
    for (int32_t id : sys.audioDevices())
        if (sys.getDeviceName(id, name) && name == "JACK")
            jack = id;
    if (jack < 0 || !sys.selectAudioDevice(jack, true)) {
        sys.stop();
        state.SkipWithError("the JACK device cannot be acquired");
        return;
    }
    const int rate = sys.getSampleRate(jack);
    const int frames = sys.getBufferSize(jack);
    sys.setSampleRate(jack, rate);
    const int routing[2] = {0, 1};
    sys.applyAudioRouting(jack, routing, 2, true);
    // Only the difference counts, so xruns from before the stream are left out. Unsigned
    // subtraction stays right even if the counter wraps.
    const uint32_t xrunsBefore = dspJackXrunCount();
    sys.startStreaming(jack, true);
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sys.startStreaming(jack, false);
    const uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    sys.stop();
    const size_t n = std::min(host.count.load(), host.stamps.size());
    // In microseconds: 64 frames at 48 kHz make 1333.3.
    const double period = 1e6 * frames / rate;
    std::vector<double> dev;
    // Starts at 1 because a gap needs two stamps. With fewer than two, dev stays empty and the
    // jitter counters below report 0.
    for (size_t i = 1; i < n; ++i)
        dev.push_back(std::fabs(double(host.stamps[i] - host.stamps[i - 1]) - period));
    std::sort(dev.begin(), dev.end());
    state.counters["period_us"] = period;
    state.counters["callbacks"] = double(n);
    // The index is rounded down: 1000 sorted gaps give 999 * 0.99 = 989.01, so entry 989.
    state.counters["p99_jitter_us"] = dev.empty() ? 0 : dev[size_t(double(dev.size() - 1) * 0.99)];
    state.counters["max_jitter_us"] = dev.empty() ? 0 : dev.back();
    state.counters["xruns"] = xruns;
}
BENCHMARK(BM_JackCallbackJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
