// Program-wide options kept in the settings store.
//
// gProgramSettings holds every option as a plain process-wide value. The
// application loads them once at start-up, right after it has created the
// global store (gpCreateSettings), and saves them once at shut-down before the
// store is destroyed; in between every part of the program reads and writes
// the values directly. Nothing is written to the store while the program runs.
//
// Loading never fails: a missing or unreadable value takes its default, and
// values used as counts, sizes or ranges are brought into their ranges (output
// counts, streaming voices and buffer sizes, tuning, root key, view sizes).
// Texts have no length limit.
//
// The lists beside the options: the browser's last paths and the search list
// (members of ProgramSettings below) and the favourites tree
// (Engine/Base/Favourites.h); load and save run theirs as their last steps.
//
// Threads: load, save and the setters run on the main thread. The audio and
// streaming threads read the tune factor, the working output counts, the
// streaming values and the playing options of the block (CPU throttle
// threshold, pedal mode, local off, MIDI clock out); those are atomics read
// with relaxed order.
//
//   gpCreateSettings("ZorvikDemo");
//   ProgramSettings::load();
//   selectPatchFormatV070();
//   ... gProgramSettings.defaultRootKey ...
//   ProgramSettings::save();
//   ProgramSettings::freeAll();
//   gpDestroySettings();
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zorvik {

/// The product key every option lives under.
inline constexpr const char* kProductKeyName = "ZorvikDemo";

/// The loaders' numbering for activateStreamingOnLoad.
enum ImportFormat : std::int32_t {
    kImportOwnPatch = 0,
    kImportAkai = 1,
    kImportGiga = 2,
    kImportSf2 = 3,
    kImportLm4 = 4,
    kImportExs = 5,
    kImportHalion = 6,
    kImportThudraKit = 7,
};

/// A value one thread writes and others read while it changes: an atomic
/// with relaxed order that reads and assigns like the plain value.
template <typename T> class RelaxedValue {
public:
    RelaxedValue(T v = T{}) noexcept
        : m_value(v)
    {
    }
    RelaxedValue(const RelaxedValue& o) noexcept
        : m_value(o.load())
    {
    }
    RelaxedValue& operator=(const RelaxedValue& o) noexcept
    {
        store(o.load());
        return *this;
    }
    RelaxedValue& operator=(T v) noexcept
    {
        store(v);
        return *this;
    }
    operator T() const noexcept { return load(); }
    T load() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void store(T v) noexcept { m_value.store(v, std::memory_order_relaxed); }

private:
    std::atomic<T> m_value;
};

struct ProgramSettingsValues {
    // Paths and texts.
    String InstallDir;
    String ContentDir;
    String ContentFile;
    String waveEditorAppPath;
    LocationPath lastLoadSavePath;

    // View, browser and editor.
    std::uint8_t showBrowser = 0, showRack = 0, showSampleNames = 0, autoSelectGroups = 0, showCrossfades = 0,
                 lockEditor = 0, showKeyboardMapping = 0, enableDefaultClick = 0, useLog2Zoom = 0,
                 useLargeBrowserFont = 0, showNetworkDrivesInBrowser = 0, startWithStructureView = 0,
                 seekRemovableMedia = 0, showSystemInfos = 0;
    std::int32_t lastViewSize = 0;
    std::int32_t width_A = 0, height_A = 0, width_B = 0, height_B = 0, width_C = 0, height_C = 0;
    std::int32_t idxCurOptionPane = 0;
    std::int32_t widthFBColumn1 = 0, widthFBColumn2 = 0, widthFBColumn3 = 0;
    std::int32_t widthGLColumn1 = 0, widthGLColumn2 = 0;
    std::int32_t widthZLColumn1 = 0, widthZLColumn2 = 0, widthZLColumn3 = 0, widthZLColumn4 = 0;
    std::int32_t widthMLColumn1 = 0, widthMLColumn2 = 0, widthMLColumn3 = 0;
    std::int32_t widthVLColumn1 = 0, widthVLColumn2 = 0, widthVLColumn3 = 0, widthVLColumn4 = 0,
                 widthVLColumn5 = 0, widthVLColumn6 = 0;
    std::int32_t windowPositionX = 0, windowPositionY = 0;

    // Browser file filters.
    std::uint8_t showWAV = 0, showSD2 = 0, showAIFF = 0, showQLX = 0, showSND = 0, showMVI = 0, showMVM = 0,
                 showKIT = 0, showLM4 = 0, showEXS = 0, showFXP = 0, showINS = 0, showBNK = 0,
                 showUnknown = 0;

    // Loading, import and editing.
    std::uint8_t skipBypassedModules = 0, autoSearchNonInteractive = 0, safetyChecks = 0,
                 inflateSamplesTo32Bit = 0, autoCombineImportedSamples = 0,
                 doubleClickOnSampleCreatesInstrument = 0, useSampleIconForAudition = 0, bypassFilterGiga = 0,
                 ignoreDuplicateChunks = 0, autoMuteNewInstrument = 0, autoEnableFX = 0, useGroupOutput = 0,
                 keepOldInstrumentSettings = 0, marvokSavesPatchesAsV070 = 0, cloneNewGroup = 0,
                 saveDlgAbsolutePaths = 0, sliceDlgCreateEnv = 0, sliceDlgSaveMIDI = 0,
                 sliceDlgSetStartCtit = 0, sliceDlgSetIntOnly = 0;
    std::int32_t defaultRootKey = 0;
    std::int32_t saveDlgMode = 0;
    std::int32_t sliceDlgMappingBaseKey = 0, sliceDlgMeasureNom = 0, sliceDlgMeasureDenom = 0;

    // MIDI, playing and tuning.
    std::uint8_t useStdCCs = 0, catchHostKeyboard = 0, catchHostMouseWheel = 0, activateComputerKeyboard = 0,
                 latchMidiMode = 0, keyFollow = 0, midiClockIn = 0;
    std::int32_t soloMode = 0, previewVolume = 0;
    // Read by the audio thread in every block.
    RelaxedValue<std::uint8_t> localOff, midiClockOut;
    RelaxedValue<std::int32_t> pedalMode, cpuThrottleThreshold;
    std::int32_t globalVoiceLimit = 0, globalKeyrangeMin = 0, globalKeyrangeMax = 0, globalMidiChannel = 0,
                 globalTranspose = 0;
    float globalVelocity = 0.0f;
    /// 2^((masterTune - 2000) / 12000); masterTune is not kept otherwise.
    std::atomic<float> tuneFactor{0.0f};
    /// pitchBendRange / 12.
    float pitchBendOctaves = 0.0f;

    // Outputs, memory, disk and streaming.
    std::int32_t numOutMono = 0, numOutStereo = 0;
    /// Copies of the stored counts taken at load: a change takes effect at the next start.
    std::atomic<std::int32_t> workingOutMono{0}, workingOutStereo{0};
    std::int32_t automatableParameters = 0;
    std::uint8_t disableMemoryPaging = 0, disableOSDiskCache = 0;
    std::atomic<std::int32_t> numVoicesQVT{0}, bufferSizeQVT{0}, bufferSizeVoiceQVT{0};
    std::atomic<std::uint8_t> enableQVT{0};
    /// Set when the streaming extension could not be used: enableQVT then reads
    /// as off and is not written back.
    std::atomic<std::uint8_t> streamingUnavailable{0};
    std::uint8_t activateQVTOnLoad_Marvok = 0, activateQVTOnLoad_Thudra = 0, activateQVTOnLoad_AKAI = 0,
                 activateQVTOnLoad_Giga = 0, activateQVTOnLoad_SF2 = 0, activateQVTOnLoad_LM4 = 0,
                 activateQVTOnLoad_EXS = 0, activateQVTOnLoad_Halion = 0;

    // Patch format versions written into new patch headers (not stored).
    std::int32_t instrumentFormatVersion = 0, multiFormatVersion = 0, patchVersionValue = 0;
};

extern ProgramSettingsValues gProgramSettings;

class ProgramSettings {
public:
    /// The streaming buffer sizes move in steps of this many bytes.
    static constexpr std::int32_t kBufferStep = 24576;
    /// Largest accepted buffer size (index 255).
    static constexpr std::int32_t kMaxBufferSize = 256 * kBufferStep;
    static constexpr std::int32_t kMinStreamingVoices = 8;
    static constexpr std::int32_t kMaxStreamingVoices = 248;
    static constexpr std::int32_t kMaxOutputChannels = 32;

    /// Reads every option from the global store (defaults when there is none).
    static void load();
    /// Writes every option to the user's scope of the global store.
    static void save();
    /// Empties the search list, the last paths, lastLoadSavePath and the favourites.
    static void freeAll();
    /// Puts every value back to its state before the first load (tests).
    static void resetToInitialState();

    static bool inflateSamplesTo32Bit(bool forStreaming);
    static std::int32_t streamingBufferSize();
    static std::int32_t streamingVoiceBufferSize();
    static std::int32_t streamingVoices();
    static std::int32_t streamingVoiceSetting();
    /// bufferSizeQVT = (index + 1) * 24576 (index kept in 0..255), raising the
    /// voice buffer to it when smaller; answers the previous index.
    static std::int32_t setStreamingBufferSize(std::int32_t index);
    /// bufferSizeVoiceQVT = max((index + 1) * 24576, bufferSizeQVT); answers the previous index.
    static std::int32_t setStreamingVoiceBufferSize(std::int32_t index);
    static std::int32_t streamingBufferSizeIndex();
    static std::int32_t streamingVoiceBufferSizeIndex();
    /// numVoicesQVT = count kept in 8..248; answers the previous count.
    static std::int32_t setStreamingVoices(std::int32_t count);
    static bool activateStreamingOnLoad(std::int32_t format);

    static LocationPath contentFolder();
    static LocationPath contentFileName();
    static LocationPath contentFilePath();
    static void setContentDir(const LocationPath& path);
    static LocationPath defaultFolder();

    /// A stored plain path text: a POSIX path when it begins with '/', else a
    /// path in the backslash style ("C:\Samples\").
    static void parsePlainPath(const std::string& text, LocationPath& out);
    /// A stored location: the one-line form when the text begins with an at
    /// sign, else a plain path text as above.
    static void parseStoredLocation(const std::string& text, LocationPath& out);

    // The browser's last paths (kept in the store under "lastPaths").
    static void loadLastPaths();
    static void saveLastPaths();
    static void addLastPath(const LocationPath& path);
    static std::int32_t lastPathCount();
    /// Copies entry index into out; an index outside the list empties out.
    static void lastPath(std::int32_t index, LocationPath& out);
    static void clearLastPaths();

    // The search list: up to 100 folders samples came from in this run, most
    // recent first.
    static constexpr std::int32_t kSearchEntries = 100;
    /// Moves the path's one-line form to the front (an entry already in the
    /// list moves up; the oldest of 100 drops out). A path without a one-line
    /// form is not remembered.
    static void rememberSearchLocation(const LocationPath& path);
    /// The entry's location, or an empty path (also for an index outside 0..99).
    static void searchLocation(std::int32_t index, LocationPath& out);
};

/// Sets the patch format versions to 0x70, 0x70 and 80.
void selectPatchFormatV070();

} // namespace zorvik
