/*
 * Loads a sample that is stored as a member of a container file. The path is split into container
 * and member, the container is taken from the reader cache or opened, and the member's header then
 * selects the WAVE or AIFF reader. Overview and marker blocks are read last, since their places
 * follow from the audio size.
 */
#include "Engine/Samples/ContainerSampleReader.h"

#include "Engine/Analysis/MarkerFile.h"
#include "Engine/Base/ContainerFile.h"
#include "Engine/Samples/SampleFiles.h"
#include "Engine/Samples/SampleSideFiles.h"
#include "ReaderFile.h"
#include "gp/ByteOrder.h"

namespace zorvik {

namespace {

std::uint32_t le32(const std::uint8_t* p)
{
    return bytes::loadLE32(p);
}

/// The member inside the open container: its header, the audio image, then
/// the overview and marker blocks that follow it.
int readContainerMember(
    SampleData& sample, const PcmSource& source, const LocationPath& inside, bool loadData)
{
    File& file = source.file;
    ContainerFile::SampleHeader header{};
    std::int64_t afterHeader = 0;
    if (!ContainerFile::openSample(file, inside, header, afterHeader))
        return kSampleCannotOpen;
    sample.inContainer = true;

    // Byte 14 selects the audio reader; the three sizes sit back to back from byte 19, unaligned,
    // so they are assembled by le32 rather than read through a pointer.
    const std::uint8_t audioType = header.bytes[14];
    const std::uint32_t audioSize = le32(header.bytes + 19);
    const std::uint32_t overviewSize = le32(header.bytes + 23);
    const std::uint32_t markerSize = le32(header.bytes + 27);
    int r;
    if (audioType == 1)
        r = readWaveSource(sample, source, loadData, afterHeader);
    else if (audioType == 2)
        r = readAiffSource(sample, source, loadData, afterHeader);
    else
        return kSampleNotThisFormat;
    if (r != kSampleOk)
        return r;

    if (sample.windowState == WindowState::Whole) {
        // With audio starting at 100, 5000 audio bytes and a 300-byte overview, the overview lies
        // at 5100 and the markers at 5400.
        const std::int64_t overviewAt = afterHeader + audioSize;
        if (overviewSize != 0 && readSampleOverviewBlock(sample, file, overviewAt))
            sample.overview.flag = 1;
        if (markerSize != 0) {
            MarkerList& markers = sample.periodList();
            // Marker positions are divided by the rate ratio the audio reader left in the sample,
            // so this has to follow the audio read.
            if (MarkerFile::read(markers, file, overviewAt + overviewSize) == MarkerFile::kOk)
                markers.dividePositions(sample.rateRatio);
        }
    }
    return kSampleOk;
}

} // namespace

int readContainerSample(SampleData& sample, const LocationPath& path, bool loadData)
{
    LocationPath containerPath, inside;
    if (!path.splitContainerItem(containerPath, inside))
        return kSampleCannotOpen;

    // A cache slot while the loader keeps containers open, else a file of our own.
    DiskFile own;
    DiskFile* file = &own;
    bool opened = false;
    if (readerFileCacheInUse()) {
        SampleFileSlot* free = nullptr;
        for (int i = 0; i < kReaderFileCacheSlots; ++i) {
            SampleFileSlot& slot = readerFileCacheSlot(i);
            // A matching path is not enough: the slot's file must also be open to be reused
            // without opening it again.
            if (slot.path.equals(containerPath, true) && slot.file.isOpen()) {
                file = &slot.file;
                opened = true;
                break;
            }
            // The first empty slot is remembered while the search goes on, because a later slot
            // may already hold this container. With no match and no empty slot, the local file is
            // used.
            if (!free && slot.path.isEmpty())
                free = &slot;
        }
        if (!opened && free) {
            free->path.assign(containerPath);
            file = &free->file;
        }
    }
    if (!opened && file->open(containerPath, false, false, false) != kFileOk)
        return kSampleCannotOpen;

    return readContainerMember(sample, PcmSource::diskFile(*file), inside, loadData);
}

int readContainerSample(SampleData& sample, File& container, const LocationPath& inside, bool loadData)
{
    return readContainerMember(sample, PcmSource::stream(container), inside, loadData);
}

} // namespace zorvik
