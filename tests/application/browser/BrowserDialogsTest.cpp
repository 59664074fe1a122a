// The options and favourites dialogs' forms on the program's skin: what each
// control writes into the settings and the favourites tree, what survives a
// restart, and the library folder choice with its two alerts.
#include "Engine/Base/Favourites.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/TempFolder.h"
#include "application/browser/BrowserForm.h"
#include "application/browser/FavouritesDialog.h"
#include "application/browser/OptionsDialog.h"
#include "application/forms/Dialogs.h"
#include "gp/Init.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"
#include "resources/ProgramResources.h"
#include "tests/vgl/ProgramSkin.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/PopupMenu.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/TreeView.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
// The message click() passes to a form's handler, standing in for the notification a real control
// would send.
constexpr int kChanged = 100001;

// Each test opens a form, sets a control's value, reports it with click() and then looks at
// gProgramSettings or gFavouritesRoot; restart() shows what was kept. Settings, favourites,
// control registry and headless dialogs are global, so SetUp and TearDown both reset state to keep
// one test from leaking into the next.
class BrowserDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("ZORVIK_CONFIG_DIR", folder.native().c_str(), 1);
        // The values go back to their initial state before load(), so a setting the new store does
        // not hold cannot keep a value from an earlier test.
        ProgramSettings::resetToInitialState();
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
        ProgramSettings::load();
        gpSetModuleHandle(programResources());
        // The registry outlives a test, so it is emptied before the library's controls are
        // registered, and again in TearDown.
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(1, 1));
        window.setSkin(&skin);
        // Alerts, folder requests and queued answers left by an earlier test would upset the exact
        // counts checked below.
        oslayer::ui::headless::reset();
        oslayer::ui::headless::resetDialogs();
    }
    void TearDown() override
    {
        // The forms leave the window before they are destroyed, so it holds no pointer to a dead
        // form. A form the test did not open is null and is skipped. The cast to the common base
        // gives both list items one type.
        for (vgl::Form* f :
            {static_cast<vgl::Form*>(options.get()), static_cast<vgl::Form*>(favourites.get())})
            if (f)
                window.removeForm(f);
        options.reset();
        favourites.reset();
        skin.close();
        vgl::clearControlRegistry();
        gFavouritesRoot.clear();
        gpDestroySettings();
        ProgramSettings::resetToInitialState();
        ::unsetenv("ZORVIK_CONFIG_DIR");
    }
    // Opening again destroys the form held before, so a caller that reopens must first take the
    // old one out of the window with removeForm().
    OptionsForm& openOptions()
    {
        options = std::make_unique<OptionsForm>();
        options->setSkinResources(&skin);
        window.appendFormResource(options.get(), OptionsForm::kFormId, true);
        return *options;
    }
    FavouritesForm& openFavourites()
    {
        favourites = std::make_unique<FavouritesForm>(gFavouritesRoot);
        favourites->setSkinResources(&skin);
        window.appendFormResource(favourites.get(), FavouritesForm::kFormId, true);
        // The tree shows what the favourites root holds at this moment, so a test fills the root
        // before it calls this.
        favourites->rebuildTree();
        return *favourites;
    }
    /// Closes the store and opens it again with the values of a new start.
    void restart()
    {
        // The order matters: after the save, the store is closed and the values and favourites in
        // memory are wiped, so whatever is there after load() came from the store. Open forms are
        // not refreshed. The assertion below leaves just this function, which is why callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ProgramSettings::save();
        gpDestroySettings();
        ProgramSettings::resetToInitialState();
        gFavouritesRoot.clear();
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
        ProgramSettings::load();
    }
    std::int32_t storedInt(const char* name)
    {
        // The same unlikely number is the start value and the default, so a missing setting is
        // easy to tell from a stored one.
        std::int32_t v = -12345;
        EXPECT_TRUE(gpSettings->readInt(name, -12345, &v, SettingsScopeUser)) << name;
        return v;
    }
    // Null when the form has no such control or it is of another type, so tests check the result
    // before using it.
    template <class T> T* get(vgl::Form& f, int id) { return dynamic_cast<T*>(f.control(id)); }
    // Calls the form's handler directly and leaves the control's value alone: set the value first,
    // then click. A form that is no ControlListener makes the reference cast throw.
    void click(vgl::Form& f, int id) { dynamic_cast<vgl::ControlListener&>(f).handle(id, kChanged, nullptr); }
    // Texts of the direct children in tree order; deeper levels are left out.
    std::vector<std::string> childTexts(const vgl::TreeNode& n) const
    {
        std::vector<std::string> out;
        for (const auto& c : n.children)
            out.push_back(c->text);
        return out;
    }

    // Members are destroyed in reverse order, so the forms go before the window, the window before
    // the skin, and the folder last.
    test::TempFolder folder;
    vgltest::ProgramSkin skin;
    vgl::FormWindow window;
    std::unique_ptr<OptionsForm> options;
    std::unique_ptr<FavouritesForm> favourites;
};

TEST_F(BrowserDialogs, TheMasterTuneFollowsBothControlsAndIsKeptInTenthsOfACent)
{
    OptionsForm& f = openOptions();
    auto* slider = get<vgl::Selector>(f, OptionsForm::kTuneSlider);
    auto* number = get<vgl::ValueEdit>(f, OptionsForm::kTuneValue);
    ASSERT_NE(slider, nullptr);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->text(), "+0.0 ct");

    slider->setValue(12.5f);
    click(f, OptionsForm::kTuneSlider);
    EXPECT_EQ(number->text(), "+12.5 ct");
    number->setValue(-100.0f);
    click(f, OptionsForm::kTuneValue);
    // The slider may be off by half a tenth of a cent, while the tuning itself has to match to a
    // thousandth.
    EXPECT_NEAR(slider->value(), -100.0f, 0.05f);
    EXPECT_NEAR(OptionsForm::tuneCents(), -100.0, 1e-3);

    // The value has a digit beyond the tenth to show what is dropped: 12.34 ct is 123.4 tenths,
    // and the stored 2123 is 2000 plus the whole 123.
    number->setValue(12.34f);
    click(f, OptionsForm::kTuneValue);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(storedInt("masterTune"), 2123);
    // The next start shows the stored tenth.
    window.removeForm(options.get());
    OptionsForm& again = openOptions();
    EXPECT_EQ(get<vgl::ValueEdit>(again, OptionsForm::kTuneValue)->text(), "+12.3 ct");
}

TEST_F(BrowserDialogs, EverySwitchWritesItsSettingAndTheZoomSwitchTakesAnyState)
{
    OptionsForm& f = openOptions();
    EXPECT_FALSE(f.control(OptionsForm::kCloneGroup)->isVisible());
    // The member pointer lets one loop check every setting: state is what the switch is set to,
    // want the byte expected in the setting.
    struct Case {
        int id;
        std::uint8_t ProgramSettingsValues::*setting;
        std::uint32_t state;
        std::uint8_t want;
    };
    const Case cases[] = {
        {OptionsForm::kInflate, &ProgramSettingsValues::inflateSamplesTo32Bit, 1, 1},
        {OptionsForm::kKeyboardMapping, &ProgramSettingsValues::showKeyboardMapping, 0, 0},
        {OptionsForm::kStdCc7, &ProgramSettingsValues::useStdCCs, 1, 1},
        {OptionsForm::kComputerKeyboard, &ProgramSettingsValues::activateComputerKeyboard, 0, 0},
        {OptionsForm::kAutoEnable, &ProgramSettingsValues::autoEnableFX, 2, 0}, // only state 1 is on
        {OptionsForm::kGroupOutput, &ProgramSettingsValues::useGroupOutput, 1, 1},
        {OptionsForm::kDefaultClick, &ProgramSettingsValues::enableDefaultClick, 0, 0},
        {OptionsForm::kAutoCombine, &ProgramSettingsValues::autoCombineImportedSamples, 0, 0},
        {OptionsForm::kLog2Zoom, &ProgramSettingsValues::useLog2Zoom, 2, 1}, // any state but 0
    };
    for (const Case& c : cases) {
        auto* sw = get<vgl::Switch>(f, c.id);
        ASSERT_NE(sw, nullptr) << c.id;
        sw->setSwitchState(c.state);
        click(f, c.id);
        EXPECT_EQ(gProgramSettings.*c.setting, c.want) << c.id;
    }
    // All cases are in place before the restart, so a switch that overwrote another's setting
    // would show up in the second loop.
    ASSERT_NO_FATAL_FAILURE(restart());
    window.removeForm(options.get());
    OptionsForm& again = openOptions();
    // The reopened switch shows the stored byte, not the state it was left in: state 2 comes back
    // as 0 for kAutoEnable and as 1 for kLog2Zoom.
    for (const Case& c : cases)
        EXPECT_EQ(get<vgl::Switch>(again, c.id)->switchState(), c.want) << "after a restart: " << c.id;
}

TEST_F(BrowserDialogs, TheLibraryFolderIsStoredOnlyWhereTheContentFileIs)
{
    namespace headless = oslayer::ui::headless;
    const fs::path empty = fs::path(folder.native()) / "empty", library = fs::path(folder.native()) / "lib";
    fs::create_directories(empty);
    fs::create_directories(library);
    // The file needs just the expected name, its content is not looked at here. The temporary
    // stream closes at the end of the statement, so the file is on disk before any click.
    std::ofstream(library / gProgramSettings.ContentFile.c_str()) << "x";
    OptionsForm& f = openOptions();
    auto* label = get<vgl::Label>(f, OptionsForm::kLibraryLabel);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "[not set]");

    // An answer is queued before the click that opens the chooser, because the headless dialog
    // takes it during the click.
    headless::pushFolderAnswer(std::nullopt); // cancelled: nothing
    click(f, OptionsForm::kLibraryButton);
    headless::pushFolderAnswer(empty.string()); // no content file: the stop alert
    click(f, OptionsForm::kLibraryButton);
    EXPECT_STREQ(gProgramSettings.ContentDir.c_str(), "[not set]");
    headless::pushFolderAnswer(library.string() + "/");
    click(f, OptionsForm::kLibraryButton);
    // The cancelled choice counts as a request too, but raises no alert: three requests, two
    // alerts.
    const std::vector<oslayer::ui::FolderChooserRequest> asked = headless::takeFolderRequests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].title, "select library folder");
    const std::vector<oslayer::ui::AlertRequest> alerts = headless::takeShown();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].text, "no suitable contentfile was found at the selected location!");
    EXPECT_EQ(alerts[1].text, "please restart Zorvik!");
    EXPECT_EQ(label->text(), library.string() + "/");
    ASSERT_NO_FATAL_FAILURE(restart());
    std::string native;
    ASSERT_TRUE(ProgramSettings::contentFolder().toNativePath(native));
    EXPECT_EQ(native, library.string() + "/");
}

TEST_F(BrowserDialogs, FavouritesFoldersAreAddedRenamedAndDeletedInPlace)
{
    gFavouritesRoot.clear();
    LocationPath kits;
    ProgramSettings::parsePlainPath("/data/kits/", kits);
    FavouriteEntry* entry = gFavouritesRoot.addEntry(kits, String());
    // Emptied once more after addEntry, so the test does not depend on what addEntry makes of an
    // empty title.
    entry->title = String();
    FavouritesForm& f = openFavourites();
    vgl::TreeView* tree = f.tree();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->root.text, "<favourites>");
    // An entry without a name shows its location.
    ASSERT_EQ(tree->root.children.size(), 1u);
    EXPECT_EQ(tree->root.children[0]->text, kits.toDefaultText().c_str());
    EXPECT_EQ(tree->root.children[0]->iconFrame, FavouritesForm::kEntry);
    EXPECT_FALSE(f.renameButton()->isVisible());

    // "add" with nothing selected: a folder at the root, its name editor open.
    click(f, FavouritesForm::kAdd);
    ASSERT_EQ(gFavouritesRoot.folders.count(), 1u);
    // This pointer identifies the folder for the rest of the test, since positions in the tree
    // shift as folders are added.
    FavouritesFolder* added = gFavouritesRoot.folders.itemAt(0);
    EXPECT_STREQ(added->name.c_str(), "<new favourite>");
    EXPECT_TRUE(f.editor()->isVisible());
    EXPECT_EQ(f.editor()->text(), "<new favourite>");
    // Confirmed empty: the folder's name is empty.
    f.editor()->setTextString("");
    click(f, FavouritesForm::kEditor);
    EXPECT_STREQ(added->name.c_str(), "");
    EXPECT_FALSE(f.editor()->isVisible());
    // Folders come before entries.
    EXPECT_EQ(childTexts(tree->root), (std::vector<std::string>{"", kits.toDefaultText().c_str()}));
    EXPECT_EQ(tree->root.children[0]->iconFrame, FavouritesForm::kEmptyFolder);

    // "add" with an entry selected adds to the root; with a folder, into it.
    tree->root.children[1]->selected = true;
    // Setting the selected flag does not inform the form; this message makes it update its
    // buttons.
    f.handle(FavouritesForm::kTree, vgl::TreeNodeSelected, nullptr);
    EXPECT_TRUE(f.renameButton()->isVisible());
    click(f, FavouritesForm::kAdd);
    click(f, FavouritesForm::kEditor);
    EXPECT_EQ(gFavouritesRoot.folders.count(), 2u);
    // The old selection is cleared first, so that the folder is the one selected node.
    tree->deselectAll(&tree->root, false);
    tree->findNode(added)->selected = true;
    // No selection message is sent here: the form looks up the selected node in the tree when
    // "add" is clicked.
    click(f, FavouritesForm::kAdd);
    f.editor()->setTextString("Drums");
    click(f, FavouritesForm::kEditor);
    ASSERT_EQ(added->folders.count(), 1u);
    EXPECT_STREQ(added->folders.itemAt(0)->name.c_str(), "Drums");
    EXPECT_EQ(tree->findNode(added)->iconFrame, FavouritesForm::kFolder);

    // Rename the entry, then delete the folder with what it holds.
    tree->deselectAll(&tree->root, false);
    tree->findNode(entry)->selected = true;
    click(f, FavouritesForm::kRename);
    f.editor()->setTextString("My kits");
    click(f, FavouritesForm::kEditor);
    EXPECT_STREQ(entry->title.c_str(), "My kits");
    tree->deselectAll(&tree->root, false);
    tree->findNode(added)->selected = true;
    click(f, FavouritesForm::kDelete);
    // Of the two root folders one is left; "Drums" went with its parent. From here on the pointer
    // serves as a key for findNode and must not be dereferenced.
    EXPECT_EQ(gFavouritesRoot.folders.count(), 1u);
    EXPECT_EQ(tree->findNode(added), nullptr);
    // Nothing selected: rename and delete do nothing and are hidden.
    click(f, FavouritesForm::kDelete);
    EXPECT_EQ(gFavouritesRoot.folders.count(), 1u);
    EXPECT_FALSE(f.deleteButton()->isVisible());

    // The tree is saved with the settings.
    ASSERT_NO_FATAL_FAILURE(restart());
    // restart() emptied the root, so the renamed entry and the remaining folder were read back
    // from the store.
    ASSERT_EQ(gFavouritesRoot.entries.count(), 1u);
    EXPECT_STREQ(gFavouritesRoot.entries.itemAt(0)->title.c_str(), "My kits");
    ASSERT_EQ(gFavouritesRoot.folders.count(), 1u);
}

} // namespace
} // namespace zorvik
