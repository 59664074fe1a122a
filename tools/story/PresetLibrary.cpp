// Writes a content library container (".mvs") that holds a few module presets
// for the effect panels' preset menus, made by the engine's own preset writer:
//
//   Presets\insert effects\lofi    Eight Bit, Telephone, Crushed
//   Presets\insert effects\delay   Slapback, Echo, Long Tail
//   Presets\insert effects\filter  Warm, Dark, Flat EQ
//
//   zorvik_preset_library <library.mvs>
//
// Name the file by the option ContentFile in the folder ContentDir and the
// preset buttons of the lofi, delay and master filter panels show these. The
// file is written through a temporary file and a rename.
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/ModulePresetWriter.h"
#include "Engine/Patch/PatchLoader.h"
#include "gp/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace zorvik;
namespace fs = std::filesystem;

// Sets up three effect modules of one engine instance, has the engine write each setting as a
// preset file in a temporary folder, reads the bytes back and packs them into one container image
// in memory. A tree of items describes the folders and presets, and it is packed depth first, with
// each offset filled in once it is known. The presets of a kind share one set of module
// parameters, so each is written out before the next is set up. The settings and the engine heap
// exist before the engine is created and go away after it.
struct Item {
    std::string name;
    std::vector<unsigned char> preset; ///< empty for a folder
    // Used only while preset is empty; pack does not look at it for an item that carries data.
    std::vector<Item> items;
};

// Stores the lowest byte first, so 0x0102 in two bytes becomes 02 01. The range must already exist
// in out, because put overwrites bytes and does not grow the vector.
void put(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

/// A folder's directory, then its items; the directory's offset.
std::uint32_t pack(const Item& folder, std::vector<unsigned char>& out)
{
    const std::size_t at = out.size();
    // Reserves the header and all entries before any item is appended, so the entries stay
    // together and the items' data follows. The new bytes are zero, which pads the names and
    // leaves unset fields at 0.
    out.resize(at + ContainerFile::kDirectoryHeaderSize + folder.items.size() * ContainerFile::kEntrySize);
    put(out, at, ContainerFile::kDirectoryMagic, 4);
    put(out, at + 4, 1, 2);
    put(out, at + 14, static_cast<std::uint32_t>(folder.items.size()), 4);
    for (std::size_t i = 0; i < folder.items.size(); ++i) {
        const Item& item = folder.items[i];
        // An index instead of a pointer, because packing an item grows out and may move its
        // storage.
        const std::size_t entry = at + ContainerFile::kDirectoryHeaderSize + i * ContainerFile::kEntrySize;
        std::copy(item.name.begin(), item.name.end(), out.begin() + static_cast<std::ptrdiff_t>(entry));
        std::uint32_t offset;
        if (item.preset.empty()) {
            // The recursion appends the whole subtree and returns where its directory starts,
            // which is what the entry must hold.
            offset = pack(item, out);
        } else {
            offset = static_cast<std::uint32_t>(out.size());
            out.resize(out.size() + ContainerFile::kPatchHeaderSize);
            put(out, offset, ContainerFile::kPatchMagic, 4);
            put(out, offset + 4, 1, 2);
            out.insert(out.end(), item.preset.begin(), item.preset.end());
        }
        // Filled in after the item is packed, since only then is its offset known. Offsets count
        // from the start of out; the kind is 1 for a folder and 3 for a preset.
        put(out, entry + ContainerFile::kNameSize, offset, 4);
        put(out, entry + ContainerFile::kNameSize + 4, item.preset.empty() ? 1 : 3, 2);
    }
    return static_cast<std::uint32_t>(at);
}

std::vector<unsigned char> readAll(const fs::path& file)
{
    // A file that cannot be opened gives an empty vector, which the caller treats as a preset that
    // was not written.
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const fs::path& target, const fs::path& scratch)
{
    SamplerEngine engine;
    if (engine.newInstrument(0) != 0)
        return 1;
    Instrument& ins = *engine.instrument(0);
    Group& group = *ins.group(0);
    // The filter presets come from the instrument's own insert, so the filter is inserted before
    // shape's functions change its parameters.
    engine.insertInstrumentEffect(0, kFxFilter, 0);

    bool ok = true;
    // Sets the module up, writes it as a preset and reads the file back.
    const auto preset = [&](const char* name, std::int32_t groupIndex, std::int32_t kind,
                            const std::function<void()>& setUp) {
        setUp();
        const fs::path file = scratch / (std::string(name) + ".mvp");
        LocationPath path;
        const std::string text = file.string();
        path.fromText(text.c_str(), text.size(), LocationPath::kSlash);
        std::vector<unsigned char> bytes;
        if (engine.writeModulePreset(0, groupIndex, -1, kind, path) == 1)
            bytes = readAll(file);
        // An empty result must end in failure, because pack would take the item for a folder. The
        // remaining presets are still tried, so one run reports every one that fails.
        if (bytes.empty()) {
            std::fprintf(stderr, "zorvik_preset_library: the preset %s was not written\n", name);
            ok = false;
        }
        return Item{std::string(name) + ".mvp", bytes, {}};
    };

    LoFiParameters& lofi = group.inserts.loFi;
    const auto crush = [&](float bits, float hz) {
        // The values are copied into the returned function, which runs inside preset after crush
        // has returned; only the module itself is held by reference.
        return [&lofi, bits, hz] {
            lofi.bits = bits;
            lofi.downSample = hz;
        };
    };
    DelayParameters& delay = ins.sendSettings.delay;
    const auto echo = [&](float ms, float feedback, float damping) {
        return [&delay, ms, feedback, damping] {
            delay.on = true;
            delay.time = ms;
            delay.feedback = feedback;
            delay.damping = damping;
        };
    };
    FilterParameters& filter = ins.inserts.filter.filter;
    const auto shape = [&](std::int32_t type, float cutoff, float resonance) {
        return [&filter, type, cutoff, resonance] {
            filter.type = type;
            filter.cutoff = cutoff;
            filter.resonance = resonance;
        };
    };

    // A braced list is evaluated from left to right, so each call sets up, writes and reads back
    // its preset before the next one overwrites the same parameters.
    Item lofiFolder{"lofi", {},
        {preset("Eight Bit", 0, kPresetLoFi, crush(8.0f, 0.0f)),
            preset("Telephone", 0, kPresetLoFi, crush(12.0f, 8000.0f)),
            preset("Crushed", 0, kPresetLoFi, crush(4.0f, 4000.0f))}};
    // Group index -1 is passed here because the delay settings belong to the instrument, not to a
    // group.
    Item delayFolder{"delay", {},
        {preset("Slapback", -1, kPresetDelay, echo(90.0f, 0.1f, 0.3f)),
            preset("Echo", -1, kPresetDelay, echo(375.0f, 0.4f, 0.2f)),
            preset("Long Tail", -1, kPresetDelay, echo(700.0f, 0.7f, 0.5f))}};
    Item filterFolder{"filter", {},
        {preset("Warm", -1, kPresetFilter, shape(6, 0.6f, 0.1f)),
            preset("Dark", -1, kPresetFilter, shape(6, 0.35f, 0.2f)),
            preset("Flat EQ", -1, kPresetFilter, shape(18, 0.4f, 0.0f))}};
    if (!ok)
        return 1;
    const Item root{
        "", {}, {{"Presets", {}, {{"insert effects", {}, {lofiFolder, delayFolder, filterFolder}}}}}};
    std::vector<unsigned char> bytes;
    // The root is packed first, so its directory lies at offset 0 and the returned offset is not
    // needed.
    pack(root, bytes);

    // Lies beside the target, so the rename stays within one folder and replaces an older library
    // only after the new one is completely written.
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "zorvik_preset_library: %s cannot be written\n", temporary.c_str());
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::fprintf(stderr, "zorvik_preset_library: %s: %s\n", target.c_str(), ec.message().c_str());
        // The message has been printed by now, so ec can be reused for the removal.
        fs::remove(temporary, ec);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: zorvik_preset_library <library.mvs>\n", stderr);
        return 2;
    }
    // Settings of a throw-away folder: the tool must not touch the user's.
    char folder[] = "/tmp/zorvik-presets-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why folder is a writable array.
    if (!mkdtemp(folder)) {
        std::perror("zorvik_preset_library: temporary folder");
        return 1;
    }
    ::setenv("ZORVIK_CONFIG_DIR", folder, 1);
    int status = 1;
    if (gpCreateSettings(kProductKeyName)) {
        ProgramSettings::resetToInitialState();
        createEngineHeap();
        installPatchFileSupport();
        status = run(argv[1], folder);
        destroyEngineHeap();
        gpDestroySettings();
    }
    std::error_code ec;
    // Also removes the preset files that run wrote there. The overload with ec reports a failure
    // without throwing, so status stands.
    fs::remove_all(folder, ec);
    return status;
}
