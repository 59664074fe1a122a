/*
 * Reads the program options from the settings store into one global object, brings them into
 * range, writes them back, and answers questions about streaming, import formats and content
 * folders. Two tables tie stored names to fields, and load, save and reset all walk them; options
 * that need a conversion or depend on each other are handled one by one. Without a store, load
 * uses the defaults and save does nothing. Streaming sizes are kept in bytes, while their setters
 * take and return step indexes.
 */
#include "Engine/Base/ProgramSettings.h"

#include "Engine/Base/Favourites.h"
#include "Engine/Base/File.h"
#include "Engine/Base/MemoryBlock.h"
#include "gp/Settings.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace zorvik {

ProgramSettingsValues gProgramSettings;

namespace {

using V = ProgramSettingsValues;

constexpr std::int32_t kScope = SettingsScopeUserThenMachine;
constexpr std::int32_t kUser = 0;

enum class Kind { Flag, FlagOp, Int };

// A stored value: a plain field, or one the audio thread reads (atomic).
template <typename T> struct Key {
    // The type of the field picks the constructor, and each constructor sets just one of member
    // and shared. The other stays null, and get and set rely on that to find the field.
    Key(const char* n, Kind k, T V::*m, T d)
        : name(n)
        , kind(k)
        , member(m)
        , defaultValue(d)
    {
    }
    Key(const char* n, Kind k, RelaxedValue<T> V::*m, T d)
        : name(n)
        , kind(k)
        , shared(m)
        , defaultValue(d)
    {
    }
    T get(const V& o) const { return member ? o.*member : (o.*shared).load(); }
    // Const because it changes the settings object and not the key, which lets the tables be
    // constant.
    void set(V& o, T v) const
    {
        if (member)
            o.*member = v;
        else
            (o.*shared).store(v);
    }
    // The name under which the value is stored; changing it would lose what users have saved.
    const char* name;
    Kind kind;
    T V::*member = nullptr;
    RelaxedValue<T> V::*shared = nullptr;
    T defaultValue;
};

using FlagKey = Key<std::uint8_t>;

// Fixes the kind to Int, so that a table row needs only name, field and default.
struct IntKey : Key<std::int32_t> {
    IntKey(const char* n, std::int32_t V::*m, std::int32_t d)
        : Key(n, Kind::Int, m, d)
    {
    }
    IntKey(const char* n, RelaxedValue<std::int32_t> V::*m, std::int32_t d)
        : Key(n, Kind::Int, m, d)
    {
    }
};

// Flags carried through load and save as they are. Those of kind FlagOp use
// the store's flag operations, the others its integer operations.
const FlagKey kFlags[] = {
    {"showBrowser", Kind::Flag, &V::showBrowser, 1},
    {"showRack", Kind::Flag, &V::showRack, 1},
    {"showSampleNames", Kind::Flag, &V::showSampleNames, 1},
    {"autoSelectGroups", Kind::Flag, &V::autoSelectGroups, 1},
    {"showCrossfades", Kind::Flag, &V::showCrossfades, 1},
    {"lockEditor", Kind::Flag, &V::lockEditor, 0},
    {"showKeyboardMapping", Kind::Flag, &V::showKeyboardMapping, 1},
    {"enableDefaultClick", Kind::Flag, &V::enableDefaultClick, 1},
    {"useLog2Zoom", Kind::Flag, &V::useLog2Zoom, 0},
    {"useLargeBrowserFont", Kind::Flag, &V::useLargeBrowserFont, 0},
    {"showNetworkDrivesInBrowser", Kind::Flag, &V::showNetworkDrivesInBrowser, 1},
    {"startWithStructureView", Kind::Flag, &V::startWithStructureView, 0},
    {"seekRemovableMedia", Kind::Flag, &V::seekRemovableMedia, 0},
    {"showSystemInfos", Kind::FlagOp, &V::showSystemInfos, 1},

    {"showWAV", Kind::Flag, &V::showWAV, 1},
    {"showSD2", Kind::Flag, &V::showSD2, 1},
    {"showAIFF", Kind::Flag, &V::showAIFF, 1},
    {"showQLX", Kind::Flag, &V::showQLX, 1},
    {"showSND", Kind::Flag, &V::showSND, 0},
    {"showMVI", Kind::Flag, &V::showMVI, 1},
    {"showMVM", Kind::Flag, &V::showMVM, 1},
    {"showKIT", Kind::Flag, &V::showKIT, 1},
    {"showLM4", Kind::Flag, &V::showLM4, 0},
    {"showEXS", Kind::Flag, &V::showEXS, 1},
    {"showFXP", Kind::Flag, &V::showFXP, 1},
    {"showINS", Kind::Flag, &V::showINS, 1},
    {"showBNK", Kind::Flag, &V::showBNK, 1},
    {"showUnknown", Kind::Flag, &V::showUnknown, 0},

    {"skipBypassedModules", Kind::Flag, &V::skipBypassedModules, 1},
    {"autoSearchNonInteractive", Kind::Flag, &V::autoSearchNonInteractive, 0},
    {"safetyChecks", Kind::Flag, &V::safetyChecks, 1},
    {"inflateSamplesTo32Bit", Kind::Flag, &V::inflateSamplesTo32Bit, 0},
    {"autoCombineImportedSamples", Kind::Flag, &V::autoCombineImportedSamples, 1},
    {"doubleClickOnSampleCreatesInstrument", Kind::Flag, &V::doubleClickOnSampleCreatesInstrument, 1},
    {"useSampleIconForAudition", Kind::Flag, &V::useSampleIconForAudition, 0},
    {"bypassFilterGiga", Kind::Flag, &V::bypassFilterGiga, 1},
    {"ignoreDuplicateChunks", Kind::FlagOp, &V::ignoreDuplicateChunks, 1},
    {"autoMuteNewInstrument", Kind::Flag, &V::autoMuteNewInstrument, 0},
    {"autoEnableFX", Kind::Flag, &V::autoEnableFX, 1},
    {"useGroupOutput", Kind::Flag, &V::useGroupOutput, 0},
    {"cloneNewGroup", Kind::Flag, &V::cloneNewGroup, 1},
    {"saveDlgAbsolutePaths", Kind::Flag, &V::saveDlgAbsolutePaths, 1},
    {"sliceDlgCreateEnv", Kind::Flag, &V::sliceDlgCreateEnv, 1},
    {"sliceDlgSaveMIDI", Kind::Flag, &V::sliceDlgSaveMIDI, 1},
    {"sliceDlgSetStartCtit", Kind::Flag, &V::sliceDlgSetStartCtit, 0},
    {"sliceDlgSetIntOnly", Kind::Flag, &V::sliceDlgSetIntOnly, 0},

    {"localOff", Kind::Flag, &V::localOff, 0},
    {"useStdCCs", Kind::Flag, &V::useStdCCs, 0},
    {"catchHostKeyboard", Kind::Flag, &V::catchHostKeyboard, 0},
    {"catchHostMouseWheel", Kind::Flag, &V::catchHostMouseWheel, 0},

    {"disableMemoryPaging", Kind::Flag, &V::disableMemoryPaging, 1},
    {"disableOSDiskCache", Kind::Flag, &V::disableOSDiskCache, 0},

    {"activateQVTOnLoad_Marvok", Kind::Flag, &V::activateQVTOnLoad_Marvok, 1},
    {"activateQVTOnLoad_Thudra", Kind::Flag, &V::activateQVTOnLoad_Thudra, 0},
    {"activateQVTOnLoad_AKAI", Kind::Flag, &V::activateQVTOnLoad_AKAI, 0},
    {"activateQVTOnLoad_Giga", Kind::Flag, &V::activateQVTOnLoad_Giga, 1},
    {"activateQVTOnLoad_SF2", Kind::Flag, &V::activateQVTOnLoad_SF2, 0},
    {"activateQVTOnLoad_LM4", Kind::Flag, &V::activateQVTOnLoad_LM4, 0},
    {"activateQVTOnLoad_EXS", Kind::Flag, &V::activateQVTOnLoad_EXS, 0},
    {"activateQVTOnLoad_Halion", Kind::Flag, &V::activateQVTOnLoad_Halion, 1},
    {"activateComputerKeyboard", Kind::Flag, &V::activateComputerKeyboard, 1},
    {"latchMidiMode", Kind::Flag, &V::latchMidiMode, 0},
    {"keyFollow", Kind::Flag, &V::keyFollow, 1},
    {"midiClockOut", Kind::Flag, &V::midiClockOut, 0},
    {"midiClockIn", Kind::Flag, &V::midiClockIn, 0},
    {"marvokSavesPatchesAsV070", Kind::Flag, &V::marvokSavesPatchesAsV070, 0},
    {"keepOldInstrumentSettings", Kind::FlagOp, &V::keepOldInstrumentSettings, 1},
};

// A row here is enough for load, save and reset. Values are taken as stored, so one that must stay
// in a range also needs a check in load, as lastViewSize, the widths and heights, and
// defaultRootKey have.
const IntKey kInts[] = {
    {"lastViewSize", &V::lastViewSize, 1},
    {"width_A", &V::width_A, 800},
    {"height_A", &V::height_A, 600},
    {"width_B", &V::width_B, 908},
    {"height_B", &V::height_B, 640},
    {"width_C", &V::width_C, 1020},
    {"height_C", &V::height_C, 706},
    {"idxCurOptionPane", &V::idxCurOptionPane, 1},
    {"widthFBColumn1", &V::widthFBColumn1, 113},
    {"widthFBColumn2", &V::widthFBColumn2, 52},
    {"widthFBColumn3", &V::widthFBColumn3, 36},
    {"widthGLColumn1", &V::widthGLColumn1, 113},
    {"widthGLColumn2", &V::widthGLColumn2, 52},
    {"widthZLColumn1", &V::widthZLColumn1, 95},
    {"widthZLColumn2", &V::widthZLColumn2, 36},
    {"widthZLColumn3", &V::widthZLColumn3, 36},
    {"widthZLColumn4", &V::widthZLColumn4, 36},
    {"widthMLColumn1", &V::widthMLColumn1, 100},
    {"widthMLColumn2", &V::widthMLColumn2, 50},
    {"widthMLColumn3", &V::widthMLColumn3, 40},
    {"widthVLColumn1", &V::widthVLColumn1, 80},
    {"widthVLColumn2", &V::widthVLColumn2, 40},
    {"widthVLColumn3", &V::widthVLColumn3, 40},
    {"widthVLColumn4", &V::widthVLColumn4, 40},
    {"widthVLColumn5", &V::widthVLColumn5, 40},
    {"widthVLColumn6", &V::widthVLColumn6, 40},
    {"defaultRootKey", &V::defaultRootKey, 60},
    {"saveDlgMode", &V::saveDlgMode, 1},
    {"sliceDlgMappingBaseKey", &V::sliceDlgMappingBaseKey, 36},
    {"sliceDlgMeasureNom", &V::sliceDlgMeasureNom, 4},
    {"sliceDlgMeasureDenom", &V::sliceDlgMeasureDenom, 4},
    {"cpuThrottleThreshold", &V::cpuThrottleThreshold, 100},
    {"pedalMode", &V::pedalMode, 4},
    {"soloMode", &V::soloMode, 0},
    {"previewVolume", &V::previewVolume, 0},
    {"globalVoiceLimit", &V::globalVoiceLimit, 256},
    {"globalKeyrangeMin", &V::globalKeyrangeMin, 0},
    {"globalKeyrangeMax", &V::globalKeyrangeMax, 127},
    {"globalMidiChannel", &V::globalMidiChannel, 0},
    {"globalTranspose", &V::globalTranspose, 0},
};

std::int32_t readInt(SettingsStore* s, const char* name, std::int32_t def)
{
    // Preset so that the default is returned when there is no store.
    std::int32_t v = def;
    if (s)
        s->readInt(name, def, &v, kScope);
    return v;
}

// Any stored value other than 0 reads as 1, so the flag fields hold just 0 or 1 after a load.
std::uint8_t readFlag(SettingsStore* s, const FlagKey& k)
{
    if (!s)
        return k.defaultValue ? 1 : 0;
    if (k.kind == Kind::FlagOp) {
        std::uint32_t v = k.defaultValue;
        s->readFlag(k.name, k.defaultValue, &v, kScope);
        return v != 0 ? 1 : 0;
    }
    std::int32_t v = k.defaultValue;
    s->readInt(k.name, k.defaultValue, &v, kScope);
    return v != 0 ? 1 : 0;
}

String readText(SettingsStore* s, const char* name, const char* def)
{
    std::string v = def;
    if (s)
        s->readString(name, def, &v, kScope);
    return String(v.c_str());
}

// Needs a store; save returns early when there is none.
void writeText(SettingsStore* s, const char* name, const String& value)
{
    s->writeString(name, std::string(value.c_str()), kUser);
}

std::int32_t clampInt(std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The output limit: at most 32 channels, a stereo output counting two.
void limitOutputs(std::int32_t& mono, std::int32_t& stereo)
{
    mono = std::max(mono, 0);
    stereo = std::max(stereo, 0);
    // Doubled in 64 bits, so a huge stored count cannot overflow before it is limited.
    const std::int64_t twice = 2 * static_cast<std::int64_t>(stereo);
    if (mono + twice > ProgramSettings::kMaxOutputChannels) {
        // Stereo outputs take precedence. With 8 stereo and 20 mono, 36 channels are wanted and
        // mono drops to 16. With 20 stereo, the pairs alone need 40, so 16 pairs remain and no
        // mono.
        if (twice <= ProgramSettings::kMaxOutputChannels) {
            mono = ProgramSettings::kMaxOutputChannels - static_cast<std::int32_t>(twice);
        } else {
            stereo = ProgramSettings::kMaxOutputChannels / 2;
            mono = 0;
        }
    }
}

// A streaming buffer size from the settings file: at least one step, at most
// the largest, and a whole number of steps. A step (24576 bytes) holds a whole
// number of 4-frame groups for every sample word (2, 3, 4 bytes) and channel
// count (1, 2), so a voice's ring always splits into four equal quarters; a
// stored 0 or odd size could otherwise give a ring of no frames.
std::int32_t clampBufferSize(std::int32_t v)
{
    // A stored 100000 becomes 98304, which is four steps, and a 0 becomes one step, 24576.
    const std::int32_t c = clampInt(v, ProgramSettings::kBufferStep, ProgramSettings::kMaxBufferSize);
    return c - c % ProgramSettings::kBufferStep;
}

} // namespace

// Fills the fields first and corrects them afterwards, so values outside their range can be seen
// only while this runs. It should run before createEngineHeap, which reads the paging option
// handed over near the end.
void ProgramSettings::load()
{
    SettingsStore* s = gpSettings;
    V& o = gProgramSettings;

    o.InstallDir = readText(s, "InstallDir", "");
    o.ContentDir = readText(s, "ContentDir", "[not set]");
    o.ContentFile = readText(s, "ContentFile", "ZorvikDemo_Lib.mvs");
    o.waveEditorAppPath = readText(s, "waveEditorAppPath", "");
    {
        // The default "@" sends a missing value down the serialized branch of parseStoredLocation.
        std::string text = "@";
        if (s)
            s->readString("lastLoadSavePath", "@", &text, kScope);
        ProgramSettings::parseStoredLocation(text, o.lastLoadSavePath);
    }

    for (const FlagKey& k : kFlags)
        k.set(o, readFlag(s, k));
    for (const IntKey& k : kInts)
        k.set(o, readInt(s, k.name, k.defaultValue));

    // Values out of range fall back to the first choice and are not clamped to the nearest: a
    // stored view size of 7 gives 1. The same goes for the sizes below, where a width of 2000
    // gives 800 and not 1600.
    if (o.lastViewSize < 1 || o.lastViewSize > 3)
        o.lastViewSize = 1;
    for (std::int32_t V::*w : {&V::width_A, &V::width_B, &V::width_C})
        if (o.*w < 800 || o.*w > 1600)
            o.*w = 800;
    for (std::int32_t V::*h : {&V::height_A, &V::height_B, &V::height_C})
        if (o.*h < 600 || o.*h > 1200)
            o.*h = 600;
    o.defaultRootKey = clampInt(o.defaultRootKey, 0, 127);

    o.globalVelocity = 0.5f;
    if (s)
        s->readFloat("globalVelocity", 0.5f, &o.globalVelocity, kScope);

    // Stored in tenths of a cent with 2000 as the neutral point, so an octave is 12000 units. A
    // stored 2000 gives a factor of 1.0, and 4000, two semitones up, gives 2^(1/6), about 1.122.
    const std::int32_t masterTune = clampInt(readInt(s, "masterTune", 2000), 0, 4000);
    o.tuneFactor.store(
        static_cast<float>(std::pow(2.0, (masterTune - 2000) / 12000.0)), std::memory_order_relaxed);
    // Stored in semitones and kept in octaves: the default of 2 becomes 1/6.
    o.pitchBendOctaves = static_cast<float>(readInt(s, "pitchBendRange", 2)) * (1.0f / 12.0f);

    o.numOutMono = readInt(s, "numOutMono", 0);
    o.numOutStereo = readInt(s, "numOutStereo", 8);
    // A fixed value that is neither read from the store nor written by save.
    o.automatableParameters = 15;
    // Runs before the working counts are set, so that they start from the limited numbers.
    limitOutputs(o.numOutMono, o.numOutStereo);
    o.workingOutMono.store(o.numOutMono, std::memory_order_relaxed);
    o.workingOutStereo.store(o.numOutStereo, std::memory_order_relaxed);

    std::int32_t voices = readInt(s, "numVoicesQVT", 32);
    std::int32_t buffer = readInt(s, "bufferSizeQVT", 196608);
    std::int32_t voiceBuffer = readInt(s, "bufferSizeVoiceQVT", 0);
    // A voice buffer of 0, which is also what a store without the entry gives, replaces all three
    // values, even a stored buffer size or voice count. A fresh installation therefore starts with
    // 64 voices and not with the 32 given as default above, with 8 steps for the sample part and
    // 16 for the voice.
    if (voiceBuffer == 0) {
        buffer = 196608;
        voiceBuffer = 393216;
        voices = 64;
    }
    // Stored values are brought into the setters' ranges; a voice buffer is
    // never smaller than the part of each sample kept in memory, since the
    // first fill of a voice copies that part into it.
    voices = clampInt(voices, kMinStreamingVoices, kMaxStreamingVoices);
    buffer = clampBufferSize(buffer);
    // The size is rounded first and compared afterwards. With a buffer of 196608, a stored voice
    // size of 100000 is rounded to 98304 and then raised to 196608; both are whole steps, so the
    // result is too.
    voiceBuffer = std::max(clampBufferSize(voiceBuffer), buffer);
    o.numVoicesQVT.store(voices, std::memory_order_relaxed);
    o.bufferSizeQVT.store(buffer, std::memory_order_relaxed);
    o.bufferSizeVoiceQVT.store(voiceBuffer, std::memory_order_relaxed);

    // When streaming is unavailable it stays off whatever the store says.
    if (o.streamingUnavailable.load(std::memory_order_relaxed))
        o.enableQVT.store(0, std::memory_order_relaxed);
    else
        o.enableQVT.store(readInt(s, "enableQVT", 1) != 0 ? 1 : 0, std::memory_order_relaxed);

    const std::int32_t x = readInt(s, "Window.PositionX", 0);
    // A negative position is ignored and the field keeps the value it had; a missing one reads as
    // 0.
    if (x >= 0)
        o.windowPositionX = x;
    const std::int32_t y = readInt(s, "Window.PositionY", 0);
    if (y >= 0)
        o.windowPositionY = y;

    // The memory code keeps its own copy of this option and looks at it when the engine heap is
    // created.
    setDisableMemoryPaging(o.disableMemoryPaging != 0);
    setDisableOSDiskCache(o.disableOSDiskCache != 0);

    loadLastPaths();
    gFavouritesRoot.clear();
    FavouritesStore::load(gFavouritesRoot);
}

// Writes the settings in the units that load reads, so derived values are converted back first.
// ContentFile is read by load but not written here.
void ProgramSettings::save()
{
    SettingsStore* s = gpSettings;
    if (!s)
        return;
    const V& o = gProgramSettings;
    SettingsBatch batch(*s); // one save for all options, the lists and the favourites

    writeText(s, "InstallDir", o.InstallDir);
    writeText(s, "ContentDir", o.ContentDir);
    writeText(s, "waveEditorAppPath", o.waveEditorAppPath);
    s->writeString("lastLoadSavePath", std::string(o.lastLoadSavePath.serialize().c_str()), kUser);

    for (const FlagKey& k : kFlags) {
        // Reduced to 0 or 1 before writing, whatever number the field holds.
        const std::uint32_t v = k.get(o) != 0 ? 1 : 0;
        if (k.kind == Kind::FlagOp)
            s->writeFlag(k.name, v, kUser);
        else
            s->writeInt(k.name, static_cast<std::int32_t>(v), kUser);
    }
    for (const IntKey& k : kInts)
        s->writeInt(k.name, k.get(o), kUser);
    s->writeFloat("globalVelocity", o.globalVelocity, kUser);

    // The tune factor back in tenths of a cent around 2000, rounded half away from zero.
    double t = std::log2(static_cast<double>(o.tuneFactor.load(std::memory_order_relaxed))) * 12000.0;
    // A factor of 0, as left by resetToInitialState, has a logarithm of minus infinity, and a
    // negative one gives no number at all. Both end at -2000 and are written as 0; plus infinity
    // ends at the upper limit and is written as 4000.
    if (!std::isfinite(t))
        t = t > 0 ? 2000.0 : -2000.0;
    // Rounding is needed because the factor is held as a float: a stored 2001 comes back as a
    // value very close to 1, and plain truncation could turn that into 0.
    t = t >= 0 ? std::trunc(t + 0.5) : std::trunc(t - 0.5);
    t = std::clamp(t, -2000.0, 2000.0);
    s->writeInt("masterTune", static_cast<std::int32_t>(t) + 2000, kUser);
    // Octaves back to semitones, rounded for the same reason: 1/6 gives 2.
    const double bend = std::trunc(static_cast<double>(o.pitchBendOctaves) * 12.0 + 0.5);
    // The clamp comes before the cast, since converting a double that does not fit into 32 bits is
    // undefined.
    s->writeInt(
        "pitchBendRange", static_cast<std::int32_t>(std::clamp(bend, -2147483648.0, 2147483647.0)), kUser);

    s->writeInt("numOutMono", o.numOutMono, kUser);
    s->writeInt("numOutStereo", o.numOutStereo, kUser);
    s->writeInt("numVoicesQVT", o.numVoicesQVT.load(std::memory_order_relaxed), kUser);
    s->writeInt("bufferSizeQVT", o.bufferSizeQVT.load(std::memory_order_relaxed), kUser);
    s->writeInt("bufferSizeVoiceQVT", o.bufferSizeVoiceQVT.load(std::memory_order_relaxed), kUser);
    // While streaming is unavailable, load has forced the field to 0. Writing that would overwrite
    // the user's own choice, so the stored entry is left as it is.
    if (!o.streamingUnavailable.load(std::memory_order_relaxed))
        s->writeInt("enableQVT", o.enableQVT.load(std::memory_order_relaxed) ? 1 : 0, kUser);
    s->writeInt("Window.PositionX", o.windowPositionX, kUser);
    s->writeInt("Window.PositionY", o.windowPositionY, kUser);

    saveLastPaths();
    FavouritesStore::save(gFavouritesRoot);
}

// Samples meant for streaming are not inflated while streaming is on; in all other cases the
// option decides.
bool ProgramSettings::inflateSamplesTo32Bit(bool forStreaming)
{
    if (forStreaming && gProgramSettings.enableQVT.load(std::memory_order_relaxed))
        return false;
    return gProgramSettings.inflateSamplesTo32Bit != 0;
}

// Gives 0 while streaming is switched off, so a caller needs no separate test. The voice buffer
// size and the voice count below follow the same rule.
std::int32_t ProgramSettings::streamingBufferSize()
{
    const V& o = gProgramSettings;
    return o.enableQVT.load(std::memory_order_relaxed) ? o.bufferSizeQVT.load(std::memory_order_relaxed) : 0;
}

std::int32_t ProgramSettings::streamingVoiceBufferSize()
{
    const V& o = gProgramSettings;
    return o.enableQVT.load(std::memory_order_relaxed) ? o.bufferSizeVoiceQVT.load(std::memory_order_relaxed)
                                                       : 0;
}

std::int32_t ProgramSettings::streamingVoices()
{
    const V& o = gProgramSettings;
    return o.enableQVT.load(std::memory_order_relaxed) ? o.numVoicesQVT.load(std::memory_order_relaxed) : 0;
}

// Gives the chosen count even while streaming is off, unlike streamingVoices.
std::int32_t ProgramSettings::streamingVoiceSetting()
{
    return gProgramSettings.numVoicesQVT.load(std::memory_order_relaxed);
}

// The index counts steps from 0, so index 7 means 8 steps or 196608 bytes; an index out of range
// is clamped. Returns the index that was set before.
std::int32_t ProgramSettings::setStreamingBufferSize(std::int32_t index)
{
    V& o = gProgramSettings;
    const std::int32_t previous = streamingBufferSizeIndex();
    const std::int32_t bytes = (clampInt(index, 0, kMaxBufferSize / kBufferStep - 1) + 1) * kBufferStep;
    o.bufferSizeQVT.store(bytes, std::memory_order_relaxed);
    // Keeps the rule that load also enforces: a voice buffer is at least as large as the part of a
    // sample held in memory.
    if (o.bufferSizeVoiceQVT.load(std::memory_order_relaxed) < bytes)
        o.bufferSizeVoiceQVT.store(bytes, std::memory_order_relaxed);
    return previous;
}

std::int32_t ProgramSettings::setStreamingVoiceBufferSize(std::int32_t index)
{
    V& o = gProgramSettings;
    const std::int32_t previous = streamingVoiceBufferSizeIndex();
    const std::int32_t bytes = (clampInt(index, 0, kMaxBufferSize / kBufferStep - 1) + 1) * kBufferStep;
    // A size below the sample buffer is raised to it, so the index read back afterwards can be
    // higher than the one asked for.
    o.bufferSizeVoiceQVT.store(
        std::max(bytes, o.bufferSizeQVT.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    return previous;
}

// The inverse of the setter: 196608 / 24576 - 1 gives 7. After resetToInitialState the size is 0
// and the index is -1.
std::int32_t ProgramSettings::streamingBufferSizeIndex()
{
    return gProgramSettings.bufferSizeQVT.load(std::memory_order_relaxed) / kBufferStep - 1;
}

std::int32_t ProgramSettings::streamingVoiceBufferSizeIndex()
{
    return gProgramSettings.bufferSizeVoiceQVT.load(std::memory_order_relaxed) / kBufferStep - 1;
}

std::int32_t ProgramSettings::setStreamingVoices(std::int32_t count)
{
    // The exchange stores the clamped count and fetches the old one in a single step, so no change
    // made by another thread in between gets lost.
    return gProgramSettings.numVoicesQVT.exchange(
        clampInt(count, kMinStreamingVoices, kMaxStreamingVoices), std::memory_order_relaxed);
}

// Each import format has its own flag, but none of them counts while streaming is off. A format
// not in the list gives false.
bool ProgramSettings::activateStreamingOnLoad(std::int32_t format)
{
    const V& o = gProgramSettings;
    if (!o.enableQVT.load(std::memory_order_relaxed))
        return false;
    switch (static_cast<std::uint32_t>(format)) {
    case kImportOwnPatch:
        return o.activateQVTOnLoad_Marvok != 0;
    case kImportAkai:
        return o.activateQVTOnLoad_AKAI != 0;
    case kImportGiga:
        return o.activateQVTOnLoad_Giga != 0;
    case kImportSf2:
        return o.activateQVTOnLoad_SF2 != 0;
    case kImportLm4:
        return o.activateQVTOnLoad_LM4 != 0;
    case kImportExs:
        return o.activateQVTOnLoad_EXS != 0;
    case kImportHalion:
        return o.activateQVTOnLoad_Halion != 0;
    case kImportThudraKit:
        return o.activateQVTOnLoad_Thudra != 0;
    default:
        return false;
    }
}

// The first character decides the separator: "/samples/kit" is split at slashes, while all other
// text, empty text included, is parsed with backslashes.
void ProgramSettings::parsePlainPath(const std::string& text, LocationPath& out)
{
    out.clear();
    out.parse(text.c_str(), text.size(),
        !text.empty() && text[0] == '/' ? LocationPath::kSlash : LocationPath::kBackslash);
}

// A leading "@" marks the serialized form; any other text is read as a plain path. Whatever out
// held before is dropped in both cases.
void ProgramSettings::parseStoredLocation(const std::string& text, LocationPath& out)
{
    out.clear();
    if (!text.empty() && text[0] == '@')
        out.deserialize(text.c_str(), text.size());
    else
        parsePlainPath(text, out);
}

// The path is built from the setting on each call, so a new ContentDir takes effect at once. The
// last item is opened as a folder so that contentFilePath can append the file name below it.
LocationPath ProgramSettings::contentFolder()
{
    LocationPath p;
    parsePlainPath(gProgramSettings.ContentDir.c_str(), p);
    p.openFileAsFolder();
    return p;
}

LocationPath ProgramSettings::contentFileName()
{
    return LocationPath(gProgramSettings.ContentFile, false);
}

LocationPath ProgramSettings::contentFilePath()
{
    LocationPath p = contentFolder();
    p.append(contentFileName());
    return p;
}

// Accepts the path of a file as well and works on a copy, so the caller's path is not changed.
void ProgramSettings::setContentDir(const LocationPath& path)
{
    LocationPath p = path;
    if (p.endsWithFile())
        p.openFileAsFolder();
    // Written with backslashes, the separator parsePlainPath assumes for text that does not begin
    // with a slash, so contentFolder can split it again.
    gProgramSettings.ContentDir = p.toText(LocationPath::kBackslash);
}

// Only puts the path together; whether the folder exists is not checked.
LocationPath ProgramSettings::defaultFolder()
{
    LocationPath p;
    parsePlainPath(gProgramSettings.InstallDir.c_str(), p);
    p.openFileAsFolder();
    p.append(LocationPath(String("default"), true));
    return p;
}

// Sets everything to zero or empty, not to the defaults in the tables: showBrowser becomes 0
// although its default is 1. The buffer sizes and the tune factor are 0 as well, values that load
// would not produce, so load has to run before the settings are used again.
void ProgramSettings::resetToInitialState()
{
    V& o = gProgramSettings;
    o.InstallDir = String();
    o.ContentDir = String();
    o.ContentFile = String();
    o.waveEditorAppPath = String();
    o.lastLoadSavePath.clear();
    for (const FlagKey& k : kFlags)
        k.set(o, 0);
    for (const IntKey& k : kInts)
        k.set(o, 0);
    o.windowPositionX = o.windowPositionY = 0;
    o.globalVelocity = 0.0f;
    o.tuneFactor.store(0.0f);
    o.pitchBendOctaves = 0.0f;
    o.numOutMono = o.numOutStereo = 0;
    o.workingOutMono.store(0);
    o.workingOutStereo.store(0);
    o.automatableParameters = 0;
    o.numVoicesQVT.store(0);
    o.bufferSizeQVT.store(0);
    o.bufferSizeVoiceQVT.store(0);
    o.enableQVT.store(0);
    // Cleared too, so unless it is set again the next load takes enableQVT from the store.
    o.streamingUnavailable.store(0);
    o.instrumentFormatVersion = o.multiFormatVersion = o.patchVersionValue = 0;
    freeAll();
}

// Sets the version fields and the writer's format together, so that both agree. Note the mixed
// notation: 0x70 is 112, while patchVersionValue is a decimal 80.
void selectPatchFormatV070()
{
    gProgramSettings.instrumentFormatVersion = 0x70;
    gProgramSettings.multiFormatVersion = 0x70;
    gProgramSettings.patchVersionValue = 80;
    setWrittenPatchFormatVersion(0x70);
}

} // namespace zorvik
