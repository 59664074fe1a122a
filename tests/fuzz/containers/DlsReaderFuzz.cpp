// The DLS and Giga reader over hostile files: the chunk walk into the
// collection, then the segment index and frame count of every wave read.
#include "Engine/Samples/DlsReader.h"

#include "fuzz/engine_base/MemoryFile.h"

#include <cstdint>

using namespace zorvik;

namespace {

class FuzzDlsReader : public DlsReader {
public:
    FuzzDlsReader(const uint8_t* data, size_t size)
        : DlsReader(kProductFeatureFlags | kFeatureGigaDls)
        , m_data(data)
        , m_size(size)
    {
    }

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
    path.fromText(String("/fuzz/bank.gig"), LocationPath::kSlash);
    FuzzDlsReader reader(data, size);
    reader.read(path);
    const DlsCollection* c = reader.collection();
    if (!c)
        return 0;
    for (int w = 0; w < c->waveCount() && w < 64; ++w)
        reader.waveFrameCount(w);
    return 0;
}
