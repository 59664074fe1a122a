// An AKAI S1000/S3000 program into one instrument slot: one group per
// velocity zone of each keygroup (equal groups shared), one zone per group
// with its sample read from the medium. Two mono samples of a keygroup named
// "<name>-L" and "<name>-R" with equal loops play as one stereo zone.
//
// The program and all its records are read through AkaiAccess before the
// slot is touched, so an unreadable location leaves the slot as it was.
#include "DiskConversion.h"
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Samples/SampleData.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace zorvik {

namespace {

using AkaiImporter::AkaiAccess;

/// Program record byte n (the byte offsets of the AKAI program record).
std::uint8_t programByte(const AkaiProgram& p, std::size_t n)
{
    // The bytes lie in the parameters array, so the array's own offset is taken off n. The lower
    // bound is tested before the subtraction because it would wrap below zero; a byte outside the
    // array reads as 0.
    const std::size_t first = offsetof(AkaiProgram, parameters);
    return n >= first && n - first < sizeof p.parameters ? p.parameters[n - first] : 0;
}

// Reads the byte as two's complement: 0x32 gives 50 and 0xCE gives -50.
std::int8_t signedByte(std::uint8_t b)
{
    return static_cast<std::int8_t>(b);
}

/// A 0..99 parameter; larger values of a damaged record count as 99.
std::int32_t level99(std::uint8_t b)
{
    // The cap keeps level99(b) / 99.0 at 1.0 or less, so a sustain level made from it cannot
    // exceed full scale.
    return std::min<std::int32_t>(b, 99);
}

// The length is bounded by the array, so a name without a terminator is still read within it; the
// last byte is not part of the name.
std::string nameOf(const char (&name)[kAkaiNameSize])
{
    return std::string(name, strnlen(name, kAkaiNameSize - 1));
}

// Leaves the slot without a route and with state 0, where route() sets state 1. keygroupToGroup
// clears slot 0 this way first, so a velocity byte of 0 really means no velocity route.
void clearExternal(ExternalModulationSlot& m)
{
    m.bypass = 0;
    m.routing.clear();
    m.tableUsed = 0;
    m.tableReady = 0;
    m.editorFlag = 0;
    m.state = 0;
    m.source = kSourceNone;
    m.ccNumber = 0;
    m.delay = 0.0f;
}

/// One route in external slot n; targetModIdx is written only when given.
void route(Group& g, std::int32_t n, std::uint8_t source, std::int16_t target, float intensity,
    std::int16_t targetModIdx = -2)
{
    // Writes entry 0 and sets the count to 1, so a second call for the same slot replaces the
    // first route. n is used as an index unchecked and must lie within extMods.
    ExternalModulationSlot& m = g.extMods[n];
    m.state = 1;
    m.routing.count = 1;
    m.source = source;
    m.routing.entries[0].target = target;
    m.routing.entries[0].intensity = intensity;
    if (targetModIdx != -2)
        m.routing.entries[0].targetModIdx = targetModIdx;
}

// Makes the slot a retriggering AHDSR envelope with one route and no hold stage. Attack, decay,
// sustain and release are left for the caller to fill in.
void envelope(InternalModulatorSlot& m, std::int16_t target, float intensity)
{
    m.routing.count = 1;
    m.routing.entries[0].target = target;
    m.routing.entries[0].intensity = intensity;
    m.retrigger = 1;
    m.kind = kModEnvelope;
    m.envelope.type = kEnvelopeAhdsr;
    m.envelope.hold = 0.0f;
}

// Reads the medium through the akai functions and turns their status codes into bool. It keeps no
// state between calls, so one shared object serves all imports.
class DiskAccess : public AkaiAccess {
public:
    bool resolve(const LocationPath& path, std::int32_t& device, AkaiVolumeInfo& volume, bool& isProgram,
        AkaiProgram& program) override
    {
        // The resolver also wants somewhere to put sample headers; they are dropped here. A
        // location that resolves to something other than a program still returns true with
        // isProgram false, which import() turns down without the alert for an unreadable location.
        char section = 0;
        AkaiSampleHeader sample{};
        AkaiSampleHeader partner{};
        if (path.resolveAkaiLocation(&device, &volume, &section, &sample, &partner, &program, true) != 1)
            return false;
        isProgram = section == 'p';
        return true;
    }
    bool keygroup(const AkaiProgram& program, std::int32_t index, AkaiKeygroup& out) override
    {
        return akaiGetKeygroups(&program, index, &out) == kAkaiOk;
    }
    bool sampleHeader(const AkaiVolumeInfo& volume, const char* name, AkaiSampleHeader& out) override
    {
        // The entry writes the header it reads the name from: pass a copy.
        char copy[kAkaiNameSize] = {};
        // Copying one byte less than the zeroed buffer holds keeps the copy terminated, even for a
        // name that is too long.
        std::strncpy(copy, name, kAkaiNameSize - 1);
        return akaiReadSampleHeader(&volume, copy, &out) == kAkaiOk;
    }
    bool sampleLoops(const AkaiSampleHeader& header, std::int32_t& count, AkaiLoop* loops) override
    {
        return akaiGetSampleLoops(&header, &count, loops) == kAkaiOk;
    }
};

DiskAccess g_diskAccess;

/// The name of the other half of a stereo pair ("X-L" and "X-R"), or empty.
std::string partnerName(const std::string& name)
{
    // The length is checked first, so n - 2 cannot wrap. "PIANO-L" gives "PIANO-R"; a bare "-L" or
    // a lower-case "PIANO-l" gives empty and counts as mono.
    const std::size_t n = name.size();
    if (n < 3 || name[n - 2] != '-' || (name[n - 1] != 'L' && name[n - 1] != 'R'))
        return {};
    std::string other = name;
    other[n - 1] = name[n - 1] == 'L' ? 'R' : 'L';
    return other;
}

} // namespace

// import() takes its access as a parameter, so another AkaiAccess can be passed in place of this
// one.
AkaiAccess& AkaiImporter::diskAccess()
{
    return g_diskAccess;
}

// Fills the group from the program, the keygroup and one velocity zone, before import() merges it
// with an equal group. Returns true when the program or the zone names an output, which import()
// uses to hand the output choice over to the groups.
bool AkaiImporter::keygroupToGroup(
    Group& group, const AkaiProgram& program, const AkaiKeygroup& keygroup, const AkaiKeygroupZone& zone)
{
    // Byte n of the keygroup record as the conversion counts it (low key at 0).
    auto kg = [&](std::size_t n) { return keygroup.head[n]; };

    // Output.
    bool outputSet = false;
    // A program byte of 255 names no output, and the zone's byte is added to whatever the program
    // gave. Program 2 with zone 1 gives 3; program 255 with zone 1 gives 1; program 255 with zone
    // 0 gives 0 and outputSet stays false.
    const std::uint8_t programOutput = programByte(program, 28);
    std::uint8_t output = 0;
    if (programOutput != 255) {
        output = programOutput;
        outputSet = true;
    }
    if (zone.zoneByteB != 0) {
        output = static_cast<std::uint8_t>(output + zone.zoneByteB);
        outputSet = true;
    }
    group.output = static_cast<std::int8_t>(output);

    // Amplifier envelope.
    InternalModulatorSlot& amp = group.intMods[0];
    envelope(amp, kTargetVolume, 1.0f);
    amp.envelope.attack = static_cast<float>(akaiAttackTime(level99(kg(9))) * 1000.0);
    amp.envelope.decay = static_cast<float>(akaiConvertValue(level99(kg(10))) * 1000.0);
    // The eighth power makes the level fall steeply: 99 gives 1.0, but 50 gives (50/99)^8, about
    // 0.004. The filter envelope below uses the plain ratio instead.
    amp.envelope.sustain = static_cast<float>(std::pow(level99(kg(11)) / 99.0, 8.0));
    amp.envelope.release = static_cast<float>(akaiConvertValue(level99(kg(12))) * 1000.0);

    // Key tracking is on when the byte is 0; other values fix the pitch.
    group.keyTracking = static_cast<std::uint8_t>(zone.zoneByteA == 0 ? 1 : 0);
    group.tune = static_cast<float>(akaiTuneRatio(signedByte(kg(3)), signedByte(kg(2))));
    group.volume = 0.25f;

    clearExternal(group.extMods[0]);
    // The factor 0.02 makes 50 full intensity: 25 gives 0.5 and -50 gives -1.0, turning the effect
    // round.
    const std::int8_t velocityToVolume = signedByte(programByte(program, 32));
    if (velocityToVolume != 0)
        route(group, 0, kSourceVelocity, kTargetVolume, static_cast<float>(velocityToVolume) * 0.02f);

    FilterParameters& filter = group.inserts.filter;
    // The zone's signed offset moves the keygroup's cutoff. 60 with -10 gives 50, a cutoff of
    // about 0.505; 90 with 20 is clamped to 99, which switches the filter off below.
    const std::int32_t f = std::clamp<std::int32_t>(kg(4) + signedByte(zone.zoneBytes[5]), 0, 99);
    if (f >= 98) {
        // Open all the way: no filter and none of its modulation.
        filter.type = 0;
    } else {
        filter.type = 3; // lp2pole
        // An order that is already positive is kept.
        if (filter.executionOrder <= 0)
            filter.executionOrder = 1;
        filter.resonance = 0.0f;
        // The factor is 1/99. f is at most 97 in this branch, so the cutoff stays below 1.0.
        filter.cutoff = static_cast<float>(f) * 0.01010101f;
        if (const std::int8_t v = signedByte(kg(6)); v != 0)
            route(group, 1, kSourceVelocity, kTargetFilterCutoff, static_cast<float>(v) * 0.02f);
        // The factor is 1/24, so a byte of 24 gives full intensity and 12 gives half.
        if (const std::int8_t v = signedByte(kg(5)); v != 0)
            route(group, 2, kSourceKeyPos, kTargetFilterCutoff, static_cast<float>(v) * 0.041666668f);
        // With a depth of 0 neither the envelope nor its velocity route below is set up, as that
        // route would have no envelope to act on.
        if (const std::int8_t depth = signedByte(kg(8)); depth != 0) {
            InternalModulatorSlot& env = group.intMods[1];
            envelope(env, kTargetFilterCutoff, static_cast<float>(depth) * 0.02f);
            const double attack = akaiAttackTime(level99(kg(17))) * 1000.0;
            // A filter attack shorter than 7.5 becomes immediate; the amplifier attack above has
            // no such threshold.
            env.envelope.attack = attack < 7.5 ? 0.0f : static_cast<float>(attack);
            env.envelope.decay = static_cast<float>(akaiConvertValue(level99(kg(18))) * 1000.0);
            env.envelope.sustain = static_cast<float>(level99(kg(19)) / 99.0);
            env.envelope.release = static_cast<float>(akaiConvertValue(level99(kg(20))) * 1000.0);
            // The last argument is the targetModIdx: the route changes the intensity of internal
            // modulator 1, the filter envelope just set up, rather than a sound parameter.
            if (const std::int8_t v = signedByte(kg(25)); v != 0)
                route(group, 3, kSourceVelocity, kTargetIntensity, static_cast<float>(v) * 0.02f, 1);
        }
    }
    // Pitch bend, with the filter on or off.
    route(group, 4, kSourcePitchBend, kTargetPitch, 0.083333336f);
    return outputSet;
}

// Compares the loops of two samples by start, length and hold, in order. A header or loop list
// that cannot be read counts as a mismatch, so the two samples are then imported apart. Two
// samples without loops agree.
bool AkaiImporter::loopsAgree(AkaiAccess& access, const AkaiVolumeInfo& volume, const char* a, const char* b)
{
    AkaiSampleHeader ha{};
    AkaiSampleHeader hb{};
    AkaiLoop la[kAkaiMaxLoops] = {};
    AkaiLoop lb[kAkaiMaxLoops] = {};
    std::int32_t na = 0;
    std::int32_t nb = 0;
    if (!access.sampleHeader(volume, a, ha) || !access.sampleHeader(volume, b, hb)
        || !access.sampleLoops(ha, na, la) || !access.sampleLoops(hb, nb, lb))
        return false;
    // The range check comes before the comparison because the count indexes both fixed-size
    // arrays.
    if (na != nb || na < 0 || na > kAkaiMaxLoops)
        return false;
    for (std::int32_t i = 0; i < na; ++i)
        if (la[i].start != lb[i].start || la[i].length != lb[i].length || la[i].hold != lb[i].hold)
            return false;
    return true;
}

// Returns 0 when done, 1 when cancelled, 9 when the location cannot be read, and 10 for a bad
// slot, a location that is not a usable program, a declined save dialog or no instrument. The
// checks on the location and the program record come before prepareSlot, so those failures leave
// the slot alone.
std::int32_t AkaiImporter::import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location,
    bool addToSlotInstrument, AkaiAccess& access)
{
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    std::int32_t device = -1;
    AkaiVolumeInfo volume{};
    AkaiProgram program{};
    bool isProgram = false;
    if (!access.resolve(location, device, volume, isProgram, program)) {
        AlertBox::show(AlertBox(), String("Could not load AKAI program\nis there a CD inserted?"), 0x12);
        return 9;
    }
    const std::int32_t keygroupCount = programByte(program, 48);
    if (!isProgram || program.name[0] == '\0' || keygroupCount == 0)
        return 10;
    // Saving to disk: where the instrument and its WAV files go is asked
    // before the slot is touched; Cancel leaves it as it was.
    importsteps::DiskConversion conversion;
    const bool toDisk = ProgramSettings::activateStreamingOnLoad(kImportAkai);
    if (toDisk && !importsteps::chooseDiskConversion(String(nameOf(program.name).c_str()), conversion))
        return 10;

    Instrument* ins = nullptr;
    // An instrument that is added to keeps its own name, tuning and volume; those of the program
    // are used just for a freshly prepared slot.
    if (addToSlotInstrument) {
        ins = engine.multi().instrument(slot);
    } else {
        ins = importsteps::prepareSlot(engine, slot);
        if (ins != nullptr) {
            ins->name = nameOf(program.name);
            const auto semitones = static_cast<double>(signedByte(programByte(program, 72)));
            const auto cents = static_cast<double>(signedByte(programByte(program, 71)));
            // Semitones and cents become one frequency ratio: 1 semitone and 50 cents give 2^(1/12
            // + 50/1200) = 2^0.125, about 1.09.
            ins->masterTune = static_cast<float>(std::exp2(semitones / 12.0 + cents / 1200.0));
            ins->masterVolume = 1.0f;
        }
    }
    if (ins == nullptr)
        return 10;

    // Opened after the last early return, so the two exits at the end are the places that must
    // close it.
    ProgressWindow window;
    ProgressWindow::open(window, String("loading..."), true, String());
    const bool combine = gProgramSettings.autoCombineImportedSamples != 0;
    bool firstSample = true;
    // cancelled and limit both end the loops, with different results: a cancelled import returns 1
    // and releases a slot it prepared, while one that hits a limit keeps what was loaded and
    // finishes normally.
    bool cancelled = false;
    bool limit = false;
    std::int32_t notCombined = 0;

    for (std::int32_t k = 0; k < keygroupCount && !cancelled && !limit; ++k) {
        const float fraction = static_cast<float>(k) / static_cast<float>(keygroupCount);
        AkaiKeygroup kg{};
        if (!access.keygroup(program, k, kg) || kg.zoneCount <= 0)
            continue;
        const std::int32_t zoneCount = std::min(kg.zoneCount, 4);
        // Marks the zones already dealt with. With "A-L" in zone 0 and "A-R" in zone 1, zone 0
        // takes both halves and marks zone 1, which is then skipped instead of sounding twice.
        bool used[4] = {};
        for (std::int32_t z = 0; z < zoneCount && !cancelled; ++z) {
            if (used[z])
                continue;
            used[z] = true;
            const AkaiKeygroupZone& vz = kg.zones[z];
            const std::string name = nameOf(vz.sampleName);
            std::string partner = combine ? partnerName(name) : std::string();
            if (!partner.empty()) {
                std::int32_t found = -1;
                for (std::int32_t j = 0; j < 4 && found < 0; ++j)
                    if (j != z && nameOf(kg.zones[j].sampleName) == partner)
                        found = j;
                if (found < 0) {
                    partner.clear();
                } else if (loopsAgree(access, volume, name.c_str(), partner.c_str())) {
                    used[found] = true;
                } else {
                    // The other half is not marked as used, so it gets its own zone on its turn.
                    // It fails the same comparison there and is counted too, so the final message
                    // counts samples, not pairs.
                    ++notCombined;
                    partner.clear();
                }
            }
            AkaiSampleHeader header{};
            LocationPath path;
            // The header and the path are obtained before a group is added, so a sample that fails
            // here leaves no group without a zone behind.
            if (!access.sampleHeader(volume, name.c_str(), header)
                || path.makeAkaiPath(device, volume.partition, volume.volume, name.c_str(),
                       partner.empty() ? nullptr : partner.c_str(), nullptr)
                    != 1)
                continue;

            Group* group = importsteps::addGroup(engine, *ins);
            if (group == nullptr) {
                importsteps::reportLimit();
                limit = true;
                break;
            }
            if (keygroupToGroup(*group, program, kg, vz))
                ins->output = -1; // 255: the groups name their own outputs
            group->name = importsteps::format("AKAI imported #%d", ins->indexOfGroup(group) + 1);
            // The new group may be folded into an equal earlier one, so from here on the returned
            // index counts, not the group pointer.
            const std::int32_t target = importsteps::mergeOrApply(*ins, *group, true);
            Zone* zone = ins->addZone(target);
            if (zone == nullptr) {
                importsteps::reportLimit();
                limit = true;
                break;
            }
            // The signed pan byte is centred on 0.5: -50 gives 0.0 and 50 gives 1.0. A stereo pair
            // is played centred, and the pan bytes of its halves are not used.
            zone->zonePan
                = partner.empty() ? 0.5f + static_cast<float>(signedByte(vz.zoneBytes[6])) * 0.01f : 0.5f;
            zone->zoneTune
                = static_cast<float>(akaiTuneRatio(signedByte(vz.zoneBytes[3]), signedByte(vz.zoneBytes[2])));
            // Inflating to 32 bits is skipped when converting to disk, as convertToDisk reads the
            // zones again from the WAV files.
            const std::int32_t r = zone->loadSample(path, LocationPath(), engine.voicePool(),
                !toDisk && ProgramSettings::inflateSamplesTo32Bit(false), 0, &window, false, firstSample, 0,
                true);
            // The zone was added before its sample was loaded, so it must be taken out again.
            // Result 4 is a cancel and ends both loops through their conditions; other failures
            // skip just this sample.
            if (r != 0) {
                ins->removeZone(ins->indexOfZone(zone));
                if (r == 4) {
                    importsteps::addEmptyGroupIfNone(engine, *ins, "AKAI imported <empty>");
                    cancelled = true;
                }
                continue;
            }
            firstSample = false;
            // The closing bracket completes the window's text: "loading sample <" followed by
            // "NAME>".
            const std::string shown = std::string(path.lastItem()->name.c_str()) + ">";
            if (ProgressWindow::update(window, shown.c_str(), fraction, 0.0f, true, "loading sample <")) {
                cancelled = true;
                break;
            }
            // The ranges are raw bytes of the record, so clampRanges has to follow once they are
            // all in.
            zone->highKey = kg.head[1];
            zone->lowKey = kg.head[0];
            zone->highVelocity = vz.zoneBytes[1];
            zone->lowVelocity = vz.zoneBytes[0];
            zone->rootKey = header.key;
            zone->clampRanges();
            zone->nameClash = ins->handleSampleFile(zone) ? 1 : 0;

            // The header's play range in the loaded sample's frames.
            const std::int64_t n = zone->frames();
            // Header positions count the frames of the medium. At a loadRatio of 2.0, header frame
            // 2000 is loaded frame 1000; without a sample or a positive ratio they are taken as
            // they are.
            const double scale
                = zone->sample != nullptr && zone->sample->loadRatio > 0.0 ? zone->sample->loadRatio : 1.0;
            std::int64_t start = static_cast<std::int64_t>(header.start / scale);
            // The end is kept as an offset from the last frame, zero or negative: header end 900
            // in 1000 frames gives -100. An end past the sample becomes 0.
            std::int64_t end = static_cast<std::int64_t>(header.end / scale) - n;
            end = std::min<std::int64_t>(end, 0);
            start = std::max<std::int64_t>(start, 0);
            // An end ahead of the start is moved to one frame after it: start 500 and end 400 in
            // 1000 frames give -499, which is position 501.
            if (end + n < start)
                end = start - n + 1;
            zone->sampleStart = static_cast<std::int32_t>(std::min<std::int64_t>(start, INT32_MAX));
            zone->sampleEnd = static_cast<std::int32_t>(std::max<std::int64_t>(end, INT32_MIN));
            zone->passLengthToGroup(true, false, false);
        }
    }

    // Only a slot prepared by this import is released. When adding to an existing instrument, the
    // zones loaded before the cancel stay in it.
    if (cancelled) {
        if (!addToSlotInstrument)
            importsteps::releaseSlot(engine, slot);
        ProgressWindow::close(window);
        return 1;
    }
    importsteps::addEmptyGroupIfNone(engine, *ins, "AKAI imported <empty>");
    // The result is not passed on: convertToDisk shows its own alert on failure, and the import
    // still returns 0 with the instrument in memory.
    if (toDisk) {
        // "<sample name>.wav"; names that come out equal once the dots are
        // gone ("A.1", "A1") are told apart by the conversion's "(n)".
        importsteps::convertToDisk(
            engine, slot, *ins, conversion, &window,
            [](const Zone& z) {
                // convertToDisk asks for names just for zones that have a sample, so z.sample is
                // not null here.
                const LocationItem* last = z.sample->path.lastItem();
                return std::string(last ? last->name.c_str() : "");
            },
            [](Zone& z, double oldRatio) {
                // The play range was set in the loaded frames; the file's frames now.
                z.sampleStart = static_cast<std::int32_t>(std::lround(z.sampleStart * oldRatio));
                // The end offset scales like a position: -100 at an old ratio of 2.0 becomes -200.
                // Rounding can push a value past the sample, hence the clamp afterwards.
                z.sampleEnd = static_cast<std::int32_t>(std::lround(z.sampleEnd * oldRatio));
                z.clampToSample();
            });
    }
    ins->markAllZonesChanged();
    if (notCombined > 0)
        AlertBox::show(AlertBox(),
            String(importsteps::format(
                "could not combine %d samples\nbecause of different L/R loops", notCombined)
                       .c_str()),
            AlertBox::kOkInformation);
    ProgressWindow::close(window);
    return 0;
}

} // namespace zorvik
