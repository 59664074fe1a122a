/*
 * Checks that initDsp succeeds with the matching words and exitDsp undoes it, and that a wrong
 * word or a repeated call without exitDsp exits with status 1.
 */
#include <gtest/gtest.h>

#include "dsp/Init_DSP.h"
#include "gp/Init.h"

TEST(InitDsp, AcceptsItsOwnWordsOnce)
{
    EXPECT_TRUE(initDsp(kDspVersionWord, kGpBuildWord));
    EXPECT_TRUE(dspIsInitialised());
    exitDsp();
    EXPECT_FALSE(dspIsInitialised());
}

TEST(InitDspDeathTest, MismatchesEndTheProcess)
{
    // Starts the child by running the test binary afresh, not from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t version, build;
        bool twice;
    } cases[] = {
        {0x00070002u, kGpBuildWord, false},
        {kDspVersionWord, 0x00060032u, false},
        {kDspVersionWord, 0x00070031u, false},
        {kDspVersionWord, kGpBuildWord, true},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                initDsp(kDspVersionWord, kGpBuildWord);
                if (!c.twice)
                    exitDsp();
                initDsp(c.version, c.build);
            },
            ::testing::ExitedWithCode(1), "");
    }
}
