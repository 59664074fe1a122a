/*
 * Supplies the default answers a plug-in gives its host about features, pins, MIDI channels and
 * parameters, plus small text helpers shared with other classes. Names come from one process-wide
 * descriptor. The parameter methods lean on each other: getParameterProperties asks
 * getParameterName for the name and sets a range of 0 to 1, and valueToText and textToValue
 * convert through that range, so a different range there changes both conversions.
 */
#include "Engine/Core/PluginBase.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace zorvik {

PluginDescriptor& pluginDescriptor()
{
    static PluginDescriptor d;
    return d;
}

void copyBounded(char* buffer, std::size_t size, const char* text)
{
    if (!buffer || size == 0)
        return;
    // One byte is kept for the terminator: with size 8 and a text of 10 characters, 7 are copied
    // and buffer[7] becomes zero. A null text gives an empty string.
    const std::size_t n = text ? std::min(std::strlen(text), size - 1) : 0;
    if (n)
        std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

std::int32_t answerFeature(const char* feature, std::span<const FeatureAnswer> answers)
{
    if (!feature)
        return 0;
    for (const FeatureAnswer& a : answers)
        if (std::strcmp(feature, a.name) == 0)
            return a.value;
    return 0;
}

std::int32_t PluginBase::canDo(const char* feature) const
{
    static const FeatureAnswer kAnswers[] = {
        {"sendVstEvents", 1},
        {"sendVstMidiEvent", 1},
        {"sendVstTimeInfo", 1},
        {"receiveVstEvents", 1},
        {"receiveVstMidiEvent", 1},
        {"receiveVstTimeInfo", 1},
        {"offline", -1},
        {"noRealTime", -1},
        {"midiProgramNames", 0},
        {"conformsToWindowRules", 1},
    };
    return answerFeature(feature, kAnswers);
}

bool PluginBase::getInputProperties(std::int32_t, std::int32_t maxLength, PinProperties& out) const
{
    const std::string name = pluginDescriptor().longName;
    out.label = maxLength > 0 ? name.substr(0, static_cast<std::size_t>(maxLength)) : std::string();
    out.flags = 3;
    return true;
}

bool PluginBase::getOutputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const
{
    // The qualified call goes to this class's own version, even where a derived class overrides
    // getInputProperties.
    return PluginBase::getInputProperties(pin, maxLength, out);
}

void PluginBase::getMidiChannelName(std::int32_t channel, char* buffer, std::size_t size) const
{
    if (!buffer || size == 0)
        return;
    std::snprintf(buffer, size, "MIDI-Chan. %2d", static_cast<int>(channel));
}

std::int32_t PluginBase::parameterCount(std::int32_t channel) const
{
    return channel == 0 ? pluginDescriptor().parameterCount : 0;
}

void PluginBase::getParameterProperties(
    std::int32_t index, std::int32_t maxLength, ParameterProperties& out) const
{
    if (maxLength > 0) {
        // The extra byte holds the terminator, so a name of maxLength characters fits; the string
        // is then cut at the first zero.
        std::string name(static_cast<std::size_t>(maxLength) + 1, '\0');
        getParameterName(index, name.data(), name.size());
        name.resize(std::strlen(name.c_str()));
        out.name = name;
    }
    out.label.clear();
    out.words[0] = 1;
    out.words[1] = 0;
    out.words[2] = 0;
    out.words[3] = index;
    out.minimum = 0.0f;
    out.maximum = 1.0f;
    out.defaultValue = 0.5f;
    out.lastIndex = index;
}

std::int32_t PluginBase::setParameterFromHost(std::int32_t, std::int32_t, std::int32_t a3, float a4)
{
    setAutomationParameter(a3, a4);
    return 1;
}

void PluginBase::getParameterText(std::int32_t index, char* buffer, std::size_t size) const
{
    if (buffer && size)
        std::snprintf(buffer, size, "%1.3f", static_cast<double>(getAutomationParameter(index)));
}

void PluginBase::valueToText(std::int32_t index, float value, char* buffer, std::size_t size) const
{
    // A length of 0 skips the name lookup, since just the range is needed here.
    ParameterProperties p;
    getParameterProperties(index, 0, p);
    if (buffer && size)
        std::snprintf(
            buffer, size, "%1.3f", static_cast<double>(p.minimum + (p.maximum - p.minimum) * value));
}

std::int32_t PluginBase::textToValue(std::int32_t index, const char* text, float& out) const
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        ++text;
    // from_chars accepts a leading minus but no plus, and skips no blanks, so both are stepped
    // over by hand.
    if (*text == '+')
        ++text;
    float v = 0.0f;
    auto [ptr, ec] = std::from_chars(text, text + std::strlen(text), v);
    if (ec != std::errc() || ptr == text)
        return 0;
    ParameterProperties p;
    getParameterProperties(index, 0, p);
    const float range = p.maximum - p.minimum;
    // Inverse of valueToText: with a range of 0 to 4, the text "1" gives 0.25. An empty range
    // gives 0 instead of a division by zero.
    out = range != 0.0f ? (v - p.minimum) * (1.0f / range) : 0.0f;
    return 1;
}

} // namespace zorvik
