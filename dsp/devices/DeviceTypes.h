#pragma once
// Records and result codes shared by the device layer, the audio system and
// the application.
//
// Threads in the device layer:
//   - the main thread runs the dsp* facade, every property call, acquire/prime;
//   - the audio driver's thread runs the device's block callback
//     (TDeviceIOCallback) once per block;
//   - the MIDI input thread(s) write received short messages into the
//     manager's TMidiEventRing and call the global MIDI listener.
// The ring is the only structure shared between MIDI input and the audio
// thread; it takes no lock on the reading side.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Result codes of the device layer.
enum : int32_t {
    kDspOk = 0,
    kDspManagerExists = -9364,
    kDspNoSuchDevice = -9365,
    kDspUnknownDevice = -9366,
    kDspUnknownProperty = -9367,
    kDspNotReady = -9368,
    kAsioNotPresent = -1000,
    kAsioListNullArgument = -5001,
    kAsioListAlreadyOpen = -5002,
    kAsioListNoEntry = -5003,
};

// One MIDI message, 64 bytes. Up to 4 data bytes sit inline in `data`;
// longer messages (SysEx) keep a pointer to their bytes at the start of
// `data` (the record does not own them).
struct TMidiEvent {
    uint32_t length = 0;
    int32_t port = 0;
    uint8_t data[16] = {};
    uint64_t time = 0; // microseconds on the device time base
    uint32_t reserved1 = 0;
    uint8_t unused[20] = {};
    uint32_t reserved2 = 0;
    int32_t kind = 0; // 2: short message from the ring, 0: SysEx record

    const uint8_t* bytes() const
    {
        if (length <= 4)
            return data;
        const uint8_t* p;
        std::memcpy(&p, data, sizeof p);
        return p;
    }
    void setPointer(const uint8_t* p) { std::memcpy(data, &p, sizeof p); }
};
static_assert(sizeof(TMidiEvent) == 64, "TMidiEvent is a 64-byte record");

// (event, 0, user data, user buffer); the result is ignored. The event is
// valid only during the call.
using TMidiEventCallback = int (*)(TMidiEvent* event, int, void* userData, void* userBuffer);

struct TMidiEventRing;

// The block a device hands to its callback: non-interleaved float buffers.
struct TDeviceIOBlock {
    int32_t frames = 0;
    int32_t inputFrames = 0;
    int32_t inputCount = 0;
    float** inputs = nullptr;
    int32_t* inputChannels = nullptr;
    int32_t outputFrames = 0;
    int32_t outputCount = 0;
    float** outputs = nullptr;
    int32_t* outputChannels = nullptr;
    TMidiEventRing* ring = nullptr;
};

using TDeviceIOCallback = int (*)(TDeviceIOBlock* block, int, void* userData, void* userBuffer);

// Port list entry of "PortDescription", "EnableAudioPort", "ActiveAudioPort":
// 76 bytes little-endian; a list is a 32-bit count followed by the entries.
struct TPortEntry {
    int32_t index;
    uint8_t direction; // 0 input, 1 output
    uint8_t active;
    uint8_t enabled;
    uint8_t unused1;
    uint32_t unused2;
    char name[64];
};
static_assert(sizeof(TPortEntry) == 76, "TPortEntry is a 76-byte record");

// Layout of a port list: a 32-bit entry count, then the entries back to back.
inline constexpr uint32_t kPortListHeader = 4;
inline constexpr uint32_t kPortEntrySize = sizeof(TPortEntry);
// Field offsets within an entry.
inline constexpr uint32_t kPortEntryDirection = 4;
inline constexpr uint32_t kPortEntryActive = 5;
inline constexpr uint32_t kPortEntryEnabled = 6;
inline constexpr uint32_t kPortEntryName = 12;
inline constexpr uint32_t kPortEntryNameSize = 64;
static_assert(offsetof(TPortEntry, direction) == kPortEntryDirection
        && offsetof(TPortEntry, active) == kPortEntryActive
        && offsetof(TPortEntry, enabled) == kPortEntryEnabled && offsetof(TPortEntry, name) == kPortEntryName
        && sizeof(TPortEntry::name) == kPortEntryNameSize,
    "port entry offsets follow the record");
// The smallest request: the count and one entry.
inline constexpr uint32_t kPortListMinimum = kPortListHeader + kPortEntrySize;
// The audio devices report the size of their full list with 80 bytes an
// entry (4 more than an entry holds); the MIDI device with the entry size.
inline constexpr uint32_t kAudioPortInfoStride = 80;

// Bytes of a full list of `entries` at `stride` bytes each.
inline constexpr uint32_t portListBytes(int32_t entries, uint32_t stride = kPortEntrySize)
{
    return kPortListHeader + stride * uint32_t(entries);
}
// The k-th entry of a list.
inline uint8_t* portEntry(void* list, int32_t k)
{
    return static_cast<uint8_t*>(list) + kPortListHeader + kPortEntrySize * uint32_t(k);
}
inline const uint8_t* portEntry(const void* list, int32_t k)
{
    return static_cast<const uint8_t*>(list) + kPortListHeader + kPortEntrySize * uint32_t(k);
}

struct TStreamEntry {
    uint8_t direction;
    uint8_t unused[3];
    int32_t stream;
    int32_t channel;
    int32_t unused2;
};
static_assert(sizeof(TStreamEntry) == 16, "TStreamEntry is a 16-byte record");

struct TLatencyRange {
    int32_t kind; // always 2
    int32_t minimum;
    int32_t maximum;
};

struct TDeviceEntry {
    int32_t index;
    char name[64];
};
static_assert(sizeof(TDeviceEntry) == 68, "TDeviceEntry is a 68-byte record");

// Size rules of a port list request of `size` bytes.
inline bool portListSizeValid(uint32_t size, int32_t count)
{
    if (size < kPortListMinimum)
        return false;
    return count >= 0 && (size - kPortListHeader) / kPortEntrySize == uint32_t(count);
}
