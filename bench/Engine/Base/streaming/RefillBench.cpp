// One refill pass for 64 streaming voices through the streaming extension
// stand-in, against files in the page cache (so the figure is the pass's own
// cost, not the disk's). Reported as the share of one ring quarter's playing
// time: 24576 stereo 16-bit frames, 557 ms at 44.1 kHz; a pass must take a
// small part of it for the voices never to run dry.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/StreamingBinding.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zorvik;

constexpr int kVoices = 64;
constexpr int kFiles = 8;
constexpr std::int32_t kV = 393216; // ring bytes per voice
constexpr std::int32_t kP = 196608; // preload bytes
constexpr std::int32_t kQ = 24576; // frames per quarter (stereo 16-bit)
constexpr std::int32_t kFileFrames = 64 * kQ;
constexpr double kQuarterSeconds = kQ / 44100.0;

struct Files {
    Files()
    {
        std::vector<std::int16_t> words(static_cast<std::size_t>(kFileFrames) * 2);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<std::int16_t>(i * 7);
        for (int f = 0; f < kFiles; ++f) {
            char name[] = "/tmp/zorvik-refill-XXXXXX";
            const int fd = mkstemp(name);
            if (fd < 0)
                continue;
            paths.push_back(name);
            fds.push_back(fd);
            if (::pwrite(fd, words.data(), words.size() * 2, 44) < 0)
                std::perror("pwrite");
        }
    }
    ~Files()
    {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ::close(fds[i]);
            std::remove(paths[i].c_str());
        }
    }
    std::vector<std::string> paths;
    std::vector<int> fds;
};

struct Rig {
    explicit Rig(const Files& files)
        : engine(kVoices)
    {
        engine.voiceBufferSize = kV;
        engine.preloadSize = kP;
        engine.voicesInUse = kVoices;
        engine.registerStreamingClient();
        engine.setStreamingBufferSize(kV);
        samples.resize(kVoices);
        rings.resize(kVoices * 2);
        for (int i = 0; i < kVoices; ++i) {
            StreamedSample& s = samples[static_cast<std::size_t>(i)];
            s.format = 1;
            s.channels = 2;
            s.frames = kFileFrames;
            s.dataOffset = 44;
            s.fileHandle = files.fds[static_cast<std::size_t>(i % kFiles)];
            s.pathText = files.paths[static_cast<std::size_t>(i % kFiles)];
            auto& v = engine.voice(static_cast<std::size_t>(i));
            for (int c = 0; c < 2; ++c)
                rings[static_cast<std::size_t>(2 * i + c)].assign(16 + 4 * kQ, 0);
            v.buffer1 = rings[static_cast<std::size_t>(2 * i)].data();
            v.buffer2 = rings[static_cast<std::size_t>(2 * i + 1)].data();
            v.sample = &s;
            v.initialised = 1;
            for (int k = 0; k < 4; ++k) {
                v.wanted[k] = (i * 4 + k) * kQ % kFileFrames;
                v.loaded[k] = v.wanted[k].load();
            }
        }
    }
    ~Rig() { engine.unregisterStreamingClient(); }

    // The voices play on by `quarters` quarters each.
    void advance(int quarters)
    {
        for (int i = 0; i < kVoices; ++i) {
            auto& v = engine.voice(static_cast<std::size_t>(i));
            for (int q = 0; q < quarters; ++q) {
                const int k = (cursor + q) % 4;
                v.wanted[k] = (v.wanted[k] + 4 * kQ) % kFileFrames;
            }
            engine.requestRefill(static_cast<std::size_t>(i));
        }
        cursor = (cursor + quarters) % 4;
    }

    StreamingEngine engine;
    std::vector<StreamedSample> samples;
    std::vector<std::vector<std::int16_t>> rings;
    int cursor = 0;
};

void BM_RefillPass64Voices(benchmark::State& state)
{
    if (!streamingExtensionLoaded() && !bindStreamingExtension()) {
        state.SkipWithError("the streaming extension stand-in is not next to the benchmark");
        return;
    }
    static Files files;
    Rig rig(files);
    const int quarters = static_cast<int>(state.range(0));
    double seconds = 0.0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.advance(quarters);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        rig.engine.refillStreams();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++passes;
    }
    const double perPass = passes ? seconds / static_cast<double>(passes) : 0.0;
    state.counters["ms_per_pass"] = perPass * 1e3;
    state.counters["share_of_quarter_pct"] = 100.0 * perPass / kQuarterSeconds;
    state.counters["MB_per_pass"] = kVoices * quarters * (kV / 4) / 1e6;
    state.SetBytesProcessed(passes * kVoices * quarters * (kV / 4));
}
// 1: every voice moved on by one quarter; 4: by a whole ring (the pair and two singles).
BENCHMARK(BM_RefillPass64Voices)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
