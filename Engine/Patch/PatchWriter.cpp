/*
 * Writes an instrument as a tree of patch elements and replaces a patch file on disk with a
 * finished image. writeProgramElement walks the instrument from its parameters through the effects
 * to the groups and zones, passing one PatchTextWriter down, so the first failed line silences the
 * rest and is reported once at the end. savePatchFile is the separate saving path: it has the
 * engine build the whole image in memory, hands it to replaceFileContents, and puts the modified
 * flags back if either step fails. The old file is replaced only by the final rename, after the
 * new contents have been written and synced.
 */
#include "Engine/Patch/PatchWriter.h"

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchAutomation.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Samples/SampleData.h"
#include "oslayer/FileReplace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

namespace {

// Version words are written as hexadecimal digits, so 0x60 appears as "0.60" and 0x70 as "0.70".
constexpr std::uint16_t kVoiceGroupVersion = 0x60;
constexpr std::uint16_t kLoopVersion = 0x70;
constexpr std::uint16_t kSendLevelsVersion = 0x70;

// In these three tables the position of a name is the stored mode value, so reordering or
// inserting a name changes what existing settings are written as.
const char* const kMuteModes[] = {"none", "mute", "solo", "solo_above_mute", "mute_above_mute"};
const char* const kQuantizeModes[] = {"none", "note_on", "note_on_off"};
const char* const kKillModes[] = {"kill_any", "kill_oldest", "kill_newest", "kill_highest", "kill_lowest"};

/// A modulator whose element carries values: an empty slot, an envelope of
/// no known kind and a step modulator of another type would not load again.
bool loadableModulator(const InternalModulatorSlot& s)
{
    switch (s.kind) {
    case kModLfo:
    case kModEnvFollow:
    case kModGlide:
    case kModXSync:
        return true;
    case kModEnvelope:
        return s.envelope.type >= 0 && s.envelope.type <= 2;
    case kModArpeggiator:
        return s.stepType == 0;
    default:
        return false;
    }
}

// Gives null for a value outside the table, and the callers then leave the line out instead of
// writing a wrong name. N comes from the array itself: kQuantizeModes has three names, so 2 gives
// "note_on_off" and 3 gives null. The sign is tested first because a negative value cast to size_t
// would be huge.
template <std::size_t N> const char* nameOf(const char* const (&names)[N], std::int32_t i)
{
    return i >= 0 && static_cast<std::size_t>(i) < N ? names[i] : nullptr;
}

// The attributes are inserted as they are, so free text such as a name must be escaped by the
// caller.
std::string indexedTag(const char* element, const std::string& attributes)
{
    return std::string("<") + element + " " + attributes + ">";
}

std::string attribute(const char* name, const std::string& value)
{
    return std::string(name) + "=\"" + value + "\"";
}

void writeInstrumentParameters(const Instrument& ins, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    out.line(level, "<Parameters>");
    out.number(in, "songTempo", ins.songTempo);
    // The position becomes part of the name, so the third label is written as kPlayerKnobLabel_2.
    for (std::size_t k = 0; k < ins.knobLabels.size(); ++k)
        out.text(in, "kPlayerKnobLabel_" + std::to_string(k), ins.knobLabels[k]);
    // The key becomes part of the line's name, which text() and number() do not escape, so it is
    // escaped here. The text value is passed raw because text() escapes it; doing it here too
    // would escape it twice. The prefix records whether the entry held a number or a text.
    for (const UserDataEntry& u : ins.userData) {
        if (u.number)
            out.number(in, "userDataFloat_" + patchEscapedText(u.key), *u.number);
        else
            out.text(in, "userDataString_" + patchEscapedText(u.key), u.text);
    }
    // The mode is atomic and is loaded once, so the range check and the name lookup see the same
    // value.
    if (const char* mute = nameOf(kMuteModes, ins.muteMode.load(std::memory_order_relaxed)))
        out.text(in, "muteMode", mute);
    if (const char* q = nameOf(kQuantizeModes, ins.inputQuantizeMode))
        out.text(in, "inputQuantizeMode", q);
    out.number(in, "inputQuantizeNoteValue", ins.inputQuantizeNoteValue);
    out.integer(in, "midiChannel", ins.midiChannel);
    out.integer(in, "output", ins.output);
    out.integer(in, "transpose", ins.transpose);
    out.number(in, "masterVolume", ins.masterVolume);
    out.number(in, "masterPan", ins.masterPan);
    out.number(in, "masterTune", ins.masterTune);
    out.integer(in, "lowVelocity", ins.lowVelocity);
    out.integer(in, "highVelocity", ins.highVelocity);
    out.integer(in, "lowKey", ins.lowKey);
    out.integer(in, "highKey", ins.highKey);
    out.integer(in, "fingerPrint", ins.fingerPrint);
    out.integer(in, "activeGroupIdx", ins.activeGroupIdx);
    out.line(level, "</Parameters>");
}

// Every voice group is written, whether or not it is in use, with its position as the index.
// Values sit two levels below the Polyphony tag because each VoiceGroup tag takes the level
// between.
void writeVoiceGroups(const Instrument& ins, PatchTextWriter& out, int level)
{
    out.line(level, "<Polyphony>");
    for (std::int32_t i = 0; i < kVoiceGroups; ++i) {
        const VoiceGroupSettings& v = ins.voiceGroups[i];
        const int in = level + 2;
        out.openIndexed(level + 1, "VoiceGroup", i, kVoiceGroupVersion);
        out.text(in, "name", v.name);
        out.integer(in, "maxNumVoices", v.maxNumVoices);
        if (const char* mode = nameOf(kKillModes, v.mode))
            out.text(in, "mode", mode);
        out.flag(in, "preferReleased", v.preferReleased != 0);
        out.integer(in, "msFadeTime", v.msFadeTime);
        out.integer(in, "exclusionGroup", v.exclusionGroup);
        out.close(level + 1, "VoiceGroup");
    }
    out.line(level, "</Polyphony>");
}

// Writes one group at the given level: its sections go one level deeper (m) and the values inside
// them two (in). The index is the group's position in the instrument, the same numbering the
// instrument's group loop uses.
void writeGroup(const Group& g, std::int32_t index, PatchTextWriter& out, int level)
{
    out.line(level,
        indexedTag("VmSS_Group",
            attribute("index", std::to_string(index)) + " " + attribute("name", patchEscapedText(g.name))
                + " " + attribute("version", patchVersionText(kProgramElementVersion))));
    const int m = level + 1;
    const int in = level + 2;
    out.line(m, "<Parameters>");
    out.number(in, "volume", g.volume);
    out.number(in, "pan", g.pan);
    out.number(in, "tune", g.tune);
    out.flag(in, "keyTracking", g.keyTracking != 0);
    out.flag(in, "reverse", g.reverse != 0);
    out.flag(in, "releaseTrigger", g.releaseTrigger != 0);
    out.flag(in, "releaseTriggerNoteMonophonic", g.releaseTriggerNoteMonophonic != 0);
    out.integer(in, "rlsTrigCounter", g.rlsTrigCounter);
    out.integer(in, "output", g.output);
    out.integer(in, "midiChannel", g.midiChannel);
    out.integer(in, "voiceGroup", g.voiceGroup);
    out.flag(in, "selectedForEdit", g.selectedForEdit != 0);
    out.line(m, "</Parameters>");
    writeAutomationElement(g.automation, out, m);
    writePlayPosOffset(g.playPosOffset, out, m);
    writeLoopOffset(g.loopOffset, out, m);
    // The names stand in the order of sendLevels.level and are picked by the same k.
    // SendLevels::kCount must therefore not exceed the five names, and a new send needs its name
    // at the matching place.
    static const char* const kSends[] = {"delay", "chorus", "flanger", "phaser", "reverb"};
    out.open(m, "SendLevels", kSendLevelsVersion);
    for (int k = 0; k < SendLevels::kCount; ++k)
        out.number(in, kSends[k], g.sendLevels.level[k]);
    out.close(m, "SendLevels");
    out.line(m, "<GroupStart>");
    for (std::int32_t c = 0; c < Group::kStartCriteria; ++c)
        writeStartCriterion(g.startCriteria[c], c, out, in);
    out.line(m, "</GroupStart>");
    writePlaybackModeModule(g.playback, out, m, true);
    writeFilterModule(g.inserts.filter, out, m, true, true);
    writeCompressorEffect(g.inserts.compressor, out, m, true);
    writeInverterEffect(g.inserts.inverter, out, m, true);
    writeLoFiEffect(g.inserts.loFi, out, m, true);
    writeShaperEffect(g.inserts.shaper, out, m, true);
    writeStereoEffect(g.inserts.stereo, out, m, true);
    writeDistortionEffect(g.inserts.distortion, out, m, true);
    // The modulators to write are collected before the element is opened, because container()
    // needs the count up front to choose between the short form and a pair of tags. The list keeps
    // the slot numbers: with slots 0 and 3 loadable, container() runs k = 0 and 1, and the second
    // entry is written with index 3, so a modulator keeps its slot despite the gap.
    std::vector<std::int32_t> used;
    for (std::int32_t i = 0; i < Group::kIntMods; ++i)
        if (loadableModulator(g.intMods[i]))
            used.push_back(i);
    out.container(m, "IntModulators", static_cast<std::int32_t>(used.size()),
        [&](std::int32_t k) { writeInternalModulator(g.intMods[used[k]], out, used[k], m + 1); });
    // The list can be reused because container() has called its entry function for the last time
    // when it returns. The lambda above holds it by reference, so clearing any earlier would lose
    // the slots.
    used.clear();
    for (std::int32_t i = 0; i < Group::kExtMods; ++i)
        if (g.extMods[i].state != 0)
            used.push_back(i);
    out.container(m, "ExtModulators", static_cast<std::int32_t>(used.size()),
        [&](std::int32_t k) { writeExternalModulation(g.extMods[used[k]], out, used[k], m + 1); });
    out.close(level, "VmSS_Group");
}

// Writes one zone: its parameters, the loops in use, and the sample's location with its slice
// markers. The zone names its group by groupIdx, a position among the instrument's groups.
// Positions held in engine frames are converted on copies or on the fly, so the zone itself stays
// unchanged.
void writeZone(const Zone& z, std::int32_t index, PatchTextWriter& out, int level)
{
    out.line(level,
        indexedTag("VmSS_Zone",
            attribute("index", std::to_string(index)) + " "
                + attribute("groupIdx", std::to_string(z.groupIndex)) + " "
                + attribute("version", patchVersionText(kProgramElementVersion))));
    const int m = level + 1;
    const int in = level + 2;
    out.line(m, "<Parameters>");
    out.integer(in, "lowKey", z.lowKey);
    out.integer(in, "highKey", z.highKey);
    out.integer(in, "lowVelocity", z.lowVelocity);
    out.integer(in, "highVelocity", z.highVelocity);
    out.integer(in, "fadeLowKey", z.fadeLowKey);
    out.integer(in, "fadeHighKey", z.fadeHighKey);
    out.integer(in, "fadeLowVelo", z.fadeLowVelo);
    out.integer(in, "fadeHighVelo", z.fadeHighVelo);
    out.integer(in, "rootKey", z.rootKey);
    out.integer(in, "sampleStart", z.sampleStart);
    out.integer(in, "sampleEnd", z.sampleEnd);
    out.number(in, "zoneVolume", z.zoneVolume);
    out.number(in, "zonePan", z.zonePan);
    out.number(in, "zoneTune", z.zoneTune);
    out.number(in, "slicerSens", z.slicerSens);
    out.integer(in, "sourceZoneIdx", z.sourceZoneIdx);
    out.integer(in, "sourceZoneSliceIdx", z.sourceZoneSliceIdx);
    out.integer(in, "expandedSliceKey", z.expandedSliceKey);
    out.number(in, "origTempo", z.origTempo);
    const RetriggerInfo& r = z.mRetriggerInfo;
    out.flag(in, "mRetriggerInfo.active", r.active != 0);
    out.integer(in, "mRetriggerInfo.clockCount", r.clockCount);
    out.integer(in, "mRetriggerInfo.lengthMode", r.lengthMode);
    out.integer(in, "mRetriggerInfo.bars", r.bars);
    out.integer(in, "mRetriggerInfo.beats", r.beats);
    out.integer(in, "mRetriggerInfo.signNominator", r.signNominator);
    out.integer(in, "mRetriggerInfo.signDenominator", r.signDenominator);
    out.line(m, "</Parameters>");

    // A loop that is not in use has no element (reading one switches it on).
    bool anyLoop = false;
    // One active loop is enough to need the full element; with none the short form is written and
    // no copy is made.
    for (const ZoneLoop& l : z.loops)
        anyLoop = anyLoop || l.isActive();
    if (!anyLoop) {
        out.line(m, "<Loops/>");
    } else {
        // Loops are held in the engine's frames and written in the sample
        // file's: a scaled copy, so that saving never moves the held loops.
        ZoneLoop fileLoops[kZoneLoops];
        std::copy(std::begin(z.loops), std::end(z.loops), fileLoops);
        // Without a sample there is no ratio to convert by, and the loops are written as they are
        // held.
        if (z.sample != nullptr)
            scaleLoops(fileLoops, z.sample->loadRatio, true);
        out.line(m, "<Loops>");
        // k is the loop's own position and is not renumbered when unused loops are skipped: if
        // only the second loop is active, it is written with index 1.
        for (std::int32_t k = 0; k < kZoneLoops; ++k) {
            const ZoneLoop& l = fileLoops[k];
            if (!l.isActive())
                continue;
            out.openIndexed(in, "Loop", k, kLoopVersion);
            const int v = in + 1;
            out.integer(v, "loopStart", l.loopStart);
            out.integer(v, "loopLength", l.loopLength);
            out.integer(v, "loopCount", l.loopCount);
            out.integer(v, "xfadeLength", l.xfadeLength);
            out.flag(v, "alternatingLoop", l.alternatingLoop != 0);
            out.number(v, "loopTuning", l.loopTuning);
            // Any mode other than the two tested here is written as "until_end", so this line is
            // always present.
            out.text(v, "mode",
                l.mode == kLoopOneShot ? "oneshot"
                                       : (l.mode == kLoopUntilRelease ? "until_release" : "until_end"));
            out.close(in, "Loop");
        }
        out.line(m, "</Loops>");
    }

    out.line(m, "<Sample>");
    String location;
    // The file_ex line is written even for a zone without a sample; only the path is skipped then.
    if (z.sample != nullptr)
        z.sample->path.serialize(location);
    out.text(in, "file_ex", location.c_str());
    // The slice markers, in the sample file's frames; the boundary markers at
    // the played range are made again when the zone is read.
    const MarkerList& slices = z.sliceMarkers;
    // Multiplying by loadRatio turns engine frames into file frames: a marker at 333 with a ratio
    // of 1.5 gives 499.5, which llround takes to 500. Without a sample the positions stay
    // unchanged.
    const double ratio = z.sample != nullptr ? z.sample->loadRatio : 1.0;
    // Counts only the markers that are written, so the slice names run without gaps. If marker 0
    // is a boundary and markers 1 and 2 are not, the latter become slice_0 and slice_1.
    std::int32_t written = 0;
    for (std::int32_t i = 0; i < slices.count(); ++i) {
        if ((slices.flags(i) & MarkerList::kBoundary) != 0)
            continue;
        const long long position = std::llround(static_cast<double>(slices.position(i)) * ratio);
        // The value holds two numbers parted by a blank, the file position and then the marker's
        // flags.
        out.text(in, "slice_" + std::to_string(written++),
            std::to_string(position) + " " + std::to_string(slices.flags(i)));
    }
    out.line(m, "</Sample>");
    out.close(level, "VmSS_Zone");
}

} // namespace

// Writes the whole program element at the given indent, with slot as its index attribute. Nothing
// is undone on failure: the stream may then hold part of the element, and the caller must discard
// it when this returns false.
bool writeProgramElement(
    const Instrument& ins, CompressedStream& stream, std::int32_t slot, std::int32_t indent)
{
    PatchTextWriter out(stream);
    const int level = indent;
    const int m = level + 1;
    out.line(level,
        indexedTag("VmSS_Program",
            attribute("index", std::to_string(slot)) + " " + attribute("name", patchEscapedText(ins.name))
                + " " + attribute("version", patchVersionText(kProgramElementVersion))));
    writeInstrumentParameters(ins, out, m);
    writeAutomationElement(ins.automation, out, m);
    writeVoiceGroups(ins, out, m);
    writeDelayEffect(ins.sendSettings.delay, out, m);
    writeChorusEffect(ins.sendSettings.chorus, out, m);
    writeFlangerEffect(ins.sendSettings.flanger, out, m);
    writePhaserEffect(ins.sendSettings.phaser, out, m);
    writeReverbEffect(ins.sendSettings.reverb, out, m);
    const InstrumentInserts& fx = ins.inserts;
    writeCompressorEffect(fx.compressor, out, m, true);
    writeInverterEffect(fx.inverter, out, m, true);
    writeLoFiEffect(fx.loFi, out, m, true);
    writeShaperEffect(fx.shaper, out, m, true);
    writeStereoEffect(fx.stereo, out, m, true);
    writeFilterEffect(fx.filter, out, m, true);
    writeDistortionEffect(fx.distortion, out, m, true);
    // Each position below groupCount() must yield a group, since the pointer is followed without a
    // test; the same holds for the zones. Both lists carry positions as indexes, which keeps the
    // zones' groupIdx values in step with the groups written here.
    out.container(
        m, "Groups", ins.groupCount(), [&](std::int32_t g) { writeGroup(*ins.group(g), g, out, m + 1); });
    out.container(
        m, "Zones", ins.zoneCount(), [&](std::int32_t z) { writeZone(*ins.zone(z), z, out, m + 1); });
    out.close(level, "VmSS_Program");
    // The writer knows only about its own lines, so the stream's state is asked as well.
    return out.ok() && !stream.hasFailed();
}

// ---- saving ---------------------------------------------------------------------------------

namespace {

// Writes all the bytes or returns false. write() may take fewer bytes than asked, so the loop goes
// on from done: if 4096 of 10000 bytes are taken, the next call offers the remaining 5904. A call
// interrupted by a signal is repeated. A result of zero counts as failure, since retrying it could
// loop forever. A size of zero succeeds without a call.
bool writeAll(int fd, const unsigned char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads errno, so it must be called straight after the failed step, before another system call can
// change it. A null error means the caller wants no message.
void fail(std::string* error, const char* step)
{
    if (error != nullptr)
        *error = std::string(step) + ": " + std::strerror(errno);
}

} // namespace

// Puts the data in a temporary file and renames that over nativePath, so a reader finds either the
// old contents or the complete new ones. The order is write, sync, close, rename; each step runs
// only if the earlier ones succeeded, except the close.
bool replaceFileContents(
    const std::string& nativePath, const void* data, std::size_t size, std::string* error)
{
    // The folder is needed only for the sync at the end. "a/b" gives "a", "/b" gives "/" because
    // cutting at 0 would leave nothing, and a bare "b" gives ".".
    const std::size_t cut = nativePath.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : nativePath.substr(0, cut));
    // A save killed mid-way left its temporary file: the next save removes it.
    oslayer::removeAbandonedTemporaries(nativePath);
    std::string temp;
    const int fd = oslayer::createLockedTemporary(nativePath, temp);
    if (fd < 0) {
        fail(error, "creating the temporary file");
        return false;
    }
    ::fchmod(fd, 0644);
    bool ok = writeAll(fd, static_cast<const unsigned char*>(data), size);
    if (!ok)
        fail(error, "writing");
    // Syncing comes before the rename; otherwise a crash could leave the new name pointing at data
    // that never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        fail(error, "syncing");
        ok = false;
    }
    // close() stands first in the condition so that the descriptor is released after an earlier
    // failure too. Its own error is reported only if nothing failed before, which keeps the first
    // message.
    if (::close(fd) != 0 && ok) {
        fail(error, "closing");
        ok = false;
    }
    // rename() works only within one file system, so the temporary file has to be on the same one
    // as the target.
    if (ok && ::rename(temp.c_str(), nativePath.c_str()) != 0) {
        fail(error, "renaming");
        ok = false;
    }
    // The target still has its old contents here, since a failed rename leaves it alone; only the
    // temporary file is removed.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here does not change the result.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Saves what the engine writes for slot to nativePath. The modified flags are recorded before the
// engine is asked for the image, since afterwards their old values are gone.
PatchSaveResult savePatchFile(
    SamplerEngine& engine, std::int32_t slot, const std::string& nativePath, std::string* error)
{
    installPatchFileSupport();
    Instrument* ins = engine.multi().instrument(slot);
    // Slot -1 goes on without an instrument; any other slot must hold one. This return comes
    // before the flags are touched and leaves error as it was.
    if (slot != -1 && ins == nullptr)
        return PatchSaveResult::NothingToWrite;
    // Writing the image clears the modified flags; a save that fails puts
    // them back.
    std::uint8_t insModified[Multi::kSlots] = {};
    // The flags of all occupied slots are recorded, not just that of the slot being saved.
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (Instrument* i = engine.multi().instrument(s))
            insModified[s] = i->modified.load(std::memory_order_relaxed);
    const std::uint8_t multiModified = engine.multi().modified.load(std::memory_order_relaxed);
    // Puts back the recorded values, not simply a set flag, so an instrument that was unmodified
    // before a failed save is unmodified after it.
    auto restoreFlags = [&] {
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            if (Instrument* i = engine.multi().instrument(s))
                i->modified.store(insModified[s], std::memory_order_relaxed);
        engine.multi().modified.store(multiModified, std::memory_order_relaxed);
    };

    void* image = nullptr;
    const std::int32_t size = engine.writePatchFile(slot, &image);
    // Both the size and the pointer must be good, because the size is cast to an unsigned type
    // below, where a negative one would become enormous.
    if (size <= 0 || image == nullptr) {
        restoreFlags();
        if (error != nullptr)
            *error = "the patch could not be written";
        return PatchSaveResult::NothingToWrite;
    }

    // replaceFileContents has already filled in error with the step that failed. On success the
    // flags stay as writing the image left them.
    if (!replaceFileContents(nativePath, image, static_cast<std::size_t>(size), error)) {
        restoreFlags();
        return PatchSaveResult::WriteFailed;
    }
    return PatchSaveResult::Saved;
}

} // namespace zorvik
