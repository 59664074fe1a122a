#pragma once
// Replacing a file's contents whole or not at all.
//
// The bytes go to a new temporary file beside the target, which is synced,
// renamed over the target and followed by a sync of the folder. Any failure
// removes the temporary file and leaves the old target as it was (or no file
// where there was none). A symbolic link is followed (the file it names is
// replaced); anything but a regular file at the path (a device, a folder) is
// refused. A writer killed mid-way cannot remove its temporary file: the next
// replacement of the same target removes it (removeAbandonedTemporaries).
//
// @code
//   auto r = oslayer::replaceFile("/home/me/loop.mid", bytes.data(), bytes.size());
//   if (!r.ok) report(r.step, r.error);     // "writing", ENOSPC
// @endcode

#include <cstddef>
#include <string>

namespace oslayer {

struct ReplaceResult {
    bool ok = false;
    /// The step that failed: "following the link", "checking the target",
    /// "creating the temporary file", "writing", "syncing", "closing" or
    /// "renaming"; empty on success.
    const char* step = "";
    int error = 0; ///< errno of that step
};

ReplaceResult replaceFile(const std::string& path, const void* data, std::size_t size, unsigned mode = 0644);

/// Creates the temporary file "<path>.XXXXXX" beside path (mkstemp), locked
/// with flock for as long as the descriptor stays open, and puts its name
/// into temp. Returns the descriptor, -1 with errno on failure.
int createLockedTemporary(const std::string& path, std::string& temp);

/// Removes the temporaries of path that a save killed mid-way left behind:
/// regular files named "<path>.XXXXXX" (six letters or digits) whose lock
/// nobody holds. A save in progress holds its lock and keeps its file.
/// Returns how many were removed.
int removeAbandonedTemporaries(const std::string& path);

} // namespace oslayer
