// Writes a DLS file and a Giga file with libgig, for the reader tests: five
// waves (one of them stereo) of known lengths, rates and points, and one
// instrument with a region. Prints one line per wave: name, channels, rate,
// frames. Usage: write_libgig_banks <folder>
#include <DLS.h>
#include <gig.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWaves = 5;
constexpr unsigned kFrames[kWaves] = {1000, 2345, 77, 4096, 513};

int channelsOf(int i)
{
    return i == 3 ? 2 : 1;
}
std::uint32_t rateOf(int i)
{
    return 22050 + 1000 * static_cast<std::uint32_t>(i);
}
/// Point k of wave i (interleaved for the stereo wave).
std::int16_t pointOf(int i, std::size_t k)
{
    return static_cast<std::int16_t>(k * 7 + static_cast<std::size_t>(i) * 1000);
}

template <class File, class Sample> void describe(Sample* s, int i)
{
    s->Channels = static_cast<std::uint16_t>(channelsOf(i));
    s->BitDepth = 16;
    s->SamplesPerSecond = rateOf(i);
    s->FrameSize = 2 * s->Channels;
    s->BlockAlign = static_cast<std::uint16_t>(s->FrameSize);
    s->AverageBytesPerSecond = s->SamplesPerSecond * s->FrameSize;
    s->pInfo->Name = "wave" + std::to_string(i);
    s->Resize(kFrames[i]);
}

template <class File, class Sample> void writeBank(const std::string& path)
{
    File f;
    for (int i = 0; i < kWaves; ++i)
        describe<File, Sample>(static_cast<Sample*>(f.AddSample()), i);
    auto* instrument = f.AddInstrument();
    instrument->pInfo->Name = "inst";
    instrument->AddRegion()->SetSample(f.GetFirstSample());
    f.Save(path);
    int i = 0;
    for (auto* s = f.GetFirstSample(); s; s = f.GetNextSample(), ++i) {
        std::vector<std::int16_t> points(kFrames[i] * static_cast<unsigned>(channelsOf(i)));
        for (std::size_t k = 0; k < points.size(); ++k)
            points[k] = pointOf(i, k);
        s->Write(points.data(), kFrames[i]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string folder = argv[1];
    try {
        writeBank<DLS::File, DLS::Sample>(folder + "/libgig.dls");
        writeBank<gig::File, gig::Sample>(folder + "/libgig.gig");
    } catch (...) {
        return 1;
    }
    for (int i = 0; i < kWaves; ++i)
        std::printf("wave%d %d %u %u\n", i, channelsOf(i), rateOf(i), kFrames[i]);
    return 0;
}
