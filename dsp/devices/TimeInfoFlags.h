#pragma once
// Bits of AudioTimeInfo::flags as the device layer fills them.
#include <cstdint>

inline constexpr int32_t kTimeInfoChanged = 0x1; // transport state changed in this block
inline constexpr int32_t kTimeInfoPlaying = 0x2; // transport runs
inline constexpr int32_t kTimeInfoPpqValid = 0x200; // ppqPos holds the musical position
inline constexpr int32_t kTimeInfoTempoValid = 0x400; // tempo holds the tempo
