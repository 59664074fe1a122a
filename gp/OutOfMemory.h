#pragma once
// The out-of-memory handler of the general allocator.
//
// The handler only releases an emergency reserve (none is requested in this
// program) and otherwise lets the allocation fail, so std::bad_alloc reaches
// the code that asked; that code reports it with gpOutOfMemory (gp/Assert.h).
// Installed and removed on the main thread by gpInit and gpExit.

#include <cstdint>

/// Installs the handler and remembers the one it replaced. Returns true.
bool gpInstallNewHandler();
/// Frees the reserve and puts the previous handler back.
void gpRestoreNewHandler();
/// Frees the reserve; a positive size allocates `kilobytes` x 1024 bytes as the new one.
void gpSetOutOfMemoryReserve(int32_t kilobytes);
/// The handler: 1 (retry) after freeing the reserve, 0 when there is none.
int gpOutOfMemoryHandler();
/// Whether our handler is the installed one.
bool gpNewHandlerInstalled();
