// Sample members of hostile container files read through readContainerSample
// over the file in memory: the member "kick.wav" at the root and "d/s.aif"
// one folder down. The first byte picks the load options.
#include "Engine/Samples/ContainerSampleReader.h"

#include "SampleReaderFuzz.h"

using namespace zorvik;

namespace {

LocationPath nested()
{
    LocationPath p;
    p.appendItem(LocationItem(LocationItem::kDirectory, String("d")));
    p.appendItem(LocationItem(LocationItem::kFile, String("s.aif")));
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::runSampleReader(data, size, [](SampleData& s, File& f, bool load) {
        static const LocationPath members[] = {LocationPath(String("kick.wav"), false), nested()};
        int result = kSampleCannotOpen;
        for (const LocationPath& inside : members) {
            result = readContainerSample(s, f, inside, load);
            if (result == kSampleOk)
                break;
        }
        return result;
    });
}
