#pragma once
// Start-up and shut-down of the device library (main thread).
//
// initDsp checks that the platform library is the one this library was built
// against and that the caller was built against this library: a mismatch is
// an assertion failure reported from "dsp/src/Init_DSP" (line 53: already
// initialised, 95: library version word, 98: low half of the build word,
// 101: high half of the build word), which ends the process.
#include <cstdint>

// The device library's version word.
constexpr uint32_t kDspVersionWord = 0x00070001u;

bool initDsp(uint32_t libraryVersion, uint32_t buildVersion);
void exitDsp();
bool dspIsInitialised();
