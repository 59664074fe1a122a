/*
 * Shows a tree of favourites folders and entries and edits those objects directly. Button and
 * editor messages arrive in the form's handle(), which starts an action; an action changes the
 * model and then calls rebuildTree(), which discards the old nodes and makes new ones from the
 * model. Node pointers therefore last until the next rebuild, while the model pointers in their
 * data fields carry identity across it. A rename spans two messages: one records the target folder
 * or entry and opens the editor, and the editor's later message commits the text. The dialog hosts
 * the form and listens to the close switch itself.
 */
#include "application/browser/FavouritesDialog.h"

#include "Engine/Base/Favourites.h"
#include "vgl/FormHost.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/TreeView.h"

#include <vector>

namespace zorvik {

namespace {

constexpr int kValueChanged = 100001;

void setIcons(vgl::TreeNode* node, int closed, int open)
{
    node->iconFrame = closed;
    node->openIconFrame = open;
}

// Looks at the node's children, so it has to run after they have been added; called earlier, a
// filled folder would get the empty icon.
void setFolderIcons(vgl::TreeNode* node)
{
    if (node->children.empty())
        setIcons(node, FavouritesForm::kEmptyFolder, FavouritesForm::kEmptyFolder);
    else
        setIcons(node, FavouritesForm::kFolder, FavouritesForm::kFolderOpen);
}

// The icon is the type tag for the untyped data pointer: callers test it before casting to an
// entry or a folder. Changing the icon of an entry node would make those casts pick the wrong
// type.
bool isEntryNode(const vgl::TreeNode* node)
{
    return node->iconFrame == FavouritesForm::kEntry;
}

} // namespace

// The form keeps a reference, so the root folder must outlive it.
FavouritesForm::FavouritesForm(FavouritesFolder& root)
    : m_root(root)
{
}

void FavouritesForm::loadBackground()
{
    vgl::Form::loadBackground();
    // A repeated call stops here, so the listeners are not added twice and the hidden or shown
    // state of the controls is kept.
    if (m_bound)
        return;
    m_bound = true;
    // Each cast gives null for a control that is absent or of another type, which is why the
    // members are tested before use throughout the form.
    m_close = dynamic_cast<vgl::Switch*>(control(kClose));
    m_add = dynamic_cast<vgl::Switch*>(control(kAdd));
    m_delete = dynamic_cast<vgl::Switch*>(control(kDelete));
    m_rename = dynamic_cast<vgl::Switch*>(control(kRename));
    m_tree = dynamic_cast<vgl::TreeView*>(control(kTree));
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_close, m_add, m_delete, m_rename, m_tree})
        if (c)
            c->addListener(this);
    // Nothing is selected yet, so both buttons start hidden; updateButtons() brings them back.
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_rename, m_delete})
        if (c) {
            c->setVisible(false);
            c->setEnabled(false);
        }
    m_editor = dynamic_cast<vgl::TextEdit*>(control(kEditor));
    if (m_editor) {
        m_editor->addListener(this);
        m_editor->setVisible(false);
        m_editor->setEnabled(false);
    }
}

bool FavouritesForm::handle(int controlId, int message, void*)
{
    switch (controlId) {
    case kEditor:
        if (message == kValueChanged)
            commitRename();
        return true;
    case kAdd:
        if (message == kValueChanged)
            addFolder();
        return true;
    case kRename:
        if (message == kValueChanged)
            renameSelected();
        return true;
    case kDelete:
        if (message == kValueChanged)
            deleteSelected();
        return true;
    case kTree:
        if (message == vgl::TreeNodeSelected || message == vgl::TreeNodeDeselected)
            updateButtons();
        return true;
    // The close switch ends up here too: the form does nothing for it, and the dialog's own
    // listener closes the window.
    default:
        return true;
    }
}

// Adds subfolders first, depth first, then the folder's entries. A node's data is the model
// pointer itself, which addFolder() later uses to find a new folder's node.
void FavouritesForm::addFolderNodes(vgl::TreeNode* node, FavouritesFolder& folder)
{
    for (FavouritesFolder* f : folder.folders) {
        vgl::TreeNode* n = m_tree->addNode(node, f->name.c_str(), f, false);
        addFolderNodes(n, *f);
        setFolderIcons(n);
    }
    for (FavouriteEntry* e : folder.entries) {
        // An entry without a title is shown by its location, so clearing a title in the editor
        // brings the location text back.
        const String text = e->title.isEmpty() ? e->location.toDefaultText() : e->title;
        vgl::TreeNode* n = m_tree->addNode(node, text.c_str(), e, false);
        setIcons(n, kEntry, kEntry);
    }
}

void FavouritesForm::rebuildTree()
{
    if (!m_tree)
        return;
    m_tree->deleteChildren(&m_tree->root);
    // The current node may be one of those just deleted, so the pointer is dropped before new
    // nodes are added.
    m_tree->currentNode = nullptr;
    m_tree->root.ownerFlag = false;
    addFolderNodes(&m_tree->root, m_root);
    m_tree->root.text = "<favourites>";
    // Null data marks the root: rename and delete return on it, and addFolder() takes it to mean
    // the top folder.
    m_tree->root.data = nullptr;
    m_tree->root.expanded = true;
    setFolderIcons(&m_tree->root);
    m_tree->redraw(0);
    updateButtons();
}

// With several nodes selected, the first one collected from the root downwards counts. The pointer
// belongs to the tree and must not be used after rebuildTree().
vgl::TreeNode* FavouritesForm::selectedNode() const
{
    if (!m_tree)
        return nullptr;
    std::vector<vgl::TreeNode*> selected;
    m_tree->collectSelected(selected, &m_tree->root);
    return selected.empty() ? nullptr : selected.front();
}

void FavouritesForm::addFolder()
{
    if (!m_tree)
        return;
    // Into the selected folder; with nothing, an entry or the root selected,
    // into the root.
    const vgl::TreeNode* selected = selectedNode();
    FavouritesFolder* parent = &m_root;
    if (selected && selected->data && !isEntryNode(selected))
        parent = static_cast<FavouritesFolder*>(selected->data);
    // The parent's list takes the raw pointer; nothing here frees it. The parent was worked out
    // beforehand because the rebuild destroys the selected node.
    auto* folder = new FavouritesFolder(String("<new favourite>"));
    parent->folders.append(folder);
    rebuildTree();
    // The new folder's node exists only since the rebuild, so it is looked up by its data pointer.
    vgl::TreeNode* node = m_tree->findNode(folder);
    if (!node)
        return;
    m_tree->showNode(node, true);
    // The target is set before the editor opens, and the other pointer is cleared, because
    // commitRename() accepts exactly one of the two.
    m_folderUnderEdit = folder;
    m_entryUnderEdit = nullptr;
    startRename(node);
}

void FavouritesForm::renameSelected()
{
    vgl::TreeNode* node = selectedNode();
    // The root carries no name of its own.
    if (!node || !node->data)
        return;
    m_folderUnderEdit = nullptr;
    m_entryUnderEdit = nullptr;
    if (isEntryNode(node))
        m_entryUnderEdit = static_cast<FavouriteEntry*>(node->data);
    else
        m_folderUnderEdit = static_cast<FavouritesFolder*>(node->data);
    startRename(node);
}

void FavouritesForm::startRename(vgl::TreeNode* node)
{
    if (!m_editor || !m_tree || !node)
        return;
    // The node's rectangle is relative to the tree, so the tree's origin is added to place the
    // editor on the form. With tree bounds left 10, top 20, right 210 and a node at left 16, top
    // 40, bottom 54, the editor gets left 26, top 58, right 208, bottom 76: two units taller at
    // each end and reaching almost to the tree's right edge.
    uia::Rect r = m_tree->nodeRect(node);
    const uia::Rect t = m_tree->bounds();
    r.left += t.left;
    r.right = t.right - 2;
    r.top += t.top - 2;
    r.bottom += t.top + 2;
    m_editor->setBounds(r);
    // The editor starts with the displayed text. For an untitled entry that is its location, which
    // becomes the title if committed unchanged.
    m_editor->setTextString(node->text);
    m_editor->setVisible(true);
    m_editor->setEnabled(true);
    m_editor->beginEditAt(uia::Point{r.left, r.top});
}

void FavouritesForm::commitRename()
{
    // Returns unless exactly one target is set, so an editor message that comes after a commit or
    // a deletion changes nothing.
    if ((m_folderUnderEdit != nullptr) == (m_entryUnderEdit != nullptr))
        return;
    const String name(m_editor ? m_editor->text().c_str() : "");
    if (m_folderUnderEdit)
        m_folderUnderEdit->name = name;
    else
        m_entryUnderEdit->title = name;
    // Clearing the targets ends the rename; the rebuild below then shows the new name in fresh
    // nodes.
    m_folderUnderEdit = nullptr;
    m_entryUnderEdit = nullptr;
    if (m_editor) {
        m_editor->setVisible(false);
        m_editor->setEnabled(false);
    }
    rebuildTree();
}

void FavouritesForm::deleteSelected()
{
    const vgl::TreeNode* node = selectedNode();
    if (!node || !node->data)
        return;
    // The item and its kind are copied out while the node exists. Both removals are asked of the
    // root, whichever folder holds the item.
    void* item = node->data;
    const bool entry = isEntryNode(node);
    // The rename under way may point at what goes now.
    m_folderUnderEdit = nullptr;
    m_entryUnderEdit = nullptr;
    if (m_editor) {
        m_editor->setVisible(false);
        m_editor->setEnabled(false);
    }
    if (entry)
        m_root.removeEntry(static_cast<FavouriteEntry*>(item));
    else
        m_root.removeFolder(static_cast<FavouritesFolder*>(item));
    rebuildTree();
}

// Any selected node shows the buttons, the root included, although rename and delete return
// without a change for the root.
void FavouritesForm::updateButtons()
{
    const bool any = selectedNode() != nullptr;
    for (vgl::Control* c : std::initializer_list<vgl::Control*>{m_rename, m_delete})
        if (c) {
            c->setVisible(any);
            c->setEnabled(any);
        }
}

// ---------------------------------------------------------------------------

FavouritesDialog::FavouritesDialog(uia::UIObject* owner, vgl::SkinResources* skin, FavouritesFolder& root)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
    , m_form(root)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    if (host())
        host()->appendFormResource(&m_form, FavouritesForm::kFormId, true);
    if (vgl::Control* c = m_form.control(FavouritesForm::kClose))
        c->addListener(this);
}

FavouritesDialog::~FavouritesDialog()
{
    // The host was given a pointer to m_form, and members are destroyed before the FormDialog
    // base, so the form is withdrawn here first.
    if (host())
        host()->removeForm(&m_form);
}

bool FavouritesDialog::handle(int controlId, int message, void*)
{
    if (controlId == FavouritesForm::kClose && message == kValueChanged)
        closeDialog();
    return true;
}

void FavouritesDialog::run()
{
    // The tree is filled from the model on each run, so changes made to the favourites since the
    // last one are shown.
    m_form.rebuildTree();
    showModal("Favourites", m_owner);
}

} // namespace zorvik
