/*
 * Finds a sample that is no longer where its location says, either by searching on its own or by
 * asking the user in a file dialog. The automatic search goes in numbered stages from likely
 * places to whole drives, and its folder stages share one Search object that walks plain folders
 * and container files recursively. Lists of visited folders and fully walked directories carry
 * over between stages, so later ones can skip work already done. A hit is offered to the user
 * unless the program runs without questions, and an accepted one replaces the caller's location.
 */
#include "Engine/Samples/SampleLocator.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ChainedList.h"
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/Favourites.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/QuickSearchDatabase.h"
#include "oslayer/Mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <cstring>
#include <set>
#include <utility>

namespace zorvik {

namespace {

SampleSearchHooks g_hooks;

bool nonInteractive()
{
    return gProgramSettings.autoSearchNonInteractive != 0;
}

bool askYes(const String& text)
{
    AlertBox box;
    return AlertBox::show(box, text, AlertBox::kYesNoQuestion) == AlertBox::kYes;
}

// Without questions the first candidate is accepted, so the order of the search decides which file
// is used.
bool offer(const LocationPath& candidate)
{
    if (nonInteractive())
        return true;
    String q;
    q.format("use this sample?\n\n%s", candidate.toShownText().c_str());
    return askYes(q);
}

bool sameNameIgnoringCase(const char* a, const char* b)
{
    // Bytes are compared one for one, so names of different length can't match and are sorted out
    // first.
    const std::size_t n = std::strlen(a);
    if (n != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A monolith container file: "*.mvs" in any letter case.
bool hasContainerExtension(const char* name)
{
    const std::size_t n = std::strlen(name);
    // The name needs at least one character before the dot: a.mvs counts, a bare .mvs does not.
    return n > 4 && name[n - 4] == '.' && sameNameIgnoringCase(name + n - 3, "mvs");
}

// File systems that hold no samples and can be endless or harmful to walk.
bool isPseudoFileSystem(const std::string& native)
{
    struct statfs fs { };
    // If the file system can't be determined, the folder is treated as an ordinary one and opening
    // it decides.
    if (::statfs(native.c_str(), &fs) != 0)
        return false;
    static const unsigned long kMagics[] = {
        0x9fa0, // proc
        0x62656572, // sysfs
        0x1cd1, // devpts
        0x64626720, // debugfs
        0x74726163, // tracefs
        0x27e0eb, // cgroup
        0x63677270, // cgroup2
        0x73636673, // securityfs
        0xcafe4a11, // bpf
        0x6165676c, // pstore
        0x62656570, // configfs
        0x65735543, // fusectl
        0x19800202, // mqueue
        0x42494e4d, // binfmt_misc
        0xde5e81e0, // efivarfs
        0xf97cff8c, // selinux
        0x6e736673, // nsfs
        0x0187, // autofs
    };
    // f_type can be a signed field, so a number with its top bit set, such as 0xcafe4a11, may
    // arrive sign-extended. Keeping the low 32 bits makes the comparison hold.
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    for (unsigned long m : kMagics)
        if (type == m)
            return true;
    return false;
}

LocationPath childPath(const LocationPath& folder, const char* name, bool directory)
{
    LocationPath p = folder;
    p.openFileAsFolder();
    p.appendItem(LocationItem(directory ? LocationItem::kDirectory : LocationItem::kFile, String(name)));
    return p;
}

// One automatic search (or one direct call of searchFolder).
class Search {
public:
    Search(const LocationPath& name, ProgressWindow& progress)
        : m_name(name)
        , m_progress(progress)
    {
        m_nameText = name.toText(LocationPath::kBackslash).c_str();
    }

    // Searches one folder and returns the accepted candidate or an empty location. A depth of 0
    // looks only for the name in this folder, a positive depth goes down that many levels, and a
    // negative one walks the whole tree. visited may be null, in which case no folder is skipped
    // as listed. container is an already open file for folder, or null to have it opened.
    LocationPath folder(
        const LocationPath& folder, std::vector<LocationPath>* visited, int depth, File* container)
    {
        String detail;
        detail.format("%s", folder.toText(LocationPath::kBackslash).c_str());
        // A true result means the user cancelled. This runs for every folder entered, so a deep
        // walk can stop between folders.
        if (ProgressWindow::update(m_progress, detail.c_str(), 0.0f, 0.0f, true, "searching: "))
            return LocationPath();

        bool seen = false;
        if (visited) {
            bool listed = false;
            for (const LocationPath& v : *visited) {
                if (v.equals(folder, true)) {
                    listed = true;
                    break;
                }
            }
            if (listed) {
                // The name was already looked for in this folder, so a direct check has nothing
                // left to do. A deeper search still goes on into the sub-folders, because the
                // earlier visit may have been shallower.
                if (depth == 0)
                    return LocationPath();
                seen = true;
            } else {
                visited->push_back(folder);
            }
        }
        switch (folder.kind()) {
        case LocationPath::kPlain:
            return plainFolder(folder, visited, depth, seen);
        case LocationPath::kInContainer:
            return containerFolder(folder, visited, depth, container, seen);
        default:
            return LocationPath();
        }
    }

private:
    LocationPath plainFolder(
        const LocationPath& folder, std::vector<LocationPath>* visited, int depth, bool seen)
    {
        // The direct check builds the wanted path and tests it, without reading the directory
        // unless that exact name is absent.
        if (depth == 0) {
            LocationPath candidate = folder;
            candidate.openFileAsFolder();
            candidate.append(m_name);
            if (!fileExists(candidate)) {
                // Names stored by case-blind file systems: the one file whose
                // name differs only in letter case counts as the same.
                const LocationPath other = sameNameInFolder(folder);
                if (other.isEmpty())
                    return LocationPath();
                candidate = other;
            }
            return offer(candidate) ? candidate : LocationPath();
        }
        std::string native;
        if (!folder.toNativePath(native) || native.empty())
            return LocationPath();
        struct stat st { };
        if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || isPseudoFileSystem(native))
            return LocationPath();
        // The device and inode pair identifies the directory whatever path led to it. The set
        // belongs to the Search object, so a content folder walked in stage 3 is not walked again
        // when a drive stage reaches it.
        if (depth < 0) {
            // A directory is walked whole at most once per search.
            if (!m_wholeTrees.insert({st.st_dev, st.st_ino}).second)
                return LocationPath();
        }
        DIR* dir = ::opendir(native.c_str());
        if (!dir)
            return LocationPath();
        // The loop below returns from several places, and this closes the directory on each of
        // them.
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{dir};
        // A whole-tree walk passes -1 on unchanged, while a depth of 1 becomes 0, which means a
        // direct check in each sub-folder.
        const int childDepth = depth < 0 ? -1 : depth - 1;
        while (const dirent* e = ::readdir(dir)) {
            const char* n = e->d_name;
            if (!n[0] || std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)
                continue;
            // The entry's own type, links not followed (asked of the file
            // system only where the directory entry does not tell).
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat es { };
                if (::fstatat(::dirfd(dir), n, &es, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(es.st_mode) ? DT_DIR
                    : S_ISREG(es.st_mode)  ? DT_REG
                    : S_ISLNK(es.st_mode)  ? DT_LNK
                                           : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                // Sub-folders are searched as the listing reaches them, so a hit further down can
                // come before a matching file in this folder.
                LocationPath found = this->folder(childPath(folder, n, true), visited, childDepth, nullptr);
                if (!found.isEmpty())
                    return found;
                continue;
            }
            // The files of a listed folder were checked on the earlier visit; only the branch for
            // directories above still applies.
            if (seen)
                continue;
            const bool container = hasContainerExtension(n);
            const bool match = sameNameIgnoringCase(n, m_nameText.c_str());
            if (!container && !match)
                continue;
            if (type == DT_LNK) {
                // A link is taken for a file it names, never followed into a directory.
                struct stat target { };
                if (::fstatat(::dirfd(dir), n, &target, 0) != 0 || !S_ISREG(target.st_mode))
                    continue;
            } else if (type != DT_REG) {
                continue;
            }
            const LocationPath entry = childPath(folder, n, false);
            if (container) {
                // A container is searched like a sub-folder, starting at its root with an empty
                // inner path.
                LocationPath root;
                root.makeContainerItemPath(entry, LocationPath());
                LocationPath found = this->folder(root, visited, childDepth, nullptr);
                if (!found.isEmpty())
                    return found;
            }
            // A container may itself bear the wanted name, so it is also offered as a file once
            // its contents gave nothing.
            if (match && offer(entry))
                return entry;
        }
        return LocationPath();
    }

    LocationPath sameNameInFolder(const LocationPath& folder)
    {
        std::string native;
        if (!folder.toNativePath(native) || native.empty())
            return LocationPath();
        DIR* dir = ::opendir(native.c_str());
        if (!dir)
            return LocationPath();
        LocationPath found;
        while (const dirent* e = ::readdir(dir)) {
            struct stat st { };
            // The link-following form of the status call is used, so a link to a regular file is
            // accepted as well.
            if (sameNameIgnoringCase(e->d_name, m_nameText.c_str())
                && ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
                found = childPath(folder, e->d_name, false);
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    LocationPath containerFolder(
        const LocationPath& folder, std::vector<LocationPath>* visited, int depth, File* container, bool seen)
    {
        LocationPath filePath, inside;
        if (!folder.splitContainerItem(filePath, inside))
            return LocationPath();
        // own stays open for the whole recursion below this level. Deeper calls receive its
        // pointer, so the container is opened once rather than once per inner folder.
        DiskFile own;
        if (!container) {
            if (own.open(filePath, false, false, false) != 0)
                return LocationPath();
            container = &own;
        }
        if (!seen) {
            ChainedList<String> names;
            // The value 2 lists the entries used as files here, and the value 1 further down lists
            // those used as folders.
            ContainerFile::listItems(*container, inside, 2, names);
            for (String* item : names) {
                if (!item || !sameNameIgnoringCase(item->c_str(), m_nameText.c_str()))
                    continue;
                LocationPath candidate = folder;
                candidate.appendItem(LocationItem(LocationItem::kFile, *item));
                if (offer(candidate))
                    return candidate;
            }
        }
        // A direct check ends with the names at this level; any other depth goes on into the inner
        // folders.
        if (depth != 0) {
            ChainedList<String> folders;
            ContainerFile::listItems(*container, inside, 1, folders);
            for (String* item : folders) {
                if (!item)
                    continue;
                LocationPath sub = folder;
                sub.appendItem(LocationItem(LocationItem::kDirectory, *item));
                LocationPath found = this->folder(sub, visited, depth < 0 ? -1 : depth - 1, container);
                if (!found.isEmpty())
                    return found;
            }
        }
        return LocationPath();
    }

    LocationPath m_name;
    // The name as text, kept because every directory entry is compared with it.
    std::string m_nameText;
    ProgressWindow& m_progress;
    // Directories walked to full depth so far, by device and inode.
    std::set<std::pair<dev_t, ino_t>> m_wholeTrees;
};

std::vector<LocationPath> defaultDriveRoots()
{
    std::vector<LocationPath> roots;
    for (const oslayer::MountPoint& m : oslayer::localMounts()) {
        std::string text = m.mountPath;
        if (text.empty() || text[0] != '/')
            continue;
        // Roots are given a closing slash before parsing: /mnt/data becomes /mnt/data/, while /
        // stays as it is.
        if (text.back() != '/')
            text.push_back('/');
        LocationPath p;
        p.fromText(text.c_str(), text.size(), LocationPath::kSlash);
        if (!p.isEmpty())
            roots.push_back(p);
    }
    return roots;
}

LocationPath defaultSampleRoot(const LocationPath& location)
{
    return location.rootPath(true);
}

// The browser's QuickSearch.db, read through the program's database reader.
class ProgramDatabase final : public QuickSearchSource {
public:
    bool exists() override { return QuickSearchDatabase::exists(); }
    LocationPath open(const LocationPath& name, ProgressWindow* progress) override
    {
        return m_reader.open(m_file, name, progress);
    }
    LocationPath search(const LocationPath& name, ProgressWindow* progress) override
    {
        // The file keeps its read position between calls, so this continues behind the record that
        // gave the last candidate.
        return m_reader.search(m_file, name, progress);
    }
    void close() override { m_file.close(); }

private:
    QuickSearchDatabase m_reader;
    DiskFile m_file;
};

void trace(int stage, const LocationPath& folder, int depth)
{
    if (g_hooks.trace)
        g_hooks.trace(stage, folder, depth);
}

} // namespace

void setSampleSearchHooks(const SampleSearchHooks& hooks)
{
    g_hooks = hooks;
}

LocationPath& sampleReplacementFolder()
{
    static LocationPath folder;
    return folder;
}

// Sorts longer texts to the front: for lengths 10 and 25 the result is 1, which puts the second
// path first. Equal lengths give 0.
int compareByTextLength(const LocationPath* a, const LocationPath* b, void*)
{
    const std::size_t la = std::strlen(a->toText(LocationPath::kBackslash).c_str());
    const std::size_t lb = std::strlen(b->toText(LocationPath::kBackslash).c_str());
    return la < lb ? 1 : la > lb ? -1 : 0;
}

namespace SampleLocator {

LocationPath searchFolder(const LocationPath& folder, const LocationPath& name,
    std::vector<LocationPath>* visited, int depth, File* container, ProgressWindow& progress)
{
    // Each call has its own set of walked directories, so only the visited list carries anything
    // over between calls.
    Search search(name, progress);
    return search.folder(folder, visited, depth, container);
}

void rememberReplacementFolder(const LocationPath& found)
{
    // A plain file leaves its folder behind, and a plain folder is taken as it is. For a sample
    // inside a container, the folder holding the container file is remembered, so an item of
    // /lib/Piano.mvs gives /lib.
    if (found.kind() == LocationPath::kPlain)
        sampleReplacementFolder() = found.endsWithFile() ? found.folderPath() : found;
    else
        sampleReplacementFolder() = found.containerFilePath().folderPath();
}

namespace {

/// The automatic search of one missing sample, stage by stage: each stage
/// runs only while nothing is found (and, from the favourites' whole trees
/// on, while the user has not declined scanning further).
class AutoFind {
public:
    AutoFind(const LocationPath& name, ProgressWindow& window)
        : m_name(name)
        , m_window(window)
        , m_search(name, window)
    {
    }

    const LocationPath& found() const { return m_found; }

    /// 1. The patch's folder and its sub-folders.
    void patchFolder(const LocationPath& basePath)
    {
        // With a depth of 1, the folder's files are compared and each sub-folder gets a direct
        // check.
        if (!basePath.isEmpty())
            run(1, basePath, &m_visited, 1);
    }
    /// 2 and 7. Recent search locations, direct checks: plain folders, or
    /// (stage 7) locations of other kinds.
    void recentLocations(bool plain)
    {
        for (int i = 0; i < ProgramSettings::kSearchEntries && searching(); ++i) {
            LocationPath entry;
            ProgramSettings::searchLocation(i, entry);
            // The two calls split the same list between them, so each entry is used in exactly one
            // of the two stages.
            if (!entry.isEmpty() && (entry.kind() == LocationPath::kPlain) == plain)
                run(plain ? 2 : 7, entry, &m_visited, 0);
        }
    }
    /// 3. The content folder, whole.
    void contentFolder()
    {
        const LocationPath content = ProgramSettings::contentFolder();
        if (searching() && !content.isEmpty())
            run(3, content, &m_visited, -1);
    }
    /// 4 and 6. Favourites, longest first: direct checks, or (stage 6) whole trees.
    void favourites(bool wholeTrees)
    {
        // Both favourites stages use this list, so it is collected and sorted on the first call
        // only.
        if (!m_favouritesListed) {
            FavouritesStore::collectPaths(m_favourites, true);
            ChainedList<LocationPath>::sort(m_favourites, &compareByTextLength, nullptr);
            m_favouritesListed = true;
        }
        for (LocationPath* f : m_favourites)
            if (f && searching())
                run(wholeTrees ? 6 : 4, *f, &m_visited, wholeTrees ? -1 : 0);
    }
    /// 5. The QuickSearch database; when it knows nothing, the user may
    /// decline scanning further.
    void quickSearch()
    {
        ProgramDatabase programDatabase;
        // A source set through the hooks takes the place of the program's own database.
        QuickSearchSource* db = g_hooks.quickSearch ? g_hooks.quickSearch : &programDatabase;
        if (!searching() || !db || !db->exists())
            return;
        // Set as soon as the database is consulted, so that the question before the drive stages
        // isn't asked a second time.
        m_quickSearchRan = true;
        // The first candidate comes from open(), which restarts the file, and each further one
        // from search(), which reads on. An empty location ends the loop, be it the end of the
        // data, an unreadable record or a cancel.
        for (LocationPath candidate = db->open(m_name, &m_window); !candidate.isEmpty();
             candidate = db->search(m_name, &m_window)) {
            // The name was already looked for in this folder by an earlier stage, so its candidate
            // isn't offered again.
            if (visited(candidate.folderPath()))
                continue;
            m_visited.push_back(candidate);
            trace(5, candidate, 0);
            if (offer(candidate)) {
                m_found = candidate;
                break;
            }
        }
        db->close();
        // Declining clears m_go, which turns the remaining stages into calls that do nothing.
        // Without questions the scan simply goes on.
        if (m_found.isEmpty() && !nonInteractive()
            && !askYes(
                String("Could not find sample in QuickSearch database.\nContinue scanning the whole drive? "
                       "(this might take some time!)")))
            m_go = false;
    }
    /// 8. Whole drives only with the user's consent (asked once: the
    /// QuickSearch stage has asked already when it ran).
    void askBeforeDrives()
    {
        if (searching() && !m_quickSearchRan && !nonInteractive()
            && !askYes(String("Could not find sample so far.\nContinue scanning the whole drive? (this might "
                              "take some time!)")))
            m_go = false;
    }
    /// 9. The sample's own drive.
    void sampleDrive(const LocationPath& location)
    {
        if (!searching() || location.isEmpty())
            return;
        const LocationPath root
            = g_hooks.sampleRoot ? g_hooks.sampleRoot(location) : defaultSampleRoot(location);
        if (!root.isEmpty() && fileExists(root)) {
            // Stored only when this drive is really searched, so that otherDrives() leaves out
            // this root and no other.
            m_searchedRoot = root;
            // No visited list is passed, so folders checked by earlier stages are looked at again;
            // directories already walked whole are still skipped.
            run(9, root, nullptr, -1);
        }
    }
    /// 10. Every other drive.
    void otherDrives()
    {
        if (!searching())
            return;
        const std::vector<LocationPath> roots
            = g_hooks.driveRoots ? g_hooks.driveRoots() : defaultDriveRoots();
        for (const LocationPath& root : roots) {
            if (!m_found.isEmpty())
                break;
            if (!m_searchedRoot.isEmpty() && root.equals(m_searchedRoot, false))
                continue;
            run(10, root, nullptr, -1);
        }
    }

private:
    // The search goes on while nothing is found and the user has not declined. Stages test this
    // themselves, since run() looks at the found location alone.
    bool searching() const { return m_go && m_found.isEmpty(); }
    bool visited(const LocationPath& folder) const
    {
        for (const LocationPath& v : m_visited)
            if (v.equals(folder, true))
                return true;
        return false;
    }
    // Does one step and stores its result. The trace comes first, so a hook sees the stage before
    // any folder is read.
    void run(int stage, const LocationPath& folder, std::vector<LocationPath>* list, int depth)
    {
        if (!m_found.isEmpty())
            return;
        trace(stage, folder, depth);
        m_found = m_search.folder(folder, list, depth, nullptr);
    }

    // This and the window are references, so both objects must outlive the AutoFind.
    const LocationPath& m_name;
    ProgressWindow& m_window;
    Search m_search;
    LocationPath m_found;
    std::vector<LocationPath> m_visited;
    ChainedList<LocationPath> m_favourites;
    bool m_favouritesListed = false;
    bool m_go = true;
    bool m_quickSearchRan = false;
    LocationPath m_searchedRoot;
};

} // namespace

// Returns true and replaces location when a sample is accepted; otherwise location keeps its old
// value. With a null progress the function opens and closes a window of its own.
bool autoFindSample(LocationPath& location, const LocationPath& basePath, ProgressWindow* progress)
{
    MouseCursor cursor;
    MouseCursor::set(cursor, MouseCursor::kWait, nullptr, nullptr);
    ProgressWindow own;
    ProgressWindow* window = progress;
    if (!window) {
        ProgressWindow::open(own, String(""), true, String("searching..."));
        window = &own;
    }

    const LocationPath name = location.fileItemPath();
    AutoFind find(name, *window);
    // The calls follow the stage numbers, from cheap checks to whole drives. The two questions
    // have to come before the stages they guard, and sampleDrive() before otherDrives(), which
    // skips the root it searched.
    find.patchFolder(basePath);
    find.recentLocations(true);
    find.contentFolder();
    find.favourites(false);
    find.quickSearch();
    find.favourites(true);
    find.recentLocations(false);
    find.askBeforeDrives();
    find.sampleDrive(location);
    find.otherDrives();

    // The window may belong to the caller and serve the next sample too, so a cancel must not
    // carry over.
    window->clearCancelled();
    const bool found = !find.found().isEmpty();
    if (found) {
        location = find.found();
        if (nonInteractive() || askYes(String("use this path for the remaining samples also?")))
            rememberReplacementFolder(location);
    } else {
        AlertBox box;
        AlertBox::show(box, String("sample not found!"), AlertBox::kOkInformation);
    }
    // A window passed in by the caller stays open.
    if (window == &own)
        ProgressWindow::close(own);
    MouseCursor::restore(cursor);
    return found;
}

bool findSampleManually(LocationPath& location)
{
    FileDialogs request;
    restoreFileDialogMode(request);
    request.kind = FileDialogs::kLocateSample;
    const int kind = location.kind();
    // For a sample inside another file the user picks the enclosing file, so the dialog shows that
    // file's name and the inner path is set aside.
    const bool member
        = kind == LocationPath::kInSf2 || kind == LocationPath::kInContainer || kind == LocationPath::kInGiga;
    LocationPath shown, start, inner;
    if (member) {
        const LocationPath containerFile = location.containerFilePath();
        inner = location.pathInsideContainer();
        shown = containerFile.fileItemPath();
        start = containerFile.folderPath();
    } else {
        shown = location.fileItemPath();
        start = location.folderPath();
    }
    // Climbs to the nearest folder that still exists: if /a/b/c and /a/b are gone, the dialog
    // starts in /a. The loop ends at the latest when no items are left.
    while (!start.isEmpty() && !fileExists(start))
        start.removeLastItems(1);
    if (!start.isEmpty()) {
        std::string native;
        request.initialFolder
            = start.toNativePath(native) ? String(native.c_str()) : start.toText(LocationPath::kBackslash);
    }
    // When the dialog gives no file, location is left as it was.
    if (!FileDialogs::run(request, shown.toText(LocationPath::kBackslash)))
        return false;
    LocationPath chosen;
    chosen.parse(request.result, LocationPath::kSlash);
    location = chosen;
    if (member) {
        LocationPath made;
        // The stored inner path is joined to the chosen file with the old kind, so the sample
        // refers to the same item inside the new container.
        if (!made.makeItemPath(chosen, inner, kind))
            return false;
        location = made;
    }
    if (nonInteractive() || askYes(String("use this path for the remaining samples also?")))
        rememberReplacementFolder(location);
    return true;
}

} // namespace SampleLocator

} // namespace zorvik
