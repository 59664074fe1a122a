/*
 * Turns a folder tree on disk into nested popup menus of patch files. fillLevel lists one folder,
 * sorts the names without regard to case, and adds subfolders before files, calling itself for
 * each subfolder. A file item's id is its index in m_paths, which location turns back into a path.
 */
#include "application/panels/source/InstrumentMenu.h"

#include "Engine/Base/String.h"
#include "vgl/PopupMenu.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace zorvik {

namespace {

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool lessNoCase(const std::string& a, const std::string& b)
{
    // A shared prefix puts the shorter name first: "ab" precedes "ABC". Names differing only in
    // case compare equal.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

bool PatchMenuBuilder::fill(const LocationPath& folder, vgl::PopupMenu& menu)
{
    // Neither m_paths nor m_seen is reset here, so ids carry on across calls and a folder already
    // visited adds nothing.
    return fillLevel(folder, menu, 0);
}

const LocationPath* PatchMenuBuilder::location(std::int32_t id) const
{
    // Submenu items carry id -1 and give null. The pointer goes into m_paths, so a later fill can
    // invalidate it.
    return id >= 0 && static_cast<std::size_t>(id) < m_paths.size() ? &m_paths[static_cast<std::size_t>(id)]
                                                                    : nullptr;
}

bool PatchMenuBuilder::fillLevel(const LocationPath& folder, vgl::PopupMenu& menu, int depth)
{
    std::string native;
    if (folder.isEmpty() || depth > kMaxDepth || !folder.toNativePath(native))
        return false;
    struct stat self { };
    if (::stat(native.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    // stat follows symbolic links, so device and inode identify the real folder. This stops link
    // cycles; a folder reachable twice appears only where it is met first.
    if (!m_seen.insert({static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino)})
             .second)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native.c_str()), &::closedir);
    if (!dir)
        return false;
    std::vector<std::string> folders, files;
    const std::string wanted = m_multis ? "MVM" : "MVI";
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st { };
        if (::stat((native + "/" + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(name);
        } else if (S_ISREG(st.st_mode)) {
            const std::size_t dot = name.rfind('.');
            // A leading dot is no extension, so ".mvi" is skipped while "Pad.mvi" matches "MVI".
            if (dot != std::string::npos && dot > 0 && upper(name.substr(dot + 1)) == wanted)
                files.push_back(name);
        }
    }
    // Closed before the recursion, so handles don't pile up with depth.
    dir.reset();
    std::sort(folders.begin(), folders.end(), lessNoCase);
    std::sort(files.begin(), files.end(), lessNoCase);
    bool added = false;
    for (const std::string& name : folders) {
        LocationPath sub = folder;
        sub.append(LocationPath(String(name.c_str()), true));
        auto subMenu = std::make_unique<vgl::PopupMenu>();
        // A branch without patches is dropped with its menu.
        if (!fillLevel(sub, *subMenu, depth + 1))
            continue;
        const int item = menu.addItemWithText(name, nullptr, -1);
        menu.setSubMenu(item, subMenu.release());
        added = true;
    }
    for (const std::string& name : files) {
        LocationPath file = folder;
        file.append(LocationPath(String(name.c_str()), false));
        // Subfolders were numbered first: after one holding three files, this folder's first file
        // gets id 3 in a fresh builder.
        m_paths.push_back(file);
        menu.addItemWithText(
            name.substr(0, name.rfind('.')), nullptr, static_cast<std::int32_t>(m_paths.size() - 1));
        added = true;
    }
    return added;
}

} // namespace zorvik
