// The library's inner pieces: integer helpers, media windows and chunk
// readers, slices and segments, DSP tables, the sequencer's time arithmetic
// and the handle mapping.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <unistd.h>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/DspTables.h"
#include "loopslice/core/Helpers.h"
#include "loopslice/core/QLXDLL.h"
#include "loopslice/core/RendivoFile.h"
#include "loopslice/core/Sequencer.h"
#include "loopslice/core/Slices.h"
#include "loopslice/kestrum/Codes.h"
#include "loopslice/kestrum/Files.h"
#include "loopslice/kestrum/Iff.h"
#include "loopslice/kestrum/Media.h"

using namespace qlx;
using namespace NSKestrum;

TEST(LoopHelpers, IntegerRounding)
{
    // mulDiv rounds to nearest and saturates: 700 / 3 gives 233 and a product past the int32 range
    // gives its limit. Division by zero gives 0 in mulDiv but the dividend in divRoundUp.
    // roundToMultiple sends halves away from zero, so 32 becomes 64 and -32 becomes -64.
    // divRoundUp goes towards plus infinity, so -3.5 becomes -3. makeU16 keeps the low byte of
    // each argument, 0x01 and 0xFF.
    struct Row {
        int32_t got, want;
    } rows[] = {
        {mulDiv(7, 100, 3), 233},
        {mulDiv(INT32_MAX, 4, 1), INT32_MAX},
        {mulDiv(INT32_MIN, 4, 1), INT32_MIN},
        {mulDiv(5, 5, 0), 0},
        {mulDivUp(5, 100, 7), 72},
        {mulDiv(5, 100, 7), 71},
        {mulDivUp(-5, 100, -7), 72},
        {roundToMultiple(100, 64), 128},
        {roundToMultiple(-100, 64), -128},
        {roundToMultiple(95, 64), 64},
        {roundToMultiple(32, 64), 64},
        {roundToMultiple(-32, 64), -64},
        {roundToMultiple(0, 64), 0},
        {divRoundUp(7, 2), 4},
        {divRoundUp(-7, -2), 4},
        {divRoundUp(5, 0), 5},
        {divRoundUp(-7, 2), -3},
        {floorToMultiple(-5, 4), -8},
        {ceilToMultiple(5, 4), 8},
        {makeU16(0x101, 0x2FF), 0x1FF},
        {clampInt(5, 0, 3), 3},
        {absInt(INT32_MIN + 1), INT32_MAX},
    };
    // The rows carry no names, so the index in the message is what identifies a failure.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
    CSampleFormat f;
    // Loop kind 13 is a format without a loop, the state a file without usable markers keeps; 15
    // appears once a sustain loop is read.
    EXPECT_EQ(f.loopKind, 13);
    EXPECT_EQ(f.instrument[1], 60);
    EXPECT_EQ(f.instrument[5], 127);
    f.channels = 2;
    f.bitsPerSample = 24;
    // Two channels of three bytes each. Twelve bits is not a width this reader accepts, so it
    // throws instead of rounding up to two bytes.
    EXPECT_EQ(aiffFrameSize(f), 6);
    f.bitsPerSample = 12;
    EXPECT_THROW(aiffFrameSize(f), XBadFormat);
}

TEST(KestrumMedia, WindowsNeverReadPastTheirEnd)
{
    std::vector<uint8_t> block(200, 7);
    CMemoryMedia m(200, block.data());
    // The window covers bytes 20 to 119 of the block, and its own offsets run from 0 to 100.
    CPartialMedia w(m, 20, 100);
    uint8_t buf[16];
    EXPECT_NO_THROW(w.readAt(90, 10, buf));
    // 91 + 10 passes the window's end by one byte. The block below has bytes there, so the refusal
    // must come from the window itself.
    EXPECT_THROW(w.readAt(91, 10, buf), XRead);
    // Standing exactly at the end is allowed; it is reading from there that fails.
    EXPECT_NO_THROW(w.seek(100));
    EXPECT_THROW(w.seek(101), XPosition);
    EXPECT_THROW(w.seek(-1), XPosition);
    EXPECT_THROW(m.readAt(195, 10, buf), XRead);
    // A length of -1 does not mean "to the end": even a single byte is refused.
    CPartialMedia open(m, 0, -1);
    EXPECT_THROW(open.readAt(0, 1, buf), XRead);
}

TEST(KestrumMedia, Strings)
{
    auto media = [](std::vector<uint8_t> bytes) { return bytes; };
    std::vector<uint8_t> empty = media({0, 0, 0, 0});
    CMemoryMedia m0(int64_t(empty.size()), empty.data());
    EXPECT_EQ(m0.readString(), "");
    // Strings start with a four-byte length, high byte first. This one promises three characters
    // and has two, which counts as a bad format.
    std::vector<uint8_t> longer = media({0, 0, 0, 3, 'a', 'b'});
    CMemoryMedia m1(int64_t(longer.size()), longer.data());
    EXPECT_THROW(m1.readString(), XBadFormat);
    // The length is right, but a zero byte inside the text is refused too.
    std::vector<uint8_t> nul = media({0, 0, 0, 3, 'a', 0, 'b'});
    CMemoryMedia m2(int64_t(nul.size()), nul.data());
    EXPECT_THROW(m2.readString(), XBadFormat);
}

TEST(KestrumMedia, ExtendedAndByteOrder)
{
    // An 80-bit float: the exponent 0x400E is 16398, less the bias 16383 gives 15, and the leading
    // mantissa bits 0xAC44 scaled by 2^15 are 44100.
    const uint8_t r44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(extendedToDouble(r44100), 44100.0);
    const uint8_t zero[10] = {};
    EXPECT_EQ(extendedToDouble(zero), 0.0);
    // The same bytes in both orders. High byte first, 0x800001 has its sign bit set; low byte
    // first they form 0x010080, a positive number.
    const uint8_t be[3] = {0x80, 0x00, 0x01};
    EXPECT_EQ(readBigS24(be), -8388607);
    EXPECT_EQ(readLittleS24(be), 0x010080);
}

// Results are on the 24-bit scale whatever the source width, not in the range -1 to 1: a 16-bit
// value is multiplied by 256.
TEST(KestrumPcm, FramesToFloats)
{
    std::vector<uint8_t> b16 = {0x80, 0x00, 0x7F, 0xFF};
    CMemoryMedia m16(4, b16.data());
    float out[2];
    readPCMFrames(m16, true, true, 16, 2, 1, out);
    EXPECT_EQ(out[0], -8388608.0f);
    EXPECT_EQ(out[1], 32767.0f * 256.0f);
    // Unsigned 8-bit audio has its silence at 0x80, which must come out as 0.
    std::vector<uint8_t> u8 = {0x80};
    CMemoryMedia m8(1, u8.data());
    readPCMFrames(m8, true, false, 8, 1, 1, out);
    EXPECT_EQ(out[0], 0.0f);
    std::vector<uint8_t> b24 = {0x7F, 0xFF, 0xFF};
    CMemoryMedia m24(3, b24.data());
    readPCMFrames(m24, true, true, 24, 1, 1, out);
    EXPECT_EQ(out[0], 8388607.0f);
    EXPECT_THROW(readPCMFrames(m24, true, true, 12, 1, 1, out), XBadFormat);
}

TEST(KestrumCodes, NamesVersionsAndTypes)
{
    // Spaces may pad the end or stand inside a code, but not lead it.
    for (const char* ok : {"EQ  ", "CAT ", "A BC"})
        EXPECT_TRUE(isValidChunkCode(CFourCharCode(ok).word())) << ok;
    for (const char* bad : {" ABC", "AB\x01C",
             "AB\x7F"
             "C"})
        EXPECT_FALSE(isValidChunkCode(CFourCharCode(bad).word())) << bad;
    // Zero bytes are shown as spaces, which keeps the text four characters long.
    EXPECT_EQ(CFourCharCode('A', 'B', 0, 0).toString(), "AB  ");
    std::string base, ext;
    splitName("loop.ql2", base, ext);
    EXPECT_EQ(base + "|" + ext, "loop|.ql2");
    // An ending this long is not taken for an extension; it stays in the name and the extension is
    // empty.
    splitName("archive.verylongext", base, ext);
    EXPECT_EQ(base + "|" + ext, "archive.verylongext|");
    EXPECT_EQ(sanitizeFileName("a:b?.w*v"), "a_b_.w_v");
    EXPECT_EQ(compareNoCase("ABC", "abd"), -1);
    EXPECT_EQ(compareNoCase("abc", "ab"), 1);
    const CFileType wave("Wave File", ".wav;.wave", CFourCharCode("WAVE"));
    const CFileType other("Other", ".x;.WAV", CFourCharCode("OTHR"));
    // Two types are equal when they share an extension, compared without case: ".wav" matches
    // ".WAV" although name and code differ.
    EXPECT_TRUE(wave == other);
    EXPECT_EQ(wave.extensionCount(), 2);
    EXPECT_EQ(wave.extensionAt(1), ".wave");
    EXPECT_EQ(wave.extensionAt(5), "");
    const std::vector<uint8_t> v = {0xBC, 1, 0, 0, 0x99};
    CMemoryMedia m(5, v.data());
    CVersion ver;
    ver.read(m);
    EXPECT_TRUE(ver == CVersion(1, 0, 0));
    // The second bound is inclusive up to 2.255.255, so any 2.x.y fits and 3.0.0 does not.
    EXPECT_TRUE(CVersion(2, 1, 0).isSupportedBy(CVersion(1, 0), CVersion(2, 255, 255)));
    EXPECT_FALSE(CVersion(3, 0, 0).isSupportedBy(CVersion(1, 0), CVersion(2, 255, 255)));
    long value = 0;
    size_t end = 0;
    // Leading blanks and commas are skipped, the sign is kept, and reading stops at the first
    // character that is not a digit.
    EXPECT_TRUE(parseLeadingInteger(" ,-17x", value, end));
    EXPECT_EQ(value, -17);
    EXPECT_FALSE(parseLeadingInteger("beta", value, end));
}

TEST(KestrumIff, OddChunksArePaddedAndMarkersRead)
{
    using fixtures::Bytes;
    Bytes kids = fixtures::chunk("ODD ", Bytes{1, 2, 3, 4, 5});
    const Bytes second = fixtures::chunk("NEXT", Bytes{9});
    kids.insert(kids.end(), second.begin(), second.end());
    const Bytes file = fixtures::cat("TEST", kids);
    CMemoryMedia m(int64_t(file.size()), file.data());
    CIFFFileReader r(m);
    r.enterContainer(CFourCharCode("TEST"));
    EXPECT_EQ(r.childCount(), 2);
    ASSERT_TRUE(r.enterFirst());
    ASSERT_TRUE(r.enterNext());
    EXPECT_EQ(r.current().code, CFourCharCode("NEXT"));
    // Offsets count from the first child: 8 header bytes, 5 data bytes and 1 pad byte. Without the
    // padding the reader would land on 13 and misread the code.
    EXPECT_EQ(r.current().offset, 14);

    // A sustain loop whose end marker lies past the data is cut to the length;
    // a loop description without its MARK chunk only removes the loop.
    Bytes aiff = fixtures::soxAiff(fixtures::silence(1000), 8000);
    fixtures::appendLoop(aiff, 100, 5000);
    CMemoryMedia am(int64_t(aiff.size()), aiff.data());
    CSampleFormat f = readAIFFFormat(am);
    EXPECT_EQ(f.loopKind, 15);
    EXPECT_EQ(f.loopStart, 100);
    EXPECT_EQ(f.loopEnd, 1000);
    EXPECT_EQ(f.sampleRate, 8000);
    Bytes noMark = fixtures::soxAiff(fixtures::silence(1000), 8000);
    // Base note, detune, note and velocity limits, then gain. The sustain loop follows as play
    // mode 1 with markers 1 and 2, and the release loop is empty. The file has no MARK chunk to
    // resolve those marker numbers.
    Bytes inst{60, 0, 0, 127, 1, 127, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0};
    fixtures::appendChunk(noMark, "INST", inst);
    CMemoryMedia nm(int64_t(noMark.size()), noMark.data());
    f = readAIFFFormat(nm);
    EXPECT_EQ(f.loopKind, 13);
    Bytes backwards = fixtures::soxAiff(fixtures::silence(1000), 8000);
    // A loop that ends before it starts is dropped, leaving kind 13 again.
    fixtures::appendLoop(backwards, 500, 100);
    CMemoryMedia bm(int64_t(backwards.size()), backwards.data());
    EXPECT_EQ(readAIFFFormat(bm).loopKind, 13);
}

TEST(KestrumIff, ApplAndSoundDataBounds)
{
    using fixtures::Bytes;
    Bytes aiff = fixtures::soxAiff(fixtures::silence(100), 8000);
    // Three bytes cannot hold the four-byte signature.
    fixtures::appendChunk(aiff, "APPL", Bytes{'a', 'b', 'c'});
    CMemoryMedia m(int64_t(aiff.size()), aiff.data());
    CIFFReader r(m, CFourCharCode("FORM"));
    CFourCharCode sig;
    uint8_t buf[8];
    EXPECT_THROW(readAPPLChunk(r, sig, buf, 8), XBadFormat);
    Bytes four = fixtures::soxAiff(fixtures::silence(100), 8000);
    fixtures::appendChunk(four, "APPL", Bytes{'a', 'b', 'c', 'd'});
    CMemoryMedia m4(int64_t(four.size()), four.data());
    CIFFReader r4(m4, CFourCharCode("FORM"));
    // Starts at -1 so that the 0 below proves the reader wrote it: a chunk with just a signature
    // is valid and has no payload.
    int copied = -1;
    EXPECT_TRUE(readAPPLChunk(r4, sig, buf, 8, &copied));
    EXPECT_EQ(sig, CFourCharCode("abcd"));
    EXPECT_EQ(copied, 0);
    // SSND one frame short of COMM's length.
    CSampleFormat f = readAIFFFormat(m4);
    // The format now claims 101 frames while the sound data holds 100.
    f.length += 1;
    uint32_t offset, block;
    EXPECT_THROW(readSSNDHeader(r4, f, offset, block), XBadFormat);
}

namespace {

// The envelope index nearest to an old file's time value v: the entry of the
// time table closest to 4 x 1.1^(v x 100 / 128) ms, by a search of the whole
// table.
int32_t nearestEnvelopeIndex(int32_t v, int32_t rate)
{
    // A private cache, so the reference counts of other users are not involved. The table belongs
    // to the cache and must not be used after the release below.
    CDSPTablesCache cache;
    const CDSPTables* tables = cache.acquire(rate);
    const float* times = tables->times();
    // v = 0 asks for 4 ms, and v = 64 for 4 x 1.1^50, about 470 ms.
    const double target = 4.0 * std::pow(1.1, double(v) * 100.0 / 128.0);
    int32_t best = 0;
    // The strict comparison keeps the lowest index when two entries are equally close.
    for (int32_t i = 1; i < 1024; ++i)
        if (std::fabs(double(times[i]) - target) < std::fabs(double(times[best]) - target))
            best = i;
    cache.release(rate);
    return best;
}

// Builds a row of bursts, one starting at each multiple of every, which must not be 0. The level
// starts at 20000, within int16, and decays with a time constant of 300 frames. The sign flips
// from frame to frame, so the signal has strong level but next to no offset.
std::unique_ptr<C16BitWaveSample> burstSample(int32_t frames, int32_t every, bool stereo = false)
{
    auto s = std::make_unique<C16BitWaveSample>(44100, frames, stereo);
    for (int32_t i = 0; i < frames; ++i) {
        const double env = std::exp(-double(i % every) / 300.0);
        const int16_t v = int16_t(20000 * env * ((i & 1) ? 1 : -1));
        s->write16(i, v, 1);
        if (stereo)
            s->write16(i, v, 2);
    }
    s->setLoop(2, 0, frames);
    s->attachPreview();
    return s;
}

// Type 1 is an ordinary slice, 2 a muted one and 3 a locked one, which stays active whatever the
// sensitivity.
CSlice slice(int32_t pos, int16_t level, int type = 1, bool flag = false)
{
    CSlice s;
    s.setPosition(pos);
    s.setLevel(level);
    s.setType(type);
    s.setFlag(flag);
    return s;
}

} // namespace

TEST(SliceSequence, SensitivityMergingAndGate)
{
    auto sample = burstSample(20000, 5000);
    CSliceSequence seq(sample.get());
    EXPECT_EQ(seq.threshold(), 32767);
    seq.addSlice(slice(0, 100));
    seq.addSlice(slice(5000, 20000, 2));
    seq.addSlice(slice(5000, 10000, 1)); // muted merged with ordinary: ordinary, larger level
    seq.addSlice(slice(10000, 50, 3));
    // Valid positions are 0 to 19999. This slice and the one at -1 are dropped and two others
    // merge, so six calls leave three slices.
    seq.addSlice(slice(20000, 30000)); // at the frame count: dropped
    seq.addSlice(slice(-1, 30000));
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq.sliceAt(1)->type(), 1);
    EXPECT_EQ(seq.sliceAt(1)->level(), 20000);
    seq.setSensitivity(0);
    EXPECT_FALSE(seq.isActive(seq.sliceAt(1)));
    EXPECT_TRUE(seq.isActive(seq.sliceAt(2))); // locked
    // The locked slice is the last one, so it runs from 10000 to the end of the sample at 20000.
    EXPECT_EQ(seq.sliceAt(2)->length(), 10000);
    seq.setSensitivity(99);
    EXPECT_EQ(seq.threshold(), 0);
    // At threshold 0 the slice at 5000 is active again and ends the first one there.
    EXPECT_EQ(seq.sliceAt(0)->length(), 5000);
    // The gate shortens slices without moving them; at this setting none may be longer than 1024
    // frames.
    seq.setGate(999);
    for (auto it = seq.begin(); it != seq.end(); ++it)
        EXPECT_LE(it->length(), 1024);
}

TEST(SliceSequence, SegmentsAroundTheLoopRange)
{
    auto sample = burstSample(20000, 5000);
    sample->setLoop(2, 2000, 15000);
    CSliceSequence seq(sample.get());
    seq.addSlice(slice(5000, 20000));
    seq.addSlice(slice(10000, 20000));
    // Makes both slices active, so that their positions count as boundaries.
    seq.setSensitivity(99);
    // The builder returns a list owned by the caller.
    std::unique_ptr<CSegmentList> list(buildSegmentList(*sample, &seq, false, false));
    std::vector<std::pair<int, int>> got;
    for (const CSegment& s : *list)
        got.emplace_back(s.start, s.end);
    // Loop ends cut the sample just as slices do: 2000 and 15000 come from the loop, 5000 and
    // 10000 from the slices. With no slices the loop alone leaves three pieces.
    EXPECT_EQ(got,
        (std::vector<std::pair<int, int>>{
            {0, 2000}, {2000, 5000}, {5000, 10000}, {10000, 15000}, {15000, 20000}}));
    CSliceSequence none(sample.get());
    list.reset(buildSegmentList(*sample, &none, false, false));
    EXPECT_EQ(list->size(), 3u);
}

TEST(SliceSequence, SustainLoopSearch)
{
    // One burst in 20000 frames, so the second slice is a long decay without a new attack to
    // disturb the search.
    auto sample = burstSample(20000, 20000);
    CSliceSequence seq(sample.get());
    seq.addSlice(slice(0, 20000, 3));
    seq.addSlice(slice(1000, 20000, 3));
    seq.computeLengths();
    std::unique_ptr<CSegmentList> list(buildSegmentList(*sample, &seq, false, true));
    ASSERT_EQ(list->size(), 2u);
    // Slice 0 to 1000 is shorter than the 1200 frames the search needs, so the whole segment
    // stands in as its sustain loop at unchanged gain.
    const CSegment& shortOne = list->front();
    EXPECT_EQ(shortOne.sustainStart, shortOne.start); // below 400 + 2 x 400 frames
    EXPECT_EQ(shortOne.sustainEnd, shortOne.end);
    EXPECT_EQ(shortOne.sustainGain, 1.0f);
    const CSegment& longOne = list->back();
    EXPECT_GT(longOne.sustainEnd, longOne.sustainStart);
    // The loop found must leave at least 400 frames before the end of the segment.
    EXPECT_LE(longOne.sustainEnd, longOne.end - 400);
    EXPECT_GT(longOne.sustainGain, 0.0f);
}

TEST(DspTables, SharedTablesAndCache)
{
    // The index is in cents with unchanged pitch at 12900, where the factor is 16384. An octave is
    // 1200 entries: 14100 doubles the factor and 11700 halves it.
    const int32_t* pitch = CDSPTables::pitchTable();
    EXPECT_EQ(pitch[12900], 16384);
    EXPECT_EQ(pitch[14100], 32768);
    EXPECT_EQ(pitch[11700], 8192);
    // Six weights for each of 256 positions between two frames, with weight k of position p at p +
    // 256 x k. Index 768 is position 0, weight 3: exactly on a frame that frame counts fully, and
    // its neighbour at 512 counts as 0.
    const float* t = CDSPTables::interpolationTable();
    EXPECT_EQ(t[768], 1.0f);
    // The weights must add up to 1 at each position, or a constant signal would change level with
    // the playback position.
    for (int p = 0; p < 256; ++p) {
        float s = 0;
        for (int k = 0; k < 6; ++k)
            s += t[p + 256 * k];
        ASSERT_NEAR(s, 1.0f, 1e-5f) << p;
    }
    EXPECT_NEAR(t[512], 0.0f, 1e-3f);
    CDSPTablesCache cache;
    CDSPTables* a = cache.acquire(44100);
    // A second request for the same rate shares the table and raises its count. The table stays
    // until the last release, after which find no longer knows it.
    EXPECT_EQ(cache.acquire(44100), a);
    EXPECT_EQ(a->referenceCount, 2);
    EXPECT_NEAR(a->increments()[0], 14.5f, 0.1f);
    EXPECT_EQ(a->decays()[1023], 1.0f);
    cache.release(44100);
    EXPECT_EQ(cache.find(44100), a);
    cache.release(44100);
    EXPECT_EQ(cache.find(44100), nullptr);
    // With the flag set, the top legacy value 127 goes to the last index, 1023, and not to the
    // nearest time.
    EXPECT_EQ(convertLegacyEnvelopeValue(127, true, 44100), 1023);
    for (int32_t v : {0, 20, 31, 64, 127})
        EXPECT_EQ(convertLegacyEnvelopeValue(v, false, 44100), nearestEnvelopeIndex(v, 44100)) << v;
}

TEST(Sequencer, TimeArithmeticStaysInRange)
{
    auto sample = burstSample(20000, 5000);
    CRendivoSequencer seq(sample.get());
    seq.setBars(1);
    seq.setTimeSignature(4, 4);
    seq.setMode(true);
    // At 20 BPM one 4/4 bar lasts 12 s, which is 12,000,000 frames at this output rate against
    // 20000 in the sample.
    seq.setOutputRate(1000000);
    seq.setTempo(20000);
    // Far outside the int32 range before conversion: clamped, no overflow.
    EXPECT_EQ(seq.toOutput(INT64_C(1) << 40, true), INT32_MAX);
    EXPECT_EQ(seq.toOutput(-(INT64_C(1) << 40), true), INT32_MIN);
    EXPECT_EQ(round64(INT64_C(1) << 40) % 64, 0);
    // Rounds to the nearest multiple of 64 for negative values too: -100 is closer to -128 than to
    // -64.
    EXPECT_EQ(round64(-100), -128);
    // A loop of no frames gives tempo 0 instead of a division by zero.
    EXPECT_EQ(tempoFromLength(0, 44100, 4), 0);
    EXPECT_EQ(tempoFromLength(88200, 44100, 4), 120000);
    // 999 beats in a millionth of a second would be far above the limit, so the result stops at
    // 999999.
    EXPECT_EQ(tempoFromLength(1, 1000000, 999), 999999);
}

TEST(Sequencer, PendingFramesAndTempoChange)
{
    auto sample = burstSample(44100, 11025, true);
    CSliceSequence seq(sample.get());
    for (int p = 0; p < 44100; p += 11025)
        seq.addSlice(slice(p, 20000, 3));
    CRendivoSequencer s(sample.get());
    s.setBars(1);
    s.setSliceSequence(&seq);
    s.setMode(true);
    // Segments are built from the slice sequence and so have to come after setSliceSequence.
    s.rebuildSegments();
    s.setTempo(120000);
    s.resetVoices();
    s.start();
    std::vector<float> l(100), r(100);
    float* const pair[2] = {l.data(), r.data()};
    // Audio is produced in blocks of 64 frames. A request for 100 needs two blocks, 128 frames,
    // and 28 are kept for the next call.
    s.render(pair, 100);
    std::vector<float> l2(28), r2(28);
    float* const pair2[2] = {l2.data(), r2.data()};
    s.render(pair2, 28); // served from the pending frames of the last block
    EXPECT_EQ(s.playState(), 2);
    // The tempo doubles while voices are sounding; the large render that follows has to carry on
    // from there.
    s.setTempo(240000);
    std::vector<float> big(44100), bigR(44100);
    float* const pair3[2] = {big.data(), bigR.data()};
    s.render(pair3, 44100);
    s.stop();
    s.render(pair3, 64);
    EXPECT_NE(s.playState(), 2); // stopping, or idle once the last voice is silent
    // 200 x 64 gives 12800 more frames, room for the remaining voices to fade until the state
    // falls to 0, idle.
    for (int i = 0; i < 200; ++i)
        s.render(pair3, 64);
    EXPECT_EQ(s.playState(), 0);
}

TEST(LoopFrame, HandlesAndProgress)
{
    // Applying the mapping twice gives back the start value. The mask maps to itself and 1 does
    // not map to 0, which keeps 0 free as the handle a failed create returns.
    EXPECT_EQ(objectFromHandle(objectFromHandle(12345u)), 12345u);
    EXPECT_EQ(objectFromHandle(kHandleMask), kHandleMask);
    EXPECT_NE(objectFromHandle(1u), 0u);
    // Static because a lambda turned into a plain function pointer cannot capture locals. Being
    // static it survives a repeated run of the test, hence the clear.
    static std::vector<int32_t> seen;
    seen.clear();
    auto cb = +[](int32_t percent, intptr_t) -> int32_t {
        seen.push_back(percent);
        return 0;
    };
    CCreateCallback zero(0, cb, 0); // a loop of no frames reports 100 %
    EXPECT_FALSE(zero.reportProgress(0));
    CCreateCallback some(10000, cb, 0);
    some.reportProgress(8192);
    // 8192 of 10000 frames is 81.92 %, which is cut to 81 and not rounded.
    EXPECT_EQ(seen, (std::vector<int32_t>{100, 81}));
    // Without a version record there is no global object (Open then reports false).
    EXPECT_THROW(CQLXDLL("x", "nothing here"), NSKestrum::XBase);
    EXPECT_THROW(CQLXDLL("x", nullptr), NSKestrum::XBase);
}

namespace {

struct DeviceValues {
    int attack, decay, compAttack, compRelease;
};

// Writes a loop under the given file version with fixed device values (0 and 127 for the
// transient, 60 and 30 for the compressor), then reads it back. The sequencer needs the decoded
// sample, so readSample comes before readSequencerSettings.
DeviceValues deviceValuesOf(int major, int minor)
{
    fixtures::Qlx2Layout s = fixtures::makeLoop(1, 4000, 1000);
    s.version[0] = major;
    s.version[1] = minor;
    s.version[2] = 0;
    s.trsh[0] = 0;
    s.trsh[1] = 127;
    s.comp[2] = 60;
    s.comp[3] = 30;
    const fixtures::Bytes b = fixtures::writeQlx2(s);
    CMemoryMedia media(int64_t(b.size()), b.data());
    CRendivoFile file(media);
    CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    CRendivoSequencer seq(sample.get());
    file.readSequencerSettings(seq);
    const CRendivoSampler& sm = seq.sampler();
    return {sm.transientAttack(), sm.transientDecay(), sm.compressorAttack(), sm.compressorRelease()};
}

} // namespace

TEST(Qlx2Devices, EnvelopeValuesByFileVersion)
{
    // From version 2 the stored numbers are already envelope indices and pass through unchanged.
    const DeviceValues v2 = deviceValuesOf(2, 0);
    EXPECT_EQ(v2.attack, 0);
    EXPECT_EQ(v2.decay, 127);
    EXPECT_EQ(v2.compAttack, 60);
    EXPECT_EQ(v2.compRelease, 30);
    // Version 1.0.0 stored 0..127 values: converted to envelope indices.
    const DeviceValues v1 = deviceValuesOf(1, 0);
    EXPECT_EQ(v1.attack, 0);
    EXPECT_EQ(v1.decay, 1023);
    // The expected indices belong to the old values 20 and 31, not to the stored 60 and 30, so the
    // compressor times pass through a conversion of their own first.
    EXPECT_EQ(v1.compAttack, nearestEnvelopeIndex(20, 44100));
    EXPECT_EQ(v1.compRelease, nearestEnvelopeIndex(31, 44100));
    // Any other version leaves the sampler's defaults.
    const DeviceValues v15 = deviceValuesOf(1, 5);
    EXPECT_EQ(v15.attack, 21);
    // Version 1.0 also ends at 1023, so this decay alone cannot tell a default from a converted
    // value; the other three can.
    EXPECT_EQ(v15.decay, 1023);
    EXPECT_EQ(v15.compAttack, 193);
    EXPECT_EQ(v15.compRelease, 350);
}

TEST(KestrumFiles, PathsVersionsAndOpenFiles)
{
    // A path needs a separator, because the directory part is kept with its trailing slash.
    EXPECT_THROW(CFileSpec("no-separator.ql2"), XBase);
    const CFileSpec file("/tmp/some dir/loop.ql2");
    EXPECT_EQ(file.directory(), "/tmp/some dir/");
    EXPECT_EQ(file.name(), "loop");
    EXPECT_EQ(file.extension(), ".ql2");
    EXPECT_EQ(file.fullPath(), "/tmp/some dir/loop.ql2");
    // The stage and the build come from the text: "beta 17" gives stage 3 and build 17. Without
    // such a word the stage is 4 and the build 0, even though the fourth number here is 5.
    const int numbers[4] = {2, 0, 1, 5};
    const CKestrumFileVersion beta = parseVersionString("2.0.1 beta 17", numbers);
    EXPECT_EQ(beta.stage, 3);
    EXPECT_EQ(beta.build, 17);
    const CKestrumFileVersion release = parseVersionString("2.0.1", numbers);
    EXPECT_EQ(release.stage, 4);
    EXPECT_EQ(release.build, 0);
    EXPECT_EQ(parseVersionString("1.0 development", numbers).stage, 1);
    EXPECT_TRUE(waveFileType() == CFileType("x", ".WAV", CFourCharCode("XXXX")));

    // A writable array, since mkstemp replaces the six X characters in place.
    char path[] = "/tmp/kestrum-file-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    {
        // The inner scope closes the file before it is unlinked.
        COpenFile f{CFileSpec(path)};
        EXPECT_EQ(f.size(), 10);
        char buf[4] = {};
        f.readAt(6, 4, buf);
        EXPECT_EQ(std::string(buf, 4), "6789");
        // readAt moves the position: four bytes from offset 6 end at 10.
        EXPECT_EQ(f.position(), 10);
        EXPECT_THROW(f.readAt(8, 4, buf), XRead);
        // Opened from a path alone, the file can be read but not written.
        EXPECT_THROW(f.writeAt(0, 1, buf), XWrite);
    }
    unlink(path);
    EXPECT_THROW(COpenFile{CFileSpec(std::string(path) + ".missing")}, XFileNotFound);
    EXPECT_THROW(throwFileError(EACCES), XFileLocked);
    EXPECT_THROW(throwFileError(ENOSPC), XDiskFull);
    // Running out of memory is reported as the standard exception and not as one of the library's
    // file errors.
    EXPECT_THROW(throwFileError(ENOMEM), std::bad_alloc);
}

TEST(Sequencer, StopThenStartBeforeARenderLeavesTheStop)
{
    auto sample = burstSample(44100, 11025);
    CSliceSequence slices(sample.get());
    for (int p = 0; p < 44100; p += 11025)
        slices.addSlice(slice(p, 20000, 3));
    CRendivoSequencer s(sample.get());
    s.setBars(1);
    s.setSliceSequence(&slices);
    s.setMode(true);
    s.rebuildSegments();
    s.start();
    std::vector<float> l(64), r(64);
    float* const pair[2] = {l.data(), r.data()};
    // One render is needed before the state can be 2, playing; the test is about a stop during
    // playback.
    s.render(pair, 64);
    ASSERT_EQ(s.playState(), 2);
    s.stop();
    s.start(); // still playing: does nothing, the stop stays
    EXPECT_TRUE(s.isStopped());
    // The stop is carried out here, when the next block is rendered.
    s.render(pair, 64);
    EXPECT_NE(s.playState(), 2);
}
