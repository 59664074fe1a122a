// The program's binding of the QLX library against CMake-built fakes (good,
// old, too new, a missing export, Open returning false, no version record,
// absent file) and against the real library next to the test program.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "Engine/Qlx/QlxLibrary.h"
#include "loopslice/LoopFixtures.h"
#include "oslayer/OsSupport.h"

namespace {

std::string fake(const char* name)
{
    return std::string(QLX_FAKE_ROOT) + "/" + name;
}

struct Folder {
    explicit Folder(const std::string& f) { QlxLibrary::setLibraryFolder(f); }
    ~Folder()
    {
        QlxLibrary::setLibraryFolder("");
        oslayer::setSupportedSystemOverride(std::nullopt);
    }
};

} // namespace

struct BindCase {
    const char* folder;
    int32_t code;
};

void PrintTo(const BindCase& c, std::ostream* os)
{
    *os << c.folder;
}

class QlxBinding : public ::testing::TestWithParam<BindCase> { };

TEST_P(QlxBinding, BindGivesTheCodeAndLeavesNothingBehindOnFailure)
{
    Folder f(fake(GetParam().folder));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t rc = QlxLibrary::bind();
        EXPECT_EQ(rc, GetParam().code) << "attempt " << attempt;
        if (rc == 1) {
            EXPECT_TRUE(QlxLibrary::isBound());
            EXPECT_EQ(QlxLibrary::userCount(), 1);
            QlxLibrary::unload();
        }
        EXPECT_FALSE(QlxLibrary::isBound());
        EXPECT_EQ(QlxLibrary::userCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fakes, QlxBinding,
    ::testing::Values(BindCase{"good", 1}, BindCase{"newer_minor", 1}, BindCase{"old", 102},
        BindCase{"ancient", 102}, BindCase{"too_new", 104}, BindCase{"missing_export", 101},
        BindCase{"open_false", 101}, BindCase{"no_version", 101}, BindCase{"absent", 103}),
    [](const auto& info) { return std::string(info.param.folder); });

TEST(QlxBindingRules, UnsupportedSystemRefusesBeforeLoading)
{
    Folder f(fake("good"));
    oslayer::setSupportedSystemOverride(false);
    EXPECT_EQ(QlxLibrary::bind(), 109);
    EXPECT_FALSE(QlxLibrary::isBound());
    EXPECT_EQ(QlxLibrary::load(), 109);
    oslayer::setSupportedSystemOverride(true);
    EXPECT_EQ(QlxLibrary::bind(), 1);
    QlxLibrary::unload();
}

TEST(QlxBindingRules, WrappersRefuseWhileUnbound)
{
    Folder f(fake("good"));
    QLXLoopHandle h = 0;
    QLXLoopInfo info{};
    QLXSliceRecord slice{};
    EXPECT_EQ(QlxLibrary::create(&h, "x", 1, nullptr, 0), 200);
    EXPECT_EQ(QlxLibrary::getInfo(1, 32, &info), 200);
    EXPECT_EQ(QlxLibrary::getSliceInfo(1, 0, 8, &slice), 200);
    EXPECT_EQ(QlxLibrary::setOutputSampleRate(1, 44100), 200);
    EXPECT_EQ(QlxLibrary::renderSlice(1, 0, 0, nullptr), 200);
    // Bound, the library's own codes pass through unchanged.
    ASSERT_EQ(QlxLibrary::bind(), 1);
    EXPECT_EQ(QlxLibrary::getInfo(1, 32, &info), 77);
    EXPECT_EQ(QlxLibrary::create(&h, "x", 1, nullptr, 0), 1);
    EXPECT_EQ(h, 42u);
    QlxLibrary::destroy(&h);
    EXPECT_EQ(h, 0u);
    QlxLibrary::unload();
}

TEST(QlxBindingRules, LoadsOnlyByAbsolutePath)
{
    // A good library reachable only through a relative folder is never loaded.
    const std::filesystem::path rel = "qlx-relative-" + std::to_string(getpid());
    std::filesystem::create_directory(rel);
    std::filesystem::copy_file(fake("good") + "/QLX Shared Library.so", rel / "QLX Shared Library.so");
    {
        Folder f(rel.string());
        EXPECT_EQ(QlxLibrary::bind(), 101);
        EXPECT_FALSE(QlxLibrary::isBound());
    }
    std::filesystem::remove_all(rel);
    EXPECT_EQ(QlxLibrary::libraryPath().front(), '/');
}

TEST(QlxBindingRules, FileVersionParts)
{
    uint16_t a = 9, b = 9, c = 9, d = 9;
    EXPECT_TRUE(readFileVersion((fake("old") + "/QLX Shared Library.so").c_str(), a, b, c, d));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(d, 0);
    a = 9;
    EXPECT_FALSE(readFileVersion((fake("no_version") + "/QLX Shared Library.so").c_str(), a, b, c, d));
    EXPECT_EQ(a, 9);
}

// Each misuse ends the process through the binding's own check, whose report
// (the headless alert's echo on stderr) names the binding's source; a crash
// or a sanitizer's report would end it with code 1 too, but without it.
TEST(QlxBindingDeath, MisuseFailsTheAssertionCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const report = "\\[alert\\] .*: Error Engine/Qlx/QLX:[0-9]+ \\[not shown\\]";
    EXPECT_EXIT(
        {
            QlxLibrary::setLibraryFolder(fake("good"));
            if (QlxLibrary::bind() == 1)
                QlxLibrary::bind(); // bound twice
        },
        ::testing::ExitedWithCode(1), report);
    EXPECT_EXIT(QlxLibrary::unload(), ::testing::ExitedWithCode(1), report); // never bound
    EXPECT_EXIT(
        {
            QLXLoopHandle h = 1;
            QlxLibrary::destroy(&h); // no library to hand the handle to
        },
        ::testing::ExitedWithCode(1), report);
}

TEST(QlxRealLibrary, BindsCreatesAndRendersSlices)
{
    Folder f(""); // the program's folder, where the build puts the library
    ASSERT_EQ(QlxLibrary::bind(), 1) << QlxLibrary::libraryPath();
    const fixtures::Bytes file = fixtures::writeQlx2(fixtures::makeLoop(2, 44100, 11025));
    QLXLoopHandle h = 0;
    ASSERT_EQ(QlxLibrary::create(&h, file.data(), int32_t(file.size()), nullptr, 0), 1);
    ASSERT_EQ(QlxLibrary::setOutputSampleRate(h, 48000), 1);
    QLXLoopInfo info{};
    ASSERT_EQ(QlxLibrary::getInfo(h, 32, &info), 1);
    EXPECT_EQ(info.sliceCount, 4);
    for (int32_t i = 0; i < info.sliceCount; ++i) {
        QLXSliceRecord r{};
        ASSERT_EQ(QlxLibrary::getSliceInfo(h, i, 8, &r), 1);
        std::vector<float> l(size_t(r.sampleLength)), rr(size_t(r.sampleLength));
        QLXOutputBuffers out{l.data(), rr.data()};
        ASSERT_EQ(QlxLibrary::renderSlice(h, i, r.sampleLength, &out), 1);
        double e = 0;
        for (float v : l)
            e += double(v) * v;
        EXPECT_GT(e, 0.5);
    }
    QlxLibrary::destroy(&h);
    EXPECT_EQ(h, 0u);
    QlxLibrary::unload();
    EXPECT_FALSE(QlxLibrary::isBound());
}
