// The favourites dialog (FRM 30 on skin set 1): the favourites tree, in which
// the user adds, renames and deletes folders and renames and deletes
// entries. It edits the program's favourites in place; the settings save
// them at exit. The browser opens it from its favourites menu and rebuilds
// that menu afterwards.
//
// Tree nodes: the root "<favourites>" carries nothing; every other node's
// data is the folder or entry it shows, told apart by its icon (4 entry;
// 3/2 folder with children, 5 without).
//
// Threads: user-interface thread only.
#pragma once

#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/FormDialog.h"

namespace vgl {
class SkinResources;
class Switch;
class TextEdit;
class TreeView;
struct TreeNode;
} // namespace vgl

namespace zorvik {

struct FavouriteEntry;
class FavouritesFolder;

class FavouritesForm : public vgl::Form, public vgl::ControlListener {
public:
    static constexpr int kFormId = 30;
    enum ControlId : int {
        kTree = 16,
        kAdd = 5,
        kRename = 11,
        kDelete = 10,
        kClose = 8,
        kEditor = 3,
        kTitle = 21
    };
    enum Icon : int { kFolderOpen = 2, kFolder = 3, kEntry = 4, kEmptyFolder = 5 };

    explicit FavouritesForm(FavouritesFolder& root);

    void loadBackground() override;
    bool handle(int controlId, int message, void* data) override;

    void rebuildTree();
    void addFolder();
    void renameSelected();
    void commitRename();
    void deleteSelected();
    void updateButtons();

    vgl::TreeView* tree() const { return m_tree; }
    vgl::TextEdit* editor() const { return m_editor; }
    vgl::Switch* renameButton() const { return m_rename; }
    vgl::Switch* deleteButton() const { return m_delete; }
    /// The first selected node, or null.
    vgl::TreeNode* selectedNode() const;

private:
    void addFolderNodes(vgl::TreeNode* node, FavouritesFolder& folder);
    void startRename(vgl::TreeNode* node);

    FavouritesFolder& m_root;
    bool m_bound = false;
    vgl::TreeView* m_tree = nullptr;
    vgl::Switch* m_add = nullptr;
    vgl::Switch* m_rename = nullptr;
    vgl::Switch* m_delete = nullptr;
    vgl::Switch* m_close = nullptr;
    vgl::TextEdit* m_editor = nullptr;
    FavouritesFolder* m_folderUnderEdit = nullptr;
    FavouriteEntry* m_entryUnderEdit = nullptr;
};

class FavouritesDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    FavouritesDialog(uia::UIObject* owner, vgl::SkinResources* skin, FavouritesFolder& root);
    ~FavouritesDialog() override;
    bool handle(int controlId, int message, void* data) override;
    /// Rebuilds the tree and shows the dialog modally.
    void run();
    FavouritesForm& form() { return m_form; }

private:
    uia::UIObject* m_owner;
    FavouritesForm m_form;
};

} // namespace zorvik
