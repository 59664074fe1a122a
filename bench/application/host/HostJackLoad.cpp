// Full voices through the program's audio host on a running JACK server
// (start one with `jackd --no-realtime -d dummy -r 48000 -p 64`), 256 notes
// or ZORVIK_JACK_BENCH_VOICES:
//
//   build/bench/bin/bench_application_host --benchmark_filter=hostJackLoad
//
// Row 0 builds the host and its engine as the program does (the engine's
// services, the voice and batch renderers, the stream starter, the sample
// readers, one stereo output; the device opened from the stored audio
// settings) and one instrument with the typical full voice of the throughput
// table: a looped 44.1 kHz 24-bit tone, the group's 4-pole low-pass, an
// amplitude AHDSR, a filter AHDSR and a sine LFO on the cutoff, with the
// default velocity, key and pitch bend assignments of a new instrument.
// 256 notes (keys C3..D#4 on each of the 16 channels) reach the host through
// its JACK MIDI input; once 256 voices sound, every call of the host's
// callback (EngineAudioHost::process: MIDI in, the engine's block, outputs
// and meters) is timed on the monotonic clock for ZORVIK_JACK_BENCH_SECONDS
// (default 60). Row 1 renders FluidSynth's voices of the same tone in a
// callback of the same server through the device layer, as the reference;
// row 2 runs them through FluidSynth's own JACK driver, its callback (the
// synth's render of the period) timed alike. Run the rows in turn, one
// process each, for figures taken in the same spells of the machine.
//
// Reported: median, p99 and maximum of the callback's duration as a share of
// the period (and median and p99 of its CPU time, which leaves out the time
// the thread was preempted), the callbacks timed, the xruns the server counted, the voices
// still sounding at the end and the peak of the first output. The host's
// overload guard is off for the run (on a busy machine one preempted block
// would release every voice); guard_trips says how often it would have
// stepped in, replayed from the callback times.
//
// Taken apart: period_cpu_* is the client thread's CPU time from one
// callback's start to the next (the device layer or FluidSynth's driver
// around the callback and the JACK library's wake-up and wait); row 0's
// engine_* is the engine's block alone (from the last MIDI event pulled to
// the end of the callback), the rest of the callback being the host's own
// work before it. With ZORVIK_JACK_BENCH_WARM=n, rows 0 and 2 render n more
// blocks at once after every 16th callback's own (into scratch buffers, so
// the voices run ahead a little) and time the last: warm_block_median_pct against
// paired_block_median_pct, the same callbacks' own blocks, is what the state
// left cold by the period costs. ZORVIK_JACK_BENCH_EVICT (any of "records",
// "areas", "engine", "shared") flushes the voices' records, their DSP areas,
// the engine object or the records all the voices share (the instrument,
// group and zone, the sample's header, the instrument's mix buffers) from the
// caches before each of those extra blocks, to tell which state the cold
// blocks wait for. Rows 0 and 2 also time a fixed
// arithmetic chain and a walk over 4 MB on the same core before and after the
// run (machine_alu_us_*, machine_mem_us_*, and the core's effective clock,
// machine_clock_ghz_*), and row 0 the medians of 8 spans
// of its run (span_min_pct, span_max_pct): runs compared are of the same
// machine only when those agree. The note source leaves the server before
// the timed run, so the host's client runs alone as the reference rows do.
#include "bench/Engine/Voice/JackLoadRun.h"
// GCC 12 takes the SoundFont writer's small vector inserts, inlined here,
// for writes past a zero-sized region (a false -Wstringop-overflow).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include "bench/Engine/Voice/VoiceBenchRig.h"
#include "bench/PairedRounds.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Voice.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "application/host/EngineAudioHost.h"
#include "gp/Settings.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
constexpr int kToneRate = 44100;
constexpr int kToneFrames = kToneRate;
constexpr int kRootKey = 60;

/// What a client's thread spends beyond its timed callback: the thread's
/// CPU time from the start of one callback to the start of the next, that is
/// everything the client does in a period (the JACK library's wake-up and
/// wait, the device layer around the callback, the callback). Written on the
/// audio thread while `durations` is armed, read once the run has stopped.
class PeriodCpu {
public:
    void reserve(int seconds) { m_ns.assign(static_cast<std::size_t>(seconds) * 48000 / 16 + 1024, 0); }

    /// At the start of each callback, before its timer starts.
    void mark(const jackload::CallbackDurations& durations) noexcept
    {
        const std::uint64_t now = jackload::threadCpuNs();
        if (durations.armed() && m_last != 0 && m_count < m_ns.size())
            m_ns[m_count++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(now - m_last, UINT32_MAX));
        m_last = durations.armed() ? now : 0;
    }
    std::vector<std::uint32_t> sorted() const
    {
        std::vector<std::uint32_t> d(m_ns.begin(), m_ns.begin() + static_cast<std::ptrdiff_t>(m_count));
        std::sort(d.begin(), d.end());
        return d;
    }

private:
    std::vector<std::uint32_t> m_ns;
    std::size_t m_count = 0;
    std::uint64_t m_last = 0;
};

/// Share of a period of `frames` at `rate` of the q-quantile of sorted `d`.
double periodShare(const std::vector<std::uint32_t>& d, double q, int frames, int rate)
{
    if (d.empty() || frames <= 0)
        return 0.0;
    const double period = 1e9 * frames / std::max(rate, 1);
    return 100.0 * d[static_cast<std::size_t>(static_cast<double>(d.size() - 1) * q)] / period;
}

void reportPeriodCpu(benchmark::State& state, const PeriodCpu& periods, int frames, int rate)
{
    const std::vector<std::uint32_t> d = periods.sorted();
    state.counters["period_cpu_median_pct"] = periodShare(d, 0.5, frames, rate);
    state.counters["period_cpu_p99_pct"] = periodShare(d, 0.99, frames, rate);
}

/// Blocks rendered after every 16th callback's own: ZORVIK_JACK_BENCH_WARM
/// (1..64; 1 when set otherwise), none when unset.
int warmBlockCount()
{
    const char* e = std::getenv("ZORVIK_JACK_BENCH_WARM");
    return e ? std::clamp(std::atoi(e), 1, 64) : 0;
}

/// The callbacks' own blocks against the blocks rendered at once after them
/// (the same callbacks), as medians.
void reportWarm(benchmark::State& state, const std::vector<std::uint32_t>& coldNs,
    const std::vector<std::uint32_t>& warmNs, std::size_t count, int frames, int rate)
{
    if (count == 0)
        return;
    std::vector<std::uint32_t> cold(coldNs.begin(), coldNs.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::uint32_t> warm(warmNs.begin(), warmNs.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    state.counters["paired_block_median_pct"] = periodShare(cold, 0.5, frames, rate);
    state.counters["warm_block_median_pct"] = periodShare(warm, 0.5, frames, rate);
    state.counters["warm_blocks"] = static_cast<double>(count);
}

/// The program's audio host with each of its callbacks timed, and the
/// callback taken apart: the engine's block (from the last MIDI event pulled
/// to the end of the callback, SamplerEngine::runBlock and the output
/// mapping) against the host's work before it (time record, MIDI in). With
/// ZORVIK_JACK_BENCH_WARM=n, every 16th callback renders n more blocks into
/// scratch buffers at once after its own and times the last alike: the
/// same block with the engine's state warm, beside the block that found it
/// as the period left it.
class TimedHost : public EngineAudioHost {
public:
    using EngineAudioHost::EngineAudioHost;
    static constexpr int kWarmEvery = 16;
    static constexpr int kScratchFrames = 4096;

    jackload::CallbackDurations durations;
    PeriodCpu periods;
    std::atomic<int> frames{0};
    std::atomic<float> peak{0.0f}; ///< of the first output while timed, outside the timed span
    std::vector<std::uint32_t> engineNs, coldNs, warmNs; ///< sized before the run
    std::size_t engineCount = 0, warmCount = 0;
    int warmBlocks = 0; ///< blocks rendered after each 16th callback's own, the last one timed
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> evictRanges;

    void reserve(int seconds)
    {
        durations.reserve(seconds);
        periods.reserve(seconds);
        engineNs.assign(static_cast<std::size_t>(seconds) * 48000 / 16 + 1024, 0);
        coldNs.assign(engineNs.size() / kWarmEvery + 1, 0);
        warmNs.assign(coldNs.size(), 0);
        for (auto& s : m_scratch)
            s.assign(kScratchFrames, 0.0f);
    }

    void process(float** in, float** out, int nIn, int nOut, int n) override
    {
        periods.mark(durations);
        jackload::CallbackTimer timer;
        m_lastPull = 0;
        timer.start();
        const std::uint64_t begin = jackload::monotonicNs();
        EngineAudioHost::process(in, out, nIn, nOut, n);
        const std::uint64_t end = jackload::monotonicNs();
        timer.stop(durations);
        const bool armed = durations.armed();
        const std::uint32_t engine = static_cast<std::uint32_t>(end - (m_lastPull ? m_lastPull : begin));
        if (armed && engineCount < engineNs.size())
            engineNs[engineCount++] = engine;
        if (armed && warmBlocks && ++m_sinceWarm >= kWarmEvery && n <= kScratchFrames
            && warmCount < warmNs.size()) {
            m_sinceWarm = 0;
            float* scratch[2] = {m_scratch[0].data(), m_scratch[1].data()};
            for (int k = 1; k < warmBlocks; ++k)
                samplerEngine().runBlock(scratch, 2, n, nullptr, 0, nullptr);
            for (const auto& r : evictRanges)
                for (std::uintptr_t a = r.first & ~std::uintptr_t(63); a < r.second; a += 64)
                    _mm_clflush(reinterpret_cast<const void*>(a));
            _mm_mfence();
            const std::uint64_t t0 = jackload::monotonicNs();
            samplerEngine().runBlock(scratch, 2, n, nullptr, 0, nullptr);
            const std::uint64_t t1 = jackload::monotonicNs();
            coldNs[warmCount] = engine;
            warmNs[warmCount++] = static_cast<std::uint32_t>(t1 - t0);
        }
        frames.store(n, std::memory_order_relaxed);
        if (nOut > 0 && out[0] && durations.armed()) {
            float p = peak.load(std::memory_order_relaxed);
            for (int i = 0; i < n; ++i)
                p = std::max(p, std::fabs(out[0][i]));
            peak.store(p, std::memory_order_relaxed);
        }
    }

protected:
    bool pullMidiEvent(int frame, AudioMidiEvent* ev, int* nextFrame) override
    {
        const bool got = EngineAudioHost::pullMidiEvent(frame, ev, nextFrame);
        m_lastPull = jackload::monotonicNs();
        return got;
    }

private:
    std::uint64_t m_lastPull = 0;
    int m_sinceWarm = 0;
    std::vector<float> m_scratch[2];
};

/// A JACK client that plays the 256 notes into a MIDI port, 16 a cycle at
/// spread frame offsets, round and round while started. On a busy server
/// without real-time scheduling the MIDI of some cycles never arrives (a
/// MIDI monitor client misses them too), so the notes go on until 256
/// voices sound; a note that came twice takes the place of the oldest voice.
class NoteSource {
public:
    const int notes = jackload::heldVoices();

    NoteSource()
        : m_client(jack_client_open("zorvik-load-keys", JackNoStartServer, nullptr))
    {
        if (!m_client)
            return;
        m_port = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &NoteSource::cycle, this);
        if (!m_port || jack_activate(m_client) != 0) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    ~NoteSource()
    {
        if (m_client)
            jack_client_close(m_client);
    }
    NoteSource(const NoteSource&) = delete;
    NoteSource& operator=(const NoteSource&) = delete;

    bool ok() const { return m_client != nullptr; }
    std::string portName() const { return m_port ? jack_port_name(m_port) : ""; }

    /// Connects the source to the first port matching `pattern`, waiting up
    /// to 3 s for it to appear.
    bool connectTo(const std::string& pattern)
    {
        for (int tries = 0; m_client && tries < 300; ++tries) {
            const char** ports
                = jack_get_ports(m_client, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
            const std::string to = ports && ports[0] ? ports[0] : "";
            if (ports)
                jack_free(ports);
            if (!to.empty())
                return jack_connect(m_client, portName().c_str(), to.c_str()) == 0;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void start() { m_go.store(true, std::memory_order_release); }
    void stop() { m_go.store(false, std::memory_order_release); }
    /// Leaves the server: the timed periods run the host's client alone, as
    /// the reference rows run theirs (the voices go on sounding).
    void close()
    {
        if (m_client)
            jack_client_close(m_client);
        m_client = nullptr;
        m_port = nullptr;
    }

private:
    static int cycle(jack_nframes_t frames, void* self)
    {
        auto& s = *static_cast<NoteSource*>(self);
        void* buffer = jack_port_get_buffer(s.m_port, frames);
        jack_midi_clear_buffer(buffer);
        if (!s.m_go.load(std::memory_order_acquire))
            return 0;
        const jack_nframes_t step = std::max<jack_nframes_t>(frames / 16, 1);
        for (jack_nframes_t k = 0; k < 16; ++k) {
            jack_midi_data_t* m = jack_midi_event_reserve(buffer, std::min(k * step, frames - 1), 3);
            if (!m)
                break;
            m[0] = static_cast<jack_midi_data_t>(0x90 | s.m_next / 16);
            m[1] = static_cast<jack_midi_data_t>(48 + s.m_next % 16);
            m[2] = 127;
            s.m_next = (s.m_next + 1) % s.notes;
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    std::atomic<bool> m_go{false};
    int m_next = 0; // the source's own thread only
};

/// The tone of the throughput table (partials 1, 3 and 7 of middle C) as a
/// 44.1 kHz 24-bit mono WAV file.
bool writeTone(const std::filesystem::path& file)
{
    std::vector<unsigned char> b;
    auto put = [&b](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    const std::uint32_t dataBytes = 3u * kToneFrames;
    tag("RIFF");
    put(36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2); // PCM
    put(1, 2); // mono
    put(kToneRate, 4);
    put(3 * kToneRate, 4);
    put(3, 2);
    put(24, 2);
    tag("data");
    put(dataBytes, 4);
    for (int i = 0; i < kToneFrames; ++i) {
        const double t = 2.0 * M_PI * 261.6256 * i / kToneRate;
        const double x = 0.4 * std::sin(t) + 0.2 * std::sin(3.0 * t) + 0.1 * std::sin(7.0 * t);
        put(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 8388607.0))), 3);
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

/// Slot 0 holds the typical full voice over `tone`; false when the sample
/// or the slot cannot be had.
bool buildTypicalInstrument(SamplerEngine& engine, const std::filesystem::path& tone)
{
    if (engine.newInstrument(0) != 0)
        return false;
    LocationPath path;
    const std::string text = tone.string();
    path.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    const std::int32_t z = engine.addSamplesToGroup(0, path, 0, 0, 1, nullptr);
    if (z < 0)
        return false;
    Group& g = *engine.group(0, 0);
    g.inserts.filter.cutoff = 0.55f;
    g.inserts.filter.resonance = 0.3f;
    engine.insertGroupEffect(0, kFxFilter, 0, 6); // the 4-pole low-pass
    ProcessingSuspension bracket(engine);
    // A new instrument plays 32 voices at most: the user raises its limit, to
    // the notes held (a note that comes twice takes the oldest voice's place).
    engine.instrument(0)->voiceGroups[0].maxNumVoices = static_cast<std::int16_t>(jackload::heldVoices());
    Zone& zone = *engine.zone(0, z);
    zone.lowKey = 0;
    zone.highKey = 127;
    zone.lowVelocity = 1;
    zone.highVelocity = 127;
    zone.rootKey = kRootKey;
    zone.loops[0].loopStart = kToneFrames / 2;
    zone.loops[0].loopLength = kToneFrames / 2 - 100;
    zone.loops[0].mode = kLoopUntilEnd;
    zone.clampToSample();

    auto envelope = [](InternalModulatorSlot& m, float attack, float decay, float sustain) {
        m.kind = kModEnvelope;
        m.envelope.type = kEnvelopeAhdsr;
        m.envelope.attack = attack;
        m.envelope.hold = 0.0f;
        m.envelope.decay = decay;
        m.envelope.sustain = sustain;
        m.envelope.release = 300.0f;
        m.retrigger = 1;
    };
    envelope(g.intMods[0], 5.0f, 20000.0f, 0.5f);
    g.intMods[0].routing.entries[0] = {kTargetVolume, -1, 1.0f};
    g.intMods[0].routing.count = 1;
    envelope(g.intMods[1], 20.0f, 15000.0f, 0.4f);
    g.intMods[1].routing.entries[0] = {kTargetFilterCutoff, -1, 0.3f};
    g.intMods[1].routing.count = 1;
    InternalModulatorSlot& lfo = g.intMods[2];
    lfo.kind = kModLfo;
    lfo.waveform = 0;
    lfo.levelSine = 1.0f;
    lfo.frequency = 5.0f;
    lfo.retrigger = 1;
    lfo.routing.entries[0] = {kTargetFilterCutoff, -1, 0.2f};
    lfo.routing.count = 1;
    bool changed = false;
    g.updateAllModulators(changed);
    engine.instrument(0)->markAllZonesChanged();
    engine.markVoicesChanged(0, -1);
    return g.filterObject() != nullptr && g.modulatorAt(0) && g.modulatorAt(1) && g.modulatorAt(2);
}

/// How often the device layer's overload guard would have released the
/// voices over the timed callbacks: its meter reads 110% of each block's
/// share of the period, smoothed 0.7 / 0.3, and the guard steps in when the
/// meter stands at the host's limit before two blocks in a row (then the
/// outputs rest, which is taken to start the meter afresh).
int guardTrips(const jackload::CallbackDurations& durations, int frames, int rate)
{
    const double period = 1e9 * frames / std::max(rate, 1);
    const std::vector<std::uint32_t> d = durations.inOrder();
    double meter = 0.0;
    int over = 0, trips = 0;
    for (std::uint32_t ns : d) {
        over = meter >= EngineAudioHost::kOverloadLimitPercent ? over + 1 : 0;
        if (over >= 2) {
            ++trips;
            over = 0;
            meter = 0.0;
            continue;
        }
        meter = std::min(100.0, 0.7 * meter + 0.3 * 110.0 * ns / period);
    }
    return trips;
}

/// The settings store in a folder of its own for the run; removed at the end.
struct RunSettings {
    std::filesystem::path dir;

    RunSettings()
        : dir(std::filesystem::temp_directory_path() / ("zorvik-hostload-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir);
        setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1);
        gpCreateSettings("ZorvikHostLoad");
    }
    ~RunSettings()
    {
        gpDestroySettings();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        unsetenv("ZORVIK_CONFIG_DIR");
    }
};

/// The machine's speed beside the run, from the benchmark's own thread on
/// the same core: a fixed chain of multiply-adds and a scattered walk over
/// 4 MB (past the core's own caches), each the best of 20, in microseconds.
/// The host's figures move with them when the machine under the run is busy
/// (other guests, a build), which a change of the engine's code does not do.
void reportMachineProbe(benchmark::State& state, const char* when)
{
    std::vector<unsigned char> buf(std::size_t(4) << 20, 1);
    double alu = 1e18, mem = 1e18;
    double x = 1.0;
    unsigned acc = 0;
    for (int rep = 0; rep < 20; ++rep) {
        std::uint64_t t0 = jackload::threadCpuNs();
        for (int i = 0; i < 200000; ++i)
            x = x * 1.0000001 + 1e-9;
        benchmark::DoNotOptimize(x);
        std::uint64_t t1 = jackload::threadCpuNs();
        alu = std::min(alu, static_cast<double>(t1 - t0) / 1e3);
        t0 = jackload::threadCpuNs();
        for (std::size_t i = 0; i < buf.size(); i += 64)
            acc += buf[(i * 97) % buf.size()];
        benchmark::DoNotOptimize(acc);
        t1 = jackload::threadCpuNs();
        mem = std::min(mem, static_cast<double>(t1 - t0) / 1e3);
    }
    state.counters[std::string("machine_alu_us_") + when] = alu;
    state.counters[std::string("machine_mem_us_") + when] = mem;
    state.counters[std::string("machine_clock_ghz_") + when] = bench::effectiveClockGhz();
}

/// The lowest and highest median of the callbacks' CPU times over 8 equal
/// spans of the run: a spread here is the machine changing under one process.
void reportSpans(benchmark::State& state, const jackload::CallbackDurations& d, int frames, int rate)
{
    const std::vector<std::uint32_t> all = d.inOrder(true);
    double lo = 1e9, hi = 0;
    for (int k = 0; k < 8 && all.size() >= 64; ++k) {
        std::vector<std::uint32_t> part(all.begin() + static_cast<std::ptrdiff_t>(all.size() * k / 8),
            all.begin() + static_cast<std::ptrdiff_t>(all.size() * (k + 1) / 8));
        std::sort(part.begin(), part.end());
        const double m = periodShare(part, 0.5, frames, rate);
        lo = std::min(lo, m);
        hi = std::max(hi, m);
    }
    state.counters["span_min_pct"] = lo;
    state.counters["span_max_pct"] = hi;
}

void throughHost(benchmark::State& state)
{
    RunSettings settings;
    const std::filesystem::path tone = settings.dir / "tone.wav";
    if (!writeTone(tone)) {
        state.SkipWithError("the tone cannot be written");
        return;
    }
    // As the program: the host makes and starts the engine, then the
    // renderers and readers go in.
    auto host = std::make_unique<TimedHost>(EngineServices{});
    host->setOutputLayout(1, 0);
    // The overload guard would release every voice at the first late block
    // (a callback preempted on a busy machine without real-time scheduling):
    // off for the run; guardTrips() replays it from the callback times.
    host->setOverloadProtection(false, EngineAudioHost::kOverloadLimitPercent);
    SamplerEngine& engine = host->samplerEngine();
    installSampleReaders();
    engine.setRenderer(render::voiceRenderer());
    engine.setBatchRenderer(render::voicesRenderer());
    engine.setStreamStarter(&render::attachStream);
    if (!buildTypicalInstrument(engine, tone)) {
        state.SkipWithError("the instrument cannot be built");
        return;
    }

    auto name = [&](const std::string& k) { return host->audioSystem()->settingsName(k); };
    gpSettings->writeString(name("AudioDevice").c_str(), "JACK", 0);
    gpSettings->writeInt(name("OutputChannel 0").c_str(), 0, 0);
    gpSettings->writeInt(name("OutputChannel 1").c_str(), 1, 0);
    gpSettings->writeInt(name("SampleRate").c_str(), voicebench::kRate, 0);
    gpSettings->writeInt(name("MidiInPort 0").c_str(), 1, 0);
    host->registerSetupControls(0);
    const int seconds = jackload::runSeconds();
    host->reserve(seconds);
    host->warmBlocks = warmBlockCount();
    if (const char* e = std::getenv("ZORVIK_JACK_BENCH_EVICT")) {
        const std::string what = e;
        if (what.find("records") != std::string::npos)
            for (Voice* v : engine.voicePool().voicesByIndex)
                if (v)
                    host->evictRanges.emplace_back(reinterpret_cast<std::uintptr_t>(v),
                        reinterpret_cast<std::uintptr_t>(v) + sizeof(Voice));
        if (what.find("areas") != std::string::npos) {
            const auto a = reinterpret_cast<std::uintptr_t>(engine.voiceArea(0));
            host->evictRanges.emplace_back(a, a + static_cast<std::uintptr_t>(voiceAreaSize()) * kMaxVoices);
        }
        if (what.find("engine") != std::string::npos) {
            const auto a = reinterpret_cast<std::uintptr_t>(&engine);
            host->evictRanges.emplace_back(a, a + sizeof(SamplerEngine));
        }
        if (what.find("shared") != std::string::npos) {
            // What every voice of the instrument reads beside its own state:
            // the instrument, group and zone records, the sample's header and
            // the instrument's mix buffers.
            auto add = [&](const void* p, std::size_t bytes) {
                if (p)
                    host->evictRanges.emplace_back(
                        reinterpret_cast<std::uintptr_t>(p), reinterpret_cast<std::uintptr_t>(p) + bytes);
            };
            add(engine.instrument(0), sizeof(Instrument));
            add(engine.group(0, 0), sizeof(Group));
            add(engine.zone(0, 0), sizeof(Zone));
            add(engine.zone(0, 0)->sample, sizeof(SampleData));
            for (int side = 0; side < 2; ++side)
                add(engine.instrumentBuffer(0, side), SamplerEngine::kBlockFrames * sizeof(float));
        }
    }
    host->durations.disarm();
    struct StopAtExit {
        TimedHost& host;
        ~StopAtExit() { host.stop(); }
    } stopAtExit{*host};
    if (!host->loadSettings()) {
        state.SkipWithError("the JACK device cannot be opened from the settings");
        return;
    }
    AudioSystem& sys = *host->audioSystem();
    const int rate = sys.getSampleRate(sys.audioDevice());

    NoteSource notes;
    if (!notes.ok() || !notes.connectTo("Zorvik.*:midi_in")) {
        state.SkipWithError("the notes cannot reach the host's MIDI input");
        return;
    }
    notes.start();
    std::atomic<std::int32_t>& sounding = engine.voicePool().activeVoiceCount;
    for (int waited = 0; waited < 500 && sounding.load() < notes.notes; ++waited)
        std::this_thread::sleep_for(10ms);
    notes.stop();
    std::this_thread::sleep_for(1s); // the last notes in flight and the fades of voices taken over
    notes.close();
    if (sounding.load() < notes.notes) {
        const std::string why = "only " + std::to_string(sounding.load()) + " of "
            + std::to_string(notes.notes) + " voices sound";
        state.SkipWithError(why.c_str());
        return;
    }

    reportMachineProbe(state, "before");
    const std::uint32_t xrunsBefore = dspJackXrunCount();
    for (auto _ : state) {
        host->durations.arm();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        host->durations.disarm();
    }
    const std::uint32_t xruns = dspJackXrunCount() - xrunsBefore;
    jackload::report(state, jackload::figuresOf(host->durations, host->frames.load(), rate, xruns));
    state.counters["voices_end"] = sounding.load();
    reportMachineProbe(state, "after");
    reportSpans(state, host->durations, host->frames.load(), rate);
    state.counters["peak"] = host->peak.load();
    state.counters["guard_trips"] = guardTrips(host->durations, host->frames.load(), rate);
    reportPeriodCpu(state, host->periods, host->frames.load(), rate);
    {
        const int frames = host->frames.load();
        std::vector<std::uint32_t> engineNs(
            host->engineNs.begin(), host->engineNs.begin() + static_cast<std::ptrdiff_t>(host->engineCount));
        std::sort(engineNs.begin(), engineNs.end());
        state.counters["engine_median_pct"] = periodShare(engineNs, 0.5, frames, rate);
        state.counters["engine_p99_pct"] = periodShare(engineNs, 0.99, frames, rate);
        reportWarm(state, host->coldNs, host->warmNs, host->warmCount, frames, rate);
        // The engine's state of one voice: its record and its DSP area.
        state.counters["voice_record_bytes"] = static_cast<double>(sizeof(Voice));
        state.counters["voice_area_bytes"] = static_cast<double>(voiceAreaSize());
    }
    const SampleData& held = *engine.zone(0, 0)->sample;
    char label[160];
    std::snprintf(label, sizeof label,
        "Zorvik through the program's audio host, %d typical voices (sample held as %d-bit%s, %d Hz, %d "
        "frames)",
        notes.notes, held.bits, held.inflateToFloat ? " inflated to float" : "", held.rate, held.frames);
    state.SetLabel(label);
}

void fluidOnJack(benchmark::State& state)
{
    voicebench::Fluid fluid(voicebench::writeSoundFont(), true, 0, jackload::heldVoices(), false);
    if (!fluid.ok) {
        state.SkipWithError("FluidSynth did not load the test SoundFont");
        return;
    }
    // The client's thread's CPU time per period as well: beside row 2 it
    // tells the device layer's work around the callback from FluidSynth's
    // driver's.
    struct Client : jackload::RenderClient {
        PeriodCpu periods;
        std::atomic<int> frames{0};
        void process(float** in, float** out, int nIn, int nOut, int n) override
        {
            periods.mark(durations);
            jackload::RenderClient::process(in, out, nIn, nOut, n);
            frames.store(n, std::memory_order_relaxed);
        }
    } client;
    client.periods.reserve(jackload::runSeconds());
    client.render = [&](float* l, float* r, int n) { fluid.renderBlock(l, r, n); };
    if (!jackload::measureOnJack(state, client))
        return;
    reportPeriodCpu(state, client.periods, client.frames.load(), voicebench::kRate);
    state.counters["voices_end"] = fluid.voices();
    state.SetLabel("reference: FluidSynth " + std::string(fluid_version_str()) + ", "
        + std::to_string(fluid.voices()) + " voices of the tone");
}

/// FluidSynth's synth in its own JACK driver, every call of the driver's
/// callback timed.
struct FluidDriverCallback {
    fluid_synth_t* synth = nullptr;
    jackload::CallbackDurations durations;
    PeriodCpu periods;
    std::atomic<int> frames{0};

    // With ZORVIK_JACK_BENCH_WARM set, every 16th callback renders more
    // blocks into scratch buffers at once after its own, as the host's row.
    int warmBlocks = 0;
    std::vector<std::uint32_t> coldNs, warmNs; ///< sized before the run
    std::size_t warmCount = 0;
    int sinceWarm = 0;
    std::vector<float> scratch[2];

    void reserveWarm(int seconds)
    {
        coldNs.assign(static_cast<std::size_t>(seconds) * 48000 / 16 / TimedHost::kWarmEvery + 1, 0);
        warmNs.assign(coldNs.size(), 0);
        for (auto& b : scratch)
            b.assign(TimedHost::kScratchFrames, 0.0f);
    }

    static int process(void* self, int len, int nfx, float* fx[], int nout, float* out[])
    {
        auto& c = *static_cast<FluidDriverCallback*>(self);
        c.periods.mark(c.durations);
        jackload::CallbackTimer timer;
        timer.start();
        const std::uint64_t begin = jackload::monotonicNs();
        int result;
        if (nfx == 0) {
            // The driver's buffers come cleared; the effects (off) would mix into the outputs.
            float* mixed[4] = {out[0], out[1], out[0], out[1]};
            result = fluid_synth_process(c.synth, len, 4, mixed, nout, out);
        } else {
            result = fluid_synth_process(c.synth, len, nfx, fx, nout, out);
        }
        const std::uint64_t end = jackload::monotonicNs();
        timer.stop(c.durations);
        if (c.durations.armed() && c.warmBlocks && ++c.sinceWarm >= TimedHost::kWarmEvery
            && len <= TimedHost::kScratchFrames && c.warmCount < c.warmNs.size()) {
            c.sinceWarm = 0;
            std::fill_n(c.scratch[0].data(), len, 0.0f);
            std::fill_n(c.scratch[1].data(), len, 0.0f);
            float* l = c.scratch[0].data();
            float* r = c.scratch[1].data();
            float* mixed[4] = {l, r, l, r};
            float* two[2] = {l, r};
            for (int k = 1; k < c.warmBlocks; ++k)
                fluid_synth_process(c.synth, len, 4, mixed, 2, two);
            const std::uint64_t t0 = jackload::monotonicNs();
            fluid_synth_process(c.synth, len, 4, mixed, 2, two);
            const std::uint64_t t1 = jackload::monotonicNs();
            c.coldNs[c.warmCount] = static_cast<std::uint32_t>(end - begin);
            c.warmNs[c.warmCount++] = static_cast<std::uint32_t>(t1 - t0);
        }
        c.frames.store(len, std::memory_order_relaxed);
        return result;
    }
};

void fluidOwnDriver(benchmark::State& state)
{
    voicebench::Fluid fluid(voicebench::writeSoundFont(), true, 0, jackload::heldVoices(), false);
    if (!fluid.ok) {
        state.SkipWithError("FluidSynth did not load the test SoundFont");
        return;
    }
    FluidDriverCallback callback;
    callback.synth = fluid.synth;
    const int seconds = jackload::runSeconds();
    callback.durations.reserve(seconds);
    callback.periods.reserve(seconds);
    callback.reserveWarm(seconds);
    callback.warmBlocks = warmBlockCount();
    callback.durations.disarm();
    fluid_settings_setstr(fluid.settings, "audio.driver", "jack");
    fluid_settings_setstr(fluid.settings, "audio.jack.id", "fluidsynth-load");
    fluid_settings_setint(fluid.settings, "audio.jack.autoconnect", 0);
    fluid_settings_setint(fluid.settings, "audio.jack.multi", 0);
    fluid_audio_driver_t* driver
        = new_fluid_audio_driver2(fluid.settings, &FluidDriverCallback::process, &callback);
    if (!driver) {
        state.SkipWithError("FluidSynth's JACK driver did not start");
        return;
    }
    reportMachineProbe(state, "before");
    for (auto _ : state) {
        callback.durations.arm();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        callback.durations.disarm();
    }
    delete_fluid_audio_driver(driver);
    reportMachineProbe(state, "after");
    jackload::report(
        state, jackload::figuresOf(callback.durations, callback.frames.load(), voicebench::kRate, 0));
    reportPeriodCpu(state, callback.periods, callback.frames.load(), voicebench::kRate);
    reportWarm(state, callback.coldNs, callback.warmNs, callback.warmCount, callback.frames.load(),
        voicebench::kRate);
    // The device layer counts the xruns of its own clients only.
    state.counters.erase("xruns");
    state.counters["voices_end"] = fluid.voices();
    state.SetLabel("reference: FluidSynth " + std::string(fluid_version_str()) + " in its own JACK driver, "
        + std::to_string(fluid.voices()) + " voices of the tone");
}

void hostJackLoad(benchmark::State& state)
{
    if (!dspJackServerRunning()) {
        state.SkipWithError("no JACK server runs");
        return;
    }
    voicebench::ensureQuietEngineHeap();
    if (state.range(0) == 0)
        throughHost(state);
    else if (state.range(0) == 1)
        fluidOnJack(state);
    else
        fluidOwnDriver(state);
}
BENCHMARK(hostJackLoad)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace zorvik
