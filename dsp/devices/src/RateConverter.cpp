/*
 * Converts blocks of float samples between rates, by small whole-number ratios through fixed
 * kernels and by a fractional step through cubicConvert. setRatio() reduces the ratio and picks a
 * kernel from family(), in a form that either overwrites the output or adds to it. Kernels that
 * look back at earlier inputs need their state carried from block to block, so the converter
 * reserves six floats per channel; cubicConvert keeps its five-float history in memory the caller
 * passes.
 */
#include "dsp/devices/RateConverter.h"

#include <cmath>
#include <cstring>

namespace {

// A ratio's group: In inputs give Out outputs; H history samples (x_{i-H} ..
// x_{i-1}) are kept in the state, oldest first. w[H + k] is x_{i+k}.
template <int In, int Out, int H, class F, bool Add>
void groupKernel(const float* in, float* out, int count, float* state)
{
    // w puts history and new input side by side so that F can use negative indexes: with H = 3 and
    // In = 4, w + 3 is x_0 and x[-3] is the oldest history sample.
    float w[H + In];
    int n = 0;
    for (; n + In <= count; n += In) {
        for (int k = 0; k < H; ++k)
            w[k] = state[k];
        for (int k = 0; k < In; ++k)
            w[H + k] = in[n + k];
        float y[Out];
        F::group(w + H, y);
        for (int k = 0; k < Out; ++k) {
            if (Add)
                out[k] += y[k];
            else
                out[k] = y[k];
        }
        out += Out;
        for (int k = 0; k < H; ++k)
            state[k] = w[In + k];
    }
    // A partial group at the end: its samples only move through the history.
    for (; n < count; ++n) {
        // Nothing is output here: with In = 3, a count of 7 gives two groups and one sample that
        // just shifts into the history.
        for (int k = 0; k + 1 < H; ++k)
            state[k] = state[k + 1];
        if (H > 0)
            state[H - 1] = in[n];
    }
}

#define X(k) x[k]
struct R21 {
    // The weights add up to 1, so a steady signal keeps its level; inputs 1, 2, 3 around x_0 = 2
    // give 1 + 1 = 2.
    static void group(const float* x, float* y) { y[0] = 0.5f * X(0) + 0.25f * (X(-1) + X(1)); }
};
struct R31 {
    static void group(const float* x, float* y) { y[0] = 0.3333f * (X(0) + X(1) + 0.5f * (X(-1) + X(2))); }
};
struct R41 {
    static void group(const float* x, float* y)
    {
        y[0] = 0.25f * X(0) + 0.20775f * (X(-1) + X(1)) + 0.125f * (X(-2) + X(2)) + 0.04225f * (X(-3) + X(3));
    }
};
struct R13 {
    static void group(const float* x, float* y)
    {
        const float s = X(-1), v = X(0);
        y[0] = 0.25f * v + 0.75f * s;
        y[1] = 0.5f * (s + v);
        y[2] = 0.75f * v + 0.25f * s;
    }
};
struct R14 {
    static void group(const float* x, float* y)
    {
        const float s = X(-1), v = X(0);
        y[0] = 0.101f * v + 0.899f * s;
        y[1] = 0.3388f * v + 0.6612f * s;
        y[2] = 0.6612f * v + 0.3388f * s;
        y[3] = 0.899f * v + 0.101f * s;
    }
};
struct R32 {
    static void group(const float* x, float* y)
    {
        y[0] = 0.5f * (X(-1) + X(0));
        y[1] = 0.6667f * (X(1) + 0.25f * (X(0) + X(2)));
    }
};
struct R23 {
    static void group(const float* x, float* y)
    {
        y[0] = 0.5f * (X(-1) + X(0));
        y[1] = 0.75f * X(0) + 0.25f * X(1);
        y[2] = 0.25f * X(0) + 0.75f * X(1);
    }
};
struct R43 {
    static void group(const float* x, float* y)
    {
        y[0] = 0.7778f * X(-2) + 0.3333f * X(-1) - 0.0741f * X(-3) - 0.037f * X(0);
        y[1] = 0.7778f * X(0) + 0.3333f * X(-1) - 0.037f * X(-2) - 0.0741f * X(1);
        y[2] = X(1);
    }
};
struct R34 {
    static void group(const float* x, float* y)
    {
        // The outputs lie at input positions -1.75, -1, -0.25 and 0.5, three quarters apart; the
        // second falls on an input and is copied.
        y[0] = 0.8672f * X(-2) + 0.2266f * X(-1) - 0.0703f * X(-3) - 0.0234f * X(0);
        y[1] = X(-1);
        y[2] = 0.8672f * X(0) + 0.2266f * X(-1) - 0.0234f * X(-2) - 0.0703f * X(1);
        y[3] = 0.5625f * (X(0) + X(1)) - 0.0625f * (X(-1) + X(2));
    }
};
#undef X

template <bool Add> void copy11(const float* in, float* out, int count, float*)
{
    for (int n = 0; n < count; ++n) {
        if (Add)
            out[n] += in[n];
        else
            out[n] = in[n];
    }
}

// 1:2 runs on a delay line d0..d5 of the last six inputs (d5 newest), kept
// in locals for the block.
template <bool Add> void up12(const float* in, float* out, int count, float* d)
{
    float d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4], d5 = d[5];
    for (int n = 0; n < count; ++n) {
        const float x = in[n];
        const float y0 = 0.5625f * (d2 + d4) - 0.0625f * (d0 + x);
        const float y1 = d3;
        if (Add) {
            out[0] += y0;
            out[1] += y1;
        } else {
            out[0] = y0;
            out[1] = y1;
        }
        out += 2;
        d0 = d1;
        d1 = d2;
        d2 = d3;
        d3 = d4;
        d4 = d5;
        d5 = x;
    }
    // The delay line must go back to the caller's state, or the next block would start from old
    // samples.
    d[0] = d0;
    d[1] = d1;
    d[2] = d2;
    d[3] = d3;
    d[4] = d4;
    d[5] = d5;
}

template <bool Add> TRateKernel family(int in, int out)
{
    if (in == 1 && out == 1)
        return &copy11<Add>;
    if (in == 2 && out == 1)
        return &groupKernel<2, 1, 1, R21, Add>;
    if (in == 3 && out == 1)
        return &groupKernel<3, 1, 1, R31, Add>;
    if (in == 4 && out == 1)
        return &groupKernel<4, 1, 3, R41, Add>;
    if (in == 1 && out == 3)
        return &groupKernel<1, 3, 1, R13, Add>;
    if (in == 1 && out == 4)
        return &groupKernel<1, 4, 1, R14, Add>;
    if (in == 3 && out == 2)
        return &groupKernel<3, 2, 1, R32, Add>;
    if (in == 2 && out == 3)
        return &groupKernel<2, 3, 1, R23, Add>;
    if (in == 4 && out == 3)
        return &groupKernel<4, 3, 3, R43, Add>;
    if (in == 3 && out == 4)
        return &groupKernel<3, 4, 3, R34, Add>;
    if (in == 1 && out == 2)
        return &up12<Add>;
    return nullptr;
}

} // namespace

TRateKernel TRateConverter::kernelFor(int in, int out, bool replace)
{
    // Reduction works one way: 4:2 becomes 2:1, but 2:4 stays as it is and finds no kernel.
    if (out > 0 && in > 0 && in % out == 0) {
        in /= out;
        out = 1;
    }
    return replace ? family<false>(in, out) : family<true>(in, out);
}

// Six floats per channel fit the longest history, that of 1:2; the group kernels use three or
// fewer. A zero or negative channel count gets no state.
TRateConverter::TRateConverter(int channels)
    : states_(size_t(channels > 0 ? channels : 0) * 6, 0.0f)
    , channels_(channels)
{
    setRatio(1, 1, false);
}

bool TRateConverter::setRatio(int in, int out, bool replace)
{
    TRateKernel k = kernelFor(in, out, replace);
    // A refused ratio returns before anything changes, so the previous kernel, in_ and out_ stay
    // in force.
    if (!k)
        return false;
    // Repeats the reduction made in kernelFor() so that in_ and out_ match the chosen kernel: 6:2
    // is stored as 3:1.
    if (out > 0 && in % out == 0) {
        in /= out;
        out = 1;
    }
    kernel_ = k;
    in_ = in;
    out_ = out;
    return true;
}

void TRateConverter::reset()
{
    std::fill(states_.begin(), states_.end(), 0.0f);
}

void cubicConvert(const float* in, float* out, int outputCount, int inputCount, double step, float* h)
{
    if (inputCount <= 0) {
        for (int i = 0; i < outputCount; ++i)
            out[i] = 0.0f;
        return;
    }
    auto shift = [h](float v) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = h[4];
        h[4] = v;
    };
    shift(in[0]);
    double p = 0.0;
    float f = 0.0f;
    int64_t last = 0;
    for (int i = 0; i < outputCount; ++i) {
        const float x0 = h[0], x1 = h[1], x2 = h[2], x3 = h[3];
        p += step;
        // Cubic between x1 and x2 with slopes taken from their neighbours: f = 0 gives x1, and f
        // near 1 approaches x2. For samples 0, 1, 2, 3 and f = 0.5, c1 is 1, c3 is 0 and the
        // output is 1.5.
        const float c1 = 0.5f * (x2 - x0);
        const float c3 = 0.5f * (x3 - x0 + 3.0f * (x1 - x2));
        out[i] = x1 + f * (c1 + f * (x0 - x1 + c1 + c3 * (f - 1.0f)));
        const int64_t n = int64_t(p);
        f = float(p - double(n));
        // p can reach the end of the block, as 8 outputs at step 0.5 arrive at 4.0 for 4 inputs;
        // the clamp then keeps the read at in[3].
        const int64_t k = n < inputCount - 1 ? n : inputCount - 1;
        if (k != last)
            shift(in[k]);
        last = n;
    }
}
