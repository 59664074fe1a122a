// Helpers shared by the filter tests: building filters of a class, reading
// their live sections, and evaluating their transfer functions directly.
#pragma once

#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/EffectProcessor.h"
#include "Engine/Dsp/FilterSelection.h"

#include <complex>
#include <memory>
#include <vector>

namespace zorvik::test {

/// Every class this build provides, with its name for test output.
struct ClassInfo {
    int moduleClass;
    const char* name;
};
const std::vector<ClassInfo>& builtClasses();

/// A filter of the class in its own storage, set to rate.
std::unique_ptr<CutoffFilter> makeFilter(int moduleClass, float rate);

/// One second-order (or first-order, b2 = f2 = 0) section of a filter's
/// live response.
struct Section {
    double b0, b1, b2, f1, f2;
};

/// The live linear structure of a filter: sections, series or parallel,
/// and the gain applied to the output.
struct LiveResponse {
    std::vector<Section> sections;
    bool parallel = false;
    double gain = 1.0;
};
LiveResponse liveResponse(const CutoffFilter& f);

/// |H(e^jw)| of the live structure (limiters ignored).
double magnitude(const LiveResponse& r, double w);
inline double magnitudeAtHz(const CutoffFilter& f, double hz, double rate)
{
    return magnitude(liveResponse(f), 2.0 * 3.141592653589793 * hz / rate);
}

/// Largest pole radius of the live sections.
double maxPoleRadius(const LiveResponse& r);

/// Peak of |H| over a fine logarithmic sweep: value and frequency in Hz.
struct Peak {
    double value;
    double hz;
};
Peak findPeak(const CutoffFilter& f, double rate, double loHz = 10.0, double hiHz = -1.0);

/// Frequency (Hz) where |H| crosses level between loHz and hiHz (bisection;
/// the magnitude must be monotonic there).
double crossing(const CutoffFilter& f, double rate, double level, double loHz, double hiHz);

/// Deterministic white noise in [-amp, amp].
std::vector<float> noise(std::size_t n, float amp, unsigned seed = 12345);

/// Input and output blocks of a send effect, attached with the frame count.
struct SendRig {
    std::vector<float> inL, inR, outL, outR;
    explicit SendRig(int n)
        : inL(n)
        , inR(n)
        , outL(n)
        , outR(n)
    {
    }
    void attach(SendEffect& e)
    {
        e.left = inL.data();
        e.right = inR.data();
        e.outLeft = outL.data();
        e.outRight = outR.data();
        e.setFrameCount(static_cast<std::int32_t>(inL.size()));
    }
};

/// A block whose next allocations fail on request.
template <class Base> class FailingBlock : public Base {
public:
    int failures = 0;
    int allocate(std::uint32_t size, bool zeroFill) override
    {
        if (failures > 0) {
            --failures;
            return kMemoryOutOfMemory;
        }
        return Base::allocate(size, zeroFill);
    }
};
using FailingSlot = FailingBlock<DspModuleSlot>;

} // namespace zorvik::test
