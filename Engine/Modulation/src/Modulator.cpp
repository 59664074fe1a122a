#include "Engine/Modulation/Modulator.h"
#include "Engine/Modulation/LfoRender.h"

#include "gp/SaturatingCast.h"

#include <cmath>

namespace zorvik {

Modulator::Modulator() noexcept = default;

Modulator::~Modulator()
{
    sharedBuffer.free();
}

void Modulator::setSampleRate(float rate)
{
    sampleRate = rate;
    voiceCount = 0;
    auxCounter = 0;
}

void Modulator::copySettings(const Modulator* other)
{
    if (other)
        bypassed = other->bypassed;
}

float Modulator::settledPitchFactor() const
{
    return lfo_render::fullRateFactor(expSeries, currentValue() * intensity * ln2);
}

bool Modulator::ensureBuffer()
{
    if (sharedBuffer.isAllocated())
        return true;
    return sharedBuffer.allocate(kModulatorSharedBufferBytes, false) == kMemoryOk;
}

// ---- linking -----------------------------------------------------------------

void Modulator::restartSharedRecording()
{
    if (syncMode == kSyncShared)
        syncSource->sharedState = kSharedRecordNext;
}

void Modulator::linkShared(std::int32_t startFrame)
{
    if (syncMode != kSyncShared)
        return;

    Modulator* m = syncSource;
    blockProgress += chunkLength;
    chunkLength = 0;
    linkState = kLinkShared;
    chunkFrame = startFrame + blockProgress;

    // Without a shared buffer the curve cannot be shared: behave like an
    // unshared modulator (record once per chunk when it has several routings).
    if (!m->sharedBuffer.isAllocated()) {
        linkState = multiTarget ? kLinkRecord : kLinkNone;
        return;
    }
    if (m->sharedState == kSharedRecordNext)
        m->recordOffset = chunkFrame;
    // A released envelope runs its own release. With several routings it still
    // records once per chunk, so that it advances once per chunk, not once per
    // routing.
    if (hasRelease && isReleased()) {
        linkState = multiTarget ? kLinkRecord : kLinkNone;
        return;
    }
    if (m->sharedState == kSharedRecorded) {
        if (!m->sharedDone) {
            linkState = kLinkNone;
        } else if (chunkFrame >= m->recordOffset && chunkFrame <= m->recordOffset + m->recordCount) {
            // The master's state is where the recording ends: this copy either
            // replays inside the recording or records the next chunk from there.
            copyState(m);
        } else {
            // Outside the recording (for example a voice that starts earlier in
            // the block than the recorder): keep its own state and compute.
            linkState = kLinkDetached;
        }
    }
}

void Modulator::linkBuffers(std::int32_t frameCount)
{
    if (frameCount > kModulatorChunkFrames) {
        // Longer than a record buffer: compute and share nothing this chunk.
        if (linkState == kLinkShared)
            linkState = kLinkDetached;
        return;
    }

    if (linkState == kLinkRecord) {
        recordBuffer = modulation_scratch::acquire(this, frameCount, scratchSlot);
        linkState = kLinkReplay;
        return;
    }
    if (linkState == kLinkReplay) {
        replayBuffer = modulation_scratch::find(this, scratchSlot, frameCount);
        return;
    }
    if (linkState != kLinkShared)
        return;

    Modulator* m = syncSource;
    float* shared = static_cast<float*>(m->sharedBuffer.data());
    if (!shared) {
        linkState = kLinkDetached;
        return;
    }
    if (m->sharedState == kSharedRecordNext) {
        recordBuffer = shared;
        m->sharedState = kSharedRecorded;
        m->recordOffset = chunkFrame;
        m->recordCount = frameCount;
        return;
    }
    if (m->sharedState == kSharedRecorded) {
        const std::int64_t index = static_cast<std::int64_t>(chunkFrame) - m->recordOffset;
        if (index >= 0 && index + frameCount <= m->recordCount) {
            replayBuffer = shared + index;
        } else if (index == m->recordCount && m->sharedDone) {
            // The chunk continues where the recording ends and this copy holds
            // the master's state: record the next part of the shared curve.
            recordBuffer = shared;
            m->recordOffset = chunkFrame;
            m->recordCount = frameCount;
            m->sharedDone = false;
        } else {
            linkState = kLinkDetached;
        }
    }
}

void Modulator::handOverState()
{
    // A released envelope runs its own release and hands nothing over.
    if (hasRelease && isReleased())
        return;
    Modulator* m = syncSource;
    if (m->sharedDone)
        return;
    m->copyState(this);
    m->sharedDone = true;
}

// ---- input modulators ------------------------------------------------------

InputModulator::InputModulator() noexcept
{
    linearIntensityControl = false;
    hasIntensityInput = true;
}

PeriodicModulator::PeriodicModulator() noexcept
{
    hasRateInput = true;
}

// ---- Lfo -------------------------------------------------------------------

Lfo::Lfo() noexcept
{
    offset = 0.0f;
    fadeHoldIncrement = 0;
    fadeHoldFactor = 1.0f;
    smoothing = 0.05f;
    renderStep = 1.0f;
    family = kFamilyLfo;
    fadeLevel = kFadeStart;
}

void Lfo::setIntensity(float x, bool)
{
    intensity = x;
    depth = x * 0.5f;
    halfDepth = std::fabs(x * 0.5f);
    offset = inverted ? 1.0f - 2.0f * halfDepth : 0.0f;
}

void Lfo::trigger()
{
    fadeLevel = kFadeStart;
    fadeCounter = 0;
}

void Lfo::setRenderStep(std::int32_t step)
{
    renderStep = static_cast<float>(step);
}

void Lfo::setFadeTime(float milliseconds)
{
    float e = (1.0f / renderStep) * milliseconds * 0.001f * sampleRate;
    // A negative, infinite or undefined time is no fade; a huge one is capped
    // so that the count of values still fits the counter.
    if (!(e > 0.0f) || !std::isfinite(e))
        e = 0.0f;
    if (e > 2147483647.0f)
        e = 2147483647.0f;
    std::uint32_t n = saturatingCast<std::uint32_t>(e);
    if (n == 0) {
        fadeIncrement = 0x80000000u;
        n = 1;
    } else {
        fadeIncrement = saturatingCast<std::uint32_t>(2147483648.0 / static_cast<double>(e));
    }
    const float target = kFadeEnd;
    fadeFactor = static_cast<float>(std::pow(static_cast<double>(target), 1.0 / static_cast<double>(n)));
}

void Lfo::advancePhase(std::int32_t samples)
{
    advancePhaseFrames(samples);
}

void Lfo::advancePhaseFrames(std::int64_t frames)
{
    ModulatorPosition pos;
    pos.position = 0.0;
    pos.stage = 0;
    getPhase(&pos);
    // Whole cycles drop out before the position is touched, so that a frame
    // count of any size (hours of running) moves the phase by its remainder.
    const long double cycles = static_cast<long double>(frames)
        * (1.0L / static_cast<long double>(renderStep))
        / (static_cast<long double>(sampleRate) / static_cast<long double>(stepFrequency));
    const long double part = std::fmod(cycles, 1.0L);
    // An LFO without a frequency (or a rate of 0 Hz) does not move.
    if (!std::isfinite(part))
        return;
    pos.position = wrapCyclePosition(std::fmod(pos.position + static_cast<double>(part), 1.0));
    setPhase(&pos);
}

std::uint32_t Lfo::phaseIncrement(float hz) const noexcept
{
    // An infinite or undefined rate counts as the lowest one.
    if (!std::isfinite(hz))
        return 2;
    const long double q = 1.0L / ((1.0L / (static_cast<long double>(hz) * renderStep)) * sampleRate);
    return limitIncrement(saturatingCast<std::uint32_t>(q * 2147483648.0L));
}

void Lfo::copyLfoSettings(const Lfo& o) noexcept
{
    bypassed = o.bypassed;
    rateNormalised = o.rateNormalised;
    intensity = o.intensity;
    if (!intensityControl) {
        depth = o.depth;
        halfDepth = o.halfDepth;
    }
}

double Lfo::wrapCyclePosition(double q) noexcept
{
    if (q >= 0.0 && q < 1.0)
        return q;
    if (!std::isfinite(q))
        return 0.0;
    q -= std::floor(q);
    return q < 1.0 ? q : 0.0;
}

float Lfo::levelFor(float smoothedWave) const noexcept
{
    const long double v = 1.0L
        - (static_cast<long double>(smoothedWave) * depth + halfDepth)
            * (static_cast<long double>(fadeLevel) - static_cast<long double>(kFadeStart));
    return static_cast<float>(v);
}

std::uint32_t Lfo::limitIncrement(std::uint32_t increment) noexcept
{
    if (increment < 2)
        return 2;
    return increment > 0x7FFFFFFFu ? 0x7FFFFFFFu : increment;
}

// ---- scratch slots ----------------------------------------------------------

namespace modulation_scratch {
namespace {
struct Pool {
    alignas(64) float data[kSlots][kModulatorChunkFrames];
    const Modulator* owner[kSlots];
    std::int32_t frames[kSlots];
    int next;
};
thread_local Pool tPool{};
} // namespace

float* acquire(const Modulator* owner, std::int32_t frames, std::int32_t& slot) noexcept
{
    Pool& p = tPool;
    int s = slot;
    if (s < 0 || s >= kSlots || p.owner[s] != owner) {
        s = p.next;
        p.next = (p.next + 1) % kSlots;
    }
    p.owner[s] = owner;
    p.frames[s] = frames;
    slot = s;
    return p.data[s];
}

float* find(const Modulator* owner, std::int32_t slot, std::int32_t frames) noexcept
{
    Pool& p = tPool;
    if (slot < 0 || slot >= kSlots || p.owner[slot] != owner || p.frames[slot] < frames)
        return nullptr;
    return p.data[slot];
}
} // namespace modulation_scratch

} // namespace zorvik
