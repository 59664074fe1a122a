// Writes small SoundFont 2 files for the tests, with switches for the ways a
// damaged or unusual file differs from a sound one.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zorvik::test {

// Plain fields describing a bank are turned into the bytes of a SoundFont file. Tests set the
// fields and call build(), which works from the inside out: records are appended to strings,
// strings become chunks, chunks fill the INFO, sdta and pdta lists, and those fill the outer RIFF
// chunk. Each size field is therefore taken from a finished body. Once an instrument is set,
// build() passes the work to buildWithZones(). Building changes no field, so one builder can be
// altered and built again.
struct Sf2TestSample {
    std::string name;
    std::uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0;
    std::uint32_t rate = 44100;
    std::uint8_t rootKey = 60;
    std::int8_t correction = 0;
    std::uint16_t link = 0;
    std::uint16_t type = 1;
};

/// One generator: its operator and amount (a range packs low | high << 8).
struct Sf2Gen {
    std::uint16_t op;
    std::int16_t amount;
    // Low 36 and high 60 give 60 * 256 + 36 = 15396. With both ends at most 127 the result stays
    // positive in 16 bits.
    static Sf2Gen range(std::uint16_t op, int low, int high)
    {
        return {op, static_cast<std::int16_t>(low | (high << 8))};
    }
};
using Sf2ZoneGens = std::vector<Sf2Gen>;

struct Sf2TestInstrument {
    std::string name;
    std::vector<Sf2ZoneGens> zones;
};

struct Sf2Builder {
    std::uint16_t major = 2, minor = 1;
    std::vector<std::string> presets = {"Piano", "Strings"}; // "EOP" is added
    // Filler bytes after the last whole "phdr" record, making the chunk size no multiple of the
    // record size.
    std::size_t phdrExtraBytes = 0;
    std::vector<Sf2TestSample> samples;
    bool terminalSample = true; // the "EOS" record
    bool shdrLast = true; // "shdr" ends the file
    std::vector<std::int16_t> points;
    // Chunk ids are looked up by maybe() and list types by build(). Whatever is written with
    // chunk() directly, such as "INAM", cannot be left out.
    std::set<std::string> omit; // chunk ids (or list types) left out
    bool modulators = false; // add "pmod" and "imod"
    std::string formType = "sfbk";
    bool sdtaLast = false; // the sample data list ends the file
    // Allows byte counts that whole 16-bit points cannot give. An empty string means that points
    // is used.
    std::string rawSampleData; // bytes of "smpl" instead of points, when set
    // With instruments set, each preset i gets the zones presetZones[i]
    // (missing entries: none) and the instruments their zones; otherwise
    // every preset shares one empty zone as before.
    std::vector<std::vector<Sf2ZoneGens>> presetZones;
    std::vector<Sf2TestInstrument> instruments;

    // Low byte first, as RIFF files require, whatever the byte order of the host.
    static void put16(std::string& s, std::uint16_t v)
    {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    static void put32(std::string& s, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    // The field is always 20 bytes, padded with zeros. A name of 20 characters fills it without a
    // terminating zero, and a longer one is cut.
    static void putName(std::string& s, const std::string& name)
    {
        char n[20] = {};
        std::memcpy(n, name.data(), name.size() < 20 ? name.size() : 20);
        s.append(n, 20);
    }
    // The size counts the body only, without the 8 bytes of id and size.
    static std::string chunk(const std::string& id, const std::string& body)
    {
        std::string s = id;
        put32(s, static_cast<std::uint32_t>(body.size()));
        return s + body;
    }
    // The list type is part of the body, so the stored size is 4 larger than the contents.
    static std::string list(const std::string& type, const std::string& body)
    {
        return chunk("LIST", type + body);
    }
    std::string maybe(const std::string& id, const std::string& body) const
    {
        return omit.count(id) ? std::string() : chunk(id, body);
    }

    // Each record takes 46 bytes: 20 for the name, five 32-bit numbers, two single bytes and two
    // 16-bit numbers.
    std::string shdrBody() const
    {
        std::string s;
        // The terminal record goes into a copy, so samples still holds just what the test put
        // there.
        std::vector<Sf2TestSample> all = samples;
        if (terminalSample)
            all.push_back(Sf2TestSample{"EOS", 0, 0, 0, 0, 0, 0, 0, 0, 0});
        for (const Sf2TestSample& x : all) {
            putName(s, x.name);
            put32(s, x.start);
            put32(s, x.end);
            put32(s, x.loopStart);
            put32(s, x.loopEnd);
            put32(s, x.rate);
            s.push_back(static_cast<char>(x.rootKey));
            s.push_back(static_cast<char>(x.correction));
            put16(s, x.link);
            put16(s, x.type);
        }
        return s;
    }

    std::string build() const
    {
        std::string ifil;
        put16(ifil, major);
        put16(ifil, minor);
        // The explicit length keeps a zero byte in the name: 9 characters and one zero make 10
        // bytes.
        std::string infoBody = maybe("ifil", ifil) + chunk("INAM", std::string("Test bank\0\0", 10));

        std::string smpl = rawSampleData;
        for (std::int16_t p : rawSampleData.empty() ? points : std::vector<std::int16_t>{})
            put16(smpl, static_cast<std::uint16_t>(p));

        // The zone path has a fixed layout: it writes all three lists, "smpl", "pmod" and "imod"
        // every time, with "shdr" last in "pdta" and "pdta" last in the file.
        if (!instruments.empty())
            return buildWithZones(infoBody, smpl);
        std::string phdr;
        std::vector<std::string> names = presets;
        names.push_back("EOP");
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A preset record takes 38 bytes: the 20-byte name, three 16-bit numbers and three
            // 32-bit ones.
            putName(phdr, names[i]);
            put16(phdr, static_cast<std::uint16_t>(i)); // preset number
            put16(phdr, 0); // bank
            put16(phdr, static_cast<std::uint16_t>(i)); // bag index
            put32(phdr, 0);
            put32(phdr, 0);
            put32(phdr, 0);
        }
        phdr.append(phdrExtraBytes, '\x5A');
        // Four zero bytes serve as an empty bag and as the terminal generator. Two such bags make
        // one zone without generators plus the terminal bag.
        std::string four(4, '\0'), inst;
        putName(inst, "Inst");
        put16(inst, 0);
        putName(inst, "EOI");
        // An instrument's bags end where the next record's begin, so the 1 here gives "Inst" bag 0
        // alone.
        put16(inst, 1);

        std::string pdtaBody = maybe("phdr", phdr) + maybe("pbag", four + four)
            + (modulators ? chunk("pmod", std::string(10, '\0')) : std::string()) + maybe("pgen", four)
            + maybe("inst", inst) + maybe("ibag", four + four)
            + (modulators ? chunk("imod", std::string(10, '\0')) : std::string()) + maybe("igen", four);
        std::string shdr = maybe("shdr", shdrBody());
        pdtaBody = shdrLast ? pdtaBody + shdr : shdr + pdtaBody;

        std::string body = formType;
        if (!omit.count("INFO"))
            body += list("INFO", infoBody);
        const std::string sdta = omit.count("sdta") ? std::string() : list("sdta", maybe("smpl", smpl));
        if (!sdtaLast)
            body += sdta;
        if (!omit.count("pdta"))
            body += list("pdta", pdtaBody);
        if (sdtaLast)
            body += sdta;
        return chunk("RIFF", body);
    }

    /// Bags and generators of a list of zones, each zone's generators in
    /// the order given; the terminal bag points past the last generator.
    static void zonesTo(const std::vector<Sf2ZoneGens>& zones, std::string& bags, std::string& gens,
        std::size_t& bagCount, std::size_t& genCount)
    {
        for (const Sf2ZoneGens& z : zones) {
            // A bag stores how many generators were written before it. Zones of 2 and 3 generators
            // store 0 and 2, and the terminal bag then stores 5. Both counts run on across calls,
            // so indices stay right for the chunk as a whole.
            put16(bags, static_cast<std::uint16_t>(genCount));
            put16(bags, 0);
            ++bagCount;
            for (const Sf2Gen& g : z) {
                put16(gens, g.op);
                put16(gens, static_cast<std::uint16_t>(g.amount));
                ++genCount;
            }
        }
    }

    std::string buildWithZones(const std::string& infoBody, const std::string& smpl) const
    {
        std::string phdr, pbag, pgen, inst, ibag, igen;
        std::size_t bags = 0, gens = 0;
        // The extra round writes the terminal "EOP" record, whose bag index is the total number of
        // bags and so closes the last preset.
        for (std::size_t i = 0; i <= presets.size(); ++i) {
            putName(phdr, i < presets.size() ? presets[i] : "EOP");
            put16(phdr, static_cast<std::uint16_t>(i));
            put16(phdr, 0);
            put16(phdr, static_cast<std::uint16_t>(bags));
            put32(phdr, 0);
            put32(phdr, 0);
            put32(phdr, 0);
            // A preset without an entry adds no bags. The next record then repeats the same bag
            // index, which means no zones.
            if (i < presets.size() && i < presetZones.size())
                zonesTo(presetZones[i], pbag, pgen, bags, gens);
        }
        // Closes the last zone: its generators end at this index.
        put16(pbag, static_cast<std::uint16_t>(gens));
        put16(pbag, 0);
        pgen.append(4, '\0');
        // Instruments index their own "ibag" and "igen" chunks, so counting starts again from 0.
        bags = gens = 0;
        for (std::size_t i = 0; i <= instruments.size(); ++i) {
            putName(inst, i < instruments.size() ? instruments[i].name : "EOI");
            put16(inst, static_cast<std::uint16_t>(bags));
            if (i < instruments.size())
                zonesTo(instruments[i].zones, ibag, igen, bags, gens);
        }
        put16(ibag, static_cast<std::uint16_t>(gens));
        put16(ibag, 0);
        igen.append(4, '\0');
        // One zero record, used as the terminal entry of both "pmod" and "imod".
        std::string pmod(10, '\0');
        std::string pdtaBody = maybe("phdr", phdr) + maybe("pbag", pbag) + chunk("pmod", pmod)
            + maybe("pgen", pgen) + maybe("inst", inst) + maybe("ibag", ibag) + chunk("imod", pmod)
            + maybe("igen", igen) + maybe("shdr", shdrBody());
        std::string body
            = formType + list("INFO", infoBody) + list("sdta", chunk("smpl", smpl)) + list("pdta", pdtaBody);
        return chunk("RIFF", body);
    }
};

} // namespace zorvik::test
