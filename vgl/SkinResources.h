#pragma once
// A skin: one resource set made of a picture map ("PM") and a font map ("FM")
// with the same number. Pictures (uncompressed TGA, type "PICTURE") and
// bitmap fonts (type "FNT") are loaded on first use, shared by id and freed
// when their last user gives them back.
//
// PM record: u32 version (3; below 3 nothing more is read), u32 count, then
// per entry u32 picture id and the 33-byte image layout record.
// FM record: u32 version (3), u32 count, then per entry u32 font id, u32 0.
// Entries are written in ascending id order.
//
// Main thread only.

#include "uia/Picture.h"
#include "vgl/BitmapFont.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class StreamReader;

namespace vgl {

class SkinResources;

/// One entry of a resource map: the loaded object (owned, null until loaded)
/// and its use count.
template <typename Object> class MapEntry {
public:
    MapEntry() = default;
    virtual ~MapEntry() = default;
    MapEntry(const MapEntry&) = delete;
    MapEntry& operator=(const MapEntry&) = delete;

    virtual void setObject(Object* value) { object.reset(value); }
    virtual bool read(StreamReader& in) = 0;
    virtual bool write(StreamReader& out) const = 0;

    std::unique_ptr<Object> object;
    std::uint32_t useCount = 0;
};

/// Objects of one kind by id, with the entries of the set's map record.
template <typename Object, typename Entry> class ResourceMap {
public:
    explicit ResourceMap(const SkinResources& skin)
        : m_skin(skin)
    {
    }
    virtual ~ResourceMap() { clearEntries(); }
    ResourceMap(const ResourceMap&) = delete;
    ResourceMap& operator=(const ResourceMap&) = delete;

    /// Reads map `mapId` of the set's resources; 0 is an empty map. False
    /// when the map resource is missing or unreadable.
    virtual bool load(std::uint32_t mapId);
    /// Deletes every entry with its object, whatever its use count.
    virtual void clear();
    /// The object of `id`, loaded on first use; every call counts one use,
    /// also one that returns null (a later call tries again).
    virtual Object* get(std::uint32_t id, bool flag);
    /// Gives one use back; true when the id is unknown or no use is left.
    virtual bool release(std::uint32_t id);
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;
    virtual std::unique_ptr<Entry> createEntry() const { return std::make_unique<Entry>(); }
    virtual Object* loadObject(Entry& entry, std::uint32_t id, bool flag) = 0;
    virtual const char* typeName() const = 0;

    bool loaded() const { return m_loaded; }
    std::size_t size() const { return m_entries.size(); }
    Entry* entry(std::uint32_t id) const;
    /// The use count of `id` (0 when unknown).
    int uses(std::uint32_t id) const;

protected:
    const SkinResources& m_skin;

private:
    void clearEntries();

    std::map<std::uint32_t, std::unique_ptr<Entry>> m_entries;
    bool m_loaded = false;
};

/// A picture map entry: the picture's layout, applied to the picture when it
/// is loaded; the setters forward to a loaded picture.
class SkinPicture : public MapEntry<uia::Picture>, public uia::ImageLayout {
public:
    SkinPicture() = default;
    ~SkinPicture() override = default;

    void setObject(uia::Picture* picture) override;
    /// Reads the layout record; the layout is then no longer the default.
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    void setAlphaFlag(bool on) override;
    void setOrientation(std::uint32_t o) override;
    void setFramesSideBySide(bool on) override;
    void setFrameCount(std::uint32_t n) override;
    void setFixedTopBottom(bool on) override;
    void setFixedLeftRight(bool on) override;
    void setTopBorder(std::uint32_t v) override;
    void setBottomBorder(std::uint32_t v) override;
    void setLeftBorder(std::uint32_t v) override;
    void setRightBorder(std::uint32_t v) override;

    bool layoutIsDefault = true;
};

/// A font map entry: the font; its record word is read and ignored.
class FontMapEntry : public MapEntry<BitmapFont> {
public:
    FontMapEntry() = default;
    ~FontMapEntry() override;
    void setObject(BitmapFont* value) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
};

/// True when a picture-map record fits a picture of that size: frames of at
/// least one pixel, each fixed border no larger than one frame. The loader leaves a
/// picture whose record does not fit unset.
bool layoutFits(const uia::ImageLayout& layout, int width, int height);

class PictureMapLoader : public ResourceMap<uia::Picture, SkinPicture> {
public:
    explicit PictureMapLoader(const SkinResources& skin)
        : ResourceMap(skin)
    {
    }
    ~PictureMapLoader() override;
    uia::Picture* loadObject(SkinPicture& entry, std::uint32_t id, bool flag) override
    {
        return loadPicture(entry, id, flag);
    }
    const char* typeName() const override { return "PM"; }
    uia::Picture* loadPicture(SkinPicture& entry, std::uint32_t id, bool flag);
};

class FontMapLoader : public ResourceMap<BitmapFont, FontMapEntry> {
public:
    FontMapLoader(const SkinResources& skin, PictureMapLoader* pictures)
        : ResourceMap(skin)
        , m_pictureLoader(pictures)
    {
    }
    ~FontMapLoader() override;
    BitmapFont* loadObject(FontMapEntry& entry, std::uint32_t id, bool flag) override
    {
        return loadFont(entry, id, flag);
    }
    const char* typeName() const override { return "FM"; }
    BitmapFont* loadFont(FontMapEntry& entry, std::uint32_t id, bool flag);
    PictureMapLoader* pictureLoader() const { return m_pictureLoader; }

private:
    PictureMapLoader* m_pictureLoader;
};

class SkinResources {
public:
    SkinResources();
    virtual ~SkinResources();
    SkinResources(const SkinResources&) = delete;
    SkinResources& operator=(const SkinResources&) = delete;

    /// A reader over resource `type`/`id` (the caller owns it), or null: the
    /// resources registered with addResource first, then the program's own.
    virtual std::unique_ptr<StreamReader> openResource(int id, const std::string& type) const;
    /// Loads picture map `pictureMapId` and font map `fontMapId` (0 = empty);
    /// true when the set is open. A failed open leaves the set closed.
    virtual bool open(std::uint32_t pictureMapId, std::uint32_t fontMapId);
    /// Deletes every font, then every picture, whatever their use counts.
    virtual void close();
    virtual std::unique_ptr<PictureMapLoader> createPictureLoader() const;
    virtual std::unique_ptr<FontMapLoader> createFontLoader(PictureMapLoader* pictures) const;

    /// Registers (or replaces) the bytes of resource `type`/`id`; they are
    /// copied. Used by tools and tests, and by sets built at run time.
    void addResource(const std::string& type, int id, const void* data, std::size_t size);

    bool isOpen() const { return m_isOpen; }
    /// The set's loaders; null while the set is closed.
    PictureMapLoader* pictureLoader() const { return m_pictures.get(); }
    FontMapLoader* fontLoader() const { return m_fonts.get(); }

private:
    std::map<std::pair<std::string, int>, std::vector<std::uint8_t>> m_resources;
    bool m_isOpen = false;
    std::unique_ptr<PictureMapLoader> m_pictures;
    std::unique_ptr<FontMapLoader> m_fonts;
};

} // namespace vgl
