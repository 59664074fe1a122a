// The program's binding of the streaming extension (direct-from-disk
// streaming), an optional library loaded at run time by absolute path from
// the program's folder, never through the system search path.
//
// bindStreamingExtension reads the library's version record from the file
// before loading it: a library that is not version 1.2.9 (the fourth part is
// free) is never loaded, and the user is told once with an alert. A missing
// library is silently absent. Either way streaming from disk is then
// unavailable; nothing else changes.
//
// Threads: bind and release run on the main thread at start-up and shut-down;
// the bound functions may be called from the streaming thread in between.
//
//   if (bindStreamingExtension()) {
//       int32_t client = gStreamingExtension.initialize();
//       ...
//   }
//   releaseStreamingExtension();
#pragma once

#include "oslayer/streaming/StreamingExtension.h"

#include <cstdint>
#include <string>

namespace zorvik {

struct StreamingExtensionFunctions {
    StreamingInitializeFn initialize = nullptr;
    StreamingTerminateFn terminate = nullptr;
    StreamingSetBufferSizeFn setBufferSize = nullptr;
    StreamingLoadSegmentFn loadSegment = nullptr;
    StreamingGetSegmentFn getSegment = nullptr;
    StreamingGetNumClientsFn getNumClients = nullptr;
};

/// The bound functions; all null while the extension is not loaded.
extern StreamingExtensionFunctions gStreamingExtension;

/// The version the program expects.
inline constexpr int kStreamingVersionMajor = 1;
inline constexpr int kStreamingVersionMinor = 2;
inline constexpr int kStreamingVersionThird = 9;

/// Loads the extension, checks its version and binds its six functions; true
/// when all six are bound. False without a message when the library is
/// missing or cannot be loaded (or is loaded already); false after the
/// mismatch alert when its version record is missing or of another version.
/// When an export is missing the library stays loaded with the functions that
/// were found, and the answer is false.
bool bindStreamingExtension();
/// Frees the extension when no client is registered any more; the binding is
/// cleared in any case.
void releaseStreamingExtension();
/// Shows the version-mismatch alert for the version the program expects.
void showStreamingVersionMismatch(int major, int minor, int third);
/// True while the library is loaded.
bool streamingExtensionLoaded();

/// The library's file name, "VM_QVT_1_2_9.so".
std::string streamingExtensionFileName();
/// The absolute path it is loaded from.
std::string streamingExtensionPath();
/// Test hook: load from another folder ("" restores the program's folder).
void setStreamingExtensionFolder(const std::string& folder);

} // namespace zorvik
