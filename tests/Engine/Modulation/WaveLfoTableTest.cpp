// The render operations of the rectangle, random and multi-wave LFOs against a
// plain per-frame model: every combination of bound inputs x replace x block
// output, for all five operations, bit for bit on the portable path; then the
// portable path against the fused multiply-add one.
//
// The model steps a second object of the same class frame by frame from the
// waveform rules (the random generators as two slots picked by a phase bit),
// forms each operation's value, and runs the refreshes wherever the counter
// says, calling the object's own setters.
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoRender.h"
#include "Engine/Modulation/ModulatorClock.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "ModulationTestSupport.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace zorvik {
namespace {

using test::Built;

// The enumerators index kKindNames, and Operation does the same for kOperationNames, so a change
// of order must be made in both the enum and its name table.
enum Kind { kRectangle, kRandom, kMulti };
// The path comparison at the end loops from kMultiply to kFullRate by adding one, so the values
// must stay contiguous and these two must stay first and last.
enum Operation { kMultiply, kStereo, kCombine, kAdd, kFullRate };
const char* const kKindNames[] = {"Rectangle", "Random", "Multi"};
const char* const kOperationNames[] = {"Multiply", "Stereo", "Combine", "Add", "FullRate"};

// Stands in for the tick source while two objects are triggered, so both are handed the same tick
// and can start alike.
std::uint32_t tickSeven()
{
    return 7;
}

// Forces the portable path for one scope. The member initialiser reads the old flag before the
// constructor body clears it, and the destructor puts it back even when a failed ASSERT returns
// early.
struct PortablePath {
    bool saved = modulatorFmaEnabled();
    PortablePath() { setModulatorFmaEnabled(false); }
    ~PortablePath() { setModulatorFmaEnabled(saved); }
};

// Comparing bit patterns tells -0.0 from 0.0 and lets identical NaNs match, which a float
// comparison would not do.
std::uint32_t bitsOf(float v)
{
    return std::bit_cast<std::uint32_t>(v);
}

// ---- the plain model of one frame, per class --------------------------------

float fadeStep(Lfo& l)
{
    // The top bit is read before the counter moves, so the frame that carries the counter into the
    // hold still uses the ramp's factor and increment. The returned gain comes from the level
    // after its multiplication.
    const bool held = (l.fadeCounter >> 31) != 0;
    l.fadeLevel *= held ? l.fadeHoldFactor : l.fadeFactor;
    l.fadeCounter += held ? l.fadeHoldIncrement : l.fadeIncrement;
    return l.fadeLevel - Lfo::kFadeStart;
}

float drawLevel(std::uint32_t& state, std::uint32_t& bits)
{
    // The generator wraps modulo 2^32. Its low 23 bits become the mantissa of a float in [2, 4),
    // and subtracting 3 gives [-1, 1). From state 0 the new state is 907633515, the low bits are
    // 1663851, the float is about 2.397 and the draw about -0.603.
    state = state * 196314165u + 907633515u;
    bits = (state & 0x7FFFFFu) | 0x40000000u;
    return std::bit_cast<float>(bits) - 3.0f;
}

// Works directly on the object's fields, so nothing has to be written back around a refresh.
struct RectangleModel {
    LfoRectangle& l;
    /// One frame: returns the smoothed level s (the fade is stepped by the caller).
    float step()
    {
        // The level comes from the phase before it advances, so a sign change caused by this
        // frame's increment is heard one frame later.
        l.value = (l.phase & 0x80000000u) ? -1.0f : 1.0f;
        l.phase += l.increment;
        // Keeps the phase in a window of 2^31 that starts at the threshold T; the part below
        // 0x80000000 gives +1, the rest -1. With T = 0x40000000, a phase of 0xC0000010 less T is
        // 0x80000010, so the top bit flips and the phase resumes at 0x40000010. T therefore sets
        // how much of a period is negative.
        if ((l.phase - static_cast<std::uint32_t>(l.pulseThreshold)) & 0x80000000u)
            l.phase ^= 0x80000000u;
        l.smoothedValue = l.smoothedValue + (l.value - l.smoothedValue) * l.smoothing;
        return l.smoothedValue;
    }
    // Empty, but needed because modelCall calls finish and reload on whichever model it is given.
    void finish() { }
    void reload() { }
};

// The phase's top bit names the slot being held while the other slot takes the new draws. A change
// of that bit swaps their roles without copying anything.
struct RandomModel {
    LfoRandom& l;
    float slots[2];
    explicit RandomModel(LfoRandom& r)
        : l(r)
    {
        reload();
    }
    // Inverse of finish: the held value goes to the slot the phase points at now, the next value
    // to the other one. It must run again after the object's fields may have changed.
    void reload()
    {
        const std::uint32_t b = l.phase >> 31;
        slots[b] = l.heldValue;
        slots[1 - b] = l.nextValue;
    }
    float step()
    {
        // A draw is made on each frame, whether or not it will be held, so the generator state
        // depends on the number of frames and not on the frequency.
        const float drawn = drawLevel(l.generatorState, l.generatorBits);
        l.phase += l.increment;
        const std::uint32_t b = l.phase >> 31;
        // The draw goes to the slot not in use, after the phase has advanced. If the bit is 0 now
        // and 1 on the next frame, that frame holds the value written here and starts overwriting
        // slot 0.
        slots[1 - b] = drawn;
        l.smoothedValue = l.smoothedValue + (slots[b] - l.smoothedValue) * l.smoothing;
        return l.smoothedValue;
    }
    void finish()
    {
        const std::uint32_t b = l.phase >> 31;
        l.heldValue = slots[b];
        l.nextValue = slots[1 - b];
    }
};

// Five waveforms share one increment, and their values are taken at different points of the frame:
// pulse, sawtooth and random before their phase or value advances, triangle and sine after. Moving
// a line across an update changes the output bits.
struct MultiModel {
    LfoMulti& l;
    float slots[2];
    explicit MultiModel(LfoMulti& m)
        : l(m)
    {
        reload();
    }
    void reload()
    {
        // Bit 30 picks the slot. The shift yields only 0 or 1 while the triangle phase stays below
        // 2^31; a larger phase would index past the array.
        const std::uint32_t q = l.trianglePhase >> 30;
        slots[q] = l.randomValue;
        slots[1 - q] = l.randomNext;
    }
    float step()
    {
        l.pulseValue = (l.pulsePhase & 0x80000000u) ? -1.0f : 1.0f;
        // The pulse runs at half the increment because its period is 2^31, whereas a triangle
        // period is two sweeps of 2^31 at the full increment. Subtracting the top bit equals
        // flipping it modulo 2^32, so this is the rectangle's window rule again.
        const std::uint32_t m = l.pulsePhase + (l.increment >> 1);
        l.pulsePhase = m - ((m - static_cast<std::uint32_t>(l.pulseThreshold)) & 0x80000000u);
        // Must come before the triangle advances and its slope turns. On a rising slope the
        // sawtooth follows the triangle, on a falling one its negative, which gives two rising
        // ramps per triangle period. signbit makes a slope of -0.0 count as falling.
        const float sawtooth = (std::signbit(l.triangleSlope) ? -1.0f : 1.0f) * l.triangleValue;
        const float drawn = drawLevel(l.randomState, l.randomBits);
        // Here the slot is chosen from the phase before it advances, while RandomModel chooses
        // after advancing.
        const std::uint32_t q = l.trianglePhase >> 30;
        slots[1 - q] = drawn;
        const float random = slots[q];
        l.triangleValue += l.triangleSlope;
        const std::uint32_t p = l.trianglePhase + l.increment;
        // On reaching 2^31 the slope reverses and the phase restarts at one increment, dropping
        // any overshoot. With an increment of 0x30000000 the phases run 0x30000000, 0x60000000,
        // then 0x30000000 again, since 0x90000000 has the top bit set.
        if (p & 0x80000000u) {
            l.triangleSlope = -l.triangleSlope;
            l.trianglePhase = l.increment;
            l.turnMask = -1;
        } else {
            l.trianglePhase = p;
            l.turnMask = 0;
        }
        // The cosine line must use the sine just updated. With the old sine, each step would scale
        // the amplitude by sqrt(1 + rotation²) and the oscillation would grow.
        l.sine = l.sine - l.rotation * l.cosine;
        l.cosine = l.cosine + l.rotation * l.sine;
        // The sum is formed in double and in this order, since another order of additions could
        // round differently and break the bit comparison.
        const double total = static_cast<double>(l.levelRectangle) * l.pulseValue
            + static_cast<double>(l.levelSawtooth) * sawtooth + static_cast<double>(l.levelRandom) * random
            + static_cast<double>(l.levelTriangle) * l.triangleValue
            + static_cast<double>(l.levelSine) * l.sine;
        const double y = l.smoothedValue;
        // Smoothing also stays in double and rounds to float once, unlike the two single-wave
        // models, which smooth in float.
        l.smoothedValue = static_cast<float>(y + (total - y) * static_cast<double>(l.smoothing));
        return l.smoothedValue;
    }
    void finish()
    {
        const std::uint32_t q = l.trianglePhase >> 30;
        l.randomValue = slots[q];
        l.randomNext = slots[1 - q];
    }
};

// ---- the plain model of one render call ---------------------------------------

float depthOf(const Lfo& l)
{
    // The multi-wave LFO scales its output by its own mix depth, so the base class field would
    // give the wrong amplitude here.
    if (const auto* m = dynamic_cast<const LfoMulti*>(&l))
        return m->mixDepth;
    return l.depth;
}
float halfDepthOf(const Lfo& l)
{
    if (const auto* m = dynamic_cast<const LfoMulti*>(&l))
        return m->mixHalfDepth;
    return l.halfDepth;
}

// These operations use the value as an attenuation 1 - value, which is why their formulas add the
// half depth and the offset; the other two work on the bare wave.
bool isGain(Operation op)
{
    return op == kMultiply || op == kStereo || op == kCombine;
}

/// What one frame or entry does to the output, from s and g or from a
/// recorded value r.
struct Output {
    // The replace flag matters for kCombine, kAdd and kFullRate; b is touched by kStereo alone.
    Operation op;
    float* a;
    float* b;
    bool replace;
    void apply(const Lfo& l, std::int32_t j, float value) const
    {
        switch (op) {
        case kMultiply:
            a[j] *= 1.0f - value;
            break;
        case kStereo:
            a[j] *= 1.0f - value;
            b[j] *= 1.0f - value;
            break;
        case kCombine:
            // Multiplies the two remaining gains: an entry of 0.5 combined with a value of 0.2
            // gives 1 - 0.5 * 0.8 = 0.6.
            a[j] = replace ? value : 1.0f - (1.0f - a[j]) * (1.0f - value);
            break;
        case kAdd:
            a[j] = replace ? value : a[j] + value;
            break;
        case kFullRate: {
            const float e = lfo_render::fullRateFactor(l.expSeries, value);
            a[j] = replace ? e : a[j] * e;
            break;
        }
        }
    }
    // The value when no recording is made. The fade g scales wave and half depth together, but not
    // the offset.
    float fromWave(const Lfo& l, float s, float g) const
    {
        const float d = depthOf(l);
        if (isGain(op))
            return (d * s + halfDepthOf(l)) * g + l.offset;
        if (op == kAdd)
            return 2.0f * d * s * g;
        return d * s * g * l.twoLn2;
    }
    // A record holds wave and fade without any depth, so a later routing can apply its own. For
    // gains, s = 0.5 and g = 0.5 record -0.25; with depth and half depth both 0.25, fromRecord
    // gives 0.1875 plus the offset, just as fromWave does. A fully faded gain records -1.
    static float record(Operation op, float s, float g) { return isGain(op) ? (s + 1.0f) * g - 1.0f : s * g; }
    // Algebraically close to fromWave but rounded differently, so a call that records must also
    // take its output from here to match bit for bit.
    float fromRecord(const Lfo& l, float r) const
    {
        const float d = depthOf(l);
        if (isGain(op))
            return r * d + halfDepthOf(l) + l.offset;
        if (op == kAdd)
            return 2.0f * d * r;
        return r * d * l.twoLn2;
    }
};

// Applies entry k of the bound inputs in the order rate, intensity, shape. A replay passes stepped
// as false and refreshes the intensity alone, because its waveform is already fixed.
template <class L> void refresh(L& l, std::int32_t k, bool stepped, bool readsShape)
{
    if (stepped && l.rateControl)
        l.setFrequency(lfo_render::frequencyFromControl(l.rateNormalised, l.rateControl[k]));
    if (l.intensityControl)
        lfo_render::applyIntensityInput(l, l.intensityControl[k]);
    if (stepped && readsShape && l.shapeControl)
        lfo_render::applyShapeInput(l, l.shapeControl[k]);
}

/// The model of one call: `replay` null steps the object, else replays it.
template <class L, class Model>
void modelCall(L& l, Operation op, float* a, float* b, std::int32_t n, std::int32_t step, bool replace,
    float* record, const float* replay, bool readsShape)
{
    const Output out{op, a, b, replace};
    // Entry 0 is applied before the first frame, then the stored intensity is put back, so the
    // call's other effects remain without replacing the setting.
    if (l.intensityControl && l.multiTarget) {
        const float saved = l.intensity;
        lfo_render::applyIntensityInput(l, l.intensityControl[0]);
        l.intensity = saved;
    }
    // Control operations write one entry per step frames; the rest write one per frame and ignore
    // step.
    const std::int32_t stride = (op == kCombine || op == kAdd) ? step : 1;
    std::int32_t k = 0;
    // A replay reads the recording at the first frame of each stride and steps neither wave nor
    // fade. For n = 100 and step 32 it reads frames 0, 32, 64 and 96 into entries 0 to 3.
    if (replay) {
        for (std::int32_t p = 0, j = 0; p < n; p += stride, ++j) {
            out.apply(l, j, out.fromRecord(l, replay[p]));
            if (l.intensityControl) {
                // The test follows the output, so a refresh takes effect from the next entry. The
                // counter moves here only if an intensity input is bound.
                if ((l.controlCounter & 31) == 0)
                    refresh(l, k++, false, readsShape);
                l.controlCounter += stride;
            }
        }
        return;
    }
    // Without an input that the class reads, the counter stands still and no refresh happens.
    const bool inputs = l.rateControl || l.intensityControl || (readsShape && l.shapeControl);
    Model model(l);
    for (std::int32_t p = 0, j = 0; p < n; p += stride, ++j) {
        // The last stride may be short: the wave stops at n, yet the counter below still grows by
        // a whole stride.
        const std::int32_t end = std::min(p + stride, n);
        for (std::int32_t i = p; i < end; ++i) {
            const float g = fadeStep(l);
            const float s = model.step();
            float value;
            if (record) {
                // Each frame is recorded, although only the first of a stride reaches the output,
                // so a replay with another step finds its values.
                record[i] = Output::record(op, s, g);
                value = out.fromRecord(l, record[i]);
            } else {
                value = out.fromWave(l, s, g);
            }
            if (i == p)
                out.apply(l, j, value);
        }
        if (inputs) {
            // Counted in strides: from 30 with stride 1 the refresh follows the third frame, when
            // the counter reads 32. With stride 32 the counter goes 30, 62, 94 and never meets a
            // multiple of 32.
            if ((l.controlCounter & 31) == 0) {
                // The slots are written back before the setters run and read again afterwards, so
                // the setters see the object's current values and the model sees what they leave.
                model.finish();
                refresh(l, k++, true, readsShape);
                model.reload();
            }
            l.controlCounter += stride;
        }
    }
    model.finish();
}

// ---- set-up and the state that must agree ------------------------------------

void configure(LfoRectangle& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(1.5f);
    // Negative here and for the multi-wave LFO, positive for the random one, so both signs of
    // depth are exercised.
    l.setIntensity(-0.8f, false);
    l.setFrequency(190.0f);
    l.setPulseWidth(0.3f);
    l.rateNormalised = 0.7f;
}
void configure(LfoRandom& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(1.0f);
    l.setIntensity(0.6f, false);
    l.setFrequency(150.0f);
    l.rateNormalised = 0.75f;
}
void configure(LfoMulti& l)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(2.0f);
    l.setFrequency(120.0f);
    l.setPulseWidth(0.4f);
    l.setLevels(0.5f, 0.4f, -0.3f, 0.2f, 0.6f);
    l.setIntensity(-0.9f, false);
    l.rateNormalised = 0.72f;
}

// Values are widened to 64 bits so that floats, doubles and integers fit in one vector that
// compares with a single ASSERT_EQ.
std::vector<std::uint64_t> stateOf(const LfoRectangle& l)
{
    return {bitsOf(l.value), l.phase, bitsOf(l.smoothedValue), l.increment,
        static_cast<std::uint32_t>(l.pulseThreshold)};
}
std::vector<std::uint64_t> stateOf(const LfoRandom& l)
{
    return {bitsOf(l.heldValue), bitsOf(l.nextValue), l.generatorState, l.generatorBits, l.phase, l.increment,
        bitsOf(l.smoothedValue)};
}
std::vector<std::uint64_t> stateOf(const LfoMulti& l)
{
    return {std::bit_cast<std::uint64_t>(l.sine), std::bit_cast<std::uint64_t>(l.cosine),
        std::bit_cast<std::uint64_t>(l.rotation.load()), bitsOf(l.pulseValue), l.pulsePhase,
        bitsOf(l.randomValue), bitsOf(l.randomNext), l.randomState, l.randomBits, bitsOf(l.triangleValue),
        bitsOf(l.triangleSlope), l.trianglePhase, l.increment, static_cast<std::uint32_t>(l.turnMask),
        bitsOf(l.smoothedValue), bitsOf(l.mixDepth), bitsOf(l.mixHalfDepth),
        static_cast<std::uint32_t>(l.pulseThreshold)};
}
// Adds the fields common to the three classes. A new field that rendering changes belongs here or
// in stateOf, or a mismatch in it goes unnoticed until it alters the output.
template <class L> std::vector<std::uint64_t> fullStateOf(const L& l)
{
    std::vector<std::uint64_t> s = stateOf(l);
    const std::uint64_t common[] = {bitsOf(l.fadeLevel), l.fadeCounter,
        static_cast<std::uint32_t>(l.controlCounter), bitsOf(l.depth), bitsOf(l.halfDepth), bitsOf(l.offset),
        bitsOf(l.intensity), bitsOf(l.pulseWidth), bitsOf(l.currentValue())};
    s.insert(s.end(), std::begin(common), std::end(common));
    return s;
}

// ---- the table -----------------------------------------------------------------

/// kind, operation, bound inputs (bit 0 rate, 1 intensity, 2 pulse width),
/// replace, block output.
using Row = std::tuple<int, int, int, bool, bool>;

class RenderTable : public ::testing::TestWithParam<Row> { };

// The periods 7, 5 and 9 share no factor, so no combination of the three inputs recurs within 32
// entries. A 200-frame call refreshes at most 7 times, well within the arrays.
struct Inputs {
    float rate[32], amount[32], width[32];
    Inputs()
    {
        for (int i = 0; i < 32; ++i) {
            rate[i] = 0.08f * static_cast<float>(i % 7) - 0.25f;
            amount[i] = 0.15f * static_cast<float>(i % 5) + 0.1f;
            width[i] = 0.11f * static_cast<float>(i % 9) - 0.4f;
        }
    }
};

template <class L, class Model> void runRow(Operation op, int bound, bool replace, bool record)
{
    // The model uses plain multiplies and adds; fused ones round once instead of twice and would
    // not match bit for bit.
    PortablePath portable;
    // Installed just for the two triggers and removed right after, so later code does not inherit
    // the fixed tick.
    setModulatorTickSource(tickSeven);
    Built<L> real, plain;
    configure(*real);
    configure(*plain);
    real->trigger();
    plain->trigger();
    setModulatorTickSource(nullptr);
    Inputs in;
    for (L* l : {real.get(), plain.get()}) {
        l->rateControl = (bound & 1) ? in.rate : nullptr;
        l->intensityControl = (bound & 2) ? in.amount : nullptr;
        l->shapeControl = (bound & 4) ? in.width : nullptr;
        l->multiTarget = true; // block-start refresh
        l->controlCounter = 30; // the grid starts two frames into the first call
        l->syncMode = record ? kSyncOwn : kSyncFree;
    }
    const bool readsShape = lfo_render::readsShapeInput<L>();
    // Calls of several lengths and both control steps, so the grid crosses calls.
    const std::int32_t lengths[] = {100, 37, 64, 1, 0, 200};
    const std::int32_t steps[] = {32, 1, 32, 32, 32, 5};
    for (int c = 0; c < 6; ++c) {
        const std::int32_t n = lengths[c];
        const std::int32_t step = steps[c];
        // One element longer than the longest call. The comparison covers all 201 entries, so a
        // write just past the requested length shows up as a mismatch.
        std::vector<float> ra(201, 0.5f), rb(201, 0.25f), pa(201, 0.5f), pb(201, 0.25f);
        std::vector<float> recorded(201, 0.0f);
        // Both objects are linked again before each call; the second render further down omits
        // this, and so finds the recording to replay.
        real->linkSync(0);
        plain->linkSync(0);
        StereoBuffers st{ra.data(), rb.data()};
        switch (op) {
        case kMultiply:
            real->renderMultiply(ra.data(), n);
            break;
        case kStereo:
            real->renderMultiplyStereo(&st, n);
            break;
        case kCombine:
            real->renderControlCombine(ra.data(), n, step, replace);
            break;
        case kAdd:
            real->renderControlAdd(ra.data(), n, step, replace);
            break;
        case kFullRate:
            real->renderFullRate(ra.data(), n, replace);
            break;
        }
        modelCall<L, Model>(*plain, op, pa.data(), pb.data(), n, step, replace,
            record ? recorded.data() : nullptr, nullptr, readsShape);
        const std::string where = std::string("call ") + std::to_string(c);
        for (int i = 0; i < 201; ++i) {
            ASSERT_EQ(bitsOf(ra[i]), bitsOf(pa[i])) << where << " frame " << i;
            ASSERT_EQ(bitsOf(rb[i]), bitsOf(pb[i])) << where << " frame " << i;
        }
        if (record && n > 0) {
            ASSERT_NE(real->recordBuffer, nullptr);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(bitsOf(real->recordBuffer[i]), bitsOf(recorded[i]))
                    << where << " block output " << i;
        }
        // Checked after each call, so an error in the state is reported where it arises and not
        // when a later call turns it into wrong samples.
        ASSERT_EQ(fullStateOf(*real), fullStateOf(*plain)) << where;

        // A second routing of the same chunk replays the recording.
        if (record && n > 0) {
            // The intensity changes between recording and replay, which would expose a recording
            // that already contained the depth.
            plain->setIntensity(0.35f, false);
            real->setIntensity(0.35f, false);
            // The operations may read what is in the buffers, so both sides start again from the
            // same contents.
            std::fill(ra.begin(), ra.end(), 0.5f);
            std::fill(rb.begin(), rb.end(), 0.25f);
            std::fill(pa.begin(), pa.end(), 0.5f);
            std::fill(pb.begin(), pb.end(), 0.25f);
            switch (op) {
            case kMultiply:
                real->renderMultiply(ra.data(), n);
                break;
            case kStereo:
                real->renderMultiplyStereo(&st, n);
                break;
            case kCombine:
                real->renderControlCombine(ra.data(), n, step, replace);
                break;
            case kAdd:
                real->renderControlAdd(ra.data(), n, step, replace);
                break;
            case kFullRate:
                real->renderFullRate(ra.data(), n, replace);
                break;
            }
            ASSERT_NE(real->replayBuffer, nullptr) << where;
            modelCall<L, Model>(
                *plain, op, pa.data(), pb.data(), n, step, replace, nullptr, recorded.data(), readsShape);
            for (int i = 0; i < 201; ++i) {
                ASSERT_EQ(bitsOf(ra[i]), bitsOf(pa[i])) << where << " replayed frame " << i;
                ASSERT_EQ(bitsOf(rb[i]), bitsOf(pb[i])) << where << " replayed frame " << i;
            }
            ASSERT_EQ(fullStateOf(*real), fullStateOf(*plain)) << where << " replayed";
        }
    }
}

TEST_P(RenderTable, EqualsThePlainFrameByFrameModel)
{
    const auto [kind, op, bound, replace, record] = GetParam();
    const Operation o = static_cast<Operation>(op);
    switch (kind) {
    case kRectangle:
        runRow<LfoRectangle, RectangleModel>(o, bound, replace, record);
        break;
    case kRandom:
        runRow<LfoRandom, RandomModel>(o, bound, replace, record);
        break;
    default:
        runRow<LfoMulti, MultiModel>(o, bound, replace, record);
        break;
    }
}

// Capital letters mark bound inputs. A bound value of 5 on the rectangle's multiply gives
// Rectangle_Multiply_FiP_Combine_NoBlockOutput when both flags are false. Names must differ
// between rows, so a new parameter needs its own part.
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    const auto [kind, op, bound, replace, record] = info.param;
    std::string s = std::string(kKindNames[kind]) + "_" + kOperationNames[op] + "_";
    s += (bound & 1) ? "F" : "f";
    s += (bound & 2) ? "I" : "i";
    s += (bound & 4) ? "P" : "p";
    s += replace ? "_Replace" : "_Combine";
    s += record ? "_BlockOutput" : "_NoBlockOutput";
    return s;
}

// The product is 3 kinds * 5 operations * 8 input sets * 2 * 2 = 480 rows.
INSTANTIATE_TEST_SUITE_P(AllRows, RenderTable,
    ::testing::Combine(::testing::Values(kRectangle, kRandom, kMulti),
        ::testing::Values(kMultiply, kStereo, kCombine, kAdd, kFullRate), ::testing::Range(0, 8),
        ::testing::Bool(), ::testing::Bool()),
    rowName);

// ---- the counter rule, stated as the table states it ----------------------------

TEST(RenderTable, CounterGrowsByWholeStepsOnlyWithInputsTheClassReads)
{
    PortablePath portable;
    Inputs in;
    for (int bound = 0; bound < 8; ++bound) {
        Built<LfoRectangle> r;
        Built<LfoRandom> q;
        configure(*r);
        configure(*q);
        for (Lfo* l : {static_cast<Lfo*>(r.get()), static_cast<Lfo*>(q.get())}) {
            l->rateControl = (bound & 1) ? in.rate : nullptr;
            l->intensityControl = (bound & 2) ? in.amount : nullptr;
            l->shapeControl = (bound & 4) ? in.width : nullptr;
            l->controlCounter = 64;
        }
        // Eight entries are enough: 100 frames at step 32 write 4 entries, and the multiply below
        // writes 5.
        std::vector<float> buf(8, 0.0f);
        r->renderControlAdd(buf.data(), 100, 32, true);
        q->renderControlAdd(buf.data(), 100, 32, true);
        // Four strides of 32 add 128 although only 100 frames were asked for.
        EXPECT_EQ(r->controlCounter, bound ? 64 + 128 : 64) << bound;
        // The random LFO reads no pulse width: a pulse-width input alone is none.
        EXPECT_EQ(q->controlCounter, (bound & 3) ? 64 + 128 : 64) << bound;
        // A per-frame operation has stride 1, so the counter grows by exactly 5.
        r->renderMultiply(buf.data(), 5);
        EXPECT_EQ(r->controlCounter, bound ? 64 + 128 + 5 : 64) << bound;
    }
}

// ---- portable against fused multiply-add ---------------------------------------

template <class L> float worstPathDifference(Operation op, bool inputs)
{
    // Object a renders on the portable path throughout and b on the fused one. Each carries its
    // own state through 6 rounds of 1156 frames, so the result includes drift built up over 6936
    // frames, not just the rounding of one call.
    Built<L> a, b;
    setModulatorTickSource(tickSeven);
    configure(*a);
    configure(*b);
    a->trigger();
    b->trigger();
    setModulatorTickSource(nullptr);
    Inputs in;
    if (inputs) {
        for (L* l : {a.get(), b.get()}) {
            l->rateControl = in.rate;
            l->intensityControl = in.amount;
            l->shapeControl = in.width;
        }
    }
    float worst = 0.0f;
    const int chunks[] = {1, 31, 100, 441, 512, 7, 64};
    for (int round = 0; round < 6; ++round) {
        for (int n : chunks) {
            std::vector<float> x(n, 0.5f), y(n, 0.5f), x2(n, 0.5f), y2(n, 0.5f);
            for (int path = 0; path < 2; ++path) {
                // The flag is global and must be set before each render. It is left enabled on
                // return, so the caller has to restore it.
                setModulatorFmaEnabled(path == 1);
                L& l = path == 0 ? *a : *b;
                float* out = path == 0 ? x.data() : y.data();
                StereoBuffers st{out, path == 0 ? x2.data() : y2.data()};
                switch (op) {
                case kMultiply:
                    l.renderMultiply(out, n);
                    break;
                case kStereo:
                    l.renderMultiplyStereo(&st, n);
                    break;
                case kCombine:
                    l.renderControlCombine(out, n, 32, false);
                    break;
                case kAdd:
                    l.renderControlAdd(out, n, 1, false);
                    break;
                case kFullRate:
                    l.renderFullRate(out, n, false);
                    break;
                }
            }
            for (int i = 0; i < n; ++i) {
                // Entries an operation does not write keep 0.5 on both sides and add nothing; the
                // second pair differs only for the stereo operation.
                worst = std::max(worst, std::fabs(x[i] - y[i]));
                worst = std::max(worst, std::fabs(x2[i] - y2[i]));
            }
        }
    }
    return worst;
}

TEST(RenderPaths, FusedAndPortableWaveLfosAgreeWithinFloatRounding)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    // Used here for its destructor, which restores the flag that worstPathDifference changes.
    PortablePath restore;
    for (int op = kMultiply; op <= kFullRate; ++op) {
        for (bool inputs : {false, true}) {
            const Operation o = static_cast<Operation>(op);
            // The bound of 2e-5 is about 168 times the float epsilon of 1.19e-7, which leaves room
            // for accumulated rounding but not for a different waveform step.
            EXPECT_LT(worstPathDifference<LfoRectangle>(o, inputs), 2e-5f) << kOperationNames[op] << inputs;
            EXPECT_LT(worstPathDifference<LfoRandom>(o, inputs), 2e-5f) << kOperationNames[op] << inputs;
            EXPECT_LT(worstPathDifference<LfoMulti>(o, inputs), 2e-5f) << kOperationNames[op] << inputs;
        }
    }
}

} // namespace
} // namespace zorvik
