// The engine's loaded sample: format, frames in per-channel buffers on the
// engine heap, loops, root key, where it came from, and the bookkeeping of
// samples only partly held in memory (a preload for streaming from disk, or a
// window of 128000 frames).
//
// Every channel buffer carries 16 guard frames before frame 0 and 16 after the
// last frame. After a load the 8 guard frames next to each end repeat the
// first and the last frame, so interpolating renderers may read up to 8 frames
// past either end without a test.
//
//   SampleData sample;
//   sample.targetRate = 48000;
//   int r = loadSampleFile(sample, path, true, 0);   // SampleFiles.h
//   if (r == kSampleOk && sample.isLoaded()) { ... sample.channels16[0].firstFrame() ... }
//
// Threads: records are built, loaded and released on the main thread, inside
// the engine's suspend bracket while voices use them. The audio thread only
// reads the buffers, frames, channels, rate, format, loops, pitchFactor and
// loopFitFactor of loaded records. The two tables of open files and scratchSample() are used
// on the main thread only.
#pragma once

#include "Engine/Analysis/MarkerList.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zorvik {

// Neighbours filled by later work: the SoundFont file object and the DLS/Giga
// reader are lent to every record by the sample pool's owner; the record only
// carries the pointers.
class Sf2File;
class DlsReader;
struct PcmReadPlan;
class GigaFileStream;

/// Results of the sample readers, loadSampleFile and readPcmData.
enum SampleResult : int {
    kSampleOk = 0,
    kSampleCannotOpen = 1,
    kSampleCorrupt = 2,
    kSampleUnsupported = 3,
    kSampleCannotLoad = 4,
    kSampleNotThisFormat = 5,
    kSampleNoPreload = 6,
};

/// Kinds of sample file a record remembers (fileType).
enum SampleFileType : std::int32_t {
    kSampleFileNone = 0,
    kSampleFileWav = 1,
    kSampleFileAiff = 2,
    kSampleFileQlx = 3,
    kSampleFileQl2 = 4,
    kSampleFileSnd = 5,
};

/// Which channel buffers hold the frames (SampleData::format).
enum SampleFormat : std::int32_t {
    kSampleFormatNone = 0,
    kSampleFormat16 = 1,
    kSampleFormat24 = 2,
    kSampleFormatFloat = 3,
};

constexpr std::int32_t kGuardFrames = 16;
constexpr std::int32_t kWindowFrames = 128000;

/// How much of a sample a load reads (SampleData::windowState).
enum class WindowState : std::int32_t {
    Whole = 0, ///< the sample is read whole
    Requested = 1, ///< a window is asked for; the next load allocates it
    Reading = 2, ///< a window is being (or has been) read into the buffers
};

/// The file readPcmData reads, and what that file allows. Only a plain disk
/// file can serve a preload (the streaming extension opens it again by its
/// path); a decoding stream hands out more bytes than its size tells, so its
/// size does not bound the read.
struct PcmSource {
    File& file;
    DiskFile* plainDiskFile = nullptr;
    bool sizeBoundsBytes = true;

    static PcmSource stream(File& f) { return {f, nullptr, true}; }
    static PcmSource diskFile(DiskFile& f) { return {f, &f, true}; }
    static PcmSource decoding(File& f) { return {f, nullptr, false}; }
};

// ---------------------------------------------------------------------------

/// One channel of frames: a block of (frames + 32) words, frame 0 at raw + 16 words.
class SampleChannel {
public:
    SampleChannel() = default;
    SampleChannel(const SampleChannel&) = delete;
    SampleChannel& operator=(const SampleChannel&) = delete;
    virtual ~SampleChannel() { release(); }

    virtual std::int32_t frameCount() const { return m_frames; }
    virtual bool isAllocated() const { return m_block.isAllocated(); }
    /// Frame i as a float (full scale ±1); i below -16 reads frame -16.
    virtual float valueAt(std::int32_t i) const = 0;
    /// The address of frame 0 (null when unallocated).
    virtual void* firstFrame() const { return m_first; }

    /// Bytes of one word (2, 3 or 4).
    virtual std::int32_t wordSize() const = 0;

    /// Frees the block; the buffer is unallocated afterwards.
    void release() noexcept;
    /// Releases, then allocates frames + 32 zero-filled words and locks the
    /// pages. False (unallocated) when the memory cannot be had or the size
    /// does not fit the block.
    bool allocate(std::int64_t frames);

    void* raw() const { return m_raw; }

protected:
    void* m_first = nullptr;
    MemoryBlock m_block{true};
    void* m_raw = nullptr;
    std::uint32_t m_spare = 0;
    std::int32_t m_frames = 0;
};

class SampleChannel16 final : public SampleChannel {
public:
    float valueAt(std::int32_t i) const override;
    std::int32_t wordSize() const override { return 2; }
    std::int16_t* frames() const { return static_cast<std::int16_t*>(m_first); }
};

class SampleChannel24 final : public SampleChannel {
public:
    float valueAt(std::int32_t i) const override;
    std::int32_t wordSize() const override { return 3; }
    std::uint8_t* frames() const { return static_cast<std::uint8_t*>(m_first); }
    /// The sign-extended word at frame i.
    std::int32_t wordAt(std::int32_t i) const;
};

class SampleChannelFloat final : public SampleChannel {
public:
    float valueAt(std::int32_t i) const override;
    std::int32_t wordSize() const override { return 4; }
    float* frames() const { return static_cast<float*>(m_first); }
};

// ---------------------------------------------------------------------------

struct SampleLoop {
    std::int32_t start = 0; ///< frames
    std::int32_t length = 0; ///< frames
    std::int32_t playCount = 0; ///< 0 = endless
    std::uint8_t alternate = 0;
    std::uint8_t mode = 0; ///< 0 unused; 3 forward loop, 4 the sustain loop of an AIFF file
    std::uint8_t spareFlag = 0; ///< kept 0; holds the place of a flag in the record
    float tuning = 1.0f;
    std::int32_t reserved = 0;
};

/// 32-bit words of an overview.
class WordArray : public BlockArray {
public:
    WordArray() noexcept
        : BlockArray(4)
    {
    }
    ~WordArray() override { clearAll(); }
    std::int32_t* words() const noexcept { return static_cast<std::int32_t*>(data()); }
};

/// The waveform overview kept in the overview side file next to the sample.
struct SampleOverview {
    std::int32_t kind = 0;
    std::int32_t channels = 0;
    std::int32_t points = 0;
    float rate = 0.0f;
    std::int32_t framesPerPoint = 128;
    std::uint8_t flag = 0;
    WordArray entries;
    std::uint8_t flag2 = 0;
};

// ---------------------------------------------------------------------------

class SampleData {
public:
    SampleData() = default;
    SampleData(const SampleData&) = delete;
    SampleData& operator=(const SampleData&) = delete;
    virtual ~SampleData();

    /// Sets up an empty record of frames zero-filled frames for a caller that
    /// fills them itself (16, 24 or 32 bits; other sizes allocate nothing).
    /// Always 0: callers test isLoaded.
    int allocate(std::int32_t channels, std::int32_t bits, float rate, std::int32_t frames);

    /// Loads byteCount bytes of interleaved PCM from file (positioned at the
    /// first byte) into the channel buffers: little-endian words and unsigned
    /// 8-bit samples, or with bigEndian big-endian words and signed 8-bit
    /// samples. channel picks the buffer of a one-channel record (1 fills the
    /// right half of a pair built from two mono sources). The reader sets bits,
    /// rate, channels, frames, dataOffset and windowState first.
    /// 0 read; 1 the window lies beyond the end; 4 no memory; 6 a preload was
    /// asked for a window or a file that is not a plain disk file.
    int readPcmData(File& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel)
    {
        return readPcmData(PcmSource::stream(source), byteCount, bigEndianData, channel);
    }
    /// The same from a plain disk file, which may serve a preload.
    int readPcmData(DiskFile& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel)
    {
        return readPcmData(PcmSource::diskFile(source), byteCount, bigEndianData, channel);
    }
    int readPcmData(
        const PcmSource& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel);
    /// A Giga stream decodes: it is read through PcmSource::decoding.
    int readPcmData(GigaFileStream& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel)
        = delete;

    /// Bytes of the sample data: in the file's word size with inFile, else in
    /// the stored word size. With a preload limit above 0 the in-memory size,
    /// capped by the limit, whatever inFile says.
    std::uint32_t byteSize(bool inFile) const;
    /// True when every channel's buffer of the current format is allocated.
    bool isLoaded() const;

    /// Releases the six buffers; format, frames and channels become 0.
    void releaseBuffers();
    /// The buffer of channel c (0 or 1) in the current format; null for format 0.
    SampleChannel* channelBuffer(std::int32_t c);
    const SampleChannel* channelBuffer(std::int32_t c) const;

    std::int32_t fileType = kSampleFileNone;
    Sf2File* sf2File = nullptr;
    DlsReader* dlsReader = nullptr;
    std::int32_t preloadLimit = 0;
    bool bigEndian = false;
    std::int32_t preloadStart = 0;
    bool preloaded = false;
    bool inContainer = false;
    DiskFile file;
    std::int32_t sharedFileIndex = -1;
    std::uint32_t dataOffset = 0;
    SampleChannel16 channels16[2];
    SampleChannel24 channels24[2];
    SampleChannelFloat channelsFloat[2];
    WindowState windowState = WindowState::Whole;
    std::int32_t windowStart = 0;
    // The sample's three analysis lists: zero crossings (start and loop
    // snapping), periods (tone and time machines, the marker side file and
    // the marker block of a container member) and onsets (time machine 2).
    // Use the accessors below, which name them.
    MarkerList markers1;
    MarkerList markers2;
    MarkerList markers3;
    MarkerList& zeroCrossingList() { return markers1; }
    const MarkerList& zeroCrossingList() const { return markers1; }
    MarkerList& periodList() { return markers2; }
    const MarkerList& periodList() const { return markers2; }
    MarkerList& onsetList() { return markers3; }
    const MarkerList& onsetList() const { return markers3; }
    SampleOverview overview;
    std::int32_t format = kSampleFormatNone;
    SampleLoop loops[9];
    MarkerList loopSlices;
    float tempo = 0.0f;
    std::int32_t bits = 0;
    std::int32_t rate = 0;
    LocationPath path;
    bool inflateToFloat = false;
    std::uint16_t rootKey = 0;
    double rateRatio = 1.0;
    /// File frames per held frame, fixed by the pool when the data is loaded
    /// (rateRatio as the load left it). Loop and slice positions read from
    /// files were divided by it, and saves and reloads multiply by it; a
    /// later change of the engine's rate rewrites rateRatio, never this.
    double loadRatio = 1.0;
    std::int32_t poolIndex = -1;
    std::int32_t frames = 0;
    std::int32_t channels = 0;
    double pitchFactor = 1.0;
    std::int32_t targetRate = 0;
    /// A forward loop in the file's frames, counted from the first frame
    /// read: [start, end), end being the first frame after the loop. A
    /// resampling read puts its ends on the nearest frames at the new rate
    /// (heldFrame; the end no further than the frames held) and fits the
    /// loop's frames between them (loopFitFactor), so that passes join in
    /// phase, and where its window reaches past the end it reads the loop's
    /// first frames, as playback wraps; the frames from the end on keep the
    /// file's own. Set by the reader before readPcmData; end 0: no loop.
    std::int64_t resampleLoopStart = 0;
    std::int64_t resampleLoopEnd = 0;
    /// The factor a voice plays the fitted loop at, once it has wrapped, to
    /// give it the file's pitch: the frames a resampling read fitted the loop
    /// into over the loop's exact length at the new rate (231 held frames for
    /// a loop of 230.75). Exactly 1.0 when nothing was fitted: the data kept
    /// its rate, no loop was given, or the loop came to whole frames. Set by
    /// every read into channel 0; the right half of a pair read from two mono
    /// sources plays with the left half's.
    double loopFitFactor = 1.0;
    /// The fitted loop in held frames, [start, end); both 0 when the factor
    /// is 1.0. Only the frames inside it are fitted: a loop that reaches
    /// outside plays the held frames as they are.
    std::int64_t fittedLoopStart = 0;
    std::int64_t fittedLoopEnd = 0;

    /// The held frame that file frame fileFrame lands on: the nearest one at
    /// the rate the data is held at. A resampling read puts the ends of the
    /// loop it is given there; readers place that loop's slot by it.
    std::int64_t heldFrame(std::int64_t fileFrame) const { return heldFrameAt(fileFrame, rateRatio); }
    static std::int64_t heldFrameAt(std::int64_t fileFrame, double ratio)
    {
        return ratio > 0.0 && ratio != 1.0 ? std::llround(static_cast<double>(fileFrame) / ratio) : fileFrame;
    }

private:
    bool allocateChannel(std::int32_t c, std::int32_t storeFormat, std::int64_t count);
    void fillGuardFrames();

    // The steps of readPcmData.
    std::int64_t boundedByteCount(const PcmSource& source, std::int64_t byteCount) const;
    int prepareBuffers(const PcmSource& source, const PcmReadPlan& plan, bool bigEndianData);
    int positionWindow(File& source, PcmReadPlan& plan);
    /// Frames read, or -1 when no transfer buffer could be had.
    std::int64_t readFrames(File& source, const PcmReadPlan& plan, bool bigEndianData);
    std::int64_t readResampled(File& source, const PcmReadPlan& plan, bool bigEndianData);
};

// ---------------------------------------------------------------------------
// Shared tables of open sample files.

/// A disk file kept open together with the path it was opened on.
struct SampleFileSlot {
    DiskFile file;
    LocationPath path;
};

constexpr int kReaderFileCacheSlots = 8;
constexpr int kStreamingFileSlots = 32;

/// Container files kept open while a patch's samples load (see setReaderFileCacheInUse).
SampleFileSlot& readerFileCacheSlot(int i);
/// Files of preloaded samples, kept open for the streaming extension.
SampleFileSlot& streamingFileSlot(int i);
/// Set by the engine's file loader before it loads a patch's samples.
void setReaderFileCacheInUse(bool on);
bool readerFileCacheInUse();
/// Clears the in-use flag, then empties and closes the 8 cache slots.
void closeReaderFileCache();
/// Empties and closes the 32 streaming slots.
void closeStreamingFiles();
/// The one record into which windows of samples not held in memory are read.
SampleData& scratchSample();

} // namespace zorvik
