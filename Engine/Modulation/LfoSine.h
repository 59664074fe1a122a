// Sine LFO (module class 5). The waveform is -sin(2*pi*phase), produced by a
// two-value rotation: two multiply-adds per frame, no table and no
// trigonometric call while rendering.
#pragma once

#include "Engine/Modulation/Modulator.h"

namespace zorvik {

class LfoSine final : public Lfo {
public:
    LfoSine() noexcept;

    void setSampleRate(float rate) override;
    void trigger() override;
    /// Uses only `position` (fraction of a cycle).
    void setPhase(const ModulatorPosition* position) override;
    ModulatorPosition* getPhase(ModulatorPosition* position) const override;
    void copySettings(const Modulator* other) override;
    void copyState(const Modulator* other) override;

    void renderMultiply(float* samples, std::int32_t frameCount) override;
    void renderMultiplyStereo(const StereoBuffers* channels, std::int32_t frameCount) override;
    void renderControlCombine(
        float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderControlAdd(float* control, std::int32_t frameCount, std::int32_t step, bool replace) override;
    void renderFullRate(float* samples, std::int32_t frameCount, bool replace) override;

    float currentValue() const override;
    std::size_t objectSize() const override { return sizeof(LfoSine); }
    Modulator* cloneInto(void* place, std::size_t size) const noexcept override
    {
        return placeCopy(*this, place, size);
    }

    /// rotation = 2 sin(pi * f * renderStep / sampleRate). No limit is applied.
    void setFrequency(float hz) override;

    float sine = 0.0f;
    float cosine = 1.0f;
    Relaxed<float> rotation{0.0f};
    float smoothedValue = 0.0f;

    /// The rotation pair as the render operations carry it from call to call:
    /// in double, so that its rounding does not wander over long notes and a
    /// leap over many frames (below) lands where the frame-by-frame steps do.
    /// `sine` and `cosine` are its rounded copy; a pair set through them alone
    /// (trigger, setPhase, copies) is taken up by the next render call.
    double sineState = 0.0;
    double cosineState = 1.0;

    /// One leap of `frames` frames of the rotation and the smoother, linear in
    /// the state after a frame: s' = ss s + sc c, c' = cs s + cc c,
    /// y' = yy y + ys s + yc c.
    struct Leap {
        double ss = 1.0, sc = 0.0, cs = 0.0, cc = 1.0, ys = 0.0, yc = 0.0, yy = 1.0;
    };
    /// The leap for the current rotation and smoothing, derived when one of
    /// them or `frames` changed since the last call (a few hundred operations).
    /// The rotation is read once: another thread may set a new rate
    /// meanwhile, and the leap must be keyed by the rotation it was derived
    /// from.
    const Leap& leapOver(std::int32_t frames)
    {
        const float rot = rotation;
        if (holdsLeap(frames, rot))
            return leap;
        return deriveLeap(frames, rot);
    }
    /// Whether `leap` is the one for `frames` at rotation `rot` and the
    /// current smoothing.
    bool holdsLeap(std::int32_t frames, float rot) const
    {
        return frames == leapFrames && rot == leapRotation && smoothing == leapSmoothing;
    }
    Leap leap{};
    float leapRotation = 0.0f;
    float leapSmoothing = 0.0f;
    std::int32_t leapFrames = 0;

    /// Sixteen frames of the rotation and the smoother as a linear form of the
    /// state at a block's start: after frame j (0-based) of the block the
    /// smoothed value is ys[j] s + yc[j] c + yy[j] y. `over` advances the whole
    /// state by the block, in double. Lets a gain call whose fade has settled
    /// compute the frames of a block in independent lanes.
    static constexpr int kBlockFrames = 16;
    struct Block {
        float ys[kBlockFrames] = {};
        float yc[kBlockFrames] = {};
        float yy[kBlockFrames] = {};
        Leap over{};
    };
    /// The block for the current rotation and smoothing, derived when one of
    /// them changed since the last call.
    const Block& blockForm()
    {
        const float rot = rotation;
        if (rot == blockRotation && smoothing == blockSmoothing)
            return block;
        return deriveBlock(rot);
    }
    Block block{};
    float blockRotation = 0.0f;
    float blockSmoothing = -1.0f;

    /// leapOver and blockForm when their cached form does not fit.
    const Leap& deriveLeap(std::int32_t frames, float rot);
    const Block& deriveBlock(float rot);

    /// The rotation state held in registers during a render call (portable).
    struct Kernel {
        double s, c, k;
        const Leap* jump = nullptr;
        explicit Kernel(const LfoSine& l)
            : s(l.sine)
            , c(l.cosine)
            , k(l.rotation)
        {
            if (static_cast<float>(l.sineState) == l.sine && static_cast<float>(l.cosineState) == l.cosine) {
                s = l.sineState;
                c = l.cosineState;
            }
        }
        float step()
        {
            s = s - k * c;
            c = c + k * s;
            return static_cast<float>(s);
        }
        static float smooth(float y, float w, float a) { return y + (w - y) * a; }
        /// The value step() would return, without moving the pair.
        float peek() const { return static_cast<float>(s - k * c); }
        void prepareLeap(LfoSine& l, std::int32_t frames) { jump = &l.leapOver(frames); }
        /// Advances the pair by the prepared leap; returns the smoothed value.
        /// The smoothed value enters last, so that a run of leaps waits on
        /// one multiply-add of it per leap.
        float leap(float y)
        {
            const Leap& m = *jump;
            const double s0 = s, c0 = c;
            s = m.ss * s0 + m.sc * c0;
            c = m.cs * s0 + m.cc * c0;
            return static_cast<float>(m.ys * s0 + m.yc * c0 + m.yy * static_cast<double>(y));
        }
        void store(LfoSine& l) const
        {
            l.sineState = s;
            l.cosineState = c;
            l.sine = static_cast<float>(s);
            l.cosine = static_cast<float>(c);
        }
    };
};

} // namespace zorvik
