// Samples of hostile AKAI media read through readAkaiSample: every sample of
// every volume (up to 32 in all), each with its stereo partner when the
// medium names one, with load options that change from sample to sample.
// The medium lives in memory (MemoryAkaiMedium.h).
#include "Engine/Samples/SampleFiles.h"

#include "MemoryAkaiMedium.h"
#include "SampleReaderFuzz.h"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::makeEngineHeapOnce();
    auto transport = std::make_unique<fuzz::MemoryAkaiTransport>();
    if (!transport->parse(data, size))
        return 0;
    akaiLibraryCreate();
    akai::TAkaiLibrary* library = akai::akaiLibraryInstance();
    library->disk.scanRoots.sys = "/nonexistent-sysfs";
    int32_t devices = 0;
    akaiCountDevices(&devices);
    auto device = std::make_unique<akai::TAkaiDevice>();
    device->transport = std::move(transport);
    const int32_t index = static_cast<int32_t>(library->disk.addDevice(std::move(device)));
    akaiSelectDevice(index);
    int32_t partitions = 0;
    int loaded = 0;
    if (akaiDeviceReady() && akaiCountPartitions(&partitions) == kAkaiOk) {
        for (int32_t p = 0; p < partitions && p < 4; ++p) {
            int32_t volumes = 0;
            if (akaiCountVolumes(p, &volumes) != kAkaiOk)
                continue;
            for (int32_t v = 0; v < volumes && v < 4; ++v) {
                AkaiVolumeInfo info{};
                if (akaiGetVolumeInfo(p, v, &info) != kAkaiOk)
                    continue;
                for (int32_t i = 0; i < info.sampleCount && loaded < 32; ++i, ++loaded) {
                    char name[kAkaiNameSize];
                    if (akaiGetSampleName(&info, i, name) != kAkaiOk)
                        continue;
                    char base[kAkaiNameSize] = {}, partner[kAkaiNameSize] = {};
                    const bool pair
                        = akaiFindStereoPartner(&info, name, base, partner) == kAkaiOk && base[0] != '\0';
                    LocationPath path;
                    if (!path.makeAkaiPath(index, p, v, name, pair ? partner : nullptr, nullptr))
                        continue;
                    SampleData sample;
                    // Each sample with other load options (never a window).
                    const bool loadData
                        = fuzz::applyOptions(sample, static_cast<uint8_t>((loaded * 0x25) & ~8));
                    if (readAkaiSample(sample, path, loadData) == kSampleOk)
                        fuzz::checkReadSample(sample);
                }
            }
        }
    }
    akaiLibraryDestroy();
    return 0;
}
