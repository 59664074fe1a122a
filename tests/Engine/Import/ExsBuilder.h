// Writes EXS24 instrument files for the tests in either byte order: a header,
// zone, group and sample records and an optional parameter chunk, each after
// a four-byte chunk word, with the record fields the reader uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::test {

// Fields go into the record as given. group and sample are not checked against the builder's
// lists, so a test can store an index that points nowhere.
struct ExsTestZone {
    std::uint8_t options = 8; // own velocity range
    std::uint8_t root = 60;
    std::int8_t fine = 0, pan = 0, volume = 0, coarse = 0;
    std::uint8_t lowKey = 0, highKey = 127, lowVelocity = 1, highVelocity = 127;
    std::int32_t start = 0, end = 0, loopStart = 0, loopEnd = 0, crossfade = 0;
    std::int8_t loopOn = 0;
    std::int32_t group = 0, sample = 0;
    std::string name = "zone";
};

struct ExsTestGroup {
    std::int8_t volume = 0, pan = 0, polyphony = 0;
    std::uint8_t lowVelocity = 1, highVelocity = 127;
};

struct ExsTestSample {
    std::string file;
    std::string folder; // as stored
    std::int32_t rate = 44100;
};

// Fill in the fields, then call build, which returns the file's bytes and leaves the builder
// unchanged. The override fields alter just the stored counts, not the records that follow, so a
// file can claim more or fewer entries than it holds.
struct ExsBuilder {
    bool bigEndian = false;
    std::vector<ExsTestZone> zones;
    std::vector<ExsTestGroup> groups;
    std::vector<ExsTestSample> samples;
    std::vector<std::pair<std::uint8_t, std::int16_t>> parameters;
    bool parameterChunk = false;
    bool parameterSignature = true;
    std::int64_t parameterCount = -1; // the stored n; -1: the real count
    std::int32_t zoneCountOverride = -1;

    // Overwrites four bytes already present in s; at + 3 must lie inside it. 0x01020304 becomes 01
    // 02 03 04 in big-endian order and 04 03 02 01 otherwise.
    void put32(std::string& s, std::size_t at, std::int32_t v) const
    {
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            s[at + static_cast<std::size_t>(i)]
                = static_cast<char>((u >> (8 * (bigEndian ? 3 - i : i))) & 0xFF);
    }
    // The name starts at byte 4 and is cut to 63 bytes, so it ends by byte 66 and byte 67 stays
    // zero as its terminator. Fields can therefore start at 68, and size must be at least 67 for
    // the copy to fit.
    std::string record(std::size_t size, const std::string& name) const
    {
        std::string r(size, '\0');
        std::memcpy(r.data(), bigEndian ? "SOBT" : "TBOS", 4);
        std::memcpy(r.data() + 4, name.data(), std::min<std::size_t>(name.size(), 63));
        return r;
    }
    /// The chunk word before a record; its first byte tells the byte order.
    std::string chunkWord(std::uint8_t type) const
    {
        // The header's type 0 is stored as 1, because four zero bytes would look the same in both
        // orders. The file thus starts with 01 00 00 00 or 00 00 00 01, and a zone's chunk word
        // has the same value as the header's.
        std::string w(4, '\0');
        w[bigEndian ? 3 : 0] = static_cast<char>(type == 0 ? 1 : type);
        return w;
    }

    std::string build() const
    {
        // Each record adds its size plus four bytes for the chunk word: one zone, one group and
        // one sample without parameters make 112 + 184 + 160 + 424 = 880 bytes.
        std::string out = chunkWord(0);
        std::string h = record(108, "instrument");
        put32(h, 72, zoneCountOverride >= 0 ? zoneCountOverride : static_cast<std::int32_t>(zones.size()));
        put32(h, 76, static_cast<std::int32_t>(groups.size()));
        put32(h, 80, static_cast<std::int32_t>(samples.size()));
        put32(h, 84, parameterChunk ? 1 : 0);
        out += h;
        for (const ExsTestZone& z : zones) {
            // Offsets count from the record's signature, not from the chunk word before it. Bytes
            // not set here stay zero from record().
            std::string r = record(180, z.name);
            r[68] = static_cast<char>(z.options);
            r[69] = static_cast<char>(z.root);
            r[70] = static_cast<char>(z.fine);
            r[71] = static_cast<char>(z.pan);
            r[72] = static_cast<char>(z.volume);
            r[74] = static_cast<char>(z.lowKey);
            r[75] = static_cast<char>(z.highKey);
            r[77] = static_cast<char>(z.lowVelocity);
            r[78] = static_cast<char>(z.highVelocity);
            put32(r, 80, z.start);
            put32(r, 84, z.end);
            put32(r, 88, z.loopStart);
            put32(r, 92, z.loopEnd);
            put32(r, 96, z.crossfade);
            r[101] = static_cast<char>(z.loopOn);
            r[148] = static_cast<char>(z.coarse);
            put32(r, 156, z.group);
            put32(r, 160, z.sample);
            out += chunkWord(1) + r;
        }
        for (const ExsTestGroup& g : groups) {
            std::string r = record(156, "group");
            r[68] = static_cast<char>(g.volume);
            r[69] = static_cast<char>(g.pan);
            r[70] = static_cast<char>(g.polyphony);
            r[73] = static_cast<char>(g.lowVelocity);
            r[74] = static_cast<char>(g.highVelocity);
            out += chunkWord(2) + r;
        }
        for (const ExsTestSample& s : samples) {
            std::string r = record(420, s.file);
            put32(r, 76, s.rate);
            // Cut to 255 bytes, so the folder ends by byte 402 and a zero follows it inside the
            // 420-byte record.
            std::memcpy(r.data() + 148, s.folder.data(), std::min<std::size_t>(s.folder.size(), 255));
            out += chunkWord(3) + r;
        }
        if (parameterChunk) {
            std::string r = record(68, "parameters");
            if (!parameterSignature)
                std::memcpy(r.data(), "XXXX", 4);
            // The count sits right after the 68-byte record. parameterCount is 64 bits wide so
            // that negative can mean the real count while large values still reach the file:
            // 4294967295 is stored as four FF bytes.
            std::string n(4, '\0');
            put32(n, 0,
                static_cast<std::int32_t>(
                    parameterCount >= 0 ? parameterCount : std::int64_t(parameters.size())));
            r += n;
            // All the ids come first, one byte each, then all the values, two bytes each in the
            // file's byte order. Two parameters give 68 + 4 + 2 + 4 = 78 bytes after the chunk
            // word.
            for (const auto& p : parameters)
                r.push_back(static_cast<char>(p.first));
            for (const auto& p : parameters) {
                const auto v = static_cast<std::uint16_t>(p.second);
                if (bigEndian) {
                    r.push_back(static_cast<char>(v >> 8));
                    r.push_back(static_cast<char>(v & 0xFF));
                } else {
                    r.push_back(static_cast<char>(v & 0xFF));
                    r.push_back(static_cast<char>(v >> 8));
                }
            }
            out += chunkWord(4) + r;
        }
        return out;
    }
};

} // namespace zorvik::test
