// A SoundFont file model whose file is a fuzz input in memory.
#pragma once

#include "Engine/Import/Sf2File.h"
#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>
#include <memory>

namespace zorvik::fuzz {

class MemorySf2File final : public Sf2File {
public:
    MemorySf2File(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

protected:
    std::unique_ptr<File> openFile(const LocationPath&) override
    {
        return std::make_unique<MemoryFile>(m_data, m_size);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace zorvik::fuzz
