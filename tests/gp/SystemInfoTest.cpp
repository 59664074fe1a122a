/*
 * Checks processor, operating system and language detection against processors invented by the
 * tests, and the SIMD selection rules against hand-built register words. The fixture sends CPUID
 * through fakeCpuid, which answers from the global g_cpu; a test loads that with use(), then
 * either runs SystemInfo::query() and reads gpSystemInfo or asks cpuFeature() directly. The CPUID
 * source, the detection state and gpSystemInfo are shared by the whole process, so TearDown resets
 * them after a fixture test. The CpuDispatch tests need no fixture, because they hand a CpuidWords
 * value to cpuSimdFrom and look at what it returns.
 */
#include "gp/SystemInfo.h"

#include "gp/CpuDispatch.h"

#include "oslayer/SystemProbe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A processor described by its CPUID answers.
struct FakeCpu {
    // Must hold at least 12 characters, since fakeCpuid copies bytes 0 to 11 without looking for
    // the terminator.
    const char* vendor;
    uint32_t signature; // CPUID 1 EAX
    uint32_t edx1;
    // EAX of leaf 0x80000001, a second family and model signature that may differ from the one in
    // leaf 1.
    uint32_t extSignature;
    uint32_t extEdx;
};

// Global because fakeCpuid receives a leaf number and nothing else, so the processor to imitate
// has to be found outside its arguments.
FakeCpu g_cpu;

// Results are ordered EAX, EBX, ECX, EDX. A leaf without a case answers four zeros, so a fake
// processor reports no leaf 7 features such as AVX2.
std::array<uint32_t, 4> fakeCpuid(uint32_t leaf)
{
    std::array<uint32_t, 4> r{};
    switch (leaf) {
    case 0:
        // EAX of leaf 0 is the highest basic leaf on offer, here 1.
        r[0] = 1;
        // CPUID spreads the vendor name over EBX, EDX and ECX in that order, hence the indices 1,
        // 3, 2. "GenuineIntel" becomes "Genu" in r[1], "ineI" in r[3] and "ntel" in r[2].
        std::memcpy(&r[1], g_cpu.vendor, 4);
        std::memcpy(&r[3], g_cpu.vendor + 4, 4);
        std::memcpy(&r[2], g_cpu.vendor + 8, 4);
        break;
    case 1:
        r = {g_cpu.signature, 0, 0, g_cpu.edx1};
        break;
    case 0x80000000u:
        // The highest extended leaf. Announcing 0x80000001 is what makes extSignature and extEdx
        // reachable for code that checks the range first.
        r[0] = 0x80000001u;
        break;
    case 0x80000001u:
        r = {g_cpu.extSignature, 0, 0, g_cpu.extEdx};
        break;
    default:
        break;
    }
    return r;
}

// Feature bits of leaf 1 EDX, as placed in FakeCpu::edx1.
constexpr uint32_t kMmx = 1u << 23;
constexpr uint32_t kSse = 1u << 25;
constexpr uint32_t kSse2 = 1u << 26;

class SystemInfoTest : public ::testing::Test {
protected:
    // Call before query() or cpuFeature(). The processor and the source are in place before
    // detection is reset, so a detection that follows sees the new processor and not the one of
    // the previous case.
    void use(const FakeCpu& cpu)
    {
        g_cpu = cpu;
        oslayer::setCpuidSource(fakeCpuid);
        SystemInfo::resetCpuDetection();
    }
    // RealProcessorAnswersConsistently and the first half of FlagsAgreeWithTheTablesChoice do not
    // call use(), so they depend on no fake source being left behind by an earlier test.
    void TearDown() override
    {
        oslayer::setCpuidSource(nullptr);
        SystemInfo::resetCpuDetection();
        gpSystemInfo = SystemInfoRecord{};
    }
};

TEST_F(SystemInfoTest, FeatureFlagsForAnyVendor)
{
    // The class follows the family in signature bits 8 to 11, extended by bits 20 to 27 when it is
    // 15. 0x00A20F10 is family 15 + 10 = 25 and expects P6, 0x00000F29 is plain family 15 and
    // expects P4, and 0x000906EA is family 6 with a higher model and expects P6.
    struct Case {
        FakeCpu cpu;
        uint32_t flags;
        int32_t processorClass;
    } const cases[] = {
        // SSE and SSE2 come from their CPUID bits whatever the vendor.
        {{"AuthenticAMD", 0x00A20F10, kMmx | kSse | kSse2, 0, 0}, CpuFlagMmx | CpuFlagSse | CpuFlagSse2,
            ProcessorClassP6},
        {{"AuthenticAMD", 0x00000630, kMmx | kSse, 0, 1u << 31}, CpuFlagMmx | CpuFlagSse | CpuFlag3DNow,
            ProcessorClassP6},
        {{"GenuineIntel", 0x00000F29, kMmx | kSse | kSse2, 0, 0}, CpuFlagMmx | CpuFlagSse | CpuFlagSse2,
            ProcessorClassP4},
        {{"GenuineIntel", 0x00000F29, kSse, 0, 0}, CpuFlagSse, ProcessorClassP4},
        {{"GenuineIntel", 0x000906EA, kMmx | kSse, 0, 0}, CpuFlagMmx | CpuFlagSse, ProcessorClassP6},
        {{"GenuineIntel", 0x00000543, kMmx, 0, 0}, CpuFlagMmx, ProcessorClassPentium},
        // SSE2 without SSE is not usable.
        {{"CentaurHauls", 0x00000690, kSse2, 0, 0}, 0, ProcessorClassP6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cpu.vendor << " " << std::hex << c.cpu.signature);
        use(c.cpu);
        ASSERT_TRUE(SystemInfo::query());
        EXPECT_EQ(gpSystemInfo.featureFlags, c.flags);
        EXPECT_EQ(gpSystemInfo.processorClass, c.processorClass);
        // The processor count is not part of FakeCpu, so no exact number can be expected, just
        // that there is at least one.
        EXPECT_GE(gpSystemInfo.processorCount, 1u);
    }
}

TEST_F(SystemInfoTest, CpuFeatureSelectors)
{
    // 0xFF sets EDX bits 0 to 7, which the loop below walks through from CpuFeatureFpu to
    // CpuFeatureMce. The two signatures disagree on purpose of the model check: leaf 1 says family
    // 15, the extended leaf 0x580 says family 5 model 8, and the expected model code belongs to
    // the extended one.
    use({"AuthenticAMD", 0x00000F00, 0xFF | kMmx, 0x00000580, 1u << 31});
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureVendor), 1u);
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureCpuid), 1u);
    for (int32_t s = CpuFeatureFpu; s <= CpuFeatureMce; ++s)
        EXPECT_EQ(SystemInfo::cpuFeature(s), 1u) << s;
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureMmx), 1u);
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeature3DNow), 1u);
    // Selectors outside the known range answer 0 instead of failing.
    EXPECT_EQ(SystemInfo::cpuFeature(13), 0u);
    EXPECT_EQ(SystemInfo::cpuFeature(-1), 0u);
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureModel), 4u); // AMD family 5 model 8
    use({"CyrixInstead", 0, 0, 0, 0});
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureVendor), 3u);
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureModel), 0u);
    // An unknown vendor gets code 0, while the three known names in these tests keep their own
    // codes.
    use({"SomethingNew", 0, 0, 0, 0});
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureVendor), 0u);
}

TEST_F(SystemInfoTest, Tables)
{
    // Versions past the last one known for a platform keep its newest family: 5.0 on platform 1
    // answers 4 like 4.90, and 6.1 on platform 2 answers 7 like 5.1. An unknown platform answers
    // 0.
    struct Family {
        uint32_t platform, major, minor;
        int32_t family;
    } const families[] = {
        {0, 3, 1, 1},
        {1, 4, 0, 2},
        {1, 4, 10, 3},
        {1, 4, 90, 4},
        {1, 5, 0, 4},
        {2, 4, 0, 5},
        {2, 5, 0, 6},
        {2, 5, 1, 7},
        {2, 6, 1, 7},
        {3, 5, 1, 0},
    };
    for (const Family& f : families)
        EXPECT_EQ(SystemInfo::osFamilyFor(f.platform, f.major, f.minor), f.family)
            << f.platform << " " << f.major << "." << f.minor;

    EXPECT_EQ(SystemInfo::languageFor("en"), UserLanguageEnglish);
    EXPECT_EQ(SystemInfo::languageFor("fr"), UserLanguageFrench);
    EXPECT_EQ(SystemInfo::languageFor("de"), UserLanguageGerman);
    EXPECT_EQ(SystemInfo::languageFor("ja"), UserLanguageJapanese);
    EXPECT_EQ(SystemInfo::languageFor("es"), UserLanguageSpanish);
    EXPECT_EQ(SystemInfo::languageFor("it"), UserLanguageOther);
    EXPECT_EQ(SystemInfo::languageFor(""), UserLanguageOther);

    // Each row holds the two arguments and the class expected. Family 15 has a class of its own,
    // while 7, 14 and 16 fall back to the class of family 6. For families 1 and 2 the second
    // argument is the answer, as in {1, 3, 3}.
    const int32_t classes[][3] = {{3, 0, 1}, {4, 0, 2}, {5, 0, 3}, {6, 0, 4}, {15, 0, 5}, {7, 0, 4},
        {14, 0, 4}, {16, 0, 4}, {1, 3, 3}, {2, 2, 2}};
    for (const auto& c : classes)
        EXPECT_EQ(SystemInfo::processorClassFor(static_cast<uint32_t>(c[0]), c[1]), c[2]) << c[0];

    // The first argument is a vendor code, the second a signature with the family in bits 8 to 11
    // and the model in bits 4 to 7, so 0x0470 is family 4 model 7. Vendor 3 has no model codes
    // here and gives 0.
    EXPECT_EQ(SystemInfo::modelCodeFor(2, 0x0470), 12u); // Intel 486 model 7
    EXPECT_EQ(SystemInfo::modelCodeFor(2, 0x0530), 14u);
    EXPECT_EQ(SystemInfo::modelCodeFor(2, 0x0670), 19u);
    EXPECT_EQ(SystemInfo::modelCodeFor(1, 0x0590), 5u);
    EXPECT_EQ(SystemInfo::modelCodeFor(1, 0x0600), 6u);
    EXPECT_EQ(SystemInfo::modelCodeFor(3, 0x0600), 0u);
}

TEST_F(SystemInfoTest, LanguageComesFromTheLocale)
{
    const char* saved = std::getenv("LC_ALL");
    // Copied at once because setenv may invalidate the pointer from getenv. Afterwards saved
    // serves just to tell whether the variable existed.
    const std::string keep = saved ? saved : "";
    ::setenv("LC_ALL", "de_CH.UTF-8", 1);
    EXPECT_EQ(oslayer::localeLanguage(), "de");
    SystemInfo::query();
    EXPECT_EQ(gpSystemInfo.language, UserLanguageGerman); // only the primary language counts
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(oslayer::localeLanguage(), "");
    // A variable that was not set is removed again, since an empty LC_ALL is not the same as none.
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST_F(SystemInfoTest, RealProcessorAnswersConsistently)
{
    if (!oslayer::cpuidAvailable())
        GTEST_SKIP() << "no CPUID on this processor";
    ASSERT_TRUE(SystemInfo::query());
    EXPECT_EQ(SystemInfo::cpuFeature(CpuFeatureCpuid), 1u);
#if defined(__x86_64__)
    // Every x86-64 processor has SSE and SSE2.
    EXPECT_EQ(gpSystemInfo.featureFlags & (CpuFlagSse | CpuFlagSse2), CpuFlagSse | CpuFlagSse2);
#endif
}

// The feature flags and the vectorised tables read one CPUID and one decoding
// rule: they agree for the real processor and for a replaced CPUID.
TEST_F(SystemInfoTest, FlagsAgreeWithTheTablesChoice)
{
    // The real processor has to come first: use() in the loop below replaces the CPUID source
    // until TearDown.
    if (oslayer::cpuidAvailable()) {
        ASSERT_TRUE(SystemInfo::query());
        EXPECT_EQ((gpSystemInfo.featureFlags & CpuFlagSse2) != 0, zorvik::cpuSimd().sse2);
    }
    for (uint32_t edx : {0u, kSse, kSse | kSse2}) {
        use({"GenuineIntel", 0x0F29, edx, 0, 0});
        ASSERT_TRUE(SystemInfo::query());
        EXPECT_EQ((gpSystemInfo.featureFlags & CpuFlagSse2) != 0,
            zorvik::cpuSimdFrom(zorvik::readCpuidWords()).sse2)
            << edx;
    }
}

// AVX and what builds on it count only when the kernel saves the AVX registers.
TEST(CpuDispatch, AvxNeedsTheOperatingSystemsConsent)
{
    // FMA, OSXSAVE and AVX are bits of leaf 1 ECX; AVX2 is a bit of leaf 7 EBX.
    constexpr uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
    struct Case {
        uint32_t ecx;
        // Register state the kernel has enabled: bit 0 is x87, bit 1 SSE, bit 2 the upper halves
        // of the AVX registers. 0x7 has all three, 0x3 lacks AVX.
        uint64_t xcr0;
        uint32_t ebx7;
        bool avx, avx2, fma;
    };
    const Case cases[] = {
        {kAvx | kFma, 0x7, kAvx2, false, false, false}, // no OSXSAVE
        {kOsxsave | kAvx | kFma, 0x3, kAvx2, false, false, false}, // AVX state not saved
        {kOsxsave | kAvx | kFma, 0x7, kAvx2, true, true, true}, {kOsxsave | kAvx, 0x7, 0, true, false, false},
        {kOsxsave | kFma, 0x7, kAvx2, false, false, false}, // FMA without AVX
    };
    for (const Case& c : cases) {
        zorvik::CpuidWords w;
        w.leaf1Ecx = c.ecx;
        // SSE2 is set in every case and expected in every result, which shows that refusing AVX
        // leaves it untouched.
        w.leaf1Edx = kSse | kSse2;
        w.leaf7Ebx = c.ebx7;
        w.xcr0 = c.xcr0;
        const zorvik::CpuSimd s = zorvik::cpuSimdFrom(w);
        EXPECT_TRUE(s.sse2);
        EXPECT_EQ(s.avx, c.avx) << c.ecx << " " << c.xcr0;
        EXPECT_EQ(s.avx2, c.avx2) << c.ecx << " " << c.xcr0;
        EXPECT_EQ(s.fma, c.fma) << c.ecx << " " << c.xcr0;
    }
}

// AVX-512 counts only with all five subsets the kernels use and the ZMM state saved.
TEST(CpuDispatch, Avx512NeedsEverySubsetAndTheZmmState)
{
    constexpr uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28;
    constexpr uint32_t kAvx2 = 1u << 5, kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31;
    // kVbmi is a bit of leaf 7 ECX and is passed apart from kAll, whose bits belong to leaf 7 EBX.
    constexpr uint32_t kAll = kAvx2 | kF | kDq | kBw | kVl, kVbmi = 1u << 1;
    struct Case {
        uint64_t xcr0;
        uint32_t ebx7, ecx7;
        bool avx512;
    };
    // 0xE7 adds XCR0 bits 5, 6 and 7 to the AVX state in 0x07: mask registers, upper halves of
    // ZMM0 to ZMM15, and ZMM16 to ZMM31. 0x67 lacks just bit 7 and is still refused.
    const Case cases[] = {
        {0xE7, kAll, kVbmi, true},
        {0x07, kAll, kVbmi, false}, // ZMM state not saved
        {0x67, kAll, kVbmi, false}, // upper ZMM registers not saved
        {0xE7, kAll, 0, false}, // no VBMI
        {0xE7, kAll & ~kBw, kVbmi, false},
        {0xE7, kAll & ~kVl, kVbmi, false},
        {0xE7, kAll & ~kAvx2, kVbmi, false},
    };
    for (const Case& c : cases) {
        zorvik::CpuidWords w;
        // Leaf 1 grants everything AVX needs, so a refusal comes from leaf 7 or from XCR0.
        w.leaf1Ecx = kOsxsave | kAvx | kFma;
        w.leaf1Edx = 1u << 26;
        w.leaf7Ebx = c.ebx7;
        w.leaf7Ecx = c.ecx7;
        w.xcr0 = c.xcr0;
        EXPECT_EQ(zorvik::cpuSimdFrom(w).avx512, c.avx512)
            << std::hex << c.xcr0 << " " << c.ebx7 << " " << c.ecx7;
    }
}

} // namespace
