#pragma once
// Helpers the two ALSA device classes share for their property records.
#include <cstring>
#include <string>

#include "dsp/devices/AlsaDevices.h"
#include "dsp/devices/PropertyTable.h"

namespace alsadev {

// "DeviceName": the whole name when it fits, else as much as fits, terminated.
inline int nameGet(const std::string& n, void* data, uint32_t* size)
{
    if (*size >= n.size() + 1) {
        std::memcpy(data, n.c_str(), n.size() + 1);
        *size = uint32_t(n.size() + 1);
    } else if (*size > 0) {
        std::memcpy(data, n.c_str(), *size - 1);
        static_cast<char*>(data)[*size - 1] = 0;
    }
    return 0;
}

inline void putName(uint8_t* dst, const std::string& name, size_t room)
{
    std::memset(dst, 0, room);
    std::memcpy(dst, name.data(), std::min(name.size(), room - 1));
}

// One port entry of a list.
inline void putPort(uint8_t* e, int32_t index, int direction, const TChannelRecord& r)
{
    propertyPut<int32_t>(e, 0, index);
    e[kPortEntryDirection] = uint8_t(direction);
    e[kPortEntryActive] = r.active;
    e[kPortEntryEnabled] = r.enabled;
    e[kPortEntryDirection + 3] = 0;
    propertyPut<uint32_t>(e, 8, 0);
    putName(e + kPortEntryName, r.name, kPortEntryNameSize);
}

// One TDeviceEntry at byte offset `off`.
inline void putDeviceEntry(void* data, uint32_t off, int32_t index, const std::string& name)
{
    uint8_t* e = static_cast<uint8_t*>(data) + off;
    propertyPut<int32_t>(e, 0, index);
    putName(e + 4, name, 64);
}

} // namespace alsadev
