// The block driver: one block of one voice, chunk by chunk, and the choice of
// the portable or SSE2 renderer.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/src/RoutedRender.h"

#include "gp/CpuDispatch.h"
#include "gp/Relaxed.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace zorvik::render {
namespace {

/// Flush-to-zero and denormals-are-zero while the render runs; the caller's
/// setting is restored afterwards. Writing the control register stalls the
/// pipeline, and the audio device runs every block with both flags set, so
/// the register is written only when a flag is missing.
class DenormalGuard {
public:
#if defined(__SSE2__)
    DenormalGuard() noexcept
        : m_saved(_mm_getcsr())
    {
        if ((m_saved & kFlags) != kFlags)
            _mm_setcsr(m_saved | kFlags);
    }
    ~DenormalGuard()
    {
        if ((m_saved & kFlags) != kFlags)
            _mm_setcsr(m_saved);
    }

private:
    static constexpr unsigned kFlags = 0x8040u;
    unsigned m_saved;
#endif
};

std::atomic<bool> g_forcePortable{false};

bool hasPerVoiceSend(const Instrument* instrument) noexcept
{
    if (!instrument)
        return false;
    for (int k = 0; k < SendLevels::kCount; ++k)
        if (instrument->sendMode(k) == 2)
            return true;
    return false;
}

/// Whether a voice feeds a send of its own, asked once per instrument for a
/// run of voices: the voices of one render call then see the send modes of
/// one moment (the main thread may change them at any time), and a voice of
/// the same instrument as the one before it reads none of them.
class PerVoiceSend {
public:
    bool of(const Voice& v) noexcept
    {
        if (v.instrument != m_instrument) {
            m_instrument = v.instrument;
            m_perVoice = hasPerVoiceSend(m_instrument);
        }
        return m_perVoice;
    }

private:
    const Instrument* m_instrument = nullptr;
    bool m_perVoice = false; ///< hasPerVoiceSend of no instrument
};

/// The voice's LaneClass: the kept one, or for a record whose setters did
/// not keep it, the one its filter, sample and inserts give now.
inline __attribute__((always_inline)) std::uint8_t laneClassNow(const Voice& v) noexcept
{
    const std::uint8_t kept = v.laneClass;
    return kept != kLaneUnknown ? kept : static_cast<std::uint8_t>(laneClassOf(v));
}

/// Whether the mix into two outputs takes the voice's gains as they stand:
/// both outputs there, gains at their targets, no fade under way.
inline __attribute__((always_inline)) bool mixesSteadily(
    const float* left, const float* right, const Voice& v) noexcept
{
    return left && right && v.fadeState != kFadingOut && v.currentGain[0] == v.gain
        && v.currentGain[1] == v.panGain;
}

/// Both channels' mix of the left area for a voice whose gains sit at their
/// targets and that is not fading (see mixSteadyToBoth); inline in the back.
inline __attribute__((always_inline)) bool mixSteady(const MixKernels& mix, const EngineBuffer& scratch,
    float* left, float* right, const Voice& v, std::int32_t frames) noexcept
{
    if (!mixesSteadily(left, right, v))
        return false;
    // The gains mixToOutputs applies without a ramp; every output sample gets
    // the same product and sum as there, in the same order (left, then right,
    // also when both outputs are one buffer).
    mix.addScaledToBoth(left, right, scratch.left, v.currentGain[0] * v.gainScale[0],
        v.currentGain[1] * v.gainScale[1], frames);
    return true;
}

/// One call of the mix stage for (area, channel), or a second call on the
/// same output channel: then it starts from the channel's gain state as it
/// was before the first, so both sample channels get the same gain curve.
struct ChannelGainState {
    float currentGain;
    std::int32_t fadeProgress;
    float fadeParameter;
    std::uint8_t fadeState;

    static ChannelGainState take(const Voice& v, int c) noexcept
    {
        return {v.currentGain[c], v.fadeProgress[c], v.fadeParameters[c], v.fadeState};
    }
    void restore(Voice& v, int c) const noexcept
    {
        v.currentGain[c] = currentGain;
        v.fadeProgress[c] = fadeProgress;
        v.fadeParameters[c] = fadeParameter;
        v.fadeState = fadeState;
    }
};

/// One block of one voice, stage by stage: begin, then per chunk the front
/// (modulator links, pitch and loop-point modulation, the reader), the
/// filter and insert stage, and the back (volume, pan, mixing, sends). The
/// batch renderer runs the filter stage of several voices between their
/// fronts and backs.
struct VoiceBlock {
    const MixKernels* mix = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
    bool twoOutputs = false;
    std::int32_t start = 0;
    std::int32_t remaining = 0;
    std::int32_t chunkPosition = 0;
    bool stereoSample = false;
    bool perVoiceSend = false;
    std::uint64_t framed = 0; ///< framedCopies of the voice
    std::int64_t playEnd = 0;
    bool stalled = false;
    std::int32_t n = 0; ///< frames of the current chunk
};

/// The copies that take the block framing (markBlockStart, linkSync): those
/// the routing plan names, or every copy when the voice has no valid plan. A
/// copy that runs free keeps the link state its plan gave it.
inline std::uint64_t framedCopies(const Voice& v, std::int32_t modulators) noexcept
{
    static_assert(kVoiceModulators < RoutingPlan::kMaskBits);
    return v.routingPlan.valid ? v.routingPlan.framed : (std::uint64_t{1} << modulators) - 1;
}

/// False when the voice renders nothing this block (no sample or buffer, an
/// unknown format, or a start still beyond the block).
inline __attribute__((always_inline)) bool beginBlock(const RenderPath& path, EngineBuffer& scratch,
    OutputPair outputs, Voice& v, std::int32_t frameCount, VoiceBlock& b, PerVoiceSend& sends) noexcept
{
    if (!v.sample || !scratch.allocated())
        return false;
    const std::int32_t format = v.sample->format;
    if (format < 1 || format > 3 || !path.words[format])
        return false;
    frameCount = std::max(frameCount, 0);
    if (v.startOffset > frameCount) {
        v.startOffset -= frameCount;
        return false;
    }
    const std::int32_t start = std::max(v.startOffset, 0);
    v.startOffset = 0;
    // Copies that keep their curve to themselves begin their block here; the
    // block process began the shared ones before any voice rendered. Every
    // framed copy then links for the first chunk (see linkCopies): a copy's
    // block start and link touch that copy alone, so one walk does both.
    const std::int32_t modulators = modulatorsInUse(v);
    const std::uint64_t framed = framedCopies(v, modulators);
    for (std::uint64_t bits = framed; bits != 0; bits &= bits - 1)
        if (Modulator* m = v.modulators[std::countr_zero(bits)]) {
            if (m->syncMode != kSyncShared)
                m->markBlockStart();
            m->linkSync(start);
        }
    if (!v.loopLoaded) {
        // The voice's first render. A repeating loop the voice start
        // already laid out (with the group's loop offsets and zero snap)
        // stays as it is; otherwise the record is loaded.
        if (v.workingLoop.valid)
            v.loopLoaded = 1;
        else
            loadLoop(v);
        v.loopStepCounter = 0;
        v.loopStartHint = v.loopEndHint = 0;
        if (const Group* g = v.instrument ? v.instrument->group(v.groupIndex) : nullptr)
            v.snapToZero = loadRelaxed(g->loopOffset.snapToZero);
    }

    b.mix = path.mix;
    b.outLeft = outputs.left ? outputs.left + start : nullptr;
    b.outRight = outputs.right ? outputs.right + start : nullptr;
    b.twoOutputs = outputs.right != nullptr;
    b.start = start;
    b.remaining = frameCount - start;
    b.chunkPosition = start;
    b.stereoSample = v.sample->channels >= 2;
    b.perVoiceSend = sends.of(v);
    b.framed = framed;
    b.playEnd = std::min<std::int64_t>(std::int64_t{v.sample->frames} + v.playEndOffset, v.sample->frames);
    b.stalled = false;
    return true;
}

void renderRoutedChunkFront(
    const RenderPath& path, EngineBuffer& scratch, Voice& v, VoiceBlock& b, std::int32_t n) noexcept;

/// The pitch factor of a settled copy: a held bend (the usual settled copy)
/// gives the factor it keeps, without the virtual call and its series.
inline __attribute__((always_inline)) float settledPitchFactorOf(Modulator& m) noexcept
{
    if (m.family == kFamilyExternal)
        return static_cast<ExternalModSource&>(m).heldPitchFactor();
    return m.settledPitchFactor();
}

/// The framed copies link at the front of every chunk; beginBlock links
/// them for the block's first.
inline __attribute__((always_inline)) void linkCopies(Voice& v, const VoiceBlock& b) noexcept
{
    for (std::uint64_t bits = b.framed; bits != 0; bits &= bits - 1)
        if (Modulator* m = v.modulators[std::countr_zero(bits)])
            m->linkSync(b.start);
}

/// The chunk's front after the copies linked: its frames into the scratch's
/// left (and right) area. Inline where the block runs: the usual voice's
/// front is a few tests and the reader's call, and its own call frame would
/// cost as much again.
inline __attribute__((always_inline)) void readChunk(
    const RenderPath& path, EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept
{
    std::int32_t n = std::min(b.remaining, EngineBuffer::kAreaFrames);
    // A sampler-mode voice with no loop-point routing whose pitch routes, if
    // any, are all settled (a pitch bend held still, as most are) reads its
    // chunk at once at the rate they set: the usual voice, spared the
    // routing walk. The factors multiply in the routes' order, as the routed
    // front applies them.
    if (const RoutingPlan& plan = v.routingPlan; !v.engine && plan.masked
        && (plan.routesTo[kTargetLoopStart] | plan.routesTo[kTargetLoopLength]) == 0) {
        const float pitchRate = v.modulatedPitchRate;
        float rate = pitchRate;
        unsigned pitch = plan.routesTo[kTargetPitch];
        for (; pitch != 0; pitch &= pitch - 1) {
            Modulator& m = *v.modulators[plan.routes[std::countr_zero(pitch)].modulator];
            if (!m.settled)
                break;
            rate *= settledPitchFactorOf(m);
        }
        if (pitch == 0) {
            const PitchFollower none{nullptr, true};
            v.modulatedPitchRate = rate;
            if (n > 0 && v.sample->preloaded)
                renderStreamingLoop(path, scratch, v, n, false, none);
            else if (n > 0)
                renderSamplerChunk(path, scratch, v, n);
            v.modulatedPitchRate = pitchRate;
            b.n = n;
            return;
        }
    }
    renderRoutedChunkFront(path, scratch, v, b, n);
}

/// The front of a voice with loop-point routings or a pitch route that is
/// not settled, or of a playback-mode engine.
__attribute__((noinline)) void renderRoutedChunkFront(
    const RenderPath& path, EngineBuffer& scratch, Voice& v, VoiceBlock& b, std::int32_t n) noexcept
{
    // Pitch and loop-point modulation (sampler mode); the grain engines
    // take every pitch modulator frame by frame. In sampler mode an
    // envelope follower on pitch is not rendered here: the voice loop
    // steps it frame by frame on the voice's own output (the last one
    // routed wins).
    const bool engineVoice = playsThroughEngine(v);
    const std::int32_t engineClass = engineVoice ? v.engine->moduleClass : 0;
    const bool grainVoice = engineClass >= kEngineToneMachine && engineClass <= kEngineTimeMachine;
    const float pitchRate = v.modulatedPitchRate;
    bool pitchPerFrame = false;
    bool pitchFirst = true;
    EnvelopeFollower* pitchFollower = nullptr;
    const RoutingEntry* followerEntry = nullptr;
    bool loopStartFirst = true;
    bool loopLengthFirst = true;
    forEachRouting(v, Targets{kTargetPitch, kTargetLoopStart, kTargetLoopLength},
        [&](std::int32_t i, const RoutingEntry& e) {
            Modulator& m = *v.modulators[i];
            if (e.target == kTargetPitch) {
                if (m.settled && !grainVoice) {
                    v.modulatedPitchRate *= settledPitchFactorOf(m);
                    return;
                }
                if (n == 0)
                    return;
                pitchPerFrame = true;
                if (m.family == kFamilyFollower && !engineVoice) {
                    pitchFollower = static_cast<EnvelopeFollower*>(&m);
                    followerEntry = v.routing[i].activeCount() > 1 ? &e : nullptr;
                    return;
                }
                // work2 and work3 hold the loop-point values: inputs go to work4.
                prepareRouted(scratch, v, i, e, scratch.work4, n)
                    .renderFullRate(scratch.work1, n, pitchFirst);
                pitchFirst = false;
            } else if (engineVoice) {
                return; // the engines keep their own loop handling
            } else if (n > 0 && e.target == kTargetLoopStart) {
                prepareRouted(scratch, v, i, e, scratch.work4, n)
                    .renderControlAdd(scratch.work2, n, 32, loopStartFirst);
                loopStartFirst = false;
            } else if (n > 0) {
                prepareRouted(scratch, v, i, e, scratch.work4, n)
                    .renderControlCombine(scratch.work3, n, 32, loopLengthFirst);
                loopLengthFirst = false;
            }
        });

    // Grain and speed modulation of the playback-mode engines: the tone
    // machines take the grain area as a rate factor, the time machine as
    // an additive grain-size input; the speed area holds exponents of 4.
    bool grainFirst = true;
    bool speedFirst = true;
    if (engineVoice && n > 0)
        forEachRouting(v, Targets{kTargetFormantShift, kTargetGrainSize, kTargetGrainSpeed},
            [&](std::int32_t i, const RoutingEntry& e) {
                Modulator& m = prepareRouted(scratch, v, i, e, scratch.work4, n);
                if (e.target == kTargetGrainSpeed) {
                    m.renderControlAdd(scratch.work3, n, 1, speedFirst);
                    speedFirst = false;
                } else if (engineClass == kEngineTimeMachine) {
                    m.renderControlAdd(scratch.work2, n, 1, grainFirst);
                    grainFirst = false;
                } else {
                    m.renderFullRate(scratch.work2, n, grainFirst);
                    grainFirst = false;
                }
            });

    if (engineVoice) {
        if (n > 0)
            renderPlaybackEngine(scratch, v, n, pitchPerFrame, !grainFirst, !speedFirst);
    } else {
        // A follower with several routings plays its pitch routing's
        // amount, whatever the scan rendered after it. It replaces the
        // factors when no other pitch modulator wrote work1 this chunk.
        if (pitchFollower && followerEntry)
            pitchFollower->setIntensity(followerEntry->intensity, false);
        const PitchFollower follower{pitchFollower, pitchFirst};
        if (n > 0 && v.sample->preloaded) {
            renderStreamingLoop(path, scratch, v, n, pitchPerFrame, follower);
        } else if (n > 0) {
            LoopPointModulation loopModulation;
            loopModulation.start = loopStartFirst ? nullptr : scratch.work2;
            loopModulation.length = loopLengthFirst ? nullptr : scratch.work3;
            renderSamplerLoop(path, scratch, v, n, pitchPerFrame, loopModulation, follower);
        }
    }
    v.modulatedPitchRate = pitchRate;

    b.n = n;
}

/// The front of a chunk after the block's first.
inline __attribute__((always_inline)) void renderChunkFront(
    const RenderPath& path, EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept
{
    linkCopies(v, b);
    readChunk(path, scratch, v, b);
}

/// The end of a chunk's back: the block record moves past the chunk. True
/// while another chunk of the block is to come.
inline __attribute__((always_inline)) bool advanceChunk(Voice& v, VoiceBlock& b, std::int32_t n) noexcept
{
    b.remaining -= n;
    // The block's last chunk (a block of at most 512 frames has no other):
    // nothing reads the record's place in the block afterwards.
    if (b.remaining <= 0)
        return false;
    b.chunkPosition += n;
    if (b.outLeft)
        b.outLeft += n;
    if (b.outRight)
        b.outRight += n;
    if (n == 0 && v.fadeState != kSilent) {
        b.stalled = true; // the reader gave nothing: stop this voice for the block
        return false;
    }
    return !(v.fadeState == kSilent || v.position >= b.playEnd);
}

/// One volume route of a chunk's back, the same in both backs: a settled
/// modulator scales both channels' gains, any other multiplies the chunk
/// (both channels of a stereo sample) frame by frame.
inline __attribute__((always_inline)) void volumeRouteStep(EngineBuffer& scratch, Voice& v, std::int32_t i,
    const RoutingEntry& e, std::int32_t n, bool stereoSample) noexcept
{
    Modulator& m = *v.modulators[i];
    if (m.settled) {
        const float g = m.currentValue();
        v.gainScale[0] *= g;
        v.gainScale[1] *= g;
        return;
    }
    if (n == 0)
        return;
    prepareRouted(scratch, v, i, e, scratch.work1, n);
    if (stereoSample) {
        const StereoBuffers pair{scratch.left, scratch.right};
        m.renderMultiplyStereo(&pair, n);
    } else {
        m.renderMultiply(scratch.left, n);
    }
}

/// The usual voice's back, as the general one below renders it: a mono
/// sample into two outputs, no voice-fed send, and a routing plan that names
/// its volume routes and no pan route. Asked of the voice's plan at every
/// chunk (no answer kept across blocks), so an edit that rebuilds the plan
/// or changes the send modes takes effect where it did before.
inline __attribute__((always_inline)) bool isSteadyBack(const Voice& v, const VoiceBlock& b) noexcept
{
    static_assert(RoutingPlan::indexed(kTargetVolume));
    return b.outRight && !b.stereoSample && !b.perVoiceSend && v.routingPlan.panFree;
}

bool renderGeneralChunkBack(EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept;

/// The copy of a steady back's one volume route that is a curve still
/// moving, when every other volume route is settled (a velocity
/// assignment, say) and the mix will take the gains as they stand
/// (mixSteady's case): its multiply and the mix may then run as one pass
/// (Modulator::renderMultiplyMix). Null otherwise.
inline __attribute__((always_inline)) const RoutingPlan::Route* singleMovingVolume(
    const Voice& v, const VoiceBlock& b, unsigned volumeRoutes) noexcept
{
    if (b.n <= 0 || volumeRoutes == 0 || !mixesSteadily(b.outLeft, b.outRight, v))
        return nullptr;
    const RoutingPlan::Route* moving = nullptr;
    for (; volumeRoutes != 0; volumeRoutes &= volumeRoutes - 1) {
        const RoutingPlan::Route& r = v.routingPlan.routes[std::countr_zero(volumeRoutes)];
        if (v.modulators[r.modulator]->settled)
            continue;
        if (moving)
            return nullptr;
        moving = &r;
    }
    return moving;
}

/// The chunk's back: into the outputs and sends. True while another chunk
/// of the block is to come. The usual voice's back runs here, without a
/// call frame of its own; every other voice's in renderGeneralChunkBack.
inline __attribute__((always_inline)) bool renderChunkBack(
    EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept
{
    if (!isSteadyBack(v, b))
        return renderGeneralChunkBack(scratch, v, b);
    const std::int32_t n = b.n;
    const RoutingPlan& plan = v.routingPlan;
    v.gainScale[0] = v.gainScale[1] = 1.0f;
    const unsigned volumeRoutes = plan.routesTo[kTargetVolume];
    if (const RoutingPlan::Route* r = singleMovingVolume(v, b, volumeRoutes)) {
        // The usual voice: its gain envelope and the mix in one pass where
        // the envelope has one for the call; else the two calls, with the
        // gains mixSteady takes. The same products and sums either way:
        // the settled routes scale the gains first, in the routes' order,
        // as volumeRouteStep scales them (a moving route alone has none).
        if ((volumeRoutes & (volumeRoutes - 1)) != 0)
            for (unsigned mask = volumeRoutes; mask != 0; mask &= mask - 1) {
                const RoutingPlan::Route& settled = plan.routes[std::countr_zero(mask)];
                if (&settled != r)
                    volumeRouteStep(scratch, v, settled.modulator, settled.routing, n, false);
            }
        Modulator& m = prepareRoute(scratch, v, *r, scratch.work1, n);
        v.rightFromLeft = 0;
        if (!m.renderMultiplyMix(scratch.left, b.outLeft, b.outRight, v.currentGain[0] * v.gainScale[0],
                v.currentGain[1] * v.gainScale[1], n)) {
            m.renderMultiply(scratch.left, n);
            // mixSteady's mix: singleMovingVolume found its case, and nothing
            // since has moved the voice's gains or fade.
            b.mix->addScaledToBoth(b.outLeft, b.outRight, scratch.left, v.currentGain[0] * v.gainScale[0],
                v.currentGain[1] * v.gainScale[1], n);
        }
        return advanceChunk(v, b, n);
    }
    for (unsigned mask = plan.routesTo[kTargetVolume]; mask != 0; mask &= mask - 1) {
        const RoutingPlan::Route& r = plan.routes[std::countr_zero(mask)];
        volumeRouteStep(scratch, v, r.modulator, r.routing, n, false);
    }
    v.rightFromLeft = 0;
    if (n > 0 && !mixSteady(*b.mix, scratch, b.outLeft, b.outRight, v, n)) {
        float* const pair[2] = {b.outLeft, b.outRight};
        mixToOutputs(*b.mix, scratch, pair, 0, 0, v, n);
        mixToOutputs(*b.mix, scratch, pair, 0, 1, v, n);
    }
    return advanceChunk(v, b, n);
}

/// The back of every other voice: volume, pan, mixing and the voice-fed
/// sends, each as the voice's routing and outputs ask.
__attribute__((noinline)) bool renderGeneralChunkBack(EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept
{
    const std::int32_t n = b.n;
    const MixKernels& mix = *b.mix;
    const bool stereoSample = b.stereoSample;
    const bool perVoiceSend = b.perVoiceSend;
    float* const outLeft = b.outLeft;
    float* const outRight = b.outRight;
    const OutputPair outputs{outLeft, b.twoOutputs ? outRight : nullptr};

    // Volume.
    v.gainScale[0] = v.gainScale[1] = 1.0f;
    forEachRouting(v, Targets{kTargetVolume},
        [&](std::int32_t i, const RoutingEntry& e) { volumeRouteStep(scratch, v, i, e, n, stereoSample); });

    // Pan (two outputs only).
    bool panPerFrame = false;
    if (outputs.right) {
        float panSum = 0.0f;
        bool staticPan = false;
        bool panFirst = true;
        forEachRouting(v, Targets{kTargetPan}, [&](std::int32_t i, const RoutingEntry& e) {
            Modulator& m = *v.modulators[i];
            if (m.settled && !perVoiceSend) {
                panSum += m.settledControlValue();
                staticPan = true;
                return;
            }
            panPerFrame = true;
            if (n == 0)
                return;
            prepareRouted(scratch, v, i, e, scratch.work4, n).renderControlAdd(scratch.work1, n, 1, panFirst);
            panFirst = false;
        });
        if (staticPan) {
            if (panSum > 0.0f)
                v.gainScale[0] *= std::max(0.0f, 1.0f - panSum);
            else
                v.gainScale[1] *= std::max(0.0f, 1.0f + panSum);
        }
        if (panPerFrame) {
            if (n > 0)
                applyPanModulation(scratch, scratch.work1, n, v.pan, stereoSample);
            v.gain = v.panGain = std::max(v.gain, v.panGain);
        }
    }

    // Mixing.
    float* const direct[2] = {outLeft, outRight};
    float* const none[2] = {nullptr, nullptr};
    float* const* const pair = perVoiceSend ? none : direct;
    v.rightFromLeft = 0;
    if (!outputs.right) {
        const ChannelGainState before = ChannelGainState::take(v, 0);
        mixToOutputs(mix, scratch, pair, 0, 0, v, n);
        if (stereoSample) {
            before.restore(v, 0);
            mixToOutputs(mix, scratch, pair, 1, 0, v, n);
        }
    } else if (stereoSample || panPerFrame) {
        mixToOutputs(mix, scratch, pair, 0, 0, v, n);
        mixToOutputs(mix, scratch, pair, 1, 1, v, n);
    } else if (!perVoiceSend) {
        if (n <= 0 || !mixSteady(mix, scratch, outLeft, outRight, v, n)) {
            mixToOutputs(mix, scratch, pair, 0, 0, v, n);
            mixToOutputs(mix, scratch, pair, 0, 1, v, n);
        }
    } else {
        if (n > 0)
            std::memcpy(scratch.right, scratch.left, static_cast<std::size_t>(n) * sizeof(float));
        v.rightFromLeft = 1;
        mixToOutputs(mix, scratch, pair, 0, 0, v, n);
        mixToOutputs(mix, scratch, pair, 1, 1, v, n);
    }

    // Only a voice-fed send takes anything from the voice here.
    if (perVoiceSend)
        renderSendModulation(scratch, v, b.chunkPosition, n);
    if (perVoiceSend && n > 0) {
        if (outLeft)
            mix.addScaled(outLeft, scratch.left, 1.0f, n);
        if (outRight)
            mix.addScaled(outRight,
                (stereoSample || panPerFrame || v.rightFromLeft) ? scratch.right : scratch.left, 1.0f, n);
        else if (outLeft && stereoSample)
            mix.addScaled(outLeft, scratch.right, 1.0f, n);
    }

    return advanceChunk(v, b, n);
}

void endBlock(Voice& v, const VoiceBlock& b) noexcept
{
    if (!b.stalled)
        v.stalledBlocks = 0;
    else if (++v.stalledBlocks >= 2)
        v.fadeState = kSilent;
}

/// The rest of the block from the chunk's filter stage on.
void finishVoice(const RenderPath& path, EngineBuffer& scratch, Voice& v, VoiceBlock& b) noexcept
{
    for (;;) {
        renderInsertEffectModulation(scratch, v, b.n);
        if (!renderChunkBack(scratch, v, b))
            break;
        renderChunkFront(path, scratch, v, b);
    }
    endBlock(v, b);
}

void renderVoiceWith(const RenderPath& path, EngineBuffer& scratch, OutputPair outputs, Voice& v,
    std::int32_t frameCount, PerVoiceSend& sends) noexcept
{
    VoiceBlock b;
    if (!beginBlock(path, scratch, outputs, v, frameCount, b, sends))
        return;
    readChunk(path, scratch, v, b);
    finishVoice(path, scratch, v, b);
}

/// Leaves in the voice whether it ends with this block, while its lines and
/// its copies are still at hand: the block process then need not read them
/// again.
void noteBlockEnd(Voice& v) noexcept
{
    // Only a finished envelope copy can end the voice; whether it drives the
    // volume is asked of the group (out of line) for such a copy alone. The
    // bits name envelope copies only (they are set with the copies).
    bool envelopeFinished = false;
    for (std::uint32_t bits = v.envelopeCopies; bits != 0; bits &= bits - 1)
        if (const Modulator* m = v.modulators[std::countr_zero(bits)]; m && m->envelopeFinished()) {
            envelopeFinished = true;
            break;
        }
    const bool ends = v.fadeState == kSilent || (envelopeFinished && v.volumeEnvelopeFinished());
    v.blockEnd = ends ? kBlockEndEnds : kBlockEndGoesOn;
}

/// Asks for the record lines a voice's front reads in a batch: the block's
/// state at the head of the record (the lane test's pointers, the play
/// position and gains), the routing plan's head and first routes that follow
/// it, and the modulator pointers. Prefetches change nothing but timing.
inline void prefetchFrontLines(const Voice& v) noexcept
{
    // One request per pair of lines: the second-level cache fetches a
    // requested line's neighbour in its 128-byte pair with it.
    const char* const head = reinterpret_cast<const char*>(&v);
    const char* const end = reinterpret_cast<const char*>(&v.routingPlan.routes[4]);
    for (const char* p = head; p < end; p += 128)
        __builtin_prefetch(p);
    __builtin_prefetch(end);
    __builtin_prefetch(&v.modulators[0]);
}

/// Asks for the record lines a waiting voice's back reads first, after the
/// lane filters and the other waiting voices have pushed them out: the
/// routing plan, the modulator pointers its volume stage follows and the
/// gains it mixes with.
inline void prefetchBackLines(const Voice& v) noexcept
{
    __builtin_prefetch(&v.currentGain[0]);
    __builtin_prefetch(&v.modulators[0]);
    __builtin_prefetch(&v.routingPlan);
    __builtin_prefetch(&v.routingPlan.routes[0]);
}

/// The filter stage's cutoff and resonance modulation of a lane voice for a
/// chunk of frames (1 .. VoiceLanes::kFrames), rendered as the stage renders
/// it, straight into cutoff and resonance (VoiceLanes rows), where the filter
/// then reads it. Inline in the batch loop, where the voice's front runs.
inline __attribute__((always_inline)) void renderFilterControls(
    EngineBuffer& buffer, Voice& v, std::int32_t frames, float* cutoff, float* resonance) noexcept
{
    // The modulators write straight into the voice's rows: every class
    // writes one value per started 32 frames, so a chunk fills a row at most
    // and never reaches the next voice's.
    const std::int32_t n = std::min(frames, VoiceLanes::kFrames);
    attachCutoffControls(buffer, v, static_cast<CutoffFilter&>(*v.filter), cutoff, resonance, n);
}

/// Points the scratch's left area at a lane row of the batch (a row as large
/// and as aligned as the area) for the object's scope: a lane voice's stages
/// then read and write the row itself instead of copying it in and out.
class LeftArea {
public:
    LeftArea(EngineBuffer& scratch, float* row) noexcept
        : m_scratch(scratch)
        , m_area(scratch.left)
    {
        scratch.left = row;
    }
    LeftArea(const LeftArea&) = delete;
    LeftArea& operator=(const LeftArea&) = delete;
    ~LeftArea() { m_scratch.left = m_area; }

private:
    EngineBuffer& m_scratch;
    float* m_area;
};

/// The waiting voices whose filters are of one lane class, in their order.
template <class Filter> struct LaneGroup {
    Filter* filters[VoiceLanes::kVoices];
    float* samples[VoiceLanes::kVoices];
    int frames[VoiceLanes::kVoices];
    int count = 0;

    void add(VoiceFilter* f, float* row, int n) noexcept
    {
        filters[count] = static_cast<Filter*>(f);
        samples[count] = row;
        frames[count++] = n;
    }
    /// The filters side by side; the group is empty afterwards.
    void run() noexcept
    {
        if (count == 0)
            return; // no voice of this class waits
        // A voice alone runs the one-voice filter: the same bits (the lanes
        // give what process gives), without the lane kernels' set-up for
        // lanes that stay empty.
        if (count == 1)
            filters[0]->process(samples[0], frames[0]);
        else
            Filter::processLanes(filters, samples, frames, count);
        count = 0;
    }
};

// The filter stage of several voices together. Voices go through their
// fronts one after the other; a voice whose filter runs in lanes waits there
// with its chunk in its lane row and its control values copied aside (the
// row stands in for the scratch's left area from the front to the back of
// the voice's chunk), until kVoices wait or a voice comes that does not run
// in lanes. Then the waiting filters run side by side, and the waiting voices
// finish one after the other in their order, so every output receives the
// same additions in the same order as from one voice after the other.
//
// Of the voices ahead only a few record lines are fetched early, those whose
// pointers the next steps follow first: a voice's objects and the rest of
// its record come in time through the caches' own prefetch, and fetching
// them too (a dozen lines or more at once, behind a pointer load) made the
// whole block slower, not faster.
void renderVoicesWith(const RenderPath& path, EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs,
    std::int32_t count, std::int32_t frames) noexcept
{
    constexpr int kVoices = VoiceLanes::kVoices;
    static_assert(VoiceLanes::kFrames == EngineBuffer::kAreaFrames);
    PerVoiceSend sends;
    if (!scratch.allocated()) {
        for (std::int32_t i = 0; i < count; ++i)
            renderVoiceWith(path, scratch, jobs[i].outputs, *jobs[i].voice, frames, sends);
        return;
    }
    if (count == 1) {
        // Nothing to run side by side: the one-voice path, which gives the
        // lanes' bits without their rows and grouping.
        renderVoiceWith(path, scratch, jobs[0].outputs, *jobs[0].voice, frames, sends);
        noteBlockEnd(*jobs[0].voice);
        return;
    }
    VoiceBlock blocks[kVoices];
    Voice* waiting[kVoices];
    int pending = 0;
    // One lane group per class, the voices in their order within each. A
    // voice joins its group when it starts to wait, while the lane test's
    // lines are at hand: the flush then goes back to neither the voice's
    // record nor its filter object to sort it.
    LaneGroup<Lp4PoleFilter> lowPass;
    LaneGroup<Bp4PoleFilter> bandPass;
    LaneGroup<Hp4PoleFilter> highPass;
    auto flush = [&] {
        if (pending == 0)
            return;
        lowPass.run();
        bandPass.run();
        highPass.run();
        for (int k = 0; k < pending; ++k) {
            Voice& v = *waiting[k];
            VoiceBlock& b = blocks[k];
            if (k + 1 < pending)
                prefetchBackLines(*waiting[k + 1]);
            bool more;
            {
                const LeftArea inLane(scratch, lanes.audio[k]);
                more = renderChunkBack(scratch, v, b);
            }
            if (more) {
                renderChunkFront(path, scratch, v, b);
                finishVoice(path, scratch, v, b);
            } else {
                endBlock(v, b);
            }
            noteBlockEnd(v);
        }
        pending = 0;
    };
    for (std::int32_t i = 0; i < count; ++i) {
        Voice& v = *jobs[i].voice;
        if (i + 2 < count)
            prefetchFrontLines(*jobs[i + 2].voice);
        // The next voice's filter pointer was asked for a voice ago; its
        // object is where the lane test goes next.
        if (i + 1 < count)
            if (const VoiceFilter* next = jobs[i + 1].voice->filter)
                __builtin_prefetch(next);
        // A copy that shares its group's curve links to the group's
        // recording at its voice's front and reads or makes it at the stage
        // that renders it. A lane voice's later stages run after the fronts
        // of the voices that wait with it, whose copies would then have
        // linked before the recording they should take over was made: a
        // voice with shared copies renders on its own, as one voice after
        // the other.
        const std::uint8_t lane = laneClassNow(v);
        if (v.sharedCopies != 0 || lane == kLaneNone) {
            flush();
            renderVoiceWith(path, scratch, jobs[i].outputs, v, frames, sends);
            noteBlockEnd(v);
            continue;
        }
        VoiceBlock& b = blocks[pending];
        if (!beginBlock(path, scratch, jobs[i].outputs, v, frames, b, sends)) {
            noteBlockEnd(v);
            continue;
        }
        // The chunk is read straight into the voice's lane row, where the
        // filter and the back then take it.
        float* const row = lanes.audio[pending];
        {
            const LeftArea inLane(scratch, row);
            readChunk(path, scratch, v, b);
            if (b.n > 0)
                renderFilterControls(scratch, v, b.n, lanes.cutoff[pending], lanes.resonance[pending]);
        }
        if (b.n <= 0) {
            flush();
            finishVoice(path, scratch, v, b);
            noteBlockEnd(v);
            continue;
        }
        VoiceFilter* const f = v.filter;
        if (lane == kLaneLowPass)
            lowPass.add(f, row, b.n);
        else if (lane == kLaneHighPass)
            highPass.add(f, row, b.n);
        else
            bandPass.add(f, row, b.n);
        waiting[pending++] = &v;
        if (pending == kVoices)
            flush();
    }
    flush();
}

RenderPath makePath(bool vectorised) noexcept
{
    RenderPath p;
    for (int f = 1; f <= 3; ++f)
        p.words[f] = interpolationKernels(f, vectorised);
    p.mix = &mixKernels(vectorised);
    return p;
}

} // namespace

const RenderPath& renderPath(bool vectorised) noexcept
{
    static const RenderPath portable = makePath(false);
    static const RenderPath sse2 = makePath(true);
    return vectorised ? sse2 : portable;
}

void renderVoicePortable(
    EngineBuffer& scratch, OutputPair outputs, Voice& voice, std::int32_t frames) noexcept
{
    const DenormalGuard guard;
    PerVoiceSend sends;
    renderVoiceWith(renderPath(false), scratch, outputs, voice, frames, sends);
}

void renderVoiceSse2(EngineBuffer& scratch, OutputPair outputs, Voice& voice, std::int32_t frames) noexcept
{
    const DenormalGuard guard;
    PerVoiceSend sends;
    renderVoiceWith(renderPath(true), scratch, outputs, voice, frames, sends);
}

void renderVoicesPortable(EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs, std::int32_t count,
    std::int32_t frames) noexcept
{
    const DenormalGuard guard;
    renderVoicesWith(renderPath(false), scratch, lanes, jobs, count, frames);
}

void renderVoicesSse2(EngineBuffer& scratch, VoiceLanes& lanes, const VoiceJob* jobs, std::int32_t count,
    std::int32_t frames) noexcept
{
    const DenormalGuard guard;
    renderVoicesWith(renderPath(true), scratch, lanes, jobs, count, frames);
}

bool filterRunsInLanes(const Voice& v) noexcept
{
    return laneClassOf(v) != kLaneNone;
}

bool mixSteadyToBoth(const MixKernels& mix, EngineBuffer& scratch, float* const outputs[2], const Voice& v,
    std::int32_t frames) noexcept
{
    return mixSteady(mix, scratch, outputs[0], outputs[1], v, frames);
}

RenderVoicesFunction voicesRenderer() noexcept
{
    return voiceRenderer() == &renderVoiceSse2 ? &renderVoicesSse2 : &renderVoicesPortable;
}

RenderVoiceFunction voiceRenderer() noexcept
{
    static const bool sse2 = allowedSimd().sse2 && sse2Available();
    if (g_forcePortable.load(std::memory_order_relaxed) || !sse2)
        return &renderVoicePortable;
    return &renderVoiceSse2;
}

void setVoiceRendererPortable(bool portable) noexcept
{
    g_forcePortable.store(portable, std::memory_order_relaxed);
}

} // namespace zorvik::render
