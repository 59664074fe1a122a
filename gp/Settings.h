#pragma once
// The settings store of every library (it stands in for the registry).
//
// Values live under a key name in two scopes, the user's and the machine's
// (oslayer/SettingsFile.h gives the files and their layout). Reads take a scope
// and a default supplied by the caller, so a missing value is never an error:
// the out value is always set, to the stored value or to the default, and the
// result says whether a stored value was found. Writes take a machine flag
// (0: the user's scope, any other value: the machine's) and report whether the
// value reached the disk; a machine scope that cannot be written (no rights)
// refuses writes and deletes.
//
// Value types are kept: integers, flags and floats are stored as dwords (a
// float as its IEEE bit pattern, 0.5 -> 0x3F000000), texts as texts of any
// length. A 4-byte read takes a dword, or binary data of at most 4 bytes
// zero-extended; a text, longer binary data or a malformed entry reads as
// absent (the default). A text read takes texts only.
//
// Threads: the store is used from the main thread only; it takes no lock.
//
// @code
//   gpCreateSettings("Zorvik");
//   int32_t rate = 0;
//   gpSettings->readInt("SampleRate", 44100, &rate, SettingsScopeUserThenMachine);
//   gpSettings->writeInt("SampleRate", 48000, 0);
// @endcode

#include <cstdint>
#include <memory>
#include <string>

namespace oslayer {
class SettingsFile;
}

/// Read scope.
enum SettingsScope : int32_t {
    SettingsScopeUser = 0, ///< the user's values only
    SettingsScopeMachine = 1, ///< the machine's values only
    SettingsScopeUserThenMachine = 2, ///< the user's value, else the machine's
};

class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual bool readFloat(const char* name, float defaultValue, float* out, int32_t scope) = 0;
    virtual bool readFlag(const char* name, uint32_t defaultValue, uint32_t* out, int32_t scope) = 0;
    virtual bool readInt(const char* name, int32_t defaultValue, int32_t* out, int32_t scope) = 0;
    virtual bool readString(
        const char* name, const std::string& defaultValue, std::string* out, int32_t scope)
        = 0;
    virtual bool writeFloat(const char* name, float value, int32_t machine) = 0;
    virtual bool writeFlag(const char* name, uint32_t value, int32_t machine) = 0;
    virtual bool writeInt(const char* name, int32_t value, int32_t machine) = 0;
    virtual bool writeString(const char* name, const std::string& value, int32_t machine) = 0;
    virtual bool deleteValue(const char* name, int32_t machine) = 0;
    /// Deletes a sub key ("A\B" names nested keys) with everything beneath it; false when it is missing.
    virtual bool deleteKeyTree(const char* subKey, int32_t machine) = 0;
    /// Always false; does nothing.
    virtual bool reserved(uint32_t) { return false; }
    virtual void flush() = 0;
    /// Groups many writes into one save (see SettingsBatch). endBatch answers
    /// whether the grouped writes reached the disk.
    virtual void beginBatch() { }
    virtual bool endBatch() { return true; }
};

/// Groups the writes made during its life into one save of each settings file:
///
///     SettingsBatch batch(*gpSettings);
///     store.writeInt(...); store.writeString(...);   // in memory
///     bool saved = batch.commit();                   // one atomic save
///
/// Destroying an uncommitted batch commits it.
class SettingsBatch {
public:
    explicit SettingsBatch(SettingsStore& store)
        : store_(&store)
    {
        store_->beginBatch();
    }
    ~SettingsBatch() { commit(); }
    SettingsBatch(const SettingsBatch&) = delete;
    SettingsBatch& operator=(const SettingsBatch&) = delete;

    bool commit()
    {
        if (!store_)
            return committed_;
        committed_ = store_->endBatch();
        store_ = nullptr;
        return committed_;
    }

private:
    SettingsStore* store_;
    bool committed_ = false;
};

/// The store on the user's and the machine's settings files.
class RegistrySettings final : public SettingsStore {
public:
    RegistrySettings();
    ~RegistrySettings() override;

    /// Closes the keys it holds, then opens `keyName` ("Product" or "Product\Sub\Key")
    /// in both scopes: the user's key is created when missing; the machine's is
    /// writable when its file can be written, else read-only. Returns the store.
    RegistrySettings& open(const char* keyName);
    void close();
    bool isOpen() const { return open_; }
    /// Whether each scope's key could be opened, and whether the machine's is writable.
    bool hasUserKey() const { return user_ != nullptr; }
    bool hasMachineKey() const { return machine_ != nullptr; }
    bool machineWritable() const;

    bool readFloat(const char* name, float defaultValue, float* out, int32_t scope) override;
    bool readFlag(const char* name, uint32_t defaultValue, uint32_t* out, int32_t scope) override;
    bool readInt(const char* name, int32_t defaultValue, int32_t* out, int32_t scope) override;
    bool readString(
        const char* name, const std::string& defaultValue, std::string* out, int32_t scope) override;
    bool writeFloat(const char* name, float value, int32_t machine) override;
    bool writeFlag(const char* name, uint32_t value, int32_t machine) override;
    bool writeInt(const char* name, int32_t value, int32_t machine) override;
    bool writeString(const char* name, const std::string& value, int32_t machine) override;
    bool deleteValue(const char* name, int32_t machine) override;
    bool deleteKeyTree(const char* subKey, int32_t machine) override;
    void flush() override;
    void beginBatch() override;
    bool endBatch() override;

private:
    bool read4(const char* name, uint32_t* out, int32_t scope);
    bool write4(const char* name, uint32_t value, int32_t machine);
    struct Key;
    bool open_ = false;
    std::unique_ptr<Key> user_;
    std::unique_ptr<Key> machine_;
};

/// The global store: null until gpCreateSettings, null again after gpDestroySettings.
extern SettingsStore* gpSettings;

/// Creates the global store and opens it under the product key. The second text is
/// not used. False (gpSettings stays null) when the store cannot be made.
bool gpCreateSettings(const char* productKey, const char* unused = nullptr);
/// Re-opens the global store under another key name and returns it (null when there is none).
SettingsStore* gpOpenSettings(const char* keyName);
/// Flushes and deletes the global store; returns true (also when there is none).
bool gpDestroySettings();
