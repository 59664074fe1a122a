// QuickSearchDatabase: the list of folders and container files that the search
// for moved samples tries first.
//
// "QuickSearch.db" in the installation folder is a run of records up to the
// end of the file, without a header: four ASCII decimal digits n (zero-padded,
// 0..2048), then n bytes of a location in the one-line form of LocationPath.
// A location is a folder, or a container file whose items are searched like a
// folder. For every record the missing sample's file name is tried in that
// place; the first place that holds it is the answer. The program only reads
// the database.
//
// The file is outside input: a length that is not four digits or lies outside
// 0..2048, or a record cut short by the end of the file, ends the search with
// no result; a location that does not deserialize only skips its record.
//
//   DiskFile db;
//   QuickSearchDatabase quick;
//   LocationPath found = quick.open(db, missingSample, &progressWindow);
//
// Threads: main thread (the sample search while a patch loads).
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"

#include <functional>
#include <memory>

namespace zorvik {

class ProgressWindow;

class QuickSearchDatabase {
public:
    /// Receives the progress text ("QuickSearch database (%d %%)") and the
    /// fraction of the file read; answers true when the user cancelled.
    using Progress = std::function<bool(const char* text, float fraction)>;

    static constexpr int kMaxRecordLength = 2048;

    virtual ~QuickSearchDatabase() = default;

    /// "QuickSearch.db" in the installation folder (the setting InstallDir).
    static LocationPath filePath();
    static bool exists();

    /// Closes the database file when it is open, opens "QuickSearch.db" and
    /// searches it from the start.
    LocationPath open(DiskFile& database, const LocationPath& missingSample, ProgressWindow* progress);

    /// Searches from the file's current position, so that a second search on
    /// the same open file goes on where the first stopped. Empty when nothing
    /// is found, the user cancels, or a damaged record ends the search.
    LocationPath search(File& database, const LocationPath& missingSample, ProgressWindow* progress);
    LocationPath search(File& database, const LocationPath& missingSample, const Progress& progress);

protected:
    /// Opens a container file named by a record; null when it cannot be opened.
    virtual std::unique_ptr<File> openContainer(const LocationPath& path);
};

} // namespace zorvik
