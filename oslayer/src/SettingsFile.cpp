#include "oslayer/SettingsFile.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

namespace oslayer {

using Json = nlohmann::json;

SettingsValue SettingsValue::fromDword(uint32_t v)
{
    SettingsValue r;
    r.type = SettingsValueType::Dword;
    r.dword = v;
    return r;
}

SettingsValue SettingsValue::fromText(std::string v)
{
    SettingsValue r;
    r.type = SettingsValueType::Text;
    r.text = std::move(v);
    return r;
}

SettingsValue SettingsValue::fromBinary(std::vector<uint8_t> v)
{
    SettingsValue r;
    r.type = SettingsValueType::Binary;
    r.bytes = std::move(v);
    return r;
}

namespace {

constexpr const char* kValues = "values";
constexpr const char* kKeys = "keys";

// The deepest key path the store holds. The program's key trees are a few
// levels deep; this leaves room for any sensible tree and keeps every walk of
// the tree (parse, check, dump) shallow.
constexpr std::size_t kMaxKeyDepth = 64;
// The JSON nesting such a tree needs: two levels per key ("keys" and the key
// object) plus "values", the value object and its member, with one to spare.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxKeyDepth + 5;

bool equalNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The member of an object whose name matches case-insensitively (exact match first).
Json* findMember(Json& object, const std::string& name)
{
    if (!object.is_object())
        return nullptr;
    auto exact = object.find(name);
    if (exact != object.end())
        return &*exact;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalNoCase(it.key(), name))
            return &it.value();
    }
    return nullptr;
}

const Json* findMember(const Json& object, const std::string& name)
{
    return findMember(const_cast<Json&>(object), name);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool validUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
            || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

bool fromHex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(hex[2 * i]);
        const int lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Names are stored as UTF-8: a name in another encoding is taken as Latin-1.
// Lookups convert the same way, so such a name finds its value again.
std::string storedName(const std::string& name)
{
    if (validUtf8(name))
        return name;
    std::string out;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<SettingsValue> decodeValue(const Json& j)
{
    if (!j.is_object() || j.size() != 1)
        return std::nullopt;
    if (auto it = j.find("dword"); it != j.end()) {
        if (it->is_number_unsigned()) {
            const uint64_t v = it->get<uint64_t>();
            if (v <= 0xFFFFFFFFull)
                return SettingsValue::fromDword(static_cast<uint32_t>(v));
        } else if (it->is_number_integer()) {
            const int64_t v = it->get<int64_t>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                return SettingsValue::fromDword(static_cast<uint32_t>(static_cast<int32_t>(v)));
        }
        return std::nullopt;
    }
    if (auto it = j.find("text"); it != j.end()) {
        if (!it->is_string())
            return std::nullopt;
        return SettingsValue::fromText(it->get<std::string>());
    }
    if (auto it = j.find("text-bytes"); it != j.end()) {
        std::string text;
        if (!it->is_string() || !fromHex(it->get<std::string>(), text))
            return std::nullopt;
        return SettingsValue::fromText(std::move(text));
    }
    if (auto it = j.find("binary"); it != j.end()) {
        if (!it->is_string())
            return std::nullopt;
        const std::string& hex = it->get_ref<const std::string&>();
        if (hex.size() % 2 != 0)
            return std::nullopt;
        std::vector<uint8_t> bytes(hex.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const int hi = hexDigit(hex[2 * i]);
            const int lo = hexDigit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return SettingsValue::fromBinary(std::move(bytes));
    }
    return std::nullopt;
}

Json encodeValue(const SettingsValue& v)
{
    switch (v.type) {
    case SettingsValueType::Dword:
        return Json{{"dword", v.dword}};
    case SettingsValueType::Text:
        // JSON holds UTF-8 only; a text in another encoding keeps its bytes as hex.
        if (validUtf8(v.text))
            return Json{{"text", v.text}};
        return Json{{"text-bytes", toHex(v.text)}};
    case SettingsValueType::Binary: {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(v.bytes.size() * 2);
        for (uint8_t b : v.bytes) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        return Json{{"binary", hex}};
    }
    }
    return Json{};
}

// True for the bytes JSON allows outside strings: blanks, structure,
// numbers and the letters of true, false and null.
bool jsonTokenByte(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
    case '-':
    case '+':
    case '.':
    case 'e':
    case 'E':
    case 't':
    case 'r':
    case 'u':
    case 'f':
    case 'a':
    case 'l':
    case 's':
    case 'n':
        return true;
    default:
        return c >= '0' && c <= '9';
    }
}

// The deepest nesting of arrays and objects in a JSON text, counted without
// parsing it (strings are skipped), so that a hostile file never reaches a
// recursive walk. Stops counting once `limit` is passed, or at the first byte
// that cannot stand outside a JSON string (then notJson is set).
std::size_t jsonNesting(const std::string& text, std::size_t limit, bool& notJson)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    notJson = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (!jsonTokenByte(c) && c != '"') {
            notJson = true;
            return deepest;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Removes every entry of the tree that does not have the documented shape
// (values that do not decode, keys that are not objects, unknown members) so
// that they are neither read nor written back. Answers how many were removed.
std::size_t dropMalformed(Json& key, std::size_t depth)
{
    std::size_t dropped = 0;
    for (auto it = key.begin(); it != key.end();) {
        bool keep = false;
        if (it.key() == kValues && it->is_object()) {
            keep = true;
            for (auto v = it->begin(); v != it->end();) {
                if (decodeValue(*v)) {
                    ++v;
                } else {
                    v = it->erase(v);
                    ++dropped;
                }
            }
        } else if (it.key() == kKeys && it->is_object()) {
            keep = true;
            for (auto k = it->begin(); k != it->end();) {
                if (k->is_object() && depth < kMaxKeyDepth) {
                    dropped += dropMalformed(*k, depth + 1);
                    ++k;
                } else {
                    k = it->erase(k);
                    ++dropped;
                }
            }
        }
        if (keep) {
            ++it;
        } else {
            it = key.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool makeFolders(const std::string& folder)
{
    if (folder.empty())
        return false;
    struct stat st { };
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = folderOf(folder);
    if (parent != folder && !makeFolders(parent))
        return false;
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Whether a file could be written at `path`: the file itself when it exists,
// and the folder that must take the temporary file (or its nearest existing
// ancestor, which would have to take the new folders).
bool canWrite(const std::string& path, bool fileExists)
{
    if (fileExists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    std::string folder = folderOf(path);
    for (;;) {
        struct stat st { };
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        }
        if (errno != ENOENT)
            return false;
        const std::string parent = folderOf(folder);
        if (parent == folder)
            return false;
        folder = parent;
    }
}

std::string timestampSuffix()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// A name beside `path` for its damaged original that does not exist yet.
std::string damagedName(const std::string& path)
{
    const std::string base = path + ".damaged-" + timestampSuffix();
    std::string name = base;
    for (int n = 1; n < 1000; ++n) {
        struct stat st { };
        if (::lstat(name.c_str(), &st) != 0)
            return name;
        name = base + "-" + std::to_string(n);
    }
    return name;
}

// Reads the file. `exists` says whether there is something at `path` (a file
// that exists but cannot be read answers false with `exists` set).
bool readWholeFile(const std::string& path, std::string& out, bool& exists)
{
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        exists = errno != ENOENT && errno != ENOTDIR;
        return !exists;
    }
    exists = true;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fsyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Whether a damaged copy of `path` holding exactly `bytes` is already kept
// beside it (then another one would only fill the disk).
bool damagedCopyExists(const std::string& path, const std::string& bytes)
{
    const std::string folder = folderOf(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".damaged-";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string full = folder + "/" + name;
        struct stat st { };
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
            || static_cast<std::size_t>(st.st_size) != bytes.size())
            continue;
        std::string other;
        bool exists = false;
        if (readWholeFile(full, other, exists) && other == bytes) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Reports a problem with a settings file on stderr, once per file and kind of
// problem in the process.
void reportOnce(const std::string& path, const char* problem, const std::string& message)
{
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported.insert(path + '\n' + problem).second)
        std::fprintf(stderr, "settings: %s\n", message.c_str());
}

// Writes `bytes` to a new file at `to`, synced before it counts.
bool keepCopy(const std::string& to, const std::string& bytes)
{
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// Removes temporary files that an earlier process left behind when it died
// during a save (their names carry the writer's process id).
void removeStaleTemporaries(const std::string& path)
{
    const std::string folder = folderOf(path);
    const std::string file = path.substr(path.rfind('/') + 1);
    const std::string prefix = file + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
}

// The member of an object whose name matches case-insensitively (exact match
// first), as an iterator (end() when there is none).
Json::iterator findIterator(Json& object, const std::string& name)
{
    auto exact = object.find(name);
    if (exact != object.end())
        return exact;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalNoCase(it.key(), name))
            return it;
    }
    return object.end();
}

// What one change replaced, so that a failed save can put it back without a
// copy of the whole tree: the member `name` of `container` held `previous`
// (or nothing).
struct Undo {
    Json* container = nullptr;
    std::string name;
    std::optional<Json> previous;

    void revert()
    {
        if (!container)
            return;
        if (previous)
            (*container)[name] = std::move(*previous);
        else
            container->erase(name);
    }
};

// Takes the member `name` out of `container`, answering how to put it back.
Undo removeMember(Json& container, const std::string& name)
{
    auto it = findIterator(container, name);
    Undo undo;
    undo.container = &container;
    undo.name = it.key();
    undo.previous = std::move(it.value());
    container.erase(it);
    return undo;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};

    static FileIdentity of(const std::string& path)
    {
        FileIdentity id;
        struct stat st { };
        if (::stat(path.c_str(), &st) == 0) {
            id.device = st.st_dev;
            id.inode = st.st_ino;
            id.size = st.st_size;
            id.modified = st.st_mtim;
        }
        return id;
    }
    bool operator==(const FileIdentity& o) const
    {
        return device == o.device && inode == o.inode && size == o.size
            && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

} // namespace

struct SettingsFile::Impl {
    Json root = Json::object();
    bool keepOriginal = false; // the file on disk holds malformed entries: keep it before replacing it
    std::optional<std::string> diskText; // what the file on disk holds, as far as this store knows
    FileIdentity identity; // the file as it was last read or written
    Undo undo; // what the change being saved replaced

    // The key object at `path`, or null. With `create`, missing keys are made;
    // `record` (when given) then notes the first key made.
    Json* key(const SettingsKeyPath& path, bool create, Undo* record = nullptr)
    {
        if (path.size() > kMaxKeyDepth)
            return nullptr;
        Json* node = &root;
        for (const std::string& rawName : path) {
            const std::string name = storedName(rawName);
            Json* keys = findMember(*node, kKeys);
            if (!keys) {
                if (!create)
                    return nullptr;
                keys = &(*node)[kKeys];
                *keys = Json::object();
            }
            Json* child = findMember(*keys, name);
            if (!child) {
                if (!create)
                    return nullptr;
                child = &(*keys)[name];
                *child = Json::object();
                if (record && !record->container) {
                    record->container = keys;
                    record->name = name;
                }
            }
            node = child;
        }
        return node;
    }
};

std::vector<std::string> splitSettingsKeyName(const std::string& keyName)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : keyName) {
        if (c == '\\' || c == '/') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

std::string userSettingsFolder()
{
    if (const char* over = std::getenv("ZORVIK_CONFIG_DIR"); over && *over)
        return std::string(over) + "/user";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/Velmora";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/Velmora";
}

std::string machineSettingsFolder()
{
    if (const char* over = std::getenv("ZORVIK_CONFIG_DIR"); over && *over)
        return std::string(over) + "/machine";
    return "/etc/xdg/Velmora";
}

std::string settingsFileName(const std::string& product)
{
    if (product.empty() || product == "." || product == "..")
        return "_";
    std::string out = product;
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '
            || c == '.' || c == '-' || c == '_';
        if (!ok)
            c = '_';
    }
    return out;
}

SettingsFile::SettingsFile()
    : impl_(std::make_unique<Impl>())
{
}
SettingsFile::~SettingsFile()
{
    // A batch still open when the store closes is saved, not dropped.
    if (batchPending_)
        save();
}

std::unique_ptr<SettingsFile> SettingsFile::open(
    const std::string& path, bool forWriting, bool reportReadOnly)
{
    std::unique_ptr<SettingsFile> f(new SettingsFile());
    f->path_ = path;
    std::string text;
    bool exists = false;
    const bool readable = readWholeFile(path, text, exists);
    f->existsOnDisk_ = exists;
    if (exists && !readable) {
        // Something is there but cannot be read (no permission, a folder, an I/O
        // error): it may hold the user's settings, so it is never replaced.
        const int error = errno;
        reportOnce(path, "unreadable",
            path + " cannot be read (" + std::strerror(error)
                + "); defaults are used and nothing is saved in this run");
        return f;
    }
    f->writable_ = forWriting && canWrite(path, exists);
    if (forWriting && !f->writable_ && reportReadOnly)
        reportOnce(path, "read-only", path + " cannot be written; changes made in this run are not kept");
    if (f->writable_)
        removeStaleTemporaries(path);
    if (!exists)
        return f;
    f->impl_->identity = FileIdentity::of(path);
    // Text that cannot be JSON, or deeper nesting than any tree the store
    // holds, is refused before parsing.
    bool notJson = false;
    const bool tooDeep = jsonNesting(text, kMaxJsonDepth, notJson) > kMaxJsonDepth;
    Json parsed = tooDeep || notJson ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        const char* what = tooDeep  ? "nested too deeply"
            : parsed.is_discarded() ? "not JSON"
                                    : "not a JSON object";
        std::fprintf(stderr, "settings: %s is damaged (%s)", path.c_str(), what);
        if (f->writable_) {
            if (damagedCopyExists(path, text)) {
                // The same damaged contents are kept already: one copy is enough.
                if (::unlink(path.c_str()) == 0) {
                    std::fprintf(stderr, "; a copy is kept already; defaults are used\n");
                    f->existsOnDisk_ = false;
                    return f;
                }
            } else {
                const std::string aside = damagedName(path);
                if (::rename(path.c_str(), aside.c_str()) == 0) {
                    std::fprintf(stderr, "; moved to %s; defaults are used\n", aside.c_str());
                    f->existsOnDisk_ = false;
                    return f;
                }
            }
            // It cannot be moved aside, so it must not be overwritten either.
            f->writable_ = false;
        }
        std::fprintf(stderr, "; defaults are used\n");
        return f;
    }
    f->impl_->root = std::move(parsed);
    if (dropMalformed(f->impl_->root, 0) > 0) {
        std::fprintf(stderr, "settings: %s holds malformed entries; they read as absent\n", path.c_str());
        // The original is kept once before the first save replaces it; the same
        // contents kept already need no second copy.
        f->impl_->keepOriginal = !damagedCopyExists(path, text);
    }
    f->impl_->diskText = std::move(text);
    return f;
}

bool SettingsFile::changedOnDisk() const
{
    return !(FileIdentity::of(path_) == impl_->identity);
}

bool SettingsFile::keyExists(const SettingsKeyPath& key) const
{
    // Nothing exists in a file that is not on disk (the root key included).
    return existsOnDisk_ && impl_->key(key, false) != nullptr;
}

bool SettingsFile::createKey(const SettingsKeyPath& key)
{
    if (!writable_ || key.size() > kMaxKeyDepth)
        return false;
    if (existsOnDisk_ && impl_->key(key, false))
        return true;
    if (existsOnDisk_) {
        // An empty key changes no value: it reaches the disk with the next save
        // (at the latest when the store closes) instead of costing a write of its own.
        impl_->key(key, true);
        batchPending_ = true;
        return true;
    }
    return applyChange([&] { impl_->key(key, true, &impl_->undo); });
}

std::optional<SettingsValue> SettingsFile::readValue(
    const SettingsKeyPath& key, const std::string& name) const
{
    const Json* node = impl_->key(key, false);
    if (!node)
        return std::nullopt;
    const Json* values = findMember(*node, kValues);
    if (!values)
        return std::nullopt;
    const Json* value = findMember(*values, storedName(name));
    if (!value)
        return std::nullopt;
    return decodeValue(*value);
}

bool SettingsFile::writeValue(
    const SettingsKeyPath& key, const std::string& rawName, const SettingsValue& value)
{
    if (!writable_ || key.size() > kMaxKeyDepth)
        return false;
    const std::string name = storedName(rawName);
    // A value that the file on disk already holds needs no save.
    if (existsOnDisk_ && !impl_->keepOriginal) {
        const auto current = readValue(key, rawName);
        if (current && current->type == value.type && current->dword == value.dword
            && current->text == value.text && current->bytes == value.bytes) {
            return true;
        }
    }
    return applyChange([&] {
        Undo& undo = impl_->undo;
        Json* node = impl_->key(key, true, &undo);
        Json* values = findMember(*node, kValues);
        if (!values) {
            values = &(*node)[kValues];
            *values = Json::object();
        }
        auto existing = findIterator(*values, name);
        if (existing != values->end()) {
            if (!undo.container) {
                undo.container = values;
                undo.name = existing.key();
                undo.previous = std::move(existing.value());
            }
            existing.value() = encodeValue(value);
        } else {
            if (!undo.container) {
                undo.container = values;
                undo.name = name;
            }
            (*values)[name] = encodeValue(value);
        }
    });
}

bool SettingsFile::deleteValue(const SettingsKeyPath& key, const std::string& rawName)
{
    if (!writable_)
        return false;
    Json* node = impl_->key(key, false);
    if (!node)
        return false;
    Json* values = findMember(*node, kValues);
    if (!values || findIterator(*values, storedName(rawName)) == values->end())
        return false;
    return applyChange([&] { impl_->undo = removeMember(*values, storedName(rawName)); });
}

bool SettingsFile::deleteKeyTree(const SettingsKeyPath& key)
{
    if (!writable_ || key.empty())
        return false;
    const SettingsKeyPath parentPath(key.begin(), key.end() - 1);
    Json* parent = impl_->key(parentPath, false);
    if (!parent)
        return false;
    Json* keys = findMember(*parent, kKeys);
    if (!keys || findIterator(*keys, storedName(key.back())) == keys->end())
        return false;
    return applyChange([&] { impl_->undo = removeMember(*keys, storedName(key.back())); });
}

bool SettingsFile::applyChange(const std::function<void()>& change)
{
    impl_->undo = Undo{};
    change();
    if (batchDepth_ > 0) {
        batchPending_ = true;
        return true;
    }
    if (save())
        return true;
    impl_->undo.revert();
    return false;
}

void SettingsFile::beginBatch()
{
    ++batchDepth_;
}

bool SettingsFile::endBatch()
{
    if (batchDepth_ == 0 || --batchDepth_ > 0 || !batchPending_)
        return true;
    batchPending_ = false;
    return save();
}

bool SettingsFile::save()
{
    if (!writable_)
        return false;
    std::string text;
    try {
        text = impl_->root.dump(2) + "\n";
    } catch (const std::exception&) {
        return false;
    }
    // Nothing to do when the file already holds exactly this.
    if (existsOnDisk_ && !impl_->keepOriginal && impl_->diskText == text && !changedOnDisk())
        return true;
    const bool saved = writeText(text);
    if (!saved)
        reportOnce(path_, "save", path_ + " could not be saved; the previous file is kept");
    return saved;
}

bool SettingsFile::writeText(const std::string& text)
{
    const std::string folder = folderOf(path_);
    if (!makeFolders(folder))
        return false;
    static std::atomic<unsigned> counter{0};
    const std::string temp
        = path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        return false;
    }
    if (impl_->keepOriginal && existsOnDisk_ && impl_->diskText
        && !damagedCopyExists(path_, *impl_->diskText)) {
        // Keep the original with its malformed entries under a name of its own
        // (the bytes as read: another store may have replaced the file since).
        const std::string aside = damagedName(path_);
        if (!keepCopy(aside, *impl_->diskText)) {
            ::unlink(temp.c_str());
            std::fprintf(stderr, "settings: cannot keep the damaged %s; not saved\n", path_.c_str());
            return false;
        }
        std::fprintf(
            stderr, "settings: the damaged original of %s is kept as %s\n", path_.c_str(), aside.c_str());
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    impl_->keepOriginal = false;
    if (batchDepth_ == 0)
        batchPending_ = false;
    impl_->diskText = text;
    impl_->identity = FileIdentity::of(path_);
    existsOnDisk_ = true;
    fsyncFolder(folder);
    return true;
}

} // namespace oslayer
