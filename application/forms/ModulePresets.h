// The preset menus of the insert-effect modules: the module presets (".mvp")
// stored in a folder of the content library container, as a popup menu whose
// nesting mirrors the folders, and the load of the one chosen.
//
// The container is outside input: a folder entry may lead back to a folder
// already on the way down (the format allows it). Such a folder is left out,
// and the menu is at most 32 levels deep.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vgl {
class PopupMenu;
}

namespace zorvik {

class File;
class LocationPath;
class MainForm;

class ModulePresets {
public:
    static constexpr int kMaxDepth = 32;

    /// Fills `menu` with the sub-folders (each an item with a sub-menu) and
    /// then the presets (names without ".mvp") of `folder` inside the open
    /// container. True.
    static bool buildMenu(File& container, const LocationPath& folder, vgl::PopupMenu& menu);
    /// Loads the preset chosen in `menu` into the main panel's current
    /// instrument (group level clear) or group (set; group 0 while the source
    /// panel edits all groups). Nothing without a choice or an instrument.
    static void handleMenu(
        MainForm* mainForm, vgl::PopupMenu& menu, const std::string& moduleFolder, bool groupLevel);
    /// The folder of a module's presets inside the content library
    /// container: "Presets", then the module folder read with "\"
    /// separators ("insert effects\lofi" is two folders).
    static LocationPath moduleFolderPath(const std::string& moduleFolder);
    /// Where a chosen path ("Sub\Name") of a module folder lives in the
    /// content library container.
    static LocationPath presetLocation(const std::string& moduleFolder, const std::string& chosenPath);

private:
    static void fill(File& container, const LocationPath& folder, vgl::PopupMenu& menu,
        std::vector<std::int64_t>& way, int depth);
};

} // namespace zorvik
