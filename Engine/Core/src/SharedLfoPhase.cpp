// The phase of group-wide LFOs at voice start.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

void SamplerEngine::lockSharedLfoPhases(Voice& v) noexcept
{
    const std::int64_t frames = static_cast<std::int64_t>(m_frameCounter.load(std::memory_order_relaxed))
        + static_cast<std::int64_t>(v.startOffset);
    for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m) {
        Modulator* copy = v.modulators[m];
        if (!copy || copy->family != kFamilyLfo || copy->syncMode != kSyncShared || !copy->syncSource
            || copy->syncSource == copy)
            continue;
        // The voice is not active yet: a user count of 0 means no voice plays
        // this LFO now.
        if (copy->syncSource->voiceCount == 0)
            static_cast<Lfo*>(copy)->advancePhaseFrames(frames);
    }
}

} // namespace zorvik
