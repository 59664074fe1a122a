// The favourites tree, the browser's last paths and the search list.

#include "Engine/Base/Favourites.h"

#include "Engine/Base/ProgramSettings.h"
#include "gp/Settings.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

namespace zorvik {

FavouritesFolder gFavouritesRoot;

namespace {

// Scope for the reads below; writes and deletions pass kUser instead.
constexpr std::int32_t kScope = SettingsScopeUserThenMachine;
constexpr std::int32_t kUser = 0;

ChainedList<LocationPath> g_lastPaths;
// Newest first and without gaps: filled entries sit at the front, so the first empty entry marks
// the end of the list.
String g_searchList[ProgramSettings::kSearchEntries];

std::string valueName(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string valueName(const char* fmt, ...)
{
    // %04d sets a minimum width, so numbers above 9999 make longer names. Two 19-digit numbers
    // with the letters and the dot take 42 characters and still fit.
    char buffer[64];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

SettingsStore* openSubKey(const char* sub)
{
    const std::string key = std::string(kProductKeyName) + "\\" + sub;
    return gpOpenSettings(key.c_str());
}

void reopenProductKey()
{
    // Called last by each function here that opens a sub-key, so that the product key is the one
    // opened most recently when they return.
    gpOpenSettings(kProductKeyName);
}

bool readText(SettingsStore* s, const std::string& name, std::string& out)
{
    // Callers go by the returned flag and not by the default text. The numbered loops below end at
    // the first false, so a gap in the numbering hides whatever follows it.
    return s->readString(name.c_str(), "<unknown>", &out, kScope);
}

void readLocation(const std::string& text, LocationPath& out)
{
    ProgramSettings::parseStoredLocation(text, out);
}

// A folder number as the store holds it ("0003"): leading blanks, digits.
// False for anything that is not a number of the int range.
bool parseFolderNumber(const std::string& text, std::int64_t& out)
{
    const char* p = text.c_str();
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // strtoll sets errno only on failure, so an old ERANGE left by another call would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    // Base 10 is given explicitly because the stored numbers carry leading zeros: "0010" must read
    // as 10, not as octal 8.
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < 0 || v > 0x7FFFFFFF)
        return false;
    out = v;
    return true;
}

// Unlinks and deletes the node holding item; the chain keeps its empty
// terminator node at the end.
template <typename T> bool removeItem(ChainedList<T>& list, const T* item)
{
    // Compares addresses, not contents. The loop stops at the terminator, whose next is null, so
    // the terminator itself is never tested.
    for (typename ChainedList<T>::Node* n = &list.head(); n->next; n = n->next) {
        if (n->item != item)
            continue;
        // The node takes over its successor's content and the successor is deleted, so no previous
        // node is needed and the head works like any other. With A, B, C, removing B turns B's
        // node into C's. If the last item goes, its node becomes the new terminator.
        typename ChainedList<T>::Node* next = n->next;
        T* doomed = n->item;
        n->item = next->item;
        n->next = next->next;
        // The successor gives up both pointers before it is deleted, because n now holds the item
        // and the rest of the chain.
        next->item = nullptr;
        next->next = nullptr;
        delete next;
        delete doomed;
        return true;
    }
    return false;
}

// Numbers the folders depth first: folder gets f, its first sub-folder f + 1, and the return value
// is the first number still free. A root holding A (with B inside) and C gives A 1, B 2, C 3 and
// returns 4. Every sub-folder number is thus above its parent's, which loadFolder insists on.
int saveFolder(SettingsStore* s, const FavouritesFolder& folder, int f)
{
    s->writeString(
        valueName("%04dfav", f).c_str(), folder.name.isEmpty() ? "<anchor>" : folder.name.c_str(), kUser);
    int next = f + 1;
    int c = 0;
    for (const FavouritesFolder* sub : folder.folders) {
        s->writeString(valueName("%04dfav.%04d", f, c).c_str(), valueName("%04d", next), kUser);
        next = saveFolder(s, *sub, next);
        ++c;
    }
    int e = 0;
    for (const FavouriteEntry* entry : folder.entries) {
        s->writeString(valueName("%04dpat.%04d", f, e).c_str(), entry->location.serialize().c_str(), kUser);
        if (!entry->title.isEmpty())
            s->writeString(valueName("%04dtit.%04d", f, e).c_str(), entry->title.c_str(), kUser);
        ++e;
    }
    return next;
}

// One instance serves the whole recursion, so a number met in two different branches is loaded
// only once.
struct TreeLoad {
    SettingsStore* store;
    std::unordered_set<std::int64_t> loaded;
};

// Loads folder number f into folder; answers the number of sub-folders made
// below it. A sub-folder number is followed only when it lies above f and was
// not loaded before, and only up to the nesting limit.
int loadFolder(TreeLoad& t, FavouritesFolder& folder, std::int64_t f, bool isRoot, int depth)
{
    std::string value;
    if (!readText(t.store, valueName("%04lldfav", static_cast<long long>(f)), value))
        return 0;
    // Marked before the sub-folders are visited, so that anything deeper that names f again is
    // passed over.
    t.loaded.insert(f);
    if (!isRoot)
        folder.name = value.c_str();

    int count = 0;
    for (std::int64_t c = 0;; ++c) {
        if (!readText(t.store,
                valueName("%04lldfav.%04lld", static_cast<long long>(f), static_cast<long long>(c)), value))
            break;
        std::int64_t number = 0;
        // A rejected number skips only that sub-folder; the loop goes on with the next one.
        // Requiring number > f also rules out cycles in a damaged store.
        if (!parseFolderNumber(value, number) || number <= f || t.loaded.count(number) != 0
            || depth + 1 >= FavouritesStore::kMaxDepth)
            continue;
        auto* sub = new FavouritesFolder;
        folder.folders.append(sub);
        count += 1 + loadFolder(t, *sub, number, false, depth + 1);
    }

    // Entries are read after the sub-folders, but the two lists are separate, so this does not
    // affect their order.
    for (std::int64_t e = 0;; ++e) {
        if (!readText(t.store,
                valueName("%04lldpat.%04lld", static_cast<long long>(f), static_cast<long long>(e)), value))
            break;
        std::string title;
        const bool titled = readText(t.store,
            valueName("%04lldtit.%04lld", static_cast<long long>(f), static_cast<long long>(e)), title);
        LocationPath location;
        readLocation(value, location);
        // An entry without a stored title takes its display text.
        folder.addEntry(location, titled ? String(title.c_str()) : String());
    }
    return count;
}

} // namespace

// ---------------------------------------------------------------------------
// Favourites

FavouriteEntry* FavouritesFolder::addEntry(const LocationPath& path, const String& title)
{
    // The list owns the new entry, and the returned pointer stays valid until the entry is removed
    // or the folder cleared. A missing title is made from path as passed in, not from the copy
    // changed by openFileAsFolder.
    auto* entry = new FavouriteEntry;
    entry->location = path;
    entry->location.openFileAsFolder();
    entry->title = title.isEmpty() ? path.toDefaultText() : title;
    entries.append(entry);
    return entry;
}

// Looks in this folder first, then depth first in the sub-folders. On true the entry has been
// deleted and the caller's pointer must not be used again.
bool FavouritesFolder::removeEntry(const FavouriteEntry* entry)
{
    if (removeItem(entries, entry))
        return true;
    for (FavouritesFolder* sub : folders)
        if (sub->removeEntry(entry))
            return true;
    return false;
}

// Searches only below this folder, so passing the folder itself gives false.
bool FavouritesFolder::removeFolder(const FavouritesFolder* folder)
{
    if (removeItem(folders, folder))
        return true;
    for (FavouritesFolder* sub : folders)
        if (sub->removeFolder(folder))
            return true;
    return false;
}

void FavouritesFolder::clear()
{
    folders.clear();
    entries.clear();
    name = String();
}

// Adds to root without emptying it first; callers that want only the stored tree must clear it
// before.
void FavouritesStore::load(FavouritesFolder& root)
{
    std::int32_t initialized = 0;
    int made = 0;
    if (SettingsStore* s = openSubKey("favourites")) {
        s->readInt("isInitialized", 0, &initialized, kScope);
        TreeLoad t{s, {}};
        made = loadFolder(t, root, 0, true, 0);
    }
    // The two starter folders appear only if no tree was ever saved and none was found. save
    // writes isInitialized as 1, so a user who deletes every folder does not get them back.
    if (initialized != 1 && made == 0) {
        root.folders.append(new FavouritesFolder(String("Samples")));
        root.folders.append(new FavouritesFolder(String("Instruments")));
    }
    reopenProductKey();
}

void FavouritesStore::save(const FavouritesFolder& root)
{
    if (!gpSettings)
        return;
    // The old tree goes first; otherwise higher numbers left from a larger tree would be read back
    // as folders or entries.
    gpSettings->deleteKeyTree("favourites", kUser);
    if (SettingsStore* s = openSubKey("favourites")) {
        SettingsBatch batch(*s); // the whole tree in one save
        s->writeInt("isInitialized", 1, kUser);
        saveFolder(s, root, 0);
    }
    reopenProductKey();
}

// Reads the store and not a tree in memory, so unsaved changes do not show. The list is emptied
// even if the key cannot be opened.
void FavouritesStore::collectPaths(ChainedList<LocationPath>& list, bool fileSystemOnly)
{
    SettingsStore* s = openSubKey("favourites");
    list.clear();
    if (s) {
        std::string value;
        // saveFolder numbers folders without gaps, so counting upwards reaches each saved one
        // without following the sub-folder links.
        for (int f = 0; f < 99999; ++f) {
            if (!readText(s, valueName("%04dfav", f), value))
                break;
            for (int e = 0; e < 99999; ++e) {
                if (!readText(s, valueName("%04dpat.%04d", f, e), value))
                    break;
                LocationPath location;
                readLocation(value, location);
                const int kind = location.kind();
                if (fileSystemOnly && kind != LocationPath::kPlain && kind != LocationPath::kInContainer)
                    continue;
                list.append(new LocationPath(location));
            }
        }
    }
    reopenProductKey();
}

// ---------------------------------------------------------------------------
// Last paths

void ProgramSettings::loadLastPaths()
{
    SettingsStore* s = openSubKey("lastPaths");
    g_lastPaths.clear();
    if (s) {
        std::string value;
        for (int n = 0;; ++n) {
            if (!readText(s, valueName("%04dlas", n), value))
                break;
            auto* path = new LocationPath;
            readLocation(value, *path);
            g_lastPaths.append(path);
        }
    }
    reopenProductKey();
}

void ProgramSettings::saveLastPaths()
{
    if (!gpSettings)
        return;
    gpSettings->deleteKeyTree("lastPaths", kUser);
    if (SettingsStore* s = openSubKey("lastPaths")) {
        int n = 0;
        for (const LocationPath* path : g_lastPaths)
            s->writeString(valueName("%04dlas", n++).c_str(), path->serialize().c_str(), kUser);
    }
    reopenProductKey();
}

// Appends without looking for duplicates; the list grows until it is cleared or loaded again.
void ProgramSettings::addLastPath(const LocationPath& path)
{
    g_lastPaths.append(new LocationPath(path));
}

std::int32_t ProgramSettings::lastPathCount()
{
    return static_cast<std::int32_t>(g_lastPaths.count());
}

// An index outside the list clears out, so the caller never keeps an older path by mistake.
void ProgramSettings::lastPath(std::int32_t index, LocationPath& out)
{
    const LocationPath* p = index >= 0 ? g_lastPaths.itemAt(static_cast<std::size_t>(index)) : nullptr;
    if (p)
        out = *p;
    else
        out.clear();
}

void ProgramSettings::clearLastPaths()
{
    g_lastPaths.clear();
}

// ---------------------------------------------------------------------------
// Search list

void ProgramSettings::rememberSearchLocation(const LocationPath& path)
{
    const String text = path.serialize();
    if (text.isEmpty())
        return;
    std::int32_t at = 0;
    // Ends at the same text, at the first empty entry or at the end of the array, whichever comes
    // first.
    while (at < kSearchEntries && !g_searchList[at].isEmpty()
        && std::strcmp(g_searchList[at].c_str(), text.c_str()) != 0)
        ++at;
    // Found: entries 0 .. at - 1 move up by one. Not found: at is the first
    // empty entry, or 100 when all are used and the last one is dropped.
    const std::int32_t last = at < kSearchEntries ? at : kSearchEntries - 1;
    // Runs downwards so that each entry is moved on before it is overwritten. With A, B, C,
    // remembering C gives C, A, B; remembering D gives D, A, B, C.
    for (std::int32_t i = last; i > 0; --i)
        g_searchList[i] = std::move(g_searchList[i - 1]);
    g_searchList[0] = text;
}

void ProgramSettings::searchLocation(std::int32_t index, LocationPath& out)
{
    out.clear();
    if (index < 0 || index >= kSearchEntries || g_searchList[index].isEmpty())
        return;
    out.deserialize(g_searchList[index]);
}

// Empties the lists in memory and writes nothing, so saving has to come before this call.
void ProgramSettings::freeAll()
{
    for (String& entry : g_searchList)
        entry.clear();
    clearLastPaths();
    gProgramSettings.lastLoadSavePath.clear();
    gFavouritesRoot.clear();
}

} // namespace zorvik
