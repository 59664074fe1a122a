// Resources of a skin, looked up by type name and id.
#include "vgl/SkinResources.h"

#include "gp/ByteStream.h"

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

void SkinResources::addResource(const std::string& type, int id, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_resources[{type, id}] = std::vector<std::uint8_t>(bytes, bytes + size);
}

std::unique_ptr<StreamReader> SkinResources::openStream(const std::string& type, int id) const
{
    const auto it = m_resources.find({type, id});
    if (it == m_resources.end())
        return nullptr;
    return std::make_unique<OwnedMemoryReader>(it->second);
}

} // namespace vgl
