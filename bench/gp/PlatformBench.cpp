// Block pools against the general heap, and region unions.
#include "gp/BlockPool.h"
#include "gp/Region.h"
#include "gp/Settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// One allocate/free pair of a 24-byte record (the size of a region node).
void BM_BlockPoolPair(benchmark::State& state)
{
    HeapBlockPool pool;
    pool.init(24, 8192, 0, 0);
    for (auto _ : state) {
        void* p = pool.allocate();
        benchmark::DoNotOptimize(p);
        pool.free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockPoolPair);

void BM_MallocPair(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(24);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocPair);

// Many live records: allocate N, then free them in a shuffled order.
void BM_BlockPoolBatch(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    HeapBlockPool pool;
    pool.init(24, 8192, 0, 0);
    std::vector<void*> items(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i)
            items[i] = pool.allocate();
        for (std::size_t i : order)
            pool.free(items[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_BlockPoolBatch)->Arg(1000)->Arg(100000);

void BM_MallocBatch(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<void*> items(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i)
            items[i] = std::malloc(24);
        for (std::size_t i : order)
            std::free(items[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MallocBatch)->Arg(1000)->Arg(100000);

// The union of 1,000 random rectangles on a 1920x1080 screen, built one by one
// (as invalid areas collect), reported per full union.
void BM_RegionUnion1000(benchmark::State& state)
{
    Region::initPool();
    std::mt19937 random(42);
    std::vector<RegionRect> rects;
    for (int i = 0; i < 1000; ++i) {
        const int32_t x = static_cast<int32_t>(random() % 1900);
        const int32_t y = static_cast<int32_t>(random() % 1060);
        const int32_t w = 1 + static_cast<int32_t>(random() % 120);
        const int32_t h = 1 + static_cast<int32_t>(random() % 40);
        rects.push_back({x, y, x + w, y + h});
    }
    int64_t nodes = 0;
    for (auto _ : state) {
        Region acc;
        for (const RegionRect& r : rects) {
            Region one;
            one.setRect(r);
            Region::unite(acc, acc, one);
        }
        nodes = acc.count;
        benchmark::DoNotOptimize(acc.head);
    }
    state.counters["rectangles_in_result"] = static_cast<double>(nodes);
    state.SetItemsProcessed(state.iterations() * 1000);
    Region::exitPool();
}
BENCHMARK(BM_RegionUnion1000)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// Writing the program's ~120 options one by one: every changed value reaches
// the disk (temporary file, fsync, rename, fsync of the folder). Reported per
// full set.
void BM_SettingsWrite120(benchmark::State& state)
{
    const bool changing = state.range(0) != 0;
    char pattern[] = "/tmp/zorvik-bench-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) {
        state.SkipWithError("no temporary folder");
        return;
    }
    ::setenv("ZORVIK_CONFIG_DIR", folder, 1);
    RegistrySettings store;
    store.open("ZorvikBench");
    int32_t round = 1;
    auto writeAll = [&store, &round] {
        for (int i = 0; i < 120; ++i) {
            const std::string name = "Option" + std::to_string(i);
            if (i % 4 == 0)
                store.writeString(name.c_str(), "C:\\Samples\\Folder " + std::to_string(round), 0);
            else
                store.writeInt(name.c_str(), round + i, 0);
        }
    };
    writeAll();
    for (auto _ : state) {
        if (changing)
            ++round;
        writeAll();
    }
    store.close();
    std::filesystem::remove_all(folder);
    ::unsetenv("ZORVIK_CONFIG_DIR");
    state.SetItemsProcessed(state.iterations() * 120);
}
// Arg 1: every value changes; arg 0: the same values again (nothing to save).
BENCHMARK(BM_SettingsWrite120)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
