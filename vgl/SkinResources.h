#pragma once
// The source of a form's resources: byte blocks registered by type name and id
// (forms "FRM", pictures "PICTURE" as uncompressed TGA), and the picture
// loader that hands out pictures by id with use counts.

#include "uia/Picture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class StreamReader;

namespace vgl {

class SkinResources;

/// Pictures by id, loaded on first use and kept while used.
class PictureMapLoader {
public:
    explicit PictureMapLoader(const SkinResources& skin)
        : m_skin(skin)
    {
    }
    ~PictureMapLoader();
    PictureMapLoader(const PictureMapLoader&) = delete;
    PictureMapLoader& operator=(const PictureMapLoader&) = delete;

    /// The picture of `id` or null; every call counts one use, also a failed one.
    uia::Picture* get(std::uint32_t id, bool flag);
    /// Gives one use back; true when the id is unknown or no use is left.
    bool release(std::uint32_t id);
    void clear();
    int uses(std::uint32_t id) const;

private:
    struct Entry {
        std::unique_ptr<uia::Picture> picture;
        int uses = 0;
        bool tried = false;
    };
    const SkinResources& m_skin;
    std::map<std::uint32_t, Entry> m_entries;
};

class SkinResources {
public:
    SkinResources();
    virtual ~SkinResources();
    SkinResources(const SkinResources&) = delete;
    SkinResources& operator=(const SkinResources&) = delete;

    /// Registers (or replaces) the bytes of resource `type`/`id`; they are copied.
    void addResource(const std::string& type, int id, const void* data, std::size_t size);
    /// A reader over the resource, or null when there is none.
    virtual std::unique_ptr<StreamReader> openResource(int id, const std::string& type) const;
    PictureMapLoader* pictureLoader() { return m_pictures.get(); }

private:
    std::map<std::pair<std::string, int>, std::vector<std::uint8_t>> m_resources;
    std::unique_ptr<PictureMapLoader> m_pictures;
};

} // namespace vgl
