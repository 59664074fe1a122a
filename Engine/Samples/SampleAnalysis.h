// Analysis data of loaded samples and access to single frame values.
//
//  - EnergyCurve: the short-time RMS curve, after an optional two-pole
//    high-pass, that the slice detection searches for transients. One
//    process-wide instance keyed by (sample, window, cutoff); the sample
//    loader empties it whenever a sample file starts loading, because a new
//    record may reuse the address of a freed one. Its filter is designed at
//    the sample's own rate, locally: no rate shared with the engine's filters
//    is changed.
//  - detectOnsetMarkers / detectPeriodMarkers: fill a record's onset markers
//    (SampleData::onsetList()) and period markers (SampleData::periodList()).
//  - sampleValueAt: the 16-bit value of one frame, from memory or, for a
//    sample not held in memory, through a window of 128000 frames read into
//    the process-wide scratch record (loadCacheWindow). A window that cannot
//    be read is remembered as empty (its values read 0) until another sample
//    or another window is asked for, so a missing file is not opened again
//    for every frame.
//
// Threads: main thread only; the curve and the window are shared without locks.
#pragma once

#include "Engine/Samples/SampleData.h"

#include <cstdint>
#include <vector>

namespace zorvik {

/// The analysers' view of one channel buffer of a sample record (frames
/// outside the buffer read 0).
class SampleChannelReader final : public ChannelReader {
public:
    explicit SampleChannelReader(const SampleChannel& c)
        : m_c(c)
    {
    }
    std::int32_t frameCount() const override { return m_c.frameCount(); }
    bool isValid() const override { return m_c.isAllocated(); }
    float valueAt(std::int32_t frame) const override
    {
        return frame < 0 || frame >= m_c.frameCount() ? 0.0f : m_c.valueAt(frame);
    }

private:
    const SampleChannel& m_c;
};

class EnergyCurve {
public:
    /// The process-wide curve.
    static EnergyCurve& instance();

    /// Makes the curve hold the energy of sample for these settings; the same
    /// key as the last call does nothing. cutoff <= 0: no filter.
    void compute(const SampleData* sample, std::int32_t window, float cutoff);
    /// Forgets the curve and its key.
    void clear();

    const SampleData* sample() const { return m_sample; }
    std::int32_t window() const { return m_window; }
    float cutoff() const { return m_cutoff; }
    std::int32_t length() const { return m_length; }
    /// One value per frame; entries from length - window on are not computed (0).
    const std::vector<float>& curve() const { return m_curve; }
    /// How many times the curve was computed (tests, diagnostics).
    int computations() const { return m_computations; }

    /// The high-pass coefficients {b0, b1, b2, f1, f2} for y = b0 x + b1 x1 +
    /// b2 x2 + f1 y1 + f2 y2, unity gain at half the rate.
    static void designHighpass(double cutoff, double rate, double out[5]);

private:
    const SampleData* m_sample = nullptr;
    std::int32_t m_window = 0;
    float m_cutoff = 0.0f;
    std::int32_t m_length = 0;
    std::vector<float> m_curve;
    int m_computations = 0;
};

/// Onset markers of the first channel (and the second of a stereo sample); 0
/// when the sample's buffer holds no memory, else 1.
std::int32_t detectOnsetMarkers(SampleData& sample, std::int32_t analysisType);
/// Period markers of the first channel; 0 when the buffer holds no memory, else 1.
std::int32_t detectPeriodMarkers(SampleData& sample, AnalysisProgress* progress);

/// The frame's value in the 16-bit range: 16-bit samples as they are, 24-bit
/// samples by their upper 16 bits, floats clamped to -1..1 times 32767 and
/// truncated; 0 for a frame or channel that is not there.
std::int32_t sampleValueAt(SampleData& sample, std::uint32_t frame, std::int32_t channel);
/// Makes the scratch record hold the window of the sample's file containing frame.
void loadCacheWindow(SampleData& sample, std::int32_t frame);

} // namespace zorvik
