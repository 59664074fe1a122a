#pragma once
// The program's binding of the QLX Shared Library: loaded at run time from
// the program's own folder (never through the system search path), its
// version record checked before any of its code runs, its 14 exports bound
// by name and the library opened; on any failure it is unloaded again.
//
// Results: 1 success; 100 not loaded for lack of resources; 101 any other
// load failure, no or unreadable version record, a missing export, or Open
// returned false; 102 version too old (below 1.1.1); 103 library file not
// found; 104 version too new (major above 1); 109 operating system not
// supported; 200 not bound (wrappers); 201 bound already. The wrappers pass
// the library's own codes through unchanged.
//
// Threads: no lock; used only from the thread that loads samples.
//
// @code
//   if (QlxLibrary::bind() == 1) {
//       QLXLoopHandle loop = 0;
//       if (QlxLibrary::create(&loop, bytes, size, nullptr, 0) == 1) { ...; QlxLibrary::destroy(&loop); }
//       QlxLibrary::unload();
//   }
// @endcode

#include <cstdint>
#include <string>

// The records and result codes both deliverables are built against.
#include "loopslice/interface/QLXInterface.h"

namespace QlxLibrary {

constexpr int32_t kSuccess = 1;
constexpr int32_t kNoResources = 100;
constexpr int32_t kLoadFailed = 101;
constexpr int32_t kTooOld = 102;
constexpr int32_t kNotFound = 103;
constexpr int32_t kTooNew = 104;
constexpr int32_t kUnsupportedSystem = 109;
constexpr int32_t kNotBound = 200;
constexpr int32_t kAlreadyBound = 201;

/// The library's file name inside the program's folder.
constexpr const char* kFileName = "QLX Shared Library.so";

int32_t bind();
void unload();
int32_t load();
bool isSupportedWindows();
int32_t checkVersion();
void clearEntryPoints();

int32_t create(
    QLXLoopHandle* handle, const void* buffer, int32_t size, QLXProgressCallback callback, intptr_t userData);
void destroy(QLXLoopHandle* handle);
int32_t getInfo(QLXLoopHandle handle, uint32_t recordSize, QLXLoopInfo* info);
int32_t getSliceInfo(QLXLoopHandle handle, int32_t index, uint32_t recordSize, QLXSliceRecord* slice);
int32_t setOutputSampleRate(QLXLoopHandle handle, int32_t rate);
int32_t renderSlice(QLXLoopHandle handle, int32_t index, int32_t capacity, QLXOutputBuffers* buffers);

bool isBound();
int32_t userCount();

/// The absolute path the library is loaded from.
std::string libraryPath();
/// Test hook: load from another folder ("" restores the program's folder).
void setLibraryFolder(const std::string& folder);

} // namespace QlxLibrary

/// The four 16-bit parts of a module's file version; false when the file has
/// no readable version record (nothing is written then).
bool readFileVersion(
    const char* fileName, uint16_t& major, uint16_t& minor, uint16_t& third, uint16_t& fourth);
