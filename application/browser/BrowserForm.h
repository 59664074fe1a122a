// The file browser panel (FRM 25): a tree of locations (desktop, documents,
// drives and the folders below them) above a list of the entries found at
// the marked tree nodes, the tools and favourites menus, and the info and
// preview panels below the list.
//
// Tree nodes own their location (a LocationPath on the heap, deleted by
// clearTree); list rows own their BrowserEntry, deleted by every path that
// empties the list (emptyList), which first makes the preview forget its
// entry.
//
// Threads: user-interface thread only.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "application/browser/BrowserEntry.h"
#include "application/forms/AppForm.h"
#include "application/forms/PanelRoles.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace uia {
struct MouseEvent;
}

namespace vgl {
class ButtonMenu;
class Label;
class List;
class PopupMenu;
class Selector;
class Switch;
class TreeView;
struct TreeNode;
} // namespace vgl

namespace zorvik {

class BrowserContainerTree;
class FavouriteEntry;
class FavouritesFolder;
class InfoSubForm;
class InfoSubFormControl;
class PreviewSubForm;
class PreviewSubFormControl;
class Sf2File;

/// Where the browser finds its roots; the system's unless replaced (tests).
struct BrowserRoots {
    std::function<std::string()> desktop;
    std::function<std::string()> documents;
    /// Drives: mount path, text and kind (0 fixed, 1 removable, 2 CD-ROM, 3 network).
    struct Drive {
        std::string mountPath, text;
        int kind = 0;
    };
    std::function<std::vector<Drive>()> drives;
    static BrowserRoots& current();
};

class BrowserForm : public AppForm, public BrowserRole {
public:
    enum : int {
        kPanelFrame = 1,
        kTreeFrame = 4,
        kPreviewHolder = 7,
        kInfoHolder = 9,
        kToolsMenu = 10,
        kFavouritesMenu = 11,
        kSplitter = 15,
        kTree = 16,
        kList = 17,
        kInfoSwitch = 18,
    };
    /// Tools menu item ids.
    enum : int { kRefresh = 0, kAddDiskImage = 1 };

    BrowserForm();
    ~BrowserForm() override;
    static vgl::Form* create() { return new BrowserForm; }
    /// Registers the browser's form and control classes and the folder
    /// chooser dialog.
    static void registerClasses();

    // Form slots.
    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    void hostChanged() override;
    bool handle(int controlId, int message, void* data) override;

    // BrowserRole: the work after the main panel created the browser.
    void setUp() override;
    bool openSoundFont(const LocationPath& file) override;
    void initAfterCreate();
    void restoreLastPaths();

    // Tree.
    bool onTreeControl(int message, void* data);
    bool fillNode(vgl::TreeNode* node);
    /// Adds the nodes inside a container: of the file when given, else of
    /// the node's own container location. True when a container was asked.
    bool addContainerFileNodes(vgl::TreeNode* node, const LocationPath* file);
    bool hasSubEntries(const LocationPath& path) const;
    /// The alert for a SoundFont file that cannot be read.
    static void reportUnreadableSoundFont(const LocationPath& file);
    /// The container tree over the engine's SoundFont and DLS readers.
    BrowserContainerTree containerTree() const;
    /// The AKAI media (devices and disk images) as children of node.
    void addAkaiMediaRoots(vgl::TreeNode* node);
    /// Asks for an AKAI disk image file and adds it (the tools menu's item).
    void chooseAkaiDiskImage();
    /// Adds the disk image to the AKAI media, rebuilds the tree and marks
    /// the image's node. False, after a stop alert, when the file cannot be
    /// read or holds no AKAI medium; the tree is then left as it was.
    bool addAkaiDiskImage(const std::string& path);
    void clearTree();
    void addWorkspaceRoot();
    void setNodeIcons(vgl::TreeNode* node, int kind) const;
    vgl::TreeNode* revealPath(const LocationPath& path, vgl::TreeNode* node, int depth);
    std::vector<vgl::TreeNode*> markedNodes() const;
    static const LocationPath* nodePath(const vgl::TreeNode* node);

    // List.
    void refreshList();
    void fillFileList(const LocationPath& location);
    void addFileRow(const LocationPath& path, const std::string& name, std::int16_t kind, std::uint32_t size);
    void emptyList();
    bool onFileListControl(int message, void* data);
    /// Starts a drag of the selected rows (always handled).
    bool startDrag(const uia::MouseEvent* mouse);
    const BrowserDragList& dragList() const { return m_dragList; }
    BrowserEntry* rowEntry(int row) const;

    // Menus.
    void toolsMenu();
    void onToolsMenu(int itemId, bool isOn);
    void favouritesMenu();
    void onFavouritesMenu(void* choice);
    /// Runs the favourites dialog, then rebuilds the menu.
    void configureFavourites();
    /// The name the favourites dialog is registered under.
    static constexpr const char* kFavouritesDialog = "FavouritesDialog";

    // Layout.
    void layoutTreeAndList();
    void layoutPanels();
    /// Shows the info panel and lets it take input, or neither.
    void setInfoActive(bool active);

    vgl::TreeView* tree() const { return m_tree; }
    vgl::List* list() const { return m_list; }
    vgl::Selector* splitter() const { return m_splitter; }
    vgl::Switch* infoSwitch() const { return m_infoSwitch; }
    vgl::ButtonMenu* toolsButton() const { return m_tools; }
    vgl::ButtonMenu* favouritesButton() const { return m_favourites; }
    InfoSubForm* infoPanel() const;
    PreviewSubForm* previewPanel() const;
    vgl::Control* infoHolder() const;
    vgl::Control* previewHolder() const;

    /// The alert shown when "add to favourites" finds nothing marked.
    static std::function<void(const std::string&)>& informationAlert();

private:
    bool loadRow(const BrowserEntry& entry);
    void markNode(vgl::TreeNode* node);
    void unmarkNode(vgl::TreeNode* node);
    void favouritesSubMenu(FavouritesFolder& folder, vgl::PopupMenu& menu);
    void deletePaths(vgl::TreeNode& node);
    Sf2File* soundFontReader();

    bool m_bound = false;
    vgl::TreeView* m_tree = nullptr;
    vgl::List* m_list = nullptr;
    vgl::Selector* m_splitter = nullptr;
    vgl::Label* m_treeFrame = nullptr;
    vgl::Label* m_panelFrame = nullptr;
    InfoSubFormControl* m_info = nullptr;
    PreviewSubFormControl* m_preview = nullptr;
    vgl::Switch* m_infoSwitch = nullptr;
    vgl::ButtonMenu* m_tools = nullptr;
    vgl::ButtonMenu* m_favourites = nullptr;
    std::vector<FavouriteEntry*> m_favouriteItems;
    BrowserDragList m_dragList;
};

/// Shows the busy cursor while it lives; nested scopes keep the outermost
/// one's cursor until it ends.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace zorvik
