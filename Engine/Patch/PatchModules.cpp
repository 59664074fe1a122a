/*
 * Converts the sound modules of a patch (grain playback, start criteria, offsets, insert effects,
 * filters, modulators and send effects) between their records and versioned text elements. A
 * reader walks a list of name/value pairs and tries each name in a chain of tests on a PairReader,
 * which converts the value into the record and counts the match; a field without a line keeps what
 * the record held unless the reader reset it first. Writers mirror the readers through
 * PatchTextWriter, and both directions share the name tables, so a name's position is the number
 * stored. Modulator readers hand one flat pair list to several readers in turn. A modulation table
 * has to be read after its slot's source, which decides whether negative values stay.
 */
#include "Engine/Patch/PatchModules.h"

#include "Engine/Patch/PatchNumbers.h"
#include "Engine/Patch/PatchTextWriter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik {

namespace {

/// Matches one pair against value names, converting and counting what matches.
class PairReader {
public:
    // Holds both arguments by reference, so a reader is made afresh for each pair inside the loop
    // while the count outlives them all and adds up over the whole list.
    PairReader(const ValuePairNode& pair, std::int32_t& count)
        : m_pair(pair)
        , m_count(count)
    {
    }

    // Names are literals: their lengths are known here, so most candidate
    // names are told apart by length alone. Kept inline, a reader's chain of
    // names becomes a run of length tests with a compare only where one fits.
    template <std::size_t L> [[gnu::always_inline]] bool real(const char (&name)[L], float& field) const
    {
        // The tests return whether the name matched, not whether the value was good. A chain
        // joined with || therefore stops at the first match, and one pair can fill and count at
        // most one field.
        if (!is(name))
            return false;
        field = patchFloat(m_pair.value);
        return true;
    }
    // As real, for whole numbers. The field is a 32-bit reference, so callers with narrower fields
    // read into a local first and cast it.
    template <std::size_t L>
    [[gnu::always_inline]] bool integer(const char (&name)[L], std::int32_t& field) const
    {
        if (!is(name))
            return false;
        field = patchInt(m_pair.value);
        return true;
    }
    template <std::size_t L, typename T>
    [[gnu::always_inline]] bool flag(const char (&name)[L], T& field) const
    {
        if (!is(name))
            return false;
        // Stores exactly 1 or 0 whatever the field's type, so the same test serves bool fields and
        // integer flags.
        field = static_cast<T>(patchFlag(m_pair.value) ? 1 : 0);
        return true;
    }
    /// An enumeration: counted and stored only when the value is one of names.
    template <std::size_t L, std::size_t N>
    [[gnu::always_inline]] bool choice(
        const char (&name)[L], const char* const (&names)[N], std::int32_t first, std::int32_t& field) const
    {
        // Uses named rather than is, because is would count the pair at once, while here a pair
        // counts only when its value is known too.
        if (!named(name))
            return false;
        for (std::size_t i = 0; i < N; ++i) {
            // Null entries hold a number that has no name; skipping them keeps the comparison from
            // reading through a null pointer.
            if (names[i] != nullptr && m_pair.value == names[i]) {
                // The position plus first gives the stored number: with first 1, "time_machine" at
                // position 1 of kModeNames becomes 2; with first 0, "transistor" at position 1 of
                // kDistortionTypes becomes 1.
                field = first + static_cast<std::int32_t>(i);
                ++m_count;
                return true;
            }
        }
        return true; // consumed, not counted, field unchanged
    }
    /// A note value: the sync's length, synced when above 1e-9.
    template <std::size_t L>
    [[gnu::always_inline]] bool noteValue(const char (&name)[L], TempoSync& sync) const
    {
        if (!is(name))
            return false;
        sync.noteLength = patchFloat(m_pair.value);
        // A length of 0.25 sets synced to 1. A zero, a negative length or a NaN fails the
        // comparison and leaves the sync off, though the length itself is stored either way.
        sync.synced = sync.noteLength > 1e-9f ? 1 : 0;
        return true;
    }
    const ValuePairNode& pair() const { return m_pair; }

private:
    template <std::size_t L> [[gnu::always_inline]] bool named(const char (&name)[L]) const
    {
        // L counts the literal's closing null, hence L - 1. The length test comes first, so memcmp
        // never reads past the end of a shorter name. The match is exact, with regard to case.
        return m_pair.name.size() == L - 1 && std::memcmp(m_pair.name.data(), name, L - 1) == 0;
    }
    template <std::size_t L> [[gnu::always_inline]] bool is(const char (&name)[L]) const
    {
        if (!named(name))
            return false;
        // Counts before the value is converted, so a line with a known name counts whatever its
        // value turns out to be.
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
    // The writers leave the note value line out when the sync is off, so a reader has to start
    // from off: otherwise a record used before would keep an old sync that the file no longer
    // names.
    sync.synced = 0;
    sync.noteLength = 1.0f;
}

/// A send effect's sync also counts whole note values.
void resetSendSync(TempoSync& sync)
{
    // Unlike resetSync alone, this also sets the scale and the rounding and count rules, so
    // nothing of an earlier sync is left in these fields. The modulator readers use it as well as
    // the send effects.
    resetSync(sync);
    sync.wholeCounts = 1;
    sync.scale = 0.0f;
    sync.noRounding = 0;
}

// Playback modes 1..5 in order; the reader adds 1 to the position and the writer takes 1 off.
// Reordering the names would change the meaning of stored modes.
const char* const kModeNames[]
    = {"tone_machine", "time_machine", "streaming", "slice_machine", "time_machine2"};
// Criterion modes 1..5, counted from 1 like the playback modes.
const char* const kCriterionModes[]
    = {"on_key", "on_controller", "cycle_round_robin", "cycle_random", "slice_trigger"};
// Joins count from 0, unlike the two tables above: "and" is 0, "and_not" 1 and "or" 2.
const char* const kJoins[] = {"and", "and_not", "or"};

/// The value of a hexadecimal digit, or -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// Reads one to four digits from at; the position after them, or null when
/// there are none or more than four.
const char* hexRun(const char* at, const char* end, std::uint32_t& value)
{
    // Cleared here, so the caller's value starts from zero even when no digit follows.
    value = 0;
    const char* p = at;
    for (; p < end; ++p) {
        const int d = hexDigit(*p);
        if (d < 0)
            break;
        // Each digit shifts the earlier ones up by four bits: "60" gives 6, then 0x60, which is
        // 96. A run longer than eight digits pushes its top bits out, which does no harm because
        // the length test below refuses it.
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    // The run is measured after all its digits are consumed, so five digits are refused as a whole
    // instead of being read as four with one left over.
    const std::ptrdiff_t n = p - at;
    return n >= 1 && n <= 4 ? p : nullptr;
}

} // namespace

// Packs a version text into one word, the major part times 256 plus the minor part, both read as
// hexadecimal. "0.60" gives 0x0060 and "1.5" gives 0x0105, so versions compare as plain numbers,
// as in the tests against 0x60 below. Texts of another shape go to patchVersionWord.
std::uint16_t elementVersionWord(std::string_view text)
{
    // Digits, a dot, digits and nothing else: no blank, sign or 0x prefix
    // that the general reading would have to weigh.
    const char* const end = text.data() + text.size();
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    const char* p = hexRun(text.data(), end, major);
    if (p && p < end && *p == '.') {
        p = hexRun(p + 1, end, minor);
        // A failed second run makes p null, which cannot equal end, since the text holds at least
        // a digit and a dot by now. Text left over after the minor digits also fails here and goes
        // to the general reading.
        if (p == end)
            return static_cast<std::uint16_t>(major * 256u + minor);
    }
    return patchVersionWord(text);
}

// ---- Grain ---------------------------------------------------------------------------------

std::int32_t readPlaybackModeModule(
    PlaybackRecord& r, ValuePairList pairs, std::uint16_t version, float sampleRate)
{
    // A missing noteValue_speed line thus means that the speed is not synced.
    resetSync(r.noteValue_speed);
    std::int32_t count = 0;
    // Starts from the record's own mode, so a missing or unknown type keeps the mode it had.
    std::int32_t mode = r.playbackMode;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("speed", r.speed) || v.real("smooth", r.smooth)
            || v.real("formantShift", r.formantShift) || v.real("grainLength", r.grainLength)
            || v.real("sliceAttack", r.sliceAttack) || v.real("sliceRelease", r.sliceRelease)
            || v.flag("retrigger", r.retrigger) || v.flag("dcFilter", r.dcFilter)
            || v.flag("hiQuality", r.hiQuality) || v.flag("sliceAutoPlay", r.sliceAutoPlay)
            || v.flag("transientCopy", r.transientCopy) || v.integer("transientSize", r.transientSize)
            || v.integer("analysisGrainSize", r.analysisGrainSize)
            || v.noteValue("noteValue_speed", r.noteValue_speed) || v.choice("type", kModeNames, 1, mode));
    }
    // The grain length below is handled alike for every mode, so a file that switches mode later
    // finds a usable length.
    r.playbackMode = mode;
    // Versions before 0x60 give the length in samples; it becomes milliseconds here. At 44100 Hz,
    // 441 samples give 441 * 1000 / 44100 = 10 ms. A sample rate of zero or less skips the step,
    // which would divide by it.
    if (version < 0x60 && sampleRate > 0.0f)
        r.grainLength = r.grainLength * 1000.0f / sampleRate;
    // Runs after the conversion because its bounds are in milliseconds: 441 samples tested first
    // would count as too long and become 6. The negated comparison also catches a NaN, which would
    // pass a plain test for less than 0.3. Values outside 0.3..100 are replaced by 6, not moved to
    // the nearer bound.
    if (!(r.grainLength >= 0.3f) || r.grainLength > 100.0f)
        r.grainLength = 6.0f;
    return count;
}

// Writes the Grain element and returns 1 when it has a body, else 0. Without everyField just the
// fields that the current mode uses are written; with it, those of all modes.
std::int32_t writePlaybackModeModule(
    const PlaybackRecord& r, PatchTextWriter& out, int level, bool everyField)
{
    // Also guards the table lookup below: kModeNames has five entries and is indexed with the mode
    // minus one.
    const bool named = r.playbackMode >= 1 && r.playbackMode <= 5;
    if (!everyField && !named) {
        // Mode 0 leaves a short form in the text; a number outside 0..5 leaves nothing at all.
        // Both return 0.
        if (r.playbackMode == 0)
            out.shortForm(level, "Grain", kGrainElementVersion);
        return 0;
    }
    const int in = level + 1;
    out.open(level, "Grain", kGrainElementVersion);
    // With everyField an unnamed mode still gets a body, only without its type line; the reader
    // then keeps the mode its record holds.
    if (named)
        out.text(in, "type", kModeNames[r.playbackMode - 1]);
    out.number(in, "speed", r.speed);
    out.flag(in, "retrigger", r.retrigger != 0);
    if (r.noteValue_speed.synced)
        out.number(in, "noteValue_speed", r.noteValue_speed.noteLength);
    // -1 stands for all modes, so each block below tests for it next to its own mode. Mode 3 has
    // no block: it writes the type, speed, retrigger and the sync alone.
    const std::int32_t mode = everyField ? -1 : r.playbackMode;
    if (mode == -1 || mode == 1) {
        out.number(in, "smooth", r.smooth);
        out.number(in, "formantShift", r.formantShift);
        out.flag(in, "dcFilter", r.dcFilter != 0);
    }
    if (mode == -1 || mode == 2) {
        // Modes 1 and 2 share smooth. When all fields are written the block above has put it down
        // already, and a second line would repeat it.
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
    // Nothing is reset here: fields without a line keep the values the criterion had before.
    std::int32_t count = 0;
    const bool old = version < 0x60;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        // Before 0x60 one key value stood for both bounds.
        if (old)
            (void)v.integer("key", c.key_min);
        else
            (void)(v.integer("key_min", c.key_min) || v.integer("key_max", c.key_max));
        (void)(v.integer("controller", c.controller) || v.integer("cc_min", c.cc_min)
            || v.integer("cc_max", c.cc_max) || v.integer("cycleClass", c.cycleClass)
            || v.integer("sliceZoneIdx", c.sliceZoneIdx)
            || v.integer("sliceZoneSliceIdx", c.sliceZoneSliceIdx) || v.flag("sequencerOnly", c.sequencerOnly)
            || v.choice("mode", kCriterionModes, 1, c.mode));
        // Handled outside the chain because, unlike a choice, it counts even when its value names
        // no join; the field then stays as it was.
        if (std::string_view(p.name) == std::string_view("nextCriteria")) {
            ++count; // counted whatever it says
            for (std::int32_t i = 0; i < 3; ++i)
                if (p.value == kJoins[i])
                    c.nextCriteria = i;
        }
        // Repeated after each pair, so the order of the lines does not matter: an old "key" of 60
        // sets key_min to 60 and then key_max to 60. In an old element key_min and key_max are not
        // recognised as names.
        if (old)
            c.key_max = c.key_min;
    }
    return count;
}

// Writes one criterion with its index in the opening line. There is no short form, so a criterion
// with mode 0 also gets a full body.
void writeStartCriterion(const GroupStartCriterion& c, std::int32_t index, PatchTextWriter& out, int level)
{
    out.openIndexed(level, "StartCriteria", index, kPlaybackElementVersion);
    const int in = level + 1;
    // A mode or join outside its table gets no line, which keeps the lookup in bounds; reading
    // such an element back leaves that field of the record untouched.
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
    // Cleared first because the line is written only for a synced offset. The version argument has
    // no name, as elements of all versions read alike.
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
    // Leaving the line out is how an offset without sync is written; the plain offset above is
    // written in both cases.
    if (r.noteValue_offset.synced)
        out.number(level + 1, "noteValue_offset", r.noteValue_offset.noteLength);
    out.close(level, "PlayPosOffset");
}

std::int32_t readLoopOffset(LoopOffsetRecord& r, ValuePairList pairs, std::uint16_t)
{
    // The start and the length are synced independently, so each has its own reset and its own
    // line.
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
    // Each sync gets its line on its own: a synced start with a free length writes
    // noteValue_offsetLoopStart and not the other.
    if (r.noteValue_offsetLoopStart.synced)
        out.number(level + 1, "noteValue_offsetLoopStart", r.noteValue_offsetLoopStart.noteLength);
    if (r.noteValue_offsetLoopLength.synced)
        out.number(level + 1, "noteValue_offsetLoopLength", r.noteValue_offsetLoopLength.noteLength);
    out.close(level, "LoopOffset");
}

// ---- insert effects and filters ------------------------------------------------------------

namespace {

// Compressor models and distortion types count from 0, so their readers pass 0 as the first
// number, where the filter names below pass 1.
const char* const kCompressorModels[] = {"classic", "enhanced"};
const char* const kDistortionTypes[] = {"tube", "transistor"};
/// Filter settings 1..18.
const char* const kFilterNames[] = {"lp1pole", "hp1pole", "lp2pole", "hp2pole", "bp2pole", "lp4pole",
    "hp4pole", "bp4pole", "br4pole", "lp6pole", "phaser", "vowelA", "vowelB", "sampleAndHold", "versatile",
    "eq1band", "eq2band", "eq3band"};
// Has to equal the number of entries in kFilterNames, since writeFilterModule trusts it as the
// bound for its lookup.
constexpr std::int32_t kHighestFilterSetting = 18;
// From here on the settings are the equalizers: 16, 17 and 18 have one, two and three bands.
// writeFilterModule derives the number of bands from this, so the three names have to stay last
// and in this order.
constexpr std::int32_t kFirstEqSetting = 16;

// The lines that all insert effects share. It reports a match, so that the effect's own names are
// tried only when none of these fits.
bool readHead(const PairReader& v, EffectParameters& r)
{
    return v.flag("bypass", r.bypass) || v.integer("executionOrder", r.executionOrder)
        || v.real("outLevel", r.outLevel);
}

// The common frame of the insert effect readers. body gets the reader for each pair that readHead
// did not take and returns whether it matched; the counting happens inside the reader, so the
// result is not needed here.
template <typename Body>
std::int32_t readInsert(EffectParameters& r, ValuePairList pairs, std::uint16_t version, Body body)
{
    r.version = version;
    // An element without a bypass line is therefore active. The order and the output level are not
    // reset and keep their earlier values.
    r.bypass = false;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(readHead(v, r) || body(v));
    }
    return count;
}

// The counterpart of readInsert: writes the shared lines, then lets body write the effect's own
// one level deeper. Returns 1 for a body and 0 for a short form.
template <typename Body>
std::int32_t writeInsert(const EffectParameters& r, const char* element, std::uint16_t version,
    PatchTextWriter& out, int level, bool everyField, Body body)
{
    // An execution order of zero or less marks an effect that is not in the chain; its settings
    // are dropped from the text unless everyField asks for them.
    if (r.executionOrder <= 0 && !everyField) {
        out.shortForm(level, element, version);
        return 0;
    }
    out.open(level, element, version);
    out.flag(level + 1, "bypass", r.bypass);
    out.integer(level + 1, "executionOrder", r.executionOrder);
    out.number(level + 1, "outLevel", r.outLevel);
    body(level + 1);
    out.close(level, element);
    return 1;
}

// Writes the name of a choice that counts from 0. The sign is tested before the cast, because a
// negative number would turn into a huge unsigned one.
template <std::size_t N>
void writeChoice(
    PatchTextWriter& out, int level, const char* name, const char* const (&names)[N], std::int32_t i)
{
    // A value the readers never store has no name: the line is left out.
    if (i >= 0 && static_cast<std::size_t>(i) < N)
        out.text(level, name, names[i]);
}

} // namespace

std::int32_t readCompressorEffect(CompressorParameters& r, ValuePairList pairs, std::uint16_t version)
{
    return readInsert(r, pairs, version, [&r](const PairReader& v) {
        // The local exists so that the line still matches and counts; its value is dropped when
        // the lambda returns.
        float makeup = 0.0f; // recognised, not kept
        return v.real("threshold", r.threshold) || v.real("ratio", r.ratio) || v.real("attack", r.attack)
            || v.real("release", r.release) || v.flag("stereoLink", r.stereoLink)
            || v.choice("model", kCompressorModels, 0, r.model) || v.real("makeup", makeup);
    });
}

std::int32_t readInverterEffect(InverterParameters& r, ValuePairList pairs, std::uint16_t version)
{
    return readInsert(r, pairs, version,
        [&r](const PairReader& v) { return v.flag("phase", r.phase) || v.flag("panorama", r.panorama); });
}

std::int32_t readShaperEffect(ShaperParameters& r, ValuePairList pairs, std::uint16_t version)
{
    return readInsert(r, pairs, version, [&r](const PairReader& v) { return v.real("shape", r.shape); });
}

std::int32_t readDistortionEffect(DistortionParameters& r, ValuePairList pairs, std::uint16_t version)
{
    return readInsert(r, pairs, version, [&r](const PairReader& v) {
        return v.real("drive", r.drive) || v.real("damping", r.damping)
            || v.choice("type", kDistortionTypes, 0, r.type);
    });
}

std::int32_t readStereoEffect(StereoParameters& r, ValuePairList pairs, std::uint16_t version)
{
    const std::int32_t count
        = readInsert(r, pairs, version, [&r](const PairReader& v) { return v.real("spread", r.spread); });
    // Older elements hold the spread on a scale whose middle is 0.5; doubling and taking 1 off
    // moves the middle to 0. A written 0.5 becomes 0, 1 stays 1 and 0 becomes -1. It runs after
    // the loop, when the pair's value is in the record.
    if (version < kStereoElementVersion)
        r.spread = r.spread * 2.0f - 1.0f;
    return count;
}

std::int32_t readLoFiEffect(LoFiParameters& r, ValuePairList pairs, std::uint16_t version)
{
    return readInsert(r, pairs, version, [&r](const PairReader& v) {
        return v.real("bits", r.bits) || v.real("downSample", r.downSample)
            || v.real("noiseLevel", r.noiseLevel) || v.real("noiseColor", r.noiseColor);
    });
}

// Reads a filter both as a group module and as the inner part of a filter effect. orderAndBypass
// tells the two apart: within an effect these two lines belong to the effect, so they are neither
// taken nor counted here.
std::int32_t readFilterModule(
    FilterParameters& r, ValuePairList pairs, std::uint16_t version, bool orderAndBypass)
{
    // A filter that names no order gets 1, which puts it in the chain; for the other inserts an
    // order without a line stays as it was.
    r.executionOrder = 1;
    r.version = version;
    r.bypass = false;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        // A taken pair skips the long chain below. With orderAndBypass false the names fall
        // through to that chain, which knows neither of them.
        if (orderAndBypass && (v.integer("executionOrder", r.executionOrder) || v.flag("bypass", r.bypass)))
            continue;
        (void)(v.choice("type", kFilterNames, 1, r.type) || v.real("cutoff", r.cutoff)
            || v.real("resonance", r.resonance) || v.real("freq_1", r.freq_1)
            || v.real("bandWidth_1", r.bandWidth_1) || v.real("gain_1", r.gain_1)
            || v.real("freq_2", r.freq_2) || v.real("bandWidth_2", r.bandWidth_2)
            || v.real("gain_2", r.gain_2) || v.real("freq_3", r.freq_3)
            || v.real("bandWidth_3", r.bandWidth_3) || v.real("gain_3", r.gain_3)
            || v.real("shiftB", r.shiftB) || v.real("shiftC", r.shiftC) || v.real("resB", r.resB)
            || v.real("resC", r.resC) || v.real("typeA", r.typeA) || v.real("typeB", r.typeB)
            || v.real("typeC", r.typeC) || v.real("bypA", r.bypA) || v.real("bypB", r.bypB)
            || v.real("bypC", r.bypC) || v.real("gain", r.gain));
    }
    return count;
}

// The effect and its inner filter arrive as one flat pair list with two versions. The list is
// walked twice, once for the filter's names and once for the shared lines; the two sets of names
// do not overlap, so the summed count holds no pair twice.
std::int32_t readFilterEffect(
    FilterEffectParameters& r, ValuePairList pairs, std::uint16_t version, std::uint16_t filterVersion)
{
    r.version = version;
    r.bypass = false;
    // Passes false so that executionOrder and bypass are left for the second walk, which stores
    // them in the effect and not in the filter.
    std::int32_t count = readFilterModule(r.filter, pairs, filterVersion, false);
    for (const ValuePairNode& p : pairs)
        (void)readHead(PairReader(p, count), r);
    return count;
}

std::int32_t writeCompressorEffect(
    const CompressorParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    // The frame writes the shared lines before this lambda runs, and in is already the level of
    // the element's inner lines.
    return writeInsert(r, "FXCompressor", kInsertElementVersion, out, level, everyField, [&](int in) {
        out.number(in, "threshold", r.threshold);
        out.number(in, "ratio", r.ratio);
        out.number(in, "attack", r.attack);
        out.number(in, "release", r.release);
        out.flag(in, "stereoLink", r.stereoLink);
        writeChoice(out, in, "model", kCompressorModels, r.model);
    });
}

std::int32_t writeInverterEffect(
    const InverterParameters& r, PatchTextWriter& out, int level, bool everyField, std::uint16_t format)
{
    // Formats before the current one get no inverter element. The result is still 1, the same as
    // for a written body, so a caller cannot tell the two cases apart by it.
    if (format < kCurrentPatchFormat)
        return 1;
    return writeInsert(r, "FXInverter", kInsertElementVersion, out, level, everyField, [&](int in) {
        out.flag(in, "phase", r.phase);
        out.flag(in, "panorama", r.panorama);
    });
}

std::int32_t writeShaperEffect(const ShaperParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    return writeInsert(r, "FXShaper", kInsertElementVersion, out, level, everyField,
        [&](int in) { out.number(in, "shape", r.shape); });
}

std::int32_t writeDistortionEffect(
    const DistortionParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    return writeInsert(r, "FXDistortion", kInsertElementVersion, out, level, everyField, [&](int in) {
        out.number(in, "drive", r.drive);
        out.number(in, "damping", r.damping);
        writeChoice(out, in, "type", kDistortionTypes, r.type);
    });
}

std::int32_t writeStereoEffect(const StereoParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    return writeInsert(r, "FXStereo", kStereoElementVersion, out, level, everyField,
        [&](int in) { out.number(in, "spread", r.spread); });
}

std::int32_t writeLoFiEffect(const LoFiParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    return writeInsert(r, "FXLoFi", kInsertElementVersion, out, level, everyField, [&](int in) {
        out.number(in, "bits", r.bits);
        out.number(in, "downSample", r.downSample);
        out.number(in, "noiseLevel", r.noiseLevel);
        out.number(in, "noiseColor", r.noiseColor);
    });
}

std::int32_t writeFilterEffect(
    const FilterEffectParameters& r, PatchTextWriter& out, int level, bool everyField)
{
    // Nests a Filter element inside the effect. It is passed false, since bypass and
    // executionOrder are already written by the frame, but everyField goes through to both.
    return writeInsert(r, "FXFilter", kInsertElementVersion, out, level, everyField,
        [&](int in) { writeFilterModule(r.filter, out, in, false, everyField); });
}

std::int32_t writeFilterModule(
    const FilterParameters& r, PatchTextWriter& out, int level, bool orderAndBypass, bool everyField)
{
    // A setting outside 0..18 has no name and leaves nothing in the text, not even a short form.
    // This also keeps the lookup in kFilterNames in bounds.
    if (r.type < 0 || r.type > kHighestFilterSetting)
        return 0;
    if (r.type == 0 && !everyField) {
        out.shortForm(level, "Filter", kFilterElementVersion);
        return 0;
    }
    const int in = level + 1;
    out.open(level, "Filter", kFilterElementVersion);
    // Setting 0 reaches this point only with everyField; it has no name, so it is written without
    // a type line.
    if (r.type > 0)
        out.text(in, "type", kFilterNames[r.type - 1]);
    if (orderAndBypass) {
        out.integer(in, "executionOrder", r.executionOrder);
        out.flag(in, "bypass", r.bypass);
    }
    // Equalizers are described by their bands, so cutoff and resonance are left out for them
    // unless every field is wanted.
    const bool eq = r.type >= kFirstEqSetting;
    if (everyField || !eq) {
        out.number(in, "cutoff", r.cutoff);
        out.number(in, "resonance", r.resonance);
    }
    if (everyField || r.type == kVersatileFilterSetting) {
        // The first pair is spelled out because the list's element type is deduced from it; the
        // braced entries after it have no type of their own.
        for (const auto& [name, value] : {std::pair{"shiftB", r.shiftB}, {"shiftC", r.shiftC},
                 {"resB", r.resB}, {"resC", r.resC}, {"typeA", r.typeA}, {"typeB", r.typeB},
                 {"typeC", r.typeC}, {"bypA", r.bypA}, {"bypB", r.bypB}, {"bypC", r.bypC}, {"gain", r.gain}})
            out.number(in, name, value);
    }
    // The number of bands follows from the setting: 17 gives 17 - 16 + 1 = 2, so freq, bandWidth
    // and gain are written for bands 1 and 2. Other filters write none, everyField all three.
    const std::int32_t bands = everyField ? 3 : (eq ? r.type - kFirstEqSetting + 1 : 0);
    // Holds pointers into the record, row by row in the same order as kBandNames below; the loop
    // pairs the two by position, so a change in one needs the same change in the other.
    const float* const band[3][3] = {{&r.freq_1, &r.bandWidth_1, &r.gain_1},
        {&r.freq_2, &r.bandWidth_2, &r.gain_2}, {&r.freq_3, &r.bandWidth_3, &r.gain_3}};
    static const char* const kBandNames[3][3] = {{"freq_1", "bandWidth_1", "gain_1"},
        {"freq_2", "bandWidth_2", "gain_2"}, {"freq_3", "bandWidth_3", "gain_3"}};
    for (std::int32_t b = 0; b < bands; ++b)
        for (int k = 0; k < 3; ++k)
            out.number(in, kBandNames[b][k], *band[b][k]);
    out.close(level, "Filter");
    return 1;
}

// Picks the reader for a group module by its kind number and returns the count of recognised
// pairs; an unknown kind changes nothing and returns 0. index matters for the start criteria
// alone.
std::int32_t readGroupModule(
    Group& group, std::int32_t kind, std::int32_t index, ValuePairList pairs, std::uint16_t version)
{
    switch (kind) {
    case 4:
        return readPlayPosOffset(group.playPosOffset, pairs, version);
    case 5:
        return readLoopOffset(group.loopOffset, pairs, version);
    case 7:
        // The group's sample rate is needed here to turn the grain length of old elements from
        // samples into milliseconds, so it has to be set in the group before this module is read.
        return readPlaybackModeModule(group.playback, pairs, version, group.sampleRate);
    case 8:
        // An index outside the array is sent to the first criterion instead of being dropped, so
        // its lines overwrite what that criterion held.
        if (index < 0 || index >= Group::kStartCriteria)
            index = 0;
        return readStartCriterion(group.startCriteria[index], pairs, version);
    case 6:
        return readFilterModule(group.inserts.filter, pairs, version, true);
    case 9:
        return readCompressorEffect(group.inserts.compressor, pairs, version);
    case 10:
        return readInverterEffect(group.inserts.inverter, pairs, version);
    case 11:
        return readLoFiEffect(group.inserts.loFi, pairs, version);
    case 12:
        return readShaperEffect(group.inserts.shaper, pairs, version);
    case 13:
        return readStereoEffect(group.inserts.stereo, pairs, version);
    case 14:
        return readDistortionEffect(group.inserts.distortion, pairs, version);
    default:
        return 0;
    }
}

// ---- modulator elements --------------------------------------------------------------------

namespace {

// The tables below count from 0, and the modulator readers and writers compare the numbers
// directly: waveform 5 is "multi", envelope type 1 is "qz5" and type 2 is "dbd".
const char* const kWaveforms[] = {"sine", "rectangle", "triangle", "sawtooth", "random", "multi"};
const char* const kEnvelopeKinds[] = {"ahdsr", "qz5", "dbd"};
const char* const kStepTypes[] = {"_32step"};
const char* const kFollowerTypes[] = {"typeA", "typeB"};
const char* const kGlideModes[] = {"speed", "time"};
// The position of "multi" in kWaveforms; it decides whether the five level lines are read and
// written.
constexpr std::int32_t kMultiWaveform = 5;
constexpr std::int32_t kHighestStage = EnvelopeSettings::kQz5Stages - 1;

/// The number of the type text; -1 for a text that names nothing.
template <std::size_t N> std::int32_t typeNumber(const char* const (&names)[N], std::string_view type)
{
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] != nullptr && type == names[i])
            return static_cast<std::int32_t>(i);
    return -1;
}

// Leaves the field alone when the text names nothing, so an unknown type keeps the number the slot
// had, and the readers below go on with that one.
template <std::size_t N>
void setType(const char* const (&names)[N], std::string_view type, std::int32_t& field)
{
    if (const std::int32_t n = typeNumber(names, type); n >= 0)
        field = n;
}

// The reverse of typeNumber. The range is tested before the lookup, so a number outside the table
// never reads past its end.
template <std::size_t N> const char* typeText(const char* const (&names)[N], std::int32_t i)
{
    return i >= 0 && static_cast<std::size_t>(i) < N ? names[i] : "";
}

// Builds the opening line by hand to place the type before the version. The texts are inserted as
// they are, without escaping, which suits the fixed names of the tables; the caller closes the
// element under the same name.
void openTyped(PatchTextWriter& out, int level, const char* element, const char* type, std::uint16_t version)
{
    out.line(level,
        std::string("<") + element + " type=\"" + type + "\" version=\"" + patchVersionText(version) + "\">");
}

void writeSync(PatchTextWriter& out, int level, const char* name, const TempoSync& sync)
{
    if (sync.synced)
        out.number(level, name, sync.noteLength);
}

/// The stage of a "time%d"-style name: the exact decimal text of 0..31.
std::int32_t stageOf(const std::string& name, std::string_view prefix)
{
    // One or two characters may follow the prefix: "time7" and "time12" pass this test, "time" and
    // "time123" do not.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 2
        || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    // Refuses a leading zero, so each stage has one spelling: "time7" is stage 7 and "time07" is
    // none. A lone "0" is still stage 0.
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.size() == 2 && digits[0] == '0')
        return -1;
    std::int32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n <= kHighestStage ? n : -1;
}

// Reads a stage number and holds it to -1..kHighestStage. Such numbers later bound a loop over the
// stage arrays, so a wild value from a file must not stay in the record; -1 is kept as the value
// below the first stage.
template <std::size_t L> bool stageIndex(const PairReader& v, const char (&name)[L], std::int32_t& field)
{
    if (!v.integer(name, field))
        return false;
    field = std::clamp(field, -1, kHighestStage);
    return true;
}

} // namespace

void readLfoElement(InternalModulatorSlot& s, ValuePairList pairs, std::string_view type)
{
    // Has to come before the loop, since the waveform decides there which lines are taken.
    setType(kWaveforms, type, s.waveform);
    resetSendSync(s.delaySync);
    // The modulator readers return no count; the variable is here because PairReader needs one to
    // add to.
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        if (v.noteValue("noteValue_delay", s.delaySync) || v.real("delay", s.delay))
            continue;
        // The levels of the single shapes are read for the "multi" waveform alone; with another
        // waveform these lines are passed over and the slot keeps its levels.
        if (s.waveform == kMultiWaveform)
            (void)(v.real("levelSine", s.levelSine) || v.real("levelRectangle", s.levelRectangle)
                || v.real("levelTriangle", s.levelTriangle) || v.real("levelSawtooth", s.levelSawtooth)
                || v.real("levelRandom", s.levelRandom));
    }
}

void readEnvelopeElement(EnvelopeSettings& e, ValuePairList pairs, std::string_view type)
{
    // The type is settled first because the switch below picks the accepted names by it.
    setType(kEnvelopeKinds, type, e.type);
    // All seven syncs are reset whatever the type, so none from an envelope of another type stays
    // switched on.
    for (TempoSync* sync :
        {&e.attackSync, &e.holdSync, &e.decaySync, &e.releaseSync, &e.gridSync, &e.decay1Sync, &e.decay2Sync})
        resetSendSync(*sync);
    // The grid does not count whole note values, unlike the others, so the rule that resetSendSync
    // has just set is taken back.
    e.gridSync.wholeCounts = 0;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        switch (e.type) {
        case 0:
            (void)(v.real("sustain", e.sustain) || v.real("attack", e.attack) || v.real("hold", e.hold)
                || v.real("decay", e.decay) || v.real("release", e.release)
                || v.real("atkCurving", e.atkCurving) || v.noteValue("notevalue_attack", e.attackSync)
                || v.noteValue("notevalue_hold", e.holdSync) || v.noteValue("notevalue_decay", e.decaySync)
                || v.noteValue("notevalue_release", e.releaseSync));
            break;
        case 2:
            (void)(v.real("decay1", e.decay1) || v.real("break", e.breakLevel) || v.real("decay2", e.decay2)
                || v.noteValue("notevalue_decay1", e.decay1Sync)
                || v.noteValue("notevalue_decay2", e.decay2Sync));
            break;
        case 1: {
            if (stageIndex(v, "releaseEnd", e.releaseEnd) || stageIndex(v, "loopStart", e.loopStart)
                || stageIndex(v, "loopEnd", e.loopEnd) || v.noteValue("notevalue_grid", e.gridSync))
                break;
            // The stage lines carry a number in their name and cannot be matched against fixed
            // literals. stageOf returns -1 or a valid stage, so the index needs no further test:
            // "level3" fails for "time" and then sets level[3].
            if (const std::int32_t i = stageOf(p.name, "time"); i >= 0)
                e.time[i] = patchFloat(p.value);
            else if (const std::int32_t j = stageOf(p.name, "level"); j >= 0)
                e.level[j] = patchFloat(p.value);
            else if (const std::int32_t k = stageOf(p.name, "slope"); k >= 0)
                e.slope[k] = patchFloat(p.value);
            break;
        }
        default:
            break;
        }
    }
}

void readArpeggElement(
    InternalModulatorSlot& s, ValuePairList pairs, std::string_view type, std::uint16_t version)
{
    // readInternalModulator passes the inner element's version, so for this kind it replaces the
    // outer version that the slot was given just before.
    s.version = version;
    setType(kStepTypes, type, s.stepType);
    // Step type 0 is the one type with a known layout; for another number the lines are not read
    // and the steps stay as they were.
    if (s.stepType != 0)
        return;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        if (v.integer("numSteps", s.numSteps)) {
            // Held to at least one step and at most the size of the step array, so 0 becomes 1.
            s.numSteps = std::clamp(s.numSteps, 1, InternalModulatorSlot::kSteps);
            continue;
        }
        if (v.flag("singleTrigger", s.singleTrigger))
            continue;
        // Steps without a line keep their earlier values, and stageOf refuses names such as
        // "step_05".
        if (const std::int32_t i = stageOf(p.name, "step_"); i >= 0)
            s.steps[i] = patchFloat(p.value);
    }
}

void readEnvFollowElement(InternalModulatorSlot& s, ValuePairList pairs, std::string_view type)
{
    setType(kFollowerTypes, type, s.followerType);
    // The pairs are the whole slot's, so names of the outer element pass through this loop too and
    // simply match nothing.
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("attack", s.followerAttack) || v.real("decay", s.followerDecay)
            || v.real("gain", s.gain) || (s.followerType == 0 && v.real("adaptionSpeed", s.adaptionSpeed)));
    }
}

void readGlideElement(InternalModulatorSlot& s, ValuePairList pairs, std::string_view type)
{
    // The mode comes from the type text and the value from coef; an unknown mode keeps the slot's
    // earlier one while coef is still read.
    setType(kGlideModes, type, s.glideType);
    resetSendSync(s.coefSync);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.real("coef", s.coef) || v.noteValue("notevalue_coef", s.coefSync));
    }
}

void writeLfoElement(const InternalModulatorSlot& s, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    openTyped(out, level, "LFO", typeText(kWaveforms, s.waveform), kLfoElementVersion);
    out.number(in, "delay", s.delay);
    // Written next to the plain delay, not instead of it, so the free time survives while the sync
    // is on.
    writeSync(out, in, "noteValue_delay", s.delaySync);
    // The same condition as in readLfoElement, so levels are not written where they would not be
    // read.
    if (s.waveform == kMultiWaveform) {
        out.number(in, "levelSine", s.levelSine);
        out.number(in, "levelRectangle", s.levelRectangle);
        out.number(in, "levelTriangle", s.levelTriangle);
        out.number(in, "levelSawtooth", s.levelSawtooth);
        out.number(in, "levelRandom", s.levelRandom);
    }
    out.close(level, "LFO");
}

void writeEnvelopeElement(const EnvelopeSettings& e, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    // The type written here is what the reader needs to choose its set of names, so the body below
    // has to follow the same number.
    openTyped(out, level, "Envelope", typeText(kEnvelopeKinds, e.type), kEnvelopeElementVersion);
    switch (e.type) {
    case 0:
        out.number(in, "atkCurving", e.atkCurving);
        out.number(in, "attack", e.attack);
        out.number(in, "decay", e.decay);
        out.number(in, "hold", e.hold);
        out.number(in, "release", e.release);
        out.number(in, "sustain", e.sustain);
        writeSync(out, in, "notevalue_attack", e.attackSync);
        writeSync(out, in, "notevalue_decay", e.decaySync);
        writeSync(out, in, "notevalue_hold", e.holdSync);
        writeSync(out, in, "notevalue_release", e.releaseSync);
        break;
    case 2:
        out.number(in, "decay1", e.decay1);
        out.number(in, "break", e.breakLevel);
        out.number(in, "decay2", e.decay2);
        writeSync(out, in, "notevalue_decay1", e.decay1Sync);
        writeSync(out, in, "notevalue_decay2", e.decay2Sync);
        break;
    case 1: {
        out.integer(in, "releaseEnd", e.releaseEnd);
        out.integer(in, "loopStart", e.loopStart);
        out.integer(in, "loopEnd", e.loopEnd);
        // Only the stages up to releaseEnd are written: a releaseEnd of 3 gives stages 0 to 3,
        // twelve lines, and -1 gives none. The upper bound keeps the loop inside the arrays
        // whatever the record holds.
        const std::int32_t last = std::min(e.releaseEnd, kHighestStage);
        for (std::int32_t i = 0; i <= last; ++i) {
            const std::string n = std::to_string(i);
            out.number(in, "time" + n, e.time[i]);
            out.number(in, "level" + n, e.level[i]);
            out.number(in, "slope" + n, e.slope[i]);
        }
        writeSync(out, in, "notevalue_grid", e.gridSync);
        break;
    }
    default:
        break;
    }
    out.close(level, "Envelope");
}

void writeArpeggElement(const InternalModulatorSlot& s, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    openTyped(out, level, "Arpegg", typeText(kStepTypes, s.stepType), kArpeggElementVersion);
    if (s.stepType == 0) {
        out.integer(in, "numSteps", s.numSteps);
        out.flag(in, "singleTrigger", s.singleTrigger != 0);
        // Writes the whole step array, not just the first numSteps, so steps beyond the current
        // length are kept through a save.
        for (std::int32_t i = 0; i < InternalModulatorSlot::kSteps; ++i)
            out.number(in, "step_" + std::to_string(i), s.steps[i]);
    }
    out.close(level, "Arpegg");
}

void writeEnvFollowElement(const InternalModulatorSlot& s, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    openTyped(out, level, "EnvFollow", typeText(kFollowerTypes, s.followerType), kEnvFollowElementVersion);
    out.number(in, "attack", s.followerAttack);
    out.number(in, "decay", s.followerDecay);
    out.number(in, "gain", s.gain);
    // Matches readEnvFollowElement, which takes this line for follower type 0 alone.
    if (s.followerType == 0)
        out.number(in, "adaptionSpeed", s.adaptionSpeed);
    out.close(level, "EnvFollow");
}

void writeGlideElement(const InternalModulatorSlot& s, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    openTyped(out, level, "Glide", typeText(kGlideModes, s.glideType), kGlideElementVersion);
    out.number(in, "coef", s.coef);
    writeSync(out, in, "notevalue_coef", s.coefSync);
    out.close(level, "Glide");
}

// ---- modulation assignments ----------------------------------------------------------------

namespace {

// Positions are the source numbers stored in an external slot. 0 has no name, so no text can
// select it; the null entry has to be skipped by whoever walks the table.
const char* const kSources[] = {nullptr, "pitchBend", "polyAfterTouch", "monoAfterTouch", "midiCC", "keyPos",
    "velocity", "releaseVelocity", "rlsTrigCounter"};
// The position is stored directly as the slot's kind, so the order has to agree with the kMod
// constants. The null at 0 keeps a text from selecting the empty kind.
const char* const kInnerElements[] = {nullptr, "LFO", "Envelope", "Arpegg", "EnvFollow", "Glide", "XSync"};

/// The entry number after a prefix matched without regard to case; none
/// when the name does not begin with it.
std::optional<std::int32_t> numberAfter(const std::string& name, std::string_view prefix)
{
    // Callers give the prefix in lower case, since only the name is folded: "targetModIdx_2"
    // matches "targetmodidx_" and gives 2.
    if (name.size() < prefix.size())
        return std::nullopt;
    // The cast to unsigned char is required: tolower has undefined behaviour for negative values,
    // which a plain char above 127 may have.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i])
            return std::nullopt;
    return patchInt(name.substr(prefix.size()));
}

/// The point of a "t%d" name: the integer after the t, held to 0..127; -1
/// when no integer follows.
std::int32_t tablePoint(const std::string& name)
{
    if (name.empty() || name[0] != 't')
        return -1;
    // Steps over blanks and a sign to make sure that a digit follows. This is what keeps names
    // such as "target" or "type" from being taken for table points.
    std::size_t i = 1;
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i])))
        ++i;
    if (i < name.size() && (name[i] == '+' || name[i] == '-'))
        ++i;
    if (i >= name.size() || name[i] < '0' || name[i] > '9')
        return -1;
    // Points outside the table move to its nearer end: "t200" becomes 127 and "t-5" becomes 0.
    return std::clamp(patchInt(name.substr(1)), 0, ExternalModulationSlot::kTableEntries - 1);
}

} // namespace

void writeModulationTargets(const ModulationRouting& r, bool bypass, PatchTextWriter& out, int level)
{
    // Counts the entries written, not the position in the routing. Entries without a target name
    // are skipped and the rest close up: with names at 0 and 2 the text holds "target" and
    // "target_1".
    std::int32_t k = 0;
    // The record's count is not trusted to stay within the array.
    const std::int32_t count = std::clamp(r.count, 0, kRoutingEntries);
    for (std::int32_t i = 0; i < count; ++i) {
        const RoutingEntry& e = r.entries[i];
        const char* name = modulationTargetName(e.target);
        if (name == nullptr)
            continue;
        const std::string suffix = k == 0 ? std::string() : "_" + std::to_string(k);
        out.text(level, "target" + suffix, name);
        out.number(level, "intensity" + suffix, e.intensity);
        // The modulator index is meaningful only for targets that point at another modulator, so
        // other targets get no such line.
        if (targetNamesModulator(e.target))
            out.integer(level, "targetModIdx" + suffix, e.targetModIdx);
        ++k;
    }
    out.flag(level, "bypass", bypass);
}

// Fills the routing from the pairs of a slot. Names without a number belong to entry 0, names with
// one to that entry; a missing bypass line means active. Entries that the text does not mention
// keep their earlier contents.
void readModulationTargets(ModulationRouting& r, std::uint8_t& bypass, ValuePairList pairs)
{
    bypass = 0;
    std::int32_t highest = 0;
    std::int32_t count = 0;
    RoutingEntry& first = r.entries[0];
    // Numbered entries outside the sixteen are ignored.
    const auto entry = [&r](std::optional<std::int32_t> n) -> RoutingEntry* {
        return n && *n >= 0 && *n < kRoutingEntries ? &r.entries[*n] : nullptr;
    };
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        // Read as 32 bits because integer needs that type, then narrowed to the 16 bits of the
        // entry.
        std::int32_t modIdx = 0;
        if (v.integer("targetModIdx", modIdx)) {
            first.targetModIdx = static_cast<std::int16_t>(modIdx);
            continue;
        }
        if (v.real("intensity", first.intensity) || v.flag("bypass", bypass))
            continue;
        if (p.name == "target") {
            modulationTargetFromName(p.value.c_str(), first.target);
            continue;
        }
        // "targetModIdx_1" cannot be caught here by mistake: after "target" it has an M where this
        // prefix has an underscore.
        if (const auto n = numberAfter(p.name, "target_")) {
            // Only a known target name raises the highest entry; an intensity or index line alone
            // does not make an entry count.
            if (RoutingEntry* e = entry(n); e && modulationTargetFromName(p.value.c_str(), e->target))
                highest = std::max(highest, *n);
        } else if (const auto m = numberAfter(p.name, "intensity_")) {
            if (RoutingEntry* e = entry(m))
                e->intensity = patchFloat(p.value);
        } else if (const auto k = numberAfter(p.name, "targetmodidx_")) {
            if (RoutingEntry* e = entry(k))
                e->targetModIdx = static_cast<std::int16_t>(patchInt(p.value));
        }
    }
    // The count is the highest entry plus one and therefore at least 1, even without a target
    // line. With target, target_1 and target_3 it is 4, and entry 2 is included as it stood.
    r.count = highest + 1;
}

// Writes an external slot and returns true, or returns false without writing anything when the
// slot is empty.
bool writeExternalModulation(
    const ExternalModulationSlot& s, PatchTextWriter& out, std::int32_t index, int level)
{
    if (s.state == 0)
        return false;
    const int in = level + 1;
    out.openIndexed(level, "VmSS_ExtMod", index, kExtModElementVersion);
    writeModulationTargets(s.routing, s.bypass != 0, out, in);
    out.number(in, "delay", s.delay);
    // Source is compared with the table's size before the lookup, and the null at 0 is tested as
    // well, so an unnamed source never passes a null pointer to the writer.
    out.text(in, "source", s.source < std::size(kSources) && kSources[s.source] ? kSources[s.source] : "");
    if (s.source == kSourceMidiCC)
        out.integer(in, "ccNumber", s.ccNumber);
    if (s.tableUsed)
        writeModulationTable(s, out, in);
    out.close(level, "VmSS_ExtMod");
    return true;
}

void readExternalModulation(ExternalModulationSlot& s, ValuePairList pairs, std::uint16_t version)
{
    s.version = version;
    // Marks the slot as taken; writeExternalModulation skips slots whose state is 0.
    s.state = 1;
    // Walks the same pairs for the routing first; the loop below then picks out the names that
    // belong to the slot itself.
    readModulationTargets(s.routing, s.bypass, pairs);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        std::int32_t cc = 0;
        // Starts from the slot's source, so a known name with an unknown value writes back the
        // same number. Both locals are there because the fields are single bytes.
        std::int32_t source = s.source;
        if (v.integer("ccNumber", cc))
            s.ccNumber = static_cast<std::uint8_t>(cc);
        else if (v.choice("source", kSources, 0, source))
            s.source = static_cast<std::uint8_t>(source);
        else
            (void)v.real("delay", s.delay);
    }
}

// Writes the points that were set by name, not the interpolated ones between them; the reader
// fills those in again from the same points.
void writeModulationTable(const ExternalModulationSlot& s, PatchTextWriter& out, int level)
{
    out.open(level, "ModTable", 0);
    bool any = false;
    for (std::int32_t i = 0; i < ExternalModulationSlot::kTableEntries; ++i) {
        // One bit for each point, 32 to a word: point 40 is bit 8 of word 1.
        if (s.setEntryMask[i / 32] & (1u << (i % 32))) {
            out.number(level + 1, "t" + std::to_string(i), s.mappingTable[i]);
            any = true;
        }
    }
    if (!any) {
        // An element without points would not load again: its two ends stand in.
        out.number(level + 1, "t0", s.mappingTable[0]);
        out.number(level + 1, "t127", s.mappingTable[ExternalModulationSlot::kTableEntries - 1]);
    }
    out.close(level, "ModTable");
}

// Fills the mapping table from "t" points and joins neighbouring points with straight lines. The
// slot's source has to be read before this, because the last step depends on it. Entries before
// the first and after the last point keep what the table held.
void readModulationTable(ExternalModulationSlot& s, ValuePairList pairs)
{
    s.tableUsed = 1;
    s.tableReady = 1;
    // The mask has to hold the points of this text alone, or a later save would write points left
    // from an earlier table. It is cleared before the memory test, so without a table no point is
    // marked.
    std::fill(std::begin(s.setEntryMask), std::end(s.setEntryMask), 0u);
    float* table = s.mappingTable.values();
    if (!table)
        return; // no memory for the table: it reads as zeros
    std::int32_t previous = -1;
    for (const ValuePairNode& p : pairs) {
        const std::int32_t n = tablePoint(p.name);
        if (n < 0)
            continue;
        const float value = patchFloat(p.value);
        table[n] = value;
        s.setEntryMask[n / 32] |= 1u << (n % 32);
        // Interpolates only over a real gap to a higher point. Neighbours need nothing between
        // them, and a point that repeats or goes back is stored without a line drawn to it.
        if (previous >= 0 && n != previous + 1 && previous < n) {
            const float start = table[previous];
            // With t0 = 0 and t4 = 1 the step is 0.25, and the loop sets entries 0 to 3 to 0,
            // 0.25, 0.5 and 0.75; entry 4 was stored above. Since n is greater than previous, the
            // divisor is never zero.
            const float step = (value - start) / static_cast<float>(n - previous);
            float x = start;
            for (std::int32_t i = previous; i < n; ++i) {
                table[i] = x;
                x += step;
            }
        }
        previous = n;
    }
    // Pitch bend and key position keep negative values; for other sources they are raised to 0.
    // This waits until the lines are drawn: from -1 at t0 to 1 at t4 it gives 0, 0, 0, 0.5, 1,
    // while raising the points first would give 0, 0.25, 0.5, 0.75, 1.
    if (s.source != kSourcePitchBend && s.source != kSourceKeyPos)
        for (std::int32_t i = 0; i < ExternalModulationSlot::kTableEntries; ++i)
            table[i] = std::max(table[i], 0.0f);
}

// Writes an internal slot with its routing, the lines its kind uses and one inner element; returns
// false and writes nothing for a kind outside the range.
bool writeInternalModulator(
    const InternalModulatorSlot& s, PatchTextWriter& out, std::int32_t index, int level)
{
    if (s.kind < kModLfo || s.kind > kModXSync)
        return false;
    const int in = level + 1;
    out.openIndexed(level, "VmSS_IntMod", index, kIntModElementVersion);
    writeModulationTargets(s.routing, s.bypass != 0, out, in);
    // The rate belongs to the kinds that run by themselves; envelopes, followers and glides get no
    // frequency line.
    if (s.kind == kModLfo || s.kind == kModArpeggiator) {
        out.number(in, "frequency", s.frequency);
        writeSync(out, in, "noteValue_frequency", s.frequencySync);
    }
    if (s.kind == kModLfo)
        out.number(in, "pulseWidth", s.pulseWidth);
    if (s.kind != kModXSync)
        out.flag(in, "retrigger", s.retrigger != 0);
    switch (s.kind) {
    case kModLfo:
        writeLfoElement(s, out, in);
        break;
    case kModEnvelope:
        writeEnvelopeElement(s.envelope, out, in);
        break;
    case kModArpeggiator:
        writeArpeggElement(s, out, in);
        break;
    case kModEnvFollow:
        writeEnvFollowElement(s, out, in);
        break;
    case kModGlide:
        writeGlideElement(s, out, in);
        break;
    // The range test at the top leaves kModXSync for this branch. Its opening line has a fixed
    // type and version, and its single value is the index of a modulator.
    default:
        out.line(in, "<XSync type=\"none\" version=\"0.0\">");
        out.integer(in + 1, "modIdx", s.modIdx);
        out.close(in, "XSync");
        break;
    }
    out.close(level, "VmSS_IntMod");
    return true;
}

// Reads an internal slot from one flat list that holds the lines of the outer and the inner
// element together. inner names the inner element and type its variant; each step below picks its
// own names from the full list.
void readInternalModulator(InternalModulatorSlot& s, ValuePairList pairs, std::string_view inner,
    std::string_view type, std::uint16_t version, std::uint16_t innerVersion)
{
    resetSendSync(s.frequencySync);
    s.version = version;
    readModulationTargets(s.routing, s.bypass, pairs);
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        (void)(v.noteValue("noteValue_frequency", s.frequencySync) || v.real("frequency", s.frequency)
            || v.real("pulseWidth", s.pulseWidth) || v.flag("retrigger", s.retrigger));
    }
    // The table position is the kind itself. An unknown inner element makes the slot empty,
    // although its routing and common lines have been read by then.
    const std::int32_t kind = typeNumber(kInnerElements, inner);
    s.kind = kind < 0 ? kModEmpty : kind;
    switch (s.kind) {
    case kModLfo:
        readLfoElement(s, pairs, type);
        break;
    case kModEnvelope:
        readEnvelopeElement(s.envelope, pairs, type);
        break;
    case kModArpeggiator:
        // This reader alone gets the inner version; it stores it in the slot over the outer one.
        readArpeggElement(s, pairs, type, innerVersion);
        break;
    case kModEnvFollow:
        readEnvFollowElement(s, pairs, type);
        break;
    case kModGlide:
        readGlideElement(s, pairs, type);
        break;
    case kModXSync:
        for (const ValuePairNode& p : pairs)
            (void)PairReader(p, count).integer("modIdx", s.modIdx);
        break;
    default:
        break;
    }
}

// ---- send effects --------------------------------------------------------------------------

namespace {

// The common frame of the send effect readers, for records with bypass, returnLevel and on. body
// sees just the pairs that neither shared name took.
template <typename Record, typename Body> std::int32_t readSend(Record& r, ValuePairList pairs, Body body)
{
    r.bypass = false;
    std::int32_t count = 0;
    for (const ValuePairNode& p : pairs) {
        const PairReader v(p, count);
        if (!v.flag("bypass", r.bypass) && !v.real("returnLevel", r.returnLevel))
            body(v);
    }
    // Reading an element switches the effect on whatever lines it had, even none; bypass is
    // separate and off unless the text sets it.
    r.on = true;
    return count;
}

// The counterpart of readSend. An effect that is off keeps only a short form and returns 0, so its
// settings do not survive a save; one that is on but bypassed is written in full.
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
    // Done before readSend walks the pairs, as a reset afterwards would wipe the note value just
    // read.
    resetSendSync(r.sync);
    return readSend(r, pairs, [&r](const PairReader& v) {
        (void)(v.real("time", r.time) || v.real("feedback", r.feedback) || v.real("panning", r.panning)
            || v.real("damping", r.damping) || v.noteValue("noteValue_time", r.sync));
    });
}

std::int32_t readChorusEffect(ChorusParameters& r, ValuePairList pairs, std::uint16_t)
{
    // The chorus syncs its speed, so the same record field is filled from noteValue_speed here and
    // from noteValue_time in the delay.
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
    // The reverb has no synced value, so there is no sync to reset.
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
        // The free time above is written in any case; this line is added only while the sync is
        // on, which is what the reader's reset relies on.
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
