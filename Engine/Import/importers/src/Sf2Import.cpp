// A SoundFont 2 preset into one instrument slot.
//
// The preset's zones name instruments, whose zones name samples; every
// instrument zone that names a sample becomes one zone in a group of its
// own, and groups that come out equal are merged. Generators are replayed in
// file order: the level's global zone first, then the zone's own, so a
// global value is the start a zone's own generator replaces (or, for the
// tunings and offsets, adds to).
//
// All tables the walk reads (bags, generators, instrument headers) are read
// once, each inside its chunk and the file; an index outside its table skips
// the zone that holds it. Everything that can make the import fail is
// checked before the slot is prepared, so a bad file or preset leaves the
// slot's instrument as it was.
#include "DiskConversion.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Samples/SampleData.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zorvik {

namespace {

using Bytes = std::vector<unsigned char>;

std::uint16_t u16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

/// Reads a chunk's data, no more of it than the file holds; false when the
/// chunk is missing or cannot be read.
bool readChunk(File& file, const ChunkInfo& chunk, Bytes& out)
{
    out.clear();
    if (chunk.position <= 0 || chunk.size <= 0)
        return false;
    const std::int64_t inFile = std::min<std::int64_t>(chunk.size, file.size() - chunk.position);
    if (inFile <= 0)
        return false;
    out.resize(static_cast<std::size_t>(inFile));
    return file.seek(chunk.position, false) == kFileOk && file.read(out.data(), out.size()) == out.size();
}

double cents(std::int16_t a)
{
    return std::exp2(a / 1200.0);
}

/// The generators that preset and instrument zones read alike (the depths,
/// envelope times and sustains, pan, resonance, the two delays, bounds,
/// tune and key tracking); false for the others.
/// initialAttenuation: the zone's level below full scale, in centibels.
constexpr std::uint16_t kGenAttenuation = 48;
/// The largest attenuation a bank may ask for (144 dB).
constexpr std::int32_t kMaxAttenuation = 1440;

template <typename Values>
bool applyShared(Values& v, std::uint16_t op, std::int16_t a, std::uint8_t lo, std::uint8_t hi)
{
    const auto f = static_cast<float>(cents(a));
    switch (op) {
    case 5:
        v.modLfoToPitch = a / 1200.0f;
        break;
    case 6:
        v.vibToPitch = a / 1200.0f;
        break;
    case 7:
        v.modEnvToPitch = a / 1200.0f;
        break;
    case 9:
        v.resonance = a / 960.0f;
        break;
    case 10:
        v.modLfoToFilter = a / 1200.0f;
        break;
    case 11:
        v.modEnvToFilter = a / 12000.0f;
        break;
    case 13:
        v.modLfoToVolume = a / 1200.0f;
        break;
    case 17:
        v.pan = (a + 500) * 0.001f;
        break;
    case 21:
        v.modLfoDelay = f;
        break;
    case 23:
        v.vibDelay = f;
        break;
    case 26:
        v.modAttack = f;
        break;
    case 27:
        v.modHold = f;
        break;
    case 28:
        v.modDecay = f;
        break;
    case 29:
        v.modSustain = a * 0.1f;
        break;
    case 30:
        v.modRelease = f;
        break;
    case 34:
        v.volAttack = f;
        break;
    case 35:
        v.volHold = f;
        break;
    case 36:
        v.volDecay = f;
        break;
    case 37:
        v.volSustain = a * 0.1f;
        break;
    case 38:
        v.volRelease = f;
        break;
    case 43:
        v.keyLow = lo;
        v.keyHigh = hi;
        break;
    case 44:
        v.velLow = lo;
        v.velHigh = hi;
        break;
    case 51:
        v.tune *= static_cast<float>(std::exp2(a / 12.0));
        break;
    case 52:
        v.tune *= f;
        break;
    case 56:
        if (a < 50)
            v.keyTracking = false;
        break;
    default:
        return false;
    }
    return true;
}

/// The values of a preset zone, the factors and offsets that bend the
/// values of its instruments' zones.
struct PresetZone {
    float pan = 0.5f;
    float volAttack = 1, volHold = 1, volDecay = 1, volSustain = 0, volRelease = 1;
    float modAttack = 1, modHold = 1, modDecay = 1, modSustain = 0, modRelease = 1;
    float modLfoDelay = 1, modLfoFreq = 1, vibDelay = 1, vibFreq = 1;
    float modEnvToPitch = 0, modEnvToFilter = 0, modLfoToPitch = 0, modLfoToFilter = 0, modLfoToVolume = 0,
          vibToPitch = 0;
    std::int32_t keyLow = 0, keyHigh = 127, velLow = 0, velHigh = 127;
    float tune = 1, cutoff = 1, resonance = 0;
    bool keyTracking = true;
    std::int32_t instrument = -1;
    std::int32_t attenuation = 0; ///< centibels, added to the instrument zone's

    void apply(std::uint16_t op, std::int16_t a, std::uint8_t lo, std::uint8_t hi)
    {
        if (applyShared(*this, op, a, lo, hi))
            return;
        const auto f = static_cast<float>(cents(a));
        switch (op) {
        case 8:
            cutoff = f;
            break;
        case kGenAttenuation:
            attenuation = a;
            break;
        case 22:
            modLfoFreq = f;
            break;
        case 24:
            vibFreq = f;
            break;
        case 41:
            instrument = static_cast<std::uint16_t>(a);
            break;
        default:
            break;
        }
    }
};

/// The values of an instrument zone, in seconds, hertz and sample points.
struct InstrumentZone {
    std::int32_t loopStartOffset = 0, loopEndOffset = 0, startOffset = 0, endOffset = 0;
    bool loop = false;
    std::int32_t keyLow = 0, keyHigh = 127, rootKey = -1, exclusiveClass = 0, velLow = 0, velHigh = 127;
    float volAttack = 0, volHold = 0, volDecay = 0.2f, volSustain = 0.5f, volRelease = 0.3f;
    float modAttack = 0, modHold = 0, modDecay = 0.2f, modSustain = 0.5f, modRelease = 0.3f;
    float pan = 0.5f, tune = 1, cutoff = 20000, resonance = 0;
    bool keyTracking = true;
    float modLfoFreq = 8.176f, vibFreq = 8.176f, modLfoDelay = 0, vibDelay = 0;
    float modEnvToPitch = 0, modEnvToFilter = 0, modLfoToPitch = 0, modLfoToFilter = 0, modLfoToVolume = 0,
          vibToPitch = 0;
    std::int32_t sample = -1;
    std::int32_t attenuation = 0; ///< centibels

    void apply(std::uint16_t op, std::int16_t a, std::uint8_t lo, std::uint8_t hi)
    {
        if (applyShared(*this, op, a, lo, hi))
            return;
        const auto f = static_cast<float>(cents(a));
        switch (op) {
        case 0:
            startOffset += a;
            break;
        case 1:
            endOffset += a;
            break;
        case 2:
            loopStartOffset += a;
            break;
        case 3:
            loopEndOffset += a;
            break;
        case 4:
            startOffset += a * 32768;
            break;
        case 12:
            endOffset += a * 32768;
            break;
        case 45:
            loopStartOffset += a * 32768;
            break;
        case 50:
            loopEndOffset += a * 32768;
            break;
        case 8:
            cutoff = 8.176f * f;
            break;
        case 22:
            modLfoFreq = 8.176f * f;
            break;
        case 24:
            vibFreq = 8.176f * f;
            break;
        case 53:
            sample = static_cast<std::uint16_t>(a);
            break;
        case 54:
            loop = (static_cast<std::uint16_t>(a) & 1) != 0;
            break;
        case 57:
            exclusiveClass = std::min<std::int32_t>(a, 63);
            break;
        case 58:
            rootKey = a;
            break;
        case kGenAttenuation:
            attenuation = a;
            break;
        default:
            break;
        }
    }
};

template <typename Zone> void orderBounds(Zone& z)
{
    if (z.keyHigh < z.keyLow)
        std::swap(z.keyLow, z.keyHigh);
    if (z.velHigh < z.velLow)
        std::swap(z.velLow, z.velHigh);
    z.keyLow = std::max(z.keyLow, 0);
    z.velLow = std::max(z.velLow, 0);
    z.keyHigh = std::min(z.keyHigh, 127);
    z.velHigh = std::min(z.velHigh, 127);
}

struct Generator {
    std::uint16_t op;
    std::int16_t amount;
    std::uint8_t lo, hi;
};

constexpr std::uint16_t kGenInstrument = 41;
constexpr std::uint16_t kGenSample = 53;

class PresetImport {
public:
    PresetImport(SamplerEngine& engine, Sf2File& sf2, std::int32_t slot)
        : m_engine(engine)
        , m_sf2(sf2)
        , m_slot(slot)
    {
    }

    /// Reads and checks everything the import needs; 10 when it cannot go on.
    std::int32_t load(const LocationPath& file, const String& presetName);
    /// Builds the instrument in the prepared slot; 0, or 1 after Cancel.
    /// With a conversion the samples go to WAV files, the groups stream
    /// them and the instrument is saved.
    std::int32_t build(Instrument& instrument, const importsteps::DiskConversion* conversion);

private:
    bool generators(const Bytes& bags, const Bytes& gens, std::size_t bag, std::vector<Generator>& out) const;
    void importPresetZone(const std::vector<Generator>& gens, const PresetZone& global);
    void importInstrumentZone(const PresetZone& pz, const std::vector<Generator>& gens,
        const std::vector<Generator>& global, const std::string& instrumentName);
    bool buildZone(const PresetZone& pz, const InstrumentZone& iz, const std::string& instrumentName);
    /// The other half of sample `index` when the two make a real stereo
    /// pair; null for a mono sample or a link that does not hold.
    const Sf2SampleHeader* stereoPartner(std::size_t index) const;

    SamplerEngine& m_engine;
    Sf2File& m_sf2;
    std::int32_t m_slot;
    LocationPath m_file;
    std::string m_presetName;
    Bytes m_pbag, m_pgen, m_inst, m_ibag, m_igen;
    std::vector<const Sf2SampleHeader*> m_headers;
    std::size_t m_firstBag = 0, m_bagCount = 0;
    Instrument* m_instrument = nullptr;
    ProgressWindow m_window;
    bool m_cancelled = false;
    bool m_stopped = false; ///< the instrument's limit was reached
    bool m_firstSample = true;
};

std::int32_t PresetImport::load(const LocationPath& file, const String& presetName)
{
    if (!m_sf2.open(file) || !m_sf2.readSampleHeaders(file))
        return 10;
    File* f = m_sf2.heldFile();
    if (f == nullptr)
        return 10;
    m_file = file;
    m_presetName = presetName.c_str();
    for (const Sf2SampleHeader* h : m_sf2.sampleHeaders)
        m_headers.push_back(h);

    // The first preset of that name, compared as stored (case matters).
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < m_sf2.presetCount && found < 0; ++i)
        if (std::strcmp(m_sf2.presetName(i).c_str(), presetName.c_str()) == 0)
            found = i;
    if (found < 0 || found + 1 >= m_sf2.presetCount)
        return 10;
    m_firstBag = m_sf2.presetBagIndex(found);
    const std::size_t nextBag = m_sf2.presetBagIndex(found + 1);
    if (nextBag <= m_firstBag)
        return 10; // a preset without zones makes no instrument
    m_bagCount = nextBag - m_firstBag;

    if (!readChunk(*f, m_sf2.pbag, m_pbag) || !readChunk(*f, m_sf2.pgen, m_pgen)
        || !readChunk(*f, m_sf2.inst, m_inst) || !readChunk(*f, m_sf2.ibag, m_ibag)
        || !readChunk(*f, m_sf2.igen, m_igen))
        return 10;
    // The preset's bags and the one after its last.
    if ((m_firstBag + m_bagCount + 1) * 4 > m_pbag.size())
        return 10;
    return 0;
}

bool PresetImport::generators(
    const Bytes& bags, const Bytes& gens, std::size_t bag, std::vector<Generator>& out) const
{
    out.clear();
    if ((bag + 2) * 4 > bags.size())
        return false;
    const std::size_t first = u16(bags, bag * 4);
    const std::size_t next = u16(bags, (bag + 1) * 4);
    if (next <= first || next * 4 > gens.size())
        return false;
    for (std::size_t g = first; g < next; ++g) {
        const std::size_t at = g * 4;
        out.push_back(
            {u16(gens, at), static_cast<std::int16_t>(u16(gens, at + 2)), gens[at + 2], gens[at + 3]});
    }
    return true;
}

/// An exclusive class becomes a voice group, whose one voice lets a hit cut
/// the class's last one. A hit may sound on more than one zone, though (the
/// halves of a stereo sample held as two mono zones, layers): the voice
/// group then holds as many voices as one note starts, so that the zones of
/// one hit do not cut each other while the next hit still cuts them all.
void sizeExclusiveClasses(Instrument& ins)
{
    std::vector<const Zone*> members;
    for (std::int32_t vg = 1; vg < kVoiceGroups; ++vg) {
        members.clear();
        for (std::int32_t i = 0; i < ins.zoneCount(); ++i)
            if (const Zone* z = ins.zone(i); z->group != nullptr && z->group->voiceGroup == vg)
                members.push_back(z);
        if (members.size() < 2)
            continue;
        // The most zones of the class one note reaches: every key at each
        // zone's lowest velocity, where the overlaps begin.
        std::int32_t most = 1;
        for (std::int32_t key = 0; key < 128; ++key)
            for (const Zone* a : members) {
                std::int32_t n = 0;
                for (const Zone* b : members)
                    n += key >= b->lowKey && key <= b->highKey && a->lowVelocity >= b->lowVelocity
                        && a->lowVelocity <= b->highVelocity;
                most = std::max(most, n);
            }
        VoiceGroupSettings& record = ins.voiceGroups[vg];
        record.maxNumVoices = static_cast<std::int16_t>(std::clamp<std::int32_t>(
            std::max<std::int32_t>(record.maxNumVoices, most), 1, VoiceGroupSettings::kMaxVoices));
    }
}

std::int32_t PresetImport::build(Instrument& instrument, const importsteps::DiskConversion* conversion)
{
    m_instrument = &instrument;
    ProgressWindow::open(m_window, String("loading..."), true, String());

    std::vector<Generator> gens;
    std::vector<Generator> presetGlobal;
    bool first = true;
    for (std::size_t i = 0; i < m_bagCount && !m_cancelled && !m_stopped; ++i) {
        if (ProgressWindow::update(m_window, nullptr, static_cast<float>(i) / static_cast<float>(m_bagCount),
                -1.0f, true, nullptr))
            m_cancelled = true;
        if (m_cancelled || !generators(m_pbag, m_pgen, m_firstBag + i, gens))
            continue;
        const bool hasInstrument = std::any_of(
            gens.begin(), gens.end(), [](const Generator& g) { return g.op == kGenInstrument; });
        if (first && !hasInstrument) {
            presetGlobal = gens; // the preset's global zone
            first = false;
            continue;
        }
        first = false;
        if (!hasInstrument)
            continue;
        PresetZone pz;
        for (const Generator& g : presetGlobal)
            if (g.op != kGenInstrument)
                pz.apply(g.op, g.amount, g.lo, g.hi);
        for (const Generator& g : gens)
            pz.apply(g.op, g.amount, g.lo, g.hi);
        orderBounds(pz);
        importPresetZone(gens, pz);
    }

    sizeExclusiveClasses(instrument);

    std::int32_t result = 0;
    if (m_cancelled) {
        importsteps::releaseSlot(m_engine, m_slot);
        result = 1;
    } else {
        instrument.name = m_presetName;
        importsteps::addEmptyGroupIfNone(m_engine, instrument, "SF2 imported <empty>");
        if (conversion != nullptr) {
            // "<pool index>_<the sample's place in the bank>.wav"
            importsteps::convertToDisk(
                m_engine, m_slot, instrument, *conversion, &m_window, [](const Zone& z) {
                    return importsteps::format(
                        "%d_%s", z.sample->poolIndex, z.sample->path.fileItemPath().toText(0).c_str());
                });
        }
        instrument.markAllZonesChanged();
    }
    ProgressWindow::close(m_window);
    return result;
}

void PresetImport::importPresetZone(const std::vector<Generator>&, const PresetZone& pz)
{
    // The instrument's header and the one after it bound its bags.
    const std::size_t index = static_cast<std::size_t>(pz.instrument);
    if ((index + 2) * 22 > m_inst.size())
        return;
    const std::size_t at = index * 22;
    char name[21] = {};
    std::memcpy(name, m_inst.data() + at, 20);
    const std::size_t firstBag = u16(m_inst, at + 20);
    const std::size_t nextBag = u16(m_inst, at + 22 + 20);
    if (nextBag <= firstBag)
        return;

    std::vector<Generator> gens;
    std::vector<Generator> global;
    bool first = true;
    const std::size_t count = nextBag - firstBag;
    for (std::size_t j = 0; j < count && !m_cancelled && !m_stopped; ++j) {
        if (!generators(m_ibag, m_igen, firstBag + j, gens))
            continue;
        const bool hasSample
            = std::any_of(gens.begin(), gens.end(), [](const Generator& g) { return g.op == kGenSample; });
        if (first && !hasSample) {
            global = gens; // the instrument's global zone
            first = false;
            continue;
        }
        first = false;
        if (!hasSample)
            continue;
        const std::int32_t zonesBefore = m_instrument->zoneCount();
        importInstrumentZone(pz, gens, global, name);
        if (m_instrument->zoneCount() > zonesBefore) {
            const Zone* z = m_instrument->zone(m_instrument->zoneCount() - 1);
            const String text = z && z->sample ? z->sample->path.fileItemPath().toText(0) : String();
            if (ProgressWindow::update(m_window, (std::string(text.c_str()) + ">").c_str(), -1.0f,
                    static_cast<float>(j) / static_cast<float>(count), true, "reading sample <"))
                m_cancelled = true;
        }
    }
}

void PresetImport::importInstrumentZone(const PresetZone& pz, const std::vector<Generator>& gens,
    const std::vector<Generator>& global, const std::string& instrumentName)
{
    InstrumentZone iz;
    iz.modEnvToPitch = pz.modEnvToPitch;
    iz.modEnvToFilter = pz.modEnvToFilter;
    iz.modLfoToPitch = pz.modLfoToPitch;
    iz.modLfoToFilter = pz.modLfoToFilter;
    iz.modLfoToVolume = pz.modLfoToVolume;
    iz.vibToPitch = pz.vibToPitch;
    for (const Generator& g : global)
        if (g.op != kGenSample)
            iz.apply(g.op, g.amount, g.lo, g.hi);
    for (const Generator& g : gens)
        iz.apply(g.op, g.amount, g.lo, g.hi);
    orderBounds(iz);
    buildZone(pz, iz, instrumentName);
}

float clampUnit(float v)
{
    return std::clamp(v, -1.0f, 1.0f);
}

void setEnvelope(InternalModulatorSlot& m, std::int16_t target, float intensity, float attack, float hold,
    float decay, float sustain, float release)
{
    m.kind = kModEnvelope;
    m.routing.clear();
    m.routing.entries[0] = {target, -1, intensity};
    m.routing.count = 1;
    m.retrigger = 1;
    m.envelope.type = kEnvelopeAhdsr;
    m.envelope.attack = attack;
    m.envelope.hold = hold;
    m.envelope.decay = decay;
    m.envelope.sustain = sustain;
    m.envelope.release = release;
}

void setTriangleLfo(
    InternalModulatorSlot& m, std::int16_t target, float intensity, float frequency, float delayMs)
{
    m.kind = kModLfo;
    m.routing.clear();
    m.routing.entries[0] = {target, -1, intensity};
    m.routing.count = 1;
    m.retrigger = 0;
    m.waveform = 2;
    m.frequency = frequency;
    m.delay = delayMs;
}

bool beyond(float depth)
{
    return depth > 0.05f || depth < -0.05f;
}

const Sf2SampleHeader* PresetImport::stereoPartner(std::size_t index) const
{
    // Many banks leave the link at 0 or point it at a sample of another
    // kind; taken as it stands, each left sample would be joined to whatever
    // sample 0 is. Only two halves that name each other, are of opposite
    // sides and match in length and rate are one stereo sample.
    const Sf2SampleHeader* own = m_headers[index];
    const std::uint16_t kind = own->sampleType() & 15;
    const std::size_t link = own->sampleLink();
    if ((kind != kSf2Left && kind != kSf2Right) || link == index || link >= m_headers.size())
        return nullptr;
    const Sf2SampleHeader* linked = m_headers[link];
    if (linked == nullptr || linked->sampleType() > 15 || linked->sampleLink() != index)
        return nullptr;
    const std::uint16_t otherKind = linked->sampleType() & 15;
    if (otherKind != (kind == kSf2Left ? kSf2Right : kSf2Left))
        return nullptr;
    if (own->end() < own->start() || linked->end() < linked->start()
        || own->end() - own->start() != linked->end() - linked->start()
        || own->sampleRate() != linked->sampleRate())
        return nullptr;
    return linked;
}

bool PresetImport::buildZone(
    const PresetZone& pz, const InstrumentZone& iz, const std::string& instrumentName)
{
    // Combining the levels.
    const float pan = std::fabs(pz.pan - 0.5f) > 1.1920928955078125e-7f ? pz.pan : iz.pan;
    const float tune = iz.tune * pz.tune;
    const float c = std::clamp(
        static_cast<float>((std::log(static_cast<double>(iz.cutoff) * static_cast<double>(pz.cutoff)) - 3.768)
            * 0.16133455947598535),
        0.0f, 1.0f);
    const float resonance = pz.resonance > 0.05f ? pz.resonance : iz.resonance;
    const bool keyTracking = iz.keyTracking && pz.keyTracking;
    if (iz.keyHigh < pz.keyLow || iz.keyLow > pz.keyHigh)
        return false;
    const std::int32_t keyLow = std::max(iz.keyLow, pz.keyLow), keyHigh = std::min(iz.keyHigh, pz.keyHigh);
    const std::int32_t velLow = std::max(iz.velLow, pz.velLow), velHigh = std::min(iz.velHigh, pz.velHigh);
    if (velHigh < velLow)
        return false; // no velocity plays it

    // The sample header, and the other half of a stereo pair.
    if (iz.sample < 0 || static_cast<std::size_t>(iz.sample) >= m_headers.size())
        return false;
    const Sf2SampleHeader* own = m_headers[static_cast<std::size_t>(iz.sample)];
    if (own == nullptr || own->sampleType() > 15)
        return false;
    const Sf2SampleHeader* primary = own;
    const Sf2SampleHeader* other = nullptr;
    if (gProgramSettings.autoCombineImportedSamples != 0) {
        if (const Sf2SampleHeader* linked = stereoPartner(static_cast<std::size_t>(iz.sample))) {
            if ((own->sampleType() & 15) == kSf2Left) {
                other = linked;
            } else {
                primary = linked;
                other = own;
            }
        }
    }
    std::int32_t root = iz.rootKey >= 0 ? iz.rootKey : own->rootKey();
    if (root == 255)
        root = 60;

    LocationPath location;
    if (location.makeSf2ItemPath(
            m_file, primary->name().c_str(), other ? other->name().c_str() : nullptr, nullptr)
        == 0)
        return false;
    Instrument& ins = *m_instrument;
    if (other != nullptr) {
        for (std::int32_t i = 0; i < ins.zoneCount(); ++i) {
            const Zone* z = ins.zone(i);
            // Zones hold velocities from 1 up.
            if (z->rootKey == std::clamp(root, 0, 127) && z->lowVelocity == std::max(velLow, 1)
                && z->highVelocity == std::max(velHigh, 1) && z->lowKey == keyLow && z->highKey == keyHigh
                && z->sample != nullptr && z->sample->path.equals(location, true))
                return true; // the other half of a pair already imported
        }
    }

    // The group.
    Group* g = importsteps::addGroup(m_engine, ins);
    if (g == nullptr) {
        m_stopped = true;
        importsteps::reportLimit();
        return false;
    }
    g->name = importsteps::format("SF2 imported (%s)", instrumentName.c_str());
    g->keyTracking = keyTracking ? 1 : 0;
    if (iz.exclusiveClass > 0)
        g->voiceGroup = iz.exclusiveClass;
    importsteps::setExternal(*g, 0, kSourceVelocity, kTargetVolume, 1.0f);
    importsteps::setExternal(*g, 2, kSourcePitchBend, kTargetPitch, 1.0f / 12.0f);

    const float attack = iz.volAttack * pz.volAttack * 1000.0f;
    const float sustainDb = std::clamp(iz.volSustain + pz.volSustain, 0.0f, 100.0f);
    setEnvelope(g->intMods[0], kTargetVolume, 1.0f, attack, iz.volHold * pz.volHold * 1000.0f,
        iz.volDecay * pz.volDecay * 1000.0f, static_cast<float>(std::exp2(-sustainDb / 6.0f)),
        iz.volRelease * pz.volRelease * 1000.0f);
    bool filterWanted = false;
    if (attack >= 8.0f) {
        importsteps::setExternal(*g, 1, kSourceVelocity, kTargetFilterCutoff, 1.0f);
        filterWanted = true;
    }
    // The modulation envelope's sustain is a decrease in 0.1 % steps.
    const float modSustain = std::clamp(1.0f - (iz.modSustain + pz.modSustain) / 100.0f, 0.0f, 1.0f);
    const float modHold = iz.modHold * pz.modHold * 1000.0f;
    const float modDecay = iz.modDecay * pz.modDecay * 1000.0f;
    const float modRelease = iz.modRelease * pz.modRelease * 1000.0f;
    const float modAttack = iz.modAttack * pz.modAttack * 1000.0f;
    if (beyond(iz.modEnvToFilter)) {
        setEnvelope(g->intMods[1], kTargetFilterCutoff, clampUnit(iz.modEnvToFilter),
            modAttack < 7.5f ? 0.0f : modAttack, modHold, modDecay, modSustain, modRelease);
        filterWanted = true;
    }
    if (beyond(iz.modEnvToPitch))
        setEnvelope(g->intMods[2], kTargetPitch, clampUnit(iz.modEnvToPitch), modAttack, modHold, modDecay,
            modSustain, modRelease);
    const float modLfoFreq = iz.modLfoFreq * pz.modLfoFreq;
    const float modLfoDelay = iz.modLfoDelay * pz.modLfoDelay * 1000.0f;
    if (beyond(iz.modLfoToFilter)) {
        setTriangleLfo(
            g->intMods[3], kTargetFilterCutoff, clampUnit(iz.modLfoToFilter), modLfoFreq, modLfoDelay);
        filterWanted = true;
    }
    if (beyond(iz.modLfoToPitch))
        setTriangleLfo(g->intMods[4], kTargetPitch, clampUnit(iz.modLfoToPitch), modLfoFreq, modLfoDelay);
    if (beyond(iz.modLfoToVolume))
        setTriangleLfo(g->intMods[5], kTargetVolume, clampUnit(iz.modLfoToVolume), modLfoFreq, modLfoDelay);
    if (beyond(iz.vibToPitch))
        setTriangleLfo(g->intMods[6], kTargetPitch, clampUnit(iz.vibToPitch), iz.vibFreq * pz.vibFreq,
            iz.vibDelay * pz.vibDelay * 1000.0f);

    if (c < 0.95f || filterWanted) {
        FilterParameters& f = g->inserts.filter;
        f.type = 3; // lp2pole
        f.cutoff = c;
        f.resonance = std::clamp(resonance, 0.0f, 1.0f);
        if (g->extMods[1].state != 0) {
            f.cutoff = (2.0f / 3.0f) * c;
            g->extMods[1].routing.entries[0].intensity = 1.0f - (1.0f - (2.0f / 3.0f) * c) * (1.0f - c);
        }
    }
    const std::int32_t groupIndex = importsteps::mergeOrApply(ins, *g, false);

    // The zone and its sample.
    Zone* z = ins.addZone(groupIndex);
    if (z == nullptr) {
        m_stopped = true;
        importsteps::reportLimit();
        return false;
    }
    const bool inflate = ProgramSettings::inflateSamplesTo32Bit(false);
    const std::int32_t r = z->loadSample(
        location, LocationPath(), m_engine.voicePool(), inflate, 0, &m_window, false, m_firstSample, 0, true);
    if (r == 4)
        m_cancelled = true;
    if (r != 0) {
        ins.removeZone(ins.indexOfZone(z));
        return false;
    }
    m_firstSample = false;

    ZoneLoop& loop = z->loops[0];
    const std::int32_t frames = z->frames();
    if (!iz.loop) {
        loop = ZoneLoop();
    } else if (z->sample != nullptr && frames > 0 && loop.isActive()) {
        // The sample's own loop, moved by the zone's offsets.
        std::int64_t start = std::max<std::int64_t>(std::int64_t{loop.loopStart} + iz.loopStartOffset, 0);
        std::int64_t end;
        if (start + 4 > frames) {
            start = frames - 4;
            end = frames;
        } else {
            end = std::min<std::int64_t>(
                std::max<std::int64_t>(
                    start + 4, std::int64_t{loop.loopStart} + loop.loopLength + iz.loopEndOffset),
                frames);
        }
        loop.loopStart = static_cast<std::int32_t>(std::max<std::int64_t>(start, 0));
        loop.loopLength = static_cast<std::int32_t>(end - loop.loopStart);
    }
    // The bank's own mix: each zone's level below full scale, the preset's
    // added to the instrument's.
    const std::int32_t attenuation = std::clamp(iz.attenuation + pz.attenuation, 0, kMaxAttenuation);
    z->zoneVolume = static_cast<float>(std::pow(10.0, -attenuation / 200.0));
    z->rootKey = static_cast<std::uint8_t>(std::clamp(root, 0, 127));
    z->zoneTune = tune * static_cast<float>(std::exp2(own->pitchCorrection() / 1200.0));
    if (z->sample != nullptr && z->sample->channels < 2)
        z->zonePan = pan;
    z->lowVelocity = static_cast<std::uint8_t>(velLow);
    z->highVelocity = static_cast<std::uint8_t>(velHigh);
    z->lowKey = static_cast<std::uint8_t>(keyLow);
    z->highKey = static_cast<std::uint8_t>(keyHigh);
    z->clampRanges();
    // Start and end move by the zone's offsets; the end counts back from the
    // sample's last frame, so a negative offset shortens and a positive one
    // stops at the sample's end.
    z->sampleStart = std::max(iz.startOffset, 0);
    z->sampleEnd = std::min(iz.endOffset, 0);
    z->passLengthToGroup(true, false, false);
    return true;
}

} // namespace

std::int32_t importSf2IntoSlot(
    SamplerEngine& engine, Sf2File& sf2, std::int32_t slot, const LocationPath& location)
{
    LocationPath file;
    char section = 0;
    String sample, member, preset;
    if (location.splitSf2Item(file, section, sample, member, preset) == 0 || section != 'p'
        || preset.length() == 0)
        return 9;
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;

    PresetImport import(engine, sf2, slot);
    const std::int32_t checked = import.load(file, preset);
    if (checked != 0)
        return checked;
    // Where a conversion for streaming goes is asked before the slot is
    // touched: Cancel leaves it as it was.
    importsteps::DiskConversion conversion;
    const bool convert = ProgramSettings::activateStreamingOnLoad(kImportSf2);
    if (convert && !importsteps::chooseDiskConversion(preset, conversion))
        return 10;

    Instrument* instrument = importsteps::prepareSlot(engine, slot);
    if (instrument == nullptr)
        return 10;
    engine.assignStandardControllers(slot);
    return import.build(*instrument, convert ? &conversion : nullptr);
}

} // namespace zorvik
