/*
 * Turns the kernel's mount table into two views: mounts whose source is under /dev/, and a list of
 * drives with a kind and a display text. Both use the same line parser and differ in what they
 * filter out. The parsing functions take the table as text, and questions about a device go
 * through a pair of callbacks, so they can run on given input; thin wrappers feed them the live
 * table and the system's own probe.
 */
#include "oslayer/Mounts.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace oslayer {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 because \377 is 255, the largest byte.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. The output is not scanned
                // again, so an escaped backslash cannot start a new escape.
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool isNetworkFileSystem(const std::string& type)
{
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs"
        || type == "fuse.sshfs";
}

/// Every well-formed line: mount path, file system and source.
std::vector<MountPoint> parseAll(const std::string& text)
{
    std::vector<MountPoint> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string f;
        while (fields >> f)
            parts.push_back(f);
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 0;
        // The six fixed fields take indexes 0 to 5 and the number of optional ones varies, so the
        // separator is searched from 6. In "25 1 8:2 / /home rw - ext4 /dev/sda2 rw" it is at 6,
        // the type at 7 and the source at 8.
        for (std::size_t i = 6; i < parts.size(); ++i) {
            if (parts[i] == "-") {
                dash = i;
                break;
            }
        }
        // Zero means no separator, as the search never tests index 0. The second test makes sure
        // that type and source are both there.
        if (dash == 0 || dash + 2 >= parts.size())
            continue;
        MountPoint m;
        // Unescaping comes after the split, so a space inside a path does not break it into two
        // fields.
        m.root = unescape(parts[3]);
        m.mountPath = unescape(parts[4]);
        m.fileSystem = parts[dash + 1];
        m.device = unescape(parts[dash + 2]);
        if (m.mountPath.empty() || m.mountPath[0] != '/')
            continue;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::string readText(const char* path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

} // namespace

std::vector<MountPoint> parseMountInfo(const std::string& text)
{
    std::vector<MountPoint> mounts;
    for (MountPoint& m : parseAll(text))
        if (m.device.compare(0, 5, "/dev/") == 0)
            mounts.push_back(std::move(m));
    return mounts;
}

// Builds the callbacks that ask the running system. Both resolve links in the device path first
// and use error codes, answering an empty label or false when the device cannot be resolved.
DriveProbe systemDriveProbe()
{
    DriveProbe p;
    p.label = [](const std::string& device) -> std::string {
        std::error_code ec;
        const std::filesystem::path dev = std::filesystem::canonical(device, ec);
        if (ec)
            return {};
        // The entries are links named after the labels, so the one that resolves to the same
        // device gives the label. If the folder cannot be opened, the loop has no rounds.
        for (const auto& e : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
            std::error_code ec2;
            if (std::filesystem::canonical(e.path(), ec2) == dev && !ec2) {
                // udev writes unusual characters of a label as \xHH.
                const std::string name = e.path().filename().string();
                std::string label;
                for (std::size_t i = 0; i < name.size(); ++i) {
                    // "My\x20Disk" becomes "My Disk"; the index then skips the three characters
                    // after the backslash.
                    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
                        label.push_back(
                            static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16)));
                        i += 3;
                    } else
                        label.push_back(name[i]);
                }
                return label;
            }
        }
        return {};
    };
    p.removable = [](const std::string& device) {
        std::error_code ec;
        const std::string dev = std::filesystem::canonical(device, ec).filename().string();
        if (ec || dev.empty())
            return false;
        // A partition's disk is the block device whose folder holds it.
        for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
            const std::string disk = e.path().filename().string();
            std::error_code ec2;
            // For sda1, /sys/block/sda/sda1 exists, so the flag is read from
            // /sys/block/sda/removable. A whole disk matches by its own name.
            if (disk == dev || std::filesystem::exists(e.path() / dev, ec2))
                return readText((e.path() / "removable").c_str()).rfind('1', 0) == 0;
        }
        return false;
    };
    return p;
}

// Builds the drive list in table order, with the root folder first. Either callback of the probe
// may be unset; each is tested before it is called.
std::vector<Drive> parseDrives(const std::string& mountInfoText, const DriveProbe& probe)
{
    std::vector<Drive> out;
    // The root entry is added without looking at the table, so the list is never empty, and a line
    // for "/" is later skipped as already seen.
    out.push_back({"/", "/", Drive::Fixed});
    for (const MountPoint& m : parseAll(mountInfoText)) {
        const bool network = isNetworkFileSystem(m.fileSystem);
        // A root other than "/" means that only a subfolder of the file system is mounted there,
        // as with a bind mount; it is not listed as a drive.
        if ((!network && !startsWith(m.device, "/dev/")) || m.root != "/")
            continue;
        bool seen = false;
        // When several lines share a mount path, the first one listed is kept.
        for (const Drive& d : out)
            seen = seen || d.mountPath == m.mountPath;
        if (seen)
            continue;
        Drive d;
        d.mountPath = m.mountPath;
        // The order decides the kind: a disc under /media/ is still a CdRom, and the device is
        // probed only when neither type nor path settles it.
        if (network)
            d.kind = Drive::Network;
        else if (m.fileSystem == "iso9660" || m.fileSystem == "udf")
            d.kind = Drive::CdRom;
        else if (startsWith(m.mountPath, "/media/") || startsWith(m.mountPath, "/run/media/")
            || (probe.removable && probe.removable(m.device)))
            d.kind = Drive::Removable;
        const std::string label = network || !probe.label ? std::string() : probe.label(m.device);
        // A label "Backup" on /media/b reads "Backup (/media/b)"; without a label the path stands
        // alone.
        d.text = label.empty() ? m.mountPath : label + " (" + m.mountPath + ")";
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Drive> drives()
{
    return parseDrives(readText("/proc/self/mountinfo"), systemDriveProbe());
}

// Unlike drives(), this keeps mounts of a subfolder and repeated mount paths, and leaves out
// network sources. An unreadable table gives an empty list.
std::vector<MountPoint> localMounts()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

} // namespace oslayer
