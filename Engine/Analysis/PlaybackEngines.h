// The playback-mode engines: small objects that a group builds in place in
// its play-mode slot and that every voice of the group copies. The group's
// engine is the template that carries the mode's settings; each voice's copy
// carries the running state and is driven chunk by chunk by the render stages
// of the voice render path.
//
//   class 32 ToneMachineEngine          pitch apart from speed: one grain per period
//   class 33 FilteredToneMachineEngine  the same behind a DC blocker
//   class 34 TimeMachineEngine          speed apart from pitch: fixed-length grains
//   class 35 SliceMachineEngine         a sliced loop placed on a scaled timeline
//   class 36 TimeMachine2Engine         segments cut at onsets, transients copied whole
//
// Every engine is a plain object: numbers, flags and one pointer to the marker
// list it walks (which outlives it). No engine owns memory or points into
// itself, so a copy (cloneInto) is a complete, independent engine and the
// slot may release an engine's memory without running its destructor.
//
// The sample readers are templates over the sample's word format (the render
// stages instantiate them for float, 24-bit and 16-bit words): a word type W
// has W::decode(const std::uint8_t*) -> float and W::kBytes.
//
// Threads: the group's engine is built and configured on the main thread;
// voice copies are made, started and rendered on the audio thread, where
// nothing here allocates, locks or throws.
#pragma once

#include "Engine/Analysis/MarkerList.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

namespace zorvik {

/// Module class numbers of the playback-mode engines (0: no engine).
enum PlaybackEngineClass : std::int32_t {
    kEngineNone = 0,
    kEngineToneMachine = 32,
    kEngineFilteredToneMachine = 33,
    kEngineTimeMachine = 34,
    kEngineSliceMachine = 35,
    kEngineTimeMachine2 = 36,
};

/// One channel of a sample as the engines read it: frame 0's first byte and
/// the channel's frame count. The buffer must keep its guard frames (16
/// before frame 0, 16 after the last), which the interpolating readers reach.
struct ChannelFrames {
    const std::uint8_t* frame0 = nullptr;
    std::int32_t frames = 0;
};

/// Highest play-position step per output frame of the grain engines and of
/// the segment engine's effective rate.
constexpr double kMaxEngineSpeed = 8.0;

/// x converted to int32 with truncation toward zero, saturated at the type's
/// limits; NaN gives 0.
inline std::int32_t saturatingTrunc(double x) noexcept
{
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return 2147483647;
    if (x <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<std::int32_t>(x);
}

/// Output frames per sample frame of the slice timeline at a playback
/// speed: 1 / speed, the speed taken as at least 0.01 (a speed of 0 or one
/// that is not a number gives 100).
inline double sliceTimeScale(float speed) noexcept
{
    return 1.0 / (speed >= 0.01f ? static_cast<double>(speed) : 0.01);
}

/// The index of the marker at or before position (the first marker when
/// none lies at or before it), searched from hint; -1 for a list without
/// markers.
std::int32_t markerAtOrBefore(const MarkerList& list, std::int32_t position, std::int32_t hint) noexcept;

class PlaybackEngine {
public:
    virtual ~PlaybackEngine() = default;

    /// Once, right after construction, with the group's sample rate.
    virtual void init(float rate) noexcept { sampleRate = rate; }
    /// The group's sample rate changed: stored, nothing else.
    virtual void setSampleRate(float rate) noexcept { sampleRate = rate; }
    /// The settings (not the running state) of an engine of the same class.
    virtual void copySettingsFrom(const PlaybackEngine& other) noexcept = 0;
    /// Resets the running state and starts playing at source frame `frame`.
    virtual void start(double frame) noexcept = 0;
    /// Note-off.
    virtual void release() noexcept { }
    /// A copy of this engine built in `place` (bytes available: `bytes`),
    /// or null when it does not fit. Audio thread safe: no allocation.
    virtual PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept = 0;

    std::int32_t moduleClass = 0;
    /// The marker list the engine walks; null in the group's engine.
    const MarkerList* source = nullptr;
    float sampleRate = 44100.0f;
    /// The frame at which playing ends (set in each voice's copy).
    std::int32_t endFrame = 0;

protected:
    PlaybackEngine() noexcept = default;
    PlaybackEngine(const PlaybackEngine&) noexcept = default;
    PlaybackEngine& operator=(const PlaybackEngine&) noexcept = default;

    template <class E> static PlaybackEngine* cloneAs(const E& self, void* place, std::size_t bytes) noexcept
    {
        if (!place || bytes < sizeof(E))
            return nullptr;
        return new (place) E(self);
    }
};

// ---------------------------------------------------------------------------
// Grain engines

class GrainEngine : public PlaybackEngine {
public:
    /// The grain size in frames before the modulation input applies (at
    /// least 16).
    virtual void setGrainSize(std::int32_t frames) noexcept = 0;
    /// After each channel of a stereo voice.
    virtual void swapChannelState() noexcept { }
    /// Starts the next grain; `reached` is the relative read position the
    /// ending grain got to. False at the end of the sample. `wrapped` (may be
    /// null) is set when the play position jumped from the loop end to the
    /// loop start.
    virtual bool advanceGrain(float reached, bool* wrapped) noexcept = 0;
    virtual void saveState() noexcept = 0;
    virtual void restoreState() noexcept = 0;
    /// Frames the current grain can still deliver at relative position p.
    virtual std::int32_t framesLeft(std::int32_t p) const noexcept = 0;

    /// speed = speed factor x 4^(speed exponent), at most 8 (8 when not a
    /// number).
    void updateSpeed() noexcept;
    /// `smooth` of the settings (at least 1e-6) and the window slope.
    void applySmooth(float value) noexcept;
    /// The cross-fade window at the current grain counter: 0 -> 1 over
    /// grain length x smooth output frames.
    float window() const noexcept;

    /// The frame at q, truncated and clamped into the channel.
    template <class W> static float plainTap(const ChannelFrames& c, double q) noexcept
    {
        std::int32_t i = saturatingTrunc(q);
        if (i > c.frames - 1)
            i = c.frames - 1;
        if (i < 0)
            i = 0;
        return W::decode(c.frame0 + static_cast<std::ptrdiff_t>(i) * W::kBytes);
    }
    /// Third-order Lagrange interpolation at q between the frames around it
    /// (the tap index clamped into the channel).
    template <class W> static float interpolatedTap(const ChannelFrames& c, double q) noexcept
    {
        const std::int32_t i = saturatingTrunc(q);
        const double f = q - static_cast<double>(i);
        std::int32_t k = i + 1;
        if (k > c.frames - 1)
            k = c.frames - 1;
        if (k < 0)
            k = 0;
        const std::uint8_t* p = c.frame0 + static_cast<std::ptrdiff_t>(k) * W::kBytes;
        const double ym2 = W::decode(p - 2 * W::kBytes);
        const double ym1 = W::decode(p - W::kBytes);
        const double y0 = W::decode(p);
        const double y1 = W::decode(p + W::kBytes);
        return static_cast<float>(-f * (f - 1) * (f - 2) / 6.0 * ym2 + (f + 1) * (f - 1) * (f - 2) / 2.0 * ym1
            - (f + 1) * f * (f - 2) / 2.0 * y0 + (f + 1) * f * (f - 1) / 6.0 * y1);
    }

    // Fields (positions in sample frames).
    double playPosition = 0.0;
    double wrapOffset = 0.0;
    double outgoingOrigin = 0.0;
    double modulationInput = 0.0;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    bool loopEnabled = false;
    double speed = 1.0;
    double speedFactor = 1.0;
    double speedExponent = 0.0;
    std::int32_t grainStart = 0;
    std::int32_t grainLength = 0;
    std::int32_t nextGrainStart = 0;
    std::int32_t grainCounter = 0;
    std::int32_t markerIndex = 0;
    float smooth = 1.0f;
    float windowSlope = 1.0f;
    std::int32_t grainSize = 0;
    /// The grain length last applied (time machine), shown on the monitor.
    float reportedGrainSize = 0.0f;

protected:
    GrainEngine() noexcept = default;
    void startBase(double frame) noexcept;

    /// The fields a stereo pass saves before its first channel.
    struct Saved {
        double playPosition, wrapOffset, outgoingOrigin;
        std::int32_t grainStart, grainLength, nextGrainStart, grainCounter, markerIndex;
        float windowSlope;
        std::int32_t grainSize;
    } m_saved{};
    void saveBase() noexcept;
    void restoreBase() noexcept;
};

class ToneMachineEngine : public GrainEngine {
public:
    ToneMachineEngine() noexcept;

    void copySettingsFrom(const PlaybackEngine& other) noexcept override;
    void start(double frame) noexcept override;
    PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept override
    {
        return cloneAs(*this, place, bytes);
    }
    void setGrainSize(std::int32_t frames) noexcept override;
    bool advanceGrain(float reached, bool* wrapped) noexcept override;
    void saveState() noexcept override;
    void restoreState() noexcept override;
    std::int32_t framesLeft(std::int32_t) const noexcept override { return grainLength - grainCounter; }

    /// One output frame at relative position p (plain taps), then the play
    /// position and grain counter move on.
    template <class W> float read(const ChannelFrames& c, std::int32_t p) noexcept
    {
        return mix(c, static_cast<double>(p), &GrainEngine::plainTap<W>);
    }
    /// The same with interpolated taps at a fractional position.
    template <class W> float readAt(const ChannelFrames& c, double p) noexcept
    {
        return mix(c, p, &GrainEngine::interpolatedTap<W>);
    }

    float readRate = 1.0f;
    double nextOrigin = 0.0;
    double crossfadeRate = 0.0;
    double switchPosition = 0.0;

protected:
    double m_savedNextOrigin = 0.0;

private:
    using Tap = float (*)(const ChannelFrames&, double) noexcept;
    float mix(const ChannelFrames& c, double p, Tap y) noexcept
    {
        const float g = window();
        double k = 2.0 * (playPosition - switchPosition) * crossfadeRate;
        k = k >= 2.0 ? 2.0 : (k <= -2.0 ? -2.0 : k);
        const float kf = static_cast<float>(k * 0.5);
        const float m1 = g * y(c, grainStart + p) + (1.0f - g) * y(c, outgoingOrigin + p);
        const float m2 = g * y(c, nextGrainStart + p) + (1.0f - g) * y(c, nextOrigin + p);
        playPosition += speed;
        ++grainCounter;
        return (1.0f - kf) * m1 + kf * m2;
    }
};

/// The tone machine behind a DC blocker (a two-pole high-pass at 15 Hz with
/// unity gain at half the sample rate), one history per channel.
class FilteredToneMachineEngine final : public ToneMachineEngine {
public:
    FilteredToneMachineEngine() noexcept = default;

    void init(float rate) noexcept override;
    void start(double frame) noexcept override;
    PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept override
    {
        return cloneAs(*this, place, bytes);
    }
    void swapChannelState() noexcept override;

    template <class W> float read(const ChannelFrames& c, std::int32_t p) noexcept
    {
        return filter(ToneMachineEngine::read<W>(c, p));
    }
    template <class W> float readAt(const ChannelFrames& c, double p) noexcept
    {
        return filter(ToneMachineEngine::readAt<W>(c, p));
    }

    /// b0, b1, b2, a1, a2 (y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2). The
    /// section runs in double: at a 15 Hz corner its poles sit so close to
    /// 1 that float sums would drift.
    double coefficients[5] = {};
    /// x1, x2, y1, y2 of the channel being rendered, and of the other one.
    double history[4] = {};
    double otherHistory[4] = {};

private:
    float filter(float input) noexcept
    {
        const double x = input;
        const double y = coefficients[0] * x + coefficients[1] * history[0] + coefficients[2] * history[1]
            + coefficients[3] * history[2] + coefficients[4] * history[3] + 1e-28;
        history[1] = history[0];
        history[0] = x;
        history[3] = history[2];
        history[2] = y;
        return static_cast<float>(y);
    }
};

class TimeMachineEngine final : public GrainEngine {
public:
    TimeMachineEngine() noexcept;

    void copySettingsFrom(const PlaybackEngine& other) noexcept override;
    void start(double frame) noexcept override;
    PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept override
    {
        return cloneAs(*this, place, bytes);
    }
    void setGrainSize(std::int32_t frames) noexcept override;
    bool advanceGrain(float reached, bool* wrapped) noexcept override;
    void saveState() noexcept override;
    void restoreState() noexcept override;
    std::int32_t framesLeft(std::int32_t p) const noexcept override { return grainLength - p; }

    /// The grain length from the grain size and the modulation input: on a
    /// logarithmic scale from 0.3 ms to 100 ms shifted by the input; the
    /// grain size itself while the input is within 0.001 of 0. At least 1.
    std::int32_t modulatedLength() noexcept;

    template <class W> float read(const ChannelFrames& c, std::int32_t p) noexcept
    {
        return mix(c, static_cast<double>(p), &GrainEngine::plainTap<W>);
    }
    template <class W> float readAt(const ChannelFrames& c, double p) noexcept
    {
        return mix(c, p, &GrainEngine::interpolatedTap<W>);
    }

    bool highQuality = false;
    float firstGrainMix = 1.0f;

private:
    float m_savedFirstGrainMix = 1.0f;
    using Tap = float (*)(const ChannelFrames&, double) noexcept;
    float mix(const ChannelFrames& c, double p, Tap y) noexcept
    {
        const float g = firstGrainMix + (1.0f - firstGrainMix) * window();
        const float out = g * y(c, grainStart + p) + (1.0f - g) * y(c, outgoingOrigin + p);
        playPosition += speed;
        ++grainCounter;
        return out;
    }
};

// ---------------------------------------------------------------------------
// Slice machine

class SliceMachineEngine final : public PlaybackEngine {
public:
    static constexpr std::int32_t kEndless = 2147483647;

    SliceMachineEngine() noexcept;

    void copySettingsFrom(const PlaybackEngine& other) noexcept override;
    void start(double frame) noexcept override;
    void release() noexcept override;
    PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept override
    {
        return cloneAs(*this, place, bytes);
    }

    /// Marker positions through the clamped accessor: the index past the
    /// last marker reads the last marker.
    std::int32_t markerPosition(std::int32_t i) const noexcept { return source ? source->position(i) : 0; }
    std::int32_t markerCount() const noexcept { return source ? source->count() : 0; }
    std::int32_t currentSliceStart() const noexcept { return markerPosition(live.sliceIndex); }
    std::int32_t currentSliceEnd() const noexcept { return markerPosition(live.sliceIndex + 1); }
    std::int32_t sliceLength() const noexcept { return currentSliceEnd() - currentSliceStart(); }
    std::int32_t lastSliceIndex() const noexcept { return markerCount() - 1; }
    bool inRepeatLoop() const noexcept { return live.loopIndex <= 7 && live.repeatsLeft > 0; }
    bool loopEndReached() const noexcept;
    std::int32_t nextStartScaled() const noexcept;
    std::int32_t currentStartScaled() const noexcept;
    bool isLastButOne() const noexcept;
    bool isLast() const noexcept;
    /// Moves to the next slice, or back to the loop's first slice.
    void advance() noexcept;
    void saveState() noexcept;
    void restoreState() noexcept;
    /// The position on the output timeline of sample frame `position`.
    std::int32_t scaled(std::int32_t position) const noexcept
    {
        return saturatingTrunc(static_cast<double>(position) * timeScale);
    }

    struct Running {
        std::int32_t tailPosition = 0;
        float tailFraction = 0.0f;
        std::int32_t readPosition = 0;
        float readFraction = 0.0f;
        float fadeInGain = 0.0f;
        float sliceGain = 1.0f;
        float tailGain = 1.0f;
        std::int32_t sliceIndex = 0;
        std::int32_t loopIndex = 0;
        std::int32_t repeatsLeft = 0;
        std::int32_t outputPosition = 0;
        bool finished = false;
    };

    /// The running state, and its copy kept between saveState and
    /// restoreState (both channels of a stereo voice take the same decisions).
    Running live;
    Running saved;

    std::int32_t attackFrames = 32;
    std::int32_t releaseFrames = 600;
    bool stateSaved = false;
    double timeScale = 0.0;
    double pendingTimeScale = 1.0;

private:
    void selectLoop() noexcept;
    double m_savedTimeScale = 0.0; // a slice change in the first pass may take a new tempo over
};

// ---------------------------------------------------------------------------
// Time machine 2

class TimeMachine2Engine final : public PlaybackEngine {
public:
    TimeMachine2Engine() noexcept;

    void copySettingsFrom(const PlaybackEngine& other) noexcept override;
    void start(double frame) noexcept override;
    PlaybackEngine* cloneInto(void* place, std::size_t bytes) const noexcept override
    {
        return cloneAs(*this, place, bytes);
    }

    /// speed = value, at least 0.01 (NaN gives 0.01).
    void setSpeed(float value) noexcept;
    /// speed x 4^(speed exponent), at most 8 (8 when not a number); the power
    /// is recomputed only when the exponent changed.
    float effectiveRate() noexcept;
    void advanceByFrames(std::int32_t n) noexcept;
    /// Sets up the next segment and its cross-fade; false at the end.
    bool advance() noexcept;
    /// Moves the segment that advance() just set up so that it starts in
    /// phase with the continuation it fades in over: the shift (at most half
    /// the segment, at most kAlignMaxLag frames either way) at which the
    /// sample best matches the continuation's next frames, to a fraction of
    /// a frame. Without it a jump of a whole number of frames on a tone whose
    /// period is not one leaves a phase step that the long cross-fade turns
    /// into a pitch error. Transient copies and segments that already
    /// continue where the last one left off stay where they are.
    template <class W> void alignToContinuation(const ChannelFrames& c) noexcept;
    /// Clears the wrapped flag and keeps a copy of the running state.
    void saveState() noexcept;
    void restoreState() noexcept;

    // Onset-list queries.
    std::int32_t markerCount() const noexcept { return source ? source->count() : 0; }
    std::int32_t listLength() const noexcept { return source ? source->length() : 0; }
    std::int32_t markerPosition(std::int32_t i) const noexcept { return source ? source->position(i) : 0; }
    bool transient(std::int32_t i) const noexcept;
    std::int32_t segmentStart(std::int32_t i) const noexcept;
    std::int32_t segmentLength(std::int32_t i) const noexcept;
    std::int32_t copyLength(std::int32_t i) const noexcept;
    /// The marker nearest to p (the lower on a tie), never the last one.
    std::int32_t nearest(std::int32_t p, std::int32_t hint) const noexcept;

    struct Running {
        double stretchPosition = 0.0;
        std::int32_t segmentIndex = 0;
        std::int32_t segmentPosition = 0;
        float segmentFraction = 0.0f;
        std::int32_t crossfadePosition = 0;
        float crossfadeFraction = 0.0f;
        float segmentFramesLeft = 0.0f;
        float crossfadeFramesLeft = 0.0f;
        float crossfadeGain = 0.0f;
        float crossfadeStep = 0.0f;
        bool finished = false;
        bool transientSegment = false;
    };
    Running live;
    Running saved;

    float speed = 1.0f;
    float speedExponent = 0.0f;
    /// The stage's grain-speed values, or null.
    const float* speedArea = nullptr;
    float cachedExponent = 0.0f;
    float cachedPower = 1.0f;
    std::int32_t sampleEnd = 0;
    std::int32_t loopEnd = -1;
    std::int32_t loopStart = -1;
    bool wrapped = false;
    bool transientCopy = true;
    std::int32_t transientSize = 1000;
    float transientThreshold = 0.7f;

    /// Bounds of the phase alignment: the largest shift either way and the
    /// longest stretch compared, and the shortest stretch worth comparing.
    static constexpr std::int32_t kAlignMaxLag = 256;
    static constexpr std::int32_t kAlignMinWindow = 32;

    /// The last alignment: the segment start and continuation it was asked
    /// for and where it put the segment.
    struct AlignMemo {
        std::int32_t from = 0;
        float fromFraction = 0.0f;
        std::int32_t continuation = 0;
        float continuationFraction = 0.0f;
        std::int32_t to = 0;
        float toFraction = 0.0f;
        bool valid = false;
    };
    AlignMemo alignMemo;

    /// The shift (0 to lags - 1, between frames) at which `span` best
    /// matches `ref` (window frames, a multiple of 8) by normalised
    /// cross-correlation, refined by a parabola through the peak; -1 when
    /// nothing correlates.
    static double bestMatch(
        const float* ref, std::int32_t window, const float* span, std::int32_t lags) noexcept;

private:
    /// The current segment starts at source position t (not negative),
    /// shortened to end at the list's end.
    void placeAlignedSegment(double t) noexcept;
};

template <class W> void TimeMachine2Engine::alignToContinuation(const ChannelFrames& c) noexcept
{
    Running& s = live;
    if (s.transientSegment || s.crossfadeFramesLeft < 1.0f || !c.frame0)
        return;
    const double start = static_cast<double>(s.segmentPosition) + static_cast<double>(s.segmentFraction);
    if (start == static_cast<double>(s.crossfadePosition) + static_cast<double>(s.crossfadeFraction))
        return;
    // The second channel of a stereo voice sets up the same segment again.
    AlignMemo key{s.segmentPosition, s.segmentFraction, s.crossfadePosition, s.crossfadeFraction, 0, 0.0f};
    if (alignMemo.valid && alignMemo.from == key.from && alignMemo.fromFraction == key.fromFraction
        && alignMemo.continuation == key.continuation
        && alignMemo.continuationFraction == key.continuationFraction) {
        placeAlignedSegment(static_cast<double>(alignMemo.to) + static_cast<double>(alignMemo.toFraction));
        return;
    }
    const std::int32_t frames = source ? std::min(c.frames, listLength()) : c.frames;
    const std::int32_t segment = saturatingTrunc(s.crossfadeFramesLeft);
    const std::int32_t window = std::clamp(segment, kAlignMinWindow, kAlignMaxLag) & ~7;
    const std::int32_t reference = s.crossfadePosition;
    if (reference < 0 || static_cast<std::int64_t>(reference) + window > frames)
        return;
    const std::int32_t range = std::min(segment / 2, kAlignMaxLag);
    const std::int32_t lo = std::max(-range, -s.segmentPosition);
    const std::int32_t hi = static_cast<std::int32_t>(
        std::min<std::int64_t>(range, static_cast<std::int64_t>(frames) - window - s.segmentPosition));
    if (hi - lo < 2)
        return;

    // The continuation's next frames and the stretch of sample the segment
    // may start in, decoded once.
    alignas(32) float ref[kAlignMaxLag];
    alignas(32) float span[3 * kAlignMaxLag + 1];
    for (std::int32_t i = 0; i < window; ++i)
        ref[i] = W::decode(c.frame0 + static_cast<std::ptrdiff_t>(reference + i) * W::kBytes);
    const std::int32_t first = s.segmentPosition + lo;
    const std::int32_t spanLength = hi - lo + window;
    for (std::int32_t i = 0; i < spanLength; ++i)
        span[i] = W::decode(c.frame0 + static_cast<std::ptrdiff_t>(first + i) * W::kBytes);
    const double shift = bestMatch(ref, window, span, hi - lo + 1);
    if (shift < 0.0)
        return;
    double t = start + lo + shift + static_cast<double>(s.crossfadeFraction);
    if (t < 0.0)
        t = 0.0;
    placeAlignedSegment(t);
    key.to = s.segmentPosition;
    key.toFraction = s.segmentFraction;
    key.valid = true;
    alignMemo = key;
}

/// Writes count zeros from out on and counts count down to 0.
void zeroFillFrames(float* out, std::int32_t& count) noexcept;

/// Bytes a voice needs to hold a copy of any playback-mode engine.
constexpr std::size_t kMaxPlaybackEngineBytes = [] {
    const std::size_t sizes[] = {sizeof(ToneMachineEngine), sizeof(FilteredToneMachineEngine),
        sizeof(TimeMachineEngine), sizeof(SliceMachineEngine), sizeof(TimeMachine2Engine)};
    std::size_t m = 0;
    for (std::size_t s : sizes)
        m = s > m ? s : m;
    return m;
}();

} // namespace zorvik
