#pragma once
// The source of a form's resources: FRM streams by type and id. Resources are
// byte blocks registered by type name and id (embedded tables, tests).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class StreamReader;

namespace vgl {

class SkinResources {
public:
    SkinResources() = default;
    virtual ~SkinResources() = default;
    SkinResources(const SkinResources&) = delete;
    SkinResources& operator=(const SkinResources&) = delete;

    /// Registers (or replaces) the bytes of resource `type`/`id`; they are copied.
    void addResource(const std::string& type, int id, const void* data, std::size_t size);
    /// A reader over the resource, or null when there is none.
    virtual std::unique_ptr<StreamReader> openStream(const std::string& type, int id) const;

private:
    std::map<std::pair<std::string, int>, std::vector<std::uint8_t>> m_resources;
};

} // namespace vgl
