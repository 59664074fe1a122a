// File and folder choosers of the program: one request record whose kind picks
// the chooser, its filters and title. Saving an instrument or a multi adds the
// options panel (save mode, sample sub-folder, path option); the mode and the
// path option are remembered across runs through the program settings.
// Main thread only.
//
//   FileDialogs request;
//   restoreFileDialogMode(request);
//   request.kind = FileDialogs::kSaveInstrument;
//   if (FileDialogs::run(request, String("Piano.mvi"))) save(request.result);
#pragma once

#include "Engine/Base/String.h"

#include <cstdint>

namespace zorvik {

/// Where the remembered save mode and path option live: the program options
/// saveDlgMode and saveDlgAbsolutePaths unless another memory is installed.
class SaveDialogMemory {
public:
    virtual ~SaveDialogMemory() = default;
    virtual std::int32_t mode() const = 0;
    virtual bool absolutePaths() const = 0;
    virtual void store(std::int32_t mode, bool absolutePaths) = 0;
};
/// Not owned; null restores the program options.
void setSaveDialogMemory(SaveDialogMemory* memory);

class FileDialogs {
public:
    enum Kind : std::int32_t {
        kSaveInstrument = 0,
        kSaveInstrumentPlain = 1,
        kSaveMulti = 2,
        kSaveMultiPlain = 3,
        kSavePreset = 4,
        kSaveMidi = 5,
        kLocateSample = 6,
        kOpenExecutable = 7,
        kOpenSampleCell = 8,
        kOpenInstrument = 9,
        kOpenMulti = 10,
        kOpenPatch = 11,
        kChooseFolder = 12,
    };
    enum Mode : std::int32_t { kPatchOnly = 0, kPatchAndSamples = 1, kMonolith = 2 };

    String result;
    String sampleFolder;
    bool keepExistingSamples = false;
    bool absolutePaths = false;
    bool forceSamples = false;
    bool forcePatchOnly = false;
    std::int32_t kind = kSaveInstrument;
    String initialFolder;
    bool keepMode = false;
    std::int32_t saveMode = kPatchOnly;

    /// Shows the chooser of the request's kind; true when something was chosen
    /// (result holds it). The initial text may be of any length.
    static bool run(FileDialogs& request, const String& initialText);
    /// The folder browser; the chosen folder, relative to base when one is given
    /// (empty when cancelled or when nothing follows the base).
    static String chooseFolder(FileDialogs& request, const String& base, const String& title);
    static void storeMode(FileDialogs& request);
};

void restoreFileDialogMode(FileDialogs& request);

} // namespace zorvik
