// A folder hierarchy as folder scans, container readers, the browser, the
// preset menus and the sample search describe it: folder nodes with their
// child folders and files, in one tree.
//
// Nodes own their lists: destroying a node destroys its files, then its
// child folders (each with everything below it), then its name.
#pragma once

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/String.h"

#include <cstdint>

namespace zorvik {

struct FolderNode {
    static constexpr std::int32_t kFolder = 1;
    static constexpr std::int32_t kFile = 0;

    FolderNode() = default;
    FolderNode(const FolderNode&) = delete;
    FolderNode& operator=(const FolderNode&) = delete;
    ~FolderNode()
    {
        clearFiles();
        clearChildren();
    }

    void clearFiles() { files.clear(); }
    void clearChildren() { children.clear(); }

    std::int32_t kind = kFolder;
    String name;
    ChainedList<FolderNode> children;
    ChainedList<FolderNode> files; ///< file nodes (kind 0)
    std::int32_t index = -1;
};

class FolderTree {
public:
    FolderNode& root() { return m_root; }
    const FolderNode& root() const { return m_root; }

private:
    FolderNode m_root;
};

} // namespace zorvik
