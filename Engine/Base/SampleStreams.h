// File streams of samples that are not files of their own: the 16-bit data of
// a sample on AKAI media, and the data of a sample stored inside a Giga file
// (decoded from the file's compressed segments into 16-bit stereo frames).
// Both are read-only and open by LocationPath; the sample readers read them
// through the File interface. Main thread only (the AKAI layer and the DLS
// reader are single-threaded).
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/MemoryBlock.h"

#include "dsp/akai/Akai.h"

#include <cstdint>
#include <vector>

namespace zorvik {

/// Reads the data of a sample (or, with readPartner set, of the second sample
/// of a stereo pair) on AKAI media through the AKAI call interface.
class AkaiFileStream : public File {
public:
    AkaiFileStream() = default;

    /// 9 when write, create or unbuffered is set; 2 when the location does
    /// not resolve to a readable sample; 0 otherwise. The byte size is twice
    /// the larger frame count of the sample and its partner (when named).
    int open(const LocationPath& path, bool write, bool create, bool unbuffered, int reserved = 0) override;
    bool isOpen() const override { return m_open; }
    std::int64_t tell() override { return m_position; }
    /// Sets the position (relative when fromCurrent); never fails.
    int seek(std::int64_t distance, bool fromCurrent) override;
    /// 0, as for every stream that is not a disk file.
    std::int64_t size() override { return 0; }
    void close() override;
    bool atEnd() override { return m_position >= m_byteSize; }
    /// Bytes delivered from the current position; 0 when the AKAI call fails,
    /// the stream is closed or reserved is non-zero.
    std::size_t read(void* buffer, std::size_t count, int reserved = 0) override;
    /// Read-only: nothing is written.
    std::size_t write(const void*, std::size_t) override { return 0; }

    void setReadPartner(bool on) { m_readPartner = on; }
    bool readPartner() const { return m_readPartner; }
    std::int64_t byteSize() const { return m_byteSize; }
    const AkaiSampleHeader& sampleHeader() const { return m_sample; }
    const AkaiSampleHeader& partnerHeader() const { return m_partner; }

private:
    std::int64_t m_position = 0;
    std::int64_t m_byteSize = 0;
    AkaiSampleHeader m_sample{};
    AkaiSampleHeader m_partner{};
    bool m_readPartner = false;
    bool m_open = false;
};

/// One stored segment of a Giga sample.
struct GigaSegment {
    int format = 0; ///< 0 stored plainly, 1, 256 or 257 compressed
    std::uint32_t size = 0; ///< stored bytes
    std::int64_t offset = 0; ///< byte offset in the Giga file
    std::int16_t leftSlope = 0, leftValue = 0, rightSlope = 0, rightValue = 0;
};

/// What the Giga sample stream needs of the engine's DLS/Giga reader.
class GigaWaveSource {
public:
    virtual ~GigaWaveSource() = default;
    /// Reads the file into the collection: 0 complete, 1 cannot open, 2 an
    /// unknown chunk (what came before is kept), 3 a header chunk missing.
    /// Reading the same path again returns the earlier outcome.
    virtual int read(const LocationPath& path) = 0;
    virtual int waveCount() const = 0;
    /// Name of wave i as a NUL-terminated text.
    virtual const char* waveName(int index) const = 0;
    /// True when the segments of wave i are described in segments().
    virtual bool decodeWave(int index) = 0;
    virtual const std::vector<GigaSegment>& segments() const = 0;
};

/// Reads a sample stored inside a Giga file, decoding compressed segments.
class GigaFileStream : public DiskFile {
public:
    static constexpr std::size_t kScratchSize = 8192;

    explicit GigaFileStream(GigaWaveSource* reader)
        : m_reader(reader)
    {
    }
    ~GigaFileStream() override;

    /// 0; 2 the sample is not found or not readable; 9 flags set or the path
    /// does not name a sample; or the result of opening the Giga file.
    int open(const LocationPath& path, bool write, bool create, bool unbuffered, int reserved = 0) override;
    /// The raw position: stored bytes consumed over all segments.
    std::int64_t tell() override { return m_rawPosition; }
    /// Distance in output bytes, converted by the current segment's format.
    int seek(std::int64_t distance, bool fromCurrent) override;
    void close() override;
    /// Decoded bytes delivered; 0 when closed or reserved is non-zero.
    std::size_t read(void* buffer, std::size_t count, int reserved = 0) override;

    /// The sample's index in the file's wave list (-1 while closed).
    int sampleIndex() const { return m_sampleIndex; }

private:
    bool position();
    void decodeFrame(const std::uint8_t* stored, int format, std::uint8_t* out);

    GigaWaveSource* m_reader;
    int m_sampleIndex = -1;
    std::vector<GigaSegment> m_segments;
    std::int64_t m_rawPosition = 0;
    std::int64_t m_bytesLeft = 0;
    int m_current = -1;
    bool m_positioned = false;
    // Decoded bytes of a frame that did not fit the caller's buffer.
    std::uint8_t m_pending[4] = {};
    int m_pendingCount = 0;
    int m_pendingAt = 0;
    std::int16_t m_leftValue = 0, m_leftSlope = 0, m_rightValue = 0, m_rightSlope = 0;
    ByteArray m_scratch;
};

} // namespace zorvik
