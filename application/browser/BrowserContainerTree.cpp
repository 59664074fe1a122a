/*
 * Turns AKAI media and SF2, GIG, DLS and MVS files into browser rows: the add methods give tree
 * nodes, the list methods give samples, programs and patches. The path stored in a row is what a
 * caller passes back in to go one level deeper. For AKAI, SF2 and Giga locations the descent ends
 * at a section folder, "s" or "p", whose letter picks what gets listed; MVS containers show their
 * own folders instead. Rows are appended to the caller's vector, and the two readers are pointers
 * this class uses but does not own.
 */
#include "application/browser/BrowserContainerTree.h"

#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/File.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Samples/DlsReader.h"
#include "dsp/akai/Akai.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zorvik {

namespace {

// Gives the extension without its dot and in capitals, so "x.sf2" and "x.SF2" both compare equal
// to "SF2". A path without an extension gives an empty string, which matches none of the kinds.
std::string upperExtension(const LocationPath& path)
{
    std::string ext = path.extension().c_str();
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold for accented letters.
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

/// The file's name without its extension, cut to 115 characters, with the
/// kind's suffix.
std::string fileNodeName(const LocationPath& file, const char* suffix)
{
    const LocationItem* last = file.lastItem();
    std::string name = last ? last->name.c_str() : "";
    const auto dot = name.rfind('.');
    // Only the last extension goes, so "Piano.v2.sf2" becomes "Piano.v2". A dot in first place is
    // kept, since cutting there would leave ".sf2" with no name at all.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    if (name.size() > 115)
        name.resize(115);
    return name + suffix;
}

std::string cut(std::string text, std::size_t most)
{
    if (text.size() > most)
        text.resize(most);
    return text;
}

// Works on a copy, so the location passed in stays usable as the parent of further rows.
LocationPath withFolder(const LocationPath& location, const char* name)
{
    LocationPath p = location;
    p.appendItem(LocationItem(LocationItem::kDirectory, String(name)));
    return p;
}

LocationPath withFile(const LocationPath& location, const String& name)
{
    LocationPath p = location;
    p.appendItem(LocationItem(LocationItem::kFile, name));
    return p;
}

// Measures the whole vector, including rows that were there before the current call. A caller that
// collects several listings in one vector therefore shares a single limit among them.
bool full(const std::vector<ContainerEntry>& out)
{
    return static_cast<int>(out.size()) >= BrowserContainerTree::kMaxEntries;
}

// The two folders under a volume or a file that holds samples and programs.
void addSectionFolders(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    // The bracketed text is only the label. The path gets the one-letter folder, and that letter
    // comes back as the section when the location is split or resolved later, so the letters must
    // match the 's' and 'p' tests in the list methods.
    for (const auto& [name, folder] : {std::pair{"<Samples>", "s"}, std::pair{"<Programs>", "p"}}) {
        if (full(out))
            break;
        ContainerEntry e;
        e.name = name;
        e.path = withFolder(location, folder);
        out.push_back(std::move(e));
    }
}

std::string trimmed(const char* text)
{
    std::string s = text;
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

/// An AKAI item's size through its name; false when the medium has no item
/// of that name.
bool akaiSampleSize(const AkaiVolumeInfo& volume, const char* name, std::uint32_t& size)
{
    // The library gives sizes by index, so the name is looked up first; the && keeps the size call
    // from running with an index that was not found.
    std::int32_t index = -1;
    size = 0;
    return akaiFindSample(&volume, name, &index) == kAkaiOk
        && akaiGetSampleSize(&volume, index, &size) == kAkaiOk;
}

bool akaiProgramSize(const AkaiVolumeInfo& volume, const char* name, std::uint32_t& size)
{
    std::int32_t index = -1;
    size = 0;
    return akaiFindProgram(&volume, name, &index) == kAkaiOk
        && akaiGetProgramSize(&volume, index, &size) == kAkaiOk;
}

/// Ends an AKAI listing that met a failing call: what it added is dropped.
int dropSince(std::vector<ContainerEntry>& out, std::size_t before)
{
    // Rows in front of the mark belong to the caller and stay. The 0 is returned so that a failing
    // listing can end with a single return statement.
    out.resize(before);
    return 0;
}

} // namespace

// The caller names the selector because a plain file path or an empty location does not tell which
// kind of node is wanted. The chosen method checks the location itself and adds nothing when it
// does not fit, so a caller can try the selectors in turn.
int BrowserContainerTree::addNodesByKind(
    const LocationPath& location, int selector, std::vector<ContainerEntry>& out)
{
    switch (selector) {
    case kAkai:
        return addAkaiNodes(location, out);
    case kSf2:
        return addSf2Nodes(location, out);
    case kGiga:
        return addGigaNodes(location, out);
    case kContainer:
        return addContainerNodes(location, out);
    default:
        return 0;
    }
}

// Here the location's own kind decides. listSf2Items and listGigaItems do not test the kind again,
// so this switch is what keeps other locations away from them.
int BrowserContainerTree::listItemsByKind(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    switch (location.kind()) {
    case LocationPath::kOnAkai:
        return listAkaiItems(location, out);
    case LocationPath::kInSf2:
        return listSf2Items(location, out);
    case LocationPath::kInGiga:
        return listGigaItems(location, out);
    case LocationPath::kInContainer:
        return listContainerItems(location, out);
    default:
        return 0;
    }
}

int BrowserContainerTree::addAkaiNodes(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    // Marks where this call's rows begin: the return value is counted from here, and dropSince
    // cuts back to here.
    const std::size_t before = out.size();
    if (location.isEmpty()) {
        std::int32_t devices = 0;
        if (akaiCountDevices(&devices) != kAkaiOk)
            return 0;
        for (std::int32_t d = 0; d < devices && !full(out); ++d) {
            AkaiDeviceInfo info{};
            // Devices with a drive letter are listed among the drives.
            if (akaiGetDeviceInfo(d, &info) != kAkaiOk || info.driveLetter != 0)
                continue;
            ContainerEntry e;
            // A disk is shown only if it can be selected and reports ready. The ready call takes
            // no device number, so the selection has to come first. For such a disk the size field
            // is set to 1 and is not a byte count; other devices keep 0.
            if (info.isDisk) {
                if (akaiSelectDevice(d) != kAkaiOk || !akaiDeviceReady())
                    continue;
                e.size = 1;
            }
            // The two -1 values leave partition and volume open. When this path is resolved later,
            // a negative partition is what marks the device level below.
            if (!e.path.makeAkaiPath(d, -1, -1))
                continue;
            e.name = cut("<" + trimmed(info.vendor) + " " + trimmed(info.product) + ">", 127);
            out.push_back(std::move(e));
        }
        return static_cast<int>(out.size() - before);
    }
    std::int32_t device = -1;
    AkaiVolumeInfo volume{};
    char section = 0;
    if (location.kind() != LocationPath::kOnAkai
        || !location.resolveAkaiLocation(&device, &volume, &section, nullptr, nullptr, nullptr, false)
        || akaiSelectDevice(device) != kAkaiOk)
        return 0;
    // A section folder holds items, not nodes, so the tree ends here; hasSubNodes answers the same
    // way.
    if (section != 0)
        return 0;
    // Adds one row for the selected device. False means that the vector is full or the path could
    // not be made, and in both cases nothing was appended.
    auto add = [&](std::string name, std::int32_t partition, std::int32_t vol) {
        ContainerEntry e;
        if (full(out) || !e.path.makeAkaiPath(device, partition, vol))
            return false;
        e.name = cut(std::move(name), 127);
        out.push_back(std::move(e));
        return true;
    };
    // Device level. Partition number 25 stands for the row that joins all partitions, and the
    // volume level below tests for that same number.
    if (volume.partition < 0) {
        std::int32_t partitions = 0;
        if (akaiCountPartitions(&partitions) != kAkaiOk || !add("<all Partitions>", 25, -1))
            return dropSince(out, before);
        // Real partitions stay below 25 so that none collides with the joined row: 0 becomes
        // "Partition A" and 24 becomes "Partition Y". Stopping early keeps the rows made so far,
        // unlike a failed library call, which drops them.
        for (std::int32_t p = 0; p < partitions && p < 25; ++p)
            if (!add(std::string("Partition ") + static_cast<char>('A' + p), p, -1))
                break;
        return static_cast<int>(out.size() - before);
    }
    if (volume.volume < 0) {
        std::int32_t partitions = 0;
        if (akaiCountPartitions(&partitions) != kAkaiOk)
            return 0;
        const bool all = volume.partition == 25;
        // The number 25 is exempt from the range test because it is not a real partition.
        if (!all && volume.partition >= partitions)
            return 0;
        // One loop serves both cases. With partition 2 it runs for p = 2 alone; with 25 on a
        // medium of 3 partitions it runs for 0, 1 and 2.
        for (std::int32_t p = all ? 0 : volume.partition; p < (all ? partitions : volume.partition + 1);
             ++p) {
            std::int32_t volumes = 0;
            if (akaiCountVolumes(p, &volumes) != kAkaiOk)
                return dropSince(out, before);
            // A failing volume call discards the whole listing, while a full vector ends it and
            // keeps what fits. The rows carry the real partition p, not 25, so volumes of the same
            // name from different partitions keep separate paths.
            for (std::int32_t v = 0; v < volumes; ++v) {
                AkaiVolumeInfo info{};
                if (akaiGetVolumeInfo(p, v, &info) != kAkaiOk)
                    return dropSince(out, before);
                if (!add(info.name, p, v))
                    return static_cast<int>(out.size() - before);
            }
        }
        return static_cast<int>(out.size() - before);
    }
    // Both partition and volume are set here, so the location is a volume and gets its two section
    // folders.
    addSectionFolders(location, out);
    return static_cast<int>(out.size() - before);
}

// Handles two levels. A plain file with the right extension gives one node for itself; a location
// inside a SoundFont gives the section folders, unless it already lies in a section. The reader is
// not asked here, so a node says nothing about whether the file can be read; readsSf2File answers
// that.
int BrowserContainerTree::addSf2Nodes(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    const std::size_t before = out.size();
    if (location.kind() == LocationPath::kPlain) {
        if (upperExtension(location) != "SF2" || full(out))
            return 0;
        ContainerEntry e;
        if (!e.path.makeSf2ItemPath(location, nullptr, nullptr, nullptr))
            return 0;
        e.name = fileNodeName(location, " (SF2 file)");
        out.push_back(std::move(e));
        return 1;
    }
    LocationPath file;
    char section = 0;
    String sample, member, preset;
    if (location.kind() != LocationPath::kInSf2
        || !location.splitSf2Item(file, section, sample, member, preset) || section != 0)
        return 0;
    addSectionFolders(location, out);
    return static_cast<int>(out.size() - before);
}

bool BrowserContainerTree::readsSf2File(const LocationPath& location)
{
    LocationPath file;
    char section = 0;
    String sample, member, preset;
    if (!m_sf2 || location.kind() != LocationPath::kInSf2
        || !location.splitSf2Item(file, section, sample, member, preset))
        return false;
    // Both steps must succeed. The listing needs just one of them at a time: open for presets,
    // readSampleHeaders for samples.
    return m_sf2->open(file) && m_sf2->readSampleHeaders(file);
}

bool BrowserContainerTree::readsGiga() const
{
    // The DLS reader is optional in the constructor, so null is a normal state and means that Giga
    // and DLS files cannot be browsed.
    return m_dls && m_dls->enabled();
}

int BrowserContainerTree::addGigaNodes(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    const std::size_t before = out.size();
    if (location.kind() == LocationPath::kPlain) {
        const std::string ext = upperExtension(location);
        // Both file types share one location kind and one reader; after this test the extension
        // only chooses the label.
        if ((ext != "GIG" && ext != "DLS") || full(out))
            return 0;
        ContainerEntry e;
        if (!e.path.makeGigaItemPath(location, nullptr, nullptr, -1, -1))
            return 0;
        e.name = fileNodeName(location, ext == "GIG" ? " (Gigasampler file)" : " (DLS file)");
        out.push_back(std::move(e));
        return 1;
    }
    LocationPath file;
    char section = 0;
    String sample, program;
    std::int32_t sampleIndex = -1, programIndex = -1;
    if (location.kind() != LocationPath::kInGiga
        || !location.splitGigaItem(file, section, sample, program, sampleIndex, programIndex) || section != 0)
        return 0;
    addSectionFolders(location, out);
    return static_cast<int>(out.size() - before);
}

int BrowserContainerTree::addContainerNodes(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    if (location.kind() == LocationPath::kPlain) {
        if (upperExtension(location) != "MVS" || full(out))
            return 0;
        ContainerEntry e;
        // An empty inner path stands for the top folder of the container.
        if (!e.path.makeContainerItemPath(location, LocationPath()))
            return 0;
        e.name = fileNodeName(location, " (container)");
        out.push_back(std::move(e));
        return 1;
    }
    LocationPath file, inside;
    // From here on the location is inside a container, at any folder depth, and its direct
    // sub-folders become the nodes.
    if (location.kind() != LocationPath::kInContainer || !location.splitContainerItem(file, inside))
        return 0;
    DiskFile disk;
    if (disk.open(file, false, false, false) != 0)
        return 0;
    ChainedList<String> folders;
    ContainerFile::listItems(disk, inside, ContainerFile::kFolder, folders);
    // The names are held in the list by now, so the file need not stay open while the rows are
    // built.
    disk.close();
    int n = 0;
    for (String* name : folders) {
        if (full(out))
            break;
        ContainerEntry e;
        e.name = cut(name->c_str(), 127);
        // The path takes the full name although the label may be cut, because the folder is looked
        // up by this path later.
        e.path = withFolder(location, name->c_str());
        out.push_back(std::move(e));
        ++n;
    }
    return n;
}

int BrowserContainerTree::listAkaiItems(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    const std::size_t before = out.size();
    std::int32_t device = -1;
    AkaiVolumeInfo volume{};
    char section = 0;
    // The tests run in a needed order: the location is resolved, its device selected, and only
    // then is the volume read from that device. The last call fills the structure again, and the
    // loops below take their program and sample counts from it.
    if (location.kind() != LocationPath::kOnAkai || location.count() != 4
        || !location.resolveAkaiLocation(&device, &volume, &section, nullptr, nullptr, nullptr, false)
        || akaiSelectDevice(device) != kAkaiOk || volume.partition < 0 || volume.volume < 0
        || akaiGetVolumeInfo(volume.partition, volume.volume, &volume) != kAkaiOk)
        return 0;
    if (section == 'p') {
        // A single unreadable name, path or size drops the whole listing, so the user never sees a
        // partly read program list.
        for (std::int32_t i = 0; i < volume.programCount && !full(out); ++i) {
            char name[kAkaiNameSize] = {};
            ContainerEntry e;
            if (akaiGetProgramName(&volume, i, name) != kAkaiOk
                || !e.path.makeAkaiPath(device, volume.partition, volume.volume, nullptr, nullptr, name)
                || !akaiProgramSize(volume, name, e.size))
                return dropSince(out, before);
            e.name = cut(name, 127);
            e.itemFlag = 1;
            out.push_back(std::move(e));
        }
        return static_cast<int>(out.size() - before);
    }
    if (section != 's')
        return 0;
    // With the setting off, both halves of a stereo pair get rows of their own.
    const bool combine = gProgramSettings.autoCombineImportedSamples != 0;
    for (std::int32_t i = 0; i < volume.sampleCount && !full(out); ++i) {
        char name[kAkaiNameSize] = {};
        char base[kAkaiNameSize] = {};
        char partner[kAkaiNameSize] = {};
        if (akaiGetSampleName(&volume, i, name) != kAkaiOk
            || akaiFindStereoPartner(&volume, name, base, partner) != kAkaiOk)
            return dropSince(out, before);
        ContainerEntry e;
        // A pair has both a common base name and a partner. The first half met creates the row
        // under the base name, and the second finds that name and is skipped. The search starts at
        // this call's first row, so rows the caller already had cannot hide a pair.
        if (combine && base[0] != '\0' && partner[0] != '\0') {
            // The other half was listed first: one row stands for both.
            if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                    [&](const ContainerEntry& c) { return c.name == base; }))
                continue;
            const char* left = name;
            const char* right = partner;
            // The path wants left before right, whichever half was met first. If the name ends in
            // 'R', as in "PAD-R", the partner is the left half and the two are swapped. The length
            // test keeps the index from going below zero on an empty name.
            if (std::strlen(name) > 0 && name[std::strlen(name) - 1] == 'R')
                std::swap(left, right);
            std::uint32_t leftSize = 0, rightSize = 0;
            if (!e.path.makeAkaiPath(device, volume.partition, volume.volume, left, right, nullptr)
                || !akaiSampleSize(volume, left, leftSize) || !akaiSampleSize(volume, right, rightSize))
                return dropSince(out, before);
            e.name = base;
            // Added in 64 bits and capped, since the field has 32. Halves of 3,000,000,000 and
            // 2,000,000,000 bytes show 4,294,967,295, where a 32-bit sum would wrap to
            // 705,032,704.
            e.size = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t(leftSize) + rightSize, 0xFFFFFFFFu));
        } else {
            if (!e.path.makeAkaiPath(device, volume.partition, volume.volume, name, nullptr, nullptr)
                || !akaiSampleSize(volume, name, e.size))
                return dropSince(out, before);
            e.name = cut(name, 127);
        }
        out.push_back(std::move(e));
    }
    return static_cast<int>(out.size() - before);
}

int BrowserContainerTree::listSf2Items(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    LocationPath file;
    char section = 0;
    String sample, member, preset;
    if (!m_sf2 || !location.splitSf2Item(file, section, sample, member, preset))
        return 0;
    int n = 0;
    if (section == 'p') {
        if (!m_sf2->open(file))
            return 0;
        // "EOP" ends the list only in last place; a preset of that name further up is shown like
        // any other.
        for (int i = 0; i < m_sf2->presetCount; ++i) {
            const String name = m_sf2->presetName(i);
            // The terminal record closes the list.
            if (i == m_sf2->presetCount - 1 && std::string(name.c_str()) == "EOP")
                break;
            if (full(out))
                break;
            ContainerEntry e;
            e.name = cut(name.c_str(), 127);
            e.path = withFile(location, name);
            e.itemFlag = 1;
            out.push_back(std::move(e));
            ++n;
        }
        return n;
    }
    if (section != 's' || !m_sf2->readSampleHeaders(file))
        return 0;
    ChainedList<Sf2SampleHeader>& headers = m_sf2->sampleHeaders;
    const std::size_t count = headers.count();
    // A header's sampleLink is an index into the header list, so pointers are gathered in a vector
    // for direct access. The marks live in the reader's own headers and are cleared first, because
    // a mark left set would make the loop below skip its sample.
    std::vector<Sf2SampleHeader*> list;
    list.reserve(count);
    for (Sf2SampleHeader* h : headers) {
        h->mark() = 0;
        list.push_back(h);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        Sf2SampleHeader& h = *list[i];
        // A marked header was already shown as the partner of an earlier one.
        if (h.mark() != 0 || (i + 1 == list.size() && h.nameIs("EOS")))
            continue;
        const std::uint16_t type = h.sampleType();
        if (type >= 16)
            continue; // ROM and compressed samples
        const Sf2SampleHeader* left = nullptr;
        const Sf2SampleHeader* right = nullptr;
        // The link comes from the file, so it is checked against the list. A left or right sample
        // whose link is out of range has no partner and is listed alone.
        Sf2SampleHeader* partner = h.sampleLink() < list.size() ? list[h.sampleLink()] : nullptr;
        // The type decides which side this header takes. If header 4 is a right sample linked to
        // 5, then right is 4, left is 5, and 5 is marked so that it makes no second row.
        if (type == kSf2Left) {
            left = &h;
            right = partner;
        } else if (type == kSf2Right) {
            right = &h;
            left = partner;
        } else if (type == kSf2Mono)
            left = &h;
        if (partner && (type == kSf2Left || type == kSf2Right))
            partner->mark() = 1;
        // Types below 16 that are neither mono, left nor right set no side and give no row.
        if (!left && !right)
            continue;
        std::uint64_t size = 0;
        // Start and end count 16-bit sample points, hence the factor 2: 1000 to 1500 is 1000
        // bytes, and a pair of such halves 2000. An end at or before the start adds nothing, as
        // the unsigned difference would wrap to a huge value.
        for (const Sf2SampleHeader* s : {left, right})
            if (s && s->end() > s->start())
                size += (static_cast<std::uint64_t>(s->end()) - s->start()) * 2;
        // These copies must live until the path is made, because first and second point into them.
        const String leftName = left ? left->name() : String();
        const String rightName = right ? right->name() : String();
        ContainerEntry e;
        // A right sample without a partner passes its name in first place, with null for the
        // second. An empty first name cannot identify a sample, so such a header is skipped.
        const char* first = left ? leftName.c_str() : rightName.c_str();
        const char* second = left && right ? rightName.c_str() : nullptr;
        if (!*first || !e.path.makeSf2ItemPath(file, first, second, nullptr))
            continue;
        if (full(out))
            break;
        e.name = cut(h.name().c_str(), 20);
        e.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
        out.push_back(std::move(e));
        ++n;
    }
    return n;
}

int BrowserContainerTree::listGigaItems(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    LocationPath file;
    char section = 0;
    String sample, program;
    std::int32_t sampleIndex = -1, programIndex = -1;
    if (!m_dls || !location.splitGigaItem(file, section, sample, program, sampleIndex, programIndex)
        || (section != 's' && section != 'p'))
        return 0;
    // A file with chunks the reader does not know is still listed.
    const int read = m_dls->read(file);
    const DlsCollection* collection = m_dls->collection();
    if ((read != kDlsOk && read != kDlsUnknownChunk) || !collection)
        return 0;
    int n = 0;
    if (section == 'p') {
        const int count = collection->instruments ? static_cast<int>(collection->instruments->size()) : 0;
        // The path carries the instrument's position i as well as its name, so two instruments of
        // one name stay apart. Nameless ones are skipped without shifting i: with "" and "Pad",
        // the only row is "Pad" with index 1, while n is 1.
        for (int i = 0; i < count && !full(out); ++i) {
            const String& name = (*collection->instruments)[static_cast<std::size_t>(i)].name;
            ContainerEntry e;
            if (name.isEmpty() || !e.path.makeGigaItemPath(file, nullptr, name.c_str(), -1, i))
                continue;
            e.name = cut(name.c_str(), 31);
            e.itemFlag = 1;
            out.push_back(std::move(e));
            ++n;
        }
        return n;
    }
    for (int i = 0; i < collection->waveCount() && !full(out); ++i) {
        const DlsWave* wave = collection->wave(i);
        ContainerEntry e;
        if (!wave || wave->name.isEmpty()
            || !e.path.makeGigaItemPath(file, wave->name.c_str(), nullptr, i, -1))
            continue;
        e.name = cut(wave->name.c_str(), 31);
        // A data size that is not positive becomes 0, which the entry defines as not given.
        e.size = wave->dataSize > 0 ? static_cast<std::uint32_t>(wave->dataSize) : 0;
        out.push_back(std::move(e));
        ++n;
    }
    return n;
}

// Samples come first, then patches, both from one opening of the file. The file stays open through
// both loops because every item's header is read from it. An item whose header cannot be read is
// left out and the rest go on, unlike the AKAI listing, which drops everything.
int BrowserContainerTree::listContainerItems(const LocationPath& location, std::vector<ContainerEntry>& out)
{
    LocationPath file, inside;
    if (location.kind() != LocationPath::kInContainer || !location.splitContainerItem(file, inside))
        return 0;
    DiskFile disk;
    if (disk.open(file, false, false, false) != 0)
        return 0;
    int n = 0;
    ChainedList<String> samples, patches;
    ContainerFile::listItems(disk, inside, ContainerFile::kSample, samples);
    for (String* name : samples) {
        if (full(out))
            break;
        ContainerFile::SampleHeader header{};
        std::int64_t data = 0;
        // Two paths are in play: the header is found by the path inside the container, while the
        // row stores the full location, which also names the container file.
        if (!ContainerFile::openSample(disk, withFile(inside, *name), header, data))
            continue;
        ContainerEntry e;
        e.name = cut(name->c_str(), 127);
        e.path = withFile(location, *name);
        e.size = header.audioSize();
        out.push_back(std::move(e));
        ++n;
    }
    ContainerFile::listItems(disk, inside, ContainerFile::kPatch, patches);
    // If the samples already filled the vector, this loop ends at its first step and no patches
    // are shown.
    for (String* name : patches) {
        if (full(out))
            break;
        ContainerFile::PatchHeader header{};
        std::int64_t data = 0;
        if (!ContainerFile::openPatch(disk, withFile(inside, *name), header, data))
            continue;
        ContainerEntry e;
        e.name = cut(name->c_str(), 127);
        e.path = withFile(location, *name);
        e.itemFlag = 1;
        out.push_back(std::move(e));
        ++n;
    }
    disk.close();
    return n;
}

bool BrowserContainerTree::hasSubNodes(const LocationPath& location) const
{
    // A path that ends in a file names a single item, and items have no nodes below them.
    if (location.endsWithFile())
        return false;
    // For AKAI, SF2 and Giga locations the section alone decides. Nothing is counted here, so a
    // true answer does not promise that the add methods will find rows.
    if (location.kind() == LocationPath::kOnAkai) {
        char section = 0;
        return location.resolveAkaiLocation(nullptr, nullptr, &section, nullptr, nullptr, nullptr, false)
            && section == 0;
    }
    if (location.kind() == LocationPath::kInSf2) {
        LocationPath file;
        char section = 0;
        String sample, member, preset;
        return location.splitSf2Item(file, section, sample, member, preset) && section == 0;
    }
    if (location.kind() == LocationPath::kInGiga) {
        LocationPath file;
        char section = 0;
        String sample, program;
        std::int32_t sampleIndex = -1, programIndex = -1;
        return location.splitGigaItem(file, section, sample, program, sampleIndex, programIndex)
            && section == 0;
    }
    // Only containers are opened for the answer, because their folders are known from the file
    // alone. The result is stored first so that the file can be closed before returning; a file
    // that does not open counts as having no nodes.
    if (location.kind() == LocationPath::kInContainer) {
        LocationPath file, inside;
        DiskFile disk;
        if (!location.splitContainerItem(file, inside) || disk.open(file, false, false, false) != 0)
            return false;
        const bool any = ContainerFile::countItems(disk, inside, ContainerFile::kFolder) > 0;
        disk.close();
        return any;
    }
    return false;
}

} // namespace zorvik
