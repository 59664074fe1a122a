/*
 * Parses a RIFF file of type DLS, with its GIG extensions, into a DlsCollection, and indexes the
 * data blocks of single waves on request. DlsReader::read opens the file and walk checks its
 * header; DlsTreeWalk then lists the children of each list, sorts them by what depends on what,
 * and calls the DlsWalk handler that kHooks names for each. The handlers share the file position,
 * a read limit and the collection's current instrument, region and wave indexes, so their order
 * matters. decodeWave and waveFrameCount work afterwards from the path and collection that read
 * left behind.
 */
#include "Engine/Samples/DlsReader.h"

#include "gp/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik {

// The positions matter: info() stores texts by index and picks out 10 (INAM) and 13 (ISFT) by
// number.
const char* const kDlsInfoIds[kDlsInfoTextCount] = {"IARL", "IART", "ICMS", "ICMT", "ICOP", "ICRD", "IENG",
    "IGNR", "IKEY", "IMED", "INAM", "IPRD", "ISBJ", "ISFT", "ISRC", "ISRF", "ITCH"};

const DlsWave* DlsCollection::wave(int i) const
{
    // The index is checked against the stored vector as well as waveCount(), so a caller gets null
    // rather than an element outside the vector.
    if (!waves || i < 0 || i >= waveCount() || static_cast<std::size_t>(i) >= waves->size())
        return nullptr;
    return &(*waves)[static_cast<std::size_t>(i)];
}

double dlsPowerScale(std::int32_t v)
{
    // The factor is 1 / (1200 * 65536), so 0 gives 1.0, 78643200 gives 2.0 and -78643200 gives
    // 0.5.
    return std::pow(2.0, static_cast<double>(v) * 1.2715657552083334e-08);
}

double dlsLogScale(std::int32_t v)
{
    // This is ln(1 + 2v / 127) / 1.7: 0 gives 0 and 127 gives ln 3 / 1.7, about 0.646. The
    // logarithm has a real value for v of -63 and above.
    return std::log(1.0 + 2.0 * static_cast<double>(v) * 0.007874015748031496) * 0.5882352941176471;
}

namespace {

// Size of the text buffer with its terminator, and also the most that dnl3() reads of one name
// chunk.
constexpr std::size_t kChunkBufferBytes = 1024;
// Smallest size of an instrument, region or wave list in the file: "LIST",
// size and type. Counts from the file are capped by what could follow.
constexpr std::int64_t kListHeaderBytes = 12;

// Reads little-endian fields from a chunk body; past the end it gives zeros.
class Body {
public:
    // Keeps a reference, not a copy, so the vector must outlive the Body.
    explicit Body(const std::vector<unsigned char>& b)
        : m_b(b)
    {
    }
    std::uint32_t u32()
    {
        // Built byte by byte, so a field cut off by the end keeps the bytes that exist: a last 34
        // 12 reads as 0x1234.
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
    std::uint16_t u16()
    {
        const unsigned lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }
    std::int8_t s8() { return static_cast<std::int8_t>(byte()); }
    // The position moves on even past the end, which keeps later fields at their nominal offsets;
    // left() then stays 0.
    unsigned char byte() { return m_at < m_b.size() ? m_b[m_at++] : (++m_at, 0); }
    void skip(std::size_t n) { m_at += n; }
    std::size_t left() const { return m_at < m_b.size() ? m_b.size() - m_at : 0; }
    std::size_t size() const { return m_b.size(); }

private:
    const std::vector<unsigned char>& m_b;
    std::size_t m_at = 0;
};

std::uint32_t le32(const unsigned char* p)
{
    return bytes::loadLE32(p);
}

// A text of at most 1023 bytes, up to its first zero byte.
String textOf(const unsigned char* p, std::size_t n)
{
    // The zeroed buffer is one byte longer than the longest copy, so the text is terminated even
    // when the chunk holds no zero byte.
    n = std::min(n, kChunkBufferBytes - 1);
    char buffer[kChunkBufferBytes] = {};
    // An empty chunk's bytes may have no storage at all.
    if (n > 0)
        std::memcpy(buffer, p, n);
    return String(buffer);
}

std::int32_t fix(std::int32_t v)
{
    // Drops 16 fraction bits by division, which truncates toward zero: 98304 (1.5) gives 1 and
    // -98304 gives -1, where a shift would give -2.
    return v / 65536;
}
std::int32_t bit(unsigned char b, int n)
{
    return (b >> n) & 1;
}
std::int32_t mix(unsigned char b)
{
    // Keeps bit 7, moves bits 1 to 6 down by one and drops bit 0: 0x85 becomes 0x82. Where bit 0
    // matters, the caller fetches it separately with bit().
    return (b & 0x80) | ((b & 0x7E) >> 1);
}

// The state the chunk handlers share while one file is walked. A handler starts with the file just
// after the chunk's id, or after the list type for a list, and reads no size that reaches past
// limit. It finds its target through the collection's current indexes, so the handler of the
// enclosing list must have run before.
struct DlsWalk {
    File& f;
    DlsCollection& c;
    std::int64_t limit = 0; // the end of the list being read, within the file
    // Set by colh(); DlsReader::walk rejects a file in which it is still false at the end.
    bool haveCollectionHeader = false;

    // kBroken from one handler ends the whole walk, and read() then reports kDlsNotDls.
    enum Step { kGoOn, kBroken };
    /// The body of "3lnk": region count, five 8-byte dimensions, 32 wave indices.
    static constexpr std::size_t kGigaLinksBodySize = 4 + 5 * 8 + 32 * 4;

    std::int64_t pos() { return f.tell(); }
    bool readRaw(void* p, std::size_t n) { return f.read(p, n) == n; }
    bool readId(char (&id)[5])
    {
        // The fifth byte stays zero, so the id is also a terminated string.
        std::memset(id, 0, sizeof id);
        return readRaw(id, 4);
    }
    bool read32(std::uint32_t& v)
    {
        unsigned char b[4];
        if (!readRaw(b, 4))
            return false;
        v = le32(b);
        return true;
    }
    bool expect(const char* id)
    {
        // Four bytes are consumed even when they do not match.
        char got[5];
        return readId(got) && std::memcmp(got, id, 4) == 0;
    }

    // The size field and body of a sized chunk, which must lie inside the
    // form. The walk goes on at the body's end.
    bool body(std::vector<unsigned char>& out)
    {
        std::uint32_t size;
        if (!read32(size))
            return false;
        const std::int64_t at = pos();
        // Checked before the resize, so that a false size of some gigabytes fails here instead of
        // being allocated. Subtracting from limit keeps the comparison free of overflow.
        if (at < 0 || static_cast<std::int64_t>(size) > limit - at)
            return false;
        out.resize(size);
        return size == 0 || readRaw(out.data(), size);
    }
    // Like body, without reading it: returns the size and moves past it.
    bool skipBody(std::uint32_t& size, std::uint32_t atLeast = 0)
    {
        // With atLeast 4, a size of 0 and 10 bytes left moves 4 bytes on; with 2 bytes left it
        // moves 2.
        if (!read32(size))
            return false;
        const std::int64_t at = pos();
        if (at < 0 || static_cast<std::int64_t>(size) > limit - at)
            return false;
        // A short chunk still skips atLeast bytes, up to the end of the form.
        const std::int64_t step = std::min<std::int64_t>(std::max<std::uint32_t>(size, atLeast), limit - at);
        return f.seek(step, true) == kFileOk;
    }
    std::int64_t bytesLeft() { return std::max<std::int64_t>(0, limit - pos()); }

    DlsInstrument* instrument()
    {
        // A current index of -1 means that no instrument has been entered yet, and gives null like
        // an index past the end.
        if (!c.instruments || c.currentInstrument < 0
            || static_cast<std::size_t>(c.currentInstrument) >= c.instruments->size())
            return nullptr;
        return &(*c.instruments)[static_cast<std::size_t>(c.currentInstrument)];
    }
    DlsRegion* region()
    {
        // Regions belong to the current instrument, so the region index has meaning only together
        // with the instrument index.
        DlsInstrument* i = instrument();
        if (!i || !i->regions || c.currentRegion < 0
            || static_cast<std::size_t>(c.currentRegion) >= i->regions->size())
            return nullptr;
        return &(*i->regions)[static_cast<std::size_t>(c.currentRegion)];
    }
    DlsWave* wave()
    {
        if (!c.waves || c.currentWave < 0 || static_cast<std::size_t>(c.currentWave) >= c.waves->size())
            return nullptr;
        return &(*c.waves)[static_cast<std::size_t>(c.currentWave)];
    }
    GigaDimensionRegion* dimensionRegionAtCursor(DlsRegion& r)
    {
        // The cursor starts at 0 in prg3() and is advanced by ewa3(). Once every dimension region
        // has had its articulation this gives null, and a surplus chunk counts as damage.
        if (!r.dimensionRegions || r.dimensionRegionCursor < 0
            || static_cast<std::size_t>(r.dimensionRegionCursor) >= r.dimensionRegions->size())
            return nullptr;
        return &(*r.dimensionRegions)[static_cast<std::size_t>(r.dimensionRegionCursor)];
    }

    // INFO reading: sub-chunks whose identifiers are INFO identifiers, into
    // the current wave, the current instrument or the collection.
    Step info()
    {
        for (;;) {
            char id[5];
            const std::int64_t at = pos();
            if (at >= limit || !readId(id)) {
                // The text list ends at its limit or at the first id that is not in kDlsInfoIds;
                // the position goes back to that id and this is not an error.
                f.seek(at, false);
                return kGoOn;
            }
            int index = -1;
            for (int i = 0; i < kDlsInfoTextCount; ++i)
                if (std::memcmp(id, kDlsInfoIds[i], 4) == 0)
                    index = i;
            if (index < 0) {
                f.seek(at, false);
                return kGoOn;
            }
            std::vector<unsigned char> text;
            if (!body(text))
                return kBroken;
            // The terminator and pad bytes, up to the end of the form.
            unsigned char b = 0;
            while (pos() < limit && f.read(&b, 1) == 1 && b == 0) { }
            // A byte other than zero already belongs to the next id, so the position steps back by
            // one.
            if (b != 0)
                f.seek(-1, true);
            const String s = textOf(text.data(), text.size());
            // The indexes decide the owner. The collection's INFO is ranked first among its
            // children and so arrives while the instrument index is still -1; an instrument's
            // arrives before the wave pool is entered.
            if (c.currentInstrument == -1) {
                c.infoTexts[static_cast<std::size_t>(index)] = s;
            } else if (c.currentWave == -1) {
                if (DlsInstrument* ins = instrument()) {
                    if (index == 10)
                        ins->name = s;
                    else if (index == 13)
                        ins->softwareText = s;
                }
            } else if (DlsWave* w = wave()) {
                if (index == 10)
                    w->name = s;
            }
        }
    }

    // --- list types -----------------------------------------------------
    Step lins()
    {
        c.currentInstrument = -1;
        // The count comes from "colh", which rankOf puts ahead of this list. Each instrument needs
        // at least 12 bytes, so with 1200 bytes left a count above 100 is refused before anything
        // is allocated.
        if (c.instrumentCount < 0 || c.instrumentCount > bytesLeft() / kListHeaderBytes)
            return kBroken;
        c.instruments
            = std::make_unique<std::vector<DlsInstrument>>(static_cast<std::size_t>(c.instrumentCount));
        return kGoOn;
    }
    Step ins()
    {
        // The vector was sized by lins() and does not grow: more instruments in the file than the
        // header declared is damage.
        if (!c.instruments || c.currentInstrument + 1 >= static_cast<std::int32_t>(c.instruments->size()))
            return kBroken;
        ++c.currentInstrument;
        // Starts the region index afresh, so that this instrument's first region becomes index 0.
        c.currentRegion = -1;
        return kGoOn;
    }
    Step lrgn()
    {
        c.currentRegion = -1;
        DlsInstrument* i = instrument();
        // regionCount was set by insh(), which is ranked before this list; it is capped by the
        // bytes left just as the instrument count is.
        if (!i || i->regionCount > static_cast<std::uint64_t>(bytesLeft() / kListHeaderBytes))
            return kBroken;
        i->regions = std::make_unique<std::vector<DlsRegion>>(i->regionCount);
        return kGoOn;
    }
    Step rgn()
    {
        DlsInstrument* i = instrument();
        // As with instruments, a region beyond the declared count is damage.
        if (!i || !i->regions || c.currentRegion + 1 >= static_cast<std::int32_t>(i->regions->size()))
            return kBroken;
        ++c.currentRegion;
        return kGoOn;
    }
    Step prg3()
    {
        DlsRegion* r = region();
        if (r && r->unknownLayout)
            return kGoOn;
        // The number of dimension regions is known only from "3lnk", hence its place before "3prg"
        // in rankOf. lnk3() has already bounded that count.
        if (!r || !r->dimensionLinks)
            return kBroken;
        r->dimensionRegions
            = std::make_unique<std::vector<GigaDimensionRegion>>(r->dimensionLinks->dimensionRegionCount);
        // From here on, wsmp() writes to the dimension region at this cursor instead of to the
        // region itself.
        r->dimensionRegionCursor = 0;
        return kGoOn;
    }
    // For a list with nothing to prepare. It still needs a row in kHooks, or its children would be
    // skipped along with it.
    Step nothing() { return kGoOn; }
    Step lart()
    {
        DlsInstrument* i = instrument();
        if (!i)
            return kBroken;
        // The articulator hangs on the instrument, not on the region; another such list replaces
        // it with an empty one.
        i->articulator = std::make_unique<DlsArticulator>();
        return kGoOn;
    }
    Step gri3()
    {
        c.hasGroupInfo = true;
        return kGoOn;
    }
    Step gnl3()
    {
        // The name list counts only once a "3gri" has been seen, and gnm3() in turn insists on
        // this list.
        if (!c.hasGroupInfo)
            return kBroken;
        c.hasGroupNameList = true;
        c.groupNameList.clear();
        c.groupCount = 0;
        return kGoOn;
    }
    Step wvpl()
    {
        c.currentWave = -1;
        // One wave is made per cue of the pool table, so "ptbl" must have been read; its rank puts
        // it just before this list.
        if (!c.poolTable
            || c.poolTable->cueCount > static_cast<std::uint64_t>(bytesLeft() / kListHeaderBytes))
            return kBroken;
        c.waves = std::make_unique<std::vector<DlsWave>>(c.poolTable->cueCount);
        return kGoOn;
    }
    Step waveList()
    {
        if (!c.waves || c.currentWave + 1 >= static_cast<std::int32_t>(c.waves->size()))
            return kBroken;
        ++c.currentWave;
        // The index was checked just above, so wave() is not null here. ewav() may set the flag
        // again while the wave's children are walked.
        wave()->compressed = false;
        return kGoOn;
    }
    Step dnl3()
    {
        // Back to the LIST size: the names run to the list's end.
        DlsRegion* r = region();
        // The position is 12 bytes into the list, after its type, so 8 back is the size field.
        if (f.seek(-8, true) != kFileOk)
            return kBroken;
        std::uint32_t listSize, type;
        if (!read32(listSize) || !read32(type) || listSize < 4 || listSize - 4 > bytesLeft())
            return kBroken;
        const std::int64_t end = pos() + (listSize - 4);
        while (pos() + 8 <= end) {
            char id[5];
            std::uint32_t size;
            if (!readId(id) || !read32(size) || size > end - pos())
                return kBroken;
            // An odd size is followed by one pad byte, which the size does not count.
            const std::int64_t next = pos() + size + (size & 1);
            // At most 1024 bytes are read; the seek at the foot of the loop passes over the rest.
            std::vector<unsigned char> names(std::min<std::size_t>(size, kChunkBufferBytes));
            if (!names.empty() && !readRaw(names.data(), names.size()))
                return kBroken;
            // The id's fourth character is the dimension's number: an id ending in '2' names
            // dimension 2. Other endings are skipped.
            const int d = id[3] - '0';
            if (r && r->dimensionLinks && d >= 0 && d < kGigaDimensions) {
                GigaDimensionDef& def = r->dimensionLinks->dimensions[static_cast<std::size_t>(d)];
                const int zoneCount = 1 << def.bits; // bits <= 5, checked by "3lnk"
                std::size_t p = 0;
                // Turn 0 is the dimension's own name and the later turns its zones: 2 bits make 4
                // zones, hence up to five texts.
                for (int j = 0; j <= zoneCount && p < names.size(); ++j) {
                    // A byte below 0x20 uses up a turn, so an empty name leaves its slot unset
                    // without shifting those after it. For "Vel", 0, 0, "Loud", 0 the second zero
                    // takes turn 1 and "Loud" becomes zone name 1, counted from 0.
                    if (names[p] < 0x20) {
                        ++p;
                        continue;
                    }
                    const auto* start = names.data() + p;
                    const auto* stop
                        = static_cast<const unsigned char*>(std::memchr(start, 0, names.size() - p));
                    // A last name without a terminator runs to the end of the bytes read.
                    const std::size_t n = stop ? static_cast<std::size_t>(stop - start) : names.size() - p;
                    const String s = textOf(start, n);
                    if (j == 0)
                        def.name = s;
                    else if (j - 1 < kGigaMaxDimensionRegions)
                        def.zoneNames[static_cast<std::size_t>(j - 1)] = s;
                    p += n + 1;
                }
            }
            // The pad byte of the last chunk may lie beyond the list, so the target is held to its
            // end.
            if (f.seek(std::min(next, end), false) != kFileOk)
                return kBroken;
        }
        return f.seek(end, false) == kFileOk ? kGoOn : kBroken;
    }

    // --- sized chunks ---------------------------------------------------
    Step list()
    {
        // Consumes the size field of a "LIST" and leaves the position at the list type, which
        // walkChild reads next.
        std::uint32_t size;
        if (!read32(size) || size > bytesLeft())
            return kBroken;
        return kGoOn;
    }
    Step vers()
    {
        std::vector<unsigned char> b;
        // The body is read for its bounds check and then dropped.
        return body(b) ? kGoOn : kBroken;
    }
    Step colh()
    {
        std::vector<unsigned char> b;
        if (!body(b))
            return kBroken;
        Body r(b);
        c.instrumentCount = r.s32();
        haveCollectionHeader = true;
        return kGoOn;
    }
    Step skip()
    {
        std::uint32_t size;
        return skipBody(size) ? kGoOn : kBroken;
    }
    Step skipAtLeast4()
    {
        std::uint32_t size;
        return skipBody(size, 4) ? kGoOn : kBroken;
    }
    Step ewav()
    {
        DlsWave* w = wave();
        if (!w)
            return kBroken;
        w->compressed = true;
        // The least step of 4 has to agree with the one listChildren takes for the same ids.
        return skipAtLeast4();
    }
    Step insh()
    {
        std::vector<unsigned char> b;
        DlsInstrument* i = instrument();
        if (!body(b) || !i)
            return kBroken;
        Body r(b);
        // An empty vector, so that an instrument without a region list has no regions instead of a
        // null pointer.
        i->regions = std::make_unique<std::vector<DlsRegion>>();
        i->regionCount = r.u32();
        i->bank = r.u32();
        i->program = r.u32();
        return kGoOn;
    }
    Step rgnh()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b) || !g)
            return kBroken;
        Body r(b);
        g->keyLow = r.u16();
        g->keyHigh = r.u16();
        g->velocityLow = r.u16();
        g->velocityHigh = r.u16();
        g->options = r.u16();
        g->keyGroup = r.u16();
        // wsmp() needs these two objects for the region, which is why "rgnh" is ranked ahead of
        // "wsmp".
        g->waveSample = std::make_unique<DlsWaveSample>();
        g->loop = std::make_unique<DlsLoop>();
        return kGoOn;
    }
    Step wsmp()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b) || !g)
            return kBroken;
        if (g->unknownLayout)
            return kGoOn; // a dimension region's, not read
        DlsWaveSample* ws = nullptr;
        DlsLoop* loop = nullptr;
        // The region's own "wsmp" is ranked before "3prg", so this vector is still null for it;
        // later ones belong to the dimension region at the cursor. Within the program list the
        // file's order holds, and a "wsmp" must precede the "3ewa" that moves the cursor on.
        if (g->dimensionRegions) {
            GigaDimensionRegion* d = dimensionRegionAtCursor(*g);
            if (!d)
                return kBroken;
            d->waveSample = std::make_unique<DlsWaveSample>();
            d->loop = std::make_unique<DlsLoop>();
            ws = d->waveSample.get();
            loop = d->loop.get();
        } else {
            if (!g->waveSample || !g->loop)
                return kBroken;
            ws = g->waveSample.get();
            loop = g->loop.get();
        }
        Body r(b);
        ws->headerSize = r.s32();
        ws->unityNote = r.u16();
        ws->fineTune = r.u16();
        ws->attenuation = r.s32();
        for (std::int32_t& o : ws->options)
            o = r.s8();
        ws->loopCount = r.s32();
        // Only a body of exactly 36 bytes, 20 of fields and 16 of loop, is read for a loop;
        // otherwise the loop stays as it was constructed.
        if (b.size() == 36) {
            loop->size = r.s32();
            loop->type = r.s32();
            loop->start = r.s32();
            loop->length = r.s32();
        }
        return kGoOn;
    }
    Step wlnk()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b) || !g)
            return kBroken;
        Body r(b);
        g->waveLink = std::make_unique<DlsWaveLink>();
        g->waveLink->options = r.u16();
        g->waveLink->phaseGroup = r.u16();
        g->waveLink->channel = r.s32();
        g->waveLink->tableIndex = r.s32();
        return kGoOn;
    }
    Step lnk3()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b) || !g)
            return kBroken;
        // Five dimensions and 32 wave indices; fewer is damage. A later
        // layout (more of both) would read as other dimensions and waves:
        // the region is marked and its dimensions left unread (its program's import is
        // refused, never imported wrong); the file's waves still list.
        if (b.size() < kGigaLinksBodySize)
            return kBroken;
        // The expected body is 4 + 40 + 128 = 172 bytes.
        if (b.size() > kGigaLinksBodySize) {
            g->unknownLayout = true;
            return kGoOn;
        }
        Body r(b);
        auto links = std::make_unique<GigaDimensionLinks>();
        links->dimensionRegionCount = r.u32();
        // This count sizes the vectors here and in prg3(), so it is bounded before either is made.
        if (links->dimensionRegionCount > kGigaMaxDimensionRegions)
            return kBroken;
        for (GigaDimensionDef& d : links->dimensions) {
            d.type = r.byte();
            d.bits = r.byte();
            d.signedByte = r.s8();
            d.splitByte = r.byte();
            // Each dimension takes 8 bytes, of which the first four are kept.
            r.skip(4);
            // Done before the range check, so stray bits in a dimension of type 0 do not reject
            // the file. With 0 bits it counts as one zone.
            if (d.type == 0)
                d.splitByte = d.bits = 0;
            if (d.bits > kGigaMaxDimensionBits)
                return kBroken;
        }
        // Only the first dimensionRegionCount of the 32 stored indices are kept.
        links->waveIndices.resize(links->dimensionRegionCount);
        for (std::uint32_t& w : links->waveIndices)
            w = r.u32();
        // Attached only when completely read: prg3(), ddp3() and dnl3() take its presence as a
        // sign that the bit counts were checked.
        g->dimensionLinks = std::move(links);
        return kGoOn;
    }
    Step ddp3()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b))
            return kBroken;
        // The body is consumed first, then ignored, for a region whose dimensions were left
        // unread.
        if (g && g->unknownLayout)
            return kGoOn;
        if (!g || !g->dimensionLinks)
            return kBroken;
        Body r(b);
        for (GigaDimensionDef& d : g->dimensionLinks->dimensions)
            d.slotValue = static_cast<std::int16_t>(r.u16());
        return kGoOn;
    }
    Step ewa3()
    {
        std::vector<unsigned char> b;
        DlsRegion* g = region();
        if (!body(b) || !g)
            return kBroken;
        if (g->unknownLayout)
            return kGoOn; // its dimension regions are not read
        GigaDimensionRegion* d = dimensionRegionAtCursor(*g);
        if (!d)
            return kBroken;
        // A preceding "wsmp" may have made this object already; its values must survive, as
        // readArticulation adds further ones to the same object.
        if (!d->waveSample)
            d->waveSample = std::make_unique<DlsWaveSample>();
        d->articulation = std::make_unique<GigaArticulation>();
        // The next "wsmp" or "3ewa" now refers to the following dimension region. The pointer d
        // stays valid, since the vector is not resized.
        ++g->dimensionRegionCursor;
        readArticulation(b, *d->articulation, *d->waveSample);
        return kGoOn;
    }
    Step ewg3()
    {
        std::vector<unsigned char> b;
        DlsInstrument* i = instrument();
        if (!body(b) || !i || !i->articulator)
            return kBroken;
        Body r(b);
        r.skip(10);
        // The halving truncates toward zero, so -3 gives -1.
        i->articulator->value1 = r.s8() / 2;
        i->articulator->value2 = r.s8();
        return kGoOn;
    }
    Step gnm3()
    {
        std::vector<unsigned char> b;
        if (!body(b) || !c.hasGroupNameList)
            return kBroken;
        c.groupNameList.push_back(textOf(b.data(), b.size()));
        ++c.groupCount;
        return kGoOn;
    }
    Step ptbl()
    {
        std::vector<unsigned char> b;
        if (!body(b))
            return kBroken;
        Body r(b);
        auto t = std::make_unique<DlsPoolTable>();
        t->headerSize = r.u32();
        t->cueCount = r.u32();
        // Four bytes per cue: a 20-byte body has 12 left after the two counts and can hold at most
        // 3. wvpl() relies on this count later.
        if (t->cueCount > r.left() / 4)
            return kBroken;
        t->offsets.resize(t->cueCount);
        for (std::uint32_t& o : t->offsets)
            o = r.u32();
        c.poolTable = std::move(t);
        return kGoOn;
    }
    Step fmt()
    {
        std::vector<unsigned char> b;
        DlsWave* w = wave();
        if (!body(b) || !w)
            return kBroken;
        Body r(b);
        w->formatTag = static_cast<std::int16_t>(r.u16());
        w->channels = static_cast<std::int16_t>(r.u16());
        w->samplesPerSecond = r.s32();
        w->averageBytesPerSecond = r.s32();
        w->blockAlign = static_cast<std::int16_t>(r.u16());
        w->bitsPerSample = static_cast<std::int16_t>(r.u16());
        return kGoOn;
    }
    Step data()
    {
        DlsWave* w = wave();
        std::uint32_t size;
        if (!w || !read32(size))
            return kBroken;
        // Only place and size are recorded, the samples stay in the file. The size must fit the
        // signed 32-bit dataSize.
        if (size > static_cast<std::uint32_t>(INT32_MAX) || size > bytesLeft())
            return kBroken;
        w->dataSize = static_cast<std::int32_t>(size);
        w->dataOffset = pos();
        return f.seek(size, true) == kFileOk ? kGoOn : kBroken;
    }
    Step smpl()
    {
        std::vector<unsigned char> b;
        DlsWave* w = wave();
        if (!body(b) || !w)
            return kBroken;
        Body r(b);
        w->manufacturer = r.s32();
        w->product = r.s32();
        w->samplePeriod = r.s32();
        // Masked to 0..127 whatever the file holds.
        w->unityNote = r.s32() & 0x7F;
        w->pitchFraction = r.s32();
        w->smpteFormat = r.s32();
        w->smpteOffset = r.s32();
        w->loopCount = r.s32();
        w->samplerData = r.s32();
        if (w->loopCount == 0)
            w->loopCount = 1;
        // Loop records beyond the chunk's bytes are not made up; one record
        // is always there (zero when the chunk ends).
        const std::size_t present = std::max<std::size_t>(1, r.left() / 24);
        // A record has 24 bytes, after 36 bytes of fields. A 96-byte body leaves 60, so two
        // records: a stated count of 5 gives 2 loops and a negative count gives as many as are
        // present. The vector can thus be shorter than loopCount.
        const std::size_t count
            = w->loopCount < 0 ? present : std::min(present, static_cast<std::size_t>(w->loopCount));
        w->loops.assign(count, DlsWaveLoop{});
        for (DlsWaveLoop& l : w->loops) {
            l.cuePointId = r.s32();
            l.type = r.s32();
            l.start = r.s32();
            l.end = r.s32();
            l.fraction = r.s32();
            l.playCount = r.s32();
        }
        return kGoOn;
    }
    Step gix3()
    {
        std::vector<unsigned char> b;
        DlsWave* w = wave();
        if (!body(b) || !w)
            return kBroken;
        Body r(b);
        w->groupIndex = r.s32();
        return kGoOn;
    }

    static void readArticulation(
        const std::vector<unsigned char>& bytes, GigaArticulation& a, DlsWaveSample& w)
    {
        // Short names for the destination tables; the first index picks a record and the second a
        // value in it. Sources are fixed byte offsets in the body, so the lines can be checked one
        // by one, and a short body fills the remaining values from zeros.
        auto& A = a.sixValueRecords;
        auto& B = a.fifteenValueRecords;
        auto& C = a.sixValueBlock;
        auto& D = a.sixteenValueBlock;
        // Offsets are from the start of the body; past its end the values are 0.
        auto u8 = [&](std::size_t o) -> unsigned char { return o < bytes.size() ? bytes[o] : 0; };
        auto s8 = [&](std::size_t o) { return static_cast<std::int32_t>(static_cast<std::int8_t>(u8(o))); };
        auto s32 = [&](std::size_t o) {
            const unsigned char b[4] = {u8(o), u8(o + 1), u8(o + 2), u8(o + 3)};
            return static_cast<std::int32_t>(bytes::loadLE32(b));
        };
        // Unpacks one byte into a 0 or 255 switch from bit 0 and three 2-bit numbers above it:
        // 0x2B gives 255, 1, 1 and 1. Bit 7 is not used.
        auto flagsAt45 = [&](std::array<std::int32_t, 15>& b, unsigned char v) {
            b[13] = bit(v, 0) * 255;
            b[10] = (v >> 1) & 3;
            b[11] = (v >> 3) & 3;
            b[12] = (v >> 5) & 3;
        };
        A[2][0] = s32(4);
        B[2][1] = s32(8);
        A[0][1] = fix(s32(12));
        A[2][1] = fix(s32(16));
        A[0][2] = fix(s32(20));
        B[0][1] = s32(28);
        B[0][2] = s32(32);
        // Both steps truncate: a stored 25 * 65536 becomes 25 and then 2.
        B[0][4] = fix(s32(36)) / 10;
        B[0][5] = s32(40);
        B[0][8] = bit(u8(44), 0);
        B[0][9] = mix(u8(44));
        flagsAt45(B[0], u8(45));
        B[1][8] = bit(u8(46), 0);
        B[1][9] = mix(u8(46));
        flagsAt45(B[1], u8(47));
        A[0][0] = s32(48);
        B[1][1] = s32(52);
        B[1][2] = s32(56);
        B[1][4] = fix(s32(60)) / 10;
        B[1][5] = s32(64);
        A[1][2] = fix(s32(68));
        A[1][0] = s32(72);
        A[1][1] = fix(s32(76));
        B[0][3] = s32(80);
        // The largest positive value is kept as it is and also flagged in element 7; for other
        // values element 7 is not touched.
        if (B[0][3] == 0x7FFFFFFF)
            B[0][7] = 1;
        B[0][0] = fix(s32(84)) / 10;
        B[1][3] = s32(88);
        if (B[1][3] == 0x7FFFFFFF)
            B[1][7] = 1;
        B[1][0] = fix(s32(92)) / 10;
        // One signed byte carries two values in base 5: 13 splits into 2 and 3, and -13 into -2
        // and -3.
        C[0] = s8(96) / 5;
        C[1] = s8(96) % 5;
        C[3] = s8(97) / 5;
        C[4] = s8(97) % 5;
        C[2] = s8(98);
        w.w(9) = s8(99);
        w.w(16) = s32(104);
        w.w(17) = bit(u8(108), 0);
        w.w(13) = (u8(108) & 0x30) >> 4;
        w.w(14) = s8(109);
        w.w(19) = bit(u8(110), 0);
        w.w(11) = bit(u8(112), 7);
        D[2] = bit(u8(112), 6);
        A[2][5] = bit(u8(112), 5);
        A[2][3] = u8(112) & 0x1F;
        w.w(12) = bit(u8(113), 0);
        w.w(10) = mix(u8(113));
        A[1][4] = bit(u8(114), 7);
        A[1][5] = bit(u8(114), 6);
        D[14] = bit(u8(114), 5);
        A[1][3] = u8(114) & 7;
        A[0][4] = bit(u8(115), 7);
        A[0][5] = bit(u8(115), 6);
        D[15] = (u8(115) & 0x30) >> 4;
        A[0][3] = u8(115) & 7;
        {
            // A 12-bit number in two's complement, low byte first: 0x07FF stays 2047, while 0x0FFF
            // has bit 11 set and becomes -1.
            std::int32_t v = u8(116) + 256 * u8(117);
            if (v & 0x800)
                v -= 4096;
            B[2][14] = v;
        }
        w.w(15) = (u8(120) & 0x3F) >> 2;
        w.w(20) = bit(u8(121), 1);
        w.w(18) = bit(u8(121), 0);
        a.lastValue = s32(124);
        C[5] = u8(128) & 0x1F;
        B[0][6] = bit(u8(131), 7);
        D[0] = bit(u8(132), 7);
        D[3] = u8(132) & 0x7F;
        D[11] = bit(u8(133), 7);
        D[12] = u8(133) & 0x7F;
        D[13] = bit(u8(134), 7);
        D[8] = u8(134) & 0x7F;
        D[4] = bit(u8(136), 7);
        D[5] = u8(136) & 0x7F;
        D[9] = bit(u8(137), 7);
        D[10] = u8(137) & 0x7F;
        // Base 5 again, here on the unsigned low five bits: 23 splits into 4 and 3.
        D[6] = (u8(138) & 0x1F) / 5;
        D[7] = (u8(138) & 0x1F) % 5;
        D[1] = u8(139) & 3;
    }
};

struct DlsHook {
    const char* fourcc;
    const char* description;
    // A null handler marks the end of the table, where hookFor stops.
    DlsWalk::Step (DlsWalk::*handler)();
};

using W = DlsWalk;
// Maps chunk ids and list types alike to their handlers. A new row must go above the closing one,
// and a chunk that others depend on also needs a place in rankOf.
const DlsHook kHooks[] = {
    {"lins", "List of Instruments", &W::lins},
    {"ins ", "Instrument", &W::ins},
    {"lrgn", "List of Regions", &W::lrgn},
    {"rgn ", "Region", &W::rgn},
    {"3prg", "GIG Program List", &W::prg3},
    {"3ewl", "GIG Extended Wave List", &W::nothing},
    {"3dnl", "GIG Dimension Name List", &W::dnl3},
    {"lart", "List of Articulators", &W::lart},
    {"3gri", "GIG Group Information List", &W::gri3},
    {"3gnl", "GIG Group Name List", &W::gnl3},
    {"wvpl", "Wave Pool", &W::wvpl},
    {"wave", "Wave", &W::waveList},
    {"vers", "Version Information", &W::vers},
    {"colh", "Collection Header", &W::colh},
    {"LIST", "List Header", &W::list},
    {"INFO", "Textual Information", &W::info},
    {"dlid", "DLID", &W::skip},
    {"insh", "Instrument Header", &W::insh},
    {"rgnh", "Region Header", &W::rgnh},
    {"wsmp", "Wave Sample", &W::wsmp},
    {"wlnk", "Wave Link", &W::wlnk},
    {"3lnk", "GIG Dimension Links", &W::lnk3},
    {"3ewa", "GIG Wave Articulation", &W::ewa3},
    {"3ddp", "GIG Dimension/Slot Association", &W::ddp3},
    {"3ewg", "*GIG Articulators", &W::ewg3},
    {"3gnm", "GIG Group Name", &W::gnm3},
    {"ptbl", "Pool Table", &W::ptbl},
    {"fmt ", "Wave Data Format", &W::fmt},
    {"data", "Raw Wave Data", &W::data},
    {"smpl", "Sample Data", &W::smpl},
    {"3gix", "GIG Group Index", &W::gix3},
    {"einf", "*GIG Extended Information", &W::skipAtLeast4},
    {"3crc", "*GIG crc", &W::skipAtLeast4},
    {"ewav", "*GIG Extended Wave", &W::ewav},
    {"#!%&", "end of hook list", nullptr},
};

} // namespace

std::unique_ptr<File> DlsReader::openFile(const LocationPath& p)
{
    auto f = std::make_unique<DiskFile>();
    if (f->open(p, false, false, false) != kFileOk)
        return nullptr;
    return f;
}

int DlsReader::read(const LocationPath& p)
{
    if (!enabled())
        return kDlsSwitchedOff;
    // The same path is answered from the stored result without touching the file, including a
    // failed parse. A file with unknown chunks returns kDlsUnknownChunk the first time and kDlsOk
    // after that.
    if (!m_path.isEmpty() && p.equals(m_path, false))
        return m_complete ? kDlsOk : kDlsNotDls;

    // All results of the previous file go before the new one is opened, the segment index too, as
    // its wave number would otherwise match a wave of another collection.
    m_complete = false;
    m_collection.reset();
    m_indexedWave = -1;
    m_segments.clear();
    // The collection is gone: the stored path no longer answers for it.
    m_path.clear();

    std::unique_ptr<File> file = openFile(p);
    if (!file)
        return kDlsCannotOpen;
    // Set only after the file opened, so a path that could not be opened is tried again next time.
    m_path.assign(p);
    m_collection = std::make_unique<DlsCollection>();
    const int result = walk(*file);
    file->close();
    // Unknown chunks were skipped cleanly, so the collection still counts as complete.
    if (result == kDlsOk || result == kDlsUnknownChunk)
        m_complete = true;
    return result;
}

namespace {

/// One chunk or list of a list being walked.
struct DlsChild {
    char id[5] = {};
    char type[5] = {}; // the list type of a "LIST"
    std::int64_t at = 0; // the chunk id's position
    std::int64_t end = 0; // the end of the chunk's data
    int rank = 0;
};

// Lists can nest a few levels (wave pool, wave, info; instruments, regions,
// dimension programs, articulators); deeper files are damaged.
constexpr int kMaxListDepth = 8;

bool isList(const char (&id)[5])
{
    return std::memcmp(id, "LIST", 4) == 0;
}

/// The order in which a list's children are walked: what later children
/// need comes first (the collection header before the instruments, the pool
/// table before the wave pool, an instrument's header before its regions, a
/// region's header and dimension links before its dimension programs, a
/// wave's format before its data). Children of other lists, and children
/// not named here, keep their order in the file.
int rankOf(const char* parentType, const DlsChild& c)
{
    // The array has room for one more than the longest row, and unused places are null, which ends
    // the search below.
    struct Order {
        const char* parent;
        const char* children[9];
    };
    static constexpr Order kOrders[] = {
        {"DLS ", {"INFO", "vers", "colh", "dlid", "lins", "3gri", "ptbl", "wvpl"}},
        {"ins ", {"INFO", "dlid", "insh", "lrgn", "lart"}},
        {"rgn ", {"rgnh", "wsmp", "wlnk", "3lnk", "3ddp", "3prg", "3dnl", "lart"}},
        {"wave", {"fmt "}},
    };
    // A list is ranked by its type, since the id of every list is "LIST".
    const char* key = isList(c.id) ? c.type : c.id;
    for (const Order& o : kOrders) {
        if (std::memcmp(parentType, o.parent, 4) != 0)
            continue;
        int i = 0;
        for (; i < 9 && o.children[i]; ++i)
            if (std::memcmp(key, o.children[i], 4) == 0)
                return i;
        // Children not named come after all named ones: under "DLS " the pool table has rank 6,
        // the wave pool 7 and anything else 8.
        return i;
    }
    return 0;
}

const DlsHook* hookFor(const char* id)
{
    for (const DlsHook* hook = kHooks; hook->handler; ++hook)
        if (std::memcmp(hook->fourcc, id, 4) == 0)
            return hook;
    return nullptr;
}

/// Walks a list's children in rank order, each through its hook; unknown
/// chunks and lists are skipped (and noted in unknown).
class DlsTreeWalk {
public:
    explicit DlsTreeWalk(DlsWalk& w)
        : m_w(w)
    {
    }

    // Stays true once set; it changes the result code but does not stop the walk.
    bool unknown = false;

    /// The children of the data in [begin, end); false when the structure
    /// is damaged (a size that runs past its parent, nesting too deep).
    bool walkList(const char* type, std::int64_t begin, std::int64_t end, int depth)
    {
        // Bounds the recursion, which the file's own nesting drives.
        if (depth > kMaxListDepth)
            return false;
        std::vector<DlsChild> children;
        if (!listChildren(type, begin, end, children))
            return false;
        // The sort must be stable: instruments, regions and waves get their indexes from the order
        // in which they are walked.
        std::stable_sort(children.begin(), children.end(),
            [](const DlsChild& a, const DlsChild& b) { return a.rank < b.rank; });
        for (const DlsChild& c : children)
            if (!walkChild(c, end, depth))
                return false;
        return true;
    }

private:
    bool listChildren(const char* type, std::int64_t begin, std::int64_t end, std::vector<DlsChild>& out)
    {
        std::int64_t at = begin;
        // Fewer than 8 bytes cannot hold a header, so a short tail is ignored.
        while (end - at >= 8) {
            DlsChild c;
            std::uint32_t size = 0;
            if (m_w.f.seek(at, false) != kFileOk || !m_w.readId(c.id) || !m_w.read32(size))
                return false;
            if (static_cast<std::int64_t>(size) > end - at - 8)
                return false;
            c.at = at;
            c.end = at + 8 + size;
            // A list must at least hold its 4-byte type.
            if (isList(c.id) && (size < 4 || !m_w.readId(c.type)))
                return false;
            c.rank = rankOf(type, c);
            out.push_back(c);
            // These chunks always take at least 4 bytes, whatever their size says.
            const bool fourAtLeast = std::memcmp(c.id, "einf", 4) == 0 || std::memcmp(c.id, "3crc", 4) == 0
                || std::memcmp(c.id, "ewav", 4) == 0;
            // An "einf" of size 0 at 100 puts the next chunk at 112, not 108. Other chunks are
            // followed by a pad byte when their size is odd.
            at = fourAtLeast && size < 4 ? std::min<std::int64_t>(at + 12, end) : c.end + (size & 1);
        }
        return true;
    }

    bool walkChild(const DlsChild& c, std::int64_t parentEnd, int depth)
    {
        const DlsHook* hook = hookFor(isList(c.id) ? c.type : c.id);
        if (!hook) {
            // Without a hook the chunk is passed over whole; the children of an unknown list are
            // not looked at.
            unknown = true;
            return true;
        }
        // The handlers read from just after the id, bounded by the parent.
        const std::int64_t outer = m_w.limit;
        // The size field is checked against the parent's end first; for a list the limit then
        // narrows to the list's own end.
        m_w.limit = parentEnd;
        bool ok = m_w.f.seek(c.at + 4, false) == kFileOk;
        if (ok && isList(c.id)) {
            char type[5];
            ok = m_w.list() == DlsWalk::kGoOn && m_w.readId(type);
            // The list's own hook, then its children; the text list and the
            // dimension name list read their children themselves.
            m_w.limit = c.end;
            ok = ok && (m_w.*(hook->handler))() == DlsWalk::kGoOn;
            const bool readsItsChildren
                = std::memcmp(c.type, "INFO", 4) == 0 || std::memcmp(c.type, "3dnl", 4) == 0;
            // The children start 12 bytes in, after id, size and type. Running the list's hook
            // first gives them their containers and indexes.
            if (ok && !readsItsChildren)
                ok = walkList(c.type, c.at + 12, c.end, depth + 1);
        } else if (ok) {
            ok = (m_w.*(hook->handler))() == DlsWalk::kGoOn;
        }
        m_w.limit = outer;
        return ok;
    }

    DlsWalk& m_w;
};

} // namespace

int DlsReader::walk(File& file)
{
    DlsWalk w{file, *m_collection};
    w.limit = file.size();
    if (file.seek(0, false) != kFileOk || !w.expect("RIFF"))
        return kDlsNotDls;
    std::uint32_t riffSize;
    if (!w.read32(riffSize) || riffSize < 4 || !w.expect("DLS "))
        return kDlsNotDls;
    // The RIFF size does not count its own 8 header bytes. The file's length caps it, so a child
    // that runs beyond the file is found to be damaged.
    w.limit = std::min<std::int64_t>(w.limit, static_cast<std::int64_t>(riffSize) + 8);

    // The collection's own chunks and lists, found in any order; the
    // collection header is required.
    DlsTreeWalk tree(w);
    // Both at -1, so that texts met first go to the collection.
    m_collection->currentWave = -1;
    m_collection->currentInstrument = -1;
    if (!tree.walkList("DLS ", 12, w.limit, 0) || !w.haveCollectionHeader)
        return kDlsNotDls;
    return tree.unknown ? kDlsUnknownChunk : kDlsOk;
}

bool DlsReader::decodeWave(int waveIndex)
{
    if (m_path.isEmpty() || !m_collection || waveIndex < 0)
        return false;
    // The index of the last wave is kept; asking for the same wave again costs no file access.
    if (waveIndex == m_indexedWave)
        return true;
    // Cleared before the checks, so a failure leaves an empty table and not that of another wave.
    m_segments.clear();
    m_indexedWave = -1;
    const DlsWave* wave = m_collection->wave(waveIndex);
    if (!wave)
        return false;
    std::unique_ptr<File> file = openFile(m_path);
    if (!file)
        return false;
    const std::int64_t end = wave->dataOffset + wave->dataSize;
    if (wave->dataOffset < 0 || end > file->size() || file->seek(wave->dataOffset, false) != kFileOk)
        return false;

    // Filled locally and moved into place only when the whole wave was indexed.
    std::vector<WaveSegment> table;
    std::int64_t at = wave->dataOffset;
    while (at < end) {
        WaveSegment s;
        std::int64_t full = 8194;
        if (wave->compressed) {
            unsigned char head[10];
            if (end - at < 2 || file->read(head, 2) != 2)
                return false;
            // A compressed block starts with a 2-byte mode, low byte first, which settles its
            // payload size and how many 16-bit start values follow.
            s.mode = head[0] + 256 * head[1];
            at += 2;
            int values = 0;
            switch (s.mode) {
            case 0x0000:
                full = 8192;
                break;
            case 0x0001:
                full = 6144;
                values = 2;
                break;
            case 0x0100:
                full = 6144;
                values = 2;
                break;
            case 0x0101:
                full = 4096;
                values = 4;
                break;
            default:
                return false; // no defined payload: the index ends here
            }
            if (end - at < 2 * values
                || file->read(head + 2, static_cast<std::size_t>(2 * values))
                    != static_cast<std::size_t>(2 * values))
                return false;
            at += 2 * values;
            auto v = [&](int i) { return static_cast<std::int16_t>(bytes::loadLE16(head + 2 + 2 * i)); };
            if (s.mode == 0x0001) {
                s.start0a = v(0);
                s.start0b = v(1);
            } else if (s.mode == 0x0100) {
                s.start1a = v(0);
                s.start1b = v(1);
            } else if (s.mode == 0x0101) {
                s.start0a = v(0);
                s.start0b = v(1);
                s.start1a = v(2);
                s.start1b = v(3);
            }
        }
        // The last block may be shorter than a full one.
        const std::int64_t payload = std::min(full, end - at);
        s.payloadBytes = static_cast<std::int32_t>(payload);
        switch (s.mode) {
        case 0x0001:
        case 0x0100:
            // Three bytes hold two samples: a full 6144 bytes give 4096, and of 100 bytes 99 count
            // and give 66. Full blocks of the other compressed modes come to 4096 as well.
            s.sampleCount = static_cast<std::int32_t>(payload / 3 * 2);
            break;
        case 0x0101:
            s.sampleCount = static_cast<std::int32_t>(payload);
            break;
        default:
            s.sampleCount = static_cast<std::int32_t>(payload / 2);
            break;
        }
        // Points at the payload, behind the mode and the start values.
        s.fileOffset = at;
        at += payload;
        if (file->seek(at, false) != kFileOk)
            return false;
        table.push_back(s);
    }
    m_segments = std::move(table);
    m_indexedWave = waveIndex;
    return true;
}

std::int32_t DlsReader::waveFrameCount(int waveIndex)
{
    // Builds the index if this wave is not the one held, so the call can open the file and replace
    // m_segments. Any failure gives 0.
    if (!decodeWave(waveIndex))
        return 0;
    const DlsWave* wave = m_collection->wave(waveIndex);
    if (!wave || wave->channels <= 0)
        return 0;
    std::int64_t samples = 0;
    for (const WaveSegment& s : m_segments)
        samples += s.sampleCount;
    // The segments count samples over all channels: 8192 samples in two channels are 4096 frames.
    return static_cast<std::int32_t>(samples / wave->channels);
}

} // namespace zorvik
