// The WAV sample reader over hostile files.
#include "SampleReaderFuzz.h"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::runSampleReader(
        data, size, [](SampleData& s, File& f, bool load) { return readWaveImage(s, f, load, 0); });
}
