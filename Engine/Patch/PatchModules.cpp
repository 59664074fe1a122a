#include "Engine/Patch/PatchModules.h"

#include "Engine/Patch/PatchTextWriter.h"

#include <cstring>

namespace zorvik {

namespace {

/// Matches one pair against value names, converting and counting what matches.
class PairReader {
public:
    PairReader(const ValuePairNode& pair, std::int32_t& count)
        : m_pair(pair)
        , m_count(count)
    {
    }

    bool real(const char* name, float& field) const
    {
        if (!is(name))
            return false;
        field = patchFloat(m_pair.value);
        return true;
    }
    bool integer(const char* name, std::int32_t& field) const
    {
        if (!is(name))
            return false;
        field = patchInt(m_pair.value);
        return true;
    }
    template <typename T> bool flag(const char* name, T& field) const
    {
        if (!is(name))
            return false;
        field = static_cast<T>(patchFlag(m_pair.value) ? 1 : 0);
        return true;
    }
    /// An enumeration: counted and stored only when the value is one of names.
    template <std::size_t N>
    bool choice(
        const char* name, const char* const (&names)[N], std::int32_t first, std::int32_t& field) const
    {
        if (m_pair.name != name)
            return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] != nullptr && m_pair.value == names[i]) {
                field = first + static_cast<std::int32_t>(i);
                ++m_count;
                return true;
            }
        }
        return true; // consumed, not counted, field unchanged
    }
    /// A note value: the sync's length, synced when above 1e-9.
    bool noteValue(const char* name, TempoSync& sync) const
    {
        if (!is(name))
            return false;
        sync.noteLength = patchFloat(m_pair.value);
        sync.synced = sync.noteLength > 1e-9f ? 1 : 0;
        return true;
    }
    const ValuePairNode& pair() const { return m_pair; }

private:
    bool is(const char* name) const
    {
        if (m_pair.name != name)
            return false;
        ++m_count;
        return true;
    }
    const ValuePairNode& m_pair;
    std::int32_t& m_count;
};

/// Before a reader runs: not synced, note value 1. A group record's scale
/// (from the zones' lengths) and its count rule stay.
void resetSync(TempoSync& sync)
{
    sync.synced = 0;
    sync.noteLength = 1.0f;
}

/// A send effect's sync also counts whole note values.
void resetSendSync(TempoSync& sync)
{
    resetSync(sync);
    sync.wholeCounts = 1;
    sync.scale = 0.0f;
    sync.noRounding = 0;
}

const char* const kModeNames[]
    = {"tone_machine", "time_machine", "streaming", "slice_machine", "time_machine2"};
const char* const kCriterionModes[]
    = {"on_key", "on_controller", "cycle_round_robin", "cycle_random", "slice_trigger"};
const char* const kJoins[] = {"and", "and_not", "or"};

} // namespace

// ---- Grain ---------------------------------------------------------------------------------

std::int32_t readPlaybackModeModule(
    PlaybackRecord& r, ValuePairList pairs, std::uint16_t version, float sampleRate)
{
    resetSync(r.noteValue_speed);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("speed", r.speed) || v.real("smooth", r.smooth)
            || v.real("formantShift", r.formantShift) || v.real("grainLength", r.grainLength)
            || v.real("sliceAttack", r.sliceAttack) || v.real("sliceRelease", r.sliceRelease)
            || v.flag("retrigger", r.retrigger) || v.flag("dcFilter", r.dcFilter)
            || v.flag("hiQuality", r.hiQuality) || v.flag("sliceAutoPlay", r.sliceAutoPlay)
            || v.flag("transientCopy", r.transientCopy) || v.integer("transientSize", r.transientSize)
            || v.integer("analysisGrainSize", r.analysisGrainSize)
            || v.noteValue("noteValue_speed", r.noteValue_speed)
            || v.choice("type", kModeNames, 1, r.playbackMode));
    }
    if (version < 0x60 && sampleRate > 0.0f)
        r.grainLength = r.grainLength * 1000.0f / sampleRate;
    if (!(r.grainLength >= 0.3f) || r.grainLength > 100.0f)
        r.grainLength = 6.0f;
    return count;
}

std::int32_t writePlaybackModeModule(
    const PlaybackRecord& r, PatchTextWriter& out, int level, bool everyField)
{
    const bool named = r.playbackMode >= 1 && r.playbackMode <= 5;
    if (!everyField && !named) {
        if (r.playbackMode == 0)
            out.shortForm(level, "Grain", kGrainElementVersion);
        return 0;
    }
    const int in = level + 1;
    out.open(level, "Grain", kGrainElementVersion);
    if (named)
        out.text(in, "type", kModeNames[r.playbackMode - 1]);
    out.number(in, "speed", r.speed);
    out.flag(in, "retrigger", r.retrigger != 0);
    if (r.noteValue_speed.synced)
        out.number(in, "noteValue_speed", r.noteValue_speed.noteLength);
    const std::int32_t mode = everyField ? -1 : r.playbackMode;
    if (mode == -1 || mode == 1) {
        out.number(in, "smooth", r.smooth);
        out.number(in, "formantShift", r.formantShift);
        out.flag(in, "dcFilter", r.dcFilter != 0);
    }
    if (mode == -1 || mode == 2) {
        if (mode != -1)
            out.number(in, "smooth", r.smooth);
        out.number(in, "grainLength", r.grainLength);
        out.flag(in, "hiQuality", r.hiQuality != 0);
    }
    if (mode == -1 || mode == 4) {
        out.number(in, "sliceAttack", r.sliceAttack);
        out.number(in, "sliceRelease", r.sliceRelease);
        out.flag(in, "sliceAutoPlay", r.sliceAutoPlay != 0);
    }
    if (mode == -1 || mode == 5) {
        out.flag(in, "transientCopy", r.transientCopy != 0);
        out.integer(in, "transientSize", r.transientSize);
        out.integer(in, "analysisGrainSize", r.analysisGrainSize);
    }
    out.close(level, "Grain");
    return 1;
}

// ---- StartCriteria -------------------------------------------------------------------------

std::int32_t readStartCriterion(GroupStartCriterion& c, ValuePairList pairs, std::uint16_t version)
{
    std::int32_t count = 0;
    const bool old = version < 0x60;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        // Before 0x60 one key value stood for both bounds.
        if (old)
            (void)(p.name == "key" && v.integer("key", c.key_min));
        else
            (void)(v.integer("key_min", c.key_min) || v.integer("key_max", c.key_max));
        (void)(v.integer("controller", c.controller) || v.integer("cc_min", c.cc_min)
            || v.integer("cc_max", c.cc_max) || v.integer("cycleClass", c.cycleClass)
            || v.integer("sliceZoneIdx", c.sliceZoneIdx)
            || v.integer("sliceZoneSliceIdx", c.sliceZoneSliceIdx) || v.flag("sequencerOnly", c.sequencerOnly)
            || v.choice("mode", kCriterionModes, 1, c.mode));
        if (p.name == "nextCriteria") {
            ++count; // counted whatever it says
            for (std::int32_t i = 0; i < 3; ++i)
                if (p.value == kJoins[i])
                    c.nextCriteria = i;
        }
        if (old)
            c.key_max = c.key_min;
    }
    return count;
}

void writeStartCriterion(const GroupStartCriterion& c, std::int32_t index, PatchTextWriter& out, int level)
{
    out.openIndexed(level, "StartCriteria", index, kPlaybackElementVersion);
    const int in = level + 1;
    if (c.mode >= 1 && c.mode <= 5)
        out.text(in, "mode", kCriterionModes[c.mode - 1]);
    out.integer(in, "key_min", c.key_min);
    out.integer(in, "key_max", c.key_max);
    out.integer(in, "controller", c.controller);
    out.integer(in, "cc_min", c.cc_min);
    out.integer(in, "cc_max", c.cc_max);
    out.integer(in, "sliceZoneIdx", c.sliceZoneIdx);
    out.integer(in, "sliceZoneSliceIdx", c.sliceZoneSliceIdx);
    out.flag(in, "sequencerOnly", c.sequencerOnly != 0);
    out.integer(in, "cycleClass", c.cycleClass);
    if (c.nextCriteria >= 0 && c.nextCriteria <= 2)
        out.text(in, "nextCriteria", kJoins[c.nextCriteria]);
    out.close(level, "StartCriteria");
}

// ---- offsets -------------------------------------------------------------------------------

std::int32_t readPlayPosOffset(PlayPosOffsetRecord& r, ValuePairList pairs, std::uint16_t)
{
    resetSync(r.noteValue_offset);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("offset", r.offset) || v.flag("snapToZero", r.snapToZero)
            || v.noteValue("noteValue_offset", r.noteValue_offset));
    }
    return count;
}

void writePlayPosOffset(const PlayPosOffsetRecord& r, PatchTextWriter& out, int level)
{
    out.open(level, "PlayPosOffset", kPlaybackElementVersion);
    out.flag(level + 1, "snapToZero", r.snapToZero != 0);
    out.number(level + 1, "offset", r.offset);
    if (r.noteValue_offset.synced)
        out.number(level + 1, "noteValue_offset", r.noteValue_offset.noteLength);
    out.close(level, "PlayPosOffset");
}

std::int32_t readLoopOffset(LoopOffsetRecord& r, ValuePairList pairs, std::uint16_t)
{
    resetSync(r.noteValue_offsetLoopStart);
    resetSync(r.noteValue_offsetLoopLength);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("offsetLoopStart", r.offsetLoopStart) || v.real("offsetLoopLength", r.offsetLoopLength)
            || v.flag("snapToZero", r.snapToZero)
            || v.noteValue("noteValue_offsetLoopStart", r.noteValue_offsetLoopStart)
            || v.noteValue("noteValue_offsetLoopLength", r.noteValue_offsetLoopLength));
    }
    return count;
}

void writeLoopOffset(const LoopOffsetRecord& r, PatchTextWriter& out, int level)
{
    out.open(level, "LoopOffset", kPlaybackElementVersion);
    out.flag(level + 1, "snapToZero", r.snapToZero != 0);
    out.number(level + 1, "offsetLoopStart", r.offsetLoopStart);
    out.number(level + 1, "offsetLoopLength", r.offsetLoopLength);
    if (r.noteValue_offsetLoopStart.synced)
        out.number(level + 1, "noteValue_offsetLoopStart", r.noteValue_offsetLoopStart.noteLength);
    if (r.noteValue_offsetLoopLength.synced)
        out.number(level + 1, "noteValue_offsetLoopLength", r.noteValue_offsetLoopLength.noteLength);
    out.close(level, "LoopOffset");
}

std::int32_t readGroupModule(
    Group& group, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t version)
{
    switch (kind) {
    case 4:
        return readPlayPosOffset(group.playPosOffset, pairs, version);
    case 5:
        return readLoopOffset(group.loopOffset, pairs, version);
    case 7:
        return readPlaybackModeModule(group.playback, pairs, version, group.sampleRate);
    case 8:
        if (index < 0 || index >= Group::kStartCriteria)
            index = 0;
        return readStartCriterion(group.startCriteria[index], pairs, version);
    default:
        // The filter (6) and the insert effects (9..14) are read with their
        // effect records.
        return 0;
    }
}

// ---- send effects --------------------------------------------------------------------------

namespace {

template <typename Record, typename Body> std::int32_t readSend(Record& r, ValuePairList pairs, Body body)
{
    r.bypass = false;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        if (!v.flag("bypass", r.bypass) && !v.real("returnLevel", r.returnLevel))
            body(v);
    }
    r.on = true;
    return count;
}

template <typename Record, typename Body>
std::int32_t writeSend(const Record& r, const char* element, PatchTextWriter& out, int level, Body body)
{
    if (!r.on) {
        out.shortForm(level, element, kSendElementVersion);
        return 0;
    }
    out.open(level, element, kSendElementVersion);
    out.flag(level + 1, "bypass", r.bypass);
    out.number(level + 1, "returnLevel", r.returnLevel);
    body(level + 1);
    out.close(level, element);
    return 1;
}

} // namespace

std::int32_t readDelayEffect(DelayParameters& r, ValuePairList pairs, std::uint16_t)
{
    resetSendSync(r.sync);
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("time", r.time) || v.real("feedback", r.feedback) || v.real("panning", r.panning)
            || v.real("damping", r.damping) || v.noteValue("noteValue_time", r.sync));
    });
}

std::int32_t readChorusEffect(ChorusParameters& r, ValuePairList pairs, std::uint16_t)
{
    resetSendSync(r.sync);
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("depth", r.depth) || v.real("speed", r.speed) || v.real("phase", r.phase)
            || v.noteValue("noteValue_speed", r.sync));
    });
}

std::int32_t readFlangerEffect(FlangerParameters& r, ValuePairList pairs, std::uint16_t)
{
    resetSendSync(r.sync);
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("depth", r.depth) || v.real("feedback", r.feedback) || v.real("speed", r.speed)
            || v.real("phase", r.phase) || v.real("color", r.color)
            || v.noteValue("noteValue_speed", r.sync));
    });
}

std::int32_t readPhaserEffect(PhaserParameters& r, ValuePairList pairs, std::uint16_t)
{
    resetSendSync(r.sync);
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("depth", r.depth) || v.real("feedback", r.feedback) || v.real("speed", r.speed)
            || v.real("phase", r.phase) || v.noteValue("noteValue_speed", r.sync));
    });
}

std::int32_t readReverbEffect(ReverbParameters& r, ValuePairList pairs, std::uint16_t)
{
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("preDelay", r.preDelay) || v.real("roomsize", r.roomsize) || v.real("stereo", r.stereo)
            || v.real("color", r.color) || v.real("filter", r.filter));
    });
}

std::int32_t writeDelayEffect(const DelayParameters& r, PatchTextWriter& out, int level)
{
    return writeSend(r, "FXDelay", out, level, [&](int in) {
        out.number(in, "time", r.time);
        out.number(in, "feedback", r.feedback);
        out.number(in, "panning", r.panning);
        out.number(in, "damping", r.damping);
        if (r.sync.synced)
            out.number(in, "noteValue_time", r.sync.noteLength);
    });
}

std::int32_t writeChorusEffect(const ChorusParameters& r, PatchTextWriter& out, int level)
{
    return writeSend(r, "FXChorus", out, level, [&](int in) {
        out.number(in, "depth", r.depth);
        out.number(in, "speed", r.speed);
        out.number(in, "phase", r.phase);
        if (r.sync.synced)
            out.number(in, "noteValue_speed", r.sync.noteLength);
    });
}

std::int32_t writeFlangerEffect(const FlangerParameters& r, PatchTextWriter& out, int level)
{
    return writeSend(r, "FXFlanger", out, level, [&](int in) {
        out.number(in, "depth", r.depth);
        out.number(in, "feedback", r.feedback);
        out.number(in, "speed", r.speed);
        out.number(in, "phase", r.phase);
        out.number(in, "color", r.color);
        if (r.sync.synced)
            out.number(in, "noteValue_speed", r.sync.noteLength);
    });
}

std::int32_t writePhaserEffect(const PhaserParameters& r, PatchTextWriter& out, int level)
{
    return writeSend(r, "FXPhaser", out, level, [&](int in) {
        out.number(in, "depth", r.depth);
        out.number(in, "feedback", r.feedback);
        out.number(in, "speed", r.speed);
        out.number(in, "phase", r.phase);
        if (r.sync.synced)
            out.number(in, "noteValue_speed", r.sync.noteLength);
    });
}

std::int32_t writeReverbEffect(const ReverbParameters& r, PatchTextWriter& out, int level)
{
    return writeSend(r, "FXReverb", out, level, [&](int in) {
        out.number(in, "preDelay", r.preDelay);
        out.number(in, "roomsize", r.roomsize);
        out.number(in, "stereo", r.stereo);
        out.number(in, "color", r.color);
        out.number(in, "filter", r.filter);
    });
}

} // namespace zorvik
