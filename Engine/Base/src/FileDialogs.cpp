/*
 * Runs the file and folder choosers and hands the choice back in the request. run looks up title,
 * extension and filters by the request's kind, adds an options panel for some kinds of saving, and
 * stores the save mode once a file was chosen. The panel writes its settings straight into the
 * request while it is open. Remembered settings go through one replaceable SaveDialogMemory, and
 * restoreFileDialogMode must be called before run if they are to be used, since run does not fetch
 * them.
 */
#include "Engine/Base/FileDialogs.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "oslayer/ui/Dialog.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {

namespace ui = oslayer::ui;

namespace {

// The program options saveDlgMode and saveDlgAbsolutePaths.
class SettingsMemory final : public SaveDialogMemory {
public:
    std::int32_t mode() const override { return gProgramSettings.saveDlgMode; }
    bool absolutePaths() const override { return gProgramSettings.saveDlgAbsolutePaths != 0; }
    void store(std::int32_t mode, bool absolutePaths) override
    {
        gProgramSettings.saveDlgMode = mode;
        gProgramSettings.saveDlgAbsolutePaths = absolutePaths ? 1 : 0;
    }
};

// Not owned; null selects the program settings.
SaveDialogMemory* g_memory = nullptr;

SaveDialogMemory& memory()
{
    // Built on first use and kept, so the returned reference stays valid.
    static SettingsMemory local;
    return g_memory ? *g_memory : local;
}

using Filters = std::vector<std::pair<std::string, std::string>>;

struct KindInfo {
    bool save;
    const char* title; // null: the chooser's own
    const char* extension; // null: none
    bool panel;
    Filters filters;
};

// Kinds 0 and 1, like 2 and 3, differ only in the options panel. An unknown kind leaves out
// untouched and gives false, which makes run fail.
bool kindInfo(std::int32_t kind, KindInfo& out)
{
    const Filters instruments{{"Marvok Instruments (*.mvi)", "*.mvi"}};
    const Filters multis{{"Marvok Multi-Instruments (*.mvm)", "*.mvm"}};
    switch (kind) {
    case 0:
        out = {true, "Save Instrument", "mvi", true, instruments};
        return true;
    case 1:
        out = {true, "Save Instrument", "mvi", false, instruments};
        return true;
    case 2:
        out = {true, "Save Multi-Instrument", "mvm", true, multis};
        return true;
    case 3:
        out = {true, "Save Multi-Instrument", "mvm", false, multis};
        return true;
    case 4:
        out = {true, "Save Preset", "mvp", false, {{"Marvok Module Presets (*.mvp)", "*.mvp"}}};
        return true;
    case 5:
        out = {true, "Save MIDI file", "mid", false, {{"MIDI files (*.mid)", "*.mid"}}};
        return true;
    case 6:
        out = {false, "Locate Sample", nullptr, false,
            {{"All Sample Types", "*.wav;*.aif;*.aiff;*.snd;*.sf2;*.gig;*.mvs"},
                {"WAV Samples (*.wav)", "*.wav"}, {"AIFF Samples (*.aif / *.aiff)", "*.aif;*.aiff"},
                {"MPC Samples (*.snd)", "*.snd"}, {"SF2 container (*.sf2)", "*.sf2"},
                {"Giga container (*.gig)", "*.gig"}, {"Monolith container (*.mvs)", "*.mvs"}}};
        return true;
    case 7:
        out = {false, nullptr, nullptr, false, {{"executable files (*.exe)", "*.exe"}}};
        return true;
    case 8:
        out = {false, nullptr, nullptr, false, {{"SampleCell Instruments (*.ins)", "*.ins"}}};
        return true;
    case 9:
        out = {false, nullptr, nullptr, false, instruments};
        return true;
    case 10:
        out = {false, nullptr, nullptr, false, multis};
        return true;
    case 11:
        out = {false, nullptr, nullptr, false,
            {{"All Marvok Patch Types (*.mvi / *.mvm)", "*.mvi;*.mvm"},
                {"Marvok Instruments (*.mvi)", "*.mvi"}, {"Marvok Multi-Instruments (*.mvm)", "*.mvm"}}};
        return true;
    default:
        return false;
    }
}

// Shown in field 204 when no sub-directory is chosen. onAccept compares the field with this same
// text to recognise that case, so both must use this constant.
const char kUseDefault[] = "<use default>";

// The options panel below the save chooser.
class OptionsPanel final : public ui::DialogHandler {
public:
    OptionsPanel(FileDialogs& r, std::string folder)
        : request(r)
        , chooserFolder(std::move(folder))
    {
    }

    // The sample folder controls 204 and 206 belong to one mode, 207 and 208 to another; in the
    // third all of them are disabled. 205 stays disabled in every mode.
    static void applyEnabling(ui::Dialog& d, std::int32_t mode)
    {
        d.setEnabled(204, mode == FileDialogs::kPatchAndSamples);
        d.setEnabled(206, mode == FileDialogs::kPatchAndSamples);
        d.setEnabled(207, mode == FileDialogs::kPatchOnly);
        d.setEnabled(208, mode == FileDialogs::kPatchOnly);
        d.setEnabled(205, false);
    }

    void onInit(ui::Dialog& d) override
    {
        d.setText(204, kUseDefault);
        std::int32_t mode = request.saveMode;
        // A forced mode replaces the stored one and disables the other two buttons. If both flags
        // are set, the patch-only mode wins, since it is tested last.
        if (request.forceSamples) {
            mode = FileDialogs::kPatchAndSamples;
            d.setEnabled(201, false);
            d.setEnabled(203, false);
        }
        if (request.forcePatchOnly) {
            mode = FileDialogs::kPatchOnly;
            d.setEnabled(202, false);
            d.setEnabled(203, false);
        }
        if (mode < 0 || mode > 2)
            mode = FileDialogs::kPatchOnly; // a stored mode outside the three
        // Written back because the user may accept without touching a button, and onCommand would
        // then never set it.
        request.saveMode = mode;
        d.setChecked(201 + mode, true);
        applyEnabling(d, mode);
        d.setChecked(205, request.keepExistingSamples);
        d.setChecked(207, request.absolutePaths);
    }

    void onCommand(ui::Dialog& d, int id) override
    {
        switch (id) {
        case 201:
        case 202:
        case 203:
            // Takes effect in the request at once, even if the user cancels the chooser later;
            // only the remembered mode is left alone then.
            request.saveMode = id - 201;
            applyEnabling(d, request.saveMode);
            break;
        case 206: {
            // The base is the folder the chooser started in, not one the user has moved to since.
            const String chosen = FileDialogs::chooseFolder(
                request, String(chooserFolder.c_str()), String("select sample sub-directory"));
            // A cancelled choice comes back empty, so it puts the field back to the default
            // marker.
            d.setText(204, chosen.isEmpty() ? kUseDefault : chosen.c_str());
            break;
        }
        case 205:
            request.keepExistingSamples = d.isChecked(205);
            break;
        case 207:
            request.absolutePaths = d.isChecked(207);
            break;
        default:
            break;
        }
    }

    void onAccept(ui::Dialog& d) override
    {
        const std::string text = d.text(204);
        // The marker becomes an empty folder name before illegal characters are replaced, so its
        // angle brackets never get that far.
        request.sampleFolder = text == kUseDefault ? "" : text.c_str();
        request.sampleFolder.replaceIllegalFileNameChars(true);
    }

    FileDialogs& request;
    std::string chooserFolder;
};

} // namespace

// The object is not copied or owned: it must live until another one, or null, is set.
void setSaveDialogMemory(SaveDialogMemory* m)
{
    g_memory = m;
}

void restoreFileDialogMode(FileDialogs& request)
{
    request.saveMode = memory().mode();
    request.absolutePaths = memory().absolutePaths();
}

// Runs after every accepted file chooser, with or without a panel. Unless keepMode is set, the
// request's values replace the remembered ones, even if they were never restored.
void FileDialogs::storeMode(FileDialogs& request)
{
    if (!request.keepMode)
        memory().store(request.saveMode, request.absolutePaths);
}

// Returns the whole path if base is empty, otherwise the part below base. Cancelling and choosing
// the base itself both give an empty string.
String FileDialogs::chooseFolder(FileDialogs& request, const String& base, const String& title)
{
    ui::FolderChooserRequest f;
    f.title = title.c_str();
    f.root = base.c_str();
    if (request.kind == kChooseFolder)
        f.initialSelection = request.initialFolder.c_str();
    const auto chosen = ui::chooseFolder(f);
    if (!chosen || chosen->empty())
        return String();
    if (f.root.empty())
        return String(chosen->c_str());
    // Relative to the base: what follows the base and one separator (none is
    // skipped when the base ends with one). A folder outside the base gives nothing.
    if (chosen->compare(0, f.root.size(), f.root) != 0)
        return String();
    // Base "/a/b" and choice "/a/b/Kit": from is 4, then 5 to pass the separator, leaving "Kit".
    // With base "/a/b/", from is 5 already.
    std::size_t from = f.root.size();
    const char last = f.root.back();
    if (last != '/' && last != '\\')
        ++from;
    // Choosing the base itself puts from at or past the end, where there is nothing to return.
    if (from >= chosen->size())
        return String();
    return String(chosen->c_str() + from);
}

bool FileDialogs::run(FileDialogs& request, const String& initialText)
{
    if (!engineModuleHandle())
        return false;
    // Handled before kindInfo, as a folder needs no filters or extension. The initial text serves
    // as the title here, and cancelling empties result.
    if (request.kind == kChooseFolder) {
        const String title = initialText.isEmpty() ? String("select target folder") : initialText;
        request.result = chooseFolder(request, String(), title);
        return !request.result.isEmpty();
    }
    KindInfo info;
    if (!kindInfo(request.kind, info))
        return false;
    ui::FileChooserRequest f;
    f.save = info.save;
    if (info.title)
        f.title = info.title;
    if (info.extension)
        f.defaultExtension = info.extension;
    f.filters = info.filters;
    f.filterIndex = 1;
    f.initialFolder = request.initialFolder.c_str();
    f.initialName = initialText.c_str(); // any length: nothing is copied into a fixed buffer
    f.fileMustExist = !info.save;
    f.pathMustExist = true;
    f.confirmOverwrite = true;

    std::optional<std::string> chosen;
    if (info.panel) {
        auto layout = ui::loadDialogLayout(engineModuleHandle(), kSaveOptionsDialog);
        if (!layout)
            return false;
        ui::Dialog panel(*layout);
        // Both objects live on the stack, so the chooser must be finished with them when
        // chooseFile returns.
        OptionsPanel procedure(request, f.initialFolder);
        chosen = ui::chooseFile(f, &panel, &procedure);
    } else {
        chosen = ui::chooseFile(f);
    }
    // On cancel, result keeps its earlier value and no mode is stored.
    if (!chosen)
        return false;
    request.result = chosen->c_str();
    storeMode(request);
    return true;
}

} // namespace zorvik
