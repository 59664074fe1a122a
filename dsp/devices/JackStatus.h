#pragma once
// State of the JACK connection shared by the JACK audio driver and the JACK
// MIDI ports (main thread).
#include <cstdint>

// True when a JACK server answers (checked without starting one).
bool dspJackServerRunning();
// Xruns the server reported to our client since it was opened (0 when no
// client is open).
uint32_t dspJackXrunCount();
