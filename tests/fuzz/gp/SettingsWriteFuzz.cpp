// Opens a settings store on arbitrary file contents, applies an arbitrary run
// of changes (nested keys up to past the store's depth, values of every type,
// deletes, batches, re-opens) and saves it. Every change the store accepted
// must read back the same after the file is opened again; nothing may crash,
// hang or leave temporary files.
//
// Input: two bytes (little-endian) give the length of the initial file
// contents that follow; the rest is a stream of operations, one byte each
// plus their arguments.

#include "fuzz/FuzzBytes.h"
#include "gp/ByteOrder.h"
#include "oslayer/SettingsFile.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(size_t n)
    {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Key paths of up to 80 levels (the store holds 64) over three names, so that
// changes meet the same keys again.
oslayer::SettingsKeyPath keyPath(Input& in)
{
    const uint8_t depthByte = in.byte();
    const size_t depth = depthByte < 0xF0 ? depthByte % 6 : 60 + depthByte % 20;
    oslayer::SettingsKeyPath path;
    const uint8_t shape = in.byte();
    for (size_t i = 0; i < depth; ++i)
        path.push_back(std::string(1, static_cast<char>('a' + (shape >> (i % 4 * 2)) % 3)));
    return path;
}

std::string valueName(Input& in)
{
    return std::string(1, static_cast<char>('p' + in.byte() % 4));
}

oslayer::SettingsValue value(Input& in)
{
    const uint8_t kind = in.byte();
    switch (kind % 3) {
    case 0: {
        const std::string b = in.bytes(4);
        uint32_t v = 0;
        for (size_t i = 0; i < b.size(); ++i)
            v |= uint32_t(uint8_t(b[i])) << (8 * i);
        return oslayer::SettingsValue::fromDword(v);
    }
    case 1:
        return oslayer::SettingsValue::fromText(in.bytes(in.byte() % 32));
    default: {
        const std::string b = in.bytes(in.byte() % 16);
        return oslayer::SettingsValue::fromBinary(std::vector<uint8_t>(b.begin(), b.end()));
    }
    }
}

bool sameValue(const oslayer::SettingsValue& a, const oslayer::SettingsValue& b)
{
    return a.type == b.type && a.dword == b.dword && a.text == b.text && a.bytes == b.bytes;
}

bool startsWith(const oslayer::SettingsKeyPath& path, const oslayer::SettingsKeyPath& prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The run's own folder, removed at exit.
std::string folder()
{
    return fuzzing::privateFolder("settings-write");
}

void clearFolder()
{
    DIR* dir = ::opendir(folder().c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            ::unlink((folder() + "/" + name).c_str());
    }
    ::closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    clearFolder();
    const std::string path = folder() + "/store.json";
    Input in(data, size);
    const uint8_t lengthBytes[2] = {in.byte(), in.byte()};
    const std::string initial = in.bytes(zorvik::bytes::loadLE16(lengthBytes));
    if (!initial.empty()) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        std::fwrite(initial.data(), 1, initial.size(), f);
        std::fclose(f);
    }

    // What the accepted changes left: (key path, value name) -> value.
    std::map<std::pair<oslayer::SettingsKeyPath, std::string>, oslayer::SettingsValue> model;
    auto store = oslayer::SettingsFile::open(path, true);
    int batches = 0;
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        switch (in.byte() % 7) {
        case 0:
            store->createKey(keyPath(in));
            break;
        case 1: {
            const auto key = keyPath(in);
            const std::string name = valueName(in);
            const auto v = value(in);
            if (store->writeValue(key, name, v))
                model[{key, name}] = v;
            break;
        }
        case 2: {
            const auto key = keyPath(in);
            const std::string name = valueName(in);
            if (store->deleteValue(key, name))
                model.erase({key, name});
            break;
        }
        case 3: {
            const auto key = keyPath(in);
            if (store->deleteKeyTree(key)) {
                for (auto it = model.begin(); it != model.end();)
                    it = startsWith(it->first.first, key) ? model.erase(it) : std::next(it);
            }
            break;
        }
        case 4:
            store->beginBatch();
            ++batches;
            break;
        case 5:
            if (batches > 0) {
                --batches;
                store->endBatch();
            }
            break;
        default:
            // Close (saving what a batch holds) and open again.
            store.reset();
            batches = 0;
            store = oslayer::SettingsFile::open(path, true);
            break;
        }
    }
    while (batches-- > 0)
        store->endBatch();
    store->save();
    const bool saved = store->existsOnDisk();
    store.reset();

    if (saved) {
        auto again = oslayer::SettingsFile::open(path, false);
        for (const auto& [where, v] : model) {
            const auto read = again->readValue(where.first, where.second);
            if (!read || !sameValue(*read, v)) {
                std::fprintf(stderr, "a saved value did not read back (key depth %zu, name %s)\n",
                    where.first.size(), where.second.c_str());
                std::abort();
            }
        }
    }
    DIR* dir = ::opendir(folder().c_str());
    if (dir) {
        while (dirent* e = ::readdir(dir)) {
            if (std::string(e->d_name).find(".tmp-") != std::string::npos) {
                std::fprintf(stderr, "a temporary file was left: %s\n", e->d_name);
                std::abort();
            }
        }
        ::closedir(dir);
    }
    return 0;
}
