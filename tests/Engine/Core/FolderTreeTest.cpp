// Folder nodes own their files and child folders.
#include "Engine/Core/FolderTree.h"

#include <gtest/gtest.h>

using namespace zorvik;

namespace {

// The count of live Counted objects lets the chain test tell destroyed items from leaked ones:
// constructors raise it, destructors lower it. The nested tree test has no such counter and relies
// on a leak checker for its nodes.
int g_alive = 0;

struct Counted {
    Counted() { ++g_alive; }
    ~Counted() { --g_alive; }
};

} // namespace

TEST(FolderTree, NewNode)
{
    FolderNode n;
    EXPECT_EQ(n.kind, FolderNode::kFolder);
    EXPECT_EQ(n.index, -1);
    EXPECT_TRUE(n.children.isEmpty());
    EXPECT_TRUE(n.files.isEmpty());
    EXPECT_EQ(n.name.length(), 0u);
}

TEST(FolderTree, ChainsDestroyEveryItem)
{
    for (int items : {0, 1, 3}) {
        {
            // The inner scope ends the list's life before the count is read again, so 0 afterwards
            // means its destructor deleted the items.
            ChainedList<Counted> list;
            for (int i = 0; i < items; ++i)
                list.append(new Counted);
            EXPECT_EQ(g_alive, items);
        }
        EXPECT_EQ(g_alive, 0) << items;
    }
}

TEST(FolderTree, NestedFoldersAreFreedWithTheTree)
{
    // Run under AddressSanitizer's leak check: everything below the root goes.
    FolderTree tree;
    FolderNode* a = new FolderNode;
    a->name = String("Drums");
    tree.root().children.append(a);
    FolderNode* b = new FolderNode;
    a->children.append(b);
    for (int i = 0; i < 3; ++i) {
        FolderNode* f = new FolderNode;
        f->kind = FolderNode::kFile;
        f->index = i;
        b->files.append(f);
    }
    EXPECT_EQ(b->files.count(), 3u);
    // Frees b and its three files, four nodes in all, while a itself stays usable.
    a->clearChildren();
    EXPECT_TRUE(a->children.isEmpty());
}
