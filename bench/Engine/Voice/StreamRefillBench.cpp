// Refill throughput of 256 streaming voices of 24-bit stereo samples from the
// page cache: every pass moves each voice's next half ring through the disk
// streamer's refill and the streaming extension stand-in. Printed beside it:
// what 256 voices playing at 48 kHz need (the `needed_MBps` counter, and the
// measured rate as a multiple of it), and the plain reads of the same bytes
// with pread, the near-limit reference.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/StreamingBinding.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zorvik;

constexpr int kVoices = 256;
constexpr std::int32_t kFrameBytes = 6; // 24-bit stereo
constexpr std::int32_t kRingBytes = 0x18000; // 16384 frames per ring
constexpr std::int32_t kQuarter = kRingBytes / kFrameBytes / 4;
constexpr std::int64_t kFileFrames = 8 << 20; // 48 MB of frames
constexpr std::int64_t kHeader = 44;
constexpr double kNeededBytesPerSecond = kVoices * 48000.0 * kFrameBytes;

/// A sample file in /tmp, read once so that it sits in the page cache.
class SampleFile {
public:
    SampleFile()
    {
        char name[] = "/tmp/zorvik-refill-XXXXXX";
        fd = mkstemp(name);
        path = name;
        std::vector<std::uint8_t> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
        std::vector<std::uint8_t> header(kHeader, 0);
        bool ok = ::write(fd, header.data(), header.size()) == kHeader;
        for (std::int64_t done = 0; ok && done < kFileFrames * kFrameBytes;
             done += std::int64_t(block.size()))
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        for (std::int64_t at = 0; ok && at < kFileFrames * kFrameBytes; at += std::int64_t(block.size()))
            ok = ::pread(fd, block.data(), block.size(), kHeader + at) > 0;
        valid = ok;
    }
    ~SampleFile()
    {
        ::close(fd);
        std::remove(path.c_str());
    }
    int fd = -1;
    std::string path;
    bool valid = false;
};

SampleFile& sampleFile()
{
    static SampleFile file;
    return file;
}

void refill256(benchmark::State& state)
{
    SampleFile& file = sampleFile();
    if (!file.valid || !bindStreamingExtension()) {
        state.SkipWithError("no sample file or no streaming extension stand-in next to the program");
        return;
    }
    StreamingEngine engine(kVoices);
    engine.voiceBufferSize = kRingBytes;
    engine.preloadSize = kRingBytes;
    engine.voicesInUse = kVoices;
    if (!engine.registerStreamingClient()) {
        state.SkipWithError("the stand-in took no client");
        return;
    }
    engine.setStreamingBufferSize(kRingBytes);
    StreamedSample sample;
    sample.format = 2;
    sample.channels = 2;
    sample.frames = static_cast<std::int32_t>(kFileFrames);
    sample.dataOffset = kHeader;
    sample.fileHandle = file.fd;
    sample.pathText = file.path;
    std::vector<std::vector<std::uint8_t>> rings(2 * kVoices);
    std::vector<std::int64_t> next(kVoices);
    for (int i = 0; i < kVoices; ++i) {
        StreamingVoice& v = engine.voice(static_cast<std::size_t>(i));
        for (int c = 0; c < 2; ++c)
            rings[2 * i + c].assign(static_cast<std::size_t>(16 + 4 * kQuarter) * 3, 0);
        v.buffer1 = rings[2 * i].data();
        v.buffer2 = rings[2 * i + 1].data();
        v.sample = &sample;
        v.initialised = 1;
        // Voices spread over the file, each with its own position.
        next[i] = (std::int64_t(i) * 7919 * kQuarter) % (kFileFrames - 4 * kQuarter);
    }
    int half = 0;
    for (auto _ : state) {
        for (int i = 0; i < kVoices; ++i) {
            StreamingVoice& v = engine.voice(static_cast<std::size_t>(i));
            if (next[i] + 2 * kQuarter > kFileFrames)
                next[i] = 0;
            v.wanted[2 * half].store(static_cast<std::int32_t>(next[i]), std::memory_order_relaxed);
            v.wanted[2 * half + 1].store(
                static_cast<std::int32_t>(next[i] + kQuarter), std::memory_order_relaxed);
            next[i] += 2 * kQuarter;
            engine.requestRefill(static_cast<std::size_t>(i));
        }
        engine.refillStreams();
        half ^= 1;
    }
    const double bytes = double(state.iterations()) * kVoices * 2 * kQuarter * kFrameBytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["needed_MBps"] = kNeededBytesPerSecond / 1e6;
    state.counters["times_needed"]
        = benchmark::Counter(bytes / kNeededBytesPerSecond, benchmark::Counter::kIsRate);
    engine.unregisterStreamingClient();
    releaseStreamingExtension();
}
BENCHMARK(refill256)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Reference: the same segments read with pread into one buffer, nothing else.
void preadReference256(benchmark::State& state)
{
    SampleFile& file = sampleFile();
    if (!file.valid) {
        state.SkipWithError("no sample file");
        return;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(2 * kQuarter * kFrameBytes));
    std::vector<std::int64_t> next(kVoices);
    for (int i = 0; i < kVoices; ++i)
        next[i] = (std::int64_t(i) * 7919 * kQuarter) % (kFileFrames - 4 * kQuarter);
    for (auto _ : state) {
        for (int i = 0; i < kVoices; ++i) {
            if (next[i] + 2 * kQuarter > kFileFrames)
                next[i] = 0;
            benchmark::DoNotOptimize(
                ::pread(file.fd, buffer.data(), buffer.size(), kHeader + next[i] * kFrameBytes));
            next[i] += 2 * kQuarter;
        }
    }
    const double bytes = double(state.iterations()) * kVoices * 2 * kQuarter * kFrameBytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["needed_MBps"] = kNeededBytesPerSecond / 1e6;
    state.counters["times_needed"]
        = benchmark::Counter(bytes / kNeededBytesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(preadReference256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
