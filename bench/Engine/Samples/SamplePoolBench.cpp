// The sample pool's bookkeeping for a large instrument, without disk: 4096
// records of paths shaped like a library's (volume, three folders, file).
// Requests that find their record (a reload whose samples another slot
// holds), and an instrument's samples let go one by one as a clear does,
// either purging at each release or once at the end. Times are the thread's
// processor time in the measured part alone: a busy machine stretches
// wall-clock time.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SamplePool.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

namespace {

using namespace zorvik;

constexpr int kRecords = 4096;

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int noDiskLoad(SampleData& s, const LocationPath& path, bool, std::int32_t)
{
    s.rate = 44100;
    s.frames = 1000;
    s.channels = 1;
    s.path.assign(path);
    return 0;
}

const std::vector<LocationPath>& paths()
{
    static const std::vector<LocationPath> all = [] {
        createEngineHeap(); // the records' memory
        std::vector<LocationPath> v;
        for (int i = 0; i < kRecords; ++i) {
            const std::string p = "/Library/Strings Collection/Violins Section/Sustain Samples/Violin_"
                + std::to_string(i) + "_ff_rr1.wav";
            v.emplace_back(String(p.c_str()), false);
        }
        return v;
    }();
    return all;
}

void BM_PoolRequestsFindHeldRecords(benchmark::State& state)
{
    SamplePool pool;
    pool.setLoader(&noDiskLoad);
    for (const LocationPath& p : paths())
        if (!pool.findOrLoad(p, false, 0, 0, nullptr, false))
            state.SkipWithError("no record");
    std::vector<SampleData*> found(kRecords);
    for (auto _ : state) {
        const double start = threadSeconds();
        for (int i = 0; i < kRecords; ++i)
            found[i] = pool.findOrLoad(paths()[i], false, 0, 0, nullptr, false);
        state.SetIterationTime(threadSeconds() - start);
        for (SampleData* s : found)
            pool.release(s, false);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PoolRequestsFindHeldRecords)->Unit(benchmark::kMillisecond)->UseManualTime();

void releaseAll(benchmark::State& state, bool purgeEach)
{
    SamplePool pool;
    pool.setLoader(&noDiskLoad);
    std::vector<SampleData*> held(kRecords);
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i)
            held[i] = pool.findOrLoad(paths()[i], false, 0, 0, nullptr, false);
        const double start = threadSeconds();
        for (SampleData* s : held)
            pool.release(s, purgeEach);
        if (!purgeEach)
            pool.purge();
        state.SetIterationTime(threadSeconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_PoolReleasePurgingEach(benchmark::State& state)
{
    releaseAll(state, true);
}
BENCHMARK(BM_PoolReleasePurgingEach)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PoolReleaseThenPurgeOnce(benchmark::State& state)
{
    releaseAll(state, false);
}
BENCHMARK(BM_PoolReleaseThenPurgeOnce)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
