#include "dsp/devices/OutputClip.h"

#include <atomic>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "gp/CpuDispatch.h"

void clipPortable(float* p, int count)
{
    for (int i = 0; i < count; ++i) {
        float x = p[i];
        x = x > 1.0f ? 1.0f : x; // NaN stays NaN here
        x = x > -1.0f ? x : -1.0f; // and becomes -1 here
        p[i] = x;
    }
}

void clipVectorised(float* p, int count)
{
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 x = _mm_loadu_ps(p + i);
        x = _mm_min_ps(one, x); // min(a, b) answers b when either is NaN: NaN stays
        x = _mm_max_ps(x, minusOne); // max(a, b) answers b when either is NaN: -1
        _mm_storeu_ps(p + i, x);
    }
    clipPortable(p + i, count - i);
#else
    clipPortable(p, count);
#endif
}

namespace {

TClipKernel chosenKernel()
{
#if defined(__SSE2__)
    if (zorvik::allowedSimd().sse2)
        return &clipVectorised;
#endif
    return &clipPortable;
}

std::atomic<TClipKernel>& kernelSlot()
{
    static std::atomic<TClipKernel> k{chosenKernel()};
    return k;
}

} // namespace

TClipKernel clipKernel()
{
    return kernelSlot().load(std::memory_order_relaxed);
}

void setOutputClipVectorised(bool on)
{
    kernelSlot().store(on ? chosenKernel() : &clipPortable, std::memory_order_relaxed);
}
