// Turning the PCM bytes of any sample file into a record's channel buffers:
// byte order and word size conversion, optional float storage, 4-point
// Lagrange resampling to the engine's rate, preloads and windows.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/SampleStreams.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Samples/SampleData.h"

#include "dsp/pcm/SampleFormatConverter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace zorvik {

namespace {

constexpr std::int64_t kChunkBytes = 98304;  // a multiple of every frame size (1, 2, 3, 4, 6, 8 bytes)

std::int32_t storeFormatFor(std::int32_t bits, bool inflate)
{
    switch (bits) {
    case 8:
    case 16: return inflate ? kSampleFormatFloat : kSampleFormat16;
    case 24: return inflate ? kSampleFormatFloat : kSampleFormat24;
    case 32: return kSampleFormatFloat;
    default: return kSampleFormatNone;
    }
}

void swapBytes(std::uint8_t* p, std::size_t bytes, int wordSize)
{
    switch (wordSize) {
    case 2:
        for (std::size_t i = 0; i + 1 < bytes; i += 2)
            std::swap(p[i], p[i + 1]);
        break;
    case 3:
        for (std::size_t i = 0; i + 2 < bytes; i += 3)
            std::swap(p[i], p[i + 2]);
        break;
    case 4:
        for (std::size_t i = 0; i + 3 < bytes; i += 4) {
            std::swap(p[i], p[i + 3]);
            std::swap(p[i + 1], p[i + 2]);
        }
        break;
    default: break;
    }
}

/// A sample of the (byte-order fixed) chunk as a float of full scale ±1.
inline float sampleAt(const std::uint8_t* p, int bits, bool signed8)
{
    switch (bits) {
    case 8: return (signed8 ? static_cast<float>(static_cast<std::int8_t>(*p)) : static_cast<float>(*p) - 128.0f) *
                   (1.0f / 128.0f);
    case 16: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v * (1.0f / 32768.0f);
    }
    case 24: {
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        return static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * (1.0f / 8388608.0f);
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
void decodeChunk(const std::uint8_t* chunk, std::int64_t frames, int channels, bool signed8, float* const* out)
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
            t[3 * k] = static_cast<std::uint8_t>(w);
            t[3 * k + 1] = static_cast<std::uint8_t>(w >> 8);
            t[3 * k + 2] = static_cast<std::uint8_t>(w >> 16);
        }
    }
}

bool isPlainDiskFile(File& file)
{
    return dynamic_cast<DiskFile*>(&file) != nullptr && dynamic_cast<GigaFileStream*>(&file) == nullptr;
}

/// Reads the preload of a streamed sample through the streaming extension
/// into the raw buffers behind their 16 guard frames. Without the extension
/// the preload stays silent, and streaming of the sample reads nothing.
void readPreload(DiskFile& source, SampleData& sample, bool bigEndian, std::int64_t fileOffset, std::int32_t bytes,
                 std::int32_t frames)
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
class Resampler {
public:
    Resampler(int channels, std::int64_t capacity, double ratio)
        : m_channels(channels), m_ratio(ratio), m_capacity(capacity + 8)
    {
        for (int c = 0; c < channels; ++c)
            m_history[c].assign(static_cast<std::size_t>(m_capacity), 0.0f);
        // Frame -1 is silence.
        m_base = -1;
        m_count = 1;
    }

    float* appendPosition(int c) { return m_history[c].data() + m_count; }
    void appended(std::int64_t n)
    {
        m_count += n;
        m_inputFrames += n;
    }

    /// Makes up to capacity output frames whose inputs are present (all of
    /// them with atEnd, reading silence past the last input frame) into
    /// dst[channel][0..), stopping at limit frames in all; returns the frames
    /// made. out counts every frame made so far.
    std::int64_t produce(std::int64_t& out, std::int64_t limit, bool atEnd, float* const* dst, std::int64_t capacity)
    {
        return m_channels == 2 ? produceChannels<2>(out, limit, atEnd, dst, capacity)
                               : produceChannels<1>(out, limit, atEnd, dst, capacity);
    }

    /// Forgets the input frames that no output frame from out on needs.
    void discardUsed(std::int64_t out)
    {
        // Keep from the next output frame's frame i - 1 on.
        const std::int64_t next = static_cast<std::int64_t>(static_cast<double>(out) * m_ratio) - 1;
        const std::int64_t drop = std::clamp<std::int64_t>(next - m_base, 0, m_count);
        if (drop > 0) {
            for (int c = 0; c < m_channels; ++c) {
                float* h = m_history[c].data();
                std::memmove(h, h + drop, static_cast<std::size_t>(m_count - drop) * sizeof(float));
            }
            m_base += drop;
            m_count -= drop;
        }
    }

private:
    template <int Channels>
    std::int64_t produceChannels(std::int64_t& out, std::int64_t limit, bool atEnd, float* const* dst,
                                 std::int64_t capacity)
    {
        const std::int64_t have = m_base + m_count;  // one past the last input frame held
        const float* h[2] = {m_history[0].data(), Channels == 2 ? m_history[1].data() : nullptr};
        std::int64_t n = 0;
        while (out < limit && n < capacity) {
            const double p = static_cast<double>(out) * m_ratio;
            const std::int64_t i = static_cast<std::int64_t>(p);
            if (i >= m_inputFrames || (!atEnd && i + 2 >= have))
                break;
            const float f = static_cast<float>(p - static_cast<double>(i));
            const float cm1 = -f * (f - 1.0f) * (f - 2.0f) * (1.0f / 6.0f);
            const float c0 = (f + 1.0f) * (f - 1.0f) * (f - 2.0f) * 0.5f;
            const float c1 = -(f + 1.0f) * f * (f - 2.0f) * 0.5f;
            const float c2 = (f + 1.0f) * f * (f - 1.0f) * (1.0f / 6.0f);
            const std::int64_t at = i - 1 - m_base;
            if (at >= 0 && i + 2 < have) {
                for (int c = 0; c < Channels; ++c) {
                    const float* y = h[c] + at;
                    dst[c][n] = y[0] * cm1 + y[1] * c0 + y[2] * c1 + y[3] * c2;
                }
            } else {
                for (int c = 0; c < Channels; ++c)
                    dst[c][n] = value(c, i - 1) * cm1 + value(c, i) * c0 + value(c, i + 1) * c1 + value(c, i + 2) * c2;
            }
            ++n;
            ++out;
        }
        return n;
    }

    float value(int c, std::int64_t frame) const
    {
        const std::int64_t at = frame - m_base;
        return at >= 0 && at < m_count ? m_history[c][static_cast<std::size_t>(at)] : 0.0f;
    }

    int m_channels;
    double m_ratio;
    std::int64_t m_capacity;
    std::vector<float> m_history[2];
    std::int64_t m_base = 0;
    std::int64_t m_count = 0;
    std::int64_t m_inputFrames = 0;
};

} // namespace

int SampleData::readPcmData(File& source, std::int64_t byteCount, bool bigEndianData, std::int32_t channel)
{
    const std::int32_t ch = channels == 1 && channel == 1 ? 1 : 0;
    const int wordBytes = bits / 8;
    const bool knownBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (channels < 1 || channels > 2 || !knownBits)
        return kSampleCannotLoad;
    const std::int64_t frameBytes = static_cast<std::int64_t>(wordBytes) * channels;
    if (byteCount < 0)
        byteCount = 0;

    // Never more than the file holds from here on. (The Giga stream decodes
    // compressed data into more bytes than it stores; its reader bounds the
    // frames itself.)
    if (windowState == 0 && dynamic_cast<GigaFileStream*>(&source) == nullptr) {
        const std::int64_t size = source.size();
        const std::int64_t here = source.tell();
        if (size > 0 && here >= 0 && byteCount > size - here)
            byteCount = std::max<std::int64_t>(size - here, 0);
    }

    // 8-bit samples are always loaded whole: the streaming extension reads
    // 16, 24 and 32-bit words only.
    const bool preload = preloadLimit > 0 && preloadLimit < byteCount && bits != 8;
    const bool resample = !preload && targetRate != 0 && targetRate != rate && windowState == 0;
    const std::int32_t store = storeFormatFor(bits, inflateToFloat);
    std::int64_t allocFrames = 0;

    if (windowState != 2) {
        preloaded = false;
        allocFrames = std::min<std::int64_t>(frames < 0 ? 0 : frames, byteCount / frameBytes);
        frames = static_cast<std::int32_t>(allocFrames);

        if (preload) {
            if (windowState != 0 || !isPlainDiskFile(source))
                return kSampleNoPreload;
            preloaded = true;
            format = bits == 16 ? kSampleFormat16 : bits == 24 ? kSampleFormat24 : kSampleFormatFloat;
            const std::int64_t offset = static_cast<std::int64_t>(preloadStart) * frameBytes;
            const std::int32_t preloadFrames = static_cast<std::int32_t>(preloadLimit / frameBytes);
            bool ok = allocateChannel(0, format, preloadFrames);
            if (channels == 2)
                ok = allocateChannel(1, format, preloadFrames) && ok;
            if (!ok)
                return kSampleCannotLoad;
            readPreload(static_cast<DiskFile&>(source), *this, bigEndianData, offset + dataOffset, preloadLimit, preloadFrames);
        }

        if (targetRate != 0 && targetRate != rate) {
            if (!preloaded && windowState == 0) {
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
        if (windowState != 0)
            allocFrames = kWindowFrames;

        bool ok = allocateChannel(ch, store, allocFrames);
        if (channels == 2)
            ok = allocateChannel(1, store, allocFrames) && ok;
        if (!ok)
            return kSampleCannotLoad;
        format = store;
    }

    if (windowState == 1)
        windowState = 2;
    if (windowState == 2) {
        if (windowStart < 0)
            return kSampleCannotOpen;
        const std::int64_t windowOffset = static_cast<std::int64_t>(dataOffset) + windowStart * frameBytes;
        if (source.seek(windowOffset, false) != 0)
            return kSampleCannotOpen;
        const std::int64_t windowBytes = kWindowFrames * frameBytes;
        if (byteCount == 0 || byteCount > windowBytes)
            byteCount = windowBytes;
        const std::int64_t size = source.size();
        if (size < windowOffset + byteCount) {
            byteCount = size - windowOffset;
            if (byteCount < 0)
                return kSampleCannotOpen;
        }
        format = store;
        const SampleChannel* b = channelBuffer(ch);
        const SampleChannel* b1 = channels == 2 ? channelBuffer(1) : b;
        if (!b || !b->isAllocated() || !b1 || !b1->isAllocated())
            return kSampleCannotLoad;
        allocFrames = std::min(b->frameCount(), b1->frameCount());
        frames = static_cast<std::int32_t>(std::min(byteCount / frameBytes, allocFrames));
    }

    // Transfer buffer: 48 bytes of room on each side of a chunk.
    ByteArray transfer;
    if (transfer.allocateCount(static_cast<std::uint32_t>(kChunkBytes + 96)) != kMemoryOk)
        return kSampleCannotLoad;
    std::uint8_t* buffer = transfer.bytes();

    // Conversion of whole chunks through the shared converter where it has the pair.
    const bool stereo = channels == 2;
    const bool signed8 = bigEndianData;
    SampleConversion convert = nullptr;
    if (!resample) {
        const bool toFloat = store == kSampleFormatFloat;
        std::int32_t code = 0;
        if (bits == 8)
            code = SampleFormatConverter::codeFor(channels, true, false, 8, channels, false, toFloat, toFloat ? 32 : 16);
        else if (bits == 16)
            code = SampleFormatConverter::codeFor(channels, true, false, 16, channels, false, toFloat,
                                                  toFloat ? 32 : 16);
        else if (bits == 24 && toFloat)
            code = SampleFormatConverter::codeFor(channels, true, false, 24, channels, false, true, 32);
        else if (bits == 32)
            code = SampleFormatConverter::codeFor(channels, true, true, 32, channels, false, true, 32);
        if (code != 0)
            convert = SampleFormatConverter::conversionFor(code);
    }
    void* targets[2] = {channelBuffer(ch) ? channelBuffer(ch)->firstFrame() : nullptr,
                        stereo && channelBuffer(1) ? channelBuffer(1)->firstFrame() : nullptr};

    std::unique_ptr<Resampler> resampler;
    if (resample)
        resampler = std::make_unique<Resampler>(channels, kChunkBytes / frameBytes, rateRatio);

    // Resampled frames are made into a block of floats, then stored in the
    // word size of the buffers.
    constexpr std::int64_t kBlockFrames = 4096;
    std::vector<float> made(resample ? 2 * kBlockFrames : 0);
    float* madeChannels[2] = {made.data(), made.data() + (resample ? kBlockFrames : 0)};
    auto produceAll = [&](std::int64_t& next, bool atEnd) {
        for (;;) {
            const std::int64_t first = next;
            const std::int64_t n = resampler->produce(next, frames, atEnd, madeChannels, kBlockFrames);
            for (int c = 0; c < channels; ++c)
                storeFloats(store, targets[c], first, madeChannels[c], n);
            if (n < kBlockFrames)
                break;
        }
        resampler->discardUsed(next);
    };

    std::int64_t done = 0;
    std::int64_t out = 0;
    const std::int64_t limit = frames;
    while (done < byteCount && out < limit) {
        const std::int64_t n = std::min(byteCount - done, kChunkBytes);
        std::uint8_t* chunk = buffer + 48;
        const std::size_t got = source.read(chunk, static_cast<std::size_t>(n));
        if (got < 1)
            break;
        done += static_cast<std::int64_t>(got);
        if (bigEndianData && wordBytes > 1)
            swapBytes(chunk, got, wordBytes);
        const std::int64_t chunkFrames = static_cast<std::int64_t>(got) / frameBytes;

        if (resample) {
            float* to[2] = {resampler->appendPosition(0), stereo ? resampler->appendPosition(1) : nullptr};
            switch (bits) {
            case 8: decodeChunk<8>(chunk, chunkFrames, channels, signed8, to); break;
            case 16: decodeChunk<16>(chunk, chunkFrames, channels, signed8, to); break;
            case 24: decodeChunk<24>(chunk, chunkFrames, channels, signed8, to); break;
            default: decodeChunk<32>(chunk, chunkFrames, channels, signed8, to); break;
            }
            resampler->appended(chunkFrames);
            produceAll(out, false);
            continue;
        }

        const std::int64_t n2 = std::min(chunkFrames, limit - out);
        if (n2 <= 0)
            break;
        if (bits == 8 && !signed8)
            for (std::int64_t k = 0; k < n2 * frameBytes; ++k)
                chunk[k] ^= 0x80;
        if (convert) {
            const void* src[1] = {chunk};
            convert(src, 0, targets, static_cast<int>(out), static_cast<int>(n2));
        } else {
            // Packed 24-bit words kept as they are.
            std::uint8_t* left = static_cast<std::uint8_t*>(targets[0]) + 3 * out;
            if (!stereo) {
                std::memcpy(left, chunk, static_cast<std::size_t>(n2 * 3));
            } else {
                split24(chunk, n2, left, static_cast<std::uint8_t*>(targets[1]) + 3 * out);
            }
        }
        out += n2;
    }
    if (resample)
        produceAll(out, true);

    if (out < frames)
        frames = static_cast<std::int32_t>(out);
    fillGuardFrames();
    return kSampleOk;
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
            std::memcpy(first + static_cast<std::int64_t>(n - 1 + k) * w, first + static_cast<std::int64_t>(n - 1) * w,
                        static_cast<std::size_t>(w));
        }
    }
}

} // namespace zorvik
