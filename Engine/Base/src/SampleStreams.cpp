/*
 * Two read-only streams present sampler audio as a plain byte stream, one for AKAI locations and
 * one for Giga items. Each open resolves a location to a single sample, and read then delivers
 * bytes from the current position. The AKAI stream keeps just a position and hands the work to
 * akaiReadSampleData. The Giga stream sits on DiskFile and walks a list of stored segments, some
 * of them delta coded, so decoder state, raw position and file offset have to move together. That
 * is the job of position(), which runs after open, after a seek and whenever read uses up a
 * segment.
 */
#include "Engine/Base/SampleStreams.h"

#include "gp/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace zorvik {

// ---------------------------------------------------------------------------
// AKAI

int AkaiFileStream::open(const LocationPath& path, bool write, bool create, bool unbuffered, int)
{
    if (write || create || unbuffered)
        return kFileRefused;
    // Reset everything before the lookup, so that a failed open leaves the stream closed with no
    // size and no old headers.
    m_open = false;
    m_position = 0;
    m_byteSize = 0;
    m_sample = AkaiSampleHeader{};
    m_partner = AkaiSampleHeader{};
    AkaiVolumeInfo volume{};
    char section = 0;
    if (!path.resolveAkaiLocation(nullptr, &volume, &section, &m_sample, &m_partner, nullptr, true))
        return kFileNotFound;
    if (section == 0 || m_sample.name[0] == '\0')
        return kFileNotFound;
    // The size covers the longer of the two samples at two bytes a frame: with 1000 and 1200
    // frames it is 2400.
    std::uint32_t frames = m_sample.frameCount;
    if (m_partner.name[0] != '\0')
        frames = std::max(frames, m_partner.frameCount);
    m_byteSize = 2 * static_cast<std::int64_t>(frames);
    m_open = true;
    return kFileOk;
}

int AkaiFileStream::seek(std::int64_t distance, bool fromCurrent)
{
    // No range check happens here; read returns 0 for a position outside the unsigned 32-bit
    // range.
    m_position = fromCurrent ? m_position + distance : distance;
    return kFileOk;
}

void AkaiFileStream::close()
{
    m_byteSize = 0;
    m_open = false;
}

std::size_t AkaiFileStream::read(void* buffer, std::size_t count, int reserved)
{
    if (reserved != 0 || !m_open || !buffer || count == 0)
        return 0;
    if (m_position < 0 || m_position > static_cast<std::int64_t>(UINT32_MAX))
        return 0;
    // m_readPartner takes effect only when a partner was found, which a non-empty name marks;
    // otherwise the main sample is read.
    const AkaiSampleHeader& from = (m_readPartner && m_partner.name[0] != '\0') ? m_partner : m_sample;
    // n goes in as the request and comes back as the count delivered, and the position advances by
    // that count.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    if (akaiReadSampleData(&from, buffer, static_cast<std::uint32_t>(m_position), &n) != kAkaiOk)
        return 0;
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX)));
    m_position += n;
    return n;
}

// ---------------------------------------------------------------------------
// Giga

namespace {

// Stored bytes per frame, where a decoded frame is always 4 bytes. Format 0 yields 0 as well, and
// callers take 0 to mean bytes that are copied through without decoding.
int storedFrameSize(int format)
{
    switch (format) {
    case 1:
    case 256:
        return 3;
    case 257:
        return 2;
    default:
        return 0;
    }
}

// Each stored byte is a signed second-order difference: it changes the slope, and the slope
// changes the value, both by subtraction. From value 100 and slope 0, a stored 5 gives slope -5
// and value 105; another 0 then gives 110. Each result depends on all the bytes before it, so
// frames must be decoded in order.
inline void applyDelta(std::int16_t& value, std::int16_t& slope, std::uint8_t stored)
{
    const int d = static_cast<std::int8_t>(stored);
    slope = static_cast<std::int16_t>(slope - d);
    value = static_cast<std::int16_t>(value - slope);
}

inline void put16(std::uint8_t* p, std::int16_t v)
{
    bytes::storeLE16(p, static_cast<std::uint16_t>(v));
}

} // namespace

GigaFileStream::~GigaFileStream()
{
    GigaFileStream::close();
}

// Turns one stored frame into two little-endian 16-bit samples. Format 1 codes the first sample
// and stores the second as is, 256 does the reverse, and 257 codes both. It advances the decoder
// state, so it must run exactly once for each frame.
void GigaFileStream::decodeFrame(const std::uint8_t* s, int format, std::uint8_t* out)
{
    switch (format) {
    case 1: {
        applyDelta(m_leftValue, m_leftSlope, s[0]);
        put16(out, m_leftValue);
        out[2] = s[1];
        out[3] = s[2];
        break;
    }
    case 256: {
        out[0] = s[0];
        out[1] = s[1];
        applyDelta(m_rightValue, m_rightSlope, s[2]);
        put16(out + 2, m_rightValue);
        break;
    }
    case 257: {
        applyDelta(m_leftValue, m_leftSlope, s[0]);
        applyDelta(m_rightValue, m_rightSlope, s[1]);
        put16(out, m_leftValue);
        put16(out + 2, m_rightValue);
        break;
    }
    default:
        break;
    }
}

int GigaFileStream::open(const LocationPath& path, bool write, bool create, bool unbuffered, int)
{
    if (write || create || unbuffered)
        return kFileRefused;
    if (isOpen())
        return kFileAlreadyOpen;
    LocationPath filePath;
    char section = 0;
    String sampleName, programName;
    std::int32_t sampleIndex = -1, programIndex = -1;
    if (!path.splitGigaItem(filePath, section, sampleName, programName, sampleIndex, programIndex))
        return kFileNotFound;
    if (section != 's')
        return kFileRefused;
    if (!m_reader)
        return kFileNotFound;
    const int r = m_reader->read(filePath);
    if (r != 0 && r != 2)
        return kFileNotFound;
    const int waves = m_reader->waveCount();
    // A negative index means the location gave just a name, and the first wave with that name is
    // taken.
    if (sampleIndex < 0) {
        for (int i = 0; i < waves; ++i) {
            const char* n = m_reader->waveName(i);
            if (n && std::strcmp(n, sampleName.c_str()) == 0) {
                sampleIndex = i;
                break;
            }
        }
    }
    if (sampleIndex < 0 || sampleIndex >= waves)
        return kFileNotFound;
    // An index that came with the location must also agree with the name, so a stale index does
    // not open a different wave.
    const char* name = m_reader->waveName(sampleIndex);
    if (!name || std::strcmp(name, sampleName.c_str()) != 0)
        return kFileNotFound;
    if (!m_reader->decodeWave(sampleIndex))
        return kFileNotFound;
    // Keep our own copy: the reader's wave buffer changes with the next wave.
    m_segments = m_reader->segments();
    // Unknown formats are refused here because storedFrameSize gives 0 for them too, and they
    // would later pass as plain bytes.
    for (const GigaSegment& s : m_segments)
        if ((s.format != 0 && storedFrameSize(s.format) == 0) || s.offset < 0)
            return kFileNotFound;
    if (!m_scratch.isAllocated() && m_scratch.allocateCount(kScratchSize) != kMemoryOk)
        return kFileNotFound;
    // The file is opened after all other checks, so the failures above leave nothing to close.
    const int opened = DiskFile::open(filePath, false, false, false);
    if (opened != kFileOk)
        return opened;
    m_sampleIndex = sampleIndex;
    m_rawPosition = 0;
    m_pendingCount = 0;
    m_pendingAt = 0;
    // The result is not needed: if no segment has data, m_positioned stays false and read returns
    // 0.
    position();
    return kFileOk;
}

// Finds the segment holding m_rawPosition, which counts stored bytes over all segments laid end to
// end, loads its starting decoder state and moves the file there. Empty segments are skipped. At
// or past the end it returns false with m_positioned cleared, which stops read.
bool GigaFileStream::position()
{
    m_positioned = false;
    m_current = -1;
    m_bytesLeft = 0;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        const GigaSegment& s = m_segments[i];
        const std::int64_t end = start + s.size;
        if (m_rawPosition < end) {
            m_current = static_cast<int>(i);
            m_leftSlope = s.leftSlope;
            m_leftValue = s.leftValue;
            m_rightSlope = s.rightSlope;
            m_rightValue = s.rightValue;
            std::int64_t into = m_rawPosition - start;
            const int fs = storedFrameSize(s.format);
            // With 3-byte frames, a position 10 bytes into the segment drops to 9, and three
            // frames are then decoded to rebuild the state.
            if (fs > 0) {
                // Decoding can only restart on a whole stored frame.
                into -= into % fs;
                m_rawPosition = start + into;
            }
            m_bytesLeft = end - m_rawPosition;
            if (DiskFile::seek(s.offset, false) != kFileOk)
                return false;
            if (fs == 0) {
                if (DiskFile::seek(into, true) != kFileOk)
                    return false;
            } else {
                // Run the decoder over the stored frames before the position.
                std::uint8_t* scratch = m_scratch.bytes();
                const std::size_t chunk
                    = kScratchSize / static_cast<std::size_t>(fs) * static_cast<std::size_t>(fs);
                std::uint8_t frame[4];
                while (into > 0) {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::int64_t>(into, static_cast<std::int64_t>(chunk)));
                    if (DiskFile::read(scratch, n) != n)
                        return false;
                    for (std::size_t k = 0; k + static_cast<std::size_t>(fs) <= n;
                         k += static_cast<std::size_t>(fs))
                        decodeFrame(scratch + k, s.format, frame);
                    into -= static_cast<std::int64_t>(n);
                }
            }
            m_positioned = true;
            return true;
        }
        start = end;
    }
    return false;
}

int GigaFileStream::seek(std::int64_t distance, bool fromCurrent)
{
    if (!isOpen() || m_sampleIndex < 0)
        return kFileOk;
    const int format = (m_current >= 0 && m_current < static_cast<int>(m_segments.size()))
        ? m_segments[static_cast<std::size_t>(m_current)].format
        : 0;
    // Callers count decoded bytes while m_rawPosition counts stored ones. Four decoded bytes come
    // from three stored bytes in formats 1 and 256 and from two in 257, so a distance of 4000
    // becomes 3000 or 2000.
    std::int64_t stored = distance;
    if (format == 1 || format == 256)
        stored = distance * 3 / 4;
    else if (format == 257)
        stored = distance / 2;
    m_rawPosition = fromCurrent ? m_rawPosition + stored : stored;
    if (m_rawPosition < 0)
        m_rawPosition = 0;
    // Leftover bytes belong to the old position and must not open the next read.
    m_pendingCount = 0;
    m_pendingAt = 0;
    position();
    return kFileOk;
}

void GigaFileStream::close()
{
    m_sampleIndex = -1;
    m_positioned = false;
    m_segments.clear();
    m_pendingCount = 0;
    DiskFile::close();
}

std::size_t GigaFileStream::read(void* buffer, std::size_t count, int reserved)
{
    if (reserved != 0 || !isOpen() || m_sampleIndex < 0 || !buffer)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // Bytes left from a frame split by the previous call come first, since the file and decoder
    // are already past that frame.
    while (done < count && m_pendingCount > 0) {
        out[done++] = m_pending[m_pendingAt++];
        --m_pendingCount;
    }
    while (done < count && m_positioned) {
        const GigaSegment& seg = m_segments[static_cast<std::size_t>(m_current)];
        const int fs = storedFrameSize(seg.format);
        if (fs == 0) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(count - done), m_bytesLeft));
            const std::size_t got = DiskFile::read(out + done, want);
            done += got;
            m_rawPosition += static_cast<std::int64_t>(got);
            m_bytesLeft -= static_cast<std::int64_t>(got);
            // A short read ends the stream; further reads give no new data until a seek positions
            // it again.
            if (got < want) {
                m_positioned = false;
                break;
            }
        } else {
            const std::int64_t framesLeft = m_bytesLeft / fs;
            if (framesLeft == 0) {
                // A stored tail shorter than one frame carries no output.
                m_rawPosition += m_bytesLeft;
                m_bytesLeft = 0;
            } else {
                // Rounded up so that a partial frame is still decoded: 10 bytes wanted means 3
                // frames, 12 bytes, with 2 kept for later. Only the last frame of a call can
                // therefore be split.
                const std::size_t framesWanted = (count - done + 3) / 4;
                const std::size_t frames = static_cast<std::size_t>(std::min<std::int64_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(framesWanted), framesLeft),
                    static_cast<std::int64_t>(kScratchSize / static_cast<std::size_t>(fs))));
                const std::size_t bytes = frames * static_cast<std::size_t>(fs);
                std::uint8_t* scratch = m_scratch.bytes();
                const std::size_t got = DiskFile::read(scratch, bytes);
                const std::size_t whole = got / static_cast<std::size_t>(fs);
                for (std::size_t k = 0; k < whole; ++k) {
                    std::uint8_t frame[4];
                    decodeFrame(scratch + k * static_cast<std::size_t>(fs), seg.format, frame);
                    const std::size_t take = std::min<std::size_t>(4, count - done);
                    std::memcpy(out + done, frame, take);
                    done += take;
                    if (take < 4) {
                        // The rest of this frame opens the next read.
                        m_pendingCount = static_cast<int>(4 - take);
                        m_pendingAt = 0;
                        std::memcpy(m_pending, frame + take, 4 - take);
                    }
                }
                // Only whole decoded frames count, which keeps the raw position on a frame
                // boundary.
                m_rawPosition += static_cast<std::int64_t>(whole * static_cast<std::size_t>(fs));
                m_bytesLeft -= static_cast<std::int64_t>(whole * static_cast<std::size_t>(fs));
                if (got < bytes) {
                    m_positioned = false;
                    break;
                }
            }
        }
        // m_rawPosition now equals the start of the next segment, so position() moves there and
        // loads that segment's own decoder state.
        if (m_bytesLeft <= 0 && !position())
            break;
    }
    return done;
}

} // namespace zorvik
