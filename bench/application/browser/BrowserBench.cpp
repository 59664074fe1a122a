// The browser's file work beside what the system or the reader does alone:
// listing a folder of 10,000 files (beside a bare readdir + fstatat loop),
// the info of a 1 GB WAV (beside one 64 KB read), and TimGM6mb's
// "<Samples>" first and repeated (beside Sf2File::readSampleHeaders alone),
// 1,000 ".mvi" rows (beside open, read 36 bytes, close of each) and
// expanding a folder of 2,000 sub-folders (beside a bare scan of each).
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Import/Sf2File.h"
#include "application/browser/BrowserContainerTree.h"
#include "application/browser/BrowserForm.h"
#include "application/browser/BrowserPanels.h"
#include "gp/Init.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/ProgramSkin.h"
#include "vgl/TreeView.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zorvik;
namespace fs = std::filesystem;

/// The folder of the benchmark files, removed at exit.
struct BenchFiles {
    // Empty until benchFolder has built everything; the destructor then has nothing to remove.
    fs::path dir;
    ~BenchFiles()
    {
        // The overload with an error code reports a failed removal there instead of throwing, as
        // an exception leaving a destructor would end the program.
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

// Builds the files on the first call and returns the same path afterwards. The benchmarks call it
// ahead of their timing loops, so the cost of creating thousands of files is not in any figure.
fs::path benchFolder()
{
    // Static, so its destructor runs at normal program exit, after the last benchmark has used the
    // files.
    static BenchFiles files;
    static const fs::path dir = [] {
        // The process id keeps two runs at the same time out of each other's folder.
        const fs::path d = fs::temp_directory_path() / ("zorvik-browser-bench-" + std::to_string(::getpid()));
        fs::create_directories(d / "many");
        for (int i = 0; i < 10000; ++i)
            std::ofstream(d / "many" / ("take" + std::to_string(i) + (i % 2 ? ".wav" : ".aif"))) << "x";
        // 1,000 instrument patches, each with its 36-byte header.
        fs::create_directories(d / "patches");
        // Byte 28 keeps only the low eight bits of i, so patch 300 carries 44, as patch 44 does.
        // The bytes not set here are zero.
        for (int i = 0; i < 1000; ++i) {
            unsigned char header[36] = {0x12, 0x90, 0xA8, 0x7F};
            header[28] = static_cast<unsigned char>(i);
            header[29] = 0x10;
            std::ofstream(d / "patches" / ("patch" + std::to_string(i) + ".mvi"), std::ios::binary)
                .write(reinterpret_cast<const char*>(header), sizeof header);
        }
        // 2,000 sub-folders, every tenth holding a folder of its own.
        for (int i = 0; i < 2000; ++i)
            fs::create_directories(d / "folders" / ("kit" + std::to_string(i)) / (i % 10 ? "" : "inner"));
        // A 1 GB WAV whose data is a hole: only its header is written.
        const std::string big = (d / "big.wav").string();
        std::ofstream out(big, std::ios::binary);
        const std::uint32_t bytes = 1u << 30;
        // Both helpers write in the byte order of the machine. WAV fields are little-endian, so
        // the header is right on a little-endian machine such as x86-64.
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        // The RIFF size leaves out its own 8 bytes: the header is 44 bytes, so 36 of them count,
        // plus the data.
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        // A format chunk of 16 bytes: PCM, 2 channels, 44,100 frames a second, 176,400 bytes a
        // second, 4 bytes a frame, 16 bits a sample.
        u32(16);
        u16(1);
        u16(2);
        u32(44100);
        u32(44100 * 4);
        u16(4);
        u16(16);
        out.write("data", 4);
        u32(bytes);
        // Closing writes out the buffered header before the length of the file is changed by name.
        out.close();
        // Brings the file to the length its header announces, 44 + 1,073,741,824 bytes. The added
        // part reads as zeros and, where the file system supports holes, takes up next to no disk
        // space.
        fs::resize_file(big, 44 + static_cast<std::uintmax_t>(bytes));
        // Hands the folder over for removal at exit. This is a copy of its own, independent of the
        // static path returned to callers.
        files.dir = d;
        return d;
    }();
    return dir;
}

// The trailing slash marks a folder, so "many" is parsed as "many/", while "big.wav" stays as it
// is. The flag has to be right, as nothing here looks at the disk.
LocationPath pathOf(const fs::path& p, bool folder)
{
    LocationPath l;
    ProgramSettings::parsePlainPath(p.string() + (folder ? "/" : ""), l);
    return l;
}

void BM_ListFolderOf10000Files(benchmark::State& state)
{
    gpSetModuleHandle(programResources());
    // The registries are shared by the process, and the benchmark library may call this function
    // several times. Clearing them first lets the registrations below start from nothing each
    // time.
    vgl::clearControlRegistry();
    vgl::clearFormRegistry();
    vgl::registerLibraryControls();
    BrowserForm::registerClasses();
    vgltest::ProgramSkin skin;
    skin.open(1, 1);
    // The folder holds 5,000 files of each kind, so both settings must be on for the list to take
    // in all 10,000.
    gProgramSettings.showWAV = gProgramSettings.showAIFF = 1;
    const LocationPath folder = pathOf(benchFolder() / "many", true);
    // An empty list of drives keeps those of the machine at hand out of the form, so that results
    // do not depend on what is mounted.
    BrowserRoots::current().drives = [] { return std::vector<BrowserRoots::Drive>{}; };
    {
        // The inner scope destroys the form before skin.close(), as the form uses the skin's
        // resources.
        BrowserForm form;
        form.setSkinResources(&skin);
        form.load(25);
        for (auto _ : state) {
            // Each pass fills the list from empty; the emptying is part of the time measured.
            form.emptyList();
            form.fillFileList(folder);
            benchmark::DoNotOptimize(form.list()->rowCount());
        }
        // Should match the number of files in the folder. A lower count means that some were
        // filtered out and that the time does not compare with the bare loop.
        state.counters["rows"] = form.list()->rowCount();
    }
    skin.close();
}
BENCHMARK(BM_ListFolderOf10000Files)->Unit(benchmark::kMillisecond);

void BM_List1000MviRows(benchmark::State& state)
{
    gpSetModuleHandle(programResources());
    vgl::clearControlRegistry();
    vgl::clearFormRegistry();
    vgl::registerLibraryControls();
    BrowserForm::registerClasses();
    vgltest::ProgramSkin skin;
    skin.open(1, 1);
    // Without this setting the patches could be left out of the list; the "rows" counter shows
    // whether all 1,000 came through.
    gProgramSettings.showMVI = 1;
    const LocationPath folder = pathOf(benchFolder() / "patches", true);
    {
        BrowserForm form;
        form.setSkinResources(&skin);
        form.load(25);
        for (auto _ : state) {
            form.emptyList();
            form.fillFileList(folder);
            benchmark::DoNotOptimize(form.list()->rowCount());
        }
        state.counters["rows"] = form.list()->rowCount();
    }
    skin.close();
}
BENCHMARK(BM_List1000MviRows)->Unit(benchmark::kMillisecond);

void BM_Open36BytesCloseReference(benchmark::State& state)
{
    // The paths are put together beforehand, so that only the system calls and the walk over the
    // list are timed.
    std::vector<std::string> files;
    for (int i = 0; i < 1000; ++i)
        files.push_back((benchFolder() / "patches" / ("patch" + std::to_string(i) + ".mvi")).string());
    unsigned char header[36];
    for (auto _ : state) {
        for (const std::string& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(::read(fd, header, sizeof header));
            ::close(fd);
        }
    }
}
BENCHMARK(BM_Open36BytesCloseReference)->Unit(benchmark::kMillisecond);

void BM_Expand2000SubFolders(benchmark::State& state)
{
    gpSetModuleHandle(programResources());
    vgl::clearControlRegistry();
    vgl::clearFormRegistry();
    vgl::registerLibraryControls();
    BrowserForm::registerClasses();
    vgltest::ProgramSkin skin;
    skin.open(1, 1);
    const LocationPath folder = pathOf(benchFolder() / "folders", true);
    {
        BrowserForm form;
        form.setSkinResources(&skin);
        form.load(25);
        // Declared outside the loop because the node belongs to the tree and is gone after
        // clearTree, while the count is still reported.
        std::size_t children = 0;
        for (auto _ : state) {
            // Only fillNode is timed. Each pass needs a fresh node without children, and clearing
            // away the 2,000 of the pass before would otherwise be counted too.
            state.PauseTiming();
            form.clearTree();
            vgl::TreeNode* node
                = form.tree()->addNode(&form.tree()->root, "folders", new LocationPath(folder), false);
            state.ResumeTiming();
            form.fillNode(node);
            children = node->children.size();
            benchmark::DoNotOptimize(children);
        }
        state.counters["nodes"] = static_cast<double>(children);
        // The last pass leaves its nodes behind; they are cleared while the form and its skin are
        // still there.
        form.clearTree();
    }
    skin.close();
}
BENCHMARK(BM_Expand2000SubFolders)->Unit(benchmark::kMillisecond);

void BM_ScanEachSubFolderReference(benchmark::State& state)
{
    const std::string folder = (benchFolder() / "folders").string();
    for (auto _ : state) {
        DIR* d = ::opendir(folder.c_str());
        int n = 0;
        while (dirent* e = ::readdir(d)) {
            // Leaves out "." and "..", which would otherwise be opened and counted like
            // sub-folders.
            if (e->d_name[0] == '.')
                continue;
            // Each sub-folder read once, as the tree does to choose its icon.
            DIR* sub = ::opendir((folder + "/" + e->d_name).c_str());
            // opendir gives null for an entry that is not a folder or cannot be opened; such an
            // entry is passed over.
            if (!sub)
                continue;
            // Counts all entries, "." and ".." included where the file system reports them: kit1
            // then gives 2 and kit0, with its inner folder, 3, in all 2,000 * 2 + 200 = 4,200.
            while (::readdir(sub))
                ++n;
            ::closedir(sub);
        }
        ::closedir(d);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ScanEachSubFolderReference)->Unit(benchmark::kMillisecond);

void BM_ReaddirFstatatReference(benchmark::State& state)
{
    const std::string folder = (benchFolder() / "many").string();
    for (auto _ : state) {
        DIR* d = ::opendir(folder.c_str());
        int n = 0;
        while (dirent* e = ::readdir(d)) {
            struct stat st { };
            // Looks the name up relative to the open folder, so no full path is built per file.
            // The test for a regular file also drops "." and "..", which leaves n at 10,000.
            if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                ++n;
        }
        ::closedir(d);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReaddirFstatatReference)->Unit(benchmark::kMillisecond);

void BM_InfoOfA1GBWav(benchmark::State& state)
{
    const LocationPath big = pathOf(benchFolder() / "big.wav", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(readSampleFacts(big));
}
BENCHMARK(BM_InfoOfA1GBWav)->Unit(benchmark::kMicrosecond);

void BM_One64KReadReference(benchmark::State& state)
{
    const std::string big = (benchFolder() / "big.wav").string();
    // Allocated once, outside the timing. The read gets the 44 header bytes and then zeros from
    // the hole.
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const int fd = ::open(big.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_One64KReadReference)->Unit(benchmark::kMicrosecond);

// A bank installed on the system, not made by benchFolder, so each benchmark that uses it is
// skipped where it is absent.
const char* const kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

void BM_Sf2SamplesFirst(benchmark::State& state)
{
    if (!fs::exists(kBank)) {
        state.SkipWithError("TimGM6mb.sf2 is missing");
        return;
    }
    for (auto _ : state) {
        // A new reader and tree in each pass, so nothing read in an earlier pass can be reused.
        // The operating system may still have the file in its cache.
        Sf2File sf2;
        BrowserContainerTree tree(&sf2);
        std::vector<ContainerEntry> nodes, sections, items;
        tree.addNodesByKind(pathOf(kBank, false), BrowserContainerTree::kSf2, nodes);
        // Three steps down: the file gives its nodes, the first node its sections, the first
        // section its items. at() throws on an empty list, so a bank that failed to open cannot
        // pass for a fast one.
        tree.addNodesByKind(nodes.at(0).path, BrowserContainerTree::kSf2, sections);
        benchmark::DoNotOptimize(tree.listItemsByKind(sections.at(0).path, items));
    }
}
BENCHMARK(BM_Sf2SamplesFirst)->Unit(benchmark::kMicrosecond);

void BM_Sf2SamplesRepeated(benchmark::State& state)
{
    if (!fs::exists(kBank)) {
        state.SkipWithError("TimGM6mb.sf2 is missing");
        return;
    }
    // Reader and tree live across all passes, and the way down to the section is taken before
    // timing. What they keep from one listing can serve the next.
    Sf2File sf2;
    BrowserContainerTree tree(&sf2);
    std::vector<ContainerEntry> nodes, sections;
    tree.addNodesByKind(pathOf(kBank, false), BrowserContainerTree::kSf2, nodes);
    tree.addNodesByKind(nodes.at(0).path, BrowserContainerTree::kSf2, sections);
    for (auto _ : state) {
        // New in each pass, so that entries of earlier passes do not pile up in it.
        std::vector<ContainerEntry> items;
        benchmark::DoNotOptimize(tree.listItemsByKind(sections.at(0).path, items));
    }
}
BENCHMARK(BM_Sf2SamplesRepeated)->Unit(benchmark::kMicrosecond);

void BM_Sf2ReadSampleHeadersReference(benchmark::State& state)
{
    if (!fs::exists(kBank)) {
        state.SkipWithError("TimGM6mb.sf2 is missing");
        return;
    }
    for (auto _ : state) {
        // A new reader each time, to match the first listing, which also starts from an unread
        // file.
        Sf2File sf2;
        benchmark::DoNotOptimize(sf2.readSampleHeaders(pathOf(kBank, false)));
    }
}
BENCHMARK(BM_Sf2ReadSampleHeadersReference)->Unit(benchmark::kMicrosecond);

} // namespace
