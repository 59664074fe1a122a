// Importing every preset of a General MIDI bank beside FluidSynth loading the
// same file; the merge search over 4096 groups; reading an EXS24 file of
// 4096 zones beside one read() of its bytes; a 16-entry SampleCell bank
// and a HALion program of 1,000 samples, each beside one read() of every
// file it opens. Figures in milliseconds.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/EquivalentGroups.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/ExsFile.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Halion.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Import/importers/SampleCell.h"
#include "Engine/Patch/FileImporter.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "tests/Engine/Import/ExsBuilder.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

// Both banks are optional system files: a benchmark whose file does not exist skips itself with an
// error instead of failing the whole run.
const char* const kTimGM6mb = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const kFluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Process-wide state that the engine benchmarks need before they build a SamplerEngine. The order
// counts: the configuration variable points at a fresh temporary folder before the settings are
// created, so that it is already in place for everything that follows.
struct Environment {
    Environment()
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zorvik-importbench-XXXXXX";
        folder = mkdtemp(tmpl);
        setenv("ZORVIK_CONFIG_DIR", folder.c_str(), 1);
        gpCreateSettings(kProductKeyName);
        ProgramSettings::resetToInitialState();
        createEngineHeap();
        installSampleReaders();
        oslayer::ui::headless::setEcho(false);
    }
    std::string folder;
};

void environment()
{
    // The function-local static runs the constructor on the first call and does nothing on later
    // ones. Each benchmark can therefore call this itself, and any subset chosen with a filter
    // still finds the setup done.
    static Environment e;
}

LocationPath plain(const char* path)
{
    LocationPath p;
    p.fromText(String(path), LocationPath::kSlash);
    return p;
}

/// Imports every preset of a bank, one after another into slot 0, or with
/// `programZero` only the preset of program 0 in bank 0.
void importPresets(benchmark::State& state, const char* bank, bool programZero)
{
    if (!std::filesystem::exists(bank)) {
        state.SkipWithError((std::string(bank) + " is not installed").c_str());
        return;
    }
    environment();
    Sf2File sf2;
    SamplerEngine engine;
    // The voice pool receives a pointer to sf2, not ownership. sf2 is declared before engine, so
    // it is destroyed after it and the pointer holds for the engine's whole life.
    engine.voicePool().setContainerReaders(&sf2, nullptr);
    sf2.open(plain(bank));
    std::vector<int> chosen;
    // An SF2 preset header table ends with a terminal record that is no preset, so the loop stops
    // one short of presetCount.
    for (int p = 0; p + 1 < sf2.presetCount; ++p) {
        const unsigned char* h = sf2.presetHeaders.get() + p * kSf2PresetHeaderBytes;
        // The name fills bytes 0 to 19 of a header; bytes 20 and 21 hold the program and 22 and 23
        // the bank, both little-endian. Testing all four for zero finds program 0 of bank 0
        // without decoding either number.
        if (!programZero || (h[20] == 0 && h[21] == 0 && h[22] == 0 && h[23] == 0))
            chosen.push_back(p);
    }
    // A bank may repeat the same program and bank numbers; only the first match is imported, so
    // the figure stays that of a single preset.
    if (programZero && chosen.size() > 1)
        chosen.resize(1);
    const auto presets = static_cast<int>(chosen.size());
    for (auto _ : state) {
        // One iteration covers the whole list, so the reported time is for all chosen presets
        // together. Building the path and resetting the headless alerts are inside the timed loop
        // as well.
        for (int p : chosen) {
            LocationPath preset;
            preset.makeSf2ItemPath(plain(bank), nullptr, nullptr, sf2.presetName(p).c_str());
            benchmark::DoNotOptimize(importSf2IntoSlot(engine, sf2, 0, preset));
            oslayer::ui::headless::reset();
        }
    }
    // Divide the time of an iteration by this counter to get the mean cost per preset.
    state.counters["presets"] = presets;
}

void fluidLoad(benchmark::State& state, const char* bank)
{
    if (!std::filesystem::exists(bank)) {
        state.SkipWithError((std::string(bank) + " is not installed").c_str());
        return;
    }
    // A null handler drops the messages of that level, so printing warnings and notes does not
    // enter the measured load time.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    // With dynamic loading off, FluidSynth reads the sample data during sfload itself. With it on,
    // samples would wait until a preset is selected and the timed call would leave them out.
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    for (auto _ : state) {
        // The font is unloaded within the same iteration, so each load starts without it and fonts
        // do not pile up in memory. The time reported is that of loading and unloading together.
        const int font = fluid_synth_sfload(synth, bank, 0);
        benchmark::DoNotOptimize(font);
        fluid_synth_sfunload(synth, font, 0);
    }
    // The synth refers to the settings object it was made from, so it has to go first.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

void BM_ImportEveryTimGM6mbPreset(benchmark::State& state)
{
    importPresets(state, kTimGM6mb, false);
}
void BM_FluidSynthLoadsTimGM6mb(benchmark::State& state)
{
    fluidLoad(state, kTimGM6mb);
}
void BM_ImportFluidR3Program0(benchmark::State& state)
{
    importPresets(state, kFluidR3, true);
}
void BM_FluidSynthLoadsFluidR3(benchmark::State& state)
{
    fluidLoad(state, kFluidR3);
}

/// 4096 groups, all equal (each search stops at group 0) or all distinct,
/// searched as an import of 4096 zones searches: group i against groups 0
/// to i - 1. Linear: Instrument::findEquivalentGroup walks them all (the
/// reference); buckets: the importers' EquivalentGroups.
void findInImportOrder(benchmark::State& state, bool buckets)
{
    environment();
    const bool distinct = state.range(0) != 0;
    Instrument ins;
    std::vector<Group*> groups;
    // This instrument only supplies the tunes that the timed part copies. In the distinct case
    // they run from 1.0 for group 0 to 5.095 for group 4095, in steps far wider than float
    // rounding at that size, so no two coincide. In the equal case every group keeps the tune that
    // addGroup gave it.
    for (int i = 0; i < Instrument::kMaxGroups; ++i) {
        Group* g = ins.addGroup(-1, 44100.0f, 120.0f);
        if (distinct)
            g->tune = 1.0f + static_cast<float>(i) * 0.001f;
        groups.push_back(g);
    }
    // The instrument grows as the import adds groups: the search of group i
    // sees i + 1 groups (itself last). Only the searches are timed.
    Instrument growing;
    for (auto _ : state) {
        // Empties the instrument left by the previous iteration, from the last group down. This is
        // outside the summed spans and so does not count.
        while (growing.groupCount() > 0)
            growing.removeGroup(growing.groupCount() - 1);
        EquivalentGroups index;
        std::chrono::steady_clock::duration searching{};
        for (int i = 0; i < Instrument::kMaxGroups; ++i) {
            Group* g = growing.addGroup(-1, 44100.0f, 120.0f);
            // The tune has to be set before the search, since it is what tells the groups apart in
            // the distinct case.
            g->tune = groups[static_cast<std::size_t>(i)]->tune;
            const auto start = std::chrono::steady_clock::now();
            // The search comes before the add below, so the index holds groups 0 to i - 1 and
            // cannot answer with group i itself.
            const std::int32_t found = buckets ? index.find(growing, *g) : growing.findEquivalentGroup(*g);
            // Adding to the index is part of the timed span: the buckets are charged for their
            // upkeep as well as for their lookups.
            if (buckets)
                index.add(growing, i);
            searching += std::chrono::steady_clock::now() - start;
            benchmark::DoNotOptimize(found);
        }
        // Hands the sum of the 4096 spans to the library as this iteration's time. It takes effect
        // because the registrations below ask for UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(searching).count());
    }
    state.SetLabel(std::string(distinct ? "all distinct" : "all equal")
        + (buckets ? ", buckets" : ", linear walk (reference)"));
}

void BM_FindEquivalentGroup(benchmark::State& state)
{
    findInImportOrder(state, false);
}
void BM_FindEquivalentGroupBuckets(benchmark::State& state)
{
    findInImportOrder(state, true);
}

// The smallest bank around the part of interest: one sample, one group and 4096 default zones.
// Callers build it before their loop, so the builder is not timed.
std::string exsOf4096Zones()
{
    test::ExsBuilder b;
    b.samples = {{"a.wav", "", 44100}};
    b.groups = {{}};
    b.zones.assign(4096, test::ExsTestZone{});
    return b.build();
}

void BM_ReadExs4096Zones(benchmark::State& state)
{
    const std::string bytes = exsOf4096Zones();
    for (auto _ : state) {
        // A new object for each iteration keeps one parse from reusing what the last one left; its
        // construction and destruction are timed too.
        ExsFile exs;
        benchmark::DoNotOptimize(
            exs.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }
    // Same byte count as in BM_ReadExsBytesOnce, so the two throughput figures compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

/// The reference: one read() of the same bytes from a file.
void BM_ReadExsBytesOnce(benchmark::State& state)
{
    const std::string bytes = exsOf4096Zones();
    const std::string path = std::filesystem::temp_directory_path() / "zorvik-bench-4096.exs";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        // A short write counts as a failure too, since the reads below would then cover fewer
        // bytes than the throughput figure claims.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("cannot write the file");
            return;
        }
        ::close(fd);
    }
    std::vector<char> buffer(bytes.size());
    for (auto _ : state) {
        // The file was written a moment ago, so these reads will normally come from the page
        // cache: the reference is the cost of the system calls and the copy, not of the disk.
        const int fd = ::open(path.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove(path);
}

// ---- SampleCell and HALion ------------------------------------------------------------------------

namespace fs = std::filesystem;

// Appends the low `bytes` bytes of v, highest first if `big` is set. For example 1240 (0x4D8) in 4
// bytes becomes 00 00 04 D8 big-endian and D8 04 00 00 little-endian. Higher bits are dropped, so
// a negative number converted to unsigned keeps its two's complement form.
void put(std::string& s, std::uint64_t v, int bytes, bool big)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * (big ? bytes - 1 - i : i))) & 0xFF);
}

/// A short 16-bit mono WAV file.
void writeTone(const fs::path& p, int frames, double hz)
{
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk and 8
    // of the data chunk's header make 36, plus two bytes per frame. For 44100 frames that is
    // 88236.
    put(s, 36 + 2 * static_cast<std::uint64_t>(frames), 4, false);
    s += "WAVEfmt ";
    put(s, 16, 4, false);
    put(s, 1, 2, false);
    put(s, 1, 2, false);
    put(s, 44100, 4, false);
    put(s, 88200, 4, false);
    put(s, 2, 2, false);
    put(s, 16, 2, false);
    s += "data";
    put(s, 2 * static_cast<std::uint64_t>(frames), 4, false);
    // The sine peaks at 8000, well inside 16 bits. Going through int16_t and then uint16_t keeps
    // negative samples in two's complement: -8000 is stored as 0xE0C0.
    for (int i = 0; i < frames; ++i)
        put(s,
            static_cast<std::uint16_t>(
                static_cast<std::int16_t>(8000.0 * std::sin(6.2831853 * hz * i / 44100))),
            2, false);
    std::ofstream(p, std::ios::binary) << s;
}

/// A little-endian RIFF chunk file: header, then chunks of (id, body).
std::string scFile(const char* type, const std::vector<std::pair<std::string, std::string>>& chunks)
{
    std::string body;
    for (const auto& [id, b] : chunks) {
        body += id;
        // RIFF pads a chunk of odd length with one byte. None is added here, so bodies must have
        // an even length, as those below do (60, 76, 76 and 30 bytes in an instrument; 1096 and
        // 296 in the bank).
        put(body, b.size(), 4, false);
        body += b;
    }
    std::string s = "RIFF";
    // The size counts the 4-byte type tag and the chunks, but not "RIFF" and the size field
    // themselves.
    put(s, 4 + body.size(), 4, false);
    return s + type + body;
}

/// The bank folder: 16 instruments of one layer each, each with its sample.
struct SampleCellBankFiles {
    fs::path dir = fs::temp_directory_path() / "zorvik-bench-samplecell";
    std::vector<fs::path> files;
    SampleCellBankFiles()
    {
        // Clears what an earlier run left behind, so the folder holds exactly the files written
        // here.
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string refs, entries;
        for (int i = 0; i < 16; ++i) {
            const std::string wav = "s" + std::to_string(i) + ".wav";
            writeTone(dir / wav, 44100, 100.0 + i);
            std::string genp(60, '\0');
            // The block is 30 little-endian 16-bit words; index 2 * n is the low byte of word n,
            // which is enough for values up to 255.
            genp[2 * 3] = 127; // highest key
            genp[2 * 23] = 99; // volume
            genp[2 * 29] = static_cast<char>(255);
            std::string filp;
            // A list opens with its entry count and the size of one entry, here one entry of 68
            // bytes. The bank file below uses the same form for its 16 entries.
            put(filp, 1, 4, false);
            put(filp, 68, 4, false);
            std::string ref(68, '\0');
            // The name is stored as a length byte followed by its characters. Each replace swaps
            // equal lengths, so the record stays at 68 bytes; the longest name, "s15.wav", ends at
            // byte 40, clear of the tag at 64.
            ref[32] = static_cast<char>(wav.size());
            ref.replace(33, wav.size(), wav);
            ref.replace(64, 4, "WAVE");
            filp += ref;
            std::string keys;
            put(keys, 1, 4, false);
            put(keys, 64, 4, false);
            put(keys, 0, 4, false);
            std::string sample(64, '\0');
            // 44100 is 0xAC44, low byte first. It equals the frame count passed to writeTone
            // above; change both together.
            sample[14] = static_cast<char>(0x44);
            sample[15] = static_cast<char>(0xAC); // end 44100
            keys += sample;
            std::string ranges;
            put(ranges, 1, 2, false);
            put(ranges, 0, 4, false);
            put(ranges, 127, 2, false);
            put(ranges, 0, 2, false);
            put(ranges, 1, 2, false);
            put(ranges, 0, 4, false);
            put(ranges, static_cast<std::uint64_t>(-1), 4, false);
            put(ranges, 0, 2, false);
            put(ranges, 99, 2, false);
            put(ranges, 0, 4, false);
            put(ranges, 60, 2, false);
            const std::string ins = "i" + std::to_string(i) + ".ins";
            std::ofstream(dir / ins, std::ios::binary)
                << scFile("SCin", {{"GenP", genp}, {"FILP", filp}, {"KeyS", keys}, {"KeyP", ranges}});
            std::string r(68, '\0');
            r[32] = static_cast<char>(ins.size());
            r.replace(33, ins.size(), ins);
            refs += r;
            std::string e;
            // Nine 16-bit words make the 18 bytes announced in the InsP header below. The fifth is
            // i, which is also the position of this instrument's record in refs.
            for (int v : {99, 0, 0, 0, i, 0, 127, 0, 0})
                put(e, static_cast<std::uint16_t>(v), 2, false);
            entries += e;
            files.push_back(dir / ins);
            files.push_back(dir / wav);
        }
        std::string filp, insp;
        put(filp, 16, 4, false);
        put(filp, 68, 4, false);
        put(insp, 16, 4, false);
        put(insp, 18, 4, false);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything opens it.
        std::ofstream(dir / "bank.bnk", std::ios::binary)
            << scFile("MixD", {{"FILP", filp + refs}, {"InsP", insp + entries}});
        files.push_back(dir / "bank.bnk");
    }
};

/// The reference: one open() and read() of every file.
void readEvery(benchmark::State& state, const std::vector<fs::path>& files)
{
    std::vector<char> buffer(1 << 20);
    for (auto _ : state)
        for (const fs::path& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
            ::close(fd);
        }
}

void BM_SampleCellBankOf16(benchmark::State& state)
{
    environment();
    // Static because the library may call this function several times while it looks for an
    // iteration count; the files are then written once, outside the timed loop.
    static SampleCellBankFiles files;
    SamplerEngine engine;
    const LocationPath bank = plain((files.dir / "bank.bnk").c_str());
    for (auto _ : state) {
        // The last member is a callback that empties the multi and reports success. It captures
        // the engine by reference, which is valid here because the engine outlives every request.
        ImportRequest request{ForeignFormat::SampleCellBank, -1, bank, 0, [&engine] {
                                  engine.multi().clear();
                                  return true;
                              }};
        benchmark::DoNotOptimize(SampleCellImporter::importBank(engine, request));
    }
    // Guards the figure: 16 instruments fill slots 0 to 15 and each has one layer, so the last
    // slot must hold exactly one zone. Otherwise the run is marked as an error instead of
    // reporting the time of an incomplete import.
    const Instrument* last = engine.multi().instrument(15);
    if (last == nullptr || last->zoneCount() != 1)
        state.SkipWithError("the bank did not fill slot 15");
}

void BM_SampleCellBankOf16_PeerReadEachFile(benchmark::State& state)
{
    // This is a second object, separate from the one above, so the benchmark also works when run
    // alone. If both run, the folder is rewritten with the same names and contents.
    static SampleCellBankFiles files;
    readEvery(state, files.files);
}

/// A HALion program of 1,000 samples, each its own short file.
struct HalionFiles {
    fs::path dir = fs::temp_directory_path() / "zorvik-bench-halion";
    std::vector<fs::path> files;
    HalionFiles()
    {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string program(1248, '\0');
        program.replace(0, 4, "HaPa");
        std::string size;
        // 1240 is the 1248-byte block without its 4-byte tag and this 4-byte size. Numbers in this
        // format are big-endian, unlike those of the SampleCell files.
        put(size, 1240, 4, true);
        program.replace(4, 4, size);
        std::string count;
        // Must equal the number of turns of the loop below and the zone count that the benchmark
        // checks.
        put(count, 1000, 4, true);
        program.replace(16, 4, count);
        program.replace(368, 5, "Bench");
        std::string samples;
        for (int i = 0; i < 1000; ++i) {
            const fs::path wav = dir / ("h" + std::to_string(i) + ".wav");
            writeTone(wav, 2000, 100.0 + i);
            files.push_back(wav);
            std::string path = wav.string();
            // The record holds the path with backslashes, as a Windows program would write it.
            std::replace(path.begin(), path.end(), '/', '\\');
            std::string block(1320, '\0');
            // put takes an integer, so the bits of the double are copied over with memcpy, which
            // avoids the undefined behaviour of a pointer cast. 1.0 becomes 3F F0 followed by six
            // zero bytes. The write replaces 8 bytes with 8, so later offsets do not move.
            auto f64 = [&](std::size_t at, double v) {
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                std::string b;
                put(b, bits, 8, true);
                block.replace(at, 8, b);
            };
            auto f32 = [&](std::size_t at, float v) {
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                std::string b;
                put(b, bits, 4, true);
                block.replace(at, 4, b);
            };
            auto i32 = [&](std::size_t at, std::int32_t v) {
                std::string b;
                put(b, static_cast<std::uint32_t>(v), 4, true);
                block.replace(at, 4, b);
            };
            f64(584, 1.0);
            f64(592, 0.5);
            f32(616, 0.5);
            f32(624, 1.0);
            f32(632, 0.5);
            // Both fields wrap at 128 and are equal: sample 130 gets 2 in each. The 1,000 samples
            // thus share 128 values, seven or eight samples to a value.
            i32(684, i % 128);
            i32(688, i % 128);
            i32(696, 127);
            i32(712, 60);
            std::string record = std::string(8, '\0') + path + '\0' + '\0' + block;
            std::string head = "HaSm";
            // The size covers the 8 zero bytes, the path, its two terminating zeros and the
            // 1320-byte block, but not this 8-byte head. It varies with the length of the path.
            put(head, record.size(), 4, true);
            samples += head + record;
        }
        std::string header = "CcnK";
        // The header is 60 bytes long; 52 is what remains after the "CcnK" tag and this size
        // field. The size written last covers only the program and the samples.
        put(header, 52 + program.size() + samples.size(), 4, true);
        header += "FPCh";
        put(header, 1, 4, true);
        header += "VsSr";
        put(header, 1, 4, true);
        put(header, 0, 4, true);
        header += std::string(28, '\0');
        put(header, program.size() + samples.size(), 4, true);
        std::ofstream(dir / "big.fxp", std::ios::binary) << header << program << samples;
        files.push_back(dir / "big.fxp");
    }
};

void BM_HalionOf1000Samples(benchmark::State& state)
{
    environment();
    static HalionFiles files;
    SamplerEngine engine;
    const LocationPath program = plain((files.dir / "big.fxp").c_str());
    // Every iteration imports into the same slot 0. The check below therefore also fails if zones
    // of repeated imports add up, since a second one would give 2000. The importers' flag is set
    // explicitly, whatever the product's own flags contain.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            HalionImporter::import(engine, 0, program, kProductFeatureFlags | kFeatureImporters));
    const Instrument* ins = engine.multi().instrument(0);
    if (ins == nullptr || ins->zoneCount() != 1000)
        state.SkipWithError("the program did not give 1000 zones");
}

void BM_HalionOf1000Samples_PeerReadEachFile(benchmark::State& state)
{
    static HalionFiles files;
    readEvery(state, files.files);
}

} // namespace

// A fixed count of 3 keeps this slow import from being repeated while the library searches for a
// suitable number of iterations.
BENCHMARK(BM_ImportEveryTimGM6mbPreset)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FluidSynthLoadsTimGM6mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFluidR3Program0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FluidSynthLoadsFluidR3)->Unit(benchmark::kMillisecond);
// Argument 0 runs the all-equal case and 1 the all-distinct one. Without UseManualTime the
// reported time would include growing and emptying the instrument.
BENCHMARK(BM_FindEquivalentGroup)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindEquivalentGroupBuckets)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadExs4096Zones)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadExsBytesOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleCellBankOf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleCellBankOf16_PeerReadEachFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalionOf1000Samples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalionOf1000Samples_PeerReadEachFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
