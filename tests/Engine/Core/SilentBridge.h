// An audio bridge for engine tests that run blocks: two stereo outputs, no
// load, MIDI output dropped.
#pragma once

#include "Engine/Core/EngineServices.h"

namespace zorvik::testbridge {

struct SilentBridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 0; }
    void sendMidi(std::uint8_t, std::uint8_t, std::uint8_t, std::int32_t) override { }
};

} // namespace zorvik::testbridge
