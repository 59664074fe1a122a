// What the audio system costs per device block, beside the host's own work:
// routing, the block lock, clipping and the load meter (ns per block and per
// sample), and the rate-conversion kernels in ns per input sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/MidiDevice.h"
#include "dsp/devices/OutputClip.h"
#include "dsp/devices/RateConverter.h"

namespace {

// Drives the audio system's block callback directly on the benchmark thread, with a host that
// writes a constant, so the figure is mostly the system's own work. The other benchmarks call the
// clip and rate-conversion kernels on plain buffers. Setup is done before the timed loop, and the
// loops pass their results to DoNotOptimize so that the compiler can't drop the work. The counters
// are inverted rates: elapsed time divided by the number of blocks or samples handled.
class NullHost : public AudioIO {
public:
    int rate = 48000;
    void process(float**, float** out, int, int nOut, int n) override
    {
        for (int j = 0; j < nOut; ++j)
            for (int i = 0; i < n; ++i)
                out[j][i] = 0.1f;
    }
    // The cast truncates, so fractions above 48000 are accepted too. This has to agree with the
    // rate the block benchmark sets with setDeviceSampleRate.
    bool acceptSampleRate(float r) override { return int(r) == rate; }
    void inputChannelName(int, std::string& n) override { n.clear(); }
    void outputChannelName(int, std::string& n) override { n.clear(); }
    int inputChannelCount() override { return 32; }
    int outputChannelCount() override { return 32; }
    void setSampleRate(float) override { }
};

// One device block through routing and processBlock at 48 kHz, 256 frames.
void BM_AudioSystemBlock(benchmark::State& state)
{
    const int channels = int(state.range(0));
    const int frames = 256;
    NullHost host;
    AudioSystem& sys = *host.audioSystem();
    sys.setDeviceSampleRate(48000);
    sys.enableOutputClipping(true);
    // These vectors own the sample memory. The pointer lists below point into the inner vectors,
    // so none of them may be resized while the block is in use.
    std::vector<std::vector<float>> in(size_t(channels), std::vector<float>(frames, 0.0f)),
        out(size_t(channels), std::vector<float>(frames, 0.0f));
    std::vector<float*> ip, op;
    std::vector<int32_t> ich, och;
    for (int c = 0; c < channels; ++c) {
        ip.push_back(in[size_t(c)].data());
        op.push_back(out[size_t(c)].data());
        // Entry c of both channel lists is c, so buffer c belongs to channel c on the input and on
        // the output side.
        ich.push_back(c);
        och.push_back(c);
    }
    TDeviceIOBlock block;
    block.frames = block.inputFrames = block.outputFrames = frames;
    block.inputCount = block.outputCount = channels;
    block.inputs = ip.data();
    block.outputs = op.data();
    block.inputChannels = ich.data();
    block.outputChannels = och.data();
    // Leaves both port lists as it got them, so it contributes no MIDI ports to the run.
    struct NoPorts : TMidiPortProvider {
        void listPorts(std::vector<std::unique_ptr<TMidiPortBackend>>&,
            std::vector<std::unique_ptr<TMidiPortBackend>>&) override
        {
        }
    } noPorts;
    // The provider is registered by address and lives on this stack frame. It is therefore
    // installed before start and taken out again after stop, before it goes out of scope.
    midiSetExtraPortProvider(&noPorts, false);
    sys.start(0); // no device is selected; the callback is driven directly
    for (auto _ : state) {
        AudioSystem::ioCallback(&block, 0, &sys, nullptr);
        benchmark::DoNotOptimize(out[0][0]);
    }
    sys.stop();
    midiSetExtraPortProvider(nullptr);
    // An inverted rate is time over count: 1000 blocks in 5 ms give 5 µs per block.
    state.counters["ns_per_block"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // One iteration handles frames times channels samples: 512 with 2 channels, 8192 with 32.
    state.counters["ns_per_sample"] = benchmark::Counter(double(state.iterations()) * frames * channels,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AudioSystemBlock)->Arg(2)->Arg(32);

// The output clip kernels on one 256-frame channel, beside a plain copy of
// the same samples (the memory-bound floor) as the reference.
void BM_OutputClip(benchmark::State& state)
{
    const int which = int(state.range(0)); // 0 copy (reference), 1 portable, 2 vectorised
    std::vector<float> src(256), buf(256);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = 1.5f * std::sin(float(i) * 0.1f);
    for (auto _ : state) {
        // The kernels work in place, so the unclipped samples must be restored each time;
        // otherwise later iterations would run on data that is already clipped. The copy is part
        // of the timing in all three cases, and case 0 shows its share.
        std::copy(src.begin(), src.end(), buf.begin());
        if (which == 1)
            clipPortable(buf.data(), int(buf.size()));
        if (which == 2)
            clipVectorised(buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the buffer as read by someone else, so the stores of each round
        // really happen.
        benchmark::ClobberMemory();
    }
    state.SetLabel(which == 0 ? "copy (reference)" : which == 1 ? "portable" : "vectorised");
    state.counters["ns_per_sample"] = benchmark::Counter(
        double(state.iterations()) * 256, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OutputClip)->Arg(0)->Arg(1)->Arg(2);

void BM_RateKernel(benchmark::State& state)
{
    const int in = int(state.range(0)), out = int(state.range(1));
    TRateConverter conv(1);
    conv.setRatio(in, out, true);
    const int groups = 240;
    // Whole groups of the ratio make both lengths exact: 3:4 reads 720 samples and writes 960.
    std::vector<float> x(size_t(in * groups)), y(size_t(out * groups));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(std::sin(0.01 * double(i)));
    for (auto _ : state) {
        conv.convert(0, x.data(), y.data(), int(x.size()));
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel(std::to_string(in) + ":" + std::to_string(out));
    // The cost is spread over input samples only, so a 1:4 row includes the work for four outputs
    // per input.
    state.counters["ns_per_input_sample"] = benchmark::Counter(double(state.iterations()) * double(x.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RateKernel)->Args({2, 1})->Args({1, 2})->Args({3, 4})->Args({4, 3})->Args({4, 1})->Args({1, 4});

void BM_CubicConvert(benchmark::State& state)
{
    // The same proportion as 48 kHz to 44.1 kHz; the step passed below is 480/441, about 1.088
    // input samples per output.
    const int inCount = 480, outCount = 441;
    std::vector<float> x(inCount), y(outCount);
    for (int i = 0; i < inCount; ++i)
        x[size_t(i)] = float(std::sin(0.01 * i));
    // Declared outside the loop, so whatever the kernel leaves here carries over into the next
    // call, as between consecutive blocks of a stream.
    float st[6] = {};
    for (auto _ : state) {
        cubicConvert(x.data(), y.data(), outCount, inCount, double(inCount) / outCount, st);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["ns_per_input_sample"] = benchmark::Counter(
        double(state.iterations()) * inCount, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CubicConvert);

} // namespace
