#pragma once
// System and processor information, filled once at platform start-up.
//
// The record is written by SystemInfo::query on the main thread before other
// threads exist and only read afterwards. The feature flags decide, once for
// the run, which code paths other libraries take: 1 MMX, 2 SSE usable, 4 3DNow!,
// 8 SSE2. SSE and SSE2 come from CPUID 1 EDX bits 25 and 26 for a processor of
// any vendor (and only with SSE usable); the other selectors of cpuFeature
// follow the classic CPUID table.
//
// On Linux the "OS family" is derived from the kernel version as if it were the
// NT line (platform 2), and the language from the locale.

#include <cstdint>

enum OsFamily : int32_t {
    OsFamilyUnknown = 0,
    OsFamilyWin32s = 1,
    OsFamily95 = 2,
    OsFamily98 = 3,
    OsFamilyMe = 4,
    OsFamilyNt4 = 5,
    OsFamily2000 = 6,
    OsFamilyXp = 7,
};

enum UserLanguage : int32_t {
    UserLanguageEnglish = 0,
    UserLanguageFrench = 1,
    UserLanguageGerman = 2,
    UserLanguageJapanese = 3,
    UserLanguageSpanish = 4,
    UserLanguageOther = 5,
};

enum ProcessorClass : int32_t {
    ProcessorClassUnknown = 0,
    ProcessorClass386 = 1,
    ProcessorClass486 = 2,
    ProcessorClassPentium = 3,
    ProcessorClassP6 = 4,
    ProcessorClassP4 = 5,
    ProcessorClassIa64 = 6,
};

enum CpuFlags : uint32_t {
    CpuFlagMmx = 1,
    CpuFlagSse = 2,
    CpuFlag3DNow = 4,
    CpuFlagSse2 = 8,
};

enum CpuFeature : int32_t {
    CpuFeatureVendor = 0,
    CpuFeatureModel = 1,
    CpuFeatureCpuid = 2,
    CpuFeatureFpu = 3,
    CpuFeatureVme = 4,
    CpuFeatureDe = 5,
    CpuFeaturePse = 6,
    CpuFeatureTsc = 7,
    CpuFeatureMsr = 8,
    CpuFeaturePae = 9,
    CpuFeatureMce = 10,
    CpuFeatureMmx = 11,
    CpuFeature3DNow = 12,
};

struct SystemInfoRecord {
    int32_t osFamily = 0;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    int32_t language = UserLanguageOther;
    int32_t processorClass = 0;
    uint32_t processorCount = 0;
    uint32_t processorRevision = 0;
    uint32_t featureFlags = 0;
};

/// The process-wide record.
extern SystemInfoRecord gpSystemInfo;

namespace SystemInfo {

/// Fills gpSystemInfo; false for a processor architecture it does not know (then
/// the feature flags stay 0 and every library takes its portable path).
bool query();
/// The value of a CPUID selector (see CpuFeature); 0 for every selector without CPUID.
uint32_t cpuFeature(int32_t selector);
bool cpuHasSse();
bool cpuHasSse2();
bool osRunsSse();
bool sseUsable();
bool hasMmx();
bool has3DNow();

/// The OS family for a platform id (0 Win32s, 1 9x, 2 NT) and version; 0 for an unknown platform.
int32_t osFamilyFor(uint32_t platformId, uint32_t major, uint32_t minor);
/// The language for a locale's language code ("en", "fr", "de", "ja", "es"; else other).
int32_t languageFor(const char* languageCode);
/// The processor class for an x86 processor level (CPUID family); `current` is kept for 1 and 2.
int32_t processorClassFor(uint32_t level, int32_t current);
/// The model code (selector 1) for a vendor code and an extended signature EAX.
uint32_t modelCodeFor(uint32_t vendor, uint32_t extendedSignature);

/// Forgets the cached CPUID detection (tests that replace CPUID call it).
void resetCpuDetection();

} // namespace SystemInfo
