/*
 * Recycles the memory of zones, gives them their defaults, fills them from saved name and value
 * pairs, and keeps their sample range, loops and key and velocity ranges within limits. The
 * methods share one convention: sampleStart counts from the sample's first frame, while sampleEnd
 * is zero or a negative offset from its last, so a zone plays up to frames + sampleEnd. Reading
 * stores raw numbers first, then clamps them against the attached sample, then reports the played
 * length to the group. Most steps that depend on the sample do nothing while none is attached, so
 * it has to be set beforehand. Slice snapping and the merge test work on the values as they stand.
 */
#include "Engine/Core/Zone.h"

#include "Engine/Core/Group.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_ZONE_BLOCKS_DIRECT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_ZONE_BLOCKS_DIRECT 1
#endif
#endif

namespace zorvik {

namespace {

// Freed zone blocks, last freed first out, at most kKept of them. Under the
// address sanitizer every block goes to the heap and back, so that a zone
// used after it was freed is still caught.
class ZoneBlocks {
public:
    static constexpr std::size_t kKept = 4096; // an instrument's most zones

    static ZoneBlocks& instance()
    {
        static ZoneBlocks* blocks = new ZoneBlocks; // outlives every static holding a zone
        return *blocks;
    }

    // Pops the block freed last, or asks the heap when the list is empty. The heap call sits
    // outside the lock's scope, so other threads don't wait for it. Returns null when the heap has
    // nothing left.
    void* take() noexcept
    {
#if !defined(ZORVIK_ZONE_BLOCKS_DIRECT)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (Free* f = m_free) {
                m_free = f->next;
                --m_count;
                return f;
            }
        }
#endif
        return ::operator new(sizeof(Zone), std::nothrow);
    }

    // The block must be non-null, exactly sizeof(Zone) long and its zone already destroyed,
    // because the list link is written over its first bytes. Once 4096 blocks are kept, further
    // ones go back to the heap.
    void give(void* p) noexcept
    {
#if !defined(ZORVIK_ZONE_BLOCKS_DIRECT)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count < kKept) {
                // Free{m_free} is built before the assignment, so the new head points at the old
                // one.
                m_free = new (p) Free{m_free};
                ++m_count;
                return;
            }
        }
#endif
        ::operator delete(p);
    }

private:
    struct Free {
        Free* next;
    };
    static_assert(sizeof(Free) <= sizeof(Zone));
    // Guards both the list head and the count, which must change together.
    std::mutex m_mutex;
    Free* m_free = nullptr;
    std::size_t m_count = 0;
};

} // namespace

void* Zone::operator new(std::size_t size)
{
    // The unqualified call finds the class's own nothrow form, so both kinds of new draw on the
    // same blocks.
    if (void* p = operator new(size, std::nothrow))
        return p;
    throw std::bad_alloc();
}

void* Zone::operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // A derived class without its own operator new arrives here with its own size, which a pooled
    // block may not hold.
    if (size != sizeof(Zone))
        return ::operator new(size, std::nothrow);
    return ZoneBlocks::instance().take();
}

void Zone::operator delete(void* p, std::size_t size) noexcept
{
    if (!p)
        return;
    // Mirrors the test in operator new, so only blocks of exactly sizeof(Zone) enter the list and
    // take() can hand out any of them unchecked.
    if (size != sizeof(Zone)) {
        ::operator delete(p);
        return;
    }
    ZoneBlocks::instance().give(p);
}

void Zone::operator delete(void* p, std::size_t size, const std::nothrow_t&) noexcept
{
    operator delete(p, size);
}

void Zone::init()
{
    reserved0 = 0;
    reserved1 = -1;
    selectedForEdit = 0;
    stereo = 1;
    mRetriggerInfo = RetriggerInfo();
    // Only drops the pointer; the sample itself is not freed here.
    sample = nullptr;
    sliceMarkers.free();
    slicerSens = 0.0f;
    sourceZoneIdx = -1;
    sourceZoneSliceIdx = -1;
    expandedSliceKey = -1;
    origTempo = -1.0f;
    for (ZoneLoop& l : loops)
        l = ZoneLoop();
    sampleStart = 0;
    sampleEnd = 0;
    // Zero is a valid key but not a valid velocity for clampRanges, which raises both velocities
    // to 1.
    lowVelocity = highVelocity = lowKey = highKey = 0;
    fadeLowVelo = fadeHighVelo = fadeLowKey = fadeHighKey = 0;
    rootKey = 36;
    nameClash = 0;
    ready.store(0, std::memory_order_release);
    zoneVolume = 1.0f;
    zonePan = 0.5f;
    zoneTune = 1.0f;
}

std::int32_t Zone::frames() const
{
    return sample ? sample->frames : 0;
}

namespace {

// The names of a zone's Parameters element, sorted for a binary search.
enum class ZoneParameter {
    // Each enumerator's value is the index of its name in kZoneParameterNames, so both lists must
    // be changed together and in the same order.
    kExpandedSliceKey,
    kFadeHighKey,
    kFadeHighVelo,
    kFadeLowKey,
    kFadeLowVelo,
    kHighKey,
    kHighVelocity,
    kLowKey,
    kLowVelocity,
    kRetriggerActive,
    kRetriggerBars,
    kRetriggerBeats,
    kRetriggerClockCount,
    kRetriggerLengthMode,
    kRetriggerSignDenominator,
    kRetriggerSignNominator,
    kOrigTempo,
    kRootKey,
    kSampleEnd,
    kSampleStart,
    kSlicerSens,
    kSourceZoneIdx,
    kSourceZoneSliceIdx,
    kZonePan,
    kZoneTune,
    kZoneVolume,
};

constexpr std::string_view kZoneParameterNames[] = {
    "expandedSliceKey",
    "fadeHighKey",
    "fadeHighVelo",
    "fadeLowKey",
    "fadeLowVelo",
    "highKey",
    "highVelocity",
    "lowKey",
    "lowVelocity",
    "mRetriggerInfo.active",
    "mRetriggerInfo.bars",
    "mRetriggerInfo.beats",
    "mRetriggerInfo.clockCount",
    "mRetriggerInfo.lengthMode",
    "mRetriggerInfo.signDenominator",
    "mRetriggerInfo.signNominator",
    "origTempo",
    "rootKey",
    "sampleEnd",
    "sampleStart",
    "slicerSens",
    "sourceZoneIdx",
    "sourceZoneSliceIdx",
    "zonePan",
    "zoneTune",
    "zoneVolume",
};
// This and the next check catch a missing name and an unsorted one. They can't see two enumerators
// swapped, which would send values to the wrong fields.
static_assert(std::size(kZoneParameterNames) == static_cast<std::size_t>(ZoneParameter::kZoneVolume) + 1);
static_assert(std::ranges::is_sorted(kZoneParameterNames));

std::optional<ZoneParameter> zoneParameter(std::string_view name)
{
    const auto* const end = std::end(kZoneParameterNames);
    // An unknown name yields the place where it would be inserted, hence the comparison below.
    // "lowPan", for instance, lands on index 8, "lowVelocity", and is rejected.
    const auto* const it = std::lower_bound(std::begin(kZoneParameterNames), end, name);
    if (it == end || *it != name)
        return std::nullopt;
    return static_cast<ZoneParameter>(it - std::begin(kZoneParameterNames));
}

// The order the writer puts the names in. A saved zone is read with one
// comparison a name; names in any other order, repeated or unknown fall back
// to the search and the reading goes on after the name found.
constexpr ZoneParameter kWrittenOrder[] = {
    ZoneParameter::kLowKey,
    ZoneParameter::kHighKey,
    ZoneParameter::kLowVelocity,
    ZoneParameter::kHighVelocity,
    ZoneParameter::kFadeLowKey,
    ZoneParameter::kFadeHighKey,
    ZoneParameter::kFadeLowVelo,
    ZoneParameter::kFadeHighVelo,
    ZoneParameter::kRootKey,
    ZoneParameter::kSampleStart,
    ZoneParameter::kSampleEnd,
    ZoneParameter::kZoneVolume,
    ZoneParameter::kZonePan,
    ZoneParameter::kZoneTune,
    ZoneParameter::kSlicerSens,
    ZoneParameter::kSourceZoneIdx,
    ZoneParameter::kSourceZoneSliceIdx,
    ZoneParameter::kExpandedSliceKey,
    ZoneParameter::kOrigTempo,
    ZoneParameter::kRetriggerActive,
    ZoneParameter::kRetriggerClockCount,
    ZoneParameter::kRetriggerLengthMode,
    ZoneParameter::kRetriggerBars,
    ZoneParameter::kRetriggerBeats,
    ZoneParameter::kRetriggerSignNominator,
    ZoneParameter::kRetriggerSignDenominator,
};
static_assert(std::size(kWrittenOrder) == std::size(kZoneParameterNames));

// The inverse of kWrittenOrder: for each parameter, its place in the written order. kRootKey has
// the value 17 but is written ninth, so of[17] is 8.
struct WrittenPositions {
    std::uint8_t of[std::size(kWrittenOrder)] = {};
    constexpr WrittenPositions()
    {
        for (std::size_t i = 0; i < std::size(kWrittenOrder); ++i)
            of[static_cast<std::size_t>(kWrittenOrder[i])] = static_cast<std::uint8_t>(i);
    }
};
constexpr WrittenPositions kWrittenPosition;

// A parameter left out of kWrittenOrder keeps position 0, where a different parameter stands, so
// the comparison fails. Together with the equal list sizes this also rules out duplicates.
constexpr bool writtenOrderNamesEveryParameterOnce()
{
    for (std::size_t i = 0; i < std::size(kWrittenOrder); ++i)
        if (kWrittenOrder[kWrittenPosition.of[i]] != static_cast<ZoneParameter>(i))
            return false;
    return true;
}
static_assert(writtenOrderNamesEveryParameterOnce());

bool sameName(std::string_view want, const std::string& name)
{
    return want == name;
}

// Names are found one line after another: the answer is a plain number in a
// register (a parameter's position, -1 for none), not an optional, which the
// compiler builds in memory byte by byte and then loads whole, a load that
// has to wait for both stores on every line.
class ZoneParameterReader {
public:
    // Tries the name expected next and searches only if that fails. After "rootKey" it expects
    // "sampleStart"; if "zonePan" comes instead, the search finds it at written position 12 and
    // "zoneTune" is expected next. An unknown name leaves the expectation as it was, so the name
    // after it can still match at once.
    int find(const std::string& name)
    {
        // After the last written name m_next equals the list's size, and indexing with it would
        // read past the end.
        if (m_next < std::size(kWrittenOrder)) {
            const ZoneParameter expected = kWrittenOrder[m_next];
            if (sameName(kZoneParameterNames[static_cast<std::size_t>(expected)], name)) {
                ++m_next;
                return static_cast<int>(expected);
            }
        }
        const std::optional<ZoneParameter> found = zoneParameter(name);
        if (!found)
            return -1;
        m_next = kWrittenPosition.of[static_cast<std::size_t>(*found)] + 1u;
        return static_cast<int>(*found);
    }

private:
    std::size_t m_next = 0;
};

} // namespace

// Unknown names are skipped, and of a repeated name the last value stays. Apart from the sample
// range, a field whose name is absent keeps its earlier value, so a fresh zone needs init() first.
// The result is always 0.
std::int32_t Zone::readParameters(ValuePairList pairs, std::uint16_t)
{
    // Without these two names the zone plays the whole sample, whatever range it had before.
    sampleStart = 0;
    sampleEnd = 0;
    ZoneParameterReader names;
    for (const ValuePairNode& p : pairs) {
        const int which = names.find(p.name);
        if (which < 0)
            continue;
        const std::string& v = p.value;
        // The cast keeps the low eight bits, so 300 becomes 44 and -1 becomes 255. Limiting keys
        // and velocities to 127 is left to clampRanges, which is not called here.
        const auto byte = [&v] { return static_cast<std::uint8_t>(patchInt(v)); };
        switch (static_cast<ZoneParameter>(which)) {
        case ZoneParameter::kLowKey:
            lowKey = byte();
            break;
        case ZoneParameter::kHighKey:
            highKey = byte();
            break;
        case ZoneParameter::kLowVelocity:
            lowVelocity = byte();
            break;
        case ZoneParameter::kHighVelocity:
            highVelocity = byte();
            break;
        case ZoneParameter::kFadeLowKey:
            fadeLowKey = byte();
            break;
        case ZoneParameter::kFadeHighKey:
            fadeHighKey = byte();
            break;
        case ZoneParameter::kFadeLowVelo:
            fadeLowVelo = byte();
            break;
        case ZoneParameter::kFadeHighVelo:
            fadeHighVelo = byte();
            break;
        case ZoneParameter::kRootKey:
            rootKey = byte();
            break;
        case ZoneParameter::kSampleStart:
            // Stored unchecked, because the limit for the start depends on sampleEnd, which may
            // come later in the list. clampToSample settles both after the loop.
            sampleStart = patchInt(v);
            break;
        case ZoneParameter::kSampleEnd:
            sampleEnd = patchInt(v);
            break;
        case ZoneParameter::kZoneVolume:
            zoneVolume = patchFloat(v);
            break;
        case ZoneParameter::kZonePan:
            zonePan = patchFloat(v);
            break;
        case ZoneParameter::kZoneTune:
            zoneTune = patchFloat(v);
            break;
        case ZoneParameter::kSlicerSens:
            slicerSens = patchFloat(v);
            break;
        case ZoneParameter::kSourceZoneIdx:
            sourceZoneIdx = patchInt(v);
            break;
        case ZoneParameter::kSourceZoneSliceIdx:
            sourceZoneSliceIdx = patchInt(v);
            break;
        case ZoneParameter::kExpandedSliceKey:
            expandedSliceKey = patchInt(v);
            break;
        case ZoneParameter::kOrigTempo:
            origTempo = patchFloat(v);
            break;
        case ZoneParameter::kRetriggerActive:
            mRetriggerInfo.active = patchFlag(v);
            break;
        case ZoneParameter::kRetriggerClockCount:
            mRetriggerInfo.clockCount = patchInt(v);
            break;
        case ZoneParameter::kRetriggerLengthMode:
            mRetriggerInfo.lengthMode = patchInt(v);
            break;
        case ZoneParameter::kRetriggerBars:
            mRetriggerInfo.bars = patchInt(v);
            break;
        case ZoneParameter::kRetriggerBeats:
            mRetriggerInfo.beats = patchInt(v);
            break;
        case ZoneParameter::kRetriggerSignNominator:
            mRetriggerInfo.signNominator = patchInt(v);
            break;
        case ZoneParameter::kRetriggerSignDenominator:
            mRetriggerInfo.signDenominator = patchInt(v);
            break;
        }
    }
    // Must come before the length is passed on, which is computed from the clamped start and end.
    clampToSample();
    passLengthToGroup(true, false, false);
    return 0;
}

// Caps come before swaps: a lowKey of 200 with a highKey of 60 becomes 127 and 60, then 60 to 127.
// Velocities end up within 1 to 127, keys within 0 to 127.
void Zone::clampRanges()
{
    auto cap = [](std::uint8_t& v) {
        if (v >= 128)
            v = 127;
    };
    cap(lowKey);
    cap(highKey);
    cap(rootKey);
    for (std::uint8_t* v : {&lowVelocity, &highVelocity}) {
        if (*v == 0)
            *v = 1;
        cap(*v);
    }
    if (highKey < lowKey)
        std::swap(lowKey, highKey);
    if (highVelocity < lowVelocity)
        std::swap(lowVelocity, highVelocity);
}

// Moves the start only, keeping it kMinZoneFrames (4) before the end. With 1000 frames and
// sampleEnd -100 the end is frame 900, so a requested start of 950 becomes 896. The sums are
// 64-bit because a start near the 32-bit limit would overflow.
void Zone::setSampleStart(std::int32_t start)
{
    if (!sample)
        return;
    const std::int64_t n = sample->frames;
    std::int64_t s = std::max<std::int64_t>(start, 0);
    if (s + kMinZoneFrames >= n + sampleEnd)
        s = n + sampleEnd - kMinZoneFrames;
    // If fewer than four frames lie before the end, the limit is negative and the start falls back
    // to 0.
    sampleStart = static_cast<std::int32_t>(std::max<std::int64_t>(s, 0));
}

// The counterpart of setSampleStart: here the start stays and the end gives way. With 1000 frames
// and a start of 896, a requested end of -200 becomes -100, which is frame 900. Positive values
// become 0, the sample's own end.
void Zone::setSampleEnd(std::int32_t end)
{
    if (!sample)
        return;
    const std::int64_t n = sample->frames;
    std::int64_t e = std::min<std::int64_t>(end, 0);
    if (n + e < static_cast<std::int64_t>(sampleStart) + kMinZoneFrames)
        e = static_cast<std::int64_t>(sampleStart) - n + kMinZoneFrames;
    sampleEnd = static_cast<std::int32_t>(std::min<std::int64_t>(e, 0));
}

void Zone::clampToSample()
{
    if (!sample)
        return;
    const std::int64_t n = std::max<std::int32_t>(sample->frames, 0);
    // Also keeps the clamps further down valid: with fewer than four frames their lower bound
    // would exceed the upper one, which std::clamp doesn't allow.
    if (n < kMinZoneFrames) {
        // Too short for the 4-frame rule: the whole sample plays, no loop.
        sampleStart = 0;
        sampleEnd = 0;
        for (ZoneLoop& l : loops)
            if (l.isActive()) {
                l.loopStart = 0;
                l.loopLength = static_cast<std::int32_t>(n);
                l.xfadeLength = 0;
            }
        return;
    }
    // The start is settled first and the end adapts to it. With 1000 frames, a start of 990 and an
    // end of -50, the start stays and the end becomes -6, leaving four frames.
    std::int64_t s = std::clamp<std::int64_t>(sampleStart, 0, n - kMinZoneFrames);
    std::int64_t e = std::clamp<std::int64_t>(sampleEnd, s + kMinZoneFrames - n, 0);
    sampleStart = static_cast<std::int32_t>(s);
    sampleEnd = static_cast<std::int32_t>(e);
    for (ZoneLoop& l : loops) {
        if (!l.isActive())
            continue;
        // Loops are held within the whole sample, not within sampleStart and sampleEnd. Since the
        // start is at most n - 4, there is always room for the shortest length.
        const std::int64_t ls = std::clamp<std::int64_t>(l.loopStart, 0, n - kMinZoneFrames);
        const std::int64_t ll = std::clamp<std::int64_t>(l.loopLength, kMinZoneFrames, n - ls);
        l.loopStart = static_cast<std::int32_t>(ls);
        l.loopLength = static_cast<std::int32_t>(ll);
        // The crossfade can't be longer than the frames in front of the loop: at loopStart 100, a
        // length of 300 becomes 100.
        l.xfadeLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(l.xfadeLength, 0, ls));
    }
}

// Gives the group the length in milliseconds, of the played range or of the whole sample. A rate
// of 0 is refused because it is the divisor.
void Zone::passLengthToGroup(bool useRange, bool force, bool recreate)
{
    if (!group || !sample || sample->rate == 0)
        return;
    // sampleEnd is zero or negative, so subtracting it adds to what is cut off. 44100 frames at
    // 44100 Hz with a start of 4410 and an end of -4410 leave 35280 frames, or 800 ms.
    const double played = static_cast<double>(sample->frames)
        - (useRange ? static_cast<double>(sampleStart) - sampleEnd : 0.0);
    group->setSampleLength(static_cast<float>(played / sample->rate * 1000.0), force, recreate);
}

void Zone::setSampleRate(float engineRate)
{
    if (!sample)
        return;
    // Converting a NaN, an infinity or a float too large for the integer is undefined, so these
    // become 0, as do zero and negative rates. Any fraction is cut off.
    const std::int32_t rate = std::isfinite(engineRate) && engineRate > 0.0f && engineRate < 2.0e9f
        ? static_cast<std::int32_t>(engineRate)
        : 0;
    // Both results live in the sample, so they hold for every zone that points to it. A 44100 Hz
    // sample at an engine rate of 48000 gets the ratio 0.91875; with either rate 0 the ratio is 1.
    sample->targetRate = rate;
    sample->rateRatio = (sample->rate != 0 && rate != 0) ? static_cast<double>(sample->rate) / rate : 1.0;
}

// Snaps loops to slice markers, for groups in slice machine mode only. The scans rely on markers
// in ascending order. With markers 0, 1000, 2000 and 3000, a loop from 1600 to 2400 first gets the
// start 2000, then the end 3000.
void Zone::clampLoops()
{
    if (!sample || !group || group->playback.playbackMode != Group::kSliceMachine
        || !sliceMarkers.isAllocated())
        return;
    const std::int32_t count = sliceMarkers.count();
    if (count <= 0)
        return;
    for (ZoneLoop& l : loops) {
        if (l.mode <= 2)
            continue;
        const std::int64_t end = static_cast<std::int64_t>(sample->frames) + sampleEnd;
        std::int64_t start = l.loopStart;
        std::int64_t length = l.loopLength;
        if (start + length > end)
            length = end - start;
        // Start snap.
        std::int32_t j = 0;
        // Afterwards j is the first marker at or past the start. If there is none, the start stays
        // where it is.
        while (j < count && sliceMarkers.position(j) < start)
            ++j;
        if (j < count) {
            std::int64_t newStart = sliceMarkers.position(j);
            if (j > 0) {
                const std::int64_t prev = sliceMarkers.position(j - 1);
                const std::int64_t cur = sliceMarkers.position(j);
                // The nearer marker wins and a tie goes to the earlier one. The last marker is not
                // taken when one precedes it, so a marker remains after the start for the loop's
                // end.
                newStart = (j != count - 1 && cur - start < start - prev) ? cur : prev;
            }
            // The end stays put while the start moves, unless fewer than four frames would remain.
            length = std::max<std::int64_t>(start + length - newStart, kMinZoneFrames);
            start = newStart;
        }
        // End snap.
        const std::int64_t e = start + length;
        // Markers before j lie before the loop's end, so the search can continue from j.
        std::int32_t k = std::max<std::int32_t>(j, 0);
        while (k < count && sliceMarkers.position(k) < e)
            ++k;
        if (k < count) {
            std::int64_t newEnd = sliceMarkers.position(k);
            if (k > 0) {
                const std::int64_t prev = sliceMarkers.position(k - 1);
                // An earlier marker must lie past the start, or the loop would have no length. In
                // the example above, 2000 is nearer to 2400 than 3000 is, but it is already the
                // start.
                if (prev > start && e - prev < newEnd - e)
                    newEnd = prev;
            }
            length = newEnd - start;
        }
        l.loopStart = static_cast<std::int32_t>(std::clamp<std::int64_t>(start, INT32_MIN, INT32_MAX));
        l.loopLength = static_cast<std::int32_t>(std::clamp<std::int64_t>(length, INT32_MIN, INT32_MAX));
    }
    // Runs after all loops are snapped, so it receives their final positions.
    sliceMarkers.mapLoops(loops);
}

// Without joined, the two key and velocity rectangles must be identical. With it, they may also be
// combined, and joined receives the result. It is reset to a default ZoneRect when only the
// rectangles don't fit, but left untouched when the sample, group, loops or sound settings differ.
bool Zone::canMergeWith(const Zone& o, ZoneRect* joined) const
{
    if (!loopsEqual(loops, o.loops) || sample != o.sample || group != o.group)
        return false;
    // Written as a negated "less than" so that a NaN on either side counts as different.
    if (!(std::fabs(zoneVolume - o.zoneVolume) < 1e-6f) || !(std::fabs(zonePan - o.zonePan) < 1e-6f)
        || !(std::fabs(zoneTune - o.zoneTune) < 1e-6f) || rootKey != o.rootKey)
        return false;
    const bool sameKeys = lowKey == o.lowKey && highKey == o.highKey;
    const bool sameVels = lowVelocity == o.lowVelocity && highVelocity == o.highVelocity;
    if (!joined)
        return sameKeys && sameVels;
    *joined = ZoneRect();
    // Ranges that overlap or directly adjoin count as touching: keys 36 to 47 and 48 to 59 do,
    // since 47 + 1 reaches 48, but 36 to 46 and 48 to 59 don't.
    auto touch = [](int lo1, int hi1, int lo2, int hi2) { return hi1 + 1 >= lo2 && hi2 + 1 >= lo1; };
    const bool contains = (lowKey <= o.lowKey && highKey >= o.highKey && lowVelocity <= o.lowVelocity
                              && highVelocity >= o.highVelocity)
        || (o.lowKey <= lowKey && o.highKey >= highKey && o.lowVelocity <= lowVelocity
            && o.highVelocity >= highVelocity);
    // In these three cases the enclosing rectangle covers nothing that neither zone covered.
    // Otherwise the joined zone would answer to keys or velocities that were silent for both.
    const bool ok = (sameKeys && touch(lowVelocity, highVelocity, o.lowVelocity, o.highVelocity))
        || (sameVels && touch(lowKey, highKey, o.lowKey, o.highKey)) || contains;
    if (!ok)
        return false;
    joined->lowKey = std::min(lowKey, o.lowKey);
    joined->highKey = std::max(highKey, o.highKey);
    joined->lowVelocity = std::min(lowVelocity, o.lowVelocity);
    joined->highVelocity = std::max(highVelocity, o.highVelocity);
    return true;
}

} // namespace zorvik
