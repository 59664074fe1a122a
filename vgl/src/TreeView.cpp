// TreeView: nodes, visible rows, painting, clicks and records.
#include "vgl/TreeView.h"

#include "gp/ByteStream.h"
#include "gp/StringCompare.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"
#include "vgl/Form.h"
#include "vgl/SkinResources.h"

#include <algorithm>

namespace vgl {

namespace {

// Visits the visible nodes in pre-order with their row index; the visitor
// returns false to stop.
template <typename Node, typename Fn> bool walkVisible(Node& node, int& index, Fn&& fn)
{
    // The index rises only after the visitor agrees to go on, so a stopped walk leaves it at the
    // row of the node that stopped it. With A expanded over A1 and a sibling B under the root, the
    // rows are root 0, A 1, A1 2 and B 3.
    if (!fn(node, index))
        return false;
    ++index;
    if (node.expanded)
        for (auto& child : node.children)
            if (!walkVisible(*child, index, fn))
                return false;
    return true;
}

// Visits the whole subtree in pre-order, closed branches included, until the visitor returns
// false. Selection, lookup and deletion use it because hidden nodes keep their state.
template <typename Node, typename Fn> bool walkAll(Node& node, Fn&& fn)
{
    if (!fn(node))
        return false;
    for (auto& child : node.children)
        if (!walkAll(*child, fn))
            return false;
    return true;
}

} // namespace

// The root is an ordinary visible row with index 0. It starts expanded so that nodes added under
// it show at once.
TreeView::TreeView()
{
    root.text = "<root>";
    root.expanded = true;
}

TreeView::~TreeView()
{
    deleteChildren(&root);
}

// ---- geometry ---------------------------------------------------------------

int TreeView::cellWidth() const
{
    // Without an icon picture a cell is 10 by 10, so rows still have a size and a place to click
    // for expanding.
    return iconPicture != nullptr ? iconPicture->frameWidth() : 10;
}

int TreeView::cellHeight() const
{
    return iconPicture != nullptr ? iconPicture->frameHeight() : 10;
}

int TreeView::fontHeight() const
{
    return font != nullptr ? font->height() : 0;
}

int TreeView::lineHeight() const
{
    // Unlike in fontHeight, a missing font counts as 10 here, so rows have a height before the
    // font is loaded. A font of 13, a cell of 16 and a rowGap of 2 give 18.
    return std::max(font != nullptr ? font->height() : 10, cellHeight()) + rowGap;
}

int TreeView::textWidth(const TreeNode& node) const
{
    return font != nullptr ? font->textWidth(node.text.c_str(), -1) : 0;
}

// Only visible rows are measured, so the result changes when a node opens or closes.
void TreeView::contentSize(int& width, int& height) const
{
    int count = 0, widest = 0;
    int index = 0;
    walkVisible(root, index, [&](const TreeNode& n, int) {
        ++count;
        if (font != nullptr)
            widest = std::max(widest, std::max(0, textWidth(n) + indent * n.level));
        return true;
    });
    height = count * lineHeight();
    width = widest + iconGap + cellWidth();
}

// Returns -1 when node is null, is not in this tree or lies below a collapsed node.
int TreeView::rowIndex(const TreeNode* node) const
{
    int found = -1, index = 0;
    walkVisible(root, index, [&](const TreeNode& n, int i) {
        if (&n != node)
            return true;
        found = i;
        return false;
    });
    return found;
}

// Turns y into a row number, walks to that row's node, then checks x against the indented icon,
// gap and text. A point in the row but left of the icon or right of the text still gives null.
TreeNode* TreeView::hitTest(int x, int y, bool* onIcon) const
{
    if (onIcon != nullptr)
        *onIcon = false;
    if (!rectHolds(clientRect, x, y))
        return nullptr;
    const int h = lineHeight();
    const int rel = y - (clientRect.top + scrollY);
    // The sign is tested before the division, since -5 / 16 is 0 in C++ and a point above the
    // first row would hit it. With top 20, scrollY -30, h 16 and y 25, rel is 35 and the row is 2.
    // A negative rowGap can make h zero or less, which must not reach the division.
    if (rel < 0 || h <= 0)
        return nullptr;
    const int wanted = rel / h;
    const TreeNode* hit = nullptr;
    int index = 0;
    walkVisible(root, index, [&](const TreeNode& n, int i) {
        if (i != wanted)
            return true;
        hit = &n;
        return false;
    });
    if (hit == nullptr)
        return nullptr;
    const int x0 = clientRect.left + scrollX + indent * hit->level;
    const int iconEnd = x0 + cellWidth() + iconGap;
    if (x < x0 || x >= iconEnd + textWidth(*hit))
        return nullptr;
    if (onIcon != nullptr)
        *onIcon = x < iconEnd;
    // The walk is const because this method is. Callers such as press change the node they get
    // back.
    return const_cast<TreeNode*>(hit);
}

// Covers the text without the icon and the row gap; a node that is not visible gives a default
// Rect. For row 2, a line height of 18, a rowGap of 2 and scrollY 0, top is 38 and bottom 54.
uia::Rect TreeView::nodeRect(const TreeNode* node) const
{
    const int index = rowIndex(node);
    if (index < 0)
        return uia::Rect{};
    const int h = lineHeight();
    const int r = index * h;
    const int left = indent * node->level + iconGap + cellWidth() + scrollX;
    return uia::Rect{left, r + rowGap + scrollY, left + textWidth(*node), r + h + scrollY};
}

// ---- nodes ------------------------------------------------------------------

TreeNode* TreeView::addNode(TreeNode* parent, const char* text, void* data, bool sorted)
{
    // A null parent adds the node directly under the root.
    if (parent == nullptr)
        parent = &root;
    auto node = std::make_unique<TreeNode>();
    node->text = text != nullptr ? text : "";
    node->data = data;
    node->level = parent->level + 1;
    // The raw pointer is taken before the move, because node is empty afterwards. The parent owns
    // the new node, so the returned pointer is valid only until that branch is deleted.
    TreeNode* result = node.get();
    auto& children = parent->children;
    auto at = children.end();
    // Text that compares below the first child goes to the front. Otherwise the node goes into the
    // first gap with a lower left and a higher right neighbour: with children A, C and E, a new D
    // lands at index 2. If no gap fits, it is appended.
    if (sorted && !children.empty()) {
        const char* t = result->text.c_str();
        if (gpCompareText(t, children.front()->text.c_str(), false) < 0) {
            at = children.begin();
        } else {
            for (std::size_t i = 0; i + 1 < children.size(); ++i) {
                if (gpCompareText(t, children[i]->text.c_str(), false) > 0
                    && gpCompareText(t, children[i + 1]->text.c_str(), false) < 0) {
                    at = children.begin() + static_cast<std::ptrdiff_t>(i + 1);
                    break;
                }
            }
        }
    }
    children.insert(at, std::move(node));
    return result;
}

void TreeView::deleteChildren(TreeNode* node)
{
    if (node == nullptr)
        return;
    // The last clicked node must not outlive its branch.
    if (currentNode != nullptr && currentNode != node)
        walkAll(*node, [&](const TreeNode& n) {
            if (&n != currentNode)
                return true;
            currentNode = nullptr;
            return false;
        });
    // This frees the whole branch, so the search for currentNode has to come first, while the
    // nodes still exist. node itself stays, which is why a currentNode equal to it is kept.
    node->children.clear();
}

// Hidden nodes are searched too. If several nodes share the same data, the first in pre-order is
// returned.
TreeNode* TreeView::findNode(const void* data)
{
    TreeNode* found = nullptr;
    walkAll(root, [&](TreeNode& n) {
        if (n.data != data)
            return true;
        found = &n;
        return false;
    });
    return found;
}

// Clears the flag in the whole subtree, node included. Listeners get one message for each node
// that was selected, sent while its flag is still set, with code 0 and no record.
void TreeView::deselectAll(TreeNode* node, bool notifyListeners)
{
    if (node == nullptr)
        return;
    walkAll(*node, [&](TreeNode& n) {
        if (n.selected && notifyListeners)
            send(TreeNodeDeselected, 0, nullptr, 0, 0, &n);
        n.selected = false;
        return true;
    });
}

// Appends in pre-order without clearing out first, so a caller can gather several branches in one
// list.
void TreeView::collectSelected(std::vector<TreeNode*>& out, TreeNode* node) const
{
    if (node == nullptr)
        return;
    walkAll(*node, [&](TreeNode& n) {
        if (n.selected)
            out.push_back(&n);
        return true;
    });
}

// Searches depth first and sets expanded on the way back, so just the nodes above target open. The
// target itself keeps its state.
bool TreeView::expandTo(TreeNode* node, const TreeNode* target)
{
    if (node == nullptr)
        return false;
    if (node == target)
        return true;
    for (auto& child : node->children)
        if (expandTo(child.get(), target)) {
            node->expanded = true;
            return true;
        }
    return false;
}

bool TreeView::showNode(TreeNode* node, bool expandPath)
{
    if (node == nullptr)
        return false;
    if (expandPath)
        expandTo(&root, node);
    // The row is looked up after expandTo, because opening branches shifts rows and a node in a
    // closed branch has none.
    const int index = rowIndex(node);
    if (index < 0)
        return false;
    // Row positions add scrollY, so moving down the tree makes it negative. With a client height
    // of 200, row 10 and a line height of 16, the request is 100 - 160 = -60, which stands for the
    // row's top edge at half height.
    scrollTo(scrollX, clientRect.height() / 2 - index * lineHeight());
    redraw(0);
    return true;
}

// ---- painting -----------------------------------------------------------------

void TreeView::drawRow(uia::Picture& picture, const TreeNode& node, int y)
{
    if (font == nullptr)
        return;
    const int cw = cellWidth(), ch = cellHeight(), fh = fontHeight();
    const int x0 = clientRect.left + scrollX + indent * node.level;
    // The open frame needs children as well as the flag, so an expanded node without children
    // keeps its normal icon.
    const int frame = node.expanded && !node.children.empty() ? node.openIconFrame : node.iconFrame;
    // Frame -1 means that no icon is drawn. A plus sign is centred in the cell instead, provided
    // the font is lower than the cell.
    if (frame == -1) {
        if (fh < ch) {
            const int plus = font->textWidth("+", -1);
            const int px = plus < cw ? x0 + (cw - plus) / 2 : x0;
            font->drawText(picture, px, y + (ch - fh) / 2, 0, 0, cw, fh, "+", false);
        }
    } else if (iconPicture != nullptr) {
        picture.drawFrame(x0, y, *iconPicture, frame, nullptr);
    }
    // Centres the text on the cell. Integer division rounds toward zero, so a taller font is
    // handled apart to round away from it: with fh 13 and ch 10 the offset is -2, not -1.
    const int ty = (ch - fh) >= 0 ? (ch - fh) / 2 : -((fh - ch + 1) / 2);
    const int tx = x0 + cw + iconGap;
    const int tw = textWidth(node);
    if (node.selected)
        picture.fillRect(tx, y + ty, tw, fh, selectedColour);
    // Both fills cover the same rectangle, so for a node that is selected and marked the marked
    // colour is drawn last.
    if (node.marked)
        picture.fillRect(tx, y + ty, tw, fh, markedColour);
    if (node.selected || node.marked)
        font->drawTextOnBackground(picture, tx, y + ty, 0, 0, tw, fh, node.text.c_str(), false);
    else
        font->drawText(picture, tx, y + ty, 0, 0, tw, fh, node.text.c_str(), false);
}

void TreeView::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    picture.fillRect(b.left, b.top, b.width(), b.height(), backgroundColour);
    ScrollControl::paint(picture);
    uia::PictureStateSaver saver(picture);
    clipWithin(picture, clientRect);
    const uia::Rect clip = clipOf(picture);
    const int h = lineHeight();
    const int top = clientRect.top + scrollY;
    int index = 0;
    walkVisible(root, index, [&](const TreeNode& n, int i) {
        const int y = top + i * h;
        // Rows come in order of rising y, so the first one below the clip ends the walk. Rows
        // above the clip are not drawn but still count.
        if (y >= clip.bottom)
            return false;
        if (y + h > clip.top)
            drawRow(picture, n, y);
        return true;
    });
}

// ---- events -------------------------------------------------------------------

void TreeView::send(int message, int code, void* record, int x, int y, TreeNode* node)
{
    TreeItemEvent e{SourceEvent{code, record}, x, y, node};
    notify(message, &e, false);
}

// A click on the icon only opens or closes the node and leaves the selection alone. A click on the
// root's text clears the selection, and one on other text selects.
bool TreeView::press(void* data, int x, int y, bool shift)
{
    bool onIcon = false;
    TreeNode* node = hitTest(x, y, &onIcon);
    if (node == nullptr)
        return false;
    if (onIcon) {
        node->expanded = !node->expanded;
        send(node->expanded ? TreeNodeExpanded : TreeNodeCollapsed, uia::EvMouseButton, data, x, y, node);
    } else if (node == &root) {
        deselectAll(&root, true);
        currentNode = nullptr;
    } else {
        // The old state is kept so that a plain click on a selected node sends no message. Such a
        // click also leaves other selected nodes as they are.
        const bool before = node->selected;
        if (shift && multipleSelection) {
            node->selected = !node->selected;
        } else if (!node->selected) {
            // The other nodes are cleared first, so their messages arrive before the one for the
            // new node.
            deselectAll(&root, true);
            node->selected = true;
        }
        currentNode = node;
        if (node->selected != before)
            send(
                node->selected ? TreeNodeSelected : TreeNodeDeselected, uia::EvMouseButton, data, x, y, node);
    }
    layout();
    redraw(0);
    return true;
}

bool TreeView::doubleClick(void* data, int x, int y)
{
    bool onIcon = false;
    TreeNode* node = hitTest(x, y, &onIcon);
    if (node == nullptr || onIcon)
        return false;
    // Here the message goes out before the flag changes, unlike in press, so the choice names the
    // state the node is about to enter.
    send(node->expanded ? TreeNodeCollapsed : TreeNodeExpanded, uia::EvMouseButton, data, x, y, node);
    node->expanded = !node->expanded;
    layout();
    redraw(0);
    return true;
}

bool TreeView::doEvent(int code, void* data)
{
    if (ScrollControl::doEvent(code, data))
        return true;
    switch (code) {
    case uia::EvMouseButton: {
        if (data == nullptr)
            return false;
        auto* m = static_cast<uia::MouseEvent*>(data);
        // Sent for each button and action, with a null node when nothing was hit. press and
        // doubleClick look the node up again, so they work on the tree as the listeners left it.
        send(TreeButton, code, data, m->x, m->y, hitTest(m->x, m->y, nullptr));
        if (m->button != 1)
            return false;
        if (m->action == 1)
            return press(data, m->x, m->y, (m->modifiers & kShiftFlag) != 0);
        if (m->action == 3)
            return doubleClick(data, m->x, m->y);
        return false;
    }
    case uia::EvDragOver:
    case uia::EvDragFinished:
        return true;
    default:
        return false;
    }
}

// ---- attach and records ---------------------------------------------------------

void TreeView::attach(Form* f)
{
    ScrollControl::attach(f);
    if (f == nullptr)
        return;
    // Font and icon are fetched only if not already held, so the single release in detach matches
    // a single get.
    if (fontId != 0 && font == nullptr && f->fontLoader() != nullptr)
        font = f->fontLoader()->get(fontId, f->pictureVariant());
    if (iconPictureId != 0 && iconPicture == nullptr && f->pictureLoader() != nullptr)
        iconPicture = f->pictureLoader()->get(iconPictureId, f->pictureVariant());
    // Layout follows loading because lineHeight depends on the font and icon sizes.
    layout();
    if (!tickTimerAdded) {
        addTimer(kTickTimerId, 0);
        tickTimerAdded = true;
    }
}

void TreeView::detach()
{
    // Timers and loaders need the form, so all of this is done before Control::detach.
    if (Form* f = form()) {
        if (tickTimerAdded)
            removeTimer(kTickTimerId);
        if (repeatActive)
            removeTimer(kRepeatTimerId);
        if (font != nullptr && f->fontLoader() != nullptr)
            f->fontLoader()->release(fontId);
        if (iconPicture != nullptr && f->pictureLoader() != nullptr)
            f->pictureLoader()->release(iconPictureId);
    }
    font = nullptr;
    iconPicture = nullptr;
    tickTimerAdded = false;
    repeatActive = false;
    Control::detach();
}

bool TreeView::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    if (version < 1 || version > 4)
        return false;
    if (version >= 2) {
        multipleSelection = in.readU8() != 0;
        rowGap = static_cast<std::int32_t>(in.readU32());
        iconGap = static_cast<std::int32_t>(in.readU32());
        indent = static_cast<std::int32_t>(in.readU32());
        iconPictureId = in.readU32();
        backgroundColour = in.readU32();
        barColour = in.readU32();
        selectedColour = in.readU32();
        markedColour = in.readU32();
    }
    // The version 4 flag comes before the version 3 fields in the stream, so these two checks
    // cannot swap places.
    if (version >= 4)
        keptFlag = in.readU8() != 0;
    if (version >= 3) {
        // Read only to move past it; write puts a 1 in this place.
        in.readU32();
        fontId = in.readU32();
    }
    return in.ok();
}

bool TreeView::write(StreamReader& out) const
{
    Control::write(out);
    // The newest layout is always written, in the order read expects. A new field needs a higher
    // number here and a matching branch there.
    out.writeU32(4);
    out.writeU8(multipleSelection ? 1 : 0);
    out.writeU32(static_cast<std::uint32_t>(rowGap));
    out.writeU32(static_cast<std::uint32_t>(iconGap));
    out.writeU32(static_cast<std::uint32_t>(indent));
    out.writeU32(iconPictureId);
    out.writeU32(backgroundColour);
    out.writeU32(barColour);
    out.writeU32(selectedColour);
    out.writeU32(markedColour);
    out.writeU8(keptFlag ? 1 : 0);
    out.writeU32(1);
    out.writeU32(fontId);
    return out.ok();
}

void registerTreeView()
{
    registerControlClass("Tree View", TreeView::create);
}

} // namespace vgl
