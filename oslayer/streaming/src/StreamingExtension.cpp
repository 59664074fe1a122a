// The streaming extension: per-client segment buffers filled with pread and
// delivered as frames in the engine's word formats.

#include "oslayer/streaming/StreamingExtension.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxClients = 64;
// The largest segment one client may hold.
constexpr int64_t kMaxSegmentBytes = int64_t{256} << 20;

// One slot of the fixed client table. The lock guards the other fields, and release and reserve
// expect the caller to hold it. The buffer is owned here and is null exactly when capacity is 0.
struct Client {
    std::mutex lock;
    bool inUse = false;
    unsigned char* buffer = nullptr;
    int64_t capacity = 0;
    // pageLock is what the client asked for; locked records whether mlock succeeded, so release
    // unlocks only what was really locked.
    bool pageLock = false;
    bool locked = false;
    int64_t segmentPosition = 0;
    int64_t segmentBytes = 0;

    void release()
    {
        if (buffer && locked)
            ::munlock(buffer, static_cast<size_t>(capacity));
        std::free(buffer);
        buffer = nullptr;
        capacity = 0;
        locked = false;
        segmentBytes = 0;
    }

    // Grows the buffer but never shrinks it, so a smaller request keeps the block and the segment
    // in it. Growing does not copy: the loaded segment is lost.
    bool reserve(int64_t bytes)
    {
        if (bytes <= capacity)
            return true;
        if (bytes > kMaxSegmentBytes)
            return false;
        // Allocating before releasing means a failed allocation leaves the old buffer and its
        // segment usable.
        auto* grown = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
        if (!grown)
            return false;
        release();
        buffer = grown;
        capacity = bytes;
        if (pageLock)
            locked = ::mlock(buffer, static_cast<size_t>(capacity)) == 0;
        return true;
    }
};

// Serialises registering, unregistering and counting. Where both locks are needed this one is
// taken before a client's own; the reverse order could deadlock. Loading and delivering take only
// the client's lock, so clients do not wait for each other's reads.
std::mutex g_tableLock;
Client g_clients[kMaxClients];

// Locks a registered client; null (and nothing locked) for any other number.
Client* acquire(int32_t client, std::unique_lock<std::mutex>& guard)
{
    if (client < 0 || client >= kMaxClients)
        return nullptr;
    Client& c = g_clients[client];
    guard = std::unique_lock<std::mutex>(c.lock);
    // inUse is read only after locking, since Terminate may have freed the slot while this call
    // waited.
    if (!c.inUse) {
        guard.unlock();
        return nullptr;
    }
    return &c;
}

// Assembles an unsigned word from its bytes, most significant first, whatever the machine's own
// order. The bytes 34 12 (hex) give 0x1234 as little-endian and 0x3412 as big-endian. No sign
// extension is done: storeFrame keeps just the low bytes, which hold the sign bit already.
uint32_t readWord(const unsigned char* p, int bytes, bool bigEndian)
{
    uint32_t v = 0;
    if (bigEndian) {
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | p[i];
    }
    return v;
}

void storeFrame(void* channel, int64_t frame, int bytes, uint32_t word)
{
    // The frame index counts within one channel's buffer, so the step is one word, not an
    // interleaved pair. memcpy below avoids any alignment demand on the caller's buffer.
    unsigned char* out = static_cast<unsigned char*>(channel) + frame * bytes;
    switch (bytes) {
    case 2: {
        const int16_t v = static_cast<int16_t>(word);
        std::memcpy(out, &v, 2);
        break;
    }
    case 3:
        out[0] = static_cast<unsigned char>(word);
        out[1] = static_cast<unsigned char>(word >> 8);
        out[2] = static_cast<unsigned char>(word >> 16);
        break;
    default:
        std::memcpy(out, &word, 4); // the float's bit pattern, in this machine's order
        break;
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Initialize(void)
{
    std::lock_guard<std::mutex> table(g_tableLock);
    for (int i = 0; i < kMaxClients; ++i) {
        std::lock_guard<std::mutex> guard(g_clients[i].lock);
        // The lowest free slot is taken, so the number of a terminated client is handed out again.
        if (!g_clients[i].inUse) {
            g_clients[i].inUse = true;
            g_clients[i].pageLock = false;
            g_clients[i].segmentBytes = 0;
            return i;
        }
    }
    return -1;
}

__attribute__((visibility("default"))) void Terminate(int32_t client)
{
    std::lock_guard<std::mutex> table(g_tableLock);
    std::unique_lock<std::mutex> guard;
    if (Client* c = acquire(client, guard)) {
        c->release();
        c->inUse = false;
    }
}

__attribute__((visibility("default"))) void SetBufferSize(int32_t client, int32_t bytes, int32_t pageLock)
{
    std::unique_lock<std::mutex> guard;
    Client* c = acquire(client, guard);
    if (!c || bytes <= 0)
        return;
    // A buffer is locked only when it is allocated, so a changed setting drops the present one and
    // lets reserve make a new one under the new setting.
    if (c->pageLock != (pageLock != 0)) {
        c->release();
        c->pageLock = pageLock != 0;
    }
    c->reserve(bytes);
}

__attribute__((visibility("default"))) int32_t LoadSegment(
    int32_t client, int32_t fileHandle, int64_t filePosition, int32_t byteCount, int32_t /*sectorSize*/)
{
    std::unique_lock<std::mutex> guard;
    Client* c = acquire(client, guard);
    if (!c)
        return 0;
    // Clearing this first means a failed load leaves an empty segment, and GetSegment then
    // delivers zeros rather than data from the previous load.
    c->segmentBytes = 0;
    if (fileHandle < 0 || filePosition < 0 || byteCount <= 0 || !c->reserve(byteCount))
        return 0;
    int64_t done = 0;
    while (done < byteCount) {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped. An
        // interrupted call is retried; end of file or another error ends the loop and keeps what
        // was read so far.
        const ssize_t got = ::pread(fileHandle, c->buffer + done, static_cast<size_t>(byteCount - done),
            static_cast<off_t>(filePosition + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    c->segmentPosition = filePosition;
    c->segmentBytes = done;
    return static_cast<int32_t>(done);
}

__attribute__((visibility("default"))) void GetSegment(int32_t client, int32_t bigEndian,
    int32_t bitsPerSample, void* channel1, void* channel2, int32_t firstFrame, int32_t frameCount,
    int64_t filePosition, int32_t endInfo, int32_t, int32_t)
{
    std::unique_lock<std::mutex> guard;
    Client* c = acquire(client, guard);
    if (!c || !channel1 || firstFrame < 0 || frameCount <= 0)
        return;
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
        return;
    const int bytes = bitsPerSample / 8;
    const int channels = channel2 ? 2 : 1;
    const int64_t frameBytes = int64_t{bytes} * channels;
    // With frameCount 100, an endInfo of 30 limits the copy to 30 frames; 0, -1 or 250 leave all
    // 100.
    const int64_t wanted = endInfo > 0 && endInfo < frameCount ? endInfo : frameCount;
    // Frames of the segment from filePosition on; anything else reads zero.
    const int64_t offset = filePosition - c->segmentPosition;
    // Only whole frames count. For 24-bit stereo a frame is 6 bytes: with 100 bytes loaded from
    // position 1000 and filePosition 1012, the offset is 12 and (100 - 12) / 6 gives 14 frames,
    // the last 4 bytes being dropped. A position before the segment or past its end leaves 0.
    int64_t available = 0;
    if (offset >= 0 && offset <= c->segmentBytes)
        available = (c->segmentBytes - offset) / frameBytes;
    const bool swap = bigEndian != 0;
    // Each requested frame is written, with data or zeros, so no stale samples remain in the
    // caller's range.
    for (int64_t i = 0; i < frameCount; ++i) {
        const int64_t frame = int64_t{firstFrame} + i;
        if (i < wanted && i < available) {
            const unsigned char* p = c->buffer + offset + i * frameBytes;
            storeFrame(channel1, frame, bytes, readWord(p, bytes, swap));
            if (channel2)
                storeFrame(channel2, frame, bytes, readWord(p + bytes, bytes, swap));
        } else {
            storeFrame(channel1, frame, bytes, 0);
            if (channel2)
                storeFrame(channel2, frame, bytes, 0);
        }
    }
}

__attribute__((visibility("default"))) int32_t GetNumClients(void)
{
    // With the table lock held no client can come or go between slots, so the count is consistent.
    std::lock_guard<std::mutex> table(g_tableLock);
    int32_t n = 0;
    for (Client& c : g_clients) {
        std::lock_guard<std::mutex> guard(c.lock);
        n += c.inUse ? 1 : 0;
    }
    return n;
}

} // extern "C"
