// Finding samples that have moved.
//
// When a zone's sample cannot be opened while a patch loads, the zone loader
// asks the user; "Auto-Find" runs autoFindSample, "Find" findSampleManually.
// The automatic search looks, in a fixed order, where moved samples are likely
// to lie: the patch's folder, the recent search locations, the content folder,
// the favourites (direct checks first), the QuickSearch database, then whole
// favourite trees, other recent locations and at last whole drives (only after
// the user agreed). Every match is offered ("use this sample?") unless the
// option autoSearchNonInteractive is on.
//
// Whole-tree scans never follow a link to a directory, enter each directory
// (by device and inode) once per search, and skip the system's pseudo file
// systems (proc, sysfs, devpts, cgroup, ...), so a link loop or "/" ends.
//
// Main thread only.
#pragma once

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"

#include <functional>
#include <vector>

namespace zorvik {

/// The browser's QuickSearch database as the search uses it.
class QuickSearchSource {
public:
    virtual ~QuickSearchSource() = default;
    virtual bool exists() = 0;
    /// (Re)opens the database; the first match (a stored folder holding the
    /// name, with the name appended), or an empty path.
    virtual LocationPath open(const LocationPath& name, ProgressWindow* progress) = 0;
    /// The next match from where the previous one ended; empty at the end.
    virtual LocationPath search(const LocationPath& name, ProgressWindow* progress) = 0;
    virtual void close() = 0;
};

/// The places outside this module that the search reaches through.
struct SampleSearchHooks {
    QuickSearchSource* quickSearch = nullptr; ///< null: the browser's QuickSearch.db
    /// Roots of the drives to scan whole (default: the local block-device mounts).
    std::function<std::vector<LocationPath>()> driveRoots;
    /// The root of the drive a sample lies on (default: the file system's root).
    std::function<LocationPath(const LocationPath& location)> sampleRoot;
    /// Told of every place a stage searches (stage 1..10, folder, depth).
    std::function<void(int stage, const LocationPath& folder, int depth)> trace;
};
void setSampleSearchHooks(const SampleSearchHooks& hooks);

/// When not empty, the folder in which the zone loader looks for every later
/// sample of the patch being loaded.
LocationPath& sampleReplacementFolder();

namespace SampleLocator {

bool autoFindSample(LocationPath& location, const LocationPath& basePath, ProgressWindow* progress);
bool findSampleManually(LocationPath& location);
/// Searches one folder to the given depth (0 direct check, n levels, -1 the
/// whole tree); the accepted location or an empty path.
LocationPath searchFolder(const LocationPath& folder, const LocationPath& name,
    std::vector<LocationPath>* visited, int depth, File* container, ProgressWindow& progress);
void rememberReplacementFolder(const LocationPath& found);

} // namespace SampleLocator

/// Longest display text first: 1 when a's text is shorter, -1 when longer, else 0.
int compareByTextLength(const LocationPath* a, const LocationPath* b, void* user);

} // namespace zorvik
