// Loading a large patch's samples through the pool, and building and tearing
// down an engine. Figures: milliseconds per patch of N samples (the cost per
// sample must stay flat as N grows), microseconds per engine.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SamplePool.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace zorvik;

namespace {

int fakeLoad(SampleData& s, const LocationPath& path, bool, std::int32_t)
{
    s.rate = 44100;
    s.frames = 1000;
    s.channels = 1;
    s.path.assign(path);
    return 0;
}

void ensureHeap()
{
    if (!engineHeapExists())
        createEngineHeap();
}

std::vector<LocationPath> paths(std::int64_t n)
{
    std::vector<LocationPath> v;
    v.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        v.emplace_back(String(("Samples/Kit/sample" + std::to_string(i) + ".wav").c_str()), false);
    return v;
}

// A patch of N distinct samples, each asked for twice (two zones per sample).
void BM_PoolLoadPatch(benchmark::State& state)
{
    ensureHeap();
    const auto p = paths(state.range(0));
    for (auto _ : state) {
        SamplePool pool;
        pool.setLoader(&fakeLoad);
        for (const auto& path : p)
            benchmark::DoNotOptimize(pool.findOrLoad(path, false, 0, 0, nullptr, true));
        for (const auto& path : p)
            benchmark::DoNotOptimize(pool.findOrLoad(path, false, 0, 0, nullptr, true));
        pool.releaseAll(true);
    }
    state.counters["ns_per_request"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2.0 * static_cast<double>(state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PoolLoadPatch)
    ->RangeMultiplier(2)
    ->Range(625, 20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// One lookup of an already pooled sample in a pool of 10,000.
void BM_PoolFindExisting(benchmark::State& state)
{
    ensureHeap();
    const auto p = paths(10000);
    SamplePool pool;
    pool.setLoader(&fakeLoad);
    for (const auto& path : p)
        pool.findOrLoad(path, false, 0, 0, nullptr, true);
    std::size_t i = 0;
    for (auto _ : state) {
        SampleData* s = pool.findOrLoad(p[i % p.size()], false, 0, 0, nullptr, true);
        pool.release(s, false);
        ++i;
    }
}
BENCHMARK(BM_PoolFindExisting);

void BM_EngineConstructDestroy(benchmark::State& state)
{
    ensureHeap();
    for (auto _ : state) {
        SamplerEngine e;
        benchmark::DoNotOptimize(e.voiceArea(0));
    }
}
BENCHMARK(BM_EngineConstructDestroy)->Unit(benchmark::kMicrosecond);

// With four instruments of 128 zones each.
void BM_EngineWithInstrumentsDestroy(benchmark::State& state)
{
    ensureHeap();
    for (auto _ : state) {
        SamplerEngine e;
        for (int s = 0; s < 4; ++s) {
            Instrument* ins = e.multi().createSlot(s, 44100.0f, 0.0f, &e.voicePool(), 0);
            for (int z = 0; z < 128; ++z)
                ins->addZone(0);
        }
    }
}
BENCHMARK(BM_EngineWithInstrumentsDestroy)->Unit(benchmark::kMicrosecond);

} // namespace
