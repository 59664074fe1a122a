// The favourites tree: named folders of favourite locations (samples,
// instruments), edited in the favourites dialog and the browser, kept in the
// settings store under the product key's sub key "favourites":
//
//   isInitialized        1 once the tree has been saved
//   NNNNfav              folder NNNN's name ("<anchor>" for the root, folder 0)
//   NNNNfav.CCCC         the number of the CCCC-th sub-folder of folder NNNN
//   NNNNpat.EEEE         the location of the EEEE-th favourite, one-line form
//   NNNNtit.EEEE         its title (absent when it has none)
//
// Folder numbers run in pre-order from 0 without gaps. The load trusts none
// of it: every folder number is loaded at most once, only below a folder of a
// lower number, and the nesting is limited, so a damaged tree loads in finite
// time and stack.
//
// Threads: main thread only.
//
//   FavouritesStore::load(gFavouritesRoot);
//   gFavouritesRoot.addEntry(path, String());
//   FavouritesStore::save(gFavouritesRoot);
#pragma once

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"

#include <cstdint>

namespace zorvik {

struct FavouriteEntry {
    LocationPath location;
    String title;
};

class FavouritesFolder {
public:
    FavouritesFolder() = default;
    explicit FavouritesFolder(const String& folderName)
        : name(folderName)
    {
    }
    FavouritesFolder(const FavouritesFolder&) = delete;
    FavouritesFolder& operator=(const FavouritesFolder&) = delete;

    /// Appends a favourite: the path with a trailing file item made a folder
    /// item; the title, or the path's display text when the title is empty.
    FavouriteEntry* addEntry(const LocationPath& path, const String& title);
    /// Finds the entry here or, recursively, in the sub-folders and deletes it.
    bool removeEntry(const FavouriteEntry* entry);
    /// Finds the folder among the sub-folders (recursively) and deletes it with
    /// everything below it.
    bool removeFolder(const FavouritesFolder* folder);
    /// Deletes every sub-folder and entry and empties the name.
    void clear();

    String name;
    ChainedList<FavouriteEntry> entries;
    ChainedList<FavouritesFolder> folders;
};

/// The favourites root of the running program (its name is empty).
extern FavouritesFolder gFavouritesRoot;

namespace FavouritesStore {

/// Deepest folder nesting that is loaded; deeper folders of a damaged store
/// are left out.
inline constexpr int kMaxDepth = 256;

/// Reads the tree into root (which should be empty). A store without a tree
/// that was never saved gives the sub-folders "Samples" and "Instruments".
void load(FavouritesFolder& root);
/// Replaces the stored tree by root.
void save(const FavouritesFolder& root);
/// Fills list with the stored favourite locations; with fileSystemOnly only
/// plain paths and paths inside container files.
void collectPaths(ChainedList<LocationPath>& list, bool fileSystemOnly);

} // namespace FavouritesStore

} // namespace zorvik
