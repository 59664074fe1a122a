// The akai* entries: argument checks, the common prologue, and the copying of
// the library's parsed state into the caller's records.
#include "dsp/akai/src/AkaiLibrary.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace akai {

namespace {

// The single library behind all entries; it is null before akaiLibraryCreate and after
// akaiLibraryDestroy.
std::unique_ptr<TAkaiLibrary> gLibrary;

// Cuts text that is too long and still terminates it. The capacity must be at least 1, since
// capacity - 1 would wrap at 0.
void copyText(char* destination, size_t capacity, const std::string& text)
{
    const size_t n = std::min(capacity - 1, text.size());
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

void copyName(char (&destination)[kAkaiNameSize], const char* name)
{
    // Clearing the whole field first supplies the terminator when strncpy fills all the bytes it
    // is given, and leaves no old characters behind a short name.
    std::memset(destination, 0, kAkaiNameSize);
    std::strncpy(destination, name, kAkaiNameSize - 1);
}

// Runs an entry body; list index errors become 7, a failed allocation the given code.
template <class Body> int32_t guarded(int32_t allocationFailure, Body&& body)
{
    // Exceptions of other types pass through. The std::out_of_range case covers the vector at()
    // calls in the disk's device list.
    try {
        return body();
    } catch (const AkaiListException&) {
        return kAkaiListError;
    } catch (const std::bad_alloc&) {
        return allocationFailure;
    } catch (const std::out_of_range&) {
        return kAkaiListError;
    }
}

// Builds the device list once and hands out the pending error.
int32_t deviceProlog(TAkaiLibrary& lib)
{
    if (!lib.disk.devicesScanned) {
        lib.disk.scanDevices();
        // The flag is set after the scan, so a scan that throws is tried again by the next entry.
        lib.disk.devicesScanned = true;
    }
    const int32_t pending = lib.disk.pendingError;
    // A pending error is handed out once: this entry fails with it, and the next one starts clean.
    lib.disk.pendingError = 0;
    return pending;
}

// The prologue of the partition, volume and item entries: pending error, selected
// device, partition directory, then the partition and volume numbers.
int32_t mediumProlog(TAkaiLibrary*& lib)
{
    lib = akaiLibraryInstance();
    if (!lib)
        return kAkaiNoDevice;
    // An earlier error is reported before the selection is even looked at, and clearing it lets
    // the next call go ahead.
    if (const int32_t pending = lib->disk.pendingError) {
        lib->disk.pendingError = 0;
        return pending;
    }
    if (!lib->disk.deviceSelected())
        return kAkaiNoDevice;
    // This may rebuild the partition list, so volume and file pointers obtained before it must not
    // be used afterwards.
    if (!lib->ensureDirectory())
        return kAkaiNoDirectory;
    return kAkaiOk;
}

// Sets out only on success. The pointer belongs to the partition list and lasts until that list is
// cleared.
int32_t resolveVolume(TAkaiLibrary& lib, int32_t partition, int32_t volume, TAkaiVolume*& out)
{
    // The sign is tested first, because a negative number cast to size_t would become a huge one.
    if (partition < 0 || size_t(partition) >= lib.partitions.size())
        return kAkaiOutOfRange;
    TAkaiPartition& p = lib.partitions.at(partition);
    if (volume < 0 || size_t(volume) >= p.volumes.size())
        return kAkaiOutOfRange;
    out = &p.volumes.at(volume);
    return kAkaiOk;
}

// Does not read the volume's own directory; that happens at the first files() call on the volume.
int32_t volumeProlog(int32_t partition, int32_t volume, TAkaiLibrary*& lib, TAkaiVolume*& out)
{
    if (const int32_t r = mediumProlog(lib))
        return r;
    return resolveVolume(*lib, partition, volume, out);
}

// The index-th entry of a kind (samples or programs) in directory order, or null.
const TAkaiFileEntry* nthOfKind(TAkaiVolume& volume, int32_t index, bool samples)
{
    int32_t seen = 0;
    for (const auto& f : volume.files()) {
        const bool wanted = samples ? (f->type == 2 || f->type == 3) : (f->type == 0 || f->type == 1);
        // The short circuit makes seen count wanted entries only. With types 2, 0 and 3, sample 1
        // is the third entry.
        if (wanted && seen++ == index)
            return f.get();
    }
    return nullptr;
}

int32_t itemByIndex(const AkaiVolumeInfo* info, int32_t index, bool samples, const TAkaiFileEntry*& out)
{
    if (!info)
        return kAkaiOutOfRange;
    TAkaiLibrary* lib = nullptr;
    TAkaiVolume* volume = nullptr;
    if (const int32_t r = volumeProlog(info->partition, info->volume, lib, volume))
        return r;
    // The caller's record sets the first limit and the directory itself the second: if the record
    // claims more items than there are, nthOfKind returns null and the result is still out of
    // range.
    const int32_t limit = samples ? info->sampleCount : info->programCount;
    if (index < 0 || index >= limit)
        return kAkaiOutOfRange;
    out = nthOfKind(*volume, index, samples);
    return out ? kAkaiOk : kAkaiOutOfRange;
}

// Finds the first exact, case-sensitive match. The number it reports counts entries of the same
// kind only, so it can be passed back as the index to the name and size entries. When nothing
// matches, index is not written.
int32_t findByName(const AkaiVolumeInfo* info, const char* name, int32_t* index, bool samples)
{
    if (!info || !name)
        return kAkaiNameNotFound;
    TAkaiLibrary* lib = nullptr;
    TAkaiVolume* volume = nullptr;
    if (const int32_t r = volumeProlog(info->partition, info->volume, lib, volume))
        return r;
    int32_t number = 0;
    for (const auto& f : volume->files()) {
        const bool wanted = samples ? (f->type == 2 || f->type == 3) : (f->type == 0 || f->type == 1);
        if (!wanted)
            continue;
        if (std::strcmp(f->name, name) == 0) {
            if (index)
                *index = number;
            return kAkaiOk;
        }
        ++number;
    }
    return kAkaiNameNotFound;
}

// The first letter tells akaiFindDevice how to read the rest. Images come first because they also
// carry a vendor and product, and a drive letter is preferred to the identification strings.
std::string deviceSpec(const TAkaiDevice& d)
{
    if (d.isImage)
        return "i" + d.path;
    if (d.driveLetter != 0)
        return std::string("d") + char(d.driveLetter);
    return "s" + d.vendor + d.product + d.revision;
}

// Reads the named sample's header for the loop and data entries: 13 unreadable, 6 no such sample.
int32_t sampleProlog(const AkaiSampleHeader* sample, TAkaiLibrary*& lib, TAkaiVolume*& volume)
{
    if (!sample)
        return kAkaiNameNotFound;
    if (const int32_t r = volumeProlog(sample->partition, sample->volume, lib, volume))
        return r;
    // On success the header is left in lib->sample, where the callers pick it up; the next header
    // read replaces it.
    switch (lib->readSampleHeader(*volume, sample->name)) {
    case 0:
        return kAkaiOk;
    case 3:
        return kAkaiNameNotFound;
    default:
        return kAkaiSampleUnreadable;
    }
}

} // namespace

// Hands out a borrowed pointer, which akaiLibraryDestroy invalidates.
TAkaiLibrary* akaiLibraryInstance()
{
    return gLibrary.get();
}

TAkaiLibrary::TAkaiLibrary() = default;
TAkaiLibrary::~TAkaiLibrary() = default;

} // namespace akai

using namespace akai;

// A second call keeps the existing library with its devices and selection. If allocation fails the
// pointer stays null, and the entries then behave as if no library had been created.
void akaiLibraryCreate()
{
    if (gLibrary)
        return;
    try {
        gLibrary = std::make_unique<TAkaiLibrary>();
    } catch (const std::bad_alloc&) {
    }
}

// Takes the device list with it, and the disk's destructor closes the open transports. Calling it
// without a library does nothing.
void akaiLibraryDestroy()
{
    gLibrary.reset();
}

int32_t akaiCountDevices(int32_t* count)
{
    // The count is cleared before anything can fail, so a caller that ignores the result sees no
    // devices.
    if (count)
        *count = 0;
    TAkaiLibrary* lib = akaiLibraryInstance();
    if (!lib)
        return kAkaiNoDevice;
    return guarded(kAkaiNoDevice, [&]() -> int32_t {
        // The first entry to come through here scans for devices, so it can take longer than later
        // ones.
        if (const int32_t pending = deviceProlog(*lib))
            return pending;
        if (count)
            *count = int32_t(lib->disk.deviceCount());
        return kAkaiOk;
    });
}

int32_t akaiGetDeviceInfo(int32_t device, AkaiDeviceInfo* info)
{
    TAkaiLibrary* lib = akaiLibraryInstance();
    if (!lib)
        return kAkaiNoDevice;
    return guarded(kAkaiNoDevice, [&]() -> int32_t {
        if (const int32_t pending = deviceProlog(*lib))
            return pending;
        if (device < 0 || size_t(device) >= lib->disk.deviceCount())
            return kAkaiOutOfRange;
        // A null record turns the call into a plain check of the index, which akaiGetDeviceSpec
        // relies on.
        if (!info)
            return kAkaiOk;
        const TAkaiDevice& d = lib->disk.device(size_t(device));
        // Clearing the record also zeroes the bytes behind the terminators of short strings.
        std::memset(info, 0, sizeof *info);
        copyText(info->vendor, sizeof info->vendor, d.vendor);
        copyText(info->product, sizeof info->product, d.product);
        copyText(info->revision, sizeof info->revision, d.revision);
        info->adapter = d.adapter;
        info->target = d.target;
        info->lun = d.lun;
        // Only peripheral type 0, direct access, counts as a disk; disk images are listed with
        // type 5 and so report 0.
        info->isDisk = d.peripheralType == 0 ? 1 : 0;
        info->driveLetter = d.driveLetter;
        return kAkaiOk;
    });
}

// Does no reading of the medium. A different device makes the directory stale, so the next
// partition or volume entry reads it anew; choosing the same device again keeps the parsed
// directory.
int32_t akaiSelectDevice(int32_t device)
{
    TAkaiLibrary* lib = akaiLibraryInstance();
    if (!lib)
        return kAkaiNoDevice;
    return guarded(kAkaiNoDevice, [&]() -> int32_t {
        if (const int32_t pending = deviceProlog(*lib))
            return pending;
        if (device < 0 || size_t(device) >= lib->disk.deviceCount())
            return kAkaiOutOfRange;
        lib->disk.selectDevice(size_t(device));
        return kAkaiOk;
    });
}

bool akaiDeviceReady()
{
    TAkaiLibrary* lib = akaiLibraryInstance();
    if (!lib)
        return false;
    // This entry neither scans for devices nor reports a pending error; it drops the error and
    // answers false.
    if (!lib->disk.deviceSelected()) {
        lib->disk.pendingError = 0;
        return false;
    }
    try {
        // The result has no room for an error code, so any exception also counts as not ready.
        return lib->disk.isAkaiMedium();
    } catch (...) {
        lib->disk.pendingError = 0;
        return false;
    }
}

int32_t akaiFindDevice(const char* spec)
{
    if (!spec)
        return -1;
    int32_t count = 0;
    // An error pending from an earlier call also ends the search with -1, and is used up by it.
    if (akaiCountDevices(&count) != kAkaiOk)
        return -1;
    TAkaiLibrary* lib = akaiLibraryInstance();
    // The test keeps an empty spec from being read past its terminator; such a spec then ends in
    // the default case.
    const std::string rest = spec[0] ? spec + 1 : "";
    for (int32_t i = 0; i < count; ++i) {
        const TAkaiDevice& d = lib->disk.device(size_t(i));
        switch (spec[0]) {
        case 'd':
            // Only the character right after the 'd' is compared, so "dE" and "dE:" both find
            // drive E. Devices without a letter cannot match here.
            if (d.driveLetter != 0 && !d.isImage && uint8_t(spec[1]) == d.driveLetter)
                return i;
            break;
        case 's':
            // The three strings are joined without separators, exactly as deviceSpec writes them,
            // so their trailing blanks have to be present in the spec too.
            if (!d.isImage && rest == d.vendor + d.product + d.revision)
                return i;
            break;
        case 'i':
            if (d.isImage && rest == d.path)
                return i;
            break;
        default:
            return -1;
        }
    }
    return -1;
}

// Writes the text that akaiFindDevice understands, so a device can be found again after its index
// has changed.
int32_t akaiGetDeviceSpec(char* text, size_t capacity, int32_t device)
{
    if (!text || capacity == 0)
        return kAkaiOutOfRange;
    text[0] = '\0';
    // Index -1, the "not found" of akaiFindDevice, gives an empty text and counts as success.
    if (device == -1)
        return kAkaiOk;
    // Checks the library and the index in one go, which is why the line below can use both without
    // further tests.
    if (const int32_t r = akaiGetDeviceInfo(device, nullptr))
        return r;
    const std::string spec = deviceSpec(akaiLibraryInstance()->disk.device(size_t(device)));
    // A spec that does not fit is refused rather than cut, since a shortened one would not find
    // its device. "i/a.iso" has seven characters and needs a capacity of 8.
    if (spec.size() + 1 > capacity)
        return kAkaiOutOfRange;
    std::memcpy(text, spec.c_str(), spec.size() + 1);
    return kAkaiOk;
}

int32_t akaiAddDiskImage(const char* path, int32_t* device)
{
    TAkaiLibrary* lib = akaiLibraryInstance();
    if (!lib || !path || !path[0])
        return kAkaiNoDevice;
    return guarded(kAkaiNoDevice, [&]() -> int32_t {
        // Running the device scan first gives the scanned devices the lower indices, with images
        // behind them.
        if (const int32_t pending = deviceProlog(*lib))
            return pending;
        for (size_t i = 0; i < lib->disk.deviceCount(); ++i) {
            const TAkaiDevice& d = lib->disk.device(i);
            // The same path returns the device already listed. Paths are compared as text, so
            // another spelling of the same file adds a second device.
            if (d.isImage && d.path == path) {
                if (device)
                    *device = int32_t(i);
                return kAkaiOk;
            }
        }
        struct stat st { };
        // Only an existing, readable regular file is accepted, which keeps out directories and
        // device nodes.
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || ::access(path, R_OK) != 0)
            return kAkaiNoDevice;
        auto d = std::make_unique<TAkaiDevice>();
        d->isImage = true;
        d->path = path;
        d->vendor = "IMAGE";
        const char* slash = std::strrchr(path, '/');
        // The product is the file name without its directories, cut to 31 characters; the full
        // path is kept separately for opening and matching.
        d->product = std::string(slash ? slash + 1 : path).substr(0, 31);
        d->peripheralType = 5;
        d->transport = makeFileTransport(d->path, false);
        // The disk takes ownership, so d is empty from here on. The new device is listed but not
        // selected.
        const size_t index = lib->disk.addDevice(std::move(d));
        if (device)
            *device = int32_t(index);
        return kAkaiOk;
    });
}

// On failure count is not written, unlike in akaiCountDevices, so callers must look at the result
// first.
int32_t akaiCountPartitions(int32_t* count)
{
    return guarded(kAkaiNoDirectory, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        if (const int32_t r = mediumProlog(lib))
            return r;
        if (count)
            *count = int32_t(lib->partitions.size());
        return kAkaiOk;
    });
}

int32_t akaiCountVolumes(int32_t partition, int32_t* count)
{
    return guarded(kAkaiNoDirectory, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        if (const int32_t r = mediumProlog(lib))
            return r;
        if (partition < 0 || size_t(partition) >= lib->partitions.size())
            return kAkaiOutOfRange;
        // An existing partition whose volume table could not be read reports 0 volumes here, not
        // an error.
        if (count)
            *count = int32_t(lib->partitions.at(partition).volumes.size());
        return kAkaiOk;
    });
}

// Counts and sums are taken from the volume's directory, which files() reads if it is not loaded
// yet. An unreadable directory therefore gives a successful result with zero items.
int32_t akaiGetVolumeInfo(int32_t partition, int32_t volume, AkaiVolumeInfo* info)
{
    return guarded(kAkaiNoDirectory, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = volumeProlog(partition, volume, lib, v))
            return r;
        if (!info)
            return kAkaiOk;
        std::memset(info, 0, sizeof *info);
        info->partition = partition;
        info->volume = volume;
        std::memcpy(info->name, v->name, kAkaiNameSize);
        uint64_t total = 0;
        for (const auto& f : v->files()) {
            if (f->type == 0 || f->type == 1)
                ++info->programCount;
            else
                ++info->sampleCount;
            total += f->size;
        }
        // The sum is built in 64 bits and held at 0xFFFFFFFF instead of wrapping in the 32-bit
        // field.
        info->totalSize = uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu));
        return kAkaiOk;
    });
}

namespace {

// Name or size of the index-th sample (or program) of a volume's directory.
int32_t itemName(const AkaiVolumeInfo* volume, int32_t index, bool sample, char name[kAkaiNameSize])
{
    return guarded(kAkaiOutOfRange, [&]() -> int32_t {
        const TAkaiFileEntry* f = nullptr;
        if (const int32_t r = itemByIndex(volume, index, sample, f))
            return r;
        // The name is copied out because the entry belongs to the directory list and disappears
        // when that list is rebuilt.
        if (name)
            std::memcpy(name, f->name, kAkaiNameSize);
        return kAkaiOk;
    });
}

int32_t itemSize(const AkaiVolumeInfo* volume, int32_t index, bool sample, uint32_t* size)
{
    return guarded(kAkaiOutOfRange, [&]() -> int32_t {
        const TAkaiFileEntry* f = nullptr;
        if (const int32_t r = itemByIndex(volume, index, sample, f))
            return r;
        // This is the file size in bytes from the directory; the file itself is not read.
        if (size)
            *size = f->size;
        return kAkaiOk;
    });
}

} // namespace

int32_t akaiGetSampleName(const AkaiVolumeInfo* volume, int32_t index, char name[kAkaiNameSize])
{
    return itemName(volume, index, true, name);
}

int32_t akaiGetSampleSize(const AkaiVolumeInfo* volume, int32_t index, uint32_t* size)
{
    return itemSize(volume, index, true, size);
}

int32_t akaiFindSample(const AkaiVolumeInfo* volume, const char* name, int32_t* index)
{
    // The index may be null when the caller only wants to know whether the name exists.
    return guarded(kAkaiNameNotFound, [&]() { return findByName(volume, name, index, true); });
}

int32_t akaiGetProgramName(const AkaiVolumeInfo* volume, int32_t index, char name[kAkaiNameSize])
{
    return itemName(volume, index, false, name);
}

int32_t akaiGetProgramSize(const AkaiVolumeInfo* volume, int32_t index, uint32_t* size)
{
    return itemSize(volume, index, false, size);
}

int32_t akaiFindProgram(const AkaiVolumeInfo* volume, const char* name, int32_t* index)
{
    return guarded(kAkaiNameNotFound, [&]() { return findByName(volume, name, index, false); });
}

int32_t akaiReadSampleHeader(const AkaiVolumeInfo* volume, const char* name, AkaiSampleHeader* header)
{
    if (!volume || !name)
        return kAkaiNameNotFound;
    return guarded(kAkaiSampleUnreadable, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = volumeProlog(volume->partition, volume->volume, lib, v))
            return r;
        // The header is read even when no record is wanted, so a null header tests whether the
        // sample can be read.
        switch (lib->readSampleHeader(*v, name)) {
        case 0:
            break;
        case 3:
            return kAkaiNameNotFound;
        default:
            return kAkaiSampleUnreadable;
        }
        if (!header)
            return kAkaiOk;
        const TAkaiSampleState& s = lib->sample;
        header->partition = volume->partition;
        header->volume = volume->volume;
        header->key = s.key;
        // The partition, volume and name stored here are what the loop and data entries use to
        // find the sample again.
        copyName(header->name, name);
        header->frameCount = s.frameCount;
        header->start = s.start;
        header->end = s.end;
        // Modes 0 to 3 become 1 to 4. For a higher value the field keeps what the caller had in
        // it, as the record is not cleared beforehand.
        if (s.loopMode <= 3)
            header->loopMode = s.loopMode + 1;
        selectLoop(s, header->loopStart, header->loopLength);
        header->word138 = s.word138;
        // The flag chooses between two rates only: zero means 22050, anything else 44100.
        header->sampleRate = s.rateFlag != 0 ? 44100 : 22050;
        header->fineTune = s.fineTune;
        header->semitoneTune = s.semitoneTune;
        return kAkaiOk;
    });
}

int32_t akaiGetSampleLoops(const AkaiSampleHeader* sample, int32_t* count, AkaiLoop loops[kAkaiMaxLoops])
{
    return guarded(kAkaiSampleUnreadable, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        // The header is read again from the medium rather than taken from the caller's record, so
        // the loops match the sample named there even if another was read in between.
        if (const int32_t r = sampleProlog(sample, lib, v))
            return r;
        const TAkaiSampleState& s = lib->sample;
        // Both outputs are optional. A caller can ask for the count alone, and an array that is
        // passed must have room for that many loops.
        if (count)
            *count = int32_t(s.loopCount);
        if (loops) {
            for (uint32_t i = 0; i < s.loopCount; ++i) {
                // The stored position marks the end of the loop, so the start lies one length
                // before it: position 5000 with length 1200 starts at 3800.
                loops[i].start = s.loops[i].position - s.loops[i].length;
                loops[i].length = s.loops[i].length;
                loops[i].hold = s.loops[i].hold;
            }
        }
        return kAkaiOk;
    });
}

int32_t akaiReadSampleData(const AkaiSampleHeader* sample, void* buffer, uint32_t position, uint32_t* count)
{
    return guarded(kAkaiSampleUnreadable, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = sampleProlog(sample, lib, v))
            return r;
        // The buffer is tested after the sample, so a missing sample is reported as such even when
        // no buffer is given.
        if (!buffer) {
            if (count)
                *count = 0;
            return kAkaiSampleUnreadable;
        }
        // Every nonzero result of the read becomes the same error; the sample's existence was
        // already settled by sampleProlog.
        if (lib->readSampleBytes(*v, sample->name, static_cast<uint8_t*>(buffer), position, count) != 0)
            return kAkaiSampleUnreadable;
        return kAkaiOk;
    });
}

int32_t akaiReadProgram(const AkaiVolumeInfo* volume, const char* name, AkaiProgram* program)
{
    if (!volume || !name)
        return kAkaiProgramUnreadable;
    return guarded(kAkaiProgramUnreadable, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = volumeProlog(volume->partition, volume->volume, lib, v))
            return r;
        // Leaves the parsed program in lib->program, shared by all entries, so it is copied out
        // before another program is read.
        if (!lib->readProgram(*v, name))
            return kAkaiProgramUnreadable;
        if (!program)
            return kAkaiOk;
        program->partition = volume->partition;
        program->volume = volume->volume;
        // Takes the name held in the parsed program, not the argument. akaiGetKeygroups later
        // looks the program up by this name.
        std::memcpy(program->name, lib->program.name, kAkaiNameSize);
        // Parameter k is header byte 15 + k; parameter 28 (byte 43) is left as it was.
        std::memcpy(program->parameters, lib->program.header + 15, 28);
        // These are parameters 29 to 56, from header bytes 44 to 71.
        std::memcpy(program->parameters + 29, lib->program.header + 44, 28);
        return kAkaiOk;
    });
}

int32_t akaiGetKeygroups(const AkaiProgram* program, int32_t index, AkaiKeygroup* keygroup)
{
    if (!program)
        return kAkaiProgramUnreadable;
    return guarded(kAkaiProgramUnreadable, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = volumeProlog(program->partition, program->volume, lib, v))
            return r;
        // The program is read again on each call, because lib->program may hold a different one by
        // now. Fetching every keygroup of a program thus reads it once per keygroup.
        if (!lib->readProgram(*v, program->name))
            return kAkaiProgramUnreadable;
        // The index can be checked only now, as the number of keygroups is known once the program
        // has been parsed.
        if (index < 0 || size_t(index) >= lib->program.keygroups.size())
            return kAkaiOutOfRange;
        const TAkaiKeygroupState& g = lib->program.keygroups.at(index);
        // With a null record the call just tells whether the keygroup exists.
        if (!keygroup)
            return kAkaiOk;
        std::memset(keygroup, 0, sizeof *keygroup);
        std::memcpy(keygroup->head, g.head, sizeof keygroup->head);
        // All four zone slots are copied, whatever zoneCount says.
        for (int z = 0; z < 4; ++z)
            keygroup->zones[z] = g.zones[z];
        keygroup->zoneCount = g.zoneCount;
        keygroup->tailA = g.tailA;
        keygroup->tailB = g.tailB;
        keygroup->tailC = g.tailC;
        return kAkaiOk;
    });
}

// Looks for the other half of a stereo pair and the name both share: "PIANO-L" gives the partner
// "PIANO-R" and the base "PIANO". Having no partner is not an error; the result is then kAkaiOk
// with an empty baseName, which is what callers have to test.
int32_t akaiFindStereoPartner(const AkaiVolumeInfo* volume, const char* name, char baseName[kAkaiNameSize],
    char partnerName[kAkaiNameSize])
{
    if (baseName)
        baseName[0] = '\0';
    if (!volume || !name)
        return kAkaiOk;
    const size_t length = strnlen(name, kAkaiNameSize);
    // At least three characters leave one for the base name, and twelve is the longest name a
    // directory entry holds. Other names return at once, without touching the medium or a pending
    // error.
    if (length < 3 || length > 12 || name[length - 2] != '-'
        || (name[length - 1] != 'L' && name[length - 1] != 'R'))
        return kAkaiOk;
    return guarded(kAkaiListError, [&]() -> int32_t {
        TAkaiLibrary* lib = nullptr;
        TAkaiVolume* v = nullptr;
        if (const int32_t r = volumeProlog(volume->partition, volume->volume, lib, v))
            return r;
        const auto& files = v->files();
        auto isSample = [](const TAkaiFileEntry& f) { return f.type == 2 || f.type == 3; };
        const TAkaiFileEntry* self = nullptr;
        for (const auto& f : files)
            if (isSample(*f) && std::strcmp(f->name, name) == 0) {
                self = f.get();
                break;
            }
        if (!self)
            return kAkaiOk;
        char partner[kAkaiNameSize] = {};
        std::memcpy(partner, name, length);
        // Only the last letter changes, so the partner has the same length and the zeroed array
        // still terminates it.
        partner[length - 1] = name[length - 1] == 'L' ? 'R' : 'L';
        const TAkaiFileEntry* other = nullptr;
        for (const auto& f : files)
            if (f.get() != self && isSample(*f) && std::strcmp(f->name, partner) == 0) {
                other = f.get();
                break;
            }
        if (!other)
            return kAkaiOk;
        char base[kAkaiNameSize] = {};
        // Dropping two characters removes the dash and the side letter; the zeroed array supplies
        // the terminator.
        std::memcpy(base, partner, length - 2);
        for (const auto& f : files)
            if (f.get() != self && f.get() != other && isSample(*f) && std::strcmp(f->name, base) == 0) {
                if (partnerName)
                    partnerName[0] = '\0';
                return kAkaiOk;
            }
        // Both names are written only after all checks have passed, so a filled baseName means
        // that the pair is complete.
        if (partnerName)
            std::memcpy(partnerName, partner, kAkaiNameSize);
        if (baseName)
            std::memcpy(baseName, base, kAkaiNameSize);
        return kAkaiOk;
    });
}
