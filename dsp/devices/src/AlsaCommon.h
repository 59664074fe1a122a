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

/// The properties both ALSA device classes answer alike: the name, the
/// description with the class's driver type, and the port and stream
/// descriptions (their sizes from the device's entry counts; readable once
/// the device is acquired).
template <class Device> struct SharedProperties {
    static Device* dev(void* o) { return static_cast<Device*>(o); }

    static void bind(TPropertySet& p, Device* self)
    {
        p.bindInfo("DeviceName", self, [](void* o, uint32_t* size, uint32_t* flags) {
            *size = uint32_t(dev(o)->name_.size() + 1);
            *flags = 0;
            return 0;
        });
        p.bindGet(
            "DeviceName", self, [](void* o, void* d, uint32_t* s) { return nameGet(dev(o)->name_, d, s); });
        p.bindGet("DeviceDescription", self, [](void*, void* data, uint32_t* size) {
            if (*size < 8)
                return int(kDspNotReady);
            propertyPut<int32_t>(data, 0, 0);
            propertyPut<int32_t>(data, 4, Device::kDriverType);
            return 0;
        });
        p.bindInfo("PortDescription", self, [](void* o, uint32_t* size, uint32_t* flags) {
            Device* d = dev(o);
            if (!d->acquired_) {
                *size = *flags = 0;
                return int(kDspNotReady);
            }
            *size = portListBytes(d->portEntryCount(), kAudioPortInfoStride);
            *flags = 1;
            return 0;
        });
        p.bindGet(
            "PortDescription", self, [](void* o, void* d, uint32_t* s) { return dev(o)->portsGet(d, s); });
        p.bindSet("PortDescription", self,
            [](void* o, const void* d, uint32_t s) { return dev(o)->portsSet(d, s, 0); });
        p.bindInfo("StreamDescription", self, [](void* o, uint32_t* size, uint32_t* flags) {
            Device* d = dev(o);
            if (!d->acquired_) {
                *size = *flags = 0;
                return int(kDspNotReady);
            }
            *size = uint32_t(16 * d->streamEntryCount() + 28);
            *flags = 1;
            return 0;
        });
        p.bindGet(
            "StreamDescription", self, [](void* o, void* d, uint32_t* s) { return dev(o)->streamGet(d, s); });
    }
};

} // namespace alsadev
