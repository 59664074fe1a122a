/*
 * Runs the browser form: a folder tree, a file list fed by the marked tree nodes, an info and a
 * preview panel, and the menus for filters and favourites. Control messages arrive in handle() and
 * go to the tree, list or menu handler; most changes end in refreshList(), which rebuilds the rows
 * and stores the marked paths for restoreLastPaths() to reveal later. Tree nodes own
 * heap-allocated LocationPaths and list rows own BrowserEntries, both through untyped pointers, so
 * clearTree() and emptyList() free them before the controls drop their nodes and rows.
 * loadBackground() has to bind the controls before setUp() fills them.
 */
#include "application/browser/BrowserForm.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/Favourites.h"
#include "Engine/Base/File.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Patch/PatchConverter.h"
#include "application/browser/BrowserContainerTree.h"
#include "application/browser/BrowserPanels.h"
#include "application/browser/FavouritesDialog.h"
#include "application/browser/FolderChooser.h"
#include "application/browser/OptionsDialog.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "dsp/akai/Akai.h"
#include "gp/Assert.h"
#include "oslayer/Mounts.h"
#include "oslayer/UserDirs.h"
#include "oslayer/ui/Dialog.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/List.h"
#include "vgl/PopupMenu.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/TreeView.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zorvik {

namespace {

constexpr const char* kSourceFile = "ZorvikUI/BrowserForm";

std::string upperExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

// Parses a native path into a plain location. With `folder` set the last item is turned into a
// folder too, which hasSubEntries() relies on: it refuses a path that still ends with a file.
LocationPath plainPath(const std::string& native, bool folder)
{
    LocationPath p;
    ProgramSettings::parsePlainPath(native, p);
    if (folder)
        p.openFileAsFolder();
    return p;
}

/// The tools menu's filters: item id, text and setting.
struct ToolItem {
    // The id comes back in onToolsMenu(), which looks the row up by it. It must therefore be
    // unique here and differ from kRefresh and kAddDiskImage, which are handled by the same
    // function.
    int id;
    const char* text;
    std::uint8_t ProgramSettingsValues::*setting;
};
constexpr ToolItem kToolItems[] = {
    {2, "WAVE [.wav]  ", &ProgramSettingsValues::showWAV},
    {3, "AIFF [.aif]  ", &ProgramSettingsValues::showAIFF},
    {4, "QLX [.qlx / .ql2]  ", &ProgramSettingsValues::showQLX},
    {7, "Marvok Instruments [.mvi]  ", &ProgramSettingsValues::showMVI},
    {9, "Emagic EXS24 [.exs]  ", &ProgramSettingsValues::showEXS},
    {11, "Thudra [.kit]  ", &ProgramSettingsValues::showKIT},
    {12, "LM4 [.txt]  ", &ProgramSettingsValues::showLM4},
    {13, "<unknown>  ", &ProgramSettingsValues::showUnknown},
};

/// With ZORVIK_TRACE, a line naming what the list shows now.
void traceRows(const vgl::List* list)
{
    if (!gpTraceEnabled() || !list)
        return;
    std::string names;
    for (int i = 0; i < list->rowCount() && i < 8; ++i)
        names += (i ? ", " : "") + list->row(i)->text[0];
    gpDebugPrint("browser: %d rows listed%s%s\n", list->rowCount(), names.empty() ? "" : ": ", names.c_str());
}

} // namespace

// The providers are plain function objects behind a mutable reference, so a caller can put others
// in their place. fillNode() calls them each time it fills the root, which means a rebuilt tree
// sees the folders and drives of that moment.
BrowserRoots& BrowserRoots::current()
{
    static BrowserRoots roots{
        [] { return oslayer::userDir(oslayer::UserDir::Desktop); },
        [] { return oslayer::userDir(oslayer::UserDir::Documents); },
        [] {
            std::vector<Drive> out;
            for (const oslayer::Drive& d : oslayer::drives())
                out.push_back({d.mountPath, d.text, static_cast<int>(d.kind)});
            return out;
        },
    };
    return roots;
}

// Returns a reference to the stored function, so the message box can be exchanged for another
// receiver or for none; onFavouritesMenu() tests it for emptiness before the call.
std::function<void(const std::string&)>& BrowserForm::informationAlert()
{
    static std::function<void(const std::string&)> alert = [](const std::string& text) {
        AlertBox::show(AlertBox(), String(text.c_str()), AlertBox::kOkInformation);
    };
    return alert;
}

// The control class names registered here are the ones loadBackground() asks typedControl() for,
// so the two places must keep the same spelling.
void BrowserForm::registerClasses()
{
    vgl::registerFormClass("BrowserForm", &BrowserForm::create);
    vgl::registerFormClass("InfoSubForm", &InfoSubForm::create);
    vgl::registerFormClass("PreviewSubForm", &PreviewSubForm::create);
    vgl::registerControlClass("InfoSubFormControl", &InfoSubFormControl::create);
    vgl::registerControlClass("PreviewSubFormControl", &PreviewSubFormControl::create);
    FolderChooser::registerDialog();
    OptionsDialog::registerDialog();
    zorvik::registerDialog(kFavouritesDialog, [](DialogRequest& request) -> std::int32_t {
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return 1;
        {
            // The dialog holds a pointer to the skin. The inner block ends its life before
            // skin.close() runs.
            FavouritesDialog dialog(request.owner, &skin, gFavouritesRoot);
            dialog.run();
        }
        skin.close();
        return 0;
    });
}

namespace {
// Counts the BusyCursor objects alive. Only the step from 0 to 1 sets the wait cursor and only the
// step back to 0 restores it, so nested spans, such as fillNode() inside onTreeControl(), neither
// flicker nor end the outer span early.
int g_busyDepth = 0;
MouseCursor g_busyCursor;
} // namespace

BusyCursor::BusyCursor()
{
    if (g_busyDepth++ == 0)
        MouseCursor::set(g_busyCursor, MouseCursor::kWait, nullptr, nullptr);
}

BusyCursor::~BusyCursor()
{
    if (--g_busyDepth == 0)
        MouseCursor::restore(g_busyCursor);
}

BrowserForm::BrowserForm()
{
    // Allocated once for the program, by the first browser.
    (void)browserDragType();
}

BrowserForm::~BrowserForm()
{
    // A drag still running carries this form's list: it ends first.
    if (uia::DragDrop::active() && uia::DragDrop::info().data == &m_dragList)
        uia::DragDrop::end();
    // The control pointers are looked up in loadBackground(); before that there are no nodes or
    // rows to free.
    if (m_bound) {
        clearTree();
        if (m_list) {
            for (const auto& row : m_list->rows)
                delete static_cast<BrowserEntry*>(row->data);
            m_list->clear();
        }
    }
}

// ---------------------------------------------------------------------------
// Binding and set-up

void BrowserForm::loadBackground()
{
    // The base class runs on every call, but the binding below happens once. A second pass would
    // register this form again as a listener and put the splitter back to its start value.
    AppForm::loadBackground();
    if (m_bound)
        return;
    m_bound = true;
    m_tree = static_cast<vgl::TreeView*>(typedControl(kTree, "Tree View", kSourceFile, __LINE__));
    m_list = static_cast<vgl::List*>(typedControl(kList, "List", kSourceFile, __LINE__));
    m_splitter = static_cast<vgl::Selector*>(typedControl(kSplitter, "Selector", kSourceFile, __LINE__));
    m_treeFrame = static_cast<vgl::Label*>(typedControl(kTreeFrame, "Label", kSourceFile, __LINE__));
    m_panelFrame = static_cast<vgl::Label*>(typedControl(kPanelFrame, "Label", kSourceFile, __LINE__));
    m_info = static_cast<InfoSubFormControl*>(
        typedControl(kInfoHolder, "InfoSubFormControl", kSourceFile, __LINE__));
    m_preview = static_cast<PreviewSubFormControl*>(
        typedControl(kPreviewHolder, "PreviewSubFormControl", kSourceFile, __LINE__));
    m_infoSwitch = static_cast<vgl::Switch*>(typedControl(kInfoSwitch, "Switch", kSourceFile, __LINE__));
    m_tools = static_cast<vgl::ButtonMenu*>(typedControl(kToolsMenu, "ButtonMenu", kSourceFile, __LINE__));
    m_favourites
        = static_cast<vgl::ButtonMenu*>(typedControl(kFavouritesMenu, "ButtonMenu", kSourceFile, __LINE__));
    // From here on these controls report to handle(). A control that was not found is null and is
    // skipped, and the methods that use it test for null too.
    for (vgl::Control* c :
        std::initializer_list<vgl::Control*>{m_tools, m_infoSwitch, m_favourites, m_tree, m_list, m_splitter})
        if (c)
            c->addListener(this);
    // The value is the list's share of the movable height: 0.4 leaves about 60 percent to the
    // tree.
    if (m_splitter)
        m_splitter->setValue(0.4f);
    // Rows are dragged onto the keys and the main window.
    if (m_list)
        m_list->dragEnabled = true;
    // The info panel is switched off before the layout, because layoutTreeAndList() and
    // layoutPanels() both read its visibility.
    setInfoActive(false);
    layoutPanels();
}

InfoSubForm* BrowserForm::infoPanel() const
{
    return m_info ? m_info->panel() : nullptr;
}

PreviewSubForm* BrowserForm::previewPanel() const
{
    return m_preview ? m_preview->panel() : nullptr;
}

vgl::Control* BrowserForm::infoHolder() const
{
    return m_info;
}

vgl::Control* BrowserForm::previewHolder() const
{
    return m_preview;
}

// The order matters: initAfterCreate() builds the root nodes in which restoreLastPaths() then
// searches for the stored paths.
void BrowserForm::setUp()
{
    initAfterCreate();
    restoreLastPaths();
}

void BrowserForm::initAfterCreate()
{
    // The panels reach the engine and the main panel through the browser.
    if (InfoSubForm* i = infoPanel())
        i->setEngineCache(engine());
    if (PreviewSubForm* p = previewPanel()) {
        p->setEngineCache(engine());
        // The main form is looked up at each call, not once here, so a missing one simply counts
        // as not busy. The function captures this form and must not be called after the form is
        // gone.
        p->busy = [this] {
            const MainForm* m = mainForm();
            return m != nullptr && m->isBusy();
        };
    }
    addWorkspaceRoot();
    if (m_list) {
        m_list->columnTitle[0] = "Name";
        m_list->columnWidth[0] = 113;
        m_list->columnTitle[1] = "Size";
        m_list->columnWidth[1] = 52;
        m_list->redraw(0);
    }
    toolsMenu();
    if (PreviewSubForm* p = previewPanel())
        p->showVolume();
    favouritesMenu();
}

bool BrowserForm::doEvent(int code, void* data)
{
    // The preview's play switch follows the preview voices on every tick.
    if (code == uia::EvTimer)
        if (PreviewSubForm* p = previewPanel())
            p->tick();
    return AppForm::doEvent(code, data);
}

// The layout is computed from the form's height, so it is done again when the host changes.
void BrowserForm::hostChanged()
{
    AppForm::hostChanged();
    layoutPanels();
}

// ---------------------------------------------------------------------------
// Control listener

bool BrowserForm::handle(int controlId, int message, void* data)
{
    switch (controlId) {
    case kList:
        return onFileListControl(message, data);
    case kTree:
        return onTreeControl(message, data);
    case kToolsMenu:
        if (message == vgl::MsgValueChanged) {
            const auto* sent = static_cast<vgl::ButtonMenuChoice*>(data);
            const vgl::MenuChoice* c = sent ? sent->choice : nullptr;
            // The choice comes with a menu and an index; both are checked before the item is read,
            // since the index may lie outside the menu.
            if (c && c->menu && c->index >= 0 && c->index < c->menu->count()) {
                const vgl::PopupMenu::Item& item = c->menu->item(c->index);
                // A check of 1 means on, matching what toolsMenu() sets. onToolsMenu() stores this
                // state as it is and does not flip the setting itself.
                onToolsMenu(item.id, item.check == 1);
            }
        }
        return true;
    case kFavouritesMenu:
        if (message == vgl::MsgValueChanged) {
            const auto* sent = static_cast<vgl::ButtonMenuChoice*>(data);
            onFavouritesMenu(sent ? sent->choice : nullptr);
        }
        return true;
    case kSplitter:
        layoutTreeAndList();
        return true;
    // Visibility is changed first and the layout follows, because the space kept for the info
    // panel depends on it.
    case kInfoSwitch:
        if (m_infoSwitch)
            setInfoActive(m_infoSwitch->switchState() == 1);
        layoutPanels();
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Tree

const LocationPath* BrowserForm::nodePath(const vgl::TreeNode* node)
{
    // A node's data is its own LocationPath. The root carries none, so it yields null and callers
    // skip it.
    return node ? static_cast<const LocationPath*>(node->data) : nullptr;
}

// Walks the tree depth first and returns the selected nodes from top to bottom, without the root.
// The pointers lead into the tree and are valid only until clearTree() removes the nodes.
std::vector<vgl::TreeNode*> BrowserForm::markedNodes() const
{
    std::vector<vgl::TreeNode*> out;
    if (!m_tree)
        return out;
    std::function<void(vgl::TreeNode&)> walk = [&](vgl::TreeNode& n) {
        if (n.selected && &n != &m_tree->root)
            out.push_back(&n);
        for (auto& c : n.children)
            walk(*c);
    };
    walk(m_tree->root);
    return out;
}

// Besides the selection flag, a marked folder gets another pair of icons: 8/9 becomes 10/11 for a
// folder with sub-entries and 16 becomes 17 for one without. Other icons, such as those of drives,
// stay as they are. Marking twice changes nothing more, since 10 and 17 match neither case.
void BrowserForm::markNode(vgl::TreeNode* node)
{
    node->selected = true;
    if (node->openIconFrame == 8)
        node->openIconFrame = 10, node->iconFrame = 11;
    else if (node->openIconFrame == 16)
        node->openIconFrame = 17, node->iconFrame = 17;
}

// Reverses markNode() pair by pair; a change to the icon numbers in one of them must be made in
// the other.
void BrowserForm::unmarkNode(vgl::TreeNode* node)
{
    node->selected = false;
    if (node->openIconFrame == 10)
        node->openIconFrame = 8, node->iconFrame = 9;
    else if (node->openIconFrame == 17)
        node->openIconFrame = 16, node->iconFrame = 16;
}

bool BrowserForm::onTreeControl(int message, void* data)
{
    auto* e = static_cast<vgl::TreeItemEvent*>(data);
    vgl::TreeNode* node = e ? e->node : nullptr;
    // Reading the node and refilling the list show one busy span.
    const BusyCursor busy;
    switch (message) {
    case vgl::TreeNodeSelected:
        if (!node)
            return true;
        fillNode(node);
        markNode(node);
        refreshList();
        return true;
    case vgl::TreeNodeDeselected:
        if (node)
            unmarkNode(node);
        refreshList();
        return true;
    case vgl::TreeNodeExpanded:
    case vgl::TreeNodeCollapsed: {
        if (!node)
            return true;
        fillNode(node);
        // Source codes 1000 to 1099 are taken as mouse events, and only then may the data be cast
        // to one. Other sources leave `m` null, which keeps the existing marks.
        const auto* m = e->source.code >= 1000 && e->source.code <= 1099
            ? static_cast<const uia::MouseEvent*>(e->source.data)
            : nullptr;
        // A plain press of button 1 makes this node the only marked one. With a modifier held the
        // other marks stay, so the list shows several folders together.
        if (m && m->button == 1 && m->modifiers == 0)
            for (vgl::TreeNode* n : markedNodes())
                unmarkNode(n);
        // markedNodes() leaves out the root, so a mark on it would feed no list and could not be
        // removed by the loop above.
        if (node != &m_tree->root)
            markNode(node);
        refreshList();
        return true;
    }
    default:
        return false;
    }
}

// Adds a node's children the first time they are needed; ownerFlag records that this was done. The
// root gets the start folders, drives and AKAI media, a node inside a container gets the
// container's sections, and a plain folder gets its subfolders plus the container files in it. The
// result is not a plain success flag: a folder without subfolders returns false on the first call
// and true on the next.
bool BrowserForm::fillNode(vgl::TreeNode* node)
{
    if (!node || !m_tree)
        return false;
    if (node->ownerFlag)
        return true;
    if (node == &m_tree->root) {
        const BrowserRoots& roots = BrowserRoots::current();
        for (const auto& [get, text] :
            {std::pair{roots.desktop, "<desktop>"}, std::pair{roots.documents, "<my documents>"}}) {
            // A provider may be unset or return an empty path; that start folder is then left out.
            const std::string dir = get ? get() : std::string();
            if (dir.empty())
                continue;
            // The node takes the new path as its data; deletePaths() frees it later.
            vgl::TreeNode* n
                = m_tree->addNode(node, text, new LocationPath(plainPath(dir + "/", true)), false);
            setNodeIcons(n, 16);
        }
        if (roots.drives) {
            for (const BrowserRoots::Drive& d : roots.drives()) {
                // Drives of kind 3 and kind 1 appear only while their settings allow it. The
                // settings are read while the root is filled, so a change shows once the tree is
                // rebuilt.
                if (d.kind == 3 && !gProgramSettings.showNetworkDrivesInBrowser)
                    continue;
                if (d.kind == 1 && !gProgramSettings.seekRemovableMedia)
                    continue;
                // The mount path "/" already ends with a slash and is kept; "/mnt/disk" becomes
                // "/mnt/disk/".
                const std::string folder = d.mountPath == "/" ? "/" : d.mountPath + "/";
                vgl::TreeNode* n
                    = m_tree->addNode(node, d.text.c_str(), new LocationPath(plainPath(folder, true)), false);
                // These are the kinds setNodeIcons() understands. Kind 2 gives 15, which turns
                // into the pair 7 closed and 6 open when the drive has sub-entries.
                setNodeIcons(n, d.kind == 2 ? 15 : d.kind == 1 ? 13 : 14);
            }
        }
        addAkaiMediaRoots(node);
        node->ownerFlag = true;
        return true;
    }
    const LocationPath* own = nodePath(node);
    if (!own)
        return false;
    const BusyCursor busy;
    // True means the node's own path lies in a container and its sections were dealt with, so no
    // directory is scanned. For a plain folder the call returns false and the scan below takes
    // over.
    if (addContainerFileNodes(node, nullptr)) {
        node->ownerFlag = true;
        return true;
    }
    LocationPath folder = *own;
    folder.openFileAsFolder();
    DirectoryScan scan;
    // ownerFlag stays false when the scan cannot start, so a folder that is unreadable now is
    // tried again at the next selection or expansion.
    if (scan.begin(folder, "") != 0)
        return false;
    bool added = false;
    while (scan.next() == 0) {
        const LocationPath p = scan.entryPath();
        if (p.isEmpty())
            continue;
        if (!scan.isDirectory()) {
            // SoundFont and container files appear among the folders.
            addContainerFileNodes(node, &p);
            continue;
        }
        auto* child = new LocationPath(p);
        child->openFileAsFolder();
        vgl::TreeNode* n = m_tree->addNode(node, scan.entryName().c_str(), child, true);
        setNodeIcons(n, 16);
        added = true;
    }
    // Filled once the scan ran: marking a node fills it too, and filling it
    // again at its expansion would add every child a second time.
    node->ownerFlag = true;
    return added;
}

Sf2File* BrowserForm::soundFontReader()
{
    SamplerEngine* e = engine();
    return e ? e->voicePool().sf2Reader() : nullptr;
}

// An empty location asks the container tree for the AKAI media themselves instead of the contents
// of one of them.
void BrowserForm::addAkaiMediaRoots(vgl::TreeNode* node)
{
    SamplerEngine* e = engine();
    if (!e || !m_tree || !node)
        return;
    const BusyCursor busy;
    std::vector<ContainerEntry> entries;
    containerTree().addNodesByKind(LocationPath(), BrowserContainerTree::kAkai, entries);
    for (const ContainerEntry& c : entries) {
        vgl::TreeNode* n = m_tree->addNode(node, c.name.c_str(), new LocationPath(c.path), true);
        // The size word tells a tested fixed medium (1) from a CD-ROM or image (0).
        setNodeIcons(n, c.size == 0 ? 15 : c.size == 1 ? 14 : 0);
    }
}

void BrowserForm::chooseAkaiDiskImage()
{
    oslayer::ui::FileChooserRequest request;
    request.title = "select AKAI disk image";
    request.filters = {{"AKAI disk images", "*.img;*.iso;*.bin"}, {"all files", "*"}};
    request.fileMustExist = true;
    const std::optional<std::string> chosen = oslayer::ui::chooseFile(request);
    // A dismissed chooser or an empty name changes nothing.
    if (chosen && !chosen->empty())
        addAkaiDiskImage(*chosen);
}

// Registers the image, then rebuilds the whole tree so that the new medium appears among the
// root's children, and finally reveals and marks it. False is returned when there is no engine or
// tree, and after an alert when the image cannot be used.
bool BrowserForm::addAkaiDiskImage(const std::string& path)
{
    if (!engine() || !m_tree)
        return false;
    std::int32_t device = -1;
    bool medium = false;
    {
        // The block ends the busy span before an alert can open.
        const BusyCursor busy;
        // The layer lists the image from now on; a file of another kind shows
        // as a medium without partitions once the tree is rebuilt.
        if (akaiAddDiskImage(path.c_str(), &device) == kAkaiOk) {
            medium = akaiSelectDevice(device) == kAkaiOk && akaiDeviceReady();
        } else {
            // Resetting the number lets the message below tell an unreadable image (-1) from one
            // that was added but holds no usable medium.
            device = -1;
        }
    }
    if (!medium) {
        const char* why
            = device < 0 ? "the disk image cannot be read!" : "no AKAI medium was found in the disk image!";
        AlertBox::show(AlertBox(), String(why), 0x10);
        return false;
    }
    const BusyCursor busy;
    clearTree();
    emptyList();
    addWorkspaceRoot();
    restoreLastPaths();
    LocationPath image;
    image.makeAkaiPath(device, -1, -1);
    // restoreLastPaths() has just marked the earlier folders again. They are deselected so that
    // the list shows the new medium alone.
    m_tree->deselectAll(&m_tree->root, true);
    vgl::TreeNode* n = revealPath(image, &m_tree->root, 1);
    if (n)
        m_tree->showNode(n, true);
    if (gpTraceEnabled())
        gpDebugPrint("browser: AKAI disk image added as %s\n", n ? n->text.c_str() : "-");
    m_tree->redraw(0);
    refreshList();
    return true;
}

// Builds a small object around the engine's current readers at each call, so it need not be kept
// up to date. Without an engine it gets a null reader.
BrowserContainerTree BrowserForm::containerTree() const
{
    // engine() looks the engine up once and caches it; nothing else changes.
    SamplerEngine* e = const_cast<BrowserForm*>(this)->engine();
    return e ? BrowserContainerTree(e->voicePool().sf2Reader(), e->voicePool().dlsReader())
             : BrowserContainerTree(nullptr);
}

// Works in two ways. With `file` it adds nodes for that container file below `node`; without it,
// it adds the sub-entries of the node's own path. False means this is no container matter, or that
// the engine, tree or path is missing; true means it was handled, even if no child was added, and
// lets fillNode() treat the node as filled.
bool BrowserForm::addContainerFileNodes(vgl::TreeNode* node, const LocationPath* file)
{
    SamplerEngine* e = engine();
    const LocationPath* own = nodePath(node);
    if (!e || !m_tree || (!file && !own))
        return false;
    int selector = -1;
    if (file) {
        // A file in a folder is recognised by its extension alone. Any other extension leaves the
        // selector at -1, which ends the call below without a node.
        std::string name = file->lastItem() ? file->lastItem()->name.c_str() : "";
        const std::string ext = upperExtension(name);
        selector = ext == "SF2" ? BrowserContainerTree::kSf2
            : ext == "MVS"      ? BrowserContainerTree::kContainer
                                : -1;
        // Giga and DLS files only while the engine's reader reads them.
        if ((ext == "GIG" || ext == "DLS") && containerTree().readsGiga())
            selector = BrowserContainerTree::kGiga;
    } else {
        // Without a file the kind of the node's own location decides. A plain folder matches none
        // of the four and is left to the directory scan.
        const int kind = own->kind();
        selector = kind == LocationPath::kOnAkai ? BrowserContainerTree::kAkai
            : kind == LocationPath::kInSf2       ? BrowserContainerTree::kSf2
            : kind == LocationPath::kInGiga      ? BrowserContainerTree::kGiga
            : kind == LocationPath::kInContainer ? BrowserContainerTree::kContainer
                                                 : -1;
    }
    if (selector < 0)
        return false;
    const BusyCursor busy;
    // A SoundFont opens into its sections only when it can be read; one that
    // cannot is said so once, and its node stays empty.
    if (!file && selector == BrowserContainerTree::kSf2 && BrowserContainerTree(nullptr).hasSubNodes(*own)
        && !containerTree().readsSf2File(*own)) {
        reportUnreadableSoundFont(own->containerFilePath());
        // Returning true makes fillNode() set ownerFlag, so the alert does not come back at each
        // later click on this node.
        return true;
    }
    std::vector<ContainerEntry> entries;
    containerTree().addNodesByKind(file ? *file : *own, selector, entries);
    for (const ContainerEntry& c : entries) {
        // Each node needs a path of its own, because the entries vector goes at the end of this
        // call.
        auto* path = new LocationPath(c.path);
        path->openFileAsFolder();
        vgl::TreeNode* n = m_tree->addNode(node, c.name.c_str(), path, true);
        setNodeIcons(n, 16);
    }
    return true;
}

// Shows the native path where the location has one, otherwise its text form with slashes.
void BrowserForm::reportUnreadableSoundFont(const LocationPath& file)
{
    std::string native;
    const std::string shown = file.toNativePath(native) ? native : file.toText(LocationPath::kSlash).c_str();
    AlertBox::show(AlertBox(),
        String((shown + "\ncannot be read as a SoundFont (.sf2) file!\nIt is empty, cut short or damaged.")
                   .c_str()),
        0x10);
}

// Reveals a SoundFont's section "p" in the tree and lists its content. True also covers a file
// that cannot be read, since the user has been told by then; false means that there is no engine
// or tree, that no path could be built or that the tree does not lead to the file.
bool BrowserForm::openSoundFont(const LocationPath& file)
{
    if (!engine() || !m_tree)
        return false;
    LocationPath programs;
    if (!programs.makeSf2ItemPath(file, nullptr, nullptr, nullptr))
        return false;
    const BusyCursor busy;
    if (!containerTree().readsSf2File(programs)) {
        reportUnreadableSoundFont(file);
        return true;
    }
    // The section is appended only after the check, so readsSf2File() sees the path of the
    // SoundFont without a section.
    programs.appendItem(LocationItem(LocationItem::kDirectory, String("p")));
    m_tree->deselectAll(&m_tree->root, true);
    vgl::TreeNode* n = revealPath(programs, &m_tree->root, 1);
    if (n)
        m_tree->showNode(n, true);
    m_tree->redraw(0);
    refreshList();
    if (gpTraceEnabled())
        gpDebugPrint("browser: SoundFont opened at %s\n", n ? n->text.c_str() : "-");
    return n != nullptr;
}

// Decides whether a node gets the icons of a folder that can be opened. Container paths are judged
// without a reader, while a plain folder is scanned only until the first subfolder or readable
// container file turns up. The extensions must agree with those in addContainerFileNodes(), or the
// icon promises children that never come.
bool BrowserForm::hasSubEntries(const LocationPath& path) const
{
    if (path.kind() == LocationPath::kInSf2 || path.kind() == LocationPath::kInContainer
        || path.kind() == LocationPath::kOnAkai || path.kind() == LocationPath::kInGiga)
        return BrowserContainerTree(nullptr).hasSubNodes(path);
    if (path.endsWithFile() || path.kind() != LocationPath::kPlain)
        return false;
    DirectoryScan scan;
    if (scan.begin(path, "") != 0)
        return false;
    while (scan.next() == 0) {
        if (scan.isDirectory())
            return true;
        const std::string ext = upperExtension(scan.entryName().c_str());
        if (ext == "SF2" || ext == "MVS" || ((ext == "GIG" || ext == "DLS") && containerTree().readsGiga()))
            return true;
    }
    return false;
}

// Kinds 12 to 16 map to icon pairs when there is something below the node: 16 gives 9 closed and 8
// open, 14 gives 5 and 4. Without sub-entries both states show the kind itself. The pair 8/9 and
// the single 16 are what markNode() looks for. For a plain folder this costs a directory scan per
// node.
void BrowserForm::setNodeIcons(vgl::TreeNode* node, int kind) const
{
    const LocationPath* p = nodePath(node);
    if (p && hasSubEntries(*p)) {
        if (kind >= 12 && kind <= 16) {
            node->iconFrame = 2 * (kind - 12) + 1;
            node->openIconFrame = 2 * (kind - 12);
        }
    } else
        node->iconFrame = node->openIconFrame = kind;
}

// Frees the paths of a node and of the whole branch below it. The pointer is set to null because
// the root outlives this call and addWorkspaceRoot() deletes its data again.
void BrowserForm::deletePaths(vgl::TreeNode& node)
{
    for (auto& c : node.children)
        deletePaths(*c);
    delete static_cast<LocationPath*>(node.data);
    node.data = nullptr;
}

void BrowserForm::clearTree()
{
    if (!m_tree)
        return;
    // The paths go first: once deleteChildren() has removed the nodes, nothing leads to them any
    // more.
    deletePaths(m_tree->root);
    m_tree->deleteChildren(&m_tree->root);
    // The current node may be one of those just removed.
    m_tree->currentNode = nullptr;
    // Without this reset fillNode() would take the root for filled, and the rebuilt tree would
    // stay empty.
    m_tree->root.ownerFlag = false;
}

// Fills the root and gives it its fixed text and icons. When the tree was filled before,
// clearTree() has to run first, since a root that is still flagged gets no new children.
void BrowserForm::addWorkspaceRoot()
{
    if (!m_tree)
        return;
    delete static_cast<LocationPath*>(m_tree->root.data);
    m_tree->root.data = nullptr;
    fillNode(&m_tree->root);
    m_tree->root.iconFrame = 1;
    m_tree->root.openIconFrame = 0;
    m_tree->root.text = "<workspace>";
    m_tree->root.expanded = true;
    m_tree->redraw(0);
}

// Descends from `node` to the node of `path`, filling and expanding each level on the way, and
// marks the target. A child whose whole path leads the target is entered at once: with 2 of 4
// items matched, the search goes on below it with depth 3. The first such child decides; later
// siblings are not tried if the target is missing there. Null then comes back, but the levels
// opened so far stay open.
vgl::TreeNode* BrowserForm::revealPath(const LocationPath& path, vgl::TreeNode* node, int depth)
{
    if (!node || depth > path.count())
        return nullptr;
    const LocationPath prefix = path.leadingItems(depth);
    for (auto& child : node->children) {
        const LocationPath* p = nodePath(child.get());
        if (!p)
            continue;
        // A node's folder path may be longer than the prefix by its own items
        // (a drive node names a whole mount path): compare whole paths first.
        if (p->equals(path, false)) {
            // Shown open, so with its children.
            child->expanded = true;
            fillNode(child.get());
            markNode(child.get());
            return child.get();
        }
        if (p->count() <= path.count() && path.leadingItems(p->count()).equals(*p, false)) {
            child->expanded = true;
            // Children are created only on demand, so they must exist before the search goes one
            // level down.
            fillNode(child.get());
            return revealPath(path, child.get(), p->count() + 1);
        }
        (void)prefix;
    }
    return nullptr;
}

// Marks the folders stored by refreshList() and fills the list from them. It does not write the
// stored paths back, so a folder that cannot be found now, say on a drive that is not mounted,
// stays remembered until the selection changes.
void BrowserForm::restoreLastPaths()
{
    const BusyCursor busy;
    if (engine() && m_tree) {
        vgl::TreeNode* found = nullptr;
        for (std::int32_t i = 0; i < ProgramSettings::lastPathCount(); ++i) {
            LocationPath p;
            ProgramSettings::lastPath(i, p);
            if (p.isEmpty())
                continue;
            vgl::TreeNode* n = revealPath(p, &m_tree->root, 1);
            // Several folders may be restored; the tree is brought to the first one found.
            if (!found)
                found = n;
        }
        if (found)
            m_tree->showNode(found, true);
    }
    emptyList();
    // Goes by the marks, not by the stored paths, so folders that were not found add no rows.
    for (vgl::TreeNode* n : markedNodes())
        if (const LocationPath* p = nodePath(n))
            fillFileList(*p);
    traceRows(m_list);
}

// ---------------------------------------------------------------------------
// List

void BrowserForm::emptyList()
{
    // The preview holds its own copy of the entry; it forgets it with the rows.
    if (PreviewSubForm* p = previewPanel())
        p->setEntry(nullptr);
    // A drag of these rows keeps no entry that is about to go.
    m_dragList.entries.clear();
    if (!m_list)
        return;
    // The entries belong to the rows and are freed here. Their pointers are cleared so that the
    // list holds no stale ones while it drops its rows.
    for (const auto& row : m_list->rows) {
        delete static_cast<BrowserEntry*>(row->data);
        row->data = nullptr;
    }
    m_list->clear();
}

// Rebuilds the list from the marked nodes and remembers exactly these as the last paths. Call it
// after a change of the marks; where the stored paths must stay untouched, as in
// restoreLastPaths(), the rows are refilled directly.
void BrowserForm::refreshList()
{
    const BusyCursor busy;
    emptyList();
    const std::vector<vgl::TreeNode*> marked = markedNodes();
    for (vgl::TreeNode* n : marked)
        if (const LocationPath* p = nodePath(n))
            fillFileList(*p);
    traceRows(m_list);
    if (engine()) {
        ProgramSettings::clearLastPaths();
        for (vgl::TreeNode* n : marked)
            if (const LocationPath* p = nodePath(n))
                ProgramSettings::addLastPath(*p);
    }
}

BrowserEntry* BrowserForm::rowEntry(int row) const
{
    const vgl::ListRow* r = m_list ? m_list->row(row) : nullptr;
    return r ? static_cast<BrowserEntry*>(r->data) : nullptr;
}

// Appends the files of one location and does not clear the list, so calls for several marked
// folders add up. Container locations ask the container tree for their items; plain folders are
// scanned, and their subfolders are left to the tree.
void BrowserForm::fillFileList(const LocationPath& location)
{
    if (location.isEmpty())
        return;
    if (location.kind() != LocationPath::kPlain) {
        SamplerEngine* e = engine();
        if (!e)
            return;
        std::vector<ContainerEntry> entries;
        containerTree().listItemsByKind(location, entries);
        if (gpTraceEnabled())
            gpDebugPrint("browser: %s holds %zu items\n", location.toText(LocationPath::kSlash).c_str(),
                entries.size());
        const bool akai = location.kind() == LocationPath::kOnAkai;
        for (const ContainerEntry& c : entries) {
            // Patches of the second type list as instruments.
            const std::int16_t kind = c.itemFlag == 0
                ? (akai ? BrowserEntry::kAkaiSample : BrowserEntry::kWav)
                : (akai ? BrowserEntry::kAkaiProgram : BrowserEntry::kInstrument);
            // Container items follow two filters only: those with flag 0 use the WAV setting and
            // the others the MVI setting, for AKAI media as well. An AKAI program therefore
            // disappears when instruments are hidden.
            const bool shown
                = c.itemFlag == 0 ? gProgramSettings.showWAV != 0 : gProgramSettings.showMVI != 0;
            if (shown)
                addFileRow(c.path, c.name, kind, c.size);
        }
        return;
    }
    LocationPath folder = location;
    folder.openFileAsFolder();
    DirectoryScan scan;
    if (scan.begin(folder, "") != 0)
        return;
    while (scan.next() == 0) {
        const LocationPath p = scan.entryPath();
        if (p.isEmpty() || scan.isDirectory())
            continue;
        const std::string name = scan.entryName().c_str();
        const FileKind k = fileKindOf(name);
        if (!k.shown)
            continue;
        addFileRow(p, name, k.kind, scan.entrySize());
    }
}

void BrowserForm::addFileRow(
    const LocationPath& path, const std::string& name, std::int16_t kind, std::uint32_t size)
{
    if (!m_list)
        return;
    const int row = m_list->addRow();
    vgl::ListRow* r = m_list->row(row);
    r->iconFrame1 = BrowserEntry::iconOf(kind);
    // The row owns this entry until emptyList() or the destructor deletes it.
    m_list->setRowData(row, new BrowserEntry(path, kind));
    m_list->setCell(row, 0, name.c_str(), nullptr);
    std::uint32_t s = size;
    std::string native;
    // Only a plain file can be opened by its native path. If its header does not state a size,
    // patchHeaderSize() returns the size passed in.
    if ((kind == BrowserEntry::kInstrument || kind == BrowserEntry::kMulti)
        && path.kind() == LocationPath::kPlain && path.toNativePath(native))
        s = patchHeaderSize(native, kind, size);
    // The second text is the sort key. By the visible texts "2.00 MB" would come before "900"; the
    // padded byte counts put 900 before 2097152.
    m_list->setCell(row, 1, sizeText(static_cast<double>(s)).c_str(), sizeSortText(s).c_str());
}

bool BrowserForm::onFileListControl(int message, void* data)
{
    auto* e = static_cast<vgl::ListItemEvent*>(data);
    switch (message) {
    case vgl::ListDragStart:
        return startDrag(e && e->source.code >= 1000 && e->source.code <= 1099
                ? static_cast<const uia::MouseEvent*>(e->source.data)
                : nullptr);
    case vgl::ListRowDeselected:
        // The preview lets go of the sample as soon as its row is deselected.
        if (PreviewSubForm* p = previewPanel())
            p->setEntry(nullptr);
        return true;
    case vgl::ListRowSelected: {
        const BrowserEntry* entry = e ? rowEntry(e->row) : nullptr;
        if (!entry)
            return false;
        const bool sample = entry->isSample();
        if (InfoSubForm* i = infoPanel())
            i->showInfo(&entry->path, sample);
        // The info panel gets any entry, the preview only samples. For a patch it is given null,
        // so it does not keep the sample chosen before.
        if (PreviewSubForm* p = previewPanel())
            p->setEntry(sample ? &entry->path : nullptr);
        return false;
    }
    case vgl::ListButton: {
        if (!e || e->row < 0)
            return true;
        const auto* m = e->source.code >= 1000 && e->source.code <= 1099
            ? static_cast<const uia::MouseEvent*>(e->source.data)
            : nullptr;
        const BrowserEntry* entry = rowEntry(e->row);
        if (!m || m->button != 1 || m->action != 3 || !entry)
            return false;
        // The row's entry goes with the list when loading refreshes it.
        const BrowserEntry copy = *entry;
        return loadRow(copy);
    }
    default:
        return false;
    }
}

// Collects the selected rows' entries in list order and starts the drag. The list is a member
// because the drop happens after this function has returned, and it holds borrowed pointers, which
// is why emptyList() clears it and the destructor ends a drag that still uses it.
bool BrowserForm::startDrag(const uia::MouseEvent* mouse)
{
    m_dragList.entries.clear();
    if (!m_list)
        return true;
    for (int i = 0; i < m_list->rowCount(); ++i) {
        const vgl::ListRow* r = m_list->row(i);
        if (r && r->selected && r->data)
            m_dragList.entries.push_back(static_cast<const BrowserEntry*>(r->data));
    }
    if (m_dragList.entries.empty())
        return true;
    // The window that shows the browser captures the mouse until the drop.
    uia::DragRequest request;
    request.kind = 2;
    request.type = browserDragType();
    // The host need not be a FormWindow; the drag then starts without a source window.
    const auto* window = dynamic_cast<const vgl::FormWindow*>(host());
    request.source = window ? window->ownerWindow() : nullptr;
    request.data = &m_dragList;
    if (mouse) {
        request.x = mouse->x;
        request.y = mouse->y;
    }
    if (gpTraceEnabled())
        gpDebugPrint("browser: dragging %zu rows\n", m_dragList.entries.size());
    uia::DragDrop::begin(request);
    return true;
}

// A patch is loaded into slot 0, whatever instrument is current. A sample becomes a new zone of
// the current instrument, which is created first if its slot is empty. Entries that are neither,
// such as multis and unknown files, return false and change nothing.
bool BrowserForm::loadRow(const BrowserEntry& entry)
{
    MainForm* main = mainForm();
    SamplerEngine* e = engine();
    if (!main || !e)
        return false;
    if (entry.isPatch()) {
        main->loadFileIntoSlot(0, entry.path);
        main->notify(31);
        return true;
    }
    if (!entry.isSample())
        return false;
    // Without a current instrument the index is negative, and slot 0 is tried.
    std::int32_t slot = std::max(main->currentInstrument(), 0);
    bool created = false;
    if (!e->hasInstrument(slot)) {
        slot = e->createEmptyInstrument();
        if (slot < 0)
            return false;
        created = true;
        PatchConverter::convertInstrumentV0(*e, slot);
        if (Instrument* ins = e->instrument(slot))
            ins->name = "New Instrument";
        main->selectZoneObject(slot, nullptr, true);
        main->selectInstrument(slot);
        main->addToCurrentGroup = true;
    }
    {
        // One bracket around the whole addition; addSampleZones nests its own.
        ProcessingSuspension bracket(*e);
        // Key 36 is the start when there is no mapping panel to ask for its current key.
        // firstFreeKey() then picks the key for the new zone.
        std::int32_t start = 36;
        if (const MappingRole* mapping = main->role<MappingRole>(MainForm::kMapping))
            start = mapping->currentKey();
        const std::int32_t key = main->firstFreeKey(start, 61);
        main->addSampleZones(slot, entry.path, 1, created ? 1 : 0, key, 1);
    }
    // The notification comes after the block, when processing is no longer suspended by this
    // bracket.
    main->notify(31);
    return true;
}

// ---------------------------------------------------------------------------
// Menus

void BrowserForm::toolsMenu()
{
    if (!m_tools)
        return;
    vgl::PopupMenu& menu = m_tools->menu();
    // The menu is built anew at each call, so a repeated call adds no second set of items.
    menu.clear();
    menu.addItemWithText("refresh browser...  ", nullptr, kRefresh);
    const int show = menu.addItem();
    menu.setItemText(show, "show", nullptr);
    auto* sub = new vgl::PopupMenu;
    int n = 0;
    for (const ToolItem& t : kToolItems) {
        const int i = sub->addItemWithText(t.text, nullptr, t.id);
        // 1 stands for checked and 2 for unchecked; handle() reads the same value back from the
        // chosen item.
        sub->setItemCheck(i, gProgramSettings.*t.setting != 0 ? 1 : 2);
        if (++n == 3)
            sub->addSeparator();
    }
    menu.setSubMenu(show, sub);
    // AKAI media held as disk image files reach the tree only through here.
    menu.addItemWithText("add AKAI disk image...  ", nullptr, kAddDiskImage);
}

// A refresh rebuilds tree and list, while a filter item stores its new state and refills only the
// list, because the tree does not depend on these filters. An id that belongs to neither is
// ignored.
void BrowserForm::onToolsMenu(int itemId, bool isOn)
{
    if (!engine())
        return;
    if (itemId == kAddDiskImage) {
        chooseAkaiDiskImage();
        return;
    }
    if (itemId == kRefresh) {
        clearTree();
        emptyList();
        addWorkspaceRoot();
        restoreLastPaths();
    } else {
        const auto t = std::find_if(
            std::begin(kToolItems), std::end(kToolItems), [&](const ToolItem& x) { return x.id == itemId; });
        if (t == std::end(kToolItems))
            return;
        gProgramSettings.*(t->setting) = isOn ? 1 : 0;
    }
    const BusyCursor busy;
    // After a refresh the list has already been filled by restoreLastPaths(). Emptying it here
    // keeps the rows from appearing twice.
    emptyList();
    for (vgl::TreeNode* n : markedNodes())
        if (const LocationPath* p = nodePath(n))
            fillFileList(*p);
    traceRows(m_list);
    invalidateAll();
}

// Adds one favourites folder to a menu, subfolders first, and calls itself for each of them.
// Entries get their index in m_favouriteItems as id, counted across all menus: with two entries in
// a subfolder and one in the root, the ids are 0, 1 and 2. Negative ids mark items that open no
// location: -2 a folder, -1 an empty one.
void BrowserForm::favouritesSubMenu(FavouritesFolder& folder, vgl::PopupMenu& menu)
{
    bool hadFolders = false;
    for (FavouritesFolder* f : folder.folders) {
        const int i = menu.addItemWithText(f->name.c_str(), nullptr, -2);
        auto* sub = new vgl::PopupMenu;
        favouritesSubMenu(*f, *sub);
        menu.setSubMenu(i, sub);
        hadFolders = true;
    }
    if (folder.entries.isEmpty()) {
        if (!hadFolders)
            menu.addItemWithText("<empty>", nullptr, -1);
        return;
    }
    if (hadFolders)
        menu.addSeparator();
    for (FavouriteEntry* e : folder.entries) {
        const std::string text = e->title.length() ? e->title.c_str() : e->location.toDefaultText().c_str();
        menu.addItemWithText(text, nullptr, static_cast<std::int32_t>(m_favouriteItems.size()));
        m_favouriteItems.push_back(e);
    }
}

void BrowserForm::configureFavourites()
{
    DialogRequest request;
    request.engine = engine();
    const auto* window = dynamic_cast<const vgl::FormWindow*>(host());
    request.owner = window ? window->ownerWindow() : nullptr;
    runDialog(kFavouritesDialog, request, -1);
    // The dialog works on the same favourites tree, so the menu and the entry pointers collected
    // for it are rebuilt afterwards.
    favouritesMenu();
}

void BrowserForm::favouritesMenu()
{
    if (!m_favourites)
        return;
    vgl::PopupMenu& menu = m_favourites->menu();
    menu.clear();
    // The ids given out below are positions in this vector, so it must start empty together with
    // the menu.
    m_favouriteItems.clear();
    // onFavouritesMenu() recognises this item and the next by their positions 0 and 1, not by
    // their ids, so they have to stay first.
    menu.addItemWithText("add to favourites... ", nullptr, -3);
    menu.addItemWithText("configure favourites...  ", nullptr, -4);
    menu.addSeparator();
    favouritesSubMenu(gFavouritesRoot, menu);
}

void BrowserForm::onFavouritesMenu(void* data)
{
    const auto* c = static_cast<const vgl::MenuChoice*>(data);
    if (!c || !c->menu || c->index < 0 || c->index >= c->menu->count())
        return;
    // A submenu has rows 0 and 1 of its own; comparing the menu keeps a favourite there from being
    // taken for one of the two commands.
    const bool top = m_favourites && c->menu == &m_favourites->menu();
    if (top && c->index == 0) {
        const std::vector<vgl::TreeNode*> marked = markedNodes();
        if (marked.empty()) {
            if (informationAlert())
                informationAlert()(
                    "please select the folder(s) you want to add!\nalternatively, you can simply "
                    "right-click\non a folder in order to add it.");
            return;
        }
        for (vgl::TreeNode* n : marked)
            if (const LocationPath* p = nodePath(n))
                gFavouritesRoot.addEntry(*p, String());
        favouritesMenu();
        return;
    }
    if (top && c->index == 1) {
        configureFavourites();
        return;
    }
    // Folder and "<empty>" items have negative ids and end here.
    const std::int32_t value = c->menu->item(c->index).id;
    if (value < 0 || static_cast<std::size_t>(value) >= m_favouriteItems.size() || !m_tree)
        return;
    const LocationPath target = m_favouriteItems[static_cast<std::size_t>(value)]->location;
    m_tree->deselectAll(&m_tree->root, true);
    if (vgl::TreeNode* n = revealPath(target, &m_tree->root, 1))
        m_tree->showNode(n, true);
    m_tree->redraw(0);
    // Makes the favourite the listed folder and also the path remembered for the next start-up. If
    // it was not found, there is no node to list.
    refreshList();
}

// ---------------------------------------------------------------------------
// Layout

void BrowserForm::layoutTreeAndList()
{
    if (!m_tree || !m_list || !m_splitter || !m_treeFrame || !m_panelFrame)
        return;
    const bool infoOn = m_info && m_info->isVisible();
    const int reserve = infoOn ? m_info->bounds().height() + 75 : 71;
    const int a = height() - reserve;
    auto setHeight = [](vgl::Control* c, int h) {
        uia::Rect r = c->bounds();
        if (r.bottom != r.top + h) {
            r.bottom = r.top + h;
            c->setBounds(r);
        }
    };
    setHeight(m_treeFrame, a - 2);
    setHeight(m_panelFrame, a);
    setHeight(m_splitter, a - 105);
    const double v = std::clamp(static_cast<double>(m_splitter->value()), 0.0, 1.0);
    const int span = m_splitter->bounds().height() - 9;
    // Read after the frames and the splitter were resized, since the sums below need the new
    // edges.
    const uia::Rect frame = m_treeFrame->bounds(), split = m_splitter->bounds();
    setHeight(m_tree, (split.top - frame.top) + static_cast<int>(span * (1.0 - v)));
    uia::Rect list = m_list->bounds();
    // The list starts below the tree's new bottom edge, so the tree has to be sized first.
    const int listTop = m_tree->bounds().bottom + 10;
    const int listHeight = (frame.bottom - split.bottom - 1) + static_cast<int>(span * v);
    if (list.top != listTop || list.height() != listHeight)
        m_list->setBounds(uia::Rect{list.left, listTop, list.right, listTop + listHeight});
}

void BrowserForm::setInfoActive(bool active)
{
    // Switched off, the panel is parked over the top of the tree: it must
    // neither show there nor take the clicks meant for the tree's first rows.
    if (!m_info)
        return;
    m_info->setVisible(active);
    m_info->setEnabled(active);
}

void BrowserForm::layoutPanels()
{
    // Must come first: it moves the bottom edge of the panel frame, from which the panels are
    // placed.
    layoutTreeAndList();
    if (!m_panelFrame || !m_preview)
        return;
    auto moveTo = [](vgl::Control* c, int top) {
        const uia::Rect r = c->bounds();
        if (r.top != top)
            c->setBounds(uia::Rect{r.left, top, r.right, top + r.height()});
    };
    const int below = m_panelFrame->bounds().bottom;
    // The space reserved in layoutTreeAndList() matches these gaps, so the preview stays put when
    // the panel is switched. With height 600, a panel 200 high and the frame at top 0, the frame
    // ends at 325, the panel takes 329 to 529 and the preview starts at 533; without the panel the
    // frame ends at 529 and the preview again starts at 533.
    if (m_info && m_info->isVisible()) {
        moveTo(m_info, below + 4);
        moveTo(m_preview, m_info->bounds().bottom + 4);
    } else {
        if (m_info)
            moveTo(m_info, 0);
        moveTo(m_preview, below + 4);
    }
    invalidateAll();
}

} // namespace zorvik
