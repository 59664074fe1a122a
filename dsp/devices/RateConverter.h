#pragma once
// Sample-rate conversion between the audio device and the host.
//
// TRateConverter converts by small integer ratios (in:out of 1:1, 2:1, 1:2,
// 3:1, 1:3, 3:2, 2:3, 4:1, 1:4, 4:3, 3:4) with short fixed filters, one
// kernel per ratio; each channel keeps a six-float state so consecutive
// blocks join without clicks. cubicConvert converts by an arbitrary factor
// with 4-point cubic (Hermite) interpolation and a five-sample history.
// Both run on the audio thread: no allocation, no lock.
#include <cstddef>
#include <cstdint>
#include <vector>

// (input, output, input frame count, channel state of six floats).
using TRateKernel = void (*)(const float* in, float* out, int inputCount, float* state);

class TRateConverter {
public:
    explicit TRateConverter(int channels);
    // Selects the kernel for in:out (a multiple is reduced to n:1). replace
    // true writes the output, false adds to it. A pair without a kernel keeps
    // the previous one; the answer says whether one was found.
    bool setRatio(int in, int out, bool replace);
    void reset();

    TRateKernel kernel() const { return kernel_; }
    float* state(int channel) { return &states_[size_t(channel) * 6]; }
    int channels() const { return channels_; }
    int ratioIn() const { return in_; }
    int ratioOut() const { return out_; }
    void convert(int channel, const float* in, float* out, int inputCount)
    {
        kernel_(in, out, inputCount, state(channel));
    }

    static TRateKernel kernelFor(int in, int out, bool replace);

private:
    TRateKernel kernel_ = nullptr;
    std::vector<float> states_;
    int channels_;
    int in_ = 1, out_ = 1;
};

// Cubic conversion: `step` input frames per output frame; writes outputCount
// samples from inputCount inputs. state: six floats, the first five the
// history of input samples.
void cubicConvert(const float* in, float* out, int outputCount, int inputCount, double step, float* state);
