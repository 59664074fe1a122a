// Turning the PCM bytes of any sample file into a record's channel buffers:
// byte order and word size conversion, optional float storage, 4-point
// Lagrange resampling to the engine's rate, preloads and windows.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/SampleStreams.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Samples/SampleData.h"

#include "dsp/pcm/SampleFormatConverter.h"
#include "gp/ByteOrder.h"

#include "Engine/Samples/WordUnpacking.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zorvik {

namespace {

// Bytes read per chunk: a multiple of every frame size (1, 2, 3, 4, 6, 8 bytes).
constexpr std::int64_t kChunkBytes = 98304;
// Bytes after a chunk that the 24-bit splitter may read (it moves 8 bytes at a time).
constexpr std::int64_t kChunkSlack = 8;

std::int32_t storeFormatFor(std::int32_t bits, bool inflate)
{
    switch (bits) {
    case 8:
    case 16:
        return inflate ? kSampleFormatFloat : kSampleFormat16;
    case 24:
        return inflate ? kSampleFormatFloat : kSampleFormat24;
    case 32:
        return kSampleFormatFloat;
    default:
        return kSampleFormatNone;
    }
}

/// Turns big-endian words into little-endian ones in place.
void swapBytes(std::uint8_t* p, std::size_t count, int wordSize)
{
    switch (wordSize) {
    case 2:
        for (std::size_t i = 0; i + 1 < count; i += 2)
            bytes::storeLE16(p + i, bytes::loadBE16(p + i));
        break;
    case 3:
        for (std::size_t i = 0; i + 2 < count; i += 3)
            bytes::storeLE24(p + i, bytes::loadBE24(p + i));
        break;
    case 4:
        for (std::size_t i = 0; i + 3 < count; i += 4)
            bytes::storeLE32(p + i, bytes::loadBE32(p + i));
        break;
    default:
        break;
    }
}

/// Reads the bytes of a load chunk by chunk into a buffer of its own, the
/// byte order of the words fixed. Only the slack after a chunk is cleared:
/// every byte converted is read from the file first.
class ChunkReader {
public:
    ChunkReader(File& file, std::int64_t byteCount, int wordBytes, bool bigEndian)
        : m_file(file)
        , m_left(byteCount)
        , m_wordBytes(bigEndian ? wordBytes : 1)
        , m_bytes(new (std::nothrow) std::uint8_t[kChunkBytes + kChunkSlack])
    {
        if (m_bytes)
            std::memset(m_bytes.get() + kChunkBytes, 0, kChunkSlack);
    }
    /// False when no buffer could be had.
    bool ready() const { return m_bytes != nullptr; }
    std::uint8_t* chunk() const { return m_bytes.get(); }
    /// Reads the next chunk; its byte count, 0 at the end or when the file
    /// gives nothing more.
    std::size_t next()
    {
        if (m_left <= 0)
            return 0;
        const std::size_t got
            = m_file.read(m_bytes.get(), static_cast<std::size_t>(std::min(m_left, kChunkBytes)));
        m_left -= static_cast<std::int64_t>(got);
        if (m_wordBytes > 1)
            swapBytes(m_bytes.get(), got, m_wordBytes);
        return got;
    }

private:
    File& m_file;
    std::int64_t m_left;
    int m_wordBytes;
    std::unique_ptr<std::uint8_t[]> m_bytes;
};

/// A sample of the (byte-order fixed) chunk as a float of full scale ±1.
inline float sampleAt(const std::uint8_t* p, int bits, bool signed8)
{
    switch (bits) {
    case 8:
        return (signed8 ? static_cast<float>(static_cast<std::int8_t>(*p)) : static_cast<float>(*p) - 128.0f)
            * (1.0f / 128.0f);
    case 16: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v * (1.0f / 32768.0f);
    }
    case 24: {
        return static_cast<float>(bytes::loadLE24Signed(p)) * (1.0f / 8388608.0f);
    }
    default: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

/// The chunk's frames as floats of full scale ±1, channel by channel.
template <int Bits>
void decodeChunk(
    const std::uint8_t* chunk, std::int64_t frames, int channels, bool signed8, float* const* out)
{
    constexpr int word = Bits / 8;
    for (int c = 0; c < channels; ++c) {
        const std::uint8_t* p = chunk + c * word;
        float* o = out[c];
        const std::int64_t step = static_cast<std::int64_t>(word) * channels;
        for (std::int64_t k = 0; k < frames; ++k, p += step) {
            if constexpr (Bits == 8)
                o[k] = sampleAt(p, 8, signed8);
            else
                o[k] = sampleAt(p, Bits, false);
        }
    }
}

/// Splits packed 24-bit stereo frames into the two channel buffers. Each
/// word is moved with one 4-byte store whose fourth byte the next word
/// overwrites; the byte after the last word lands in the guard frames, which
/// are filled afterwards.
void split24(const std::uint8_t* chunk, std::int64_t frames, std::uint8_t* left, std::uint8_t* right)
{
    for (std::int64_t k = 0; k < frames; ++k) {
        std::uint64_t v;
        std::memcpy(&v, chunk + 6 * k, 8);
        const std::uint32_t l = static_cast<std::uint32_t>(v);
        const std::uint32_t r = static_cast<std::uint32_t>(v >> 24);
        std::memcpy(left + 3 * k, &l, 4);
        std::memcpy(right + 3 * k, &r, 4);
    }
}

inline float clampUnit(float v)
{
    if (!(v > -1.0f))
        return v != v ? 0.0f : -1.0f;
    return v > 1.0f ? 1.0f : v;
}

/// Stores n resampled values from frame at on, in the buffer's word size.
void storeFloats(std::int32_t store, void* target, std::int64_t at, const float* v, std::int64_t n)
{
    if (store == kSampleFormatFloat) {
        std::memcpy(static_cast<float*>(target) + at, v, static_cast<std::size_t>(n) * sizeof(float));
    } else if (store == kSampleFormat16) {
        std::int16_t* t = static_cast<std::int16_t*>(target) + at;
        for (std::int64_t k = 0; k < n; ++k)
            t[k] = static_cast<std::int16_t>(clampUnit(v[k]) * 32767.0f);
    } else {
        std::uint8_t* t = static_cast<std::uint8_t*>(target) + 3 * at;
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int32_t w = static_cast<std::int32_t>(clampUnit(v[k]) * 8388607.0f);
            bytes::storeLE24(t + 3 * k, static_cast<std::uint32_t>(w));
        }
    }
}

/// Reads the preload of a streamed sample through the streaming extension
/// into the raw buffers behind their 16 guard frames. Without the extension
/// the preload stays silent, and streaming of the sample reads nothing.
void readPreload(DiskFile& source, SampleData& sample, bool bigEndian, std::int64_t fileOffset,
    std::int32_t bytes, std::int32_t frames)
{
    const StreamingExtensionFunctions& ext = gStreamingExtension;
    if (!ext.loadSegment || !ext.getSegment || !ext.initialize || !ext.terminate || !ext.setBufferSize)
        return;
    // The extension reads with pread on a descriptor of its own.
    std::string native;
    if (!source.path().toNativePath(native))
        return;
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const std::int32_t client = ext.initialize();
    if (client >= 0) {
        ext.setBufferSize(client, ProgramSettings::streamingVoiceBufferSize(), disableMemoryPaging() ? 1 : 0);
        ext.loadSegment(client, fd, fileOffset, bytes, 1);
        const SampleChannel* left = sample.channelBuffer(0);
        const SampleChannel* right = sample.channels == 2 ? sample.channelBuffer(1) : nullptr;
        ext.getSegment(client, bigEndian ? 1 : 0, sample.bits, left ? left->raw() : nullptr,
            right ? right->raw() : nullptr, kGuardFrames, frames, fileOffset, -1, 0, 0);
        ext.terminate(client);
    }
    ::close(fd);
}

/// Resamples by 4-point Lagrange interpolation. Input frames are appended
/// chunk by chunk; an output frame is made as soon as the four input frames
/// around its position are at hand, so chunk boundaries leave no trace. The
/// position of output frame k is k × ratio input frames, computed afresh for
/// each frame (no drift over long samples).
///
/// With a loop [loopStart, loopEnd), the loop's ends land on the output
/// frames nearest to them (SampleData::heldFrameAt; the end no further than
/// the frames made), and the loop becomes a whole number of output frames:
/// its frames are spaced to fit that number exactly (and those before it to
/// reach its start), so that every pass joins the next in phase. The loop
/// then holds its periods that much longer or shorter; fitFactor() is the
/// playback rate that gives them their pitch again. An output frame before
/// the loop's end reads the input frames from the end on as the loop's first
/// frames: played in a loop, its last frames lead into its first ones, not
/// into what the file holds after it.
class Resampler {
public:
    Resampler(int channels, std::int64_t capacity, double ratio, std::int64_t loopStart, std::int64_t loopEnd,
        std::int64_t outFrames)
        : m_channels(channels)
        , m_ratio(ratio)
        , m_capacity(capacity + 8)
    {
        if (loopStart >= 0 && loopEnd > loopStart && ratio > 0.0) {
            m_outLoopStart = SampleData::heldFrameAt(loopStart, ratio);
            m_outLoopEnd = std::min(SampleData::heldFrameAt(loopEnd, ratio), outFrames);
            if (m_outLoopEnd > m_outLoopStart) {
                m_loopStart = loopStart;
                m_loopEnd = loopEnd;
                m_leadStep = m_outLoopStart > 0 ? static_cast<double>(loopStart) / m_outLoopStart : ratio;
                m_loopStep = static_cast<double>(loopEnd - loopStart) / (m_outLoopEnd - m_outLoopStart);
                // A loop that comes to whole frames keeps the rate exactly as it is.
                const double fit = ratio / m_loopStep;
                m_fitFactor = std::fabs(fit - 1.0) < 1e-9 ? 1.0 : fit;
            }
        }
        for (int c = 0; c < channels; ++c) {
            m_history[c] = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(m_capacity));
            // Frame -1 is silence.
            m_history[c][0] = 0.0f;
        }
        m_base = -1;
        m_count = 1;
    }

    /// Held loop frames over the loop's exact length at the new rate; 1.0
    /// without a loop or for one that came to whole frames.
    double fitFactor() const { return m_fitFactor; }
    /// The loop's ends in output frames.
    std::int64_t outLoopStart() const { return m_outLoopStart; }
    std::int64_t outLoopEnd() const { return m_outLoopEnd; }

    float* appendPosition(int c) { return m_history[c].get() + m_count; }
    void appended(std::int64_t n)
    {
        // The loop's first two frames are kept aside: the window at its end
        // needs them long after the history has let them go.
        for (std::int64_t k = 0; k < 2 && m_loopEnd > 0; ++k) {
            const std::int64_t frame = std::min(m_loopStart + k, m_loopEnd - 1);
            if (frame >= m_inputFrames && frame < m_inputFrames + n)
                for (int c = 0; c < m_channels; ++c)
                    m_loopHead[c][k] = m_history[c][static_cast<std::size_t>(frame - m_base)];
        }
        m_count += n;
        m_inputFrames += n;
    }

    /// Makes up to capacity output frames whose inputs are present (all of
    /// them with atEnd, reading silence past the last input frame) into
    /// dst[channel][0..), stopping at limit frames in all; returns the frames
    /// made. out counts every frame made so far.
    std::int64_t produce(
        std::int64_t& out, std::int64_t limit, bool atEnd, float* const* dst, std::int64_t capacity)
    {
        return m_channels == 2 ? produceChannels<2>(out, limit, atEnd, dst, capacity)
                               : produceChannels<1>(out, limit, atEnd, dst, capacity);
    }

    /// Forgets the input frames that no output frame from out on needs.
    void discardUsed(std::int64_t out)
    {
        // Keep from the next output frame's frame i - 1 on.
        const std::int64_t next = static_cast<std::int64_t>(position(out)) - 1;
        const std::int64_t drop = std::clamp<std::int64_t>(next - m_base, 0, m_count);
        if (drop > 0) {
            for (int c = 0; c < m_channels; ++c) {
                float* h = m_history[c].get();
                std::memmove(h, h + drop, static_cast<std::size_t>(m_count - drop) * sizeof(float));
            }
            m_base += drop;
            m_count -= drop;
        }
    }

private:
    template <int Channels>
    std::int64_t produceChannels(
        std::int64_t& out, std::int64_t limit, bool atEnd, float* const* dst, std::int64_t capacity)
    {
        const std::int64_t have = m_base + m_count; // one past the last input frame held
        const float* h[2] = {m_history[0].get(), Channels == 2 ? m_history[1].get() : nullptr};
        std::int64_t n = 0;
        while (out < limit && n < capacity) {
            const double p = position(out);
            const std::int64_t i = static_cast<std::int64_t>(p);
            if (i >= m_inputFrames || (!atEnd && i + 2 >= have))
                break;
            const float f = static_cast<float>(p - static_cast<double>(i));
            const float cm1 = -f * (f - 1.0f) * (f - 2.0f) * (1.0f / 6.0f);
            const float c0 = (f + 1.0f) * (f - 1.0f) * (f - 2.0f) * 0.5f;
            const float c1 = -(f + 1.0f) * f * (f - 2.0f) * 0.5f;
            const float c2 = (f + 1.0f) * f * (f - 1.0f) * (1.0f / 6.0f);
            const std::int64_t at = i - 1 - m_base;
            const bool wraps = i < m_loopEnd && i + 2 >= m_loopEnd;
            if (at >= 0 && i + 2 < have && !wraps) {
                for (int c = 0; c < Channels; ++c) {
                    const float* y = h[c] + at;
                    dst[c][n] = y[0] * cm1 + y[1] * c0 + y[2] * c1 + y[3] * c2;
                }
            } else if (wraps) {
                for (int c = 0; c < Channels; ++c)
                    dst[c][n] = value(c, i - 1) * cm1 + value(c, i) * c0 + looped(c, i + 1) * c1
                        + looped(c, i + 2) * c2;
            } else {
                for (int c = 0; c < Channels; ++c)
                    dst[c][n] = value(c, i - 1) * cm1 + value(c, i) * c0 + value(c, i + 1) * c1
                        + value(c, i + 2) * c2;
            }
            ++n;
            ++out;
        }
        return n;
    }

    /// The input position of output frame k.
    double position(std::int64_t k) const
    {
        if (m_loopEnd < 0)
            return static_cast<double>(k) * m_ratio;
        if (k < m_outLoopStart)
            return static_cast<double>(k) * m_leadStep;
        if (k < m_outLoopEnd)
            return static_cast<double>(m_loopStart) + static_cast<double>(k - m_outLoopStart) * m_loopStep;
        return static_cast<double>(m_loopEnd) + static_cast<double>(k - m_outLoopEnd) * m_ratio;
    }

    float value(int c, std::int64_t frame) const
    {
        const std::int64_t at = frame - m_base;
        return at >= 0 && at < m_count ? m_history[c][static_cast<std::size_t>(at)] : 0.0f;
    }

    /// Input frame frame (at most one past the loop's end) as the loop
    /// plays it: from the end on, the loop's first frames again.
    float looped(int c, std::int64_t frame) const
    {
        if (frame < m_loopEnd)
            return value(c, frame);
        const std::int64_t k = frame - m_loopEnd;
        return k < m_loopEnd - m_loopStart ? m_loopHead[c][k] : m_loopHead[c][0];
    }

    int m_channels;
    double m_ratio;
    std::int64_t m_capacity;
    std::int64_t m_loopStart = -1;
    std::int64_t m_loopEnd = -1; ///< -1 without a loop
    std::int64_t m_outLoopStart = 0; ///< the loop's ends in output frames
    std::int64_t m_outLoopEnd = 0;
    double m_leadStep = 0.0; ///< input frames per output frame before the loop
    double m_loopStep = 0.0; ///< and within it
    double m_fitFactor = 1.0;
    float m_loopHead[2][2] = {};
    std::unique_ptr<float[]> m_history[2];
    std::int64_t m_base = 0;
    std::int64_t m_count = 0;
    std::int64_t m_inputFrames = 0;
};

/// Converts one chunk of interleaved words (byte order already fixed) into
/// the channel buffers without resampling.
class ChunkStore {
public:
    ChunkStore(const SampleData& sample, std::int32_t store, void* const* targets)
        : m_bits(sample.bits)
        , m_channels(sample.channels)
        , m_store(store)
        , m_targets{targets[0], targets[1]}
    {
        const bool toFloat = store == kSampleFormatFloat;
        std::int32_t code = 0;
        if (m_bits == 24 && toFloat) {
            m_unpack24 = unpack24ToFloat();
            return;
        }
        if (m_bits == 8 || m_bits == 16)
            code = SampleFormatConverter::codeFor(
                m_channels, true, false, m_bits, m_channels, false, toFloat, toFloat ? 32 : 16);
        else if (m_bits == 32)
            code = SampleFormatConverter::codeFor(m_channels, true, true, 32, m_channels, false, true, 32);
        if (code != 0)
            m_convert = SampleFormatConverter::conversionFor(code);
    }

    /// True when the file's words are the buffer's words, one channel: the
    /// file can be read straight into the buffer.
    bool storesAsRead(bool bigEndianData) const
    {
        if (m_channels != 1 || (bigEndianData && m_bits > 8))
            return false;
        return (m_bits == 16 && m_store == kSampleFormat16) || (m_bits == 24 && m_store == kSampleFormat24)
            || (m_bits == 32 && m_store == kSampleFormatFloat);
    }

    /// Stores n frames of chunk at frame at on.
    void store(std::uint8_t* chunk, std::int64_t at, std::int64_t n, bool signed8) const
    {
        if (m_bits == 8 && !signed8)
            for (std::int64_t k = 0; k < n * m_channels; ++k)
                chunk[k] ^= 0x80;
        if (m_unpack24) {
            float* to[2] = {static_cast<float*>(m_targets[0]) + at,
                m_channels == 2 ? static_cast<float*>(m_targets[1]) + at : nullptr};
            m_unpack24(chunk, m_channels, n, to);
        } else if (m_convert) {
            const void* src[1] = {chunk};
            m_convert(src, 0, m_targets, static_cast<int>(at), static_cast<int>(n));
        } else {
            // Packed 24-bit words kept as they are.
            std::uint8_t* left = static_cast<std::uint8_t*>(m_targets[0]) + 3 * at;
            if (m_channels == 1)
                std::memcpy(left, chunk, static_cast<std::size_t>(n * 3));
            else
                split24(chunk, n, left, static_cast<std::uint8_t*>(m_targets[1]) + 3 * at);
        }
    }

private:
    std::int32_t m_bits;
    std::int32_t m_channels;
    std::int32_t m_store;
    void* m_targets[2];
    SampleConversion m_convert = nullptr;
    Unpack24ToFloat m_unpack24 = nullptr;
};

} // namespace

/// What one call of readPcmData reads, worked out before any buffer is touched.
struct PcmReadPlan {
    std::int32_t ch = 0; ///< the buffer of a one-channel record
    std::int64_t frameBytes = 0; ///< bytes of one interleaved frame in the file
    std::int64_t byteCount = 0; ///< bytes to read from the file's position
    bool preload = false; ///< only a preload is held in memory
    bool resample = false; ///< converted to targetRate while read
    std::int32_t store = kSampleFormatNone; ///< the buffers' format
};

int SampleData::readPcmData(
    const PcmSource& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel)
{
    const bool knownBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (channels < 1 || channels > 2 || !knownBits)
        return kSampleCannotLoad;

    PcmReadPlan plan;
    plan.ch = channels == 1 && channel == 1 ? 1 : 0;
    plan.frameBytes = static_cast<std::int64_t>(bits / 8) * channels;
    plan.byteCount = boundedByteCount(source, std::max<std::int64_t>(byteCount, 0));
    // 8-bit samples are always loaded whole: the streaming extension reads
    // 16, 24 and 32-bit words only.
    plan.preload = preloadLimit > 0 && preloadLimit < plan.byteCount && bits != 8;
    plan.resample
        = !plan.preload && targetRate != 0 && targetRate != rate && windowState == WindowState::Whole;
    plan.store = storeFormatFor(bits, inflateToFloat);

    // Only a resampling read fits a loop; the right half of a pair from two
    // mono sources plays at the left half's factor.
    if (plan.ch == 0 && windowState != WindowState::Reading) {
        loopFitFactor = 1.0;
        fittedLoopStart = fittedLoopEnd = 0;
    }
    if (windowState != WindowState::Reading) {
        const int r = prepareBuffers(source, plan, bigEndianData);
        if (r != kSampleOk || preloaded)
            return r;
    }
    if (windowState == WindowState::Requested)
        windowState = WindowState::Reading;
    if (windowState == WindowState::Reading) {
        const int r = positionWindow(source.file, plan);
        if (r != kSampleOk)
            return r;
    }

    const std::int64_t made = plan.resample ? readResampled(source.file, plan, bigEndianData)
                                            : readFrames(source.file, plan, bigEndianData);
    if (made < 0)
        return kSampleCannotLoad;
    if (made < frames)
        frames = static_cast<std::int32_t>(made);
    fillGuardFrames();
    return kSampleOk;
}

std::int64_t SampleData::boundedByteCount(const PcmSource& source, std::int64_t byteCount) const
{
    // Never more than the file holds from here on. A decoding stream gives
    // more bytes than it stores; its reader bounds the frames itself.
    if (windowState != WindowState::Whole || !source.sizeBoundsBytes)
        return byteCount;
    const std::int64_t size = source.file.size();
    const std::int64_t here = source.file.tell();
    if (size > 0 && here >= 0 && byteCount > size - here)
        return std::max<std::int64_t>(size - here, 0);
    return byteCount;
}

int SampleData::prepareBuffers(const PcmSource& source, const PcmReadPlan& plan, bool bigEndianData)
{
    preloaded = false;
    std::int64_t allocFrames
        = std::min<std::int64_t>(frames < 0 ? 0 : frames, plan.byteCount / plan.frameBytes);
    frames = static_cast<std::int32_t>(allocFrames);

    if (plan.preload) {
        if (windowState != WindowState::Whole || !source.plainDiskFile)
            return kSampleNoPreload;
        preloaded = true;
        format = bits == 16 ? kSampleFormat16 : bits == 24 ? kSampleFormat24 : kSampleFormatFloat;
        const std::int64_t offset = static_cast<std::int64_t>(preloadStart) * plan.frameBytes;
        const std::int32_t preloadFrames = static_cast<std::int32_t>(preloadLimit / plan.frameBytes);
        bool ok = allocateChannel(0, format, preloadFrames);
        if (channels == 2)
            ok = allocateChannel(1, format, preloadFrames) && ok;
        if (!ok)
            return kSampleCannotLoad;
        readPreload(
            *source.plainDiskFile, *this, bigEndianData, offset + dataOffset, preloadLimit, preloadFrames);
    }

    if (targetRate != 0 && targetRate != rate) {
        if (!preloaded && windowState == WindowState::Whole) {
            rateRatio = static_cast<double>(rate) / targetRate;
            rate = targetRate;
            const double resampled = static_cast<double>(static_cast<std::uint32_t>(frames)) / rateRatio;
            allocFrames = resampled >= 2147483647.0 ? 2147483647 : static_cast<std::int64_t>(resampled);
            frames = static_cast<std::int32_t>(allocFrames);
        } else {
            pitchFactor *= static_cast<double>(rate) / targetRate;
        }
    }
    if (preloaded)
        return kSampleOk;
    if (windowState != WindowState::Whole)
        allocFrames = kWindowFrames;

    bool ok = allocateChannel(plan.ch, plan.store, allocFrames);
    if (channels == 2)
        ok = allocateChannel(1, plan.store, allocFrames) && ok;
    if (!ok)
        return kSampleCannotLoad;
    format = plan.store;
    return kSampleOk;
}

int SampleData::positionWindow(File& source, PcmReadPlan& plan)
{
    if (windowStart < 0)
        return kSampleCannotOpen;
    const std::int64_t windowOffset = static_cast<std::int64_t>(dataOffset) + windowStart * plan.frameBytes;
    if (source.seek(windowOffset, false) != 0)
        return kSampleCannotOpen;
    const std::int64_t windowBytes = kWindowFrames * plan.frameBytes;
    if (plan.byteCount == 0 || plan.byteCount > windowBytes)
        plan.byteCount = windowBytes;
    const std::int64_t size = source.size();
    if (size < windowOffset + plan.byteCount) {
        plan.byteCount = size - windowOffset;
        if (plan.byteCount < 0)
            return kSampleCannotOpen;
    }
    format = plan.store;
    const SampleChannel* b = channelBuffer(plan.ch);
    const SampleChannel* b1 = channels == 2 ? channelBuffer(1) : b;
    if (!b || !b->isAllocated() || !b1 || !b1->isAllocated())
        return kSampleCannotLoad;
    const std::int64_t held = std::min(b->frameCount(), b1->frameCount());
    frames = static_cast<std::int32_t>(std::min(plan.byteCount / plan.frameBytes, held));
    return kSampleOk;
}

std::int64_t SampleData::readFrames(File& source, const PcmReadPlan& plan, bool bigEndianData)
{
    const bool stereo = channels == 2;
    void* targets[2] = {channelBuffer(plan.ch) ? channelBuffer(plan.ch)->firstFrame() : nullptr,
        stereo && channelBuffer(1) ? channelBuffer(1)->firstFrame() : nullptr};
    const ChunkStore chunkStore(*this, plan.store, targets);
    const std::int64_t limit = frames;

    if (chunkStore.storesAsRead(bigEndianData)) {
        // The buffer takes the file's words as they are: read straight into it.
        const std::int64_t want = std::min(plan.byteCount / plan.frameBytes, limit) * plan.frameBytes;
        std::uint8_t* to = static_cast<std::uint8_t*>(targets[0]);
        std::int64_t done = 0;
        while (done < want) {
            const std::size_t got = source.read(to + done, static_cast<std::size_t>(want - done));
            if (got < 1)
                break;
            done += static_cast<std::int64_t>(got);
        }
        return done / plan.frameBytes;
    }

    ChunkReader reader(source, plan.byteCount, bits / 8, bigEndianData);
    if (!reader.ready())
        return -1;
    std::int64_t out = 0;
    while (out < limit) {
        const std::size_t got = reader.next();
        const std::int64_t chunkFrames
            = std::min(static_cast<std::int64_t>(got) / plan.frameBytes, limit - out);
        if (chunkFrames <= 0)
            break;
        chunkStore.store(reader.chunk(), out, chunkFrames, bigEndianData);
        out += chunkFrames;
    }
    return out;
}

std::int64_t SampleData::readResampled(File& source, const PcmReadPlan& plan, bool bigEndianData)
{
    const bool stereo = channels == 2;
    void* targets[2] = {channelBuffer(plan.ch) ? channelBuffer(plan.ch)->firstFrame() : nullptr,
        stereo && channelBuffer(1) ? channelBuffer(1)->firstFrame() : nullptr};
    ChunkReader reader(source, plan.byteCount, bits / 8, bigEndianData);
    if (!reader.ready())
        return -1;
    Resampler resampler(
        channels, kChunkBytes / plan.frameBytes, rateRatio, resampleLoopStart, resampleLoopEnd, frames);
    if (plan.ch == 0 && resampler.fitFactor() != 1.0) {
        loopFitFactor = resampler.fitFactor();
        fittedLoopStart = resampler.outLoopStart();
        fittedLoopEnd = resampler.outLoopEnd();
    }

    // Resampled frames are made into a block of floats, then stored in the
    // word size of the buffers.
    constexpr std::int64_t kBlockFrames = 4096;
    std::vector<float> made(2 * kBlockFrames);
    float* madeChannels[2] = {made.data(), made.data() + kBlockFrames};
    std::int64_t out = 0;
    auto produceAll = [&](bool atEnd) {
        for (;;) {
            const std::int64_t first = out;
            const std::int64_t n = resampler.produce(out, frames, atEnd, madeChannels, kBlockFrames);
            for (int c = 0; c < channels; ++c)
                storeFloats(plan.store, targets[c], first, madeChannels[c], n);
            if (n < kBlockFrames)
                break;
        }
        resampler.discardUsed(out);
    };

    while (out < frames) {
        const std::size_t got = reader.next();
        if (got < 1)
            break;
        const std::uint8_t* chunk = reader.chunk();
        const std::int64_t chunkFrames = static_cast<std::int64_t>(got) / plan.frameBytes;
        float* to[2] = {resampler.appendPosition(0), stereo ? resampler.appendPosition(1) : nullptr};
        switch (bits) {
        case 8:
            decodeChunk<8>(chunk, chunkFrames, channels, bigEndianData, to);
            break;
        case 16:
            decodeChunk<16>(chunk, chunkFrames, channels, bigEndianData, to);
            break;
        case 24:
            decodeChunk<24>(chunk, chunkFrames, channels, bigEndianData, to);
            break;
        default:
            decodeChunk<32>(chunk, chunkFrames, channels, bigEndianData, to);
            break;
        }
        resampler.appended(chunkFrames);
        produceAll(false);
    }
    produceAll(true);
    return out;
}

void SampleData::fillGuardFrames()
{
    for (std::int32_t c = 0; c < 2; ++c) {
        SampleChannel* b = channelBuffer(c);
        if (!b || !b->isAllocated())
            continue;
        const std::int32_t n = std::min(frames, b->frameCount());
        if (n <= 0)
            continue;
        const int w = b->wordSize();
        std::uint8_t* first = static_cast<std::uint8_t*>(b->firstFrame());
        for (int k = 1; k <= 8; ++k) {
            std::memcpy(first - k * w, first, static_cast<std::size_t>(w));
            std::memcpy(first + static_cast<std::int64_t>(n - 1 + k) * w,
                first + static_cast<std::int64_t>(n - 1) * w, static_cast<std::size_t>(w));
        }
    }
}

} // namespace zorvik
