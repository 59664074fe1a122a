#pragma once
// The mount table: where local block-device file systems are mounted.
//
// Read from /proc/self/mountinfo (or a given text, for tests). Only entries
// whose source is a block device (/dev/...) count as local volumes; pseudo,
// network and overlay file systems are left out. The text is outside input:
// malformed lines are skipped. Any thread may call these functions.

#include <functional>
#include <string>
#include <vector>

namespace oslayer {

struct MountPoint {
    std::string mountPath; ///< where it is mounted (octal escapes decoded)
    std::string device; ///< the source, e.g. /dev/sda1
    std::string fileSystem; ///< e.g. ext4, vfat, iso9660
    std::string root; ///< the mounted folder of the file system ("/" unless a bind mount)
};

/// Parses mountinfo text into the local block-device mounts, in table order.
std::vector<MountPoint> parseMountInfo(const std::string& text);

/// The local block-device mounts of this process's mount namespace.
std::vector<MountPoint> localMounts();

/// A drive as the file browser lists it.
struct Drive {
    enum Kind { Fixed, Removable, CdRom, Network };
    std::string mountPath;
    std::string text; ///< "label (mount)", or the mount path without a label
    Kind kind = Fixed;
};

/// What the drive list asks of the system beside the mount table; the
/// defaults read /dev/disk/by-label and /sys/block/*/removable.
struct DriveProbe {
    /// The volume label of a device ("" for none).
    std::function<std::string(const std::string& device)> label;
    /// Whether the device's disk is removable.
    std::function<bool(const std::string& device)> removable;
};
DriveProbe systemDriveProbe();

/// The drives of a mountinfo text: "/" first and always, then the block
/// devices and the network shares (nfs, cifs, smb3, sshfs) in table order,
/// each mount path once; bind mounts of a sub-folder are left out. iso9660 and udf are CD-ROMs; a removable
/// disk or a mount below /media or /run/media is removable.
std::vector<Drive> parseDrives(const std::string& mountInfoText, const DriveProbe& probe);
/// The drives of this process's mount namespace.
std::vector<Drive> drives();

} // namespace oslayer
