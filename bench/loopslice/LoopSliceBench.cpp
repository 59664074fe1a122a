// Loop library speed: the preview's cost per 64-frame block as a share of
// the block's real time, and opening a loop plus rendering all of its slices.
// QPAC decoding against libFLAC is in DecodeBench.cpp.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/QLXDLL.h"
#include "loopslice/core/Sequencer.h"

namespace {

// The preview of `loops` loops, each playing its segments at the largest
// step the sampler allows (64 source frames per output frame: a 705.6 kHz
// sample, +2400 cents, 44.1 kHz output), equalizer on.
void BM_PreviewBlock(benchmark::State& state)
{
    const int loops = int(state.range(0));
    const int32_t frames = 705600;
    auto sample = std::make_unique<qlx::C16BitWaveSample>(705600, frames, true);
    const std::vector<int16_t> n = fixtures::noise(size_t(frames) * 2, 3);
    sample->writeStereo16(0, frames, n.data());
    sample->setLoop(2, 0, frames);
    sample->attachPreview();
    qlx::CSliceSequence slices(sample.get());
    for (int32_t p = 0; p < frames; p += frames / 16) {
        qlx::CSlice s;
        s.setPosition(p);
        s.setLevel(32767);
        s.setType(3);
        slices.addSlice(s);
    }
    std::vector<std::unique_ptr<qlx::CRendivoSequencer>> seqs;
    for (int i = 0; i < loops; ++i) {
        auto s = std::make_unique<qlx::CRendivoSequencer>(sample.get());
        s->setBars(1);
        s->setSliceSequence(&slices);
        s->setMode(true);
        s->rebuildSegments();
        s->setPitch(2400);
        s->setEqualizerOn(true);
        s->setCompressorOn(true);
        s->setOutputRate(44100);
        s->setTempo(120000);
        s->resetVoices();
        s->start();
        seqs.push_back(std::move(s));
    }
    float l[64], r[64];
    float* const pair[2] = {l, r};
    for (auto _ : state) {
        for (auto& s : seqs)
            s->render(pair, 64);
        benchmark::DoNotOptimize(l);
    }
    // CPU time per block over the block's real time (1.4512 ms at 44.1 kHz),
    // in percent.
    state.counters["percent_of_block"] = benchmark::Counter(
        1.4512e-3 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreviewBlock)->Arg(1)->Arg(8)->ArgName("loops")->Unit(benchmark::kMicrosecond);

// QLXCreate of a 4-bar stereo loop (8 s at 120 BPM, 16 slices) plus
// rendering every slice at 48 kHz.
void BM_CreateAndRenderSlices(benchmark::State& state)
{
    fixtures::Qlx2Layout layout = fixtures::makeLoop(2, 352800, 22050);
    layout.bars = 4;
    layout.tempo = 120000;
    const fixtures::Bytes file = fixtures::writeQlx2(layout);
    qlx::CQLXDLL dll("bench", "ZVERSION FileVersion=1.2.0.0;ProductName=QLX Shared Library");
    std::vector<float> l(1 << 20), r(1 << 20);
    for (auto _ : state) {
        QLXLoopHandle h = 0;
        if (dll.create(&h, file.data(), int32_t(file.size()), nullptr, 0) != QLX_OK) {
            state.SkipWithError("create failed");
            break;
        }
        dll.setOutputSampleRate(h, 48000);
        QLXLoopInfo info{};
        dll.getInfo(h, sizeof info, &info);
        for (int32_t i = 0; i < info.sliceCount; ++i) {
            QLXSliceRecord rec{};
            dll.getSliceInfo(h, i, sizeof rec, &rec);
            QLXOutputBuffers out{l.data(), r.data()};
            dll.renderSlice(h, i, int32_t(l.size()), &out);
        }
        dll.destroyLoop(&h);
    }
}
BENCHMARK(BM_CreateAndRenderSlices)->Unit(benchmark::kMillisecond);

} // namespace
