// Skins: the resource maps, their entries and the opening of a set.
#include "vgl/SkinResources.h"

#include "gp/ByteStream.h"
#include "uia/Application.h"
#include "uia/Picture.h"
#include "vgl/BitmapFont.h"

#include <algorithm>

namespace vgl {

namespace {

/// A reader that owns the bytes it reads.
class OwnedMemoryReader : public MemoryReader {
public:
    // The vector is moved into the member first and opened afterwards, so the reader points at the
    // member's buffer and not at the parameter, which dies with the constructor.
    explicit OwnedMemoryReader(std::vector<std::uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
        open(m_bytes.data(), static_cast<std::uint32_t>(m_bytes.size()));
    }

private:
    // Must not be resized or replaced once open() has been given its address.
    std::vector<std::uint8_t> m_bytes;
};

} // namespace

// --- ResourceMap ---

template <typename Object, typename Entry> bool ResourceMap<Object, Entry>::load(std::uint32_t mapId)
{
    // Id 0 means that the skin has no such map. That counts as loaded and leaves it without listed
    // entries; get() then creates them on demand.
    if (mapId == 0) {
        m_loaded = true;
        return true;
    }
    std::unique_ptr<StreamReader> in = m_skin.openResource(static_cast<int>(mapId), typeName());
    // Fails when the resource is absent. A damaged map does not fail, because read() drops its
    // entries and still returns true.
    m_loaded = in != nullptr && read(*in);
    return m_loaded;
}

template <typename Object, typename Entry> void ResourceMap<Object, Entry>::clearEntries()
{
    // Objects may give uses back to another map while they are deleted; take
    // the entries out first so that nothing walks a half-destroyed map.
    std::map<std::uint32_t, std::unique_ptr<Entry>> entries;
    // Objects are deleted whatever their use count, so pointers handed out by get() are dead
    // afterwards.
    entries.swap(m_entries);
    entries.clear();
    m_loaded = false;
}

template <typename Object, typename Entry> void ResourceMap<Object, Entry>::clear()
{
    clearEntries();
}

template <typename Object, typename Entry>
Object* ResourceMap<Object, Entry>::get(std::uint32_t id, bool flag)
{
    // An id missing from the map gets a fresh entry, so resources can be used without being
    // listed. The reference stays good if other ids are inserted while loading, since std::map
    // does not move its nodes.
    std::unique_ptr<Entry>& slot = m_entries[id];
    if (!slot)
        slot = createEntry();
    Entry& e = *slot;
    // The object is loaded on first use, and again after its last use was released. loadObject()
    // may adjust the entry, which is why setObject() comes after it. Later calls share the same
    // object.
    if (!e.object) {
        if (Object* object = loadObject(e, id, flag))
            e.setObject(object);
    }
    ++e.useCount;
    return e.object.get();
}

template <typename Object, typename Entry> bool ResourceMap<Object, Entry>::release(std::uint32_t id)
{
    // An unknown id counts as released. The result tells whether no uses are left: after two calls
    // of get(), the first release returns false, the second deletes the object and returns true.
    const auto it = m_entries.find(id);
    if (it == m_entries.end())
        return true;
    Entry& e = *it->second;
    // The guard stops a surplus release from wrapping the unsigned count.
    if (e.useCount > 0)
        --e.useCount;
    // Only the object goes. The entry keeps its layout, so a later get() reloads the picture with
    // the same settings.
    if (e.useCount == 0 && e.object)
        e.object.reset();
    return e.useCount == 0;
}

template <typename Object, typename Entry> bool ResourceMap<Object, Entry>::read(StreamReader& in)
{
    // Records below version 3 are accepted without reading further, and existing entries stay.
    if (in.readU32() < 3)
        return true;
    const std::uint32_t count = in.readU32();
    clear();
    // The count is not trusted: every entry is read from the stream, and the
    // first entry that cannot be read ends the map.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = in.readU32();
        // Checked right after the id, so a read past the end does not create an entry. One bad
        // entry discards them all instead of leaving half a map.
        if (!in.ok()) {
            clear();
            break;
        }
        // An id that occurs twice reads into the same entry, so the later record wins.
        std::unique_ptr<Entry>& slot = m_entries[id];
        if (!slot)
            slot = createEntry();
        if (!slot->read(in)) {
            clear();
            break;
        }
    }
    m_loaded = true;
    return true;
}

template <typename Object, typename Entry> bool ResourceMap<Object, Entry>::write(StreamReader& out) const
{
    // Matches read(): version, count, then id and record for each entry in ascending id order.
    // Entries that get() created on demand are written too.
    out.writeU32(3);
    out.writeU32(static_cast<std::uint32_t>(m_entries.size()));
    for (const auto& [id, e] : m_entries) {
        out.writeU32(id);
        e->write(out);
    }
    return out.ok();
}

template <typename Object, typename Entry> Entry* ResourceMap<Object, Entry>::entry(std::uint32_t id) const
{
    // Looks the id up without creating an entry, unlike get().
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? nullptr : it->second.get();
}

template <typename Object, typename Entry> int ResourceMap<Object, Entry>::uses(std::uint32_t id) const
{
    const Entry* e = entry(id);
    return e == nullptr ? 0 : static_cast<int>(e->useCount);
}

// The template bodies are in this source file, so the instantiations other sources link against
// are made here. A map of another type needs its own line.
template class ResourceMap<uia::Picture, SkinPicture>;
template class ResourceMap<BitmapFont, FontMapEntry>;

// --- SkinPicture ---

void SkinPicture::setObject(uia::Picture* picture)
{
    object.reset(picture);
    if (picture == nullptr)
        return;
    picture->setAlphaFlag(hasAlpha);
    picture->setOrientation(orientation);
    picture->setFrameCount(frameCount);
    picture->setFixedTopBottom((fixedBorders & 1u) != 0);
    picture->setFixedLeftRight((fixedBorders & 2u) != 0);
    picture->setTopBorder(topBorder);
    picture->setBottomBorder(bottomBorder);
    picture->setLeftBorder(leftBorder);
    picture->setRightBorder(rightBorder);
}

bool SkinPicture::read(StreamReader& in)
{
    // A layout from a record counts as set, so loadPicture() will not replace its alpha flag with
    // the one found in the image.
    layoutIsDefault = false;
    return ImageLayout::read(in);
}

bool SkinPicture::write(StreamReader& out) const
{
    return ImageLayout::write(out);
}

// This setter and those below change the entry first and then the loaded picture, if there is one.
// The entry's copy outlives the picture and is applied again by setObject().
void SkinPicture::setAlphaFlag(bool on)
{
    ImageLayout::setAlphaFlag(on);
    if (object)
        object->setAlphaFlag(on);
}

void SkinPicture::setOrientation(std::uint32_t o)
{
    ImageLayout::setOrientation(o);
    if (object)
        object->setOrientation(o);
}

void SkinPicture::setFramesSideBySide(bool on)
{
    // Orientation 2 puts frames next to each other, 1 stacks them. Going through setOrientation()
    // also updates the loaded picture.
    setOrientation(on ? 2u : 1u);
}

void SkinPicture::setFrameCount(std::uint32_t n)
{
    ImageLayout::setFrameCount(n);
    if (object)
        object->setFrameCount(n);
}

void SkinPicture::setFixedTopBottom(bool on)
{
    ImageLayout::setFixedTopBottom(on);
    if (object)
        object->setFixedTopBottom(on);
}

void SkinPicture::setFixedLeftRight(bool on)
{
    ImageLayout::setFixedLeftRight(on);
    if (object)
        object->setFixedLeftRight(on);
}

void SkinPicture::setTopBorder(std::uint32_t v)
{
    ImageLayout::setTopBorder(v);
    if (object)
        object->setTopBorder(v);
}

void SkinPicture::setBottomBorder(std::uint32_t v)
{
    ImageLayout::setBottomBorder(v);
    if (object)
        object->setBottomBorder(v);
}

void SkinPicture::setLeftBorder(std::uint32_t v)
{
    ImageLayout::setLeftBorder(v);
    if (object)
        object->setLeftBorder(v);
}

void SkinPicture::setRightBorder(std::uint32_t v)
{
    ImageLayout::setRightBorder(v);
    if (object)
        object->setRightBorder(v);
}

// --- FontMapEntry ---

FontMapEntry::~FontMapEntry() = default;

void FontMapEntry::setObject(BitmapFont* value)
{
    object.reset(value);
}

bool FontMapEntry::read(StreamReader& in)
{
    // Font entries have no settings. The word is read only to stay in step with write(), which
    // puts a zero there.
    in.readU32();
    return in.ok();
}

bool FontMapEntry::write(StreamReader& out) const
{
    out.writeU32(0);
    return out.ok();
}

// --- the loaders ---

bool layoutFits(const uia::ImageLayout& layout, int width, int height)
{
    // Every frame keeps at least one pixel along the frame axis, and each fixed
    // border lies inside one frame. Borders that together leave no middle are
    // kept: stretching then draws nothing, the frames still draw.
    const std::uint64_t frames = std::max<std::uint32_t>(layout.frameCount, 1);
    const bool vertical = layout.orientation == 1;
    const std::uint64_t axis = static_cast<std::uint64_t>(vertical ? height : width);
    // Negative sizes are tested first because they would turn huge in the unsigned axis. An axis
    // of 0 is treated as 1, so an empty picture with a single frame passes. A height of 10 with 11
    // stacked frames is refused.
    if (width < 0 || height < 0 || frames > std::max<std::uint64_t>(axis, 1))
        return false;
    const std::uint64_t frameW = vertical ? std::uint64_t(width) : std::uint64_t(width) / frames;
    const std::uint64_t frameH = vertical ? std::uint64_t(height) / frames : std::uint64_t(height);
    // Each border is compared on its own and only when its pair is switched on. At height 100 with
    // 4 stacked frames a frame is 25 high: a top border of 30 is refused, while 20 at the top and
    // 20 at the bottom pass.
    if ((layout.fixedBorders & 1u) && (layout.topBorder > frameH || layout.bottomBorder > frameH))
        return false;
    if ((layout.fixedBorders & 2u) && (layout.leftBorder > frameW || layout.rightBorder > frameW))
        return false;
    return true;
}

PictureMapLoader::~PictureMapLoader() = default;

// Returns an owning raw pointer, which get() hands to setObject(). Until then the unique_ptr
// deletes the picture on every failing path.
uia::Picture* PictureMapLoader::loadPicture(SkinPicture& entry, std::uint32_t id, bool /*flag*/)
{
    std::unique_ptr<StreamReader> in = m_skin.openResource(static_cast<int>(id), "PICTURE");
    if (!in)
        return nullptr;
    auto picture = std::make_unique<uia::Picture>();
    if (!picture->readTarga(*in, 0, entry.layoutIsDefault))
        return nullptr;
    if (!layoutFits(entry, picture->width(), picture->height()))
        return nullptr; // a record that does not fit its picture leaves it unset
    // With no recorded layout the alpha flag comes from the image. Clearing the mark makes it
    // stick: the next load uses the stored value.
    if (entry.layoutIsDefault) {
        entry.hasAlpha = picture->hasAlpha;
        entry.layoutIsDefault = false;
    }
    return picture.release();
}

FontMapLoader::~FontMapLoader() = default;

BitmapFont* FontMapLoader::loadFont(FontMapEntry& /*entry*/, std::uint32_t id, bool /*flag*/)
{
    // A font draws with pictures from this loader, so without one it cannot be opened.
    if (m_pictureLoader == nullptr)
        return nullptr;
    std::unique_ptr<StreamReader> in = m_skin.openResource(static_cast<int>(id), "FNT");
    if (!in)
        return nullptr;
    auto font = std::make_unique<BitmapFont>();
    if (!font->read(*in))
        return nullptr;
    // The font keeps working with the picture loader from here on, which is why the picture map
    // has to outlive the fonts.
    font->open(m_pictureLoader);
    return font.release();
}

// --- SkinResources ---

SkinResources::SkinResources() = default;

SkinResources::~SkinResources()
{
    close();
}

// Copies the bytes, so the caller may free its buffer afterwards. Adding the same type and id
// again replaces the earlier data.
void SkinResources::addResource(const std::string& type, int id, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_resources[{type, id}] = std::vector<std::uint8_t>(bytes, bytes + size);
}

std::unique_ptr<StreamReader> SkinResources::openResource(int id, const std::string& type) const
{
    const auto it = m_resources.find({type, id});
    // Added resources take precedence over those of the application. The reader gets its own copy,
    // so it stays usable if the entry is replaced while it is being read.
    if (it != m_resources.end())
        return std::make_unique<OwnedMemoryReader>(it->second);
    const uia::Application* app = uia::Application::instance();
    // Application resource ids have 16 bits. Without the range test the cast below would wrap, and
    // 65537 would open resource 1.
    if (app == nullptr || id < 0 || id > 0xFFFF)
        return nullptr;
    return std::unique_ptr<StreamReader>(app->openResource(static_cast<std::uint16_t>(id), type.c_str(), 1));
}

// If already open, this returns true and ignores the ids; call close() first to switch maps.
// Pictures come before fonts because the font loader is given the picture loader.
bool SkinResources::open(std::uint32_t pictureMapId, std::uint32_t fontMapId)
{
    if (m_isOpen)
        return true;
    m_pictures = createPictureLoader();
    bool ok = m_pictures->load(pictureMapId);
    if (ok) {
        m_fonts = createFontLoader(m_pictures.get());
        ok = m_fonts->load(fontMapId);
    }
    if (!ok) {
        m_isOpen = true; // so that close() tears down what was built
        close();
        return false;
    }
    m_isOpen = true;
    return true;
}

// Does nothing when not open, so the destructor can call it after an explicit close. Added
// resources are kept, which allows opening again.
void SkinResources::close()
{
    if (!m_isOpen)
        return;
    // Fonts give their pictures back while they are deleted: fonts first.
    if (m_fonts)
        m_fonts->clear();
    m_fonts.reset();
    if (m_pictures)
        m_pictures->clear();
    m_pictures.reset();
    m_isOpen = false;
}

std::unique_ptr<PictureMapLoader> SkinResources::createPictureLoader() const
{
    return std::make_unique<PictureMapLoader>(*this);
}

std::unique_ptr<FontMapLoader> SkinResources::createFontLoader(PictureMapLoader* pictures) const
{
    return std::make_unique<FontMapLoader>(*this, pictures);
}

} // namespace vgl
