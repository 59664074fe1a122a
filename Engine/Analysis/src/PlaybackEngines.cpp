// The playback-mode engines (see PlaybackEngines.h).
#include "Engine/Analysis/PlaybackEngines.h"

#include "Engine/Dsp/CutoffFilters.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

// A modulation input below this divides the grain size as if it were this:
// the grain length stays finite.
constexpr double kSmallestInput = 1e-6;

// ln(10/3) and ln(1000/3): the time machine's grain lengths run on a
// logarithmic scale from 0.3 ms (0) to 100 ms (1).
constexpr double kShortestGrainLog = 1.203972804325936;
constexpr double kGrainLogSpan = 5.809142990314028;

std::int32_t positive(std::int32_t n) noexcept
{
    return n < 1 ? 1 : n;
}

} // namespace

// Walks from the hint, so successive lookups at nearby positions are cheap. Positions must ascend.
// With markers at 0, 100 and 250, position 180 gives index 1 from either side. An empty list gives
// -1, and a position before the first marker gives 0.
std::int32_t markerAtOrBefore(const MarkerList& list, std::int32_t position, std::int32_t hint) noexcept
{
    const std::int32_t n = list.count();
    if (n <= 0)
        return -1;
    std::int32_t k = std::clamp(hint, 0, n - 1);
    while (k + 1 < n && list.position(k + 1) <= position)
        ++k;
    while (k > 0 && list.position(k) > position)
        --k;
    return k;
}

void zeroFillFrames(float* out, std::int32_t& count) noexcept
{
    if (count > 0)
        std::fill(out, out + count, 0.0f);
    count = 0;
}

// ---------------------------------------------------------------------------
// GrainEngine

void GrainEngine::updateSpeed() noexcept
{
    // The exponent works in steps of two octaves: 0.5 doubles the speed factor and -1 quarters it.
    const double s = speedFactor * std::pow(4.0, speedExponent);
    speed = s <= kMaxEngineSpeed ? s : kMaxEngineSpeed; // NaN fails the test: 8
}

void GrainEngine::applySmooth(float value) noexcept
{
    // The floor keeps the slope finite, and a NaN fails the comparison and gets the floor too.
    smooth = value >= 1e-6f ? value : 1e-6f;
    windowSlope = grainLength == 0 ? 1.0f : 1.0f / (smooth * static_cast<float>(grainLength));
}

// An S-shaped fade from two cubic halves that meet at 0.5. With smooth 0.5 and a grain of 100
// frames the slope is 0.02, so frame 25 gives 0.5 and frame 50 gives 1. The fade therefore lasts
// smooth times the grain length, and the gain stays at 1 afterwards.
float GrainEngine::window() const noexcept
{
    const float x = 2.0f * static_cast<float>(grainCounter) * windowSlope;
    if (x <= 1.0f) {
        const float a = std::max(x, 0.0f);
        return 0.5f * a * a * a;
    }
    const float b = std::max(2.0f - x, 0.0f);
    return 1.0f - 0.5f * b * b * b;
}

void GrainEngine::startBase(double frame) noexcept
{
    markerIndex = 0;
    playPosition = frame;
    wrapOffset = 0.0;
    loopEnabled = false;
    speedExponent = 0.0;
    modulationInput = 0.0;
}

void GrainEngine::saveBase() noexcept
{
    // The values are filled in by member order, so this list must match the declaration of
    // m_saved. A field added here also needs its line in restoreBase(), or it would not be rolled
    // back.
    m_saved = {playPosition, wrapOffset, outgoingOrigin, grainStart, grainLength, nextGrainStart,
        grainCounter, markerIndex, windowSlope, grainSize};
}

void GrainEngine::restoreBase() noexcept
{
    playPosition = m_saved.playPosition;
    wrapOffset = m_saved.wrapOffset;
    outgoingOrigin = m_saved.outgoingOrigin;
    grainStart = m_saved.grainStart;
    grainLength = m_saved.grainLength;
    nextGrainStart = m_saved.nextGrainStart;
    grainCounter = m_saved.grainCounter;
    markerIndex = m_saved.markerIndex;
    windowSlope = m_saved.windowSlope;
    grainSize = m_saved.grainSize;
}

// ---------------------------------------------------------------------------
// Tone machines

ToneMachineEngine::ToneMachineEngine() noexcept
{
    grainSize = -1;
}

void ToneMachineEngine::copySettingsFrom(const PlaybackEngine& other) noexcept
{
    // The cast is unchecked: the caller must pass an engine of this same type.
    const auto& o = static_cast<const ToneMachineEngine&>(other);
    readRate = o.readRate;
    speed = o.speed;
    speedFactor = o.speedFactor;
    // Goes through the setter so that the window slope is worked out for this engine's own grain
    // length.
    applySmooth(o.smooth);
}

void ToneMachineEngine::start(double frame) noexcept
{
    startBase(frame);
    // Here the input divides the grain size, so its neutral value is 1 and not the 0 that
    // startBase() leaves.
    modulationInput = 1.0;
    nextOrigin = 0.0;
    advanceGrain(0.0f, nullptr);
}

void ToneMachineEngine::setGrainSize(std::int32_t frames) noexcept
{
    grainSize = std::max(frames, 16);
}

// Starts the grain at the marker at or before the play position, then steps ahead by grain lengths
// to find where the next one starts. Returns false when there are no markers or the search reaches
// the end frame. The flag behind wrapped is set on a loop jump and otherwise left untouched.
bool ToneMachineEngine::advanceGrain(float reached, bool* wrapped) noexcept
{
    const double a = reached;
    // Both origins need the start frames of the grain that is ending, so they are taken before the
    // search below replaces them.
    outgoingOrigin = a + grainStart;
    nextOrigin = a + nextGrainStart;

    // Input 2 halves the grain: a size of 1000 gives 500 frames. A zero, negative or NaN input
    // falls back to the smallest one.
    const double input = modulationInput > kSmallestInput ? modulationInput : kSmallestInput;
    grainLength = positive(saturatingTrunc(static_cast<double>(grainSize) / input));
    windowSlope = 1.0f / (static_cast<float>(grainLength) * smooth);

    if (loopEnabled && playPosition + wrapOffset >= loopEnd) {
        if (wrapped)
            *wrapped = true;
        // The overshoot is kept apart from the position. With a loop from 1000 to 5000 and a play
        // position of 5003.5, the voice goes on at 1000 with an offset of 3.5, so no time is lost
        // at the jump.
        wrapOffset = playPosition + wrapOffset - loopEnd;
        playPosition = loopStart;
    }
    const double e = playPosition + wrapOffset;

    grainCounter = 0;
    if (!source || source->count() <= 0)
        return false;
    markerIndex = markerAtOrBefore(*source, saturatingTrunc(e), markerIndex);
    grainStart = source->position(markerIndex);

    const std::int32_t old = nextGrainStart;
    bool hit = false;
    const double step = static_cast<double>(grainLength) * speed;
    double t = playPosition + step + wrapOffset;
    // Written as a negated test so that a NaN step counts as tiny as well. A tiny step accepts the
    // first marker found, since stepping on would hardly move t.
    const bool tiny = !(step >= 0.0001);
    const bool small = step < 0.5;
    std::int32_t hint = markerIndex;
    for (;;) {
        if (loopEnabled && t >= loopEnd) {
            hit = true;
            break;
        }
        if (t >= endFrame)
            return false;
        // The last hit serves as the next hint, so the whole search passes over the markers once.
        hint = markerAtOrBefore(*source, saturatingTrunc(t), hint);
        nextGrainStart = source->position(hint);
        // At low speeds several steps can land on the same marker; the search goes on until it
        // finds a later one.
        if (tiny || nextGrainStart > grainStart)
            break;
        if (nextGrainStart >= endFrame)
            return false;
        const double whole = std::trunc(t);
        // Adds several steps at once, as many as fit into the fraction already passed. With t at
        // 10.25 and a step of 0.125 that is two steps, to 10.5, and the normal step then gives
        // 10.625. t stays on the grid of grain steps but needs fewer rounds.
        if (small && t - whole > step)
            t += std::trunc((t - whole) / step) * step;
        t += step;
    }
    // The grain after the jump belongs to the loop start. It lies earlier in the list, so the
    // lookup begins again at index 0.
    if (hit)
        nextGrainStart = source->position(markerAtOrBefore(*source, saturatingTrunc(loopStart), 0));
    // With the same next grain as before, the switch position and crossfade rate stay as they are.
    // A loop hit goes on regardless, because the jump needs its own crossfade.
    if (nextGrainStart == old && !hit)
        return true;

    switchPosition = playPosition;
    outgoingOrigin = nextOrigin;
    // The next origin moves by the distance between the two grains, after its old value has become
    // the outgoing one.
    nextOrigin = nextOrigin + static_cast<double>(nextGrainStart - grainStart);
    const double d = t - (playPosition + wrapOffset);
    // The crossfade spans the distance to the next grain: 500 frames give a rate of 0.002. Below
    // one frame the rate is 0, which also avoids a division by zero.
    crossfadeRate = d >= 1.0 ? 1.0 / d : 0.0;
    return true;
}

void ToneMachineEngine::saveState() noexcept
{
    saveBase();
    m_savedNextOrigin = nextOrigin;
}

void ToneMachineEngine::restoreState() noexcept
{
    restoreBase();
    nextOrigin = m_savedNextOrigin;
}

void FilteredToneMachineEngine::init(float rate) noexcept
{
    ToneMachineEngine::init(rate);
    // The group's own two-pole high-pass, designed for a fixed 15 Hz corner:
    // its coefficients are b1, b2, f1, f2, b0 with unity gain at half the
    // sample rate.
    Hp2PoleFilter design;
    // A zero, negative or NaN rate would spoil the corner angle, so 44100 takes its place.
    const float r = rate > 0.0f ? rate : 44100.0f;
    design.setSampleRate(r);
    design.designHighpassAngle(
        3.14159265358979323846 * 15.0 * 0.99713317384107 / static_cast<double>(r), 0.0f);
    // The order changes here: b0 moves from last place to first, followed by b1, b2, f1 and f2.
    coefficients[0] = design.coefficients[4];
    coefficients[1] = design.coefficients[0];
    coefficients[2] = design.coefficients[1];
    coefficients[3] = design.coefficients[2];
    coefficients[4] = design.coefficients[3];
    std::fill(std::begin(history), std::end(history), 0.0);
    std::fill(std::begin(otherHistory), std::end(otherHistory), 0.0);
}

void FilteredToneMachineEngine::start(double frame) noexcept
{
    ToneMachineEngine::start(frame);
    // Without clearing both histories, the end of the previous note would ring into the new one.
    std::fill(std::begin(history), std::end(history), 0.0);
    std::fill(std::begin(otherHistory), std::end(otherHistory), 0.0);
}

// The filter works on history for both channels, so the caller swaps when it changes channel. A
// second swap puts the first channel's state back.
void FilteredToneMachineEngine::swapChannelState() noexcept
{
    for (int i = 0; i < 4; ++i)
        std::swap(history[i], otherHistory[i]);
}

// ---------------------------------------------------------------------------
// Time machine

TimeMachineEngine::TimeMachineEngine() noexcept
{
    grainSize = 1;
}

void TimeMachineEngine::copySettingsFrom(const PlaybackEngine& other) noexcept
{
    const auto& o = static_cast<const TimeMachineEngine&>(other);
    // The setter keeps the reported size in step with the copied one.
    setGrainSize(o.grainSize);
    applySmooth(o.smooth);
    speed = o.speed;
    speedFactor = o.speedFactor;
}

void TimeMachineEngine::start(double frame) noexcept
{
    startBase(frame);
    modulationInput = 0.0;
    advanceGrain(0.0f, nullptr);
    // These two come after advanceGrain(), which sets the mix to 0 and derives the outgoing origin
    // from whatever grain was there before.
    firstGrainMix = 1.0f;
    outgoingOrigin = 0.0;
}

void TimeMachineEngine::setGrainSize(std::int32_t frames) noexcept
{
    grainSize = std::max(frames, 16);
    reportedGrainSize = static_cast<float>(grainSize);
}

// Moves the grain length along the logarithmic scale by the modulation input. 441 frames at 44100
// Hz are 10 ms, or 0.604 on the scale; an input of 0.2 raises that to 0.804, which is about 32 ms
// or 1409 frames.
std::int32_t TimeMachineEngine::modulatedLength() noexcept
{
    const double r = modulationInput;
    const double rate = sampleRate;
    // An input close to zero, a NaN input or an unusable rate gives the plain grain size.
    if ((r > -0.001 && r < 0.001) || !(rate > 0.0) || !(r == r))
        return positive(grainSize);
    const double ms = static_cast<double>(std::max(grainSize, 1)) * 1000.0 / rate;
    double z = (std::log(ms) + kShortestGrainLog) / kGrainLogSpan + r;
    z = z > 1.0 ? 1.0 : (z > 0.0 ? z : 0.0);
    const std::int32_t length
        = positive(saturatingTrunc(std::exp(z * kGrainLogSpan - kShortestGrainLog) * 0.001 * rate));
    reportedGrainSize = static_cast<float>(length);
    return length;
}

bool TimeMachineEngine::advanceGrain(float reached, bool* wrapped) noexcept
{
    firstGrainMix = 0.0f;
    // Reads the start of the grain that is ending, so it has to come before grainStart is
    // replaced.
    outgoingOrigin = static_cast<double>(grainStart) + static_cast<double>(reached);

    if (loopEnabled && playPosition + wrapOffset >= loopEnd) {
        if (wrapped)
            *wrapped = true;
        wrapOffset = playPosition + wrapOffset - loopEnd;
        playPosition = loopStart;
    }
    const double e = playPosition + wrapOffset;
    // Negated so that a NaN position ends the voice as well.
    if (!(e < endFrame))
        return false;

    const std::int32_t minimum = modulatedLength();
    if (!highQuality || !source || source->count() <= 0) {
        const double l = static_cast<double>(minimum);
        // Grains start on a fixed grid of their own length. At position 1050 with 441 frames the
        // grain starts at 882, so at low speed the same grain is repeated until the position
        // reaches the next grid line.
        grainStart = saturatingTrunc(std::trunc(e * (1.0 / l)) * l);
        grainLength = minimum;
    } else {
        const double v = source->level(markerIndex);
        const double s = speed;
        // The factor is 0 at speed 1, -0.5 at speed 2 and 1.5 at speed 0.5, and it is held at 8
        // below a quarter speed. Multiplied by the marker's level and the previous grain's length,
        // it shifts the point at which the new grain is looked up.
        const double c = s >= 1.0 ? 0.5 - 0.5 * s : (s < 0.25 ? 8.0 : 0.5 / (s * s) - 0.5);
        const std::int32_t t = saturatingTrunc(e + c * v * static_cast<double>(grainLength));
        markerIndex = markerAtOrBefore(*source, t, markerIndex);
        grainStart = source->position(markerIndex);
        // The grain ends on a period marker at least `minimum` frames on, at
        // the end frame, or at the list's last marker, whichever comes first.
        const std::int32_t last = source->count() - 1;
        // With markers every 100 frames and a minimum of 441, the grain runs to the fifth marker
        // on and gets 500 frames.
        std::int64_t length = 0;
        for (std::int32_t k = markerIndex + 1;; ++k) {
            if (k > last) {
                length = static_cast<std::int64_t>(source->position(last)) - grainStart;
                break;
            }
            const std::int32_t q = source->position(k);
            length = static_cast<std::int64_t>(q) - grainStart;
            if (q >= endFrame || length >= minimum)
                break;
        }
        // A grain that starts on the last marker has length 0 and takes the minimum instead, so
        // the slope below does not divide by zero.
        grainLength = length < 1 || length > 2147483647 ? minimum : static_cast<std::int32_t>(length);
    }
    windowSlope = 1.0f / (static_cast<float>(grainLength) * smooth);
    grainCounter = 0;
    return true;
}

void TimeMachineEngine::saveState() noexcept
{
    saveBase();
    m_savedFirstGrainMix = firstGrainMix;
}

void TimeMachineEngine::restoreState() noexcept
{
    restoreBase();
    firstGrainMix = m_savedFirstGrainMix;
}

// ---------------------------------------------------------------------------
// Slice machine

SliceMachineEngine::SliceMachineEngine() noexcept
{
    sampleRate = 44100.0f;
}

void SliceMachineEngine::copySettingsFrom(const PlaybackEngine& other) noexcept
{
    const auto& o = static_cast<const SliceMachineEngine&>(other);
    attackFrames = o.attackFrames;
    releaseFrames = o.releaseFrames;
    // The time scale is copied as pending, so a running voice takes it over at its next slice
    // change.
    pendingTimeScale = o.pendingTimeScale;
}

// The start frame passed in is ignored: playback begins at the list's start marker. The output
// position is in scaled time, while the read and tail positions are sample frames.
void SliceMachineEngine::start(double) noexcept
{
    stateSaved = false;
    live = Running{};
    timeScale = pendingTimeScale;
    // A list without a start marker starts at its first slice.
    const std::int32_t n = markerCount();
    if (n > 0) {
        const std::int32_t first = std::clamp(source->startMarkerIndex, 0, n - 1);
        live.sliceIndex = first;
        live.outputPosition = scaled(markerPosition(first));
        live.tailPosition = live.readPosition = markerPosition(first);
    }
    selectLoop();
}

// In a loop of mode 4 the pass now running becomes the last one, so the voice leaves at the loop's
// end. Loops of other modes are not affected.
void SliceMachineEngine::release() noexcept
{
    if (source && inRepeatLoop() && source->sliceLoops[live.loopIndex].mode == 4)
        live.repeatsLeft = 1;
}

// Keeps the current loop while passes remain and otherwise searches from loopIndex on for the next
// usable one. The index does not move backwards, so a finished loop is not taken up again. Index 8
// means that none is left.
void SliceMachineEngine::selectLoop() noexcept
{
    if (live.loopIndex < 8 && live.repeatsLeft > 0)
        return;
    if (!source) {
        live.loopIndex = 8;
        return;
    }
    const std::int32_t n = markerCount();
    for (; live.loopIndex < 8; ++live.loopIndex) {
        const SliceLoop& l = source->sliceLoops[live.loopIndex];
        // Only a loop of whole slices inside the list can send the voice
        // back: anything else would walk off the markers.
        if (l.mode > 2 && l.loopLength > 0 && l.loopStart >= 0 && l.loopStart < n) {
            // A count of zero or less repeats without end.
            live.repeatsLeft = l.loopCount > 0 ? l.loopCount : kEndless;
            return;
        }
    }
}

bool SliceMachineEngine::loopEndReached() const noexcept
{
    if (!source || !inRepeatLoop())
        return false;
    const SliceLoop& l = source->sliceLoops[live.loopIndex];
    // The sum is made in 64 bits, since a large start and length could overflow 32.
    return static_cast<std::int64_t>(l.loopStart) + l.loopLength <= live.sliceIndex;
}

std::int32_t SliceMachineEngine::nextStartScaled() const noexcept
{
    // The jump back is due only while a further pass remains: the last
    // pass goes on past the loop's end.
    if (loopEndReached() && live.repeatsLeft != 1)
        return scaled(markerPosition(source->sliceLoops[live.loopIndex].loopStart));
    return scaled(markerPosition(live.sliceIndex + 1));
}

std::int32_t SliceMachineEngine::currentStartScaled() const noexcept
{
    return scaled(markerPosition(live.sliceIndex));
}

bool SliceMachineEngine::isLastButOne() const noexcept
{
    // An end marker above 0 decides, otherwise the marker count does. With 10 markers and no end
    // marker, index 8 is the last but one and 9 the last; with end marker 6 they are 5 and 6.
    // isLast() follows the same rule.
    const std::int32_t end = source ? source->endMarkerIndex : -1;
    return end > 0 ? live.sliceIndex == end - 1 : live.sliceIndex == markerCount() - 2;
}

bool SliceMachineEngine::isLast() const noexcept
{
    const std::int32_t end = source ? source->endMarkerIndex : -1;
    return end > 0 ? live.sliceIndex >= end : live.sliceIndex >= markerCount() - 1;
}

// Moves to the following slice or back to the loop's first one, and hands the slice that was
// playing over to the tail.
void SliceMachineEngine::advance() noexcept
{
    // A new tempo is taken over at the slice change. Both passes of a stereo
    // voice start from the same saved state and take it over alike, so the
    // channels stay together.
    if (pendingTimeScale != timeScale) {
        // The new scale must be in place first, because nextStartScaled() uses it. The slice index
        // is still the old one here, so the result is the start of the slice about to begin. The
        // plain step below does not touch the output position.
        timeScale = pendingTimeScale;
        live.outputPosition = nextStartScaled();
    }
    if (loopEndReached() && live.repeatsLeft != 1) {
        // Back to the loop's first slice while a further pass remains.
        if (live.repeatsLeft != kEndless)
            --live.repeatsLeft;
        live.sliceIndex = source->sliceLoops[live.loopIndex].loopStart;
        live.outputPosition = scaled(markerPosition(live.sliceIndex));
    } else {
        if (loopEndReached()) {
            // The last pass goes on past the loop's end.
            live.repeatsLeft = 0;
            // With no repeats left, selectLoop() searches again, and the raised index makes it
            // begin after the loop just finished.
            ++live.loopIndex;
        }
        ++live.sliceIndex;
    }
    selectLoop();
    // The tail takes over the old slice's position and gain before both are replaced, so the old
    // slice can fade out while the new one fades in from 0.
    live.tailPosition = live.readPosition;
    live.tailGain = live.sliceGain;
    live.readPosition = markerPosition(live.sliceIndex);
    live.fadeInGain = 0.0f;
    live.sliceGain = 1.0f;
}

void SliceMachineEngine::saveState() noexcept
{
    stateSaved = true;
    saved = live;
    // The time scale lies outside live but can change in advance(), so it is saved separately.
    // Otherwise the second pass would not see the tempo change at the same slice.
    m_savedTimeScale = timeScale;
}

void SliceMachineEngine::restoreState() noexcept
{
    live = saved;
    timeScale = m_savedTimeScale;
    stateSaved = false;
}

// ---------------------------------------------------------------------------
// Time machine 2

TimeMachine2Engine::TimeMachine2Engine() noexcept = default;

void TimeMachine2Engine::copySettingsFrom(const PlaybackEngine& other) noexcept
{
    const auto& o = static_cast<const TimeMachine2Engine&>(other);
    setSpeed(o.speed);
    transientSize = o.transientSize;
    transientCopy = o.transientCopy;
}

void TimeMachine2Engine::start(double p) noexcept
{
    loopEnd = loopStart = -1;
    wrapped = false;
    // Set from the whole list at each start, and used afterwards to cut the segments that reach
    // past it.
    sampleEnd = listLength();
    live = Running{};
    const double whole = std::trunc(p);
    // Position 1234.75 is held as frame 1234 and fraction 0.75, so the float only has to carry the
    // fraction and keeps its precision far into a long sample.
    live.segmentPosition = saturatingTrunc(whole);
    live.segmentFraction = static_cast<float>(p - whole);
    speedExponent = 0.0f;
    // The cached pair has to agree: exponent 0 belongs to power 1.
    cachedExponent = 0.0f;
    cachedPower = 1.0f;
    live.stretchPosition = p;
    live.segmentIndex = nearest(saturatingTrunc(p), 0);
    alignMemo = AlignMemo{};
}

namespace {

/// Sum of a[i] x b[i] over n terms (a multiple of 8); eight partial sums let
/// the compiler keep the products in vector lanes.
double dotProduct(const float* a, const float* b, std::int32_t n) noexcept
{
    float acc[8] = {};
    for (std::int32_t i = 0; i < n; i += 8)
        for (int k = 0; k < 8; ++k)
            acc[k] += a[i + k] * b[i + k];
    return static_cast<double>(
        ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])));
}

} // namespace

// Finds the shift at which span best resembles ref, as a fractional number of frames, or -1 when
// no shift correlates positively. The window must be a multiple of 8, and span must hold lags +
// window - 1 frames. Scores are divided by the span's energy alone, because the reference's energy
// is the same for every shift.
double TimeMachine2Engine::bestMatch(
    const float* ref, std::int32_t window, const float* span, std::int32_t lags) noexcept
{
    // A coarse pass over every other shift on every other frame finds the
    // peak at a quarter of the cost; the full-rate pass then settles it
    // among its neighbours.
    alignas(32) float ref2[kAlignMaxLag / 2];
    alignas(32) float span2[(3 * kAlignMaxLag + 1) / 2 + 1];
    // Rounded down to a multiple of 8 for dotProduct(): a window of 200 gives 96. Below 16 frames
    // it becomes 0, the coarse pass is skipped and the full-rate pass tries every shift.
    const std::int32_t half = window / 2 & ~7;
    const std::int32_t spanLength = lags + window - 1;
    for (std::int32_t i = 0; i < half; ++i)
        ref2[i] = ref[2 * i];
    for (std::int32_t i = 0; 2 * i < spanLength; ++i)
        span2[i] = span[2 * i];
    std::int32_t coarse = 0;
    if (half >= 8) {
        double energy = 0.0;
        for (std::int32_t i = 0; i < half; ++i)
            energy += static_cast<double>(span2[i]) * static_cast<double>(span2[i]);
        double best = -2.0;
        for (std::int32_t m = 0; 2 * m < lags; ++m) {
            if (m > 0) {
                const auto out = static_cast<double>(span2[m - 1]);
                const auto in = static_cast<double>(span2[m + half - 1]);
                // Sliding by one value adds the square that enters and removes the one that
                // leaves, which saves summing the whole window again for each shift.
                energy += in * in - out * out;
            }
            // Near silence scores 0, which avoids dividing by an energy close to zero.
            const double score = energy > 1e-12 ? dotProduct(ref2, span2 + m, half) / std::sqrt(energy) : 0.0;
            if (score > best) {
                best = score;
                coarse = 2 * m;
            }
        }
    }

    const auto score = [&](std::int32_t d) {
        const double energy = dotProduct(span + d, span + d, window);
        return energy > 1e-12 ? dotProduct(ref, span + d, window) / std::sqrt(energy) : 0.0;
    };
    // A coarse peak at 40 is checked from 38 to 42, kept inside the valid shifts at both ends.
    const std::int32_t from = half >= 8 ? std::max(coarse - 2, 0) : 0;
    const std::int32_t to = half >= 8 ? std::min(coarse + 2, lags - 1) : lags - 1;
    std::int32_t bestLag = from;
    double best = score(from);
    for (std::int32_t d = from + 1; d <= to; ++d) {
        const double v = score(d);
        if (v > best) {
            best = v;
            bestLag = d;
        }
    }
    // The negated test also turns a NaN score into no match.
    if (!(best > 0.0))
        return -1.0;
    // A parabola through the peak and its neighbours places it between
    // frames; a peak at the edge of the range stays whole.
    double fraction = 0.0;
    if (bestLag > 0 && bestLag < lags - 1) {
        const double before = score(bestLag - 1);
        const double after = score(bestLag + 1);
        // With scores 0.8, 1.0 and 0.9 the curve is -0.3 and the fraction 0.5 * -0.1 / -0.3, about
        // 0.17 towards the higher neighbour. A curve that is not negative has no peak to place.
        const double curve = before - 2.0 * best + after;
        if (curve < 0.0)
            fraction = std::clamp(0.5 * (before - after) / curve, -0.5, 0.5);
    }
    return bestLag + fraction;
}

void TimeMachine2Engine::placeAlignedSegment(double t) noexcept
{
    Running& s = live;
    // Rounding down keeps the fraction from 0 to below 1 for negative positions too: -0.25 becomes
    // frame -1 and fraction 0.75.
    const double whole = std::floor(t);
    s.segmentPosition = saturatingTrunc(whole);
    s.segmentFraction = static_cast<float>(t - whole);
    // Shortens the segment so that it does not read past the end of the list.
    if (static_cast<double>(s.segmentPosition) + static_cast<double>(s.segmentFramesLeft) > listLength())
        s.segmentFramesLeft = static_cast<float>(listLength() - s.segmentPosition);
}

void TimeMachine2Engine::setSpeed(float value) noexcept
{
    // The floor keeps the stretch position moving forward, and a NaN gets it as well.
    speed = value >= 0.01f ? value : 0.01f;
}

float TimeMachine2Engine::effectiveRate() noexcept
{
    // The power is worked out again only when the exponent has changed, since this runs for every
    // block of frames advanced.
    if (speedExponent != cachedExponent) {
        cachedExponent = speedExponent;
        cachedPower = std::pow(4.0f, speedExponent);
    }
    const float r = cachedPower * speed;
    return r <= static_cast<float>(kMaxEngineSpeed) ? r : static_cast<float>(kMaxEngineSpeed);
}

void TimeMachine2Engine::saveState() noexcept
{
    // The flag is not part of live, so restoreState() does not undo it. Clearing it here means
    // that a wrap seen later happened after this save.
    wrapped = false;
    saved = live;
}

void TimeMachine2Engine::restoreState() noexcept
{
    live = saved;
}

void TimeMachine2Engine::advanceByFrames(std::int32_t n) noexcept
{
    live.stretchPosition += static_cast<double>(effectiveRate()) * n;
}

bool TimeMachine2Engine::transient(std::int32_t i) const noexcept
{
    // With transientCopy off no marker counts as a transient, and every segment is handled as an
    // ordinary one.
    return transientCopy && source && source->level(i) >= transientThreshold;
}

std::int32_t TimeMachine2Engine::segmentStart(std::int32_t i) const noexcept
{
    return std::min(markerPosition(i), sampleEnd);
}

std::int32_t TimeMachine2Engine::segmentLength(std::int32_t i) const noexcept
{
    const std::int32_t a = markerPosition(i);
    std::int32_t b = markerPosition(i + 1);
    // A segment that spans the sample end stops there: markers at 900 and 1100 with the end at
    // 1000 give 100 frames.
    if (a <= sampleEnd && sampleEnd < b)
        b = sampleEnd;
    return b - a;
}

// An ordinary segment runs to its next marker. A transient runs on to the first marker at or after
// its start plus transientSize, or to the next transient if that comes sooner. With markers every
// 100 frames, a start at 400 and a size of 250, the target is 650 and the length 300; another
// transient at 600 makes it 200.
std::int32_t TimeMachine2Engine::copyLength(std::int32_t i) const noexcept
{
    if (!transient(i))
        return markerPosition(i + 1) - markerPosition(i);
    const std::int32_t n = markerCount();
    const std::int64_t target
        = std::min<std::int64_t>(static_cast<std::int64_t>(segmentStart(i)) + transientSize, listLength());
    std::int32_t j = i;
    while (j < n && markerPosition(j) < target)
        ++j;
    std::int32_t r = j;
    for (std::int32_t k = i + 1; k < j; ++k)
        if (transient(k)) {
            r = k;
            break;
        }
    return markerPosition(r) - markerPosition(i);
}

std::int32_t TimeMachine2Engine::nearest(std::int32_t p, std::int32_t hint) const noexcept
{
    const std::int32_t n = markerCount();
    if (n <= 0)
        return 0;
    if (p >= listLength())
        return n - 1;
    std::int32_t k = std::clamp(hint, 0, n - 1);
    // Steps back past every marker at or after p, so a hint that is too late still works.
    while (k > 0 && markerPosition(k) >= p)
        --k;
    if (k >= n - 1)
        return 0;
    for (;;) {
        const std::int32_t a = markerPosition(k);
        const std::int32_t b = markerPosition(k + 1);
        if (b < p) {
            if (++k >= n - 1)
                return 0;
            continue;
        }
        // Picks the closer neighbour. Between markers at 100 and 250, position 180 takes the one
        // at 250 and a tie at 175 stays with the one at 100. The last marker is not chosen here,
        // because no segment follows it.
        return static_cast<std::int64_t>(p) - a > static_cast<std::int64_t>(b) - p && k + 1 < n - 1 ? k + 1
                                                                                                    : k;
    }
}

// Chooses the next segment from the stretch position and sets up the crossfade out of the old one.
// Returns false when the stretch position has reached the sample end or the last marker is
// nearest.
bool TimeMachine2Engine::advance() noexcept
{
    Running& s = live;
    // The crossfade goes on reading where the old segment stopped, so its place is kept before the
    // new one is written.
    s.crossfadePosition = s.segmentPosition;
    s.crossfadeFraction = s.segmentFraction;
    // Negative bounds, as start() leaves them, mean that there is no loop.
    if (loopStart >= 0 && loopEnd >= 0 && saturatingTrunc(s.stretchPosition) >= loopEnd) {
        s.stretchPosition = loopStart;
        wrapped = true;
    }
    const std::int32_t n = markerCount();
    const std::int32_t k = nearest(saturatingTrunc(s.stretchPosition), s.segmentIndex);
    s.segmentIndex = k;
    if (!(static_cast<double>(sampleEnd) > s.stretchPosition) || k >= n - 1)
        return false;
    const std::int32_t length = listLength();
    s.segmentPosition = segmentStart(k);
    s.segmentFraction = 0.0f;
    // When the segment after next is a transient, the crossfade reads from this segment's own
    // start and not from the old place.
    if (k + 2 < n - 1 && transient(k + 2)) {
        s.crossfadePosition = segmentStart(k);
        s.crossfadeFraction = 0.0f;
    }
    if (transient(k)) {
        s.segmentFramesLeft = static_cast<float>(copyLength(k));
        // A sixteenth of the segment, 50 frames out of 800, so the attack is not blurred by a long
        // fade. Segments under 16 frames give 0, which the step below allows for.
        s.crossfadeFramesLeft = static_cast<float>(segmentLength(k) / 16);
        s.transientSegment = true;
    } else {
        const std::int32_t segment = segmentLength(k);
        s.segmentFramesLeft = s.crossfadeFramesLeft = static_cast<float>(segment);
        s.transientSegment = false;
        if (k + 1 < n - 1 && transient(k + 1)) {
            // Pre-roll: how many segment lengths the stretch still needs to
            // reach the transient; the segment then starts that far ahead of
            // it (at most its own start), so the transient lands in time.
            // Counting stops once the lead covers the whole distance.
            const std::int64_t e = static_cast<std::int64_t>(segment) + s.segmentPosition;
            std::int64_t steps = 0;
            double q = s.stretchPosition;
            // This is how far the stretch position moves while one segment is played. With
            // 100-frame segments at 400 and 500, rate 0.5 and the stretch position at 400, it
            // takes two steps of 50 until the transient at 500 is nearest. The lead is then 200
            // and the segment starts at 300.
            const double step = static_cast<double>(effectiveRate()) * segment;
            if (q < length && step > 0.0) {
                for (;;) {
                    if (nearest(saturatingTrunc(q), k) > k)
                        break;
                    q += step;
                    ++steps;
                    if (q >= length || steps * segment >= e)
                        break;
                }
            }
            std::int64_t d = std::min<std::int64_t>(steps * segment, e);
            const std::int32_t t = static_cast<std::int32_t>(e - d);
            const std::int32_t j = nearest(t, k);
            // If an earlier transient lies within the lead, the lead shrinks to half the distance
            // from that transient to this segment. With one at 300 and the segment at 400 it is
            // 50, so reading starts at 450 and the earlier attack is not heard again.
            for (std::int32_t i = k - 1; i >= j && i >= 0; --i)
                if (transient(i)) {
                    d = (static_cast<std::int64_t>(segmentStart(k)) - segmentStart(i)) / 2;
                    break;
                }
            s.segmentPosition = static_cast<std::int32_t>(e - d);
            // The segment covers the lead and then the transient's whole copy: a lead of 200 and a
            // copy of 300 make 500 frames, played in one piece.
            s.segmentFramesLeft = static_cast<float>(static_cast<std::int64_t>(copyLength(k + 1)) + d);
        }
    }
    // Both lengths are cut at the end of the list before the crossfade step is derived, so the
    // fade still completes within the frames that remain.
    if (static_cast<double>(s.segmentPosition) + static_cast<double>(s.segmentFramesLeft) > length)
        s.segmentFramesLeft = static_cast<float>(length - s.segmentPosition);
    if (static_cast<double>(s.crossfadePosition) + static_cast<double>(s.crossfadeFramesLeft) > length)
        s.crossfadeFramesLeft = static_cast<float>(length - s.crossfadePosition);
    s.crossfadeGain = 0.0f;
    // An empty crossfade gets a step of 1 and is complete after one frame, with no division by
    // zero.
    s.crossfadeStep = s.crossfadeFramesLeft > 0.0f ? 1.0f / s.crossfadeFramesLeft : 1.0f;
    return true;
}

} // namespace zorvik
