// DlsReader: reads a DLS or GigaSampler file into a DlsCollection and indexes
// the blocks of one wave at a time.
//
// A table-driven flat walker: after a fixed header sequence ("RIFF", "DLS ",
// the INFO list, "vers", "colh", "dlid") the file is read as a stream of
// four-character identifiers, each looked up in a table of hooks whose
// handler reads that chunk into the collection. A LIST header only consumes
// its size; the list type that follows is looked up like any identifier, and
// the handlers of list types move the walk's cursors (instrument, region,
// wave). An identifier that is not in the table ends the walk with result 2;
// what was read before it stays and counts as read.
//
// The file is outside input. Every sized chunk must lie inside the RIFF form
// and the file, its handler reads only from its body and the walk goes on at
// the body's end; counts are capped by the layout (32 dimension regions, 5
// bits per dimension) and by the bytes present; texts are cut at 1023 bytes.
// A structure that breaks these rules, or a chunk that has nothing to fill
// (a region outside its instrument's count, a wave pool without a pool table),
// ends the read with result 3.
//
// Reading Giga and DLS files is switched off by the product's feature flags
// (bit kFeatureGigaDls clear in kProductFeatureFlags): a reader built with
// those flags refuses every read at once with kDlsSwitchedOff, touching no
// file. Tests construct it with the bit set.
//
//   DlsReader reader(kProductFeatureFlags | kFeatureGigaDls);
//   if (reader.read(path) == kDlsOk)
//       for (const DlsInstrument& i : *reader.collection()->instruments) ...
//   if (reader.decodeWave(0)) ... reader.segments() ...
//
// Threads: one caller at a time, on the main thread; no lock. The collection
// and the segment table are replaced by the next read or decodeWave.
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/DlsCollection.h"
#include "gp/ProductVariant.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvik {

/// The feature bit of the Giga and DLS readers (the product's word and the
/// importers' bit are beside the product variant).
constexpr std::uint32_t kFeatureGigaDls = 0x10; // samples inside Giga and DLS files

enum DlsReadResult : int {
    kDlsOk = 0,
    kDlsCannotOpen = 1,
    kDlsUnknownChunk = 2,
    kDlsNotDls = 3,
    kDlsSwitchedOff = 5,
};

/// One block of a wave's data.
struct WaveSegment {
    std::int32_t mode = 0;
    std::int32_t payloadBytes = 0;
    std::int64_t fileOffset = 0;
    std::int32_t sampleCount = 0;
    std::int16_t start0b = 0;
    std::int16_t start0a = 0;
    std::int16_t start1b = 0;
    std::int16_t start1a = 0;
};

class DlsReader {
public:
    explicit DlsReader(std::uint32_t featureFlags = kProductFeatureFlags)
        : m_featureFlags(featureFlags)
    {
    }
    DlsReader(const DlsReader&) = delete;
    DlsReader& operator=(const DlsReader&) = delete;
    virtual ~DlsReader() = default;

    bool enabled() const { return (m_featureFlags & kFeatureGigaDls) != 0; }

    /// 0 read completely; 1 cannot open; 2 stopped at an unknown chunk (what
    /// was read stays); 3 not a DLS file, a required header missing, a damaged
    /// structure, or the same file read before without completing; 5 switched
    /// off. The same path (names compared without regard to case) answers from
    /// the last read without touching the file.
    int read(const LocationPath& path);

    /// The collection of the last read, or null.
    const DlsCollection* collection() const { return m_collection.get(); }
    bool complete() const { return m_complete; }
    const LocationPath& path() const { return m_path; }

    /// Builds the segment table of wave number wave. False when nothing was
    /// read, the wave does not exist, the file cannot be opened, or the wave's
    /// data is damaged (a block of unknown mode, data beyond the file): the
    /// table is then empty.
    bool decodeWave(int wave);
    /// The wave's length in frames; 0 when decodeWave fails or the wave has
    /// no channels.
    std::int32_t waveFrameCount(int wave);
    const std::vector<WaveSegment>& segments() const { return m_segments; }
    int indexedWave() const { return m_indexedWave; }

protected:
    /// Opens the named file for reading; null when it cannot be opened.
    virtual std::unique_ptr<File> openFile(const LocationPath& path);

private:
    int walk(File& file);

    std::uint32_t m_featureFlags;
    bool m_complete = false;
    LocationPath m_path;
    int m_indexedWave = -1;
    std::unique_ptr<DlsCollection> m_collection;
    std::vector<WaveSegment> m_segments;
};

} // namespace zorvik
