// Callback timing of the two ALSA device classes through ALSA's JACK plugin
// (run a server with `jackd --no-realtime -d dummy -r 48000 -p 256`). A
// private ALSA configuration makes "default" a plug into the plugin; each
// class streams for ZORVIK_JACK_BENCH_SECONDS (default 60) and reports the
// interval between block callbacks (p50, p99, max, in microseconds) against
// its nominal period, the callbacks more than 1.5 periods late (missed) and
// the underruns the timer device saw. BM_JackCallbackJitter is the JACK
// driver's figure beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/DeviceClock.h"
#include "dsp/devices/JackStatus.h"

namespace {

struct Stamps {
    std::vector<uint64_t> at;
    std::atomic<size_t> count{0};
    static int cb(TDeviceIOBlock* b, int, void* u, void*)
    {
        auto* self = static_cast<Stamps*>(u);
        const size_t k = self->count.load(std::memory_order_relaxed);
        if (k < self->at.size())
            self->at[k] = dspNowUs();
        self->count.store(k + 1, std::memory_order_relaxed);
        for (int32_t c = 0; c < b->outputCount; ++c)
            for (int32_t f = 0; f < b->frames; ++f)
                b->outputs[c][f] = 0.0f;
        return 0;
    }
};

void BM_AlsaCallbackInterval(benchmark::State& state)
{
    if (!dspJackServerRunning()) {
        state.SkipWithError("no JACK server runs");
        return;
    }
    const bool timer = state.range(0) == 1;
    const char* env = std::getenv("ZORVIK_JACK_BENCH_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    const std::filesystem::path conf = std::filesystem::temp_directory_path()
        / ("zorvik-alsa-bench-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(conf)
        << "pcm.!default { type plug slave.pcm \"zvjack\" }\n"
           "pcm.zvjack { type jack playback_ports { 0 \"system:playback_1\" 1 \"system:playback_2\" } }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    TCaptureList none;
    std::unique_ptr<TAudioDevice> d;
    if (timer)
        d = std::make_unique<TDirectSoundDevice>(TPcmDeviceInfo{"default", ""}, &none);
    else
        d = std::make_unique<TMmeDevice>(TPcmDeviceInfo{"default", ""}, &none);
    Stamps stamps;
    stamps.at.assign(size_t(seconds) * 48000 / 128 + 1024, 0);
    int32_t v = 48000;
    double periodUs = 0;
    if (d->acquire(true) != 0 || d->setProperty("SampleRate", &v, 4) != 0) {
        state.SkipWithError("the ALSA default PCM cannot be opened");
        return;
    }
    v = timer ? 15 : 10; // a 10 ms latency for both
    d->setProperty("Latency", &v, 4);
    d->setCallback(&Stamps::cb, &stamps, nullptr);
    for (auto _ : state) {
        d->prime(true);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        d->prime(false);
    }
    if (timer)
        periodUs = static_cast<TDirectSoundDevice*>(d.get())->blockFrames() * 1e6 / 48000.0;
    else
        periodUs = static_cast<TMmeDevice*>(d.get())->outputFrames() * 1e6 / 48000.0;
    const uint64_t xruns = timer ? static_cast<TDirectSoundDevice*>(d.get())->xruns() : 0;
    d->acquire(false);
    unsetenv("ALSA_CONFIG_PATH");
    std::filesystem::remove(conf);
    const size_t n = std::min(stamps.count.load(), stamps.at.size());
    std::vector<double> gaps;
    for (size_t k = 2; k < n; ++k)
        gaps.push_back(double(stamps.at[k] - stamps.at[k - 1]));
    std::sort(gaps.begin(), gaps.end());
    size_t missed = 0;
    for (double g : gaps)
        missed += g > 1.5 * periodUs;
    auto at = [&](double q) { return gaps.empty() ? 0.0 : gaps[size_t(double(gaps.size() - 1) * q)]; };
    state.SetLabel(timer ? "ALSA timer default" : "ALSA default");
    state.counters["period_us"] = periodUs;
    state.counters["callbacks"] = double(n);
    state.counters["p50_interval_us"] = at(0.5);
    state.counters["p99_interval_us"] = at(0.99);
    state.counters["max_interval_us"] = gaps.empty() ? 0 : gaps.back();
    state.counters["missed"] = double(missed);
    state.counters["underruns"] = double(xruns);
}
BENCHMARK(BM_AlsaCallbackInterval)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
