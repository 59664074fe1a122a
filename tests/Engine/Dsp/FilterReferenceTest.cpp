// Checks against independent references: the standard biquad (computed here
// and rendered by sox), bilinear Butterworth magnitudes, the spectrum of the
// impulse response against responseCurve, pole radii over the whole
// parameter space and the supported device rates, denormal-free silence,
// and the portable loops against the vectorised ones.

#include "FilterTestSupport.h"

#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"

#include "gp/CpuDispatch.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvik {
namespace {

constexpr double kPi = 3.141592653589793;

using test::builtClasses;
using test::liveResponse;
using test::magnitude;
using test::makeFilter;

// Turns a magnitude into decibels. A magnitude of 0 gives minus infinity, which lies below any
// finite floor, so compare() skips points where the reference is exactly zero.
double db(double m)
{
    return 20.0 * std::log10(m);
}

// The corner 2a (radians per sample) of the two-pole designs at resonance 0.
double cornerLowpass(float cutoff, float rate, double classFactor)
{
    // classFactor has to be the factor that the filter class under test applies: these tests pass
    // 0.99 for the low-passes and 0.92 or 0.82 for the high-passes. A different value slides the
    // whole reference curve along the frequency axis and shows up as a large deviation on the
    // slopes.
    return 2.0 * 0.9987809049669 * classFactor * cutoffCurve(cutoff, frequencyScaleFor(rate));
}
double cornerHighpass(float cutoff, float rate, double classFactor)
{
    return 2.0 * 0.99713317384107 * classFactor * cutoffCurve(cutoff, frequencyScaleFor(rate));
}

// The standard (cookbook) biquad low-pass and high-pass for corner w0, Q.
std::complex<double> cookbook(bool highpass, double w0, double q, double w)
{
    // The coefficients stay undivided by a0, because numerator and denominator share that factor
    // and it cancels in the ratio. With q = sqrt(0.5) the magnitude at w0 is 0.7071, the -3 dB
    // point of a second-order Butterworth.
    double cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    double b0 = highpass ? (1 + cw) / 2 : (1 - cw) / 2;
    double b1 = highpass ? -(1 + cw) : 1 - cw;
    double b2 = b0;
    double a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
    // zi stands for one sample of delay, e^{-jw}. At w = 0 it is 1, so the low-pass gives 2(1 -
    // cw) / 2(1 - cw) = 1 and the high-pass gives 0; at w = pi the two swap.
    std::complex<double> zi = std::polar(1.0, -w);
    return (b0 + zi * (b1 + zi * b2)) / (a0 + zi * (a1 + zi * a2));
}

// Bilinear Butterworth of order n with its -3 dB point at wc.
double butterworth(bool highpass, int n, double wc, double w)
{
    // The bilinear transform maps a digital frequency w to tan(w / 2), so both frequencies go
    // through it before the analogue formula is used. At w = wc the ratio is 1 and the result is 1
    // / sqrt(2) for any order. For order 4 and a ratio of 2 it is 1 / sqrt(1 + 2^8), about -24.1
    // dB.
    double ratio = std::tan(w / 2) / std::tan(wc / 2);
    if (highpass)
        ratio = 1.0 / ratio;
    return 1.0 / std::sqrt(1.0 + std::pow(ratio, 2.0 * n));
}

// The corner an exact substitution would need to give the same alpha as the
// series-based shifts: the designs are exact Butterworth sections there.
double exactCorner(double alpha, bool highpass)
{
    // These are the closed forms that move a prototype with its corner at 1 rad to a corner of 2a.
    // The low-pass shift is 0 at a = 0.5, where the corner is already 1 rad, and goes from 1 at a
    // = 0 to -1 at a = pi / 2. The high-pass shift goes from -1 to 1 over the same range.
    auto shift = [&](double a) {
        return highpass ? -std::cos(0.5 + a) / std::cos(a - 0.5) : std::sin(0.5 - a) / std::sin(0.5 + a);
    };
    // The bracket spans the full range of a, so an alpha strictly between -1 and 1 has exactly one
    // solution inside it. Two hundred halvings are far more than a double can resolve, so lo and
    // hi end up equal or adjacent.
    double lo = 0.0, hi = kPi / 2;
    for (int i = 0; i < 200; ++i) {
        double mid = 0.5 * (lo + hi);
        // the low-pass alpha falls with a, the high-pass alpha rises
        if ((shift(mid) > alpha) != highpass)
            lo = mid;
        else
            hi = mid;
    }
    // With lo and hi both at a, their sum is already the corner 2a and needs no further doubling.
    return lo + hi; // 2a
}

// The largest deviation found so far and where it occurred. The two positions stay 0 when no point
// deviates at all.
struct Deviation {
    double worstDb = 0;
    float atCutoff = 0;
    double atHz = 0;
};

// Largest |dB difference| over frequencies where the reference lies above
// floorDb, for cutoffs 0 .. maxCutoff.
template <class Reference>
Deviation compare(int cls, float rate, float maxCutoff, double floorDb, Reference ref, float minCutoff = 0.0f)
{
    Deviation d;
    // Cutoffs are stepped as whole hundredths so that no rounding error builds up along the way.
    // Adding 0.5 before truncating keeps a bound such as 0.9f, which is slightly below 0.9, from
    // ending at 89 instead of 90.
    for (int i = int(minCutoff * 100 + 0.5); i <= int(maxCutoff * 100 + 0.5); ++i) {
        float c = i / 100.0f;
        auto f = makeFilter(cls, rate);
        f->setCutoffResonance(c, 0.0f);
        auto live = liveResponse(*f);
        for (int k = 0; k < 400; ++k) {
            // The 400 points are spaced evenly in pitch over the twelve octaves below Nyquist,
            // about 33 to the octave. At 48 kHz they run from 5.9 Hz (k = 0) to about 23.5 kHz (k
            // = 399), so w never reaches pi, where the tangent in butterworth() blows up.
            double w = kPi * std::pow(2.0, -12.0 + 12.0 * k / 400.0);
            double r = ref(c, w);
            // Deep in a stop band a minute absolute error becomes many decibels, so points where
            // the reference lies under the floor do not count.
            if (db(r) < floorDb)
                continue;
            double dev = std::fabs(db(magnitude(live, w)) - db(r));
            if (dev > d.worstDb)
                d = {dev, c, w * rate / (2 * kPi)};
        }
    }
    return d;
}

// The same biquad with its five coefficients rounded to float: how far
// float storage alone moves a section whose poles sit close to z = 1.
double cookbookFloatDeviation(double w0)
{
    // f1 and f2 are stored with their signs flipped, hence the minus signs in the denominator
    // further down. For w0 = 0.01 the sum 1 - f1 - f2 is only about 1e-4, while a float just below
    // 2 moves in steps of 1.2e-7; one step is then about 0.1 % of the gain at DC, or 0.01 dB.
    double cw = std::cos(w0), alpha = std::sin(w0) / (2 * std::sqrt(0.5)), a0 = 1 + alpha;
    float b0 = float((1 - cw) / 2 / a0), b1 = float((1 - cw) / a0), f1 = float(2 * cw / a0),
          f2 = float(-(1 - alpha) / a0);
    double worst = 0;
    for (int k = 0; k < 400; ++k) {
        double w = kPi * std::pow(2.0, -12.0 + 12.0 * k / 400.0);
        std::complex<double> zi = std::polar(1.0, -w);
        // The rounded coefficients are widened back to double, so the result shows the rounding of
        // the stored values alone and not that of float arithmetic. The last numerator term reuses
        // b0 because b2 equals it.
        double m = std::abs(
            (double(b0) + zi * (double(b1) + zi * double(b0))) / (1.0 - zi * (double(f1) + zi * double(f2))));
        double r = std::abs(cookbook(false, w0, std::sqrt(0.5), w));
        if (db(r) > -60)
            worst = std::max(worst, std::fabs(db(m) - db(r)));
    }
    return worst;
}

// In the pass band and transition the designs follow the references
// closely above cutoff 0.3. Below it the float coefficients dominate (the
// poles approach z = 1 and their distance from it is a few float steps), as
// they do for the reference's own coefficients stored in float; deep in a
// high-pass stop band the small corner offset of the cosine series shows
// (a 0.05 % shift is 0.01 dB on a 40 dB/decade slope).
TEST(References, TwoPoleFiltersMatchTheStandardBiquadAtResonanceZero)
{
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        // Pass band and transition (reference above -20 dB) for cutoffs
        // 0.3-0.9, and everything above -60 dB over the whole range.
        auto lpRef = [&](float c, double w) {
            return std::abs(cookbook(false, cornerLowpass(c, rate, 0.99), std::sqrt(0.5), w));
        };
        auto hpRef = [&](float c, double w) {
            return std::abs(cookbook(true, cornerHighpass(c, rate, 0.92), std::sqrt(0.5), w));
        };
        // The last argument raises the lowest cutoff to 0.3 for the tight bounds. The two calls
        // after these leave it at 0, which brings in the low corners and needs the wider 0.06 dB
        // bound.
        Deviation lp = compare(kLp2Pole, rate, 0.9f, -20.0, lpRef, 0.3f);
        Deviation hp = compare(kHp2Pole, rate, 0.9f, -20.0, hpRef, 0.3f);
        Deviation lpAll = compare(kLp2Pole, rate, 0.9f, -60.0, lpRef);
        Deviation hpAll = compare(kHp2Pole, rate, 0.9f, -60.0, hpRef);
        // The float-stored figure is printed for comparison only and has no bound of its own. It
        // shows how much of the deviation at low cutoffs comes from storing coefficients in float.
        std::printf("[ figures  ] biquad reference at %.0f Hz, cutoff 0.3-0.9 above -20 dB: lp2 %.5f dB "
                    "(cutoff %.2f, %.0f Hz), "
                    "hp2 %.5f dB (cutoff %.2f, %.0f Hz); cutoff 0-0.9 above -60 dB: lp2 %.4f dB, hp2 %.4f "
                    "dB; float-stored "
                    "reference at cutoff 0.05: %.4f dB\n",
            rate, lp.worstDb, lp.atCutoff, lp.atHz, hp.worstDb, hp.atCutoff, hp.atHz, lpAll.worstDb,
            hpAll.worstDb, cookbookFloatDeviation(cornerLowpass(0.05f, rate, 0.99)));
        EXPECT_LT(lp.worstDb, 0.001) << rate;
        // The cosine series puts the high-pass corner up to 0.05 % off its
        // nominal 2a at the top of the range; measured against the corner its
        // alpha stands for, it is the standard biquad again.
        EXPECT_LT(hp.worstDb, 0.012) << rate;
        Deviation hpExact = compare(
            kHp2Pole, rate, 0.9f, -20.0,
            [&](float c, double w) {
                // The alpha is taken from the design function itself, without the extra constant
                // in cornerHighpass(), and turned back into a corner by bisection. An error in the
                // series therefore moves the reference along with the filter, and what remains is
                // the error of the section built from that alpha.
                double alpha = highpassShift(0.92 * cutoffCurve(c, frequencyScaleFor(rate)));
                return std::abs(cookbook(true, exactCorner(alpha, true), std::sqrt(0.5), w));
            },
            0.3f);
        std::printf("[ figures  ] hp2 against the biquad at the corner of its alpha, %.0f Hz: %.5f dB\n",
            rate, hpExact.worstDb);
        EXPECT_LT(hpExact.worstDb, 0.001) << rate;
        EXPECT_LT(lpAll.worstDb, 0.06) << rate;
        EXPECT_LT(hpAll.worstDb, 0.06) << rate;
    }
}

TEST(References, FourAndSixPoleFiltersMatchBilinearButterworth)
{
    // One row per filter, with the order of the whole cascade rather than of a section. The
    // cascade is compared as a whole because butterworth() gives its total magnitude directly, so
    // the Q of the single sections need not be known here.
    struct Case {
        int cls;
        int order;
        bool highpass;
        double classFactor;
    } cases[] = {{kLp4Pole, 4, false, 0.99}, {kHp4Pole, 4, true, 0.82}, {kLp6Pole, 6, false, 0.99}};
    for (const Case& k : cases) {
        for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
            auto ref = [&](float c, double w) {
                double wc = k.highpass ? cornerHighpass(c, rate, k.classFactor)
                                       : cornerLowpass(c, rate, k.classFactor);
                return butterworth(k.highpass, k.order, wc, w);
            };
            Deviation d = compare(k.cls, rate, 0.9f, -20.0, ref, 0.3f);
            Deviation all = compare(k.cls, rate, 0.9f, -60.0, ref);
            std::printf(
                "[ figures  ] Butterworth order %d %s at %.0f Hz, cutoff 0.3-0.9 above -20 dB: %.5f dB "
                "(cutoff %.2f, %.0f Hz); cutoff 0-0.9 above -60 dB: %.4f dB (cutoff %.2f)\n",
                k.order, k.highpass ? "high-pass" : "low-pass", rate, d.worstDb, d.atCutoff, d.atHz,
                all.worstDb, all.atCutoff);
            // The high-pass bound is wider since it still contains the corner offset of the cosine
            // series. The comparison below removes that offset and holds the high-pass to the
            // 0.003 dB of the low-passes.
            EXPECT_LT(d.worstDb, k.highpass ? 0.013 : 0.003) << k.cls << " at " << rate;
            if (k.highpass) {
                Deviation exact = compare(
                    k.cls, rate, 0.9f, -20.0,
                    [&](float c, double w) {
                        double alpha = highpassShift(k.classFactor * cutoffCurve(c, frequencyScaleFor(rate)));
                        return butterworth(true, k.order, exactCorner(alpha, true), w);
                    },
                    0.3f);
                std::printf(
                    "[ figures  ] hp4 against Butterworth at the corner of its alpha, %.0f Hz: %.5f dB\n",
                    rate, exact.worstDb);
                EXPECT_LT(exact.worstDb, 0.003) << rate;
            }
            EXPECT_LT(all.worstDb, 0.15) << k.cls << " at " << rate;
        }
    }
}

// ---------------------------------------------------------------------------
// sox renders the same noise through its own biquad.

bool runProgram(std::vector<std::string> args)
{
    // argv only points into the strings of args. Taking args by value gives this function its own
    // writable copies, which live until the child has finished. The closing null pointer is the
    // end mark execvp needs. No shell is involved, so arguments need no quoting.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // execvp returns only when the program could not be started. The child then has to leave
        // through _exit: a normal exit would flush the copied output buffers and run the exit
        // handlers of the test process a second time. 127 is the code shells use for a command
        // that was not found.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return false;
    // Success means a normal exit with code 0; a program ended by a signal counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool haveSox()
{
    return runProgram({"sox", "--version"});
}

// Renders the samples with one sox effect by way of raw float files in a fresh temporary
// directory. Any failure gives an empty vector, which the caller detects by comparing sizes.
std::vector<float> soxFilter(const std::vector<float>& in, int rate, const std::string& effect, double hz)
{
    // mkdtemp writes the generated name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char dir[] = "/tmp/zorvik_filter_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string inPath = std::string(dir) + "/in.f32", outPath = std::string(dir) + "/out.f32";
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before sox
        // opens it.
        std::ofstream f(inPath, std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * sizeof(float)));
    }
    char freq[64];
    std::snprintf(freq, sizeof freq, "%.6f", hz);
    std::vector<float> out;
    // A raw file has no header, so format, rate and channel count are given ahead of the input
    // name. -D turns dithering off, which could otherwise add noise to the reference. The q suffix
    // makes sox read 0.7071 as a Q and not as a bandwidth.
    if (runProgram({"sox", "-D", "-t", "f32", "-r", std::to_string(rate), "-c", "1", inPath, "-t", "f32",
            outPath, effect, freq, "0.7071q"})) {
        std::ifstream f(outPath, std::ios::binary);
        out.resize(in.size());
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
        // A short read means that sox wrote fewer samples than it was given. The vector is emptied
        // so that the caller does not compare against zeros left over from resize.
        if (f.gcount() != std::streamsize(out.size() * sizeof(float)))
            out.clear();
    }
    // Both files go first, because rmdir removes only an empty directory. If sox failed before
    // creating its output, the second removal simply fails and nothing depends on it.
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
    rmdir(dir);
    return out;
}

TEST(References, NoiseThroughTwoPoleFiltersMatchesSox)
{
    if (!haveSox())
        ZORVIK_REQUIRE_TOOL("sox is not installed");
    struct Case {
        int cls;
        const char* effect;
        float cutoff;
        int rate;
    } cases[] = {
        {kLp2Pole, "lowpass", 0.3f, 44100},
        {kLp2Pole, "lowpass", 0.6f, 44100},
        {kLp2Pole, "lowpass", 0.9f, 48000},
        {kHp2Pole, "highpass", 0.3f, 44100},
        {kHp2Pole, "highpass", 0.7f, 48000},
    };
    const auto input = test::noise(88200, 0.25f, 7);
    for (const Case& c : cases) {
        const double w0 = c.cls == kLp2Pole ? cornerLowpass(c.cutoff, float(c.rate), 0.99)
                                            : cornerHighpass(c.cutoff, float(c.rate), 0.92);
        // Converts radians per sample to the Hz that sox expects: a w0 of 0.1 at 44100 Hz becomes
        // 0.1 * 44100 / (2 pi) = 701.9 Hz.
        const double f0 = w0 * c.rate / (2 * kPi);
        auto reference = soxFilter(input, c.rate, c.effect, f0);
        // This has to stop the test and not merely record a failure, since the loop below indexes
        // reference by the length of ours.
        ASSERT_EQ(reference.size(), input.size()) << "sox failed";
        auto f = makeFilter(c.cls, float(c.rate));
        f->setCutoffResonance(c.cutoff, 0.0f);
        auto ours = input;
        f->process(ours.data(), int(ours.size()));
        double signal = 0, error = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            signal += double(reference[i]) * reference[i];
            error += (double(ours[i]) - reference[i]) * (double(ours[i]) - reference[i]);
        }
        // Ratio of error energy to signal energy over the whole run, the start-up included. The
        // limit of -60 dB means an error energy of one millionth, or an RMS error of 0.1 %.
        double residual = 10 * std::log10(error / signal);
        std::printf("[ figures  ] sox %s %.2f Hz (cutoff %.2f at %d Hz): residual %.1f dB\n", c.effect, f0,
            c.cutoff, c.rate, residual);
        EXPECT_LT(residual, -60.0) << c.effect << " " << c.cutoff;
    }
}

// ---------------------------------------------------------------------------

// The spectrum of the impulse response (evaluated at the curve's own
// frequencies) equals what responseCurve reports.
TEST(References, ImpulseResponseSpectrumEqualsResponseCurve)
{
    constexpr int kPoints = 64;
    // 131072 samples, about three seconds at 44.1 kHz, leave time for the impulse response to die
    // away; a tail cut off too early would show as a deviation. The length must remain a multiple
    // of 4096, because the summing loop below reads whole blocks.
    constexpr int kLength = 1 << 17;
    constexpr float kAmplitude = 1e-3f; // stays below every limiter
    double worstSmooth = 0, worstSharp = 0;
    for (const auto& info : builtClasses()) {
        for (float c : {0.2f, 0.5f, 0.8f, 1.0f}) {
            for (float r : {0.0f, 0.5f, 1.0f}) {
                auto f = makeFilter(info.moduleClass, 44100);
                f->setCutoffResonance(c, r);
                float curve[kPoints];
                f->responseCurve(curve, kPoints);
                std::vector<float> h(kLength, 0.0f);
                h[0] = kAmplitude;
                f->process(h.data(), kLength);
                for (int i = 0; i < kPoints; ++i) {
                    double w = responsePointFrequency(i, kPoints);
                    // e^{-jwn} by recurrence, in blocks to keep it accurate
                    std::complex<double> sum = 0;
                    for (int n = 0; n < kLength; n += 4096) {
                        // The rotating factor is computed afresh at the start of each block, so
                        // rounding builds up over at most 4096 multiplications instead of 131072.
                        std::complex<double> rot = std::polar(1.0, -w * n), step = std::polar(1.0, -w);
                        for (int m = n; m < n + 4096; ++m) {
                            sum += double(h[m]) * rot;
                            rot *= step;
                        }
                    }
                    double measured = std::abs(sum) / kAmplitude;
                    // The error is relative where the curve exceeds 1 and absolute below it. With
                    // the limit of 1e-4, a gain of 20 may be off by 0.002, while a gain of 0.01
                    // may still be off by 0.0001.
                    double dev = std::fabs(measured - curve[i]) / std::max(1.0, double(curve[i]));
                    // This only decides which printed figure the deviation goes to; the assertion
                    // has the same limit for both groups. Comparing r with 1.0f is exact because r
                    // comes from the literal list above.
                    const bool sharp = r == 1.0f || c < 0.5f;
                    (sharp ? worstSharp : worstSmooth) = std::max(sharp ? worstSharp : worstSmooth, dev);
                    ASSERT_LT(dev, 1e-4) << info.name << " c " << c << " r " << r << " point " << i
                                         << " measured " << measured << " curve " << curve[i];
                }
            }
        }
    }
    std::printf(
        "[ figures  ] impulse-response spectrum vs responseCurve, worst (relative above 1): cutoff >= 0.5 "
        "and resonance <= 0.5: %.2e; cutoff 0.2 or resonance 1: %.2e\n",
        worstSmooth, worstSharp);
}

// ---------------------------------------------------------------------------

TEST(Stability, PolesStayInsideTheUnitCircleEverywhere)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values outside 0 to 1 and NaNs of either sign are included because a setter that clamps with
    // plain comparisons can let a NaN through, depending on the order of its operands.
    const float resonances[] = {-1.0f, 0.0f, 0.5f, 1.0f, 1.5f, nan, -nan};
    const float rates[] = {22050, 32000, 44100, 48000, 88200, 96000, 192000};
    for (const auto& info : builtClasses()) {
        double worst = 0;
        for (float rate : rates) {
            // One filter per rate goes through 101 cutoffs times 7 resonances, so valid settings
            // also follow NaN ones on the same object.
            auto f = makeFilter(info.moduleClass, rate);
            for (int i = 0; i <= 100; ++i)
                for (float r : resonances) {
                    f->setCutoffResonance(i / 100.0f, r);
                    double radius = test::maxPoleRadius(liveResponse(*f));
                    worst = std::max(worst, radius);
                    // The assertion is also what catches a NaN radius, since NaN < 1.0 is false.
                    // The running maximum above would drop it, as std::max keeps its first
                    // argument when the comparison fails.
                    ASSERT_LT(radius, 1.0)
                        << info.name << " at " << rate << " cutoff " << i / 100.0 << " r " << r;
                }
        }
        std::printf("[ figures  ] %s: largest pole radius %.6f\n", info.name, worst);
    }
}

// Without the limit on the top of the cutoff range the designs leave the
// unit circle at device rates below 44.1 kHz.
TEST(Stability, UnlimitedCurveWouldBeUnstableAtLowRates)
{
    struct Case {
        // radius is the expected largest pole radius with the unlimited curve. At 2.40 the output
        // grows by that factor with each sample and leaves the float range after about a hundred
        // samples.
        float rate, cutoff, radius;
    } cases[] = {{22050, 0.95f, 2.40f}, {32000, 1.0f, 2.18f}};
    for (const Case& c : cases) {
        Lp2PoleFilter f;
        f.setSampleRate(c.rate);
        // Goes around setCutoffResonance and hands the angle straight to the design, with the same
        // 0.99 that the low-pass references use. The setter is then called on the same object with
        // the same cutoff and must bring the poles back inside.
        f.designLowpassAngle(0.99 * cutoffCurveUnlimited(c.cutoff, frequencyScaleFor(c.rate)), 0.0f);
        EXPECT_NEAR(test::maxPoleRadius(liveResponse(f)), c.radius, 0.01) << c.rate;
        f.setCutoffResonance(c.cutoff, 0.0f);
        EXPECT_LT(test::maxPoleRadius(liveResponse(f)), 1.0);
    }
}

TEST(Stability, LoudNoiseAtTheTopOfTheRangeStaysBounded)
{
    for (const auto& info : builtClasses())
        for (float rate : {22050.0f, 32000.0f}) {
            auto f = makeFilter(info.moduleClass, rate);
            f->setCutoffResonance(1.0f, 1.0f);
            auto x = test::noise(32000, 1.0f, 3);
            f->process(x.data(), int(x.size()));
            float peak = 0;
            for (float v : x) {
                // Checked sample by sample before the peak is updated, because std::max(peak, NaN)
                // returns peak and would hide the NaN.
                ASSERT_TRUE(std::isfinite(v)) << info.name << " at " << rate;
                peak = std::max(peak, std::fabs(v));
            }
            EXPECT_LT(peak, 1000.0f) << info.name << " at " << rate;
        }
}

// ---------------------------------------------------------------------------

bool subnormal(float v)
{
    // Zero has a class of its own, so an exact 0 does not count; only nonzero values below about
    // 1.18e-38 do.
    return std::fpclassify(v) == FP_SUBNORMAL;
}

// Taking the array by reference lets the compiler deduce its length, so histories of different
// sizes share this one check.
template <std::size_t N> bool anySubnormal(const float (&a)[N])
{
    for (float v : a)
        if (subnormal(v))
            return true;
    return false;
}

// The histories belong to the separate filter families, so the object's family has to be found by
// casting. An object of no listed family is reported as free of subnormals; a new family with its
// own history therefore needs a branch here, or the Silence test checks only its output.
bool historySubnormal(const CutoffFilter& f)
{
    if (auto* p = dynamic_cast<const OnePoleFilter*>(&f))
        return anySubnormal(p->historyA);
    if (auto* p = dynamic_cast<const TwoPoleFilter*>(&f))
        return anySubnormal(p->historyA);
    if (auto* p = dynamic_cast<const Bp2PoleFilter*>(&f))
        return anySubnormal(p->historyA);
    if (auto* p = dynamic_cast<const FourPoleFilter*>(&f))
        return anySubnormal(p->historyA);
    if (auto* p = dynamic_cast<const Lp6PoleFilter*>(&f))
        return anySubnormal(p->historyA);
    return false;
}

TEST(Silence, DecaysToAConstantWithoutDenormals)
{
    for (const auto& info : builtClasses())
        for (float c : {0.0f, 0.5f, 1.0f})
            for (float r : {0.0f, 1.0f}) {
                auto f = makeFilter(info.moduleClass, 44100);
                f->setCutoffResonance(c, r);
                std::vector<float> x(300000, 0.0f);
                x[0] = 0.5f;
                std::size_t pos = 0;
                while (pos < x.size()) {
                    // Short blocks allow the history to be inspected during the decay and not just
                    // at its end. The last block is shorter: 300000 samples are 585 blocks of 512
                    // and one of 480.
                    int n = int(std::min<std::size_t>(512, x.size() - pos));
                    f->process(x.data() + pos, n);
                    ASSERT_FALSE(historySubnormal(*f))
                        << info.name << " c " << c << " r " << r << " at " << pos;
                    pos += std::size_t(n);
                }
                for (float v : x)
                    ASSERT_FALSE(subnormal(v)) << info.name << " c " << c << " r " << r;
                if (c == 0.0f)
                    continue; // the lowest corners need longer than this to decay
                // settled on one tiny value (float rounding of the recursion may
                // leave it toggling between neighbouring floats)
                for (std::size_t i = x.size() - 1000; i < x.size(); ++i)
                    ASSERT_NEAR(x[i], x.back(), std::fabs(x.back()) * 1e-3)
                        << info.name << " c " << c << " r " << r;
                EXPECT_LT(std::fabs(x.back()), 1e-20f);
            }
    // the two-pole's resting value is 1e-28 / (1 - f1 - f2)
    auto f = makeFilter(kLp2Pole, 44100);
    f->setCutoffResonance(0.5f, 0.5f);
    std::vector<float> z(200000, 0.0f);
    f->process(z.data(), int(z.size()));
    // At rest the recursion repeats y = 1e-28 + f1 * y + f2 * y, which solves to the quotient
    // below; entries 2 and 3 are f1 and f2. With 1.71 and -0.8 the divisor would be 0.09 and the
    // value about 1.1e-27, far above the subnormal range.
    const auto& t = static_cast<TwoPoleFilter&>(*f);
    EXPECT_NEAR(z.back(), 1e-28 / (1.0 - t.coefficients[2] - t.coefficients[3]), 1e-31);
}

// ---------------------------------------------------------------------------

struct PathGuard {
    // Remembers the current path and puts it back on destruction, also when an ASSERT leaves the
    // test early. The choice is shared by the whole program, and
    // ChosenOnceFromTheProcessorOrTheEnvironment relies on finding it unchanged.
    FilterKernelPath saved = filterKernelPath();
    ~PathGuard() { setFilterKernelPath(saved); }
};

TEST(KernelPaths, ChosenOnceFromTheProcessorOrTheEnvironment)
{
    const bool forced = portableDspForced();
    // Being forced to portable wins over what the processor offers; the vectorised path is
    // expected only when it exists and nothing forces the other.
    const FilterKernelPath expected
        = forced || !filterKernelsVectorised() ? FilterKernelPath::Portable : FilterKernelPath::Vectorised;
    EXPECT_EQ(filterKernelPath(), expected);
    std::printf("[ figures  ] filter loops in use: %s (vectorised set: %s)\n",
        filterKernelPath() == FilterKernelPath::Portable ? "portable" : "vectorised", filterKernelIsa());
}

// The vectorised loops use fused multiply-adds where the processor has
// them, so they may differ from the portable ones by rounding: within 1e-6
// of the larger magnitude (with a floor of 1e-3 full scale for samples near
// zero crossings). Without fused multiply-adds they are bit-identical.
double pathDifference(float a, float b)
{
    // 0.5 against 0.5000003 gives 3e-7 / 0.5 = 6e-7 and passes the 1e-6 limit. For samples around
    // 1e-5 the divisor is the floor, so a gap of 1e-10 counts as 1e-7 and not as 1e-5.
    return std::fabs(double(a) - b) / std::max({1e-3, std::fabs(double(a)), std::fabs(double(b))});
}

TEST(KernelPaths, PortableAndVectorisedFiltersAgree)
{
    if (!filterKernelsVectorised())
        GTEST_SKIP() << "no vectorised path on this processor";
    PathGuard guard;
    const float mod[32] = {0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.4f, 0.2f, 0.1f, 0.0f, 0.3f, -0.1f, 0.2f, 0.4f,
        -0.3f, 0.1f, 0.2f, 0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.4f, 0.2f, 0.1f, 0.0f, 0.3f, -0.1f, 0.2f, 0.4f,
        -0.3f, 0.1f, 0.2f};
    const auto input = test::noise(6000, 0.9f, 5);
    // SSE2 has no fused multiply-add, so there the two paths must match bit for bit.
    const bool exact = std::string(filterKernelIsa()) == "sse2";
    double worst = 0;
    for (const auto& info : builtClasses())
        for (float resonance : {0.0f, 0.6f, 1.0f})
            for (int mode = 0; mode < 4; ++mode) {
                std::vector<float> out[2];
                for (int p = 0; p < 2; ++p) {
                    // Set before the filter is made and left alone until its last block, so one
                    // rendering uses one set of loops no matter when the filter looks the path up.
                    setFilterKernelPath(p == 0 ? FilterKernelPath::Portable : FilterKernelPath::Vectorised);
                    auto f = makeFilter(info.moduleClass, 48000);
                    f->setCutoffResonance(0.3f, resonance);
                    if (mode == 1)
                        f->targetCutoff = 0.9f;
                    if (mode >= 2)
                        f->cutoffMod = mod;
                    if (mode == 3)
                        f->resonanceMod = mod;
                    out[p] = input;
                    for (std::size_t pos = 0; pos < out[p].size();) {
                        // The position decides the block length, giving the cycle 509, 131, 131:
                        // from 0 to 509, 640 and 771, which divides by 3 again. The odd lengths
                        // make the loops handle leftover samples and carry their state across
                        // uneven block ends.
                        int n = int(std::min<std::size_t>(pos % 3 == 0 ? 509 : 131, out[p].size() - pos));
                        f->process(out[p].data() + pos, n);
                        pos += std::size_t(n);
                    }
                }
                for (std::size_t i = 0; i < input.size(); ++i) {
                    double d = pathDifference(out[0][i], out[1][i]);
                    worst = std::max(worst, d);
                    if (exact)
                        ASSERT_EQ(out[0][i], out[1][i]) << info.name << " mode " << mode << " sample " << i;
                    else
                        ASSERT_LT(d, 1e-6) << info.name << " r " << resonance << " mode " << mode
                                           << " sample " << i << ": " << out[0][i] << " vs " << out[1][i];
                }
            }
    std::printf("[ figures  ] portable vs vectorised (%s): largest difference %.2e relative\n",
        filterKernelIsa(), worst);
}

TEST(KernelPaths, SectionLoopsAgreeOnOddLengthsAndOffsets)
{
    if (!filterKernelsVectorised())
        GTEST_SKIP() << "no vectorised path on this processor";
    const bool exact = std::string(filterKernelIsa()) == "sse2";
    auto same = [&](const std::vector<float>& x, const std::vector<float>& y) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (exact ? x[i] != y[i] : pathDifference(x[i], y[i]) > 1e-6)
                return false;
        return true;
    };
    // The tables are fetched directly and the program-wide path is not touched, so no PathGuard is
    // needed here.
    const FilterKernels& a = filterKernelsFor(FilterKernelPath::Portable);
    const FilterKernels& b = filterKernelsFor(FilterKernelPath::Vectorised);
    const float c[5] = {0.31f, 0.12f, 1.71f, -0.8f, 0.09f};
    const auto input = test::noise(400, 1.3f, 11);
    for (int offset = 0; offset < 4; ++offset)
        for (int n : {0, 1, 2, 3, 5, 7, 31, 63, 64, 65, 130, 257, 396}) {
            // The offset changes which noise values meet which step of a loop. The furthest sample
            // used is 3 + 396 = 399, which stays within the 400 available.
            std::vector<float> x(input.begin() + offset, input.begin() + offset + n), y = x;
            float hx1[2] = {0.1f, -0.2f}, hy1[2] = {0.3f, 0.05f}, hx2[2] = {0.1f, -0.2f},
                  hy2[2] = {0.3f, 0.05f};
            // Buffers and histories are carried from one kernel to the next, so each later kernel
            // starts from what the earlier ones left behind. A failure further down may thus begin
            // with a small difference higher up.
            a.section(x.data(), n, c, hx1, hy1);
            b.section(y.data(), n, c, hx2, hy2);
            ASSERT_TRUE(same(x, y)) << "section n " << n;
            a.limitedSection(x.data(), n, c, hx1, hy1, 0.6f);
            b.limitedSection(y.data(), n, c, hx2, hy2, 0.6f);
            ASSERT_TRUE(same(x, y)) << "limited n " << n;
            a.firstOrder(x.data(), n, 0.4f, 0.3f, 0.7f, &hx1[0], &hy1[0]);
            b.firstOrder(y.data(), n, 0.4f, 0.3f, 0.7f, &hx2[0], &hy2[0]);
            ASSERT_TRUE(same(x, y)) << "first order n " << n;
            a.scale(x.data(), n, 0.77f);
            b.scale(y.data(), n, 0.77f);
            ASSERT_TRUE(same(x, y)) << "scale n " << n;
            std::vector<float> other(input.begin(), input.begin() + n);
            a.add(x.data(), other.data(), n);
            b.add(y.data(), other.data(), n);
            ASSERT_TRUE(same(x, y)) << "add n " << n;
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(hx1[i], hx2[i]);
                ASSERT_LT(pathDifference(hy1[i], hy2[i]), 1e-6);
            }
        }
}

// The interleaved structures give exactly what the single passes give one
// after another, in each table.
TEST(KernelPaths, InterleavedStructuresEqualTheirPasses)
{
    // Three sections of five coefficients, used as c, c + 5 and c + 10. Below, first holds two
    // first-order passes of three coefficients each in the same manner.
    const float c[15]
        = {0.31f, 0.12f, 1.71f, -0.8f, 0.09f, -1.2f, 0.6f, 1.5f, -0.7f, 0.6f, 0.2f, 0.1f, 1.1f, -0.5f, 0.1f};
    const float first[6] = {0.4f, 0.3f, 0.7f, 0.6f, -0.6f, 0.2f};
    const auto input = test::noise(300, 1.4f, 13);
    for (FilterKernelPath path : {FilterKernelPath::Portable, FilterKernelPath::Vectorised}) {
        const FilterKernels& k = filterKernelsFor(path);
        // 23 to 25: around the shortest call of the lagged four-pole loop.
        for (int n : {0, 1, 7, 23, 24, 25, 64, 300}) {
            std::vector<float> a(input.begin(), input.begin() + n), b = a;
            // For two sections the first half holds the pairs passed as the first history and the
            // second half those passed as the second: section one uses 0 and 4, section two uses 2
            // and 6. The single passes below have to index in this way to start from the same
            // state.
            float ha[12] = {0.1f, -0.2f, 0.3f, 0.05f, -0.4f, 0.2f, 0.1f, 0.0f, 0.3f, -0.1f, 0.2f, 0.4f};
            float hb[12];
            std::copy(ha, ha + 12, hb);

            // From here on a goes through the combined call and b through the separate passes.
            // Equality is exact even in the vectorised table: rounding may differ between the two
            // tables, but not between a structure and its passes within one table.
            k.seriesLimitFirst(a.data(), n, c, ha, 0.6f, 0.8f);
            k.limitedSection(b.data(), n, c, &hb[0], &hb[4], 0.6f);
            k.section(b.data(), n, c + 5, &hb[2], &hb[6]);
            k.scale(b.data(), n, 0.8f);
            ASSERT_EQ(a, b) << "series, limit first, n " << n;

            k.seriesLimitInput(a.data(), n, c, ha, 0.6f, 0.9f);
            k.limit(b.data(), n, 0.6f);
            k.section(b.data(), n, c, &hb[0], &hb[4]);
            k.section(b.data(), n, c + 5, &hb[2], &hb[6]);
            k.scale(b.data(), n, 0.9f);
            ASSERT_EQ(a, b) << "series, limit input, n " << n;

            // Copied before the next pass overwrites b, since both parallel sections must receive
            // the same input.
            std::vector<float> other = b;
            k.parallelPair(a.data(), n, c, ha);
            k.section(b.data(), n, c, &hb[0], &hb[4]);
            k.section(other.data(), n, c + 5, &hb[2], &hb[6]);
            k.add(b.data(), other.data(), n);
            ASSERT_EQ(a, b) << "parallel, n " << n;
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(ha[i], hb[i]) << i;

            // With three sections the second half starts at 6, so section two uses 2 and 8 and
            // section three uses 4 and 10. Both copies come from ha and therefore start out equal
            // in all twelve entries.
            float h6a[12], h6b[12];
            std::copy(ha, ha + 12, h6a);
            std::copy(ha, ha + 12, h6b);
            k.seriesLimitSecond3(a.data(), n, c, h6a, 0.7f, 0.75f);
            k.section(b.data(), n, c, &h6b[0], &h6b[6]);
            k.limitedSection(b.data(), n, c + 5, &h6b[2], &h6b[8], 0.7f);
            k.section(b.data(), n, c + 10, &h6b[4], &h6b[10]);
            k.scale(b.data(), n, 0.75f);
            ASSERT_EQ(a, b) << "three in series, n " << n;
            for (int i = 0; i < 12; ++i)
                ASSERT_EQ(h6a[i], h6b[i]) << i;

            // Pass one uses entries 0 and 2, pass two entries 1 and 3. Entries 1 and 2 start out
            // equal, as they would in a running chain, where the last output of the first pass is
            // also the last input of the second.
            float pa[4] = {0.1f, 0.2f, 0.2f, -0.3f}, pb[4] = {0.1f, 0.2f, 0.2f, -0.3f};
            k.firstOrderPair(a.data(), n, first, pa);
            k.firstOrder(b.data(), n, first[0], first[1], first[2], &pb[0], &pb[2]);
            k.firstOrder(b.data(), n, first[3], first[4], first[5], &pb[1], &pb[3]);
            ASSERT_EQ(a, b) << "first-order pair, n " << n;
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(pa[i], pb[i]) << i;
        }
    }
}

} // namespace
} // namespace zorvik
