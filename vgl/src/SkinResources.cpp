// Resources of a skin, looked up by type name and id, and the picture loader.
#include "vgl/SkinResources.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"

namespace vgl {

namespace {

/// A reader that owns the bytes it reads.
class OwnedMemoryReader : public MemoryReader {
public:
    explicit OwnedMemoryReader(std::vector<std::uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
        open(m_bytes.data(), static_cast<std::uint32_t>(m_bytes.size()));
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace

PictureMapLoader::~PictureMapLoader() = default;

uia::Picture* PictureMapLoader::get(std::uint32_t id, bool /*flag*/)
{
    Entry& e = m_entries[id];
    ++e.uses;
    if (!e.picture && !e.tried) {
        e.tried = true;
        std::unique_ptr<StreamReader> in = m_skin.openResource(static_cast<int>(id), "PICTURE");
        if (in) {
            auto picture = std::make_unique<uia::Picture>();
            if (picture->readTarga(*in, 0, true))
                e.picture = std::move(picture);
        }
    }
    return e.picture.get();
}

bool PictureMapLoader::release(std::uint32_t id)
{
    const auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.uses <= 0)
        return true;
    return --it->second.uses == 0;
}

void PictureMapLoader::clear()
{
    m_entries.clear();
}

int PictureMapLoader::uses(std::uint32_t id) const
{
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? 0 : it->second.uses;
}

SkinResources::SkinResources()
    : m_pictures(std::make_unique<PictureMapLoader>(*this))
{
}

SkinResources::~SkinResources() = default;

void SkinResources::addResource(const std::string& type, int id, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_resources[{type, id}] = std::vector<std::uint8_t>(bytes, bytes + size);
}

std::unique_ptr<StreamReader> SkinResources::openResource(int id, const std::string& type) const
{
    const auto it = m_resources.find({type, id});
    if (it == m_resources.end())
        return nullptr;
    return std::make_unique<OwnedMemoryReader>(it->second);
}

} // namespace vgl
