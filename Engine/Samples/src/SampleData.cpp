/*
 * Holds sample audio in memory and owns the shared tables of open sample files. A record keeps its
 * frames in one of three word formats, and format decides which pair of buffers channelBuffer()
 * hands out, so it has to match the buffers that were filled. Each buffer has guard frames on both
 * sides of the audio, which lets readers step slightly outside it. The reader cache, the streaming
 * slots and the scratch record are single instances built on first use.
 */
#include "Engine/Samples/SampleData.h"

#include "gp/ByteOrder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zorvik {

// ---------------------------------------------------------------------------
// Channel buffers

namespace {

/// Sample buffers are large and are faulted in page by page while a load
/// fills them; huge pages make that 512 times fewer faults (and fewer TLB
/// misses for the voices reading them). Only whole 2 MB ranges inside the
/// block are advised; the advice is a hint the system may ignore.
void adviseHugePages(void* block, std::uint64_t bytes)
{
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    if (bytes < 2 * kHugePage)
        return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
    // The start is rounded up and the end down to 2 MB borders: a 5 MB block at address 5 MB gives
    // the range from 6 MB to 10 MB.
    const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (at + bytes) & ~(kHugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

void SampleChannel::release() noexcept
{
    m_block.free();
    m_first = nullptr;
    m_raw = nullptr;
    m_spare = 0;
    m_frames = 0;
}

// Old contents are released first, so a failed call leaves the channel empty. The frame limit
// keeps the count with both guards inside 32 bits.
bool SampleChannel::allocate(std::int64_t frames)
{
    release();
    if (frames < 0 || frames > std::numeric_limits<std::int32_t>::max() - 2 * kGuardFrames)
        return false;
    const std::int64_t bytes = (frames + 2 * kGuardFrames) * wordSize();
    // The block takes a 32-bit size; with four-byte words that allows 1,073,741,823 words, guards
    // included.
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        return false;
    const bool ok = m_block.allocate(static_cast<std::uint32_t>(bytes), true) == kMemoryOk;
    if (ok)
        adviseHugePages(m_block.data(), static_cast<std::uint64_t>(bytes));
    m_block.lockPages();
    if (!ok)
        return false;
    m_raw = m_block.data();
    // Frame 0 lies behind the leading guard, so indexes down to -kGuardFrames stay inside the
    // block.
    m_first = static_cast<std::uint8_t*>(m_raw) + kGuardFrames * wordSize();
    m_frames = static_cast<std::int32_t>(frames);
    return true;
}

namespace {

// Only the lower end is limited; callers must keep i within the frames and the trailing guard.
inline std::int32_t clampGuard(std::int32_t i)
{
    return i < -kGuardFrames ? -kGuardFrames : i;
}

inline std::int32_t read24(const std::uint8_t* p)
{
    return bytes::loadLE24Signed(p);
}

} // namespace

float SampleChannel16::valueAt(std::int32_t i) const
{
    if (!m_first)
        return 0.0f;
    return frames()[clampGuard(i)] * (1.0f / 32768.0f);
}

std::int32_t SampleChannel24::wordAt(std::int32_t i) const
{
    if (!m_first)
        return 0;
    // Words are packed three bytes apart. The offset is computed in 64 bits because 3 * i exceeds
    // 32 bits from frame 715,827,883 on.
    return read24(frames() + 3 * static_cast<std::int64_t>(clampGuard(i)));
}

float SampleChannel24::valueAt(std::int32_t i) const
{
    return static_cast<float>(wordAt(i)) * (1.0f / 8388608.0f);
}

float SampleChannelFloat::valueAt(std::int32_t i) const
{
    if (!m_first)
        return 0.0f;
    return frames()[clampGuard(i)];
}

// ---------------------------------------------------------------------------
// The record

SampleData::~SampleData()
{
    releaseBuffers();
}

// Buffers of all three formats are freed, whatever format says, and the record then reads as not
// loaded. Descriptive fields such as path, rate and bits are kept.
void SampleData::releaseBuffers()
{
    for (int c = 0; c < 2; ++c) {
        channels16[c].release();
        channels24[c].release();
        channelsFloat[c].release();
    }
    format = kSampleFormatNone;
    frames = 0;
    channels = 0;
}

SampleChannel* SampleData::channelBuffer(std::int32_t c)
{
    if (c < 0 || c > 1)
        return nullptr;
    switch (format) {
    case kSampleFormat16:
        return &channels16[c];
    case kSampleFormat24:
        return &channels24[c];
    case kSampleFormatFloat:
        return &channelsFloat[c];
    default:
        return nullptr;
    }
}

const SampleChannel* SampleData::channelBuffer(std::int32_t c) const
{
    // The other overload only picks an address and changes nothing, so casting away const is
    // harmless here.
    return const_cast<SampleData*>(this)->channelBuffer(c);
}

bool SampleData::allocateChannel(std::int32_t c, std::int32_t storeFormat, std::int64_t count)
{
    switch (storeFormat) {
    case kSampleFormat16:
        return channels16[c].allocate(count);
    case kSampleFormat24:
        return channels24[c].allocate(count);
    case kSampleFormatFloat:
        return channelsFloat[c].allocate(count);
    default:
        return false;
    }
}

// Sets up an empty record for audio that is not read from a file. The result is 0 even when a
// channel gets no memory, so callers learn that from isLoaded().
int SampleData::allocate(
    std::int32_t channelCount, std::int32_t bitCount, float sampleRate, std::int32_t frameCount)
{
    frames = frameCount;
    channels = channelCount;
    rate = static_cast<std::int32_t>(sampleRate);
    bits = bitCount;
    fileType = kSampleFileNone;
    std::int32_t store = kSampleFormatNone;
    switch (bitCount) {
    case 16:
        store = kSampleFormat16;
        break;
    case 24:
        store = kSampleFormat24;
        break;
    case 32:
        store = kSampleFormatFloat;
        break;
    default:
        return 0;
    }
    format = store;
    allocateChannel(0, store, frameCount);
    if (channelCount == 2)
        allocateChannel(1, store, frameCount);
    return 0;
}

std::uint32_t SampleData::byteSize(bool inFile) const
{
    // A preload limit caps what is held in memory, so the size is then the
    // in-memory one whatever inFile says.
    double word = 0.0;
    if (inFile && preloadLimit <= 0)
        word = bits / 8;
    else if (format == kSampleFormat16)
        word = 2;
    else if (format == kSampleFormat24)
        word = 3;
    else if (format == kSampleFormatFloat)
        word = 4;
    // 1000 stereo frames of 24 bits give 6000 bytes, or 4096 with a preload limit of 4096. The
    // product is formed in double so that large counts can't overflow before the result is capped.
    double size = static_cast<double>(frames) * channels * word;
    if (preloadLimit > 0)
        size = std::min(size, static_cast<double>(preloadLimit));
    if (!(size > 0.0))
        return 0;
    if (size >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(size);
}

// Every channel must have its buffer. More than two channels count as not loaded, since a record
// has room for two.
bool SampleData::isLoaded() const
{
    if (channels <= 0 || format == kSampleFormatNone)
        return false;
    for (std::int32_t c = 0; c < channels && c < 2; ++c) {
        const SampleChannel* b = channelBuffer(c);
        if (!b || !b->isAllocated())
            return false;
    }
    return channels <= 2;
}

// ---------------------------------------------------------------------------
// Shared tables

namespace {

struct SampleTables {
    SampleFileSlot readerCache[kReaderFileCacheSlots];
    SampleFileSlot streaming[kStreamingFileSlots];
    bool cacheInUse = false;
};

SampleTables& tables()
{
    static SampleTables t;
    return t;
}

} // namespace

// An index out of range gives the first or last slot.
SampleFileSlot& readerFileCacheSlot(int i)
{
    return tables().readerCache[std::clamp(i, 0, kReaderFileCacheSlots - 1)];
}
SampleFileSlot& streamingFileSlot(int i)
{
    return tables().streaming[std::clamp(i, 0, kStreamingFileSlots - 1)];
}
void setReaderFileCacheInUse(bool on)
{
    tables().cacheInUse = on;
}
bool readerFileCacheInUse()
{
    return tables().cacheInUse;
}

// A ReaderFile that took its file from a slot keeps pointing at it, so no such reader may still be
// in use. The cleared path stops later lookups from matching the slot.
void closeReaderFileCache()
{
    tables().cacheInUse = false;
    for (auto& slot : tables().readerCache) {
        slot.path.clear();
        slot.file.close();
    }
}

// Samples refer to these slots by index, and an emptied slot can be taken by another file. Samples
// that stream from one have to be loaded again afterwards.
void closeStreamingFiles()
{
    for (auto& slot : tables().streaming) {
        slot.path.clear();
        slot.file.close();
    }
}

SampleData& scratchSample()
{
    static SampleData scratch;
    return scratch;
}

} // namespace zorvik
