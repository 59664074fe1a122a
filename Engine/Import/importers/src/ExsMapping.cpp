#include "Engine/Import/importers/ExsMapping.h"

#include "Engine/Core/Instrument.h"
#include "Engine/Import/ExsFile.h"
#include "ImportSteps.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

/// Parameter values reach the curves as stored: any 16-bit number. The
/// curves are made for 0..127; outside it they would grow without bound.
double curveInput(float v)
{
    return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 127.0) : 0.0;
}

float finiteOr(double v, float fallback)
{
    return std::isfinite(v) ? static_cast<float>(v) : fallback;
}

constexpr float kFreeRates[] = {0.125f, 0.135f, 0.14f, 0.15f, 0.16f, 0.17f, 0.18f, 0.19f, 0.2f, 0.21f, 0.225f,
    0.24f, 0.25f, 0.27f, 0.285f, 0.3f, 0.32f, 0.34f, 0.36f, 0.38f, 0.4f, 0.425f, 0.45f, 0.48f, 0.51f, 0.54f,
    0.57f, 0.6f, 0.64f, 0.68f, 0.72f, 0.76f, 0.81f, 0.86f, 0.91f, 0.96f, 1.0f, 1.08f, 1.15f, 1.22f, 1.3f,
    1.36f, 1.45f, 1.53f, 1.62f, 1.72f, 1.83f, 1.92f, 2.0f, 2.1f, 2.3f, 2.43f, 2.6f, 2.73f, 2.89f, 3.2f, 3.43f,
    3.64f, 3.86f, 4.0f, 4.3f, 4.6f, 4.8f, 5.15f, 5.45f, 5.78f, 6.12f, 6.5f, 6.8f, 7.3f, 7.7f, 8.0f, 8.66f,
    9.2f, 9.7f, 10.3f, 11.0f, 11.5f, 12.25f, 13.0f, 13.75f, 14.5f, 15.5f, 16.0f, 17.0f, 18.5f, 20.0f, 22.0f,
    24.5f, 27.5f, 30.0f, 35.0f};
static_assert(sizeof kFreeRates / sizeof kFreeRates[0] == 92);

struct SyncedRate {
    float frequency;
    float noteValue;
};
constexpr SyncedRate kSyncedRates[34] = {{1, 1.0f / 24}, {1, 1.0f / 16}, {1, 1.0f / 12}, {1, 1.0f / 8},
    {1, 1.0f / 6}, {3, 1.0f / 16}, {1, 1.0f / 4}, {1, 1.0f / 3}, {3, 1.0f / 8}, {1, 1.0f / 2}, {1, 2.0f / 3},
    {3, 1.0f / 4}, {1, 1}, {1, 4.0f / 3}, {3, 1.0f / 2}, {1, 2}, {2, 4.0f / 3}, {3, 1}, {1, 4}, {4, 4.0f / 3},
    {3, 2}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {8, 4}, {10, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4},
    {28, 4}, {32, 4}};

/// The next free internal and external slots of the group being filled.
struct Slots {
    Group& group;
    std::int32_t internal = 0;
    std::int32_t external = 0;

    InternalModulatorSlot* nextInternal()
    {
        return internal < Group::kIntMods ? &group.intMods[internal] : nullptr;
    }
    void addExternal(std::uint8_t source, std::int16_t target, float intensity,
        std::int16_t targetModIdx = -1, std::uint8_t cc = 0)
    {
        if (external >= Group::kExtMods)
            return;
        importsteps::setExternal(group, external, source, target, intensity, targetModIdx, cc);
        ++external;
    }
};

void route(InternalModulatorSlot& m, std::int16_t target, float intensity)
{
    m.routing.clear();
    m.routing.entries[0] = {target, -1, intensity};
    m.routing.count = 1;
}

/// Makes the next internal slot (its routing already written) an LFO; false
/// when the rate makes none, and the slot stays free.
bool addLfo(Slots& slots, std::int32_t delay, std::int32_t rateIndex, std::int32_t waveform)
{
    InternalModulatorSlot* m = slots.nextInternal();
    if (m == nullptr)
        return false;
    const ExsLfoRate rate = exsLfoRate(rateIndex);
    m->frequency = rate.frequency;
    if (rate.frequency < 0.00001f)
        return false;
    m->routing.count = 1;
    m->kind = kModLfo;
    if (rate.noteValue > 0.0f) {
        m->frequencySync.synced = 1;
        m->frequencySync.noteLength = rate.noteValue;
    }
    float& intensity = m->routing.entries[0].intensity;
    switch (waveform) {
    case 0:
        m->waveform = 2;
        break;
    case 1:
        m->waveform = 3;
        intensity = -intensity;
        break;
    case 2:
        m->waveform = 3;
        break;
    case 3:
        m->waveform = 1;
        break;
    case 4:
        m->waveform = 1;
        intensity = -intensity;
        break;
    case 5:
    case 6:
        m->waveform = 4;
        break;
    default:
        break;
    }
    if (delay > 0)
        m->delay = static_cast<float>(delay);
    ++slots.internal;
    return true;
}

bool addSelectedLfo(Slots& slots, const ExsParameters& p, std::int32_t selector)
{
    return selector == 0 ? addLfo(slots, p[60], p[61], p[62]) : addLfo(slots, 0, p[63], p[64]);
}

void addEnvelope(Slots& slots, std::int16_t target, float intensity, std::int32_t curve, std::int32_t attack,
    std::int32_t attack2, std::int32_t decay, std::int32_t sustain, std::int32_t release, bool linear)
{
    InternalModulatorSlot* m = slots.nextInternal();
    if (m == nullptr)
        return;
    route(*m, target, intensity);
    m->kind = kModEnvelope;
    EnvelopeSettings& e = m->envelope;
    e.type = kEnvelopeAhdsr;
    e.atkCurving = static_cast<float>(-curve) * 0.010101010f;
    e.attack = exsEnvelopeTime(static_cast<float>(attack), 0.125f);
    e.hold = 0.0f;
    e.decay = exsEnvelopeTime(static_cast<float>(decay), 0.25f);
    e.release = exsEnvelopeTime(static_cast<float>(release), 0.25f);
    e.sustain = linear ? static_cast<float>(sustain) / 128.0f : exsSustainLevel(static_cast<float>(sustain));
    if (attack > attack2 && attack != 0) {
        float i = static_cast<float>(attack2) / static_cast<float>(attack);
        if (e.attack * (1.0f + i) < 6.0f && e.attack > 0.0f)
            i = std::cbrt(6.0f / e.attack) - 1.0f;
        slots.addExternal(kSourceVelocity, kTargetAhdsrAttack, std::isfinite(i) ? i : 0.0f,
            static_cast<std::int16_t>(slots.internal));
    }
    ++slots.internal;
}

/// Base and difference of two envelope amounts; the filter and the pitch
/// envelope read the difference differently where the amounts differ in sign.
void amounts(float x, float y, float k, bool pitch, float& base, float& difference)
{
    if (x >= 0 && y >= 1) {
        base = y * k;
        difference = (y - x) * k;
    } else if (x >= 0) {
        base = x * k;
        difference = pitch ? (y - x) * k : (x - y) * k;
    } else if (y <= 0) {
        base = x * k;
        difference = pitch ? (y - x) * k : (x - y) * k;
    } else if (y >= -x) {
        base = y * k;
        difference = y * k;
    } else {
        base = x * k;
        difference = pitch ? -x * k : x * k;
    }
}

float nonZero(float v)
{
    return v == 0.0f ? 0.0001f : v;
}

} // namespace

float exsEnvelopeTime(float value, float offset)
{
    const double v = curveInput(value);
    const double o = offset;
    return finiteOr(10000.0 * (std::exp(5.4 * v / 127.0) - 1.0 + o) / (std::exp(5.4) - 1.0 + o), 0.0f);
}

float exsSustainLevel(float value)
{
    return finiteOr((std::exp(3.22 * curveInput(value) / 127.0) - 1.0) / (std::exp(3.22) - 1.0), 0.0f);
}

float exsStartOffset(float value)
{
    return finiteOr(0.25 * (std::exp(3.6 * curveInput(value) / 127.0) - 1.0) / (std::exp(3.6) - 1.0), 0.0f);
}

float exsGlideTime(float value)
{
    return finiteOr(
        5000.0 * (std::exp(4.67 * curveInput(value) / 127.0) - 1.0) / (std::exp(4.67) - 1.0), 0.0f);
}

float exsPitchLfoDepth(float value)
{
    return finiteOr(
        0.5 * (std::exp(4.795 * curveInput(value) / 128.0) - 1.0) / (std::exp(4.795) - 1.0), 0.0f);
}

ExsLfoRate exsLfoRate(std::int32_t index)
{
    if (index >= 0 && index <= 33)
        return {kSyncedRates[index].frequency, kSyncedRates[index].noteValue * 4.0f};
    if (index >= 35 && index <= 126)
        return {kFreeRates[index - 35], 0.0f};
    if (index == 127) // one past the list: its last rate
        return {kFreeRates[91], 0.0f};
    return {};
}

void applyExsParameters(const ExsParameters& p, Group& group, Instrument& instrument)
{
    Slots slots{group};
    group.volume = std::exp2(static_cast<float>(p[89]) / 12.0f);

    float t = std::exp2(static_cast<float>(p[45]) / 12.0f + static_cast<float>(p[15]) / 1200.0f);
    float masterTune = t;
    if (t > 2.0f) {
        masterTune = t * 0.5f;
        group.tune = 2.0f;
    }
    if (masterTune < 0.5f) {
        masterTune *= 2.0f;
        group.tune = 0.5f;
    }
    instrument.masterTune = masterTune;
    instrument.masterVolume = std::exp2(static_cast<float>(p[7]) / 6.0f);
    if (p[5] > 0)
        instrument.voiceGroups[0].maxNumVoices = std::min<std::int16_t>(p[5], VoiceGroupSettings::kMaxVoices);

    if (p[3] > 0)
        slots.addExternal(kSourcePitchBend, kTargetPitch, std::min(static_cast<float>(p[3]) / 12.0f, 1.0f));

    addEnvelope(slots, kTargetVolume, 1.0f, p[91], p[83], p[82], p[84], p[81], p[85], false);

    if (p[89] > p[90])
        slots.addExternal(
            kSourceVelocity, kTargetVolume, 1.0f - std::exp2(static_cast<float>(p[90] - p[89]) / 12.0f));

    const auto wheelToLfo = [&](float intensity) {
        slots.addExternal(
            kSourceMidiCC, kTargetIntensity, intensity, static_cast<std::int16_t>(slots.internal - 1), 1);
    };
    if (p[58] >= 1) {
        if (InternalModulatorSlot* m = slots.nextInternal()) {
            route(*m, kTargetVolume, nonZero(static_cast<float>(p[59]) * 0.01f));
            if (addSelectedLfo(slots, p, p[49]) && p[58] != p[59])
                wheelToLfo(static_cast<float>(p[58] - p[59]) * 0.01f);
        }
    }
    if (p[59] < 0) {
        if (InternalModulatorSlot* m = slots.nextInternal()) {
            route(*m, kTargetPan, nonZero(static_cast<float>(-p[58]) * 0.01f));
            if (addSelectedLfo(slots, p, p[49]) && p[58] != p[59])
                wheelToLfo(static_cast<float>(p[58] - p[59]) * 0.01f);
        }
    }
    if (p[70] > 0 || p[71] > 0) {
        if (InternalModulatorSlot* m = slots.nextInternal()) {
            route(*m, kTargetPitch, nonZero(exsPitchLfoDepth(p[70])));
            if (addSelectedLfo(slots, p, p[47]) && p[70] != p[71])
                wheelToLfo(exsPitchLfoDepth(p[71]) - exsPitchLfoDepth(p[70]));
        }
    }

    if (p[44] == 1) {
        FilterParameters& f = group.inserts.filter;
        if (p[28] == 0 || p[28] == 1)
            f.type = 3;
        else if (p[28] == 2 || p[28] == 3)
            f.type = 6;
        if (p[28] == 3) {
            f.executionOrder = 2;
            group.inserts.shaper.executionOrder = 1;
            group.inserts.shaper.outLevel = 0.8f;
            group.inserts.shaper.shape = 0.1f;
        } else {
            f.executionOrder = 1;
        }
        f.cutoff = static_cast<float>(p[30]) * 0.001f;
        f.resonance = static_cast<float>(p[29]) * 0.001f;
        if (p[46] > 0)
            slots.addExternal(kSourceKeyPos, kTargetFilterCutoff, static_cast<float>(p[46]) * 0.0002f);
        if (p[55] != 0 || p[54] != 0) {
            float base = 0, difference = 0;
            amounts(p[55], p[54], 0.01f, false, base, difference);
            const std::int32_t envelope = slots.internal;
            addEnvelope(slots, kTargetFilterCutoff, base, p[91], p[77], p[76], p[78], p[79], p[80], true);
            if (std::fabs(difference) > 0.001f && envelope < Group::kIntMods)
                slots.addExternal(
                    kSourceVelocity, kTargetIntensity, difference, static_cast<std::int16_t>(envelope));
        }
        if (p[53] != 0 || p[52] != 0) {
            const std::int32_t rateIndex = p[48] == 0 ? p[61] : p[63];
            bool made = true;
            if (rateIndex != 34) {
                made = false;
                if (InternalModulatorSlot* m = slots.nextInternal()) {
                    route(*m, kTargetFilterCutoff, nonZero(static_cast<float>(p[53]) / 128.0f));
                    made = addSelectedLfo(slots, p, p[48]);
                }
            }
            if (made && p[52] != p[53]) {
                const float intensity = static_cast<float>(p[52] - p[53]) / 128.0f;
                if (rateIndex == 34)
                    slots.addExternal(kSourceMidiCC, kTargetFilterCutoff, intensity, -1, 1);
                else
                    wheelToLfo(intensity);
            }
        }
    }

    if (p[72] != 0 || p[73] != 0) {
        float base = 0, difference = 0;
        amounts(p[72], p[73], 1.0f / 36.0f, true, base, difference);
        if (InternalModulatorSlot* m = slots.nextInternal()) {
            const std::int32_t envelope = slots.internal;
            route(*m, kTargetPitch, base);
            m->kind = kModEnvelope;
            m->envelope.type = kEnvelopeDbd;
            m->envelope.breakLevel = 0.0f;
            m->envelope.decay2 = 0.0f;
            m->envelope.decay1 = exsGlideTime(p[20]);
            ++slots.internal;
            if (std::fabs(difference) > 0.001f)
                slots.addExternal(kSourceVelocity, kTargetIntensity, 3.0f * difference,
                    static_cast<std::int16_t>(envelope));
        }
    } else if (p[20] > 0) {
        if (InternalModulatorSlot* m = slots.nextInternal()) {
            route(*m, kTargetPitch, 1.0f);
            m->kind = kModGlide;
            m->glideType = 1;
            m->coef = exsGlideTime(p[20]);
            ++slots.internal;
        }
    }

    if (p[94] != 0 || p[93] != 0) {
        group.playPosOffset.offset = exsStartOffset(p[94]);
        if (p[94] != p[93])
            slots.addExternal(kSourceVelocity, kTargetPlayPos, exsStartOffset(p[93]));
    }
}

} // namespace zorvik
