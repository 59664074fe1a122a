// Our readers and writer checked against independent tools: sox writes the
// files and decodes them to raw floats; libsndfile writes loops into WAV and
// AIFF files and reads back the files our writer makes.
#include "SampleTestSupport.h"

#include <sndfile.h>

#include <cstring>
#include <fstream>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// Expects 32-bit floats in the host's byte order; the caller has sox write little-endian. A file
// that cannot be opened gives an empty vector, which the caller's size check catches, and up to 3
// stray bytes at the end are dropped.
std::vector<float> readRawFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// For each format, channel count, rate and file type, sox makes a noise file and decodes it to raw
// floats, and our loader must give the same values exactly, both as stored and inflated to float.
TEST(IndependentTools, FramesEqualSoxSampleForSample)
{
    // Checked first, so a machine without sox fails with a clear reason and not on the first file.
    ASSERT_EQ(runTool("sox --version"), 0) << "sox is needed";
    TempFolder tmp;
    struct Format {
        const char* name;
        const char* encoding;
        int bits;
    } formats[] = {{"8", "-e unsigned", 8}, {"16", "-e signed", 16}, {"24", "-e signed", 24},
        {"f32", "-e floating-point", 32}};
    int compared = 0;
    for (const Format& f : formats) {
        for (int channels : {1, 2}) {
            for (int rate : {22050, 44100, 96000}) {
                // wavpcm keeps a plain fmt chunk; sox's own wav writes the
                // extensible header for 24-bit and float files.
                for (const char* type : {"wavpcm", "wav", "aiff"}) {
                    const bool aiff = std::strcmp(type, "aiff") == 0;
                    if (aiff && f.bits == 32)
                        continue; // no float AIFF
                    const std::string stem = std::string(f.name) + "_" + std::to_string(channels) + "_"
                        + std::to_string(rate) + "_" + type;
                    const std::string file = stem + (aiff ? ".aiff" : ".wav");
                    // 8-bit samples are signed in AIFF but unsigned in WAV.
                    const std::string encoding = aiff && f.bits == 8 ? "-e signed" : f.encoding;
                    // Noise reaches every bit of the word.
                    const std::string make = "sox -D -n -r " + std::to_string(rate) + " -c "
                        + std::to_string(channels) + " -b " + std::to_string(f.bits) + " " + encoding + " -t "
                        + type + " " + tmp.native(file) + " synth 0.3 whitenoise vol 0.9";
                    // The -D option turns off sox's dither, which would add noise of its own while
                    // the file is made.
                    ASSERT_EQ(runTool(make), 0) << make;
                    ASSERT_EQ(runTool("sox " + tmp.native(file) + " -t raw -e floating-point -b 32 -L "
                                  + tmp.native(stem + ".raw")),
                        0);
                    const std::vector<float> expected = readRawFloats(tmp.native(stem + ".raw"));
                    // valueAt gives floats on the same scale for both ways of storing, so one
                    // expected vector serves both passes.
                    for (bool inflate : {false, true}) {
                        SampleData s;
                        s.inflateToFloat = inflate;
                        ASSERT_EQ(loadSampleFile(s, tmp.path(file), true, 0), kSampleOk) << file;
                        ASSERT_EQ(s.rate, rate);
                        ASSERT_EQ(s.channels, channels);
                        // This must be fatal and come before the comparison, which indexes
                        // expected by our frame count.
                        ASSERT_EQ(static_cast<std::size_t>(s.frames) * channels, expected.size()) << file;
                        // Counted and checked once per file; an expectation for every sample could
                        // print thousands of failures.
                        int mismatches = 0;
                        for (int i = 0; i < s.frames; ++i)
                            for (int c = 0; c < channels; ++c)
                                mismatches += s.channelBuffer(c)->valueAt(i) != expected[i * channels + c];
                        EXPECT_EQ(mismatches, 0) << file << (inflate ? " as floats" : " as stored");
                        ++compared;
                    }
                }
            }
        }
    }
    // Two passes over each file: the two WAV types take 4 formats x 2 channel counts x 3 rates, 48
    // files, and AIFF takes 3 x 2 x 3 = 18, so 132 comparisons. The count shows that no
    // combination was skipped unnoticed.
    EXPECT_EQ(compared, 2 * (2 * 4 * 2 * 3 + 3 * 2 * 3));
}

struct LoopPoints {
    int start, length;
};

/// A file written by libsndfile with the given loops; format is the major format.
void writeWithLibsndfile(
    const std::string& path, int format, int bits, const std::vector<SF_INSTRUMENT>& inst, int frames)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format | (bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Only the first instrument is used, copied because sf_command takes a pointer to non-const
    // data.
    SF_INSTRUMENT i = inst.front();
    ASSERT_EQ(sf_command(f, SFC_SET_INSTRUMENT, &i, sizeof i), SF_TRUE);
    std::vector<short> data(static_cast<std::size_t>(frames));
    // Frame k holds k x 7, cut to 16 bits: frame 100 is 700, frame 4681 is 32767, and frame 4682
    // wraps to -32762. The AIFF part of the loop test relies on frame 100.
    for (int k = 0; k < frames; ++k)
        data[k] = static_cast<short>(k * 7);
    ASSERT_EQ(sf_writef_short(f, data.data(), frames), frames);
    sf_close(f);
}

// The same two loops, 1000 to 5000 and 6000 to 9000, go through a WAV and an AIFF file. In both
// cases libsndfile's own reading of the file is the reference for the positions our loader finds.
TEST(IndependentTools, LoopsWrittenByLibsndfile)
{
    TempFolder tmp;
    SF_INSTRUMENT inst{};
    inst.basenote = 48;
    inst.velocity_hi = 127;
    inst.key_hi = 127;
    inst.loop_count = 2;
    // The fields are mode, start, end and count, with the end one past the last frame of the loop.
    inst.loops[0] = {SF_LOOP_FORWARD, 1000, 5000, 0};
    inst.loops[1] = {SF_LOOP_ALTERNATING, 6000, 9000, 0};

    // WAV: smpl loops in file order.
    writeWithLibsndfile(tmp.native("l.wav"), SF_FORMAT_WAV, 16, {inst}, 12000);
    SampleData w;
    ASSERT_EQ(loadSampleFile(w, tmp.path("l.wav"), true, 0), kSampleOk);
    EXPECT_EQ(w.rootKey, 48);

    // What libsndfile itself reads back from the same file.
    SF_INFO info{};
    SNDFILE* f = sf_open(tmp.native("l.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    SF_INSTRUMENT back{};
    ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &back, sizeof back), SF_TRUE);
    sf_close(f);
    ASSERT_EQ(back.loop_count, 2);
    for (int k = 0; k < 2; ++k) {
        // Both WAV loops load as mode 3, also the alternating one; mode 4 appears only for the
        // AIFF sustain loop below.
        EXPECT_EQ(w.loops[k].mode, 3);
        EXPECT_EQ(w.loops[k].start, static_cast<int>(back.loops[k].start)) << k;
        // libsndfile gives the end one past the last frame of the loop.
        EXPECT_EQ(w.loops[k].start + w.loops[k].length, static_cast<int>(back.loops[k].end)) << k;
    }

    // AIFF: libsndfile no longer writes INST and MARK chunks, so they are
    // added to its file here (names of odd and even lengths, padded as the
    // format asks); libsndfile's own reading of them is the reference.
    for (int bits : {16, 24}) {
        writeWithLibsndfile(tmp.native("l.aiff"), SF_FORMAT_AIFF, bits, {inst}, 12000);
        ByteVec file = tmp.read("l.aiff");
        // The FORM header is 12 bytes: id, size and type. The size at bytes 4 to 7 is overwritten
        // below.
        ASSERT_GE(file.size(), 12u);
        appendChunk(file, "MARK",
            markChunk({{1, 1000, "sus"}, {2, 5000, "sustain end"}, {3, 6000, "re"}, {4, 9000, "rel end"}}),
            true, true);
        appendChunk(file, "INST", instChunk(48, 1, 1, 2, 2, 3, 4), true, true);
        // The FORM size leaves out the 8 bytes of the id and the size itself. It has to be worked
        // out after both chunks are appended, or they would lie outside the form and a reader
        // could stop before them.
        const std::uint32_t formSize = static_cast<std::uint32_t>(file.size() - 8);
        // Big-endian, so k = 0 takes the top byte with a shift of 24 and k = 3 the lowest with a
        // shift of 0.
        for (int k = 0; k < 4; ++k)
            file[4 + k] = static_cast<unsigned char>(formSize >> (24 - 8 * k));
        tmp.write("l.aiff", file);

        SF_INFO ainfo{};
        SNDFILE* af = sf_open(tmp.native("l.aiff").c_str(), SFM_READ, &ainfo);
        ASSERT_NE(af, nullptr);
        SF_INSTRUMENT ref{};
        ASSERT_EQ(sf_command(af, SFC_GET_INSTRUMENT, &ref, sizeof ref), SF_TRUE);
        sf_close(af);
        // Fatal, because the loops of ref are compared below and mean nothing if libsndfile did
        // not find both.
        ASSERT_EQ(ref.loop_count, 2);

        SampleData a;
        ASSERT_EQ(loadSampleFile(a, tmp.path("l.aiff"), true, 0), kSampleOk);
        EXPECT_EQ(a.rootKey, ref.basenote);
        EXPECT_EQ(a.loops[0].mode, 4);
        EXPECT_EQ(a.loops[1].mode, 3);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(a.loops[k].start, static_cast<int>(ref.loops[k].start)) << bits << " " << k;
            EXPECT_EQ(a.loops[k].start + a.loops[k].length, static_cast<int>(ref.loops[k].end))
                << bits << " " << k;
        }
        EXPECT_EQ(a.loops[0].start, 1000);
        EXPECT_EQ(a.loops[1].length, 3000);
        // libsndfile reports every AIFF loop as a forward loop; the play mode
        // 2 of the release loop (forward and backward) is checked here.
        EXPECT_EQ(a.loops[0].alternate, 0);
        EXPECT_EQ(a.loops[1].alternate, 1);
        // Holds at both depths: a 16-bit word of 700 becomes 700 x 256 in 24 bits, and divided by
        // 8388608 that is again 700 / 32768.
        EXPECT_EQ(a.channelBuffer(0)->valueAt(100), static_cast<float>(700) / 32768.0f);
    }
}

TEST(IndependentTools, OurWavFilesReadBackThroughLibsndfile)
{
    TempFolder tmp;
    // The last case has 2001 mono frames of 3 bytes, 6003 in all. It is the one case with an odd
    // data size, so the data chunk needs a pad byte.
    struct Case {
        int bits, channels, frames, loops;
    } cases[] = {{16, 2, 3000, 0}, {16, 1, 3000, 1}, {16, 2, 3000, 3}, {24, 2, 3000, 0}, {24, 1, 3000, 1},
        {24, 2, 3000, 3}, {32, 2, 3000, 0}, {32, 1, 3000, 1}, {32, 2, 3000, 3}, {24, 1, 2001, 1}};
    for (const Case& c : cases) {
        SampleData s;
        s.allocate(c.channels, 32, 48000.0f, c.frames);
        // The values run from -1000 / 1024 to 1000 / 1024, so none clips, and each is a whole
        // number of 16-bit steps (1 / 1024 is 32 of them). The second channel is shifted by 11 so
        // that swapped channels show up.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.frames; ++i)
                s.channelsFloat[ch].frames()[i]
                    = static_cast<float>(((i * 37 + ch * 11) % 2001) - 1000) / 1024.0f;
        // Start and length both change with k, so loops written in the wrong order are noticed.
        // The third runs from 1100 to 1302, well inside the shortest file.
        for (int k = 0; k < c.loops; ++k)
            s.loops[k] = {100 + 500 * k, 200 + k, 0, 0, 3};
        const std::string name = "w" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + "_"
            + std::to_string(c.frames) + "_" + std::to_string(c.loops) + ".wav";
        ASSERT_EQ(writeWaveFile(s, tmp.path(name), c.bits, nullptr, false), kSampleOk) << name;

        // Our own reader of the file gives the stored words.
        SampleData ours;
        // Inflated so that every bit depth can be compared with the floats libsndfile returns.
        ours.inflateToFloat = true;
        ASSERT_EQ(loadSampleFile(ours, tmp.path(name), true, 0), kSampleOk) << name;

        SF_INFO info{};
        SNDFILE* f = sf_open(tmp.native(name).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, c.frames) << name;
        EXPECT_EQ(info.channels, c.channels) << name;
        EXPECT_EQ(info.samplerate, 48000) << name;
        std::vector<float> frames(static_cast<std::size_t>(c.frames) * c.channels);
        EXPECT_EQ(sf_readf_float(f, frames.data(), c.frames), c.frames) << name;
        int mismatches = 0;
        // libsndfile returns interleaved frames, while our reader keeps one buffer per channel.
        for (int i = 0; i < c.frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                mismatches += frames[i * c.channels + ch] != ours.channelBuffer(ch)->valueAt(i);
        EXPECT_EQ(mismatches, 0) << name;

        SF_INSTRUMENT inst{};
        // libsndfile reports an instrument only if the file carries one, so a sample without loops
        // must give a file without that chunk.
        const bool hasInst = sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE;
        sf_close(f);
        EXPECT_EQ(hasInst, c.loops > 0) << name;
        if (hasInst) {
            // Fatal, since the loop below indexes both records up to c.loops.
            ASSERT_EQ(inst.loop_count, c.loops) << name;
            for (int k = 0; k < c.loops; ++k) {
                EXPECT_EQ(static_cast<int>(inst.loops[k].start), s.loops[k].start) << name;
                EXPECT_EQ(static_cast<int>(inst.loops[k].end), s.loops[k].start + s.loops[k].length) << name;
            }
        }
    }
}

TEST(IndependentTools, OddListChunkBeforeData)
{
    // A LIST chunk of 15 bytes (padded, as the format asks) before the data.
    TempFolder tmp;
    // INFO, ISFT and the little-endian size 3 take 12 bytes, and the text with its closing zero
    // takes 3. A reader that moved on by 15 and not 16 would look for the data chunk's id at the
    // pad byte and miss it.
    const ByteVec list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'z', 'v', 0};
    tmp.write("list.wav",
        riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16)}, {"LIST", list}, {"data", le16Words({1, -2, 3})}}));
    SF_INFO info{};
    SNDFILE* f = sf_open(tmp.native("list.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // libsndfile's words are the reference, so a wrongly built file shows up here before our
    // reader is tried.
    short words[3] = {};
    EXPECT_EQ(sf_readf_short(f, words, 3), 3);
    sf_close(f);
    SampleData s;
    ASSERT_EQ(loadSampleFile(s, tmp.path("list.wav"), true, 0), kSampleOk);
    // Fatal, because the loop reads three frames from the buffer.
    ASSERT_EQ(s.frames, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.channels16[0].frames()[i], words[i]);
}

} // namespace
