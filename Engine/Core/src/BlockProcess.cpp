// The block process, the audio host's block sequence, the block epoch and the
// suspend bracket.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Core/MidiValues.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/SendEffects.h"
#include "Engine/Modulation/Modulator.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace zorvik {

namespace {

// The stand-alone program's device feature: direct voice outputs always go
// through the engine's scratch channels, and the meters include them.
constexpr bool kDirectOutputsThroughScratch = true;
constexpr std::int32_t kMeterStepWithDirect = 4;
constexpr float kSuspendFadeMs = 10.0f;
constexpr double kAudioStallMs = 250.0;
/// A block that stays open this long while a suspend waits is a hung audio
/// thread: the suspend reports failure instead of touching the voices.
constexpr double kHungBlockMs = 1000.0;
constexpr std::int32_t kStandbyBlocks = 1000;

void clearFrames(float* p, std::int32_t frames)
{
    if (p)
        std::memset(p, 0, static_cast<std::size_t>(frames) * sizeof(float));
}

void addFrames(float* to, const float* from, std::int32_t frames)
{
    for (std::int32_t i = 0; i < frames; ++i)
        to[i] += from[i];
}

// Renders nothing but keeps the voice's fade going, so that voices still end
// when no render path is installed.
void advanceFadeSilently(Voice& v, std::int32_t frames, float rate)
{
    if (v.fadeState != kFadingOut)
        return;
    v.fadeProgress[0] += frames;
    v.fadeProgress[1] = v.fadeProgress[0];
    if (static_cast<float>(v.fadeProgress[0]) >= v.fadeTimeMs * rate * 0.001f)
        v.fadeState = kSilent;
}

// The gather walk is the block's first touch of each voice's own lines,
// which the other voices' renders pushed out of the cache: the lines of the
// voices a few places ahead are asked for early, so that their fetches
// overlap the work on this one. The walk reads the first line of a voice
// (its head, up to its send inputs, instrument and monitor); a voice
// with copies that share their group's curve also has those copies begun
// here, and their lines are asked for a few places later, once the voice's
// head (which says whether it has any) has arrived.
constexpr std::int32_t kCopiesAhead = 4;
constexpr std::int32_t kVoiceAhead = 8;
// The walk after the batch reads a voice's head and little else, so a
// step is far shorter than the gather's: its heads are asked for further
// ahead to arrive in time.
constexpr std::int32_t kEndsAhead = 16;

inline void prefetchLine(const void* p, bool forWrite) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    if (forWrite)
        __builtin_prefetch(p, 1, 3);
    else
        __builtin_prefetch(p, 0, 3);
#else
    (void)p;
    (void)forWrite;
#endif
}

void prefetchForGather(const Relaxed<Voice*>* byActivity, std::int32_t i, std::int32_t active) noexcept
{
    if (i + kVoiceAhead < active) {
        const Voice& w = *byActivity[i + kVoiceAhead];
        prefetchLine(&w, true);
        // The render's first test reads the sample pointer on the second
        // line; asked for here, it has long arrived when the voice's turn
        // comes, even in a block whose voices all come from main memory.
        prefetchLine(&w.sample, true);
    }
    if (i + kCopiesAhead < active) {
        const Voice& w = *byActivity[i + kCopiesAhead];
        if (w.sharedCopies == 0)
            return;
        prefetchLine(&w.modulators[0], false);
    }
}

/// The send inputs of the voices in the gather, asked once per run of voices
/// of one instrument (the voices by activity mostly come in such runs): every
/// voice of a run then sees the instrument's state of one moment. A preview
/// voice feeds no send and is asked on its own.
class SendInputsOfRun {
public:
    const OutputPair* of(const Voice& v, bool audition) noexcept
    {
        if (audition)
            return nullptr;
        if (!m_asked || v.instrument != m_instrument) {
            m_asked = true;
            m_instrument = v.instrument;
            m_inputs = voiceSendInputs(v);
        }
        return m_inputs;
    }

private:
    const Instrument* m_instrument = nullptr;
    const OutputPair* m_inputs = nullptr;
    bool m_asked = false;
};

} // namespace

// ---------------------------------------------------------------------------
// Block epoch

namespace {
// The engine whose block this thread is running (null outside a block).
thread_local const SamplerEngine* t_blockEngine = nullptr;
} // namespace

bool SamplerEngine::insideBlockOnThisThread() const noexcept
{
    return t_blockEngine == this;
}

bool SamplerEngine::beginBlock() noexcept
{
    std::uint32_t e = m_blockEpoch.load(std::memory_order_seq_cst);
    if (e & 1u)
        return false;
    if (!m_blockEpoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst))
        return false;
    // A suspend asked for every voice to fade: the audio thread does it, so
    // the main thread never writes a voice the block is rendering.
    const std::uint32_t request = m_fadeRequest.load(std::memory_order_acquire);
    if (request != m_fadeSeen) {
        m_fadeSeen = request;
        fadeAllVoices();
    }
    t_blockEngine = this;
    return true;
}

void SamplerEngine::endOfBlock() noexcept
{
    if (t_blockEngine == this)
        t_blockEngine = nullptr;
    m_blockEpoch.fetch_add(1, std::memory_order_seq_cst);
}

double SamplerEngine::nowMs() const
{
    if (m_services.clock)
        return m_services.clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool SamplerEngine::waitForBlockBoundary(std::int32_t timeoutMs) const
{
    if (!isRunning() || m_audioActive.load(std::memory_order_acquire) == 0 || holdsEpochOnThisThread())
        return true;
    const std::uint32_t start = blockEpoch();
    if ((start & 1u) == 0)
        return true; // no block in progress; the next one sees what was stored before
    const double deadline = nowMs() + std::max(timeoutMs, 0);
    while (blockEpoch() == start) {
        if (nowMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Suspend bracket

void SamplerEngine::fadeAllVoices()
{
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = m_voicePool.voicesByActivity[i];
        if (v->fadeState == kPlaying)
            v->startFastFade(kSuspendFadeMs);
    }
    clearSliceSequences();
    m_retriggerCount = 0;
}

void SamplerEngine::renderStandbyBlock()
{
    std::vector<float> buffer(static_cast<std::size_t>(kBlockFrames), 0.0f);
    float* channels[kOutputChannels];
    std::fill(std::begin(channels), std::end(channels), buffer.data());
    fadeAllVoices();
    for (std::int32_t b = 0; b < kStandbyBlocks && m_voicePool.activeVoiceCount.load() > 0; ++b)
        processBlock(channels, nullptr, kBlockFrames, true);
}

namespace {
// The engine whose block epoch this thread holds for a suspend bracket.
thread_local const SamplerEngine* t_epochHolder = nullptr;
} // namespace

bool SamplerEngine::holdsEpochOnThisThread() const noexcept
{
    return t_epochHolder == this;
}

bool SamplerEngine::takeEpoch(double deadlineMs)
{
    for (;;) {
        std::uint32_t e = m_blockEpoch.load(std::memory_order_seq_cst);
        if ((e & 1u) == 0 && m_blockEpoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst)) {
            m_heldEpoch = e + 1; // odd: never 0 while held
            t_epochHolder = this;
            // Blocks are held off from here: a fade a suspend asked for and
            // no block has served is this thread's to do.
            m_fadeSeen = m_fadeRequest.load(std::memory_order_acquire);
            return true;
        }
        if (nowMs() >= deadlineMs)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void SamplerEngine::releaseEpoch() noexcept
{
    // A bracket may end on another thread than the one that opened it (a
    // token handed over): the engine, not the thread, knows it is held.
    if (m_heldEpoch == 0)
        return;
    if (t_epochHolder == this)
        t_epochHolder = nullptr;
    const std::uint32_t held = m_heldEpoch;
    m_heldEpoch = 0;
    m_blockEpoch.store(held + 1, std::memory_order_seq_cst);
}

bool SamplerEngine::suspendProcessing()
{
    // The audio thread cannot wait for its own block to end.
    if (insideBlockOnThisThread())
        return false;
    m_processingSuspended.store(1, std::memory_order_seq_cst);
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (Instrument* ins = m_multi.instrument(s))
            ins->suspended.store(1, std::memory_order_seq_cst);

    // A suspend inside a bracket this thread already holds: no block runs,
    // the voices are this thread's.
    if (holdsEpochOnThisThread()) {
        for (std::int32_t p = m_voicePool.activeVoiceCount.load() - 1; p >= 0; --p)
            m_voicePool.resetVoice(static_cast<std::uint16_t>(p));
        return true;
    }

    if (isRunning() && m_audioActive.load(std::memory_order_acquire) != 0) {
        // Let the audio thread fade the voices out, so the edit does not click.
        std::uint32_t lastEpoch = blockEpoch();
        double lastProgress = nowMs();
        for (;;) {
            // Each slice asks again, so a voice a note-on started just before
            // the flags were seen fades too.
            m_fadeRequest.fetch_add(1, std::memory_order_release);
            const std::uint32_t e = blockEpoch();
            const double now = nowMs();
            if (m_voicePool.activeVoiceCount.load(std::memory_order_acquire) == 0)
                break;
            if (e != lastEpoch) {
                lastEpoch = e;
                lastProgress = now;
            } else if ((e & 1u) == 0 && now - lastProgress >= kAudioStallMs) {
                break; // the device has stopped calling: the fades are rendered below
            } else if ((e & 1u) != 0 && now - lastProgress >= kHungBlockMs) {
                break; // a block hangs: the epoch below is not taken either
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // The epoch is held for the whole bracket: from here until the resume no
    // block runs (the audio host outputs silence), so nothing the blocks own
    // changes under the edit. When it cannot be held, nothing is touched.
    if (!takeEpoch(nowMs() + kHungBlockMs))
        return false;
    fadeAllVoices();
    if (m_voicePool.activeVoiceCount.load() > 0) {
        // Voices a stalled device left, or a note-on of the last block
        // started, are rendered out here while audio runs; whatever remains
        // ends.
        if (isRunning() && m_audioActive.load(std::memory_order_acquire) != 0)
            renderStandbyBlock();
        for (std::int32_t p = m_voicePool.activeVoiceCount.load() - 1; p >= 0; --p)
            m_voicePool.resetVoice(static_cast<std::uint16_t>(p));
    }
    collectAuditionReleases();
    clearSliceSequences();
    m_scratch.streamRefillRequested.store(0, std::memory_order_relaxed);
    m_streaming.refillPending.store(0, std::memory_order_relaxed);
    if (m_services.diskStreamer)
        m_services.diskStreamer->sync();
    for (Voice* v : m_voicePool.voicesByIndex)
        if (v && v->streamSlotFree) {
            *v->streamSlotFree = 1;
            v->streamSlotFree = nullptr;
        }
    // The streaming thread is idle after the sync: nothing it filled is in use.
    m_voicePool.releaseBusyStreamSlots();
    return true;
}

void SamplerEngine::resumeProcessing()
{
    // Still suspended: the tables the note handler reads are rebuilt from
    // whatever the bracket changed.
    if (m_heldEpoch != 0 || !isRunning() || m_audioActive.load(std::memory_order_acquire) == 0)
        buildKeyIndices();
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (Instrument* ins = m_multi.instrument(s))
            ins->suspended.store(0, std::memory_order_release);
    m_processingSuspended.store(0, std::memory_order_release);
    releaseEpoch();
}

int SamplerEngine::holdBlocks()
{
    if (m_suspendDepth > 0 || holdsEpochOnThisThread())
        return 0;
    if (insideBlockOnThisThread() || !takeEpoch(nowMs() + kHungBlockMs))
        return -1;
    return 1;
}

bool SamplerEngine::updateGroupPlaybackEngine(Group& g, bool* changed)
{
    // The same engine class is configured in place (the voices read its
    // settings when they refresh).
    if (!g.playbackEngineWillChange())
        return g.updatePlaybackEngine(changed);
    bool ok = false;
    withBlocksHeld([&] { ok = g.updatePlaybackEngine(changed); });
    return ok;
}

ProcessingSuspension::ProcessingSuspension(SamplerEngine& engine)
    : m_engine(engine)
    , m_ok(true)
{
    if (m_engine.m_suspendDepth++ == 0)
        m_engine.m_suspendOk = m_engine.suspendProcessing();
    m_ok = m_engine.m_suspendOk;
}

ProcessingSuspension::~ProcessingSuspension()
{
    if (--m_engine.m_suspendDepth == 0)
        m_engine.resumeProcessing();
}

SuspensionToken::SuspensionToken(SamplerEngine& engine)
    : m_bracket(std::make_unique<ProcessingSuspension>(engine))
{
}

SuspensionToken::~SuspensionToken() = default;
SuspensionToken::SuspensionToken(SuspensionToken&&) noexcept = default;
SuspensionToken& SuspensionToken::operator=(SuspensionToken&&) noexcept = default;

bool SuspensionToken::ok() const
{
    return m_bracket && m_bracket->ok();
}

void SuspensionToken::release()
{
    m_bracket.reset();
}

// ---------------------------------------------------------------------------
// The audio host's block

void SamplerEngine::runBlock(float** outputs, std::int32_t outputCount, std::int32_t frames,
    const BlockMidiEvent* events, std::int32_t eventCount, const AudioTimeInfo* timeInfo) noexcept
{
    outputCount = std::clamp<std::int32_t>(outputCount, 0, kOutputChannels);
    for (std::int32_t c = 0; c < outputCount; ++c)
        clearFrames(outputs[c], std::max(frames, 0));
    if (frames <= 0 || !beginBlock())
        return;
    // Inside the block the audio thread is the one editing: the rate's
    // set-up holds nothing and waits for nothing.
    if (const std::int32_t rate = m_requestedRate.exchange(0, std::memory_order_acq_rel); rate != 0)
        setSampleRate(rate);
    for (std::int32_t i = 0; i < eventCount; ++i) {
        const BlockMidiEvent& ev = events[i];
        handleMidi(ev.status, ev.data1, ev.data2, std::max(ev.frameOffset, 0), 0);
    }
    flushLocalMidiEvents();
    startAuditionVoices();
    handleMidi(0, 0, 0, 0, 0);
    runAutomationPass();

    float* piece[kOutputChannels] = {};
    for (std::int32_t done = 0; done < frames;) {
        const std::int32_t n = std::min(frames - done, kBlockFrames);
        for (std::int32_t c = 0; c < outputCount; ++c)
            piece[c] = outputs[c] ? outputs[c] + done : nullptr;
        processNetworkSync(n, timeInfo);
        advanceSliceSequences(n);
        // Checked after the clock step and the slice notes, which may start
        // voices: the piece of a note renders whole, from the note's frame.
        if (restsThisPiece()) {
            passSilentPiece(n);
        } else {
            processBlock(piece, nullptr, n, true);
            countQuietFrames(piece, outputCount, n);
        }
        done += n;
    }
    followHostTempo(timeInfo);
    endOfBlock();
}

// ---------------------------------------------------------------------------
// Silence

namespace {
// Frames with nothing sounding after which a piece skips its render. A send
// effect with silent input gives silent output once its lines have run out:
// a delay's echo comes back at the latest after its line, a reverb's
// pre-delay and rooms are shorter. Tails that ring longer keep their
// outputs from silence and the count from starting. Every meter has shown
// the silence by then as well (one ring entry per piece).
constexpr std::int64_t kQuietFramesBeforeRest
    = std::int64_t{DelayEffect::kLineFrames} + ReverbEffect::kFrames + SamplerEngine::kBlockFrames;
static_assert(kQuietFramesBeforeRest >= std::int64_t{LevelMeter::kRing} * SamplerEngine::kBlockFrames);
} // namespace

void SamplerEngine::countQuietFrames(
    float* const* outputs, std::int32_t outputCount, std::int32_t frames) noexcept
{
    bool quiet = m_voicePool.activeVoiceCount.load(std::memory_order_acquire) == 0
        && m_voicePool.busyStreamSlots() == 0 && !m_streaming.refillPending.load(std::memory_order_acquire);
    // An output still in use feeds an instrument's insert effects (a filter
    // effect keeps its instrument's outputs in use for its tail).
    for (std::int32_t c = 0; quiet && c < kOutputChannels; ++c)
        quiet = m_voicePool.directOutputUse[c] <= 0;
    for (std::int32_t s = 0; quiet && s < Multi::kSlots; ++s)
        quiet = m_voicePool.instrumentOutputUse[s][0] <= 0 && m_voicePool.instrumentOutputUse[s][1] <= 0;
    for (std::int32_t c = 0; quiet && c < outputCount; ++c)
        if (const float* out = outputs[c])
            for (std::int32_t i = 0; quiet && i < frames; ++i)
                quiet = out[i] == 0.0f;
    m_quietFrames = quiet ? std::min(m_quietFrames + frames, kQuietFramesBeforeRest) : 0;
}

bool SamplerEngine::restsThisPiece() const noexcept
{
    return m_quietFrames >= kQuietFramesBeforeRest
        && m_voicePool.activeVoiceCount.load(std::memory_order_acquire) == 0
        && m_voicePool.busyStreamSlots() == 0 && !m_streaming.refillPending.load(std::memory_order_acquire);
}

void SamplerEngine::passSilentPiece(std::int32_t frames) noexcept
{
    // What a render of nothing would have moved on: the clocks the voices
    // and the panels read.
    if (!m_offline.load(std::memory_order_relaxed))
        guardCpuLoad();
    m_frameCounter.fetch_add(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    const float blockMs = static_cast<float>(frames) * 1000.0f / sampleRate();
    for (float& t : m_keyTimersMs)
        t += blockMs;
    ++m_silentPieces;
}

// ---------------------------------------------------------------------------
// The block process

std::int32_t SamplerEngine::stereoOutputs() const
{
    AudioBridge* io = audioIO();
    return std::clamp<std::int32_t>(io ? io->stereoOutputCount() : 1, 0, kOutputChannels / 2);
}

std::int32_t SamplerEngine::monoOutputs() const
{
    AudioBridge* io = audioIO();
    return std::clamp<std::int32_t>(io ? io->monoOutputCount() : 0, 0, kOutputChannels - 2 * stereoOutputs());
}

void SamplerEngine::guardCpuLoad() noexcept
{
    const float load = static_cast<float>(cpuLoad());
    float smoothed = m_smoothedCpuLoad.load(std::memory_order_relaxed);
    smoothed += (load - smoothed) * 0.1f;
    const std::int32_t threshold = gProgramSettings.cpuThrottleThreshold;
    if (threshold > 0 && smoothed > static_cast<float>(threshold)) {
        VoiceGroupSettings guard;
        guard.maxNumVoices = 0;
        guard.mode = kKillOldest;
        guard.preferReleased = 1;
        guard.msFadeTime = 0;
        guard.exclusionGroup = -1;
        stealVoice(-1, guard, false, true);
        smoothed = load * 0.9f;
    }
    m_smoothedCpuLoad.store(smoothed, std::memory_order_relaxed);
}

void SamplerEngine::processBlock(float** outputs, float**, std::int32_t frames, bool replacing) noexcept
{
    frames = std::clamp<std::int32_t>(frames, 0, kBlockFrames);
    if (!outputs || frames == 0)
        return;
    if (!m_offline.load(std::memory_order_relaxed))
        guardCpuLoad();
    // Stream slots given back earlier are free for new voices once the
    // streaming thread has no refill pending or running.
    if (m_voicePool.busyStreamSlots() > 0 && !m_streaming.refillPending.load(std::memory_order_acquire))
        m_voicePool.releaseBusyStreamSlots();

    const bool frameCountChanged = frames != m_lastFrameCount;
    m_lastFrameCount = frames;
    std::uint32_t firstWrite = replacing ? 0xFFFFFFFFu : 0u;
    const bool haveBuffers = m_instrumentBuffers[0][0] != nullptr;

    // Instrument buffers in use.
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        for (int side = 0; side < 2; ++side) {
            std::int16_t& use = m_voicePool.instrumentOutputUse[s][side];
            if (use <= 0)
                continue;
            if (haveBuffers)
                clearFrames(m_instrumentBuffers[s][side], frames);
            const Instrument* ins = m_multi.instrument(s);
            if (use == 1 && (!ins || !ins->isFilterEffectActive()))
                use = 0;
        }
    if (frameCountChanged && haveBuffers)
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            if (m_multi.instrument(s)) {
                clearFrames(m_instrumentBuffers[s][0], kBlockFrames);
                clearFrames(m_instrumentBuffers[s][1], kBlockFrames);
            }

    // Direct outputs.
    const bool useScratch = kDirectOutputsThroughScratch || !replacing;
    float* direct[kOutputChannels] = {};
    float* scratchBase = static_cast<float*>(m_directScratch.data());
    for (std::int32_t c = 0; c < kOutputChannels; ++c) {
        if (useScratch) {
            direct[c] = scratchBase ? scratchBase + (Multi::kSlots * 2 + c) * kBlockFrames : nullptr;
            std::int16_t& use = m_voicePool.directOutputUse[c];
            if (use > 0) {
                clearFrames(direct[c], frames);
                if (use == 1)
                    use = 0;
            }
        } else {
            direct[c] = outputs[c];
        }
    }

    prepareInstrumentSends(*this);

    const RenderVoiceFunction render = m_render.load(std::memory_order_acquire);
    // With a batch renderer the voices are gathered first and rendered in one
    // call; each voice's block then ends as it does after a one-voice render.
    const RenderVoicesFunction renderBatch = m_renderVoices.load(std::memory_order_acquire);

    // Copies that share their group's curve begin a new block before any
    // voice renders (the first of them to render records the curve for the
    // others): with the batch renderer while the voices are gathered (one
    // walk over them less), otherwise in a walk of its own. Every other copy
    // keeps its block state to itself and begins its block when the render
    // path reaches its voice, so a voice without shared copies has none of
    // them read here.
    auto beginModulatorBlock = [](Voice& v) {
        if (v.sharedCopies == 0 || v.startOffset > kBlockFrames)
            return;
        const std::int32_t count = std::min<std::int32_t>(v.modulatorCount, kVoiceModulators);
        for (std::int32_t m = 0; m < count; ++m)
            if (Modulator* mod = v.modulators[m]; mod && mod->syncMode == kSyncShared)
                mod->markBlockStart();
    };
    const std::int32_t active = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    if (!renderBatch)
        for (std::int32_t i = 0; i < active; ++i)
            beginModulatorBlock(*m_voicePool.voicesByActivity[i]);

    // Render.
    std::int32_t jobs = 0;
    // Which voices end with this block, asked while each voice is still in
    // the cache from its render rather than in a pass of its own.
    std::uint64_t ending[kMaxVoices / 64] = {};
    auto finish = [&](std::int32_t i, Voice& v) {
        // The usual voice: no edit waits for it and the batch renderer left
        // its answer, so nothing else of the voice is read.
        bool ends;
        if (v.blockEnd != kBlockEndUnknown && !v.needsUpdate.load(std::memory_order_acquire)) {
            ++v.age;
            ends = v.blockEnd == kBlockEndEnds;
        } else {
            ends = finishVoiceBlock(v);
        }
        if (ends)
            ending[i / 64] |= std::uint64_t{1} << (i % 64);
    };
    const float tuneFactor = gProgramSettings.tuneFactor.load(std::memory_order_relaxed);
    // The last voice of each instrument slot that has a monitor.
    Voice* monitored[Multi::kSlots] = {};
    auto updateMonitorReferences = [&](Voice& v) {
        const Instrument* ins = m_multi.instrument(v.instrumentSlot);
        if (!ins)
            return;
        const Zone* z = ins->zone(v.zoneIndex);
        const float tune
            = ins->masterTune * (tuneFactor > 0.0f ? tuneFactor : 1.0f) * (z ? z->zoneTune : 1.0f);
        v.monitor->references[0] = tune != 0.0f ? 1.0f / tune : 0.0f;
        v.monitor->references[1] = 1.0f - ins->masterPan;
        v.monitor->references[2] = ins->hasActiveProcessors() ? 1.0f
            : ins->masterVolume > 0.0f                        ? 1.0f / ins->masterVolume
                                                              : 0.0f;
    };
    const Relaxed<Voice*>* byActivity = m_voicePool.voicesByActivity;
    SendInputsOfRun sends;
    // The walk's part for one voice up to its render: the voice begins its
    // block, and where it renders to is worked out.
    auto gather = [&](Voice& v) -> OutputPair {
        // The voice's slot and preview flag are read once: the walk would
        // otherwise load them again at every test.
        const bool audition = v.audition;
        const std::int32_t slot = v.instrumentSlot;
        v.blockEnd = kBlockEndUnknown;
        v.sendInputs = sends.of(v, audition);
        OutputPair pair;
        auto channel = [&](float* const* table, std::int32_t c) -> float* {
            return c >= 0 && c < kOutputChannels ? table[c] : nullptr;
        };
        if (audition) {
            pair.left = channel(outputs, v.outputLeft);
            pair.right = v.outputRight >= 0 ? channel(outputs, v.outputRight) : nullptr;
            // The preview adds into what it finds: later contributions add too.
            if (v.outputLeft >= 0 && v.outputLeft < 32)
                firstWrite &= ~(1u << v.outputLeft);
            if (v.outputRight >= 0 && v.outputRight < 32)
                firstWrite &= ~(1u << v.outputRight);
        } else if (v.ownOutput) {
            pair.left = channel(direct, v.outputLeft);
            pair.right = v.outputRight >= 0 ? channel(direct, v.outputRight) : nullptr;
        } else if (slot >= 0 && slot < Multi::kSlots && haveBuffers) {
            pair.left = m_instrumentBuffers[slot][0];
            pair.right = v.outputRight >= 0 ? m_instrumentBuffers[slot][1] : nullptr;
        }
        // An instrument's voices share its monitor, whose references are
        // those of the last of them: they are worked out once, for that voice.
        if (!audition && v.monitor && slot >= 0 && slot < Multi::kSlots) {
            Voice*& last = monitored[slot];
            if (last && last->monitor != v.monitor)
                updateMonitorReferences(*last);
            last = &v;
        }
        return pair;
    };
    // The walk is written out twice, so that neither asks per voice which
    // render path it takes.
    if (renderBatch) {
        for (std::int32_t i = 0; i < active; ++i) {
            prefetchForGather(byActivity, i, active);
            Voice& v = *byActivity[i];
            beginModulatorBlock(v);
            const OutputPair pair = gather(v);
            if (pair.left)
                m_voiceJobs[jobs++] = VoiceJob{&v, pair};
            else
                advanceFadeSilently(v, frames, sampleRate());
        }
    } else {
        for (std::int32_t i = 0; i < active; ++i) {
            prefetchForGather(byActivity, i, active);
            Voice& v = *byActivity[i];
            const OutputPair pair = gather(v);
            if (render && pair.left)
                render(m_scratch, pair, v, frames);
            else
                advanceFadeSilently(v, frames, sampleRate());
            finish(i, v);
        }
    }
    for (Voice* v : monitored)
        if (v)
            updateMonitorReferences(*v);
    if (renderBatch) {
        if (jobs > 0)
            renderBatch(m_scratch, *m_lanes, m_voiceJobs, jobs, frames);
        // The batch has pushed the first voices' heads out of the cache by
        // now: each is asked for ahead of its turn (the walk writes its age).
        for (std::int32_t i = 0; i < active; ++i) {
            if (i + kEndsAhead < active)
                prefetchLine(byActivity[i + kEndsAhead], true);
            finish(i, *byActivity[i]);
        }
    }

    endFinishedVoices(ending, std::min(active, kMaxVoices));

    m_frameCounter.fetch_add(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    const float blockMs = static_cast<float>(frames) * 1000.0f / sampleRate();
    for (float& t : m_keyTimersMs)
        t += blockMs;

    if (useScratch)
        mixDirectOutputs(outputs, frames, replacing, firstWrite);
    mixInstruments(outputs, frames, firstWrite);
    measureLevels(outputs, frames);
    processInstrumentSends(*this, outputs, frames);

    // Streaming: what the voices asked for during the block becomes the
    // engine's pending refill, which the streaming thread serves.
    if (m_scratch.streamRefillRequested.exchange(0, std::memory_order_acq_rel))
        m_streaming.refillPending.store(1, std::memory_order_release);
    if (gProgramSettings.enableQVT.load(std::memory_order_relaxed)
        && m_streaming.refillPending.load(std::memory_order_acquire)) {
        if (m_offline.load(std::memory_order_relaxed))
            m_streaming.refillStreams();
        else if (m_services.diskStreamer)
            m_services.diskStreamer->wake();
    }
}

bool SamplerEngine::finishVoiceBlock(Voice& v) noexcept
{
    ++v.age;
    if (v.needsUpdate.load(std::memory_order_acquire)) {
        if (!v.audition)
            refreshVoice(v);
        v.needsUpdate.store(0, std::memory_order_relaxed);
    } else if (v.blockEnd != kBlockEndUnknown) {
        // What the batch renderer found when it finished the voice: nothing
        // the answer reads has changed since.
        return v.blockEnd == kBlockEndEnds;
    }
    return v.fadeState == kSilent || v.volumeEnvelopeFinished();
}

void SamplerEngine::endFinishedVoices(const std::uint64_t* ending, std::int32_t known) noexcept
{
    // From the last position down: an ended voice moves only those after it,
    // whose answers are used already.
    auto end = [&](std::int32_t p) {
        const Voice& v = *m_voicePool.voicesByActivity[p];
        if (v.monitor && v.monitor->monitoredVoice == &v) {
            v.monitor->monitoredVoice = nullptr;
            v.monitor->voiceCount = std::max(v.monitor->voiceCount - 1, 0);
        }
        m_voicePool.resetVoice(static_cast<std::uint16_t>(p));
    };
    const std::int32_t active = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    known = std::clamp(known, 0, active);
    for (std::int32_t p = active - 1; p >= known; --p)
        if (const Voice& v = *m_voicePool.voicesByActivity[p];
            v.fadeState == kSilent || v.volumeEnvelopeFinished())
            end(p);
    // Below `known` only the marked positions, highest first.
    for (std::int32_t w = (known + 63) / 64 - 1; w >= 0; --w) {
        std::uint64_t bits = ending[w];
        if (const std::int32_t inWord = known - w * 64; inWord < 64)
            bits &= (std::uint64_t{1} << inWord) - 1;
        while (bits != 0) {
            const int top = 63 - std::countl_zero(bits);
            bits &= ~(std::uint64_t{1} << top);
            end(w * 64 + top);
        }
    }
}

void SamplerEngine::mixDirectOutputs(
    float** outputs, std::int32_t frames, bool replacing, std::uint32_t& firstWrite) noexcept
{
    const float* scratchBase = static_cast<const float*>(m_directScratch.data());
    if (!scratchBase)
        return;
    for (std::int32_t c = 0; c < kOutputChannels; ++c) {
        if (m_voicePool.directOutputUse[c] <= 0 || !outputs[c])
            continue;
        const float* from = scratchBase + (Multi::kSlots * 2 + c) * kBlockFrames;
        const std::uint32_t bit = 1u << c;
        if (replacing && (firstWrite & bit)) {
            std::memcpy(outputs[c], from, static_cast<std::size_t>(frames) * sizeof(float));
            firstWrite &= ~bit;
        } else {
            addFrames(outputs[c], from, frames);
        }
    }
}

void SamplerEngine::mixInstruments(float** outputs, std::int32_t frames, std::uint32_t& firstWrite) noexcept
{
    if (!m_instrumentBuffers[0][0])
        return;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (m_voicePool.instrumentOutputUse[s][0] <= 0 || !ins)
            continue;
        ins->process(m_instrumentBuffers[s], frames);
        std::int32_t left = 0, right = 1;
        instrumentOutputChannels(ins->output, stereoOutputs(), monoOutputs(), &left, &right);
        auto put = [&](std::int32_t c, const float* from) {
            if (c < 0 || c >= kOutputChannels || !outputs[c])
                return;
            const std::uint32_t bit = 1u << c;
            if (firstWrite & bit) {
                std::memcpy(outputs[c], from, static_cast<std::size_t>(frames) * sizeof(float));
                firstWrite &= ~bit;
            } else {
                addFrames(outputs[c], from, frames);
            }
        };
        put(left, m_instrumentBuffers[s][0]);
        if (right >= 0)
            put(right, m_instrumentBuffers[s][1]);
    }
}

void SamplerEngine::measureLevels(float** outputs, std::int32_t frames) noexcept
{
    (void)outputs;
    std::int32_t mostDirectUse = 0;
    for (std::int16_t use : m_voicePool.directOutputUse)
        mostDirectUse = std::max<std::int32_t>(mostDirectUse, use);
    const bool anyDirect = mostDirectUse > 0;
    const std::int32_t stereo = stereoOutputs(), mono = monoOutputs();
    const float* scratchBase = static_cast<const float*>(m_directScratch.data());
    const std::int32_t step = kDirectOutputsThroughScratch ? kMeterStepWithDirect : 1;
    const std::int32_t points = (std::clamp(frames, 0, kBlockFrames) + step - 1) / step;
    // The direct channels a meter of each side adds to its instrument's
    // output, in the order they are added: the side's channel of every
    // stereo pair, then every mono channel. Only channels in use: one out of
    // use was cleared for its last block's frames alone, so a longer block
    // would read what it held before.
    const float* added[2][kOutputChannels];
    std::int32_t addedCount[2] = {0, 0};
    for (std::int32_t side = 0; side < 2 && kDirectOutputsThroughScratch && scratchBase && anyDirect;
         ++side) {
        auto add = [&](std::int32_t c) {
            if (m_voicePool.directOutputUse[c] > 0)
                added[side][addedCount[side]++] = scratchBase + (Multi::kSlots * 2 + c) * kBlockFrames;
        };
        for (std::int32_t p = 0; p < stereo; ++p)
            add(2 * p + side);
        for (std::int32_t q = 0; q < mono; ++q)
            add(2 * stereo + q);
    }
    for (std::int32_t i = 0; i < 32; ++i) {
        const std::int32_t s = i / 2, side = i % 2;
        const bool own = m_voicePool.instrumentOutputUse[s][side] > 0 && m_instrumentBuffers[s][side];
        const bool metersSomething = own || (kDirectOutputsThroughScratch && anyDirect);
        // A meter at rest: every entry of its ring is a silent block and its
        // clip count steps no more (the reader only ever resets it), so this
        // block's silence would change nothing a reader sees.
        if (!metersSomething && m_meterSilentBlocks[i] >= LevelMeter::kRing)
            continue;
        LevelMeter& m = m_levelMeters[i];
        const std::uint32_t at = m.ring.load(std::memory_order_relaxed) % LevelMeter::kRing;
        float peak = 0.0f;
        bool clipped = false;
        // The count goes on only from the value seen: a reset by the reader
        // in between stays a reset.
        std::uint8_t hold = m.clipHold.load(std::memory_order_relaxed);
        if (hold > 0 && hold < LevelMeter::kClipHoldMax)
            m.clipHold.compare_exchange_strong(
                hold, static_cast<std::uint8_t>(hold + 1), std::memory_order_relaxed);
        const bool holdSteps = hold > 0 && hold + 1 < LevelMeter::kClipHoldMax;
        if (metersSomething) {
            // A metered frame's value is the instrument output plus the
            // direct channels one by one, in that order; the sums run a
            // channel at a time over all the metered frames.
            float values[kBlockFrames];
            if (own) {
                const float* from = m_instrumentBuffers[s][side];
                for (std::int32_t k = 0; k < points; ++k)
                    values[k] = from[k * step];
            } else {
                std::fill_n(values, points, 0.0f);
            }
            for (std::int32_t c = 0; c < addedCount[side]; ++c) {
                const float* from = added[side][c];
                for (std::int32_t k = 0; k < points; ++k)
                    values[k] += from[k * step];
            }
            // A value that is not a number neither raises the peak nor clips,
            // so the peak alone tells whether any value went above 1.
            for (std::int32_t k = 0; k < points; ++k)
                peak = std::max(peak, std::fabs(values[k]));
            clipped = peak > 1.0f;
        }
        m.peaks[at].store(peak, std::memory_order_relaxed);
        if (clipped)
            m.clipHold.store(1, std::memory_order_relaxed);
        m.ring.store(m.ring.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        std::uint8_t& silent = m_meterSilentBlocks[i];
        silent = peak == 0.0f && !clipped && !holdSteps
            ? static_cast<std::uint8_t>(std::min<std::int32_t>(silent + 1, LevelMeter::kRing))
            : 0;
    }
}

// ---------------------------------------------------------------------------
// The clock

void SamplerEngine::processNetworkSync(std::int32_t frames, const AudioTimeInfo*) noexcept
{
    const std::uint32_t resets = m_transportResets.load(std::memory_order_acquire);
    if (resets != m_transportResetsServed) {
        m_transportResetsServed = resets;
        resetTransportClock();
    }
    const float rate = sampleRate();
    m_ticksPerFrame = rate > 0.0f ? 0.4f * m_songTempo.load(std::memory_order_relaxed) / rate : 0.0f;
    // The network step: a followed transport and tempo, then the messages
    // due in this block (network MIDI lands in the local queue).
    if (m_network && m_network->isOpen())
        m_network->processBlock(frames, static_cast<double>(rate));
    const bool clockOut = gProgramSettings.midiClockOut != 0;
    if (m_ticksPerFrame > 0.0f) {
        for (std::int32_t f = 0; f < frames; ++f) {
            m_clockFraction += m_ticksPerFrame;
            if (m_clockFraction >= 1.0f) {
                m_clockFraction -= 1.0f;
                m_clockTicks += 1.0f;
                ++m_midiClocksSent;
                if (clockOut)
                    sendMidiOut(kMidiTimingClock, 0, 0);
            }
        }
    }
    m_clockPosition = m_clockTicks + m_clockFraction;

    if (!m_clockRunning.load(std::memory_order_acquire))
        return;
    for (std::int32_t i = m_retriggerCount - 1; i >= 0; --i) {
        if (i >= m_retriggerCount)
            continue;
        const RetriggerEntry e = m_retriggerQueue[i];
        if (e.dueTick > m_clockTicks)
            continue;
        std::int32_t offset = 0;
        if (m_ticksPerFrame > 0.0f)
            offset = static_cast<std::int32_t>((m_clockTicks - e.dueTick) / m_ticksPerFrame);
        noteOff(e.channel, e.key, e.velocity, offset, -1, -1, -1, 1);
        noteOn(e.channel, e.key, e.velocity, offset, 0, -1, -1, 1);
    }
}

void SamplerEngine::setTransportState(bool running)
{
    // The clock and the retrigger list belong to the audio thread: a call
    // from inside a block (a followed network transport) resets them at once,
    // any other thread leaves the reset to the next clock step. The request
    // is published before the running flag.
    if (insideBlockOnThisThread())
        resetTransportClock();
    else
        m_transportResets.fetch_add(1, std::memory_order_release);
    m_clockRunning.store(running ? 1 : 0, std::memory_order_release);
    if (gProgramSettings.midiClockOut)
        sendMidiOut(running ? kMidiStart : kMidiStop, 0, 0);
    // Network peers follow when this instance leads the tempo.
    if (m_network && (m_network->syncRole() == 1 || m_network->syncRole() == 3)) {
        m_network->setTempo(static_cast<double>(m_songTempo.load(std::memory_order_relaxed)));
        m_network->sendTransport(running);
    }
}

void SamplerEngine::resetTransportClock() noexcept
{
    for (std::int32_t i = 0; i < m_retriggerCount; ++i)
        m_retriggerQueue[i].dueTick = 0.0f;
    m_clockTicks = m_clockFraction = m_clockPosition = 0.0f;
}

} // namespace zorvik
