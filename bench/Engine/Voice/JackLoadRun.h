// What the JACK load runs share: every callback's duration on the monotonic
// clock (and in the thread's CPU time), kept in a record sized before the run (nothing is allocated on the
// audio thread), the figures made of it (median, p99 and maximum as a share
// of the period, with the xruns the server counted), and an audio client of
// the device layer that renders through a given function on the JACK driver.
#pragma once

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/JackStatus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::jackload {

inline std::uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// CPU time of the calling thread: with the monotonic span it tells work
/// from time the thread was not running (preempted on a busy machine).
inline std::uint64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// Seconds each run lasts: ZORVIK_JACK_BENCH_SECONDS, 60 when unset.
inline int runSeconds()
{
    const char* env = std::getenv("ZORVIK_JACK_BENCH_SECONDS");
    return env ? std::max(1, std::atoi(env)) : 60;
}

/// Notes the JACK load runs hold: ZORVIK_JACK_BENCH_VOICES (1..256), 256
/// when unset.
inline int heldVoices()
{
    const char* env = std::getenv("ZORVIK_JACK_BENCH_VOICES");
    return env ? std::clamp(std::atoi(env), 1, 256) : 256;
}

/// The duration of every callback of a run, on the monotonic clock and in
/// the thread's CPU time. Sized before the run for callbacks of 16 frames at
/// 48 kHz; callbacks beyond that are counted but not kept. Written on the
/// audio thread, read once the run has stopped.
class CallbackDurations {
public:
    void reserve(int seconds)
    {
        const std::size_t n = static_cast<std::size_t>(seconds) * 48000 / 16 + 1024;
        m_ns.assign(n, 0);
        m_cpuNs.assign(n, 0);
    }

    /// Starts keeping (and forgets what was kept before).
    void arm() noexcept
    {
        m_count.store(0, std::memory_order_relaxed);
        m_armed.store(true, std::memory_order_release);
    }
    void disarm() noexcept { m_armed.store(false, std::memory_order_release); }
    bool armed() const noexcept { return m_armed.load(std::memory_order_acquire); }

    void record(std::uint64_t ns, std::uint64_t cpuNs) noexcept
    {
        if (!armed())
            return;
        const std::size_t k = m_count.load(std::memory_order_relaxed);
        if (k < m_ns.size()) {
            m_ns[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(ns, UINT32_MAX));
            m_cpuNs[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(cpuNs, UINT32_MAX));
        }
        m_count.store(k + 1, std::memory_order_release);
    }

    std::size_t count() const noexcept { return m_count.load(std::memory_order_acquire); }

    /// The kept monotonic durations (or CPU times) in the order of the callbacks.
    std::vector<std::uint32_t> inOrder(bool cpu = false) const
    {
        const std::vector<std::uint32_t>& from = cpu ? m_cpuNs : m_ns;
        const std::size_t n = std::min(count(), from.size());
        return std::vector<std::uint32_t>(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    }
    /// The same in ascending order.
    std::vector<std::uint32_t> sorted(bool cpu = false) const
    {
        std::vector<std::uint32_t> d = inOrder(cpu);
        std::sort(d.begin(), d.end());
        return d;
    }

private:
    std::vector<std::uint32_t> m_ns;
    std::vector<std::uint32_t> m_cpuNs;
    std::atomic<std::size_t> m_count{0};
    std::atomic<bool> m_armed{true};
};

/// Times one callback: the monotonic span lies inside the CPU-time span, so
/// the CPU clock's own reads stay out of the monotonic figure.
class CallbackTimer {
public:
    void start() noexcept
    {
        m_cpu = threadCpuNs();
        m_wall = monotonicNs();
    }
    void stop(CallbackDurations& durations) noexcept
    {
        const std::uint64_t wall = monotonicNs() - m_wall;
        durations.record(wall, threadCpuNs() - m_cpu);
    }

private:
    std::uint64_t m_cpu = 0;
    std::uint64_t m_wall = 0;
};

struct LoadFigures {
    double periodUs = 0.0;
    double callbacks = 0.0;
    double medianPct = 0.0;
    double p99Pct = 0.0;
    double maxPct = 0.0;
    double cpuMedianPct = 0.0; ///< the same of the thread's CPU time
    double cpuP99Pct = 0.0;
    std::uint32_t xruns = 0;
};

/// The figures of a run whose device ran blocks of `frames` at `rate`.
inline LoadFigures figuresOf(const CallbackDurations& durations, int frames, int rate, std::uint32_t xruns)
{
    const std::vector<std::uint32_t> wall = durations.sorted();
    const std::vector<std::uint32_t> cpu = durations.sorted(true);
    const double period = 1e9 * frames / std::max(rate, 1);
    auto shareOf = [&](const std::vector<std::uint32_t>& d, double q) {
        return d.empty()
            ? 0.0
            : 100.0 * d[static_cast<std::size_t>(static_cast<double>(d.size() - 1) * q)] / period;
    };
    auto share = [&](double q) { return shareOf(wall, q); };
    LoadFigures f;
    f.periodUs = period * 1e-3;
    f.callbacks = static_cast<double>(durations.count());
    f.medianPct = share(0.5);
    f.p99Pct = share(0.99);
    f.maxPct = share(1.0);
    f.cpuMedianPct = shareOf(cpu, 0.5);
    f.cpuP99Pct = shareOf(cpu, 0.99);
    f.xruns = xruns;
    return f;
}

inline void report(benchmark::State& state, const LoadFigures& f)
{
    state.counters["period_us"] = f.periodUs;
    state.counters["callbacks"] = f.callbacks;
    state.counters["median_pct"] = f.medianPct;
    state.counters["p99_pct"] = f.p99Pct;
    state.counters["max_pct"] = f.maxPct;
    state.counters["cpu_median_pct"] = f.cpuMedianPct;
    state.counters["cpu_p99_pct"] = f.cpuP99Pct;
    state.counters["xruns"] = f.xruns;
}

/// An audio client of the device layer that renders into its first two
/// outputs through `render` on every callback and times each callback.
class RenderClient : public AudioIO {
public:
    std::function<void(float*, float*, int)> render;
    CallbackDurations durations;

    void process(float**, float** out, int, int outputs, int frames) override
    {
        CallbackTimer timer;
        timer.start();
        if (outputs >= 2)
            render(out[0], out[1], frames);
        timer.stop(durations);
    }
    bool acceptSampleRate(float) override { return true; }
    void inputChannelName(int, std::string& n) override { n.clear(); }
    void outputChannelName(int, std::string& n) override { n.clear(); }
    int inputChannelCount() override { return 0; }
    int outputChannelCount() override { return 2; }
    void setSampleRate(float) override { }
};

/// Runs `client` on the JACK device for `seconds`, the device's first two
/// outputs routed to it; false with `error` set when the device cannot be had.
inline bool runOnJack(RenderClient& client, int seconds, LoadFigures& figures, std::string& error)
{
    client.durations.reserve(seconds);
    AudioSystem& sys = *client.audioSystem();
    sys.start(0);
    std::int32_t jack = -1;
    std::string name;
    for (std::int32_t id : sys.audioDevices())
        if (sys.getDeviceName(id, name) && name == "JACK")
            jack = id;
    if (jack < 0 || !sys.selectAudioDevice(jack, true)) {
        sys.stop();
        error = "the JACK device cannot be acquired";
        return false;
    }
    const int rate = sys.getSampleRate(jack);
    const int frames = sys.getBufferSize(jack);
    sys.setSampleRate(jack, rate);
    const int routing[2] = {0, 1};
    sys.applyAudioRouting(jack, routing, 2, true);
    const std::uint32_t xrunsBefore = dspJackXrunCount();
    sys.startStreaming(jack, true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sys.startStreaming(jack, false);
    const std::uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    sys.stop();
    figures = figuresOf(client.durations, frames, rate, xruns);
    return true;
}

// Runs the client on the server for runSeconds() per iteration and reports its
// figures; false (and the benchmark skipped with the reason) when it cannot.
inline bool measureOnJack(benchmark::State& state, RenderClient& client)
{
    LoadFigures figures;
    std::string error;
    for (auto _ : state) {
        if (!runOnJack(client, runSeconds(), figures, error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
    }
    report(state, figures);
    return true;
}

} // namespace zorvik::jackload
