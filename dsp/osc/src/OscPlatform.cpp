/*
 * Joins the OSC code to the program's stopwatch and settings store. Reads and writes go through
 * store(), which picks the store afresh on each call: the one in store_, else the global
 * gpSettings. With neither, reads return false and writes do nothing.
 */
#include "dsp/osc/OscPlatform.h"

#include "gp/Settings.h"
#include "gp/Stopwatch.h"

namespace OSC {

uint64_t stopwatchNow()
{
    return uint64_t(Stopwatch::now());
}

uint64_t stopwatchFrequency()
{
    return Stopwatch::frequency();
}

SettingsStore* TOSCStoreSettings::store() const
{
    return store_ ? store_ : gpSettings;
}

bool TOSCStoreSettings::readText(const char* key, std::string& out)
{
    SettingsStore* s = store();
    return s && s->readString(key, std::string(), &out, SettingsScopeUserThenMachine);
}

bool TOSCStoreSettings::readInt(const char* key, int32_t& out)
{
    SettingsStore* s = store();
    return s && s->readInt(key, out, &out, SettingsScopeUserThenMachine);
}

bool TOSCStoreSettings::readFloat(const char* key, double& out)
{
    SettingsStore* s = store();
    // The store deals in float, so the value passes through one and keeps only float precision.
    // out is assigned after a successful read and otherwise keeps the caller's value.
    float value = float(out);
    if (!s || !s->readFloat(key, value, &value, SettingsScopeUserThenMachine))
        return false;
    out = value;
    return true;
}

void TOSCStoreSettings::writeText(const char* key, const std::string& value)
{
    if (SettingsStore* s = store())
        s->writeString(key, value, 0);
}

void TOSCStoreSettings::writeInt(const char* key, int32_t value)
{
    if (SettingsStore* s = store())
        s->writeInt(key, value, 0);
}

void TOSCStoreSettings::writeFloat(const char* key, double value)
{
    if (SettingsStore* s = store())
        s->writeFloat(key, float(value), 0);
}

void TOSCStoreSettings::remove(const char* key)
{
    if (SettingsStore* s = store())
        s->deleteValue(key, 0);
}

} // namespace OSC
