// AKAI disk access: reads the media of AKAI S1000 and S3000 samplers
// (CD-ROMs, removable and fixed SCSI disks, and disk images of them).
//
// The rest of the program reaches the reader only through the free functions
// below. Everything is addressed by numbers that the caller obtained earlier:
//
//   akaiLibraryCreate();
//   int32_t devices = 0;
//   akaiCountDevices(&devices);              // builds the device list once
//   akaiSelectDevice(0);
//   if (akaiDeviceReady()) {                 // the medium carries the AKAI signature
//       AkaiVolumeInfo volume;
//       if (akaiGetVolumeInfo(0, 0, &volume) == kAkaiOk) {
//           char name[kAkaiNameSize];
//           akaiGetSampleName(&volume, 0, name);
//           AkaiSampleHeader header;
//           akaiReadSampleHeader(&volume, name, &header);
//       }
//   }
//   akaiLibraryDestroy();
//
// Threads: every entry runs on the caller's thread and touches shared state
// (the single library instance, its block buffers, the current sample header
// and program). The entries are neither thread-safe nor re-entrant; the
// program calls them from the main thread only. No exception leaves an entry.
//
// Devices come from two places: SCSI devices found through sysfs (CD-ROM
// drives and disks, driven with SG_IO on /dev/sg* or read through /dev/sr*),
// and disk images (regular files of 2048-byte sectors) added with
// akaiAddDiskImage. A disk image lists after the scanned devices; its spec text
// is "i" followed by its path.
//
// Numbers in the records are machine integers; texts are NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the entries.
inline constexpr int32_t kAkaiOk = 0;
inline constexpr int32_t kAkaiOutOfRange = 5; // device, partition, volume, item or keygroup number
inline constexpr int32_t kAkaiNameNotFound = 6; // no sample or program has the name
inline constexpr int32_t kAkaiListError = 7; // an internal list index error was caught
inline constexpr int32_t kAkaiNoDevice = 8; // no device selected (also left by a read without one)
inline constexpr int32_t kAkaiNoDirectory = 9; // the partition directory cannot be read
inline constexpr int32_t kAkaiSampleUnreadable = 13; // a sample header or its data cannot be read
inline constexpr int32_t kAkaiProgramUnreadable = 14; // a program cannot be read or no program has the name

// Size of the name buffers the entries fill: 12 characters and a terminator.
inline constexpr size_t kAkaiNameSize = 13;
// Most loops a sample header carries.
inline constexpr int32_t kAkaiMaxLoops = 8;

struct AkaiDeviceInfo {
    char vendor[32]; // 8-character vendor identification, trailing blanks kept
    char product[32]; // 16-character product identification
    char revision[32]; // 4-character product revision
    int32_t adapter; // SCSI address; 255 each for devices reached through a device file
    int32_t target;
    int32_t lun;
    uint8_t isDisk; // 1 for a direct-access device, 0 for a CD-ROM (and a disk image)
    uint8_t driveLetter; // upper-case drive letter, 0 when the device has none
};

struct AkaiVolumeInfo {
    int32_t partition; // 0 is the first partition (shown as A)
    int32_t volume; // volume number within the partition
    char name[16]; // at most 12 characters
    int32_t sampleCount;
    int32_t programCount;
    uint32_t totalSize; // bytes of all samples and programs (saturates at 0xFFFFFFFF)
};

struct AkaiSampleHeader {
    int32_t partition;
    int32_t volume;
    uint8_t key; // header byte 2, passed on
    char name[kAkaiNameSize]; // at most 12 characters
    uint32_t frameCount; // end - start + 1
    uint32_t start; // first frame
    uint32_t end; // last frame
    int32_t loopMode; // header byte 19 plus 1 (1 to 4); other values leave the field alone
    uint32_t loopStart; // selected loop, frames from the sample's start; 0 when none
    uint32_t loopLength; // selected loop length in frames; 0 when none
    uint32_t word138; // 16-bit value at header offset 138
    uint32_t sampleRate; // 44100 or 22050
    int8_t fineTune; // header byte 20
    int8_t semitoneTune; // header byte 21
};

struct AkaiLoop {
    uint32_t start; // first frame of the loop, counted from the sample's start
    uint32_t length; // frames
    uint16_t hold; // hold value as stored
};

struct AkaiProgram {
    int32_t partition;
    int32_t volume;
    char name[kAkaiNameSize];
    // Program header bytes 15 to 71: parameter k is header byte 15 + k. Parameter 27
    // holds the number of keygroups actually read; parameter 28 is not filled.
    uint8_t parameters[57];
};

struct AkaiKeygroupZone {
    char sampleName[kAkaiNameSize];
    uint8_t zoneBytes[7]; // keygroup bytes 46 + 24z to 52 + 24z
    int32_t zoneMode; // keygroup byte 53 + 24z when 0 to 4, else 0
    uint8_t zoneByteA; // keygroup byte 132 + z
    uint8_t zoneByteB; // keygroup byte 136 + z
    uint16_t zoneWord; // keygroup bytes 140 + 2z, 141 + 2z (little-endian)
};

struct AkaiKeygroup {
    uint8_t head[29]; // keygroup bytes 3 to 31
    uint8_t unused[3];
    AkaiKeygroupZone zones[4]; // zones with a valid, non-empty sample name, in source order; the rest zero
    int32_t zoneCount;
    uint8_t tailA; // keygroup byte 130
    uint8_t tailB; // keygroup byte 131
    uint8_t tailC; // keygroup byte 148
};

// Library lifetime. Create before any other entry except the three conversions.
void akaiLibraryCreate();
void akaiLibraryDestroy();

// Devices. The list is built on the first call that counts devices and kept for
// the life of the library (disk images added later are appended).
int32_t akaiCountDevices(int32_t* count);
int32_t akaiGetDeviceInfo(int32_t device, AkaiDeviceInfo* info);
int32_t akaiSelectDevice(int32_t device);
// True when the selected device holds an AKAI medium; clears the pending error.
bool akaiDeviceReady();
// Index of the first device matching a spec text ("d<letter>", "s<vendor><product><revision>",
// "i<image path>"), -1 when none matches or the text has another form.
int32_t akaiFindDevice(const char* spec);
// Writes the device's spec text into text (capacity bytes with the terminator). Device -1
// writes the empty text. A spec that does not fit leaves the empty text and returns
// kAkaiOutOfRange.
int32_t akaiGetDeviceSpec(char* text, size_t capacity, int32_t device);
// Appends a disk image (a regular file of 2048-byte sectors) to the device list, or finds
// it when the same path is listed already; the device number goes to *device.
// kAkaiNoDevice when the file cannot be opened or is not a regular file.
int32_t akaiAddDiskImage(const char* path, int32_t* device);

// Partitions and volumes of the selected medium.
int32_t akaiCountPartitions(int32_t* count);
int32_t akaiCountVolumes(int32_t partition, int32_t* count);
int32_t akaiGetVolumeInfo(int32_t partition, int32_t volume, AkaiVolumeInfo* info);

// Items of a volume, numbered by kind in directory order. Only partition and volume
// of the AkaiVolumeInfo address the volume; index checks also use its counts.
int32_t akaiGetSampleName(const AkaiVolumeInfo* volume, int32_t index, char name[kAkaiNameSize]);
int32_t akaiGetSampleSize(const AkaiVolumeInfo* volume, int32_t index, uint32_t* size);
int32_t akaiFindSample(const AkaiVolumeInfo* volume, const char* name, int32_t* index);
int32_t akaiGetProgramName(const AkaiVolumeInfo* volume, int32_t index, char name[kAkaiNameSize]);
int32_t akaiGetProgramSize(const AkaiVolumeInfo* volume, int32_t index, uint32_t* size);
int32_t akaiFindProgram(const AkaiVolumeInfo* volume, const char* name, int32_t* index);

// Samples. The loop and data entries name the sample through partition, volume and
// name of the AkaiSampleHeader (the other fields may be left unset).
int32_t akaiReadSampleHeader(const AkaiVolumeInfo* volume, const char* name, AkaiSampleHeader* header);
int32_t akaiGetSampleLoops(const AkaiSampleHeader* sample, int32_t* count, AkaiLoop loops[kAkaiMaxLoops]);
// Reads raw 16-bit sample bytes, as stored, from byte position on. With count given it
// reads at most *count bytes and reports how many it read; without count it reads to
// the end of the data, so buffer must hold 2 x frameCount - position bytes.
int32_t akaiReadSampleData(const AkaiSampleHeader* sample, void* buffer, uint32_t position, uint32_t* count);

// Programs. akaiGetKeygroups reads the named program again each time.
int32_t akaiReadProgram(const AkaiVolumeInfo* volume, const char* name, AkaiProgram* program);
int32_t akaiGetKeygroups(const AkaiProgram* program, int32_t index, AkaiKeygroup* keygroup);

// Stereo pairing of samples named "<base>-L" / "<base>-R". The base name stays empty
// when the sample has no partner (or a third sample is named like the base).
int32_t akaiFindStereoPartner(const AkaiVolumeInfo* volume, const char* name, char baseName[kAkaiNameSize],
    char partnerName[kAkaiNameSize]);

// Conversions of AKAI parameters; they need no library instance.
double akaiConvertValue(int32_t value); // envelope decay and release, seconds
double akaiAttackTime(int32_t value); // envelope attack, seconds
double akaiTuneRatio(int8_t semitones, int8_t fine); // frequency ratio; fine is signed, in 1/127 of 50 cents
