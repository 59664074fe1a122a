/*
 * Prints formatted text to stderr if an environment variable exists at the first call, cutting
 * messages at 511 characters.
 */
#include "dsp/devices/DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void dspDebugPrint(const char* format, ...) {
  static const bool on = std::getenv("ZORVIK_DEBUG_TRACE") != nullptr;
  if (!on) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fputs(text, stderr);
}
