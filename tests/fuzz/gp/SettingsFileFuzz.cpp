// Loads an arbitrary settings file read-only and reads values of every type
// from it: a damaged or wrongly typed file must give defaults, never a crash.

#include "oslayer/SettingsFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/zorvik-settings-fuzz-" + std::to_string(::getpid()) + ".json";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto file = oslayer::SettingsFile::open(path, false);
    const oslayer::SettingsKeyPath paths[] = {{}, {"A"}, {"A", "B"}, {"keys"}, {"values"}};
    const char* names[] = {"A", "a", "values", "keys", "dword", "text", "binary", ""};
    for (const auto& key : paths) {
        file->keyExists(key);
        for (const char* name : names)
            file->readValue(key, name);
    }
    ::unlink(path.c_str());
    return 0;
}
