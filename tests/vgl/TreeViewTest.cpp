// TreeView: sorted insertion, visible rows after expanding and collapsing,
// clicks on icons and rows, double-clicks, lookup helpers and records.
#include "vgl/TreeView.h"
#include "ScrollingTestSupport.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace vgltest;

namespace {

// Drives a tree control inside a form with simulated presses and checks which rows show, which
// nodes are selected and which messages reach the listener. add() builds the control, puts it in
// the form and attaches the shared log, so a test calls it before it presses anything. pointOf()
// turns a node's rectangle into a point for press() or doubleClick(), and visible() turns row
// numbers into a list of texts. A point holds only for the layout it was taken from. The record
// test uses trees of its own, outside the form.
class TreeViewTest : public ScrollingFixture {
protected:
    vgl::TreeView* add()
    {
        auto* t = new vgl::TreeView;
        t->setId(4);
        t->fontId = 1001;
        t->setBounds({0, 0, 300, 200});
        form.addControl(t);
        // The log gets an untyped pointer. This tells it to read a TreeItemEvent and to keep the
        // position and the code of the event behind the message.
        log.decode = [](int id, int message, void* data) {
            const auto* e = static_cast<vgl::TreeItemEvent*>(data);
            return MessageLog::Entry{id, message, e->x, e->y, e->source.code};
        };
        t->addListener(&log);
        return t;
    }
    // Walks the whole tree through the children, collapsed branches included, and leaves the
    // decision to rowIndex(): a negative index means the node has no row. Sorting the pairs by row
    // gives the order from top to bottom.
    std::vector<std::string> visible(vgl::TreeView& t)
    {
        std::vector<std::string> out;
        std::vector<vgl::TreeNode*> all;
        std::function<void(vgl::TreeNode&)> collect = [&](vgl::TreeNode& n) {
            all.push_back(&n);
            for (auto& c : n.children)
                collect(*c);
        };
        collect(t.root);
        std::vector<std::pair<int, std::string>> rows;
        for (vgl::TreeNode* n : all) {
            const int r = t.rowIndex(n);
            if (r >= 0)
                rows.emplace_back(r, n->text);
        }
        std::sort(rows.begin(), rows.end());
        for (const auto& r : rows)
            out.push_back(r.second);
        return out;
    }
    // A point on the text (icon = false) or on the icon cell of a node.
    uia::Point pointOf(vgl::TreeView& t, vgl::TreeNode* n, bool icon)
    {
        // The rectangle is relative to the client area, so the client origin is added to both
        // points.
        const uia::Rect r = t.nodeRect(n);
        // Both points lie 2 pixels above the row's bottom edge. The icon cell starts at indent
        // times level: with an indent of 9, a node of level 2 is hit 20 pixels from the client
        // edge.
        if (icon)
            return {t.clientRect.left + t.indent * n->level + 2, t.clientRect.top + r.bottom - 2};
        return {t.clientRect.left + r.left + 1, t.clientRect.top + r.bottom - 2};
    }
    MessageLog log;
};

TEST_F(TreeViewTest, SortedInsertionComparesWithoutCase)
{
    vgl::TreeView* t = add();
    t->addNode(&t->root, "a", nullptr, true);
    // By plain character code C would come before a; ignoring case puts it after b.
    t->addNode(&t->root, "C", nullptr, true);
    t->addNode(&t->root, "b", nullptr, true);
    t->addNode(&t->root, "0", nullptr, true);
    t->addNode(&t->root, "z", nullptr, true);
    // Sorted, this text would stand between C and z. With false it goes to the end.
    t->addNode(&t->root, "unsorted", nullptr, false);
    std::string order;
    for (const auto& c : t->root.children)
        order += c->text + " ";
    EXPECT_EQ(order, "0 a b C z unsorted ");
    EXPECT_EQ(t->root.children[1]->level, 1);
}

TEST_F(TreeViewTest, CollapsingHidesTheBranchAndIconClicksLeaveTheSelection)
{
    vgl::TreeView* t = add();
    vgl::TreeNode* folder = t->addNode(nullptr, "folder", nullptr, false);
    vgl::TreeNode* inner = t->addNode(folder, "inner", nullptr, false);
    t->addNode(inner, "leaf", nullptr, false);
    vgl::TreeNode* other = t->addNode(nullptr, "other", nullptr, false);
    // A null parent puts a node under the root, and new nodes start collapsed, so inner and leaf
    // have no row yet.
    EXPECT_EQ(visible(*t), (std::vector<std::string>{"<root>", "folder", "other"}));

    // Select "other", then open "folder" by its icon: the selection stays.
    uia::Point p = pointOf(*t, other, false);
    ASSERT_TRUE(press(p.x, p.y));
    EXPECT_TRUE(other->selected);
    EXPECT_EQ(t->currentNode, other);
    log.clear();
    p = pointOf(*t, folder, true);
    ASSERT_TRUE(press(p.x, p.y));
    EXPECT_TRUE(folder->expanded);
    EXPECT_FALSE(folder->selected);
    EXPECT_TRUE(other->selected);
    EXPECT_EQ(log.messages(), (std::vector<int>{vgl::TreeButton, vgl::TreeNodeExpanded}));
    // Set without a click: the rows must follow from the flags alone.
    inner->expanded = true;
    EXPECT_EQ(visible(*t), (std::vector<std::string>{"<root>", "folder", "inner", "leaf", "other"}));
    // Collapse again: the whole branch disappears, its state is kept.
    ASSERT_TRUE(press(p.x, p.y));
    // The press could reuse p because opening the folder moved only the rows below it.
    EXPECT_EQ(visible(*t), (std::vector<std::string>{"<root>", "folder", "other"}));
    EXPECT_TRUE(inner->expanded);
    // A node hidden in a collapsed branch gets a rectangle whose right edge is 0.
    EXPECT_EQ(t->nodeRect(inner).right, 0);

    // A double-click on the row reports the state before the change.
    log.clear();
    // The folder is collapsed here, so the double-click opens it and sends the same two messages
    // as the icon click.
    p = pointOf(*t, folder, false);
    ASSERT_TRUE(doubleClick(p.x, p.y));
    EXPECT_EQ(log.messages(), (std::vector<int>{vgl::TreeButton, vgl::TreeNodeExpanded}));
    EXPECT_TRUE(folder->expanded);
}

TEST_F(TreeViewTest, ClicksSelectOneNodeOrToggleWithShiftInMultipleMode)
{
    vgl::TreeView* t = add();
    vgl::TreeNode* a = t->addNode(nullptr, "a", nullptr, false);
    vgl::TreeNode* b = t->addNode(nullptr, "b", nullptr, false);
    uia::Point pa = pointOf(*t, a, false), pb = pointOf(*t, b, false);
    ASSERT_TRUE(press(pa.x, pa.y));
    ASSERT_TRUE(press(pb.x, pb.y, kShift)); // Shift counts only in multiple mode
    EXPECT_FALSE(a->selected);
    EXPECT_TRUE(b->selected);
    t->multipleSelection = true;
    ASSERT_TRUE(press(pa.x, pa.y, kShift));
    EXPECT_TRUE(a->selected && b->selected);
    std::vector<vgl::TreeNode*> chosen;
    t->collectSelected(chosen, &t->root);
    // b was selected before a, yet a comes first: nodes are collected in tree order, not in the
    // order of the clicks.
    EXPECT_EQ(chosen, (std::vector<vgl::TreeNode*>{a, b}));
    // The root's row clears everything and is never selected itself.
    const uia::Point pr = pointOf(*t, &t->root, false);
    ASSERT_TRUE(press(pr.x, pr.y));
    EXPECT_FALSE(a->selected || b->selected || t->root.selected);
    EXPECT_EQ(t->currentNode, nullptr);
    // Right of the text: no node.
    EXPECT_FALSE(press(pb.x + 200, pb.y));
}

TEST_F(TreeViewTest, FindShowAndDeleteKeepTheCurrentNodeValid)
{
    vgl::TreeView* t = add();
    int tag = 0;
    vgl::TreeNode* folder = t->addNode(nullptr, "folder", nullptr, false);
    vgl::TreeNode* deep = t->addNode(t->addNode(folder, "x", nullptr, false), "deep", &tag, false);
    EXPECT_EQ(t->findNode(&tag), deep); // collapsed branches are searched
    // Two collapsed ancestors hide the node. With false showNode() leaves them closed and fails;
    // with true it opens them, and the rows count root 0, folder 1, x 2, deep 3.
    EXPECT_FALSE(t->showNode(deep, false));
    EXPECT_TRUE(t->showNode(deep, true));
    EXPECT_TRUE(folder->expanded);
    EXPECT_EQ(t->rowIndex(deep), 3);
    // Points into the branch about to be deleted, so deleteChildren() has to clear it. The local
    // pointer deep dangles afterwards, which is why the last check searches by tag.
    t->currentNode = deep;
    t->deleteChildren(folder);
    EXPECT_TRUE(folder->children.empty());
    EXPECT_EQ(t->currentNode, nullptr);
    EXPECT_EQ(t->findNode(&tag), nullptr);
}

TEST_F(TreeViewTest, RecordsRoundTripAndOldVersionsKeepDefaults)
{
    vgl::TreeView t;
    t.multipleSelection = true;
    t.indent = 9;
    t.keptFlag = true;
    t.fontId = 1002;
    t.markedColour = 0x11223344u;
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(t.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::TreeView back;
    ASSERT_TRUE(back.read(in));
    EXPECT_TRUE(back.multipleSelection);
    EXPECT_EQ(back.indent, 9);
    EXPECT_TRUE(back.keptFlag);
    EXPECT_EQ(back.fontId, 1002u);
    EXPECT_EQ(back.markedColour, 0x11223344u);

    // A record of version 3 built by hand. It ends with the font id, so keptFlag has no stored
    // value and stays false.
    Bytes v3;
    v3.record6(0, 0, 50, 20)
        .u32(3)
        .u8(0)
        .u32(2)
        .u32(5)
        .u32(6)
        .u32(0)
        .u32(1)
        .u32(2)
        .u32(3)
        .u32(4)
        .u32(1)
        .u32(1001);
    MemoryReader in3;
    in3.open(v3.data.data(), static_cast<std::uint32_t>(v3.data.size()));
    vgl::TreeView old;
    ASSERT_TRUE(old.read(in3));
    EXPECT_EQ(old.rowGap, 2);
    EXPECT_EQ(old.fontId, 1001u);
    EXPECT_FALSE(old.keptFlag);

    // Nothing follows the version number 5, and read() has to report failure.
    Bytes v5;
    v5.record6(0, 0, 50, 20).u32(5);
    MemoryReader in5;
    in5.open(v5.data.data(), static_cast<std::uint32_t>(v5.data.size()));
    vgl::TreeView bad;
    EXPECT_FALSE(bad.read(in5));
}

} // namespace
