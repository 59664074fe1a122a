// A program of a GigaSampler file into one instrument slot.
//
// The file is read (or taken from the reader's last read) before the slot is
// touched; the import then walks the program's regions in order and makes
// one zone per kept dimension region. Where the Giga format has a split the
// engine can express (a controller, keyboard or layer dimension), the group
// gets start criteria or a crossfade assignment; a dimension the engine has
// no split for keeps its dimension-region number in the group, which then
// never merges with the groups of other dimension regions.
//
// Slot roles of the articulation record (the reader keeps it as raw slots;
// each role was pinned by writing that one field with an independent writer):
//   envelopes amp/filter/pitch: attack B[k][1], decay B[k][2], sustain %
//   B[k][4], release B[k][5]; pitch depth B[2][14]
//   LFOs amp/filter/pitch: frequency A[k][0], depth A[k][1]
//   filter: on D[0], kind D[1], steep D[2], cutoff D[3], resonance D[5],
//   velocity scale D[8]
//   velocity response depth C[1], release-trigger decay C[5]
//   crossfade controller W10 (+ its low bit W12), invert W11, points in the
//   dimension region's "wsmp" option bytes; key tracking off W17; pan W14;
//   velocity upper limit E.
#include "DiskConversion.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Giga.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/SampleData.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <vector>

namespace zorvik {
namespace GigaImporter {

namespace {

constexpr std::int32_t kAttenuationNone = static_cast<std::int32_t>(0x80000000u);

enum SplitKind : std::int32_t { kSplitController = 1, kSplitKeyboard = 2, kSplitLayer = 3 };

/// Dimension types whose alternatives voice start chooses among.
constexpr std::int32_t kRoundRobinDimension = 0x86;
constexpr std::int32_t kRandomDimension = 0x87;

struct Split {
    std::uint32_t mask = 0;
    std::int32_t zones = 0;
    std::int32_t kind = 0;
    std::int32_t controller = 0;
};

/// The dimensions of one region as the import uses them.
struct RegionLayout {
    Split splits[5];
    std::int32_t splitCount = 0;
    std::uint32_t releaseMask = 0;
    std::uint32_t otherMask = 0;
    /// The bits of the round-robin or random dimension (a part of otherMask),
    /// and whether the alternative is drawn at random.
    std::uint32_t alternationMask = 0;
    bool alternationRandom = false;
    std::uint32_t splitMask() const
    {
        std::uint32_t m = 0;
        for (std::int32_t i = 0; i < splitCount; ++i)
            m |= splits[i].mask;
        return m;
    }
};

std::int32_t zoneIndexOf(std::uint32_t n, std::uint32_t mask)
{
    const std::int32_t shift = lowestSetBit(mask);
    return shift >= 32 ? 0 : static_cast<std::int32_t>((n & mask) >> shift);
}

RegionLayout layoutOf(const GigaDimensionLinks& links)
{
    RegionLayout out;
    std::int32_t nextBit = 0;
    for (const GigaDimensionDef& d : links.dimensions) {
        // An empty dimension holds no bits (type 0 is "no dimension" here,
        // never bank select).
        if (d.type == 0 || d.bits <= 0)
            continue;
        // The stored bit position, or the next free bits when it is damaged.
        std::int32_t start = d.signedByte;
        if (start < 0 || start + d.bits > kGigaMaxDimensionBits)
            start = nextBit;
        nextBit = start + d.bits;
        if (d.slotValue < 0)
            continue;
        const std::uint32_t mask = ((1u << d.bits) - 1u) << std::min(start, 31);
        const bool split = d.type == 0x85 || d.type == 0x81 || d.type < 0x80;
        if (d.type == 0x84) {
            out.releaseMask |= mask;
        } else if (split && out.splitCount < 5) {
            Split& s = out.splits[out.splitCount++];
            s.mask = mask;
            s.zones = 1 << d.bits;
            s.kind = d.type == 0x85 ? kSplitKeyboard : d.type == 0x81 ? kSplitLayer : kSplitController;
            s.controller = d.type < 0x80 ? d.type : 0;
        } else {
            out.otherMask |= mask;
            // Round robin and random choose one alternative per note; the
            // first such dimension decides.
            if ((d.type == kRoundRobinDimension || d.type == kRandomDimension) && out.alternationMask == 0) {
                out.alternationMask = mask;
                out.alternationRandom = d.type == kRandomDimension;
            }
        }
    }
    return out;
}

/// The name of the group at index (0-based) as the Giga import gives it.
std::string groupName(std::int32_t index, const RegionLayout& layout, bool releaseTrigger, bool unsupported)
{
    std::string p = releaseTrigger ? "(rls.trig. " : "";
    std::string q = releaseTrigger ? ")" : "";
    bool anySplit = false;
    for (std::int32_t i = 0; i < layout.splitCount; ++i)
        anySplit = anySplit || layout.splits[i].mask != 0;
    if (anySplit) {
        q = p.empty() ? "(" : ", ";
        for (std::int32_t i = 0; i < layout.splitCount; ++i) {
            const Split& s = layout.splits[i];
            if (s.kind == kSplitController)
                q += importsteps::format("CC#%d", s.controller);
            else
                q += s.kind == kSplitKeyboard ? "key" : "layer";
            q += i + 1 < layout.splitCount ? ", " : ")";
        }
    }
    if (unsupported) {
        p = "unsupported dimension";
        q.clear();
    }
    return importsteps::format("Giga #%d %s%s", index + 1, p.c_str(), q.c_str());
}

void setInternalEnvelope(InternalModulatorSlot& m, std::int16_t target, float intensity)
{
    m.kind = kModEnvelope;
    m.routing.clear();
    m.routing.entries[0] = {target, -1, intensity};
    m.routing.count = 1;
    m.envelope.hold = 0.0f;
}

float ms(std::int32_t timecents)
{
    return static_cast<float>(dlsPowerScale(timecents) * 1000.0);
}

/// The crossfade assignment of a layer split into external slot index.
void setCrossfade(Group& g, std::int32_t index, const Articulation& a)
{
    const bool velocity = a.crossfadeController == 128;
    importsteps::setExternal(g, index, velocity ? kSourceVelocity : kSourceMidiCC, kTargetVolume,
        a.crossfadeInvert ? -1.0f : 1.0f, -1,
        static_cast<std::uint8_t>(velocity ? 0 : a.crossfadeController));
    ExternalModulationSlot& x = g.extMods[index];
    const std::int32_t pa = a.crossfadePoints[0], pb = a.crossfadePoints[1], pc = a.crossfadePoints[2],
                       pd = a.crossfadePoints[3];
    if (pa <= 0 && pb <= 0 && pc <= 0 && pd <= 0)
        return;
    x.resetMappingTable(false);
    x.tableReady = 1;
    std::fill(std::begin(x.mappingTable), std::end(x.mappingTable), 0.0f);
    const float rise = pb > pa ? 1.0f / static_cast<float>(pb - pa) : 0.0f;
    for (std::int32_t i = pa; i <= pb && i < 128; ++i)
        x.mappingTable[i] = std::min(1.0f, static_cast<float>(i - pa) * rise);
    for (std::int32_t i = pb; i <= pc && i < 128; ++i)
        x.mappingTable[i] = 1.0f;
    const float fall = pd > pc ? 1.0f / static_cast<float>(pd - pc) : 0.0f;
    for (std::int32_t i = pc; i <= pd && i < 128; ++i)
        x.mappingTable[i] = std::max(0.0f, 1.0f - static_cast<float>(i - pc) * fall);
    for (const std::int32_t p : {pa, pb, pc, pd})
        x.setEntryMask[p / 32] |= 1u << (p % 32);
    x.tableUsed = 1;
}

class ProgramImport {
public:
    ProgramImport(SamplerEngine& engine, DlsReader& reader, std::int32_t slot)
        : m_engine(engine)
        , m_reader(reader)
        , m_slot(slot)
    {
    }

    std::int32_t build(Instrument& instrument, const DlsInstrument& program, const LocationPath& file,
        const importsteps::DiskConversion* conversion);

private:
    void region(const DlsRegion& r);
    void dimensionRegion(const DlsRegion& r, const RegionLayout& layout, std::uint32_t n, std::int32_t wave);
    std::int32_t buildGroup(
        const DlsRegion& r, const RegionLayout& layout, std::uint32_t n, const Articulation& a);

    SamplerEngine& m_engine;
    DlsReader& m_reader;
    std::int32_t m_slot;
    Instrument* m_instrument = nullptr;
    LocationPath m_file;
    ProgressWindow m_window;
    bool m_stereo = false;
    bool m_cancelled = false;
    bool m_stopped = false;
    bool m_firstSample = true;
    bool m_extracting = false;
    std::int32_t m_low[kGigaMaxDimensionRegions] = {};
    std::int32_t m_high[kGigaMaxDimensionRegions] = {};
};

std::int32_t ProgramImport::build(Instrument& instrument, const DlsInstrument& program,
    const LocationPath& file, const importsteps::DiskConversion* conversion)
{
    m_instrument = &instrument;
    m_file = file;
    m_extracting = conversion != nullptr;
    instrument.name = program.name.c_str();
    ProgressWindow::open(m_window, String("loading..."), true, String());
    const std::size_t count = program.regions ? program.regions->size() : 0;
    for (std::size_t i = 0; i < count && !m_cancelled && !m_stopped; ++i) {
        if (ProgressWindow::update(
                m_window, nullptr, static_cast<float>(i) / static_cast<float>(count), -1.0f, true, nullptr)) {
            m_cancelled = true;
            break;
        }
        region((*program.regions)[i]);
    }

    std::int32_t result = 0;
    if (m_cancelled) {
        importsteps::releaseSlot(m_engine, m_slot);
        result = 1;
    } else {
        importsteps::addEmptyGroupIfNone(m_engine, instrument, "Giga imported <empty>");
        if (conversion != nullptr) {
            const DlsCollection* c = m_reader.collection();
            // "<wave name>" or, when n earlier waves of the pool carry the same
            // name (any case), "<wave name>(n)".
            importsteps::convertToDisk(
                m_engine, m_slot, instrument, *conversion, &m_window, [c](const Zone& z) {
                    LocationPath container;
                    char section = 0;
                    String sample, programName;
                    std::int32_t index = -1, programIndex = -1;
                    if (!z.sample || !c
                        || z.sample->path.splitGigaItem(
                               container, section, sample, programName, index, programIndex)
                            == 0
                        || !c->wave(index))
                        return importsteps::fileNameOf(
                            z.sample ? z.sample->path.fileItemPath().toText(0).c_str() : "", false);
                    const char* name = c->wave(index)->name.c_str();
                    std::int32_t same = 0;
                    for (std::int32_t i = 0; i < index; ++i)
                        same += strcasecmp(c->wave(i)->name.c_str(), name) == 0 ? 1 : 0;
                    const std::string base
                        = same > 0 ? importsteps::format("%s(%d)", name, same) : std::string(name);
                    return importsteps::fileNameOf(base, false);
                });
        }
        instrument.markAllZonesChanged();
    }
    ProgressWindow::close(m_window);
    return result;
}

void ProgramImport::region(const DlsRegion& r)
{
    const DlsCollection* c = m_reader.collection();
    if (!r.dimensionLinks || !r.dimensionRegions || !c)
        return;
    const GigaDimensionLinks& links = *r.dimensionLinks;
    const RegionLayout layout = layoutOf(links);
    std::fill(std::begin(m_low), std::end(m_low), 0);
    std::fill(std::begin(m_high), std::end(m_high), 0);
    const std::uint32_t count = std::min<std::uint32_t>(
        {links.dimensionRegionCount, static_cast<std::uint32_t>(links.waveIndices.size()),
            static_cast<std::uint32_t>(r.dimensionRegions->size())});
    for (std::uint32_t n = 0; n < count && !m_cancelled && !m_stopped; ++n) {
        const auto wave = static_cast<std::int32_t>(links.waveIndices[n]);
        if (wave < 0 || wave >= c->waveCount())
            continue;
        if (n == 0)
            m_stereo = c->wave(wave)->channels == 2;
        dimensionRegion(r, layout, n, wave);
    }
}

void ProgramImport::dimensionRegion(
    const DlsRegion& r, const RegionLayout& layout, std::uint32_t n, std::int32_t wave)
{
    const GigaDimensionRegion& d = (*r.dimensionRegions)[n];
    const Articulation a = articulationOf(d);

    // The velocity range, from the upper limits of the dimension regions
    // that share the split key.
    const std::uint32_t k = n & (layout.splitMask() | layout.releaseMask) & (kGigaMaxDimensionRegions - 1);
    std::int32_t low = 0, high = 127;
    if (a.velocityUpperLimit != 0) {
        if (m_stereo && (n & 1) != 0) {
            low = m_low[k];
            high = m_high[k];
        } else {
            m_low[k] = m_high[k] + 1;
            if (m_low[k] > 127)
                return;
            m_high[k] = a.velocityUpperLimit;
            low = m_low[k];
            high = m_high[k];
        }
        if (low == high) {
            --m_high[k];
            return;
        }
        if (low > high)
            return;
    }

    const std::int32_t groupIndex = buildGroup(r, layout, n, a);
    if (groupIndex < 0)
        return;
    Instrument& ins = *m_instrument;
    Zone* z = ins.addZone(groupIndex);
    if (z == nullptr) {
        m_stopped = true;
        importsteps::reportLimit();
        return;
    }
    z->resetLoops();
    if (d.waveSample && d.loop && d.waveSample->loopCount > 0) {
        ZoneLoop& loop = z->loops[0];
        loop.loopStart = d.loop->start;
        loop.loopLength = d.loop->length;
        loop.loopCount = 0;
        loop.alternatingLoop = 0;
        loop.mode = kLoopUntilEnd;
        loop.edited = 1;
        loop.loopTuning = 1.0f;
        loop.xfadeLength = d.loop->start < 0 ? d.loop->start : 0;
    }

    const DlsWave* w = m_reader.collection()->wave(wave);
    LocationPath location;
    if (location.makeGigaItemPath(m_file, w->name.c_str(), nullptr, wave, -1) == 0) {
        ins.removeZone(ins.indexOfZone(z));
        return;
    }
    const bool inflate = !m_extracting && ProgramSettings::inflateSamplesTo32Bit(false);
    const std::int32_t memory = m_extracting ? ProgramSettings::streamingBufferSize() : 0;
    const std::int32_t loaded = z->loadSample(location, LocationPath(), m_engine.voicePool(), inflate, 0,
        &m_window, true, m_firstSample, memory, true);
    if (loaded == 4)
        m_cancelled = true;
    if (loaded != 0) {
        ins.removeZone(ins.indexOfZone(z));
        return;
    }
    m_firstSample = false;
    const String item = location.fileItemPath().toText(0);
    if (ProgressWindow::update(m_window, importsteps::format("%s>", item.c_str()).c_str(), -1.0f, -1.0f, true,
            "loading sample <"))
        m_cancelled = true;

    z->lowKey = static_cast<std::uint8_t>(std::clamp(r.keyLow, 0, 127));
    z->highKey = static_cast<std::uint8_t>(std::clamp(r.keyHigh, 0, 127));
    z->lowVelocity = static_cast<std::uint8_t>(std::clamp(low, 0, 127));
    z->highVelocity = static_cast<std::uint8_t>(std::clamp(high, 0, 127));
    if (d.waveSample)
        z->rootKey = static_cast<std::uint8_t>(std::clamp(d.waveSample->unityNote, 0, 127));
    z->clampRanges();
    const std::int32_t fine = d.waveSample ? static_cast<std::int16_t>(d.waveSample->fineTune) : 0;
    z->zoneTune = static_cast<float>(std::exp2(fine / 1200.0));
    const std::int32_t attenuation = d.waveSample ? d.waveSample->attenuation : 0;
    z->zoneVolume = attenuation == kAttenuationNone
        ? 0.0f
        : static_cast<float>(std::exp2(-static_cast<double>(attenuation) / 655360.0 / 6.0));
    const std::int32_t p = a.pan <= 63 ? a.pan : 63 - a.pan;
    z->zonePan = static_cast<float>(p + 64) / 128.0f;

    // A zone equal to one already there (the right channel of a stereo
    // pair) joins it.
    for (Zone* other = ins.findOverlappingZone(z, true); other != nullptr;
         other = ins.findOverlappingZone(z, true)) {
        ins.removeZone(ins.indexOfZone(z));
        z = other;
    }
}

std::int32_t ProgramImport::buildGroup(
    const DlsRegion& r, const RegionLayout& layout, std::uint32_t n, const Articulation& a)
{
    Instrument& ins = *m_instrument;
    Group* g = importsteps::addGroup(m_engine, ins);
    if (g == nullptr) {
        m_stopped = true;
        importsteps::reportLimit();
        return -1;
    }
    // The right channel of a stereo pair is its left channel's dimension
    // region: the channel bit alone makes no dimension of its own.
    const std::uint32_t own = m_stereo ? (n & ~1u) : n;
    if ((own & layout.otherMask) != 0)
        g->gigaDimensionRegion = static_cast<std::int32_t>(own);
    // Every alternative takes part in the choice, the first (no bit set) too.
    g->gigaAlternationMask = layout.alternationMask;
    g->gigaAlternationRandom = layout.alternationRandom ? 1 : 0;

    const bool releaseTrigger = (n & layout.releaseMask) != 0;
    if (releaseTrigger) {
        g->releaseTrigger = 1;
        if (a.releaseTriggerDecay != 8)
            g->rlsTrigCounter = releaseTriggerCounter(a.releaseTriggerDecay);
    }

    std::int32_t criteria = 0, external = 0;
    for (std::int32_t i = 0; i < layout.splitCount; ++i) {
        const Split& s = layout.splits[i];
        if (s.mask == 0)
            continue;
        const std::int32_t z = zoneIndexOf(n, s.mask);
        if (s.kind == kSplitController && criteria < Group::kStartCriteria) {
            GroupStartCriterion& c = g->startCriteria[criteria++];
            c.mode = GroupStartCriterion::kOnController;
            c.controller = s.controller;
            controllerSplitRange(z, s.zones, c.cc_min, c.cc_max);
            c.nextCriteria = GroupStartCriterion::kAnd;
        } else if (s.kind == kSplitKeyboard && criteria < Group::kStartCriteria) {
            GroupStartCriterion& c = g->startCriteria[criteria++];
            c.mode = GroupStartCriterion::kOnKey;
            keySplitRange(z, s.zones, r.keyLow, r.keyHigh, c.key_min, c.key_max);
            c.nextCriteria = GroupStartCriterion::kAnd;
        } else if (s.kind == kSplitLayer && a.crossfadeController >= 0 && external < Group::kExtMods) {
            setCrossfade(*g, external++, a);
        }
    }
    g->keyTracking = a.keyTrackingOff ? 0 : 1;

    FilterParameters& f = g->inserts.filter;
    if (a.filterEnabled) {
        f.cutoff = static_cast<float>(dlsLogScale(a.cutoff));
        f.resonance = static_cast<float>(a.resonance) / 220.0f;
        f.bypass = gProgramSettings.bypassFilterGiga != 0;
        static constexpr std::int32_t kKinds[4] = {3, 5, 4, 9};
        if (a.filterKind >= 0 && a.filterKind < 4)
            f.type = a.filterKind == 0 && a.steepLowpass ? 6 : kKinds[a.filterKind];
    }

    const Envelope& amp = a.envelopes[0];
    setInternalEnvelope(g->intMods[0], kTargetVolume, 1.0f);
    g->intMods[0].envelope.type = kEnvelopeAhdsr;
    g->intMods[0].envelope.attack = ms(amp.attack);
    g->intMods[0].envelope.decay = ms(amp.decay);
    g->intMods[0].envelope.release = ms(amp.release);
    g->intMods[0].envelope.sustain = static_cast<float>(amp.sustain) * 0.01f;
    InternalModulatorSlot& fe = g->intMods[1];
    if (f.type != 0) {
        const Envelope& e = a.envelopes[1];
        setInternalEnvelope(fe, kTargetFilterCutoff, 1.0f);
        fe.envelope.type = kEnvelopeAhdsr;
        const float attack = ms(e.attack);
        fe.envelope.attack = attack < 7.5f ? 0.0f : attack;
        fe.envelope.decay = ms(e.decay);
        fe.envelope.release = ms(e.release);
        fe.envelope.sustain = static_cast<float>(e.sustain) * 0.01f;
    }
    // The filter envelope carries the cutoff; with no filter its entry has
    // no effect.
    fe.routing.entries[0] = {kTargetFilterCutoff, -1, f.cutoff};
    fe.routing.count = 1;
    f.cutoff = 0.0f;

    if (a.pitchDepth != 0) {
        InternalModulatorSlot& pe = g->intMods[2];
        setInternalEnvelope(pe, kTargetPitch, static_cast<float>(a.pitchDepth) / 3600.0f);
        pe.envelope.type = kEnvelopeDbd;
        pe.envelope.decay1 = ms(a.envelopes[2].attack);
        pe.envelope.breakLevel = 0.0f;
        pe.envelope.decay2 = 0.0f;
    }
    // One LFO: a later active one (amplitude, filter, pitch) replaces an
    // earlier one in the slot after the envelopes.
    static constexpr std::int16_t kLfoTargets[3] = {kTargetVolume, kTargetFilterCutoff, kTargetPitch};
    for (int k = 0; k < 3; ++k) {
        if (a.lfos[k].depth == 0)
            continue;
        InternalModulatorSlot& m = g->intMods[3];
        m.kind = kModLfo;
        m.routing.clear();
        m.routing.entries[0] = {kLfoTargets[k], -1, static_cast<float>(a.lfos[k].depth) / 1200.0f};
        m.routing.count = 1;
        m.waveform = 2;
        m.frequency = static_cast<float>(dlsPowerScale(a.lfos[k].frequency));
    }

    if (external < Group::kExtMods) {
        const float depth
            = std::clamp((6.0f - static_cast<float>(a.velocityResponseDepth)) / 6.0f, 0.0f, 1.0f);
        importsteps::setExternal(*g, external++, kSourceVelocity, kTargetVolume, depth);
    }
    if (a.cutoffVelocityScale < 100 && external < Group::kExtMods) {
        const float v = std::min(1.0f,
            static_cast<float>((100 - a.cutoffVelocityScale) * 0.01)
                * static_cast<float>((100 - a.cutoffVelocityScale) * 0.01));
        importsteps::setExternal(*g, external++, kSourceVelocity, kTargetFilterCutoff, v);
        float& env = fe.routing.entries[0].intensity;
        if (env + v > 0.85f)
            env = std::max(0.0f, 0.85f - v);
    }
    if (external < Group::kExtMods)
        importsteps::setExternal(*g, external++, kSourcePitchBend, kTargetPitch, 1.0f / 12.0f);
    if (releaseTrigger && external < Group::kExtMods)
        importsteps::setExternal(*g, external++, kSourceRlsTrigCounter, kTargetVolume, 1.0f);

    g->name = groupName(ins.indexOfGroup(g), layout, releaseTrigger, g->gigaDimensionRegion >= 0);
    if (m_extracting)
        g->playback.playbackMode = kModeStreaming;
    return importsteps::mergeOrApply(ins, *g, true);
}

} // namespace

Articulation articulationOf(const GigaDimensionRegion& region)
{
    Articulation out;
    if (region.articulation) {
        const GigaArticulation& x = *region.articulation;
        const auto& A = x.sixValueRecords;
        const auto& B = x.fifteenValueRecords;
        const auto& C = x.sixValueBlock;
        const auto& D = x.sixteenValueBlock;
        for (int k = 0; k < 3; ++k) {
            out.envelopes[k] = {B[k][1], B[k][2], B[k][4], B[k][5]};
            out.lfos[k] = {A[k][0], A[k][1]};
        }
        out.envelopes[2].sustain = 0;
        out.envelopes[2].decay = 0;
        out.envelopes[2].release = 0;
        out.pitchDepth = B[2][14];
        out.filterEnabled = D[0] != 0;
        out.filterKind = D[1];
        out.steepLowpass = D[2] != 0;
        out.cutoff = D[3];
        out.resonance = D[5];
        out.cutoffVelocityScale = D[8];
        out.velocityResponseDepth = std::clamp(C[1], 0, 4);
        out.releaseTriggerDecay = std::clamp(C[5], 0, 8);
        out.velocityUpperLimit = x.lastValue & 0xFF;
    }
    if (region.waveSample) {
        const DlsWaveSample& w = *region.waveSample;
        // The controller byte, split by the reader into its mixed bits (W10)
        // and its lowest bit (W12).
        const std::int32_t code = (w.w(10) & 0x80) | ((w.w(10) & 0x3F) << 1) | (w.w(12) & 1);
        out.crossfadeController = controllerOfCode(code);
        out.crossfadeInvert = w.w(11) != 0;
        for (int i = 0; i < 4; ++i)
            out.crossfadePoints[i] = std::clamp(w.options[i] & 0xFF, 0, 127);
        out.keyTrackingOff = w.w(17) != 0;
        out.pan = w.w(14) & 0x7F;
    }
    return out;
}

std::int32_t controllerOfCode(std::int32_t code)
{
    code &= 0xFF;
    if (code == 0xFF)
        return 128;
    if (code & 0x80)
        return code & 0x7F;
    // The odd codes below 0x80 name the controllers of this table in turn.
    static constexpr std::int8_t kOdd[]
        = {64, 1, 2, 4, 67, 5, 12, 13, 16, 17, 18, 19, 65, 66, 80, 81, 82, 83, 91, 92, 93, 94, 95};
    if ((code & 1) == 0)
        return -1;
    const std::size_t i = static_cast<std::size_t>(code >> 1);
    return i < sizeof kOdd ? kOdd[i] : -1;
}

std::int32_t lowestSetBit(std::uint32_t word)
{
    for (std::int32_t i = 0; i < 32; ++i)
        if (word & (1u << i))
            return i;
    return 32;
}

std::int32_t releaseTriggerCounter(std::int32_t decay)
{
    if (decay == 8)
        return 0;
    return static_cast<std::int32_t>(2.0 * std::exp(decay / 7.0 * 4.2 + 5.3));
}

void controllerSplitRange(std::int32_t z, std::int32_t zoneCount, std::int32_t& low, std::int32_t& high)
{
    const std::int32_t w = 128 / std::max(zoneCount, 1);
    low = z * w;
    high = z * w + w - 1;
}

void keySplitRange(std::int32_t z, std::int32_t zoneCount, std::int32_t low, std::int32_t high,
    std::int32_t& keyMin, std::int32_t& keyMax)
{
    const std::int32_t t = std::max((high - low + 1) / std::max(zoneCount, 1), 1);
    keyMin = low + z * t;
    keyMax = keyMin + t - 1;
}

std::int32_t import(
    SamplerEngine& engine, std::int32_t slot, const LocationPath& location, std::uint32_t featureFlags)
{
    if ((featureFlags & kFeatureImporters) == 0 || (featureFlags & kFeatureGigaDls) == 0)
        return 10;
    const bool extract = ProgramSettings::activateStreamingOnLoad(kImportGiga);
    LocationPath file;
    char section = 0;
    String sample, programName;
    std::int32_t sampleIndex = -1, programIndex = -1;
    if (location.splitGigaItem(file, section, sample, programName, sampleIndex, programIndex) == 0
        || section != 'p' || programName.length() == 0 || programIndex < 0)
        return 9;
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    DlsReader* reader = engine.voicePool().dlsReader();
    if (reader == nullptr)
        return 10;
    const int read = reader->read(file);
    if (read != kDlsOk && read != kDlsUnknownChunk)
        return 10;
    const DlsCollection* c = reader->collection();
    if (!c || !c->instruments || static_cast<std::size_t>(programIndex) >= c->instruments->size())
        return 9;
    const DlsInstrument& program = (*c->instruments)[static_cast<std::size_t>(programIndex)];
    // A region of a layout the reader does not know would import wrong.
    if (program.regions)
        for (const DlsRegion& r : *program.regions)
            if (r.unknownLayout)
                return 10;

    importsteps::DiskConversion conversion;
    if (extract && !importsteps::chooseDiskConversion(program.name, conversion))
        return 10;
    Instrument* instrument = importsteps::prepareSlot(engine, slot);
    if (instrument == nullptr)
        return 10;
    engine.assignStandardControllers(slot);
    ProgramImport run(engine, *reader, slot);
    return run.build(*instrument, program, file, extract ? &conversion : nullptr);
}

} // namespace GigaImporter
} // namespace zorvik
