// Giving a zone its sample: the sample reference of a zone element, the load
// through the sample pool with the user's answers to failures, and fitting
// the zone to the sample it received.
#include "Engine/Core/Zone.h"

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/AiffLoopSlices.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleLocator.h"
#include "Engine/Samples/SamplePool.h"
#include "Engine/Samples/SampleSideFiles.h"
#include "Engine/Samples/ZoneSampleLoading.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zorvik {

namespace {

// Gives -1 for a zone without a group. That value must stay unequal to the mode constants, because
// prepareAnalysisMarkers dereferences the group once a mode has matched.
std::int32_t playbackModeOf(const Group* group)
{
    return group ? group->playback.playbackMode : -1;
}

// Progress of an analysis shown in the engine's progress window.
class WindowProgress final : public AnalysisProgress {
public:
    explicit WindowProgress(ProgressWindow* window)
        : m_window(window)
    {
    }
    bool update(float fraction) override
    {
        // A null or closed window is accepted and reports false, so an analysis can run with
        // nothing to draw on.
        if (!m_window || !m_window->isOpen())
            return false;
        return ProgressWindow::update(*m_window, nullptr, fraction, -1.0f, true, nullptr)
            || m_window->cancelled();
    }
    void markCancelled() override { }

private:
    // Borrowed, not owned: whoever opened the window closes it, and it must outlive the analysis.
    ProgressWindow* m_window;
};

// Relies on the numeric order of the modes: everything from kLoopUntilEnd upwards counts as used,
// and kLoopOneShot is named separately. A new mode value has to be placed with this in mind.
bool isUsedLoop(const ZoneLoop& l)
{
    return l.mode == kLoopOneShot || l.mode >= kLoopUntilEnd;
}

std::int32_t clampToInt32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// scaleLoops dividing by factor, taking the memo's last result when the
// factor and every loop's start and length are the ones it scaled.
void scaleLoopsRemembered(ZoneLoop* loops, double factor, SampleReferenceMemo* memo)
{
    if (!memo) {
        scaleLoops(loops, factor, false);
        return;
    }
    static_assert(SampleReferenceMemo::kLoops == kZoneLoops);
    // The input is copied first because scaleLoops overwrites the loops in place. Starts sit at
    // even indexes and lengths at odd ones, the layout loopsIn and loopsOut share.
    std::int32_t in[2 * kZoneLoops];
    for (int i = 0; i < kZoneLoops; ++i) {
        in[2 * i] = loops[i].loopStart;
        in[2 * i + 1] = loops[i].loopLength;
    }
    // The factor is compared bit by bit, so only exactly the same ratio reuses the result. Start
    // and length suffice as the key, since scaleLoops reads and writes no other loop field.
    if (memo->scaled && std::memcmp(&memo->scaleFactor, &factor, sizeof factor) == 0
        && std::memcmp(memo->loopsIn, in, sizeof in) == 0) {
        for (int i = 0; i < kZoneLoops; ++i) {
            loops[i].loopStart = memo->loopsOut[2 * i];
            loops[i].loopLength = memo->loopsOut[2 * i + 1];
        }
        return;
    }
    scaleLoops(loops, factor, false);
    std::memcpy(memo->loopsIn, in, sizeof in);
    for (int i = 0; i < kZoneLoops; ++i) {
        memo->loopsOut[2 * i] = loops[i].loopStart;
        memo->loopsOut[2 * i + 1] = loops[i].loopLength;
    }
    memo->scaleFactor = factor;
    memo->scaled = true;
}

} // namespace

// Puts a marker at each end of the played range and records their indexes. Call it after the slice
// positions are set, so that the indexes refer to the filled list. Without a sample or an
// allocated list it does nothing.
void Zone::insertBoundaryMarkers()
{
    if (!sample || !sliceMarkers.isAllocated())
        return;
    bool found = false;
    std::int32_t at = sliceMarkers.insertSorted(sampleStart, &found, true);
    if (at >= 0) {
        // A marker already at this position serves as the boundary and keeps its own flags.
        if (!found)
            sliceMarkers.setFlags(at, MarkerList::kBoundary);
        sliceMarkers.startMarkerIndex = at;
    }
    found = false;
    // sampleEnd is an offset from the sample's last frame: 1000 frames with sampleEnd -100 put the
    // marker at 900. The sum is made in 64 bits and then saturated.
    const std::int32_t end = clampToInt32(static_cast<std::int64_t>(sample->frames) + sampleEnd);
    at = sliceMarkers.insertSorted(end, &found, false);
    if (at >= 0) {
        if (!found)
            sliceMarkers.setFlags(at, MarkerList::kBoundary);
        sliceMarkers.endMarkerIndex = at;
    }
}

// Runs the period analysis on the sample and passes its result on; prepareAnalysisMarkers writes
// the side file afterwards.
std::int32_t Zone::storeSliceInfo(SampleData& sample, ProgressWindow* progress)
{
    WindowProgress shown(progress);
    return detectPeriodMarkers(sample, &shown);
}

// Analyses onsets with the given setting rather than reading stored ones. The caller checks first
// that the sample has no onsets yet.
std::int32_t Zone::loadSliceInfo(SampleData& sample, std::int32_t analysisSetting)
{
    return detectOnsetMarkers(sample, analysisSetting);
}

// Turns the slice lengths stored with the sample file into marker positions. Returns -1 if there
// is no sample, the data cannot be read or the list cannot be resized; loadSample carries on
// regardless of the result.
std::int32_t Zone::loadQlxSlices(const LocationPath& path)
{
    if (!sample)
        return -1;
    ChainedList<QlxAiffSliceEntry> entries;
    if (readQlxAiffData(*sample, entries, path) < 0)
        return -1;
    const std::int32_t count = static_cast<std::int32_t>(std::min<std::size_t>(entries.count(), 0x7FFFFFF));
    if (!sliceMarkers.resize(count, sample->frames))
        return -1;
    // Each marker sits at the sum of the lengths before it: lengths 100, 250 and 80 give positions
    // 0, 100 and 350. The 64-bit sum saturates only when it is stored.
    std::int64_t position = 0;
    std::int32_t i = 0;
    for (const QlxAiffSliceEntry* e : entries) {
        if (i >= count)
            break;
        sliceMarkers.setPosition(i++, clampToInt32(position));
        position += e->length;
    }
    insertBoundaryMarkers();
    if (playbackModeOf(group) == kModeSliceMachine)
        clampLoops();
    return 0;
}

// Walks the element's keys once, loading the sample as soon as a file key is met and collecting
// slice keys for later. With no usable file key the result stays kZoneIgnored. A memo shared
// between calls spares repeated parsing and pool lookups for zones naming the same file.
std::int32_t Zone::readSampleReference(ValuePairList keys, SamplePool& pool, const LocationPath& basePath,
    std::uint16_t pathStyle, bool inflateToFloat, std::int32_t preloadLimit, ProgressWindow* progress,
    bool firstOfBatch, SampleReferenceMemo* memo)
{
    std::int32_t result = kZoneIgnored;
    std::vector<SliceKey> slices;
    for (const ValuePairNode& p : keys) {
        SliceKey slice;
        if (parseSliceKey(p.name.c_str(), p.value.c_str(), slice)) {
            slices.push_back(slice);
            continue;
        }
        const bool display = p.name == "file";
        if (!display && p.name != "file_ex")
            continue;
        // Only the kind of key and its text are compared, so a memo should be shared only between
        // calls with the same basePath and pathStyle.
        const bool remembered = memo && memo->valid && memo->display == display && memo->text == p.value;
        LocationPath own;
        // loadSample recognises the memo's location by its address, so the memo's own object is
        // filled here instead of a copy.
        LocationPath& location = memo ? memo->location : own;
        if (!remembered) {
            if (memo) {
                // Invalidated before parsing, so that an unreadable name, which leaves the loop
                // early, cannot pass for a remembered location.
                memo->valid = false;
                memo->sample = nullptr;
            }
            location.clear();
            if (display)
                location.parse(p.value.c_str(), p.value.size(),
                    pathStyle == 1 ? LocationPath::kColon : LocationPath::kBackslash);
            else
                location.deserialize(p.value.c_str(), p.value.size());
            if (location.isEmpty())
                continue; // nothing readable is named
            if (!location.isAbsolute()) {
                LocationPath joined = basePath;
                joined.append(location);
                location = std::move(joined);
            }
            location.resolveParentItems();
            if (memo) {
                memo->text = p.value;
                memo->display = display;
                memo->valid = true;
            }
        }
        // Loops are kept as the element gave them (keepLoops is true); loadSample only scales them
        // to the loaded sample.
        result = loadSample(location, basePath, pool, inflateToFloat, preloadLimit, progress, true,
            firstOfBatch, 0, true, memo);
        // Any other result ends the reading. After kZoneStop the zone still holds its sample, so
        // the slices collected so far are applied below.
        if (result != kZoneLoaded) {
            if (memo)
                memo->sample = nullptr;
            break;
        }
    }

    if (!slices.empty() && sample) {
        // Slices are applied after every key was read, so their place in the
        // element does not matter. A record naming a marker outside the list
        // is dropped.
        const std::int32_t count = static_cast<std::int32_t>(std::min<std::size_t>(slices.size(), 0x7FFFFFF));
        if (sliceMarkers.resize(count, sample->frames)) {
            for (const SliceKey& s : slices) {
                if (s.index < 0 || s.index >= count)
                    continue;
                // The stored position is converted with the load ratio, as the loops are, and then
                // capped at the frame count.
                const std::int32_t at = scaleSlicePosition(s.position, sample->loadRatio);
                sliceMarkers.setPosition(s.index, std::min(at, std::max(sample->frames, 0)));
                sliceMarkers.setFlags(s.index, static_cast<std::int32_t>(s.flags));
            }
        }
    }
    insertBoundaryMarkers();
    if (!slices.empty() && sample && playbackModeOf(group) == kModeSliceMachine)
        clampLoops();
    return result;
}

namespace {

// A loop file's slices become the zone's slice markers, with the boundary
// markers at the played range and the loops snapped to them.
void takeSampleSlices(Zone& zone)
{
    const SampleData& sample = *zone.sample;
    const std::int32_t n = sample.loopSlices.count();
    if (n <= 0)
        return;
    // Resizing replaces markers that loadQlxSlices may have set just before, so the sample's own
    // slices win when it has some.
    if (zone.sliceMarkers.resize(n, sample.frames)) {
        for (std::int32_t i = 0; i < n; ++i)
            zone.sliceMarkers.setPosition(i, sample.loopSlices.position(i));
    }
    zone.insertBoundaryMarkers();
    zone.clampLoops();
}

// A zone without loops of its own takes the sample's; the slots left unused
// get spread placeholder positions, a free first slot spanning the played range.
void takeSampleLoops(Zone& zone)
{
    const SampleData& sample = *zone.sample;
    // All or nothing: a single used loop in the zone keeps the sample's loops out of every slot.
    const bool anyUsed = std::any_of(std::begin(zone.loops), std::end(zone.loops), isUsedLoop);
    if (!anyUsed) {
        for (int k = 0; k < kZoneLoops; ++k) {
            const SampleLoop& from = sample.loops[k];
            ZoneLoop& to = zone.loops[k];
            to.loopStart = from.start;
            to.loopLength = from.length;
            to.loopCount = from.playCount;
            to.alternatingLoop = from.alternate;
            to.mode = static_cast<std::int8_t>(from.mode);
            to.loopTuning = from.tuning;
        }
    }
    const std::int32_t frames = std::max(sample.frames, 0);
    // Placeholders divide the sample evenly. If kZoneLoops were 8, a sample of 8000 frames would
    // give slot 3 start 3000 and length 1000.
    const std::int32_t step = frames / kZoneLoops;
    for (int k = 0; k < kZoneLoops; ++k) {
        ZoneLoop& loop = zone.loops[k];
        if (loop.mode != kLoopNone)
            continue;
        if (k == 0) {
            loop.loopStart = zone.sampleStart;
            // With 1000 frames, sampleStart 100 and sampleEnd -50 the length is 850, reaching from
            // frame 100 to 950.
            loop.loopLength = clampToInt32(static_cast<std::int64_t>(frames) + zone.sampleEnd
                - static_cast<std::int64_t>(zone.sampleStart));
        } else {
            loop.loopStart = k * step;
            loop.loopLength = step;
        }
    }
}

// The analysis markers the tone and time machine modes play from: read from
// the side file, or analysed now (under a progress window) and stored there.
void prepareAnalysisMarkers(Zone& zone, std::int32_t mode, ProgressWindow* progress)
{
    SampleData& sample = *zone.sample;
    if (mode == kModeToneMachine || mode == kModeTimeMachine) {
        // Markers read from the side file make the analysis and its window unnecessary.
        if (readSampleMarkerFile(sample))
            return;
        ProgressWindow own;
        ProgressWindow* shown = progress;
        // A window is opened only if the caller brought none, and only that one is closed at the
        // end; the caller's stays open for the rest of its batch.
        if (!shown) {
            ProgressWindow::open(own, String("searching..."), true, String());
            shown = &own;
        }
        String name;
        name.format("%s>", sample.path.fileItemPath().toDefaultText().c_str());
        ProgressWindow::update(*shown, name.c_str(), 0.0f, -1.0f, false, "analyzing sample <");
        Zone::storeSliceInfo(sample, shown);
        writeSampleMarkerFile(sample);
        if (shown == &own)
            ProgressWindow::close(own);
    } else if (mode == kModeTimeMachine2 && sample.onsetList().count() == 0) {
        // The group is dereferenced unchecked because this mode can only have come from a group.
        // Onsets are kept with the sample, so a zone that finds them there skips the analysis.
        Zone::loadSliceInfo(sample, zone.group->playback.analysisGrainSize);
    }
}

} // namespace

// Releases the old sample, finds or loads the new one, then fits slices, loops, analysis markers
// and range to it. When loading is given up the zone is left without a sample; on kZoneStop it
// keeps the new one, but the fitting steps are skipped apart from the range clamp.
std::int32_t Zone::loadSample(const LocationPath& path, const LocationPath& basePath, SamplePool& pool,
    bool inflateToFloat, std::int32_t preloadLimit, ProgressWindow* progress, bool keepLoops,
    bool firstOfBatch, std::int32_t accountLimit, bool loadData, SampleReferenceMemo* memo)
{
    if (sample) {
        pool.release(sample, true);
        sample = nullptr;
    }
    // Compared by address, not content: a memo describes only its own location object, so for any
    // other path it is neither used nor updated.
    if (memo && &memo->location != &path)
        memo = nullptr;
    const bool remembered = memo && memo->sample && memo->pool == &pool;
    bool loopFile = remembered && memo->loopFile;
    if (!remembered) {
        String extension = path.extension();
        extension.toUpper();
        // The extension was raised to upper case, so "qlx" and "QLX" are treated alike.
        loopFile = std::strcmp(extension.c_str(), "QLX") == 0;
    }
    if (firstOfBatch)
        beginLoadBatch();

    // Without a replacement folder the sample is looked up where it is
    // named; a copy is made only to redirect it or to search for it.
    LocationPath location;
    const LocationPath* at = &path;
    const bool redirected = !sampleReplacementFolder().isEmpty();
    if (redirected) {
        location = redirectSampleLocation(path);
        at = &location;
    }

    // Only the samples of streamed groups are preloaded; they keep their word size.
    const std::int32_t mode = playbackModeOf(group);
    // A zone without a group keeps the caller's limit; one in a group of another mode is loaded
    // without preloading.
    if (group && mode != kModeStreaming)
        preloadLimit = 0;
    if (preloadLimit > 0)
        inflateToFloat = false;

    bool fresh = false;
    // The generation stored with the memo goes along so the pool can judge the remembered pointer.
    // If nothing comes back, the loop below does the ordinary lookup.
    if (remembered && !redirected)
        sample = pool.findAgain(memo->sample, memo->poolGeneration, preloadLimit, sampleStart);
    bool firstTry = true;
    // Repeats until a sample is there or the answer to a failure asks for no reload; each retry
    // uses the location as it stands after that answer.
    while (!sample) {
        fresh = false;
        sample = pool.findOrLoad(*at, inflateToFloat, preloadLimit, sampleStart, &fresh, loadData);
        if (sample)
            break;
        firstTry = false;
        if (memo)
            memo->sample = nullptr;
        // From the first failure on, work continues on a private copy. The path may be the memo's
        // own location, which has to go on matching the memo's text.
        if (at != &location) {
            location = *at;
            at = &location;
        }
        const FailedLoadAnswer answer = answerFailedLoad(pool.lastLoadResult(), location, basePath, progress);
        if (!answer.reload)
            return answer.result;
    }
    if (memo) {
        // Only a sample found where the location points is the location's.
        const bool direct = firstTry && !redirected;
        // After a redirect or a retry the sample may come from elsewhere, so the memo drops it and
        // the next zone goes through the full lookup.
        memo->sample = direct ? sample : nullptr;
        memo->pool = &pool;
        memo->poolGeneration = pool.generation();
        memo->loopFile = loopFile;
    }

    // Uses the place where the sample was finally found, which can differ from path after a
    // redirect or a retry.
    if (firstOfBatch)
        ProgramSettings::rememberSearchLocation(at->folderPath());
    // fresh stays false for a sample taken again through the memo, which tells the memory watch
    // that nothing new was loaded.
    if (watchMemoryAfterLoad(fresh, sample->byteSize(false), preloadLimit > 0, accountLimit) == kZoneStop) {
        clampToSample();
        return kZoneStop;
    }

    if (loopFile)
        loadQlxSlices(*at);
    takeSampleSlices(*this);
    passLengthToGroup(true, false, false);
    // The zone's loops count frames of the file, so they are divided by the load ratio: at ratio 2
    // a start of 1000 becomes 500. This must come before takeSampleLoops, whose values are copied
    // from the sample and not scaled here.
    scaleLoopsRemembered(loops, sample->loadRatio, memo);
    if (!keepLoops)
        takeSampleLoops(*this);
    prepareAnalysisMarkers(*this, mode, progress);
    if (SamplerEngine::kProductVariant == 0)
        stereo = sample->channels == 2 ? 1 : 0;
    // Comes last, so that the range and loops set by the steps above are checked against the
    // sample as well.
    clampToSample();
    return kZoneLoaded;
}

} // namespace zorvik
