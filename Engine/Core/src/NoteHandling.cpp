// Note on, note off, the groups' start criteria and sample previews.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Core/NoteTimeModulation.h"
#include "Engine/Core/SliceCursor.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

namespace zorvik {

namespace {

/// The largest float below 2^31: a quantised offset in frames stays an int32.
constexpr float kMaxOffset = 2147483520.0f;

// Constants of a linear congruential step, state * multiplier + increment. The unsigned arithmetic
// wraps modulo 2^32, which the step relies on.
constexpr std::uint32_t kRandomMultiplier = 196314165u;
constexpr std::uint32_t kRandomIncrement = 907633515u;
constexpr std::int32_t kTicksPerQuarter = 24;
// Ticks until a retrigger when the zone's own clockCount is zero or negative.
constexpr float kDefaultRetriggerTicks = 96.0f;

// The count is cut to 32 bits and wraps after about 49 days, which does not matter for its one use
// here, seeding the random state.
std::uint32_t millisecondTicks()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A float in [0, 1] from the generator's low 23 bits.
float unitFromRandom(std::uint32_t state)
{
    // The exponent bits of 2.0f with 23 random mantissa bits give a float in [2, 4); less 3 that
    // is [-1, 1), and fabs folds it to [0, 1]. Low bits of 0 give |2 - 3| = 1 and 0x400000 gives
    // |3 - 3| = 0. As 1 can be reached, callers that scale the result to an index must clamp it.
    const auto bitsOf = static_cast<std::uint32_t>(0x40000000u | (state & 0x7FFFFFu));
    float f;
    static_assert(sizeof f == sizeof bitsOf);
    __builtin_memcpy(&f, &bitsOf, sizeof f);
    return std::fabs(f - 3.0f);
}

// One index of zero or more is enough to mark a slice note; an ordinary key note passes negative
// values for both.
bool isSliceNote(std::int32_t sliceZone, std::int32_t slice)
{
    return sliceZone >= 0 || slice >= 0;
}

} // namespace

// The cursors live in the zones, so emptying the list alone would leave them active, and
// startSliceSequence would then take those zones as still running and start nothing. Pending
// retriggers are dropped along with the sequences.
void SamplerEngine::clearSliceSequences() noexcept
{
    for (std::int32_t i = 0; i < m_sliceSequenceCount; ++i) {
        const Instrument* ins = m_multi.instrument(m_sliceSequences[i].instrumentSlot);
        if (Zone* z = ins ? ins->zone(m_sliceSequences[i].zoneIndex) : nullptr)
            z->sliceCursor.clear();
    }
    m_sliceSequenceCount = 0;
    m_retriggerCount = 0;
}

// Returns true when the zone is dealt with and noteOn must not start a voice for it, false when it
// should play as an ordinary voice. The cursor is playing state inside an otherwise constant zone,
// hence the const_cast.
bool SamplerEngine::startSliceSequence(std::int32_t s, std::int32_t zi, const Zone& z, const Group& g,
    std::uint8_t key, std::uint8_t velocity, std::uint8_t channel, std::int32_t offset) noexcept
{
    // Only a slice_machine group that does not play its slices inside one
    // voice sequences them as notes; a full queue starts the zone as a voice.
    if (g.playback.playbackMode != Group::kSliceMachine || g.playback.sliceAutoPlay
        || m_sliceSequenceCount >= kSliceSequences)
        return false;
    SliceCursor& c = const_cast<Zone&>(z).sliceCursor;
    if (!c.hasSlices() || c.active)
        return true; // nothing to sequence, or it runs already: no voice either
    m_sliceSequences[m_sliceSequenceCount++] = {s, zi};
    // Equal-tempered ratio from the root key: key 72 on root 60 gives 2^(12/12) = 2, and without
    // key tracking the slices keep their own pitch.
    const float rate = g.keyTracking ? std::exp2(static_cast<float>(key - z.rootKey) / 12.0f) : 1.0f;
    c.start(key, velocity, channel, offset, rate);
    return true;
}

void SamplerEngine::stopSliceSequencesOfKey(std::uint8_t key, std::int32_t frameOffset) noexcept
{
    // The cursor keeps the key the note-on started it with (the played key,
    // before any transpose), so a transposed instrument's sequence stops too.
    std::int32_t kept = 0;
    // The list is compacted in place: entries that stay slide down to index kept, which never
    // passes i, so nothing unread is overwritten. An entry whose zone is gone stays too;
    // advanceSliceSequences removes it.
    for (std::int32_t i = 0; i < m_sliceSequenceCount; ++i) {
        const SliceSequence e = m_sliceSequences[i];
        const Instrument* ins = m_multi.instrument(e.instrumentSlot);
        Zone* z = ins ? ins->zone(e.zoneIndex) : nullptr;
        if (!z || z->sliceCursor.key != key) {
            m_sliceSequences[kept++] = e;
            continue;
        }
        SliceCursor& c = z->sliceCursor;
        // A note-off that names a slice skips the queue clean-up in noteOff, so this call does not
        // come back into this function while the list is being compacted.
        if (c.previousSlice >= 0)
            noteOff(c.channel, c.key, 64, frameOffset, -1, e.zoneIndex, c.previousSlice, 0);
        c.clear();
    }
    m_sliceSequenceCount = kept;
}

// Plays the slice boundaries that fall within the next frames frames and then moves each running
// cursor's time on by that amount. Notes are started and ended through noteOn and noteOff with
// zone and slice given, so they pass the same filters as other notes.
void SamplerEngine::advanceSliceSequences(std::int32_t frames) noexcept
{
    if (m_processingSuspended.load(std::memory_order_seq_cst))
        return; // the suspend clears them
    for (std::int32_t i = 0; i < m_sliceSequenceCount;) {
        const SliceSequence e = m_sliceSequences[i];
        const Instrument* ins = m_multi.instrument(e.instrumentSlot);
        Zone* z = ins ? ins->zone(e.zoneIndex) : nullptr;
        if (!z || !z->sliceCursor.active || z->sliceCursor.position >= z->sliceCursor.endPosition) {
            if (z)
                z->sliceCursor.clear();
            // Later entries move down one place and keep their order. The index i stays put,
            // because the next entry now sits there.
            for (std::int32_t k = i + 1; k < m_sliceSequenceCount; ++k)
                m_sliceSequences[k - 1] = m_sliceSequences[k];
            --m_sliceSequenceCount;
            continue;
        }
        SliceCursor& c = z->sliceCursor;
        while (c.position < c.count) {
            // Converts the slice's start into a frame within this block. A start of 1000 with time
            // 960 and offset 0 gives 40, which plays in a block of 64 frames; a start of 1100
            // gives 140 and waits for a later block.
            const std::int64_t t
                = static_cast<std::int64_t>(c.sliceStarts[static_cast<std::size_t>(c.position)]) - c.time
                + c.offset;
            if (t >= frames)
                break;
            // A boundary that already lies behind the block's start is played at frame 0 rather
            // than lost.
            const auto at = static_cast<std::int32_t>(std::max<std::int64_t>(t, 0));
            // The previous slice's voice is found by its zone and slice: a
            // voice's place in the activity list moves as other voices end.
            if (c.position > 0 && c.previousSlice >= 0)
                noteOff(c.channel, c.key, 64, at, -1, e.zoneIndex, c.previousSlice, 0);
            // The last start serves as an end mark: with a count of 5, positions 0 to 3 start a
            // slice and position 4 just ends the one before it.
            if (c.position < c.count - 1) {
                const std::int32_t p
                    = noteOn(c.channel, c.key, c.velocity, at, 0, e.zoneIndex, c.position, 0);
                c.previousVoice = p;
                if (p >= 0) {
                    // The position noteOn returns is used at once, before other voices can move
                    // it. A slice note sounds at its zone's root key, so the pitch of the key that
                    // was played has to be put on the voice here.
                    Voice& v = *m_voicePool.voicesByActivity[p];
                    const Group* g = v.instrument ? v.instrument->group(v.groupIndex) : nullptr;
                    if (g && g->keyTracking)
                        v.pitchFactor = c.pitchFactor;
                }
            }
            c.nextSlice();
        }
        c.time += frames;
        ++i;
    }
}

// The second pass's work on one group's criteria (every criterion, as the
// note decides them).
void SamplerEngine::applyNoteCriteria(Group& g, std::uint8_t key, bool sliceNote, std::int32_t sliceZone,
    std::int32_t slice, bool keyHit, std::int32_t lowestNewKey, std::int32_t roundRobin,
    std::int32_t randomIndex, std::int32_t& randomOrdinal) noexcept
{
    // A slice note must match both the zone and the slice of the criterion; a played key passes
    // unless the criterion is marked sequencerOnly.
    for (GroupStartCriterion& c : g.startCriteria)
        if (c.mode == GroupStartCriterion::kSliceTrigger)
            c.satisfied = sliceNote ? (sliceZone == c.sliceZoneIdx && slice == c.sliceZoneSliceIdx)
                                    : c.sequencerOnly == 0;
    for (GroupStartCriterion& c : g.startCriteria) {
        switch (c.mode) {
        case GroupStartCriterion::kNone:
            c.satisfied = !sliceNote;
            break;
        case GroupStartCriterion::kOnController:
            // Until the controller has been seen it counts as standing at 0, so a range that
            // starts at 0 holds and one that starts at 64 does not. Afterwards the stored result
            // is left alone.
            if (!c.controllerSeen)
                c.satisfied = c.cc_min == 0;
            break;
        case GroupStartCriterion::kOnKey:
            // Key switches latch. A key inside some switch range decides them anew; otherwise
            // switches not seen before fall back to the lowest of their keys, and with
            // lowestNewKey at 128 the earlier choice stands. With switches on 24 and 25, a first
            // note on 60 selects 24, and the next note on 60 changes nothing.
            if (keyHit)
                c.satisfied = c.key_min <= key && key <= c.key_max;
            else if (lowestNewKey < 128)
                c.satisfied = c.key_min <= lowestNewKey && lowestNewKey <= c.key_max;
            break;
        case GroupStartCriterion::kRandom:
            // The ordinal runs on across the groups of one note, so exactly the criterion whose
            // turn equals randomIndex holds. The caller must pass the same counter for each group.
            c.satisfied = randomOrdinal == randomIndex;
            ++randomOrdinal;
            break;
        case GroupStartCriterion::kRoundRobin:
            c.satisfied = c.cycleClass == roundRobin;
            break;
        default:
            break;
        }
    }
}

// Works in two passes because a criterion can depend on other groups: the first gathers the key
// switch hit, the highest round robin class and the number of random criteria, the second writes
// each satisfied flag. noteOn combines the flags per group afterwards. With a key index the passes
// visit just the groups it lists; without one they walk them all.
bool SamplerEngine::evaluateStartCriteria(Instrument& ins, KeyIndex* index, std::uint8_t key,
    std::uint8_t releaseTrigger, std::int32_t sliceZone, std::int32_t slice) noexcept
{
    // 128 lies one above the highest MIDI key and stands for no new key switch; -1 likewise means
    // that no round robin class was found.
    std::int32_t lowestNewKey = 128, maxClass = -1, randomCount = 0;
    bool keyHit = false;
    const std::int32_t groups = ins.groupCount();
    const bool sliceNote = isSliceNote(sliceZone, slice);
    if (index) {
        // The first pass from the index: only criteria no note has seen yet
        // are visited.
        if (index->unseenOnKey) {
            for (const std::int32_t gi : index->onKeyGroups())
                for (GroupStartCriterion& c : ins.group(gi)->startCriteria)
                    if (c.mode == GroupStartCriterion::kOnKey && !c.keySeen) {
                        c.keySeen = 1;
                        lowestNewKey = std::min(lowestNewKey, c.key_min);
                    }
            index->unseenOnKey = false;
        }
        keyHit = index->keyInOnKeyRange(key);
        maxClass = index->maxRoundRobinClass();
        randomCount = index->randomCriteria();
    } else {
        for (std::int32_t gi = 0; gi < groups; ++gi) {
            Group& g = *ins.group(gi);
            // Drops the start result cached for the previous note, so noteOn combines the criteria
            // again.
            g.startEvaluated = 0;
            for (GroupStartCriterion& c : g.startCriteria) {
                if (c.mode == GroupStartCriterion::kOnKey) {
                    if (!c.keySeen) {
                        c.keySeen = 1;
                        lowestNewKey = std::min(lowestNewKey, c.key_min);
                    }
                    keyHit = keyHit || (c.key_min <= key && key <= c.key_max);
                } else if (c.mode == GroupStartCriterion::kRoundRobin) {
                    maxClass = std::max(maxClass, c.cycleClass);
                } else if (c.mode == GroupStartCriterion::kRandom) {
                    ++randomCount;
                }
            }
        }
    }
    // A switch that is really hit takes precedence over the default for new ones.
    if (keyHit)
        lowestNewKey = 128;
    // With a highest class of 2 the counter runs 0, 1, 2, 0. Release samples leave it alone, so
    // they are judged against the class of the latest note-on.
    if (maxClass >= 0 && !releaseTrigger)
        ins.roundRobinCounter = ins.roundRobinCounter + 1 > maxClass ? 0 : ins.roundRobinCounter + 1;
    m_randomState = m_randomState * kRandomMultiplier + kRandomIncrement;
    std::int32_t randomIndex
        = static_cast<std::int32_t>(static_cast<float>(randomCount) * unitFromRandom(m_randomState));
    // Three random criteria and a random value of 1 would give index 3, so it is cut to 2. With no
    // random criteria the index becomes -1, which no ordinal equals.
    if (randomIndex >= randomCount)
        randomIndex = randomCount - 1;

    std::int32_t randomOrdinal = 0;
    if (index) {
        // The second pass visits the groups whose criteria can change with
        // this note: random, round robin and slice triggers always, key
        // switches when the note switches, controller defaults once. A group
        // a slice note excludes is not evaluated, as in the full pass.
        ++index->noteSerial;
        auto excluded = [&](std::int32_t gi) {
            return sliceNote && !(index->groupFlags(gi) & KeyIndex::kHasSliceTrigger);
        };
        for (const std::int32_t gi : index->perNoteGroups())
            if (!excluded(gi))
                applyNoteCriteria(*ins.group(gi), key, sliceNote, sliceZone, slice, keyHit, lowestNewKey,
                    ins.roundRobinCounter, randomIndex, randomOrdinal);
        // When no switch is hit and none is new, the loop is skipped and the latched switches keep
        // their state.
        if (keyHit || lowestNewKey < 128) {
            for (const std::int32_t gi : index->onKeyGroups()) {
                if (excluded(gi))
                    continue;
                for (GroupStartCriterion& c : ins.group(gi)->startCriteria)
                    if (c.mode == GroupStartCriterion::kOnKey)
                        c.satisfied = keyHit ? (c.key_min <= key && key <= c.key_max)
                                             : (c.key_min <= lowestNewKey && lowestNewKey <= c.key_max);
            }
        }
        // A slice note leaves the flag down, because it does not evaluate groups without a slice
        // trigger and their defaults would otherwise never be set.
        if (!index->controllerDefaultsDone && !sliceNote) {
            for (const std::int32_t gi : index->controllerGroups())
                for (GroupStartCriterion& c : ins.group(gi)->startCriteria)
                    if (c.mode == GroupStartCriterion::kOnController && !c.controllerSeen)
                        c.satisfied = c.cc_min == 0;
            index->controllerDefaultsDone = true;
        }
        return true;
    }
    for (std::int32_t gi = 0; gi < groups; ++gi) {
        Group& g = *ins.group(gi);
        bool hasSliceTrigger = false;
        for (const GroupStartCriterion& c : g.startCriteria)
            hasSliceTrigger = hasSliceTrigger || c.mode == GroupStartCriterion::kSliceTrigger;
        // noteOn reads this flag and passes over the group, so its criteria can keep the results
        // of the last note that did evaluate them.
        g.startExcluded = sliceNote && !hasSliceTrigger ? 1 : 0;
        if (g.startExcluded)
            continue;
        applyNoteCriteria(g, key, sliceNote, sliceZone, slice, keyHit, lowestNewKey, ins.roundRobinCounter,
            randomIndex, randomOrdinal);
    }
    return true;
}

// Picks one of the alternatives found among the zones this note reaches, or -1 when there is
// nothing to choose and noteOn should not filter. The zone tests repeat those in noteOn, so an
// alternative without a zone for this key and velocity is not picked. A null candidates pointer
// means that ci is itself the zone index.
std::int32_t SamplerEngine::chooseGigaAlternative(Instrument& ins, const std::int16_t* candidates,
    std::int32_t count, std::int32_t key, std::uint8_t velocity, std::uint8_t releaseTrigger) noexcept
{
    std::uint32_t present = 0;
    bool random = false;
    for (std::int32_t ci = 0; ci < count; ++ci) {
        const Zone* z = ins.playableZone(candidates ? candidates[ci] : ci);
        if (!z || velocity < z->lowVelocity || velocity > z->highVelocity || (key & 0xFF) < z->lowKey
            || (key & 0xFF) > z->highKey)
            continue;
        const Group* g = ins.group(z->groupIndex);
        const std::int32_t a = g && g->releaseTrigger == releaseTrigger ? g->gigaAlternative() : -1;
        if (a < 0)
            continue;
        // The first matching group settles whether the choice is random or round robin for the
        // whole note.
        if (present == 0)
            random = g->gigaAlternationRandom != 0;
        // One bit for each alternative, so several zones of the same alternative count once.
        present |= 1u << a;
    }
    if (std::popcount(present) < 2)
        return -1;
    if (random) {
        m_randomState = m_randomState * kRandomMultiplier + kRandomIncrement;
        const std::int32_t n = std::popcount(present);
        const std::int32_t k = std::min(
            static_cast<std::int32_t>(static_cast<float>(n) * unitFromRandom(m_randomState)), n - 1);
        // rest & (rest - 1) clears the lowest set bit. With alternatives 1, 2 and 4 present the
        // mask is 10110; k = 1 leaves 10100, and countr_zero returns 2.
        std::uint32_t rest = present;
        for (std::int32_t i = 0; i < k; ++i)
            rest &= rest - 1; // the k lowest alternatives out
        return std::countr_zero(rest);
    }
    // Round robin: the next alternative after the last note's; a release
    // sample goes with the note it ends.
    const std::int32_t last = ins.gigaAlternationLast;
    if (releaseTrigger && last >= 0 && last < 32 && (present >> last & 1u))
        return last;
    // Masks out the last alternative and those below it. With 10110 present and last = 2 the mask
    // removes bits 0 to 2 and 4 is next; with last = 4 nothing is left, so the choice wraps to 1.
    // A last of -1 or 31 also starts from the lowest, and the bound of 31 keeps the shift within
    // the type.
    const std::uint32_t after = last >= 0 && last < 31 ? present & ~((2u << last) - 1u) : 0u;
    const std::int32_t next = std::countr_zero(after != 0 ? after : present);
    if (!releaseTrigger)
        ins.gigaAlternationLast = next;
    return next;
}

// Starts a voice for each zone that passes the instrument, zone and group filters, and returns the
// activity position of the last one started, or -1 for none. noteOff calls it again with
// releaseTrigger set to play release samples, and the slice sequences call it with a zone and
// slice. The position is good only until the activity list changes.
std::int32_t SamplerEngine::noteOn(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity,
    std::int32_t frameOffset, std::uint8_t releaseTrigger, std::int32_t sliceZone, std::int32_t slice,
    std::uint8_t retrigger) noexcept
{
    key &= 0x7F;
    velocity &= 0x7F;
    if (!m_randomSeeded) {
        m_randomState = millisecondTicks();
        m_randomSeeded = true;
    }
    // Release samples read this timer to learn how long the key was held, so the release call must
    // not restart it.
    if (!releaseTrigger)
        m_keyTimersMs[key] = 0.0f;
    // Stored ahead of the suspend test, because noteOff later takes the velocity for release
    // samples from here.
    m_keyStates[key] = {velocity, channel};
    if (m_processingSuspended.load(std::memory_order_seq_cst))
        return -1;

    const bool sliceNote = isSliceNote(sliceZone, slice);
    std::int32_t result = -1;
    std::int32_t offset = frameOffset;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins || !ins->isPresent())
            continue;
        const std::int32_t tkey = key + ins->transpose;
        if (ins->inputQuantizeMode != 0 && !sliceNote && !retrigger) {
            const auto step = static_cast<std::int32_t>(ins->inputQuantizeNoteValue * 0.25f * 96.0f);
            // No quantise grid without a step or a running tempo.
            if (step > 0 && m_ticksPerFrame > 0.0f) {
                // Waits for the next grid line. A step of 24 with the clock at 30 gives r = 6 and
                // a delay of 18 ticks, which is 1800 frames at 0.01 ticks per frame; on the line
                // itself the delay is 0.
                const std::int32_t r = static_cast<std::int32_t>(m_clockPosition) % step;
                const std::int32_t delay = r > 0 ? step - r : 0;
                // A long step at a slow clock may lie past any frame offset.
                offset = static_cast<std::int32_t>(
                    std::min(static_cast<float>(delay) / m_ticksPerFrame, kMaxOffset));
            }
        }
        // A suspended instrument is being edited: its zones, groups and key
        // index may change under the note, so it is not even looked at.
        if (ins->suspended.load(std::memory_order_seq_cst))
            continue;
        const std::int32_t mc = ins->midiChannel;
        // The index serves only while it fits the instrument; a null pointer sends the steps below
        // through a full walk of zones and groups.
        KeyIndex* index = m_keyIndex[s].fits(*ins) ? &m_keyIndex[s] : nullptr;
        // Evaluated before the mute, velocity and key range tests, so a key that makes no sound
        // can still act as a key switch and move the round robin on. An instrument channel of 0
        // takes every channel, and -1 leaves the test to its groups.
        if (mc == -1 || mc == 0 || mc == channel)
            evaluateStartCriteria(*ins, index, key, releaseTrigger, sliceZone, slice);
        const std::int16_t mute = ins->muteMode.load(std::memory_order_relaxed);
        if (mute == 1 || mute == 4)
            continue;
        if (mc <= 0 || mc == channel)
            ins->midiActivity = 1;
        // Records the first two notes after count was reset; later ones leave the pair unchanged.
        // Release calls do not count.
        if ((mc == 0 || mc == channel) && !releaseTrigger && ins->noteLearn.count < 2) {
            Instrument::NoteLearn& l = ins->noteLearn;
            l.previousKey = l.lastKey;
            l.previousVelocity = l.lastVelocity;
            l.lastKey = key;
            l.lastVelocity = velocity;
            ++l.count;
        }
        if (velocity < ins->lowVelocity || velocity > ins->highVelocity)
            continue;
        if (!sliceNote && ((tkey & 0xFF) < ins->lowKey || (tkey & 0xFF) > ins->highKey))
            continue;
        if (!(mc == 0 || mc == -1 || mc == channel))
            continue;

        // A played note visits only the zones its key reaches (the index
        // keeps them in zone order); a slice note matches zones by their
        // root keys and walks them all.
        const std::int16_t* candidates = nullptr;
        std::int32_t candidateCount = ins->zoneCount();
        if (index && !sliceNote) {
            // An empty range for this key gives a count of 0, and the zone loop is skipped.
            candidates = index->zonesBegin(tkey & 0xFF);
            candidateCount = static_cast<std::int32_t>(index->zonesEnd(tkey & 0xFF) - candidates);
        }
        // Giga round robin and random: one alternative per note (slice notes
        // play what their slices say).
        const std::int32_t alternative = sliceNote
            ? -1
            : chooseGigaAlternative(*ins, candidates, candidateCount, tkey, velocity, releaseTrigger);
        for (std::int32_t ci = 0; ci < candidateCount; ++ci) {
            const std::int32_t zi = candidates ? candidates[ci] : ci;
            Zone* z = ins->playableZone(zi);
            if (!z)
                continue;
            // The zone's own ranges first: they decide most zones at the
            // cost of two byte compares (the group tests have no side effect
            // but the cached start result).
            const std::int32_t zkey = sliceNote ? z->rootKey : tkey;
            if (velocity < z->lowVelocity || velocity > z->highVelocity || (zkey & 0xFF) < z->lowKey
                || (zkey & 0xFF) > z->highKey)
                continue;
            Group* g = ins->group(z->groupIndex);
            // An ordinary note starts groups without a release trigger, and the release call
            // starts those with one.
            if (!g || g->releaseTrigger != releaseTrigger)
                continue;
            // Groups that belong to no alternative report a negative number and play whichever
            // alternative was chosen.
            if (alternative >= 0 && g->gigaAlternative() >= 0 && g->gigaAlternative() != alternative)
                continue;
            if (mc == -1 && g->midiChannel != channel && g->midiChannel != 0)
                continue;
            if (index) {
                const std::uint8_t flags = index->groupFlags(z->groupIndex);
                if (sliceNote && !(flags & KeyIndex::kHasSliceTrigger))
                    continue;
                if (flags & KeyIndex::kHasCriteria) {
                    // Without criteria in use a group always starts.
                    const auto gi = static_cast<std::size_t>(z->groupIndex);
                    // evaluateStartCriteria raises noteSerial for each note, which makes older
                    // stamps stale without clearing the table. Several zones of one group then
                    // share a single evaluation.
                    if (index->stamps()[gi] != index->noteSerial) {
                        index->stamps()[gi] = index->noteSerial;
                        index->results()[gi] = g->combineStartCriteria() ? 1 : 0;
                    }
                    if (!index->results()[gi])
                        continue;
                }
            } else {
                if (g->startExcluded)
                    continue;
                if (!g->startEvaluated) {
                    g->startEvaluated = 1;
                    g->startResult = g->combineStartCriteria() ? 1 : 0;
                }
                if (!g->startResult)
                    continue;
            }
            // Queues the repeat before the voice starts. A clockCount of 48 at tick 100 with an
            // offset of 1000 frames and 0.01 ticks per frame falls due at 48 + 100 + 10 = 158. A
            // repeat leaves the offset out of its due tick and also starts at frame 0. When the
            // queue is full the note plays without a repeat.
            if (!sliceNote && z->mRetriggerInfo.active && m_retriggerCount < kRetriggerEntries) {
                RetriggerEntry& e = m_retriggerQueue[m_retriggerCount++];
                e.instrumentSlot = s;
                e.zoneIndex = zi;
                e.dueTick
                    = (z->mRetriggerInfo.clockCount > 0 ? static_cast<float>(z->mRetriggerInfo.clockCount)
                                                        : kDefaultRetriggerTicks)
                    + m_clockTicks + (retrigger ? 0.0f : static_cast<float>(offset) * m_ticksPerFrame);
                e.channel = channel;
                e.key = key;
                e.velocity = velocity;
                if (retrigger)
                    offset = 0;
            }
            if (!sliceNote && startSliceSequence(s, zi, *z, *g, key, velocity, channel, offset))
                continue;
            // Note sources of the group: key position, velocity, release-trigger counter.
            g->noteSources.keyPosition = (static_cast<float>(zkey) - 60.0f) / 12.0f;
            g->noteSources.velocity = static_cast<float>(velocity) / 127.0f;
            if (g->releaseTrigger) {
                // The value falls linearly with the time held: a counter of 2000 ms and a key held
                // for 500 ms give 0.75, and from 2000 ms on it stays at 0.
                const float counter = static_cast<float>(g->rlsTrigCounter);
                // A counter of 0 ms (the default) gives no decay instead of 0/0.
                g->noteSources.releaseTriggerCounter
                    = counter > 0.0f ? std::max(counter - m_keyTimersMs[key], 0.0f) / counter : 0.0f;
            }
            // The group's objects set up for this note's values.
            writeNoteStartValues(*g, zkey, velocity, g->noteSources.releaseTriggerCounter);
            startVoiceModulation(*g, false);
            // Release-trigger cut.
            for (std::int32_t p = 0; p < m_voicePool.activeVoiceCount.load(std::memory_order_relaxed); ++p) {
                // Fades release samples still sounding on this key when their group is monophonic.
                // This runs before the new voice is activated, so the new voice cannot cut itself.
                Voice& w = *m_voicePool.voicesByActivity[p];
                if (w.instrumentSlot != s || w.key != (zkey & 0xFF) || w.audition)
                    continue;
                const Group* wg = ins->group(w.groupIndex);
                if (wg && wg->releaseTrigger && wg->releaseTriggerNoteMonophonic && w.fadeState == kPlaying)
                    w.startFastFade(10.0f);
            }
            // The entry just past the active voices is the free one that this zone fills. A full
            // pool ends the whole note, remaining zones and instruments included.
            const std::int32_t p = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
            if (p >= kMaxVoices)
                return -1;
            Voice& v = *m_voicePool.voicesByActivity[p];
            v.clearForNote();
            v.startOffset = offset;
            v.channel = channel;
            v.key = static_cast<std::uint8_t>(zkey & 0xFF);
            v.zoneIndex = static_cast<std::int16_t>(zi);
            v.groupIndex = static_cast<std::int16_t>(z->groupIndex);
            v.instrumentSlot = static_cast<std::int16_t>(s);
            v.instrument = ins;
            v.velocity = velocity;
            v.sliceZoneIndex = static_cast<std::int16_t>(sliceZone);
            v.sliceIndex = static_cast<std::int16_t>(slice);
            const bool streamed = z->sample && z->sample->preloaded;
            if (startZoneVoice(p, zi, s) && m_voicePool.activateVoice(p, streamed)) {
                // The voice is already active when its stream is opened, so a failed start has to
                // reset it to give its place back.
                if (streamed && !startStream(v)) {
                    m_voicePool.resetVoice(static_cast<std::uint16_t>(p));
                    continue;
                }
                // Limits are applied once the voice is active, so that it counts among the voices
                // they compare.
                enforceVoiceLimits(p);
                ins->lastKey = key;
                g->lastKey = key;
                result = p;
            }
        }
    }
    return result;
}

// Passes the release to the voice's modulators and then decides what ends the sound. An active
// envelope routed to volume does it by itself, a one-shot loop lets the sample run out, and
// otherwise the voice gets a fast fade.
void SamplerEngine::releaseVoice(Voice& v, std::int32_t releaseOffset) noexcept
{
    // Modulators count from the voice's own start: a release at frame 300 for a voice that starts
    // at 100 gives 200.
    const std::int32_t at = releaseOffset - v.startOffset;
    const Instrument* ins = v.instrument;
    const Group* g = ins ? ins->group(v.groupIndex) : nullptr;
    bool envelopeReleases = false;
    for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m) {
        Modulator* mod = v.modulators[m];
        if (!mod)
            continue;
        mod->release(at);
        const std::int32_t src = v.modulatorSource[m];
        // A bypassed envelope would not bring the level down, so it does not count and the voice
        // falls through to the loop test and the fade.
        if (mod->family == kFamilyEnvelope && !mod->bypassed && g && src < Group::kIntMods) {
            const InternalModulatorSlot& slot = g->intMods[src];
            for (std::int32_t e = 0; e < slot.routing.activeCount(); ++e)
                envelopeReleases = envelopeReleases || slot.routing.entries[e].target == kTargetVolume;
        }
    }
    v.updateLoopState();
    if (envelopeReleases)
        return;
    if (v.loops) {
        // The loops are read in order and the first match decides. A one-shot reached first lets
        // the voice play on; a loop with a count of 0 in one of the modes tested ends the search,
        // and the voice is faded since it would not end by itself.
        for (std::int32_t i = 0; i < kZoneLoops; ++i) {
            const ZoneLoop& l = v.loops[i];
            if (l.mode == kLoopOneShot)
                return; // plays on to its end
            if ((l.mode == kLoopUntilEnd || l.mode > kLoopUntilRelease) && l.loopCount == 0)
                break;
        }
    }
    v.startFastFade(v.fadeTimeMs);
    // Set after startFastFade so that the fade begins at the release frame; a release before the
    // voice's start counts as 0.
    v.fadeProgress[0] = v.fadeProgress[1] = std::max(at, 0);
}

// Ends the voices of a key, or those of a single slice when zone and slice are given. For a played
// key it first drops pending retriggers and slice sequences, so neither can start new voices after
// the release, and it finishes by calling noteOn for release samples.
void SamplerEngine::noteOff(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity,
    std::int32_t frameOffset, std::int32_t voicePosition, std::int32_t sliceZone, std::int32_t slice,
    std::uint8_t retrigger) noexcept
{
    key &= 0x7F;
    velocity &= 0x7F;
    const bool sliceNote = isSliceNote(sliceZone, slice);
    if (!sliceNote) {
        std::int32_t kept = 0;
        // Compacts the queue in place: entries for other keys move down and keep their order.
        for (std::int32_t i = 0; i < m_retriggerCount; ++i)
            if (m_retriggerQueue[i].key != key)
                m_retriggerQueue[kept++] = m_retriggerQueue[i];
        m_retriggerCount = kept;
        stopSliceSequencesOfKey(key, frameOffset);
    }

    std::int32_t releaseOffset = frameOffset;
    // Channels count from 1, so channel 1 tests bit 0 of the pedal masks.
    const bool sustainDown = (m_sustainMask >> (channel - 1)) & 1u;
    const bool sostenutoDown = (m_sostenutoMask >> (channel - 1)) & 1u;
    // A position of zero or more limits the loop to that one voice; -1 goes through the active
    // ones.
    const std::int32_t first = voicePosition >= 0 ? voicePosition : 0;
    const std::int32_t last = voicePosition >= 0
        ? voicePosition + 1
        : m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
    for (std::int32_t p = first; p < last && p < m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
         ++p) {
        Voice& v = *m_voicePool.voicesByActivity[p];
        if (!v.keyDown || v.audition || v.channel != channel)
            continue;
        // Voices store the transposed key, so the played key has to be transposed in the same way:
        // key 60 with a transpose of 12 matches a voice on 72. Slice voices are matched by zone
        // and slice instead, as their key is the root key.
        Instrument* ins = v.instrument;
        if (sliceNote) {
            if (v.sliceZoneIndex != sliceZone || v.sliceIndex != slice)
                continue;
        } else if (v.key != ((key + (ins ? ins->transpose : 0)) & 0xFF)) {
            continue;
        }
        // The first note-off turns state 2 into 1 and the voice sounds on; in state 1 further
        // note-offs pass it by.
        if (v.sostenutoState == 2) {
            v.sostenutoState = 1;
            continue;
        }
        if (v.sostenutoState == 1)
            continue;
        // Mode 2 moves releases to the grid as well, while other nonzero modes quantise just the
        // start in noteOn.
        const bool quantised = ins && ins->inputQuantizeMode == 2 && !sliceNote && !retrigger;
        std::int32_t voiceRelease = releaseOffset;
        if (quantised && m_ticksPerFrame > 0.0f) {
            const auto step = static_cast<std::int32_t>(ins->inputQuantizeNoteValue * 0.25f * 96.0f);
            if (step > 0) {
                const std::int32_t r = static_cast<std::int32_t>(m_clockPosition) % step;
                voiceRelease = static_cast<std::int32_t>(
                    std::min(static_cast<float>(r > 0 ? step - r : 0) / m_ticksPerFrame, kMaxOffset));
            }
        }
        if (v.startOffset > voiceRelease) {
            // A quantised note that has not started yet is released at its own
            // start; nothing else would release it later.
            voiceRelease = v.startOffset;
            // Raises the shared offset too, so later voices and the release samples do not come
            // before this start: with a release at 10 and a voice starting at 40, both move to 40.
            // A quantised voice keeps its later release to itself.
            if (!quantised)
                releaseOffset = v.startOffset;
        }
        if (sustainDown) {
            // The pedal holds the voice: it is marked but not released, and its modulators get no
            // release here.
            v.sustained = 1;
            continue;
        }
        if (ins)
            ins->midiActivity = 1;
        Group* g = ins ? ins->group(v.groupIndex) : nullptr;
        // A release sample is not ended by the note-off of its key but plays on.
        if (g && g->releaseTrigger)
            continue;
        // The group's objects set up for the release velocity.
        if (g && writeReleaseValues(*g, velocity))
            startVoiceModulation(*g, true);
        releaseVoice(v, voiceRelease);
    }
    // Release samples need both pedals up and a note-off for the whole key. They play at the
    // velocity of the note-on, not of the release, and no earlier than the last unquantised start
    // found above.
    if (!sustainDown && !sostenutoDown && voicePosition == -1 && !sliceNote)
        noteOn(channel, key, m_keyStates[key].velocity, releaseOffset, 1, sliceZone, slice, 0);
}

// Hands a preview to startAuditionVoices through one of two request slots. The pending flag guards
// the fields: they may be written only while it is 0, and the release store at the end makes them
// visible together. Returns false with nothing stored when the index is out of range or the
// earlier request has not been consumed.
bool SamplerEngine::requestAudition(std::int32_t index, SampleData* sample, const ZoneLoop* loops,
    std::int32_t loopIndex, std::int32_t startFrame, std::int32_t endOffset, bool releaseSample)
{
    if (index < 0 || index > 1)
        return false;
    // Runs even if the request is then refused, so the return slots are emptied regularly.
    collectAuditionReleases();
    AuditionRequest& r = m_auditionRequests[index];
    if (r.pending.load(std::memory_order_acquire))
        return false;
    r.sample = sample;
    r.loops = loops;
    r.loopIndex = loopIndex;
    r.startFrame = startFrame;
    // The offset counts back from the sample's end, so positive values, which would reach past it,
    // become 0.
    r.endOffset = std::min(endOffset, 0);
    r.releaseSample = releaseSample ? 1 : 0;
    r.pending.store(1, std::memory_order_release);
    return true;
}

void SamplerEngine::collectAuditionReleases()
{
    // The exchange takes the pointer out in one step, so a reference is returned to the pool once
    // even if this is called again.
    for (auto& slot : m_auditionReleases)
        if (SampleData* s = slot.exchange(nullptr, std::memory_order_acq_rel))
            m_voicePool.release(s, true);
}

// Consumes the requests that requestAudition left pending and starts a preview voice for each
// where it can. A request is used up even when its sample is not loaded or the pool is full, so
// the slot becomes free for the next one.
void SamplerEngine::startAuditionVoices() noexcept
{
    if (m_processingSuspended.load(std::memory_order_seq_cst))
        return; // requests wait for the resume
    serveAuditionControls();
    for (std::int32_t i = 0; i < 2; ++i) {
        AuditionRequest& r = m_auditionRequests[i];
        if (!r.pending.load(std::memory_order_acquire))
            continue;
        const std::int32_t p = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
        SampleData* sample = r.sample;
        if (p < kMaxVoices && sample && sample->isLoaded()) {
            Voice& v = *m_voicePool.voicesByActivity[p];
            v.clearForNote();
            v.sample = sample;
            v.loops = r.loops;
            // Marks the voice as a preview, which keeps noteOff and the release-trigger cut away
            // from it.
            v.audition = 1;
            v.key = 60;
            v.channel = 0;
            v.velocity = 127;
            v.voiceGroup = r.voiceGroup;
            v.instrumentSlot = r.instrumentSlot;
            v.groupIndex = r.groupIndex;
            v.zoneIndex = -1;
            v.monitor = &m_auditionMonitor;
            v.outputLeft = r.outputLeft;
            v.outputRight = r.outputRight;
            // Keeps the start inside the sample: frame 1200 of a 1000-frame sample becomes 999,
            // and an empty sample gives 0.
            v.position = std::clamp(r.startFrame, 0, std::max(sample->frames - 1, 0));
            v.playEndOffset = r.endOffset;
            v.playStart = v.position;
            v.pan = 0.5f;
            v.gain = v.panGain = m_previewGain.load(std::memory_order_relaxed);
            // One past the last loop index, meaning that no loop is loaded.
            v.loopIndex = kZoneLoops;
            if (r.loops && r.loopIndex >= 0) {
                // Searches from the requested loop for the first one in use that begins before the
                // shortened end. The search stops there even if that loop is not loaded, and
                // playback then keeps the requested start frame.
                for (std::int32_t l = r.loopIndex; l < kZoneLoops; ++l) {
                    const ZoneLoop& loop = r.loops[l];
                    if (loop.mode != kLoopNone && loop.loopStart < sample->frames + r.endOffset) {
                        if (loop.mode > 2 && v.loadLoop(l, sample->frames)) {
                            v.loopIndex = l;
                            v.position = v.workingLoop.start;
                        }
                        break;
                    }
                }
            }
            m_voicePool.activateAuditionVoice(p, sample->preloaded);
        }
        // Consumed, whether it started or not: the request's pool reference
        // goes back through the main thread (no purge here).
        r.sample = nullptr;
        if (r.releaseSample && sample) {
            for (auto& slot : m_auditionReleases) {
                // Reset for each slot, since a failed exchange overwrites expected with the
                // pointer it found there.
                SampleData* expected = nullptr;
                if (slot.compare_exchange_strong(expected, sample, std::memory_order_acq_rel))
                    break;
            }
        }
        // Lowered last, because from here on requestAudition may overwrite the fields.
        r.pending.store(0, std::memory_order_release);
    }
}

} // namespace zorvik
