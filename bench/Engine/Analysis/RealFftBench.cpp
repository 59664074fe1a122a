// The real FFT at the sizes the onset analysis uses (512 .. 8192), and the
// onset and period markers of a sample as real-time factors.

#include "Engine/Analysis/MarkerList.h"
#include "Engine/Analysis/RealFft.h"
#include "Engine/Base/MemoryBlock.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace zorvik;

namespace {

// Times in-place real FFTs on fixed noise, and MarkerList detection on ten seconds of synthetic
// audio. Each benchmark builds its signal ahead of the timed loop and turns the iteration count
// into a rate afterwards. The FFT pair takes its length from the benchmark argument and skips
// itself when no plan can be made; the marker pair creates the engine heap first, then reads the
// vectors through FloatChannelReader objects.
std::vector<float> noise(std::size_t n)
{
    // The constant seed makes runs comparable; two calls with the same n return identical data.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

void BM_RealFftForwardInverse(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    RealFft* raw = nullptr;
    if (RealFft::create(&raw, n) != 0) {
        state.SkipWithError("no plan");
        return;
    }
    // Takes over the plan that create handed out through raw, so it is deleted on return.
    std::unique_ptr<RealFft> fft(raw);
    std::vector<float> data = noise(static_cast<std::size_t>(n));
    // The loop feeds its own output back in, so the factor 1/n must undo the gain n of a forward
    // and inverse pair. At n = 512 the values would otherwise grow 512-fold per iteration and soon
    // overflow a float. The scaling is part of the measured time.
    const float scale = 1.0f / static_cast<float>(n);
    for (auto _ : state) {
        fft->forward(data.data());
        fft->inverse(data.data());
        for (float& x : data)
            x *= scale;
        benchmark::DoNotOptimize(data.data());
    }
    // One pair of transforms per iteration; samples per second through both.
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["transforms/s"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealFftForwardInverse)->RangeMultiplier(2)->Range(512, 8192);

void BM_RealFftForward(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    RealFft* raw = nullptr;
    if (RealFft::create(&raw, n) != 0) {
        state.SkipWithError("no plan");
        return;
    }
    std::unique_ptr<RealFft> fft(raw);
    const std::vector<float> source = noise(static_cast<std::size_t>(n));
    std::vector<float> data = source;
    for (auto _ : state) {
        // The transform overwrites its input, so the noise is restored with the clock stopped;
        // otherwise the next pass would transform a spectrum.
        state.PauseTiming();
        data = source;
        state.ResumeTiming();
        fft->forward(data.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RealFftForward)->RangeMultiplier(2)->Range(512, 8192);

// Onset markers of 10 s of a stereo sample at 44.1 kHz; "x realtime" is the
// seconds of audio analysed per second.
void BM_OnsetMarkers(benchmark::State& state)
{
    createEngineHeap();
    const std::int32_t frames = 441000;
    std::vector<float> left = noise(frames), right = noise(frames);
    for (std::int32_t i = 0; i < frames; ++i) {
        // The envelope restarts every 22050 frames, half a second at 44.1 kHz, which gives 20
        // decaying bursts in 441000 frames. Frame 24050 is 2000 frames into the second burst and
        // is scaled by exp(-1), about 0.37.
        const float env = std::exp(-static_cast<float>(i % 22050) / 2000.0f);
        left[static_cast<std::size_t>(i)] *= env;
        right[static_cast<std::size_t>(i)] *= env;
    }
    FloatChannelReader l(left.data(), frames), r(right.data(), frames);
    const auto type = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        // A new list per pass keeps earlier markers out of the count.
        MarkerList list;
        list.detectOnsets(&l, &r, type);
        benchmark::DoNotOptimize(list.count());
    }
    state.counters["x realtime"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * 10.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OnsetMarkers)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// Period markers of 10 s of a mono 110 Hz tone at 44.1 kHz.
void BM_PeriodMarkers(benchmark::State& state)
{
    createEngineHeap();
    const std::int32_t frames = 441000;
    std::vector<float> tone(frames);
    for (std::int32_t i = 0; i < frames; ++i)
        tone[static_cast<std::size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 110.0f * i / 44100.0f);
    FloatChannelReader reader(tone.data(), frames);
    for (auto _ : state) {
        MarkerList list;
        list.detectPeriods(&reader, nullptr);
        benchmark::DoNotOptimize(list.count());
    }
    state.counters["x realtime"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * 10.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeriodMarkers)->Unit(benchmark::kMillisecond);

} // namespace
