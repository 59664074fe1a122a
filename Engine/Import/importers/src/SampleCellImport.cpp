// SampleCell instruments and banks into the multi: one group per velocity
// layer of each key range (merged with an equal earlier group), the
// envelopes, LFOs and modulation list as the group's modulators.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/File.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/SampleCell.h"
#include "Engine/Patch/FileImporter.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

constexpr unsigned char kOkStop = 0x12;
constexpr unsigned char kYesNo = 0x30;

std::int32_t clampValue(std::int32_t x, std::int32_t lo, std::int32_t hi)
{
    return std::clamp(x, lo, hi);
}

// Packs four characters big-endian, first one highest, so "AIFF" becomes 0x41494646. The array
// reference of length 5 makes the compiler reject a literal that is not exactly four characters
// plus terminator, and the unsigned casts keep a character above 127 from spreading its sign over
// the others.
std::uint32_t code(const char (&c)[5])
{
    return (std::uint32_t{static_cast<unsigned char>(c[0])} << 24)
        | (std::uint32_t{static_cast<unsigned char>(c[1])} << 16)
        | (std::uint32_t{static_cast<unsigned char>(c[2])} << 8)
        | std::uint32_t{static_cast<unsigned char>(c[3])};
}

// The trailing space in "AIF " is part of the code: without it the literal would be too short for
// code().
bool readableSampleType(std::uint32_t type)
{
    return type == code("AIFF") || type == code("AIF ") || type == code("AIFC") || type == code("WAVE");
}

/// Reads a file, showing the alert of a "FILA" chunk.
int readFile(SampleCellFile& file, const LocationPath& path, SampleCellFile::Kind kind)
{
    const int r = file.read(path, kind);
    // Tested apart from the read's result, so the alert appears whatever read() returned and the
    // caller still gets that result.
    if (file.filaSeen)
        AlertBox::show(AlertBox(), String("This file cannot be read on the PC"), kOkStop);
    return r;
}

/// The layer's sample descriptions; false when the layer names none or an
/// index past the list.
bool layerSamples(const SampleCellFile& file, const SampleCellFile::Layer& layer,
    const SampleCellFile::KeySample*& a, const SampleCellFile::KeySample*& b)
{
    // A signed 64-bit count lets the negative "no sample" indices be compared without turning into
    // huge unsigned numbers.
    const auto count = static_cast<std::int64_t>(file.samples.size());
    if (layer.first >= count || layer.second >= count || (layer.first < 0 && layer.second < 0))
        return false;
    // On success a is never null, and b is set only when the layer needs a second zone. With first
    // = -1 and second = 3, the swap below leaves a on sample 3 and b null. Two descriptions of the
    // same file also collapse to a alone, so that file is not loaded twice for one layer.
    a = layer.first >= 0 ? &file.samples[static_cast<std::size_t>(layer.first)] : nullptr;
    b = layer.second >= 0 ? &file.samples[static_cast<std::size_t>(layer.second)] : nullptr;
    if (a == nullptr)
        std::swap(a, b);
    else if (b != nullptr && b->fileIndex == a->fileIndex)
        b = nullptr;
    return true;
}

// The field counts in steps of eight: 0 gives 0, 8 gives 64, and 16 would give 128 and is held at
// 127.
std::uint8_t velocityOf(std::int32_t field)
{
    return static_cast<std::uint8_t>(std::clamp(field * 8, 0, 127));
}

/// The group of one layer, before it is merged or built.
void fillGroup(Group& group, const SampleCellFile& file, const SampleCellFile::Layer& layer)
{
    using namespace SampleCellImporter;
    if (layer.reverse == 1)
        group.reverse = 1;
    if (file.value(8) == 1)
        group.keyTracking = 1;

    // convertModulation appends at the current count, so the lists must be empty before the first
    // record is converted.
    for (std::int32_t k = 0; k < 5; ++k)
        group.intMods[k].routing.count = 0;
    float depths[5] = {};
    // Envelopes take internal slots 0 to 2 and the LFOs slots 3 and 4; convertModulation relies on
    // this layout when it turns sources 7 to 11 and the modulator destinations into slot indices.
    // Extra envelopes or LFOs in the file are ignored, and missing ones leave a depth of 0.
    for (std::size_t e = 0; e < file.envelopes.size() && e < 3; ++e)
        convertEnvelope(file.envelopes[e], group.intMods[e], e == 2, depths[e]);
    if (file.envelopes.size() >= 3) {
        ModulationRouting& third = group.intMods[2].routing;
        // The third envelope drives the volume without a record asking for it. This has to come
        // before the modulation list, so that a record with source 9 is added as entry 1 and does
        // not overwrite this one.
        third.count = 1;
        third.entries[0].target = kTargetVolume;
    }
    for (std::size_t l = 0; l < file.lfos.size() && l < 2; ++l)
        convertLfo(file.lfos[l], group.intMods[3 + l], depths[3 + l]);
    std::int32_t externalCount = 0;
    bool filterUsed = false;
    for (const SampleCellFile::Modulation& m : file.modulations)
        convertModulation(group, m, externalCount, filterUsed);
    // Only after the whole modulation list is it known which modulators drive something; those
    // that drive nothing are emptied, including the settings just converted into them.
    for (std::int32_t k = 0; k < 5; ++k)
        if (group.intMods[k].routing.count == 0)
            resetInternalModulator(group.intMods[k]);
    // Needs the finished routing lists, because a modulator's depth may itself be modulated by an
    // entry that any later record added.
    scaleModulatorAmounts(group, depths);

    // Velocity to volume comes from a plain value, not from the list, so it takes the next free
    // external slot and is left out when the records have used them all. A value of 0 gives depth
    // 0, and 99 gives about 0.975.
    if (externalCount < Group::kExtMods) {
        importsteps::setExternal(group, externalCount, kSourceVelocity, kTargetVolume,
            volumeDepth(static_cast<float>(clampValue(file.value(27), 0, 99)) / 99.0f, true));
        ++externalCount;
    }
    // The filter is set up when its cutoff is below the maximum of 255, or when a modulation
    // record reaches its cutoff or resonance even though the cutoff is fully open.
    if (file.value(29) < 255 || filterUsed) {
        FilterParameters& f = group.inserts.filter;
        f.type = file.value(15) == 4 ? 6 : 1; // lp4pole, else lp1pole
        if (f.executionOrder <= 0)
            f.executionOrder = 1;
        f.cutoff = std::clamp(static_cast<float>(file.value(29)) / 255.0f, 0.0f, 1.0f);
        // The factor is 1/160, so a value of 80 gives 0.5 and anything from 160 up is held at 1.
        f.resonance = std::clamp(static_cast<float>(file.value(14)) * 0.00625f, 0.0f, 1.0f);
    }
    // Runs after the last change to the routing lists; the start criterion set below is not part
    // of them.
    group.rebuildModulationRouting(false, false, false, false, false);

    // A sustain-pedal or wheel split replaces the velocity split (its range
    // is set by the caller).
    for (const SampleCellFile::Modulation& m : file.modulations) {
        // convertModulation skips destination 5, so this is the one place that reads it. The
        // controller numbers match those it uses for the same sources, 64 for source 6 and 1 for
        // source 4, and the first matching record decides.
        if (m.destination == 5 && (m.source == 6 || m.source == 4)) {
            GroupStartCriterion& c = group.startCriteria[0];
            c.mode = GroupStartCriterion::kOnController;
            c.controller = m.source == 6 ? 64 : 1;
            break;
        }
    }
}

} // namespace

// ---- conversions --------------------------------------------------------------------------------

float SampleCellImporter::envelopeTime(int curve, std::int32_t x)
{
    // Each curve is exponential over the field's 0 to 99, in milliseconds. Curve 1 runs from 20 to
    // 22000 and the default from 20 to 40000. Curve 2 subtracts 1 from the power so that it starts
    // at exactly 0, and reaches 124980. The callers cap the results.
    const double t = static_cast<double>(clampValue(x, 0, 99)) / 99.0;
    switch (curve) {
    case 1:
        return static_cast<float>(20.0 * std::pow(1100.0, t));
    case 2:
        return static_cast<float>(20.0 * (std::pow(6250.0, t) - 1.0));
    default:
        return static_cast<float>(20.0 * std::pow(2000.0, t));
    }
}

// t is the distance below full sustain, so 99 gives exactly 1. The drop is steep: 50 gives about
// 0.011, and 0 gives a tiny value that is not quite zero.
float SampleCellImporter::sustainLevel(std::int32_t x)
{
    const double t = static_cast<double>(99 - clampValue(x, 0, 99)) / 99.0;
    return static_cast<float>(std::exp2(-32.6667 * std::pow(t, 2.3)));
}

// The rate bends an exponent between 0.2114 and 0.7071, which gives about 0.14 Hz at rate 0 and
// about 13.9 Hz at 99. The power of 0.425 puts much of the rise into the low rates.
float SampleCellImporter::lfoFrequency(std::int32_t rate)
{
    const double r = static_cast<double>(clampValue(rate, 0, 99)) / 99.0;
    const double u = static_cast<double>(0.2114f) + static_cast<double>(0.4957f) * std::pow(r, 0.425);
    return static_cast<float>(0.02 * std::pow(10500.0, u));
}

// Turns a linear amount into a depth that saturates quickly, working on the magnitude and putting
// the sign back at the end. An amount of 0.5 gives about 0.996, or about 0.84 with the cube root,
// which makes the exponent a third as large. Zero stays zero in both forms.
float SampleCellImporter::volumeDepth(float x, bool cubeRoot)
{
    const float sign = x >= 0.0f ? 1.0f : -1.0f;
    float g = std::exp2(-16.0f * std::fabs(x));
    if (cubeRoot)
        g = std::cbrt(g);
    return sign * (1.0f - g);
}

// Gain on a curve of 50 dB, counting 6 dB for each doubling: 99 gives 1, 50 gives about 0.057 and
// 0 about 0.003, so the lowest setting is quiet but not silent.
float SampleCellImporter::level(std::int32_t x)
{
    return static_cast<float>(
        std::exp2((static_cast<double>(clampValue(x, 0, 99)) - 99.0) / 99.0 * 50.0 / 6.0));
}

void SampleCellImporter::convertEnvelope(
    const SampleCellFile::Envelope& record, InternalModulatorSlot& slot, bool isThird, float& depth)
{
    slot.kind = kModEnvelope;
    EnvelopeSettings& e = slot.envelope;
    e.type = kEnvelopeAhdsr;
    e.hold = 0.0f;
    e.atkCurving = 0.0f;
    // The caps do take effect: an attack field of 99 comes out at 22000 or 124980 before it is
    // held at 15000, and a decay or release of 99 at 40000 before it is held at 25000.
    e.attack = std::min(envelopeTime(isThird ? 2 : 1, record.attack), 15000.0f);
    e.decay = std::min(envelopeTime(3, record.decay), 25000.0f);
    e.release = std::min(envelopeTime(3, record.release), 25000.0f);
    e.sustain = sustainLevel(record.sustain);
    // The depth is handed back and not stored in the slot, because scaleModulatorAmounts
    // multiplies it into the routing entries once they exist.
    depth = static_cast<float>(record.depth) / 99.0f;
}

void SampleCellImporter::convertLfo(
    const SampleCellFile::Lfo& record, InternalModulatorSlot& slot, float& depth)
{
    slot.kind = kModLfo;
    slot.frequency = lfoFrequency(record.rate);
    // File waveforms 2 and 3 share one engine waveform and differ only in the sign given to the
    // depth below, so a waveform 2 record with depth 99 returns -1. A waveform outside 0 to 6
    // leaves the slot's waveform as it was.
    static constexpr std::int32_t kWaveforms[] = {0, 2, 3, 3, 1, 4, 4};
    if (record.waveform >= 0 && record.waveform <= 6)
        slot.waveform = kWaveforms[record.waveform];
    depth = static_cast<float>(record.depth) / 99.0f;
    if (record.waveform == 2)
        depth = -depth;
}

// Turns one record into one routing entry. Sources 0 to 6 each claim a fresh external slot,
// sources 7 to 11 append to the list of an internal modulator, and any other source is dropped.
// filterUsed is only ever set here, never cleared, so it gathers over all records.
void SampleCellImporter::convertModulation(
    Group& group, const SampleCellFile::Modulation& record, std::int32_t& externalCount, bool& filterUsed)
{
    const std::int32_t s = record.source;
    const std::int32_t d = record.destination;
    // These destinations make no routing entry, and neither does a zero amount. Returning here,
    // before a slot is claimed, keeps such records from using up the external slots.
    if (d == 5 || d == 9 || d == 14 || d == 19 || record.amount == 0)
        return;
    ModulationRouting* routing = nullptr;
    if (s >= 0 && s <= 6) {
        // Every external slot taken: the record is dropped.
        if (externalCount < 0 || externalCount >= Group::kExtMods)
            return;
        // Each record gets a slot to itself and so its entry is always entry 0, which is why
        // scaleModulatorAmounts looks at that one alone in external slots.
        ExternalModulationSlot& ext = group.extMods[externalCount++];
        ext.state = 1;
        ext.routing.count = 0;
        static constexpr std::uint8_t kSources[] = {kSourceKeyPos, kSourceVelocity, kSourceReleaseVelocity,
            kSourceMonoAfterTouch, kSourceMidiCC, kSourcePitchBend, kSourceMidiCC};
        ext.source = kSources[s];
        // Sources 4 and 6 both map to a MIDI controller and are told apart by its number alone: 1
        // is the modulation wheel, 64 the sustain pedal.
        if (s == 4)
            ext.ccNumber = 1;
        else if (s == 6)
            ext.ccNumber = 64;
        routing = &ext.routing;
    } else if (s >= 7 && s <= 11) {
        // Envelopes and LFOs may drive only these destinations. A record that sends one to an
        // envelope time, for example destination 7, is dropped.
        if (!((d >= 0 && d <= 3) || d == 22 || d == 23 || d == 26))
            return;
        // Source 7 is slot 0, the first envelope, and source 11 is slot 4, the second LFO.
        routing = &group.intMods[s - 7].routing;
    } else {
        return;
    }
    // A full routing list takes no more entries.
    if (routing->count < 0 || routing->count >= kRoutingEntries)
        return;
    RoutingEntry& entry = routing->entries[routing->count];
    float scale = 1.0f;
    switch (d) {
    case 0:
        entry.target = kTargetPitch;
        break;
    case 1:
        entry.target = kTargetPan;
        break;
    case 2:
        entry.target = kTargetVolume;
        break;
    case 3:
        entry.target = kTargetFilterQ;
        filterUsed = true;
        break;
    case 6:
        entry.target = kTargetPlayPos;
        break;
    case 7:
    case 12:
    case 17:
        entry.target = kTargetAhdsrAttack;
        // Destinations repeat every five numbers, one block for each envelope: 7, 12 and 17 become
        // slots 0, 1 and 2. The decay, release and intensity cases below follow the same pattern.
        entry.targetModIdx = static_cast<std::int16_t>((d - 7) / 5);
        break;
    case 8:
    case 13:
    case 18:
        entry.target = kTargetAhdsrDecay;
        entry.targetModIdx = static_cast<std::int16_t>((d - 8) / 5);
        break;
    case 10:
    case 15:
    case 20:
        entry.target = kTargetAhdsrRelease;
        entry.targetModIdx = static_cast<std::int16_t>((d - 10) / 5);
        break;
    case 11:
    case 16:
    case 21:
        entry.target = kTargetIntensityUpper;
        entry.targetModIdx = static_cast<std::int16_t>((d - 11) / 5);
        break;
    case 22:
        entry.target = kTargetFrequency;
        // Destinations 22 to 25 address the LFOs, which fillGroup keeps in slots 3 and 4.
        entry.targetModIdx = 3;
        // The same 0.4957 is the span of the exponent in lfoFrequency.
        scale = 0.4957f;
        break;
    case 23:
        entry.target = kTargetIntensityUpper;
        entry.targetModIdx = 3;
        break;
    case 24:
        entry.target = kTargetFrequency;
        entry.targetModIdx = 4;
        scale = 0.555f;
        break;
    case 25:
        entry.target = kTargetIntensityUpper;
        entry.targetModIdx = 4;
        break;
    case 26:
        entry.target = kTargetFilterCutoff;
        filterUsed = true;
        break;
    default:
        break; // an entry without a new target
    }
    entry.intensity = static_cast<float>(record.amount) / 99.0f * scale;
    // The cube root form is used for source 0 alone. No scale is involved, as destination 2 leaves
    // it at 1.
    if (d == 2)
        entry.intensity = volumeDepth(entry.intensity, s == 0);
    // Counted last, when target and intensity are both in place.
    ++routing->count;
}

// Multiplies each modulator's depth into its own routing entries. Where other entries modulate
// that depth, the entries are scaled for the highest intensity reachable instead of the plain
// depth.
void SampleCellImporter::scaleModulatorAmounts(Group& group, const float depths[5])
{
    for (std::int32_t k = 0; k < 5; ++k) {
        const float dk = depths[k];
        ModulationRouting& own = group.intMods[k].routing;
        const std::int32_t count = own.activeCount();
        for (std::int32_t l = 0; l < count; ++l) {
            // The entries that modulate this modulator's depth.
            RoutingEntry* found[5 * kRoutingEntries + Group::kExtMods];
            std::size_t n = 0;
            float m = 0.0f;
            auto consider = [&](RoutingEntry& e) {
                if (e.target == kTargetIntensityUpper && e.targetModIdx == k) {
                    m = std::max(m, dk + e.intensity);
                    found[n++] = &e;
                }
            };
            for (std::int32_t j = 0; j < 5; ++j) {
                ModulationRouting& r = group.intMods[j].routing;
                for (std::int32_t i = 0; i < r.activeCount(); ++i)
                    consider(r.entries[i]);
            }
            for (ExternalModulationSlot& ext : group.extMods)
                consider(ext.routing.entries[0]);
            // For a modulator with one entry, depth 0.4 and a single intensity entry of 0.3: m and
            // c are 0.7, the modulator's entry is multiplied by 0.7 and the intensity entry by c -
            // dk, which is 0.3. The cap at 1 keeps the sum from amplifying.
            if (m > 0.0f) {
                const float c = std::min(1.0f, m);
                own.entries[l].intensity *= c;
                for (std::size_t i = 0; i < n; ++i)
                    found[i]->intensity *= c - dk;
            } else {
                // The usual case, with nothing modulating the depth. The sign carries through, so
                // the negative depth convertLfo returns for waveform 2 inverts the LFO here.
                own.entries[l].intensity *= dk;
            }
        }
    }
}

void SampleCellImporter::resetInternalModulator(InternalModulatorSlot& slot)
{
    // Comes first, so that the values set after it are the ones that stay.
    slot.reset();
    slot.kind = kModEmpty;
    slot.frequency = 1.0f;
    slot.pulseWidth = 0.5f;
    slot.retrigger = 1;
}

// ---- instrument ---------------------------------------------------------------------------------

std::int32_t SampleCellImporter::importInstrument(
    SamplerEngine& engine, std::int32_t slot, const LocationPath& path)
{
    // Returns 0 when the instrument was built, also when a limit cut it short, 1 after Cancel, 8
    // when the user declines unreadable samples, 10 when the slot or file cannot be used, or else
    // the reader's own code.
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    SampleCellFile file;
    if (const int r = readFile(file, path, SampleCellFile::kInstrument); r != 0)
        return r;

    for (const SampleCellFile::FileRef& f : file.files) {
        if (!readableSampleType(f.type)) {
            if (AlertBox::show(AlertBox(),
                    String("This instrument's samples can propably not be read on a PC!\nTry anyway?"),
                    kYesNo)
                != AlertBox::kYes)
                return 8;
            // One question covers all files: after a Yes the remaining types are not looked at.
            break;
        }
    }
    // Asked before the slot is touched: No leaves the instrument there as it was.
    if (!file.hasGenP
        && AlertBox::show(AlertBox(),
               String("This instrument seems to be corrupt\nor is in an incompatible format.\nLoad anyway?"),
               kYesNo)
            != AlertBox::kYes)
        return 10;

    Instrument* ins = importsteps::prepareSlot(engine, slot);
    if (ins == nullptr)
        return 10;
    if (file.hasGenP) {
        ins->name = path.fileItemPath().withoutExtension().toText(0).c_str();
        ins->midiChannel = static_cast<std::int8_t>(file.value(1) & 0xFF);
        ins->lowKey = static_cast<std::uint8_t>(file.value(2) & 0xFF);
        ins->highKey = static_cast<std::uint8_t>(file.value(3) & 0xFF);
        // Value 4 counts in twelves and value 5 in single semitones. With -1 and 3 the sum is -9;
        // the mask makes it 247 and the cast to a signed byte brings back -9.
        ins->transpose = static_cast<std::int8_t>((file.value(4) * 12 + file.value(5)) & 0xFF);
        // The field's 99 steps span 50 cents each way, so 99 gives a frequency factor of about
        // 1.029 and 0 gives exactly 1.
        ins->masterTune = static_cast<float>(
            std::exp2(static_cast<double>(clampValue(file.value(6), -99, 99)) / 99.0 * 50.0 / 1200.0));
        // Maps -99, 0 and 99 to 0, 0.5 and 1.
        ins->masterPan = static_cast<float>(clampValue(file.value(19), -99, 99) + 99) / 198.0f;
        ins->masterVolume = level(file.value(23));
    }

    const LocationPath folder = path.folderPath();
    ProgressWindow window;
    ProgressWindow::open(window, String("loading..."), true, String());
    bool firstSample = true;
    bool cancelled = false;
    bool full = false; // 4096 groups or zones: what was built stays
    bool previousSet = false;
    std::uint8_t previousHigh = 0;
    const auto rangeCount = static_cast<std::int32_t>(file.ranges.size());

    for (std::int32_t r = 0; r < rangeCount && !cancelled && !full; ++r) {
        const SampleCellFile::KeyRange& range = file.ranges[static_cast<std::size_t>(r)];
        const float fraction = static_cast<float>(r) / static_cast<float>(rangeCount);
        // Only a high key is read from a range; its low key is one above the end of the range
        // before, so a range after one that ends at 59 starts at 60. The sum is held at 127
        // because a range may already end there.
        const std::uint8_t lowKey
            = previousSet ? static_cast<std::uint8_t>(std::min(previousHigh + 1, 127)) : 0;
        const auto highKey = static_cast<std::uint8_t>(range.highKey & 0xFF);
        bool lastLayerLoaded = false;
        std::uint8_t lastLayerHigh = 0;
        const auto layerCount = static_cast<std::int32_t>(range.layers.size());
        for (std::int32_t j = 0; j < layerCount && !cancelled && !full; ++j) {
            const SampleCellFile::Layer& layer = range.layers[static_cast<std::size_t>(j)];
            lastLayerLoaded = false;
            const SampleCellFile::KeySample* d[2] = {};
            // Checked before a group is added, so a layer without a usable sample leaves nothing
            // behind.
            if (!layerSamples(file, layer, d[0], d[1]))
                continue;

            Group* group = importsteps::addGroup(engine, *ins);
            if (group == nullptr) {
                importsteps::reportLimit();
                full = true;
                break;
            }
            group->name = importsteps::format("SampleCell imported #%d", ins->indexOfGroup(group) + 1);
            fillGroup(*group, file, layer);

            // A layer reaches up to just below the next layer's start: if the next one has
            // velocity 8, this one ends at 8 * 8 - 1 = 63. The last layer runs to 127.
            std::uint8_t low = velocityOf(layer.velocity);
            std::uint8_t high = 127;
            if (j + 1 < layerCount)
                high = static_cast<std::uint8_t>(
                    std::clamp(range.layers[static_cast<std::size_t>(j) + 1].velocity * 8 - 1, 0, 127));
            GroupStartCriterion& split = group->startCriteria[0];
            const bool controllerSplit = split.mode != GroupStartCriterion::kNone;
            // The limits are written before mergeOrApply, so they are already part of the group
            // when it is compared with earlier ones. They use low before it is raised to 1, since
            // a controller value may be 0 while a note's velocity starts at 1.
            if (controllerSplit) {
                split.cc_min = low;
                split.cc_max = high;
            }
            if (low == 0)
                low = 1;

            // The new group may be merged into an earlier one here, so from now on it is reached
            // through the returned index and no longer through the pointer.
            const std::int32_t target = importsteps::mergeOrApply(*ins, *group, false);
            Zone* zones[2] = {};
            const std::int32_t zoneCount = d[1] != nullptr ? 2 : 1;
            for (std::int32_t z = 0; z < zoneCount; ++z) {
                zones[z] = ins->addZone(target);
                if (zones[z] == nullptr)
                    break;
                zones[z]->resetLoops();
            }
            // A layer gets all its zones or none: when the second cannot be added, the first is
            // taken out again.
            if (zones[0] == nullptr || (zoneCount == 2 && zones[1] == nullptr)) {
                for (Zone* z : zones)
                    if (z != nullptr)
                        ins->removeZone(ins->indexOfZone(z));
                importsteps::reportLimit();
                full = true;
                break;
            }

            // Starts as failed, so a zone whose reference is empty and never reaches loadSample
            // counts as not loaded.
            std::int32_t results[2] = {1, 1};
            LocationPath paths[2];
            for (std::int32_t z = 0; z < zoneCount; ++z) {
                paths[z] = file.referencePath(d[z]->fileIndex, folder);
                if (paths[z].isEmpty())
                    continue; // no reference: the layer cannot load
                results[z] = zones[z]->loadSample(paths[z], folder, engine.voicePool(),
                    ProgramSettings::inflateSamplesTo32Bit(false), 0, &window, false, firstSample, 0, true);
            }
            // A layer with two samples is kept only when both have loaded; a half that did load is
            // removed with the other.
            if (results[0] != 0 || (zoneCount == 2 && results[1] != 0)) {
                for (std::int32_t z = zoneCount - 1; z >= 0; --z)
                    ins->removeZone(ins->indexOfZone(zones[z]));
                if (results[0] == 4)
                    cancelled = true;
                continue;
            }
            firstSample = false;
            const std::string shown = std::string(paths[0].fileItemPath().toText(0).c_str()) + ">";
            // A true result means Cancel. The zones just loaded have no key or velocity range yet,
            // which does not matter because the whole slot is released at the end.
            if (ProgressWindow::update(window, shown.c_str(), fraction, 0.0f, true, "loading sample <")) {
                cancelled = true;
                break;
            }

            // With a controller split the controller range chooses the layer, so the zones must
            // answer to every velocity.
            const bool fullVelocity = ins->group(target) != nullptr
                && ins->group(target)->startCriteria[0].mode != GroupStartCriterion::kNone;
            for (std::int32_t z = 0; z < zoneCount; ++z) {
                Zone& zone = *zones[z];
                const SampleCellFile::KeySample& desc = *d[z];
                const std::int32_t frames = zone.frames();
                // Leaves at least four frames to play: in a sample of 1000 frames a start of 998
                // becomes 996. Samples shorter than that start at 0.
                zone.sampleStart = static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(desc.start, 0, std::max<std::int64_t>(frames - 4, 0)));
                // The zone stores its end as an offset back from the last frame, so it is never
                // positive. With 1000 frames an end of 900 becomes -100, and 1200 becomes 0. The
                // 64-bit arithmetic keeps odd file values from overflowing.
                zone.sampleEnd = static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(std::int64_t{desc.end} - frames, -std::int64_t{frames}, 0));
                zone.rootKey = static_cast<std::uint8_t>(std::min(layer.rootKey & 0xFF, 127));
                zone.lowKey = lowKey;
                zone.highKey = highKey;
                zone.lowVelocity = fullVelocity ? 1 : low;
                zone.highVelocity = fullVelocity ? 127 : high;
                const std::uint16_t switches[2] = {desc.loop1, desc.loop2};
                // Loops present here came with the sample, since resetLoops ran before the load. A
                // switch of 0 in the file turns the matching one off.
                for (std::int32_t k = 0; k < 2; ++k) {
                    if (switches[k] == 0 && zone.loops[k].mode >= kLoopUntilEnd)
                        zone.loops[k] = ZoneLoop();
                }
                zone.zoneVolume = level(layer.level);
                zone.clampRanges();
            }
            lastLayerLoaded = true;
            // Read back after clampRanges, so the next range continues from the key the zone
            // really ends on.
            lastLayerHigh = zones[0]->highKey;
        }
        previousSet = lastLayerLoaded;
        previousHigh = lastLayerHigh;
    }

    std::int32_t result = 0;
    if (cancelled) {
        // Cancel discards everything built so far, while reaching a limit keeps it and still
        // counts as success.
        importsteps::releaseSlot(engine, slot);
        result = 1;
    } else {
        ins->markAllZonesChanged();
    }
    // Every return before this point comes before the window is opened, so this one close covers
    // both outcomes.
    ProgressWindow::close(window);
    return result;
}

// ---- bank ---------------------------------------------------------------------------------------

std::int32_t SampleCellImporter::importBank(SamplerEngine& engine, const ImportRequest& request)
{
    SampleCellFile bank;
    if (const int r = readFile(bank, request.path, SampleCellFile::kBank); r != 0)
        return r;
    // The bank has been read: only now is the multi emptied. When it cannot
    // be, the load stops and the multi stays as it was.
    if (request.clearMulti && !request.clearMulti())
        return 10;

    std::size_t n = bank.entries.size();
    if (n > Multi::kSlots) {
        AlertBox::show(AlertBox(), String("Too many instruments. Could not load all of them."), kOkStop);
        n = Multi::kSlots;
    }
    const LocationPath bankFolder = request.path.folderPath();
    LocationPath relocation;
    std::string failed;
    for (std::size_t i = 0; i < n; ++i) {
        LocationPath path = bank.referencePath(i, bankFolder);
        const String name = path.isEmpty() ? String() : path.fileItemPath().toText(0);
        // A folder the user picked once is used for all later entries that have a path, without
        // looking at their stored location first.
        if (!relocation.isEmpty() && !path.isEmpty()) {
            path = relocation;
            path.appendItem(LocationItem(LocationItem::kFile, name));
        }
        if (path.isEmpty() || !fileExists(path)) {
            FileDialogs chooser;
            chooser.kind = FileDialogs::kOpenSampleCell;
            if (!name.isEmpty() && FileDialogs::run(chooser, name)) {
                LocationPath picked;
                picked.parse(chooser.result, LocationPath::kSlash);
                // Only the folder of the chosen file is used; the name still comes from the bank.
                // The same folder then serves the following entries, so a moved bank asks once and
                // not for each instrument.
                relocation = picked.folderPath();
                path = relocation;
                path.appendItem(LocationItem(LocationItem::kFile, name));
            }
        }
        // Tested again because the dialog may have been cancelled, or the chosen folder may not
        // hold a file of that name. No ends the load, and the instruments already imported stay.
        if (path.isEmpty() || !fileExists(path)) {
            if (AlertBox::show(AlertBox(),
                    String("The instrument file could not be opened.\nContinue loading?"),
                    AlertBox::kYesNoQuestion)
                == AlertBox::kYes)
                continue;
            return 1;
        }
        // The slot follows the entry's place in the bank, so a skipped entry does not shift the
        // ones after it.
        const auto slot = static_cast<std::int32_t>(i);
        const std::int32_t r = importInstrument(engine, slot, path);
        Instrument* ins = engine.multi().instrument(slot);
        if (r != 0 || ins == nullptr) {
            // importInstrument returns 1 after Cancel, and what the user stopped is not listed as
            // a failure.
            if (r != 1)
                failed += std::string("\n") + name.c_str();
            continue;
        }
        const SampleCellFile::BankEntry& e = bank.entries[i];
        // The bank's own settings replace the channel, key range, pan and volume that
        // importInstrument took from the instrument file, so they have to be written after it.
        ins->midiChannel = static_cast<std::int8_t>(e.midiChannel & 0xFF);
        ins->lowKey = static_cast<std::uint8_t>(e.lowKey & 0xFF);
        ins->highKey = static_cast<std::uint8_t>(e.highKey & 0xFF);
        // Any other play mode leaves the instrument's value alone.
        if (e.playMode >= 0 && e.playMode <= 3)
            ins->muteMode.store(e.playMode, std::memory_order_relaxed);
        ins->masterPan = static_cast<float>(clampValue(e.pan, -99, 99) + 99) / 198.0f;
        ins->masterVolume = level(e.volume);
    }
    // One message for every instrument that failed, whether or not its own
    // import said why.
    if (!failed.empty())
        AlertBox::show(AlertBox(),
            String(("These instruments of the bank could not be loaded:" + failed).c_str()), kOkStop);
    // Single failures do not change the result; they show only in the message above.
    return 0;
}

} // namespace zorvik
