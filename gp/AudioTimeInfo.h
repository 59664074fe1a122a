// The host's transport record of one audio block: the audio devices fill it,
// the engine reads tempo, position and the play state from it.
//
// Laid out field for field like the common plug-in time-information record.
#pragma once

#include <cstdint>

struct AudioTimeInfo {
    static constexpr std::int32_t kChanged = 0x1;
    static constexpr std::int32_t kPlaying = 0x2;
    static constexpr std::int32_t kPpqPositionValid = 0x200;
    static constexpr std::int32_t kTempoValid = 0x400;

    double samplePos = 0;
    double sampleRate = 0;
    double nanoSeconds = 0;
    double ppqPos = 0;
    double tempo = 0;
    double barStartPos = 0;
    double cycleStartPos = 0;
    double cycleEndPos = 0;
    std::int32_t timeSigNumerator = 0;
    std::int32_t timeSigDenominator = 0;
    std::int32_t smpteOffset = 0;
    std::int32_t smpteFrameRate = 0;
    std::int32_t samplesToNextClock = 0;
    std::int32_t flags = 0;
};
