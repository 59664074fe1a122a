// The voice's copies of its group's insert effects.
#include "Engine/Core/Group.h"
#include "Engine/Core/Voice.h"

#include "Engine/Dsp/InsertEffects.h"

#include <algorithm>
#include <cstddef>

namespace zorvik {

namespace {

// Every insert class a voice copies fits the insert places of the area (the
// filter effect stays with the instrument and has no voice copy).
constexpr std::size_t kInsertPlaceBytes = 1024;
static_assert(sizeof(InverterEffect) <= kInsertPlaceBytes, "the inverter must fit a voice's insert place");
static_assert(
    sizeof(CompressorEffect) <= kInsertPlaceBytes, "the compressor must fit a voice's insert place");
static_assert(sizeof(LoFiEffect) <= kInsertPlaceBytes, "the lo-fi effect must fit a voice's insert place");
static_assert(sizeof(ShaperEffect) <= kInsertPlaceBytes, "the shaper must fit a voice's insert place");
static_assert(sizeof(StereoEffect) <= kInsertPlaceBytes, "the stereo effect must fit a voice's insert place");
static_assert(
    sizeof(DistortionEffect) <= kInsertPlaceBytes, "the distortion must fit a voice's insert place");

// The group's prototype slot of each voice insert, in Voice::VoiceInsert order.
const DspModuleSlot& prototypeSlot(const GroupEffectModules& m, std::int32_t k) noexcept
{
    switch (k) {
    case Voice::kInsertInverter:
        return m.inverter;
    case Voice::kInsertCompressor:
        return m.compressor;
    case Voice::kInsertLoFi:
        return m.loFi;
    case Voice::kInsertShaper:
        return m.shaper;
    case Voice::kInsertStereo:
        return m.stereo;
    default:
        return m.distortion;
    }
}

// The area: 48 modulator places, the filter place, the engine place, then
// one place per insert (places 3 onwards).
char* insertPlace(void* area, const std::int32_t* places, std::int32_t k) noexcept
{
    std::size_t offset = static_cast<std::size_t>(kVoiceModulators) * static_cast<std::size_t>(places[0])
        + static_cast<std::size_t>(places[1]) + static_cast<std::size_t>(places[2]);
    for (std::int32_t j = 0; j < k; ++j)
        offset += static_cast<std::size_t>(places[3 + j]);
    return static_cast<char*>(area) + offset;
}

const InsertEffect* livePrototype(const GroupEffectModules& m, std::int32_t k) noexcept
{
    const InsertEffect* t = slotEffect(prototypeSlot(m, k));
    return t && !t->bypass ? t : nullptr;
}

} // namespace

void Voice::updateInsertCopies(
    const Group& g, void* area, const std::int32_t* places, bool keepState) noexcept
{
    if (audition || !area || !places) {
        laneClass = kLaneUnknown;
        return;
    }
    for (std::int32_t k = 0; k < kInsertCount; ++k) {
        const InsertEffect* t = livePrototype(g.effectModules, k);
        if (!t) {
            inserts[k] = nullptr;
            continue;
        }
        char* place = insertPlace(area, places, k);
        if (keepState && inserts[k] == reinterpret_cast<InsertEffect*>(place)
            && inserts[k]->moduleClass == t->moduleClass)
            continue; // kept: its history runs on, updateInsertSettings brings the settings
        inserts[k] = t->cloneInto(place, static_cast<std::size_t>(places[3 + k]));
    }
    refreshLaneClass();
}

void Voice::updateInsertSettings(const Group& g) noexcept
{
    if (audition)
        return;
    for (std::int32_t k = 0; k < kInsertCount; ++k) {
        const InsertEffect* t = slotEffect(prototypeSlot(g.effectModules, k));
        if (inserts[k] && t && t->moduleClass == inserts[k]->moduleClass)
            inserts[k]->copySettings(*t);
    }
}

} // namespace zorvik
