// Location paths on AKAI media: building, resolving and finding the device.
#include "Engine/Base/LocationPath.h"

#include "VolumeNumber.h"
#include "dsp/akai/Akai.h"

#include <cstdio>
#include <cstring>

namespace zorvik {

// The device of a spec text found in a stored location; an unknown spec gives
// the first device.
std::int32_t akaiFindDeviceForSpec(const char* spec)
{
    const std::int32_t device = akaiFindDevice(spec);
    return device < 0 ? 0 : device;
}

// Builds the path level by level: device, partition letter, volume number, section letter, file. A
// partition or volume of -1 ends the path at the level above and counts as success. The levels are
// appended as they are checked, so a return of 0 can leave the upper ones in the path, and the
// result has to be looked at before the path is used.
int LocationPath::makeAkaiPath(std::int32_t deviceIndex, std::int32_t partition, std::int32_t volume,
    const char* sampleName, const char* memberName, const char* programName)
{
    clear();
    if (deviceIndex < 0)
        return 0;
    char spec[256] = {};
    // An empty spec counts as a failure, because its first letter picks the subkind and the rest
    // becomes the item's name.
    if (akaiGetDeviceSpec(spec, sizeof spec, deviceIndex) != kAkaiOk || spec[0] == '\0')
        return 0;
    std::int16_t subkind = 0;
    switch (spec[0]) {
    case 's':
        subkind = LocationItem::kAkaiScsi;
        break;
    case 'd':
        subkind = LocationItem::kAkaiDrive;
        break;
    case 'i':
        subkind = LocationItem::kAkaiImage;
        break;
    default:
        break;
    }
    appendItem(LocationItem(LocationItem::kAkaiItem, String(spec + 1), -1, String(), subkind));
    if (partition == -1)
        return 1;
    if (partition < 0 || partition > 26)
        return 0;
    appendItem(LocationItem(LocationItem::kDirectory, String::fromChar(static_cast<char>('A' + partition))));
    if (volume == -1)
        return 1;
    if (volume < 0)
        return 0;
    String v;
    // Three digits are a minimum, not a limit: volume 7 becomes "007" and volume 1234 stays
    // "1234".
    v.format("%03d", static_cast<int>(volume));
    appendItem(LocationItem(LocationItem::kDirectory, v));
    const bool hasSample = sampleName && *sampleName;
    const bool hasMember = memberName && *memberName;
    const bool hasProgram = programName && *programName;
    // A sample and a program exclude each other, and a member name is accepted only together with
    // a sample. With none of the three, the path ends at the volume.
    if (hasSample) {
        if (hasProgram)
            return 0;
        appendItem(LocationItem(LocationItem::kDirectory, String("s")));
        appendItem(LocationItem(
            LocationItem::kFile, String(sampleName), -1, hasMember ? String(memberName) : String()));
        return 1;
    }
    if (hasMember)
        return 0;
    if (!hasProgram)
        return 1;
    appendItem(LocationItem(LocationItem::kDirectory, String("p")));
    appendItem(LocationItem(LocationItem::kFile, String(programName)));
    return 1;
}

namespace {

// Copies at most kAkaiNameSize - 1 characters over a zeroed field, so the name ends in a zero even
// when a longer one is cut.
void copyName12(char* into, const String& name)
{
    std::memset(into, 0, kAkaiNameSize);
    std::strncpy(into, name.c_str(), kAkaiNameSize - 1);
}

} // namespace

// Walks the items in the order makeAkaiPath appends them and fills the outputs level by level.
// With verify, the volume, sample and program are also read from the device; without it, only
// names and numbers are set. The deviceIndex, volume and section pointers may be null, but a
// sample path needs both sample and partner, and a program path needs program.
int LocationPath::resolveAkaiLocation(std::int32_t* deviceIndex, AkaiVolumeInfo* volume, char* section,
    AkaiSampleHeader* sample, AkaiSampleHeader* partner, AkaiProgram* program, bool verify) const
{
    AkaiVolumeInfo localVolume{};
    AkaiVolumeInfo* vol = volume ? volume : &localVolume;
    vol->partition = -1;
    vol->volume = -1;
    // The numbers are reset before the first check, so a path that fails or ends early leaves no
    // partition or volume from an earlier call.
    for (AkaiSampleHeader* h : {sample, partner})
        if (h) {
            h->partition = -1;
            h->volume = -1;
        }
    if (program) {
        program->partition = -1;
        program->volume = -1;
    }
    if (section)
        *section = 0;
    if (kind() != kOnAkai || item(0).kind != LocationItem::kAkaiItem)
        return 0;
    const String spec = item(0).akaiDeviceSpec();
    const std::int32_t device = spec.isEmpty() ? -1 : akaiFindDevice(spec.c_str());
    if (device < 0)
        return 0;
    if (deviceIndex)
        *deviceIndex = device;
    // A path that names just the device succeeds here, before the device is selected.
    if (count() == 1)
        return 1;
    // The volume, sample and program calls below take no device index, so the selection has to
    // come first.
    if (akaiSelectDevice(device) != kAkaiOk)
        return 0;
    char sectionLetter = 0;
    for (int i = 1; i < count(); ++i) {
        const LocationItem& it = item(i);
        if (it.name.isEmpty())
            return 0;
        switch (i) {
        case 1: {
            // Lower-case letters are folded to capitals, so "c" and "C" both give partition 2.
            const char letter = static_cast<char>(it.name.charAt(0) >= 'a' && it.name.charAt(0) <= 'z'
                    ? it.name.charAt(0) - 'a' + 'A'
                    : it.name.charAt(0));
            if (letter < 'A' || letter > 'Z')
                return 0;
            vol->partition = letter - 'A';
            break;
        }
        case 2:
            vol->volume = location_detail::volumeNumber(it.name);
            if (vol->volume < 0)
                return 0;
            if (verify && akaiGetVolumeInfo(vol->partition, vol->volume, vol) != kAkaiOk)
                return 0;
            break;
        case 3:
            // The letter is passed on unchecked when the path ends here. Only a fourth item
            // requires it to be a lower-case 's' or 'p'.
            sectionLetter = it.name.charAt(0);
            if (section)
                *section = sectionLetter;
            break;
        case 4:
            if (sectionLetter == 's') {
                // Both headers are required even when the item has no member name; partner then
                // keeps its -1 numbers.
                if (!sample || !partner)
                    return 0;
                sample->partition = vol->partition;
                sample->volume = vol->volume;
                copyName12(sample->name, it.name);
                // The entry writes the header it reads the name from: pass a copy.
                char name[kAkaiNameSize];
                std::memcpy(name, sample->name, kAkaiNameSize);
                if (verify && akaiReadSampleHeader(vol, name, sample) != kAkaiOk)
                    return 0;
                if (!it.memberName.isEmpty()) {
                    partner->partition = vol->partition;
                    partner->volume = vol->volume;
                    copyName12(partner->name, it.memberName);
                    std::memcpy(name, partner->name, kAkaiNameSize);
                    if (verify && akaiReadSampleHeader(vol, name, partner) != kAkaiOk)
                        return 0;
                }
            } else if (sectionLetter == 'p') {
                if (!program)
                    return 0;
                program->partition = vol->partition;
                program->volume = vol->volume;
                copyName12(program->name, it.name);
                char name[kAkaiNameSize];
                std::memcpy(name, program->name, kAkaiNameSize);
                if (verify && akaiReadProgram(vol, name, program) != kAkaiOk)
                    return 0;
            } else {
                return 0;
            }
            break;
        default:
            return 0; // a second sample or program item
        }
    }
    return 1;
}

// Turns a path whose first item names a drive into the path of the matching device, dropping the
// deeper items. The path is left unchanged when 0 is returned.
int LocationPath::toAkaiDevicePath()
{
    if (isEmpty() || (!isAbsolute() && count() == 1))
        return 0;
    std::int32_t devices = 0;
    if (akaiCountDevices(&devices) != kAkaiOk)
        return 0;
    String drive = itemName(0);
    drive.toUpper();
    for (std::int32_t d = 0; d < devices; ++d) {
        AkaiDeviceInfo info{};
        char spec[256] = {};
        if (akaiGetDeviceInfo(d, &info) != kAkaiOk || akaiGetDeviceSpec(spec, sizeof spec, d) != kAkaiOk)
            return 0;
        // The order of the tests matters: a device is selected and asked for readiness only after
        // its name has matched. A match that is not ready lets the search go on.
        if (spec[0] == 'd' && !drive.isEmpty() && std::strcmp(spec + 1, drive.c_str()) == 0
            && akaiSelectDevice(d) == kAkaiOk && akaiDeviceReady()) {
            LocationPath p;
            p.makeAkaiPath(d, -1, -1);
            *this = p;
            return 1;
        }
    }
    return 0;
}

} // namespace zorvik
