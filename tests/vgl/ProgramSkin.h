#pragma once
// A skin set read from the program's embedded resource table.

#include "gp/ByteStream.h"
#include "resources/ProgramResources.h"
#include "vgl/SkinResources.h"

#include <memory>
#include <string>

namespace vgltest {

class ProgramSkin : public vgl::SkinResources {
public:
    std::unique_ptr<StreamReader> openResource(int id, const std::string& type) const override
    {
        if (id < 0 || id > 0xFFFF)
            return nullptr;
        auto r = std::make_unique<ResourceFile>();
        if (!r->open(programResources(), static_cast<std::uint16_t>(id), type.c_str()))
            return nullptr;
        return r;
    }
};

} // namespace vgltest
