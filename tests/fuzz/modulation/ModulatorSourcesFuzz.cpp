// The glide, the external source, the envelope follower and the step
// modulator driven by arbitrary setter values, inputs and render calls, also
// linked and under every product-variant word: every write stays inside the
// caller's buffers, and a first writer always leaves defined values.
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Modulation/ModulatorVariant.h"
#include "Engine/Modulation/StepModulator.h"

#include "tests/fuzz/FuzzBytes.h"
#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace zorvik;

namespace {

using fuzzing::check;

/// The input, with the settings this target draws from it.
class Bytes : public fuzzing::ByteReader {
public:
    using ByteReader::ByteReader;
    /// Mostly an ordinary setting, sometimes any bit pattern.
    float value()
    {
        // Kinds 0 to 199, about 78 percent, give a signed byte over 64, so from -2.0 to just under
        // 2.0: byte 0xC0 is -64 and gives -1.0. The rest take raw float bits, NaN and infinities
        // included.
        const std::uint8_t kind = next<std::uint8_t>();
        if (kind < 200)
            return static_cast<float>(static_cast<std::int8_t>(next<std::uint8_t>())) / 64.0f;
        return next<float>();
    }
};

// The largest frame count a render call is given; every Guarded buffer has exactly this much room
// between its guards.
constexpr std::int32_t kFrames = 512;
constexpr std::int32_t kGuard = 16;
// A whole number this small is exact in a float, so verify can compare with ==.
constexpr float kGuardValue = 12345.0f;

/// A buffer with guard cells on both sides.
struct Guarded {
    float cells[kFrames + 2 * kGuard];
    Guarded()
    {
        for (float& c : cells)
            c = kGuardValue;
        // Cells 16 to 527 are the usable part and start at a defined 0.5; cells 0 to 15 and 528 to
        // 543 keep the guard value.
        for (std::int32_t i = 0; i < kFrames; ++i)
            cells[kGuard + i] = 0.5f;
    }
    float* data() { return cells + kGuard; }
    void verify() const
    {
        for (std::int32_t i = 0; i < kGuard; ++i) {
            check(cells[i] == kGuardValue);
            check(cells[kGuard + kFrames + i] == kGuardValue);
        }
    }
};

// Builds T in zeroed storage aligned to 64 bytes. Placement new hands over no ownership, so the
// destructor has to be called by hand.
template <class T> struct Slot {
    alignas(64) unsigned char storage[sizeof(T)];
    T* object;
    Slot()
    {
        std::memset(storage, 0, sizeof storage);
        object = new (storage) T();
    }
    ~Slot() { object->~T(); }
};

// Sets the fields common to all modulators, then those of the concrete type. Each draw moves the
// input on, so adding or reordering one changes what existing corpus inputs do.
void configure(Bytes& in, Modulator& m)
{
    m.setSampleRate(in.next<std::uint8_t>() < 128 ? 44100.0f : in.value() * 1000.0f);
    m.setIntensity(in.value(), false);
    m.inverted = (in.next<std::uint8_t>() & 1) != 0;
    m.syncMode = in.next<std::uint8_t>() % 3 == 1 ? kSyncOwn : kSyncFree;
    m.multiTarget = m.syncMode == kSyncOwn;
    if (auto* g = dynamic_cast<GlideModulator*>(&m)) {
        g->glideTime = in.value() * 100.0f;
        g->timeMode = (in.next<std::uint8_t>() & 1) != 0;
        g->start(in.next<std::int8_t>(), in.next<std::int8_t>());
    } else if (auto* e = dynamic_cast<ExternalModSource*>(&m)) {
        // The remainder keeps its sign, so this gives -2 to 2: -5 % 3 is -2.
        e->bipolar = in.next<std::int8_t>() % 3;
        e->smoothingTime = in.value() * 100.0f;
        e->smoothingCoefficient = e->coefficientFor(1);
        e->targetValue = in.value();
        e->trigger();
    } else if (auto* f = dynamic_cast<EnvelopeFollower*>(&m)) {
        f->gain = in.value();
        f->attackFactor = in.value();
        f->decayFactor = in.value();
    } else if (auto* s = dynamic_cast<StepModulator*>(&m)) {
        // Any 32-bit count is passed in; run checks at its end that the stored count is within 1
        // to kMaxSteps.
        s->setNumSteps(in.next<std::int32_t>());
        s->setSingleTrigger((in.next<std::uint8_t>() & 1) != 0);
        s->setFrequency(in.value() * 50.0f);
        s->rateNormalised = in.value();
        if (in.next<std::uint8_t>() & 1)
            s->setPitchIntensity(in.value());
        for (int i = 0; i < 4; ++i) {
            // Indices run from -128 to 127, so the setters also meet negative ones.
            const std::int32_t index = in.next<std::int8_t>();
            if (in.next<std::uint8_t>() & 1)
                s->setPitchStepValue(index, in.value());
            else
                s->setStepValue(index, in.value());
        }
        s->stepPhase = in.next<std::uint32_t>();
    }
}

// Configures one modulator, then applies up to 24 operations to it. State carries over from step
// to step, so render calls also meet what earlier triggers, links and intensity changes left.
template <class T> void run(Bytes& in)
{
    Slot<T> slot;
    T& m = *slot.object;
    configure(in, m);
    Guarded a, b, control, audio;
    // One value per 32 frames plus one, 17 for 512 frames.
    float intensityInput[kFrames / 32 + 1];
    float rateInput[kFrames / 32 + 1];
    for (int step = 0; step < 24 && in.more(); ++step) {
        const std::uint8_t op = in.next<std::uint8_t>();
        // The modulus is 513, so both an empty block and a full 512 frames occur: 1000 gives 487.
        const std::int32_t n = static_cast<std::int32_t>(in.next<std::uint16_t>() % (kFrames + 1));
        const std::int32_t stride = 1 + in.next<std::uint8_t>() % 64;
        // The same byte holds the flags and picks the operation. With 0xC8 (200), replace, the
        // intensity input and the block start are on, and 200 % 7 = 4 selects renderFullRate.
        const bool replace = (op & 0x80) != 0;
        if (op & 0x40) {
            for (float& v : intensityInput)
                v = in.value();
            if (auto* im = dynamic_cast<InputModulator*>(&m)) {
                // The pointer stays set in later steps without this flag, which then read the
                // values left here.
                im->intensityControl = intensityInput;
                im->linearIntensityControl = (op & 0x20) != 0;
            }
        }
        if (auto* s = dynamic_cast<StepModulator*>(&m)) {
            for (float& v : rateInput)
                v = in.value();
            // Unlike the intensity input, the rate input is attached or detached anew at each
            // step.
            s->rateControl = (op & 0x10) ? rateInput : nullptr;
        }
        m.setInputBuffer(audio.data());
        if (op & 0x08) {
            m.markBlockStart();
            m.linkSync(0);
        }
        switch (op % 7) {
        case 0:
            m.renderMultiply(a.data(), n);
            break;
        case 1: {
            const StereoBuffers pair{a.data(), b.data()};
            m.renderMultiplyStereo(&pair, n);
            break;
        }
        case 2:
            m.renderControlCombine(control.data(), n, stride, replace);
            break;
        case 3:
            m.renderControlAdd(control.data(), n, stride, replace);
            break;
        case 4:
            m.renderFullRate(a.data(), n, replace);
            break;
        case 5:
            m.setIntensity(in.value(), false);
            break;
        default:
            if (auto* f = dynamic_cast<EnvelopeFollower*>(&m))
                (void)f->ratioAt(in.next<std::int16_t>());
            else
                m.trigger();
            break;
        }
        // All four buffers are checked after each operation, so a stray write is caught at the
        // step that made it, even one into the audio input.
        a.verify();
        b.verify();
        control.verify();
        audio.verify();
    }
    // The step oscillator never leaves its table.
    if (auto* s = dynamic_cast<StepModulator*>(&m))
        check(s->numSteps >= 1 && s->numSteps <= StepModulator::kMaxSteps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    const std::uint8_t head = in.next<std::uint8_t>();
    // The low two bits pick the modulator and the upper six the variant, bit 0x40 counting for
    // both variant and FMA. A head of 0x57 (87) runs the step modulator, with variant 21 % 6 = 3
    // and FMA enabled.
    modulator_variant::setForTesting((head >> 2) % 6);
    setModulatorFmaEnabled((head & 0x40) != 0);
    switch (head & 3) {
    case 0:
        run<GlideModulator>(in);
        break;
    case 1:
        run<ExternalModSource>(in);
        break;
    case 2:
        run<EnvelopeFollower>(in);
        break;
    default:
        run<StepModulator>(in);
        break;
    }
    // The variant setting outlives this call, so it is put back to 0.
    modulator_variant::setForTesting(0);
    return 0;
}
