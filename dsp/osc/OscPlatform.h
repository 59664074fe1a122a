// Small platform services the network-sync layer needs: a lock with a
// non-blocking try, a monotonic stopwatch, the debug trace and the settings
// interface through which the port manager keeps its values.
//
// Threads: TOSCMutex may be taken from any thread; the audio thread only ever
// calls tryLock. The settings interface is used on the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "gp/Mutex.h"

class SettingsStore;

namespace OSC {

/// The platform mutex, created with the object. The audio thread uses tryLock only.
class TOSCMutex {
public:
    TOSCMutex() { m_.create(); }
    ~TOSCMutex() { m_.destroy(); }
    TOSCMutex(const TOSCMutex&) = delete;
    TOSCMutex& operator=(const TOSCMutex&) = delete;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool tryLock() { return m_.tryLock(); }

private:
    Mutex m_;
};

/// Scoped hold of a TOSCMutex; released on every way out, exceptions included.
class TOSCLockGuard {
public:
    explicit TOSCLockGuard(TOSCMutex& m)
        : m_(m)
    {
        m_.lock();
    }
    ~TOSCLockGuard() { m_.unlock(); }
    TOSCLockGuard(const TOSCLockGuard&) = delete;
    TOSCLockGuard& operator=(const TOSCLockGuard&) = delete;

private:
    TOSCMutex& m_;
};

/// Monotonic time in platform stopwatch ticks and the tick rate.
uint64_t stopwatchNow();
uint64_t stopwatchFrequency();

/// Where the port manager keeps its settings. Reads fall back from the user's
/// value to the machine's value to the default; writes go to the user's part.
class IOscSettings {
public:
    virtual ~IOscSettings() = default;
    virtual bool readText(const char* key, std::string& out) = 0;
    virtual bool readInt(const char* key, int32_t& out) = 0;
    virtual bool readFloat(const char* key, double& out) = 0;
    virtual void writeText(const char* key, const std::string& value) = 0;
    virtual void writeInt(const char* key, int32_t value) = 0;
    virtual void writeFloat(const char* key, double value) = 0;
    virtual void remove(const char* key) = 0;
};

/// The program's settings store (the global one when none is given).
class TOSCStoreSettings final : public IOscSettings {
public:
    explicit TOSCStoreSettings(SettingsStore* store = nullptr)
        : store_(store)
    {
    }
    bool readText(const char* key, std::string& out) override;
    bool readInt(const char* key, int32_t& out) override;
    bool readFloat(const char* key, double& out) override;
    void writeText(const char* key, const std::string& value) override;
    void writeInt(const char* key, int32_t value) override;
    void writeFloat(const char* key, double value) override;
    void remove(const char* key) override;

private:
    SettingsStore* store() const;
    SettingsStore* store_;
};

} // namespace OSC
