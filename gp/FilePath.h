#pragma once
// File paths and file lists.
//
// A FilePath keeps a path text together with its parts (drive or network
// share, directory, name, extension), the kind of object it names and its file
// type. Every change re-parses the text, so the parts always agree with it.
// Paths are held in the stored text form: '/' is turned into '\' and stored
// Windows-style texts (C:\..., \\server\share\...) parse as they always did; a
// POSIX path (/home/me/a.wav) parses as a directory and name without a drive.
// The file system is reached through one conversion (nativePath): backslashes
// become slashes; a path with a drive letter or a network share does not
// resolve on this system (nativePath is empty, exists() is false), so such a
// stored path goes to the missing-sample search.
//
// Values; one thread at a time uses a given path. Parts are not cut at any length.

#include "gp/FileTypes.h"

#include <cstdint>
#include <string>
#include <vector>

enum FilePathKind : int32_t {
    FilePathNone = 0,
    FilePathFile = 1,
    FilePathDirectory = 2,
    FilePathVolume = 3,
};

class FilePath {
public:
    FilePath() = default;
    explicit FilePath(const std::string& text);
    FilePath(const FilePath& other);
    FilePath& operator=(const FilePath& other);

    /// New text; type and kind kept.
    void assign(const std::string& text);
    /// Empties all texts, no type, kind 0.
    void clear();
    /// Drive and directory from `text` (made a directory), name and extension kept.
    void setDirectory(const std::string& text);
    /// Drive (or share) from `text`; directory, name and extension kept.
    void setVolume(const std::string& text);
    /// Name and extension from `text`; kind 1 (a directory's or volume's type is cleared).
    void setFileName(const std::string& text);
    /// Extension from `text` (with its dot when `hasDot`, else a dot is added).
    void setExtension(const std::string& text, bool hasDot);
    /// True when the type changed.
    bool setFileType(FileType* type);
    /// Drive + directory.
    std::string directoryText() const;
    /// True when the path names an existing file or directory (a trailing separator never does).
    bool exists() const;
    /// For an existing file: the type of its extension; true when the type changed.
    bool detectFileType();
    /// Splits the held text into its parts (done by every change).
    void parse();

    /// The path for the file system, or empty when it cannot name anything here.
    std::string nativePath() const;
    static std::string nativePathOf(const std::string& text);

    const std::string& fullPath() const { return full_; }
    const std::string& drive() const { return drive_; }
    const std::string& directory() const { return directory_; }
    const std::string& name() const { return name_; }
    const std::string& extension() const { return extension_; }
    FileType* fileType() const { return type_; }
    int32_t kind() const { return kind_; }
    void setKind(int32_t kind) { kind_ = kind; }

    /// '/' becomes '\'; for kind 2 a '\' is appended when missing.
    static std::string normalise(const std::string& text, int32_t kind);
    /// Splits "\\server\share\rest" into the share and the rest; false when `text` is no network path.
    static bool splitUncPath(const std::string& text, std::string& share, std::string& rest);

private:
    std::string full_;
    std::string drive_;
    std::string directory_;
    std::string name_;
    std::string extension_;
    FileType* type_ = nullptr;
    int32_t kind_ = FilePathNone;
};

/// An ordered sequence of paths.
class FileList {
public:
    void append(const FilePath& path) { items_.push_back(path); }
    std::size_t size() const { return items_.size(); }
    const FilePath& at(std::size_t i) const { return items_[i]; }
    FilePath& at(std::size_t i) { return items_[i]; }
    void clear() { items_.clear(); }

    /// From `position`, the next path whose type belongs to `group` (null: all
    /// files, that is the Unknown type); an Unknown-typed path is matched by the
    /// type detected from its existing file. Advances past it; false at the end.
    bool nextOfType(FileTypeGroup* group, uint32_t& position, FilePath& out) const;

private:
    std::vector<FilePath> items_;
};
