// Writes DLS and Giga files with libgig, for the reader and importer tests.
//
//   write_libgig_banks <folder>
//     libgig.dls and libgig.gig: five waves (one of them stereo) of known
//     lengths, rates and points, and one instrument with a region. Prints one
//     line per wave: name, channels, rate, frames.
//   write_libgig_banks --fields <folder> NAME=VALUE[,NAME=VALUE...] ...
//     base.gig, one program "probe" with one region and one dimension
//     region, and for each argument "<argument>.gig", the same with those
//     fields of the dimension region set (the names are listed in fields()).
//   write_libgig_banks --programs <folder>
//     programs.gig: the programs of the importer tests (see writePrograms).
//   write_libgig_banks --many <folder>
//     many.gig: a program of more zones than an instrument holds (writeMany).
//   write_libgig_banks --versions <folder>
//     v2.gig and v3.gig: the same program in libgig's version 2 and its
//     default version 3 layout (writeVersions).
#include <DLS.h>
#include <gig.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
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

// --- single fields -------------------------------------------------------

using Setter = std::function<void(gig::DimensionRegion&, double)>;

const std::map<std::string, Setter>& fields()
{
    using D = gig::DimensionRegion;
    static const std::map<std::string, Setter> table = {
        {"EG1Attack", [](D& d, double v) { d.EG1Attack = v; }},
        {"EG1Decay1", [](D& d, double v) { d.EG1Decay1 = v; }},
        {"EG1Sustain", [](D& d, double v) { d.EG1Sustain = static_cast<std::uint16_t>(v); }},
        {"EG1Release", [](D& d, double v) { d.EG1Release = v; }},
        {"EG2Attack", [](D& d, double v) { d.EG2Attack = v; }},
        {"EG2Decay1", [](D& d, double v) { d.EG2Decay1 = v; }},
        {"EG2Sustain", [](D& d, double v) { d.EG2Sustain = static_cast<std::uint16_t>(v); }},
        {"EG2Release", [](D& d, double v) { d.EG2Release = v; }},
        {"EG3Attack", [](D& d, double v) { d.EG3Attack = v; }},
        {"EG3Depth", [](D& d, double v) { d.EG3Depth = static_cast<std::int16_t>(v); }},
        {"LFO1Frequency", [](D& d, double v) { d.LFO1Frequency = v; }},
        {"LFO1InternalDepth", [](D& d, double v) { d.LFO1InternalDepth = static_cast<std::uint16_t>(v); }},
        {"LFO2Frequency", [](D& d, double v) { d.LFO2Frequency = v; }},
        {"LFO2InternalDepth", [](D& d, double v) { d.LFO2InternalDepth = static_cast<std::uint16_t>(v); }},
        {"LFO3Frequency", [](D& d, double v) { d.LFO3Frequency = v; }},
        {"LFO3InternalDepth", [](D& d, double v) { d.LFO3InternalDepth = static_cast<std::int16_t>(v); }},
        {"VCFEnabled", [](D& d, double v) { d.VCFEnabled = v != 0; }},
        {"VCFType", [](D& d, double v) { d.VCFType = static_cast<gig::vcf_type_t>(static_cast<int>(v)); }},
        {"VCFCutoff", [](D& d, double v) { d.VCFCutoff = static_cast<std::uint8_t>(v); }},
        {"VCFResonance", [](D& d, double v) { d.VCFResonance = static_cast<std::uint8_t>(v); }},
        {"VCFVelocityScale", [](D& d, double v) { d.SetVCFVelocityScale(static_cast<std::uint8_t>(v)); }},
        {"VelocityResponseDepth",
            [](D& d, double v) { d.SetVelocityResponseDepth(static_cast<std::uint8_t>(v)); }},
        {"ReleaseTriggerDecay", [](D& d, double v) { d.ReleaseTriggerDecay = static_cast<std::uint8_t>(v); }},
        {"CrossfadeInStart", [](D& d, double v) { d.Crossfade.in_start = static_cast<std::uint8_t>(v); }},
        {"CrossfadeInEnd", [](D& d, double v) { d.Crossfade.in_end = static_cast<std::uint8_t>(v); }},
        {"CrossfadeOutStart", [](D& d, double v) { d.Crossfade.out_start = static_cast<std::uint8_t>(v); }},
        {"CrossfadeOutEnd", [](D& d, double v) { d.Crossfade.out_end = static_cast<std::uint8_t>(v); }},
        {"AttenuationVelocity",
            [](D& d, double) { d.AttenuationController.type = gig::attenuation_ctrl_t::type_velocity; }},
        {"AttenuationCC",
            [](D& d, double v) {
                d.AttenuationController.type = gig::attenuation_ctrl_t::type_controlchange;
                d.AttenuationController.controller_number = static_cast<std::uint32_t>(v);
            }},
        {"InvertAttenuationController", [](D& d, double v) { d.InvertAttenuationController = v != 0; }},
        {"PitchTrack", [](D& d, double v) { d.PitchTrack = v != 0; }},
        {"Pan", [](D& d, double v) { d.Pan = static_cast<std::int8_t>(v); }},
        {"VelocityUpperLimit", [](D& d, double v) { d.VelocityUpperLimit = static_cast<std::uint8_t>(v); }},
    };
    return table;
}

/// A file of gig version 2 (five dimensions, 32 dimension regions).
void useVersion2(gig::File& f)
{
    if (f.pVersion)
        *f.pVersion = gig::File::VERSION_2;
}

std::vector<std::int16_t> sine(double hz, double rate, unsigned frames, int channels, double second = 0)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * static_cast<unsigned>(channels));
    for (unsigned k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c) {
            const double f = c == 1 && second > 0 ? second : hz;
            out[k * static_cast<unsigned>(channels) + static_cast<unsigned>(c)]
                = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * f * k / rate)));
        }
    return out;
}

gig::Sample* addWave(gig::File& f, const std::string& name, int channels, unsigned frames)
{
    auto* s = f.AddSample();
    s->Channels = static_cast<std::uint16_t>(channels);
    s->BitDepth = 16;
    s->SamplesPerSecond = 44100;
    s->FrameSize = static_cast<std::uint16_t>(2 * channels);
    s->BlockAlign = s->FrameSize;
    s->AverageBytesPerSecond = s->SamplesPerSecond * s->FrameSize;
    s->pInfo->Name = name;
    s->Resize(frames);
    return s;
}

/// Writes the probe program with the fields of "NAME=VALUE[,NAME=VALUE...]"
/// set; false for a name not in the table.
bool writeFields(const std::string& path, const std::string& assignments)
{
    gig::File f;
    useVersion2(f);
    auto* s = addWave(f, "w", 1, 64);
    auto* ins = f.AddInstrument();
    ins->pInfo->Name = "probe";
    auto* r = ins->AddRegion();
    r->SetSample(s);
    gig::DimensionRegion* d = r->pDimensionRegions[0];
    d->pSample = s;
    std::size_t from = 0;
    while (from < assignments.size()) {
        std::size_t to = assignments.find(',', from);
        if (to == std::string::npos)
            to = assignments.size();
        const std::string one = assignments.substr(from, to - from);
        const std::size_t eq = one.find('=');
        if (eq == std::string::npos || fields().count(one.substr(0, eq)) == 0)
            return false;
        fields().at(one.substr(0, eq))(*d, std::stod(one.substr(eq + 1)));
        from = to + 1;
    }
    f.Save(path);
    const std::vector<std::int16_t> points(64, 0);
    s->Write(const_cast<std::int16_t*>(points.data()), 64);
    return true;
}

// --- programs of the importer tests --------------------------------------

void addDimension(gig::Region* r, gig::dimension_t type, int bits, int zones)
{
    gig::dimension_def_t d{};
    d.dimension = type;
    d.bits = static_cast<std::uint8_t>(bits);
    d.zones = static_cast<std::uint8_t>(zones);
    r->AddDimension(&d);
}

struct Wave {
    gig::Sample* sample;
    std::vector<std::int16_t> points;
};

/// Programs (in this order):
///   "Vel"      0..127, a velocity dimension of 3 zones, upper limits 40, 80, 127
///   "Vel41"    the same with 40, 41, 127
///   "Stereo"   one stereo wave (440 Hz left, 660 Hz right), sample-channel dimension
///   "KeyCC"    36..47, a keyboard dimension of 4 zones, then modulation wheel of 4
///   "RlsLayer" release trigger (decay 0 / 7), then a layer dimension with crossfade
///   "Dup"      two regions, 0..59 and 60..127, playing waves named "N" (the
///              pool holds three "N"); root 69, unity-note sine of 440 Hz
///   "Tuned"    one region, fine tune 50 cents, a stored attenuation of -6 dB (libgig's
///              gain), pan hard left (-64, stored 127), a loop 100..1099
///   "RoundRobin" one region, a round-robin dimension of 2 zones: "mono" (440 Hz)
///              then "high" (880 Hz); root 69
///   "Random"   the same with a random dimension
/// Prints one line per wave: index, name, channels, frames.
void writePrograms(const std::string& path)
{
    gig::File f;
    useVersion2(f);
    std::vector<Wave> waves;
    auto wave = [&](const std::string& name, int channels, double hz, double second = 0) {
        const unsigned frames = 4410;
        waves.push_back({addWave(f, name, channels, frames), sine(hz, 44100, frames, channels, second)});
        return waves.back().sample;
    };
    gig::Sample* mono = wave("mono", 1, 440);
    gig::Sample* stereo = wave("pair", 2, 440, 660);
    gig::Sample* n0 = wave("N", 1, 440);
    gig::Sample* n1 = wave("N", 1, 880);
    wave("n", 1, 220);
    gig::Sample* high = wave("high", 1, 880);

    auto program = [&](const char* name) {
        auto* ins = f.AddInstrument();
        ins->pInfo->Name = name;
        return ins;
    };
    auto fill = [](gig::Region* r, gig::Sample* s) {
        for (unsigned i = 0; i < r->DimensionRegions; ++i) {
            r->pDimensionRegions[i]->pSample = s;
            r->pDimensionRegions[i]->UnityNote = 69;
        }
    };

    const int limits[2][3] = {{40, 80, 127}, {40, 41, 127}};
    for (int v = 0; v < 2; ++v) {
        auto* r = program(v == 0 ? "Vel" : "Vel41")->AddRegion();
        r->SetSample(mono);
        addDimension(r, gig::dimension_velocity, 2, 3);
        fill(r, mono);
        for (unsigned i = 0; i < r->DimensionRegions; ++i)
            r->pDimensionRegions[i]->VelocityUpperLimit
                = static_cast<std::uint8_t>(limits[v][std::min(i, 2u)]);
    }
    {
        auto* r = program("Stereo")->AddRegion();
        r->SetSample(stereo);
        addDimension(r, gig::dimension_samplechannel, 1, 2);
        fill(r, stereo);
    }
    {
        auto* r = program("KeyCC")->AddRegion();
        r->SetKeyRange(36, 47);
        r->SetSample(mono);
        addDimension(r, gig::dimension_keyboard, 2, 4);
        addDimension(r, gig::dimension_modwheel, 2, 4);
        fill(r, mono);
    }
    {
        auto* r = program("RlsLayer")->AddRegion();
        r->SetSample(mono);
        addDimension(r, gig::dimension_releasetrigger, 1, 2);
        addDimension(r, gig::dimension_layer, 1, 2);
        fill(r, mono);
        for (unsigned i = 0; i < r->DimensionRegions; ++i) {
            gig::DimensionRegion* d = r->pDimensionRegions[i];
            d->ReleaseTriggerDecay = i == 1 ? 0 : 7;
            d->AttenuationController.type = gig::attenuation_ctrl_t::type_controlchange;
            d->AttenuationController.controller_number = 11;
            d->Crossfade.in_start = (i & 2) ? 64 : 0;
            d->Crossfade.in_end = (i & 2) ? 127 : 0;
            d->Crossfade.out_start = (i & 2) ? 127 : 0;
            d->Crossfade.out_end = (i & 2) ? 127 : 63;
            d->InvertAttenuationController = (i & 2) != 0;
        }
    }
    {
        auto* ins = program("Dup");
        auto* low = ins->AddRegion();
        low->SetKeyRange(0, 59);
        low->SetSample(n0);
        fill(low, n0);
        auto* high = ins->AddRegion();
        high->SetKeyRange(60, 127);
        high->SetSample(n1);
        fill(high, n1);
    }
    {
        auto* r = program("Tuned")->AddRegion();
        r->SetSample(mono);
        fill(r, mono);
        gig::DimensionRegion* d = r->pDimensionRegions[0];
        d->FineTune = 50;
        d->SetGain(-6 * 655360);
        d->Pan = -64;
        DLS::sample_loop_t loop{};
        loop.Size = sizeof(loop);
        loop.LoopType = 0;
        loop.LoopStart = 100;
        loop.LoopLength = 1000;
        d->AddSampleLoop(&loop);
    }
    for (const auto& [name, type] :
        {std::pair{"RoundRobin", gig::dimension_roundrobin}, std::pair{"Random", gig::dimension_random}}) {
        auto* r = program(name)->AddRegion();
        r->SetSample(mono);
        addDimension(r, type, 1, 2);
        fill(r, mono);
        r->pDimensionRegions[1]->pSample = high;
    }
    f.Save(path);
    int i = 0;
    for (Wave& w : waves) {
        w.sample->Write(w.points.data(), w.points.size() / w.sample->Channels);
        std::printf("%d %s %d %zu\n", i++, w.sample->pInfo->Name.c_str(), w.sample->Channels,
            w.points.size() / w.sample->Channels);
    }
}

/// v2.gig and v3.gig: program "Vel2", one region over a velocity dimension
/// of 2 zones (upper limits 64 and 127), in version 2 and in libgig's
/// default version 3.
void writeVersions(const std::string& folder)
{
    for (const bool two : {true, false}) {
        gig::File f;
        if (two)
            useVersion2(f);
        gig::Sample* s = addWave(f, "w", 1, 64);
        auto* ins = f.AddInstrument();
        ins->pInfo->Name = "Vel2";
        auto* r = ins->AddRegion();
        r->SetSample(s);
        addDimension(r, gig::dimension_velocity, 1, 2);
        for (unsigned i = 0; i < r->DimensionRegions; ++i) {
            r->pDimensionRegions[i]->pSample = s;
            r->pDimensionRegions[i]->VelocityUpperLimit = i == 0 ? 64 : 127;
        }
        f.Save(folder + (two ? "/v2.gig" : "/v3.gig"));
        std::vector<std::int16_t> points(64, 100);
        s->Write(points.data(), 64);
    }
}

/// many.gig: program "Many", 140 regions of one key each (key k mod 128),
/// each with a random dimension of five bits (32 dimension regions) over
/// short wave k mod 3, so that no two zones join: 4480 zones, more than an
/// instrument holds.
void writeMany(const std::string& path)
{
    gig::File f;
    useVersion2(f);
    gig::Sample* waves[3];
    for (int i = 0; i < 3; ++i)
        waves[i] = addWave(f, "short" + std::to_string(i), 1, 64);
    auto* ins = f.AddInstrument();
    ins->pInfo->Name = "Many";
    for (int k = 0; k < 140; ++k) {
        auto* r = ins->AddRegion();
        r->SetKeyRange(static_cast<std::uint16_t>(k % 128), static_cast<std::uint16_t>(k % 128));
        r->SetSample(waves[k % 3]);
        addDimension(r, gig::dimension_random, 5, 32);
        for (unsigned i = 0; i < r->DimensionRegions; ++i)
            r->pDimensionRegions[i]->pSample = waves[k % 3];
    }
    f.Save(path);
    std::vector<std::int16_t> points(64, 100);
    for (gig::Sample* s : waves)
        s->Write(points.data(), 64);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    try {
        if (std::strcmp(argv[1], "--fields") == 0 && argc >= 3) {
            const std::string folder = argv[2];
            writeFields(folder + "/base.gig", "");
            for (int i = 3; i < argc; ++i)
                if (!writeFields(folder + "/" + argv[i] + ".gig", argv[i]))
                    return 2;
            return 0;
        }
        if (std::strcmp(argv[1], "--versions") == 0 && argc >= 3) {
            writeVersions(argv[2]);
            return 0;
        }
        if (std::strcmp(argv[1], "--many") == 0 && argc >= 3) {
            writeMany(std::string(argv[2]) + "/many.gig");
            return 0;
        }
        if (std::strcmp(argv[1], "--programs") == 0 && argc >= 3) {
            writePrograms(std::string(argv[2]) + "/programs.gig");
            return 0;
        }
    } catch (...) {
        return 1;
    }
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
