/*
 * Reads IFF chunk structures in two ways and decodes AIFF sound from them. CIFFReader2 walks the
 * headers of one level, and CIFFFileReader stacks such readers, each over a window onto its
 * parent's chunk, to descend into nested containers. CIFFReader instead scans a single flat
 * container from the start on each search and leaves the media at the chunk's data. The AIFF
 * functions build on that shared position: readSSNDHeader must come before readAIFFFrames, with no
 * other search in between.
 */
#include "loopslice/kestrum/Iff.h"

#include <algorithm>
#include <cstring>

namespace NSKestrum {

namespace {
const CFourCharCode kFORM("FORM"), kCAT("CAT "), kLIST("LIST"), kCOMM("COMM"), kINST("INST"), kMARK("MARK"),
    kAPPL("APPL"), kSSND("SSND");
}

bool isValidChunkCode(uint32_t w)
{
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (w >> (24 - 8 * i)) & 0xFF;
        if (c < 32 || c > 126)
            return false;
    }
    // Spaces are allowed after the first character, which "CAT " needs.
    return ((w >> 24) & 0xFF) != ' ';
}

// media must be the object owned holds, if one is passed; moving the pointer does not move the
// object, so the reference stays valid.
CIFFReader2::CIFFReader2(CMedia& media, std::unique_ptr<CMedia> owned)
    : owned_(std::move(owned))
    , media_(media)
{
}

// Leaves the media after the 8 header bytes, or after 12 for a container, whose type is read as
// well.
CIFFChunkHeader CIFFReader2::readHeader()
{
    CIFFChunkHeader h;
    h.offset = media_.position();
    if (media_.size() - h.offset < 8)
        throw XBadFormat();
    const uint32_t code = media_.readBigU32();
    if (!isValidChunkCode(code))
        throw XBadFormat();
    h.size = media_.readBigU32();
    // Bounds the size by what is left in this level, so a child window cannot reach past its
    // parent.
    if (int64_t(h.size) > media_.size() - media_.position())
        throw XBadFormat();
    const CFourCharCode c = CFourCharCode::fromWord(code);
    if (c == kFORM || c == kCAT || c == kLIST) {
        h.kind = c == kFORM ? CIFFChunkHeader::Form
            : c == kCAT     ? CIFFChunkHeader::Cat
                            : CIFFChunkHeader::List;
        // The stored size of a container includes its 4-byte type, and dataSize() subtracts it
        // again.
        if (h.size < 4)
            throw XBadFormat();
        const uint32_t type = media_.readBigU32();
        if (!isValidChunkCode(type))
            throw XBadFormat();
        h.code = CFourCharCode::fromWord(type);
    } else {
        h.kind = CIFFChunkHeader::Plain;
        h.code = c;
    }
    return h;
}

bool CIFFReader2::first(CIFFChunkHeader& h)
{
    // A level too short for one header counts as empty, not as malformed.
    if (media_.size() < 8)
        return false;
    media_.seek(0);
    h = readHeader();
    return true;
}

bool CIFFReader2::next(const CIFFChunkHeader& current, CIFFChunkHeader& h)
{
    // The stored size excludes only the 8-byte code and size, for containers too. The next header
    // starts at an even position: offset 12 and size 5 give 25, rounded up to 26.
    int64_t p = current.offset + int64_t(current.size) + 8;
    p += p & 1;
    // Ending exactly at or past the end finishes the walk, but a tail of 1 to 7 bytes makes
    // readHeader throw.
    if (p >= media_.size())
        return false;
    media_.seek(p);
    h = readHeader();
    return true;
}

bool CIFFReader2::findKind(int kind, const CFourCharCode& code, CIFFChunkHeader& h)
{
    CIFFChunkHeader c;
    if (!first(c))
        return false;
    for (;;) {
        // Kind and code must both match, so a plain chunk never passes for a container whose type
        // has the same letters. h is written only on a match.
        if (c.kind == kind && c.code == code) {
            h = c;
            return true;
        }
        CIFFChunkHeader n;
        if (!next(c, n))
            return false;
        c = n;
    }
}

bool CIFFReader2::findChunk(const CFourCharCode& code, CIFFChunkHeader& h)
{
    return findKind(CIFFChunkHeader::Plain, code, h);
}
bool CIFFReader2::findForm(const CFourCharCode& type, CIFFChunkHeader& h)
{
    return findKind(CIFFChunkHeader::Form, type, h);
}
bool CIFFReader2::findCat(const CFourCharCode& type, CIFFChunkHeader& h)
{
    return findKind(CIFFChunkHeader::Cat, type, h);
}

int CIFFReader2::count()
{
    // Counting moves the media through every header, so the caller's position is put back
    // afterwards.
    const int64_t saved = media_.position();
    int n = 0;
    CIFFChunkHeader c;
    if (first(c)) {
        ++n;
        CIFFChunkHeader x;
        while (next(c, x)) {
            ++n;
            c = x;
        }
    }
    media_.seek(saved);
    return n;
}

std::unique_ptr<CPartialMedia> CIFFReader2::openChunkMedia(const CIFFChunkHeader& h)
{
    // The window refers to media_ and holds no copy, so it must not outlive it.
    return std::make_unique<CPartialMedia>(media_, h.dataOffset(), h.dataSize());
}

CIFFFileReader::CIFFFileReader(CMedia& media)
    : bottom_(media)
{
}

CIFFReader2& CIFFFileReader::top()
{
    return levels_.empty() ? bottom_ : *levels_.back().reader;
}

void CIFFFileReader::push(const CIFFChunkHeader& h)
{
    // The header's offsets are relative to the current top, so the window has to be opened before
    // the new level is added.
    auto window = top().openChunkMedia(h);
    // Taken before the pointer is moved into the reader. Media and readers live on the heap, so
    // these references survive when levels_ reallocates.
    CMedia& w = *window;
    levels_.push_back({h, std::make_unique<CIFFReader2>(w, std::move(window))});
}

bool CIFFFileReader::tryEnter(FindMember find, const CFourCharCode& code)
{
    CIFFChunkHeader h;
    if (!(top().*find)(code, h))
        return false;
    push(h);
    return true;
}

bool CIFFFileReader::tryEnterForm(const CFourCharCode& type)
{
    return tryEnter(&CIFFReader2::findForm, type);
}

bool CIFFFileReader::tryEnterCat(const CFourCharCode& type)
{
    return tryEnter(&CIFFReader2::findCat, type);
}

bool CIFFFileReader::tryEnterChunk(const CFourCharCode& code)
{
    return tryEnter(&CIFFReader2::findChunk, code);
}

void CIFFFileReader::enterContainer(const CFourCharCode& type)
{
    // Accepts only a "CAT " container; forms are entered through tryEnterForm.
    if (!tryEnterCat(type))
        throw XBadFormat();
}

void CIFFFileReader::enterChunk(const CFourCharCode& code)
{
    if (!tryEnterChunk(code))
        throw XBadFormat();
}

void CIFFFileReader::leave()
{
    if (!levels_.empty())
        levels_.pop_back();
}

int CIFFFileReader::childCount()
{
    return top().count();
}

bool CIFFFileReader::enterFirst()
{
    CIFFChunkHeader h;
    if (!top().first(h))
        return false;
    push(h);
    return true;
}

bool CIFFFileReader::enterNext()
{
    // At the bottom there is no current chunk to move on from.
    if (levels_.empty())
        return false;
    // Copied because popping destroys the level, while next() needs the offset and size in the
    // parent. When no sibling follows, the level has already been left, so the caller must not
    // call leave() for it again.
    const CIFFChunkHeader cur = levels_.back().header;
    levels_.pop_back();
    CIFFChunkHeader h;
    if (!top().next(cur, h))
        return false;
    push(h);
    return true;
}

const CIFFChunkHeader& CIFFFileReader::current() const
{
    if (levels_.empty())
        throw XBadFormat();
    return levels_.back().header;
}

int64_t CIFFFileReader::chunkSize() const
{
    return current().dataSize();
}

CMedia& CIFFFileReader::chunkMedia()
{
    if (levels_.empty())
        throw XBadFormat();
    return levels_.back().reader->media();
}

bool CIFFReader::findChunk(const CFourCharCode& code, uint32_t& size)
{
    // Each search starts over, so chunks may be asked for in any order.
    media_.seek(0);
    uint8_t head[12];
    media_.read(12, head);
    // Only the container's code is compared; the type in bytes 8 to 11 is read but not checked.
    if (CFourCharCode::fromWord(readBigU32(head)) != code_)
        throw XBadFormat();
    const uint32_t containerSize = readBigU32(head + 4);
    if (containerSize <= 3)
        throw XBadFormat();
    int64_t offset = 12;
    for (;;) {
        uint8_t h[8];
        media_.readAt(offset, 8, h);
        const uint32_t chunkSize = readBigU32(h + 4);
        if (CFourCharCode::fromWord(readBigU32(h)) == code) {
            // The size is handed out as stored; callers that allocate or copy by it compare it
            // with the remaining bytes first.
            size = chunkSize;
            return true;
        }
        // An odd size is followed by a pad byte: size 5 advances by 8 + 5 + 1 = 14.
        offset += 8 + int64_t(chunkSize) + (chunkSize & 1);
        if (offset >= int64_t(containerSize) || offset >= media_.size())
            return false;
    }
}

bool CIFFReader::readChunk(const CFourCharCode& code, void* buffer, int64_t offset, int64_t count)
{
    uint32_t size = 0;
    if (!findChunk(code, size))
        return false;
    if (offset + count > int64_t(size))
        throw XBadFormat();
    // findChunk left the media at the chunk's data, so offset counts from there.
    media_.skip(offset);
    media_.read(count, buffer);
    return true;
}

namespace {

/// Bytes of one stored sample word; 20- and 22-bit words sit in three bytes.
int pcmWordBytes(int bits)
{
    switch (bits) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 20:
    case 22:
    case 24:
        return 3;
    default:
        throw XBadFormat();
    }
}

} // namespace

int aiffFrameSize(const CSampleFormat& f)
{
    return f.channels * pcmWordBytes(f.bitsPerSample);
}

namespace {

struct Marker {
    int16_t id;
    int32_t position;
};

// Reads the marker table; false when the chunk is absent or the table does
// not fit in it.
bool readMarkers(CIFFReader& reader, std::vector<Marker>& out, bool& present)
{
    uint32_t size = 0;
    // present lets the caller tell a missing table from one that does not fit, as both return
    // false.
    present = reader.findChunk(kMARK, size);
    if (!present)
        return false;
    CMedia& m = reader.media();
    if (int64_t(size) > m.size() - m.position() || size < 2)
        return false;
    std::vector<uint8_t> data(size);
    m.read(size, data.data());
    const int count = readBigU16(data.data());
    int64_t p = 2;
    for (int i = 0; i < count; ++i) {
        // The fixed part of a marker is 7 bytes: id 2, position 4, name length 1.
        if (p + 7 > int64_t(size))
            return false;
        const int nameLength = data[size_t(p + 6)];
        int64_t markerSize = 7 + nameLength;
        // The name is padded to make the record even: a 4-character name gives 11, stored as 12.
        markerSize += markerSize & 1;
        if (p + markerSize > int64_t(size))
            return false;
        out.push_back({int16_t(readBigU16(&data[size_t(p)])), int32_t(readBigU32(&data[size_t(p + 2)]))});
        p += markerSize;
    }
    return true;
}

const Marker* findMarker(const std::vector<Marker>& markers, int id)
{
    // With duplicate ids the first marker wins. The pointer goes into the vector, which must not
    // change while it is in use.
    for (const Marker& m : markers)
        if (m.id == id)
            return &m;
    return nullptr;
}

// Takes the instrument bytes and the loop from "INST" and resolves its marker ids through "MARK".
// Without an "INST" chunk f keeps its defaults. Throws XBadFormat on contradictory data, which
// readAIFFFormat turns into no loop.
void gatherLoop(CIFFReader& reader, CSampleFormat& f)
{
    uint8_t inst[20];
    if (!reader.readChunk(kINST, inst, 0, 20))
        return;
    // The same bytes viewed as signed, for the range checks below.
    const int8_t* s = reinterpret_cast<const int8_t*>(inst);
    const int16_t playMode = int16_t(readBigU16(inst + 8));
    const int16_t beginId = int16_t(readBigU16(inst + 10));
    const int16_t endId = int16_t(readBigU16(inst + 12));
    const int16_t releaseMode = int16_t(readBigU16(inst + 14));
    if (s[1] < -50 || s[1] > 50)
        throw XBadFormat();
    for (int i : {0, 2, 3, 4, 5})
        if (s[i] < 0)
            throw XBadFormat();
    if (playMode < 0 || playMode > 2 || releaseMode < 0 || releaseMode > 2)
        throw XBadFormat();
    // Stored before the markers are examined, so these values survive when the loop is rejected
    // later.
    for (int i = 0; i < 6; ++i)
        f.instrument[i] = inst[i];
    if (beginId < 0 || endId < 0)
        return;
    std::vector<Marker> markers;
    bool present = false;
    const bool fits = readMarkers(reader, markers, present);
    // Play modes 1 and 2 ask for a sustain loop, so a positive id that has no marker is an error.
    // With mode 0 the markers are optional and missing ones just mean no loop.
    if (playMode == 1 || playMode == 2) {
        if (!present && beginId > 0 && endId > 0)
            throw XBadFormat();
        if (present && !fits)
            throw XBadFormat();
        const Marker* b = findMarker(markers, beginId);
        const Marker* e = findMarker(markers, endId);
        if ((beginId > 0 && !b) || (endId > 0 && !e))
            throw XBadFormat();
        if (b && e) {
            f.loopKind = 15;
            // Mode 1 maps to direction 0 and mode 2 to direction 1.
            f.loopDirection = playMode == 1 ? 0 : 1;
            f.loopStart = b->position;
            f.loopEnd = e->position;
        }
    } else if (present && fits) {
        const Marker* b = findMarker(markers, beginId);
        const Marker* e = findMarker(markers, endId);
        if (b && e) {
            f.loopKind = 14;
            f.loopDirection = 0;
            f.loopStart = b->position;
            f.loopEnd = e->position;
        }
    }
    // Marker positions are read as signed, so a start may be negative. Fields left at 0 and 0 fall
    // into the second branch and keep kind 13.
    if (f.loopStart < 0) {
        f.loopKind = 13;
        f.loopStart = 0;
    } else if (f.loopStart >= f.loopEnd) {
        f.loopKind = 13;
        f.loopStart = f.loopEnd = 0;
    }
}

} // namespace

CSampleFormat readAIFFFormat(CMedia& media)
{
    CIFFReader reader(media, kFORM);
    CSampleFormat f;
    uint8_t comm[18];
    // These 18 bytes hold channels (2), frame count (4), bits (2) and the 80-bit rate (10).
    if (!reader.readChunk(kCOMM, comm, 0, 18))
        throw XBadFormat();
    const int16_t channels = int16_t(readBigU16(comm));
    const int32_t frames = int32_t(readBigU32(comm + 2));
    const int16_t bits = int16_t(readBigU16(comm + 6));
    const double rate = extendedToDouble(comm + 8);
    // Written as a negation so that a NaN rate is refused too, since both comparisons are false
    // for it.
    if (channels == 0 || frames < 0 || !(rate >= 1.0 || rate <= -1.0))
        throw XBadFormat();
    // Well-formed but unhandled layouts get their own exception, distinct from XBadFormat.
    if ((bits != 8 && bits != 16 && bits != 20 && bits != 22 && bits != 24)
        || (channels != 1 && channels != 2))
        throw XUnsupportedFormat();
    // Converting a double outside the int32_t range is undefined, so this check must precede the
    // cast below.
    if (!(rate < 2147483647.0 && rate > -2147483648.0))
        throw XBadFormat();
    f.channels = channels;
    f.bitsPerSample = bits;
    f.sampleRate = int32_t(rate);
    f.length = frames;
    // Bad loop data costs only the loop: the fields are reset and the sound stays readable.
    try {
        gatherLoop(reader, f);
    } catch (const XBadFormat&) {
        f.loopKind = 13;
        f.loopDirection = 0;
        f.loopStart = f.loopEnd = 0;
    }
    // Markers may lie beyond the sound. With 1000 frames, a loop 200 to 5000 becomes 200 to 1000,
    // while 1200 to 5000 collapses to 1000 and 1000 and is dropped.
    f.loopStart = std::clamp(f.loopStart, 0, f.length);
    f.loopEnd = std::clamp(f.loopEnd, 0, f.length);
    if (f.loopStart >= f.loopEnd) {
        f.loopKind = 13;
        f.loopStart = f.loopEnd = 0;
    }
    return f;
}

bool readAPPLChunk(CIFFReader& reader, CFourCharCode& signature, uint8_t* buffer, int capacity, int* copied)
{
    uint32_t size = 0;
    if (!reader.findChunk(kAPPL, size))
        return false;
    CMedia& m = reader.media();
    if (size < 4 || int64_t(size) > m.size() - m.position())
        throw XBadFormat();
    signature = CFourCharCode::fromWord(m.readBigU32());
    // The size includes the 4-byte signature. Longer data is cut to the capacity without an error:
    // size 20 and capacity 10 copy 10 of 16 bytes.
    const int64_t n = std::min<int64_t>(int64_t(size) - 4, std::max(capacity, 0));
    if (n > 0)
        m.read(n, buffer);
    if (copied)
        *copied = int(n);
    return true;
}

void readSSNDHeader(CIFFReader& reader, const CSampleFormat& format, uint32_t& offset, uint32_t& blockSize)
{
    uint32_t size = 0;
    if (!reader.findChunk(kSSND, size) || size < 8)
        throw XBadFormat();
    CMedia& m = reader.media();
    offset = m.readBigU32();
    blockSize = m.readBigU32();
    // The two fields just read count towards the chunk size. 100 stereo 16-bit frames need 400
    // bytes, so with offset 0 the size must be at least 408.
    const int64_t remaining = int64_t(size) - 8 - int64_t(offset);
    if (remaining < int64_t(format.length) * aiffFrameSize(format))
        throw XBadFormat();
    if (offset > 0)
        m.skip(offset);
}

void readAIFFFrames(CIFFReader& reader, float* out, int n, const CSampleFormat& format)
{
    // Reads from wherever the media stands and advances it, so successive calls continue through
    // the sound.
    readPCMFrames(reader.media(), true, true, format.bitsPerSample, format.channels, n, out);
}

void readPCMFrames(
    CMedia& media, bool bigEndian, bool isSigned, int bits, int channels, int frames, float* out)
{
    const int bytes = pcmWordBytes(bits);
    const int64_t total = int64_t(frames) * channels;
    if (total <= 0)
        return;
    // Counts samples, not frames, so a block may end between the channels of one frame; out is
    // indexed by sample and is unaffected.
    const int64_t chunk = std::min<int64_t>(2048, total);
    std::vector<uint8_t> buffer(size_t(chunk * bytes));
    int64_t done = 0;
    while (done < total) {
        const int64_t n = std::min(chunk, total - done);
        // A failed read throws out of the loop, with the earlier blocks already written to out.
        media.read(n * bytes, buffer.data());
        const uint8_t* b = buffer.data();
        for (int64_t i = 0; i < n; ++i, b += bytes) {
            float v;
            // Narrower words are scaled up to 24 bits: an unsigned 8-bit 255 becomes 127 * 65536 =
            // 8323072, and a 16-bit 16384 becomes 4194304. Three-byte words need no factor.
            // isSigned matters only for 8-bit samples.
            if (bytes == 1)
                v = isSigned ? float(int8_t(b[0])) * 65536.0f : float(int(b[0]) - 128) * 65536.0f;
            else if (bytes == 2)
                v = float(int16_t(bigEndian ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0])) * 256.0f;
            else
                v = float(bigEndian ? readBigS24(b) : readLittleS24(b));
            out[done + i] = v;
        }
        done += n;
    }
}

void swapBytes16(int16_t* values, int n)
{
    for (int i = 0; i < n; ++i) {
        // Goes through an unsigned value so that the right shift brings in zeros for negative
        // samples: 0x80FF becomes 0xFF80.
        const uint16_t u = uint16_t(values[i]);
        values[i] = int16_t(uint16_t((u >> 8) | (u << 8)));
    }
}

} // namespace NSKestrum
