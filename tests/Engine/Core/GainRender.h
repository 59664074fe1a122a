// A render path for tests of the block process: every voice adds its left
// gain into the left output and its right gain into the right one, and a
// fading voice falls silent within the block.
#pragma once

#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Core/VoiceRender.h"

namespace zorvik::testrender {

inline void gainRender(EngineBuffer&, OutputPair out, Voice& v, std::int32_t frames) noexcept
{
    for (std::int32_t i = 0; i < frames; ++i) {
        out.left[i] += v.gain;
        if (out.right)
            out.right[i] += v.panGain;
    }
    if (v.fadeState == kFadingOut)
        v.fadeState = kSilent;
}

} // namespace zorvik::testrender
