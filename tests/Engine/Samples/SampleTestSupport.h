// Fixtures of the sample tests: the engine heap, a temporary folder, and
// writers of small WAV, AIFF and MPC files that follow the formats' layouts.
#pragma once

#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/TempFolder.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvik::test {

using ByteVec = std::vector<unsigned char>;

/// Creates the engine heap once for the whole test program.
class EngineHeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The check keeps a heap that already exists from being created twice. There is no
        // matching TearDown(), so the heap stays for the rest of the program.
        if (!engineHeapExists())
            createEngineHeap();
    }
};

/// One chunk: id, size field, data, and a pad byte after odd data when asked.
inline void appendChunk(ByteVec& out, const char* id, const ByteVec& data, bool bigEndian, bool pad,
    std::int64_t sizeOverride = -1)
{
    Bytes b;
    b.tag(id);
    // An override changes the size field alone, while the data is written in full, which is how
    // tests build chunks that lie about their length. Zero counts as an override; a negative value
    // means the true size.
    const std::uint32_t size = sizeOverride >= 0 ? static_cast<std::uint32_t>(sizeOverride)
                                                 : static_cast<std::uint32_t>(data.size());
    if (bigEndian)
        b.be32(size);
    else
        b.le32(size);
    out.insert(out.end(), b.b.begin(), b.b.end());
    out.insert(out.end(), data.begin(), data.end());
    // The pad byte follows the real data length and is not counted in the size field. Three bytes
    // of data give a size of 3 and take up 4.
    if (pad && (data.size() & 1))
        out.push_back(0);
}

// The default override lets a test list just an id and its data.
struct Chunk {
    std::string id;
    ByteVec data;
    std::int64_t sizeOverride = -1;
};

inline ByteVec fmtChunk(
    std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t size = 16)
{
    // For 2 channels of 24 bits at 44100 Hz the derived fields are 264600 bytes per second and 6
    // bytes per frame.
    Bytes b;
    b.le16(tag)
        .le16(channels)
        .le32(rate)
        .le32(rate * channels * bits / 8)
        .le16(channels * bits / 8)
        .le16(bits);
    // The fields above fill 16 bytes. A size of 14 cuts off the bits per sample, and 18 appends
    // two zero bytes, an empty extension length.
    b.b.resize(size, 0);
    return b.b;
}

// The end is the last frame inside the loop, so 100 to 103 is a loop of 4 frames.
struct SmplLoop {
    std::uint32_t start, end, playCount;
};

inline ByteVec smplChunk(std::uint32_t unityNote, const std::vector<SmplLoop>& loops, int countOverride = -1)
{
    // The fixed part is nine 32-bit words, 36 bytes, and a loop record adds six words, 24 bytes.
    // One loop therefore makes a chunk of 60 bytes.
    Bytes b;
    b.le32(0).le32(0).le32(22675).le32(unityNote).le32(0).le32(0).le32(0);
    // The stated count can differ from the records that follow, for tests of readers that must not
    // trust it.
    b.le32(countOverride >= 0 ? static_cast<std::uint32_t>(countOverride)
                              : static_cast<std::uint32_t>(loops.size()));
    b.le32(0);
    for (const auto& l : loops)
        b.le32(0).le32(0).le32(l.start).le32(l.end).le32(0).le32(l.playCount);
    return b.b;
}

/// A RIFF WAVE file of the chunks in order; pad sets pad bytes after odd chunks.
inline ByteVec riffFile(const std::vector<Chunk>& chunks, bool pad = true)
{
    // The chunks are gathered first because the header in front of them needs their total length.
    ByteVec body;
    for (const auto& c : chunks)
        appendChunk(body, c.id.c_str(), c.data, false, pad, c.sizeOverride);
    ByteVec out;
    Bytes h;
    // The size field leaves out its own 8-byte header but includes the "WAVE" tag, hence the 4
    // added to the body.
    h.tag("RIFF").le32(static_cast<std::uint32_t>(body.size() + 4)).tag("WAVE");
    out = h.b;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline ByteVec simpleWav(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate, const ByteVec& data,
    std::uint16_t tag = 0)
{
    // Tag 0 asks for the usual encoding: 3, float, for 32 bits and 1, PCM, for the rest. A 32-bit
    // integer file needs the tag passed explicitly.
    if (tag == 0)
        tag = bits == 32 ? 3 : 1;
    return riffFile({{"fmt ", fmtChunk(tag, channels, rate, bits)}, {"data", data}});
}

inline void putExtended(ByteVec& out, double value)
{
    // 80-bit extended, big-endian, for positive values.
    int exponent = 0;
    // For 44100 this gives about 0.673 and exponent 16. Scaling by 2^64 puts the leading one in
    // the top bit, which the extended format stores explicitly, and as the mantissa is below 1 the
    // result fits 64 bits.
    const double mantissa = std::frexp(value, &exponent); // value = m * 2^e, m in [0.5, 1)
    const std::uint64_t bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 64));
    // The format counts its mantissa from 1 to 2 where frexp uses 0.5 to 1, so the exponent drops
    // by one before the bias: 44100 gives 16 - 1 + 16383 = 16398. Zero is a special case, written
    // as ten zero bytes.
    const int biased = value == 0.0 ? 0 : exponent - 1 + 16383;
    out.push_back(static_cast<unsigned char>(biased >> 8));
    out.push_back(static_cast<unsigned char>(biased));
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}

inline ByteVec commChunk(std::int16_t channels, std::uint32_t frames, std::int16_t bits, double rate)
{
    // The fields add up to 18 bytes: two for the channels, four for the frames, two for the bits
    // and ten for the rate.
    Bytes b;
    b.b.push_back(static_cast<unsigned char>(channels >> 8));
    b.b.push_back(static_cast<unsigned char>(channels));
    b.be32(frames);
    b.b.push_back(static_cast<unsigned char>(bits >> 8));
    b.b.push_back(static_cast<unsigned char>(bits));
    putExtended(b.b, rate);
    return b.b;
}

inline ByteVec ssndChunk(const ByteVec& frames, std::uint32_t offset = 0)
{
    Bytes b;
    b.be32(offset).be32(0);
    // Filler for the stated offset goes before the first frame, so a reader has to honour the
    // offset to find the sound.
    b.fill(offset);
    b.b.insert(b.b.end(), frames.begin(), frames.end());
    return b.b;
}

struct AiffMarker {
    std::uint16_t id;
    std::uint32_t position;
    std::string name;
};

/// MARK data; padNames pads every name to an even total as the format asks.
inline ByteVec markChunk(const std::vector<AiffMarker>& markers, bool padNames = true)
{
    ByteVec b;
    b.push_back(static_cast<unsigned char>(markers.size() >> 8));
    b.push_back(static_cast<unsigned char>(markers.size()));
    for (const auto& m : markers) {
        b.push_back(static_cast<unsigned char>(m.id >> 8));
        b.push_back(static_cast<unsigned char>(m.id));
        for (int i = 3; i >= 0; --i)
            b.push_back(static_cast<unsigned char>(m.position >> (8 * i)));
        // The length is one byte, so names must stay within 255 characters.
        b.push_back(static_cast<unsigned char>(m.name.size()));
        b.insert(b.end(), m.name.begin(), m.name.end());
        // The length byte counts towards the even total: a name of 3 letters takes 4 bytes and
        // needs no pad, one of 4 letters takes 5 and gets one.
        if (padNames && (m.name.size() + 1) % 2)
            b.push_back(0);
    }
    return b;
}

inline ByteVec instChunk(std::int8_t baseNote, std::int16_t sustainMode, std::uint16_t sBegin,
    std::uint16_t sEnd, std::int16_t releaseMode, std::uint16_t rBegin, std::uint16_t rEnd)
{
    ByteVec b = {static_cast<unsigned char>(baseNote), 0, 0, 127, 1, 127, 0, 0};
    // Each loop is a mode followed by two marker ids, not frame positions; the ids refer to
    // entries of the MARK chunk. The casts give the braced list a single element type.
    for (std::uint16_t v : {static_cast<std::uint16_t>(sustainMode), sBegin, sEnd,
             static_cast<std::uint16_t>(releaseMode), rBegin, rEnd}) {
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v));
    }
    return b;
}

inline ByteVec formFile(const char* type, const std::vector<Chunk>& chunks)
{
    // Unlike riffFile(), odd chunks are padded here without a choice.
    ByteVec body;
    for (const auto& c : chunks)
        appendChunk(body, c.id.c_str(), c.data, true, true, c.sizeOverride);
    Bytes h;
    h.tag("FORM").be32(static_cast<std::uint32_t>(body.size() + 4)).tag(type);
    ByteVec out = h.b;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct SndHeader {
    std::int8_t tune = 0;
    std::uint8_t stereo = 0;
    std::int32_t start = 0;
    std::int32_t loopEnd = 0;
    std::int32_t end = 0;
    std::uint32_t loopLength = 0;
    std::uint8_t loopOn = 0;
    std::uint16_t rate = 44100;
};

inline ByteVec sndFile(const SndHeader& h, const ByteVec& data)
{
    // The header is 42 bytes, and those that nothing below sets stay zero. The sound data must be
    // appended last, since the fields are written at fixed positions.
    ByteVec out(42, 0);
    out[0] = 1;
    out[1] = 4;
    // The limit of 17 keeps the name and its terminator within bytes 2 to 18, clear of the tuning
    // at byte 20.
    std::snprintf(reinterpret_cast<char*>(out.data()) + 2, 17, "SAMPLE");
    out[20] = static_cast<unsigned char>(h.tune);
    out[21] = h.stereo;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(22, static_cast<std::uint32_t>(h.start));
    put32(26, static_cast<std::uint32_t>(h.loopEnd));
    put32(30, static_cast<std::uint32_t>(h.end));
    put32(34, h.loopLength);
    out[38] = h.loopOn;
    out[40] = static_cast<unsigned char>(h.rate);
    out[41] = static_cast<unsigned char>(h.rate >> 8);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

/// 16-bit little-endian words.
inline ByteVec le16Words(const std::vector<int>& words)
{
    ByteVec b;
    // The low 16 bits of the value are kept, so -7 becomes F9 FF.
    for (int w : words) {
        b.push_back(static_cast<unsigned char>(w));
        b.push_back(static_cast<unsigned char>(w >> 8));
    }
    return b;
}

inline std::vector<float> channelValues(const SampleData& s, int c)
{
    std::vector<float> v;
    const SampleChannel* b = s.channelBuffer(c);
    // A channel without a buffer gives an empty list, so a comparison fails instead of reading
    // through a null pointer.
    if (!b)
        return v;
    for (int i = 0; i < s.frames; ++i)
        v.push_back(b->valueAt(i));
    return v;
}

/// Runs a shell command built only from our own temporary paths and fixed
/// arguments; the exit status.
inline int runTool(const std::string& command)
{
    // Both output streams are thrown away. The value is passed on as std::system gives it, so on
    // POSIX an exit code of 1 reads as 256, and 0 means success.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

} // namespace zorvik::test
