// Writes small DLS and GigaSampler files for the tests: the header sequence,
// instruments with regions (and, for Giga files, dimension definitions,
// dimension regions with their wave-sample and 140-byte articulation chunks,
// dimension names and slot values), group names and a wave pool of plain or
// block-compressed waves.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zorvik::test {

// Appends little-endian numbers to strings and wraps finished bodies in chunks. A chunk needs its
// size up front, so callers build a file from the inside out: the innermost body first, then each
// list around it.
struct Riff {
    // Keeps the low 16 bits, so a negative value cast to unsigned comes out as its 16-bit form: -1
    // gives FF FF.
    static void put16(std::string& s, std::uint32_t v)
    {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    static void put32(std::string& s, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    /// A chunk, with a pad byte after an odd body.
    static std::string chunk(const std::string& id, const std::string& body)
    {
        // The id must have four characters, with spaces where needed, as in "fmt "; its length is
        // not checked.
        std::string s = id;
        // The size leaves out the pad byte: a body of 3 bytes is stored with size 3 but takes 12
        // bytes in all.
        put32(s, static_cast<std::uint32_t>(body.size()));
        s += body;
        if (body.size() & 1)
            s.push_back('\0');
        return s;
    }
    // The four characters of the type count as part of the body, so an empty list has size 4.
    static std::string list(const std::string& type, const std::string& body)
    {
        return chunk("LIST", type + body);
    }
    /// A zero-terminated INFO text.
    static std::string text(const std::string& id, const std::string& t)
    {
        // The zero counts in the size: "Bank" is stored with size 5 and then padded.
        return chunk(id, t + std::string(1, '\0'));
    }
};

// One wave of the pool. smallGigaBank() fills this struct by position, so the order of the fields
// matters.
struct GigaWaveSpec {
    std::string name;
    int channels = 1;
    int rate = 44100;
    std::vector<std::int16_t> points; // interleaved; written when data is empty
    std::string data; // raw data bytes (compressed blocks)
    bool compressed = false; // adds "ewav"
    int unityNote = 60;
    // Also the number of loop records written, all with the same start and end.
    std::uint32_t loopCount = 1;
    std::uint32_t loopStart = 0, loopEnd = 0;
    std::int32_t groupIndex = 0;
};

// The wave index goes into the region's "3lnk" table; the other values go into this dimension
// region's own "3ewl" list.
struct GigaDimensionRegionSpec {
    std::uint32_t wave = 0;
    int unityNote = 60;
    int fineTune = 0;
    std::int32_t attenuation = 0;
    bool loop = false;
    // A start and a length here, where GigaWaveSpec has a start and an end.
    std::uint32_t loopStart = 0, loopLength = 0;
    std::array<unsigned char, 140> articulation{};
    std::size_t articulationBytes = 140; // a shorter block is cut
};

// The parts end up in three chunks: the four bytes in "3lnk", the names in "3dnl" and the slot in
// "3ddp". This struct too is filled by position.
struct GigaDimensionSpec {
    unsigned char type = 0, bits = 0, signedByte = 0, split = 0;
    std::string name;
    std::vector<std::string> zoneNames; // "" writes a lone zero byte
    std::int16_t slot = 0;
};

struct GigaRegionSpec {
    int keyLow = 0, keyHigh = 127, velocityLow = 0, velocityHigh = 127;
    // This wave and the note below go into the region's "wlnk" and "wsmp", apart from the values
    // of the dimension regions.
    std::uint32_t wave = 0;
    int unityNote = 60;
    std::vector<GigaDimensionSpec> dimensions; // up to 5
    std::vector<GigaDimensionRegionSpec> dimensionRegions; // Giga only
    bool names = false; // writes "3dnl"
};

struct GigaInstrumentSpec {
    std::string name;
    std::uint32_t bank = 0, program = 0;
    std::vector<GigaRegionSpec> regions;
    // Written as "3ewg", and only when the builder makes a Giga file.
    unsigned char articulatorBytes[12] = {};
};

// build() asks instrument(), region() and wave() for finished lists and joins them under one
// header. With giga off the same specs give a plain DLS file without the Giga chunks. The methods
// are const and change no spec, so one builder can be built again after a field was altered.
struct GigaBuilder {
    bool giga = true;
    std::string bankName = "Fixture Bank";
    std::string software = "zorvik tests";
    std::vector<GigaInstrumentSpec> instruments;
    std::vector<GigaWaveSpec> waves;
    std::vector<std::string> groups = {"Default Sample Group"};
    bool withEinf = false;

    // Gives a body of 20 bytes without a loop and 36 with one. The leading 20 is the size of the
    // fixed part, and the 16 that opens the loop record is the size of that record.
    static std::string wsmp(
        int unity, int fine, std::int32_t attenuation, bool loop, std::uint32_t start, std::uint32_t length)
    {
        std::string b;
        Riff::put32(b, 20);
        Riff::put16(b, static_cast<std::uint32_t>(unity));
        Riff::put16(b, static_cast<std::uint32_t>(fine));
        Riff::put32(b, static_cast<std::uint32_t>(attenuation));
        Riff::put32(b, 0); // options
        Riff::put32(b, loop ? 1 : 0);
        if (loop) {
            Riff::put32(b, 16);
            Riff::put32(b, 0);
            Riff::put32(b, start);
            Riff::put32(b, length);
        }
        return Riff::chunk("wsmp", b);
    }

    std::string region(const GigaRegionSpec& r) const
    {
        std::string b;
        std::string h;
        // Six 16-bit values, 12 bytes: the two ranges, then two zeros.
        for (int v : {r.keyLow, r.keyHigh, r.velocityLow, r.velocityHigh, 0, 0})
            Riff::put16(h, static_cast<std::uint32_t>(v));
        b += Riff::chunk("rgnh", h);
        b += wsmp(r.unityNote, 0, 0, false, 0, 0);
        std::string link;
        Riff::put16(link, 0);
        Riff::put16(link, 0);
        Riff::put32(link, 1);
        // The last word of "wlnk" is the wave's index in the pool table, which the reader test
        // finds as tableIndex.
        Riff::put32(link, r.wave);
        b += Riff::chunk("wlnk", link);
        if (giga) {
            std::string lnk;
            Riff::put32(lnk, static_cast<std::uint32_t>(r.dimensionRegions.size()));
            // Always five entries of 8 bytes; those without a spec are zeros. With the count
            // before them and the 32 indices after them the body has 172 bytes whatever the region
            // holds.
            for (std::size_t d = 0; d < 5; ++d) {
                GigaDimensionSpec s;
                if (d < r.dimensions.size())
                    s = r.dimensions[d];
                lnk.push_back(static_cast<char>(s.type));
                lnk.push_back(static_cast<char>(s.bits));
                lnk.push_back(static_cast<char>(s.signedByte));
                lnk.push_back(static_cast<char>(s.split));
                Riff::put32(lnk, 0);
            }
            for (std::size_t i = 0; i < 32; ++i)
                Riff::put32(lnk, i < r.dimensionRegions.size() ? r.dimensionRegions[i].wave : 0);
            b += Riff::chunk("3lnk", lnk);
            std::string prg;
            for (const GigaDimensionRegionSpec& d : r.dimensionRegions) {
                // The smaller of the two sizes is used, so articulationBytes can shorten the block
                // but never read past the array.
                std::string ewa(reinterpret_cast<const char*>(d.articulation.data()),
                    std::min(d.articulationBytes, d.articulation.size()));
                prg += Riff::list("3ewl",
                    wsmp(d.unityNote, d.fineTune, d.attenuation, d.loop, d.loopStart, d.loopLength)
                        + Riff::chunk("3ewa", ewa));
            }
            // Must come after "3lnk", which states how many dimension regions there are; the
            // reader refuses the file otherwise.
            b += Riff::list("3prg", prg);
            if (r.names) {
                std::string dnl;
                for (std::size_t d = 0; d < r.dimensions.size(); ++d) {
                    // One run of zero-terminated names, the dimension's own first: velocity, soft
                    // and hard take 9 + 5 + 5 = 19 bytes. The digit in the chunk id is the index
                    // of the dimension.
                    std::string run = r.dimensions[d].name + std::string(1, '\0');
                    for (const std::string& z : r.dimensions[d].zoneNames)
                        run += z + std::string(1, '\0');
                    dnl += Riff::chunk("dim" + std::to_string(d), run);
                }
                b += Riff::list("3dnl", dnl);
            }
            // Five 16-bit slot values, 10 bytes, with 0 for the dimensions not in use.
            std::string ddp;
            for (std::size_t d = 0; d < 5; ++d)
                Riff::put16(
                    ddp, static_cast<std::uint16_t>(d < r.dimensions.size() ? r.dimensions[d].slot : 0));
            b += Riff::chunk("3ddp", ddp);
        }
        return Riff::list("rgn ", b);
    }

    std::string instrument(const GigaInstrumentSpec& i) const
    {
        std::string h;
        // The region count is taken from the list itself, so it agrees with the regions written
        // below.
        Riff::put32(h, static_cast<std::uint32_t>(i.regions.size()));
        Riff::put32(h, i.bank);
        Riff::put32(h, i.program);
        std::string regions;
        for (const GigaRegionSpec& r : i.regions)
            regions += region(r);
        std::string b = Riff::list("INFO", Riff::text("INAM", i.name)) + Riff::chunk("insh", h)
            + Riff::list("lrgn", regions);
        if (giga)
            b += Riff::list("lart",
                Riff::chunk("3ewg", std::string(reinterpret_cast<const char*>(i.articulatorBytes), 12)));
        return Riff::list("ins ", b);
    }

    std::string wave(const GigaWaveSpec& w) const
    {
        std::string fmt;
        Riff::put16(fmt, 1);
        Riff::put16(fmt, static_cast<std::uint32_t>(w.channels));
        Riff::put32(fmt, static_cast<std::uint32_t>(w.rate));
        // Bytes per second: 48000 frames in stereo make 48000 * 2 * 2 = 192000.
        Riff::put32(fmt, static_cast<std::uint32_t>(w.rate * w.channels * 2));
        Riff::put16(fmt, static_cast<std::uint32_t>(w.channels * 2));
        Riff::put16(fmt, 16);
        std::string data = w.data;
        // Raw data wins over points. If both are empty the wave gets an empty data chunk.
        if (data.empty())
            for (std::int16_t p : w.points)
                Riff::put16(data, static_cast<std::uint16_t>(p));
        std::string smpl;
        // The third word is the sample period in nanoseconds, cut to a whole number: 22675 for a
        // rate of 44100. The rate must therefore not be 0.
        for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(1000000000.0 / w.rate),
                 static_cast<std::uint32_t>(w.unityNote), 0u, 0u, 0u, w.loopCount, 0u})
            Riff::put32(smpl, v);
        // Six words a loop after the nine of the header, so one loop makes a body of 60 bytes.
        for (std::uint32_t l = 0; l < w.loopCount; ++l)
            for (std::uint32_t v : {l, 0u, w.loopStart, w.loopEnd, 0u, 0u})
                Riff::put32(smpl, v);
        std::string b = Riff::chunk("fmt ", fmt) + Riff::list("INFO", Riff::text("INAM", w.name))
            + Riff::chunk("data", data) + Riff::chunk("smpl", smpl);
        if (giga) {
            std::string gix;
            Riff::put32(gix, static_cast<std::uint32_t>(w.groupIndex));
            b += Riff::chunk("3gix", gix);
        }
        // The chunk marks the wave as compressed and does not alter the data, so the caller must
        // supply blocks that are already compressed.
        if (w.compressed)
            b += Riff::chunk("ewav", std::string(12, '\0'));
        return Riff::list("wave", b);
    }

    std::string build() const
    {
        std::string vers;
        Riff::put16(vers, 0);
        Riff::put16(vers, 2);
        Riff::put32(vers, 0);
        std::string colh;
        Riff::put32(colh, static_cast<std::uint32_t>(instruments.size()));
        std::string lins;
        for (const GigaInstrumentSpec& i : instruments)
            lins += instrument(i);

        std::string pool;
        std::vector<std::uint32_t> offsets;
        for (const GigaWaveSpec& w : waves) {
            // Taken before the wave is appended, so it is the distance from the first wave list to
            // this one, and the first offset is 0.
            offsets.push_back(static_cast<std::uint32_t>(pool.size()));
            pool += wave(w);
        }
        std::string ptbl;
        // The table's header size, then the number of cues, then one offset for each wave in pool
        // order.
        Riff::put32(ptbl, 8);
        Riff::put32(ptbl, static_cast<std::uint32_t>(offsets.size()));
        for (std::uint32_t o : offsets)
            Riff::put32(ptbl, o);

        std::string body = "DLS "
            + Riff::list("INFO", Riff::text("INAM", bankName) + Riff::text("ISFT", software))
            + Riff::chunk("vers", vers) + Riff::chunk("colh", colh)
            + Riff::chunk("dlid", std::string(16, '\x11')) + Riff::list("lins", lins);
        if (giga) {
            std::string names;
            // Fills each name up to a multiple of 64 with at least one zero: "Drums" gets 59, and
            // a name of exactly 64 characters gets another 64.
            for (const std::string& g : groups)
                names += Riff::chunk("3gnm", g + std::string(64 - g.size() % 64, '\0'));
            body += Riff::list("3gri", Riff::list("3gnl", names));
        }
        // The table goes before the pool, because the reader refuses a wave pool that has no table
        // yet.
        body += Riff::chunk("ptbl", ptbl) + Riff::list("wvpl", pool);
        if (withEinf)
            body += Riff::chunk("einf", std::string(2, '\0'));
        return Riff::chunk("RIFF", body);
    }
};

/// A small Giga bank: two instruments (one with two velocity dimension
/// regions over a stereo wave, one plain), three waves, two groups.
inline GigaBuilder smallGigaBank()
{
    GigaBuilder b;
    b.groups = {"Default Sample Group", "Drums"};
    // By position: name, channels, rate, points, data, compressed, note, loop count, loop start,
    // loop end, group.
    GigaWaveSpec sine{"Sine C4", 1, 44100, {}, {}, false, 60, 1, 10, 90, 0};
    // A ramp from -10000 in steps of 397 that starts over on reaching 10000: point 51 is 20247 %
    // 20000 - 10000 = -9753.
    for (int i = 0; i < 200; ++i)
        sine.points.push_back(static_cast<std::int16_t>((i * 397) % 20000 - 10000));
    GigaWaveSpec pad{"Pad Stereo", 2, 48000, {}, {}, false, 64, 1, 0, 50, 1};
    // 240 interleaved values make 120 stereo frames.
    for (int i = 0; i < 240; ++i)
        pad.points.push_back(static_cast<std::int16_t>(i * 100 - 12000));
    GigaWaveSpec kick{"Kick", 1, 22050, {}, {}, false, 36, 1, 0, 0, 1};
    for (int i = 0; i < 100; ++i)
        kick.points.push_back(static_cast<std::int16_t>(i & 1 ? 3000 : -3000));
    b.waves = {sine, pad, kick};

    GigaInstrumentSpec piano;
    piano.name = "Layered Pad";
    piano.program = 5;
    GigaRegionSpec r;
    r.keyLow = 0;
    r.keyHigh = 63;
    r.wave = 1;
    // One bit of velocity gives two zones, matching the two names and the two dimension regions
    // set below.
    r.dimensions = {GigaDimensionSpec{0x82, 1, 0, 64, "velocity", {"soft", "hard"}, 3}};
    r.names = true;
    GigaDimensionRegionSpec soft;
    soft.wave = 0;
    soft.unityNote = 60;
    soft.loop = true;
    soft.loopStart = 10;
    // 80 from 10 on ends at 90, the same stretch as the loop of the first wave.
    soft.loopLength = 80;
    // Copied after the loop is set, so both share it and differ only in wave and note.
    GigaDimensionRegionSpec hard = soft;
    hard.wave = 1;
    hard.unityNote = 64;
    r.dimensionRegions = {soft, hard};
    // Takes the keys from 64 up, where the first region stops, and has one dimension region
    // without any dimension.
    GigaRegionSpec upper;
    upper.keyLow = 64;
    upper.keyHigh = 127;
    upper.wave = 0;
    upper.dimensionRegions = {soft};
    piano.regions = {r, upper};

    GigaInstrumentSpec drum;
    drum.name = "Kick Drum";
    drum.program = 36;
    GigaRegionSpec k;
    // The drum sounds on a single key.
    k.keyLow = k.keyHigh = 36;
    k.wave = 2;
    GigaDimensionRegionSpec kd;
    kd.wave = 2;
    kd.unityNote = 36;
    k.dimensionRegions = {kd};
    drum.regions = {k};
    b.instruments = {piano, drum};
    return b;
}

} // namespace zorvik::test
