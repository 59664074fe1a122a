/*
 * Fills a popup menu with the preset files of a container folder and turns the entry picked from
 * it into a location the engine can load. The menu mirrors the folder tree, one submenu per
 * subfolder, and shows names without their extension. Nothing but those texts links the two
 * halves: handling a choice joins them into a path, puts the module's folder in front and adds the
 * extension again. Building the menu therefore has to start at the same folder that is later given
 * for the choice, or the path will point elsewhere.
 */
#include "application/forms/ModulePresets.h"

#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/ProgramSettings.h"
#include "application/forms/MainForm.h"
#include "vgl/PopupMenu.h"

#include <algorithm>
#include <cctype>

namespace zorvik {

namespace {

// Four characters with the dot; the literal 4 in isPresetName and in fill relies on this length.
constexpr const char kPresetExtension[] = ".mvp";

bool isPresetName(const std::string& name)
{
    // A name that is only the extension is refused too, so the menu text is never empty once the
    // extension is cut off.
    if (name.size() <= 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    // The cast matters because tolower is undefined for negative char values, which bytes above
    // 127 can give.
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == kPresetExtension;
}

LocationPath child(const LocationPath& folder, const String& name, std::int16_t kind)
{
    LocationPath p = folder;
    p.appendItem(LocationItem(kind, name));
    return p;
}

} // namespace

bool ModulePresets::buildMenu(File& container, const LocationPath& folder, vgl::PopupMenu& menu)
{
    // The directories from the root down to the folder are on the way.
    std::vector<std::int64_t> way;
    LocationPath prefix;
    // Runs count() + 1 times, so both the root (empty prefix) and the folder itself are looked up:
    // two items give three lookups.
    for (int i = 0; i <= folder.count(); ++i) {
        std::int64_t offset = 0;
        if (ContainerFile::findItem(container, prefix, offset))
            way.push_back(offset);
        if (i < folder.count())
            prefix.appendItem(folder.item(i));
    }
    fill(container, folder, menu, way, 0);
    return true;
}

void ModulePresets::fill(File& container, const LocationPath& folder, vgl::PopupMenu& menu,
    std::vector<std::int64_t>& way, int depth)
{
    ChainedList<String> folders;
    ContainerFile::listItems(container, folder, ContainerFile::kFolder, folders);
    for (std::size_t i = 0; i < folders.count(); ++i) {
        const String& name = *folders.itemAt(i);
        const LocationPath sub = child(folder, name, LocationItem::kDirectory);
        // The container offset identifies a folder, so a loop is noticed even when the path
        // leading back has a different name.
        std::int64_t offset = 0;
        // A folder already on the way down (a loop in the container) or
        // beyond the depth limit is left out.
        if (depth + 1 >= kMaxDepth || !ContainerFile::findItem(container, sub, offset)
            || std::find(way.begin(), way.end(), offset) != way.end())
            continue;
        auto subMenu = std::make_unique<vgl::PopupMenu>();
        way.push_back(offset);
        fill(container, sub, *subMenu, way, depth + 1);
        // Only ancestors stay in the list; a folder reached through two separate branches is still
        // shown in both.
        way.pop_back();
        const int index = menu.addItemWithText(name.c_str(), nullptr, -1);
        menu.setSubMenu(index, subMenu.release());
    }
    ChainedList<String> patches;
    ContainerFile::listItems(container, folder, ContainerFile::kPatch, patches);
    for (std::size_t i = 0; i < patches.count(); ++i) {
        const std::string name = patches.itemAt(i)->c_str();
        ContainerFile::PatchHeader header;
        std::int64_t data = 0;
        if (!isPresetName(name)
            || !ContainerFile::openPatch(
                container, child(folder, String(name.c_str()), LocationItem::kFile), header, data))
            continue;
        menu.addItemWithText(name.substr(0, name.size() - 4), nullptr, -1);
    }
}

LocationPath ModulePresets::moduleFolderPath(const std::string& moduleFolder)
{
    LocationPath folder;
    folder.appendItem(LocationItem(LocationItem::kDirectory, "Presets"));
    std::size_t from = 0;
    // Empty parts are skipped, so "A\\B" and "\A\B\" both give Presets, A, B, and an empty string
    // gives Presets alone.
    while (from <= moduleFolder.size()) {
        std::size_t to = moduleFolder.find('\\', from);
        if (to == std::string::npos)
            to = moduleFolder.size();
        if (to > from)
            folder.appendItem(
                LocationItem(LocationItem::kDirectory, moduleFolder.substr(from, to - from).c_str()));
        from = to + 1;
    }
    return folder;
}

LocationPath ModulePresets::presetLocation(const std::string& moduleFolder, const std::string& chosenPath)
{
    // An item inside the content library container.
    LocationPath inside = moduleFolderPath(moduleFolder);
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= chosenPath.size(); ++i) {
        if (i == chosenPath.size() || chosenPath[i] == '\\') {
            // A leading volume ("C:") is dropped.
            if (!part.empty() && !(parts.empty() && part.back() == ':' && i == part.size()))
                parts.push_back(part);
            part.clear();
        } else {
            part += chosenPath[i];
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        inside.appendItem(LocationItem(last ? LocationItem::kFile : LocationItem::kDirectory,
            (last ? parts[i] + kPresetExtension : parts[i]).c_str()));
    }
    LocationPath location;
    location.makeContainerItemPath(ProgramSettings::contentFilePath(), inside);
    return location;
}

void ModulePresets::handleMenu(
    MainForm* mainForm, vgl::PopupMenu& menu, const std::string& moduleFolder, bool groupLevel)
{
    if (!mainForm || !mainForm->engine() || mainForm->currentInstrument() < 0)
        return;
    vgl::PopupMenu* chosen = menu.selectedMenu();
    std::string path;
    if (!chosen || chosen->selectedIndex() < 0 || !menu.selectedPath(path) || path.empty())
        return;
    // Group -1 stands for the instrument level; with edit-all on, group 0 is passed instead of the
    // current group.
    const std::int32_t group = !groupLevel ? -1 : mainForm->isEditAll() ? 0 : mainForm->currentGroup();
    mainForm->engine()->applyModulePreset(
        mainForm->currentInstrument(), group, -1, false, presetLocation(moduleFolder, path));
}

} // namespace zorvik
