/*
 * Tests that starting and stopping the library switches its global state on and off as a whole. A
 * wrong version or a second start ends the process with exit code 1 and a line on stderr, so those
 * cases run in a child process as death tests, while the others start the library in the test
 * process itself. That state outlives a test, so a test that starts the library must also stop it.
 */
#include "gp/Init.h"
#include "gp/FileTypes.h"
#include "gp/Mutex.h"
#include "gp/OutOfMemory.h"
#include "gp/Settings.h"
#include "gp/Thread.h"

#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

namespace {

TEST(GpCheckVersionDeathTest, EachRuleEndsTheProcessWithItsLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t version;
        uint32_t build;
        const char* line; // the first failing check
    } const cases[] = {
        {0x01030004u, 0x00060031u, "Error gp/src/Common/Init_GP:121"},
        {0x01030002u, 0x00060031u, "Error gp/src/Common/Init_GP:121"},
        {0x01030003u, 0x00060032u, "Error gp/src/Common/Init_GP:124"},
        {0x01030003u, 0x00070031u, "Error gp/src/Common/Init_GP:127"},
        {0x01030003u, 0x00050031u, "Error gp/src/Common/Init_GP:127"},
        // Several rules broken: the first one ends the process.
        {0x01030004u, 0x00070032u, "Error gp/src/Common/Init_GP:121"},
        {0x01030003u, 0x00070032u, "Error gp/src/Common/Init_GP:124"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(gpCheckVersion(c.version, c.build), ::testing::ExitedWithCode(1), c.line);
    }
}

TEST(GpCheckVersion, MatchingWordsPass)
{
    gpCheckVersion(0x01030003u, 0x00060031u);
    gpCheckVersion(kGpVersionWord, 0x00060031u);
    SUCCEED();
}

TEST(GpInitDeathTest, SecondInitIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gpInit(kGpVersionWord, kGpBuildWord);
            gpInit(kGpVersionWord, kGpBuildWord);
        },
        ::testing::ExitedWithCode(1), "Error gp/src/Common/Init_GP:51");
}

TEST(GpInitDeathTest, VersionMismatchNeverReturnsFalse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A version word that is off by one has to end the process; false is the answer to a start-up
    // step that fails, as forced in the last test.
    EXPECT_EXIT(gpInit(kGpVersionWord + 1, kGpBuildWord), ::testing::ExitedWithCode(1), "Init_GP:121");
}

TEST(GpInit, StartsAndStopsEverything)
{
    ASSERT_TRUE(gpInit(kGpVersionWord, kGpBuildWord));
    EXPECT_TRUE(gpIsInitialised());
    EXPECT_TRUE(FileTypes::isInitialised());
    EXPECT_EQ(FileTypes::types().size(), 12u);
    EXPECT_NE(Thread::mainThread(), nullptr);
    EXPECT_TRUE(gpNewHandlerInstalled());
    Mutex m;
    EXPECT_TRUE(m.create());
    m.destroy();
    EXPECT_TRUE(gpExit());
    EXPECT_FALSE(gpIsInitialised());
    EXPECT_FALSE(FileTypes::isInitialised());
    EXPECT_EQ(Thread::mainThread(), nullptr);
    EXPECT_FALSE(gpNewHandlerInstalled());
    // gpExit again (nothing started) is harmless.
    EXPECT_TRUE(gpExit());
}

TEST(GpInit, AFailingStepLeavesTheLibraryStopped)
{
    // Whatever the steps before the failing one have set up must be undone by gpInit itself, since
    // no gpExit runs between the rounds.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        gpSetInitFailureForTest(step);
        EXPECT_FALSE(gpInit(kGpVersionWord, kGpBuildWord));
        // 0 lifts the forced failure, which must not reach the clean start after the loop.
        gpSetInitFailureForTest(0);
        EXPECT_FALSE(gpIsInitialised());
        EXPECT_FALSE(FileTypes::isInitialised());
        EXPECT_TRUE(FileTypes::types().empty());
        EXPECT_TRUE(FileTypes::groups().empty());
        EXPECT_EQ(FileTypes::builtin(0), nullptr);
        EXPECT_EQ(Thread::mainThread(), nullptr);
        EXPECT_FALSE(gpNewHandlerInstalled());
        EXPECT_EQ(gpSettings, nullptr);
    }
    // And a clean start works afterwards.
    ASSERT_TRUE(gpInit(kGpVersionWord, kGpBuildWord));
    EXPECT_EQ(FileTypes::types().size(), 12u);
    gpExit();
}

} // namespace
