// 256 voices in the audio callback of a running JACK server, through the
// device layer's JACK driver (run it with
// `jackd --no-realtime -d dummy -r 48000 -p 64`):
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=jackVoiceLoad
//
// For ZORVIK_JACK_BENCH_SECONDS (default 60) each, the callback renders the
// 256 typical voices of the throughput table (24-bit), then FluidSynth's 256
// voices of the same tone; every callback's duration is taken and reported
// as a share of the period: median, p99 and maximum, with the xruns the
// server counted.
#include "bench/Engine/Voice/VoiceBenchRig.h"

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/JackStatus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using namespace voicebench;

std::uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// Renders through `render` on every callback and keeps each callback's duration.
class LoadHost : public AudioIO {
public:
    std::function<void(float*, float*, int)> render;
    std::vector<std::uint32_t> durations;
    std::atomic<std::size_t> count{0};

    void process(float**, float** out, int, int outputs, int frames) override
    {
        const std::uint64_t t0 = monotonicNs();
        if (outputs >= 2)
            render(out[0], out[1], frames);
        const std::size_t k = count.load(std::memory_order_relaxed);
        if (k < durations.size())
            durations[k] = static_cast<std::uint32_t>(monotonicNs() - t0);
        count.store(k + 1, std::memory_order_relaxed);
    }
    bool acceptSampleRate(float) override { return true; }
    void inputChannelName(int, std::string& n) override { n.clear(); }
    void outputChannelName(int, std::string& n) override { n.clear(); }
    int inputChannelCount() override { return 0; }
    int outputChannelCount() override { return 2; }
    void setSampleRate(float) override { }
};

void jackVoiceLoad(benchmark::State& state)
{
    if (!dspJackServerRunning()) {
        state.SkipWithError("no JACK server runs");
        return;
    }
    ensureQuietEngineHeap();
    const bool peer = state.range(0) != 0;
    const char* env = std::getenv("ZORVIK_JACK_BENCH_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    std::unique_ptr<ZorvikVoices> ours;
    std::unique_ptr<Fluid> theirs;
    LoadHost host;
    if (peer) {
        theirs = std::make_unique<Fluid>(writeSoundFont(), true, 0, kVoices, false);
        if (!theirs->ok) {
            state.SkipWithError("FluidSynth did not load the test SoundFont");
            return;
        }
        host.render = [&](float* l, float* r, int n) { theirs->renderBlock(l, r, n); };
    } else {
        ours = std::make_unique<ZorvikVoices>(2, true);
        host.render = [&](float* l, float* r, int n) { ours->renderBlock(l, r, n); };
    }
    host.durations.assign(static_cast<std::size_t>(seconds) * 48000 / 16 + 1024, 0);
    AudioSystem& sys = *host.audioSystem();
    sys.start(0);
    std::int32_t jack = -1;
    std::string name;
    for (std::int32_t id : sys.audioDevices())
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
    const std::uint32_t xrunsBefore = dspJackXrunCount();
    sys.startStreaming(jack, true);
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sys.startStreaming(jack, false);
    const std::uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    sys.stop();
    const std::size_t n = std::min(host.count.load(), host.durations.size());
    std::vector<std::uint32_t> d(
        host.durations.begin(), host.durations.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(d.begin(), d.end());
    const double period = 1e9 * frames / rate;
    auto share = [&](double q) {
        return d.empty()
            ? 0.0
            : 100.0 * d[static_cast<std::size_t>(static_cast<double>(d.size() - 1) * q)] / period;
    };
    state.counters["period_us"] = period * 1e-3;
    state.counters["callbacks"] = static_cast<double>(n);
    state.counters["median_pct"] = share(0.5);
    state.counters["p99_pct"] = share(0.99);
    state.counters["max_pct"] = share(1.0);
    state.counters["xruns"] = xruns;
    state.SetLabel(peer
            ? "reference: FluidSynth " + std::string(fluid_version_str()) + ", 256 voices of the tone"
            : "Zorvik, 256 typical voices (24-bit)");
}
BENCHMARK(jackVoiceLoad)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
