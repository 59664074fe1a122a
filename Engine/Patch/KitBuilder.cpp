/*
 * Builds an instrument from a THUDRA kit through a sequence of calls: beginKit() prepares the
 * engine slot, beginKitSlot() adds a group for each kit slot, kitSample() adds a zone to that
 * group, and endKitSlot() and endKit() finish the two levels. Settings that belong to zones are
 * first collected in m_slot from the slot's attributes and applied as each sample arrives, so the
 * attributes must come before the samples. The current instrument and group pointers double as
 * state: while one is null, the calls that need it do nothing. Cancellation is kept in the loader
 * and checked at the start of the main steps.
 */
#include "Engine/Patch/KitBuilder.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/ZoneSampleLoading.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvik {

namespace {

constexpr unsigned char kAlertOkCancelStop = 0x22;
constexpr unsigned char kAlertOkStop = 0x12;

// The view need not end in a null character, so the text is copied into a string of its own before
// it is parsed.
std::int32_t integerOf(std::string_view text)
{
    return patchInt(std::string(text));
}

float numberOf(std::string_view text)
{
    return patchFloat(std::string(text));
}

/// A key or velocity from the kit: values outside 0..127 are held at the edge
/// rather than wrapped into a byte.
std::uint8_t midiByte(std::int32_t v)
{
    // 300 becomes 127 here, where a plain cast to a byte would give 44; -1 becomes 0 instead of
    // 255.
    return static_cast<std::uint8_t>(std::clamp(v, 0, 127));
}

/// A level or factor from the kit; NaN and infinities read as 0.
float finiteOrZero(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// Drops source and routing together, so an unknown code in one attribute also discards what the
// slot's other attributes had set before it.
void clearExternal(ExternalModulationSlot& m)
{
    m.routing.clear();
    m.bypass = 0;
    m.tableUsed = 0;
    m.tableReady = 0;
    m.editorFlag = 0;
    m.state = 0;
    m.source = kSourceNone;
    m.ccNumber = 0;
    m.delay = 0.0f;
}

/// The digit N of "modSrcN", "modDestN" or "modAmtN" when it is 0..5, else -1.
std::int32_t modulationIndex(const std::string& name, std::string_view prefix)
{
    // The exact length is part of the test: "modSrc1" gives 1, while "modSrc10" and "modSrc6" give
    // -1. Callers index extMods directly with the result, so the accepted digits must stay within
    // Group::kExtMods.
    if (name.size() != prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const char digit = name.back();
    return digit >= '0' && digit <= '5' ? digit - '0' : -1;
}

// Takes out a loop completely. The tuning returns to 1, not 0, the same value the loops built in
// kitSample() get.
void resetLoop(ZoneLoop& loop)
{
    loop.loopStart = 0;
    loop.loopLength = 0;
    loop.loopCount = 0;
    loop.xfadeLength = 0;
    loop.alternatingLoop = 0;
    loop.mode = kLoopNone;
    loop.edited = 0;
    loop.loopTuning = 1.0f;
}

} // namespace

KitBuilder::KitBuilder(SamplerEngine& engine, PatchLoader& loader)
    : m_engine(engine)
    , m_loader(loader)
{
}

// Nothing is stored here: kitSample() cancels through the loader as well, so a stop from either
// side ends the remaining steps.
bool KitBuilder::cancelled() const
{
    return m_loader.cancelled();
}

float KitBuilder::kitTime(double maximum, std::int32_t v)
{
    // Besides giving 0 for 0, this keeps negative values away from pow(), which yields NaN for a
    // negative base with a fractional exponent.
    if (v <= 0)
        return 0.0f;
    // The exponent 0.3125 is 1 / 3.2, so the formula equals maximum * (v / 128)^3.2. With a
    // maximum of 5000, v = 64 gives about 544 and v = 127 about 4876; the maximum itself would
    // need v = 128.
    return static_cast<float>(std::pow(static_cast<double>(v) * std::pow(maximum, 0.3125) * 0.0078125, 3.2));
}

float KitBuilder::kitLevel(double v)
{
    // Written as a negated comparison so that NaN also ends here; v <= 0 would let it through.
    if (!(v > 0.0))
        return -1.0f;
    // A third of the base-2 logarithm: 1 gives 0, 2 gives 1/3, 8 gives 1 and 0.125 gives -1.
    // Anything beyond those ends is clamped.
    const float level = static_cast<float>(std::log(v) / std::log(2.0)) * (1.0f / 3.0f);
    return std::clamp(level, -1.0f, 1.0f);
}

// ---- kit ----------------------------------------------------------------------------------------

void KitBuilder::beginKit(
    std::string_view name, bool hasVolume, std::string_view volume, std::uint16_t version)
{
    if (cancelled())
        return;
    m_kitSeen = true;
    // Cleared before the first early return, so that a refused kit, a bad slot or a busy engine
    // leaves the later calls with nothing to work on.
    m_instrument = nullptr;
    m_group = nullptr;
    m_version = version;
    if (version < kOldestVersion) {
        const int answer = AlertBox::show(AlertBox(),
            String("WARNING: this patch is from an unsupported THUDRA version!\nTry to import anyway?"),
            kAlertOkCancelStop);
        // Any answer but OK counts as a refusal. The instrument pointer is still null, so the rest
        // of the kit is read without effect.
        if (answer != AlertBox::kOk) {
            m_refused = true;
            return;
        }
    }
    // -1 means slot 0 here; no free slot is searched for.
    m_loadedSlot = targetSlot == -1 ? 0 : targetSlot;
    if (m_loadedSlot < 0 || m_loadedSlot >= Multi::kSlots) {
        m_loadedSlot = -1;
        return;
    }
    const bool autoMute = gProgramSettings.autoMuteNewInstrument != 0;
    const auto code = static_cast<std::int32_t>(CreatorCode::current());
    if (m_engine.multi().instrument(m_loadedSlot) != nullptr) {
        // The occupied slot is emptied with the audio side held off; when it
        // cannot be, the load ends and the slot stays as it was.
        ProcessingSuspension suspension(m_engine);
        if (!suspension.ok()) {
            m_loader.refuseBusy();
            m_loadedSlot = -1;
            return;
        }
        m_instrument = m_engine.multi().prepareSlot(m_loadedSlot, &m_engine.voicePool(), autoMute, code);
    } else {
        m_instrument = m_engine.multi().prepareSlot(m_loadedSlot, &m_engine.voicePool(), autoMute, code);
    }
    if (m_instrument == nullptr)
        return;
    // endKit() sets m_loadedSlot back to -1, while this copy still tells which slot was filled.
    m_lastSlot = m_loadedSlot;
    m_instrument->name.assign(name);
    m_instrument->masterVolume = finiteOrZero(numberOf(hasVolume ? volume : std::string_view("1.0f")));
    // The channel comparison runs across all slots of one kit, so it starts afresh here and not in
    // beginKitSlot().
    m_channelsDiffer = false;
    m_lastMidiChannel = -1;
    m_firstSample = true;
}

void KitBuilder::beginKitSlot(std::int32_t /*index*/, const ValueList& attributes)
{
    // Cleared first, so that if no group can be added the samples of this slot are skipped instead
    // of landing in the previous slot's group.
    m_group = nullptr;
    if (cancelled() || m_instrument == nullptr)
        return;
    m_group = m_instrument->addGroup(-1, m_engine.sampleRate(), m_engine.songTempo());
    if (m_group == nullptr)
        return; // 4096 groups: the slot is skipped
    if (ProgramSettings::activateStreamingOnLoad(kImportThudraKit))
        m_group->playback.playbackMode = kModeStreaming;
    // Fresh settings for each slot; otherwise an attribute missing here would keep the value of
    // the slot before. They are filled now because kitSample() reads them.
    m_slot = SlotSettings{};
    applySlotSettings(*m_group, attributes);
}

void KitBuilder::kitSample(
    std::string_view file, std::string_view lowVelo, std::string_view highVelo, std::string_view layerVolume)
{
    if (cancelled() || m_group == nullptr || m_instrument == nullptr)
        return;
    Zone* zone = m_instrument->addZone(m_instrument->indexOfGroup(m_group));
    if (zone == nullptr)
        return; // 4096 zones

    LocationPath location;
    // Kit paths use backslashes. A relative one is looked up in a folder named after the kit: with
    // kitName "Rock", "kick.wav" becomes "Rock Samples\kick.wav" below kitFolder.
    location.parse(file.data(), file.size(), LocationPath::kBackslash);
    if (!location.isAbsolute()) {
        LocationPath resolved = kitFolder;
        resolved.appendItem(LocationItem(LocationItem::kDirectory, String((kitName + " Samples").c_str())));
        resolved.append(location);
        location = resolved;
    }
    const std::int32_t result = zone->loadSample(location, kitFolder, m_engine.voicePool(),
        ProgramSettings::inflateSamplesTo32Bit(false), ProgramSettings::streamingBufferSize(), nullptr, false,
        m_firstSample, 0, true);
    // A stop ends the whole kit and still falls into the branch below, which removes the empty
    // zone. Other failures cost this one zone, and the kit goes on.
    if (result == kZoneStop)
        m_loader.cancel();
    if (result != kZoneLoaded) {
        m_instrument->removeZone(m_instrument->indexOfZone(zone));
        return;
    }
    // Cleared after a success only, so if the first sample fails the next one is still loaded as
    // the first.
    m_firstSample = false;

    zone->highKey = midiByte(m_slot.highKey);
    zone->lowKey = midiByte(m_slot.lowKey);
    zone->highVelocity = midiByte(integerOf(highVelo));
    zone->lowVelocity = midiByte(integerOf(lowVelo));
    zone->rootKey = midiByte(m_slot.rootKey);
    // The check covers the product, so a non-finite value in either factor silences the zone
    // instead of reaching the audio side. A layer at 0.5 in a slot at 0.5 gives 0.25.
    zone->zoneVolume = std::max(0.0f, finiteOrZero(numberOf(layerVolume) * m_slot.volumeFactor));
    // The two scales run in opposite directions: a kit pan of 0.25 becomes a zone pan of 0.75.
    zone->zonePan = 1.0f - m_slot.pan;
    zone->zoneTune = m_slot.pitch;
    zone->nameClash = m_instrument->handleSampleFile(zone) ? 1 : 0;

    // Has to run before the fx loop is written into loops[1], which it would otherwise wipe.
    if (m_slot.resetLoops)
        for (ZoneLoop& loop : zone->loops)
            resetLoop(loop);

    // The start as a fraction of the sample; a sample without frames starts at 0.
    const std::int32_t frames = zone->frames();
    // The kit counts frames and the group wants a fraction: a start of 11025 in a sample of 44100
    // frames gives 0.25. The offset belongs to the group, so with several samples in a slot the
    // last one loaded decides it.
    m_group->playPosOffset.offset
        = frames > 0 ? static_cast<float>(static_cast<double>(m_slot.sampleStart) / frames) : 0.0f;

    // Loops shorter than 4 frames or without a count are not created. applySlotSettings() zeroes
    // these values to switch the loop off, which fails this test.
    if (m_slot.fxLength >= 4 && m_slot.fxCount > 0) {
        ZoneLoop& fx = zone->loops[1];
        fx.loopStart = m_slot.fxStart;
        fx.loopLength = m_slot.fxLength;
        // Counts of 127 and above are stored as 0; smaller ones are taken as they are.
        fx.loopCount = m_slot.fxCount >= 127 ? 0 : m_slot.fxCount;
        fx.alternatingLoop = 0;
        fx.mode = kLoopUntilEnd;
        fx.edited = 1;
        fx.loopTuning = 1.0f;
        fx.xfadeLength = std::min(0, m_slot.fxStart);
    }
    // Looks at the modes as they stand after the reset and the fx loop. If none is above 2,
    // loops[0] is overwritten with a one-shot entry, whatever it held before.
    const bool sustained = std::any_of(
        std::begin(zone->loops), std::end(zone->loops), [](const ZoneLoop& l) { return l.mode > 2; });
    if (!sustained) {
        ZoneLoop& shot = zone->loops[0];
        shot.loopStart = 0;
        shot.loopLength = 1;
        shot.loopCount = 0;
        shot.alternatingLoop = 0;
        shot.mode = kLoopOneShot;
        shot.edited = 1;
        shot.loopTuning = 1.0f;
        shot.xfadeLength = 0;
    }
    // Both snaps need the loaded sample, so they come last. The flag records whether the
    // preparation succeeded, not merely whether the kit asked for it.
    m_group->playPosOffset.snapToZero
        = m_group->prepareStartZeroSnap(m_slot.snapSampleStart, zone->sample) ? 1 : 0;
    m_group->loopOffset.snapToZero
        = m_group->prepareLoopZeroSnap(m_slot.snapLoopOffset, zone->sample) ? 1 : 0;
}

void KitBuilder::endKitSlot()
{
    if (m_group == nullptr)
        return;
    // Set when the status attribute has bit 0x0080 clear. The release then takes over the decay
    // time and the sustain falls to 0; this waits until all attributes are in, because vdecay may
    // follow status.
    if (m_slot.shortRelease) {
        EnvelopeSettings& env = m_group->intMods[0].envelope;
        env.release = env.decay;
        env.sustain = 0.0f;
    }
    // Last, so that the group is updated with the envelope as changed above.
    m_group->applyAllSettings();
}

void KitBuilder::endKit()
{
    // A cancelled kit is taken out of its slot again. The pointer is dropped in either case, so
    // the finishing steps below are skipped.
    if (cancelled() && m_instrument != nullptr) {
        // The unfinished instrument is destroyed only while no block can
        // read it; otherwise it stays in its slot.
        ProcessingSuspension suspension(m_engine);
        if (suspension.ok())
            m_engine.multi().refreshSlot(m_loadedSlot);
        m_instrument = nullptr;
    }
    if (m_instrument != nullptr) {
        // Happens when the kit had no slots or none of them got a group; the instrument is never
        // left without one.
        if (m_instrument->groupCount() == 0) {
            AlertBox::show(AlertBox(),
                String("ERROR: the loaded instrument contains no groups!\ncreating default group"),
                kAlertOkStop);
            m_instrument->addDefaultGroup(m_engine.sampleRate(), m_engine.songTempo());
        }
        if (m_channelsDiffer)
            m_instrument->midiChannel = -1; // 255: the instrument listens on every channel
        m_instrument->markAllZonesChanged();
    }
    // Back to the idle state, so that stray calls before the next beginKit() find no instrument or
    // group.
    m_instrument = nullptr;
    m_group = nullptr;
    m_version = 0;
    m_loadedSlot = -1;
}

// ---- slot attributes ----------------------------------------------------------------------------

void KitBuilder::applySlotSettings(Group& group, const ValueList& attributes)
{
    // Entry 0 serves as the volume envelope and entry 1 as the pitch envelope. Their times are
    // stored whether or not they are in use; the status bits below switch them on, so the order of
    // the attributes does not matter.
    InternalModulatorSlot& volumeEnv = group.intMods[0];
    InternalModulatorSlot& pitchEnv = group.intMods[1];
    bool keepFxLoop = false;

    for (const ValuePair& pair : attributes) {
        const std::string& name = pair.name;
        const std::string& text = pair.value;
        const std::int32_t v = patchInt(text);
        auto number = [&] { return finiteOrZero(patchFloat(text)); };
        // Assigned inside the conditions of the chain below, where it carries the digit of a
        // modulation attribute into its branch.
        std::int32_t n = -1;

        if (name == "label") {
            group.name = text.substr(0, Group::kMaxNameLength);
        } else if (name == "rootKey") {
            m_slot.rootKey = v;
        } else if (name == "lowKey") {
            m_slot.lowKey = v;
        } else if (name == "highKey") {
            m_slot.highKey = v;
        } else if (name == "muteGroup") {
            // Voice groups beyond the instrument's 64 read as none.
            if (v > 0)
                group.voiceGroup = checkedVoiceGroup(v);
        } else if (name == "volume") {
            m_slot.volumeFactor = std::max(0.0f, number());
        } else if (name == "pan") {
            // Pan runs 0 (right) .. 1 (left); every zone of the slot mirrors it.
            m_slot.pan = std::clamp(number(), 0.0f, 1.0f);
        } else if (name == "pitch") {
            m_slot.pitch = std::max(0.0f, number());
        } else if (name == "sstart") {
            m_slot.sampleStart = std::max(0, v);
        } else if (name == "fxstart") {
            // Stored for now; whether the fx loop is used depends on a status bit that may come
            // later in the list.
            m_slot.fxStart = v;
        } else if (name == "fxlength") {
            m_slot.fxLength = v;
        } else if (name == "fxcount") {
            m_slot.fxCount = v;
        } else if (name == "vattack") {
            volumeEnv.envelope.attack = kitTime(5000, v);
        } else if (name == "vhold") {
            volumeEnv.envelope.hold = kitTime(5000, v);
        } else if (name == "vdecay") {
            // kitTime() is proportional to its maximum, so the same value gives a decay four times
            // as long as an attack: 64 is about 2176 here and 544 there.
            volumeEnv.envelope.decay = kitTime(20000, v);
        } else if (name == "vsustain") {
            // Cubed, so the middle of the scale lies far below half: 64 gives about 0.128, and 127
            // gives 1.
            const double s = std::max(0, v) / 127.0;
            volumeEnv.envelope.sustain = static_cast<float>(s * s * s);
        } else if (name == "vrelease") {
            volumeEnv.envelope.release = kitTime(20000, v);
        } else if (name == "pdecay1") {
            pitchEnv.envelope.decay1 = kitTime(5000, v);
        } else if (name == "pdecay2") {
            pitchEnv.envelope.decay2 = kitTime(5000, v);
        } else if (name == "pbreak") {
            pitchEnv.envelope.breakLevel = kitLevel(patchFloat(text));
        } else if (name == "pamount") {
            pitchEnv.routing.entries[0].intensity = kitLevel(patchFloat(text));
        } else if (name == "waveshaper") {
            // Maps 0..8 to -0.5..0.5. The centre, 4, gives 0 and leaves the shaper off; 6 gives
            // 0.25.
            const float s = number() * 0.125f - 0.5f;
            if (std::abs(s) > 0.001f) {
                group.inserts.shaper.executionOrder = 1;
                group.inserts.shaper.shape = s;
            }
        } else if (name == "bitreduction") {
            // Values below 1, including unreadable numbers that came out as 0, leave the effect
            // off. Position 2 puts it behind the shaper and is corrected below if there is no
            // shaper.
            const float b = std::min(number(), 16.0f);
            if (b >= 1.0f) {
                group.inserts.loFi.executionOrder = 2;
                group.inserts.loFi.bits = b;
            }
        } else if ((n = modulationIndex(name, "modSrc")) >= 0) {
            ExternalModulationSlot& m = group.extMods[n];
            m.state = 1;
            // Source codes 1 to 5 are known, and code 2 is the modulation wheel, MIDI controller
            // 1. Any other code empties the slot.
            switch (v) {
            case 1:
                m.source = kSourceVelocity;
                break;
            case 2:
                m.source = kSourceMidiCC;
                m.ccNumber = 1;
                break;
            case 3:
                m.source = kSourcePitchBend;
                break;
            case 4:
                m.source = kSourceMonoAfterTouch;
                break;
            case 5:
                m.source = kSourceKeyPos;
                break;
            default:
                clearExternal(m);
                break;
            }
        } else if ((n = modulationIndex(name, "modDest")) >= 0) {
            setModulationSlot(group, n, v);
        } else if ((n = modulationIndex(name, "modAmt")) >= 0) {
            // The kit gives a percentage: 50 becomes 0.5, and negative amounts stay negative.
            group.extMods[n].routing.entries[0].intensity = static_cast<float>(v) * 0.01f;
        } else if (name == "status") {
            // One number carries the slot's switches as bits. A status of 0x0028 turns on key
            // tracking and the volume envelope, and because 0x0040 and 0x0080 are clear it also
            // resets the loops and asks for the short release.
            group.keyTracking = static_cast<std::uint8_t>((v & 0x0008) != 0 ? 1 : 0);
            group.reverse = static_cast<std::uint8_t>((v & 0x0010) != 0 ? 1 : 0);
            if ((v & 0x0020) != 0) {
                volumeEnv.kind = kModEnvelope;
                volumeEnv.envelope.type = kEnvelopeAhdsr;
                volumeEnv.routing.count = 1;
                volumeEnv.routing.entries[0].target = kTargetVolume;
                volumeEnv.routing.entries[0].intensity = 1.0f;
            }
            // This bit and the next work the other way round: the setting is on when the bit is
            // clear.
            m_slot.resetLoops = (v & 0x0040) == 0;
            m_slot.shortRelease = (v & 0x0080) == 0;
            if ((v & 0x0100) != 0) {
                // Unlike the volume envelope, no intensity is set here, since it comes from
                // pamount and may have been read already.
                pitchEnv.kind = kModEnvelope;
                pitchEnv.envelope.type = kEnvelopeDbd;
                pitchEnv.routing.count = 1;
                pitchEnv.routing.entries[0].target = kTargetPitch;
            }
            keepFxLoop = (v & 0x0400) != 0;
            m_slot.snapSampleStart = (v & 0x1000) != 0;
        } else if (name == "midiChannel") {
            // A negative value means no channel has been seen yet. Slots on 9, 9 and 3 set the
            // flag at the third, and nothing clears it before the next kit; endKit() then opens
            // the instrument to every channel.
            if (m_lastMidiChannel < 0) {
                m_lastMidiChannel = v;
            } else if (v != m_lastMidiChannel) {
                m_channelsDiffer = true;
                m_lastMidiChannel = v;
            }
            // Kit channels 0..15 are the group's 1..16; anything else is "any".
            const auto c = static_cast<std::int8_t>(v + 1);
            // 9 becomes 10, while -1 and 16 both end as 0.
            group.midiChannel = c >= 0 && c <= 16 ? c : std::int8_t{0};
        }
        // Every other attribute the grammar accepts is not used.
    }

    // Clean-up: with only the lo-fi on it comes first in the chain.
    if (group.inserts.loFi.executionOrder > 0 && group.inserts.shaper.executionOrder <= 0)
        group.inserts.loFi.executionOrder = 1;
    // Source and destination arrive as separate attributes in any order, so a slot can be judged
    // only now. If one half is missing, the other is removed too.
    for (ExternalModulationSlot& m : group.extMods) {
        RoutingEntry& route = m.routing.entries[0];
        if (route.target == kTargetNone)
            m.source = kSourceNone;
        else if (m.source == kSourceNone)
            route.target = kTargetNone;
        // Relies on the targets inside a modulator being numbered from kTargetAhdsrAttack upwards.
        // Such a route must point at a modulator in use: one aimed at the volume envelope's attack
        // is dropped when entry 0 is empty.
        if (route.target >= kTargetAhdsrAttack) {
            const std::int32_t idx = route.targetModIdx;
            if (idx < 0 || idx >= Group::kIntMods || group.intMods[idx].kind == kModEmpty)
                clearExternal(m);
        }
    }
    // Done after the loop because the fx attributes may follow the status bit that permits them.
    if (!keepFxLoop) {
        m_slot.fxStart = 0;
        m_slot.fxLength = 0;
        m_slot.fxCount = 0;
    }
}

void KitBuilder::setModulationSlot(Group& group, std::int32_t n, std::int32_t code)
{
    if (n < 0 || n >= Group::kExtMods)
        return;
    ExternalModulationSlot& m = group.extMods[n];
    // Each kit modulation has one destination, so a single routing entry is enough, and the other
    // methods touch entries[0] alone.
    m.routing.count = 1;
    m.state = 1;
    RoutingEntry& route = m.routing.entries[0];
    struct Destination {
        std::int16_t target;
        std::int16_t modIdx; // -1: keeps its value
    };
    // Indexed by code - 1, so the order of the rows is the kit's numbering: code 5 picks the decay
    // and code 17 the loop start. The unused row for 16 must stay, or 17 and 18 would shift.
    static constexpr Destination kDestinations[] = {
        {kTargetVolume, -1},
        {kTargetPan, -1},
        {kTargetAhdsrAttack, 0},
        {kTargetAhdsrHold, 0},
        {kTargetAhdsrDecay, 0},
        {kTargetAhdsrSustain, 0},
        {kTargetAhdsrRelease, 0},
        {kTargetPitch, -1},
        {kTargetIntensity, 1},
        {kTargetDbdDecay1, 1},
        {kTargetDbdBreak, 1},
        {kTargetDbdDecay2, 1},
        {kTargetShaper, -1},
        {kTargetBitdepth, -1},
        {kTargetPlayPos, -1},
        {kTargetNone, -1}, // 16: no destination
        {kTargetLoopStart, -1},
        {kTargetLoopLength, -1},
    };
    // Must come before the table access, which has no check of its own. The whole slot is emptied,
    // including a source read earlier.
    if (code < 1 || code > 18 || code == 16) {
        clearExternal(m);
        return;
    }
    const Destination& d = kDestinations[code - 1];
    route.target = d.target;
    if (d.modIdx >= 0)
        route.targetModIdx = d.modIdx;
    // A destination inside an insert needs that insert in the chain, so it is switched on with a
    // starting value: shape 0, the centre of the waveshaper scale. One already switched on by its
    // own attribute keeps its settings.
    if (code == 13 && group.inserts.shaper.executionOrder <= 0) {
        group.inserts.shaper.executionOrder = 2;
        group.inserts.shaper.shape = 0.0f;
    }
    // The same for the lo-fi, starting at 16 bits, the highest value bitreduction can set. The
    // clean-up in applySlotSettings() later moves it to position 1 if the shaper is off.
    if (code == 14 && group.inserts.loFi.executionOrder <= 0) {
        group.inserts.loFi.executionOrder = 2;
        group.inserts.loFi.bits = 16.0f;
    }
}

} // namespace zorvik
