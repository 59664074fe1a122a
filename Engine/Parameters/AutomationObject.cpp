/*
 * Sorts target ids into automation families and does the main-thread work of one automation
 * object. setDelay turns a glide time into the coefficient that AutomationTable applies at each
 * glide step. setValue stores a parameter change in atomics that the audio thread reads, then
 * echoes it as MIDI or host automation. Both lean on host: without one, a glide becomes a jump and
 * nothing is echoed.
 */
#include "Engine/Parameters/AutomationObject.h"

#include <cmath>

namespace zorvik {

AutomationFamily automationFamily(std::int32_t id) noexcept
{
    using F = AutomationFamily;
    // The ranges leave gaps, so an id such as 28 or 54 passes every test and ends as kNone.
    if (id >= 2 && id <= 27)
        return F::kFilter;
    if (id >= 30 && id <= 36)
        return F::kPlayback;
    if (id >= 40 && id <= 42)
        return F::kDistortion;
    if (id >= 45 && id <= 49)
        return F::kLoFi;
    if (id == 52 || id == 53)
        return F::kStereo;
    if (id == 56)
        return F::kInverter;
    if (id == 59 || id == 60)
        return F::kShaper;
    if (id >= 63 && id <= 67)
        return F::kCompressor;
    if (id >= 72 && id <= 75)
        return F::kChorus;
    if (id >= 78 && id <= 83)
        return F::kFlanger;
    if (id >= 86 && id <= 90)
        return F::kPhaser;
    if (id >= 93 && id <= 98)
        return F::kReverb;
    if (id >= 101 && id <= 105)
        return F::kDelay;
    if (id >= 109 && id <= 113)
        return F::kSendLevel;
    if (id >= 116 && id <= 118)
        return F::kLevel;
    if (id >= 122 && id <= 127)
        return F::kEnvelopeAhdsr;
    if (id >= 130 && id <= 132)
        return F::kEnvelopeDbd;
    if (id == 135)
        return F::kGlide;
    if (id >= 138 && id <= 143)
        return F::kLfo;
    if (id >= 146 && id <= 149)
        return F::kEnvelopeFollower;
    if (id >= 152 && id <= 154)
        return F::kIntMod;
    if (id == 158)
        return F::kExtMod;
    return F::kNone;
}

bool familyUsesInternalModulator(AutomationFamily f) noexcept
{
    // kExtMod stays out because its slots have a range of their own, 0..31.
    switch (f) {
    case AutomationFamily::kEnvelopeAhdsr:
    case AutomationFamily::kEnvelopeDbd:
    case AutomationFamily::kGlide:
    case AutomationFamily::kLfo:
    case AutomationFamily::kEnvelopeFollower:
    case AutomationFamily::kIntMod:
        return true;
    default:
        return false;
    }
}

bool familyNeedsGroup(AutomationFamily f) noexcept
{
    return f == AutomationFamily::kPlayback || f == AutomationFamily::kSendLevel
        || f == AutomationFamily::kExtMod || familyUsesInternalModulator(f);
}

void AutomationObject::setDelay(float delayMilliseconds) noexcept
{
    const float ms = std::isfinite(delayMilliseconds) && delayMilliseconds > 0.0f ? delayMilliseconds : 0.0f;
    delayMs = ms;
    // Without a host the rate is 0, which makes the block count 0 and turns gliding off below.
    const double rate = host ? static_cast<double>(host->sampleRate()) : 0.0;
    // The glide time in blocks of 512 frames; after that many steps 1 % of a
    // jump is left.
    const double blocks = static_cast<double>(ms) * 0.001 * rate * 0.001953125;
    // Negated so that a NaN count lands here too; with a coefficient of 1 a single step covers the
    // whole distance.
    if (!(blocks > 0.0) || !std::isfinite(blocks)) {
        curve.smoothing = 1.0f;
        return;
    }
    // The constant is ln 0.01. For 1000 ms at 48000 Hz, blocks is 93.75 and the coefficient about
    // 0.048.
    curve.smoothing = static_cast<float>(1.0 - std::exp(-4.605170185988092 / blocks));
}

void AutomationObject::setValue(float value) noexcept
{
    parameterValue.store(value, std::memory_order_relaxed);
    const float current = curve.control;
    // The control value is where gliding last left the target. With 0.3 there and a new value of
    // 0.7 the state is 2, so the source must rise; equal values count as caught.
    takeOverState.store(value > current ? 2 : (value < current ? 1 : 0), std::memory_order_relaxed);
    if (!host)
        return;
    if (type == kMidiController) {
        // Data bytes carry seven bits: a controller outside 0..127 has no
        // message, and the value is kept to 0..1.
        if (controller < 0 || controller > 127)
            return;
        // Only -1 defers to the group's channel; an instrument answer of 0 does not.
        std::int32_t channel = host->instrumentMidiChannel(instrumentSlot);
        if (channel == -1 && groupIndex >= 0)
            channel = host->groupMidiChannel(instrumentSlot, groupIndex);
        // Channels 1..16 give 0xB0..0xBF; any other answer goes out as 0xB0, the first channel.
        const auto status
            = static_cast<std::uint8_t>(channel >= 1 && channel <= 16 ? 0xB0 | (channel - 1) : 0xB0);
        const float x = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
        // The cast truncates: 0.5 becomes 63 and 1.0 becomes 127.
        const auto data2 = static_cast<std::uint8_t>(static_cast<std::int32_t>(x * 127.0f));
        host->sendMidiOut(status, static_cast<std::uint8_t>(controller), data2);
    } else if (type == kHostAutomation) {
        host->sendHostAutomation(controller, value);
    }
}

} // namespace zorvik
