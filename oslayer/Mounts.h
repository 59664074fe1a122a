#pragma once
// The mount table: where local block-device file systems are mounted.
//
// Read from /proc/self/mountinfo (or a given text, for tests). Only entries
// whose source is a block device (/dev/...) count as local volumes; pseudo,
// network and overlay file systems are left out. The text is outside input:
// malformed lines are skipped. Any thread may call these functions.

#include <string>
#include <vector>

namespace oslayer {

struct MountPoint {
    std::string mountPath;   ///< where it is mounted (octal escapes decoded)
    std::string device;      ///< the source, e.g. /dev/sda1
    std::string fileSystem;  ///< e.g. ext4, vfat, iso9660
};

/// Parses mountinfo text into the local block-device mounts, in table order.
std::vector<MountPoint> parseMountInfo(const std::string& text);

/// The local block-device mounts of this process's mount namespace.
std::vector<MountPoint> localMounts();

} // namespace oslayer
