// The insides of container files as the browser shows them: tree nodes
// under AKAI media (devices, partitions, volumes), a SoundFont (".sf2"),
// Giga (".gig"), DLS (".dls") or container (".mvs") location, and the samples and programs its file list
// shows for one.
//
// Every operation fills at most kMaxEntries records and returns how many;
// failure (a file that cannot be read) is 0 and shows nothing.
//
// Threads: user-interface thread only (the SoundFont reader and the AKAI
// library are shared with the importers and the sample loader of that
// thread).
#pragma once

#include "Engine/Base/LocationPath.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class DlsReader;
class Sf2File;

struct ContainerEntry {
    std::string name; ///< at most 127 characters
    LocationPath path;
    std::uint32_t size = 0; ///< bytes; 0 when not given
    std::int32_t itemFlag = 0; ///< 0 sample, 1 program or instrument, 2 patch of the second type
};

class BrowserContainerTree {
public:
    static constexpr int kMaxEntries = 2048;
    /// Node selectors.
    enum : int { kAkai = 0, kSf2 = 1, kGiga = 2, kContainer = 3 };

    explicit BrowserContainerTree(Sf2File* sf2, DlsReader* dls = nullptr)
        : m_sf2(sf2)
        , m_dls(dls)
    {
    }

    /// The nodes under a location by selector. The AKAI media themselves are
    /// the nodes of selector kAkai for an empty location.
    int addNodesByKind(const LocationPath& location, int selector, std::vector<ContainerEntry>& out);
    /// The items of a container location by its kind.
    int listItemsByKind(const LocationPath& location, std::vector<ContainerEntry>& out);

    int addAkaiNodes(const LocationPath& location, std::vector<ContainerEntry>& out);
    int addSf2Nodes(const LocationPath& location, std::vector<ContainerEntry>& out);
    /// Giga (".gig") and DLS (".dls") files: read by the DLS reader.
    int addGigaNodes(const LocationPath& location, std::vector<ContainerEntry>& out);
    int addContainerNodes(const LocationPath& location, std::vector<ContainerEntry>& out);
    int listAkaiItems(const LocationPath& location, std::vector<ContainerEntry>& out);
    int listSf2Items(const LocationPath& location, std::vector<ContainerEntry>& out);
    int listGigaItems(const LocationPath& location, std::vector<ContainerEntry>& out);
    int listContainerItems(const LocationPath& location, std::vector<ContainerEntry>& out);

    /// Whether a container location has nodes below it: an AKAI device,
    /// partition or volume (not its sections), a SoundFont, Giga or DLS file
    /// itself (not its sections), a container folder with sub-folders.
    bool hasSubNodes(const LocationPath& location) const;

    /// Whether Giga and DLS files can be browsed: a DLS reader that reads.
    bool readsGiga() const;

    /// Whether the SoundFont that a location of kind 2 lies in can be read:
    /// its directory, preset list and sample headers. An empty, cut short or
    /// foreign file answers false.
    bool readsSf2File(const LocationPath& location);

private:
    Sf2File* m_sf2;
    DlsReader* m_dls;
};

} // namespace zorvik
