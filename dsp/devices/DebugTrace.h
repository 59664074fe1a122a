#pragma once
// Debug trace of the device layer: printf-style, at most 512 bytes, written
// to standard error only when ZORVIK_DEBUG_TRACE is set in the environment.
void dspDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
