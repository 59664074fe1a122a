#pragma once
// Tests that need a tool or a server that `make test` installs or starts
// itself (sox, liblo-tools, gigtools, python3-mido, ImageMagick, xclip,
// Xvfb, the streaming extension stand-in, ...). On a developer machine
// without it such a test skips with its message; in CI (the environment
// variable CI set to anything but "" , "0" or "false") the same absence is a
// failure, so a broken install cannot pass as a green run.
//
//   if (!toolFound("sox"))
//       ZORVIK_REQUIRE_TOOL("sox is not installed");
//
// Like GTEST_SKIP it returns from the calling function (a test body, SetUp,
// or a helper that returns void); the message may chain with <<. A skip says
// "skipped: <message>", a failure never does, so that a CTest skip pattern
// on that text cannot turn the failure into a skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool runningInCi()
{
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

} // namespace testsupport

#define ZORVIK_REQUIRE_TOOL(message)                                                                         \
    do {                                                                                                     \
        if (::testsupport::runningInCi()) {                                                                  \
            GTEST_FAIL() << "missing in CI, where `make test` provides it: " << message;                     \
        } else {                                                                                             \
            GTEST_SKIP() << "skipped: " << message;                                                          \
        }                                                                                                    \
    } while (0)
