// The plug-in style interface through which a host (or the program's own
// audio host) asks the engine for its features, pins, parameters, names and
// the size of its saved state.
//
// PluginBase answers with defaults; SamplerEngine replaces the answers it
// owns. Every text answer is written into the caller's buffer of the given
// size and is always zero-terminated within it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zorvik {

/// The program's plug-in descriptor, filled once at start.
struct PluginDescriptor {
    std::int32_t interfaceWord = 0x102;
    const char* longName = "Zorvik Sampler";
    const char* shortName = "Zorvik";
    std::int32_t version = 1;
    std::int32_t one = 1;
    std::int32_t parameterCount = 128;
    std::int32_t furtherCount = 1;
    std::int32_t channelCount = 1;
};
PluginDescriptor& pluginDescriptor();

struct PinProperties {
    std::string label;
    std::int32_t flags = 0; ///< 3 one pin of a stereo pair, 1 a single pin
};

struct ParameterProperties {
    std::string name;
    std::string label;
    std::int32_t words[4] = {1, 0, 0, 0};
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultValue = 0.5f;
    std::int32_t lastIndex = 0;
};

/// Copies text into buffer[size] and terminates it; nothing for size 0.
void copyBounded(char* buffer, std::size_t size, const char* text);

/// One answer to a host's feature question.
struct FeatureAnswer {
    const char* name;
    std::int32_t value;
};
/// The value the table gives for `feature`; 0 for a null or unknown name.
std::int32_t answerFeature(const char* feature, std::span<const FeatureAnswer> answers);

class PluginBase {
public:
    PluginBase() = default;
    virtual ~PluginBase() = default;

    virtual std::int32_t rebuildParameterMap() { return 1; }
    /// 1 supported, 0 unknown, -1 not supported; the name compared exactly.
    virtual std::int32_t canDo(const char* feature) const;
    /// Label: the long name cut to maxLength characters; flags 3.
    virtual bool getInputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const;
    virtual bool getOutputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const;
    virtual std::int32_t channelCount() const { return pluginDescriptor().channelCount; }
    /// "MIDI-Chan. %2d" into buffer[size].
    virtual void getMidiChannelName(std::int32_t channel, char* buffer, std::size_t size) const;
    virtual std::int32_t furtherCount() const { return pluginDescriptor().furtherCount; }
    virtual void getMultiName(char* buffer, std::size_t size) const = 0;
    virtual void setMultiName(const char* text) = 0;
    /// The descriptor's parameter count for channel 0, else 0.
    virtual std::int32_t parameterCount(std::int32_t channel) const;
    virtual void getParameterProperties(
        std::int32_t index, std::int32_t maxLength, ParameterProperties& out) const;
    /// Hands (a3, a4) to setAutomationParameter; 1.
    virtual std::int32_t setParameterFromHost(std::int32_t a1, std::int32_t a2, std::int32_t a3, float a4);
    /// "%1.3f" of the parameter's value into buffer[size].
    virtual void getParameterText(std::int32_t index, char* buffer, std::size_t size) const;
    /// "%1.3f" of the value scaled into the parameter's range.
    virtual void valueToText(std::int32_t index, float value, char* buffer, std::size_t size) const;
    /// One number, mapped to 0..1 of the parameter's range; 0 when the text
    /// holds no number (out then unchanged).
    virtual std::int32_t textToValue(std::int32_t index, const char* text, float& out) const;
    virtual float getAutomationParameter(std::int32_t index) const = 0;
    virtual void setAutomationParameter(std::int32_t index, float value) = 0;
    virtual void getParameterName(std::int32_t index, char* buffer, std::size_t size) const = 0;
    virtual std::int32_t stateSize() { return -1; }
    virtual void splitParameterIndex(
        std::int32_t hostIndex, std::int32_t& parameter, std::int32_t& channel) const
    {
        parameter = hostIndex;
        channel = 0;
    }
    virtual std::int32_t findParameterEntry(std::int32_t hostIndex) const { return hostIndex; }
};

} // namespace zorvik
