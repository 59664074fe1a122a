// MIDI into the engine: dispatch by status, coalesced controllers and pitch
// bend, the pedals, the local queue, MIDI out and MIDI from the network.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/MidiValues.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Modulation/ExternalModSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zorvik {

namespace {

constexpr std::uint8_t kDataMask = 0x7F;
constexpr std::uint8_t kSustainController = 64;
constexpr std::uint8_t kSostenutoController = 66;
constexpr std::uint8_t kAllNotesOff = 123;
constexpr std::uint8_t kPedalDown = 64;

} // namespace

// Turns one MIDI message into what the modulators take: a source, a value and an index into a
// 128-entry curve. Values run from 0 to 1, or from -1 to just under 1 for bend. Other kinds give
// kSourceNone.
ExternalSourceValue externalSourceValue(std::uint8_t kind, std::uint8_t data1, std::uint8_t data2)
{
    data1 &= kDataMask;
    data2 &= kDataMask;
    ExternalSourceValue r;
    switch (kind) {
    case kMidiPitchBend: {
        // The first data byte holds the low seven bits and the second the high seven, so the
        // centre is 8192. With both bytes 64 the bend is 8256: value 64/8192 = 0.0078, curve index
        // 64, fraction 0.5.
        const std::int32_t bend = (data2 << 7) | data1;
        r.source = kSourcePitchBend;
        r.value = static_cast<float>(bend - 8192) / 8192.0f;
        r.curveIndex = bend >> 7;
        // The low seven bits lie between two of the 128 table entries.
        r.fraction = static_cast<float>(data1) / 128.0f;
        r.hasFraction = true;
        break;
    }
    case kMidiControlChange:
        r.source = kSourceMidiCC;
        r.value = static_cast<float>(data2) / 127.0f;
        r.curveIndex = data2;
        r.controllerFilter = data1;
        break;
    case kMidiPolyPressure:
        r.source = kSourcePolyAfterTouch;
        r.value = static_cast<float>(data2) / 127.0f;
        r.curveIndex = data2;
        break;
    case kMidiChannelPressure:
        r.source = kSourceMonoAfterTouch;
        r.value = static_cast<float>(data1) / 127.0f;
        r.curveIndex = data1;
        break;
    default:
        r.source = kSourceNone;
        break;
    }
    r.curveIndex = std::clamp<std::int32_t>(r.curveIndex, 0, 127);
    return r;
}

// Without a table the value passes unchanged. With one, the table entry replaces it, and a bend
// interpolates to the next entry: entries 0.5 and 0.6 with fraction 0.5 give 0.55.
float ExternalSourceValue::through(const float* table) const
{
    if (!table)
        return value;
    const float a = mappingEntry(table, curveIndex);
    // Index 127 has no following entry, so there the fraction is dropped.
    if (hasFraction && curveIndex < 127)
        return a + fraction * (mappingEntry(table, curveIndex + 1) - a);
    return a;
}

// Notes, pedals and pressure are handled at once, while other controllers and pitch bend are only
// stored. A call whose status has a zero high nibble sends the stored values on, so many moves
// between two such calls are routed once, with the last value.
void SamplerEngine::handleMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
    std::int32_t frameOffset, std::uint8_t channel) noexcept
{
    // Data bytes from outside may carry the top bit (or come from a float):
    // every table below has 128 entries.
    data1 &= kDataMask;
    data2 &= kDataMask;
    // An explicit channel from 1 to 16 wins; any other value falls back to the low nibble of the
    // status. Status 0x93 with channel 0 gives channel 4.
    const std::uint8_t ch
        = channel >= 1 && channel <= 16 ? channel : static_cast<std::uint8_t>((status & 0x0F) + 1);
    const std::uint8_t kind = status & 0xF0;
    const std::uint32_t chBit = 1u << (ch - 1);
    // The first call prepares the pending state. Pitch bend needs -1 for nothing pending, because
    // 0 is a real stored bend and would be routed at the next flush.
    if (!m_midiStateReady) {
        std::memset(m_controllerChanged, 0, sizeof m_controllerChanged);
        std::fill(std::begin(m_pendingPitchBend), std::end(m_pendingPitchBend), -1);
        m_midiStateReady = 1;
    }

    // pedalMode decides what a pedal does: 1 acts on the voices, 2 routes the raw controller
    // value, 3 routes it as a switch (64 and up become 127, the rest 0), and 4 does both 1 and 3.
    // In any other mode the message has no effect.
    auto pedal = [&](std::uint32_t& mask, bool sostenuto) {
        const std::int32_t mode = gProgramSettings.pedalMode;
        const bool down = data2 >= kPedalDown;
        if (mode == 1 || mode == 4) {
            const bool wasDown = (mask & chBit) != 0;
            mask = down ? (mask | chBit) : (mask & ~chBit);
            if (!sostenuto && !down) {
                for (std::int32_t p = 0; p < m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
                     ++p) {
                    Voice& v = *m_voicePool.voicesByActivity[p];
                    if (v.active && v.channel == ch && v.sustained) {
                        // noteOff gets the key without the instrument's transpose: a voice at key
                        // 64 with transpose 4 is released as key 60.
                        const std::int32_t transpose = v.instrument ? v.instrument->transpose : 0;
                        noteOff(ch, static_cast<std::uint8_t>((v.key - transpose) & 0xFF), 127, frameOffset,
                            p, -1, -1, 0);
                    }
                }
            } else if (sostenuto && down != wasDown) {
                // Sostenuto acts only when the pedal changes state, so a repeated down message
                // does not catch notes that began after the first one.
                const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
                for (std::int32_t p = 0; p < n; ++p) {
                    Voice& v = *m_voicePool.voicesByActivity[p];
                    if (!v.active || v.channel != ch)
                        continue;
                    if (down) {
                        v.sostenutoState = 2;
                    } else {
                        // State 2 marks a voice caught when the pedal went down. A voice found in
                        // state 1 at pedal-up gets its note-off now; the others lose the mark and
                        // play on. The state is cleared before noteOff runs.
                        const bool releasedWhileHeld = v.sostenutoState == 1;
                        v.sostenutoState = 0;
                        if (releasedWhileHeld) {
                            const std::int32_t transpose = v.instrument ? v.instrument->transpose : 0;
                            noteOff(ch, static_cast<std::uint8_t>((v.key - transpose) & 0xFF), 127,
                                frameOffset, p, -1, -1, 0);
                        }
                    }
                }
            }
        }
        if (mode == 3 || mode == 4)
            routeController(ch, kMidiControlChange, data1, down ? 127 : 0, frameOffset);
        else if (mode == 2)
            routeController(ch, kMidiControlChange, data1, data2, frameOffset);
    };

    switch (kind) {
    case kMidiNoteOn:
        // A note-on with velocity 0 is a note-off by MIDI convention. It carries no release
        // velocity, so 64 is used.
        if (data2 > 0)
            noteOn(ch, data1, data2, frameOffset, 0, -1, -1, 0);
        else
            noteOff(ch, data1, 64, frameOffset, -1, -1, -1, 0);
        break;
    case kMidiNoteOff:
        noteOff(ch, data1, data2, frameOffset, -1, -1, -1, 0);
        break;
    case kMidiControlChange:
        if (data1 == kAllNotesOff) {
            // While sustain is held on this channel the message does nothing. The pedal handler
            // above sets the mask only in modes 1 and 4.
            if (m_sustainMask & chBit)
                break;
            const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
            for (std::int32_t p = 0; p < n; ++p) {
                Voice& v = *m_voicePool.voicesByActivity[p];
                if (v.channel == ch)
                    v.startFastFade(10.0f);
            }
            clearSliceSequences();
            m_retriggerCount = 0;
        } else if (data1 == kSustainController) {
            pedal(m_sustainMask, false);
        } else if (data1 == kSostenutoController) {
            pedal(m_sostenutoMask, true);
        } else {
            m_controllerValues[ch - 1][data1] = data2;
            // One bit per controller, 32 to a word: controller 74 sets bit 10 of word 2. A second
            // move before the flush overwrites the value and leaves the bit set.
            m_controllerChanged[ch - 1][data1 / 32] |= 1u << (data1 % 32);
        }
        break;
    case kMidiPolyPressure:
    case kMidiChannelPressure:
        routeController(ch, kind, data1, data2, frameOffset);
        break;
    case kMidiPitchBend:
        // Both bytes are at most 127, so the packed value is never negative and cannot be taken
        // for the -1 marker.
        m_pendingPitchBend[ch - 1] = data1 << 8 | data2;
        break;
    default:
        break;
    }

    if (kind != 0)
        return;
    // Each channel sends its bend first, then its changed controllers in number order, not in
    // order of arrival.
    for (std::uint8_t c = 1; c <= 16; ++c) {
        std::int32_t& bend = m_pendingPitchBend[c - 1];
        if (bend != -1) {
            routeController(c, kMidiPitchBend, static_cast<std::uint8_t>(bend >> 8),
                static_cast<std::uint8_t>(bend & 0xFF), 0);
            bend = -1;
        }
        std::uint32_t* changed = m_controllerChanged[c - 1];
        if ((changed[0] | changed[1] | changed[2] | changed[3]) == 0)
            continue;
        for (std::uint8_t cc = 0; cc < 128; ++cc)
            if (changed[cc / 32] & (1u << (cc % 32)))
                routeController(
                    c, kMidiControlChange, cc, static_cast<std::uint8_t>(m_controllerValues[c - 1][cc]), 0);
        changed[0] = changed[1] = changed[2] = changed[3] = 0;
    }
}

// Takes one value to the instruments in turn: first the group start criteria, then the
// instrument's own controller handling, last the modulators of its groups and playing voices. The
// frame offset is ignored.
void SamplerEngine::routeController(
    std::uint8_t ch, std::uint8_t kind, std::uint8_t data1, std::uint8_t data2, std::int32_t) noexcept
{
    data1 &= kDataMask;
    data2 &= kDataMask;
    const ExternalSourceValue value = externalSourceValue(kind, data1, data2);
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins || !ins->isPresent())
            continue;
        const std::int32_t mc = ins->midiChannel;
        // Channel 0 listens to every channel; -1 leaves the choice to the groups, which
        // groupListens checks further down.
        const bool channelMatch = mc == 0 || mc == -1 || mc == ch;
        // The index lists just the criteria for this controller, but it is used only while
        // processing is not suspended and it fits the instrument. Otherwise the branch below scans
        // all groups and must set the same fields.
        if (kind == kMidiControlChange && channelMatch
            && !m_processingSuspended.load(std::memory_order_seq_cst) && m_keyIndex[s].fits(*ins)) {
            // Only the criteria that listen to this controller.
            for (GroupStartCriterion* const* c = m_keyIndex[s].controllerBegin(data1);
                 c != m_keyIndex[s].controllerEnd(data1); ++c) {
                (*c)->controllerSeen = 1;
                (*c)->satisfied = (*c)->cc_min <= data2 && data2 <= (*c)->cc_max;
            }
        } else if (kind == kMidiControlChange && channelMatch) {
            for (std::int32_t g = 0; g < ins->groupCount(); ++g)
                for (GroupStartCriterion& c : ins->group(g)->startCriteria)
                    if (c.mode == GroupStartCriterion::kOnController && c.controller == data1) {
                        c.controllerSeen = 1;
                        c.satisfied = c.cc_min <= data2 && data2 <= c.cc_max;
                    }
        }
        // This test comes after the start criteria, so a muted or suspended instrument still keeps
        // those current.
        const std::int16_t mute = ins->muteMode.load(std::memory_order_relaxed);
        if (mute == 1 || mute == 4 || ins->suspended.load(std::memory_order_acquire))
            continue;
        if (mc <= 0 || mc == ch)
            ins->midiActivity = 1;
        if (kind == kMidiPolyPressure && (data1 < ins->lowKey || data1 > ins->highKey))
            continue;
        if (!channelMatch)
            continue;
        if (kind == kMidiControlChange)
            ins->receiveMidiController(data1, static_cast<float>(data2) * 0.007874015718698502f);
        if (kind == kMidiControlChange)
            ins->learnController(data1, data2);
        if (value.source == kSourceNone)
            continue;
        if (kind == kMidiPolyPressure) {
            // Pressure of one key: the ready zones over that key, each with its group.
            for (std::int32_t z = 0; z < ins->zoneCount(); ++z) {
                Zone* zone = ins->zone(z);
                if (!zone || !zone->isReady() || data1 < zone->lowKey || data1 > zone->highKey)
                    continue;
                // The zone index limits the voice update to voices playing this zone.
                if (Group* g = ins->group(zone->groupIndex); g && groupListens(*ins, *g, ch))
                    routeSourceValue(s, *g, zone->groupIndex, z, value);
            }
        } else {
            for (std::int32_t gi = 0; gi < ins->groupCount(); ++gi)
                if (Group* g = ins->group(gi); g && groupListens(*ins, *g, ch))
                    routeSourceValue(s, *g, gi, -1, value);
        }
    }
    // A controller may move a knob the panel shows (automation, learning).
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->tickWorkPending();
}

bool SamplerEngine::groupListens(const Instrument& instrument, const Group& group, std::uint8_t ch) noexcept
{
    // A group's channel matters only when the instrument's channel is -1; a group channel of 0
    // then accepts every channel.
    return instrument.midiChannel != -1 || group.midiChannel == ch || group.midiChannel == 0;
}

namespace {

bool sourceMatches(std::uint8_t source, std::uint8_t ccNumber, const ExternalSourceValue& value) noexcept
{
    return source == value.source && (value.controllerFilter < 0 || ccNumber == value.controllerFilter);
}

// A source object takes a received value: it marks it received, leaves its
// settled state when the value moved, and ramps towards it from the next render.
void receive(ExternalModSource& source, const ExternalSourceValue& value) noexcept
{
    const float v = value.through(source.mappingTable.get());
    source.valueReceived = true;
    // A move of 0.00001 or less still becomes the new target but does not wake a settled source.
    if (std::fabs(v - source.targetValue) > 1e-5f)
        source.settled = false;
    source.targetValue = v;
}

} // namespace

// Updates the group's own modulators, then its stored states, then the modulators of playing
// voices. Each one applies its own mapping table, so the same controller value can end up as
// different amounts.
void SamplerEngine::routeSourceValue(std::int32_t slot, Group& group, std::int32_t groupIndex,
    std::int32_t zoneIndex, const ExternalSourceValue& value) noexcept
{
    for (std::int32_t k = 0; k < Group::kExtMods; ++k) {
        const ExternalModulationSlot& record = std::as_const(group).extMods[k];
        if (!sourceMatches(record.source, loadRelaxed(record.ccNumber), value))
            continue;
        Modulator* m = group.modulatorAt(Group::kIntMods + k);
        if (m && m->family == kFamilyExternal)
            receive(static_cast<ExternalModSource&>(*m), value);
    }
    for (std::int32_t k = 0; k < Group::kExtMods; ++k) {
        ExternalModulationState* state = group.externalState(k);
        if (state && sourceMatches(state->source, state->ccNumber, value))
            state->value = value.through(state->mappingTable.get());
    }
    // The playing voices of that group (of that zone, for key pressure).
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
    for (std::int32_t p = 0; p < n; ++p) {
        Voice& v = *m_voicePool.voicesByActivity[p];
        if (!v.active || v.instrumentSlot != slot
            || (zoneIndex >= 0 ? v.zoneIndex != zoneIndex : v.groupIndex != groupIndex))
            continue;
        for (std::int32_t i = 0; i < v.modulatorCount; ++i) {
            Modulator* m = v.modulators[i];
            // Modulator numbers count the internal slots first, so subtracting kIntMods gives the
            // external slot. A negative result is an internal modulator and is skipped.
            const std::int32_t k = v.modulatorSource[i] - Group::kIntMods;
            if (!m || m->family != kFamilyExternal || k < 0 || k >= Group::kExtMods)
                continue;
            const ExternalModulationSlot& record = std::as_const(group).extMods[k];
            if (sourceMatches(record.source, loadRelaxed(record.ccNumber), value))
                receive(static_cast<ExternalModSource&>(*m), value);
        }
    }
}

// The event goes to MIDI out first, even with local off, which only keeps it from the engine's own
// queue. When no entry is free it is not queued, and the result is 0 all the same.
std::int32_t SamplerEngine::playMidiEvent(
    std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel)
{
    sendMidiOut(status, data1, data2);
    if (gProgramSettings.localOff)
        return 0;
    for (LocalMidiEvent& e : m_localMidiEvents) {
        std::uint8_t expected = LocalMidiEvent::kFree;
        // The exchange lets one thread own the entry while it fills the fields. kReady is stored
        // last with release order, so a reader that sees it with acquire also sees the complete
        // event.
        if (!e.used.compare_exchange_strong(expected, LocalMidiEvent::kClaimed, std::memory_order_acquire))
            continue;
        e.status = status;
        e.data1 = data1;
        e.data2 = data2;
        e.channel = channel;
        e.used.store(LocalMidiEvent::kReady, std::memory_order_release);
        return 0;
    }
    return 0;
}

void SamplerEngine::flushLocalMidiEvents() noexcept
{
    for (LocalMidiEvent& e : m_localMidiEvents) {
        if (e.used.load(std::memory_order_acquire) != LocalMidiEvent::kReady)
            continue;
        // The entry is freed only after handleMidi returns, since a writer may refill it at once.
        handleMidi(e.status, e.data1, e.data2, 0, e.channel);
        e.used.store(LocalMidiEvent::kFree, std::memory_order_release);
    }
}

void SamplerEngine::sendMidiOut(std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
{
    AudioBridge* io = audioIO();
    if (!io)
        return;
    // In these modes the message goes out once, on port 0, and the port list is not used.
    if (kHostMode >= 2 && kHostMode <= 4) {
        io->sendMidi(status, data1, data2, 0);
        return;
    }
    const std::int32_t n = std::clamp<std::int32_t>(m_midiOutputPortCount, 0, 32);
    for (std::int32_t i = 0; i < n; ++i)
        io->sendMidi(status, data1, data2, m_midiOutputPorts[i]);
}

void SamplerEngine::sendHostAutomation(std::int32_t index, float value)
{
    if (AudioBridge* io = audioIO())
        io->hostAutomation(index, value);
}

void SamplerEngine::playNetworkMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
{
    // Channel 0 makes handleMidi take the channel from the status. Network MIDI also goes to MIDI
    // out and obeys local off, as playMidiEvent does both.
    playMidiEvent(status, data1 & kDataMask, data2 & kDataMask, 0);
}

} // namespace zorvik
