// The one-, two-, four- and six-pole cutoff filters.
//
//   class  setting  filter            structure
//   14     1        Lp1PoleFilter     first-order low-pass, 6 dB/oct
//   15     2        Hp1PoleFilter     first-order high-pass
//   16     4        Hp2PoleFilter     resonant biquad high-pass, 12 dB/oct
//   17     3        Lp2PoleFilter     resonant biquad low-pass
//   18     5        Bp2PoleFilter     first-order low-pass into first-order high-pass
//   19     8        Bp4PoleFilter     low-pass section, limiter, high-pass section
//   20     9        Br4PoleFilter     low-pass and high-pass sections side by side, summed
//   21     6        Lp4PoleFilter     two low-pass sections, limiter after the first, 24 dB/oct
//   22     7        Hp4PoleFilter     input limiter, two high-pass sections
//   28     10       Lp6PoleFilter     three low-pass sections, limiter after the second, 36 dB/oct
//
// Each design takes a Butterworth prototype at 1 radian per sample (computed
// once per rate set-up) and moves it to the corner given by the cutoff curve
// (FilterDesign.h) with a first-order all-pass substitution; resonance scales
// the prototype's feedback coefficients and the level is renormalised. The
// designs run in setCutoffResonance and, while the cutoff glides or is
// modulated, once every 32 samples inside process.
//
// Members are public because other modules embed these filters and run
// their recursions on the coefficient and history blocks directly (the
// reverb's damping low-pass, the 15 Hz high-passes of the distortion effect,
// the instrument output and the tone-machine engine).
#pragma once

#include "Engine/Dsp/VoiceFilter.h"

namespace zorvik {

// ---------------------------------------------------------------------------
// First order

/// Shared part of Lp1PoleFilter and Hp1PoleFilter.
class OnePoleFilter : public CutoffFilter {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;

    float prototype[3] = {};  ///< b0, b1, f1
    float historyA[2] = {};   ///< x1, y1
    float coefficients[3] = {}; ///< c0, c1, c2: y = c0 x + c1 x1 + c2 y1
    float historyB[2] = {};

protected:
    bool copiesResonance() const noexcept override { return false; }
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override;
    void clearCurrentHistory() noexcept override;
    void filterBlock(float* samples, int count) noexcept;
};

class Lp1PoleFilter : public OnePoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    /// Writes the live coefficients for cutoff c (resonance has no effect).
    void design(float c) noexcept;
};

class Hp1PoleFilter : public OnePoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c) noexcept;
};

/// The one-pole low-pass design from a prototype into c0, c1, c2 (also used
/// by effects that run a damping low-pass of their own).
void designOnePoleLowpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept;
void designOnePoleHighpass(float cutoff, float frequencyScale, const float* prototype, float* out) noexcept;

// ---------------------------------------------------------------------------
// Second order

/// Shared part of Lp2PoleFilter and Hp2PoleFilter.
class TwoPoleFilter : public CutoffFilter {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;

    /// Low-pass section for a substitution angle w (radians; 0.99 x the curve
    /// value for the voice filter) and folded resonance r (0..1), with level g
    /// at 0 Hz.
    void designLowpassAngle(double w, float r) noexcept;
    /// High-pass section for w (0.92 x the curve value, or pi f / rate for a
    /// fixed corner f), level g at the Nyquist frequency.
    void designHighpassAngle(double w, float r) noexcept;

    float historyA[4] = {};     ///< x1, x2, y1, y2
    float coefficients[5] = {}; ///< b1, b2, f1, f2, b0
    float prototype[5] = {};    ///< B1, B2, F1, F2, B0
    float historyB[4] = {};

protected:
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override;
    void clearCurrentHistory() noexcept override;
    void filterBlock(float* samples, int count) noexcept;
};

class Lp2PoleFilter : public TwoPoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float q) noexcept;
};

class Hp2PoleFilter : public TwoPoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float q) noexcept;
};

/// First-order low-pass into first-order high-pass at one corner.
class Bp2PoleFilter : public CutoffFilter {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void process(float* samples, int count) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c) noexcept;

    float prototype[3] = {};    ///< B0, B1, F1
    float historyA[4] = {};     ///< low in x1, high in s1, low out s1, high out y1
    float coefficients[6] = {}; ///< a0, a1, p1, h0, h1, p2
    float historyB[4] = {};

protected:
    bool copiesResonance() const noexcept override { return false; }
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override;
    void clearCurrentHistory() noexcept override;
    void filterBlock(float* samples, int count) noexcept;
};

// ---------------------------------------------------------------------------
// Fourth order

/// Two second-order sections, histories of two channels and the fourth-order
/// Butterworth prototype.
class FourPoleFilter : public CutoffFilter {
public:
    /// Cascade form (sections in series, times the output gain).
    void responseCurve(float* out, int count) const noexcept override;
    /// Parallel form (sections side by side, scale 1).
    void parallelResponseCurve(float* out, int count) const noexcept;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;

    float outputGain = 0.0f;
    /// A in x1 x2, B in x1 x2, A out y1 y2, B out y1 y2.
    float historyA[8] = {};
    float coefficients[10] = {}; ///< section A then B, each b1, b2, f1, f2, b0
    float historyB[8] = {};
    float prototype[10] = {};

protected:
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override;
    void clearCurrentHistory() noexcept override;
};

class Lp4PoleFilter : public FourPoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float r) noexcept;

private:
    void filterBlock(float* samples, int count) noexcept;
};

class Hp4PoleFilter : public FourPoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float r) noexcept;

private:
    void filterBlock(float* samples, int count) noexcept;
};

class Bp4PoleFilter : public FourPoleFilter {
public:
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float r) noexcept;

private:
    void filterBlock(float* samples, int count) noexcept;
};

class Br4PoleFilter : public FourPoleFilter {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void process(float* samples, int count) noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float r) noexcept;

private:
    void filterBlock(float* samples, int count) noexcept;
};

// ---------------------------------------------------------------------------
// Sixth order

class Lp6PoleFilter : public CutoffFilter {
public:
    void responseCurve(float* out, int count) const noexcept override;
    void swapHistory() noexcept override;
    void getState(FilterState* out) const noexcept override;
    void setState(const FilterState* in) noexcept override;
    void process(float* samples, int count) noexcept override;
    void setSampleRate(float rate) noexcept override;
    void reset() noexcept override;
    void setCutoffResonance(float cutoff, float resonance) noexcept override;
    void design(float c, float r) noexcept;

    float outputGain = 0.0f;
    /// inputs of sections 1, 2, 3 (x1 x2 each), then outputs 1, 2 (limited), 3.
    float historyA[12] = {};
    float prototype[15] = {};
    float coefficients[15] = {};
    float historyB[12] = {};

protected:
    void copyLiveCoefficients(const CutoffFilter& source) noexcept override;
    void clearCurrentHistory() noexcept override;

private:
    void filterBlock(float* samples, int count) noexcept;
};

} // namespace zorvik
