// The instrument menu's file tree: the patch files below a folder as nested
// popup menus, folders before files, both in case-insensitive order; folders
// without a matching file at any depth are left out. Each file item keeps
// its location (its id indexes the builder's list), so names holding any
// character load as they were found.
#pragma once

#include "Engine/Base/LocationPath.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace vgl {
class PopupMenu;
}

namespace zorvik {

class PatchMenuBuilder {
public:
    /// Directory levels followed at most.
    static constexpr int kMaxDepth = 32;

    /// multis: "mvm" files instead of "mvi".
    explicit PatchMenuBuilder(bool multis)
        : m_multis(multis)
    {
    }
    /// Adds the files below `folder` to `menu`; true when anything was added.
    bool fill(const LocationPath& folder, vgl::PopupMenu& menu);
    /// The location of the file item with this id.
    const LocationPath* location(std::int32_t id) const;
    std::size_t fileCount() const { return m_paths.size(); }

private:
    bool fillLevel(const LocationPath& folder, vgl::PopupMenu& menu, int depth);

    bool m_multis;
    std::vector<LocationPath> m_paths;
    /// Folders entered (device, inode): a link back up the tree is not
    /// followed again.
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_seen;
};

/// The order of the menu: case-insensitive; on equal leading characters the
/// shorter name first.
bool lessNoCase(const std::string& a, const std::string& b);

} // namespace zorvik
