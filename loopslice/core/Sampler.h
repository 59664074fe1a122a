#pragma once
// The slice sampler: eight voices used in rotation, each playing one segment
// with pitch, an attack/decay envelope, an envelope-driven compressor and a
// ping-pong sustain loop that fades out. Renders 64-frame blocks; resamples
// with the 6-tap table and a 14-bit fixed-point step capped at 64 source
// frames per output frame, so the fetch buffers of 4096 + 16 frames suffice.
//
// Threads: render() and the voice starts run on the render side (under the
// sequencer's locks); the settings are plain values written by the control
// side, read once per block. render() allocates nothing.

#include <atomic>
#include <cstdint>
#include <vector>

#include "loopslice/core/DspTables.h"
#include "loopslice/core/Interpolation.h"
#include "loopslice/core/Slices.h"

namespace qlx {

struct CSamplerVoice {
    int32_t position = 0;
    int32_t fraction = 0;
    float rateRatio = 0.0f;
    int32_t direction = 0; ///< 0 before the loop, 1 forward, 2 backward
    int32_t sustainStart = 0;
    int32_t sustainEnd = 0;
    int32_t envState = 0; ///< 0 idle, 1 attack, 2 sustain/decay, 3 release
    float envLevel = 0.0f;
    float gain = 0.0f;
    bool inLoop = false;
    float loopFade = 0.0f;
    float fadeStep = 0.0f;
    float levelRamp = 0.0f;
    float rampStep = 0.0f;
    int32_t compState = 0;
    float compLevel = 0.0f;
};

class CRendivoSampler {
public:
    CRendivoSampler(const C16BitWaveSample* sample, int32_t rate);
    CRendivoSampler(const CRendivoSampler& other);
    CRendivoSampler& operator=(const CRendivoSampler&) = delete;
    virtual ~CRendivoSampler();

    void setRate(int32_t rate);
    int32_t rate() const { return rate_; }
    void setPitch(int16_t cents) { pitch_.store(cents, std::memory_order_relaxed); }
    void setLevel(int16_t level) { level_.store(float(level), std::memory_order_relaxed); }
    void setTransientShaperOn(bool on) { transientOn_.store(on, std::memory_order_relaxed); }
    void setTransientAttack(int16_t v) { transientAttack_.store(v, std::memory_order_relaxed); }
    void setTransientDecay(int16_t v) { transientDecay_.store(v, std::memory_order_relaxed); }
    void setTransientTail(int16_t v) { transientTail_.store(v, std::memory_order_relaxed); }
    void setCompressorOn(bool on) { compressorOn_.store(on, std::memory_order_relaxed); }
    void setCompressorThreshold(int16_t v) { compressorThreshold_.store(v, std::memory_order_relaxed); }
    void setCompressorAmount(int16_t v) { compressorAmount_.store(v, std::memory_order_relaxed); }
    void setCompressorAttack(int16_t v) { compressorAttack_.store(v, std::memory_order_relaxed); }
    void setCompressorRelease(int16_t v) { compressorRelease_.store(v, std::memory_order_relaxed); }

    int16_t pitch() const { return pitch_.load(std::memory_order_relaxed); }
    bool transientOn() const { return transientOn_.load(std::memory_order_relaxed); }
    int16_t transientAttack() const { return transientAttack_.load(std::memory_order_relaxed); }
    int16_t transientDecay() const { return transientDecay_.load(std::memory_order_relaxed); }
    int16_t transientTail() const { return transientTail_.load(std::memory_order_relaxed); }
    bool compressorOn() const { return compressorOn_.load(std::memory_order_relaxed); }
    int16_t compressorAttack() const { return compressorAttack_.load(std::memory_order_relaxed); }
    int16_t compressorRelease() const { return compressorRelease_.load(std::memory_order_relaxed); }

    void startSegment(const CSegment& segment);
    void releaseAll();
    void resetVoices();
    CSamplerVoice& nextVoice();
    bool isIdle() const;
    double segmentOutputLength(const CSegment& segment) const;
    int32_t segmentOutputFrames(const CSegment& segment) const;
    void render(float* const buffers[2]);

    const CSamplerVoice& voice(int i) const { return voices_[i]; }
    int voiceIndex() const { return voiceIndex_; }

private:
    void initSegmentVoice(CSamplerVoice& v, const CSegment& s) const;
    float voiceGain(const CSamplerVoice& v) const;
    int32_t stepFor(const CSamplerVoice& v) const;
    void renderVoice(CSamplerVoice& v, float* left, float* right);

    uint16_t voiceIndex_ = 0;
    const C16BitWaveSample* sample_;
    int32_t rate_ = 0;
    std::atomic<int16_t> pitch_{0};
    std::atomic<float> level_{1000.0f};
    std::atomic<bool> transientOn_{true};
    std::atomic<int16_t> transientAttack_{21};
    std::atomic<int16_t> transientDecay_{1023};
    std::atomic<int16_t> transientTail_{40};
    std::atomic<bool> compressorOn_{false};
    std::atomic<int16_t> compressorThreshold_{77};
    std::atomic<int16_t> compressorAmount_{39};
    std::atomic<int16_t> compressorAttack_{193};
    std::atomic<int16_t> compressorRelease_{350};
    const float* increments_ = nullptr;
    const float* decays_ = nullptr;
    const int32_t* pitchTable_;
    const float* interpolationTable_;
    std::vector<float> fetchLeft_;
    std::vector<float> fetchRight_;
    CSamplerVoice voices_[8];
    InterpolateBlockFn interpolate_;
};

} // namespace qlx
