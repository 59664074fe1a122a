// Opening a real General MIDI bank (Debian's timgm6mb-soundfont, about 6 MB
// and 520 samples) and reading every sample's points, in milliseconds, beside
// its reference in the same run: one read() of the whole file into fresh
// memory.
#include "Engine/Import/Sf2File.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace zorvik;

namespace {

// Three benchmarks share this one bank file: a plain read as the floor, the headers alone, and the
// headers plus the points of all samples. Each checks for the file before its timed loop and skips
// with an error if it is absent. Both parsing benchmarks build a new Sf2File per iteration, so no
// parsed state carries over in the object, and the gap between their times is the cost of reading
// points.
const char* const kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

LocationPath bankPath()
{
    LocationPath p;
    p.fromText(String(kBank), LocationPath::kSlash);
    return p;
}

void BM_ReadBankIntoFreshMemory(benchmark::State& state)
{
    if (!std::filesystem::exists(kBank)) {
        state.SkipWithError("timgm6mb-soundfont is not installed");
        return;
    }
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(kBank));
    for (auto _ : state) {
        char* bytes = static_cast<char*>(std::malloc(size));
        const int fd = ::open(kBank, O_RDONLY);
        std::size_t done = 0;
        // read() may return fewer bytes than asked for, so the loop goes on from `done`. A failed
        // malloc or open skips it and leaves `done` at 0, which the size check below reports.
        while (bytes && fd >= 0 && done < size) {
            const ssize_t n = ::read(fd, bytes + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        if (done != size)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadBankIntoFreshMemory)->Unit(benchmark::kMillisecond);

void BM_Sf2OpenHeaders(benchmark::State& state)
{
    if (!std::filesystem::exists(kBank)) {
        state.SkipWithError("timgm6mb-soundfont is not installed");
        return;
    }
    for (auto _ : state) {
        Sf2File sf;
        benchmark::DoNotOptimize(sf.readSampleHeaders(bankPath()));
    }
}
BENCHMARK(BM_Sf2OpenHeaders)->Unit(benchmark::kMillisecond);

void BM_Sf2OpenAndReadAllSamples(benchmark::State& state)
{
    if (!std::filesystem::exists(kBank)) {
        state.SkipWithError("timgm6mb-soundfont is not installed");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Sf2File sf;
        if (!sf.readSampleHeaders(bankPath())) {
            state.SkipWithError("the bank cannot be read");
            return;
        }
        std::vector<std::int16_t> points;
        for (const Sf2SampleHeader* h : sf.sampleHeaders) {
            // Points are 16-bit, so 1000 of them add 2000 bytes. A sample that fails adds no
            // bytes, though its time still counts. The sum runs over all iterations, as
            // SetBytesProcessed expects a total.
            if (sf.readSamplePoints(*h, points) == kSf2ReadOk)
                bytes += static_cast<std::int64_t>(points.size() * 2);
        }
        benchmark::DoNotOptimize(points.data());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Sf2OpenAndReadAllSamples)->Unit(benchmark::kMillisecond);

} // namespace
