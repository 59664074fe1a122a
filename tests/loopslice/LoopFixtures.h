#pragma once
// Test-side writers of loop files: a QPAC encoder that mirrors the decoder,
// a QLX2 file writer whose every chunk can be bent to violate one check, and
// AIFF-based QLX1 / Rendivo fixtures made from sox output with MARK, INST and
// APPL chunks appended.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

void putBE16(Bytes& b, uint32_t v);
void putBE32(Bytes& b, uint32_t v);
void putString(Bytes& b, const std::string& s);
void putVersion(Bytes& b, int major, int minor, int bugFix);
/// A plain chunk (code, size, data, pad byte when odd).
Bytes chunk(const std::string& code, const Bytes& data);
/// A "CAT " container of the given type around already framed children.
Bytes cat(const std::string& type, const Bytes& children);

/// Turns a string of '0'/'1' into big-endian words (zero padded).
Bytes bitsToBytes(const std::string& bits);

/// Mirrors the decoder's adaptive state exactly and writes the bit stream.
class QpacEncoder {
public:
    Bytes encodeMono(const std::vector<int16_t>& samples);
    /// Interleaved left/right.
    Bytes encodeStereo(const std::vector<int16_t>& frames);

private:
    struct State {
        int32_t v[5] = {0, 0, 0, 0, 0};
        uint32_t a[5] = {2560, 2560, 2560, 2560, 2560};
    };
    void encodeValue(State& s, int32_t doubledTarget);
    void bit(uint32_t b);
    void bits(uint32_t value, int k);
    Bytes finish();
    State st_[2];
    std::vector<uint32_t> words_;
    uint64_t acc_ = 0;
    int accBits_ = 0;
};

struct Qlx2Slice {
    uint32_t position = 0;
    uint32_t length = 0;
    int16_t level = 32767;
    uint8_t flags = 0;
};

struct Qlx2Layout {
    // HEAD
    uint32_t magic = 0x490CF18D;
    int version[3] = {2, 0, 0};
    uint8_t versionMark = 0xBC;
    bool reservedNonZero = false;
    // CREI
    bool withCreator = true;
    std::string creator[5] = {"author", "company", "loop name", "genre", "comment"};
    // GLOB
    std::optional<uint32_t> globSliceCount; ///< default: number of slices
    uint16_t bars = 1;
    uint8_t beats = 0, numerator = 4, denominator = 4, sensitivity = 50;
    uint16_t gate = 0, gain = 1000;
    int16_t pitch = 0;
    uint32_t tempo = 120000;
    bool sliceExport = true, sequencerFlag = false;
    // DVNO
    int dvnoVersion[3] = {2, 0, 0};
    bool sequencerMode = true, secondFlag = false;
    uint32_t unusedCount = 0;
    std::optional<uint32_t> slicesInLoop;
    // SLCL
    std::vector<Qlx2Slice> slices;
    bool nestedContainerInSlices = false;
    bool foreignChunkInSlices = false;
    // DEVL
    bool trshOn = true;
    int16_t trsh[3] = {21, 1023, 40};
    bool eqOn = false;
    int16_t eq[8] = {15, 100, 0, 1000, 2500, 0, 1000, 20000};
    bool compOn = false;
    int16_t comp[4] = {77, 39, 193, 350};
    // SINF
    uint8_t channels = 1, depthCode = 3;
    uint32_t rate = 44100;
    std::optional<uint32_t> length, loopStart, loopEnd; ///< default: whole sample
    // SDAT: encoded from samples (interleaved when stereo) unless given
    std::vector<int16_t> samples;
    std::optional<Bytes> sdat;
    /// Chunks left out ("CREI", "SLCL", "DEVL", "TRSH", "SINF", "SDAT", ...).
    std::set<std::string> omit;
};

Bytes writeQlx2(const Qlx2Layout& layout);

/// A QLX2 loop of `frames` frames with slices every `sliceEvery` frames over
/// decaying noise bursts, one bar of 4/4 at the tempo that fits.
Qlx2Layout makeLoop(int channels, int32_t frames, int32_t sliceEvery, uint32_t rate = 44100);

/// The whole file (empty when it cannot be read).
Bytes readFile(const std::string& path);

/// Test signals.
std::vector<int16_t> silence(size_t n);
std::vector<int16_t> noise(size_t n, uint32_t seed);
std::vector<int16_t> sineMix(size_t n, uint32_t rate);
std::vector<int16_t> square(size_t n, int period);

/// A mono 16-bit AIFF made by sox holding `samples` at `rate`.
Bytes soxAiff(const std::vector<int16_t>& samples, uint32_t rate, int channels = 1, int bits = 16);
/// Appends a chunk to a FORM and fixes the FORM size.
void appendChunk(Bytes& form, const std::string& code, const Bytes& data);
/// MARK with markers (id, position) and INST with a sustain loop between ids 1 and 2.
void appendLoop(Bytes& form, int32_t start, int32_t end, int playMode = 1);

struct Qlx1Entry {
    uint32_t source, frames, position;
};
Bytes qlx1Payload(uint32_t loopTicks, const std::vector<Qlx1Entry>& entries, uint32_t tempo = 120000,
    std::optional<uint16_t> storedCount = std::nullopt, int versionMajor = 1);

struct RendivoEntry {
    uint8_t typeCode = 0;
    bool flag = false;
    uint32_t position = 0;
    uint16_t level = 32767;
};
struct RendivoLayout {
    uint8_t numerator = 4, denominator = 4;
    uint16_t bars = 1;
    uint8_t beats = 0;
    uint32_t tempo = 120000;
    bool sliceExport = true, sequencerFlag = false, useStoredTempo = false;
    uint16_t transient = 0, sensitivity10 = 990;
    int versionMajor = 1, versionMinor = 0;
    std::vector<RendivoEntry> entries;
    std::optional<uint16_t> storedCount;
};
Bytes rendivoPayload(const RendivoLayout& layout);

/// APPL data: signature then payload.
Bytes appl(const std::string& signature, const Bytes& payload);

} // namespace fixtures
