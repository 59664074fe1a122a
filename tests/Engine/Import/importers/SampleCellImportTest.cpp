// SampleCell instruments and banks: the chunk reader in its four byte orders
// and on damaged files, the modulation conversion on records, and whole
// instruments and banks written by tests/tools/mksc.py, imported and played.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Group.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Import/importers/SampleCell.h"
#include "Engine/Patch/PatchLoader.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"
#include "tests/Engine/Base/streaming/DialogTestSupport.h"
#include "tests/Engine/Core/PlayedInstrument.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"
#include "tests/support/PitchEstimate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace hl = oslayer::ui::headless;

/// Writes a chunk file from its JSON description with the fixture script.
void mksc(const fs::path& out, const std::string& json)
{
    // The description stays beside the output as "<out>.json", so a chunk file and the text it was
    // made from can be compared after a failed run. An existing description or output of the same
    // name is written over.
    const fs::path desc = out.string() + ".json";
    std::ofstream(desc) << json;
    // Debian's interpreter when there is one: it starts at once.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = python + " " + std::string(ZORVIK_SOURCE_DIR) + "/tests/tools/mksc.py "
        + desc.string() + " " + out.string();
    // A fatal assertion in this helper leaves only the helper, not the test that called it. The
    // test goes on, and a file that was not written shows up later as an empty read or a failed
    // load.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string readBytes(const fs::path& p)
{
    // A file that cannot be opened gives an empty string, not an error: the iterator over an
    // unopened stream equals the end iterator at once. The mode must be binary, since the chunk
    // data holds arbitrary byte values.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Every record of a read file as one text, for comparing reads.
std::string dump(const SampleCellFile& f)
{
    // The text leaves out bigEndianNumbers and filaSeen. The first differs by design between files
    // whose records must compare equal, so adding it would break the comparison of the byte
    // orders. A new record field has to be added here, or a difference in it goes unnoticed.
    std::ostringstream o;
    o << "genp " << f.hasGenP;
    for (std::int16_t v : f.general)
        o << ' ' << v;
    o << "\nfiles";
    // The hex flag sticks to the stream, so it is set back to decimal right after the type;
    // otherwise the numbers of all later lists would be printed in hex. The brackets keep an empty
    // name visible as an entry of its own.
    for (const auto& x : f.files)
        o << " [" << x.name << ' ' << std::hex << x.type << std::dec << ']';
    o << "\npaths";
    for (const auto& x : f.paths)
        o << " [" << x << ']';
    o << "\nsamples";
    for (const auto& s : f.samples)
        o << " [" << s.fileIndex << ' ' << s.start << ' ' << s.end << ' ' << s.loop1 << ' ' << s.loop2 << ']';
    o << "\nranges";
    for (const auto& r : f.ranges) {
        o << " {" << r.highKey;
        for (const auto& l : r.layers)
            o << " [" << l.first << ' ' << l.second << ' ' << l.velocity << ' ' << l.level << ' ' << l.reverse
              << ' ' << l.rootKey << ']';
        o << '}';
    }
    o << "\nenv";
    for (const auto& e : f.envelopes)
        o << " [" << e.attack << ' ' << e.decay << ' ' << e.sustain << ' ' << e.release << ' ' << e.depth
          << ']';
    o << "\nlfo";
    for (const auto& l : f.lfos)
        o << " [" << l.rate << ' ' << l.depth << ' ' << l.waveform << ']';
    o << "\nmod";
    for (const auto& m : f.modulations)
        o << " [" << m.source << ' ' << m.destination << ' ' << m.amount << ']';
    o << "\nbank";
    for (const auto& e : f.entries)
        o << " [" << e.volume << ' ' << e.pan << ' ' << e.playMode << ' ' << e.midiChannel << ' ' << e.lowKey
          << ' ' << e.highKey << ']';
    return o.str();
}

class SampleCellFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files. Tests in one process use the same path one after the other, each finding
        // it newly made because TearDown removes it.
        dir = fs::temp_directory_path() / ("zv_sc_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the whole path from JSON through the script to the parser and checks the parser's
    // answer, 0 unless the caller says otherwise. The kind is what the caller claims the file to
    // be; the type in the header comes from the JSON, so the two can be made to disagree. The file
    // is returned after a failure too, so that tests can look at what the parser left in it.
    SampleCellFile read(
        const std::string& json, int expected = 0, SampleCellFile::Kind kind = SampleCellFile::kInstrument)
    {
        // Each call writes the same x.ins again. That works because the bytes are read and parsed
        // before the call returns, so a second read in the same expression does not disturb the
        // first.
        const fs::path p = dir / "x.ins";
        mksc(p, json);
        const std::string bytes = readBytes(p);
        SampleCellFile f;
        EXPECT_EQ(f.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kind), expected)
            << json;
        return f;
    }
    fs::path dir;
};

// Every chunk kind, a LIST holding a GenP that must not be entered, a chunk of
// odd size followed at once by the next, and an empty FILP name.
constexpr const char* kAllChunks = R"({"order": "%s", "chunks": [
  {"id": "FVER"},
  {"id": "LIST", "chunks": [{"id": "GenP", "values": {"1": 9, "23": 11}}]},
  {"id": "GenP", "values": {"1": 3, "2": 24, "3": 96, "4": -1, "5": 2, "6": -40, "19": 50, "23": 80, "29": 128}},
  {"id": "ANNO", "hex": "414243"},
  {"id": "FILP", "files": [{"name": "a.wav", "type": "WAVE"}, {"name": "ignored", "name_length": 0, "type": "AIFF"}]},
  {"id": "KeyS", "samples": [{"file": 0, "start": 10, "end": 70000, "loop1": 1}, {"file": 1, "end": 5, "loop2": 2}]},
  {"id": "KeyP", "ranges": [{"high": 59, "layers": [{"first": 0, "vel": 0, "level": 99, "root": 48},
                                                    {"first": 1, "second": 0, "vel": 9, "level": 40, "reverse": 1, "root": 50}]},
                            {"high": 127, "layers": [{"first": 0, "second": -1, "vel": 0, "root": 72}]}]},
  {"id": "EnvP", "envelopes": [[1, 2, 3, 4, 5], [10, 20, 30, 40, -50], [99, 98, 97, 96, 95]]},
  {"id": "LFOP", "lfos": [[0, 99, 2], [99, -10, 5]]},
  {"id": "ModP", "mods": [[1, 2, 50], [7, 11, -20], [6, 5, 1]]},
  {"id": "TrkP", "hex": "0100140000000000000000000000000000000000000000"},
  {"id": "FPTH", "paths": ["C:\\x\\a.wav"]}
]})";

// The pattern goes to snprintf as the format, so it must hold exactly one %s and no other percent
// sign. Text beyond 4095 characters would be cut without a message and give broken JSON, so a much
// longer pattern needs a larger buffer.
std::string withOrder(const char* pattern, const char* order)
{
    char text[4096];
    std::snprintf(text, sizeof text, pattern, order);
    return text;
}

// One order is checked value by value and then serves as the reference: the other three only have
// to give the same dump. A wrong value common to all four orders can therefore be caught only by
// the direct checks on the first read.
TEST_F(SampleCellFiles, FourByteOrdersGiveTheSameRecords)
{
    const SampleCellFile first = read(withOrder(kAllChunks, "form-be"));
    EXPECT_TRUE(first.bigEndianNumbers);
    // The nested GenP sets value 1 to 9 and the outer one sets it to 3, so a reader that entered
    // the LIST could be told apart by this value.
    EXPECT_EQ(first.general[1], 3) << "the GenP inside the LIST is not read";
    EXPECT_EQ(first.general[4], -1);
    ASSERT_EQ(first.files.size(), 2u);
    EXPECT_EQ(first.files[0].name, "a.wav");
    // The script is given the name "ignored" with a length of 0. The length must win, and the
    // entry must still count, because samples refer to files by index.
    EXPECT_EQ(first.files[1].name, "");
    // The type is compared as a number with its first letter in the highest byte: 0x41, 0x49,
    // 0x46, 0x46 are A, I, F, F. The value must be the same whatever order the file's numbers
    // have.
    EXPECT_EQ(first.files[1].type, 0x41494646u);
    ASSERT_EQ(first.ranges.size(), 2u);
    ASSERT_EQ(first.ranges[0].layers.size(), 2u);
    EXPECT_EQ(first.ranges[0].layers[1].second, 0);
    EXPECT_EQ(first.ranges[1].layers[0].rootKey, 72);
    ASSERT_EQ(first.modulations.size(), 3u);
    EXPECT_EQ(first.modulations[1].amount, -20);
    EXPECT_EQ(first.paths, std::vector<std::string>{"C:\\x\\a.wav"});
    for (const char* order : {"riff-le", "form-le", "riff-be"}) {
        SCOPED_TRACE(order);
        EXPECT_EQ(dump(read(withOrder(kAllChunks, order))), dump(first));
    }
    // The header alone decides: a bank's type in an instrument, an unknown
    // id, an unknown type.
    read(R"({"order": "riff-le", "type": "MixD"})", 8);
    read(R"({"order": "riff-le", "id": "LIST"})", 8);
    read(R"({"order": "form-be", "type": "WAVE"})", 8);
    // SCss passes as an instrument type here, and a file without a single chunk is a successful
    // read. The MixD type refused above is accepted below once the caller asks for a bank.
    read(R"({"order": "form-be", "type": "SCss"})", 0);
    read(R"({"order": "form-be", "type": "MixD"})", 0, SampleCellFile::kBank);
}

TEST_F(SampleCellFiles, CutRecordsAreZeroFilled)
{
    // The second KeyS record loses its last 40 bytes: its loop switches
    // read 0, its start and end stay.
    const std::string json = R"({"order": "riff-le", "truncate": %d, "chunks": [
      {"id": "KeyS", "samples": [{"file": 1, "start": 1, "end": 2, "loop1": 1, "loop2": 1},
                                 {"file": 3, "start": 4, "end": 5, "loop1": 1, "loop2": 1}]}]})";
    char text[1024];
    // The file is cut after 120 bytes: 32 bytes stand before the first record, the first record
    // takes 64, and 24 bytes of the second remain. 64 - 24 gives the 40 bytes lost. Adding a chunk
    // before KeyS would shift the cut, so this sum must follow the JSON.
    std::snprintf(text, sizeof text, json.c_str(), 12 + 8 + 12 + 64 + 24);
    const SampleCellFile f = read(text);
    ASSERT_EQ(f.samples.size(), 2u);
    // The first record is complete and keeps its switch, which shows that the zeros below come
    // from the cut and not from a misread field.
    EXPECT_EQ(f.samples[0].loop2, 1);
    EXPECT_EQ(f.samples[1].fileIndex, 3u);
    EXPECT_EQ(f.samples[1].end, 5u);
    EXPECT_EQ(f.samples[1].loop1, 0);
    EXPECT_EQ(f.samples[1].loop2, 0);
}

TEST_F(SampleCellFiles, FilaEndsTheReadWherever)
{
    for (const char* json : {R"({"chunks": [{"id": "GenP"}, {"id": "KeyP"}, {"id": "FILA"}]})",
             R"({"type": "MixD", "chunks": [{"id": "FILA"}, {"id": "InsP", "entries": [{}]}]})"}) {
        // The kind is taken from the text itself so that the header check passes for both files.
        // The answer 8 then comes from the FILA chunk and not from a type mismatch, which would
        // give 8 as well.
        const SampleCellFile f = read(json, 8,
            std::string(json).find("MixD") != std::string::npos ? SampleCellFile::kBank
                                                                : SampleCellFile::kInstrument);
        // The flag outlives the clearing of the lists. It lets a caller tell this refusal from
        // other failures with the same code.
        EXPECT_TRUE(f.filaSeen);
        EXPECT_FALSE(f.hasGenP) << "every list is freed";
        // In the bank the entries follow FILA, in the instrument the other chunks come before it.
        // Both positions must leave nothing behind.
        EXPECT_TRUE(f.entries.empty());
    }
}

TEST_F(SampleCellFiles, DamagedSizesAndCountsEndAtOnce)
{
    // The check runs on the result of a read that must answer 0: damage of this sort is tolerated,
    // and what could be read is kept. Besides the values, each case tests that the parser returns
    // at all, since a bad size or count could make it loop or run on for a very long time.
    struct Case {
        const char* what;
        const char* json;
        std::function<void(const SampleCellFile&)> check;
    };
    const std::string longPath(300, 'p');
    // The table below keeps only a pointer into this string, so it must be a named object that
    // lives until the loop is done. A temporary would leave the pointer dangling.
    const std::string longPathJson = R"({"chunks": [{"id": "FPTH", "paths": [")" + longPath + R"("]}]})";
    // In the first case the size of -8 cancels the 8 bytes of the chunk header, so a step of 8 +
    // (-8) = 0 would visit the same chunk for ever. The walk ends there instead, which is why the
    // GenP behind it is not seen.
    const Case cases[] = {
        {"size -8 stalls the walk", R"({"chunks": [{"id": "ANNO", "size": -8}, {"id": "GenP"}]})",
            [](const SampleCellFile& f) { EXPECT_FALSE(f.hasGenP); }},
        {"size -1000 goes back",
            R"({"chunks": [{"id": "GenP"}, {"id": "ANNO", "size": -1000}, {"id": "FVER"}]})",
            [](const SampleCellFile& f) { EXPECT_TRUE(f.hasGenP); }},
        {"stride 0 and a count of 2^32-1",
            R"({"chunks": [{"id": "FILP", "count": -1, "stride": 0, "files": [{"name": "a"}]}]})",
            [](const SampleCellFile& f) { EXPECT_EQ(f.files.size(), 1u); }},
        {"a count past the chunk",
            R"({"chunks": [{"id": "KeyS", "count": 100000000, "samples": [{"file": 7}]}, {"id": "GenP"}]})",
            [](const SampleCellFile& f) {
                // The announced 100000000 records shrink to the one that is in the chunk. The GenP
                // check then shows that the walk went on at the right place and did not trust the
                // count for its next position.
                ASSERT_EQ(f.samples.size(), 1u);
                EXPECT_TRUE(f.hasGenP);
            }},
        {"16-bit lists with a count past the chunk",
            R"({"chunks": [{"id": "ModP", "count": 65535, "mods": [[1, 2, 3]]}]})",
            [](const SampleCellFile& f) { EXPECT_EQ(f.modulations.size(), 1u); }},
        {"an FPTH length of 2^32-1",
            R"({"chunks": [{"id": "FPTH", "count": 3, "paths": ["abc"], "lengths": [-1]}, {"id": "GenP"}]})",
            [](const SampleCellFile& f) {
                // One path comes out although three are announced, and its length is limited to
                // the bytes present. The chunk that follows must still be found.
                ASSERT_EQ(f.paths.size(), 1u);
                EXPECT_EQ(f.paths[0], "abc");
                EXPECT_TRUE(f.hasGenP);
            }},
        {"a path of 300 characters", longPathJson.c_str(),
            [](const SampleCellFile& f) {
                ASSERT_EQ(f.paths.size(), 1u);
                EXPECT_EQ(f.paths[0].size(), 255u);
            }},
        {"a name length of 200",
            R"({"chunks": [{"id": "FILP", "files": [{"name": "abcdefghijklmnopqrstuvwxyz0123456789", "name_length": 200}]}]})",
            [](const SampleCellFile& f) {
                // The written name has 36 characters and claims 200. The result has 31, the 26
                // letters and five digits, so neither the claimed nor the written length decides
                // but a fixed limit on names.
                EXPECT_EQ(f.files.at(0).name, "abcdefghijklmnopqrstuvwxyz01234");
            }},
        {"65535 layers announced, one written",
            R"({"chunks": [{"id": "KeyP", "count": 65535, "ranges": [{"layer_count": 65535, "layers": [{"first": 0}]}]}]})",
            [](const SampleCellFile& f) {
                ASSERT_EQ(f.ranges.size(), 1u);
                // The bound leaves the exact number open and only rules out that the announced
                // 65535 layers are built from one written layer.
                EXPECT_LE(f.ranges[0].layers.size(), 2u);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(read(c.json));
    }
}

// ---- conversions --------------------------------------------------------------------------------

TEST(SampleCellConversion, CurvesAndTheirEdges)
{
    using namespace SampleCellImporter;
    // Slot and depth are reused by the following calls on purpose: every value checked after a
    // call has to be written by that call, or the result of the previous one would show through.
    InternalModulatorSlot slot;
    float depth = 0.0f;
    // The braces hold attack, decay, sustain, release and depth. The times at 99 would exceed what
    // the slot may hold, so 22 s is held at 15000 ms and 40 s at 25000 ms. Depth is divided by 99,
    // so 99 gives 1.
    convertEnvelope({99, 99, 99, 99, 99}, slot, false, depth);
    EXPECT_EQ(slot.kind, kModEnvelope);
    EXPECT_FLOAT_EQ(slot.envelope.attack, 15000.0f) << "T1 gives 22 s";
    EXPECT_FLOAT_EQ(slot.envelope.decay, 25000.0f) << "T3 gives 40 s";
    EXPECT_FLOAT_EQ(slot.envelope.sustain, 1.0f);
    EXPECT_FLOAT_EQ(depth, 1.0f);
    // The flag selects other curves: the same attack of 99 now stands for 125 s and meets the same
    // ceiling. A value of 0 is not the same for all fields: decay keeps a minimum of 20 ms and
    // sustain a tiny positive level. The depth keeps its sign, -33 / 99 = -1/3.
    convertEnvelope({99, 0, 0, 0, -33}, slot, true, depth);
    EXPECT_FLOAT_EQ(slot.envelope.attack, 15000.0f) << "T2 gives 125 s";
    EXPECT_FLOAT_EQ(slot.envelope.decay, 20.0f);
    EXPECT_NEAR(slot.envelope.sustain, 1.5e-10, 0.2e-10);
    EXPECT_FLOAT_EQ(depth, -1.0f / 3.0f);
    convertEnvelope({0, 0, 0, 0, 0}, slot, true, depth);
    EXPECT_FLOAT_EQ(slot.envelope.attack, 0.0f);
    // The curve is exponential: 20 ms at 0 and 20 x 1100 = 22000 ms at 99, the 22 s of the first
    // check. The value 50 gives about 687 ms. This function returns the time before the ceiling is
    // applied.
    EXPECT_NEAR(envelopeTime(1, 50), 20.0 * std::pow(1100.0, 50.0 / 99), 0.01);

    // Values outside 0..99 are held there: no NaN, no negative time.
    for (std::int16_t v : {std::int16_t{-5}, std::int16_t{-32768}, std::int16_t{200}, std::int16_t{32767}}) {
        SCOPED_TRACE(v);
        convertEnvelope({v, v, v, v, 0}, slot, true, depth);
        for (float x :
            {slot.envelope.attack, slot.envelope.decay, slot.envelope.release, slot.envelope.sustain}) {
            EXPECT_TRUE(std::isfinite(x));
            EXPECT_GE(x, 0.0f);
        }
        // The bounds lie just outside the frequencies for 0 and 99, about 0.1416 and 13.93. A
        // value such as 200 that was not held at 99 would run past the upper one.
        EXPECT_TRUE(std::isfinite(lfoFrequency(v)));
        EXPECT_GE(lfoFrequency(v), 0.14f);
        EXPECT_LE(lfoFrequency(v), 13.95f);
    }

    EXPECT_NEAR(lfoFrequency(0), 0.1416, 0.001);
    EXPECT_NEAR(lfoFrequency(99), 13.93, 0.02);
    struct Wave {
        std::int16_t code;
        std::int32_t waveform;
        float depth;
    };
    for (const Wave w : {Wave{0, 0, 0.5f}, Wave{1, 2, 0.5f}, Wave{2, 3, -0.5f}, Wave{3, 3, 0.5f},
             Wave{4, 1, 0.5f}, Wave{5, 4, 0.5f}, Wave{6, 4, 0.5f}, Wave{7, 1, 0.5f}}) {
        SCOPED_TRACE(w.code);
        InternalModulatorSlot lfo;
        lfo.waveform = 1; // code 7 keeps it
        // The integer division makes the depth 49, so the expected size is 49 / 99. The table
        // writes it as 0.5 x 98 / 99, which is the same number. Codes 2 and 3 share waveform 3 and
        // differ only in the sign of the depth.
        convertLfo({0, static_cast<std::int16_t>(99 / 2 + 0), w.code}, lfo, depth);
        EXPECT_EQ(lfo.kind, kModLfo);
        EXPECT_EQ(lfo.waveform, w.waveform);
        EXPECT_NEAR(depth, w.depth * 98.0f / 99.0f, 1e-6);
    }

    EXPECT_FLOAT_EQ(level(99), 1.0f);
    // The level falls by 50 dB from 99 to 0, with 6 dB for each halving, so 0 gives 2^(-50/6),
    // about 0.003, and not silence.
    EXPECT_NEAR(level(0), std::exp2(-50.0 / 6.0), 1e-6);
    EXPECT_FLOAT_EQ(level(500), 1.0f);
    EXPECT_FLOAT_EQ(volumeDepth(0.0f, true), 0.0f);
    // The depth x becomes 1 - 2^(-16|x|) with the sign of x put back. With the flag set, the cube
    // root of the power is taken first: for -0.5 this is 2^(-8/3), about 0.157, and the result is
    // about -0.843.
    EXPECT_NEAR(volumeDepth(1.0f, false), 1.0f - std::exp2(-16.0f), 1e-6);
    EXPECT_NEAR(volumeDepth(-0.5f, true), -(1.0f - std::cbrt(std::exp2(-8.0f))), 1e-6);
}

TEST(SampleCellConversion, ModulationRecords)
{
    using namespace SampleCellImporter;
    struct Case {
        const char* what;
        // A record is source, destination and amount. Sources 0 to 6 are MIDI sources and take an
        // external slot each; 7 to 9 are the envelopes and belong to internal slots 0 to 2; 10 is
        // the first LFO in slot 3. For an internal source the routing is added to the slot that
        // already exists, so the count of externals stays.
        SampleCellFile::Modulation record;
        std::int32_t externals; ///< slots taken
        std::int32_t internal; ///< internal slot that got an entry, -1 none
        std::int16_t target;
        std::int16_t modIdx;
        float intensity;
        bool filter;
    };
    // An amount of 49 is divided by 99 like the depths, giving about 0.495. An amount is not
    // carried over as it stands for volume, where the curve is applied to it, or for LFO rates,
    // where 99 becomes 0.4957 or 0.555.
    const float half = 49.0f / 99.0f;
    const Case cases[] = {
        {"envelope 2 to play position adds nothing", {8, 6, 49}, 0, -1, 0, -1, 0, false},
        {"velocity to play position takes a slot", {1, 6, 49}, 1, -1, kTargetPlayPos, -1, half, false},
        {"amount 0 takes no slot", {1, 0, 0}, 0, -1, 0, -1, 0, false},
        {"destination 5 is a split, not a routing", {6, 5, 49}, 0, -1, 0, -1, 0, false},
        {"key to volume: cube root", {0, 2, 49}, 1, -1, kTargetVolume, -1, volumeDepth(half, true), false},
        {"velocity to volume: plain", {1, 2, 49}, 1, -1, kTargetVolume, -1, volumeDepth(half, false), false},
        {"LFO 1 to filter Q", {10, 3, 49}, 0, 3, kTargetFilterQ, -1, half, true},
        {"envelope 3 to cutoff", {9, 26, 49}, 0, 2, kTargetFilterCutoff, -1, half, true},
        {"wheel to LFO 1 rate", {4, 22, 99}, 1, -1, kTargetFrequency, 3, 0.4957f, false},
        {"bend to LFO 2 rate", {5, 24, 99}, 1, -1, kTargetFrequency, 4, 0.555f, false},
        {"after-touch to envelope 3 depth", {3, 21, 49}, 1, -1, kTargetIntensityUpper, 2, half, false},
        {"release velocity to envelope 2 decay", {2, 13, 49}, 1, -1, kTargetAhdsrDecay, 1, half, false},
        {"envelope 1 to envelope 2 attack adds nothing", {7, 12, 49}, 0, -1, 0, -1, 0, false},
        {"source 12 adds nothing", {12, 0, 49}, 0, -1, 0, -1, 0, false},
        {"destination 30: an entry without a target", {1, 30, 49}, 1, -1, 0, -1, half, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        // The counts are cleared so that whatever a new Group starts with cannot be mistaken for a
        // routing added by the record under test.
        for (auto& m : g.intMods)
            m.routing.count = 0;
        std::int32_t externals = 0;
        bool filter = false;
        convertModulation(g, c.record, externals, filter);
        EXPECT_EQ(externals, c.externals);
        EXPECT_EQ(filter, c.filter);
        const RoutingEntry* e = nullptr;
        // An external routing is expected in slot 0 because the counter starts at 0 for every case
        // and names the next free slot. State 1 marks the slot as in use.
        if (c.externals == 1) {
            EXPECT_EQ(g.extMods[0].state, 1);
            ASSERT_EQ(g.extMods[0].routing.count, 1);
            e = &g.extMods[0].routing.entries[0];
        }
        // All five internal slots are checked, not just the expected one, so an entry that lands
        // in a second or a wrong slot fails the case.
        for (std::int32_t k = 0; k < 5; ++k) {
            EXPECT_EQ(g.intMods[k].routing.count, k == c.internal ? 1 : 0);
            if (k == c.internal)
                e = &g.intMods[k].routing.entries[0];
        }
        // Records that add nothing have no entry to compare. Their target, index and intensity in
        // the table are placeholders and are not looked at.
        if (e == nullptr)
            continue;
        EXPECT_EQ(e->target, c.target);
        EXPECT_EQ(e->targetModIdx, c.modIdx);
        EXPECT_NEAR(e->intensity, c.intensity, 1e-6);
    }

    // Sources: wheel and pedal are controllers 1 and 64.
    Group g;
    std::int32_t externals = 0;
    bool filter = false;
    // All seven records go into one group with a shared counter, so each takes the next slot and
    // the slot number equals the source number. The comparison below relies on that.
    for (std::int16_t s = 0; s <= 6; ++s)
        convertModulation(g, {s, 0, 10}, externals, filter);
    const std::uint8_t sources[] = {kSourceKeyPos, kSourceVelocity, kSourceReleaseVelocity,
        kSourceMonoAfterTouch, kSourceMidiCC, kSourcePitchBend, kSourceMidiCC};
    for (int s = 0; s <= 6; ++s)
        EXPECT_EQ(g.extMods[s].source, sources[s]) << s;
    EXPECT_EQ(g.extMods[4].ccNumber, 1);
    EXPECT_EQ(g.extMods[6].ccNumber, 64);
}

TEST(SampleCellConversion, FullTablesTakeNoMore)
{
    using namespace SampleCellImporter;
    Group g;
    for (auto& m : g.intMods)
        m.routing.count = 0;
    std::int32_t externals = 0;
    bool filter = false;
    // The records are identical, yet each takes a slot of its own: equal routings are not merged.
    // The counter must stop at 32 as well, since it is the index of the next slot to write.
    for (int i = 0; i < 40; ++i)
        convertModulation(g, {1, 0, 10}, externals, filter);
    EXPECT_EQ(externals, 32) << "40 MIDI records stop at 32 slots";
    EXPECT_EQ(g.extMods[31].state, 1);
    // The table of external slots is already full here. Envelope routings have their own limit
    // within the internal slot, so they are still taken until that is reached.
    for (int i = 0; i < 20; ++i)
        convertModulation(g, {7, 1, 10}, externals, filter);
    EXPECT_EQ(g.intMods[0].routing.count, 16) << "20 records from envelope 1 stop at 16 routings";
}

TEST(SampleCellConversion, DepthScaling)
{
    using namespace SampleCellImporter;
    // Envelope 1 at depth 0.5 whose depth velocity moves by 0.7: M = 1.2, c = 1.
    Group g;
    for (auto& m : g.intMods)
        m.routing.count = 0;
    // The first envelope gets a routing at full intensity, and a MIDI source is set to move that
    // envelope's depth: the entry's second value, 0, is the internal slot it acts on. The group is
    // filled by hand, so the scaling is tested apart from the record conversion.
    g.intMods[0].routing.count = 1;
    g.intMods[0].routing.entries[0] = {kTargetVolume, -1, 1.0f};
    g.extMods[0].state = 1;
    g.extMods[0].routing.count = 1;
    g.extMods[0].routing.entries[0] = {kTargetIntensityUpper, 0, 0.7f};
    g.intMods[3].routing.count = 1;
    g.intMods[3].routing.entries[0] = {kTargetPitch, -1, 1.0f};
    // One depth for each internal slot in slot order: the envelopes at 0 to 2, then the LFOs. Slot
    // 0 has its depth modulated and slot 3 does not, so the two ways of scaling stand side by
    // side.
    const float depths[5] = {0.5f, 0.0f, 0.0f, 0.25f, 0.0f};
    scaleModulatorAmounts(g, depths);
    // The peak of 0.5 + 0.7 = 1.2 is held at 1, so the envelope's own routing keeps its full
    // intensity. The modulating entry is reduced instead, from 0.7 to 0.35.
    EXPECT_FLOAT_EQ(g.intMods[0].routing.entries[0].intensity, 1.0f);
    EXPECT_FLOAT_EQ(g.extMods[0].routing.entries[0].intensity, 0.35f);
    EXPECT_FLOAT_EQ(g.intMods[3].routing.entries[0].intensity, 0.25f) << "no depth modulation: times d";
}

// ---- whole instruments and banks ----------------------------------------------------------------

class SampleCellImport : public test::PlayedInstrument {
protected:
    static void SetUpTestSuite()
    {
        // The heap serves the whole process and nothing in this fixture takes it down, so it is
        // made only when an earlier suite has not done so.
        if (!engineHeapExists())
            createEngineHeap();
    }
    void SetUp() override
    {
        PlayedInstrument::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the importers would be installed on an engine that may not exist.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        installSampleReaders();
        installImporters(sf2);
        // The dialog queues are shared by the process. They are emptied before and after each
        // test, so an answer that one test left unused cannot reply to a question in the next.
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(false);
        setEngineModuleHandle(module.handle());
        dir = root / "sc";
        fs::create_directories(dir);
        // The two files differ in pitch, 440 and 660 Hz, so a test can tell from the sound alone
        // which sample a note has played.
        test::writeWav(dir / "low.wav", kRate, kRate,
            [](std::int32_t i) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
        test::writeWav(dir / "high.wav", kRate, kRate,
            [](std::int32_t i) { return 0.5 * std::sin(2 * M_PI * 660.0 * i / kRate); });
    }
    void TearDown() override
    {
        // The engine goes first, while the importers, the reader and the dialog module it was set
        // up with are still there. The module handle is cleared before the member that provides it
        // is destroyed.
        engine.reset();
        setEngineModuleHandle(nullptr);
        uninstallImporters();
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(true);
        PlayedInstrument::TearDown();
    }

    /// Two key ranges: below 60 two velocity layers (low.wav at velocities 0
    /// and 8 x 5 = 40 up: high.wav), from 60 one layer whose two descriptions
    /// name the same file; `extra` chunks follow.
    LocationPath instrument(const std::string& name, const std::string& extra = "",
        const std::string& genp
        = R"({"id": "GenP", "values": {"1": 0, "3": 127, "8": 1, "23": 99, "27": 99, "29": 255}},)",
        const std::string& order = "riff-le")
    {
        const fs::path p = dir / name;
        // The pieces are joined as plain text, so the commas belong to the arguments: genp ends
        // with one and extra starts with one. An empty genp leaves the general chunk out
        // altogether. Sample 2 names file 0 again, which gives the upper range two descriptions of
        // the same file.
        mksc(p,
            R"({"order": ")" + order + R"(", "chunks": [)" + genp + R"(
          {"id": "FILP", "files": [{"name": "low.wav", "type": "WAVE"}, {"name": "high.wav", "type": "WAVE"}]},
          {"id": "KeyS", "samples": [{"file": 0, "end": 48000}, {"file": 1, "end": 48000}, {"file": 0, "end": 48000}]},
          {"id": "KeyP", "ranges": [
              {"high": 59, "layers": [{"first": 0, "vel": 0, "root": 50}, {"first": 1, "vel": 5, "root": 50}]},
              {"high": 127, "layers": [{"first": 0, "second": 2, "vel": 0, "root": 72}]}]})"
                + extra + "]}");
        return test::locationOf(p);
    }

    std::int32_t load(std::int32_t slot, const LocationPath& l)
    {
        // This is the way a user's load takes, in contrast to the direct importer calls of some
        // tests. Banks are loaded with slot -1, as they fill the multi and not one slot.
        return engine->loadFile(slot, l, 0, true, false, true);
    }

    std::vector<std::string> shown()
    {
        // Taking the messages also removes them, so each call returns those shown since the last
        // one. A test that skips the call after a step finds that step's messages in the next
        // check.
        std::vector<std::string> texts;
        for (const auto& a : hl::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    double pitchOf(std::uint8_t key, std::uint8_t velocity)
    {
        // A quarter of a second is rendered with the key held, and the estimate works inside that
        // stretch, away from the start of the note. The half second after the release lets the
        // note die away, so that it does not sound into the next measurement.
        noteOn(key, velocity);
        const std::vector<float> out = render(kRate / 4);
        noteOff(key);
        render(kRate / 2);
        return testsupport::estimatePitch(out, kRate / 10, kRate / 20, kRate);
    }

    Sf2File sf2;
    test::DialogModule module;
    fs::path dir;
};

TEST_F(SampleCellImport, LayersRangesAndPitch)
{
    ASSERT_EQ(SampleCellImporter::importInstrument(*engine, 0, instrument("Keys.ins")), 0);
    EXPECT_TRUE(shown().empty());
    const Instrument& ins = *engine->multi().instrument(0);
    // The name is that of the file without its extension.
    EXPECT_EQ(ins.name, "Keys");
    EXPECT_EQ(ins.midiChannel, 0);
    EXPECT_FLOAT_EQ(ins.masterVolume, 1.0f);
    ASSERT_EQ(ins.zoneCount(), 3) << "the same file twice in a layer is one zone";
    struct Expect {
        std::uint8_t lowKey, highKey, lowVelocity, highVelocity, root;
    };
    // The layer with velocity 5 starts at 8 x 5 = 40, so the one below it ends at 39. Its own
    // start of 0 becomes 1, the lowest velocity of a sounding note. In the same way the upper
    // range begins at 60, one above the high key 59 of the range before it.
    const Expect expected[] = {{0, 59, 1, 39, 50}, {0, 59, 40, 127, 50}, {60, 127, 1, 127, 72}};
    for (int z = 0; z < 3; ++z) {
        SCOPED_TRACE(z);
        const Zone& zone = *ins.zone(z);
        EXPECT_EQ(zone.lowKey, expected[z].lowKey);
        EXPECT_EQ(zone.highKey, expected[z].highKey);
        EXPECT_EQ(zone.lowVelocity, expected[z].lowVelocity);
        EXPECT_EQ(zone.highVelocity, expected[z].highVelocity);
        EXPECT_EQ(zone.rootKey, expected[z].root);
    }
    EXPECT_EQ(ins.group(0)->name, "SampleCell imported #1");

    // Through the file loader, played.
    ASSERT_EQ(load(0, instrument("Keys.ins")), 0);
    // Key 50 is the root of the lower range, so both files sound at their own pitch and the
    // velocity alone chooses between them. Key 74 lies two semitones above root 72, which raises
    // 440 Hz to about 493.9 Hz.
    EXPECT_NEAR(pitchOf(50, 20), 440.0, 2.0);
    EXPECT_NEAR(pitchOf(50, 100), 660.0, 3.0);
    EXPECT_NEAR(pitchOf(74, 100), 440.0 * std::exp2(2.0 / 12), 3.0);
}

TEST_F(SampleCellImport, PedalSplitAndNoGeneralChunk)
{
    // Sustain pedal instead of velocity: both layers play at any velocity.
    ASSERT_EQ(SampleCellImporter::importInstrument(
                  *engine, 0, instrument("Pedal.ins", R"(, {"id": "ModP", "mods": [[6, 5, 10]]})")),
        0);
    const Instrument& ins = *engine->multi().instrument(0);
    ASSERT_GE(ins.groupCount(), 2);
    // The split value 5 gives the same limit of 40 as for velocity, now on controller 64: the
    // first group starts at 0 to 39, the second at 40 to 127. The zones must then cover all
    // velocities, or the split would be applied twice.
    const GroupStartCriterion& c0 = ins.group(0)->startCriteria[0];
    EXPECT_EQ(c0.mode, GroupStartCriterion::kOnController);
    EXPECT_EQ(c0.controller, 64);
    EXPECT_EQ(c0.cc_min, 0);
    EXPECT_EQ(c0.cc_max, 39);
    EXPECT_EQ(ins.group(1)->startCriteria[0].cc_min, 40);
    EXPECT_EQ(ins.group(1)->startCriteria[0].cc_max, 127);
    for (int z = 0; z < ins.zoneCount(); ++z) {
        EXPECT_EQ(ins.zone(z)->lowVelocity, 1);
        EXPECT_EQ(ins.zone(z)->highVelocity, 127);
    }

    // No general chunk, answered Yes: every value 0, a one-pole low-pass at 0.
    hl::pushAnswer(oslayer::ui::AlertButton::Yes);
    // The answer has to be queued before the import, because the question is asked and answered
    // within this call.
    ASSERT_EQ(SampleCellImporter::importInstrument(*engine, 1, instrument("Bare.ins", "", "")), 0);
    EXPECT_EQ(shown(),
        std::vector<std::string>{
            "This instrument seems to be corrupt\nor is in an incompatible format.\nLoad anyway?"});
    const Instrument& bare = *engine->multi().instrument(1);
    ASSERT_GE(bare.groupCount(), 1);
    for (int g = 0; g < bare.groupCount(); ++g) {
        EXPECT_EQ(bare.group(g)->inserts.filter.type, 1);
        EXPECT_FLOAT_EQ(bare.group(g)->inserts.filter.cutoff, 0.0f);
    }
}

TEST_F(SampleCellImport, FailuresLeaveTheSlot)
{
    ASSERT_EQ(load(0, instrument("Keys.ins")), 0);
    // Slot 1 holds a second import of the same file and is not touched again. It is the measure
    // against which slot 0 is compared after each failure.
    ASSERT_EQ(load(1, instrument("Keys.ins")), 0);
    std::ofstream(dir / "empty.ins").close();
    test::writeWav(dir / "wave.ins", 100, kRate, [](std::int32_t) { return 0.0; });
    const std::string corrupt
        = "This instrument seems to be corrupt\nor is in an incompatible format.\nLoad anyway?";
    const std::string notPc = "This instrument's samples can propably not be read on a PC!\nTry anyway?";
    struct Case {
        const char* what;
        LocationPath path;
        std::vector<oslayer::ui::AlertButton> answers;
        std::int32_t result;
        std::vector<std::string> alerts;
    };
    // The files are written while the table is built, so each needs a name of its own. In these
    // cases 10 is the answer for a file that cannot be read or a corrupt one the user declines, 8
    // for one whose format is refused. The last file carries a second FILP chunk whose type leads
    // to the question.
    const Case cases[] = {
        {"missing file", test::locationOf(dir / "none.ins"), {}, 10, {}},
        {"empty file", test::locationOf(dir / "empty.ins"), {}, 10, {}},
        {"a WAV file named .ins", test::locationOf(dir / "wave.ins"), {}, 8, {}},
        {"FILA after every chunk", instrument("fila.ins", R"(, {"id": "FILA"})"), {}, 8,
            {"This file cannot be read on the PC"}},
        {"no general chunk, No", instrument("bare.ins", "", ""), {oslayer::ui::AlertButton::No}, 10,
            {corrupt}},
        {"sample type of another system, No",
            instrument("sd2.ins", R"(, {"id": "FILP", "files": [{"name": "low.wav", "type": "Sd2f"}]})"),
            {oslayer::ui::AlertButton::No}, 8, {notPc}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto a : c.answers)
            hl::pushAnswer(a);
        // The alerts are compared as a whole list, so an extra question fails a case as surely as
        // a missing one. The slot must still hold the instrument loaded at the start.
        EXPECT_EQ(load(0, c.path), c.result);
        EXPECT_EQ(shown(), c.alerts);
        ASSERT_NE(engine->multi().instrument(0), nullptr);
        patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    }
    {
        SCOPED_TRACE("a bank named .ins");
        mksc(dir / "bank.ins", R"({"type": "MixD", "chunks": [{"id": "InsP", "entries": [{}]}]})");
        // The extension sends the file to the instrument importer, and there the bank's type in
        // the header is refused without any message.
        EXPECT_EQ(load(0, test::locationOf(dir / "bank.ins")), 8);
        EXPECT_TRUE(shown().empty());
        patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    }

    // Cancel in the progress window: the slot is emptied, 1.
    hl::pushClick(kProgressDialog, 303);
    hl::pushAnswer(oslayer::ui::AlertButton::Yes); // really cancel
    // Unlike the failures above, a cancelled import does not keep the old instrument. The check
    // accepts an empty slot or an instrument without zones.
    EXPECT_EQ(load(0, instrument("Keys.ins")), 1);
    EXPECT_TRUE(engine->multi().instrument(0) == nullptr || engine->multi().instrument(0)->zoneCount() == 0);
}

TEST_F(SampleCellImport, Banks)
{
    // 20 entries, instruments i0..i19 of which 16 exist: the message, slots 0..15.
    instrument("i.ins");
    std::string files;
    std::string entries;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "i" + std::to_string(i) + ".ins";
        // Sixteen files match the sixteen slots. The last four entries name files that do not
        // exist, so an importer that tried them would ask for them; the check for file requests
        // after the loop shows that it stops before.
        if (i < 16)
            fs::copy_file(dir / "i.ins", dir / name);
        files += std::string(i ? "," : "") + R"({"name": ")" + name + R"(", "type": "SCin"})";
        entries += std::string(i ? "," : "") + R"({"volume": 99, "pan": 99, "mode": 2, "channel": )"
            + std::to_string(i % 16) + R"(, "low": 10, "high": 100})";
    }
    mksc(dir / "big.bnk",
        R"({"type": "MixD", "order": "form-be", "chunks": [{"id": "FILP", "files": [)" + files
            + R"(]}, {"id": "InsP", "entries": [)" + entries + "]}]}");
    ASSERT_EQ(load(-1, test::locationOf(dir / "big.bnk")), 0);
    EXPECT_EQ(shown(), std::vector<std::string>{"Too many instruments. Could not load all of them."});
    for (int s = 0; s < 16; ++s) {
        SCOPED_TRACE(s);
        const Instrument* ins = engine->multi().instrument(s);
        ASSERT_NE(ins, nullptr);
        EXPECT_EQ(ins->zoneCount(), 3);
        // The channel written is the entry's number modulo 16, so within the first sixteen it
        // equals the slot. This shows that the entries land in order, each with its own settings.
        EXPECT_EQ(ins->midiChannel, s);
        EXPECT_EQ(ins->lowKey, 10);
        EXPECT_EQ(ins->highKey, 100);
        EXPECT_EQ(ins->muteMode.load(), 2);
        EXPECT_FLOAT_EQ(ins->masterPan, 1.0f);
    }
    EXPECT_TRUE(hl::takeFileRequests().empty());

    // Relocation: b0 beside the bank, b1 and b2 moved; the user finds b1 in
    // "moved" (picking another file there) and b2 is looked for there first.
    fs::create_directories(dir / "moved");
    fs::copy_file(dir / "i.ins", dir / "b0.ins");
    fs::copy_file(dir / "i.ins", dir / "moved" / "b1.ins");
    fs::copy_file(dir / "i.ins", dir / "moved" / "b2.ins");
    fs::copy_file(dir / "i.ins", dir / "moved" / "other.ins");
    // The instruments name their samples without a folder, so the moved ones need copies of the
    // sound files beside them.
    for (const char* wav : {"low.wav", "high.wav"})
        fs::copy_file(dir / wav, dir / "moved" / wav);
    mksc(dir / "moved.bnk", R"({"type": "MixD", "chunks": [
        {"id": "FILP", "files": [{"name": "b0.ins"}, {"name": "b1.ins"}, {"name": "b2.ins"}]},
        {"id": "InsP", "entries": [{}, {"channel": 1}, {"channel": 2}]}]})");
    hl::pushFileAnswer((dir / "moved" / "other.ins").string());
    ASSERT_EQ(load(-1, test::locationOf(dir / "moved.bnk")), 0);
    EXPECT_TRUE(shown().empty());
    const auto requests = hl::takeFileRequests();
    // One request for three entries: b0 is found beside the bank, b1 is asked for, and b2 is found
    // through the folder learned from that answer. Only one file answer is queued for this reason.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].initialName, "b1.ins");
    for (int s = 0; s < 3; ++s)
        ASSERT_NE(engine->multi().instrument(s), nullptr) << s;
    EXPECT_EQ(engine->multi().instrument(2)->midiChannel, 2);
    // Slot 3 was filled by the bank before, and this bank has three entries. An empty slot
    // therefore means that the multi was cleared and not just written over.
    EXPECT_EQ(engine->multi().instrument(3), nullptr) << "the multi was emptied";
    EXPECT_EQ(engine->multi().instrument(2)->zoneCount(), 3) << "b2 exists only in the relocation folder";
}

TEST_F(SampleCellImport, BankFailures)
{
    instrument("good.ins");
    // Slot 5 lies beyond the entries of the banks below, so it shows whether the multi was
    // emptied: it stays when a bank is refused while reading and goes when a bank is really
    // loaded.
    ASSERT_EQ(load(5, instrument("Keys.ins")), 0);

    // A damaged bank: the multi stays as it was.
    std::ofstream(dir / "bad.bnk") << "RIFF\x04\0\0\0junk";
    EXPECT_EQ(load(-1, test::locationOf(dir / "bad.bnk")), 8);
    ASSERT_NE(engine->multi().instrument(5), nullptr);
    mksc(
        dir / "fila.bnk", R"({"type": "MixD", "chunks": [{"id": "InsP", "entries": [{}]}, {"id": "FILA"}]})");
    EXPECT_EQ(load(-1, test::locationOf(dir / "fila.bnk")), 8);
    EXPECT_EQ(shown(), std::vector<std::string>{"This file cannot be read on the PC"});
    ASSERT_NE(engine->multi().instrument(5), nullptr);

    // An entry that is no instrument: skipped, and named in one message.
    test::writeWav(dir / "notone.ins", 100, kRate, [](std::int32_t) { return 0.0; });
    mksc(dir / "mixed.bnk", R"({"type": "MixD", "chunks": [
        {"id": "FILP", "files": [{"name": "notone.ins"}, {"name": "good.ins"}]},
        {"id": "InsP", "entries": [{}, {}]}]})");
    EXPECT_EQ(load(-1, test::locationOf(dir / "mixed.bnk")), 0);
    EXPECT_EQ(
        shown(), std::vector<std::string>{"These instruments of the bank could not be loaded:\nnotone.ins"});
    // The skipped entry leaves its slot empty and the next one keeps its own position. Entries are
    // not moved up to fill the gap.
    EXPECT_EQ(engine->multi().instrument(0), nullptr);
    EXPECT_NE(engine->multi().instrument(1), nullptr);

    // A missing entry, the chooser cancelled, No: stop with 1.
    mksc(dir / "missing.bnk", R"({"type": "MixD", "chunks": [
        {"id": "FILP", "files": [{"name": "gone.ins"}, {"name": "good.ins"}]}, {"id": "InsP", "entries": [{}, {}]}]})");
    // Two answers are needed in this order: nothing chosen in the file dialog, then No to the
    // question whether to continue.
    hl::pushFileAnswer(std::nullopt);
    hl::pushAnswer(oslayer::ui::AlertButton::No);
    EXPECT_EQ(load(-1, test::locationOf(dir / "missing.bnk")), 1);
    EXPECT_EQ(
        shown(), std::vector<std::string>{"The instrument file could not be opened.\nContinue loading?"});
    // The bank before had left an instrument in slot 1. Its absence shows that the multi was
    // cleared first and that the good second entry was not loaded after the stop.
    EXPECT_EQ(engine->multi().instrument(1), nullptr);
}

// A bank whose multi cannot be emptied (asked from inside a block, the
// bracket is refused at once): the importer stops, the load answers 10 with
// the busy message and no slot changes.
TEST_F(SampleCellImport, ABankThatCannotEmptyTheMultiChangesNothing)
{
    instrument("good.ins");
    ASSERT_EQ(load(5, instrument("Keys.ins")), 0);
    // The pointer is kept to prove that the very same object is still in the slot, not an equal
    // one loaded again.
    Instrument* const five = engine->multi().instrument(5);
    mksc(dir / "two.bnk", R"({"type": "MixD", "chunks": [
        {"id": "FILP", "files": [{"name": "good.ins"}, {"name": "good.ins"}]},
        {"id": "InsP", "entries": [{}, {}]}]})");

    ASSERT_TRUE(engine->beginBlock());
    EXPECT_EQ(load(-1, test::locationOf(dir / "two.bnk")), 10);
    // The block must be closed before the second attempt, which has to find the engine able to
    // pause.
    engine->endOfBlock();
    // The file loader holds the audio side off for the whole import, so the
    // refusal comes before the importer starts.
    EXPECT_EQ(shown(),
        std::vector<std::string>{
            "The patch was not loaded: the audio engine did not pause for it.\nNothing was changed."});
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        EXPECT_EQ(engine->multi().instrument(s), s == 5 ? five : nullptr) << s;
    EXPECT_EQ(five->zoneCount(), 3);

    // The same file loads once the block is over, so the refusal came from the open block and left
    // nothing that stands in the way of a later load.
    EXPECT_EQ(load(-1, test::locationOf(dir / "two.bnk")), 0);
    EXPECT_NE(engine->multi().instrument(1), nullptr);
    EXPECT_EQ(engine->multi().instrument(5), nullptr);
}

} // namespace
} // namespace zorvik
