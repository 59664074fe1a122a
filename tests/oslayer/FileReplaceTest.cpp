// Replacing a file whole or not at all.
#include "oslayer/FileReplace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
    struct stat st {};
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

} // namespace
} // namespace oslayer
