// Linux device access for the AKAI reader: SG_IO pass-through on /dev/sg*,
// plain reads of /dev/sr* drives and of disk images, and the sysfs scan.
#include "dsp/akai/src/AkaiDisk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gp/ByteOrder.h"

namespace akai {

namespace {

// Finds SCSI disks and CD drives through sysfs and gives each a transport that answers SCSI read
// commands. The scan takes sg nodes before sr nodes, drops unsuitable, mounted and repeated
// devices, and attaches an sg or a file transport to the rest. A transport opens its node on the
// first execute and keeps it open until close, so building the list opens no device node. The file
// transport translates the commands into positioned reads, which lets callers treat drives and
// disk images alike.
constexpr unsigned kCommandTimeoutMs = 50000;

// Sole owner of one descriptor, with -1 for none. It must not be copied, since both copies would
// close the same number.
class FileDescriptor {
public:
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    // Closes the held descriptor before taking the new one, so never pass the descriptor it
    // already holds.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// SCSI pass-through on an sg node. A command succeeds only when the ioctl worked, the
// SCSI status is GOOD, neither the host adapter nor the driver reported a problem, and
// the whole transfer arrived.
class SgTransport final : public TAkaiTransport {
public:
    explicit SgTransport(std::string path)
        : path_(std::move(path))
    {
    }

    bool execute(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t dataLength) override
    {
        // The limits come from the 16-byte command buffer below and the 32-bit transfer length of
        // sg_io_hdr_t.
        if (cdbLength > 16 || dataLength > 0xFFFFFFFFu)
            return false;
        if (fd_.get() < 0) {
            // Read-write is tried first and read-only is the fallback for nodes the user may not
            // write. O_NONBLOCK keeps the open from waiting while another process holds the node
            // exclusively.
            int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            fd_.reset(fd);
        }
        uint8_t command[16];
        std::memcpy(command, cdb, cdbLength);
        uint8_t sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        // The direction is fixed, so this transport suits only commands that return data.
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = uint8_t(cdbLength);
        io.mx_sb_len = sizeof sense;
        io.dxfer_len = unsigned(dataLength);
        io.dxferp = data;
        io.cmdp = command;
        io.sbp = sense;
        // sg counts in milliseconds, so a command may take 50 seconds before it is given up.
        io.timeout = kCommandTimeoutMs;
        const int result = ::ioctl(fd_.get(), SG_IO, &io);
        return sgCommandGood(result, io.status, io.host_status, io.driver_status, io.resid);
    }

    void close() override { fd_.reset(); }

private:
    std::string path_;
    FileDescriptor fd_;
};

// READ CAPACITY(10) and READ(10) acted out with pread on a file. Offsets are 64-bit.
class FileTransport final : public TAkaiTransport {
public:
    FileTransport(std::string path, bool blockDevice)
        : path_(std::move(path))
        , blockDevice_(blockDevice)
    {
    }

    // Only the two opcodes 0x25 and 0x28 are answered; others fail as an unsupported command
    // would.
    bool execute(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t dataLength) override
    {
        if (cdbLength < 10 || !open())
            return false;
        if (cdb[0] == 0x25) {
            if (dataLength < 8)
                return false;
            // READ CAPACITY reports the address of the last sector, not the count: 1000 sectors
            // answer 999. An empty medium has no last sector, so the reply is zeroed in that field
            // and the command fails.
            const uint64_t last = sectorCount_ == 0 ? 0 : sectorCount_ - 1;
            std::memset(data, 0, dataLength);
            // The reply field has 32 bits, so larger media report 0xFFFFFFFF instead of a wrapped
            // number.
            zorvik::bytes::storeBE32(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last));
            zorvik::bytes::storeBE32(data + 4, sectorSize_);
            return sectorCount_ != 0;
        }
        if (cdb[0] != 0x28)
            return false;
        // READ(10) holds the sector address big-endian in bytes 2 to 5 and the sector count in
        // bytes 7 and 8, at most 65535 sectors per command.
        const uint64_t lba = zorvik::bytes::loadBE32(cdb + 2);
        const uint64_t count = (uint64_t(cdb[7]) << 8) | cdb[8];
        // The buffer must match the request exactly, which bounds the reads below. The sum is
        // formed in 64 bits, so an address near the 32-bit limit can't wrap past the check.
        if (dataLength != count * sectorSize_ || lba + count > sectorCount_)
            return false;
        uint64_t done = 0;
        const uint64_t offset = lba * sectorSize_;
        // pread may deliver less than asked or be interrupted by a signal, so it is repeated from
        // where it stopped. It takes an explicit offset, so no file position carries over between
        // commands.
        while (done < dataLength) {
            const ssize_t got = ::pread(fd_.get(), data + done, dataLength - done, off_t(offset + done));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (got == 0)
                break;
            done += uint64_t(got);
        }
        // Only an image's last partial sector may end early; its missing bytes read as zeros.
        if (done < dataLength) {
            // fileBytes_ was measured at open. An image that has shrunk since then ends before
            // that point and fails here instead of being padded with zeros.
            if (blockDevice_ || offset + done != fileBytes_)
                return false;
            std::memset(data + done, 0, dataLength - done);
        }
        return true;
    }

    void close() override { fd_.reset(); }

private:
    // The sizes are measured once per opening and stay in force until close. Each failure after
    // the open resets the descriptor; otherwise the next execute would take it for ready and use
    // unset sizes.
    bool open()
    {
        if (fd_.get() >= 0)
            return true;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        fd_.reset(fd);
        struct stat st { };
        if (::fstat(fd, &st) != 0) {
            fd_.reset();
            return false;
        }
        if (blockDevice_) {
            int logical = 0;
            uint64_t bytes = 0;
            // The sector size is a divisor below, so zero or negative answers are refused along
            // with failed ioctls.
            if (!S_ISBLK(st.st_mode) || ::ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0
                || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
                fd_.reset();
                return false;
            }
            sectorSize_ = uint32_t(logical);
            fileBytes_ = bytes;
            // Rounds down for a device, so only whole sectors can be addressed.
            sectorCount_ = bytes / sectorSize_;
        } else {
            if (!S_ISREG(st.st_mode)) {
                fd_.reset();
                return false;
            }
            sectorSize_ = kImageSectorSize;
            fileBytes_ = uint64_t(st.st_size);
            // Rounds up for an image, so a partial last sector can still be addressed: one byte
            // more than a full sector counts as two. execute fills the missing part.
            sectorCount_ = (fileBytes_ + sectorSize_ - 1) / sectorSize_;
        }
        return true;
    }

    std::string path_;
    bool blockDevice_;
    FileDescriptor fd_;
    uint32_t sectorSize_ = 0;
    uint64_t sectorCount_ = 0;
    uint64_t fileBytes_ = 0;
};

// A file that can't be opened leaves value untouched, so the scan may ignore the result and keep
// the field's default.
bool readAttribute(const std::string& file, std::string& value)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    value = text.str();
    // sysfs ends an attribute with one newline; the blanks before it are part of the value.
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return true;
}

// Accepts plain digits only; a sign, a blank or an empty file fails, and number is then left
// alone.
bool readNumber(const std::string& file, int& number)
{
    std::string text;
    if (!readAttribute(file, text) || text.empty())
        return false;
    int value = 0;
    for (char c : text) {
        // Testing the value before it grows keeps it at 10000009 or less, well inside int.
        if (c < '0' || c > '9' || value > 1000000)
            return false;
        value = value * 10 + (c - '0');
    }
    number = value;
    return true;
}

// Names in a folder that are a prefix followed by digits, in number order.
std::vector<std::string> numberedEntries(const std::string& folder, const std::string& prefix)
{
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test drops a bare prefix such as "sg", which would leave no digits to
            // convert.
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string digits = name.substr(prefix.size());
            // Six digits at most keep std::stol from throwing on an out-of-range number.
            if (digits.size() > 6
                || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            found.emplace_back(std::stol(digits), name);
        }
        ::closedir(dir);
    }
    // The pairs sort by number first, so sg2 comes before sg10, which sorting by name would
    // reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(f.second);
    return names;
}

std::string firstEntry(const std::string& folder)
{
    std::string result;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Skips "." and ".." along with hidden names. A missing or empty folder yields an
            // empty string, which blockDeviceMounted takes as not mounted.
            if (entry->d_name[0] != '.') {
                result = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return result;
}

// True when a mounted file system lives on the block device or one of its partitions.
bool blockDeviceMounted(
    const std::string& mountsFile, const std::string& devRoot, const std::string& blockName)
{
    // An empty name would reduce the prefix to the device folder itself and match every mounted
    // device in it.
    if (blockName.empty())
        return false;
    std::ifstream in(mountsFile);
    const std::string device = devRoot + "/" + blockName;
    std::string line;
    while (std::getline(in, line)) {
        const std::string source = line.substr(0, line.find(' '));
        // The first field of a mounts line is the source. Comparing only the prefix lets /dev/sda
        // also match its partition /dev/sda1.
        if (source.compare(0, device.size(), device) == 0)
            return true;
    }
    return false;
}

// Resolves symbolic links, so the sg and sr entries of one drive end in the same sysfs path and
// can be compared as strings. If that fails, the path is used as given.
std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

struct Candidate {
    std::string scsiDevice; // sysfs folder of the SCSI device
    std::string node; // sg or sr name
    bool sg = false;
};

} // namespace

bool sgCommandGood(int ioctlResult, unsigned status, unsigned hostStatus, unsigned driverStatus, int resid)
{
    return ioctlResult == 0 && status == 0 && hostStatus == 0 && driverStatus == 0 && resid == 0;
}

std::unique_ptr<TAkaiTransport> makeSgTransport(const std::string& path)
{
    return std::make_unique<SgTransport>(path);
}

std::unique_ptr<TAkaiTransport> makeFileTransport(const std::string& path, bool blockDevice)
{
    return std::make_unique<FileTransport>(path, blockDevice);
}

std::vector<std::unique_ptr<TAkaiDevice>> scanLinuxDevices(const TAkaiScanRoots& roots)
{
    std::vector<Candidate> candidates;
    const std::string sgClass = roots.sys + "/class/scsi_generic";
    // The sg nodes must come first: seen is filled only from them, and an sr node is skipped when
    // its SCSI device is already there. A drive is therefore reached by pass-through when it has
    // an sg node, and by plain reads otherwise.
    for (const auto& name : numberedEntries(sgClass, "sg"))
        candidates.push_back({sgClass + "/" + name + "/device", name, true});
    const std::string blockClass = roots.sys + "/class/block";
    for (const auto& name : numberedEntries(blockClass, "sr"))
        candidates.push_back({blockClass + "/" + name + "/device", name, false});

    std::vector<std::unique_ptr<TAkaiDevice>> devices;
    std::vector<std::string> seen; // SCSI devices already reached through an sg node
    for (const auto& c : candidates) {
        const std::string scsiDevice = canonical(c.scsiDevice);
        if (!c.sg && std::find(seen.begin(), seen.end(), scsiDevice) != seen.end())
            continue;
        int type = -1;
        // SCSI peripheral type 0 is a disk and 5 a CD or DVD drive; a device whose type can't be
        // read is skipped too.
        if (!readNumber(c.scsiDevice + "/type", type) || (type != 0 && type != 5))
            continue;
        auto d = std::make_unique<TAkaiDevice>();
        readAttribute(c.scsiDevice + "/vendor", d->vendor);
        readAttribute(c.scsiDevice + "/model", d->product);
        readAttribute(c.scsiDevice + "/rev", d->revision);
        if (type == 0) {
            // A disk that carries a mounted file system is the machine's own, not AKAI media.
            const std::string block = c.sg ? firstEntry(c.scsiDevice + "/block") : c.node;
            if (blockDeviceMounted(roots.mounts, roots.dev, block))
                continue;
        }
        // Devices count as the same when vendor, product and revision all agree, so of two
        // identical drives only the first is listed.
        const bool duplicate = std::any_of(devices.begin(), devices.end(), [&](const auto& other) {
            return other->vendor == d->vendor && other->product == d->product
                && other->revision == d->revision;
        });
        // Recorded before the duplicate test, so the sr node of a dropped duplicate is passed over
        // as well.
        if (c.sg)
            seen.push_back(scsiDevice);
        if (duplicate)
            continue;
        d->peripheralType = type;
        d->path = roots.dev + "/" + c.node;
        d->transport = c.sg ? makeSgTransport(d->path) : makeFileTransport(d->path, true);
        devices.push_back(std::move(d));
    }
    return devices;
}

} // namespace akai
