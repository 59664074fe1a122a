// The mapping panel's zone menu, the zone clipboard and files dropped on the
// keys (see MappingForm.h).
//
// A block on the clipboard may come from another program or from a sample
// that changed since it was copied: every key, velocity, position and float
// of a record is checked against the zone and the sample it lands on before
// the audio thread can see it.
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ZoneClipboard.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Samples/SampleData.h"
#include "application/browser/BrowserEntry.h"
#include "application/forms/MainForm.h"
#include "application/panels/mapping/MappingForm.h"
#include "gp/FilePath.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "uia/Menu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

namespace zorvik {

namespace {

// Builds the value from the highest byte down, so the clipboard's byte order is little-endian on
// any machine and p needs no alignment: 2C 01 00 00 gives 300. Shifting an unsigned value avoids
// signed overflow.
std::int32_t readI32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return static_cast<std::int32_t>(v);
}

// Takes any bit pattern, NaN and infinity included, so callers must test the result, as
// decodeLoop() does.
float readF32(const unsigned char* p)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(readI32(p));
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The counterpart of readI32(): 300 is written as 2C 01 00 00, and -1, taken through unsigned, as
// four FF bytes.
void writeI32(unsigned char* p, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void writeF32(unsigned char* p, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    writeI32(p, static_cast<std::int32_t>(bits));
}

/// A loop as its 24 clipboard bytes: start, length, count, alternating,
/// mode, edited, a pad byte, tuning, crossfade.
void encodeLoop(const ZoneLoop& l, unsigned char* out)
{
    // Clearing first gives the pad byte at offset 15 a fixed value, so equal loops produce equal
    // bytes.
    std::memset(out, 0, ZoneRecord::kLoopSize);
    writeI32(out, l.loopStart);
    writeI32(out + 4, l.loopLength);
    writeI32(out + 8, l.loopCount);
    out[12] = l.alternatingLoop;
    out[13] = static_cast<unsigned char>(l.mode);
    out[14] = l.edited;
    writeF32(out + 16, l.loopTuning);
    writeI32(out + 20, l.xfadeLength);
}

// Brings each field into a usable range instead of refusing the loop. The sample's length is not
// known here; applyClipboardRecord() fits the loops to it afterwards with clampLoops().
ZoneLoop decodeLoop(const unsigned char* in)
{
    ZoneLoop l;
    l.loopStart = std::max(readI32(in), 0);
    l.loopLength = std::max(readI32(in + 4), 0);
    l.loopCount = std::max(readI32(in + 8), 0);
    l.alternatingLoop = in[12] != 0 ? 1 : 0;
    const auto mode = static_cast<std::int8_t>(in[13]);
    // The byte could hold any number, so a mode outside these three is stored as kLoopNone.
    const bool known = mode == kLoopOneShot || mode == kLoopUntilEnd || mode == kLoopUntilRelease;
    l.mode = known ? mode : static_cast<std::int8_t>(kLoopNone);
    l.edited = in[14] != 0 ? 1 : 0;
    const float tuning = readF32(in + 16);
    // NaN, infinity, zero and negative tunings all become 1.0.
    l.loopTuning = std::isfinite(tuning) && tuning > 0.0f ? tuning : 1.0f;
    // The crossfade cannot be longer than the stretch before the loop: start 100 with crossfade
    // 400 gives 100. loopStart is already at least 0, which keeps the bounds of the clamp in
    // order.
    l.xfadeLength = std::clamp(readI32(in + 20), 0, l.loopStart);
    return l;
}

// The value is taken as unsigned before the limit, so negative input ends at the top: 60 stays 60,
// 200 becomes 127 and -1, read as 65535, also becomes 127.
std::uint8_t keyByte(std::int16_t raw)
{
    return static_cast<std::uint8_t>(std::min<int>(static_cast<std::uint16_t>(raw), 127));
}

float finiteOr(float value, float fallback)
{
    return std::isfinite(value) ? value : fallback;
}

} // namespace

// ---------------------------------------------------------------------------
// Menu

std::int32_t MappingForm::zoneMenu(const uia::MouseEvent& event)
{
    MainForm* m = mainForm();
    if (!m)
        return 1;
    const std::int32_t index = keyIndexAt(event.x);
    // The menu needs a key under the pointer, which becomes the paste target, and a current
    // instrument to act on.
    if (index < 0 || currentInstrument() < 0)
        return 1;
    uia::NativePopupMenu menu;
    if (!menu.create())
        return 1;
    int position = 0;
    // Remove and Copy need a current zone. Paste is offered regardless, since pasteZone() checks
    // the clipboard itself; without a zone it takes position 0.
    if (currentZone() >= 0) {
        menu.insertItem(position++, "Remove Zone", kRemoveZone, 0, 0);
        menu.insertItem(position++, "Copy Zone", kCopyZone, 0, 0);
    }
    menu.insertItem(position++, "Paste Zone", kPasteZone, 0, 0);
    uia::Point at{event.x, event.y};
    pointToScreen(at);
    const int command = menu.track(nullptr, nullptr, false, &at);
    menu.destroy();
    // The menu is gone by now, but the command is a plain number. One that matches none of the
    // three cases does nothing.
    runZoneCommand(command, index);
    return 1;
}

void MappingForm::runZoneCommand(int command, std::int32_t keyIndex)
{
    SamplerEngine* e = engine();
    if (!e)
        return;
    switch (command) {
    case kRemoveZone:
        if (MainForm* m = mainForm()) {
            // Processing stays suspended until the end of this block, so the removal happens
            // entirely inside it. If the suspension fails, the zone stays.
            ProcessingSuspension bracket(*e);
            if (!bracket.ok())
                return;
            // Must come before removeZone(), which takes no argument and so cannot be told the
            // zone directly.
            m->setZoneToRemove(currentZone());
            if (SourceRole* s = m->role<SourceRole>(MainForm::kSource))
                s->removeZone();
        }
        break;
    case kCopyZone:
        copyZone();
        break;
    case kPasteZone:
        pasteZone(keyIndex);
        break;
    default:
        break;
    }
}

void MappingForm::copyZone()
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    Instrument* ins = e && slot >= 0 ? e->instrument(slot) : nullptr;
    const std::int32_t zi = currentZone();
    Zone* z = ins ? ins->zone(zi) : nullptr;
    if (!z)
        return;
    // Remembers the zone itself besides the clipboard block, so copiedZone() can find it again on
    // pasting. This happens even for a zone without a sample, which puts nothing on the clipboard.
    m_copiedSlot = slot;
    m_copiedZone = zi;
    m_copiedObject = z;
    if (!z->sample)
        return;
    ZoneClipboardFields f;
    const String location = z->sample->path.serialize();
    // The length is passed along so that a zero byte within the location would not cut it short.
    f.location.assign(location.c_str(), location.length());
    f.sampleStart = z->sampleStart;
    f.sampleEnd = z->sampleEnd;
    f.lowKey = z->lowKey;
    f.highKey = z->highKey;
    f.lowVelocity = z->lowVelocity;
    f.highVelocity = z->highVelocity;
    f.rootKey = z->rootKey;
    f.fadeLowVelo = z->fadeLowVelo;
    f.fadeHighVelo = z->fadeHighVelo;
    f.fadeLowKey = z->fadeLowKey;
    f.fadeHighKey = z->fadeHighKey;
    f.zoneVolume = z->zoneVolume;
    f.zonePan = z->zonePan;
    f.zoneTune = z->zoneTune;
    f.frameCount = z->sample->frames;
    for (int i = 0; i < kZoneLoops; ++i)
        encodeLoop(z->loops[i], f.loops[static_cast<std::size_t>(i)].data());
    const std::int32_t markers = z->sliceMarkers.count();
    f.hasMarkers = markers > 0;
    // Markers go out with their flags as they are, boundary flags included; pasting strips those
    // and inserts boundaries anew.
    for (std::int32_t i = 0; i < markers; ++i)
        f.markers.push_back({z->sliceMarkers.position(i), z->sliceMarkers.flags(i)});
    ZoneClipboard clip;
    if (clip.addZone(f))
        clip.copy(this);
}

Zone* MappingForm::copiedZone(std::int32_t slot) const
{
    // Only the zone that was copied, in its own instrument, while it is
    // still there: an index alone may name another zone by now.
    SamplerEngine* e = const_cast<MappingForm*>(this)->engine();
    Instrument* ins = e && slot >= 0 && slot == m_copiedSlot ? e->instrument(slot) : nullptr;
    if (!ins || !m_copiedObject)
        return nullptr;
    // Searching for the object gives its present index: a zone copied at index 4 is still found at
    // 3 after an earlier zone was removed.
    const std::int32_t zi = ins->indexOfZone(m_copiedObject);
    return zi >= 0 ? ins->zone(zi) : nullptr;
}

// Creates one group and one zone for each usable clipboard record. If the copied zone still exists
// in this instrument, it supplies the key span and some values set below; otherwise the record's
// own keys stand.
void MappingForm::pasteZone(std::int32_t keyIndex)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0)
        return;
    std::int32_t last = -1;
    {
        // Covers reading the clipboard and all changes to zones and groups. The scope ends before
        // the selection and the notification, so these run with the suspension over.
        ProcessingSuspension bracket(*e);
        ZoneClipboard clip;
        if (!bracket.ok() || !clip.paste(this) || clip.records().empty())
            return;
        const std::vector<ZoneRecord>& records = clip.records();
        for (std::size_t k = 0; k < records.size(); ++k) {
            const std::string text = records[k].locationText();
            LocationPath path;
            // A record whose location cannot be read is skipped, and the remaining ones are still
            // pasted.
            if (!path.deserialize(text.c_str(), text.size()))
                continue;
            // Looked up again for each record, as the groups and zones added for the previous one
            // have changed the instrument.
            const Zone* q = copiedZone(slot);
            Instrument* ins = e->instrument(slot);
            const std::int32_t groupOfQ = q ? q->groupIndex : 0;
            const std::int32_t g = e->addGroup(slot, groupOfQ);
            if (g < 0)
                continue;
            const std::int32_t zi = e->addSamplesToGroup(slot, path, g, static_cast<std::int32_t>(k),
                static_cast<std::int32_t>(records.size()), nullptr);
            Zone* z = zi >= 0 ? ins->zone(zi) : nullptr;
            if (!z)
                continue;
            // Must precede the key settings below, since it writes the record's own keys into the
            // zone.
            applyClipboardRecord(*e, slot, zi, records, clip.extras(), k);
            if (q && keyIndex >= 0) {
                // The index counts from the lowest shown key: index 36 with m_lowest 24 gives key
                // 60. A copied span of 48 to 52 then becomes 60 to 64 with root 60; at key 125 the
                // top stops at 127.
                const std::int32_t key = std::clamp(keyIndex + m_lowest, 0, 127);
                z->lowKey = static_cast<std::uint8_t>(key);
                z->highKey = static_cast<std::uint8_t>(std::min(key + q->highKey - q->lowKey, 127));
                z->rootKey = static_cast<std::uint8_t>(key);
                z->mRetriggerInfo = q->mRetriggerInfo;
                z->origTempo = q->origTempo;
                // These three are set to -1 and not taken over from the copied zone, so the new
                // zone carries no index into the slices of another.
                z->sourceZoneIdx = -1;
                z->sourceZoneSliceIdx = -1;
                z->expandedSliceKey = -1;
            }
            // A first start criterion in slice-trigger mode is replaced by a default one; other
            // modes stay as they are.
            if (Group* group = ins->group(g);
                group && group->startCriteria[0].mode == GroupStartCriterion::kSliceTrigger)
                group->startCriteria[0] = GroupStartCriterion{};
            last = zi;
        }
    }
    // The last zone pasted is selected. If no record led to a zone, selection and main form are
    // left alone.
    if (last >= 0) {
        selectZone(last);
        notifyMainForm(31);
    }
}

// Works in two stages: each field is limited on its own, then the clamp calls fit the values to
// each other and to the sample. The caller holds the suspension while this runs.
void MappingForm::applyClipboardRecord(SamplerEngine& engine, std::int32_t slot, std::int32_t zoneIndex,
    const std::vector<ZoneRecord>& records, const std::vector<ZoneExtra>& extras, std::size_t index)
{
    Zone* z = engine.zone(slot, zoneIndex);
    if (!z || index >= records.size())
        return;
    const ZoneRecord& r = records[index];
    z->lowKey = keyByte(r.lowKey);
    z->highKey = keyByte(r.highKey);
    z->lowVelocity = keyByte(r.lowVelocity);
    z->highVelocity = keyByte(r.highVelocity);
    z->rootKey = keyByte(r.rootKey);
    z->fadeLowVelo = keyByte(r.fadeLowVelo);
    z->fadeHighVelo = keyByte(r.fadeHighVelo);
    z->fadeLowKey = keyByte(r.fadeLowKey);
    z->fadeHighKey = keyByte(r.fadeHighKey);
    // keyByte() limited each byte by itself, so a low key above its high key can still get this
    // far; the call therefore waits until all nine are set.
    z->clampRanges();
    // A fresh zone supplies the fallbacks for volume, pan and tuning that are not finite.
    const Zone defaults;
    z->zoneVolume = finiteOr(r.zoneVolume, defaults.zoneVolume);
    z->zonePan = finiteOr(r.zonePan, defaults.zonePan);
    z->zoneTune = finiteOr(r.zoneTune, defaults.zoneTune);
    for (int i = 0; i < kZoneLoops; ++i)
        z->loops[i] = decodeLoop(r.loops[static_cast<std::size_t>(i)].data());
    // The record's range was measured on the sample as it was; the setters
    // fit it to the sample as it is.
    engine.setZoneSampleStart(slot, zoneIndex, r.sampleStart, true);
    engine.setZoneSampleEnd(slot, zoneIndex, r.sampleEnd, true);
    // The loops were stored before the sample range was settled, so they are fitted last.
    z->clampToSample();
    z->clampLoops();

    // The marker group of this record: {record, count} then count pairs.
    std::size_t i = 0;
    // The groups lie end to end and must be walked from the start. For record 1 in {0,2} a b {1,1}
    // c, the first head skips two pairs to index 3, whose head matches, and the marker is read at
    // index 4.
    while (i < extras.size()) {
        const ZoneExtra head = extras[i++];
        // A negative count is treated as a group without pairs.
        const std::size_t count = static_cast<std::size_t>(std::max(head.second, 0));
        if (head.first != static_cast<std::int32_t>(index)) {
            // The skip is limited to what is left, so a count that is too large ends the walk at
            // the end of the list. The same limit gives n below: a count of 10 with 3 pairs left
            // yields 3 markers.
            i += std::min(count, extras.size() - i);
            continue;
        }
        const std::size_t n = std::min(count, extras.size() - i);
        const std::int32_t frames = z->sample ? z->sample->frames : 0;
        // Without a sample there is no range for positions, so no markers are set; the same holds
        // when the list refuses the size.
        if (n == 0 || frames <= 0 || !z->sliceMarkers.resize(static_cast<std::int32_t>(n), frames))
            break;
        for (std::size_t m = 0; m < n; ++m) {
            // Positions may equal the frame count, which marks the end of the sample.
            z->sliceMarkers.setPosition(
                static_cast<std::int32_t>(m), std::clamp(extras[i + m].first, 0, frames));
            // The boundary flag is dropped because insertBoundaryMarkers() puts in boundaries for
            // the sample as it is now.
            z->sliceMarkers.setFlags(
                static_cast<std::int32_t>(m), extras[i + m].second & ~MarkerList::kBoundary);
        }
        z->insertBoundaryMarkers();
        // Comes after the boundaries are in, so the slices are worked out from the complete list.
        z->updateSlicePlayback();
        break;
    }
}

// ---------------------------------------------------------------------------
// Drops

std::vector<std::string> MappingForm::droppedFiles(const uia::DragInfo& drag)
{
    std::vector<std::string> files;
    if (drag.type != uia::kFileListDragType || !drag.data)
        return files;
    const auto* list = static_cast<const FileList*>(drag.data);
    // Only answers whether a path came before; the vector keeps the order of the drag, so a, b, a
    // gives a, b. Paths are compared as text.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string path = list->at(i).nativePath();
        // With an error code the file test returns false for a path it cannot examine instead of
        // throwing, and that path is skipped.
        std::error_code error;
        // Regular files only, each once: a folder is not a sample.
        if (!std::filesystem::is_regular_file(path, error) || !seen.insert(path).second)
            continue;
        files.push_back(path);
    }
    return files;
}

// Turns either kind of drag into one list of paths; any other drag type gives an empty list. With
// forDrop, kind 4 browser entries count too, while dragOver() passes false and leaves them out.
std::vector<LocationPath> MappingForm::droppedLocations(const uia::DragInfo& drag, bool forDrop)
{
    std::vector<LocationPath> out;
    if (drag.type == uia::kFileListDragType) {
        for (const std::string& file : droppedFiles(drag)) {
            LocationPath path;
            path.fromText(file.c_str(), file.size(), LocationPath::kSlash);
            out.push_back(path);
        }
    } else if (drag.type == browserDragType() && drag.data) {
        for (const BrowserEntry* entry : static_cast<const BrowserDragList*>(drag.data)->entries)
            if (entry && (entry->isSample() || (forDrop && BrowserEntry::isKind4(entry->kind))))
                out.push_back(entry->path);
    }
    return out;
}

bool MappingForm::dragOver(uia::DragInfo& drag)
{
    // The range highlighted so far goes in as the starting values and the target under the pointer
    // comes back in the same variables. Without a highlight, start is -1 and so is count.
    int start = m_first, count = m_first >= 0 ? m_last - m_first + 1 : -1;
    const bool changed = dropTargetAt(drag.x, drag.y, start, count);
    if (start < 0)
        return false;
    const std::size_t items = droppedLocations(drag, false).size();
    if (items == 0) {
        m_first = m_last = -1;
    } else {
        m_first = start;
        // Each item takes count keys: three items of two keys from index 10 cover 10 to 15. The
        // end is capped at the last key.
        m_last = std::min(start + static_cast<int>(items) * count - 1, kKeys - 1);
    }
    // Redraws when the target moved, or when nothing can be dropped and the highlight has just
    // been cleared.
    if (changed || items == 0) {
        refreshKeys();
        invalidateAll();
    }
    return items > 0;
}

bool MappingForm::drop(uia::DragInfo& drag)
{
    MainForm* m = mainForm();
    if (!m)
        return false;
    // The highlight is taken away first, so it also goes when the drop brings nothing usable.
    m_first = m_last = -1;
    // Copies: loading may refresh the browser, whose rows own the entries.
    const std::vector<LocationPath> locations = droppedLocations(drag, true);
    if (locations.empty())
        return false;
    const std::int32_t slot = dropSamples(locations, drag.x, drag.y);
    if (slot >= 0) {
        m->selectInstrument(slot);
        m->notify(31);
    }
    // The drop counts as handled once it held locations, even if no instrument took them.
    return true;
}

bool MappingForm::doEvent(int code, void* data)
{
    if (code == uia::EvDragOver && data)
        return dragOver(*static_cast<uia::DragInfo*>(data));
    if (code == uia::EvDrop && data)
        return drop(*static_cast<uia::DragInfo*>(data));
    return AppForm::doEvent(code, data);
}

std::int32_t MappingForm::dropSamples(const uia::DragInfo& drag, int x, int y)
{
    // Copies: loading may refresh the browser, whose rows own the entries.
    const std::vector<LocationPath> locations = droppedLocations(drag, true);
    return locations.empty() ? -1 : dropSamples(locations, x, y);
}

std::int32_t MappingForm::dropSamples(const std::vector<std::string>& files, int x, int y)
{
    std::vector<LocationPath> locations;
    for (const std::string& file : files) {
        LocationPath path;
        path.fromText(file.c_str(), file.size(), LocationPath::kSlash);
        locations.push_back(path);
    }
    return dropSamples(locations, x, y);
}

// Puts the samples on keys of the current instrument, creating one when the slot is empty, and
// returns the slot used or -1. The other overloads convert their input and end here.
std::int32_t MappingForm::dropSamples(const std::vector<LocationPath>& files, int x, int y)
{
    SamplerEngine* e = engine();
    MainForm* m = mainForm();
    if (!e || !m || files.empty())
        return -1;
    // A negative current slot is treated as slot 0. If no instrument is there, the new one may get
    // another number, so slot is reassigned.
    std::int32_t slot = std::max(m->currentSlot(), 0);
    bool created = false;
    if (!e->hasInstrument(slot)) {
        slot = e->createEmptyInstrument();
        if (slot < 0)
            return -1;
        PatchConverter::convertInstrumentV0(*e, slot);
        if (Instrument* ins = e->instrument(slot))
            ins->name = "New Instrument";
        m->selectZoneObject(slot, nullptr, true);
        m->selectInstrument(slot);
        m->addToCurrentGroup = true;
        created = true;
    }
    int start = -1, perItem = -1;
    // The point is left out only when both coordinates are negative; start then stays -1 and the
    // free-key branch below applies.
    if (x >= 0 || y >= 0)
        dropTargetAt(x, y, start, perItem);
    std::int32_t key = 0;
    if (start >= 0) {
        key = start + m_lowest;
    } else {
        // No key under the point (or no point): one key each from the first
        // free key of the shown range.
        perItem = 1;
        key = m->firstFreeKey(m_lowest, kKeys);
    }
    {
        // One suspension spans all files, and its scope ends before the main form is notified.
        ProcessingSuspension bracket(*e);
        if (!bracket.ok())
            return -1;
        for (const LocationPath& path : files) {
            m->addSampleZones(
                slot, path, static_cast<std::int32_t>(files.size()), created ? 1 : 0, key, perItem);
            // Files are laid out upwards: three files at two keys each from 60 start at 60, 62 and
            // 64. Past key 127 the remaining files are left out, so twelve keys each from 120
            // places only the first.
            key += perItem;
            if (key > 127)
                break;
        }
    }
    m->notify(31);
    return slot;
}

} // namespace zorvik
