#pragma once
// The process-wide registry of file types and groups.
//
// Filled once at platform start-up with 12 built-in types and their groups, and
// emptied at shut-down. Between the two it is read-only, so lookups from any
// thread need no lock; registration happens on the main thread only, inside a
// registration scope (beginScope/endScope), and removeScope takes back what a
// scope registered.
//
// Every type gets a group of its own (same names, the type its only member), so
// after start-up the registry holds 12 types and 16 groups. Extension lookups
// compare ASCII letters case-insensitively; "*" is no wildcard (three types list
// it, so it is ambiguous).

#include <cstdint>
#include <string>
#include <vector>

class FileTypeGroup;

class FileType {
public:
    FileType(std::string singular, std::string plural, FileTypeGroup* ownGroup)
        : singularName(std::move(singular))
        , pluralName(std::move(plural))
        , ownGroup_(ownGroup)
    {
    }

    std::string singularName;
    std::string pluralName;
    std::vector<std::string> extensions; ///< without the dot
    /// The type's own group.
    FileTypeGroup* group() const { return ownGroup_; }

private:
    FileTypeGroup* ownGroup_;
};

class FileTypeGroup {
public:
    FileTypeGroup(std::string singular, std::string plural)
        : singularName(std::move(singular))
        , pluralName(std::move(plural))
    {
    }

    std::string singularName;
    std::string pluralName;
    std::vector<FileType*> members; ///< not owned, in the order added
};

/// A registration mark: (depth, type count, group count); all -1 for none.
struct FileTypeScope {
    int32_t depth = -1;
    int32_t typeCount = -1;
    int32_t groupCount = -1;
};

/// Indexes of the built-in types.
enum BuiltinFileType : int32_t {
    FileTypeUnknown = 0,
    FileTypeDirectory = 1,
    FileTypeVolume = 2,
    FileTypeWav = 3,
    FileTypeAiff = 4,
    FileTypeSd2 = 5,
    FileTypeMidi = 6,
    FileTypeExecutable = 7,
    FileTypeDll = 8,
    FileTypeGif = 9,
    FileTypeBitmap = 10,
    FileTypePicture = 11,
};

/// Indexes of the built-in groups.
enum BuiltinFileTypeGroup : int32_t {
    FileGroupAllFiles = 0,
    FileGroupAudio = 1,
    FileGroupSample = 2,
    FileGroupBitmap = 3,
    FileGroupMidi = 4,
};

namespace FileTypes {

bool init();
void exit();
bool isInitialised();

FileType* add(const char* singular, const char* plural, const char* extension);
FileTypeGroup* addGroup(const char* singular, const char* plural);
void addToGroup(FileType* type, FileTypeGroup* group);

FileTypeScope beginScope();
void endScope(const FileTypeScope& mark);
void removeScope(const FileTypeScope& mark);
bool isScopeOpen();

/// The type listing `extension` (no dot), the Unknown type when none does, null when several do.
FileType* findByExtension(const char* extension);

FileType* builtin(int32_t index);
FileTypeGroup* builtinGroup(int32_t index);
FileType* orUnknown(FileType* type);
void refOrUnknown(FileType* type, FileType*& out);
FileTypeGroup* orAllFiles(FileTypeGroup* group);

/// Every registered type and group, in registration order.
const std::vector<FileType*>& types();
const std::vector<FileTypeGroup*>& groups();

} // namespace FileTypes
