#pragma once
// The exception family of the base library. Readers report every failure by
// throwing one of these by value; the library's exported functions catch them
// all and turn them into result codes. None carries a message of its own.

#include <exception>

namespace NSKestrum {

struct XBase : std::exception { };

struct XMedia : XBase { };
struct XRead : XMedia { };
struct XWrite : XMedia { };
struct XPosition : XMedia { };
struct XBadFormat : XMedia { };
struct XUnsupportedFormat : XMedia { };

struct XFile : XBase { };
struct XFileNotFound : XFile { };
struct XFileLocked : XFile { };
struct XDiskFull : XFile { };
struct XOpenFailed : XFile { };
struct XCreateFailed : XFile { };

} // namespace NSKestrum
