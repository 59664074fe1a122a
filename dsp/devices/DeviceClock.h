#pragma once
// Time base of the device layer: microseconds of the monotonic clock. Event
// time stamps and block times are both taken from it. A replacement clock
// can be installed for tests (before other threads read it).
#include <cstdint>

uint64_t dspNowUs();
using DspClockSource = uint64_t (*)();
void dspSetClockSource(DspClockSource source); // null restores the monotonic clock
void dspSleepMs(uint32_t ms);
