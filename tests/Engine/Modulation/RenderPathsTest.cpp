// The fused multiply-add render path against the portable one.
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "ModulationTestSupport.h"
#include "gp/CpuDispatch.h"

#include <cmath>
#include <vector>

namespace zorvik {
namespace {

using test::Built;

struct PathGuard {
    bool saved = modulatorFmaEnabled();
    ~PathGuard() { setModulatorFmaEnabled(saved); }
};

void configure(LfoSine& l, float hz)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(30.0f);
    l.setIntensity(0.9f, false);
    l.setFrequency(hz);
    l.rateNormalised = 0.5f;
    l.trigger();
}

TEST(RenderPaths, FusedAndPortableLfoAgreeWithinFloatRounding)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    PathGuard guard;
    // Odd chunk lengths, both control steps, bound inputs.
    const int chunks[] = {1, 31, 100, 441, 512, 7, 64};
    std::vector<float> rate(16), amount(16);
    for (int i = 0; i < 16; ++i) {
        rate[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
        amount[i] = 0.1f * static_cast<float>(i % 7);
    }
    for (int op = 0; op < 5; ++op) {
        for (bool inputs : {false, true}) {
            Built<LfoSine> a, b;
            configure(*a, 3.7f);
            configure(*b, 3.7f);
            if (inputs) {
                for (LfoSine* l : {a.get(), b.get()}) {
                    l->rateControl = rate.data();
                    l->intensityControl = amount.data();
                }
            }
            float worst = 0.0f;
            for (int round = 0; round < 6; ++round) {
                for (int n : chunks) {
                    std::vector<float> x(n, 0.5f), y(n, 0.5f), x2(n, 0.5f), y2(n, 0.5f);
                    const int step = op == 2 || op == 3 ? 32 : 1;
                    for (int path = 0; path < 2; ++path) {
                        setModulatorFmaEnabled(path == 1);
                        LfoSine& l = path == 0 ? *a : *b;
                        std::vector<float>& out = path == 0 ? x : y;
                        std::vector<float>& right = path == 0 ? x2 : y2;
                        StereoBuffers st{out.data(), right.data()};
                        switch (op) {
                        case 0: l.renderMultiply(out.data(), n); break;
                        case 1: l.renderMultiplyStereo(&st, n); break;
                        case 2: l.renderControlCombine(out.data(), n, step, false); break;
                        case 3: l.renderControlAdd(out.data(), n, step, false); break;
                        default: l.renderFullRate(out.data(), n, false); break;
                        }
                    }
                    for (int i = 0; i < n; ++i) {
                        worst = std::max(worst, std::fabs(x[i] - y[i]));
                        worst = std::max(worst, std::fabs(x2[i] - y2[i]));
                    }
                }
            }
            EXPECT_LT(worst, 2e-5f) << "operation " << op << (inputs ? " with inputs" : "");
            EXPECT_NEAR(a->sine, b->sine, 2e-5f);
            EXPECT_NEAR(a->cosine, b->cosine, 2e-5f);
        }
    }
}

// The path is chosen from the one processor-feature query: the environment's
// ZORVIK_PORTABLE_DSP=1 (the suite's second run) keeps the portable path.
TEST(RenderPaths, InitialChoiceFollowsTheProcessorQuery)
{
    EXPECT_EQ(modulatorFmaAvailable(), cpuSimd().fma && cpuSimd().avx);
    EXPECT_EQ(modulatorFmaEnabled(), allowedSimd().fma && allowedSimd().avx);
    if (portableDspForced()) {
        EXPECT_FALSE(modulatorFmaEnabled());
    }
}

TEST(RenderPaths, PortableSwitchIsHonoured)
{
    PathGuard guard;
    setModulatorFmaEnabled(false);
    EXPECT_FALSE(modulatorFmaEnabled());
    setModulatorFmaEnabled(true);
    EXPECT_EQ(modulatorFmaEnabled(), modulatorFmaAvailable());
}

} // namespace
} // namespace zorvik
