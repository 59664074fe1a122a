#pragma once
// Helpers the two ALSA device classes share for their property records.
#include <cstring>
#include <span>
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

// "PortDescription" read: with the whole list's size, every port (inputs
// first, each numbered within its direction); with one entry, the marks of
// the port it names.
inline int getPorts(
    void* data, uint32_t* size, std::span<const TChannelRecord> ins, std::span<const TChannelRecord> outs)
{
    const int32_t nIn = int32_t(ins.size()), nOut = int32_t(outs.size());
    if (*size == portListBytes(nIn + nOut, kAudioPortInfoStride)) {
        propertyPut<int32_t>(data, 0, nIn + nOut);
        for (int32_t k = 0; k < nIn; ++k)
            putPort(portEntry(data, k), k, 0, ins[size_t(k)]);
        for (int32_t k = 0; k < nOut; ++k)
            putPort(portEntry(data, nIn + k), k, 1, outs[size_t(k)]);
        return 0;
    }
    if (*size < kPortListMinimum)
        return kDspNotReady;
    const int32_t count = propertyTake<int32_t>(data, 0);
    if (!portListSizeValid(*size, count))
        return kDspNotReady;
    if (count != 1)
        return 0; // one port per call; a longer list changes nothing
    uint8_t* e = portEntry(data, 0);
    const int32_t ch = propertyTake<int32_t>(e, 0);
    const auto list = e[kPortEntryDirection] == 0 ? ins : outs;
    if (ch < 0 || ch >= int32_t(list.size()))
        return kDspNotReady;
    e[kPortEntryActive] = list[size_t(ch)].active;
    e[kPortEntryEnabled] = list[size_t(ch)].enabled;
    return 0;
}

// The entries of "StreamDescription" from byte 12 on: one of 16 bytes for
// each port that is active and enabled, inputs first, each stream numbered
// within its direction. Returns how many were written.
inline int32_t putStreams(
    void* data, std::span<const TChannelRecord> ins, std::span<const TChannelRecord> outs)
{
    uint32_t off = 12;
    int32_t entries = 0;
    for (int dir = 0; dir < 2; ++dir) {
        const auto list = dir == 0 ? ins : outs;
        int32_t stream = 0;
        for (size_t ch = 0; ch < list.size(); ++ch) {
            if (!(list[ch].active && list[ch].enabled))
                continue;
            std::memset(static_cast<uint8_t*>(data) + off, 0, 16);
            static_cast<uint8_t*>(data)[off] = uint8_t(dir);
            propertyPut<int32_t>(data, off + 4, stream++);
            propertyPut<int32_t>(data, off + 8, int32_t(ch));
            off += 16;
            ++entries;
        }
    }
    return entries;
}

// "InputDeviceList": "no device" first, then each capture PCM under its
// display name.
inline int getCaptureList(void* data, uint32_t* size, const TCaptureList* captures, const char* prefix)
{
    const uint32_t n = captures ? uint32_t(captures->devices.size()) : 0;
    if (*size < 68 * (n + 1)) {
        *size = 0;
        return kDspNotReady;
    }
    putDeviceEntry(data, 0, -1, "no device");
    for (uint32_t i = 0; i < n; ++i)
        putDeviceEntry(data, 68 * (i + 1), int32_t(i), alsaDisplayName(prefix, captures->devices[i]));
    *size = 68 * (n + 1);
    return 0;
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
