/*
 * Exercises the platform layer without any of the program's own data: settings folders and names,
 * resource lookup, gated threads, events and the clock. The folder tests steer the code through
 * environment variables, which belong to the whole process and are therefore put back at the end
 * of each scope. The thread tests share one run counter, which shows whether a thread's function
 * was entered. They hold threads at a gate, so that "not yet run" is a state the test controls and
 * not a matter of timing.
 */
#include "oslayer/Clock.h"
#include "oslayer/Resources.h"
#include "oslayer/SettingsFile.h"
#include "oslayer/Threading.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

// Sets an environment variable for a scope and puts the old value back.
class EnvVar {
public:
    // A null value removes the variable for the scope. The old value is copied first, because the
    // pointer from getenv may not survive the setenv below.
    EnvVar(const char* name, const char* value)
        : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar()
    {
        // An unset variable and an empty one are different states, so the flag decides which of
        // them comes back.
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the string literals
    // used here do.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(SettingsPaths, FoldersFollowTheEnvironment)
{
    {
        EnvVar over("ZORVIK_CONFIG_DIR", "/tmp/cfg");
        EXPECT_EQ(oslayer::userSettingsFolder(), "/tmp/cfg/user");
        EXPECT_EQ(oslayer::machineSettingsFolder(), "/tmp/cfg/machine");
    }
    // With the override gone, XDG_CONFIG_HOME decides, and HOME only after that. These objects
    // last to the end of the test, so the inner scopes can change one variable at a time.
    EnvVar over("ZORVIK_CONFIG_DIR", nullptr);
    {
        EnvVar xdg("XDG_CONFIG_HOME", "/x/conf");
        EXPECT_EQ(oslayer::userSettingsFolder(), "/x/conf/Velmora");
    }
    // A relative path is passed over and the folder falls back to .config under HOME. The machine
    // folder depends on neither variable.
    EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
    EnvVar home("HOME", "/home/me");
    EXPECT_EQ(oslayer::userSettingsFolder(), "/home/me/.config/Velmora");
    EXPECT_EQ(oslayer::machineSettingsFolder(), "/etc/xdg/Velmora");
}

TEST(SettingsPaths, KeyNamesAndFileNames)
{
    // Both kinds of slash separate, and empty parts vanish, so the doubled and the closing
    // backslash add no names.
    EXPECT_EQ(oslayer::splitSettingsKeyName("Zorvik\\Browser\\\\Last/Paths\\"),
        (std::vector<std::string>{"Zorvik", "Browser", "Last", "Paths"}));
    EXPECT_TRUE(oslayer::splitSettingsKeyName("").empty());
    // Names that would mean a folder, or nothing, become "_" as a whole. Otherwise single
    // characters are replaced and dots inside a name stay, as in "My Sampler 2.0".
    struct Case {
        const char* product;
        const char* file;
    } const cases[] = {
        {"Zorvik", "Zorvik"},
        {"My Sampler 2.0", "My Sampler 2.0"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"a/b", "a_b"},
        {"x\ny", "x_y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oslayer::settingsFileName(c.product), c.file) << c.product;
}

const unsigned char kBytes[] = {1, 2, 3};
const oslayer::ResourceEntry kEntries[] = {{"FORM", 1, kBytes, 3}, {"Pict", 1, kBytes, 1}};
const oslayer::ResourceTable kTable = {"test", kEntries, 2};

TEST(Resources, LookupByTypeAndId)
{
    // The result points into the table itself, so it is compared by address. Case is ignored on
    // both sides, yet "FOR" does not match "FORM": the whole type must agree.
    EXPECT_EQ(oslayer::findResource(&kTable, "form", 1), &kEntries[0]);
    EXPECT_EQ(oslayer::findResource(&kTable, "PICT", 1), &kEntries[1]);
    EXPECT_EQ(oslayer::findResource(&kTable, "FORM", 2), nullptr);
    EXPECT_EQ(oslayer::findResource(&kTable, "FOR", 1), nullptr);
    EXPECT_EQ(oslayer::findResource(nullptr, "FORM", 1), nullptr);
    EXPECT_EQ(oslayer::findResource(&kTable, nullptr, 1), nullptr);
}

std::atomic<int> g_runs{0};
void countRun(void*)
{
    g_runs.fetch_add(1);
}

TEST(Threading, GateAndPriorities)
{
    g_runs = 0;
    auto t = oslayer::createGatedThread(countRun, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(oslayer::nativeThreadId(*t), 0u);
    // Every step may be applied while the thread waits at its gate; raising
    // may be refused without rights, lowering never fails.
    for (int p : {oslayer::kPriorityTimeCritical, oslayer::kPriorityHighest, oslayer::kPriorityNormal})
        oslayer::applyThreadPriority(*t, p);
    EXPECT_TRUE(oslayer::applyThreadPriority(*t, oslayer::kPriorityIdle));
    // The pause gives a thread that ignored its gate the time to run and be noticed.
    oslayer::sleepMilliseconds(5);
    EXPECT_EQ(g_runs.load(), 0);
    EXPECT_FALSE(oslayer::hasFinished(*t));
    EXPECT_TRUE(oslayer::releaseGate(*t));
    EXPECT_TRUE(oslayer::waitFinished(*t, oslayer::kNoTimeLimit));
    EXPECT_EQ(g_runs.load(), 1);
    // The gate opens once; a second release has nothing to do and says so.
    EXPECT_FALSE(oslayer::releaseGate(*t));

    auto cancelled = oslayer::createGatedThread(countRun, nullptr, 0);
    ASSERT_NE(cancelled, nullptr);
    // Cancelling ends the thread without calling its function, so the counter stays at 1. The wait
    // has a limit so that a thread stuck at its gate fails the test instead of hanging it.
    oslayer::cancelGate(*cancelled);
    EXPECT_TRUE(oslayer::waitFinished(*cancelled, std::chrono::milliseconds(5000)));
    EXPECT_EQ(g_runs.load(), 1);
}

// One rule for every wait: 0 looks once, a time-out answers false, true means
// done. Nothing here depends on the machine's speed: the thread waits at its
// gate until the test opens it.
TEST(Threading, EveryWaitFollowsOneRule)
{
    using std::chrono::milliseconds;
    auto t = oslayer::createGatedThread(countRun, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(oslayer::waitFinished(*t, milliseconds(0)));
    EXPECT_FALSE(oslayer::waitFinished(*t, milliseconds(5)));
    oslayer::releaseGate(*t);
    EXPECT_TRUE(oslayer::waitFinished(*t, oslayer::kNoTimeLimit));
    EXPECT_TRUE(oslayer::waitFinished(*t, milliseconds(0)));

    // With both arguments false the event starts unset, and a successful wait uses up the set.
    oslayer::Event automatic(false, false);
    EXPECT_FALSE(automatic.wait(milliseconds(0)));
    EXPECT_FALSE(automatic.wait(milliseconds(5)));
    automatic.set();
    EXPECT_TRUE(automatic.wait(milliseconds(0)));
    EXPECT_FALSE(automatic.wait(milliseconds(0))) << "taken by the first wait";
    EXPECT_TRUE(automatic.trySet());
    EXPECT_TRUE(automatic.wait(oslayer::kNoTimeLimit));

    oslayer::Event manual(true, true);
    EXPECT_TRUE(manual.wait(milliseconds(0)));
    EXPECT_TRUE(manual.wait(milliseconds(0))) << "stays set until reset";
    manual.reset();
    EXPECT_FALSE(manual.wait(milliseconds(0)));

    // A set from another thread ends a wait without a limit.
    oslayer::Event handshake(false, false);
    // The set may come before or after the wait begins. The event keeps it until a wait takes it,
    // so either order ends the wait.
    std::thread setter([&] { handshake.set(); });
    EXPECT_TRUE(handshake.wait(oslayer::kNoTimeLimit));
    setter.join();
}

TEST(Clock, MonotonicAtTenMegahertz)
{
    const uint64_t a = oslayer::monotonicTicks();
    oslayer::sleepMilliseconds(3);
    const uint64_t b = oslayer::monotonicTicks();
    // At ten million ticks a second, 3 ms are 30000 ticks. The upper bound of ten seconds leaves
    // room for a busy machine and also catches a clock that ran backwards, as the unsigned
    // difference would then be huge.
    EXPECT_GE(b - a, 30000u);
    EXPECT_LT(b - a, 10u * oslayer::kTicksPerSecond);
}

} // namespace
