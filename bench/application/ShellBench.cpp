// The audio host's block beside the engine's block alone (what the host adds:
// the MIDI walk, the editor's displays, the output mapping), and a full
// repaint of the main panel after notify(31) beside a plain fill of the same
// picture.
#include "Engine/Base/MemoryBlock.h"
#include "application/forms/MainForm.h"
#include "application/host/EngineAudioHost.h"
#include "support/AllocationCounter.h"
#include "uia/Picture.h"
#include "vgl/ProgramSkin.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace zorvik;

/// A host fed the same block of MIDI every call, routed straight to the buffers.
class BenchHost : public EngineAudioHost {
public:
    using EngineAudioHost::EngineAudioHost;
    // Must be in ascending order of frameOffset: pullMidiEvent looks only at the event under its
    // cursor, so an earlier offset placed behind a later one would not be handed out at its own
    // frame.
    std::vector<AudioMidiEvent> block;
    float** mapOutputs(float** device, int) override { return device; }

protected:
    // Hands out the event under the cursor if it is due exactly at this frame, and puts the offset
    // of the one after it in next, or -1 when none is left. Several events on one frame come out
    // one per call: 256 events in 64 frames put four on each.
    bool pullMidiEvent(int frame, AudioMidiEvent* ev, int* next) override
    {
        *next = m_read < block.size() ? block[m_read].frameOffset : -1;
        // False means nothing is due at this frame, with next already set to the coming offset. An
        // empty block takes this way on each call, with next at -1.
        if (m_read >= block.size() || block[m_read].frameOffset != frame) {
            if (m_read >= block.size())
                m_read = 0; // the next block starts over
            return false;
        }
        *ev = block[m_read++];
        *next = m_read < block.size() ? block[m_read].frameOffset : -1;
        // The cursor rewinds as soon as the last event is handed out, so the following block finds
        // the first event again without a reset from outside.
        if (m_read >= block.size())
            m_read = 0, *next = -1;
        return true;
    }
    void readTimeInfo(AudioTimeInfo* info) override { info->sampleRate = 48000.0; }

private:
    std::size_t m_read = 0;
};

struct Silent : EngineEditor {
    bool quitAllowed() override { return true; }
};

// Events spread evenly over the block. With events at 0 the loop never runs, so the division by it
// is never reached.
std::vector<AudioMidiEvent> midiBlock(int frames, int events)
{
    std::vector<AudioMidiEvent> v;
    for (int i = 0; i < events; ++i) {
        AudioMidiEvent e;
        e.type = 1;
        // Every third event is controller 1; of the others, even i gives a note-on and odd i a
        // note-off. So i = 0, 1, 2 gives note-on 36, note-off 37, controller 1. Notes stay within
        // 36 to 95.
        e.bytes[0] = static_cast<std::uint8_t>(i % 3 == 2 ? 0xB0 : i % 2 ? 0x80 : 0x90);
        e.bytes[1] = static_cast<std::uint8_t>(i % 3 == 2 ? 1 : 36 + i % 60);
        e.bytes[2] = 100;
        // Rises with i and stays below frames: event 255 of 256 in a 64-frame block falls on 255 *
        // 64 / 256 = 63.
        e.frameOffset = static_cast<int>(static_cast<long>(i) * frames / events);
        v.push_back(e);
    }
    return v;
}

void hostBlock(benchmark::State& state, bool throughHost)
{
    if (!engineHeapExists())
        createEngineHeap();
    const int frames = static_cast<int>(state.range(0)), events = static_cast<int>(state.range(1));
    SamplerEngine engine; // no instruments: no voices
    Silent editor;
    engine.setEditor(&editor);
    engine.activate();
    BenchHost host(engine);
    host.setOutputLayout(1, 0);
    host.block = midiBlock(frames, events);
    std::vector<std::vector<float>> buffers(2, std::vector<float>(static_cast<std::size_t>(frames)));
    float* outs[2] = {buffers[0].data(), buffers[1].data()};
    // The same events in the engine's own form, converted before timing, so that the direct path
    // does not pay for a conversion.
    std::vector<SamplerEngine::BlockMidiEvent> direct;
    for (const AudioMidiEvent& e : host.block)
        direct.push_back({e.bytes[0], e.bytes[1], e.bytes[2], e.frameOffset});
    // Started after all set-up, so the counter holds only what the loop allocates, summed over all
    // iterations rather than per block.
    testsupport::startCountingAllocations();
    for (auto _ : state) {
        if (throughHost)
            host.process(nullptr, outs, 0, 2, frames);
        else
            engine.runBlock(outs, 2, frames, direct.data(), static_cast<std::int32_t>(direct.size()));
        benchmark::DoNotOptimize(outs[0][0]);
    }
    state.counters["allocations"] = static_cast<double>(testsupport::stopCountingAllocations());
    state.counters["blocks/s"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The editor is declared after the engine and so is destroyed first; the engine must let go of
    // it before that.
    engine.setEditor(nullptr);
    engine.deactivate();
}

void BM_AudioHostProcess(benchmark::State& state)
{
    hostBlock(state, true);
}
void BM_RunBlockAlone(benchmark::State& state)
{
    hostBlock(state, false);
}
// Both benchmarks take the same nine pairs of frames and events, so that each row has its
// counterpart.
BENCHMARK(BM_AudioHostProcess)->ArgsProduct({{64, 512, 4096}, {0, 16, 256}});
BENCHMARK(BM_RunBlockAlone)->ArgsProduct({{64, 512, 4096}, {0, 16, 256}});

void BM_Notify31FullRepaint(benchmark::State& state)
{
    if (!engineHeapExists())
        createEngineHeap();
    vgltest::ProgramSkin skin;
    skin.open(1, 1);
    SamplerEngine engine;
    MainForm panel;
    panel.setSkin(&skin);
    engine.attachEditor(&panel);
    panel.showBrowser(true);
    // Taken after showBrowser, so that the picture fits the panel with its browser shown.
    const uia::Size size = panel.contentSize();
    panel.picture().resize(size.width, size.height, false);
    for (auto _ : state) {
        panel.notify(31);
        panel.repaint(panel.picture(), false);
    }
    state.counters["pixels"] = size.width * size.height;
    engine.attachEditor(nullptr);
}
BENCHMARK(BM_Notify31FullRepaint);

void BM_PlainFillOfThePanelSize(benchmark::State& state)
{
    // The size is fixed at 990 x 579, or 573,210 pixels. The comparison holds while the "pixels"
    // counter of the repaint shows the same number.
    uia::Picture picture;
    picture.resize(990, 579, false);
    for (auto _ : state) {
        picture.fillRect(0, 0, 990, 579, 0xFF1E2227);
        benchmark::DoNotOptimize(picture.pixel(5, 5));
    }
    state.counters["pixels"] = 990 * 579;
}
BENCHMARK(BM_PlainFillOfThePanelSize);

} // namespace
