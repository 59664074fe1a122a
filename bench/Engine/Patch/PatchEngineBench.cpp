// Saving and loading the largest instrument (4096 groups with every value the
// writer writes) through the engine, the engine's file loading with the
// conversion to the program's model, and the conversion alone, beside zlib's
// deflate and inflate of the same text and a plain write and sync of the same
// image (the floors of a save and a load).
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Patch/PatchInstrumentBuilder.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "bench/PairedRounds.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zorvik;

namespace {

// The text of an engine-written image (36-byte header, then the zlib stream).
std::string inflated(const std::vector<unsigned char>& image)
{
    std::string text;
    z_stream z{};
    inflateInit(&z);
    // Without ZLIB_CONST, next_in points to non-const bytes, though inflate does not change its
    // input. The image must hold at least the 36 header bytes, or the size below wraps around.
    z.next_in = const_cast<unsigned char*>(image.data()) + 36;
    z.avail_in = static_cast<uInt>(image.size() - 36);
    // The length of the text is not known beforehand, so it is gathered in pieces of up to 1 MiB.
    std::vector<unsigned char> out(1 << 20);
    int r = Z_OK;
    // Ends on Z_STREAM_END as well as on an error. A stream that is cut off also stops the loop,
    // since inflate then reports that it can make no progress, and the text gained so far is
    // returned.
    while (r == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        r = inflate(&z, Z_NO_FLUSH);
        // inflate lowers avail_out by what it wrote, so the difference is the length of this
        // piece: with 48,576 bytes left of 1,048,576, one million are appended.
        text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    }
    inflateEnd(&z);
    return text;
}

// Keeps one instrument in several forms: live in slot 0 of its engine, as the written image, as
// the inflated text, and as a file at path. The saves start from the slot, the loads from the
// file, and the zlib references from image and text.
struct BigInstrument {
    std::unique_ptr<SamplerEngine> engine;
    std::string path;
    std::vector<unsigned char> image;
    std::string text;

    // The group count is part of the file name, so the 4096-group and the 16-group instrument do
    // not overwrite each other.
    explicit BigInstrument(int groups = Instrument::kMaxGroups)
        : path("/tmp/zorvik-bench-" + std::to_string(groups) + "-groups.mvi")
    {
        closeStreamingFiles(); // the sample tables outlive this engine (see ZonedInstrument)
        scratchSample();
        createEngineHeap();
        installPatchFileSupport();
        engine = std::make_unique<SamplerEngine>();
        Instrument* ins = engine->multi().createSlot(0, 44100.0f, 120.0f, &engine->voicePool(), 0);
        // Adds groups - 1 groups, 4095 by default, and relies on the new slot already having its
        // first.
        for (int g = 1; g < groups; ++g) {
            Group* group = ins->addGroup(-1, 44100.0f, 120.0f);
            group->name = "Group " + std::to_string(g);
            // Volume and name differ from group to group and the playback mode alternates between
            // 2 and 1, so the text is not one block repeated and does not compress as if it were.
            group->volume = 0.001f * static_cast<float>(g);
            group->playback.playbackMode = 1 + g % 2;
        }
        void* data = nullptr;
        const std::int32_t n = engine->writePatchFile(0, &data);
        // The bytes are copied out, so image does not depend on the buffer behind data, which
        // later calls to writePatchFile may reuse.
        image.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + n);
        z_stream z{};
        inflateInit(&z);
        // The 36-byte header is skipped here, in inflated() and in the uncompress calls further
        // down. A change of its size has to reach all of these places.
        z.next_in = image.data() + 36;
        z.avail_in = static_cast<uInt>(image.size() - 36);
        std::vector<unsigned char> out(1 << 20);
        int r = Z_OK;
        while (r == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            r = inflate(&z, Z_NO_FLUSH);
            text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        }
        inflateEnd(&z);
        // Saved from the same slot as the image above, so file, image and text describe the same
        // instrument.
        savePatchFile(*engine, 0, path);
    }
    ~BigInstrument() { std::remove(path.c_str()); }
};

BigInstrument& big()
{
    // Built on first use and shared by the 4096-group benchmarks. They load into slot 1, which
    // leaves the source in slot 0 as it was.
    static BigInstrument b;
    return b;
}

// A small instrument, where the per-load set-up (send effects, lists) shows
// beside the text.
BigInstrument& small()
{
    static BigInstrument b(16);
    return b;
}

LocationPath pathOf(const std::string& p)
{
    LocationPath l;
    l.fromText(p.c_str(), p.size(), LocationPath::kSlash);
    return l;
}

// Throughput is counted in bytes of uncompressed text, whatever the benchmark reads or writes, so
// that saves, loads and zlib's passes can be compared directly. It measures by big(), so a
// benchmark on another instrument has to set its own figures, as BM_LoadInstrument16Groups does.
void report(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big().text.size()));
    state.counters["textMB"] = static_cast<double>(big().text.size()) / 1e6;
}

void BM_SaveInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    // Each round overwrites the instrument's own file from the unchanged slot 0, so the load
    // benchmarks find the same instrument there whichever runs first.
    for (auto _ : state)
        benchmark::DoNotOptimize(savePatchFile(*b.engine, 0, b.path));
    report(state);
}
BENCHMARK(BM_SaveInstrument4096Groups)->Unit(benchmark::kMillisecond);

// Makes the image in memory and is given no path. Its distance from BM_SaveInstrument4096Groups
// shows roughly what putting the file on disk adds.
void BM_WriteImage4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    for (auto _ : state) {
        void* data = nullptr;
        benchmark::DoNotOptimize(b.engine->writePatchFile(0, &data));
    }
    report(state);
}
BENCHMARK(BM_WriteImage4096Groups)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        // A new loader per round, so no state of one load carries over into the next. Its
        // construction and destruction are part of the measured time.
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*b.engine, path, false, 1, false));
    }
    report(state);
}
BENCHMARK(BM_LoadInstrument4096Groups)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument16Groups(benchmark::State& state)
{
    // With 16 groups the text is short, so costs that do not grow with it weigh more here than in
    // the 4096-group load.
    BigInstrument& b = small();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*b.engine, path, false, 1, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.text.size()));
    state.counters["textMB"] = static_cast<double>(b.text.size()) / 1e6;
}
BENCHMARK(BM_LoadInstrument16Groups)->Unit(benchmark::kMillisecond);

// The reference beside a load: zlib's inflate of the same file's compressed
// text (behind its 36-byte head), per byte of text.
void inflateFileText(benchmark::State& state, const std::vector<unsigned char>& image, std::size_t textBytes)
{
    // The buffer is allocated once, outside the timed loop. It must have room for the whole text,
    // because uncompress fails with Z_BUF_ERROR when the output does not fit.
    std::vector<unsigned char> out(textBytes);
    for (auto _ : state) {
        // uncompress takes the capacity in size and overwrites it with the length produced, so it
        // is set again for each call.
        uLongf size = out.size();
        uncompress(out.data(), &size, image.data() + 36, image.size() - 36);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textBytes));
}

void BM_ReferenceInflate16Groups(benchmark::State& state)
{
    inflateFileText(state, small().image, small().text.size());
}
BENCHMARK(BM_ReferenceInflate16Groups)->Unit(benchmark::kMillisecond);

// Zoned instruments: every zone plays a short WAV the bench writes, so zones
// and their sample references are part of the load. 16 groups of 128 zones
// share one sample (a played instrument's shape); the largest instrument, 4096
// groups with 4096 zones (one each, the limit of both tables), gives every
// zone a sample file of its own.
struct ZonedInstrument {
    std::unique_ptr<SamplerEngine> engine;
    std::filesystem::path dir;
    std::string path;
    std::vector<unsigned char> image;
    std::string text;
    int zoneCount = 0;
    int sampleCount = 0;

    // modulated: each group has what a played instrument's groups have, an
    // envelope on the volume, an LFO on the pitch and the velocity on the
    // volume through a table.
    ZonedInstrument(int groups, int zonesPerGroup, int samples, bool modulated = false)
        : dir(std::filesystem::temp_directory_path()
            / ("zorvik-bench-zones-" + std::to_string(groups) + (modulated ? "m-" : "-")
                + std::to_string(::getpid())))
        , zoneCount(groups * zonesPerGroup)
        , sampleCount(samples)
    {
        // The sample tables and the scratch sample are made on first use;
        // making them before any engine here keeps them alive until the last
        // engine is gone at exit.
        closeStreamingFiles();
        scratchSample();
        createEngineHeap();
        installPatchFileSupport();
        engine = std::make_unique<SamplerEngine>();
        // The folder name holds the group count, the mark for modulation and the process id, but
        // not the zones per group. The instances below differ in the first two, so they do not
        // share a folder; a new one that differs in zones alone would.
        std::filesystem::create_directories(dir);
        path = (dir / "zones.mvi").string();

        std::vector<std::string> sampleRefs;
        for (int i = 0; i < samples; ++i) {
            const std::filesystem::path wav = dir / ("tone" + std::to_string(i) + ".wav");
            // The pitch rises by 1 Hz per file, so the samples differ in content as well as in
            // name. With 4096 of them the last is at 4315 Hz, well below half the sample rate.
            writeTone(wav, 220.0 + i);
            LocationPath samplePath;
            samplePath.fromText(wav.c_str(), wav.string().size(), LocationPath::kSlash);
            // The serialized path goes into an XML attribute below, where a bare quote or
            // ampersand would break the markup.
            sampleRefs.push_back(patchEscapedText(samplePath.serialize().c_str()));
        }
        // Static and constant, so the text is made once, and every group of a modulated instrument
        // gets the same modulators.
        static const std::string kModulators
            = "<IntModulators>\n<VmSS_IntMod index=\"0\" version=\"0.70\">\n"
              "<V name=\"target\" value=\"volume\"/>\n<V name=\"intensity\" value=\"1\"/>\n"
              "<V name=\"retrigger\" value=\"yes\"/>\n<Envelope type=\"ahdsr\" version=\"0.70\">\n"
              "<V name=\"attack\" value=\"0.01\"/>\n<V name=\"hold\" value=\"0.05\"/>\n"
              "<V name=\"decay\" value=\"0.4\"/>\n<V name=\"sustain\" value=\"0.6\"/>\n"
              "<V name=\"release\" value=\"0.3\"/>\n</Envelope>\n</VmSS_IntMod>\n"
              "<VmSS_IntMod index=\"1\" version=\"0.70\">\n<V name=\"target\" value=\"pitch\"/>\n"
              "<V name=\"intensity\" value=\"0.05\"/>\n<V name=\"frequency\" value=\"5.5\"/>\n"
              "<V name=\"retrigger\" value=\"no\"/>\n<LFO type=\"sine\" version=\"0.70\">\n"
              "<V name=\"delay\" value=\"0.2\"/>\n</LFO>\n</VmSS_IntMod>\n</IntModulators>\n"
              "<ExtModulators>\n<VmSS_ExtMod index=\"0\" version=\"0.70\">\n"
              "<V name=\"target\" value=\"volume\"/>\n<V name=\"intensity\" value=\"1\"/>\n"
              "<V name=\"source\" value=\"velocity\"/>\n<ModTable version=\"0.70\">\n"
              "<V name=\"t0\" value=\"0\"/>\n<V name=\"t64\" value=\"0.7\"/>\n"
              "<V name=\"t127\" value=\"1\"/>\n</ModTable>\n</VmSS_ExtMod>\n</ExtModulators>\n";
        std::string program
            = "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"0\" name=\"Zones\" version=\"0.70\">\n"
              "<Parameters>\n<V name=\"masterVolume\" value=\"0.3\"/>\n</Parameters>\n<Polyphony>\n"
              "<VoiceGroup index=\"64\" version=\"0.60\">\n<V name=\"name\" value=\"x\"/>\n</VoiceGroup>\n"
              "</Polyphony>\n<FXDelay version=\"0.50\"/>\n<FXChorus version=\"0.50\"/>\n"
              "<FXFlanger version=\"0.50\"/>\n<FXPhaser version=\"0.50\"/>\n<FXReverb version=\"0.50\"/>\n"
              "<Groups>\n";
        // The index written here is what the zones below refer to in groupIdx, so both loops have
        // to number the groups alike.
        for (int g = 0; g < groups; ++g)
            program += "<VmSS_Group index=\"" + std::to_string(g) + "\" name=\"Layer " + std::to_string(g)
                + "\" version=\"0.70\">\n<Parameters>\n<V name=\"volume\" value=\"0.7\"/>\n"
                  "</Parameters>\n<PlayPosOffset version=\"0.70\"/>\n<LoopOffset version=\"0.70\"/>\n"
                  "<SendLevels version=\"0.70\"/>\n<Grain version=\"0.70\"/>\n<Filter version=\"0.70\"/>\n"
                  "<FXCompressor version=\"0.70\"/>\n<FXLoFi version=\"0.70\"/>\n<FXShaper "
                  "version=\"0.70\"/>\n"
                  "<FXStereo version=\"0.70\"/>\n<FXDistortion version=\"0.70\"/>\n"
                + (modulated ? kModulators : "<IntModulators/>\n<ExtModulators/>\n") + "</VmSS_Group>\n";
        program += "</Groups>\n<Zones>\n";
        for (int g = 0; g < groups; ++g)
            for (int k = 0; k < zonesPerGroup; ++k) {
                // Zones are numbered through all groups: with 128 per group, zone 5 of group 2 is
                // number 261 and gets key 261 % 128 = 5. With one zone per group, group 300 holds
                // zone 300 on key 44. Low, high and root key are the same, so a zone covers a
                // single key.
                const int zone = g * zonesPerGroup + k;
                const std::string key = std::to_string(zone % 128);
                // The sample is picked by zone % samples: with one sample all zones share
                // tone0.wav, with as many samples as zones each has its own. At least one sample
                // is required, as the remainder by zero is undefined.
                program += "<VmSS_Zone index=\"" + std::to_string(zone) + "\" groupIdx=\"" + std::to_string(g)
                    + "\" version=\"0.70\">\n<Parameters>\n<V name=\"rootKey\" value=\"" + key
                    + "\"/>\n<V name=\"lowKey\" value=\"" + key + "\"/>\n<V name=\"highKey\" value=\"" + key
                    + "\"/>\n</Parameters>\n<Loops/>\n<Sample>\n<V name=\"file_ex\" value=\""
                    + sampleRefs[static_cast<std::size_t>(zone % samples)]
                    + "\"/>\n</Sample>\n</VmSS_Zone>\n";
            }
        program += "</Zones>\n</VmSS_Program>\n";
        // Loaded once from text, then saved by the engine: the bench loads
        // the engine's own file with every value the writer writes.
        PatchLoader loader;
        // The builder is given the loader, so the loader is declared first and outlives it.
        PatchInstrumentBuilder builder(*engine, loader);
        builder.targetSlot = 0;
        // The program is passed as a string and not read from a file, so the folder of the patch
        // has to be set by hand.
        builder.patchFolder = pathOf(dir.string());
        // The loader's own reporting is switched off. A failure is printed below instead, with the
        // message and the line within the generated text.
        loader.reportErrors = false;
        if (loader.loadPlainText(program, &builder) != PatchLoadResult::Loaded)
            std::fprintf(stderr, "the zoned instrument did not load: %s (line %lld)\n",
                loader.errorMessage().c_str(), static_cast<long long>(loader.errorLine()));
        void* data = nullptr;
        const std::int32_t n = engine->writePatchFile(0, &data);
        image.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + n);
        // The text is taken from the engine's image and not from program, because the timed loads
        // read what the engine wrote. Byte counts and zlib references based on program would
        // measure a different text.
        text = inflated(image);
        savePatchFile(*engine, 0, path);
    }
    ~ZonedInstrument()
    {
        // The overload with an error code is used so that a folder that cannot be removed does not
        // throw out of the destructor, which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A tenth of a second of a 16-bit mono sine at 44.1 kHz.
    static void writeTone(const std::filesystem::path& file, double hz)
    {
        // 4410 frames make 8820 data bytes, so the RIFF size field holds 8856 and the whole file
        // is 8864 bytes long.
        constexpr std::uint32_t kFrames = 4410, kRate = 44100;
        auto le = [](std::ofstream& o, std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                o.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        std::ofstream o(file, std::ios::binary);
        o.write("RIFF", 4);
        le(o, 36 + kFrames * 2, 4);
        o.write("WAVEfmt ", 8);
        le(o, 16, 4);
        le(o, 1, 2);
        le(o, 1, 2);
        le(o, kRate, 4);
        le(o, kRate * 2, 4);
        le(o, 2, 2);
        le(o, 16, 2);
        o.write("data", 4);
        le(o, kFrames * 2, 4);
        // The peak of 12000 stays inside the 16-bit range. As hz is a double, the phase is
        // computed in floating point and is not cut to whole numbers.
        for (std::uint32_t i = 0; i < kFrames; ++i)
            le(o,
                static_cast<std::uint16_t>(
                    static_cast<std::int16_t>(12000.0 * std::sin(2.0 * 3.14159265358979 * hz * i / kRate))),
                2);
    }
};

ZonedInstrument& zoned()
{
    // 16 groups of 128 zones make 2048 zones, all playing one sample file.
    static ZonedInstrument z(16, 128, 1);
    return z;
}

ZonedInstrument& zonedModulated()
{
    static ZonedInstrument z(16, 128, 1, true);
    return z;
}

ZonedInstrument& largest()
{
    // The first use writes 4096 sample files and loads them. The benchmarks fetch the instrument
    // as an argument, before their timed loop starts, so this is not measured.
    static ZonedInstrument z(Instrument::kMaxGroups, 1, Instrument::kMaxZones);
    return z;
}

// keepText false: the building pass inflates the body again (the loader's
// way for a body past its bound), for comparing both in one process.
void loadZoned(benchmark::State& state, ZonedInstrument& z, bool keepText = true)
{
    const LocationPath path = pathOf(z.path);
    for (auto _ : state) {
        PatchLoader loader;
        // Set inside the loop because every round has a new loader, which starts out with its
        // default bound.
        if (!keepText)
            loader.keepTextBytes = 0;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*z.engine, path, false, 1, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * z.text.size()));
    state.counters["textMB"] = static_cast<double>(z.text.size()) / 1e6;
    // Read back from slot 1, where the loads went, so the counter shows what really arrived: 2048
    // for the 16x128 instrument, and 0 if the slot is empty.
    const Instrument* ins = z.engine->multi().instrument(1);
    state.counters["zones"] = ins ? ins->zoneCount() : 0;
    state.counters["samples"] = z.sampleCount;
}

void saveZoned(benchmark::State& state, ZonedInstrument& z)
{
    // Writes slot 0 over the file that the load benchmarks read. Since they load into slot 1, the
    // file keeps describing the same instrument.
    for (auto _ : state)
        benchmark::DoNotOptimize(savePatchFile(*z.engine, 0, z.path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * z.text.size()));
    state.counters["textMB"] = static_cast<double>(z.text.size()) / 1e6;
}

// zlib's deflate of the same text at the writer's level, the floor of a save.
void deflateText(benchmark::State& state, const std::string& t)
{
    // compressBound gives the largest size the output can have for this input, so compress cannot
    // run out of room even on text that hardly shrinks.
    std::vector<unsigned char> out(compressBound(t.size()));
    for (auto _ : state) {
        uLongf size = out.size();
        compress(out.data(), &size, reinterpret_cast<const Bytef*>(t.data()), t.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_LoadInstrument16x128Zones(benchmark::State& state)
{
    loadZoned(state, zoned());
}
BENCHMARK(BM_LoadInstrument16x128Zones)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument16x128Zones_InflatedTwice(benchmark::State& state)
{
    // Same file as the benchmark above with just the kept text turned off, so the gap between the
    // two times is the price of the second inflate.
    loadZoned(state, zoned(), false);
}
BENCHMARK(BM_LoadInstrument16x128Zones_InflatedTwice)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate16x128Zones(benchmark::State& state)
{
    inflateFileText(state, zoned().image, zoned().text.size());
}
BENCHMARK(BM_ReferenceInflate16x128Zones)->Unit(benchmark::kMillisecond);

void BM_SaveInstrument16x128Zones(benchmark::State& state)
{
    saveZoned(state, zoned());
}
BENCHMARK(BM_SaveInstrument16x128Zones)->Unit(benchmark::kMillisecond);

void BM_ReferenceDeflate16x128Zones(benchmark::State& state)
{
    deflateText(state, zoned().text);
}
BENCHMARK(BM_ReferenceDeflate16x128Zones)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument4096x4096(benchmark::State& state)
{
    loadZoned(state, largest());
}
BENCHMARK(BM_LoadInstrument4096x4096)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument4096x4096_InflatedTwice(benchmark::State& state)
{
    // The same comparison for the largest instrument, where the text is longer and the second
    // inflate costs correspondingly more.
    loadZoned(state, largest(), false);
}
BENCHMARK(BM_LoadInstrument4096x4096_InflatedTwice)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate4096x4096(benchmark::State& state)
{
    inflateFileText(state, largest().image, largest().text.size());
}
BENCHMARK(BM_ReferenceInflate4096x4096)->Unit(benchmark::kMillisecond);

void BM_SaveInstrument4096x4096(benchmark::State& state)
{
    saveZoned(state, largest());
}
BENCHMARK(BM_SaveInstrument4096x4096)->Unit(benchmark::kMillisecond);

void BM_ReferenceDeflate4096x4096(benchmark::State& state)
{
    // Works on the text alone and writes no file, so the save above also contains disk work that
    // this floor does not.
    deflateText(state, largest().text);
}
BENCHMARK(BM_ReferenceDeflate4096x4096)->Unit(benchmark::kMillisecond);

// Zoned loads as the user makes them, through SamplerEngine::loadFile (the
// loader, then the file settings, the controllers and the conversion), and
// through the loader alone, each beside zlib's inflate of the same bytes in
// alternating rounds on this thread's CPU clock: the counters give the
// medians of the rounds' ratios to the inflate and their ranges.
ZonedInstrument& zoned256()
{
    // 256 groups of 8 zones give 2048 zones, as many as 16 groups of 128, so the two differ in the
    // number of groups. The benchmark name 256x2048 states the total of zones, while 16x128 states
    // the zones per group.
    static ZonedInstrument z(256, 8, 1);
    return z;
}

void loadBesideInflate(benchmark::State& state, ZonedInstrument& z)
{
    constexpr int kRounds = 15;
    const LocationPath path = pathOf(z.path);
    // Sized for the whole text once, so the inflate rounds do not pay for an allocation that would
    // blur the ratio.
    std::vector<unsigned char> out(z.text.size());
    auto inflateOnce = [&] {
        uLongf size = out.size();
        uncompress(out.data(), &size, z.image.data() + 36, z.image.size() - 36);
        benchmark::DoNotOptimize(out.data());
    };
    // Each way replaces what it loaded the round before: slot 1 the converted
    // instrument, slot 2 the loaded one.
    auto viaEngine = [&] { benchmark::DoNotOptimize(z.engine->loadFile(1, path, 0, false, false, true)); };
    auto viaLoader = [&] {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*z.engine, path, false, 2, false));
    };
    // Declared outside the loop because the ratios and counters after it still read the times. The
    // order follows the list given to roundRobin: s[0] loadFile, s[1] the loader alone, s[2] the
    // inflate.
    std::vector<std::vector<double>> s;
    for (auto _ : state) {
        // One untimed pass fills slots 1 and 2 and touches the buffer, so the rounds measure
        // replacing an instrument and not the first load. The mapped count is read after it, which
        // keeps the first mappings out of the counter.
        viaEngine();
        viaLoader();
        inflateOnce();
        const std::size_t mapped = Group::storageCounts().mapped;
        s = bench::roundRobin({viaEngine, viaLoader, inflateOnce}, kRounds);
        // Group memory the rounds had to map afresh (freed and mapped again).
        state.counters["groupChunksMapped"] = static_cast<double>(Group::storageCounts().mapped - mapped);
        // The time reported is the median of a single loadFile and not the length of all rounds.
        // It is given in seconds, as the library expects.
        state.SetIterationTime(bench::median(s[0]));
    }
    // Each time is divided by the inflate of its own round, so a slowdown that hits a whole round
    // cancels out: 30 ms over 10 ms and 45 ms over 15 ms both give 3. The result is sorted, so its
    // ends are the lowest and highest ratio.
    const auto ratios = [&](std::size_t w) {
        std::vector<double> r;
        for (std::size_t i = 0; i < s[w].size(); ++i)
            r.push_back(s[w][i] / s[2][i]);
        std::sort(r.begin(), r.end());
        return r;
    };
    const std::vector<double> engine = ratios(0), loader = ratios(1);
    // The measured times are in seconds, and the factor 1e3 turns them into milliseconds.
    state.counters["loadFile_ms"] = 1e3 * bench::median(s[0]);
    state.counters["loader_ms"] = 1e3 * bench::median(s[1]);
    state.counters["inflate_ms"] = 1e3 * bench::median(s[2]);
    // This is the median of the per-round ratios, which can differ from the quotient of the two
    // medians above.
    state.counters["loadFile_x"] = bench::median(engine);
    state.counters["loadFile_x_lo"] = engine.front();
    state.counters["loadFile_x_hi"] = engine.back();
    state.counters["loader_x"] = bench::median(loader);
    state.counters["loader_x_lo"] = loader.front();
    state.counters["loader_x_hi"] = loader.back();
    // Slot 1 holds the instrument after conversion. Since conversion can split groups, the count
    // may be higher than the number the instrument was built with.
    const Instrument* ins = z.engine->multi().instrument(1);
    state.counters["groups"] = ins ? ins->groupCount() : 0;
    state.counters["zones"] = ins ? ins->zoneCount() : 0;
    // Groups of the converted instrument whose modulation records are still
    // shared with the group they were split from.
    int shared = 0;
    // The test of ins in the condition skips the loop for an empty slot and leaves the count at 0.
    for (std::int32_t i = 0; ins && i < ins->groupCount(); ++i) {
        const Group* g = ins->group(i);
        // The conditional covers the whole && chain, so a group adds 1 only if it exists and both
        // its internal and external modulators are still shared.
        shared += g && g->intMods.shared() && g->extMods.shared() ? 1 : 0;
    }
    state.counters["recordsShared"] = shared;
}

void BM_LoadFileBesideInflate16x128Zones(benchmark::State& state)
{
    loadBesideInflate(state, zoned());
}
// A single iteration, because loadBesideInflate repeats the work in its own rounds; otherwise the
// library would run the whole set again to reach its minimum time. UseManualTime makes it take the
// value from SetIterationTime.
BENCHMARK(BM_LoadFileBesideInflate16x128Zones)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadFileBesideInflate16x128ZonesModulated(benchmark::State& state)
{
    loadBesideInflate(state, zonedModulated());
}
// Run beside the unmodulated 16x128 case, this shows what envelopes, LFOs and tables add, since
// groups, zones and sample count are equal.
BENCHMARK(BM_LoadFileBesideInflate16x128ZonesModulated)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LoadFileBesideInflate256x2048Zones(benchmark::State& state)
{
    loadBesideInflate(state, zoned256());
}
BENCHMARK(BM_LoadFileBesideInflate256x2048Zones)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reads the same file into the same slot as BM_LoadInstrument4096Groups, so the difference between
// them is what loadFile does beyond the loader.
void BM_LoadFileAndConvert4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state)
        benchmark::DoNotOptimize(b.engine->loadFile(1, path, 0, false, false, true));
    report(state);
}
BENCHMARK(BM_LoadFileAndConvert4096Groups)->Unit(benchmark::kMillisecond);

void BM_ConvertInstrument4096Groups(benchmark::State& state)
{
    BigInstrument& b = big();
    const LocationPath path = pathOf(b.path);
    for (auto _ : state) {
        // Every round loads slot 1 afresh with the clock stopped, so that the conversion starts
        // from a newly loaded instrument and not from the result of the round before.
        state.PauseTiming();
        PatchLoader loader;
        loader.loadInstrumentFile(*b.engine, path, false, 1, false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(PatchConverter::convertInstrumentV0(*b.engine, 1));
    }
    report(state);
}
BENCHMARK(BM_ConvertInstrument4096Groups)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflate(benchmark::State& state)
{
    const BigInstrument& b = big();
    std::vector<unsigned char> out(b.text.size());
    for (auto _ : state) {
        uLongf size = out.size();
        uncompress(out.data(), &size, b.image.data() + 36, b.image.size() - 36);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceInflate)->Unit(benchmark::kMillisecond);

void BM_ReferenceDeflate(benchmark::State& state)
{
    const std::string& t = big().text;
    std::vector<unsigned char> out(compressBound(t.size()));
    for (auto _ : state) {
        uLongf size = out.size();
        compress(out.data(), &size, reinterpret_cast<const Bytef*>(t.data()), t.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceDeflate)->Unit(benchmark::kMillisecond);

// The floor for a load that inflates the body twice, as the loader does when it does not keep the
// text.
void BM_ReferenceInflateTwice(benchmark::State& state)
{
    const BigInstrument& b = big();
    std::vector<unsigned char> out(b.text.size());
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            // Inside the inner loop, since the first pass has replaced the capacity with the
            // length it produced.
            uLongf size = out.size();
            uncompress(out.data(), &size, b.image.data() + 36, b.image.size() - 36);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_ReferenceInflateTwice)->Unit(benchmark::kMillisecond);

void BM_ReferenceWriteAndSync(benchmark::State& state)
{
    const BigInstrument& b = big();
    // Uses a file of its own, so the one the load benchmarks read stays whole while this one is
    // cut to zero length in each round.
    const std::string p = b.path + ".ref";
    for (auto _ : state) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Writes the compressed image, while report() counts the text, so the rate is comparable
        // with the save and is not the disk's own speed. The fsync after it waits for the data to
        // be passed to the device; without it the time would mostly be a copy into the page cache.
        benchmark::DoNotOptimize(::write(fd, b.image.data(), b.image.size()));
        ::fsync(fd);
        ::close(fd);
    }
    // Removed after the loop, so deleting the file is not part of the measured time.
    std::remove(p.c_str());
    report(state);
}
BENCHMARK(BM_ReferenceWriteAndSync)->Unit(benchmark::kMillisecond);

} // namespace
