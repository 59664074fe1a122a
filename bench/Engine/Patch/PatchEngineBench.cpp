// Saving and loading the largest instrument (4096 groups with every value the
// writer writes) through the engine, the engine's file loading with the
// conversion to the program's model, and the conversion alone, beside zlib's
// deflate and inflate of the same text and a plain write and sync of the same
// image (the floors of a save and a load).
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zorvik;

namespace {

struct BigInstrument {
    std::unique_ptr<SamplerEngine> engine;
    std::string path;
    std::vector<unsigned char> image;
    std::string text;

    explicit BigInstrument(int groups = Instrument::kMaxGroups)
        : path("/tmp/zorvik-bench-" + std::to_string(groups) + "-groups.mvi")
    {
        createEngineHeap();
        installPatchFileSupport();
        engine = std::make_unique<SamplerEngine>();
        Instrument* ins = engine->multi().createSlot(0, 44100.0f, 120.0f, &engine->voicePool(), 0);
        for (int g = 1; g < groups; ++g) {
            Group* group = ins->addGroup(-1, 44100.0f, 120.0f);
            group->name = "Group " + std::to_string(g);
            group->volume = 0.001f * static_cast<float>(g);
            group->playback.playbackMode = 1 + g % 2;
        }
        void* data = nullptr;
        const std::int32_t n = engine->writePatchFile(0, &data);
        image.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + n);
        z_stream z{};
        inflateInit(&z);
        z.next_in = image.data() + 36;
        z.avail_in = static_cast<uInt>(image.size() - 36);
        std::vector<unsigned char> out(1 << 20);
        int r = Z_OK;
        while (r == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            r = inflate(&z, Z_NO_FLUSH);
            text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        }
        inflateEnd(&z);
        savePatchFile(*engine, 0, path);
    }
    ~BigInstrument() { std::remove(path.c_str()); }
};

BigInstrument& big()
{
    static BigInstrument b;
    return b;
}

// A small instrument, where the per-load set-up (send effects, lists) shows
// beside the text.
BigInstrument& small()
{
    static BigInstrument b(16);
    return b;
}

LocationPath pathOf(const std::string& p)
{
    LocationPath l;
    l.fromText(p.c_str(), p.size(), LocationPath::kSlash);
    return l;
}

void report(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big().text.size()));
    state.counters["textMB"] = static_cast<double>(big().text.size()) / 1e6;
}

void BM_SaveInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    for (auto _ : state)
        benchmark::DoNotOptimize(savePatchFile(*b.engine, 0, b.path));
    report(state);
}
BENCHMARK(BM_SaveInstrument4096Groups)->Unit(benchmark::kMillisecond);

void BM_WriteImage4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    for (auto _ : state) {
        void* data = nullptr;
        benchmark::DoNotOptimize(b.engine->writePatchFile(0, &data));
    }
    report(state);
}
BENCHMARK(BM_WriteImage4096Groups)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*b.engine, path, false, 1, false));
    }
    report(state);
}
BENCHMARK(BM_LoadInstrument4096Groups)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument16Groups(benchmark::State& state)
{
    BigInstrument& b = small();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*b.engine, path, false, 1, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.text.size()));
    state.counters["textMB"] = static_cast<double>(b.text.size()) / 1e6;
}
BENCHMARK(BM_LoadInstrument16Groups)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate16Groups(benchmark::State& state)
{
    const BigInstrument& b = small();
    std::vector<unsigned char> out(b.text.size());
    for (auto _ : state) {
        uLongf size = out.size();
        uncompress(out.data(), &size, b.image.data() + 36, b.image.size() - 36);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.text.size()));
}
BENCHMARK(BM_ReferenceInflate16Groups)->Unit(benchmark::kMillisecond);

void BM_LoadFileAndConvert4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state)
        benchmark::DoNotOptimize(b.engine->loadFile(1, path, 0, false, false, true));
    report(state);
}
BENCHMARK(BM_LoadFileAndConvert4096Groups)->Unit(benchmark::kMillisecond);

void BM_ConvertInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        state.PauseTiming();
        PatchLoader loader;
        loader.loadInstrumentFile(*b.engine, path, false, 1, false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(PatchConverter::convertInstrumentV0(*b.engine, 1));
    }
    report(state);
}
BENCHMARK(BM_ConvertInstrument4096Groups)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate(benchmark::State& state)
{
    const BigInstrument& b = big();
    std::vector<unsigned char> out(b.text.size());
    for (auto _ : state) {
        uLongf size = out.size();
        uncompress(out.data(), &size, b.image.data() + 36, b.image.size() - 36);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceInflate)->Unit(benchmark::kMillisecond);

void BM_ReferenceDeflate(benchmark::State& state)
{
    const std::string& t = big().text;
    std::vector<unsigned char> out(compressBound(t.size()));
    for (auto _ : state) {
        uLongf size = out.size();
        compress(out.data(), &size, reinterpret_cast<const Bytef*>(t.data()), t.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceDeflate)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflateTwice(benchmark::State& state)
{
    const BigInstrument& b = big();
    std::vector<unsigned char> out(b.text.size());
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            uLongf size = out.size();
            uncompress(out.data(), &size, b.image.data() + 36, b.image.size() - 36);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceInflateTwice)->Unit(benchmark::kMillisecond);

void BM_ReferenceWriteAndSync(benchmark::State& state)
{
    const BigInstrument& b = big();
    const std::string p = b.path + ".ref";
    for (auto _ : state) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, b.image.data(), b.image.size()));
        ::fsync(fd);
        ::close(fd);
    }
    std::remove(p.c_str());
    report(state);
}
BENCHMARK(BM_ReferenceWriteAndSync)->Unit(benchmark::kMillisecond);

} // namespace
