/*
 * Keeps the process-wide registry of file types and their groups, which owns the objects in it.
 * Types and groups can be added only while a scope is open: beginScope() notes the current counts,
 * endScope() closes the scope, and removeScope() deletes what was added past those counts. init()
 * registers the built-in types in the first scope and exit() frees everything. Helpers fall back
 * on the built-in Unknown type or all-files group.
 */
#include "gp/FileTypes.h"

#include "gp/StringCompare.h"

namespace {

struct Registry {
    std::vector<FileType*> types;
    std::vector<FileTypeGroup*> groups;
    FileType* builtinTypes[12] = {};
    FileTypeGroup* builtinGroups[5] = {};
    bool hasBuiltins = false;
    bool initialised = false;
    // -1 means that no scope is open.
    int32_t openTypeCount = -1;
    int32_t openGroupCount = -1;
    // Scopes begun and not yet removed; closing one does not lower it.
    int32_t depth = 0;
    FileTypeScope builtinMark;
};

Registry g_registry;

} // namespace

namespace FileTypes {

bool isInitialised()
{
    return g_registry.initialised;
}

bool isScopeOpen()
{
    return g_registry.openTypeCount >= 0;
}

FileTypeGroup* addGroup(const char* singular, const char* plural)
{
    if (!isScopeOpen())
        return nullptr;
    auto* group = new FileTypeGroup(singular ? singular : "", plural ? plural : "");
    try {
        g_registry.groups.push_back(group);
    } catch (...) {
        delete group;
        throw;
    }
    return group;
}

// Creates a group of the same name along with the type, which becomes its first member. Without an
// open scope nothing is created and the result is null.
FileType* add(const char* singular, const char* plural, const char* extension)
{
    if (!g_registry.initialised || !isScopeOpen())
        return nullptr;
    FileTypeGroup* own = addGroup(singular, plural);
    auto* type = new FileType(singular ? singular : "", plural ? plural : "", own);
    try {
        g_registry.types.push_back(type);
    } catch (...) {
        // The group is already in the registry and is freed from there.
        delete type;
        throw;
    }
    type->extensions.emplace_back(extension ? extension : "");
    own->members.push_back(type);
    return type;
}

void addToGroup(FileType* type, FileTypeGroup* group)
{
    // The group does not own its members, so a type may be in several groups.
    if (type && group)
        group->members.push_back(type);
}

FileTypeScope beginScope()
{
    if (isScopeOpen())
        return FileTypeScope{};
    Registry& r = g_registry;
    r.openTypeCount = static_cast<int32_t>(r.types.size());
    r.openGroupCount = static_cast<int32_t>(r.groups.size());
    // After init() there are 12 types and 16 groups, so the next mark has depth 1 and counts 12
    // and 16.
    FileTypeScope mark{r.depth, r.openTypeCount, r.openGroupCount};
    ++r.depth;
    return mark;
}

void endScope(const FileTypeScope& mark)
{
    Registry& r = g_registry;
    // A mark that is not the one now open is ignored without a report.
    if (mark.depth < 0 || mark.typeCount != r.openTypeCount || mark.groupCount != r.openGroupCount
        || mark.depth != r.depth - 1)
        return;
    r.openTypeCount = r.openGroupCount = -1;
}

void removeScope(const FileTypeScope& mark)
{
    Registry& r = g_registry;
    // Scopes come off newest first and only when closed, because removal cuts the ends of the
    // lists.
    if (mark.depth < 0 || isScopeOpen() || r.depth <= 0 || mark.depth != r.depth - 1 || mark.typeCount < 0
        || mark.groupCount < 0)
        return;
    for (std::size_t i = static_cast<std::size_t>(mark.groupCount); i < r.groups.size(); ++i)
        delete r.groups[i];
    if (static_cast<std::size_t>(mark.groupCount) < r.groups.size())
        r.groups.resize(static_cast<std::size_t>(mark.groupCount));
    for (std::size_t i = static_cast<std::size_t>(mark.typeCount); i < r.types.size(); ++i)
        delete r.types[i];
    if (static_cast<std::size_t>(mark.typeCount) < r.types.size())
        r.types.resize(static_cast<std::size_t>(mark.typeCount));
    --r.depth;
}

// Ignores case. No match gives Unknown and a second match gives null, so with the built-in types
// "WAV" finds the WAV type, while "*", held by three of them, gives null.
FileType* findByExtension(const char* extension)
{
    FileType* result = builtin(FileTypeUnknown);
    bool found = false;
    const char* text = extension ? extension : "";
    for (FileType* type : g_registry.types) {
        for (const std::string& ext : type->extensions) {
            if (gpCompareTextNoCase(ext.c_str(), text) == 0) {
                if (found)
                    return nullptr;
                found = true;
                result = type;
            }
        }
    }
    return result;
}

FileType* builtin(int32_t index)
{
    if (!g_registry.hasBuiltins || index < 0 || index >= 12)
        return nullptr;
    return g_registry.builtinTypes[index];
}

FileTypeGroup* builtinGroup(int32_t index)
{
    if (!g_registry.hasBuiltins || index < 0 || index >= 5)
        return nullptr;
    return g_registry.builtinGroups[index];
}

FileType* orUnknown(FileType* type)
{
    return type ? type : builtin(FileTypeUnknown);
}

void refOrUnknown(FileType* type, FileType*& out)
{
    out = orUnknown(type);
}

FileTypeGroup* orAllFiles(FileTypeGroup* group)
{
    return group ? group : builtinGroup(FileGroupAllFiles);
}

// The list itself, not a copy: adding or removing types can invalidate iterators over it.
const std::vector<FileType*>& types()
{
    return g_registry.types;
}

const std::vector<FileTypeGroup*>& groups()
{
    return g_registry.groups;
}

bool init()
{
    Registry& r = g_registry;
    if (r.initialised)
        return true;
    // Set early because add() refuses to work before it.
    r.initialised = true;
    r.builtinMark = beginScope();
    struct Entry {
        const char* singular;
        const char* plural;
        const char* extension;
    };
    // The order must match the FileType constants, which index builtinTypes.
    static const Entry entries[12] = {
        {"Unknown", "All Files", "*"},
        {"Directory", "Directories", "*"},
        {"Volume", "Volumes", "*"},
        {"WAV File", "WAV Files", "wav"},
        {"AIFF File", "AIFF Files", "aif"},
        {"SD2 File", "SD2 Files", "sd2"},
        {"MIDI File", "MIDI Files", "mid"},
        {"Executable File", "Executable Files", "exe"},
        {"Dynamic Link Library", "Dynamic Link Libraries", "dll"},
        {"GIF File", "GIF Files", "gif"},
        {"Bitmap File", "Bitmap Files", "bmp"},
        {"Picture File", "Picture Files", "pic"},
    };
    for (int i = 0; i < 12; ++i) {
        r.builtinTypes[i] = add(entries[i].singular, entries[i].plural, entries[i].extension);
        if (i == FileTypeAiff)
            r.builtinTypes[i]->extensions.emplace_back("aiff");
        if (i == FileTypeExecutable)
            r.builtinTypes[i]->extensions.emplace_back("com");
    }
    // The Unknown type's own group, whose plural is "All Files", serves as group 0.
    r.builtinGroups[0] = r.builtinTypes[FileTypeUnknown]->group();
    r.builtinGroups[1] = addGroup("Audio File", "Audio Files");
    addToGroup(r.builtinTypes[FileTypeWav], r.builtinGroups[1]);
    addToGroup(r.builtinTypes[FileTypeAiff], r.builtinGroups[1]);
    r.builtinGroups[2] = addGroup("Sample File", "Sample Files");
    r.builtinGroups[3] = addGroup("Bitmap File", "Bitmap Files");
    r.builtinGroups[4] = addGroup("Midi Sequence", "Midi Sequences");
    addToGroup(r.builtinTypes[FileTypeMidi], r.builtinGroups[4]);
    // Until this point builtin() and builtinGroup() return null.
    r.hasBuiltins = true;
    endScope(r.builtinMark);
    return true;
}

void exit()
{
    Registry& r = g_registry;
    if (!r.initialised)
        return;
    // A scope left open by a failed start-up is closed first, so that the
    // built-in registration can be taken back.
    r.openTypeCount = r.openGroupCount = -1;
    // Does nothing if a later scope was not removed; the loops below then free what is left.
    if (r.builtinMark.depth >= 0)
        removeScope(r.builtinMark);
    for (FileTypeGroup* g : r.groups)
        delete g;
    for (FileType* t : r.types)
        delete t;
    r.groups.clear();
    r.groups.shrink_to_fit();
    r.types.clear();
    r.types.shrink_to_fit();
    r.builtinMark = FileTypeScope{};
    for (auto& t : r.builtinTypes)
        t = nullptr;
    for (auto& g : r.builtinGroups)
        g = nullptr;
    r.hasBuiltins = false;
    r.depth = 0;
    // Lets init() run again.
    r.initialised = false;
}

} // namespace FileTypes
