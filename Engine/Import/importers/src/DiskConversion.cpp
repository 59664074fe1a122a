/*
 * Moves a finished import from memory to disk in two stages. chooseDiskConversion asks for the
 * target and fills a DiskConversion, early enough that a cancel costs nothing; convertToDisk takes
 * it once the zones are loaded. That second stage writes the samples, switches their groups to
 * streaming, reloads the zones and saves the instrument, in this order. The map from loaded sample
 * to written file ties the passes together: a zone whose sample is not in it is left alone. Groups
 * and zones are not changed until the last WAV file has been written.
 */
#include "DiskConversion.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/File.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/ZoneLoop.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleFiles.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace zorvik::importsteps {

namespace {

constexpr unsigned char kStopAlert = 0x12;

void alertAbout(const char* what, const LocationPath& path)
{
    AlertBox::show(
        AlertBox(), String((std::string(what) + "\n" + path.toShownText().c_str()).c_str()), kStopAlert);
}

// Works on a copy, so the folder passed in can be used again for the next file.
LocationPath inFolder(const LocationPath& folder, const std::string& fileName)
{
    LocationPath path = folder;
    path.append(LocationPath(String(fileName.c_str()), false));
    return path;
}

// tolower needs a value in the range of unsigned char, hence the parameter type; a plain negative
// char would be undefined.
std::string lowerCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

/// "<base>.wav", or "<base>(n).wav" with the first n that names neither a
/// file of the folder nor a file of this conversion.
LocationPath freeWaveName(const LocationPath& folder, const std::string& base, std::set<std::string>& taken)
{
    // Names are compared in lower case, so "Kick" and "kick" count as the same file. Two samples
    // with the base "A1" get "A1.wav" and "A1(1).wav".
    for (int n = 0;; ++n) {
        const std::string name = n == 0 ? base + ".wav" : format("%s(%d).wav", base.c_str(), n);
        const LocationPath path = inFolder(folder, name);
        if (taken.count(lowerCase(name)) == 0 && !fileExists(path)) {
            taken.insert(lowerCase(name));
            return path;
        }
    }
}

} // namespace

std::string fileNameOf(const std::string& name, bool withDot)
{
    // Characters are dropped, not replaced, so different names can come out equal and a name made
    // up of nothing else comes out empty.
    const char* illegal = withDot ? "\\/:*?\"<>|." : "\\/:*?\"<>|";
    std::string out;
    for (const char c : name)
        if (c != '\0' && std::strchr(illegal, c) == nullptr)
            out += c;
    return out;
}

bool chooseDiskConversion(const String& name, DiskConversion& out)
{
    FileDialogs request;
    restoreFileDialogMode(request);
    request.kind = FileDialogs::kSaveInstrument;
    std::string folder;
    const LocationPath& last = gProgramSettings.lastLoadSavePath;
    request.initialFolder = last.toNativePath(folder) ? String(folder.c_str()) : last.toDefaultText();
    if (!FileDialogs::run(request, String(fileNameOf(name.c_str(), true).c_str())))
        return false;

    LocationPath chosen;
    chosen.parse(request.result, LocationPath::kSlash);
    // Checked before the samples folder is made, so an unusable choice leaves nothing on disk.
    if (chosen.kind() != LocationPath::kPlain || !chosen.endsWithFile())
        return false;
    // Without a folder name from the dialog, the instrument file's own name is used: "Strings"
    // gives "Strings Samples". Removing the separators keeps it a single folder beside the
    // instrument file.
    std::string samples = request.sampleFolder.c_str();
    if (samples.empty())
        samples = chosen.fileItemPath().withoutExtension().toDefaultText().c_str();
    samples = fileNameOf(samples, false) + " Samples";
    LocationPath folderPath = chosen.folderPath();
    folderPath.append(LocationPath(String(samples.c_str()), true));
    // An existing folder is used as it is (its files are never overwritten).
    if (createDirectoryPath(folderPath) != 0 && !fileExists(folderPath)) {
        alertAbout("could not create the samples folder", folderPath);
        return false;
    }
    // Written on success alone; on the other paths the caller's struct stays as it was.
    out.patchFile = chosen;
    out.samplesFolder = folderPath;
    return true;
}

bool convertToDisk(SamplerEngine& engine, std::int32_t slot, Instrument& instrument,
    const DiskConversion& conversion, ProgressWindow* window, const WaveNaming& naming,
    const ReloadedZone& reloaded)
{
    // Every sample once, at its file's own rate and word size.
    std::map<const SampleData*, LocationPath> written;
    std::set<std::string> taken;
    for (std::int32_t i = 0; i < instrument.zoneCount(); ++i) {
        const Zone* z = instrument.zone(i);
        if (z == nullptr || z->sample == nullptr || written.count(z->sample) != 0)
            continue;
        const LocationPath target
            = freeWaveName(conversion.samplesFolder, fileNameOf(naming(*z), true), taken);
        // The sample is read again from its source into a separate object, so the loaded copy
        // stays in use by the zones. It borrows the voice pool's readers for samples inside
        // container files.
        SampleData original;
        original.sf2File = engine.voicePool().sf2Reader();
        original.dlsReader = engine.voicePool().dlsReader();
        original.targetRate = 0; // as stored: no conversion to the engine's rate
        const bool ok = loadSampleFile(original, z->sample->path, true, 0) == kSampleOk
            && writeWaveFile(original, target, 0, nullptr, false) == kSampleOk;
        // Returning here is harmless to the instrument, as nothing in it has changed yet. WAV
        // files written before this one stay in the folder.
        if (!ok) {
            alertAbout("could not write the sample file", target);
            return false;
        }
        written.emplace(z->sample, target);
    }

    // The groups stream; each zone reads its sample again from its file,
    // keeping the loops it has (taken back to the file's frames first).
    std::set<Group*> streamed;
    // A set, because zones share groups and the settings of a group need applying once.
    for (std::int32_t i = 0; i < instrument.zoneCount(); ++i)
        if (const Zone* z = instrument.zone(i); z && z->group && written.count(z->sample) != 0)
            streamed.insert(z->group);
    for (Group* group : streamed) {
        group->playback.playbackMode = kModeStreaming;
        group->applyAllSettings();
    }
    const std::int32_t buffer = ProgramSettings::streamingBufferSize();
    bool first = true;
    // The loop does not advance by itself: removing zone i moves the next one to the same index,
    // so i grows just when the zone stays.
    for (std::int32_t i = 0; i < instrument.zoneCount();) {
        Zone* z = instrument.zone(i);
        const auto found = z && z->sample ? written.find(z->sample) : written.end();
        if (found == written.end()) {
            ++i;
            continue;
        }
        // File and ratio are taken before loadSample replaces the zone's sample; the ratio is
        // needed afterwards by the reloaded callback.
        const LocationPath file = found->second;
        const double ratio = z->sample->loadRatio;
        scaleLoops(z->loops, ratio, true);
        if (z->loadSample(file, conversion.samplesFolder, engine.voicePool(), false, buffer, window, true,
                first, 0, true)
            != 0) {
            // A zone whose file cannot be read back is dropped, and the conversion goes on with
            // the rest.
            instrument.removeZone(i);
            continue;
        }
        first = false;
        if (reloaded)
            reloaded(*z, ratio);
        ++i;
    }

    ConvertedPatchSave save;
    save.slot = slot;
    save.file = conversion.patchFile;
    save.sampleFolder = conversion.samplesFolder;
    // At this point the zones already play from the WAV files, so a failed save returns false but
    // does not undo the switch.
    if (engine.saveInstrumentWithSamples(save) != 0) {
        alertAbout("could not save the instrument", conversion.patchFile);
        return false;
    }
    return true;
}

} // namespace zorvik::importsteps
