/*
 * Looks up a missing sample in an index file of folder locations kept in the install directory.
 * Each record is four decimal digits giving a byte count, then that many bytes of a serialized
 * location; the search appends the missing file's name to it and tests whether the result exists
 * on disk or inside a container. open() starts with the first record, and search() carries on from
 * the current read position, so a caller can ask for one candidate after another.
 */
#include "Engine/Samples/QuickSearchDatabase.h"

#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/ProgramSettings.h"

#include <cstdio>
#include <vector>

namespace zorvik {

LocationPath QuickSearchDatabase::filePath()
{
    const String& dir = gProgramSettings.InstallDir;
    LocationPath p;
    // Stored Windows-style folders keep their backslashes; ours are POSIX paths.
    const bool backslashes = std::string(dir.c_str()).find('\\') != std::string::npos;
    p.parse(dir, backslashes ? LocationPath::kBackslash : LocationPath::kSlash);
    p.openFileAsFolder();
    p.append(LocationPath(String("QuickSearch.db"), false));
    return p;
}

bool QuickSearchDatabase::exists()
{
    return fileExists(filePath());
}

std::unique_ptr<File> QuickSearchDatabase::openContainer(const LocationPath& path)
{
    auto f = std::make_unique<DiskFile>();
    if (f->open(path, false, false, false) != kFileOk)
        return nullptr;
    return f;
}

LocationPath QuickSearchDatabase::open(
    DiskFile& database, const LocationPath& missingSample, ProgressWindow* progress)
{
    if (database.isOpen())
        database.close();
    if (database.open(filePath(), false, false, false) != kFileOk)
        return LocationPath();
    return search(database, missingSample, progress);
}

LocationPath QuickSearchDatabase::search(
    File& database, const LocationPath& missingSample, ProgressWindow* progress)
{
    Progress report;
    // Without a window the callback stays empty; the search tests it before calling, so nothing is
    // reported and nothing can be cancelled.
    if (progress)
        report = [progress](const char* text, float fraction) {
            ProgressWindow::update(*progress, text, fraction, -1.0f, true, "searching: ");
            return progress->cancelled();
        };
    return search(database, missingSample, report);
}

LocationPath QuickSearchDatabase::search(
    File& database, const LocationPath& missingSample, const Progress& progress)
{
    if (!database.isOpen())
        return LocationPath();
    const std::int64_t size = database.size();
    const LocationPath fileName = missingSample.fileItemPath();
    LocationPath openPath;
    std::unique_ptr<File> container;
    std::vector<char> record(kMaxRecordLength);

    while (!database.atEnd()) {
        const std::int64_t at = database.tell();
        // With 250 of 1000 bytes read this gives 25; a size of 0 gives 0 instead of a division by
        // zero.
        const int percent = size > 0
            ? static_cast<int>(static_cast<double>(at) * 100.0 * (1.0 / static_cast<double>(size)))
            : 0;
        char text[64];
        std::snprintf(text, sizeof text, "QuickSearch database (%d %%)", percent);
        if (progress && progress(text, size > 0 ? static_cast<float>(at) / static_cast<float>(size) : 0.0f))
            return LocationPath();

        // A length field that is cut short or holds a non-digit ends the search, because the start
        // of the next record is then unknown. The digits 0042 build up as 0, 0, 4, 42.
        char digits[4];
        if (database.read(digits, 4) != 4)
            return LocationPath();
        int n = 0;
        for (char d : digits) {
            if (d < '0' || d > '9')
                return LocationPath();
            n = n * 10 + (d - '0');
        }
        // The buffer holds kMaxRecordLength bytes, so this check has to come before the read.
        if (n > kMaxRecordLength)
            return LocationPath();
        if (n > 0 && database.read(record.data(), static_cast<std::size_t>(n)) != static_cast<std::size_t>(n))
            return LocationPath();

        LocationPath candidate;
        // The record's bytes are already consumed here, so an unusable location is skipped and the
        // loop goes on with the next record.
        if (!candidate.deserialize(record.data(), static_cast<std::size_t>(n)) || candidate.isEmpty())
            continue;
        candidate.openFileAsFolder();
        if (fileName.isEmpty() || !candidate.append(fileName))
            continue;

        if (candidate.kind() == LocationPath::kPlain) {
            if (fileExists(candidate))
                return candidate;
            continue;
        }
        LocationPath containerPath, inside;
        if (!candidate.splitContainerItem(containerPath, inside))
            continue;
        // Consecutive records inside one container keep it open.
        if (!container || !containerPath.equals(openPath, false)) {
            // openPath names the file held in container, so both are cleared together; after a
            // failed open the next record tries again.
            container.reset();
            openPath.clear();
            container = openContainer(containerPath);
            if (!container)
                continue;
            openPath.assign(containerPath);
        }
        std::int64_t offset = 0;
        if (ContainerFile::findItem(*container, inside, offset))
            return candidate;
    }
    return LocationPath();
}

} // namespace zorvik
