// The SoundFont file model over hostile files: directory, preset and sample
// headers, and the points of the listed samples.
#include "Engine/Import/Sf2File.h"

#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>

using namespace zorvik;

namespace {

class FuzzSf2File : public Sf2File {
public:
    FuzzSf2File(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

protected:
    std::unique_ptr<File> openFile(const LocationPath&) override
    {
        return std::make_unique<fuzz::MemoryFile>(m_data, m_size);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LocationPath path;
    path.fromText(String("/fuzz/bank.sf2"), LocationPath::kSlash);
    FuzzSf2File sf(data, size);
    if (!sf.readSampleHeaders(path))
        return 0;
    for (int i = 0; i < sf.presetCount; ++i)
        (void)sf.presetName(i);
    int read = 0;
    std::vector<std::int16_t> points;
    for (Sf2SampleHeader* h : sf.sampleHeaders) {
        if (++read > 64)
            break;
        sf.readSamplePoints(*h, points);
        (void)sf.findSample(h->name().c_str());
    }
    return 0;
}
