/*
 * Keeps a path as backslash text together with its drive, directory, name and extension, its kind
 * and its file type. The text is the master copy: the setters for parts build a new full_ and
 * parse() splits it again, so the parts stay in step. Forward-slash text is made on demand for
 * system calls, and FileList picks paths by type with the help of the FileTypes registry.
 */
#include "gp/FilePath.h"

#include <sys/stat.h>

namespace {

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isDriveText(const std::string& t)
{
    return t.size() == 2 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':';
}

// The runtime's path splitter: drive letter with colon, directory up to the last
// separator, name up to the last dot after it, extension from that dot.
void splitPath(const std::string& text, bool withDrive, std::string& drive, std::string& dir,
    std::string& name, std::string& ext)
{
    // "C:\a.b\x.tar.gz" splits into "C:", "\a.b\", "x.tar" and ".gz".
    std::size_t pos = 0;
    drive.clear();
    if (withDrive && text.size() >= 2 && text[1] == ':') {
        drive = text.substr(0, 2);
        pos = 2;
    }
    std::size_t lastSep = std::string::npos;
    for (std::size_t i = pos; i < text.size(); ++i) {
        if (isSeparator(text[i]))
            lastSep = i;
    }
    std::size_t nameStart = pos;
    if (lastSep != std::string::npos) {
        dir = text.substr(pos, lastSep + 1 - pos);
        nameStart = lastSep + 1;
    } else {
        dir.clear();
    }
    const std::string rest = text.substr(nameStart);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos) {
        name = rest;
        ext.clear();
    } else {
        name = rest.substr(0, dot);
        ext = rest.substr(dot);
    }
}

} // namespace

FilePath::FilePath(const std::string& text)
    : full_(text)
{
    parse();
}

FilePath::FilePath(const FilePath& other)
    : full_(other.full_)
    , type_(other.type_)
    , kind_(other.kind_)
{
    // The parts are rebuilt, not copied; kind_ is already set, so parse() keeps it.
    parse();
}

FilePath& FilePath::operator=(const FilePath& other)
{
    if (this == &other)
        return *this;
    full_ = other.full_;
    type_ = other.type_;
    kind_ = other.kind_;
    parse();
    return *this;
}

// Keeps the kind and type of the old path. Call clear() first to have the kind worked out afresh:
// on a directory, "a.wav" becomes "a.wav\" here.
void FilePath::assign(const std::string& text)
{
    full_ = text;
    parse();
}

void FilePath::clear()
{
    full_.clear();
    drive_.clear();
    directory_.clear();
    name_.clear();
    extension_.clear();
    type_ = nullptr;
    kind_ = FilePathNone;
}

std::string FilePath::normalise(const std::string& text, int32_t kind)
{
    std::string out = text;
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    if (kind == FilePathDirectory && (out.empty() || out.back() != '\\'))
        out.push_back('\\');
    return out;
}

// "\\srv\data\x.wav" gives the share "\\srv\data" and the rest "\x.wav". With nothing after the
// share name, the whole text is the share.
bool FilePath::splitUncPath(const std::string& text, std::string& share, std::string& rest)
{
    if (text.size() < 2 || !isSeparator(text[0]) || !isSeparator(text[1]))
        return false;
    std::size_t i = 2;
    while (i < text.size() && !isSeparator(text[i]))
        ++i; // server name
    if (i < text.size())
        ++i; // its separator
    while (i < text.size() && !isSeparator(text[i]))
        ++i; // share name
    if (i >= text.size()) {
        share = text;
        rest.clear();
    } else {
        share = text.substr(0, i);
        rest = text.substr(i);
    }
    return true;
}

void FilePath::parse()
{
    if (full_.empty()) {
        kind_ = FilePathNone;
        drive_.clear();
        directory_.clear();
        name_.clear();
        extension_.clear();
        return;
    }
    // Volume text and a bare "C:" are left alone; a backslash added to "C:" would give it a
    // directory part.
    if (kind_ != FilePathVolume && !isDriveText(full_))
        full_ = normalise(full_, kind_);
    std::string share;
    std::string rest;
    if (splitUncPath(full_, share, rest)) {
        std::string ignored;
        // The rest is split without looking for a drive, and the share takes the drive's place.
        splitPath(rest, false, ignored, directory_, name_, extension_);
        drive_ = share;
    } else {
        splitPath(full_, true, drive_, directory_, name_, extension_);
    }
    // A name such as ".profile" has its only dot in front, so it counts as a name, not an
    // extension.
    if (name_.empty() && !extension_.empty()) {
        name_ = extension_;
        extension_.clear();
    }
    // A kind that is already set is kept. Otherwise "C:" is a volume and "C:\" a directory.
    if (kind_ == FilePathNone) {
        if (!name_.empty())
            kind_ = FilePathFile;
        else if (!directory_.empty())
            kind_ = FilePathDirectory;
        else if (!drive_.empty())
            kind_ = FilePathVolume;
    }
    if (kind_ == FilePathDirectory)
        type_ = FileTypes::builtin(FileTypeDirectory);
    else if (kind_ == FilePathVolume)
        type_ = FileTypes::builtin(FileTypeVolume);
}

// The new text replaces the drive as well: "D:/out" on "C:\a\x.wav" gives "D:\out\x.wav".
void FilePath::setDirectory(const std::string& text)
{
    full_ = normalise(text, FilePathDirectory) + name_ + extension_;
    if (kind_ == FilePathNone)
        kind_ = FilePathDirectory;
    parse();
}

void FilePath::setVolume(const std::string& text)
{
    full_ = text + directory_ + name_ + extension_;
    if (kind_ == FilePathNone)
        kind_ = FilePathVolume;
    parse();
}

void FilePath::setFileName(const std::string& text)
{
    full_ = drive_ + directory_ + text;
    // A directory or volume type does not fit a file. A path that was already a file keeps its
    // type, even if the extension changes.
    if (kind_ == FilePathDirectory || kind_ == FilePathVolume)
        type_ = nullptr;
    kind_ = FilePathFile;
    parse();
}

void FilePath::setExtension(const std::string& text, bool hasDot)
{
    full_ = drive_ + directory_ + name_ + (hasDot ? text : "." + text);
    parse();
}

bool FilePath::setFileType(FileType* type)
{
    const bool changed = type != type_;
    type_ = type;
    return changed;
}

std::string FilePath::directoryText() const
{
    return drive_ + directory_;
}

std::string FilePath::nativePathOf(const std::string& text)
{
    if (text.empty())
        return std::string();
    if (text.size() >= 2 && text[1] == ':')
        return std::string(); // a drive letter names nothing here
    if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1]))
        return std::string(); // nor does a network share
    std::string out = text;
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

std::string FilePath::nativePath() const
{
    return nativePathOf(full_);
}

bool FilePath::exists() const
{
    const std::string native = nativePath();
    // Paths in directory form end in a slash and count as not existing.
    if (native.empty() || native.back() == '/')
        return false;
    struct stat st { };
    return ::stat(native.c_str(), &st) == 0;
}

// True means the type changed, so a path that already had the right type gives false. An extension
// that no type claims sets the Unknown type; one with two claimants leaves the type alone.
bool FilePath::detectFileType()
{
    if (kind_ != FilePathFile || !exists())
        return false;
    const std::string ext = !extension_.empty() && extension_[0] == '.' ? extension_.substr(1) : extension_;
    FileType* type = FileTypes::findByExtension(ext.c_str());
    if (!type)
        return false;
    return setFileType(type);
}

// position is the caller's cursor: start at 0 and pass it back to get the next match, as it is
// left just past the item returned.
bool FileList::nextOfType(FileTypeGroup* group, uint32_t& position, FilePath& out) const
{
    FileTypeGroup* g = FileTypes::orAllFiles(group);
    FileType* unknown = FileTypes::builtin(FileTypeUnknown);
    while (position < items_.size()) {
        const FilePath& path = items_[position];
        if (g) {
            for (FileType* member : g->members) {
                if (path.fileType() && path.fileType() == member) {
                    out = path;
                    ++position;
                    return true;
                }
                if (path.fileType() && path.fileType() == unknown) {
                    // Detection runs on a copy, so out receives the path with its stored Unknown
                    // type.
                    FilePath copy(path);
                    copy.detectFileType();
                    if (copy.fileType() == member) {
                        out = path;
                        ++position;
                        return true;
                    }
                }
            }
        }
        ++position;
    }
    return false;
}
