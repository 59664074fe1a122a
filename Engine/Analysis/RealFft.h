// The real FFT of one fixed power-of-two size, and the two correlation tools
// built on it (used by the onset analysis of beat slicing, never on the audio
// thread).
//
// Back-end: FFTW 2 in single precision (real-to-half-complex forward and
// half-complex-to-real backward plans, estimate mode, out of place). The
// FFTW 2 planner is not thread-safe: plans are made and destroyed under one
// process-wide lock; transforms with a finished plan need none.
//
// Conventions: forward X_k = sum_t x[t] e^(-2 pi i k t / n); the inverse is the
// unscaled sum over the full conjugate-symmetric spectrum, so forward then
// inverse returns the input times n.
//
// Packed spectrum of n floats (half-complex layout): [0] R_0, [k] R_k and
// [n - k] I_k for 1 <= k < n/2, [n/2] R_(n/2).
//
//   RealFft* fft = nullptr;
//   if (RealFft::create(&fft, 1024) == 0) { fft->forward(block); ...; delete fft; }
#pragma once

#include <cstdint>

namespace zorvik {

class RealFft {
public:
    /// Creates a transform of size n (a power of two, at least 8): 0 and the
    /// object in *out; 1 and null in *out when n is not such a size or a plan
    /// or an array cannot be made.
    static int create(RealFft** out, std::int32_t n);
    virtual ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::int32_t size() const { return m_size; }
    /// n samples in, their packed spectrum out (in place).
    void forward(float* data);
    /// A packed spectrum in, the n samples of its unscaled inverse out.
    void inverse(float* data);
    /// A packed spectrum becomes its magnitudes in place: [0] = |R_0|,
    /// [k] = |X_k| and [n - k] = 0 for 1 <= k < n/2; [n/2] keeps its value.
    void magnitudeSpectrum(float* data) const;

private:
    RealFft() = default;
    std::int32_t m_size = 0;
    void* m_forward = nullptr;
    void* m_backward = nullptr;
    float* m_work = nullptr;
};

/// Turns one block of samples into its lag function: the inverse transform of
/// its magnitude spectrum.
class BlockAutocorrelator {
public:
    /// 0 and the object, or null in *out when it cannot be made.
    friend int createBlockAutocorrelator(BlockAutocorrelator** out, std::int32_t n);
    virtual ~BlockAutocorrelator();
    BlockAutocorrelator(const BlockAutocorrelator&) = delete;
    BlockAutocorrelator& operator=(const BlockAutocorrelator&) = delete;

    std::int32_t size() const { return m_size; }
    /// The lag function of count source samples (zero-filled to n) into the n
    /// floats of destination; count above n is taken as n.
    void process(const float* source, float* destination, std::int32_t count);

private:
    BlockAutocorrelator() = default;
    std::int32_t m_size = 0;
    RealFft* m_fft = nullptr;
};
int createBlockAutocorrelator(BlockAutocorrelator** out, std::int32_t n);

/// Cross-correlates two frames through the spectrum (transform length m) and
/// finds the lag of best agreement.
class FrameCorrelator {
public:
    friend int createFrameCorrelator(FrameCorrelator** out, std::int32_t m);
    virtual ~FrameCorrelator();
    FrameCorrelator(const FrameCorrelator&) = delete;
    FrameCorrelator& operator=(const FrameCorrelator&) = delete;

    std::int32_t size() const { return m_size; }
    /// Leaves result[m/2 + tau] = m * sum_p a[p + tau] * b[p] for every lag
    /// |tau| < m/2 (a plain correlation for frames of at most m/2 samples).
    /// Counts above m are taken as m.
    void correlate(const float* a, const float* b, std::int32_t countA, std::int32_t countB);
    /// The lag in -limit..limit (limit kept below m/2) with the largest last
    /// correlation; ties go to the smallest lag; 0 when the best value is 0.
    std::int32_t findLag(std::int32_t limit) const;
    const float* result() const { return m_result; }

private:
    FrameCorrelator() = default;
    std::int32_t m_size = 0;
    std::int32_t m_half = 0;
    RealFft* m_fft = nullptr;
    float* m_a = nullptr;
    float* m_b = nullptr;
    float* m_result = nullptr;
};
int createFrameCorrelator(FrameCorrelator** out, std::int32_t m);

} // namespace zorvik
