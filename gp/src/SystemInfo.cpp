/*
 * Probes the kernel, locale and processor and fills the global gpSystemInfo record. query() writes
 * that record, without a lock, while the mapping functions turn raw version numbers, language
 * codes and CPUID signatures into the library's codes and touch no shared state. Feature questions
 * go through detect(), which caches CPUID words in g_cpu under g_cpuLock and returns a copy, so
 * callers test bits after the lock is released.
 */
#include "gp/SystemInfo.h"

#include "gp/CpuDispatch.h"

#include "oslayer/SystemProbe.h"

#include <cstring>
#include <mutex>

SystemInfoRecord gpSystemInfo;

namespace {

struct CpuState {
    uint32_t detection = 0; // 0 not yet, 0xFFFFFFFF no CPUID, else detected
    uint32_t edx1 = 0;
    uint32_t extEax = 0;
    uint32_t extEdx = 0;
};

CpuState g_cpu;
std::mutex g_cpuLock;

CpuState detect()
{
    std::lock_guard<std::mutex> guard(g_cpuLock);
    // Any non-zero state ends the probe, so the cached words stay as first read until
    // resetCpuDetection() clears them.
    if (g_cpu.detection != 0)
        return g_cpu;
    if (!oslayer::cpuidAvailable()) {
        g_cpu.detection = 0xFFFFFFFFu;
        return g_cpu;
    }
    g_cpu.edx1 = oslayer::cpuid(1)[3];
    const uint32_t maxExtended = oslayer::cpuid(0x80000000u)[0];
    if (maxExtended >= 0x80000001u) {
        const auto ext = oslayer::cpuid(0x80000001u);
        g_cpu.extEax = ext[0];
        g_cpu.extEdx = ext[3];
        g_cpu.detection = 1;
    } else {
        // Without the extended leaf, extEax and extEdx stay 0 and the reported maximum becomes the
        // state. The values 0 and 0xFFFFFFFF already mean "not yet" and "no CPUID", so both are
        // stored as 2.
        g_cpu.detection = maxExtended == 0 || maxExtended == 0xFFFFFFFFu ? 2 : maxExtended;
    }
    return g_cpu;
}

uint32_t vendorCode()
{
    const auto r = oslayer::cpuid(0);
    char vendor[13] = {};
    // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, hence the indexes
    // 1, 3, 2. The thirteenth byte stays zero and ends the string for strcmp.
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    if (std::strcmp(vendor, "AuthenticAMD") == 0)
        return 1;
    if (std::strcmp(vendor, "GenuineIntel") == 0)
        return 2;
    if (std::strcmp(vendor, "CyrixInstead") == 0)
        return 3;
    if (std::strcmp(vendor, "CentaurHauls") == 0)
        return 4;
    return 0;
}

} // namespace

namespace SystemInfo {

int32_t osFamilyFor(uint32_t platformId, uint32_t major, uint32_t minor)
{
    switch (platformId) {
    case 0:
        return OsFamilyWin32s;
    case 1:
        if (major != 4)
            return OsFamilyMe;
        if (minor < 10)
            return OsFamily95;
        if (minor < 90)
            return OsFamily98;
        return OsFamilyMe;
    case 2:
        if (major < 5)
            return OsFamilyNt4;
        return minor == 0 ? OsFamily2000 : OsFamilyXp;
    default:
        return OsFamilyUnknown;
    }
}

int32_t languageFor(const char* code)
{
    // The match is exact and case-sensitive: "en" is recognised, while null, "EN" and "en_US" all
    // give UserLanguageOther.
    if (!code)
        return UserLanguageOther;
    if (std::strcmp(code, "en") == 0)
        return UserLanguageEnglish;
    if (std::strcmp(code, "fr") == 0)
        return UserLanguageFrench;
    if (std::strcmp(code, "de") == 0)
        return UserLanguageGerman;
    if (std::strcmp(code, "ja") == 0)
        return UserLanguageJapanese;
    if (std::strcmp(code, "es") == 0)
        return UserLanguageSpanish;
    return UserLanguageOther;
}

int32_t processorClassFor(uint32_t level, int32_t current)
{
    // Levels 0, 1 and 2 say nothing about the class, so the caller's current value is kept.
    // Unlisted levels, such as 7, count as ProcessorClassP6.
    switch (level) {
    case 1:
    case 2:
        return current;
    case 3:
        return ProcessorClass386;
    case 4:
        return ProcessorClass486;
    case 5:
        return ProcessorClassPentium;
    case 6:
        return ProcessorClassP6;
    case 15:
        return ProcessorClassP4;
    case 0:
        return current;
    default:
        return ProcessorClassP6;
    }
}

uint32_t modelCodeFor(uint32_t vendor, uint32_t signature)
{
    // Family is bits 8 to 11 and model bits 4 to 7, with no extended fields. Signature 0x633 gives
    // family 6 and model 3, which is code 17 for vendor 2 and code 6 for vendor 1.
    const uint32_t family = (signature >> 8) & 0xF;
    const uint32_t model = (signature >> 4) & 0xF;
    if (vendor == 1) {
        if (family == 4)
            return 1;
        if (family == 5) {
            if (model <= 3)
                return 2;
            if (model <= 7)
                return 3;
            if (model == 8)
                return 4;
            if (model == 9)
                return 5;
            return 0;
        }
        if (family == 6)
            return 6;
        return 0;
    }
    if (vendor == 2) {
        if (family == 4) {
            // The model is masked to four bits, so 16 entries cover every index; model 3 gives
            // code 9, and 0 means no code.
            static const uint32_t codes[16] = {7, 7, 8, 9, 10, 11, 0, 12, 13, 0, 0, 0, 0, 0, 0, 0};
            return codes[model];
        }
        if (family == 5) {
            if (model >= 1 && model <= 3)
                return 14;
            return model == 4 ? 15 : 0;
        }
        if (family == 6) {
            switch (model) {
            case 1:
                return 16;
            case 3:
            case 5:
                return 17;
            case 6:
                return 18;
            case 7:
                return 19;
            default:
                return 0;
            }
        }
    }
    return 0;
}

void resetCpuDetection()
{
    std::lock_guard<std::mutex> guard(g_cpuLock);
    // The next detect() probes again; copies it returned earlier keep their old values.
    g_cpu = CpuState{};
}

uint32_t cpuFeature(int32_t selector)
{
    const CpuState s = detect();
    // This test must precede the switch, because vendorCode() issues CPUID directly. Without CPUID
    // every selector gives 0, including CpuFeatureCpuid.
    if (s.detection == 0xFFFFFFFFu)
        return 0;
    auto bit = [](uint32_t word, int n) -> uint32_t { return (word >> n) & 1u; };
    switch (selector) {
    case CpuFeatureVendor:
        return vendorCode();
    case CpuFeatureModel:
        return modelCodeFor(vendorCode(), s.extEax);
    case CpuFeatureCpuid:
        return 1;
    case CpuFeatureFpu:
        return bit(s.edx1, 0);
    case CpuFeatureVme:
        return bit(s.edx1, 1);
    case CpuFeatureDe:
        return bit(s.edx1, 2);
    case CpuFeaturePse:
        return bit(s.edx1, 3);
    case CpuFeatureTsc:
        return bit(s.edx1, 4);
    case CpuFeatureMsr:
        return bit(s.edx1, 5);
    case CpuFeaturePae:
        return bit(s.edx1, 6);
    case CpuFeatureMce:
        return bit(s.edx1, 7);
    case CpuFeatureMmx:
        return bit(s.edx1, 23);
    case CpuFeature3DNow:
        return bit(s.extEdx, 31);
    default:
        return 0;
    }
}

bool cpuHasSse()
{
    const CpuState s = detect();
    return s.detection != 0xFFFFFFFFu && ((s.edx1 >> 25) & 1u) != 0;
}

bool cpuHasSse2()
{
    // Decoded by the same rule the vectorised tables use, so the flag and the
    // tables' choice cannot disagree.
    const CpuState s = detect();
    zorvik::CpuidWords words;
    words.leaf1Edx = s.edx1;
    return s.detection != 0xFFFFFFFFu && zorvik::cpuSimdFrom(words).sse2;
}

bool osRunsSse()
{
#if defined(__x86_64__) || defined(__SSE__)
    // The kernel saves the SSE state of every thread on these builds.
    return true;
#else
    return oslayer::cpuidReplaced();
#endif
}

bool sseUsable()
{
    return cpuHasSse() && osRunsSse();
}

bool hasMmx()
{
    return cpuFeature(CpuFeatureMmx) != 0;
}

bool has3DNow()
{
    return cpuFeature(CpuFeature3DNow) != 0;
}

bool query()
{
    SystemInfoRecord& r = gpSystemInfo;
    const oslayer::KernelVersion kernel = oslayer::kernelVersion();
    // The platform id is fixed at 2, so the kernel version alone picks the family: 4.19 gives
    // OsFamilyNt4, 5.0 gives OsFamily2000 and 6.1 gives OsFamilyXp.
    r.osFamily = osFamilyFor(2, kernel.major, kernel.minor);
    r.majorVersion = kernel.major;
    r.minorVersion = kernel.minor;
    r.language = languageFor(oslayer::localeLanguage().c_str());
    // The system and language fields are already written at this point; the processor fields and
    // flags keep whatever they held before.
    if (!oslayer::cpuidAvailable())
        return false; // an architecture whose processor this library cannot describe
    const uint32_t signature = oslayer::cpuid(1)[0];
    uint32_t level = (signature >> 8) & 0xF;
    // The extended family counts only when the base field is 15. Base 15 with extended 0 stays 15
    // and gives ProcessorClassP4; with extended 1 it becomes 16 and gives ProcessorClassP6.
    if (level == 15)
        level += (signature >> 20) & 0xFF;
    // Levels above 15 (extended families) belong to the newest class the table knows.
    r.processorClass = level > 15 ? ProcessorClassP6 : processorClassFor(level, r.processorClass);
    uint32_t model = (signature >> 4) & 0xF;
    // Families 6 and 15 take the high four model bits from the extended field. Signature 0x306A9
    // gives model 0x3A and stepping 9, so the revision is 0x3A09.
    if (((signature >> 8) & 0xF) == 6 || ((signature >> 8) & 0xF) == 15)
        model |= ((signature >> 16) & 0xF) << 4;
    r.processorRevision = (model << 8) | (signature & 0xF);
    r.processorCount = oslayer::processorCount();
    uint32_t flags = 0;
    if (hasMmx())
        flags |= CpuFlagMmx;
    // Nesting the SSE2 test means CpuFlagSse2 is never set without CpuFlagSse.
    if (sseUsable()) {
        flags |= CpuFlagSse;
        if (cpuHasSse2())
            flags |= CpuFlagSse2;
    }
    if (has3DNow())
        flags |= CpuFlag3DNow;
    r.featureFlags = flags;
    return true;
}

} // namespace SystemInfo
