/*
 * Keeps automation objects in an array that may have holes and moves incoming source values
 * through them. receiveValue filters by controller, type, level and soft take-over, sets the glide
 * target and takes the first step; smooth takes the later steps until each object is close enough.
 * Both go through glide, which writes the target and notes in m_anyMoving whether more steps are
 * due. assign and remove maintain the array, its used length m_count and the type flags that let
 * receiveValue return early.
 */
#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Parameters/ParameterIds.h"

#include <cmath>

namespace zorvik {

namespace {

std::unique_ptr<AutomationObject> makeObject(AutomationFamily family)
{
    using F = AutomationFamily;
    switch (family) {
    case F::kFilter:
        return std::make_unique<FilterAutomation>();
    case F::kPlayback:
        return std::make_unique<PlaybackAutomation>();
    case F::kDistortion:
        return std::make_unique<DistortionAutomation>();
    case F::kLoFi:
        return std::make_unique<LoFiAutomation>();
    case F::kStereo:
        return std::make_unique<StereoAutomation>();
    case F::kInverter:
        return std::make_unique<InverterAutomation>();
    case F::kShaper:
        return std::make_unique<ShaperAutomation>();
    case F::kCompressor:
        return std::make_unique<CompressorAutomation>();
    case F::kChorus:
        return std::make_unique<ChorusAutomation>();
    case F::kFlanger:
        return std::make_unique<FlangerAutomation>();
    case F::kPhaser:
        return std::make_unique<PhaserAutomation>();
    case F::kReverb:
        return std::make_unique<ReverbAutomation>();
    case F::kDelay:
        return std::make_unique<DelayAutomation>();
    case F::kSendLevel:
        return std::make_unique<SendLevelAutomation>();
    case F::kLevel:
        return std::make_unique<LevelAutomation>();
    case F::kEnvelopeAhdsr:
        return std::make_unique<EnvelopeAhdsrAutomation>();
    case F::kEnvelopeDbd:
        return std::make_unique<EnvelopeDbdAutomation>();
    case F::kGlide:
        return std::make_unique<GlideAutomation>();
    case F::kLfo:
        return std::make_unique<LfoAutomation>();
    case F::kEnvelopeFollower:
        return std::make_unique<EnvelopeFollowerAutomation>();
    case F::kIntMod:
        return std::make_unique<IntModAutomation>();
    case F::kExtMod:
        return std::make_unique<ExtModAutomation>();
    case F::kNone:
        break;
    }
    return nullptr;
}

// Internal modulator slots 0..15, external modulation slots 0..31.
bool modulatorIndexFits(AutomationFamily family, std::int32_t m) noexcept
{
    // Only the upper bound is tested, so callers must first raise a negative index to 0, as assign
    // does.
    if (familyUsesInternalModulator(family))
        return m < 16;
    if (family == AutomationFamily::kExtMod)
        return m < 32;
    return true;
}

bool typeMatches(std::int32_t objectType, std::int32_t wanted) noexcept
{
    // The wildcard works on the wanted side only: an object stored with kAnyType is not found by a
    // search for MIDI or host automation.
    return wanted == AutomationObject::kAnyType || objectType == wanted;
}

// Whether a target exists in playback mode `mode`; targets that do not
// depend on the mode give nothing.
int playbackTargetEnabled(std::int32_t target, std::int32_t mode) noexcept
{
    // Three-way answer for setEnabledBy: 1 switches the object on, 0 switches it off, and -1
    // leaves its flag as it was.
    switch (target) {
    case parameters::kSmooth:
        return mode == 1 || mode == 2;
    case parameters::kFormant:
        return mode == 1;
    case parameters::kSpeed:
        return mode == 1 || mode == 2 || mode == 4 || mode == 5;
    case parameters::kGrainLength:
        return mode == 2;
    case parameters::kSliceAttack:
    case parameters::kSliceRelease:
        return mode == 4;
    default:
        return -1;
    }
}

// Same three-way answer as playbackTargetEnabled. The last three ranges build up with the filter
// type: 16 enables 18..20, 17 adds 21..23 and 18 adds 24..26. Ids 4, 16, 17 and 27 fall through to
// -1.
int filterTargetEnabled(std::int32_t target, std::int32_t f) noexcept
{
    if (target == 2 || target == 3)
        return f != 0 && f != 16 && f != 17 && f != 18;
    if (target >= 5 && target <= 15)
        return f == 15;
    if (target >= 18 && target <= 20)
        return f >= 16 && f <= 18;
    if (target >= 21 && target <= 23)
        return f == 17 || f == 18;
    if (target >= 24 && target <= 26)
        return f == 18;
    return -1;
}

} // namespace

AutomationTable::~AutomationTable() = default;

void AutomationTable::clear() noexcept
{
    // Only the objects are destroyed; the array itself stays allocated for the next assign.
    for (std::int32_t i = 0; i < m_count; ++i)
        m_entries[static_cast<std::size_t>(i)].reset();
    m_count = 0;
    m_hasMidiObjects = false;
    m_hasHostObjects = false;
}

void AutomationTable::updateTypeFlags() noexcept
{
    // Counted afresh over the whole table, since removing one object does not tell whether another
    // of its type remains.
    bool midi = false;
    bool hostAutomation = false;
    for (std::int32_t i = 0; i < m_count; ++i) {
        const AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (!o)
            continue;
        midi = midi || o->type == AutomationObject::kMidiController;
        hostAutomation = hostAutomation || o->type == AutomationObject::kHostAutomation;
    }
    m_hasMidiObjects = midi;
    m_hasHostObjects = hostAutomation;
}

std::int32_t AutomationTable::indexOf(
    std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) const noexcept
{
    // Negative indices count as 0 here and in assign, so a caller that passes -1 for a target
    // without a slot still finds its object.
    const std::int32_t m = modulatorIndex > 0 ? modulatorIndex : 0;
    for (std::int32_t i = 0; i < m_count; ++i) {
        const AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (o && o->targetId() == targetId && o->modulatorIndex == m && typeMatches(o->type, type))
            return i;
    }
    return -1;
}

AutomationObject* AutomationTable::find(
    std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) const noexcept
{
    return entry(indexOf(targetId, type, modulatorIndex));
}

AutomationObject* AutomationTable::findByController(std::int32_t controller, std::int32_t type) const noexcept
{
    // Several objects may share a controller; this gives the first in table order. The type must
    // be equal, with no wildcard.
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (o && o->controller == controller && o->type == type)
            return o;
    }
    return nullptr;
}

AutomationObject* AutomationTable::assign(AutomationHost* host, std::int32_t targetId, std::int32_t type,
    std::int32_t instrumentSlot, std::int32_t groupIndex, std::int32_t modulatorIndex)
{
    const AutomationFamily family = automationFamily(targetId);
    const std::int32_t m = modulatorIndex > 0 ? modulatorIndex : 0;
    // Refused before anything is removed, so an invalid request leaves an existing assignment in
    // place.
    if (family == AutomationFamily::kNone || (groupIndex < 0 && familyNeedsGroup(family))
        || !modulatorIndexFits(family, m))
        return nullptr;
    // One object per target, type and modulator slot: an earlier one makes way first, which also
    // frees its place for the search below. kAnyType skips this, as it would match and remove an
    // object of another type.
    if (type != AutomationObject::kAnyType && indexOf(targetId, type, m) >= 0)
        remove(targetId, type, m);

    // Takes the first hole, or the end if there is none: with places 0 and 2 filled and m_count 3,
    // the new object goes to 1. On an empty table m_count is 0, so the array is not touched before
    // it exists.
    std::int32_t i = 0;
    while (i < m_count && m_entries[static_cast<std::size_t>(i)])
        ++i;
    if (i >= kMaxObjects)
        return nullptr;
    if (!m_entries)
        m_entries = std::make_unique<Entries>(kEntries); // all empty

    std::unique_ptr<AutomationObject> o = makeObject(family);
    if (!o)
        return nullptr;
    o->curve.setFromDescriptor(targetId);
    o->host = host;
    o->groupIndex = groupIndex;
    o->instrumentSlot = instrumentSlot;
    o->modulatorIndex = m;
    o->type = type;
    o->enabled.store(true, std::memory_order_relaxed);
    o->applied = false;
    // The table keeps ownership, so the returned pointer holds until the object is removed,
    // replaced or the table cleared. Its controller is still the default 0 at this point.
    AutomationObject* created = o.get();
    m_entries[static_cast<std::size_t>(i)] = std::move(o);
    // Filling a hole leaves the used length alone; only an append extends it.
    if (i == m_count)
        ++m_count;
    updateTypeFlags();
    return created;
}

void AutomationTable::remove(std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex) noexcept
{
    const std::int32_t i = indexOf(targetId, type, modulatorIndex);
    if (i < 0)
        return;
    m_entries[static_cast<std::size_t>(i)].reset();
    // A hole in the middle stays, so the other objects keep their places. Removing the last one
    // also drops the holes before it: with places 0 and 1 filled, 2 empty and 3 removed, m_count
    // falls from 4 to 2.
    if (i == m_count - 1) {
        while (m_count > 0 && !m_entries[static_cast<std::size_t>(m_count - 1)])
            --m_count;
    }
    updateTypeFlags();
}

void AutomationTable::swapModulatorIndices(std::int32_t a, std::int32_t b) noexcept
{
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        // Filter, level and external-slot objects keep their index: only
        // objects of an internal modulator follow the exchanged slots.
        if (!o || !familyUsesInternalModulator(o->family()))
            continue;
        // The else matters: an object just moved from a to b would otherwise be moved straight
        // back.
        if (o->modulatorIndex == a)
            o->modulatorIndex = b;
        else if (o->modulatorIndex == b)
            o->modulatorIndex = a;
    }
}

template <typename Rule> void AutomationTable::setEnabledBy(Rule rule) noexcept
{
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (!o)
            continue;
        const int on = rule(o->targetId());
        // A negative answer means the rule has no say on this target, so the playback rule and the
        // filter rule can run over the same table one after the other.
        if (on >= 0)
            o->enabled.store(on != 0, std::memory_order_relaxed);
    }
}

void AutomationTable::enableForPlaybackMode(std::int32_t mode) noexcept
{
    setEnabledBy([mode](std::int32_t target) { return playbackTargetEnabled(target, mode); });
}

void AutomationTable::enableForFilterType(std::int32_t filterType) noexcept
{
    setEnabledBy([filterType](std::int32_t target) { return filterTargetEnabled(target, filterType); });
}

void AutomationTable::applyValue(
    std::int32_t targetId, std::int32_t type, std::int32_t modulatorIndex, float value) noexcept
{
    const std::int32_t m = modulatorIndex > 0 ? modulatorIndex : 0;
    // Unlike find, this does not stop at the first match: with kAnyType a target bound to both a
    // MIDI controller and a host slot updates both objects. Disabled objects receive the value
    // too.
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (o && o->targetId() == targetId && o->modulatorIndex == m && typeMatches(o->type, type))
            o->setValue(value);
    }
}

void AutomationTable::glide(AutomationObject& o) noexcept
{
    ParameterCurve& c = o.curve;
    // Covers a fixed share of the remaining distance: from 0.2 towards 1.0 with a coefficient of
    // 0.25 the control goes to 0.4, then to 0.55.
    c.control = c.control + (c.targetControl - c.control) * c.smoothing;
    const float distance = std::fabs(c.targetControl - c.control);
    // The glide ends within 1/128 for MIDI, just under one controller step of 1/127, and within
    // 1/32768 for host automation. The control stays where it stopped and is not set to the
    // target.
    if (o.type == AutomationObject::kMidiController)
        c.moving = distance > 0.0078125f;
    else if (o.type == AutomationObject::kHostAutomation)
        c.moving = distance > 0.000030517578125f;
    // Only ever raised here; smooth lowers it before its pass, so one object that has arrived
    // cannot cancel the steps another still needs.
    m_anyMoving = m_anyMoving || c.moving;
    // apply() sends this member, so it has to be refreshed first. The change is marked after the
    // target has been written.
    o.unitValue = c.unitValue();
    o.applied = true;
    o.apply();
    o.markChange(c.control);
}

void AutomationTable::receiveValue(
    std::int32_t controller, std::int32_t type, float value, bool groupLevel) noexcept
{
    if ((type == AutomationObject::kMidiController && !m_hasMidiObjects)
        || (type == AutomationObject::kHostAutomation && !m_hasHostObjects))
        return;
    const double v = static_cast<double>(value);
    // There is no early exit, so one controller can drive several targets. groupLevel picks either
    // group objects or instrument objects, never both in one call.
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (!o || o->controller != controller || o->type != type
            || !o->enabled.load(std::memory_order_relaxed) || (o->groupIndex >= 0) != groupLevel)
            continue;
        if (o->softTakeOver) {
            const double p = static_cast<double>(o->parameterValue.load(std::memory_order_relaxed));
            bool pass = false;
            // The source must pass the parameter by 0.001 before it takes hold. With the parameter
            // at 0.5 and state 2, 0.4 is ignored and 0.6 passes. At the ends there is no room
            // beyond the parameter: at 1.0 no value in range could reach 1.001, so anything from
            // 0.99 up passes, and likewise 0.01 or less at the bottom.
            switch (o->takeOverState.load(std::memory_order_relaxed)) {
            case 0:
                pass = true;
                break;
            case 2:
                pass = v >= p + 0.001 || (v >= 0.99 && p >= 0.99);
                break;
            case 1:
                pass = v <= p - 0.001 || (v <= 0.01 && p <= 0.01);
                break;
            default:
                break;
            }
            if (!pass)
                continue;
            // Once caught, the source passes freely until setValue records a value that differs
            // from the control.
            o->takeOverState.store(0, std::memory_order_relaxed);
        }
        o->curve.targetControl = value;
        o->curve.moving = true;
        // The first step is taken at once, so an object without a glide time reaches its value
        // here and needs no smooth call.
        glide(*o);
    }
}

void AutomationTable::smooth() noexcept
{
    if (!m_anyMoving)
        return;
    // Cleared before the loop because glide raises it again for each object still short of its
    // target; clearing it afterwards would stop every glide after one pass. Each call is one step,
    // and setDelay reckons with one step per 512 frames.
    m_anyMoving = false;
    for (std::int32_t i = 0; i < m_count; ++i) {
        AutomationObject* o = m_entries[static_cast<std::size_t>(i)].get();
        if (o && o->curve.moving && o->enabled.load(std::memory_order_relaxed))
            glide(*o);
    }
}

} // namespace zorvik
