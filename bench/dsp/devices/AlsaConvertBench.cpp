// The 16-bit conversions of the ALSA devices for one 512-frame stereo block,
// beside a memcpy of the same bytes (the reference): the timer device's
// interleaving into its ring (across the ring's end) and the buffer
// device's output and input conversions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dsp/devices/AlsaDevices.h"

namespace {

constexpr int kFrames = 512;

void BM_AlsaBlockConversion(benchmark::State& state)
{
    const int which = int(state.range(0));
    std::vector<float> l(kFrames), r(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        l[size_t(i)] = float(i % 200 - 100) / 90.0f; // some past full scale
        r[size_t(i)] = -l[size_t(i)];
    }
    float* in[2] = {l.data(), r.data()};
    std::vector<int16_t> ring(4096 * 2), pcm(kFrames * 2);
    std::vector<float> back(kFrames * 2);
    float* out[2] = {back.data(), back.data() + kFrames};
    for (auto _ : state) {
        switch (which) {
        case 0:
            std::memcpy(ring.data(), pcm.data(), kFrames * 4);
            break;
        case 1:
            TDirectSoundDevice::interleave(in, 2, 0, kFrames, ring.data(), 4096, 4096 - 100, false);
            break;
        case 2:
            TMmeDevice::convertOutput(in, 2, kFrames, pcm.data());
            break;
        default:
            TMmeDevice::convertInput(pcm.data(), 2, kFrames, out, kFrames);
            break;
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::DoNotOptimize(pcm.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    static const char* const kLabels[] = {"memcpy 2 KiB (reference)", "timer device: ring interleave",
        "buffer device: float to 16 bits", "buffer device: 16 bits to float"};
    state.SetLabel(kLabels[which]);
    state.counters["ns_per_block"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AlsaBlockConversion)->DenseRange(0, 3);

} // namespace
