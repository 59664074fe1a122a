#pragma once
// Chunk readers for IFF-style files (QLX2 "CAT " trees and AIFF forms). All
// sizes are big-endian; every header is checked against the bytes that
// remain in its level before it is handed out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loopslice/kestrum/Codes.h"
#include "loopslice/kestrum/Media.h"

namespace NSKestrum {

struct CIFFChunkHeader {
    enum Kind { Plain = 0, Form = 1, Cat = 2, List = 3 };
    int kind = Plain;
    CFourCharCode code; ///< the chunk's code, or the container's type
    int64_t offset = 0; ///< of the header within its level
    uint32_t size = 0; ///< as stored
    int64_t dataOffset() const { return offset + (kind == Plain ? 8 : 12); }
    int64_t dataSize() const { return kind == Plain ? int64_t(size) : int64_t(size) - 4; }
};

/// Each character 32..126, the first not a space.
bool isValidChunkCode(uint32_t word);

/// Walks the chunks of one level of a media.
class CIFFReader2 {
public:
    explicit CIFFReader2(CMedia& media, std::unique_ptr<CMedia> owned = nullptr);
    virtual ~CIFFReader2() = default;

    CIFFChunkHeader readHeader();
    bool first(CIFFChunkHeader& h);
    bool next(const CIFFChunkHeader& current, CIFFChunkHeader& h);
    bool findChunk(const CFourCharCode& code, CIFFChunkHeader& h);
    bool findForm(const CFourCharCode& type, CIFFChunkHeader& h);
    bool findCat(const CFourCharCode& type, CIFFChunkHeader& h);
    int count();
    std::unique_ptr<CPartialMedia> openChunkMedia(const CIFFChunkHeader& h);
    CMedia& media() { return media_; }

private:
    bool findKind(int kind, const CFourCharCode& code, CIFFChunkHeader& h);
    std::unique_ptr<CMedia> owned_;
    CMedia& media_;
};

/// A stack of levels, newest last, over a whole media.
class CIFFFileReader {
public:
    explicit CIFFFileReader(CMedia& media);
    virtual ~CIFFFileReader() = default;

    bool tryEnterForm(const CFourCharCode& type);
    bool tryEnterCat(const CFourCharCode& type);
    bool tryEnterChunk(const CFourCharCode& code);
    void enterContainer(const CFourCharCode& type);
    void enterChunk(const CFourCharCode& code);
    void leave();
    int childCount();
    bool enterFirst();
    bool enterNext();
    const CIFFChunkHeader& current() const;
    int64_t chunkSize() const;
    CMedia& chunkMedia();

private:
    struct CIFFFileLevel {
        CIFFChunkHeader header;
        std::unique_ptr<CIFFReader2> reader;
    };
    using FindMember = bool (CIFFReader2::*)(const CFourCharCode&, CIFFChunkHeader&);
    CIFFReader2& top();
    void push(const CIFFChunkHeader& h);
    /// Finds a child of the top level with the given search and enters it.
    bool tryEnter(FindMember find, const CFourCharCode& code);
    CIFFReader2 bottom_;
    std::vector<CIFFFileLevel> levels_;
};

/// A flat reader for a file that is one container with the given code.
class CIFFReader {
public:
    CIFFReader(CMedia& media, const CFourCharCode& containerCode)
        : media_(media)
        , code_(containerCode)
    {
    }
    virtual ~CIFFReader() = default;
    /// True and the chunk's size when found; the media then sits at its data.
    bool findChunk(const CFourCharCode& code, uint32_t& size);
    bool readChunk(const CFourCharCode& code, void* buffer, int64_t offset, int64_t count);
    CMedia& media() { return media_; }

private:
    CMedia& media_;
    CFourCharCode code_;
};

/// The sample-format record every loop format fills.
struct CSampleFormat {
    int16_t channels = 0;
    int32_t bitsPerSample = 0;
    int32_t sampleRate = 0;
    int32_t length = 0;
    int32_t loopKind = 13; ///< 13 none, 14 loop from markers, 15 sustain loop
    int32_t loopDirection = 0;
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    uint8_t instrument[6] = {0, 60, 0, 0, 0, 127};
};

/// Channels x bytes per sample (8 -> 1, 16 -> 2, 20/22/24 -> 3); else XBadFormat.
int aiffFrameSize(const CSampleFormat& f);

CSampleFormat readAIFFFormat(CMedia& media);
/// False when the form has no "APPL" chunk.
bool readAPPLChunk(
    CIFFReader& reader, CFourCharCode& signature, uint8_t* buffer, int capacity, int* copied = nullptr);
/// Positions the media at the first sample frame.
void readSSNDHeader(CIFFReader& reader, const CSampleFormat& format, uint32_t& offset, uint32_t& blockSize);
/// The next n frames as floats on the 24-bit scale, interleaved.
void readAIFFFrames(CIFFReader& reader, float* out, int n, const CSampleFormat& format);

/// Reads frames x channels PCM samples at the media's position as floats on
/// the 24-bit scale, through a buffer of at most 2048 samples.
void readPCMFrames(
    CMedia& media, bool bigEndian, bool isSigned, int bitsPerSample, int channels, int frames, float* out);
void swapBytes16(int16_t* values, int n);

} // namespace NSKestrum
