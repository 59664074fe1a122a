/*
 * Splits one allocation into equal float areas and keeps the sample rate together with its frame
 * time.
 */
#include "Engine/Core/EngineBuffer.h"

namespace zorvik {

EngineBuffer::EngineBuffer()
{
    if (allocate(kBytes, false) != 0 || !isAllocated())
        return;
    auto* base = static_cast<float*>(data());
    float** areas[kAreaCount] = {&left, &right, &work1, &work2, &work3, &work4, &modulatorOutput};
    for (std::int32_t i = 0; i < kAreaCount; ++i)
        *areas[i] = base + i * kAreaFrames;
}

void EngineBuffer::setSampleRate(float rate) noexcept
{
    // Negated so that NaN is refused too, like zero and negative rates.
    if (!(rate > 0.0f))
        return;
    sampleRate = rate;
    msPerFrame = 1.0f / (0.001f * rate);
}

} // namespace zorvik
