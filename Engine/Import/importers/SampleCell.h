// SampleCell instruments (".INS") and banks (".BNK"): the chunk files in any
// of their four byte orders read into records, and the records turned into
// an instrument of this program (groups per velocity layer, envelopes, LFOs
// and the modulation list as the group's modulators and assignments).
//
// The reader never trusts the file: a chunk walk that does not move forward
// ends, lists end at their chunk's end, texts are cut (paths to 255, names to
// 31 characters), and records cut by the end of the file are zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class Group;
class LocationPath;
class SamplerEngine;
struct ImportRequest;
struct InternalModulatorSlot;

struct SampleCellFile {
    enum Kind { kInstrument, kBank };
    /// Results of reading: 0 go on; 8 not a file of the kind (or "FILA"
    /// seen, see filaSeen); 10 cannot be read.
    enum Result : int { kRead = 0, kNotThisKind = 8, kUnreadable = 10 };

    static constexpr std::size_t kMaxPathLength = 255;
    static constexpr std::size_t kMaxNameLength = 31;

    struct FileRef {
        std::string name;
        std::uint32_t type = 0; ///< four-character code, "AIFF" = 0x41494646
    };
    struct KeySample {
        std::uint32_t fileIndex = 0;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint16_t loop1 = 0;
        std::uint16_t loop2 = 0;
    };
    struct Layer {
        std::int32_t first = -1;
        std::int32_t second = -1;
        std::int16_t velocity = 0; ///< in steps of 8
        std::int16_t level = 0;
        std::uint16_t reverse = 0;
        std::int16_t rootKey = 0;
    };
    struct KeyRange {
        std::uint16_t highKey = 0;
        std::vector<Layer> layers;
    };
    struct Envelope {
        std::int16_t attack = 0, decay = 0, sustain = 0, release = 0, depth = 0;
    };
    struct Lfo {
        std::int16_t rate = 0, depth = 0, waveform = 0;
    };
    struct Modulation {
        std::int16_t source = 0, destination = 0, amount = 0;
    };
    struct BankEntry {
        std::int16_t volume = 0, pan = 0, playMode = 0, midiChannel = 0, lowKey = 0, highKey = 0;
    };

    /// Which of the four header forms matched: numbers and chunk ids are read
    /// most significant byte first when these are set.
    bool bigEndianNumbers = false;
    bool bigEndianIds = false;
    bool filaSeen = false;
    bool hasFilp = false;
    bool hasFpth = false;
    bool hasGenP = false;
    std::int16_t general[30] = {};
    std::vector<std::string> paths;
    std::vector<FileRef> files;
    std::vector<KeySample> samples;
    std::vector<KeyRange> ranges;
    std::vector<Envelope> envelopes;
    std::vector<Lfo> lfos;
    std::vector<Modulation> modulations;
    std::vector<BankEntry> entries;

    /// Reads the whole file; 0, 8 or 10.
    int read(const LocationPath& path, Kind kind);
    /// Reads a file image; 0 or 8 (an empty image gives 10).
    int parse(const unsigned char* data, std::size_t size, Kind kind);

    /// General value i (0..29); 0 without a "GenP" chunk.
    std::int32_t value(int i) const { return hasGenP ? general[i] : 0; }
    /// The sample or instrument file of reference k: from "FILP" in `folder`,
    /// else from "FPTH", else empty.
    LocationPath referencePath(std::size_t k, const LocationPath& folder) const;
};

namespace SampleCellImporter {

/// Import results as the file loader hands them on (see Importers.h).
std::int32_t importInstrument(SamplerEngine& engine, std::int32_t slot, const LocationPath& path);
/// Fills the multi's slots 0..15 from a bank; `request.clearMulti` empties
/// the multi once the bank has been read.
std::int32_t importBank(SamplerEngine& engine, const ImportRequest& request);

/// Conversions of single records (milliseconds, Hz, 0..1 levels).
float envelopeTime(int curve, std::int32_t x); ///< curve 1..3: T1, T2, T3
float sustainLevel(std::int32_t x);
float lfoFrequency(std::int32_t rate);
float volumeDepth(float x, bool cubeRoot);
float level(std::int32_t x); ///< volumes and layer levels: 99 gives 1.0
void convertEnvelope(
    const SampleCellFile::Envelope& record, InternalModulatorSlot& slot, bool isThird, float& depth);
void convertLfo(const SampleCellFile::Lfo& record, InternalModulatorSlot& slot, float& depth);
/// Adds at most one routing: nothing when the slot it would take is full.
void convertModulation(
    Group& group, const SampleCellFile::Modulation& record, std::int32_t& externalCount, bool& filterUsed);
void scaleModulatorAmounts(Group& group, const float depths[5]);
void resetInternalModulator(InternalModulatorSlot& slot);

} // namespace SampleCellImporter

} // namespace zorvik
