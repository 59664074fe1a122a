// The real FFT against a plain DFT computed in double precision, and the two
// correlation tools against their direct sums.

#include "Engine/Analysis/RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

using namespace zorvik;

namespace {

// Sums each bin directly, which is slow but has no algorithm in common with the transform under
// test. Only bins 0 to n/2 are returned, since for real input the others are their conjugates.
// Taking k * t modulo n keeps the angle within one turn and so preserves precision: for n = 8, k =
// 3, t = 5 the factor is 7, not 15.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < n; ++t)
            sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * M_PI * double(k * t % n) / double(n));
        out[k] = sum;
    }
    return out;
}

// The generator is taken by reference and moves on, so two calls in a row give different blocks.
std::vector<float> randomBlock(std::mt19937& rng, std::size_t n)
{
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Largest error relative to the block's energy scale (sqrt(n) for unit noise).
double scaleOf(std::size_t n)
{
    return std::sqrt(static_cast<double>(n));
}

// Ties the raw pointer from create() to a unique_ptr, so that a failing ASSERT, which returns from
// the test at once, does not leak the transform.
struct FftDeleter {
    void operator()(RealFft* f) const { delete f; }
};

} // namespace

TEST(RealFft, ForwardMatchesTheDftAtRandomSizes)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        const std::int32_t n = 1 << (3 + rng() % 10); // 8 .. 4096
        SCOPED_TRACE(n);
        RealFft* raw = nullptr;
        ASSERT_EQ(RealFft::create(&raw, n), 0);
        std::unique_ptr<RealFft, FftDeleter> fft(raw);
        EXPECT_EQ(fft->size(), n);
        const std::vector<float> x = randomBlock(rng, static_cast<std::size_t>(n));
        const auto expected = naiveDft(x);
        std::vector<float> spectrum = x;
        fft->forward(spectrum.data());
        // Rounding error grows with the number of passes and the size of the block: the bound is
        // about 0.000085 for n = 8 and about 0.0077 for n = 4096.
        const double tol = 1e-5 * scaleOf(n) * std::log2(double(n));
        EXPECT_NEAR(spectrum[0], expected[0].real(), tol);
        EXPECT_NEAR(
            spectrum[static_cast<std::size_t>(n / 2)], expected[static_cast<std::size_t>(n / 2)].real(), tol);
        // The spectrum is packed in place into n floats: real parts at k, imaginary parts mirrored
        // at n - k. For n = 8, slot 0 is DC, slots 1 to 3 are real parts, slot 4 is Nyquist, and
        // slots 7, 6, 5 are the imaginary parts of bins 1, 2, 3.
        for (std::int32_t k = 1; k < n / 2; ++k) {
            ASSERT_NEAR(
                spectrum[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)].real(), tol)
                << k;
            ASSERT_NEAR(
                spectrum[static_cast<std::size_t>(n - k)], expected[static_cast<std::size_t>(k)].imag(), tol)
                << k;
        }

        // The inverse is unscaled: forward then inverse gives n times the block.
        fft->inverse(spectrum.data());
        for (std::int32_t t = 0; t < n; ++t)
            ASSERT_NEAR(spectrum[static_cast<std::size_t>(t)], n * x[static_cast<std::size_t>(t)], tol) << t;
    }
}

TEST(RealFft, MagnitudeSpectrumKeepsTheSignedNyquist)
{
    std::mt19937 rng(5);
    RealFft* raw = nullptr;
    ASSERT_EQ(RealFft::create(&raw, 64), 0);
    std::unique_ptr<RealFft, FftDeleter> fft(raw);
    std::vector<float> x = randomBlock(rng, 64);
    // Sample 0 enters every bin with factor 1, so a value of -3 pulls the DC and Nyquist sums
    // towards the negative side, where keeping or dropping the sign matters.
    x[0] = -3.0f;
    const auto expected = naiveDft(x);
    fft->forward(x.data());
    fft->magnitudeSpectrum(x.data());
    EXPECT_NEAR(x[0], std::abs(expected[0].real()), 1e-4);
    EXPECT_NEAR(x[32], expected[32].real(), 1e-4) << "the Nyquist coefficient keeps its sign";
    for (int k = 1; k < 32; ++k) {
        EXPECT_NEAR(x[static_cast<std::size_t>(k)], std::abs(expected[static_cast<std::size_t>(k)]), 1e-4);
        // The slots that held the imaginary parts are cleared to exactly zero, not left with old
        // values.
        EXPECT_EQ(x[static_cast<std::size_t>(64 - k)], 0.0f);
    }
}

TEST(RealFft, RefusesSizesItCannotTake)
{
    // 4 is a power of two but too small; 7, 12 and 1000 are not powers of two.
    for (std::int32_t n : {0, 4, 7, 12, 1000, -8}) {
        // Starts from a bogus non-null pointer, so the null check below proves that create()
        // writes its output on refusal too.
        RealFft* fft = reinterpret_cast<RealFft*>(0x1);
        EXPECT_EQ(RealFft::create(&fft, n), 1) << n;
        EXPECT_EQ(fft, nullptr);
    }
    BlockAutocorrelator* a = nullptr;
    // The return convention differs here: these two factories answer 0 when they refuse, while
    // RealFft::create answers 0 on success and 1 on refusal.
    EXPECT_EQ(createBlockAutocorrelator(&a, 100), 0);
    EXPECT_EQ(a, nullptr);
    FrameCorrelator* c = nullptr;
    EXPECT_EQ(createFrameCorrelator(&c, 6), 0);
    EXPECT_EQ(c, nullptr);
}

TEST(RealFft, PlansAreMadeSafelyFromManyThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. Failures are only counted in the threads and are checked once, after all
        // have been joined.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 20; ++i) {
                RealFft* fft = nullptr;
                // Sizes run from 8 to 1024. In 20 steps each thread passes through all eight sizes
                // at least twice, so different threads ask for the same sizes.
                const std::int32_t n = 1 << (3 + (t + i) % 8);
                if (RealFft::create(&fft, n) != 0 || !fft) {
                    ++failures;
                    continue;
                }
                std::vector<float> x(static_cast<std::size_t>(n), 1.0f);
                fft->forward(x.data());
                // A block of ones sums to n in the DC slot.
                if (std::fabs(x[0] - n) > 1e-3)
                    ++failures;
                delete fft;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(BlockAutocorrelator, LagFunctionOfTheMagnitudes)
{
    const std::int32_t n = 256;
    BlockAutocorrelator* raw = nullptr;
    createBlockAutocorrelator(&raw, n);
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<BlockAutocorrelator> ac(raw);

    // Filled with 5 so that the zeros expected below must really have been written, including
    // those beyond the 100 input samples.
    std::vector<float> out(n, 5.0f);
    std::vector<float> zeros(100, 0.0f);
    ac->process(zeros.data(), out.data(), 100);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);

    std::mt19937 rng(9);
    const std::vector<float> src = randomBlock(rng, 150);
    ac->process(src.data(), out.data(), 150);
    std::vector<float> padded(n, 0.0f);
    std::copy(src.begin(), src.end(), padded.begin());
    const auto X = naiveDft(padded);
    for (std::int32_t t = 0; t < n; ++t) {
        // The reference is the inverse transform of the magnitudes, not of their squares. DC
        // counts once, the Nyquist term keeps its sign and alternates with odd and even lags, and
        // each bin between counts twice for its conjugate.
        double g = std::abs(X[0].real()) + X[n / 2].real() * ((t & 1) ? -1.0 : 1.0);
        for (std::int32_t k = 1; k < n / 2; ++k)
            g += 2.0 * std::abs(X[static_cast<std::size_t>(k)]) * std::cos(2 * M_PI * k * t / n);
        ASSERT_NEAR(out[static_cast<std::size_t>(t)], g, 1e-2) << t;
    }
}

TEST(FrameCorrelator, PlainCorrelationAndLagSearch)
{
    // The transform is twice the frame length, so lags from -255 to 255 fit without wrapping round
    // onto each other.
    const std::int32_t m = 512, half = 256;
    FrameCorrelator* raw = nullptr;
    createFrameCorrelator(&raw, m);
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<FrameCorrelator> fc(raw);

    std::mt19937 rng(3);
    const std::vector<float> a = randomBlock(rng, half);
    const std::vector<float> b = randomBlock(rng, half);
    fc->correlate(a.data(), b.data(), half, half);
    for (std::int32_t tau = -(half - 1); tau < half; tau += 17) {
        double sum = 0;
        for (std::int32_t p = 0; p < half; ++p)
            if (p + tau >= 0 && p + tau < half)
                sum += double(a[static_cast<std::size_t>(p + tau)]) * b[static_cast<std::size_t>(p)];
        // Lag 0 sits at index half, and the values carry the transform length as a factor because
        // the inverse is unscaled.
        ASSERT_NEAR(fc->result()[half + tau], m * sum, 2e-2) << tau;
    }

    fc->correlate(a.data(), a.data(), half, half);
    EXPECT_EQ(fc->findLag(half - 1), 0) << "a frame agrees with itself at lag 0";

    // Content that comes 37 samples later in b than in a is found at -37.
    std::vector<float> late(half, 0.0f);
    for (std::int32_t i = 0; i + 37 < half; ++i)
        late[static_cast<std::size_t>(i + 37)] = a[static_cast<std::size_t>(i)];
    // late[p] equals a[p - 37], so a[p + tau] lines up with it at tau = -37. The last 37 samples
    // of a drop off the end.
    fc->correlate(a.data(), late.data(), half, half);
    EXPECT_EQ(fc->findLag(half - 1), -37);
    EXPECT_LE(std::abs(fc->findLag(20)), 20) << "the search stays inside its limit";

    const std::vector<float> silence(half, 0.0f);
    fc->correlate(silence.data(), silence.data(), half, half);
    EXPECT_EQ(fc->findLag(half - 1), 0);

    // A single pulse in a and two equal pulses in b correlate equally (up to
    // the transform's rounding) at two lags.
    std::vector<float> pulse(half, 0.0f), pair(half, 0.0f);
    pulse[100] = 1.0f;
    pair[90] = 1.0f;
    pair[110] = 1.0f;
    // Lag is the position in a minus the position in b: 100 - 90 gives 10 and 100 - 110 gives -10.
    // Rounding decides which of the two peaks is higher, so the search may answer either.
    fc->correlate(pulse.data(), pair.data(), half, half);
    EXPECT_NEAR(fc->result()[half - 10], m, 1e-3);
    EXPECT_NEAR(fc->result()[half + 10], m, 1e-3);
    const std::int32_t lag = fc->findLag(half - 1);
    EXPECT_TRUE(lag == -10 || lag == 10) << lag;
}
