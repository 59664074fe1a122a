// Samples of hostile SoundFont files read through readSf2Sample: up to 16
// listed samples, each alone and as a pair with the sample its link names.
// The first byte picks the load options; the bank is served from memory.
#include "Engine/Import/Sf2File.h"
#include "Engine/Import/Sf2SampleReader.h"

#include "MemorySf2File.h"
#include "SampleReaderFuzz.h"

using namespace zorvik;

namespace {

const LocationPath& bankPath()
{
    static const LocationPath p = [] {
        LocationPath q;
        q.fromText(String("/fuzz/bank.sf2"), LocationPath::kSlash);
        return q;
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::makeEngineHeapOnce();
    if (size < 1)
        return 0;
    const uint8_t options = data[0];
    fuzz::MemorySf2File sf(data + 1, size - 1);
    if (!sf.readSampleHeaders(bankPath()))
        return 0;
    std::vector<const Sf2SampleHeader*> headers;
    for (const Sf2SampleHeader* h : sf.sampleHeaders)
        headers.push_back(h);
    for (std::size_t i = 0; i < headers.size() && i < 16; ++i) {
        const String name = headers[i]->name();
        const std::uint16_t link = headers[i]->sampleLink();
        const String partner = link < headers.size() ? headers[link]->name() : String();
        for (const String& member : {String(), partner}) {
            LocationPath item;
            if (!item.makeSf2ItemPath(bankPath(), name.c_str(), member.c_str(), nullptr))
                continue;
            SampleData sample;
            sample.sf2File = &sf;
            const bool loadData = fuzz::applyOptions(sample, static_cast<uint8_t>(options & ~8));
            if (readSf2Sample(sample, item, loadData) == kSampleOk)
                fuzz::checkReadSample(sample);
        }
    }
    return 0;
}
