// The file a sample reader reads: a container file kept open in the reader
// cache, or a file of the reader's own that is closed when the reader leaves.
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Samples/SampleData.h"

namespace zorvik {

class ReaderFile {
public:
    /// Finds path in the reader cache, else opens a file of its own.
    explicit ReaderFile(const LocationPath& path)
    {
        for (int i = 0; i < kReaderFileCacheSlots; ++i) {
            SampleFileSlot& slot = readerFileCacheSlot(i);
            if (!slot.path.isEmpty() && slot.file.isOpen() && slot.path.equals(path, true)) {
                m_file = &slot.file;
                return;
            }
        }
        if (m_own.open(path, false, false, false) == kFileOk)
            m_file = &m_own;
    }
    bool isOpen() const { return m_file != nullptr; }
    DiskFile& file() const { return *m_file; }

private:
    DiskFile m_own;
    DiskFile* m_file = nullptr;
};

/// Loads the frames of a reader; a failure empties the record. 6 (no
/// preload possible) is passed on, every other failure is 4.
inline int loadReaderFrames(
    SampleData& sample, const PcmSource& source, std::int64_t bytes, bool bigEndian, std::int32_t channel = 0)
{
    const int r = sample.readPcmData(source, bytes, bigEndian, channel);
    if (r == kSampleOk)
        return kSampleOk;
    sample.releaseBuffers();
    return r == kSampleNoPreload ? kSampleNoPreload : kSampleCannotLoad;
}

// The readers of the open-file forms, over a source that tells whether the
// file may serve a preload (SampleFiles.h has the public forms).
int readWaveSource(SampleData& sample, const PcmSource& source, bool loadData, std::int64_t startOffset);
int readAiffSource(SampleData& sample, const PcmSource& source, bool loadData, std::int64_t startOffset);
int readSndSource(SampleData& sample, const PcmSource& source, bool loadData);

} // namespace zorvik
