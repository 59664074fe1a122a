// Cost of the playback-mode engines, ns per output frame of one voice.
//
//   Engine/<class>/<words>   a stereo voice (48 kHz, a bright tone) playing
//                            through its engine copy at speed 0.75 and pitch
//                            1.19: 32 tone machine, 33 with its DC blocker,
//                            34 time machine, 35 slice machine, 36 time
//                            machine 2.
//   Sampler/<words>          reference: the same voice in sampler mode.
//   Engine/36/steady/<segment>  time machine 2 on float words with markers
//                            every <segment> frames and no transient: every
//                            segment is phase-aligned (92 is about the
//                            onset analysis's hop on a 480 Hz tone; 512
//                            compares the most per output frame).
// Each voice is restarted when it ends, so the timing covers every stage of
// its life (grain changes, slice changes, segment changes).
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Voice.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "tests/support/EngineHeap.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

// The sample lasts two seconds: 96000 frames at 48 kHz, or 80 marker periods of 1200 frames.
constexpr int kRate = 48000;
constexpr int kFrames = 96000;
constexpr int kBlock = 256;

using testsupport::ensureQuietEngineHeap;

// The three partials sum to at most 0.7, so the conversions to 16 and 24 bits can't overflow. c
// shifts only the fundamental, by c radians, which makes the two channels differ.
double tone(int c, int i)
{
    const double t = 2.0 * M_PI * 261.6256 * i / kRate;
    return 0.4 * std::sin(t + c) + 0.2 * std::sin(3.0 * t) + 0.1 * std::sin(7.0 * t);
}

struct Material {
    std::unique_ptr<SampleData> sample;
    MarkerList markers; // periods, onsets or slices alike: every 1200 frames
};

// Builds the sample for a word format on first use and keeps it for later runs: 1 is 16-bit, 2 is
// 24-bit, 3 is float. The format indexes made directly, so it must stay within 0..3. The heap is
// set up before the first sample is allocated.
Material& material(int format)
{
    static std::unique_ptr<Material> made[4];
    ensureQuietEngineHeap();
    auto& m = made[format];
    if (!m) {
        m = std::make_unique<Material>();
        m->sample = std::make_unique<SampleData>();
        SampleData& s = *m->sample;
        s.allocate(2, format == 1 ? 16 : format == 2 ? 24 : 32, static_cast<float>(kRate), kFrames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kFrames; ++i) {
                const double x = tone(c, i);
                if (format == 3) {
                    s.channelsFloat[c].frames()[i] = static_cast<float>(x);
                } else if (format == 2) {
                    // 8388607 is the largest 24-bit value. The word is stored as three packed
                    // bytes, lowest first, and the casts keep the low eight bits of each shift, so
                    // -2 becomes FE FF FF.
                    const auto w = static_cast<std::int32_t>(std::lround(x * 8388607.0));
                    std::uint8_t* p = s.channels24[c].frames() + 3 * i;
                    p[0] = static_cast<std::uint8_t>(w);
                    p[1] = static_cast<std::uint8_t>(w >> 8);
                    p[2] = static_cast<std::uint8_t>(w >> 16);
                } else {
                    s.channels16[c].frames()[i] = static_cast<std::int16_t>(std::lround(x * 32767.0));
                }
            }
        // Each marker is a pair of integers with its frame first, hence the count of size / 2. The
        // loop gives 80 markers from 0 to 94800, and the pair added after it closes the last
        // period at kFrames, making 81.
        std::vector<std::int32_t> pairs;
        for (int p = 0; p < kFrames; p += 1200)
            pairs.insert(pairs.end(), {p, 0});
        pairs.insert(pairs.end(), {kFrames, 0});
        m->markers.assign(pairs.data(), static_cast<std::int32_t>(pairs.size() / 2), kFrames);
        // Every fourth marker, from the first on, gets a high level and the others a low one, so
        // an engine that looks at levels meets both kinds.
        for (std::int32_t i = 0; i < m->markers.count(); ++i)
            m->markers.setLevel(i, i % 4 == 0 ? 0.9f : 0.2f);
        m->markers.startMarkerIndex = 0;
    }
    return *m;
}

// Puts the voice at frame 0 with no loops, no modulators and unity gain, already in the playing
// state. The voice and the engine keep pointers to the sample and the markers, so both must
// outlive the rendering. A null engine leaves the voice to play without one.
void startVoice(Voice& v, const SampleData& s, PlaybackEngine* engine, const MarkerList& markers)
{
    v.sample = &s;
    v.loops = nullptr;
    v.loopIndex = kZoneLoops;
    v.loopLoaded = 0;
    v.position = 0;
    v.fraction = 0.0f;
    v.direction = 1;
    v.playEndOffset = 0;
    v.fadeState = kPlaying;
    v.gain = v.panGain = 1.0f;
    v.currentGain[0] = v.currentGain[1] = 1.0f;
    v.pitchFactor = 1.19f;
    v.modulatorCount = 0;
    v.outputRight = 1;
    v.engine = engine;
    if (engine) {
        // The markers, the end frame and the grain size are all set before start(), so the engine
        // begins with its material in place.
        engine->source = &markers;
        engine->endFrame = s.frames;
        // The cast to GrainEngine is valid only for these two classes, hence the test. The integer
        // division gives grains of 154 frames.
        if (engine->moduleClass == kEngineToneMachine || engine->moduleClass == kEngineFilteredToneMachine)
            static_cast<GrainEngine*>(engine)->setGrainSize(kRate / 311);
        engine->start(0.0);
    }
}

// Configures a group for the mode, takes the engine it makes as a prototype, and renders one voice
// in blocks of kBlock frames, restarting it whenever it falls silent.
void run(benchmark::State& state, std::int32_t mode, bool dcFilter, const MarkerList* markers = nullptr)
{
    // With markers passed in, the benchmark's argument is a segment length and not a word format,
    // so the format is fixed to float.
    const int format = markers ? 3 : static_cast<int>(state.range(0));
    Material& m = material(format);
    const MarkerList& walked = markers ? *markers : m.markers;
    Group group;
    group.sampleRate = static_cast<float>(kRate);
    group.playback.playbackMode = mode;
    group.playback.dcFilter = dcFilter ? 1 : 0;
    group.playback.speed = 0.75f;
    group.playback.grainLength = 30.0f;
    group.playback.hiQuality = 0;
    DspModuleSlot slot;
    bool changed = false;
    group.setPlaybackMode(group.playback, slot, changed);
    // Storage for the one voice's engine copy. Each restart clones into the same bytes, so only
    // one copy can be in use at a time.
    alignas(64) static unsigned char place[kMaxPlaybackEngineBytes];
    const auto* groupEngine = static_cast<const PlaybackEngine*>(slot.data());

    EngineBuffer scratch;
    scratch.setSampleRate(static_cast<float>(kRate));
    std::vector<float> left(kBlock), right(kBlock);
    Voice v;
    // Cloning from the group's engine gives each life of the voice a fresh start, since the
    // prototype itself is never played. Without a prototype the voice gets a null engine.
    auto restart = [&] {
        startVoice(v, *m.sample, groupEngine ? groupEngine->cloneInto(place, sizeof place) : nullptr, walked);
    };
    restart();
    const RenderVoiceFunction render = render::voiceRenderer();
    for (auto _ : state) {
        render(scratch, OutputPair{left.data(), right.data()}, v, kBlock);
        benchmark::DoNotOptimize(left.data());
        // Restarting inside the timed loop charges its cost to the figure, but keeps later blocks
        // from timing a silent voice.
        if (v.fadeState == kSilent)
            restart();
    }
    // The inverted rate is seconds per frame, which the library prints with an n suffix for
    // nanoseconds: 1,000,000 blocks of 256 frames in 2.56 s come out as 10n.
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Sampler(benchmark::State& s)
{
    run(s, kModeSampler, false);
}
void Engine32(benchmark::State& s)
{
    run(s, kModeToneMachine, false);
}
void Engine33(benchmark::State& s)
{
    // Same mode as Engine32; the filter flag alone selects the other class.
    run(s, kModeToneMachine, true);
}
void Engine34(benchmark::State& s)
{
    run(s, kModeTimeMachine, false);
}
void Engine35(benchmark::State& s)
{
    run(s, kModeSliceMachine, false);
}
void Engine36(benchmark::State& s)
{
    run(s, kModeTimeMachine2, false);
}

// The marker list is local, but run() returns before it goes out of scope. Where the segment
// doesn't divide kFrames the last one is shorter: 512 gives 188 markers before the closing one,
// and a final segment of 256 frames.
void Engine36Steady(benchmark::State& s)
{
    const auto segment = static_cast<int>(s.range(0));
    MarkerList steady;
    std::vector<std::int32_t> pairs;
    for (int p = 0; p < kFrames; p += segment)
        pairs.insert(pairs.end(), {p, 0});
    pairs.insert(pairs.end(), {kFrames, 0});
    steady.assign(pairs.data(), static_cast<std::int32_t>(pairs.size() / 2), kFrames);
    for (std::int32_t i = 0; i < steady.count(); ++i)
        steady.setLevel(i, 0.0f);
    run(s, kModeTimeMachine2, false, &steady);
}

// DenseRange(1, 3) passes the formats 1, 2 and 3 that material() takes.
BENCHMARK(Sampler)->Name("Sampler")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine32)->Name("Engine/32")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine33)->Name("Engine/33")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine34)->Name("Engine/34")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine35)->Name("Engine/35")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine36)->Name("Engine/36")->ArgName("words")->DenseRange(1, 3);
BENCHMARK(Engine36Steady)->Name("Engine/36/steady")->ArgName("segment")->Arg(92)->Arg(512);

} // namespace
} // namespace zorvik
