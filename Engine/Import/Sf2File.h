// Sf2File: the engine's reader of SoundFont 2 files (".sf2").
//
// The engine owns one instance, shared by the SoundFont preset import, the
// browser's container tree and the sample-file layer. It holds the chunk
// directory, the preset headers and the sample headers of the last file asked
// for, so that a run of requests for one file (browse, import, load each
// zone's sample) reads the directory once. It never writes SoundFont files.
//
//   Sf2File& sf2 = engine.sf2File();
//   if (sf2.readSampleHeaders(path)) {
//       for (Sf2SampleHeader* h : sf2.sampleHeaders) ... h->name() ...
//       const Sf2SampleHeader* h = sf2.findSample("Piano C4");
//       std::vector<std::int16_t> points;
//       sf2.readSamplePoints(*h, points);
//   }
//
// States: Empty (no remembered path, no presets, no sample list) and Held (a
// remembered path with its chunk references and preset headers; the sample
// list stays empty until readSampleHeaders fills it). A failed open leaves the
// object Empty. The size and modification time of the held file are kept: a
// request for the same path finds a file replaced on disk and reads its
// directory again instead of reading it through the old offsets.
//
// The file is outside input. Every record is read inside its chunk: the
// preset buffer is allocated only for a "phdr" chunk whose bytes are in the
// file, the sample headers are read only from the "shdr" chunk, and the
// points of a sample only from the "smpl" chunk.
//
// Threads: main thread only (browser, file loader, import); no lock.
#pragma once

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "gp/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zorvik {

constexpr std::size_t kSf2PresetHeaderBytes = 38;
constexpr std::size_t kSf2SampleHeaderBytes = 46;
constexpr std::size_t kSf2NameBytes = 20;

/// Sample types of a sample header (the ROM types add bit 15).
enum Sf2SampleType : std::uint16_t {
    kSf2Mono = 1,
    kSf2Right = 2,
    kSf2Left = 4,
    kSf2Linked = 8,
    kSf2Compressed = 0x10, ///< the points are compressed audio (files of version 3)
    kSf2Rom = 0x8000,
};

/// One 46-byte "shdr" record as read, followed by the mark byte that the
/// browser's tree sets on the second half of a stereo pair it has listed.
/// The accessors decode the little-endian fields.
struct Sf2SampleHeader {
    unsigned char bytes[kSf2SampleHeaderBytes + 1] = {};

    /// The 20-byte name up to its first NUL.
    String name() const;
    /// True when the stored name equals text (at most 20 characters compared).
    bool nameIs(const char* text) const;
    std::uint32_t start() const { return u32(20); }
    std::uint32_t end() const { return u32(24); }
    std::uint32_t loopStart() const { return u32(28); }
    std::uint32_t loopEnd() const { return u32(32); }
    std::uint32_t sampleRate() const { return u32(36); }
    std::uint8_t rootKey() const { return bytes[40]; }
    std::int8_t pitchCorrection() const { return static_cast<std::int8_t>(bytes[41]); }
    std::uint16_t sampleLink() const { return bytes::loadLE16(bytes + 42); }
    std::uint16_t sampleType() const { return bytes::loadLE16(bytes + 44); }
    bool isCompressed() const { return (sampleType() & kSf2Compressed) != 0; }
    unsigned char& mark() { return bytes[kSf2SampleHeaderBytes]; }
    unsigned char mark() const { return bytes[kSf2SampleHeaderBytes]; }

private:
    std::uint32_t u32(int at) const { return bytes::loadLE32(bytes + at); }
};
static_assert(sizeof(Sf2SampleHeader) == kSf2SampleHeaderBytes + 1);

/// Results of Sf2File::readSamplePoints (the sample readers' codes).
enum Sf2ReadResult : int {
    kSf2ReadOk = 0,
    kSf2ReadCannotOpen = 1,
    kSf2ReadCorrupt = 2,
    kSf2ReadUnsupported = 3,
};

class Sf2File {
public:
    Sf2File() = default;
    Sf2File(const Sf2File&) = delete;
    Sf2File& operator=(const Sf2File&) = delete;
    virtual ~Sf2File() = default;

    /// Makes the file the held one and reads its directory and preset headers;
    /// true when they are held afterwards. The same path (exact names) as the
    /// held one, unchanged on disk since, returns true without reading.
    bool open(const LocationPath& path);
    /// Makes sure the file is held and its sample headers are listed. A short
    /// "shdr" chunk gives false and an empty list (the directory stays held);
    /// a file that cannot be opened gives false with the list unchanged.
    bool readSampleHeaders(const LocationPath& path);
    /// Forgets the held file.
    void clear();

    bool isHeld() const { return !path.isEmpty(); }
    /// The held file open for reading points (readSamplePoints and the
    /// sample reader read through it): opened on first use and kept open
    /// until the held file changes or clear(), so a bank's samples read
    /// without an open per sample. Null when nothing is held or it cannot
    /// be opened.
    File* heldFile();

    /// The listed sample header with this name, or null.
    Sf2SampleHeader* findSample(const char* name) const;
    /// The 20-byte name of preset i (0 <= i < presetCount), empty otherwise.
    String presetName(int i) const;
    /// The bag index of preset i, 0 when there is no such preset.
    std::uint16_t presetBagIndex(int i) const;

    /// Reads the end - start points of a listed sample of the held file from
    /// the "smpl" chunk. 0 read; 1 the file cannot be opened; 2 the header's
    /// range is empty or reversed, or lies outside the part of "smpl" that is
    /// in the file; 3 the sample's points are compressed.
    int readSamplePoints(const Sf2SampleHeader& header, std::vector<std::int16_t>& points);

    /// True when the header's points are not empty and lie inside the part
    /// of "smpl" that is in the file (a chunk may claim more than the file
    /// holds; what it holds still reads).
    bool pointsInFile(const Sf2SampleHeader& header) const;
    /// True when the sample's points are compressed audio rather than
    /// 16-bit words: the header says so, or the file is of version 3 or
    /// later, whose "smpl" chunk holds compressed audio.
    bool isCompressed(const Sf2SampleHeader& header) const;

    // Chunk references of the held file.
    ChunkInfo smpl, shdr, phdr, igen, pgen, ibag, pbag, inst;
    ChunkInfo sfbk, info, sdta, pdta;
    /// The file whose directory is held; empty when nothing is held.
    LocationPath path;
    /// The whole "phdr" chunk as read, room for presetCount + 1 records.
    std::unique_ptr<unsigned char[]> presetHeaders;
    /// The "phdr" size divided by 38; the terminal "EOP" record is counted.
    std::int32_t presetCount = 0;
    /// The sample headers in file order, without the terminal record.
    ChainedList<Sf2SampleHeader> sampleHeaders;
    /// Where the "smpl" points begin; a sample starts 2 x its start further.
    std::int64_t sampleDataPosition = 0;
    /// The major version of the "ifil" chunk (2 for plain SoundFont 2 files).
    std::uint16_t majorVersion = 0;
    /// Points of "smpl" that lie inside the file.
    std::int64_t pointsHeld = 0;

    /// Size and modification time of a file; equal stamps: the same content
    /// as far as the file system tells.
    struct FileStamp {
        std::int64_t size = -1;
        std::int64_t modifiedNs = -1;
        bool operator==(const FileStamp&) const = default;
    };

protected:
    /// The stamp of the named file now ({-1, -1} when it cannot be asked).
    virtual FileStamp stampOf(const LocationPath& path) const;
    /// Opens the named file for reading; null when it cannot be opened.
    /// Tests and fuzz targets replace it to serve files from memory.
    virtual std::unique_ptr<File> openFile(const LocationPath& path);

private:
    bool readDirectory(File& file);
    /// Copies points [start, start + count) of "smpl" from the read-ahead
    /// window, reading the window there first when it does not hold them;
    /// false when they are not all in the file.
    bool copyFromWindow(File& file, std::uint32_t start, std::size_t count, std::int16_t* out);

    /// True when the held file is the one at `p` as it is on disk now.
    bool holds(const LocationPath& p) const;

    std::unique_ptr<File> m_heldFile;
    FileStamp m_stamp;
    /// Points of "smpl" read ahead, from m_windowStart on: a bank's samples
    /// read one after another take one read per window, not one per sample.
    std::vector<std::int16_t> m_window;
    std::int64_t m_windowStart = 0;
};

} // namespace zorvik
