// Replacing a file whole or not at all.
#include "oslayer/FileReplace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileReplace, ReplacesWholeFollowsLinksAndRefusesWhatIsNotAFile)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("replace-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "a.bin";
    std::ofstream(file) << "old contents";

    const std::string fresh = "new";
    EXPECT_TRUE(replaceFile(file.string(), fresh.data(), fresh.size()).ok);
    EXPECT_EQ(contents(file), "new");

    // Through a link: the file it names changes, the link stays a link.
    const fs::path link = dir / "link.bin";
    fs::create_symlink(file, link);
    EXPECT_TRUE(replaceFile(link.string(), "via", 3).ok);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(file), "via");

    // A folder or a device at the path is never swapped for a file.
    const auto folder = replaceFile(dir.string(), "x", 1);
    EXPECT_FALSE(folder.ok);
    EXPECT_STREQ(folder.step, "checking the target");
    EXPECT_TRUE(fs::is_directory(dir));
    const auto device = replaceFile("/dev/null", "x", 1);
    EXPECT_FALSE(device.ok);
    struct stat st { };
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A missing folder: the step and its error, and nothing left behind.
    const auto missing = replaceFile((dir / "no" / "b.bin").string(), "x", 1);
    EXPECT_FALSE(missing.ok);
    EXPECT_STREQ(missing.step, "creating the temporary file");
    EXPECT_EQ(missing.error, ENOENT);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 2u) << "only the file and the link";
    fs::remove_all(dir);
}

// A writer killed between creating its temporary file and the rename leaves
// "<name>.XXXXXX" behind; the next replacement of the same file removes it,
// and only it: a save in progress (holding its lock), other targets' files
// and look-alikes stay.
TEST(FileReplace, TheNextReplacementRemovesStaleTemporariesOfItsTarget)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("stale-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "name.mvi";
    std::ofstream(file) << "old";
    struct Case {
        const char* name;
        bool removed;
    } cases[] = {
        {"name.mvi.Ab3xYz", true}, {"name.mvi.000000", true}, {"name.mvi.Ab3xY", false}, // five
        {"name.mvi.Ab3xYz7", false}, // seven
        {"name.mvi.bak", false}, {"name.mvi.Ab-xYz", false}, {"other.mvi.Ab3xYz", false},
        {"name.mvi.Locked", false}, // a save in progress
    };
    for (const Case& c : cases)
        std::ofstream(dir / c.name) << "partial";
    fs::create_directory(dir / "name.mvi.folder"); // not a file
    const int held = ::open((dir / "name.mvi.Locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(replaceFile(file.string(), "new", 3).ok);
    EXPECT_EQ(contents(file), "new");
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / "name.mvi.folder"));
    ::close(held);
    // Released, the lock no longer protects it.
    EXPECT_EQ(removeAbandonedTemporaries(file.string()), 1);
    EXPECT_FALSE(fs::exists(dir / "name.mvi.Locked"));
    fs::remove_all(dir);
}

} // namespace
} // namespace oslayer
