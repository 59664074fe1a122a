// What the application's sound tests share: a sine sample made by sox in a
// one-zone instrument of the engine, and the frequency of a recording.
#pragma once

#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace zorvik::soundcheck {

constexpr int kRate = 48000;

/// Writes seconds of a sine of hz at half scale as a 16-bit WAV with sox.
inline bool makeSine(const std::string& wav, int seconds, int hz)
{
    const std::string cmd = "sox -n -r 48000 -b 16 -c 1 '" + wav + "' synth " + std::to_string(seconds)
        + " sine " + std::to_string(hz) + " vol 0.5 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

/// Slot 0 of the engine with one group and one zone over every key and
/// velocity, playing wav (loaded through the engine's pool) at rootKey.
/// Null when the slot or the sample cannot be had.
inline Instrument* sineInstrument(
    SamplerEngine& engine, const std::string& wav, std::uint8_t rootKey, std::int16_t voiceLimit = 256)
{
    engine.multi().voiceLimits.maxNumVoices = 256;
    Instrument* ins = engine.multi().createSlot(0, float(kRate), 0.0f, &engine.voicePool(), 0);
    if (!ins)
        return nullptr;
    ins->voiceGroups[0].maxNumVoices = voiceLimit;
    ins->masterVolume = 1.0f;
    Zone* z = ins->addZone(0);
    LocationPath path;
    path.fromText(wav.c_str(), wav.size(), LocationPath::kSlash);
    z->sample = engine.voicePool().findOrLoad(path, false, 0, 0, nullptr, true);
    if (!z->sample || !z->sample->isLoaded())
        return nullptr;
    z->lowKey = 0, z->highKey = 127, z->lowVelocity = 1, z->highVelocity = 127;
    z->rootKey = rootKey;
    z->setSampleRate(float(kRate));
    ins->markAllZonesChanged();
    ins->present.store(1);
    return ins;
}

/// Frequency from rising zero crossings in [from, to), interpolated between
/// frames; 0 with fewer than ten crossings.
inline double frequencyOf(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]));
    if (crossings.size() < 10)
        return 0.0;
    return static_cast<double>(crossings.size() - 1) * kRate / (crossings.back() - crossings.front());
}

} // namespace zorvik::soundcheck
