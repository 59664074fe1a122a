// A group's modulation records filled from arbitrary bytes, then set up,
// checked and exchanged: whatever the records hold (counts, indices, times,
// rates, stage numbers), the objects and tables keep their bounds.
#include "Engine/Core/Group.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/StepModulator.h"

#include "tests/fuzz/FuzzBytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace zorvik;

namespace {

using fuzzing::check;

/// The input, with the settings this target draws from it.
class Bytes : public fuzzing::ByteReader {
public:
    using ByteReader::ByteReader;
    /// A float that is mostly an ordinary setting, sometimes any bit pattern.
    float value()
    {
        // 200 of the 256 selector values give a multiple of 1/16 between -2048 and 2047.9375, so
        // 24 becomes 1.5. The others take four raw bytes, which may form a NaN or an infinity.
        const std::uint8_t how = next<std::uint8_t>();
        if (how < 200)
            return static_cast<float>(next<std::int16_t>()) / 16.0f;
        return next<float>();
    }
};

std::int32_t next32(Bytes& in)
{
    // Small numbers most of the time, so that the interesting cases are met.
    const std::uint8_t how = in.next<std::uint8_t>();
    // The small range is -4 to 35: a byte of 45 gives 45 % 40 - 4 = 1. Once the input has run out
    // the byte is 0 and the result is -4, so callers must expect negative numbers.
    return how < 128 ? static_cast<std::int32_t>(how % 40) - 4 : in.next<std::int32_t>();
}

void fillRouting(ModulationRouting& r, Bytes& in)
{
    // The count is drawn apart from the number of entries filled, so it may be negative or larger
    // than the table. Only n is kept within the array.
    r.count = next32(in);
    const int n = in.next<std::uint8_t>() % (kRoutingEntries + 1);
    for (int k = 0; k < n; ++k)
        r.entries[k] = {in.next<std::int16_t>(), in.next<std::int16_t>(), in.value()};
}

void fillInternal(InternalModulatorSlot& m, Bytes& in)
{
    fillRouting(m.routing, in);
    // The remainder keeps the sign of next32, so -4 % 8 stays -4 and values below the valid kinds
    // are tried too. The other remainders of next32 here behave alike.
    m.kind = next32(in) % 8;
    m.waveform = next32(in) % 7;
    m.envelope.type = next32(in) % 4;
    m.bypass = in.next<std::uint8_t>() & 1;
    m.retrigger = in.next<std::uint8_t>() & 1;
    m.frequency = in.value();
    m.frequencySync.synced = in.next<std::uint8_t>() & 1;
    m.frequencySync.noteLength = in.value();
    m.delay = in.value();
    m.pulseWidth = in.value();
    m.numSteps = next32(in);
    // The right side of an assignment is evaluated first, so the value's bytes come before the
    // index byte in the input. The index is reduced to stay inside the array, while numSteps above
    // is left unbounded.
    m.steps[in.next<std::uint8_t>() % InternalModulatorSlot::kSteps] = in.value();
    m.followerType = next32(in) % 3;
    m.followerAttack = in.value();
    m.followerDecay = in.value();
    m.adaptionSpeed = in.value();
    m.glideType = next32(in) % 3;
    m.coef = in.value();
    EnvelopeSettings& e = m.envelope;
    e.attack = in.value();
    e.release = in.value();
    // The release end and loop points are stored unreduced and may contradict one another. Only
    // the stage index below is limited, as it addresses the arrays here.
    e.releaseEnd = next32(in);
    e.loopStart = next32(in);
    e.loopEnd = next32(in);
    const int stage = in.next<std::uint8_t>() % EnvelopeSettings::kQz5Stages;
    e.time[stage] = in.value();
    e.level[stage] = in.value();
    e.slope[stage] = in.value();
    e.gridSync.synced = in.next<std::uint8_t>() & 1;
    e.decay1 = in.value();
    e.breakLevel = in.value();
}

void fillExternal(ExternalModulationSlot& m, Bytes& in)
{
    fillRouting(m.routing, in);
    m.state = in.next<std::uint8_t>() % 3;
    m.source = in.next<std::uint8_t>() % 10;
    m.ccNumber = in.next<std::uint8_t>();
    m.tableUsed = in.next<std::uint8_t>() & 1;
    m.tableReady = in.next<std::uint8_t>() & 1;
    m.version = in.next<std::uint16_t>();
    m.delay = in.value();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    Group g;
    g.tempo = in.value();
    // Unlike the tempo, the rate is always finite and positive, from 8000 to 204605.
    g.sampleRate = 8000.0f + static_cast<float>(in.next<std::uint16_t>()) * 3.0f;
    g.inserts.filter.type = next32(in) % 20;
    g.playback.playbackMode = next32(in) % 7;
    g.inserts.loFi.executionOrder = in.next<std::uint8_t>() & 1;
    g.inserts.shaper.executionOrder = in.next<std::uint8_t>() & 1;
    // At most four operations run. One that starts on the last bytes is still carried out, with
    // zeros for what is lacking.
    for (int round = 0; round < 4 && !in.empty(); ++round) {
        const std::uint8_t what = in.next<std::uint8_t>();
        // Both numbers are drawn before the switch, so each operation's header is laid out alike,
        // even where one goes unused.
        const std::int32_t a = next32(in);
        const std::int32_t b = next32(in);
        bool changed = false;
        switch (what % 6) {
        case 0:
            // The range test protects only the direct access to the array. The update below gets
            // the raw index, so it must cope with one outside the slots.
            if (a >= 0 && a < Group::kIntMods)
                fillInternal(g.intMods[a], in);
            g.updateModulator(a, changed);
            break;
        case 1:
            if (a >= 0 && a < Group::kExtMods)
                fillExternal(g.extMods[a], in);
            if (a >= 0 && a < Group::kExtMods)
                g.extMods[a].upgradeInvertedMapping();
            g.updateExtModulator(a, changed);
            break;
        case 2:
            g.swapModulators(a, b);
            break;
        case 3:
            g.swapExtModulators(a, b);
            break;
        case 4:
            // The flags come from the upper five bits of the same byte that chose the case: 28 % 6
            // is 4, and 28 sets bits 8 and 16, so the first two flags are true and the rest false.
            g.rebuildModulationRouting(what & 8, what & 16, what & 32, what & 64, what & 128, 1);
            break;
        default:
            g.updateAllModulators(changed);
            g.updateAllExtModulators(changed);
            break;
        }
    }
    // A last full pass over every slot, since the rounds may have filled a record or swapped slots
    // without a complete update after it. The checks below hold only after this.
    bool changed = false;
    g.updateAllModulators(changed);
    g.updateAllExtModulators(changed);
    g.rebuildModulationRouting(true, false, true, false, true, 1);

    // After the check every routing table is within its 16 entries.
    for (const InternalModulatorSlot& m : g.intMods)
        check(m.routing.count >= 1 && m.routing.count <= kRoutingEntries);
    // Zero fails as well, so a count filled in as -4 must have been raised to at least 1.
    for (const ExternalModulationSlot& m : g.extMods)
        check(m.routing.count >= 1 && m.routing.count <= kRoutingEntries);
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        const Modulator* m = g.modulatorAt(i);
        if (!m)
            continue;
        // The type tag decides the static_cast, so each class's limits are checked only on objects
        // carrying its tag.
        if (m->type == kModulatorClassStep) {
            const auto* s = static_cast<const StepModulator*>(m);
            check(s->numSteps >= 1 && s->numSteps <= StepModulator::kMaxSteps);
        } else if (m->type == kModulatorClassQz5) {
            const auto* q = static_cast<const EnvelopeQz5*>(m);
            // A release end of -1 is allowed, and the loop end must then be negative too. With a
            // release end of 3, the loop may end at 3 at the latest.
            check(q->releaseEnd >= -1 && q->releaseEnd < EnvelopeSettings::kQz5Stages);
            check(q->loopEnd <= q->releaseEnd);
        }
    }
    return 0;
}
