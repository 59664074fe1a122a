// An EXS24 instrument file into one instrument slot: one group per zone
// record (merged with an equal earlier group), the file's instrument
// parameters turned into the group's envelopes, LFOs, filter and velocity
// and wheel assignments.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/ExsFile.h"
#include "Engine/Import/importers/ExsMapping.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Samples/SampleData.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

/// The sample file of a sample record: its folder as the authoring system
/// wrote it (':' separators in a big-endian file, '\' otherwise) with the
/// file name added. A relative folder is taken from the EXS file's folder.
LocationPath samplePath(const ExsSampleRecord& s, bool bigEndian, const LocationPath& exsFolder)
{
    // An empty folder text leaves the folder path empty, and the sample is then looked for beside
    // the EXS file.
    const std::string folderText = s.folder();
    LocationPath folder;
    if (!folderText.empty())
        folder.fromText(folderText.c_str(), folderText.size(),
            bigEndian ? LocationPath::kColon : LocationPath::kBackslash);
    // The text names folders alone, but parsing can take its last part for a file. Turning such
    // items into directories leaves the name appended below as the single file item.
    for (int i = 0; i < folder.count(); ++i)
        if (folder.item(i).kind == LocationItem::kFile)
            folder.item(i).kind = LocationItem::kDirectory;
    LocationPath path;
    if (folder.isEmpty() || !folder.isAbsolute()) {
        path = exsFolder;
        path.append(folder);
    } else {
        path = folder;
    }
    path.appendItem(LocationItem(LocationItem::kFile, String(s.fileName().c_str())));
    return path;
}

/// A free voice group for a polyphony (or one that already has it); -1 none.
std::int32_t voiceGroupFor(Instrument& ins, std::int32_t polyphony)
{
    // Starts at 1, so voice group 0 is left alone. A group counts as free while it has the
    // settings tested below and no name; naming it claims it. Polyphonies 8, 16 and 8 in turn get
    // groups 1, 2 and 1 again.
    for (std::int32_t v = 1; v < kVoiceGroups; ++v) {
        VoiceGroupSettings& vg = ins.voiceGroups[v];
        if (vg.mode == kKillOldest && vg.maxNumVoices == 1 && vg.preferReleased != 0 && vg.name.empty()) {
            vg.maxNumVoices = static_cast<std::int16_t>(polyphony);
            vg.name = importsteps::format("EXS imported #%d", v);
            return v;
        }
        if (vg.maxNumVoices == polyphony)
            return v;
    }
    return -1;
}

} // namespace

// Returns 0 when done, 1 when cancelled, 10 for a bad slot or no instrument, and otherwise the
// code from reading the file. The file is read completely before prepareSlot, so a bad file leaves
// the slot alone.
std::int32_t ExsImporter::import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location)
{
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    ExsFile exs;
    const int read = exs.read(location);
    if (read != 0)
        return read;

    const bool streaming = ProgramSettings::activateStreamingOnLoad(kImportExs);
    Instrument* ins = importsteps::prepareSlot(engine, slot);
    if (ins == nullptr)
        return 10;
    const LocationPath folder = location.folderPath();

    ProgressWindow window;
    ProgressWindow::open(window, String("loading..."), true, String());
    bool firstSample = true;
    bool cancelled = false;
    const auto zoneCount = static_cast<std::int32_t>(exs.zones.size());
    const float rate = engine.sampleRate();
    for (std::int32_t n = 0; n < zoneCount && !cancelled; ++n) {
        const ExsZoneRecord& z = exs.zones[static_cast<std::size_t>(n)];
        const float fraction = static_cast<float>(n) / static_cast<float>(zoneCount);
        // A record without a valid sample is skipped before a group is added, so it leaves nothing
        // behind.
        const std::int32_t sampleIndex = z.sampleIndex();
        if (sampleIndex < 0 || sampleIndex >= static_cast<std::int32_t>(exs.samples.size()))
            continue;
        const ExsSampleRecord& s = exs.samples[static_cast<std::size_t>(sampleIndex)];
        const std::int32_t groupIndex = z.groupIndex();
        // A zone may refer to no file group or to one that does not exist; g is then null and the
        // zone's own values stand alone.
        const ExsGroupRecord* g = groupIndex >= 0 && groupIndex < static_cast<std::int32_t>(exs.groups.size())
            ? &exs.groups[static_cast<std::size_t>(groupIndex)]
            : nullptr;

        // Reaching a limit leaves the loop without setting cancelled, so the zones loaded so far
        // are kept and the import ends as a success.
        Group* group = importsteps::addGroup(engine, *ins);
        if (group == nullptr) {
            importsteps::reportLimit();
            break;
        }
        group->name = importsteps::format("EXS imported #%d", ins->indexOfGroup(group) + 1);
        if (streaming)
            group->playback.playbackMode = kModeStreaming;
        // Key tracking, direction and the file's parameters must be in the group before
        // mergeOrApply, which decides by them whether an equal group exists.
        group->keyTracking = (z.options() & ExsZoneRecord::kNoKeyTracking) ? 0 : 1;
        group->reverse = (z.options() & ExsZoneRecord::kReverse) ? 1 : 0;
        if (exs.hasParameters)
            applyExsParameters(exs.parameters, *group, *ins);
        const std::int32_t target = importsteps::mergeOrApply(*ins, *group, true);
        // The group may have been merged into an earlier one, so it is fetched again by index
        // instead of using the old pointer.
        Group* used = ins->group(target);
        Zone* zone = ins->addZone(target);
        if (zone == nullptr) {
            importsteps::reportLimit();
            break;
        }
        zone->resetLoops();

        // Loop 0 is the one the record fills. One-shot wins over a stored loop, and a record with
        // neither keeps the reset loops.
        ZoneLoop& loop = zone->loops[0];
        if (z.options() & ExsZoneRecord::kOneShot) {
            loop.mode = kLoopOneShot;
            loop.edited = 1;
        } else if (z.loopOn()) {
            // Loop ends and lengths in 64 bits: stored positions are any 32-bit values.
            const std::int64_t length = std::int64_t{z.loopEnd()} - z.loopStart();
            // The crossfade is worked out in frames: 20 with both rates at 48000 gives 20 * 48000
            // * 0.001 = 960. Without a crossfade or a valid sample rate it stays 0, which also
            // avoids dividing by zero.
            std::int64_t crossfade = 0;
            if (z.loopCrossfade() >= 1 && s.rate() > 0)
                crossfade = static_cast<std::int64_t>(static_cast<double>(rate) / s.rate() * z.loopCrossfade()
                    * static_cast<double>(rate) * 0.001);
            // Loops shorter than 5 frames, reversed ones and those with a negative start are
            // ignored, and the zone plays without a loop.
            if (length >= 5 && length <= 0x7FFFFFFF && z.loopStart() >= 0) {
                loop.loopStart = z.loopStart();
                loop.loopLength = static_cast<std::int32_t>(length);
                loop.mode = kLoopUntilEnd;
                loop.edited = 1;
                // The crossfade cannot be longer than the part ahead of the loop: 960 frames with
                // a loop start of 500 are cut to 500.
                loop.xfadeLength
                    = static_cast<std::int32_t>(std::clamp<std::int64_t>(crossfade, 0, z.loopStart()));
            }
        }

        const LocationPath path = samplePath(s, exs.bigEndian, folder);
        const std::int32_t r = zone->loadSample(path, folder, engine.voicePool(),
            ProgramSettings::inflateSamplesTo32Bit(false), ProgramSettings::streamingBufferSize(), &window,
            true, firstSample, 0, true);
        // The zone was added before the load, so a failed one is removed again. Result 4 is a
        // cancel; with other results the import goes on with the next record.
        if (r != 0) {
            ins->removeZone(ins->indexOfZone(zone));
            if (r == 4) {
                cancelled = true;
                break;
            }
            continue;
        }
        firstSample = false;
        const std::string shown = std::string(path.fileItemPath().toText(0).c_str()) + ">";
        if (ProgressWindow::update(window, shown.c_str(), fraction, 0.0f, true, "loading sample <")) {
            cancelled = true;
            break;
        }

        // Positions in the file's frames; the end counts back from the last frame.
        const std::int32_t frames = zone->frames();
        // The start stays at least 4 frames ahead of the end: 1000 frames allow 0 to 996. The
        // inner maximum keeps the upper bound from going negative for a shorter sample.
        zone->sampleStart = std::clamp(z.sampleStart(), 0, std::max(frames - 4, 0));
        // Subtracted in 64 bits because the stored end can be any 32-bit value. End 900 in 1000
        // frames gives -100, and an end past the sample becomes 0.
        const std::int64_t end = std::int64_t{z.sampleEnd()} - frames;
        zone->sampleEnd = static_cast<std::int32_t>(std::clamp<std::int64_t>(end, -frames, 0));
        zone->passLengthToGroup(true, false, false);

        zone->lowKey = z.lowKey();
        zone->highKey = z.highKey();
        zone->lowVelocity = z.lowVelocity();
        zone->highVelocity = z.highVelocity();
        zone->rootKey = z.rootKey();
        zone->clampRanges();

        // Volume and pan of the zone and its file group add up first; the limits below apply to
        // the sum.
        std::int32_t v = z.volume();
        std::int32_t p = z.pan();
        if (g != nullptr) {
            v += g->volume();
            p += g->pan();
            if (g->polyphony() >= 1 && used != nullptr) {
                // When no voice group is free or matches, the result is -1 and the group keeps the
                // voice group it has.
                const std::int32_t vg = voiceGroupFor(*ins, g->polyphony());
                if (vg >= 0)
                    used->voiceGroup = vg;
            }
            // Unless the zone has a velocity range of its own, the file group's range replaces the
            // one set above.
            if (!(z.options() & ExsZoneRecord::kOwnVelocity)) {
                zone->highVelocity = g->highVelocity();
                zone->lowVelocity = g->lowVelocity();
            }
        }
        // Six steps double or halve the volume: 6 gives 2.0, -6 gives 0.5, and the floor of -96
        // gives 2^-16.
        v = std::max(v, -96);
        p = std::clamp(p, -100, 100);
        zone->zoneVolume = std::exp2(static_cast<float>(v) / 6.0f);
        // Maps -100..100 onto 0.0..1.0 with the centre at 0.5; a pan of 50 gives 0.75.
        zone->zonePan = static_cast<float>(p) * 0.005f + 0.5f;
        // Coarse steps are twelfths of an octave and fine steps hundredths of those: coarse 12
        // with fine 0 gives a ratio of 2.0.
        zone->zoneTune = std::exp2(
            static_cast<float>(z.coarseTune()) / 12.0f + static_cast<float>(z.fineTune()) / 1200.0f);
    }

    std::int32_t result = 0;
    // A cancel gives up the whole slot, including zones that did load. Otherwise the instrument
    // takes its name from the file, without the extension, and gets an empty group if it has none.
    if (cancelled) {
        importsteps::releaseSlot(engine, slot);
        result = 1;
    } else {
        ins->name = location.fileItemPath().withoutExtension().toText(0).c_str();
        importsteps::addEmptyGroupIfNone(engine, *ins, "EXS imported <empty>");
        ins->markAllZonesChanged();
    }
    ProgressWindow::close(window);
    return result;
}

} // namespace zorvik
