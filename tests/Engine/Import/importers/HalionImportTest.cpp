// HALion programs: the record walk on files written by tests/tools/mkfxp.py,
// the envelope and LFO conversions, and whole programs imported, with the
// importer switched on (the product keeps it off) and played.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Group.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Halion.h"
#include "Engine/Import/importers/Importers.h"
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

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace hl = oslayer::ui::headless;

// Keeps the product's own bits and sets the two in 0x18 as well. Tests that need a program
// imported must pass this word; the import called without it answers 10, as
// FailuresAndTheProductWord checks.
constexpr std::uint32_t kImportersOn = kProductFeatureFlags | 0x18;

/// Writes program files from their descriptions, all in one run of the script.
void mkfxp(const std::vector<std::pair<fs::path, std::string>>& files)
{
    // Takes the system interpreter when it is there, otherwise the first python3 on the search
    // path.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::string command = python + " " + std::string(ZORVIK_SOURCE_DIR) + "/tests/tools/mkfxp.py";
    for (const auto& [out, json] : files) {
        // The description lies beside its output: one.fxp gets one.fxp.json. Both are in the
        // test's own directory and go away with it.
        const fs::path desc = out.string() + ".json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the script opens it.
        std::ofstream(desc) << json;
        command += " " + desc.string() + " " + out.string();
    }
    // A fatal assertion leaves only this function. The caller goes on, with the failure recorded,
    // and then meets files that may not exist.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Starts the interpreter for a single file. Tests with many files hand the whole list to the other
// overload, so that they pay for one start only.
void mkfxp(const fs::path& out, const std::string& json)
{
    mkfxp({{out, json}});
}

// Runs the parser alone, without an engine. Files are named after the hash of their description,
// so prepare() and read() agree on a path with no table between them.
class HalionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process number keeps test binaries that run at the same time out of each other's
        // files.
        dir = fs::temp_directory_path() / ("zv_fxp_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    /// Writes every description at once (read() then finds them written).
    void prepare(const std::vector<std::string>& jsons)
    {
        std::vector<std::pair<fs::path, std::string>> files;
        for (const std::string& json : jsons)
            files.emplace_back(fileFor(json), json);
        mkfxp(files);
    }
    fs::path fileFor(const std::string& json) const
    {
        // std::hash need only give the same value within one run, which is enough here because the
        // directory belongs to this process. Two equal descriptions share one file.
        return dir / (std::to_string(std::hash<std::string>()(json)) + ".fxp");
    }
    // Parses the file for a description and checks the result code, 0 unless the caller expects a
    // refusal. The check is not fatal, so the program comes back even after a wrong result and the
    // caller can still compare it.
    HalionProgram read(const std::string& json, int expected = 0)
    {
        const fs::path p = fileFor(json);
        // A description that prepare() did not cover is written now, at the cost of a script run
        // of its own.
        if (!fs::exists(p))
            mkfxp(p, json);
        std::ifstream in(p, std::ios::binary);
        // The stream buffer iterator passes each byte on as it is, where a formatted read would
        // skip bytes that look like white space.
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        HalionProgram program;
        // The clock covers the parse alone, not the script or the reading of the file.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(program.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), expected)
            << json;
        // Catches a walk that takes a huge stored count at its word and goes on after the data has
        // ended. It is measured after the parse returns, so an endless loop would hang the test
        // here instead of failing it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "the walk ends at once";
        return program;
    }
    std::vector<std::string> paths(const HalionProgram& p)
    {
        std::vector<std::string> out;
        // A sample record without a path still counts as a sample. The marker keeps its place in
        // the list, so the comparison shows it.
        for (const HalionSample& s : p.samples)
            out.push_back(s.path.value_or("<none>"));
        return out;
    }
    fs::path dir;
};

// Files cut short at two lengths and files with a wrong four-letter mark are all refused with 8. A
// good header gives its name and voice counts.
TEST_F(HalionFiles, HeaderChecks)
{
    const std::vector<std::string> broken = {R"({"truncate": 40})", R"({"magic": "CcnX"})",
        R"({"kind": "FxCk"})", R"({"plugin": "VsSx"})", R"({"truncate": 62})"};
    prepare(broken);
    for (const std::string& json : broken)
        read(json, 8);
    // Voice count 70000 does not fit in 16 bits, and the file must still parse with 0. There are
    // no records, so the sample list stays empty.
    const HalionProgram p
        = read(R"({"name": "Strings", "voices": [4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 70000]})");
    EXPECT_EQ(p.name, "Strings");
    EXPECT_EQ(p.voices[1], 8u);
    EXPECT_TRUE(p.samples.empty());
}

// Checks how the walk uses the stored record count and what it keeps when count, record size and
// file length disagree.
TEST_F(HalionFiles, RecordWalk)
{
    struct Case {
        const char* what;
        const char* json;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"count 0 before a sample", R"({"count": 0, "records": [{"id": "HaSm", "path": "a"}]})", {}},
        {"the 0xE1 block",
            R"({"records": [{"id": "HaSm", "e1": true, "path": "a"}, {"id": "HaSm", "path": "\u00e0b"}]})",
            {"a",
                "\xE0"
                "b"}},
        {"another record is skipped, not counted",
            R"({"count": 2, "records": [{"id": "HaSm", "path": "a"}, {"id": "JUNK", "bytes": 12}, {"id": "HaSm", "path": "b"}]})",
            {"a", "b"}},
        {"interleaved program records",
            R"({"count": 5, "records": [{"id": "HaPa", "count": 2}, {"id": "HaSm", "path": "a"}, {"id": "HaSm", "path": "b"},
               {"id": "HaPa", "count": 1}, {"id": "HaSm", "path": "c"}]})",
            {"a", "b", "c"}},
        {"records after the direct samples are not read",
            R"({"count": 1, "records": [{"id": "HaSm", "path": "a"}, {"id": "HaSm", "path": "b"}]})", {"a"}},
        {"a count past the data keeps what was found",
            R"({"count": 1000000, "records": [{"id": "HaSm", "path": "a"}]})", {"a"}},
        {"a count of 2^32-1 over zero records",
            R"({"count": -1, "records": [{"id": "HaSm", "path": "a"}, {"id": "HaSm", "size": 0}]})",
            {"a", "<none>"}},
        {"a path running to the end", R"({"records": [{"id": "HaSm", "path": "a"}], "truncate": 1325})",
            {"<none>"}},
    };
    std::vector<std::string> jsons;
    for (const Case& c : cases)
        jsons.push_back(c.json);
    // All the files come from one script run; the loop below only reads them.
    prepare(jsons);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(paths(read(c.json)), c.paths);
    }
}

// ---- conversions --------------------------------------------------------------------------------

TEST(HalionConversion, CurvesEnvelopesAndLfos)
{
    EXPECT_NEAR(HalionImporter::cutoff(1.1f), 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(HalionImporter::cutoff(0.0f), 0.0f);
    EXPECT_NEAR(HalionImporter::loopTuningCents(1.0f), 10.0f, 1e-4);

    // Four points make three stages, stage i running to point i + 1. The first point is at level
    // 0, where the envelope starts anyway, so it needs no stage. Sustain point 2 therefore becomes
    // loop end 1, and the last point, 3, becomes release end 2.
    HalionEnvelope e;
    e.points = 4;
    e.sustainPoint = 2;
    e.level[0] = 0.0;
    e.level[1] = 1.0;
    e.level[2] = -0.5;
    e.time[0] = 0.1;
    e.time[1] = 4.0;
    // Slope 0 gives 0.5 and slope 2 gives -0.1 before the limit. On the straight line through
    // those two, -10 gives 3.5, which is held at 1.
    const double slopes[8] = {0.0, 2.0, -10.0, 0, 0, 0, 0, 0};
    Group g;
    // The next free modulator slot, passed in and out: addEnvelope fills intMods[next] and moves
    // the number on, so the second call below lands in slot 1.
    std::int32_t next = 0;
    HalionImporter::addEnvelope(g, next, e, slopes);
    ASSERT_EQ(next, 1);
    const EnvelopeSettings& a = g.intMods[0].envelope;
    EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
    EXPECT_EQ(a.type, kEnvelopeQz5);
    EXPECT_FLOAT_EQ(a.level[0], 1.0f);
    EXPECT_FLOAT_EQ(a.level[1], 0.0f) << "a negative level becomes 0";
    EXPECT_FLOAT_EQ(a.time[0], 1000.0f);
    EXPECT_FLOAT_EQ(a.time[1], 30000.0f) << "4.0 is held at the limit";
    EXPECT_FLOAT_EQ(a.slope[0], 0.5f);
    EXPECT_FLOAT_EQ(a.slope[1], 0.05f) << "slope 2.0 gives -0.1, held at 0.05";
    EXPECT_FLOAT_EQ(a.slope[2], 1.0f);
    EXPECT_EQ(a.loopStart, 0);
    EXPECT_EQ(a.loopEnd, 1);
    EXPECT_EQ(a.releaseEnd, 2);

    // A first point above 0: a stage of its own, every index one up.
    e.level[0] = 0.3;
    HalionImporter::addEnvelope(g, next, e, slopes);
    const EnvelopeSettings& b = g.intMods[1].envelope;
    EXPECT_FLOAT_EQ(b.level[0], 0.3f);
    // A stage of no length jumps straight to 0.3, and the rise to 1.0 keeps its own time in the
    // stage after it.
    EXPECT_FLOAT_EQ(b.time[0], 0.0f);
    EXPECT_FLOAT_EQ(b.level[1], 1.0f);
    EXPECT_FLOAT_EQ(b.time[1], 1000.0f);
    EXPECT_EQ(b.loopStart, 1);
    EXPECT_EQ(b.loopEnd, 2);
    EXPECT_EQ(b.releaseEnd, 3);

    // Stored counts of any value keep the stage indices inside the stages.
    for (const auto& [points, sustain] :
        {std::pair{1000, 5000}, std::pair{-7, -100}, std::pair{INT32_MAX, INT32_MIN}}) {
        // The counts come straight from a file, so they may hold anything. Taking even 1 from
        // INT32_MIN overflows, so a value has to be brought into range before it is used in
        // arithmetic.
        e.points = points;
        e.sustainPoint = sustain;
        // Starts from 2 for each pair, so every round overwrites the same slot and the slots
        // checked above stay as they are.
        std::int32_t s = 2;
        HalionImporter::addEnvelope(g, s, e, slopes);
        const EnvelopeSettings& c = g.intMods[2].envelope;
        for (std::int32_t index : {c.loopStart, c.loopEnd, c.releaseEnd}) {
            // -1 is allowed and stands before the first stage; 31 is the highest index accepted.
            EXPECT_GE(index, -1);
            EXPECT_LE(index, 31);
        }
        EXPECT_LE(c.loopEnd, c.releaseEnd + 1);
    }

    // One LFO rate setting and what it should become. The rate is a fraction, and its meaning
    // depends on sync.
    struct Lfo {
        float rate;
        bool sync;
        float frequency;
        float noteLength;
    };
    // Without sync the rate scales the 30.0 passed below: 0.5 gives 15. With sync it picks a note
    // length instead: 0 gives 0.125, 0.5 gives 0.25 with frequency 3, and 1 gives 4. NAN must come
    // out as a real 0, since a NaN left in the result would fail the comparison.
    for (const Lfo l : {Lfo{0.5f, true, 3.0f, 0.25f}, Lfo{1.0f, true, 1.0f, 4.0f},
             Lfo{0.0f, true, 1.0f, 0.125f}, Lfo{0.5f, false, 15.0f, 1.0f}, Lfo{NAN, false, 0.0f, 1.0f}}) {
        SCOPED_TRACE(l.rate);
        Group lg;
        std::int32_t s = 0;
        // The last argument is the delay: 0.75 becomes 1500, and the 0 passed in the next loop
        // stays 0.
        HalionImporter::addLfo(lg, s, 4, l.rate, 30.0f, l.sync, 0.75f);
        const InternalModulatorSlot& m = lg.intMods[0];
        EXPECT_EQ(m.kind, kModLfo);
        EXPECT_FLOAT_EQ(m.frequency, l.frequency);
        EXPECT_EQ(m.frequencySync.synced, l.sync ? 1 : 0);
        EXPECT_FLOAT_EQ(m.frequencySync.noteLength, l.noteLength);
        EXPECT_EQ(m.waveform, Group().intMods[0].waveform) << "waveform 4 keeps the default";
        EXPECT_FLOAT_EQ(m.delay, 1500.0f);
    }
    // A negative pulseWidth means that the width is not checked for this wave.
    struct Wave {
        std::int32_t code, waveform;
        float pulseWidth;
    };
    // The codes do not map one to one: 1 and 2 change places, and 2, 5 and 6 all become waveform 1
    // and differ only in pulse width, 0.5, 0.15 and 0.3. Code 4 is covered by the loop above.
    for (const Wave w : {Wave{0, 0, -1}, Wave{1, 2, -1}, Wave{2, 1, 0.5f}, Wave{3, 3, -1}, Wave{5, 1, 0.15f},
             Wave{6, 1, 0.3f}}) {
        Group lg;
        std::int32_t s = 0;
        HalionImporter::addLfo(lg, s, w.code, 0.1f, 10.0f, false, 0.0f);
        EXPECT_EQ(lg.intMods[0].waveform, w.waveform) << w.code;
        if (w.pulseWidth > 0) {
            EXPECT_FLOAT_EQ(lg.intMods[0].pulseWidth, w.pulseWidth) << w.code;
        }
        EXPECT_FLOAT_EQ(lg.intMods[0].delay, 0.0f);
    }
}

// ---- whole programs -----------------------------------------------------------------------------

class HalionImport : public test::PlayedInstrument {
protected:
    static void SetUpTestSuite()
    {
        // Another suite in the same process may have created the heap already, so it is made only
        // when there is none.
        if (!engineHeapExists())
            createEngineHeap();
    }
    void SetUp() override
    {
        PlayedInstrument::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the rest would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        installSampleReaders();
        installImporters(sf2, kImportersOn);
        // Clears clicks, answers and alerts left by an earlier test, which would otherwise be
        // taken for this one's.
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(false);
        setEngineModuleHandle(module.handle());
        dir = root / "fxp";
        fs::create_directories(dir);
        // Exactly 1000 frames, so the last one is 999; the sample end cases count from it.
        test::writeWav(dir / "a.wav", 1000, kRate,
            [](std::int32_t i) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
        // One second long, for the tests that load and play. At 440 Hz it matches root key 69.
        test::writeWav(dir / "tone.wav", kRate, kRate,
            [](std::int32_t i) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
    }
    // Also runs when SetUp gave up early, so each step has to cope with something that was never
    // set up.
    void TearDown() override
    {
        // The engine goes first, while the module handle and the importers it may use are still in
        // place.
        engine.reset();
        setEngineModuleHandle(nullptr);
        // Ends the registration made with sf2 before the fixture destroys that member.
        uninstallImporters();
        hl::reset();
        hl::resetDialogs();
        hl::setEcho(true);
        PlayedInstrument::TearDown();
    }

    /// A program of samples whose fields are given, each as a JSON object;
    /// the sample's full path is stored with backslashes.
    LocationPath program(const std::string& name, const std::vector<std::string>& fields,
        const std::string& sampleName = "a.wav")
    {
        // Each slash becomes two backslashes in the JSON text, which stand for one in the stored
        // path: /tmp/a.wav is written as \\tmp\\a.wav and stored as \tmp\a.wav.
        std::string sample;
        for (char ch : (dir / sampleName).string())
            sample += ch == '/' ? std::string(2, '\\') : std::string(1, ch);
        std::string records;
        for (const std::string& f : fields)
            records += std::string(records.empty() ? "" : ",") + R"({"id": "HaSm", "path": ")" + sample
                + R"(", "fields": )" + f + "}";
        // The sixteen voice counts are all different, so a count that ends up in the wrong voice
        // group shows.
        const std::string json
            = R"({"name": "Prog", "voices": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], "records": [)"
            + records + "]}";
        const fs::path p = dir / name;
        // In a batch the location is returned before the file exists. The caller must run mkfxp on
        // the list before importing any of them.
        if (batch != nullptr)
            batch->emplace_back(p, json);
        else
            mkfxp(p, json);
        return test::locationOf(p);
    }
    /// Imports one sample with the given fields into slot 0; its instrument.
    const Instrument& one(const std::string& fields)
    {
        // Calls the importer directly, past the file loader. The reference returned is to slot 0,
        // so read it before the next import fills that slot again.
        const std::int32_t r = HalionImporter::import(*engine, 0, program("one.fxp", {fields}), kImportersOn);
        EXPECT_EQ(r, 0) << fields;
        return *engine->multi().instrument(0);
    }
    // Goes through the engine's loader and the registered importers, as opposed to one(), so the
    // alerts and the progress window come into play.
    std::int32_t load(std::int32_t slot, const LocationPath& l)
    {
        return engine->loadFile(slot, l, 0, true, false, true);
    }
    std::vector<std::string> shown()
    {
        std::vector<std::string> texts;
        for (const auto& a : hl::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    Sf2File sf2;
    test::DialogModule module;
    fs::path dir;
    /// When set, program() only notes the file for one later run of the script.
    std::vector<std::pair<fs::path, std::string>>* batch = nullptr;
};

// Settings that leave the sound as it is: fine and pan centred, the filter open, the full key and
// velocity range. There are no braces, because fields() adds them. The fine setting must stay
// first and keep its length, since the case for fine 1.0 replaces those 11 characters by position.
constexpr const char* kNeutral
    = R"("fine": 0.5, "volume": 1.0, "pan": 0.5, "high_key": 127, "high_vel": 127, "root": 69, "cutoff": 1.0, "filter_env_amount": 0.5)";

std::string fields(const std::string& more = "")
{
    // The extra fields come last. A name that is already in kNeutral, such as cutoff in the filter
    // cases, then appears twice, and the later value has to win.
    return std::string("{") + kNeutral + (more.empty() ? "" : ", " + more) + "}";
}

// One row for each conversion rule: a program with a single sample is imported into slot 0 and its
// one zone and group are checked.
TEST_F(HalionImport, ZoneAndGroupValues)
{
    struct Case {
        const char* what;
        std::string fields;
        std::function<void(const Instrument&)> check;
    };
    // Tuning is a ratio: coarse 12 gives 2, and fine 1.0, half a step above its centre 0.5, gives
    // one semitone. A filter that would change nothing is left out: a low-pass at 1.0, a high-pass
    // up to 0.01. The float nearest 0.01 lies just below the double 0.01, so that row depends on
    // how the limit is compared. A crossfade of 5000 is cut to 100, the frames there are before
    // the loop.
    const Case cases[] = {
        {"output 3: stereo pair 1", fields(R"("output": 3)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->output, 1); }},
        {"output 9: mono 1", fields(R"("output": 9)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->output, 65); }},
        {"output 20: mono 4 of 4", fields(R"("output": 20)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->output, 67); }},
        {"coarse 12", fields(R"("coarse": 12)"),
            [](const Instrument& i) { EXPECT_FLOAT_EQ(i.zone(0)->zoneTune, 2.0f); }},
        {"fine 1.0", fields().replace(1, 11, R"("fine": 1.0)"),
            [](const Instrument& i) { EXPECT_FLOAT_EQ(i.zone(0)->zoneTune, std::exp2(1.0f / 12)); }},
        {"loop 1 mode 2", fields(R"("loop1_start": 100, "loop1_end": 600, "loop1_mode": 2)"),
            [](const Instrument& i) {
                EXPECT_EQ(i.zone(0)->loops[0].mode, kLoopUntilRelease);
                EXPECT_EQ(i.zone(0)->loops[0].loopCount, 1);
                // The end position is not part of the loop: 600 - 100 is 500.
                EXPECT_EQ(i.zone(0)->loops[0].loopLength, 500);
            }},
        {"loop 1 mode 4: reversed", fields(R"("loop1_start": 100, "loop1_end": 600, "loop1_mode": 4)"),
            [](const Instrument& i) {
                // Mode 4 makes no loop at all. It turns the playing direction, which is kept on
                // the group and not on the zone.
                EXPECT_EQ(i.zone(0)->loops[0].mode, kLoopNone);
                EXPECT_EQ(i.group(0)->reverse, 1);
            }},
        {"loop 1 mode 3: one-shot",
            fields(R"("loop1_mode": 3, "loop2_start": 10, "loop2_end": 500, "loop2_mode": 1)"),
            [](const Instrument& i) {
                EXPECT_EQ(i.zone(0)->loops[0].mode, kLoopOneShot);
                // The second loop is valid by itself, 10 to 500 in mode 1, but a one-shot sample
                // drops it.
                EXPECT_EQ(i.zone(0)->loops[1].mode, kLoopNone);
            }},
        {"crossfade longer than the start",
            fields(R"("loop1_start": 100, "loop1_end": 900, "loop1_mode": 1, "loop1_xfade": 5000)"),
            [](const Instrument& i) { EXPECT_EQ(i.zone(0)->loops[0].xfadeLength, 100); }},
        {"loop positions not finite or huge",
            fields(
                R"("loop1_start": 1e300, "loop1_end": -1e300, "loop1_mode": 1, "loop2_start": 0, "loop2_end": 1e30, "loop2_mode": 1)"),
            [](const Instrument& i) {
                // None of the huge positions fits an integer, and converting such a value directly
                // is undefined, so they must be held in range first. In loop 1 the end also lies
                // before the start, which must not give a negative length.
                for (const ZoneLoop& l : i.zone(0)->loops) {
                    EXPECT_GE(l.loopStart, 0);
                    EXPECT_GE(l.loopLength, 0);
                }
            }},
        {"start 10.4, end 998", fields(R"("start": 10.4, "end": 998)"),
            [](const Instrument& i) {
                // The start is rounded to the nearest frame: 10.4 gives 10 here, and 10.5 gives 11
                // in the next case.
                EXPECT_EQ(i.zone(0)->sampleStart, 10);
                // The end is stored as a distance from the last frame, 999 in a.wav: 998 gives -1,
                // and 999 gives 0 in the next case.
                EXPECT_EQ(i.zone(0)->sampleEnd, -1);
            }},
        {"start 10.5, end 999", fields(R"("start": 10.5, "end": 999)"),
            [](const Instrument& i) {
                EXPECT_EQ(i.zone(0)->sampleStart, 11);
                EXPECT_EQ(i.zone(0)->sampleEnd, 0);
            }},
        {"low-pass open, nothing modulates it: no filter", fields(R"("filter_type": 0, "cutoff": 1.0)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->inserts.filter.type, 0); }},
        {"high-pass at 0.005: none", fields(R"("filter_type": 1, "cutoff": 0.005)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->inserts.filter.type, 0); }},
        {"high-pass at the float nearest 0.01: none", fields(R"("filter_type": 1, "cutoff": 0.01)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->inserts.filter.type, 0); }},
        {"high-pass at 0.02", fields(R"("filter_type": 1, "cutoff": 0.02)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->inserts.filter.type, 4); }},
        {"steep low-pass", fields(R"("filter_type": 0, "cutoff": 0.5, "filter_slope": 1.0)"),
            [](const Instrument& i) {
                // The slope setting selects the steeper type 6; the low-pass in the next case,
                // without it, is type 3.
                EXPECT_EQ(i.group(0)->inserts.filter.type, 6);
                EXPECT_NEAR(i.group(0)->inserts.filter.cutoff, HalionImporter::cutoff(0.5f), 1e-6);
            }},
        {"matrix to resonance keeps an open filter",
            fields(R"("filter_type": 0, "cutoff": 1.0, "amount22": 1.0, "slot0": [3, 22, 2])"),
            [](const Instrument& i) {
                // A matrix slot reads as source, number of the amount field, destination: [3, 22,
                // 2] is velocity, amount22, resonance. Without this route the low-pass at 1.0
                // would be dropped, as in the open low-pass case above.
                EXPECT_EQ(i.group(0)->inserts.filter.type, 3);
                EXPECT_EQ(i.group(0)->extMods[0].source, kSourceVelocity);
                EXPECT_EQ(i.group(0)->extMods[0].routing.entries[0].target, kTargetFilterQ);
            }},
        {"two matrix slots from LFO 1: one LFO, two entries",
            fields(
                R"("amount22": 1.0, "amount23": 0.0, "slot0": [1, 22, 3], "slot7": [1, 23, 4], "lfo1_rate": 0.5)"),
            [](const Instrument& i) {
                // Both slots name LFO 1, so they must share one modulator with two routing entries
                // instead of making two LFOs.
                const InternalModulatorSlot& m = i.group(0)->intMods[0];
                EXPECT_EQ(m.kind, kModLfo);
                EXPECT_FLOAT_EQ(m.frequency, 15.0f);
                ASSERT_EQ(m.routing.count, 2);
                EXPECT_EQ(m.routing.entries[0].target, kTargetVolume);
                EXPECT_EQ(m.routing.entries[1].target, kTargetPan);
                // Amounts are stored from 0 to 1 with the middle as zero: 0.0 becomes -1, 0.75
                // becomes 0.5 and 1.0 becomes 1.
                EXPECT_FLOAT_EQ(m.routing.entries[1].intensity, -1.0f);
                EXPECT_EQ(i.group(0)->intMods[1].kind, kModEmpty);
            }},
        {"amplifier envelope from the matrix only",
            fields(R"("amount24": 0.75, "slot2": [13, 24, 4], "amp_points": 3, "amp_level1": 1.0)"),
            [](const Instrument& i) {
                // The envelope is made only because the matrix uses it, and its one entry goes to
                // pan; nothing is added for volume.
                const InternalModulatorSlot& m = i.group(0)->intMods[0];
                EXPECT_EQ(m.kind, kModEnvelope);
                ASSERT_EQ(m.routing.count, 1);
                EXPECT_EQ(m.routing.entries[0].target, kTargetPan);
                EXPECT_FLOAT_EQ(m.routing.entries[0].intensity, 0.5f);
            }},
        {"wheel scales a later pitch slot",
            fields(R"("amount22": 1.0, "slot0": [5, 22, 5], "slot1": [4, 22, 5])"),
            [](const Instrument& i) {
                EXPECT_EQ(i.group(0)->extMods[0].ccNumber, 1);
                // Both slots use amount22 at its full 1.0 and both go to pitch, yet the pitch bend
                // entry comes out as 1/12. The wheel slot has to come first for this.
                EXPECT_NEAR(i.group(0)->extMods[1].routing.entries[0].intensity, 1.0f / 12, 1e-6);
                EXPECT_EQ(i.group(0)->extMods[1].source, kSourcePitchBend);
            }},
        {"voice group 40 held to 16", fields(R"("voice_group": 40)"),
            [](const Instrument& i) { EXPECT_EQ(i.group(0)->voiceGroup, 16); }},
        {"glide", fields(R"("glide": 0.5)"),
            [](const Instrument& i) {
                EXPECT_EQ(i.group(0)->intMods[0].kind, kModGlide);
                EXPECT_FLOAT_EQ(i.group(0)->intMods[0].coef, 1500.0f);
            }},
    };
    std::vector<std::pair<fs::path, std::string>> files;
    std::vector<LocationPath> locations;
    // From here program() only collects, so all the cases cost one run of the script. The pointer
    // is to a local list and must be cleared before that list goes away.
    batch = &files;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        locations.push_back(program("case" + std::to_string(i) + ".fxp", {cases[i].fields}));
    // Cleared before the files are written, so that one() at the end of the test writes its own
    // file again.
    batch = nullptr;
    mkfxp(files);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_EQ(HalionImporter::import(*engine, 0, locations[i], kImportersOn), 0);
        const Instrument& ins = *engine->multi().instrument(0);
        // Fatal, because the checks read zone 0 and group 0 without looking whether they exist.
        ASSERT_EQ(ins.zoneCount(), 1);
        c.check(ins);
    }
    const Instrument& ins = one(fields());
    EXPECT_EQ(ins.name, "Prog");
    // Voice group n takes the stored count n - 1: the third value of 1, 2, 3 and so on goes to
    // group 3.
    EXPECT_EQ(ins.voiceGroups[3].maxNumVoices, 3);
    EXPECT_EQ(ins.voiceGroups[3].name, "Halion group #3");
    EXPECT_FLOAT_EQ(ins.masterVolume, 0.5f);
    EXPECT_EQ(ins.group(0)->name, "Halion imported #1");
}

TEST_F(HalionImport, GroupsOutputsAndPlaying)
{
    // Equal settings share a group; the instrument output is the groups' one.
    ASSERT_EQ(HalionImporter::import(*engine, 0,
                  program("same.fxp", {fields(R"("output": 4)"), fields(R"("output": 4, "low_key": 60)")}),
                  kImportersOn),
        0);
    // The two samples differ only in their low key. That belongs to the zone, so it does not split
    // the group.
    EXPECT_EQ(engine->multi().instrument(0)->groupCount(), 1);
    EXPECT_EQ(engine->multi().instrument(0)->zoneCount(), 2);
    EXPECT_EQ(engine->multi().instrument(0)->output, 2);
    ASSERT_EQ(HalionImporter::import(*engine, 0,
                  program("mixed.fxp", {fields(R"("output": 4)"), fields(R"("output": 6)")}), kImportersOn),
        0);
    // The groups play to different outputs, so the instrument gets the mixed mark. The cast makes
    // the comparison hold even if the output type is signed and reads as -1.
    EXPECT_EQ(static_cast<std::uint8_t>(engine->multi().instrument(0)->output.load()), 0xFF);
    // No samples: the empty group.
    ASSERT_EQ(HalionImporter::import(*engine, 0, program("none.fxp", {}), kImportersOn), 0);
    ASSERT_EQ(engine->multi().instrument(0)->groupCount(), 1);
    EXPECT_EQ(engine->multi().instrument(0)->group(0)->name, "Halion imported <empty>");

    // Through the file loader, played: root 69 at 440 Hz, key 81 an octave up.
    ASSERT_EQ(load(0, program("tone.fxp", {fields()}, "tone.wav")), 0);
    noteOn(81, 100);
    // An octave up, a quarter of a second uses half a second of the sample. tone.wav is long
    // enough for that; the 1000 frames of a.wav would run out.
    const std::vector<float> out = render(kRate / 4);
    EXPECT_NEAR(testsupport::estimatePitch(out, kRate / 10, kRate / 20, kRate), 880.0, 4.0);
}

TEST_F(HalionImport, FailuresAndTheProductWord)
{
    ASSERT_EQ(load(0, program("tone.fxp", {fields()}, "tone.wav")), 0);
    // Slot 1 gets the same program and is not loaded again. It is the reference that shows whether
    // a failed load has changed slot 0.
    ASSERT_EQ(load(1, program("tone.fxp", {fields()}, "tone.wav")), 0);
    std::ofstream(dir / "empty.fxp").close();
    mkfxp(dir / "wrong.fxp", R"({"plugin": "Abcd"})");
    struct Case {
        const char* what;
        LocationPath path;
        std::int32_t result;
    };
    const Case cases[] = {
        {"missing", test::locationOf(dir / "none.fxp"), 10},
        {"empty", test::locationOf(dir / "empty.fxp"), 10},
        {"another plug-in's preset", test::locationOf(dir / "wrong.fxp"), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(0, c.path), c.result);
        // These failures come back as a result code only, without an alert, unlike the load
        // without an importer further down.
        EXPECT_TRUE(shown().empty());
        patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    }

    // The product's own word: the importer answers 10 at once; registered
    // with it, the loader finds no importer and cannot open the file.
    const LocationPath good = program("tone.fxp", {fields()}, "tone.wav");
    EXPECT_EQ(HalionImporter::import(*engine, 0, good), 10);
    // The present registration is removed before the new one, which has no importer word of its
    // own and so uses the product's.
    uninstallImporters();
    installImporters(sf2);
    EXPECT_EQ(load(0, good), 10);
    const std::vector<std::string> alerts = shown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("cannot open"), std::string::npos) << alerts[0];
    patchtest::expectSameInstrument(*engine->multi().instrument(0), *engine->multi().instrument(1));
    // The cancel step below needs the importer again.
    uninstallImporters();
    installImporters(sf2, kImportersOn);

    // Cancel in the progress window: the slot is emptied, 1.
    hl::pushClick(kProgressDialog, 303);
    // Click and answer are queued before the load, because the load runs through the progress
    // window and the question within one call.
    hl::pushAnswer(oslayer::ui::AlertButton::Yes);
    EXPECT_EQ(load(0, good), 1);
    // A cancelled load does not bring the old instrument back, so slot 0 no longer matches slot 1.
    // An empty slot and an instrument without zones are both accepted.
    EXPECT_TRUE(engine->multi().instrument(0) == nullptr || engine->multi().instrument(0)->zoneCount() == 0);
}

} // namespace
} // namespace zorvik
