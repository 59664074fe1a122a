#pragma once
// An indented tree of text rows under one root row ("<root>"), each row with
// an icon cell before its text, expandable branches and single or multiple
// selection. The owner builds the nodes with addNode, keeps its own pointer in
// each node and sets icon frames and flags on the nodes directly.
//
// Messages (data TreeItemEvent): 100101 a mouse button over the tree, 100105
// a click selected a node, 100106 a node left the selection, 100107 a node
// was expanded by a click, 100108 collapsed.
//
// Record (after the control record), version 4 written: u32 4, u8
// multipleSelection, u32 rowGap, iconGap, indent, iconPictureId,
// backgroundColour, barColour, selectedColour, markedColour, u8 keptFlag, u32
// (written as 1), u32 fontId. Version 3 lacks keptFlag, version 2 ends after
// markedColour, version 1 has nothing.
//
// Threads: user-interface thread only.

#include "vgl/ScrollControl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vgl {

class BitmapFont;

enum TreeMessage : int {
    TreeButton = MsgPointerFinished,
    TreeNodeSelected = 100105,
    TreeNodeDeselected = 100106,
    TreeNodeExpanded = 100107,
    TreeNodeCollapsed = 100108,
};

struct TreeNode {
    std::string text;
    void* data = nullptr;
    std::int32_t level = 0;
    std::int32_t iconFrame = -1;
    std::int32_t openIconFrame = -1;
    std::vector<std::unique_ptr<TreeNode>> children;
    bool ownerFlag = false;
    bool expanded = false;
    bool selected = false;
    bool marked = false;
};

struct TreeItemEvent {
    SourceEvent source;
    std::int32_t x = 0, y = 0;
    TreeNode* node = nullptr;
};

class TreeView : public ScrollControl {
public:
    static constexpr int kTickTimerId = 1;

    TreeView();
    ~TreeView() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    void contentSize(int& width, int& height) const override;
    int lineHeight() const override;

    TreeNode* addNode(TreeNode* parent, const char* text, void* data, bool sorted);
    void deleteChildren(TreeNode* node);
    TreeNode* findNode(const void* data);
    void deselectAll(TreeNode* node, bool notify);
    void collectSelected(std::vector<TreeNode*>& out, TreeNode* node) const;
    bool expandTo(TreeNode* node, const TreeNode* target);
    bool showNode(TreeNode* node, bool expandPath);
    uia::Rect nodeRect(const TreeNode* node) const;

    /// The node under (x, y) and whether the point is on its icon cell (or the gap after it).
    TreeNode* hitTest(int x, int y, bool* onIcon) const;
    /// The node's row index among the visible nodes, or -1 when hidden.
    int rowIndex(const TreeNode* node) const;

    static Control* create() { return new TreeView; }

    TreeNode root;
    TreeNode* currentNode = nullptr;
    bool multipleSelection = false;
    std::int32_t rowGap = 1;
    std::int32_t iconGap = 3;
    std::int32_t indent = 4;
    std::uint32_t iconPictureId = 0;
    uia::Picture* iconPicture = nullptr;
    std::uint32_t fontId = 0;
    BitmapFont* font = nullptr;
    std::uint32_t selectedColour = 0x80FFFFFFu;
    std::uint32_t markedColour = 0x80800000u;
    bool keptFlag = false;

private:
    int cellWidth() const;
    int cellHeight() const;
    int fontHeight() const;
    int textWidth(const TreeNode& node) const;
    void send(int message, int code, void* record, int x, int y, TreeNode* node);
    void drawRow(uia::Picture& picture, const TreeNode& node, int y);
    bool press(void* data, int x, int y, bool shift);
    bool doubleClick(void* data, int x, int y);
    bool tickTimerAdded = false;
};

void registerTreeView();

} // namespace vgl
