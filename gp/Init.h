#pragma once
// Start-up and shut-down of the platform library, and the version handshake.
//
// Order at start-up: gpSetAppCaption, gpInit (system information, out-of-memory
// handler, mutex pool, main-thread object, file types), then the other
// libraries' inits, then gpCreateSettings (gp/Settings.h). At shut-down:
// gpDestroySettings, the other libraries' exits, gpExit last.
//
// gpInit and gpExit run on the main thread only and take no lock.
//
// A library built against this platform library passes the two words it was
// compiled with to gpCheckVersion; a mismatch is an assertion failure reported
// from "gp/src/Common/Init_GP" (line 121: version word, 124: low half of the
// build word, 127: high half of the build word) and ends the process with exit
// code 1.

#include <cstdint>

/// The platform library's version word.
constexpr uint32_t kGpVersionWord = 0x01030003u;
/// The build word shared by every library of the program.
constexpr uint32_t kGpBuildWord = 0x00060031u;

/// The source path that version failures report.
constexpr const char* kGpInitSourcePath = "gp/src/Common/Init_GP";

/// Starts the library once; false (and everything undone) when a step fails.
/// A second call without gpExit is an assertion failure.
bool gpInit(uint32_t versionWord, uint32_t buildWord);

/// Shuts the library down (settings store first); safe after a failed gpInit. Returns true.
bool gpExit();

/// Asserts that the caller was built against this library (see above).
void gpCheckVersion(uint32_t versionWord, uint32_t buildWord);

/// True between a successful gpInit and gpExit.
bool gpIsInitialised();

/// Test hook: the next gpInit fails (with an exception) at the given start-up
/// step: 1 system information, 2 out-of-memory handler, 3 mutex pool,
/// 4 main-thread object, 5 file types; 0 clears it.
void gpSetInitFailureForTest(int step);
