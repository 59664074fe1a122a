/*
 * Builds a module preset in memory and only then puts it on disk. The entry function resolves the
 * slot and group to objects, writes a raw header, then the text with a root element around the
 * module that writeModule picks by kind. Two results are kept apart on the way: whether there was
 * a module to write, and whether the writing itself worked. The first decides between the message
 * that nothing can be saved and going on to the file; the second is checked just before the target
 * is replaced.
 */
#include "Engine/Patch/ModulePresetWriter.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchFileHeader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Patch/PatchWriter.h"

#include <cstring>
#include <ctime>
#include <string>

namespace zorvik {

namespace {

/// Writes the module element; false when the addressed module is absent.
bool writeModule(const Instrument& ins, const Group* g, std::int32_t modulator, std::int32_t kind,
    PatchTextWriter& out, int level)
{
    // A null group means the instrument's own module is wanted, so the insert effects below exist
    // at both levels and are chosen by this flag.
    const bool anyGroup = g != nullptr;
    switch (kind) {
    case kPresetCompressor:
        writeCompressorEffect(anyGroup ? g->inserts.compressor : ins.inserts.compressor, out, level, true);
        return true;
    case kPresetInverter:
        // Always the full element, whatever the program format would write.
        writeInverterEffect(
            anyGroup ? g->inserts.inverter : ins.inserts.inverter, out, level, true, kCurrentPatchFormat);
        return true;
    case kPresetLoFi:
        writeLoFiEffect(anyGroup ? g->inserts.loFi : ins.inserts.loFi, out, level, true);
        return true;
    case kPresetShaper:
        writeShaperEffect(anyGroup ? g->inserts.shaper : ins.inserts.shaper, out, level, true);
        return true;
    case kPresetStereo:
        writeStereoEffect(anyGroup ? g->inserts.stereo : ins.inserts.stereo, out, level, true);
        return true;
    case kPresetDistortion:
        writeDistortionEffect(anyGroup ? g->inserts.distortion : ins.inserts.distortion, out, level, true);
        return true;
    // The send effects from here to the reverb are read from the instrument even when a group is
    // addressed.
    case kPresetDelay:
        writeDelayEffect(ins.sendSettings.delay, out, level);
        return true;
    case kPresetChorus:
        writeChorusEffect(ins.sendSettings.chorus, out, level);
        return true;
    case kPresetFlanger:
        writeFlangerEffect(ins.sendSettings.flanger, out, level);
        return true;
    case kPresetPhaser:
        writePhaserEffect(ins.sendSettings.phaser, out, level);
        return true;
    case kPresetReverb:
        writeReverbEffect(ins.sendSettings.reverb, out, level);
        return true;
    case kPresetPlaybackMode:
        if (!anyGroup)
            return false;
        writePlaybackModeModule(g->playback, out, level, true);
        return true;
    case kPresetFilter:
        // Only a group's filter can be absent through type 0; the instrument's filter is written
        // whatever its type.
        if (anyGroup && g->inserts.filter.type == 0)
            return false; // the group has no filter
        if (anyGroup)
            writeFilterModule(g->inserts.filter, out, level, true, true);
        else
            writeFilterEffect(ins.inserts.filter, out, level, true);
        return true;
    case kPresetExternalModulation:
        // The range test has to come before the state test, since the modulator number indexes
        // extMods directly.
        if (!anyGroup || modulator < 0 || modulator >= Group::kExtMods || g->extMods[modulator].state == 0)
            return false;
        writeModulationTable(g->extMods[modulator], out, level);
        return true;
    default:
        // Kinds 15 to 21 share this branch and read the same intMods array; the result of the
        // element writer decides whether a module was written.
        if (kind < kPresetFirstInternalModulator || kind > kPresetLastInternalModulator || !anyGroup
            || modulator < 0 || modulator >= Group::kIntMods)
            return false;
        return writeInternalModulator(g->intMods[modulator], out, 0, level);
    }
}

} // namespace

std::int32_t writeModulePresetFile(SamplerEngine& engine, std::int32_t slot, std::int32_t group,
    std::int32_t modulator, std::int32_t kind, const LocationPath& target)
{
    const Instrument* const ins = engine.multi().instrument(slot);
    const Group* const g = ins != nullptr && group >= 0 ? ins->group(group) : nullptr;
    // Separates a null g that means the instrument (group -1) from one that means a missing group.
    // Without it, a request for group 5 where none exists would save the instrument's module
    // instead.
    const bool addressed = ins != nullptr && (group < 0 || g != nullptr);

    CompressedMemoryStream stream;
    bool written = false;
    bool ok = false;
    if (addressed && stream.openMemory(nullptr, 0, true) == 0) {
        unsigned char header[PatchFileHeader::kSize] = {};
        PatchFileHeader::forWriting(PatchKind::ModulePreset, PatchFileHeader::kModulePresetVersion,
            static_cast<std::uint16_t>(kind), static_cast<std::uint32_t>(std::time(nullptr)), 0)
            .toBytes(header);
        PatchTextWriter out(stream);
        // The header goes out through writeRaw ahead of the text, and a short write skips the XML
        // header and leaves ok false.
        ok = stream.writeRaw(header, sizeof header) == sizeof header && writeXmlHeader(stream);
        out.line(0, "<VmSS_Preset version=\"0.0\">");
        written = writeModule(*ins, g, modulator, kind, out, 1);
        out.close(0, "VmSS_Preset");
        // Closing comes before the failure check and before data() and length() are used below, so
        // an error raised while closing still counts.
        stream.close();
        ok = ok && out.ok() && !stream.hasFailed();
    }
    if (!written) {
        AlertBox::show(AlertBox(), String(kNoModuleForPresetText), AlertBox::kOkInformation);
        return 0;
    }
    LocationPath path(target);
    String ext = path.extension();
    ext.toUpper();
    // The comparison uses an upper-case copy, so "Pad.mvp" and "Pad.Mvp" both keep their name.
    if (std::strcmp(ext.c_str(), "MVP") != 0)
        path.appendExtension("mvp", 31);
    std::string native;
    std::string error;
    // The order matters: a failed stream stops before the path is converted, and a failed
    // conversion stops before any file is replaced.
    if (!ok || !path.toNativePath(native)
        || !replaceFileContents(native, stream.data(), stream.length(), &error)) {
        String text("cannot save the preset ");
        // The native path is still empty when the stream failed, so the message then falls back to
        // the shown form of the path.
        text.appendText(native.empty() ? path.toShownText().c_str() : native.c_str());
        if (!error.empty()) {
            text.appendText("\n");
            text.appendText(error.c_str());
        }
        AlertBox::show(AlertBox(), text, AlertBox::kOkInformation);
        return 0;
    }
    return 1;
}

} // namespace zorvik
