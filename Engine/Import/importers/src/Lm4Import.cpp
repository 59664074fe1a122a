// An LM4 drum script into one instrument slot: one one-shot zone per pad,
// one group per pad with its voice group and a velocity-to-volume
// assignment, pads with equal settings sharing a group.
//
// The script is comma-separated text; line breaks mean nothing. Every pad
// entry is parsed before the slot is touched, so a broken script leaves the
// instrument that was in the slot as it was.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Importers.h"
#include "ImportSteps.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {

namespace {

// Limits the text that is kept, not the reading: the cursor still moves past the whole of a longer
// item, so the items after it stay in step.
constexpr std::size_t kMaxItem = 1023;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the script strictly forwards. A zero byte counts as the end of the text, because no read
// steps over it; from there on, as at the real end, field and token return empty strings. The text
// is held by reference and must outlive the cursor.
class ScriptCursor {
public:
    explicit ScriptCursor(const std::string& text)
        : m_text(text)
    {
    }

    /// Blanks skipped, then everything up to the next comma.
    std::string field()
    {
        // Only leading blanks go. Inner and trailing ones stay, so " Kick 1.wav,36" gives "Kick
        // 1.wav" and leaves the cursor at 36.
        skipBlanks();
        const std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '\0')
            ++m_at;
        std::string item = m_text.substr(start, std::min(m_at - start, kMaxItem));
        if (m_at < m_text.size() && m_text[m_at] == ',')
            ++m_at;
        return item;
    }

    /// Blanks skipped, then up to a comma or blank; the cursor steps over
    /// the character that ended the token.
    std::string token()
    {
        // In "36, 40" the first call returns 36 and steps over the comma, and the next call skips
        // the blank and returns 40. "36 40" gives the same two tokens.
        skipBlanks();
        const std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '\0' && !isBlank(m_text[m_at]))
            ++m_at;
        std::string item = m_text.substr(start, std::min(m_at - start, kMaxItem));
        if (m_at < m_text.size() && m_text[m_at] != '\0')
            ++m_at;
        return item;
    }

private:
    void skipBlanks()
    {
        while (m_at < m_text.size() && isBlank(m_text[m_at]))
            ++m_at;
    }

    const std::string& m_text;
    std::size_t m_at = 0;
};

std::int32_t integer(const std::string& token)
{
    // Text without a leading number, an empty token included, gives 0, which readPads takes as
    // "not given" for keys and the high velocity. The clamp matters where long is wider than 32
    // bits.
    const long v = std::strtol(token.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

using Lm4Importer::Pad;

void alertStop(const char* text)
{
    AlertBox::show(AlertBox(), String(text), AlertBox::kOkInformation);
}

/// The pads of a script, in order; false for a broken entry.
bool readPads(ScriptCursor& cursor, std::vector<Pad>& pads)
{
    for (;;) {
        const std::string first = cursor.token();
        // The list has to be closed by -1. A script that stops inside an entry still fills that
        // pad from empty tokens, but then fails here on the next round.
        if (first.empty())
            return false;
        if (integer(first) == -1)
            return true;
        Pad pad;
        // Each call consumes one item, so the unused ones must be read as well to keep the later
        // values in their places.
        cursor.token(); // a number, not used
        cursor.token(); // skipped
        pad.root = std::clamp(integer(cursor.token()), 0, 127);
        cursor.field(); // text, not used
        pad.fileName = cursor.field();
        pad.lowVelocity = integer(cursor.token());
        pad.highVelocity = integer(cursor.token());
        // A high velocity of 0 stands for the full range, so this comes before the limits.
        if (pad.highVelocity == 0)
            pad.highVelocity = 127;
        pad.highVelocity = std::min(pad.highVelocity, 127);
        pad.lowVelocity = std::max(pad.lowVelocity, 1);
        pad.lowVelocity = std::min(pad.lowVelocity, 127);
        pad.lowKey = integer(cursor.token());
        pad.highKey = integer(cursor.token());
        // One missing key is enough to drop both: root 36 with keys 0 and 40 gives 36 to 36. The
        // test runs before the clamp, so a negative low key such as -3 becomes 0 and keeps its
        // range instead of falling back to the root.
        if (pad.lowKey == 0 || pad.highKey == 0)
            pad.lowKey = pad.highKey = pad.root;
        pad.lowKey = std::clamp(pad.lowKey, 0, 127);
        pad.highKey = std::clamp(pad.highKey, 0, 127);
        cursor.token(); // A: a gain the pads do not use
        cursor.token(); // B
        // Values below 1 pass through and mean no voice group; import tests for that. The upper
        // limit bounds the index used there.
        pad.voiceGroup = std::min(integer(cursor.token()), 63);
        pad.voices = std::clamp(integer(cursor.token()), 1, 64);
        pads.push_back(pad);
    }
}

} // namespace

int Lm4Importer::readScript(const std::string& text, Script& out)
{
    ScriptCursor cursor(text);
    // The marker must match exactly, in lower case and without a trailing blank before the comma.
    if (cursor.field() != "vst samples")
        return kNotAScript;
    Script script;
    script.name = cursor.field();
    script.samplesFolder = cursor.field();
    cursor.field();
    if (!readPads(cursor, script.pads))
        return kBrokenEntry;
    // The result is handed over only when every entry was read; on an error, out keeps its old
    // contents.
    out = std::move(script);
    return kScriptRead;
}

std::int32_t Lm4Importer::import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location)
{
    // Results of this function: 0 for done, 1 for cancelled, 8 for a bad script, 10 when the slot
    // or the file can't be used.
    if (slot < 0 || slot >= Multi::kSlots)
        return 10;
    DiskFile file;
    if (file.open(location, false, false, false) != 0)
        return 10;
    const std::int64_t size = file.size();
    if (size < 0 || size > 64 * 1024 * 1024)
        return 10;
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t got = size > 0 ? file.read(text.data(), text.size()) : 0;
    // After a short read only the bytes received are parsed. An empty file gets this far too and
    // is reported as no LM4 script.
    text.resize(got);
    file.close();

    Script script;
    switch (readScript(text, script)) {
    case kNotAScript:
        alertStop("Not a valid LM4 script file");
        return 8;
    case kBrokenEntry:
        alertStop("Error in LM4 script file");
        return 8;
    default:
        break;
    }
    const std::string& name = script.name;
    const std::string& samplesFolderName = script.samplesFolder;
    const std::vector<Pad>& pads = script.pads;

    const bool streaming = ProgramSettings::activateStreamingOnLoad(kImportLm4);
    // From here on the slot's former instrument is gone, and a later Cancel leaves the slot empty.
    Instrument* ins = importsteps::prepareSlot(engine, slot);
    if (ins == nullptr)
        return 10;
    ins->name = name;
    const LocationPath scriptFolder = location.folderPath();
    LocationPath samples = scriptFolder;
    if (!samplesFolderName.empty())
        samples.appendItem(LocationItem(LocationItem::kDirectory, String(samplesFolderName.c_str())));

    ProgressWindow window;
    // No return lies between here and the close at the end; the loop leaves by break so that the
    // window is closed on every path.
    ProgressWindow::open(window, String("loading..."), true, String());
    bool firstSample = true;
    bool cancelled = false;
    const auto count = static_cast<std::int32_t>(pads.size());
    for (std::int32_t i = 0; i < count && !cancelled; ++i) {
        const Pad& pad = pads[static_cast<std::size_t>(i)];
        const float fraction = static_cast<float>(i) / static_cast<float>(count);
        Group* group = importsteps::addGroup(engine, *ins);
        if (group == nullptr) {
            importsteps::reportLimit();
            break;
        }
        // Everything that tells groups apart must be set before mergeOrApply, which compares the
        // settings and may remove this group.
        if (streaming)
            group->playback.playbackMode = kModeStreaming;
        group->keyTracking = 0;
        if (pad.voiceGroup >= 1) {
            group->voiceGroup = pad.voiceGroup;
            // The limit belongs to the instrument, so when pads share a voice group the last one's
            // count stands.
            ins->voiceGroups[pad.voiceGroup].maxNumVoices = static_cast<std::int16_t>(pad.voices);
        }
        importsteps::setExternal(*group, 0, kSourceVelocity, kTargetVolume, 0.8f);
        // The number counts groups, not pads: if the second pad merges into the first, the third
        // pad's group is named #2.
        group->name = importsteps::format("LM4 imported #%d", ins->indexOfGroup(group) + 1);
        const std::int32_t target = importsteps::mergeOrApply(*ins, *group, true);
        // Uses the returned index and not group, which may no longer exist.
        Zone* zone = ins->addZone(target);
        if (zone == nullptr) {
            importsteps::reportLimit();
            break;
        }
        zone->resetLoops();
        zone->loops[0].mode = kLoopOneShot;

        LocationPath path = samples;
        path.appendItem(LocationItem(LocationItem::kFile, String(pad.fileName.c_str())));
        const std::int32_t r = zone->loadSample(path, scriptFolder, engine.voicePool(),
            ProgramSettings::inflateSamplesTo32Bit(false), ProgramSettings::streamingBufferSize(), &window,
            true, firstSample, 0, true);
        if (r != 0) {
            // A pad whose sample fails loses its zone but not its group, and the import goes on.
            // Only result 4 is taken as Cancel.
            ins->removeZone(ins->indexOfZone(zone));
            if (r == 4) {
                cancelled = true;
                break;
            }
            continue;
        }
        firstSample = false;
        const std::string shown = pad.fileName + ">";
        if (ProgressWindow::update(window, shown.c_str(), fraction, -1.0f, true, "loading sample <")) {
            cancelled = true;
            break;
        }
        // Written after the load, so the script's values have the last word. The keys were limited
        // to 0 through 127 by readPads and fit the narrow type.
        zone->lowKey = static_cast<std::uint8_t>(pad.lowKey);
        zone->highKey = static_cast<std::uint8_t>(pad.highKey);
        zone->lowVelocity = static_cast<std::uint8_t>(pad.lowVelocity);
        zone->highVelocity = static_cast<std::uint8_t>(pad.highVelocity);
        zone->rootKey = static_cast<std::uint8_t>(pad.root);
    }

    std::int32_t result = 0;
    if (cancelled) {
        importsteps::releaseSlot(engine, slot);
        result = 1;
    } else {
        // Takes effect for a script that has no pads, which would otherwise leave an instrument
        // without groups.
        importsteps::addEmptyGroupIfNone(engine, *ins, "LM4 imported <empty>");
        ins->markAllZonesChanged();
    }
    ProgressWindow::close(window);
    return result;
}

} // namespace zorvik
