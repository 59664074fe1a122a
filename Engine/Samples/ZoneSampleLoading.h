// The parts of loading a zone's sample that ask the user and watch memory:
// the module state of one patch load, the free-memory watch of one batch of
// loads, the redirection into the replacement folder, the answer to a failed
// load (error questions for damaged files, the missing-sample question with
// Retry, Find, Auto-Find, Ignore and Abort Loading) and the reading of a zone
// element's slice keys. The zone loader of the engine core strings them
// together around SamplePool::findOrLoad.
//
// Results follow the zone loader's codes: 0 the zone has its sample, 1 the
// sample was ignored, 2 no memory (go on), 3 damaged or unsupported (go on),
// 4 stop loading.
//
// Main thread only.
#pragma once

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"

#include <cstdint>
#include <string>

namespace zorvik {

class SampleData;
class SamplePool;

enum ZoneLoadResult : int {
    kZoneLoaded = 0,
    kZoneIgnored = 1,
    kZoneNoMemory = 2,
    kZoneDamaged = 3,
    kZoneStop = 4
};

/// State of one patch load (one instance for the program).
struct ZoneLoadState {
    bool autoFindRemaining = false; ///< search missing samples without asking
    bool memoryCheckArmed = false;
    std::int64_t freeMemoryAtStart = 0;
    std::int64_t bytesLoaded = 0;
    std::int64_t freeMemoryNow = 0; ///< the watch's last reading
    std::int32_t sharedSinceReading = 0; ///< pooled samples taken since that reading
};
ZoneLoadState& zoneLoadState();

/// The start of a patch load: the replacement folder is emptied and automatic
/// finding is asked for again.
void beginPatchLoad();

/// Free physical memory in bytes (MemAvailable of the system); replaceable for tests.
using FreeMemoryProbe = std::int64_t (*)();
void setFreeMemoryProbe(FreeMemoryProbe probe);
std::int64_t freeMemory();

/// The first zone of a batch: arms the watch and takes the baseline.
void beginLoadBatch();
/// A sample taken from the pool allocates nothing, so the watch reads free
/// memory again only after a newly loaded sample or after this many pooled
/// ones in a row (memory others take is still seen, a few milliseconds of
/// loading later). Reading it costs a system file read of about ten
/// microseconds, several times a pooled zone's whole load.
constexpr std::int32_t kSharedLoadsPerMemoryReading = 1024;
/// After a sample was acquired: once per batch, when free memory is below
/// 1 MB or the batch has loaded more than was free at its start, asks whether
/// to go on. kZoneStop when the user said No, else kZoneLoaded. Then counts
/// the sample's bytes (a newly loaded one only; accountLimit, when above 0 and
/// smaller and no preload is in force, instead).
int watchMemoryAfterLoad(
    bool newlyLoaded, std::int64_t byteSize, bool preloadInForce, std::int32_t accountLimit);

/// The location a sample is looked up at: redirected into the replacement
/// folder when one is set (a plain file by its file name, a container member
/// by its container file's name with the member items behind it).
LocationPath redirectSampleLocation(const LocationPath& path);

/// The location a loader's last sample reference resolved to. Instruments
/// often name one sample from many zones in a row: a zone naming the same
/// text again takes the location kept here instead of reading it again. One
/// memo serves the references of one patch folder and path style.
struct SampleReferenceMemo {
    std::string text; ///< the key's value as written
    bool display = false; ///< read from a "file" key (else "file_ex")
    bool valid = false;
    LocationPath location; ///< joined to the patch folder and resolved

    /// The sample the pool gave for location on the first try, with no
    /// replacement folder set, to a zone that loaded (null otherwise): the
    /// next zone naming the same text asks the pool for it again with
    /// SamplePool::findAgain instead of looking the location up.
    SampleData* sample = nullptr;
    const SamplePool* pool = nullptr;
    std::uint64_t poolGeneration = 0;
    bool loopFile = false; ///< location names a loop file (extension QLX)

    /// The last loop scaling done: the factor, each loop's start and length
    /// before and after. Zones of one sample nearly always scale the same loops.
    static constexpr int kLoops = 8;
    bool scaled = false;
    double scaleFactor = 0.0;
    std::int32_t loopsIn[2 * kLoops] = {};
    std::int32_t loopsOut[2 * kLoops] = {};
};

/// What to do after a failed load.
struct FailedLoadAnswer {
    int result = kZoneIgnored; ///< the zone loader's result when reload is false
    bool reload = false; ///< load again from location
};
/// Answers a failed load by the pool's last load result: damaged or
/// unsupported files and missing memory ask whether to go on; any other
/// result means the sample is missing and the question dialog (or, while
/// automatic finding runs, the automatic search) decides. location is
/// replaced by what a search found.
FailedLoadAnswer answerFailedLoad(
    int loadResult, LocationPath& location, const LocationPath& basePath, ProgressWindow* progress);

/// A "slice_<n>" key of a zone element: n, the position (the leading digits
/// of the value) and the flags (after one separator character).
struct SliceKey {
    std::int32_t index = 0;
    std::int64_t position = 0;
    std::int64_t flags = 0;
};
bool parseSliceKey(const char* name, const char* value, SliceKey& out);
/// A slice position in file frames moved to data held at 1/ratio of the file's rate.
std::int32_t scaleSlicePosition(std::int64_t position, double rateRatio);

} // namespace zorvik
