#pragma once
// What the JACK tests share: the recorder of freewheel takes (see
// JackRecorder.h), the turn-taking lock, and the rule for a missing server.
//
// With ZORVIK_REQUIRE_JACK set (tools/run-tests.sh sets it in CI) a missing
// server or tool fails the test instead of skipping it.
#include "support/JackRecorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace jacktake {

/// True when a missing JACK server or tool must fail the test.
inline bool required()
{
    const char* v = std::getenv("ZORVIK_REQUIRE_JACK");
    return v && *v && std::strcmp(v, "0") != 0;
}

} // namespace jacktake

/// Skips the test for a missing JACK server or tool, or fails it where JACK
/// is required (CI).
#define ZORVIK_JACK_UNAVAILABLE(why)                                                                         \
    do {                                                                                                     \
        if (jacktake::required())                                                                            \
            FAIL() << why << " (ZORVIK_REQUIRE_JACK is set, so this is a failure)";                          \
        else                                                                                                 \
            GTEST_SKIP() << why;                                                                             \
    } while (false)
