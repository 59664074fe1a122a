/*
 * Answers questions about the host: kernel version, online processors, user language and x86 CPU
 * features. The CPU queries consult one atomic function pointer first; while it is set, its
 * answers replace the hardware's, even on builds without the CPUID instruction. The other queries
 * keep no state and fall back to a default when the system gives no answer.
 */
#include "oslayer/SystemProbe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZORVIK_HAS_CPUID 1
#else
#define ZORVIK_HAS_CPUID 0
#endif

namespace oslayer {
namespace {

std::atomic<CpuidSource> g_cpuid{nullptr};

} // namespace

KernelVersion kernelVersion()
{
    KernelVersion v;
    utsname u{};
    if (::uname(&u) != 0)
        return v;
    const char* p = u.release;
    char* end = nullptr;
    // A release of "6.8.0-45-generic" gives major 6, with end left on the dot, and then minor 8;
    // parsing stops at the first non-digit.
    v.major = static_cast<uint32_t>(std::strtoul(p, &end, 10));
    if (end && *end == '.')
        v.minor = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
    return v;
}

uint32_t processorCount()
{
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, so callers get at least 1.
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

std::string localeLanguage()
{
    // The order is the precedence: the first non-empty variable decides, even when it yields no
    // language.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string text(value);
        // "de_DE.UTF-8" becomes "de"; "C.UTF-8" becomes "C", which is then reported as no
        // language.
        const auto cut = text.find_first_of("_.@");
        if (cut != std::string::npos)
            text.resize(cut);
        if (text == "C" || text == "POSIX")
            return std::string();
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    return std::string();
}

bool cpuidAvailable()
{
    return ZORVIK_HAS_CPUID != 0 || g_cpuid.load(std::memory_order_acquire) != nullptr;
}

std::array<uint32_t, 4> cpuid(uint32_t leaf)
{
    if (CpuidSource source = g_cpuid.load(std::memory_order_acquire))
        return source(leaf);
    std::array<uint32_t, 4> r{};
#if ZORVIK_HAS_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    r = {a, b, c, d};
#else
    (void)leaf;
#endif
    return r;
}

uint64_t extendedControlRegister0()
{
    // A replaced CPUID may describe features this machine lacks, so every state bit is reported as
    // enabled instead of reading the real register.
    if (g_cpuid.load(std::memory_order_acquire) != nullptr)
        return ~uint64_t{0};
#if ZORVIK_HAS_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(1, 0, a, b, c, d);
    if ((c & (1u << 27)) == 0) // no OSXSAVE: XGETBV would fault
        return 0;
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
#else
    return 0;
#endif
}

void setCpuidSource(CpuidSource source)
{
    g_cpuid.store(source, std::memory_order_release);
}

bool cpuidReplaced()
{
    return g_cpuid.load(std::memory_order_acquire) != nullptr;
}

} // namespace oslayer
