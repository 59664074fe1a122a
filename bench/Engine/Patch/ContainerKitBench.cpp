// An instrument read out of a 200 MB library (.mvs) beside the same instrument
// as a plain .mvi (the ratio should stay near 1: only the item is read), and a
// 128-slot drum kit beside the same instrument saved as an .mvi.
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

LocationPath pathOf(const fs::path& p)
{
    LocationPath l;
    const std::string text = p.string();
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

// Appends the low bytes of v, least significant first, as the WAV and library headers need: 44100
// in four bytes becomes 44 AC 00 00. Bits above the given width are dropped, so a value must fit
// its field.
void le(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes 16-bit mono PCM at 44.1 kHz: a 44-byte header, then two bytes per frame, so 2000 frames
// make a 4044-byte file. The RIFF size leaves out its own first 8 bytes, hence 36 plus the data
// bytes.
void writeWav(const fs::path& p, int frames, double hz)
{
    std::string s = "RIFF";
    le(s, 36 + 2 * frames, 4);
    s += "WAVEfmt ";
    le(s, 16, 4);
    le(s, 1, 2);
    le(s, 1, 2);
    le(s, 44100, 4);
    le(s, 88200, 4);
    le(s, 2, 2);
    le(s, 16, 2);
    s += "data";
    le(s, 2 * frames, 4);
    // The cast goes through the signed type first, because converting a negative double straight
    // to an unsigned integer is undefined.
    for (int i = 0; i < frames; ++i)
        le(s,
            static_cast<std::uint16_t>(
                static_cast<std::int16_t>(8000.0 * std::sin(6.2831853 * hz * i / 44100))),
            2);
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read right after.
    std::ofstream(p, std::ios::binary) << s;
}

struct Fixture {
    fs::path dir = fs::temp_directory_path() / "zorvik-bench-container-kit";
    std::unique_ptr<SamplerEngine> engine;

    Fixture()
    {
        createEngineHeap();
        installPatchFileSupport();
        // Clears what a run that was cut short before its destructor may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir / "Rock Samples");
        engine = std::make_unique<SamplerEngine>();

        // The kit: 128 slots, each with its own short sample.
        std::string kit = "<?xml version=\"1.0\"?>\n<ThudraPatch name=\"Rock\" version=\"3.3\">\n";
        // Slot i covers the single key i, so the 128 slots fill keys 0 to 127 without overlap,
        // with tones from 100 to 227 Hz.
        for (int i = 0; i < 128; ++i) {
            const std::string name = "pad" + std::to_string(i) + ".wav";
            writeWav(dir / "Rock Samples" / name, 2000, 100.0 + i);
            kit += "<SampleSlot index=\"" + std::to_string(i) + "\" lowKey=\"" + std::to_string(i)
                + "\" highKey=\"" + std::to_string(i) + "\" rootKey=\"" + std::to_string(i)
                + "\" status=\"1224\" vattack=\"10\" vdecay=\"60\" vsustain=\"90\" vrelease=\"40\">\n<Sample "
                  "file=\""
                + name + "\" lowVelo=\"1\" highVelo=\"127\" layerVolume=\"1.0\"/>\n</SampleSlot>\n";
        }
        kit += "</ThudraPatch>\n";
        std::ofstream(dir / "Rock.kit") << kit;
        PatchLoader loader;
        // Slot 0 holds the source instrument. The benchmarks load into slot 1, so the instrument
        // saved here is not replaced.
        loader.loadInstrumentFile(*engine, pathOf(dir / "Rock.kit"), false, 0, false);
        savePatchFile(*engine, 0, (dir / "Rock.mvi").string());

        // The library: the .mvi as an item at the end of 200 MB of other data.
        std::string image;
        {
            std::ifstream in(dir / "Rock.mvi", std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(in), {});
        }
        // This is 209,715,200 bytes, which still fits the four-byte offset written into the
        // directory entry below.
        const std::uint64_t at = 200ull << 20;
        std::string head;
        le(head, ContainerFile::kDirectoryMagic, 4);
        le(head, 1, 2);
        head.append(8, '\0');
        le(head, 1, 4);
        head.append(4, '\0');
        const std::string name = "Rock.mvi";
        head += name;
        // The name field has a fixed width, filled up with zeros. A name longer than kNameSize
        // would make the unsigned subtraction wrap.
        head.append(static_cast<std::size_t>(ContainerFile::kNameSize) - name.size(), '\0');
        le(head, at, 4);
        le(head, ContainerFile::kPatch, 2);
        std::fstream out(dir / "Library.mvs", std::ios::binary | std::ios::out | std::ios::trunc);
        out << head;
        // Seeking past the head leaves a gap that reads back as zeros, so the file gets its size
        // without 200 MB being written.
        out.seekp(static_cast<std::streamoff>(at));
        std::string item;
        le(item, ContainerFile::kPatchMagic, 4);
        le(item, 2, 2);
        item.append(21, '\0');
        out << item << image << std::string(1 << 20, 'x');
    }
    ~Fixture()
    {
        // The engine goes before the folder that holds the files its instruments were loaded from.
        engine.reset();
        fs::remove_all(dir);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void load(benchmark::State& state, const LocationPath& path)
{
    // The fixture is a function static, so the first caller builds it once. The benchmarks call it
    // while making their path, which keeps the building out of the timed loop.
    Fixture& f = fixture();
    for (auto _ : state) {
        PatchLoader loader;
        benchmark::DoNotOptimize(loader.loadInstrumentFile(*f.engine, path, false, 1, false));
    }
}

void BM_KitOf128Slots(benchmark::State& state)
{
    load(state, pathOf(fixture().dir / "Rock.kit"));
}
BENCHMARK(BM_KitOf128Slots)->Unit(benchmark::kMillisecond);

void BM_KitOf128Slots_PeerAsMvi(benchmark::State& state)
{
    load(state, pathOf(fixture().dir / "Rock.mvi"));
}
BENCHMARK(BM_KitOf128Slots_PeerAsMvi)->Unit(benchmark::kMillisecond);

void BM_MviInside200MBLibrary(benchmark::State& state)
{
    // The path has two parts, the library on disk and the item within it. The item's name has to
    // match the directory entry the fixture wrote.
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kFile, String("Rock.mvi")));
    LocationPath path;
    path.makeContainerItemPath(pathOf(fixture().dir / "Library.mvs"), inside);
    load(state, path);
}
BENCHMARK(BM_MviInside200MBLibrary)->Unit(benchmark::kMillisecond);

void BM_MviInside200MBLibrary_PeerPlainMvi(benchmark::State& state)
{
    load(state, pathOf(fixture().dir / "Rock.mvi"));
}
BENCHMARK(BM_MviInside200MBLibrary_PeerPlainMvi)->Unit(benchmark::kMillisecond);

} // namespace
