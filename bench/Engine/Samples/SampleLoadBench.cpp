// Loading a 200 MB stereo 24-bit WAV file from the page cache: as stored,
// inflated to floats, and resampled from 44.1 to 48 kHz, in MB/s of the file,
// beside its references in the same run: read() of the whole file into fresh
// memory (the pages faulted in as it reads), the same into memory populated
// up front (MAP_POPULATE: the cost of the faults alone is the difference),
// the same into fresh memory advised for huge pages (as the sample buffers
// are), libsndfile reading the file as floats into fresh memory, plain reads
// through one small buffer, and `cat file > /dev/null`.
//
// The file is made in a temporary folder when the program starts and removed
// when it ends. Figures are wall-clock time (cat runs in a child process).
// Every load faults in fresh buffers for the whole sample (200 MB as stored,
// 267 MB as floats), as the fresh-memory references do.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

constexpr std::int64_t kDataBytes = 200ll * 1024 * 1024 / 6 * 6;

struct BenchFile {
    std::string folder;
    std::string native;
    LocationPath path;

    BenchFile()
    {
        char tmpl[] = "/tmp/zorvik-sample-bench-XXXXXX";
        folder = mkdtemp(tmpl) ? tmpl : "/tmp";
        native = folder + "/load.wav";
        std::FILE* f = std::fopen(native.c_str(), "wb");
        auto le = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i)
                std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
        };
        std::fwrite("RIFF", 1, 4, f);
        le(static_cast<std::uint32_t>(36 + kDataBytes), 4);
        std::fwrite("WAVEfmt ", 1, 8, f);
        le(16, 4), le(1, 2), le(2, 2), le(44100, 4), le(44100 * 6, 4), le(6, 2), le(24, 2);
        std::fwrite("data", 1, 4, f);
        le(static_cast<std::uint32_t>(kDataBytes), 4);
        std::vector<unsigned char> block(6 << 20);
        std::uint32_t x = 12345;
        for (auto& b : block) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(x >> 24);
        }
        for (std::int64_t left = kDataBytes; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
            std::fwrite(block.data(), 1, n, f);
            left -= static_cast<std::int64_t>(n);
        }
        std::fclose(f);
        path.fromText(native.c_str(), native.size(), LocationPath::kSlash);
        setDisableMemoryPaging(false);
        createEngineHeap();
    }
    ~BenchFile()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(std::filesystem::file_size(native)); }
};

BenchFile& benchFile()
{
    static BenchFile f;
    return f;
}

void BM_PlainReads(benchmark::State& state)
{
    BenchFile& f = benchFile();
    std::vector<char> buffer(1 << 17);
    for (auto _ : state) {
        const int fd = ::open(f.native.c_str(), O_RDONLY);
        while (::read(fd, buffer.data(), buffer.size()) > 0) { }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_PlainReads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

/// Reads the whole file into bytes; false on a short read.
bool readWhole(const std::string& native, void* bytes, std::int64_t size)
{
    const int fd = ::open(native.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(bytes) + done, static_cast<std::size_t>(size - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    return done == size;
}

void BM_ReadIntoFreshMemory(benchmark::State& state)
{
    BenchFile& f = benchFile();
    const std::int64_t size = f.size();
    for (auto _ : state) {
        void* bytes = std::malloc(static_cast<std::size_t>(size));
        if (!bytes || !readWhole(f.native, bytes, size))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ReadIntoFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReadIntoFreshHugePages(benchmark::State& state)
{
    // The same fresh memory with the advice the sample buffers get.
    BenchFile& f = benchFile();
    const std::int64_t size = f.size();
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    for (auto _ : state) {
        void* bytes = std::malloc(static_cast<std::size_t>(size));
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes);
        const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (at + static_cast<std::uintptr_t>(size)) & ~(kHugePage - 1);
        if (bytes && end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        if (!bytes || !readWhole(f.native, bytes, size))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ReadIntoFreshHugePages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReadIntoPopulatedMemory(benchmark::State& state)
{
    BenchFile& f = benchFile();
    const std::int64_t size = f.size();
    for (auto _ : state) {
        void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (bytes == MAP_FAILED || !readWhole(f.native, bytes, size))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
        ::munmap(bytes, static_cast<std::size_t>(size));
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ReadIntoPopulatedMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SndfileLoadAsFloat(benchmark::State& state)
{
    BenchFile& f = benchFile();
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* file = sf_open(f.native.c_str(), SFM_READ, &info);
        if (!file) {
            state.SkipWithError("libsndfile cannot open the file");
            break;
        }
        const std::size_t values
            = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
        float* frames = static_cast<float*>(std::malloc(values * sizeof(float)));
        if (!frames || sf_readf_float(file, frames, info.frames) != info.frames)
            state.SkipWithError("libsndfile read failed");
        benchmark::DoNotOptimize(frames);
        std::free(frames);
        sf_close(file);
    }
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_SndfileLoadAsFloat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CatCommand(benchmark::State& state)
{
    BenchFile& f = benchFile();
    const std::string command = "cat '" + f.native + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_CatCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void load(benchmark::State& state, bool inflate, std::int32_t targetRate)
{
    BenchFile& f = benchFile();
    for (auto _ : state) {
        SampleData s;
        s.inflateToFloat = inflate;
        s.targetRate = targetRate;
        if (loadSampleFile(s, f.path, true, 0) != kSampleOk)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(s.channelBuffer(0)->firstFrame());
    }
    state.SetBytesProcessed(state.iterations() * f.size());
}

void BM_LoadAsStored(benchmark::State& state)
{
    load(state, false, 0);
}
void BM_LoadInflatedToFloat(benchmark::State& state)
{
    load(state, true, 0);
}
void BM_LoadResampledTo48k(benchmark::State& state)
{
    load(state, false, 48000);
}
void BM_LoadResampledTo48kAsFloat(benchmark::State& state)
{
    load(state, true, 48000);
}
BENCHMARK(BM_LoadAsStored)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadInflatedToFloat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadResampledTo48k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadResampledTo48kAsFloat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
