// Importing every preset of a General MIDI bank beside FluidSynth loading the
// same file; the merge search over 4096 groups; reading an EXS24 file of
// 4096 zones beside one read() of its bytes. Figures in milliseconds.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/ExsFile.h"
#include "Engine/Import/SampleReaders.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "tests/Engine/Import/ExsBuilder.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

const char* const kTimGM6mb = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const kFluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

struct Environment {
    Environment()
    {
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
    engine.voicePool.setContainerReaders(&sf2, nullptr);
    sf2.open(plain(bank));
    std::vector<int> chosen;
    for (int p = 0; p + 1 < sf2.presetCount; ++p) {
        const unsigned char* h = sf2.presetHeaders.get() + p * kSf2PresetHeaderBytes;
        if (!programZero || (h[20] == 0 && h[21] == 0 && h[22] == 0 && h[23] == 0))
            chosen.push_back(p);
    }
    if (programZero && chosen.size() > 1)
        chosen.resize(1);
    const auto presets = static_cast<int>(chosen.size());
    for (auto _ : state) {
        for (int p : chosen) {
            LocationPath preset;
            preset.makeSf2ItemPath(plain(bank), nullptr, nullptr, sf2.presetName(p).c_str());
            benchmark::DoNotOptimize(importSf2IntoSlot(engine, sf2, 0, preset));
            oslayer::ui::headless::reset();
        }
    }
    state.counters["presets"] = presets;
}

void fluidLoad(benchmark::State& state, const char* bank)
{
    if (!std::filesystem::exists(bank)) {
        state.SkipWithError((std::string(bank) + " is not installed").c_str());
        return;
    }
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    for (auto _ : state) {
        const int font = fluid_synth_sfload(synth, bank, 0);
        benchmark::DoNotOptimize(font);
        fluid_synth_sfunload(synth, font, 0);
    }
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

/// 4096 groups, all equal (each search stops at group 0) or all distinct
/// (each walks the whole instrument): one search per group, as an import of
/// 4096 zones makes them.
void BM_FindEquivalentGroup(benchmark::State& state)
{
    environment();
    const bool distinct = state.range(0) != 0;
    Instrument ins;
    for (int i = 0; i < Instrument::kMaxGroups; ++i) {
        Group* g = ins.addGroup(-1, 44100.0f, 120.0f);
        if (distinct)
            g->tune = 1.0f + static_cast<float>(i) * 0.001f;
    }
    for (auto _ : state)
        for (int i = 0; i < Instrument::kMaxGroups; ++i)
            benchmark::DoNotOptimize(ins.findEquivalentGroup(*ins.group(i)));
    state.SetLabel(distinct ? "all distinct (linear walk)" : "all equal");
}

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
        ExsFile exs;
        benchmark::DoNotOptimize(
            exs.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

/// The reference: one read() of the same bytes from a file.
void BM_ReadExsBytesOnce(benchmark::State& state)
{
    const std::string bytes = exsOf4096Zones();
    const std::string path = std::filesystem::temp_directory_path() / "zorvik-bench-4096.exs";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("cannot write the file");
            return;
        }
        ::close(fd);
    }
    std::vector<char> buffer(bytes.size());
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_ImportEveryTimGM6mbPreset)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FluidSynthLoadsTimGM6mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFluidR3Program0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FluidSynthLoadsFluidR3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindEquivalentGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadExs4096Zones)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadExsBytesOnce)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
