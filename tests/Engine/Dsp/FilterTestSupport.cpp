/*
 * Builds filters by class number and works out their frequency response from their coefficients
 * instead of running audio through them. liveResponse copies a filter's current coefficients into
 * plain sections, and magnitude and maxPoleRadius do their arithmetic on that copy. findPeak and
 * crossing take the copy once, then evaluate magnitude at many frequencies, so a filter changed
 * afterwards needs a new call. The file also registers the engine heap with googletest and
 * supplies repeatable noise as test input.
 */
#include "FilterTestSupport.h"

#include "Engine/Base/MemoryBlock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvik::test {

namespace {
// The filter slots live on the engine heap.
class EngineHeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override { createEngineHeap(); }
    void TearDown() override { destroyEngineHeap(); }
};
// Registration happens during static initialisation, so SetUp creates the heap before the first
// test runs. Googletest owns the object and deletes it.
const auto* const g_heap = ::testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);

constexpr double kPi = 3.141592653589793;

// The stored order puts the direct term last: c[4] is b0, c[0] and c[1] are b1 and b2, c[2] and
// c[3] the feedback terms f1 and f2.
Section fromWords(const float* c)
{
    return {c[4], c[0], c[1], c[2], c[3]};
}
} // namespace

const std::vector<ClassInfo>& builtClasses()
{
    static const std::vector<ClassInfo> classes = {
        {kLp1Pole, "lp1pole"},
        {kHp1Pole, "hp1pole"},
        {kHp2Pole, "hp2pole"},
        {kLp2Pole, "lp2pole"},
        {kBp2Pole, "bp2pole"},
        {kBp4Pole, "bp4pole"},
        {kBr4Pole, "br4pole"},
        {kLp4Pole, "lp4pole"},
        {kHp4Pole, "hp4pole"},
        {kLp6Pole, "lp6pole"},
    };
    return classes;
}

// The cases match the ten entries of builtClasses. A class added to that list alone would come
// back from here as null.
std::unique_ptr<CutoffFilter> makeFilter(int moduleClass, float rate)
{
    std::unique_ptr<CutoffFilter> f;
    switch (moduleClass) {
    case kLp1Pole:
        f = std::make_unique<Lp1PoleFilter>();
        break;
    case kHp1Pole:
        f = std::make_unique<Hp1PoleFilter>();
        break;
    case kHp2Pole:
        f = std::make_unique<Hp2PoleFilter>();
        break;
    case kLp2Pole:
        f = std::make_unique<Lp2PoleFilter>();
        break;
    case kBp2Pole:
        f = std::make_unique<Bp2PoleFilter>();
        break;
    case kBp4Pole:
        f = std::make_unique<Bp4PoleFilter>();
        break;
    case kBr4Pole:
        f = std::make_unique<Br4PoleFilter>();
        break;
    case kLp4Pole:
        f = std::make_unique<Lp4PoleFilter>();
        break;
    case kHp4Pole:
        f = std::make_unique<Hp4PoleFilter>();
        break;
    case kLp6Pole:
        f = std::make_unique<Lp6PoleFilter>();
        break;
    default:
        return nullptr;
    }
    f->setSampleRate(rate);
    f->moduleClass = moduleClass;
    return f;
}

// A filter matching none of these casts gives no sections, which magnitude evaluates as a flat 1.
LiveResponse liveResponse(const CutoffFilter& f)
{
    LiveResponse r;
    if (auto* p = dynamic_cast<const OnePoleFilter*>(&f)) {
        r.sections.push_back({p->coefficients[0], p->coefficients[1], 0.0, p->coefficients[2], 0.0});
    } else if (auto* p = dynamic_cast<const TwoPoleFilter*>(&f)) {
        r.sections.push_back(fromWords(p->coefficients));
    } else if (auto* p = dynamic_cast<const Bp2PoleFilter*>(&f)) {
        const float* c = p->coefficients;
        r.sections.push_back({c[0], c[1], 0.0, c[2], 0.0});
        r.sections.push_back({c[3], c[4], 0.0, c[5], 0.0});
    } else if (auto* p = dynamic_cast<const FourPoleFilter*>(&f)) {
        r.sections.push_back(fromWords(p->coefficients));
        r.sections.push_back(fromWords(p->coefficients + 5));
        // Br4PoleFilter is the one whose two sections are summed; its gain stays 1 and outputGain
        // is not read.
        r.parallel = dynamic_cast<const Br4PoleFilter*>(&f) != nullptr;
        r.gain = r.parallel ? 1.0 : p->outputGain;
    } else if (auto* p = dynamic_cast<const Lp6PoleFilter*>(&f)) {
        for (int k = 0; k < 3; ++k)
            r.sections.push_back(fromWords(p->coefficients + 5 * k));
        r.gain = p->outputGain;
    }
    return r;
}

double magnitude(const LiveResponse& r, double w)
{
    // zi is z^-1 on the unit circle. The feedback terms are subtracted in the denominator, so a
    // section with b0 = 0.5 and f1 = 0.5 gives 0.5 / (1 - 0.5) = 1 at w = 0.
    const std::complex<double> zi = std::polar(1.0, -w);
    std::complex<double> total = r.parallel ? 0.0 : 1.0;
    for (const Section& s : r.sections) {
        std::complex<double> h = (s.b0 + zi * (s.b1 + zi * s.b2)) / (1.0 - zi * (s.f1 + zi * s.f2));
        total = r.parallel ? total + h : total * h;
    }
    return std::abs(total) * r.gain;
}

double maxPoleRadius(const LiveResponse& r)
{
    double worst = 0.0;
    for (const Section& s : r.sections) {
        // z^2 - f1 z - f2 = 0
        std::complex<double> disc = std::sqrt(std::complex<double>(s.f1 * s.f1 + 4.0 * s.f2));
        double r1 = std::abs((s.f1 + disc) / 2.0);
        double r2 = std::abs((s.f1 - disc) / 2.0);
        worst = std::max({worst, r1, r2});
        // NaN loses the comparisons inside std::max and would leave worst unchanged, so it is
        // reported as an infinite radius.
        if (std::isnan(s.f1) || std::isnan(s.f2))
            return INFINITY;
    }
    return worst;
}

Peak findPeak(const CutoffFilter& f, double rate, double loHz, double hiHz)
{
    if (hiHz < 0)
        hiHz = rate / 2 * 0.9999;
    LiveResponse r = liveResponse(f);
    Peak best{0.0, loHz};
    const int steps = 20000;
    for (int i = 0; i <= steps; ++i) {
        // Equal ratios between steps, so loHz must be above zero. The default upper end stays just
        // below half the rate, 23997.6 Hz at 48000.
        double hz = loHz * std::pow(hiHz / loHz, double(i) / steps);
        double m = magnitude(r, 2 * kPi * hz / rate);
        if (m > best.value)
            best = {m, hz};
    }
    return best;
}

double crossing(const CutoffFilter& f, double rate, double level, double loHz, double hiHz)
{
    LiveResponse r = liveResponse(f);
    auto at = [&](double hz) { return magnitude(r, 2 * kPi * hz / rate) - level; };
    double lo = loHz, hi = hiHz;
    double flo = at(lo);
    for (int i = 0; i < 200; ++i) {
        // The geometric mean halves the interval in octaves: 10 and 1000 Hz give 100. The half
        // where the sign changes is kept; if the level is not crossed at all, lo keeps moving up
        // and the result ends at hiHz.
        double mid = std::sqrt(lo * hi);
        double fm = at(mid);
        if ((fm > 0) == (flo > 0)) {
            lo = mid;
            flo = fm;
        } else {
            hi = mid;
        }
    }
    return std::sqrt(lo * hi);
}

std::vector<float> noise(std::size_t n, float amp, unsigned seed)
{
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^23 they span 0 to just under 2, so x
        // runs from -amp to just under amp.
        x = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

} // namespace zorvik::test
