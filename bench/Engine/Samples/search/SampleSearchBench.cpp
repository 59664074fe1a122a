// The whole-tree scan of the missing-sample search over a generated tree of
// 100,000 files (1,000 folders of 100, two levels deep), set beside
// `find <tree> -iname <name>` walking the same tree. The name is missing, so
// both walk everything; the tree is in the page cache after the first pass.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/SampleLocator.h"
#include "oslayer/ui/Alert.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// POSIX leaves this declaration to the program. posix_spawnp takes it below, so find runs with the
// benchmark process's own environment.
extern char** environ;

namespace {

using namespace zorvik;
namespace fs = std::filesystem;

constexpr int kOuter = 40;
constexpr int kInner = 25;
constexpr int kFilesPerFolder = 100; // 40 * 25 * 100 = 100,000 files

// Owns the generated folder for the life of the process. An empty root means mkdtemp failed, and
// both benchmarks test for that before they walk anything.
struct Tree {
    Tree()
    {
        // mkdtemp overwrites the six X in place, so this must be a writable array and not a
        // pointer to a literal. root takes a copy before the array goes out of scope.
        char tmpl[] = "/tmp/zorvik-search-bench-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made)
            return;
        root = made;
        for (int a = 0; a < kOuter; ++a) {
            for (int b = 0; b < kInner; ++b) {
                const std::string dir = root + "/kit" + std::to_string(a) + "/take" + std::to_string(b);
                fs::create_directories(dir);
                for (int f = 0; f < kFilesPerFolder; ++f) {
                    const std::string file = dir + "/sample" + std::to_string(f) + ".wav";
                    // Creating without writing leaves an empty file, which is enough for a search
                    // by name.
                    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        }
    }
    ~Tree()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
    std::string root;
};

Tree& tree()
{
    // Built on the first call and shared by both benchmarks, outside their timed loops. The
    // library may call a benchmark function several times to settle its iteration count, and the
    // static keeps that from generating the tree again.
    static Tree t;
    return t;
}

void BM_SampleSearchWholeTree(benchmark::State& state)
{
    Tree& t = tree();
    if (t.root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    oslayer::ui::headless::setEcho(false);
    gProgramSettings.autoSearchNonInteractive = 1;
    const std::string text = t.root + "/";
    LocationPath folder;
    folder.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    LocationPath name(String("missing.wav"), false);
    ProgressWindow progress; // not shown: the bench measures the walk
    for (auto _ : state) {
        LocationPath found = SampleLocator::searchFolder(folder, name, nullptr, -1, nullptr, progress);
        benchmark::DoNotOptimize(found);
    }
    // The library multiplies this by the iterations and divides by the elapsed time: passes of 50
    // ms each would show 2,000,000 files per second.
    state.counters["files_per_s"] = benchmark::Counter(
        double(kOuter * kInner * kFilesPerFolder), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SampleSearchWholeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSameTree(benchmark::State& state)
{
    Tree& t = tree();
    if (t.root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const char* argv[] = {"find", t.root.c_str(), "-iname", "missing.wav", nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // Returns an error number instead of setting errno, and looks find up in PATH. The early
        // return skips the cleanup at the end of the loop body, so the file actions are destroyed
        // here too.
        if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("find(1) could not be started");
            return;
        }
        // Waiting makes the iteration last until find has finished its walk, and reaps the child.
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    state.counters["files_per_s"] = benchmark::Counter(
        double(kOuter * kInner * kFilesPerFolder), benchmark::Counter::kIsIterationInvariantRate);
}
// The walk runs in a child process, whose work the benchmark's own CPU time leaves out, so only
// wall-clock time can be compared.
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
