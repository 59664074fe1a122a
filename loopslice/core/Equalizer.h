#pragma once
// The preview equalizer: a low cut, two peaking bands and a high cut over
// 64-frame blocks, in place, with separate filter state per channel. Every
// parameter glides towards its target by 5 % per block and the coefficients
// are recomputed once per block. Setters are called by the control side
// without a lock; each value is a single atomic read once per block.

#include <atomic>
#include <cstdint>

namespace qlx {

class CEqualizerEffect {
public:
    explicit CEqualizerEffect(int32_t rate);
    CEqualizerEffect(const CEqualizerEffect& other);
    CEqualizerEffect& operator=(const CEqualizerEffect&) = delete;
    virtual ~CEqualizerEffect() = default;

    void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    void setMode(bool processing) { processing_.store(processing, std::memory_order_relaxed); }
    void setRate(int32_t rate);
    void setLowCut(int16_t v) { setTarget(LowCut, v); }
    void setBand1Frequency(int16_t v) { setTarget(Band1Frequency, v); }
    void setBand1Width(int16_t v) { setTarget(Band1Width, v); }
    void setBand1Gain(int16_t v) { setTarget(Band1Gain, v); }
    void setBand2Frequency(int16_t v) { setTarget(Band2Frequency, v); }
    void setBand2Width(int16_t v) { setTarget(Band2Width, v); }
    void setBand2Gain(int16_t v) { setTarget(Band2Gain, v); }
    void setHighCut(int16_t v) { setTarget(HighCut, v); }
    void reset();
    void process(float* const buffers[2]);

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    bool processing() const { return processing_.load(std::memory_order_relaxed); }
    int32_t rate() const { return rate_.load(std::memory_order_relaxed); }
    float current(int parameter) const { return current_[parameter]; }

    enum Parameter {
        LowCut,
        Band1Frequency,
        Band1Width,
        Band1Gain,
        Band2Frequency,
        Band2Width,
        Band2Gain,
        HighCut
    };

private:
    struct State {
        float x1 = 0, x2 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, v1 = 0, v2 = 0, o1 = 0, o2 = 0;
    };
    void setTarget(int p, int16_t v) { target_[p].store(float(v), std::memory_order_relaxed); }
    void updateCoefficients();
    void filter(float* x, State& s) const;

    std::atomic<bool> enabled_{false};
    std::atomic<bool> processing_{false};
    std::atomic<int32_t> rate_;
    float current_[8];
    std::atomic<float> target_[8];
    float band_[2][4] = {}; ///< alpha, 2 beta, gamma, boost
    float lowK_ = 0, lowA1_ = 0, lowA2_ = 0;
    float highB1_ = 0, highB2_ = 0, highH_ = 0;
    State left_, right_;
    bool wasActive_ = false;
};

} // namespace qlx
