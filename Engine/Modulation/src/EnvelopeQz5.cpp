/*
 * Runs a table of stages, each of which moves a value to its level through value * coefficient +
 * increment while a countdown of updates leads to the next stage. trigger starts from the level of
 * the last stage; the stages after loopStart up to loopEnd repeat until release, unless
 * sustainDisabled is set, and the envelope finishes past releaseEnd. enterStage works out the
 * coefficients once per stage, so an update costs one multiplication and one addition. tick serves
 * frame-by-frame use by ramping between updates, while update makes one whole update per call.
 */
#include "Engine/Modulation/EnvelopeQz5.h"

#include <cmath>

namespace zorvik {

namespace {
constexpr double kHoldThreshold = 0.1;
constexpr float kHoldTime = 0.005f;
constexpr double kRangeEnd = static_cast<double>(1.05f);
constexpr float kSmoothing = 0.1f;
/// Largest update count of a stage: what the countdown bits of a position hold.
constexpr double kMaxUpdates = 67108863.0;

std::int32_t limited(std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}
} // namespace

EnvelopeQz5::EnvelopeQz5() noexcept
{
    family = kFamilyEnvelope;
    hasRelease = true;
    smoothing = 0.2f;
    offset = 0.0f;
    renderStepReciprocal = 1.0f;
    renderStep = 1;
    updatePeriod = kDefaultUpdatePeriod;
    updatePeriodInverse = 0.03125f;
}

void EnvelopeQz5::limitIndices() noexcept
{
    // releaseEnd is limited first because it bounds the other two. With -1 the table is empty.
    releaseEnd = limited(releaseEnd, -1, kMaxStages - 1);
    loopEnd = limited(loopEnd, -1, releaseEnd);
    loopStart = limited(loopStart, -1, releaseEnd);
}

// The recompute flag has no effect: stages run in unscaled levels, and currentValue applies depth
// and offset afterwards.
void EnvelopeQz5::setIntensity(float x, bool)
{
    depth = x;
    intensity = x;
    offset = envelopeOffset(x, inverted);
}

void EnvelopeQz5::setRenderStep(std::int32_t n)
{
    // A step of 1 or less selects frame-by-frame use with the default update period; a larger step
    // makes one update stand for n frames. Stages already entered keep the count worked out for
    // the old period.
    if (n == 1 || n < 1) {
        updatePeriod = kDefaultUpdatePeriod;
        updatePeriodInverse = 0.03125f;
        controlRate = 0;
    } else {
        updatePeriod = n;
        updatePeriodInverse = 1.0f / static_cast<float>(n);
        controlRate = 1;
    }
}

void EnvelopeQz5::enterStage(std::int32_t requested)
{
    limitIndices();
    if (requested > releaseEnd || releaseEnd < 0) {
        // Coefficient 1 and increment 0 hold the last value once the envelope has finished.
        stageCoefficient = 1.0f;
        stageIncrement = 0.0f;
        finished = true;
        stageCountdown = kIdleCountdown;
        return;
    }
    const std::int32_t s = requested < 0 ? 0 : requested;
    const double v = stageValue;
    double target = stages[s].level;
    const double previous = s == 0 ? stages[releaseEnd].level : stages[s - 1].level;
    double k = stages[s].shape;
    double t = stages[s].time;
    // A shape from settings is above 0; anything else runs straight.
    if (!(k > 0.0) || !std::isfinite(k))
        k = 1.0;
    std::int32_t entered = s;
    // A fresh start whose first stage lasts over 0.1 s first spends 5 ms on a straight move to the
    // last stage's level. It counts as stage -1, so that stage 0 normally follows.
    if (requested < 0 && static_cast<double>(stages[s].time) > kHoldThreshold) {
        entered = -1;
        target = previous;
        k = 1.0;
        t = kHoldTime;
    } else if (s == loopEnd + 1) {
        // The time of a sweep from the far end of the range, less the part
        // that lies behind the current value.
        if (v <= target) {
            // Straight example: at value 0.525 and target 0, the part of the sweep from 1.05 still
            // ahead is 0.525 / 1.05, so 0.4 s becomes 0.2 s. With a shape of 0.25 the logarithms
            // leave about 0.66 of the time instead.
            if (v == target) {
                t = 0.0;
            } else if (v > -kRangeEnd && target > -kRangeEnd) {
                if (k < 1.0)
                    t *= 1.0
                        - std::log(1.0 + (v + kRangeEnd) * (k - 1.0) / (target + kRangeEnd)) / std::log(k);
                else
                    t *= (target - v) / (target + kRangeEnd);
            }
        } else if (v < kRangeEnd && target < kRangeEnd) {
            if (k < 1.0)
                t *= 1.0 - std::log(1.0 + (v - kRangeEnd) * (k - 1.0) / (target - kRangeEnd)) / std::log(k);
            else
                t *= (v - target) / (kRangeEnd - target);
        }
    }

    // The time in updates, less what rounding added to the previous stage. At 44100 Hz and a
    // period of 32, 5 ms is 6.89 updates: 7 are run and 0.11 is taken off the next stage, so the
    // errors do not add up.
    double x = t * static_cast<double>(sampleRate) * static_cast<double>(updatePeriodInverse)
        - static_cast<double>(timeCarry);
    if (!(x > 0.0))
        x = 0.0;
    if (x > kMaxUpdates)
        x = kMaxUpdates;
    auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(x + 0.5));
    timeCarry = static_cast<float>(static_cast<double>(n) - x);
    // At least one update, since n is a divisor below.
    if (n == 0)
        n = 1;
    stageCountdown = static_cast<std::int32_t>(n);

    double c;
    double d;
    // Near 1 the curved formula would divide by almost 0, so the value moves in equal steps.
    if (k > static_cast<double>(0.99999f) && k < static_cast<double>(1.00001f)) {
        c = 1.0;
        d = (target - v) / n;
    } else {
        // Limits k * v to 1000 either way, so that the target is not lost in the difference below.
        if (k * v > 1000.0)
            k = (1.0 / v) * 1000.0;
        else if (k * v < -1000.0)
            k = -1000.0 / v;
        // After n updates c^n equals k and the value lands on the target. From 0 to 1 with k =
        // 0.25 and n = 2, c is 0.5 and d is 2/3, giving 0.667 and then 1.
        c = std::pow(k, 1.0 / n);
        d = (1.0 - c) * (target - k * v) / (1.0 - k);
    }
    if (d > -static_cast<double>(1e-30f) && d < static_cast<double>(1e-30f))
        d = 0.0;
    stageCoefficient = static_cast<float>(c);
    stageIncrement = static_cast<float>(d);
    // With loopStart 1 and loopEnd 3 the order is 0, 1, 2, 3, 2, 3 and so on.
    nextStage = (entered == loopEnd && !sustainDisabled) ? loopStart + 1 : entered + 1;
}

void EnvelopeQz5::trigger()
{
    released = 0;
    sustainDisabled = 0;
    limitIndices();
    const float start = releaseEnd >= 0 ? stages[releaseEnd].level : 0.0f;
    stageValue = start;
    interpolatedValue = start;
    smoothedValue = start;
    rampIncrement = 0.0f;
    nextStage = -1;
    if (releaseEnd < 0) {
        stageCoefficient = 1.0f;
        stageIncrement = 0.0f;
        stageCountdown = kIdleCountdown;
    } else {
        enterStage(-1);
    }
    // Comes after enterStage, so a restarted envelope is active again whatever it was before.
    finished = false;
    tickCounter = 0;
}

void EnvelopeQz5::release(std::int32_t)
{
    if (!released) {
        released = 1;
        // A countdown of 1 lets the running stage make one more update, then enters the stage
        // behind the loop from the value reached. A repeated release does not restart that stage.
        nextStage = loopEnd + 1;
        stageCountdown = 1;
    }
    if (syncSource)
        syncSource->setReleased(true);
}

void EnvelopeQz5::advanceStage()
{
    stageValue = stageValue * stageCoefficient + stageIncrement;
    // A countdown restored at 0 ends its stage as well.
    if (--stageCountdown <= 0)
        enterStage(nextStage);
}

float EnvelopeQz5::tick()
{
    if (tickCounter == 0) {
        tickCounter = updatePeriod;
        advanceStage();
        // The ramp is measured from the interpolated value rather than the last stage value, so
        // rounding in earlier ramps is corrected.
        rampIncrement = (stageValue - interpolatedValue) * updatePeriodInverse;
    }
    --tickCounter;
    interpolatedValue += rampIncrement;
    smoothedValue += (interpolatedValue - smoothedValue) * kSmoothing;
    return smoothedValue;
}

float EnvelopeQz5::update()
{
    advanceStage();
    // Keeps currentValue in step, as it reads the interpolated value and no ramp runs here.
    interpolatedValue = stageValue;
    smoothedValue += (stageValue - smoothedValue) * kSmoothing;
    return smoothedValue;
}

void EnvelopeQz5::setPhase(const ModulatorPosition* position)
{
    const auto word = static_cast<std::uint32_t>(position->stage);
    nextStage = static_cast<std::int32_t>((word >> 26) & 31u);
    stageCountdown = static_cast<std::int32_t>(word & 0x03FFFFFFu);
    stageValue = static_cast<float>(position->position);
    stageCoefficient = position->stageCoefficient;
    stageIncrement = position->stageIncrement;
}

ModulatorPosition* EnvelopeQz5::getPhase(ModulatorPosition* position) const
{
    position->position = stageValue;
    // The next stage goes above bit 25 and the countdown below it: stage 3 with 15 updates left is
    // 3 * 2^26 + 15 = 201326607. setPhase takes the word apart in the same way.
    position->stage = static_cast<std::int32_t>((static_cast<std::uint32_t>(nextStage) << 26)
        | (static_cast<std::uint32_t>(stageCountdown) & 0x03FFFFFFu));
    position->stageCoefficient = stageCoefficient;
    position->stageIncrement = stageIncrement;
    return position;
}

void EnvelopeQz5::copySettings(const Modulator* other)
{
    const auto* o = dynamic_cast<const EnvelopeQz5*>(other);
    if (!o)
        return;
    bypassed = o->bypassed;
    // The other object's index may not have been limited yet, so it is bounded before it drives
    // the copy.
    const std::int32_t last = limited(o->releaseEnd, -1, kMaxStages - 1);
    for (std::int32_t s = 0; s <= last; ++s)
        stages[s] = o->stages[s];
    releaseEnd = o->releaseEnd;
    loopStart = o->loopStart;
    loopEnd = o->loopEnd;
    limitIndices();
    updatePeriod = o->updatePeriod;
    updatePeriodInverse = o->updatePeriodInverse;
    controlRate = o->controlRate;
}

void EnvelopeQz5::copyState(const Modulator* other)
{
    // Unlike copySettings this cast is unchecked: other must be an EnvelopeQz5.
    const auto* o = static_cast<const EnvelopeQz5*>(other);
    stageValue = o->stageValue;
    rampIncrement = o->rampIncrement;
    interpolatedValue = o->interpolatedValue;
    smoothedValue = o->smoothedValue;
    stageCountdown = o->stageCountdown;
    stageCoefficient = o->stageCoefficient;
    stageIncrement = o->stageIncrement;
    tickCounter = o->tickCounter;
    nextStage = o->nextStage;
}

float EnvelopeQz5::currentValue() const
{
    return static_cast<float>(static_cast<long double>(interpolatedValue) * depth + offset);
}

} // namespace zorvik
