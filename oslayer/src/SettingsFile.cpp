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

bool eraseMember(Json& object, const std::string& name)
{
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == name || equalNoCase(it.key(), name)) {
            object.erase(it);
            return true;
        }
    }
    return false;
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
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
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

// True when every key object and value of the tree has the documented shape.
bool wellFormedKey(const Json& key, int depth)
{
    if (!key.is_object() || depth > 512)
        return false;
    for (auto it = key.begin(); it != key.end(); ++it) {
        if (it.key() == kValues) {
            if (!it->is_object())
                return false;
            for (const auto& v : *it) {
                if (!decodeValue(v))
                    return false;
            }
        } else if (it.key() == kKeys) {
            if (!it->is_object())
                return false;
            for (const auto& k : *it) {
                if (!wellFormedKey(k, depth + 1))
                    return false;
            }
        } else {
            return false;
        }
    }
    return true;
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
    struct stat st {};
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
        struct stat st {};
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
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0)
            return name;
        name = base + "-" + std::to_string(n);
    }
    return name;
}

bool readWholeFile(const std::string& path, std::string& out, bool& exists)
{
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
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

// Keeps a copy of `from` at `to`: a hard link, or a copy of the bytes where the
// file system has no links. The copy is synced before it counts.
bool keepCopy(const std::string& from, const std::string& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    std::string bytes;
    bool exists = false;
    if (!readWholeFile(from, bytes, exists) || !exists)
        return false;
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

} // namespace

struct SettingsFile::Impl {
    Json root = Json::object();
    bool keepOriginal = false; // the file on disk holds malformed entries: keep it before replacing it

    Json* key(const SettingsKeyPath& path, bool create)
    {
        Json* node = &root;
        for (const std::string& rawName : path) {
            const std::string name = storedName(rawName);
            if (!node->is_object()) {
                if (!create)
                    return nullptr;
                *node = Json::object();
            }
            Json* keys = findMember(*node, kKeys);
            if (!keys || !keys->is_object()) {
                if (!create)
                    return nullptr;
                (*node)[kKeys] = Json::object();
                keys = &(*node)[kKeys];
            }
            Json* child = findMember(*keys, name);
            if (!child || !child->is_object()) {
                if (!create)
                    return nullptr;
                if (!child) {
                    (*keys)[name] = Json::object();
                    child = &(*keys)[name];
                } else {
                    *child = Json::object();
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
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '-' || c == '_';
        if (!ok)
            c = '_';
    }
    return out;
}

SettingsFile::SettingsFile() : impl_(std::make_unique<Impl>()) {}
SettingsFile::~SettingsFile()
{
    // A batch still open when the store closes is saved, not dropped.
    if (batchPending_)
        save();
}

std::unique_ptr<SettingsFile> SettingsFile::open(const std::string& path, bool forWriting)
{
    std::unique_ptr<SettingsFile> f(new SettingsFile());
    f->path_ = path;
    std::string text;
    bool exists = false;
    const bool readable = readWholeFile(path, text, exists);
    f->existsOnDisk_ = exists;
    f->writable_ = forWriting && canWrite(path, exists);
    if (f->writable_)
        removeStaleTemporaries(path);
    if (!exists)
        return f;
    Json parsed = readable ? Json::parse(text, nullptr, false) : Json(Json::value_t::discarded);
    if (!readable || parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "settings: %s is damaged", path.c_str());
        if (f->writable_) {
            const std::string aside = damagedName(path);
            if (::rename(path.c_str(), aside.c_str()) == 0) {
                std::fprintf(stderr, "; moved to %s; defaults are used\n", aside.c_str());
                f->existsOnDisk_ = false;
                return f;
            }
            // It cannot be moved aside, so it must not be overwritten either.
            f->writable_ = false;
        }
        std::fprintf(stderr, "; defaults are used\n");
        return f;
    }
    f->impl_->root = std::move(parsed);
    if (!wellFormedKey(f->impl_->root, 0)) {
        std::fprintf(stderr, "settings: %s holds malformed entries; they read as absent\n", path.c_str());
        f->impl_->keepOriginal = true;
    }
    return f;
}

bool SettingsFile::keyExists(const SettingsKeyPath& key) const
{
    // Nothing exists in a file that is not on disk (the root key included).
    return existsOnDisk_ && impl_->key(key, false) != nullptr;
}

bool SettingsFile::createKey(const SettingsKeyPath& key)
{
    if (!writable_)
        return false;
    if (existsOnDisk_ && impl_->key(key, false))
        return true;
    return applyChange([&] { impl_->key(key, true); });
}

std::optional<SettingsValue> SettingsFile::readValue(const SettingsKeyPath& key, const std::string& name) const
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

bool SettingsFile::writeValue(const SettingsKeyPath& key, const std::string& rawName, const SettingsValue& value)
{
    if (!writable_)
        return false;
    const std::string name = storedName(rawName);
    // A value that the file on disk already holds needs no save.
    if (existsOnDisk_ && !impl_->keepOriginal) {
        const auto current = readValue(key, rawName);
        if (current && current->type == value.type && current->dword == value.dword && current->text == value.text &&
            current->bytes == value.bytes) {
            return true;
        }
    }
    return applyChange([&] {
        Json* node = impl_->key(key, true);
        Json* values = findMember(*node, kValues);
        if (!values || !values->is_object()) {
            (*node)[kValues] = Json::object();
            values = &(*node)[kValues];
        }
        if (Json* existing = findMember(*values, name))
            *existing = encodeValue(value);
        else
            (*values)[name] = encodeValue(value);
    });
}

bool SettingsFile::deleteValue(const SettingsKeyPath& key, const std::string& rawName)
{
    if (!writable_)
        return false;
    const std::string name = storedName(rawName);
    Json* node = impl_->key(key, false);
    if (!node)
        return false;
    Json* values = findMember(*node, kValues);
    if (!values || !findMember(*values, name))
        return false;
    return applyChange([&] { eraseMember(*findMember(*impl_->key(key, false), kValues), name); });
}

bool SettingsFile::deleteKeyTree(const SettingsKeyPath& key)
{
    if (!writable_ || key.empty())
        return false;
    SettingsKeyPath parentPath(key.begin(), key.end() - 1);
    Json* parent = impl_->key(parentPath, false);
    if (!parent)
        return false;
    const std::string last = storedName(key.back());
    Json* keys = findMember(*parent, kKeys);
    if (!keys || !findMember(*keys, last))
        return false;
    return applyChange([&] { eraseMember(*findMember(*impl_->key(parentPath, false), kKeys), last); });
}

bool SettingsFile::applyChange(const std::function<void()>& change)
{
    if (batchDepth_ > 0) {
        change();
        batchPending_ = true;
        return true;
    }
    Json before = impl_->root;
    change();
    if (save())
        return true;
    impl_->root = std::move(before);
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
    const std::string folder = folderOf(path_);
    if (!makeFolders(folder))
        return false;
    static std::atomic<unsigned> counter{0};
    const std::string temp = path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string text;
    try {
        text = impl_->root.dump(2) + "\n";
    } catch (const std::exception&) {
        return false;
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        return false;
    }
    if (impl_->keepOriginal && existsOnDisk_) {
        // Keep the original with its malformed entries under a name of its own.
        const std::string aside = damagedName(path_);
        if (!keepCopy(path_, aside)) {
            ::unlink(temp.c_str());
            std::fprintf(stderr, "settings: cannot keep the damaged %s; not saved\n", path_.c_str());
            return false;
        }
        std::fprintf(stderr, "settings: the damaged original of %s is kept as %s\n", path_.c_str(), aside.c_str());
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    impl_->keepOriginal = false;
    existsOnDisk_ = true;
    fsyncFolder(folder);
    return true;
}

} // namespace oslayer
