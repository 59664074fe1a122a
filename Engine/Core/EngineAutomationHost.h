// The engine's side of automation objects: an automated value is written into
// the record it names through the parameter setter's own cases, and the live
// objects take it in place. Runs on the audio thread; nothing is allocated,
// locked or rebuilt (a change of a filter, effect or modulator class is the
// parameter setter's, on the main thread).
#pragma once

#include "Engine/Parameters/AutomationHost.h"

#include <cstdint>

namespace zorvik {

class SamplerEngine;

class EngineAutomationHost final : public AutomationHost {
public:
    explicit EngineAutomationHost(SamplerEngine& engine) noexcept
        : m_engine(engine)
    {
    }

    void applyAutomation(AutomationFamily family, std::int32_t instrumentSlot, std::int32_t groupIndex,
        std::int32_t targetId, std::int32_t modulatorIndex, float unitValue) noexcept override;
    std::int32_t instrumentMidiChannel(std::int32_t instrumentSlot) const noexcept override;
    std::int32_t groupMidiChannel(
        std::int32_t instrumentSlot, std::int32_t groupIndex) const noexcept override;
    void sendMidiOut(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept override;
    void sendHostAutomation(std::int32_t hostSlot, float value) noexcept override;
    float sampleRate() const noexcept override;

private:
    SamplerEngine& m_engine;
};

} // namespace zorvik
