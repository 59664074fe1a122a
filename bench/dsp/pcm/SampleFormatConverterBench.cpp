// ns per sample of the conversions the audio devices run every block,
// portable kernel against the kernel chosen for this processor.
#include "dsp/pcm/SampleFormatConverter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Times one conversion, picked by its numeric code, over a single channel of samples. The kernel
// is looked up before the loop, either the portable one or the one chosen for the processor, so
// the lookup isn't part of the figure. The macro below turns each code into a pair of benchmarks
// that differ only in that choice, which makes their rows directly comparable.
void run(benchmark::State& state, int code, bool portable)
{
    const int frames = int(state.range(0));
    std::vector<float> f(size_t(frames), 0.25f);
    // Four bytes per sample are enough for the widest format used here, 32 bits; narrower ones use
    // only the front part.
    std::vector<uint8_t> raw(size_t(frames) * 4, 0x11);
    // Selects the source buffer. Of the codes used below, 19, 37 and 43 read the raw bytes, while
    // 62, 80 and 83 read the floats.
    const bool fromFloat = code >= 62;
    // One-element pointer lists, so a single channel is converted.
    const void* src[] = {fromFloat ? static_cast<const void*>(f.data()) : raw.data()};
    std::vector<uint8_t> out(size_t(frames) * 4);
    void* dst[] = {out.data()};
    SampleConversion conv = portable ? SampleFormatConverter::portableConversion(code)
                                     : SampleFormatConverter::conversionFor(code);
    for (auto _ : state) {
        conv(src, 0, dst, 0, frames);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_sample"] = benchmark::Counter(double(frames) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Token pasting makes two functions from each name, such as Int16ToFloat_portable and
// Int16ToFloat_chosen, and registers both with 256 frames. The names must therefore be unique
// within the namespace.
#define PCM_BENCH(name, code)                                                                                \
    void name##_portable(benchmark::State& s)                                                                \
    {                                                                                                        \
        run(s, code, true);                                                                                  \
    }                                                                                                        \
    void name##_chosen(benchmark::State& s)                                                                  \
    {                                                                                                        \
        run(s, code, false);                                                                                 \
    }                                                                                                        \
    BENCHMARK(name##_portable)->Arg(256);                                                                    \
    BENCHMARK(name##_chosen)->Arg(256);

PCM_BENCH(Int16ToFloat, 19)
PCM_BENCH(Int24ToFloat, 37)
PCM_BENCH(Int32ToFloat, 43)
PCM_BENCH(FloatToInt16, 62)
PCM_BENCH(FloatToInt24, 80)
PCM_BENCH(FloatToInt32, 83)

} // namespace
