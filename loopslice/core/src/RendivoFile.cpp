/*
 * Recognises three loop file formats on a seekable medium and turns them into loop info, 16-bit
 * audio, slices and sequencer settings. The constructor detects the format, keeps it in type_ and
 * fills info_; the later read calls choose their branch by that type and parse the medium again
 * instead of sharing parsed data. QLX2 is read through chunk records whose constructors both
 * decode and range-check, while QLX1 and Rendivo are AIFF files whose APPL chunk is decoded into a
 * payload struct. Malformed input ends in an exception, except during detection, which answers
 * with null.
 */
#include "loopslice/core/RendivoFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "loopslice/core/DspTables.h"
#include "loopslice/core/Qpac.h"
#include "loopslice/kestrum/Iff.h"

namespace qlx {

using NSKestrum::CFileType;
using NSKestrum::CFourCharCode;
using NSKestrum::CIFFFileReader;
using NSKestrum::CIFFReader;
using NSKestrum::CMedia;
using NSKestrum::CVersion;
using NSKestrum::XBadFormat;
using NSKestrum::XUnsupportedFormat;

const CFileType& qlx2FileType()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const CFileType t("QLX2 File", ".ql2", CFourCharCode("QLX2"));
    return t;
}
const CFileType& qlx1FileType()
{
    static const CFileType t("QLX1 File", ".qlx", CFourCharCode("QLX "));
    return t;
}
const CFileType& rendivoFileType()
{
    static const CFileType t("Rendivo 1.6/1.7 File", ".dvn", CFourCharCode("DVNS"));
    return t;
}

namespace {

// Codes are four characters long, so the shorter ones are padded with spaces; dropping the blanks
// in "EQ  " or "QLX " would stop them from matching.
const CFourCharCode kQLX2("QLX2"), kHEAD("HEAD"), kCREI("CREI"), kGLOB("GLOB"), kDVNO("DVNO"), kSLCL("SLCL"),
    kSLCE("SLCE"), kDEVL("DEVL"), kTRSH("TRSH"), kEQ("EQ  "), kCOMP("COMP"), kSINF("SINF"), kSDAT("SDAT"),
    kFORM("FORM"), kAIFF("AIFF"), kAPPL("APPL"), kQLX1Sig("QLX "), kDvnoSig("Dvno");

constexpr uint32_t kQLX2Magic = 0x490CF18D;
constexpr uint32_t kQLX1Magic = 0xD1D1D1DA;
constexpr uint32_t kRendivoMagic = 0xD1DADED0;
// Room for a full table: entries start at byte 1016 and take 12 bytes, so 1000 of them end at 1016
// + 12000 = 13016.
constexpr int kQLX1PayloadMax = 13016;
// Likewise 160 bytes of header and 1000 entries of 8 bytes, 160 + 8000 = 8160.
constexpr int kRendivoPayloadMax = 8160;
// 67,108,864 frames, which also keeps the computed length well inside int32_t.
constexpr int32_t kMaxQLX1Frames = 1 << 26;
// QLX1 positions are ticks of 960 per quarter note, in bars of 4/4.
constexpr uint32_t kQLX1TicksPerQuarter = 960;
// 4 x 960 = 3840 ticks.
constexpr uint32_t kQLX1TicksPerBar = 4 * kQLX1TicksPerQuarter;
// Indexed by the stored transient setting, 0 to 13. readSequencerSettings turns a value into a
// tail of 0 to 100 by taking off 1000 and dividing by 10, so 1050 becomes 5 and 2000 becomes 100.
const int32_t kTransientTable[14]
    = {1000, 1050, 1100, 1150, 1200, 1250, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000};

// Turns a broken format rule into XBadFormat, so the parsers below can state what must hold and
// carry on with valid values.
void check(bool ok)
{
    if (!ok)
        throw XBadFormat();
}

int16_t readS16(CMedia& m)
{
    // The same 16 bits are taken as signed, so 0xFFFF reads as -1.
    return int16_t(m.readBigU16());
}
bool readBool(CMedia& m)
{
    return m.readU8() != 0;
}

// ---- QLX2 chunk records ----

struct CQLX2HeadChunk : NSKestrum::CABCFormat {
    CVersion version;
    explicit CQLX2HeadChunk(CMedia& m)
    {
        m.seek(0);
        const uint32_t magic = m.readBigU32();
        version.read(m);
        uint8_t reserved[16];
        m.read(16, reserved);
        (void)m.readString();
        // The magic is tested before the version, so a chunk of another kind is reported as a bad
        // format and not as a file that is too new. All fields have been read by now, which keeps
        // the reading order apart from the checks.
        check(magic == kQLX2Magic);
        check(std::all_of(reserved, reserved + 16, [](uint8_t b) { return b == 0; }));
        if (!version.isSupportedBy(CVersion(1, 0), CVersion(2, 255, 255)))
            throw XQLX2FileTooNew();
    }
    void unused() override { }
};

struct CQLX2GeneralInfoChunk : NSKestrum::CABCFormat {
    // Kept unsigned and without a limit of its own: readQLX2Header caps it for display and
    // readSlices demands that it equals the number of slice chunks.
    uint32_t sliceCount;
    int32_t bars, beats, numerator, denominator, sensitivity, gate, gain, pitch, tempo;
    bool sliceExport, sequencerFlag;
    explicit CQLX2GeneralInfoChunk(CMedia& m)
    {
        m.seek(0);
        sliceCount = m.readBigU32();
        bars = m.readBigU16();
        beats = m.readU8();
        numerator = m.readU8();
        denominator = m.readU8();
        sensitivity = m.readU8();
        gate = m.readBigU16();
        gain = m.readBigU16();
        pitch = readS16(m);
        const uint32_t t = m.readBigU32();
        sliceExport = readBool(m);
        sequencerFlag = readBool(m);
        // A loop must have some length: 0 bars with 1 beat passes, 0 bars with 0 beats does not.
        // The Rendivo reader, in contrast, accepts an empty length and handles it separately.
        check(bars <= 999 && beats <= 7 && (bars != 0 || beats != 0));
        check(numerator <= 15 && denominator <= 15 && sensitivity <= 99 && gate <= 999 && gain <= 7943);
        // The tempo is compared while still unsigned, so a stored value with its top bit set is
        // refused as too large and can't turn negative in the int32_t field.
        check(pitch >= -2400 && pitch <= 2400 && t >= uint32_t(kMinTempo) && t <= uint32_t(kMaxTempo));
        tempo = int32_t(t);
    }
    void unused() override { }
};

struct CQLX2RendivoInfoChunk : NSKestrum::CABCFormat {
    bool mode, secondFlag;
    int32_t unusedCount, slicesInLoop;
    explicit CQLX2RendivoInfoChunk(CMedia& m)
    {
        m.seek(0);
        CVersion v;
        v.read(m);
        mode = readBool(m);
        secondFlag = readBool(m);
        unusedCount = int32_t(m.readBigU32());
        slicesInLoop = int32_t(m.readBigU32());
        // Both counts were cast from 32 unsigned bits, so anything above INT32_MAX shows up here
        // as negative and is refused.
        check(v >= CVersion(2, 0) && unusedCount >= 0 && slicesInLoop >= 0);
    }
    void unused() override { }
};

struct CQLX2SliceChunk : NSKestrum::CABCFormat {
    int32_t position;
    int16_t level;
    uint8_t flags;
    explicit CQLX2SliceChunk(CMedia& m)
    {
        m.seek(0);
        position = int32_t(m.readBigU32());
        (void)m.readBigU32();
        level = readS16(m);
        flags = m.readU8();
        // Bits 0 and 1 exclude each other and bit 2 is independent, which leaves the values 0, 1,
        // 2, 4, 5 and 6. readSlices relies on this when it turns the bits into a slice type and a
        // flag.
        check(level >= 0 && (flags & 0xF8) == 0 && (flags & 3) != 3);
    }
    void unused() override { }
};

struct CQLX2TransientShaperDeviceChunk : NSKestrum::CABCFormat {
    bool on;
    // In stored order attack, decay and tail, as readSequencerSettings hands them on. What the
    // first two mean depends on the version in HEAD.
    int16_t p[3];
    explicit CQLX2TransientShaperDeviceChunk(CMedia& m)
    {
        m.seek(0);
        on = readBool(m);
        for (int16_t& v : p)
            v = readS16(m);
        check(p[0] >= 0 && p[0] <= 1023 && p[1] >= 0 && p[1] <= 1023 && p[2] >= 0 && p[2] <= 100);
    }
    void unused() override { }
};

struct CQLX2EqualizerDeviceChunk : NSKestrum::CABCFormat {
    bool on;
    // The order is low cut, then frequency, gain and width of band 1, the same three for band 2,
    // and high cut. The limit tables in the constructor use the same indexes, so all three arrays
    // must change together.
    int16_t v[8];
    explicit CQLX2EqualizerDeviceChunk(CMedia& m)
    {
        static const int16_t lo[8] = {15, 20, -18000, 500, 1500, -18000, 500, 100};
        static const int16_t hi[8] = {12000, 3000, 18000, 10000, 16000, 18000, 10000, 20000};
        m.seek(0);
        on = readBool(m);
        for (int i = 0; i < 8; ++i) {
            v[i] = readS16(m);
            // Each value is checked as soon as it is read, so the first one out of range stops the
            // parse.
            check(v[i] >= lo[i] && v[i] <= hi[i]);
        }
    }
    void unused() override { }
};

struct CQLX2CompressorDeviceChunk : NSKestrum::CABCFormat {
    bool on;
    // In stored order threshold, amount, attack and release; the last two are read differently for
    // old versions.
    int16_t p[4];
    explicit CQLX2CompressorDeviceChunk(CMedia& m)
    {
        m.seek(0);
        on = readBool(m);
        for (int16_t& v : p)
            v = readS16(m);
        check(p[0] >= 0 && p[0] <= 127 && p[1] >= 0 && p[1] <= 127 && p[2] >= 0 && p[2] <= 1023 && p[3] >= 0
            && p[3] <= 1023);
    }
    void unused() override { }
};

struct CQLX2SampleInfoChunk : NSKestrum::CABCFormat {
    int32_t channels, rate, length, loopStart, loopEnd;
    explicit CQLX2SampleInfoChunk(CMedia& m)
    {
        m.seek(0);
        channels = m.readU8();
        const int depth = m.readU8();
        const uint32_t r = m.readBigU32();
        length = int32_t(m.readBigU32());
        loopStart = int32_t(m.readBigU32());
        loopEnd = int32_t(m.readBigU32());
        // The rate is checked before it is narrowed to int32_t below, so the cast can't change its
        // value.
        check((channels == 1 || channels == 2) && depth == 3 && r >= 1000 && r <= 1000000);
        rate = int32_t(r);
        // Together with the sign check that follows, this forces a length of at least 1, because
        // loopStart must be below it and not negative. An empty loop with loopStart equal to
        // loopEnd is accepted.
        check(loopStart < length && loopStart <= loopEnd && loopEnd <= length);
        // A negative length or loop position is as malformed as an unordered one.
        check(length >= 0 && loopStart >= 0 && loopEnd >= 0);
    }
    void unused() override { }
};

// Enters the chunk, lets the record's constructor read it from offset 0, and leaves again. The
// records copy their values out, so the result stays usable after the reader has moved on. If the
// constructor throws, leave() is skipped, which does no harm while callers use a local reader that
// is dropped with the exception.
template <class T> T parseChunk(CIFFFileReader& r, const CFourCharCode& code)
{
    r.enterChunk(code);
    T t(r.chunkMedia());
    r.leave();
    return t;
}

// SINF, with the size of the SDAT it describes ("SDAT" must be present).
CQLX2SampleInfoChunk readSampleInfo(CIFFFileReader& r, int64_t& sdatSize)
{
    CQLX2SampleInfoChunk sinf = parseChunk<CQLX2SampleInfoChunk>(r, kSINF);
    if (!r.tryEnterChunk(kSDAT))
        throw XBadFormat();
    // The size has to be taken while the reader is still inside SDAT; readSample enters the chunk
    // again later to decode it.
    sdatSize = r.chunkSize();
    r.leave();
    return sinf;
}

// QPAC spends at least one bit on every value, so SINF's frames cannot come
// out of fewer bits than frames x channels: the decoder would run out of
// input. Checked before the sample is made, so that a small file cannot ask
// for gigabytes; the answer is the decoder's own.
void checkSdatHoldsFrames(const CQLX2SampleInfoChunk& sinf, int64_t sdatSize)
{
    constexpr int64_t kBitsPerByte = 8;
    // The product is formed in 64 bits because length alone may be close to INT32_MAX. For 1000
    // stereo frames there are 2000 values, so 250 bytes of SDAT are just enough and 249 are
    // refused.
    if (int64_t(sinf.length) * sinf.channels > kBitsPerByte * sdatSize)
        throw XUnderflowOnInputBitStream();
}

// ---- QLX1 and Rendivo payloads ----

struct QLX1Entry {
    uint32_t source, frames, position;
};

// storedCount is the number the file claims and may exceed entries.size(), since the table is cut
// to what is there. factor is in frames per tick and length is the whole loop in frames.
struct QLX1Payload {
    uint32_t loopTicks = 0;
    int32_t storedCount = 0;
    uint32_t tempo = 0;
    std::vector<QLX1Entry> entries;
    double factor = 0.0;
    int32_t length = 0;
};

struct QLX1Group {
    uint32_t position, source, frames;
};

// Merges neighbouring entries that share a tick position, the last one supplying the audio.
// Positions 0, 960, 960 give two groups, the second with the third entry's source and frames. A
// position that comes back after a different one starts a new group.
std::vector<QLX1Group> groupEntries(const std::vector<QLX1Entry>& entries)
{
    std::vector<QLX1Group> groups;
    for (const QLX1Entry& e : entries) {
        if (!groups.empty() && groups.back().position == e.position) {
            groups.back().source = e.source;
            groups.back().frames = e.frames;
        } else {
            groups.push_back({e.position, e.source, e.frames});
        }
    }
    return groups;
}

// Decodes the QLX1 record and derives the scale from ticks to frames. Header, sample, slices and
// sequencer settings all start from this one function, so they agree on factor and on how many
// entries count.
QLX1Payload readQLX1Payload(CMedia& media)
{
    CIFFReader reader(media, kFORM);
    std::vector<uint8_t> buf(kQLX1PayloadMax, 0);
    CFourCharCode sig;
    int n = 0;
    if (!NSKestrum::readAPPLChunk(reader, sig, buf.data(), kQLX1PayloadMax, &n) || sig != kQLX1Sig)
        throw XBadFormat();
    // The fixed fields read below end at byte 15, so a shorter record is refused here; the entry
    // table has its own length test.
    check(n >= 16);
    const uint8_t* p = buf.data();
    check(NSKestrum::readBigU32(p) == kQLX1Magic);
    // Accepts a first byte of 0 with any second byte, or exactly 1 and 0. readRendivoPayload makes
    // the same test but answers with XUnsupportedFormat.
    check(p[4] < 1 || (p[4] == 1 && p[5] == 0));
    QLX1Payload q;
    q.loopTicks = NSKestrum::readBigU32(p + 6);
    q.storedCount = NSKestrum::readBigU16(p + 10);
    check(q.storedCount >= 1);
    q.tempo = NSKestrum::readBigU32(p + 12);
    // The table is cut to what the record and the payload hold.
    const int fit = n >= 1016 ? (n - 1016) / 12 : 0;
    // A payload of 1040 bytes holds (1040 - 1016) / 12 = 2 entries, so a stored count of 5 is cut
    // to 2. Below 1016 bytes fit is 0 and the table stays empty.
    const int count = std::min({q.storedCount, 1000, fit});
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = p + 1016 + 12 * i;
        q.entries.push_back(
            {NSKestrum::readBigU32(e), NSKestrum::readBigU32(e + 4), NSKestrum::readBigU32(e + 8)});
    }
    const std::vector<QLX1Group> groups = groupEntries(q.entries);
    for (size_t g = 0; g < groups.size(); ++g) {
        // The last group runs up to the end of the loop.
        const uint32_t next = g + 1 < groups.size() ? groups[g + 1].position : q.loopTicks;
        // Positions that step backwards wrap in the unsigned subtraction and come out negative
        // after the cast; the lower bound of 1 covers these and a zero span, so the division below
        // is always by a positive number.
        const int32_t span = std::max<int32_t>(1, int32_t(uint32_t(next - groups[g].position)));
        // The tightest slot sets the scale, so with ascending positions every slice fits before
        // the next one. Slots of 960 ticks holding 22050 and 24000 frames give about 22.97 and 25;
        // the factor is 25, a loop of 1920 ticks becomes 48000 frames, and the first slice leaves
        // 1950 frames unused.
        q.factor = std::max(q.factor, double(groups[g].frames) / double(span));
    }
    // Non-monotonic tick positions can make the factor absurd: the loop must
    // come out at no more than 2^26 frames. A loop of no frames (no ticks, or
    // no audio in its slices) has zero loop length, as one of no beats has.
    const double length = std::trunc(q.factor * double(q.loopTicks));
    // Tested as a double, before the cast to int32_t, since an oversized value could not be
    // converted.
    check(length >= 0.0 && length <= double(kMaxQLX1Frames));
    if (length == 0.0)
        throw XRendivoFileHasZeroLoopLength();
    q.length = int32_t(length);
    return q;
}

struct RendivoEntry {
    int code;
    bool flag;
    int32_t position;
    int16_t level;
};

// sensitivity10 holds ten times the sensitivity used elsewhere, so its readers divide by 10. As
// with QLX1, storedCount may be larger than the number of entries kept.
struct RendivoPayload {
    int32_t numerator, denominator, bars, beats;
    uint32_t tempo;
    bool sliceExport, sequencerFlag, useStoredTempo;
    int32_t transient, sensitivity10, storedCount;
    std::vector<RendivoEntry> entries;
};

RendivoPayload readRendivoPayload(CMedia& media)
{
    CIFFReader reader(media, kFORM);
    std::vector<uint8_t> buf(kRendivoPayloadMax, 0);
    CFourCharCode sig;
    int n = 0;
    if (!NSKestrum::readAPPLChunk(reader, sig, buf.data(), kRendivoPayloadMax, &n) || sig != kDvnoSig)
        throw XBadFormat();
    // Guarantees the fixed header, whose last field ends at byte 159, and keeps (n - 160) / 8 from
    // going negative further down.
    check(n >= 160);
    const uint8_t* p = buf.data();
    check(NSKestrum::readBigU32(p) == kRendivoMagic);
    if (!(p[4] < 1 || (p[4] == 1 && p[5] == 0)))
        throw XUnsupportedFormat();
    RendivoPayload r;
    r.numerator = p[6];
    r.denominator = p[7];
    // The bar count is put together from two bytes that are not next to each other in the record.
    r.bars = makeU16(p[22], p[8]);
    r.beats = p[9];
    r.tempo = NSKestrum::readBigU32(p + 10);
    r.sliceExport = p[15] != 0;
    r.sequencerFlag = p[16] != 0;
    r.useStoredTempo = p[17] != 0;
    // The transient setting indexes a table of 14 values.
    r.transient = clampInt(NSKestrum::readBigU16(p + 18), 0, 13);
    r.sensitivity10 = NSKestrum::readBigU16(p + 20);
    r.storedCount = NSKestrum::readBigU16(p + 158);
    const int count = std::min({r.storedCount, 1000, (n - 160) / 8});
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = p + 160 + 8 * i;
        // The first byte packs the flag in its top bit and the code in the other seven, so 0x82
        // gives code 2 with the flag set. The position takes bytes 1 to 4, byte 5 is not used, and
        // the level is in bytes 6 and 7.
        r.entries.push_back({e[0] & 0x7F, (e[0] & 0x80) != 0, int32_t(NSKestrum::readBigU32(e + 1)),
            int16_t(NSKestrum::readBigU16(e + 6))});
    }
    return r;
}

// Some callers drop the result and call this just to refuse an AIFF that is not 16-bit mono.
NSKestrum::CSampleFormat readMono16AIFF(CMedia& media)
{
    NSKestrum::CSampleFormat f = NSKestrum::readAIFFFormat(media);
    check(f.bitsPerSample == 16 && f.channels == 1);
    return f;
}

// Takes 64 bits so that an unsigned 32-bit tempo from a file reaches the clamp unchanged; a huge
// one becomes kMaxTempo instead of wrapping to a negative number.
int32_t clampTempo(int64_t t)
{
    return int32_t(std::clamp<int64_t>(t, kMinTempo, kMaxTempo));
}

bool hasSoundData(CMedia& media)
{
    CIFFReader reader(media, kFORM);
    uint32_t size = 0;
    return reader.findChunk(CFourCharCode("SSND"), size);
}

// A true answer from the callback means stop. The exception unwinds readSample, whose unique_ptr
// frees the half-filled sample.
void reportOrAbort(CQLX2DecompressCallback& progress, int32_t frames)
{
    if (progress.reportProgress(frames))
        throw XQLX2UserAborted();
}

} // namespace

CQLX2CreatorInfoChunk::CQLX2CreatorInfoChunk(CMedia& m)
{
    m.seek(0);
    for (std::string& s : strings) {
        s = m.readString();
        // A string of 255 bytes is the longest accepted; a longer one rejects the whole chunk.
        check(s.size() < 256);
    }
}

// Converts an envelope setting of old files into an index in the 1024-entry table of times for
// this sample rate. The setting stands for 4 x 1.1^(v x 100 / 128), so 0 means 4 and 64 means
// about 470, and the entry nearest to that is chosen. With top set, 127 skips the search and gives
// the last index.
int32_t convertLegacyEnvelopeValue(int32_t v, bool top, int32_t rate)
{
    if (top && v == 127)
        return 1023;
    CDSPTablesCache& cache = CDSPTablesCache::instance();
    const CDSPTables* tables = cache.acquire(rate);
    const float* table = tables->times();
    const float target = float(4.0 * std::pow(1.1, double(v) * 100.0 / 128.0));
    int i = 0;
    // Finds the first entry that reaches the target, which needs a table in ascending order; a
    // target beyond the table stops at 1023.
    while (i < 1023 && table[i] < target)
        ++i;
    // Steps back if the entry below is closer. On a tie the upper one stays.
    if (i > 0 && table[i] - target > target - table[i - 1])
        --i;
    // Each acquire needs its release, and that must come after the last look at table.
    cache.release(rate);
    return i;
}

// Returns null for anything it doesn't recognise, read failures included, and tries to put the
// medium back where it was, so it can be used to probe a file before choosing a reader.
std::unique_ptr<CFileType> detectLoopFormat(CMedia& media)
{
    const int64_t saved = media.position();
    std::unique_ptr<CFileType> found;
    try {
        // The words compared go up to byte 23: the container code at 0, its type at 8, the first
        // chunk's code at 12 and, after that chunk's size, the start of its data at 20. HEAD must
        // therefore be the first chunk.
        if (media.size() > 23) {
            uint8_t w[24];
            media.readAt(0, 24, w);
            if (CFourCharCode::fromWord(NSKestrum::readBigU32(w)) == CFourCharCode("CAT ")
                && CFourCharCode::fromWord(NSKestrum::readBigU32(w + 8)) == kQLX2
                && CFourCharCode::fromWord(NSKestrum::readBigU32(w + 12)) == kHEAD
                && NSKestrum::readBigU32(w + 20) == kQLX2Magic)
                found = std::make_unique<CFileType>(qlx2FileType());
        }
        if (!found && media.size() > 11) {
            uint8_t w[12];
            media.readAt(0, 12, w);
            if (CFourCharCode::fromWord(NSKestrum::readBigU32(w)) == kFORM
                && CFourCharCode::fromWord(NSKestrum::readBigU32(w + 8)) == kAIFF) {
                // Here the form type alone doesn't decide, since an ordinary AIFF has it too; the
                // APPL chunk must carry a known signature and the magic that belongs to it.
                CIFFFileReader reader(media);
                if (reader.tryEnterForm(kAIFF) && reader.tryEnterChunk(kAPPL) && reader.chunkSize() >= 8) {
                    CMedia& m = reader.chunkMedia();
                    m.seek(0);
                    const CFourCharCode sig = CFourCharCode::fromWord(m.readBigU32());
                    const uint32_t magic = m.readBigU32();
                    if (sig == kQLX1Sig && magic == kQLX1Magic)
                        found = std::make_unique<CFileType>(qlx1FileType());
                    else if (sig == kDvnoSig && magic == kRendivoMagic)
                        found = std::make_unique<CFileType>(rendivoFileType());
                }
            }
        }
    } catch (...) {
        // An error while reading counts as "not recognised" and is not passed on.
        found.reset();
    }
    try {
        media.seek(saved);
    } catch (...) {
    }
    return found;
}

bool isLoopFile(CMedia& media)
{
    return detectLoopFormat(media) != nullptr;
}

CRendivoFile::CRendivoFile(CMedia& media)
    : media_(media)
{
    // Must come before kind(), which reads the code through type_.
    type_ = detectLoopFormat(media);
    if (!type_)
        throw XUnsupportedFormat();
    switch (kind()) {
    case QLX2:
        readQLX2Header();
        break;
    case QLX1:
        readQLX1Header();
        break;
    case Rendivo:
        readRendivoHeader();
        break;
    }
}

CRendivoFile::Kind CRendivoFile::kind() const
{
    if (type_->code() == qlx2FileType().code())
        return QLX2;
    if (type_->code() == qlx1FileType().code())
        return QLX1;
    if (type_->code() == rendivoFileType().code())
        return Rendivo;
    throw XUnsupportedFormat();
}

bool CRendivoFile::isQLX2() const
{
    return kind() == QLX2;
}

void CRendivoFile::readQLX2Header()
{
    CIFFFileReader r(media_);
    r.enterContainer(kQLX2);
    // The record is dropped; it is parsed for its checks, so a wrong magic or an unsupported
    // version stops the reader before the other chunks are touched.
    parseChunk<CQLX2HeadChunk>(r, kHEAD);
    const CQLX2GeneralInfoChunk glob = parseChunk<CQLX2GeneralInfoChunk>(r, kGLOB);
    const CQLX2RendivoInfoChunk dvno = parseChunk<CQLX2RendivoInfoChunk>(r, kDVNO);
    int64_t sdatSize = 0;
    const CQLX2SampleInfoChunk sinf = readSampleInfo(r, sdatSize);
    info_ = CLoopInfoBlock();
    info_.format.channels = int16_t(sinf.channels);
    info_.format.bitsPerSample = 16;
    info_.format.sampleRate = sinf.rate;
    info_.format.length = sinf.length;
    info_.format.loopKind = 15;
    info_.format.loopDirection = 0;
    info_.format.loopStart = sinf.loopStart;
    info_.format.loopEnd = sinf.loopEnd;
    // Capped before the cast, as a count above INT32_MAX would otherwise turn negative.
    info_.totalSliceCount = int32_t(std::min<uint32_t>(glob.sliceCount, INT32_MAX));
    info_.slicesInLoop = dvno.slicesInLoop;
    info_.tempo = glob.tempo;
    info_.bars = glob.bars;
    info_.beats = glob.beats;
    info_.numerator = glob.numerator;
    info_.denominator = glob.denominator;
}

void CRendivoFile::readQLX1Header()
{
    const NSKestrum::CSampleFormat aiff = readMono16AIFF(media_);
    const QLX1Payload q = readQLX1Payload(media_);
    info_ = CLoopInfoBlock();
    info_.format = aiff;
    // The length reported is that of the laid-out loop and not of the AIFF's sound data, to match
    // the sample that readSample builds.
    info_.format.length = q.length;
    info_.format.loopKind = 15;
    info_.format.loopDirection = 0;
    info_.format.loopStart = 0;
    info_.format.loopEnd = q.length;
    info_.totalSliceCount = q.storedCount;
    // Counts changes of frame position, so neighbouring entries that land on the same frame count
    // once. Starting from -1 makes a first entry at frame 0 count as well.
    int32_t changes = 0, last = -1;
    for (const QLX1Entry& e : q.entries) {
        const int32_t d = truncToInt(q.factor * double(e.position));
        if (d != last)
            ++changes;
        last = d;
    }
    info_.slicesInLoop = changes;
    info_.tempo = clampTempo(q.tempo);
    info_.numerator = 4;
    info_.denominator = 4;
    // Whole bars and whole beats are kept and the rest is dropped: 4800 ticks give 4800 / 3840 = 1
    // bar and (4800 / 960) % 4 = 1 beat.
    info_.bars = int32_t(q.loopTicks / kQLX1TicksPerBar);
    info_.beats = int32_t((q.loopTicks / kQLX1TicksPerQuarter) % 4);
}

namespace {

void checkRendivoLoop(NSKestrum::CSampleFormat& f)
{
    check(f.loopKind != 13);
    f.loopKind = 15;
    // Stricter than the QLX2 rule, since the loop here must hold at least one frame. The header's
    // tempo is worked out from this span.
    check(0 <= f.loopStart && f.loopStart < f.loopEnd && f.loopEnd <= f.length);
}

} // namespace

void CRendivoFile::readRendivoHeader()
{
    NSKestrum::CSampleFormat aiff = readMono16AIFF(media_);
    checkRendivoLoop(aiff);
    const RendivoPayload r = readRendivoPayload(media_);
    info_ = CLoopInfoBlock();
    info_.format = aiff;
    info_.totalSliceCount = r.storedCount;
    info_.numerator = r.numerator;
    info_.denominator = r.denominator;
    info_.bars = r.bars;
    info_.beats = r.beats;
    const bool noLength = r.bars == 0 && r.beats == 0;
    if (noLength) {
        // Without bars or beats no tempo can be derived from the loop's length, so 0 is reported,
        // outside the clamp used below.
        info_.tempo = 0;
    } else {
        // Unless the file asks for its stored tempo, the tempo follows from the loop's frames and
        // its beats; 2 bars and 1 beat at a numerator of 4 make 9 beats.
        const int64_t t = r.useStoredTempo ? int64_t(r.tempo)
                                           : tempoFromLength(int64_t(aiff.loopEnd) - aiff.loopStart,
                                               aiff.sampleRate, int64_t(r.numerator) * r.bars + r.beats);
        info_.tempo = clampTempo(t);
    }
    // Slices inside the loop range.
    if (noLength) {
        info_.slicesInLoop = 0;
    } else if (!r.sliceExport) {
        info_.slicesInLoop = 1;
    } else {
        // Higher sensitivity lowers the threshold: 99 gives 0, so any positive level passes, while
        // 0 gives 32767, which no 16-bit level exceeds.
        const int32_t t = 32767 - mulDivUp(r.sensitivity10 / 10, 32767, 99);
        // Code 2 counts whatever its level, code 0 counts when it is louder than the threshold,
        // and other codes don't count.
        auto heard = [&](const RendivoEntry& e) { return e.code == 2 || (e.code == 0 && e.level > t); };
        auto skipped = [&](const RendivoEntry& e) { return r.sequencerFlag && e.flag; };
        bool leading = false;
        size_t i = 0;
        // Entries up to and including the loop start just decide whether the opening slice is
        // skipped. The scan stops at the first later position, so it depends on entries stored in
        // ascending order.
        for (; i < r.entries.size() && r.entries[i].position <= aiff.loopStart; ++i)
            if (heard(r.entries[i]) && skipped(r.entries[i]))
                leading = true;
        // The loop's opening counts as a slice even with no entry exactly there. With a loop from
        // 1000 to 5000 and audible, unskipped entries at 0, 2000, 4000 and 5000 the result is 1 +
        // 2 = 3, because the end itself lies outside.
        int32_t count = leading ? 0 : 1;
        for (; i < r.entries.size(); ++i)
            if (r.entries[i].position < aiff.loopEnd && heard(r.entries[i]) && !skipped(r.entries[i]))
                ++count;
        info_.slicesInLoop = count;
    }
}

// Builds the audio block by block and asks the callback before each block whether to go on. The
// closing report ignores the answer, as the sample is complete by then.
std::unique_ptr<C16BitWaveSample> CRendivoFile::readSample(CQLX2DecompressCallback& progress)
{
    switch (kind()) {
    case QLX2: {
        CIFFFileReader r(media_);
        r.enterContainer(kQLX2);
        int64_t sdatSize = 0;
        const CQLX2SampleInfoChunk sinf = readSampleInfo(r, sdatSize);
        // Has to stay ahead of the allocation in the next statement.
        checkSdatHoldsFrames(sinf, sdatSize);
        auto sample = std::make_unique<C16BitWaveSample>(sinf.rate, sinf.length, sinf.channels == 2);
        sample->setLoop(2, sinf.loopStart, sinf.loopEnd);
        r.enterChunk(kSDAT);
        CMedia& data = r.chunkMedia();
        data.seek(0);
        // One decoder serves the whole chunk, since each call continues where the last one ended;
        // blocks must be decoded in order and none left out.
        COptimizedQPACDecompressorFromMedia decoder(data);
        // Room for 4096 stereo frames, two values each; mono uses the first half. A sample of
        // 10000 frames is done in blocks of 4096, 4096 and 1808.
        int16_t block[2 * 4096];
        int32_t done = 0;
        while (done < sinf.length) {
            reportOrAbort(progress, done);
            const int32_t n = minInt(sinf.length - done, 4096);
            if (sinf.channels == 2) {
                decoder.decodeStereo(n, block);
                sample->writeStereo16(done, n, block);
            } else {
                decoder.decodeMono(n, block);
                sample->write16s(done, n, block, 1);
            }
            done += n;
        }
        progress.reportProgress(done);
        return sample;
    }
    case QLX1: {
        const NSKestrum::CSampleFormat aiff = readMono16AIFF(media_);
        const QLX1Payload q = readQLX1Payload(media_);
        const int32_t length = maxInt(1, q.length);
        auto sample = std::make_unique<C16BitWaveSample>(aiff.sampleRate, length, false);
        // Slices needn't fill their slots, so the gaps between them must already be silent. If the
        // file has no sound data, this silence is the whole result.
        sample->clear(0, length, 1);
        sample->setLoop(2, 0, length);
        if (hasSoundData(media_)) {
            CIFFReader reader(media_, kFORM);
            uint32_t offset = 0, blockSize = 0;
            NSKestrum::readSSNDHeader(reader, aiff, offset, blockSize);
            std::vector<float> buf(2048);
            int64_t readPos = 0; // frames of the sound data consumed so far
            // The same groups that set the factor are used here, so an entry replaced at its
            // position is not written.
            for (const QLX1Group& g : groupEntries(q.entries)) {
                const int32_t d = truncToInt(double(g.position) * q.factor);
                // A group that starts outside the loop is left out; its audio is not consumed, and
                // readPos stays put for the next group.
                if (d < 0 || d >= length)
                    continue;
                reportOrAbort(progress, d);
                // Cuts the slice at the end of the sample. It may still run over the start of a
                // later group, which then writes over it.
                int64_t frames = std::min<int64_t>(g.frames, int64_t(length) - d);
                // Read forward only, and never past the frames the AIFF holds.
                while (readPos < int64_t(g.source) && readPos < aiff.length) {
                    const int32_t k = int32_t(
                        std::min<int64_t>({2048, int64_t(g.source) - readPos, aiff.length - readPos}));
                    // Frames ahead of the slice are read into buf and dropped. If source lies
                    // behind readPos nothing is skipped, and the copy goes on from readPos.
                    NSKestrum::readAIFFFrames(reader, buf.data(), k, aiff);
                    readPos += k;
                }
                // Falls to zero once the AIFF's frames are used up, and the copy loop is then not
                // entered.
                frames = std::min<int64_t>(frames, aiff.length - readPos);
                int32_t dest = d;
                while (frames > 0) {
                    reportOrAbort(progress, dest);
                    const int32_t k = int32_t(std::min<int64_t>(2048, frames));
                    NSKestrum::readAIFFFrames(reader, buf.data(), k, aiff);
                    sample->write24s(dest, k, buf.data(), 1);
                    readPos += k;
                    dest += k;
                    frames -= k;
                }
            }
        }
        progress.reportProgress(length);
        return sample;
    }
    case Rendivo: {
        NSKestrum::CSampleFormat aiff = readMono16AIFF(media_);
        checkRendivoLoop(aiff);
        // Unlike QLX1, a file without sound data is refused here and doesn't yield silence.
        if (!hasSoundData(media_))
            throw XUnsupportedFormat();
        CIFFReader reader(media_, kFORM);
        uint32_t offset = 0, blockSize = 0;
        // The sound data must hold COMM's frames before a sample that size is made.
        NSKestrum::readSSNDHeader(reader, aiff, offset, blockSize);
        auto sample = std::make_unique<C16BitWaveSample>(aiff.sampleRate, aiff.length, false);
        std::vector<float> buf(1024);
        int32_t done = 0;
        while (done < aiff.length) {
            reportOrAbort(progress, done);
            const int32_t k = minInt(1024, aiff.length - done);
            NSKestrum::readAIFFFrames(reader, buf.data(), k, aiff);
            sample->write24s(done, k, buf.data(), 1);
            done += k;
        }
        progress.reportProgress(done);
        // The sample holds the whole AIFF, including audio before and after the loop, so the loop
        // keeps the positions from the file.
        sample->setLoop(2, aiff.loopStart, aiff.loopEnd);
        return sample;
    }
    }
    throw XUnsupportedFormat();
}

void CRendivoFile::readSlices(CSliceSequence& sequence)
{
    switch (kind()) {
    case QLX2: {
        CIFFFileReader r(media_);
        r.enterContainer(kQLX2);
        const CQLX2GeneralInfoChunk glob = parseChunk<CQLX2GeneralInfoChunk>(r, kGLOB);
        sequence.setSensitivity(glob.sensitivity);
        sequence.setGate(glob.gate);
        r.enterContainer(kSLCL);
        // Checked before any slice is added, so a list that disagrees with GLOB leaves the
        // sequence without new slices.
        check(uint32_t(r.childCount()) == glob.sliceCount);
        if (r.enterFirst()) {
            do {
                const NSKestrum::CIFFChunkHeader& h = r.current();
                check(h.kind == NSKestrum::CIFFChunkHeader::Plain && h.code == kSLCE);
                const CQLX2SliceChunk c(r.chunkMedia());
                CSlice s;
                s.setPosition(c.position);
                s.setLevel(c.level);
                s.setFlag((c.flags & 4) != 0);
                // Bit 1 gives type 3, bit 0 type 2, neither type 1. Flags of 6 therefore mean type
                // 3 with the flag set above.
                s.setType((c.flags & 2) ? 3 : (c.flags & 1) ? 2 : 1);
                sequence.addSlice(s);
            } while (r.enterNext());
        }
        // Runs after the last addSlice in all three branches, as lengths can be known just when
        // the positions are all there.
        sequence.computeLengths();
        return;
    }
    case QLX1: {
        readMono16AIFF(media_);
        const QLX1Payload q = readQLX1Payload(media_);
        // If the first entry starts after frame 0, an extra flagged slice covers the stretch
        // before it, so the sequence begins at the sample's start. The slices from the file are
        // not flagged.
        if (!q.entries.empty() && truncToInt(double(q.entries.front().position) * q.factor) > 0) {
            CSlice s;
            s.setPosition(0);
            s.setLevel(32767);
            s.setFlag(true);
            s.setType(1);
            sequence.addSlice(s);
        }
        for (const QLX1Entry& e : q.entries) {
            CSlice s;
            s.setPosition(truncToInt(q.factor * double(e.position)));
            s.setLevel(32767);
            s.setFlag(false);
            s.setType(1);
            sequence.addSlice(s);
        }
        sequence.computeLengths();
        sequence.setSensitivity(99);
        return;
    }
    case Rendivo: {
        const RendivoPayload r = readRendivoPayload(media_);
        for (const RendivoEntry& e : r.entries) {
            CSlice s;
            s.setPosition(e.position);
            s.setLevel(e.level);
            s.setFlag(e.flag);
            // Codes 0, 1 and 2 become types 1, 2 and 3. A higher code, possible with seven bits,
            // leaves the type a new CSlice starts with.
            if (e.code >= 0 && e.code <= 2)
                s.setType(e.code + 1);
            sequence.addSlice(s);
        }
        sequence.computeLengths();
        sequence.setSensitivity(r.sensitivity10 / 10);
        return;
    }
    }
}

void CRendivoFile::readSequencerSettings(CRendivoSequencer& seq)
{
    switch (kind()) {
    case QLX2: {
        CIFFFileReader r(media_);
        r.enterContainer(kQLX2);
        const CQLX2HeadChunk head = parseChunk<CQLX2HeadChunk>(r, kHEAD);
        const CQLX2GeneralInfoChunk glob = parseChunk<CQLX2GeneralInfoChunk>(r, kGLOB);
        seq.setBars(glob.bars);
        seq.setBeats(glob.beats);
        seq.setTimeSignature(glob.numerator, glob.denominator);
        seq.setTempo(glob.tempo);
        seq.setFlag(glob.sequencerFlag);
        seq.setSamplerValue(int16_t(glob.gain));
        seq.setPitch(int16_t(glob.pitch));
        const CQLX2RendivoInfoChunk dvno = parseChunk<CQLX2RendivoInfoChunk>(r, kDVNO);
        seq.setMode(dvno.mode);
        r.enterContainer(kDEVL);
        const auto trsh = parseChunk<CQLX2TransientShaperDeviceChunk>(r, kTRSH);
        const auto eq = parseChunk<CQLX2EqualizerDeviceChunk>(r, kEQ);
        const auto comp = parseChunk<CQLX2CompressorDeviceChunk>(r, kCOMP);
        // Attack and decay of the shaper, and attack and release of the compressor, are set for
        // exactly 2.0.0 or 1.0.0; with another version seq keeps what it had. The other settings
        // don't depend on the version.
        const bool v2 = head.version == CVersion(2, 0, 0);
        const bool v1 = head.version == CVersion(1, 0, 0);
        const int32_t rate = seq.outputRate();
        seq.setTransientShaperOn(trsh.on);
        seq.setTransientTail(trsh.p[2]);
        if (v2) {
            seq.setTransientAttack(trsh.p[0]);
            seq.setTransientDecay(trsh.p[1]);
        } else if (v1) {
            // Zero is passed through, because the conversion would take it as a time of 4 and look
            // up the nearest index, which need not be 0.
            seq.setTransientAttack(
                int16_t(trsh.p[0] == 0 ? 0 : convertLegacyEnvelopeValue(trsh.p[0] / 2, false, rate)));
            seq.setTransientDecay(int16_t(convertLegacyEnvelopeValue(trsh.p[1], true, rate)));
        }
        seq.setEqualizerOn(eq.on);
        seq.setLowCut(eq.v[0]);
        seq.setBand1Frequency(eq.v[1]);
        seq.setBand1Gain(eq.v[2]);
        seq.setBand1Width(eq.v[3]);
        seq.setBand2Frequency(eq.v[4]);
        seq.setBand2Gain(eq.v[5]);
        seq.setBand2Width(eq.v[6]);
        seq.setHighCut(eq.v[7]);
        seq.setCompressorOn(comp.on);
        seq.setCompressorThreshold(comp.p[0]);
        seq.setCompressorAmount(comp.p[1]);
        if (v2) {
            seq.setCompressorAttack(comp.p[2]);
            seq.setCompressorRelease(comp.p[3]);
        } else if (v1) {
            seq.setCompressorAttack(
                int16_t(comp.p[2] == 0 ? 0 : convertLegacyEnvelopeValue(comp.p[2] / 3, false, rate)));
            // The stored value is halved and moved up by 16 before the lookup, so 222 becomes 127
            // and, with top set, gives the last index, 1023.
            seq.setCompressorRelease(int16_t(convertLegacyEnvelopeValue(comp.p[3] / 2 + 16, true, rate)));
        }
        return;
    }
    case QLX1: {
        readMono16AIFF(media_);
        const QLX1Payload q = readQLX1Payload(media_);
        const int32_t bars = int32_t(q.loopTicks / kQLX1TicksPerBar);
        const int32_t beats = int32_t((q.loopTicks / kQLX1TicksPerQuarter) % 4);
        seq.setTimeSignature(4, 4);
        seq.setBars(bars);
        seq.setBeats(beats);
        seq.setTransientShaperOn(false);
        seq.setFlag(true);
        seq.setTempo(clampTempo(q.tempo));
        // A loop shorter than one beat, say 500 ticks, gives 0 bars and 0 beats and so turns the
        // mode off.
        seq.setMode(bars != 0 || beats != 0);
        return;
    }
    case Rendivo: {
        const RendivoPayload r = readRendivoPayload(media_);
        seq.setTimeSignature(r.numerator, r.denominator);
        seq.setBars(r.bars);
        seq.setBeats(r.beats);
        seq.setFlag(r.sequencerFlag);
        if (r.bars == 0 && r.beats == 0) {
            // With no musical length there is no original tempo to work from, so the default is
            // used and the code for stored tempo and pitch is passed over.
            seq.setTempo(kDefaultTempo);
            seq.setMode(false);
        } else {
            seq.setTempo(clampTempo(seq.originalTempo()));
            seq.setMode(true);
            if (r.useStoredTempo) {
                const int32_t tempo = clampTempo(r.tempo);
                seq.setTempo(tempo);
                const int32_t original = seq.originalTempo();
                double s;
                // The first two cases keep the division and the logarithm from a zero or negative
                // argument by going straight to the ends of the pitch range, 24 semitones up or
                // down.
                if (original <= 0)
                    s = 24.0;
                else if (double(tempo) / original <= 0.0)
                    s = -24.0;
                else
                    s = 12.0 * std::log2(double(tempo) / double(original));
                // Semitones become cents, cut towards zero: a stored tempo twice the original
                // gives 1200, one and a half times gives 701.
                const int16_t c = int16_t(truncToInt(100.0 * s));
                seq.setPitch(int16_t(clampInt(c, -2400, 2400)));
            }
        }
        seq.setTransientShaperOn(true);
        seq.setTransientAttack(0);
        seq.setTransientDecay(750);
        // For a transient index of 4 the table holds 1200, so the tail is 200 / 10 = 20.
        seq.setTransientTail(int16_t(clampInt(divRoundUp(kTransientTable[r.transient] - 1000, 10), 0, 100)));
        return;
    }
    }
}

// QLX1 writes neither flag and Rendivo writes the second one just for a loop with no bars and
// beats, so the caller must fill the array before the call.
void CRendivoFile::readFlags(uint8_t flags[2])
{
    switch (kind()) {
    case QLX2: {
        CIFFFileReader r(media_);
        r.enterContainer(kQLX2);
        const CQLX2GeneralInfoChunk glob = parseChunk<CQLX2GeneralInfoChunk>(r, kGLOB);
        const CQLX2RendivoInfoChunk dvno = parseChunk<CQLX2RendivoInfoChunk>(r, kDVNO);
        flags[0] = glob.sliceExport ? 1 : 0;
        flags[1] = dvno.secondFlag ? 1 : 0;
        return;
    }
    case QLX1:
        return;
    case Rendivo: {
        const RendivoPayload r = readRendivoPayload(media_);
        flags[0] = r.sliceExport ? 1 : 0;
        if (r.bars == 0 && r.beats == 0)
            flags[1] = 0;
        return;
    }
    }
}

std::unique_ptr<CQLX2CreatorInfoChunk> CRendivoFile::readCreatorInfo()
{
    // Null means there is no creator info, whether because of the format or because the optional
    // chunk is absent; a chunk that is there but malformed throws.
    if (kind() != QLX2)
        return nullptr;
    CIFFFileReader r(media_);
    r.enterContainer(kQLX2);
    if (!r.tryEnterChunk(kCREI))
        return nullptr;
    // Read while the reader is still inside the chunk. The strings are stored in the new object,
    // so it doesn't depend on the reader afterwards.
    auto chunk = std::make_unique<CQLX2CreatorInfoChunk>(r.chunkMedia());
    r.leave();
    return chunk;
}

} // namespace qlx
