// QLX1 and Rendivo 1.x loops: AIFF files made by sox with MARK, INST and APPL
// chunks appended, read through the exports and through the reader itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "loopslice/LoopFixtures.h"
#include "loopslice/QlxLoader.h"
#include "loopslice/core/RendivoFile.h"
#include "loopslice/core/Sequencer.h"

using namespace fixtures;

namespace {

int32_t createCode(const Bytes& b)
{
    // A nonzero start value shows that a failed create really writes 0 to the handle.
    QLXLoopHandle h = 5;
    const int32_t rc = loadedLibrary().create(&h, b.data(), int32_t(b.size()), nullptr, 0);
    if (rc == QLX_OK)
        loadedLibrary().destroy(&h);
    else
        EXPECT_EQ(h, 0u);
    return rc;
}

int32_t infoOf(const Bytes& b, QLXLoopInfo& info)
{
    // Cleared first so that fields left over from an earlier file cannot satisfy a check.
    info = QLXLoopInfo{};
    return loadedLibrary().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof info, &info);
}

// 50000 frames: a ramp for the first slice's audio, then noise.
std::vector<int16_t> qlx1Audio()
{
    std::vector<int16_t> v = noise(50000, 5);
    // Frame i holds i - 10000, from -10000 at frame 0 to 9999 at frame 19999, so a read that is
    // one frame off gives a different value.
    for (int i = 0; i < 20000; ++i)
        v[size_t(i)] = int16_t(i - 10000);
    return v;
}

// count and versionMajor let a case store values that disagree with the entries. The tempo 125000
// is in thousandths of a beat per minute, that is 125 BPM.
Bytes qlx1File(uint32_t loopTicks, const std::vector<Qlx1Entry>& entries, std::optional<uint16_t> count = {},
    int versionMajor = 1)
{
    Bytes f = soxAiff(qlx1Audio(), 44100);
    appendChunk(f, "APPL", appl("QLX ", qlx1Payload(loopTicks, entries, 125000, count, versionMajor)));
    return f;
}

Bytes rendivoFile(const RendivoLayout& layout, int channels = 1, int bits = 16, bool loop = true)
{
    // The fixture takes interleaved samples, so the count grows with the channels and the file
    // keeps 30000 frames. The loop added below covers frames 0 to 22050, two seconds at 11025 Hz.
    Bytes f = soxAiff(sineMix(size_t(30000) * channels, 11025), 11025, channels, bits);
    if (loop)
        appendLoop(f, 0, 22050);
    appendChunk(f, "APPL", appl("Dvno", rendivoPayload(layout)));
    return f;
}

RendivoLayout threeSlices()
{
    RendivoLayout s;
    s.entries = {{0, false, 0, 30000}, {0, false, 7000, 30000}, {2, false, 15000, 10}};
    return s;
}

} // namespace

TEST(Qlx1, RebuildsTheSampleFromPackedSlices)
{
    // An entry is source frame, frame count and tick. The first slice has 1920 ticks for 20000
    // frames, about 10.4 per tick; the second has 3840 - 1920 ticks for 30000 frames, 15.625 per
    // tick. The larger factor leaves room for both, and 3840 x 15.625 gives the 60000 frames
    // expected below.
    const Bytes f = qlx1File(3840, {{0, 20000, 0}, {20000, 30000, 1920}});
    QLXLoopInfo info;
    ASSERT_EQ(infoOf(f, info), QLX_OK);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sliceCount, 2);
    EXPECT_EQ(info.tempo, 125000);
    // One bar of four beats at 15360 units per beat.
    EXPECT_EQ(info.ppqLength, 4 * 15360);
    // 60000 frames at 44100 Hz last about 1.36 s, so four beats come to 176400, unlike the 125000
    // stored in the file.
    EXPECT_EQ(info.originalTempo, qlx::tempoFromLength(60000, 44100, 4));

    NSKestrum::CMemoryMedia media(int64_t(f.size()), f.data());
    qlx::CRendivoFile file(media);
    EXPECT_EQ(file.info().format.length, 60000); // f = 30000 / 1920 = 15.625 frames per tick
    EXPECT_EQ(file.info().bars, 1);
    EXPECT_EQ(file.info().beats, 0);
    qlx::CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    ASSERT_EQ(sample->frameCount(), 60000);
    const std::vector<int16_t> audio = qlx1Audio();
    EXPECT_EQ(sample->read16(0, 1), audio[0]);
    EXPECT_EQ(sample->read16(19999, 1), audio[19999]);
    EXPECT_EQ(sample->read16(25000, 1), 0); // between the slices' audio
    // Tick 1920 x 15.625 is frame 30000, where the second slice begins with source frame 20000.
    EXPECT_EQ(sample->read16(30000, 1), audio[20000]);
    EXPECT_EQ(sample->read16(59999, 1), audio[49999]);
    EXPECT_EQ(createCode(f), QLX_OK);
}

TEST(Qlx1, LateFirstSliceGetsAFlaggedSliceAtZero)
{
    const Bytes f = qlx1File(3840, {{0, 20000, 480}, {20000, 30000, 1920}});
    NSKestrum::CMemoryMedia media(int64_t(f.size()), f.data());
    qlx::CRendivoFile file(media);
    qlx::CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    sample->attachPreview();
    qlx::CSliceSequence seq(sample.get());
    file.readSlices(seq);
    // Two entries give three slices. With the first at tick 480 the start of the loop would belong
    // to no slice, so the reader puts one at position 0 and flags it.
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq.begin()->position(), 0);
    EXPECT_TRUE(seq.begin()->flag());
    // Sensitivity 99 means a level threshold of 0, so no slice is hidden for being quiet.
    EXPECT_EQ(seq.sensitivity(), 99);
}

// A loop file and what QLXCreate and the header read answer for it.
struct LoopCase {
    const char* name;
    // A function and not the bytes themselves, so that a file is built when its test runs and not
    // while the suite is being registered.
    std::function<Bytes()> make;
    // Expected return codes: 1 for success, 106 for a file that is refused, 108 for a loop of zero
    // length.
    int32_t create, info;
};

// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoopFileCodes : public ::testing::TestWithParam<LoopCase> { };

// Runs the same bytes through the full load and the header-only read. The two codes are stored
// separately, so a case can state a difference between them, though in the cases below they agree.
TEST_P(LoopFileCodes, CodesThroughBothEntries)
{
    const Bytes f = GetParam().make();
    EXPECT_EQ(createCode(f), GetParam().create);
    QLXLoopInfo info;
    EXPECT_EQ(infoOf(f, info), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(Qlx1, LoopFileCodes,
    ::testing::Values(LoopCase{"Valid",
                          [] {
                              return qlx1File(3840, {{0, 20000, 0}, {20000, 30000, 1920}});
                          },
                          1, 1},
        // Tick positions running backwards make the frames-per-tick factor absurd.
        LoopCase{"BackwardTicks",
            [] {
                return qlx1File(3840, {{0, 20000, 1920}, {20000, 30000, 0}});
            },
            106, 106},
        LoopCase{"HugeLength",
            [] {
                // The first slice has a single tick for 20000 frames. At that factor nearly 2^32
                // ticks would mean some 8.6 x 10^13 frames, far beyond a 32-bit length.
                return qlx1File(0xFFFFFFF0u, {{0, 20000, 0}, {20000, 30000, 1}});
            },
            106, 106},
        LoopCase{"CountBeyondPayloadIsCut",
            [] {
                // The stored count of 900 is not trusted over the payload, which holds two
                // entries; the file still loads.
                return qlx1File(3840, {{0, 20000, 0}, {20000, 30000, 1920}}, 900);
            },
            1, 1},
        LoopCase{"CountZero",
            [] {
                // A stored count of 0 is refused even though an entry follows. NoEntries below is
                // the reverse, a count of 5 with no entry, and ends in the zero-length code
                // instead.
                return qlx1File(3840, {{0, 20000, 0}}, 0);
            },
            106, 106},
        LoopCase{"Version2",
            [] {
                return qlx1File(3840, {{0, 20000, 0}}, {}, 2);
            },
            106, 106},
        LoopCase{"SourceBeyondAudio",
            [] {
                // Source frame 900000 lies far past the 50000 frames of audio, yet the file is
                // accepted.
                return qlx1File(3840, {{0, 20000, 0}, {900000, 30000, 1920}});
            },
            1, 1},
        LoopCase{"StereoAiff",
            [] {
                // The audio must be mono; the APPL chunk itself is well formed here, so the
                // channel count is what gets the file refused.
                Bytes f = soxAiff(noise(2000, 3), 44100, 2);
                appendChunk(f, "APPL", appl("QLX ", qlx1Payload(3840, {{0, 500, 0}})));
                return f;
            },
            106, 106},
        // A loop of no frames or no beats has zero loop length, for both entries.
        LoopCase{"ZeroTicks",
            [] {
                return qlx1File(0, {{0, 20000, 0}});
            },
            108, 108},
        LoopCase{"NoAudioInSlices",
            [] {
                return qlx1File(3840, {{0, 0, 0}, {0, 0, 1920}});
            },
            108, 108},
        LoopCase{"NoEntries", [] { return qlx1File(3840, {}, 5); }, 108, 108},
        LoopCase{"ShortOfABeat",
            [] {
                // 3840 ticks make four beats, so one beat is 960 ticks and 900 ticks round down to
                // no beat.
                return qlx1File(900, {{0, 20000, 0}});
            },
            108, 108}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rendivo, ReadsTheLoopAndItsSettings)
{
    RendivoLayout layout = threeSlices();
    // A setting picks a row of a table: 7 gives the tail of 40 and the decay of 750 checked below.
    layout.transient = 7;
    const Bytes f = rendivoFile(layout);
    QLXLoopInfo info;
    ASSERT_EQ(infoOf(f, info), QLX_OK);
    EXPECT_EQ(info.tempo, 120000); // 4 beats in 2 s
    EXPECT_EQ(info.originalTempo, 120000);
    EXPECT_EQ(info.sampleRate, 11025);
    EXPECT_EQ(info.sliceCount, 3);

    NSKestrum::CMemoryMedia media(int64_t(f.size()), f.data());
    qlx::CRendivoFile file(media);
    qlx::CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    // The sample carries the loop from the AIFF markers, not the whole 30000 frames.
    EXPECT_EQ(sample->loopStart(), 0);
    EXPECT_EQ(sample->loopEnd(), 22050);
    qlx::CRendivoSequencer seq(sample.get());
    file.readSequencerSettings(seq);
    EXPECT_EQ(seq.sampler().transientTail(), 40);
    EXPECT_EQ(seq.sampler().transientDecay(), 750);
    EXPECT_EQ(seq.tempo(), 120000);
    EXPECT_TRUE(seq.processing());

    QLXLoopHandle h = 0;
    ASSERT_EQ(loadedLibrary().create(&h, f.data(), int32_t(f.size()), nullptr, 0), QLX_OK);
    QLXCreatorStrings cs;
    // This format yields no creator strings, which is reported by a code of its own and not as
    // empty text.
    EXPECT_EQ(loadedLibrary().getCreatorInfo(h, sizeof cs, &cs), QLX_NO_CREATOR_INFO);
    loadedLibrary().destroy(&h);
}

TEST(Rendivo, StoredTempoSetsPitch)
{
    RendivoLayout layout = threeSlices();
    layout.useStoredTempo = true;
    // Twice the 120000 that four beats in two seconds give, so playback is twice as fast and the
    // pitch rises by 1200 cents.
    layout.tempo = 240000;
    const Bytes f = rendivoFile(layout);
    NSKestrum::CMemoryMedia media(int64_t(f.size()), f.data());
    qlx::CRendivoFile file(media);
    qlx::CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    qlx::CRendivoSequencer seq(sample.get());
    file.readSequencerSettings(seq);
    EXPECT_EQ(seq.tempo(), 240000);
    EXPECT_EQ(seq.sampler().pitch(), 1200); // one octave up
}

TEST(Rendivo, TransientSettingOutsideTheTableIsClamped)
{
    RendivoLayout layout = threeSlices();
    // Far past the end of the settings table; the reader must use a limit of the table instead of
    // indexing with the stored value.
    layout.transient = 999;
    const Bytes f = rendivoFile(layout);
    NSKestrum::CMemoryMedia media(int64_t(f.size()), f.data());
    qlx::CRendivoFile file(media);
    qlx::CQLX2DecompressCallback none;
    const auto sample = file.readSample(none);
    qlx::CRendivoSequencer seq(sample.get());
    file.readSequencerSettings(seq);
    EXPECT_EQ(seq.sampler().transientTail(), 100);
}

TEST(Rendivo, BarsHighByte)
{
    RendivoLayout layout = threeSlices();
    // 257 is 0x0101. A reader that took just the low byte would see one bar and answer 61440
    // instead of 15790080.
    layout.bars = 257;
    QLXLoopInfo info;
    ASSERT_EQ(infoOf(rendivoFile(layout), info), QLX_OK);
    EXPECT_EQ(info.ppqLength, 15360 * 257 * 4);
}

INSTANTIATE_TEST_SUITE_P(Rendivo, LoopFileCodes,
    ::testing::Values(LoopCase{"Valid", [] { return rendivoFile(threeSlices()); }, 1, 1},
        LoopCase{"NoLoop", [] { return rendivoFile(threeSlices(), 1, 16, false); }, 106, 106},
        LoopCase{"Stereo", [] { return rendivoFile(threeSlices(), 2); }, 106, 106},
        LoopCase{"TwentyFourBits", [] { return rendivoFile(threeSlices(), 1, 24); }, 106, 106},
        LoopCase{"ZeroLength",
            [] {
                // Bars and beats are both cleared, since either one alone would still give the
                // loop a length.
                RendivoLayout s = threeSlices();
                s.bars = 0;
                s.beats = 0;
                return rendivoFile(s);
            },
            108, 108},
        LoopCase{"Version1_1",
            [] {
                RendivoLayout s = threeSlices();
                s.versionMinor = 1;
                return rendivoFile(s);
            },
            106, 106},
        LoopCase{"CountBeyondPayloadIsCut",
            [] {
                // As with QLX1, an exaggerated entry count is limited to what the payload holds.
                RendivoLayout s = threeSlices();
                s.storedCount = 60000;
                return rendivoFile(s);
            },
            1, 1},
        LoopCase{"ForeignFirstAppl",
            [] {
                // The file holds a valid "Dvno" chunk, but behind a foreign APPL chunk. It is
                // refused, because the search does not go on past the first APPL.
                Bytes f = soxAiff(sineMix(30000, 11025), 11025);
                appendLoop(f, 0, 22050);
                appendChunk(f, "APPL", appl("othr", Bytes(20, 0)));
                appendChunk(f, "APPL", appl("Dvno", rendivoPayload(threeSlices())));
                return f;
            },
            106, 106}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rendivo, NegativeSampleRateRendersWithoutReadingOutside)
{
    Bytes f = rendivoFile(threeSlices());
    const std::string comm = "COMM";
    auto at = std::search(f.begin(), f.end(), comm.begin(), comm.end());
    ASSERT_NE(at, f.end());
    // After the code and size (8 bytes) COMM holds channels (2), frames (4) and bits (2), so the
    // rate starts at byte 16 from the code.
    f[size_t(at - f.begin()) + 16] |= 0x80; // sign bit of the 80-bit rate
    QLXLoopHandle h = 0;
    // The file is accepted in spite of its rate; what follows checks that rendering copes with it.
    ASSERT_EQ(loadedLibrary().create(&h, f.data(), int32_t(f.size()), nullptr, 0), QLX_OK);
    QLXLoopInfo info{};
    ASSERT_EQ(loadedLibrary().getInfo(h, sizeof info, &info), QLX_OK);
    EXPECT_LT(info.sampleRate, 0);
    for (int32_t i = 0; i < info.sliceCount; ++i) {
        QLXSliceRecord r{};
        ASSERT_EQ(loadedLibrary().getSliceInfo(h, i, sizeof r, &r), QLX_OK);
        // At least one frame, so that l.data() points at real storage even for a slice of no
        // length.
        std::vector<float> l(size_t(std::max(r.sampleLength, 1)));
        // A mono loop needs no right buffer.
        QLXOutputBuffers out{l.data(), nullptr};
        EXPECT_EQ(loadedLibrary().renderSlice(h, i, int32_t(l.size()), &out), QLX_OK);
    }
    ASSERT_EQ(loadedLibrary().startPreview(h), QLX_OK);
    std::vector<float> l(4096);
    QLXOutputBuffers out{l.data(), nullptr};
    EXPECT_EQ(loadedLibrary().renderPreviewBatch(h, 4096, &out), QLX_OK);
    EXPECT_EQ(loadedLibrary().stopPreview(h), QLX_OK);
    loadedLibrary().destroy(&h);
}

TEST(Rendivo, FrameCountBeyondTheSoundDataIsRefusedBeforeAllocating)
{
    Bytes f = rendivoFile(threeSlices());
    const std::string comm = "COMM";
    // The frame count sits at byte 10: code (4), size (4) and channels (2) come before it, and it
    // is stored high byte first.
    const size_t at = size_t(std::search(f.begin(), f.end(), comm.begin(), comm.end()) - f.begin());
    // COMM frames = 0x4B000000: a 2.5 GB sample from a 60 KB file.
    f[at + 10] = 0x4B;
    f[at + 11] = f[at + 12] = f[at + 13] = 0;
    // The claimed length is compared with the sound data, so the answer is a file error and not a
    // failed allocation.
    EXPECT_EQ(createCode(f), QLX_BAD_FILE);
}
