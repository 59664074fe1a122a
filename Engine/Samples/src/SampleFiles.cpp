// Choosing the reader for a sample location, and keeping the files of
// preloaded samples open for the streaming extension.
#include "Engine/Samples/SampleFiles.h"

namespace zorvik {

namespace {

// Readers for some formats are plugged in here; where one is unset, loading gives an ordinary
// error code.
SampleReaderHooks g_hooks;

int readByExtension(SampleData& sample, const LocationPath& path, bool loadData)
{
    // The position in this table is the fileType value, so the order must follow the kSampleFile
    // constants.
    static const char* const kHintExtensions[] = {nullptr, "WAV", "AIF", "QLX", "QL2", "SND"};
    String ext;
    // A file type already set in the record wins over the extension of the path.
    if (sample.fileType >= kSampleFileWav && sample.fileType <= kSampleFileSnd) {
        ext = kHintExtensions[sample.fileType];
    } else {
        ext = fileExtension(path);
        ext.toUpper();
    }
    int result = kSampleNotThisFormat;
    if (ext == String("WAV"))
        result = readWaveFile(sample, path, loadData, 0);
    else if (ext == String("AIF") || ext == String("AIFF"))
        result = readAiffFile(sample, path, loadData, 0);
    else if (ext == String("QLX") || ext == String("QL2"))
        result = g_hooks.readQlxFile ? g_hooks.readQlxFile(sample, path, loadData) : kSampleNotThisFormat;
    else if (ext == String("SND"))
        result = readSndFile(sample, path, loadData);

    // Only "not this format" leads to another attempt; any other error is returned as it stands.
    // An AIFF file named kick.wav is refused by the wave reader and then picked up by the AIFF
    // one.
    if (result == kSampleNotThisFormat)
        result = readWaveFile(sample, path, loadData, 0);
    if (result == kSampleNotThisFormat)
        result = readAiffFile(sample, path, loadData, 0);
    if (result == kSampleNotThisFormat)
        result = readSndFile(sample, path, loadData);
    return result;
}

// Gives a preloaded sample a file to stream from: a slot already holding the same path, else an
// empty slot, else the record's own file. For a sample in a container, the container file is what
// stays open.
void keepStreamingFileOpen(SampleData& sample, const LocationPath& path)
{
    sample.file.close();
    LocationPath target = path;
    if (sample.inContainer) {
        LocationPath inside;
        if (path.splitContainerItem(target, inside) != 1 || target.isEmpty())
            target = path;
    }
    // All slots are compared before an empty one is taken, otherwise the same file could occupy
    // two slots.
    for (int i = 0; i < kStreamingFileSlots; ++i) {
        if (streamingFileSlot(i).path.equals(target, true)) {
            sample.sharedFileIndex = i;
            return;
        }
    }
    for (int i = 0; i < kStreamingFileSlots; ++i) {
        SampleFileSlot& slot = streamingFileSlot(i);
        if (slot.path.isEmpty()) {
            slot.path = target;
            slot.file.close();
            slot.file.open(target, false, false, false);
            sample.sharedFileIndex = i;
            return;
        }
    }
    sample.file.open(target, false, false, false);
}

} // namespace

void setSampleReaderHooks(const SampleReaderHooks& hooks)
{
    g_hooks = hooks;
}

// Picks the reader by the kind of location and returns its result code. The path is stored only
// after success, so an ordinary load that fails leaves it empty.
int loadSampleFile(SampleData& sample, const LocationPath& path, bool loadData, std::int32_t preloadStart)
{
    if (g_hooks.discardSliceCurve)
        g_hooks.discardSliceCurve();
    sample.preloadStart = preloadStart;
    // A record whose window is being read keeps its path and root key; any other load starts
    // without them.
    if (sample.windowState != WindowState::Reading) {
        sample.path.clear();
        sample.rootKey = 0;
    }

    int result = kSampleCannotOpen;
    switch (path.kind()) {
    case LocationPath::kOnAkai:
        result = readAkaiSample(sample, path, loadData);
        break;
    case LocationPath::kInSf2:
        result = g_hooks.readSf2Sample ? g_hooks.readSf2Sample(sample, path, loadData) : kSampleCannotOpen;
        break;
    case LocationPath::kInGiga:
        result = g_hooks.readGigaSample ? g_hooks.readGigaSample(sample, path, loadData) : kSampleCannotOpen;
        break;
    case LocationPath::kInContainer:
        result = g_hooks.readContainerSample ? g_hooks.readContainerSample(sample, path, loadData)
                                             : kSampleCannotOpen;
        break;
    case LocationPath::kPlain:
        result = readByExtension(sample, path, loadData);
        break;
    default:
        // An empty location names nothing to read.
        result = kSampleCannotOpen;
        break;
    }
    if (result != kSampleOk)
        return result;

    sample.path = path;
    // The reader has set preloaded by now, so this has to follow the read.
    if (sample.preloaded)
        keepStreamingFileOpen(sample, path);
    return kSampleOk;
}

} // namespace zorvik
