// 256 voices in the audio callback of a running JACK server, through the
// device layer's JACK driver (run it with
// `jackd --no-realtime -d dummy -r 48000 -p 64`):
//
//   build/bench/bin/bench_engine_voice_render --benchmark_filter=jackVoiceLoad
//
// For ZORVIK_JACK_BENCH_SECONDS (default 60) each, the callback renders the
// 256 typical voices of the throughput table (24-bit), then FluidSynth's 256
// voices of the same tone; every callback's duration is taken and reported
// as a share of the period: median, p99 and maximum, with the xruns the
// server counted. bench_application_host plays the typical voice through the
// program's audio host and engine instead.
#include "bench/Engine/Voice/JackLoadRun.h"
#include "bench/Engine/Voice/VoiceBenchRig.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace zorvik {
namespace {

using namespace voicebench;

void jackVoiceLoad(benchmark::State& state)
{
    if (!dspJackServerRunning()) {
        state.SkipWithError("no JACK server runs");
        return;
    }
    ensureQuietEngineHeap();
    const bool peer = state.range(0) != 0;
    std::unique_ptr<ZorvikVoices> ours;
    std::unique_ptr<Fluid> theirs;
    jackload::RenderClient client;
    if (peer) {
        theirs = std::make_unique<Fluid>(writeSoundFont(), true, 0, kVoices, false);
        if (!theirs->ok) {
            state.SkipWithError("FluidSynth did not load the test SoundFont");
            return;
        }
        client.render = [&](float* l, float* r, int n) { theirs->renderBlock(l, r, n); };
    } else {
        ours = std::make_unique<ZorvikVoices>(2, true);
        client.render = [&](float* l, float* r, int n) { ours->renderBlock(l, r, n); };
    }
    if (!jackload::measureOnJack(state, client))
        return;
    state.SetLabel(peer
            ? "reference: FluidSynth " + std::string(fluid_version_str()) + ", 256 voices of the tone"
            : "Zorvik, 256 typical voices (24-bit)");
}
BENCHMARK(jackVoiceLoad)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
