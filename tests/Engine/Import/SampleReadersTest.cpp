// The sample loader reaches the readers that live above it once they are installed.
#include "Engine/Import/SampleReaders.h"

#include "Engine/Import/Sf2Builder.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Samples/SampleFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zorvik;

namespace {

// A bank with one sample is written to disk and requested twice through the general loader. With
// the reader hooks cleared the loader answers kSampleCannotOpen; after installSampleReaders the
// same path loads. The hooks are cleared explicitly first, so the outcome does not depend on
// whether something installed them earlier.
TEST(SampleReaders, LoaderReachesTheSoundFontReaderOnlyOnceInstalled)
{
    test::Sf2Builder b;
    for (int i = 0; i < 64; ++i)
        b.points.push_back(static_cast<std::int16_t>(i * 100));
    b.samples = {{"Kick", 8, 40, 10, 30, 44100, 36, 0, 0, 1}};
    const std::string file = testing::TempDir() + "/readers-bank.sf2";
    std::ofstream(file, std::ios::binary) << b.build();

    LocationPath bankPath;
    bankPath.fromText(String(file.c_str()), LocationPath::kSlash);
    LocationPath member;
    member.makeSf2ItemPath(bankPath, "Kick", "", nullptr);

    Sf2File sf;
    setSampleReaderHooks({});
    SampleData before;
    before.sf2File = &sf;
    EXPECT_EQ(loadSampleFile(before, member, true, 0), kSampleCannotOpen);

    installSampleReaders();
    SampleData after;
    after.sf2File = &sf;
    ASSERT_EQ(loadSampleFile(after, member, true, 0), kSampleOk);
    // The sample runs from point 8 up to, but not including, point 40.
    EXPECT_EQ(after.frames, 32);
    EXPECT_EQ(after.rootKey, 36);
    // The loaded sample keeps the path of the bank member, not that of the bank file.
    EXPECT_TRUE(after.path == member);
    std::filesystem::remove(file);
}

} // namespace
