/*
 * Stores named settings in one JSON file per product, with separate files for the user and for the
 * machine. open binds the store to a key in both files; reads then try the user's key, the
 * machine's key or both in that order, while writes and deletions go to the one the caller picks.
 * Integers, flags and floats share one four-byte form through read4 and write4. The global store
 * is created first, may be pointed at other keys by gpOpenSettings, and is deleted by
 * gpDestroySettings.
 */
#include "gp/Settings.h"

#include "oslayer/SettingsFile.h"

#include <cstring>
#include <new>

// Owned by the functions at the end: gpDestroySettings deletes whatever store it points to, so
// that store must come from new.
SettingsStore* gpSettings = nullptr;

// One scope's key: the file of its product and the path below the product's root.
struct RegistrySettings::Key {
    std::unique_ptr<oslayer::SettingsFile> file;
    oslayer::SettingsKeyPath path;
};

namespace {

std::string productOf(const std::vector<std::string>& parts)
{
    return parts.empty() ? std::string() : parts.front();
}

} // namespace

RegistrySettings::RegistrySettings() = default;

RegistrySettings::~RegistrySettings()
{
    if (open_)
        close();
}

// Rebinds this store to another key, dropping the keys it held. A null name is treated as an empty
// one.
RegistrySettings& RegistrySettings::open(const char* keyName)
{
    const std::vector<std::string> parts = oslayer::splitSettingsKeyName(keyName ? keyName : "");
    const std::string file = oslayer::settingsFileName(productOf(parts)) + ".json";
    // The first part names the file and the rest is the path inside it: parts P, Q, R give the
    // file for P and the path Q, R.
    const oslayer::SettingsKeyPath path(parts.empty() ? parts.begin() : parts.begin() + 1, parts.end());

    // Another key of the same product keeps the files this store holds (and a
    // batch running on them), unless someone else changed them on disk since.
    auto reuse = [](std::unique_ptr<Key>& held,
                     const std::string& filePath) -> std::unique_ptr<oslayer::SettingsFile> {
        if (!held || !held->file || held->file->path() != filePath)
            return nullptr;
        if (!held->file->inBatch() && held->file->changedOnDisk())
            return nullptr;
        // Taking the file out of the old key lets it survive the close below, so reuse must run
        // before close.
        return std::move(held->file);
    };
    const std::string userPath = oslayer::userSettingsFolder() + "/" + file;
    const std::string machinePath = oslayer::machineSettingsFolder() + "/" + file;
    std::unique_ptr<oslayer::SettingsFile> userFile = reuse(user_, userPath);
    std::unique_ptr<oslayer::SettingsFile> machineFile = reuse(machine_, machinePath);
    close();

    // The user's key is created when it does not exist.
    {
        auto key = std::make_unique<Key>();
        key->file = userFile ? std::move(userFile) : oslayer::SettingsFile::open(userPath, true, true);
        key->path = path;
        if (key->file && key->file->writable() && key->file->createKey(path))
            user_ = std::move(key);
        else if (key->file && key->file->keyExists(path))
            user_ = std::move(key); // readable, but it cannot be written
    }
    // The machine's key: writable when its file can be written, else read-only.
    // A key that does not exist and cannot be made leaves the holder empty.
    {
        auto key = std::make_unique<Key>();
        key->file = machineFile ? std::move(machineFile) : oslayer::SettingsFile::open(machinePath, true);
        key->path = path;
        // The key itself is not created here: a writable file is enough, and a path that does not
        // exist yet simply yields no values.
        if (key->file && (key->file->writable() || key->file->keyExists(path)))
            machine_ = std::move(key);
    }
    // Set even when neither key could be held; reads then report not found and writes return
    // false.
    open_ = true;
    return *this;
}

void RegistrySettings::close()
{
    user_.reset();
    machine_.reset();
    open_ = false;
}

bool RegistrySettings::machineWritable() const
{
    return machine_ && machine_->file->writable();
}

// Looks a four-byte value up in the keys that scope selects. A missing value or one of an
// unsuitable type does not stop the search, so the machine's key can still supply it. out is
// written only on success and must not be null.
bool RegistrySettings::read4(const char* name, uint32_t* out, int32_t scope)
{
    if (!name)
        return false;
    auto tryKey = [&](const Key* key) -> bool {
        if (!key)
            return false;
        const auto value = key->file->readValue(key->path, name);
        if (!value)
            return false;
        if (value->type == oslayer::SettingsValueType::Dword) {
            *out = value->dword;
            return true;
        }
        // Up to four raw bytes are read with the lowest first: 0x34, 0x12 gives 0x1234, and no
        // bytes at all give 0.
        if (value->type == oslayer::SettingsValueType::Binary && value->bytes.size() <= 4) {
            uint32_t v = 0;
            for (std::size_t i = 0; i < value->bytes.size(); ++i)
                v |= static_cast<uint32_t>(value->bytes[i]) << (8 * i);
            *out = v;
            return true;
        }
        return false;
    };
    bool found = false;
    if (scope == SettingsScopeUser || scope == SettingsScopeUserThenMachine)
        found = tryKey(user_.get());
    if (!found && (scope == SettingsScopeMachine || scope == SettingsScopeUserThenMachine))
        found = tryKey(machine_.get());
    return found;
}

// The float's bit pattern is stored as the integer, so it is copied bytewise, not converted. out
// may be null to test just whether the value exists.
bool RegistrySettings::readFloat(const char* name, float defaultValue, float* out, int32_t scope)
{
    uint32_t bits = 0;
    const bool found = read4(name, &bits, scope);
    float value = defaultValue;
    if (found)
        std::memcpy(&value, &bits, sizeof value);
    if (out)
        *out = value;
    return found;
}

// Passes the stored number on as it is, without reducing it to 0 or 1.
bool RegistrySettings::readFlag(const char* name, uint32_t defaultValue, uint32_t* out, int32_t scope)
{
    uint32_t bits = 0;
    const bool found = read4(name, &bits, scope);
    if (out)
        *out = found ? bits : defaultValue;
    return found;
}

bool RegistrySettings::readInt(const char* name, int32_t defaultValue, int32_t* out, int32_t scope)
{
    uint32_t bits = 0;
    const bool found = read4(name, &bits, scope);
    if (out)
        *out = found ? static_cast<int32_t>(bits) : defaultValue;
    return found;
}

// Accepts text values only; a number under the same name counts as not found. A null name yields
// the default.
bool RegistrySettings::readString(
    const char* name, const std::string& defaultValue, std::string* out, int32_t scope)
{
    auto tryKey = [&](const Key* key) -> bool {
        if (!key || !name)
            return false;
        const auto value = key->file->readValue(key->path, name);
        if (!value || value->type != oslayer::SettingsValueType::Text)
            return false;
        if (out) {
            // The stored text ends at its first terminator, as the registry's did.
            const std::size_t nul = value->text.find('\0');
            *out = nul == std::string::npos ? value->text : value->text.substr(0, nul);
        }
        return true;
    };
    bool found = false;
    if (scope == SettingsScopeUser || scope == SettingsScopeUserThenMachine)
        found = tryKey(user_.get());
    if (!found && (scope == SettingsScopeMachine || scope == SettingsScopeUserThenMachine))
        found = tryKey(machine_.get());
    if (!found && out)
        *out = defaultValue;
    return found;
}

// A non-zero machine selects the machine's key, zero the user's. There is no fallback from one to
// the other as there is for reads.
bool RegistrySettings::write4(const char* name, uint32_t value, int32_t machine)
{
    Key* key = machine ? machine_.get() : user_.get();
    if (!key || !name)
        return false;
    return key->file->writeValue(key->path, name, oslayer::SettingsValue::fromDword(value));
}

bool RegistrySettings::writeFloat(const char* name, float value, int32_t machine)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return write4(name, bits, machine);
}

bool RegistrySettings::writeFlag(const char* name, uint32_t value, int32_t machine)
{
    return write4(name, value, machine);
}

// The cast keeps the bits, so -1 is stored as 0xFFFFFFFF and readInt turns it back into -1.
bool RegistrySettings::writeInt(const char* name, int32_t value, int32_t machine)
{
    return write4(name, static_cast<uint32_t>(value), machine);
}

bool RegistrySettings::writeString(const char* name, const std::string& value, int32_t machine)
{
    Key* key = machine ? machine_.get() : user_.get();
    if (!key || !name)
        return false;
    // Cut at the first terminator, so that what is stored equals what readString returns.
    const std::size_t nul = value.find('\0');
    return key->file->writeValue(key->path, name,
        oslayer::SettingsValue::fromText(nul == std::string::npos ? value : value.substr(0, nul)));
}

bool RegistrySettings::deleteValue(const char* name, int32_t machine)
{
    Key* key = machine ? machine_.get() : user_.get();
    if (!key || !name)
        return false;
    return key->file->deleteValue(key->path, name);
}

bool RegistrySettings::deleteKeyTree(const char* subKey, int32_t machine)
{
    Key* key = machine ? machine_.get() : user_.get();
    if (!key || !subKey)
        return false;
    const std::vector<std::string> sub = oslayer::splitSettingsKeyName(subKey);
    // An empty path below the key would make the deletion hit the opened key itself.
    if (sub.empty())
        return false;
    oslayer::SettingsKeyPath path = key->path;
    path.insert(path.end(), sub.begin(), sub.end());
    return key->file->deleteKeyTree(path);
}

void RegistrySettings::flush()
{
    // Outside a batch every write reaches the disk when it is made; nothing is pending.
}

void RegistrySettings::beginBatch()
{
    for (Key* key : {user_.get(), machine_.get()})
        if (key && key->file)
            key->file->beginBatch();
}

bool RegistrySettings::endBatch()
{
    // endBatch stands before saved in the condition, so the machine's file ends its batch even
    // when saving the user's failed.
    bool saved = true;
    for (Key* key : {user_.get(), machine_.get()})
        if (key && key->file)
            saved = key->file->endBatch() && saved;
    return saved;
}

// Replaces an existing store. Success means that the store exists, not that either key could be
// opened; the second argument is ignored.
bool gpCreateSettings(const char* productKey, const char*)
{
    if (gpSettings)
        gpDestroySettings();
    RegistrySettings* store = new (std::nothrow) RegistrySettings();
    if (!store)
        return false;
    gpSettings = store;
    store->open(productKey);
    return true;
}

// Points the one global store at another key and returns it, so pointers from earlier calls see
// the new key as well. A store of another type is returned unchanged, and null when none was
// created.
SettingsStore* gpOpenSettings(const char* keyName)
{
    auto* store = dynamic_cast<RegistrySettings*>(gpSettings);
    if (!store)
        return gpSettings;
    store->open(keyName);
    return store;
}

bool gpDestroySettings()
{
    if (gpSettings) {
        gpSettings->flush();
        delete gpSettings;
        gpSettings = nullptr;
    }
    return true;
}
