/*
 * Stands in for the engine at the automation host interface: values sent to it are recorded for a
 * test to read, and questions about channels and sample rate are answered from public fields the
 * test can set. Nothing is locked, so calls and reads must not overlap between threads.
 */
#pragma once
// A recording stand-in for the engine behind automation objects. Its
// records are fixed-size so the audio-thread paths stay free of allocation
// while a test counts.
#include "Engine/Parameters/AutomationHost.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorvik::testing {

struct AppliedValue {
    AutomationFamily family;
    std::int32_t slot, group, target, modulator;
    float value;
};

struct MidiMessage {
    std::uint8_t status, data1, data2;
    bool operator==(const MidiMessage&) const = default;
};

class FakeAutomationHost final : public AutomationHost {
public:
    static constexpr std::size_t kCapacity = 4096;

    void applyAutomation(AutomationFamily family, std::int32_t slot, std::int32_t group, std::int32_t target,
        std::int32_t modulator, float value) noexcept override
    {
        // The total counts calls that no longer fit as well: after 4097 calls appliedCount is 4096
        // and appliedTotal 4097.
        ++appliedTotal;
        if (appliedCount < kCapacity)
            applied[appliedCount++] = {family, slot, group, target, modulator, value};
    }
    std::int32_t instrumentMidiChannel(std::int32_t) const noexcept override { return instrumentChannel; }
    std::int32_t groupMidiChannel(std::int32_t, std::int32_t) const noexcept override { return groupChannel; }
    void sendMidiOut(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) noexcept override
    {
        midi.push_back({status, d1, d2});
    }
    void sendHostAutomation(std::int32_t slot, float value) noexcept override
    {
        hostValues.push_back({slot, value});
    }
    float sampleRate() const noexcept override { return rate; }

    // Needs at least one recorded value since construction or forget(), otherwise the index wraps
    // below zero. Once the array is full this stays at the last value that fitted.
    const AppliedValue& lastApplied() const { return applied[appliedCount - 1]; }
    void forget()
    {
        // Old entries stay in the array; only those below appliedCount count. The channels and the
        // rate keep their settings.
        appliedCount = 0;
        appliedTotal = 0;
        midi.clear();
        hostValues.clear();
    }

    std::array<AppliedValue, kCapacity> applied{};
    std::size_t appliedCount = 0;
    std::uint64_t appliedTotal = 0;
    std::vector<MidiMessage> midi;
    std::vector<std::pair<std::int32_t, float>> hostValues;
    std::int32_t instrumentChannel = 0;
    std::int32_t groupChannel = 0;
    float rate = 44100.0f;
};

} // namespace zorvik::testing
