/*
 * Checks alerts, out-of-memory messages, the debug trace and failed assertions by what can be seen
 * of them from outside. Alerts go to a headless backend: a test may push answers, calls gpAlert,
 * then takes the recorded alerts and compares title, text and buttons. That record, the app
 * caption and the trace override are shared by the whole process, so tests put them back when
 * done. Trace output is caught by sending stderr through a pipe. Calls that end the process run as
 * death tests, where a child's exit status and stderr are judged.
 */
#include "gp/Assert.h"

#include "oslayer/ui/Alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using oslayer::ui::AlertButton;
using oslayer::ui::AlertButtons;
namespace headless = oslayer::ui::headless;

// Scripted answers, recorded alerts and the caption outlive a single test, so they are reset on
// both sides: before it against leftovers, after it for tests outside this fixture.
class AlertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        headless::reset();
        headless::setEcho(false);
        gpSetAppCaption(nullptr);
    }
    void TearDown() override
    {
        headless::reset();
        headless::setEcho(true);
        gpSetAppCaption(nullptr);
    }
};

std::string caption()
{
    // Larger than the 255 characters a caption keeps, so a cut seen by a test is not made by this
    // buffer.
    char buf[512];
    gpGetAppCaption(buf, sizeof buf);
    return buf;
}

TEST_F(AlertTest, CaptionRules)
{
    // SetUp passed null, which selects the default caption.
    EXPECT_EQ(caption(), "Velmora");
    const std::string longText(300, 'c');
    EXPECT_TRUE(gpSetAppCaption(longText.c_str()));
    EXPECT_EQ(caption(), std::string(255, 'c'));
    // An empty caption is a value of its own, unlike null: the alert's title stays empty instead
    // of falling back to the default.
    gpSetAppCaption("");
    gpAlert("x", AlertTypeOk, AlertResultNone);
    auto shown = headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "");
    gpSetAppCaption(nullptr);
    EXPECT_EQ(caption(), "Velmora");
}

TEST_F(AlertTest, ButtonSetsAndDefaults)
{
    // The kind names the button to preselect, and defaultIndex is its place in the set: Cancel in
    // YesNoCancel gives 2. A kind that the set lacks gives 0, as Cancel does with YesNo. The types
    // 9 and -1 match no set and show a single OK button.
    struct Case {
        int32_t type;
        int32_t kind;
        AlertButtons buttons;
        int defaultIndex;
    } const cases[] = {
        {AlertTypeOk, AlertResultNone, AlertButtons::Ok, 0},
        {9, AlertResultNone, AlertButtons::Ok, 0},
        {-1, AlertResultCancel, AlertButtons::Ok, 0},
        {AlertTypeOkCancel, AlertResultCancel, AlertButtons::OkCancel, 1},
        {AlertTypeOkCancel, AlertResultOk, AlertButtons::OkCancel, 0},
        {AlertTypeYesNo, AlertResultNo, AlertButtons::YesNo, 1},
        {AlertTypeYesNo, AlertResultCancel, AlertButtons::YesNo, 0},
        {AlertTypeYesNoCancel, AlertResultNo, AlertButtons::YesNoCancel, 1},
        {AlertTypeYesNoCancel, AlertResultCancel, AlertButtons::YesNoCancel, 2},
        {AlertTypeYesNoCancel, AlertResultNone, AlertButtons::YesNoCancel, 0},
        {AlertTypeRetryCancel, AlertResultCancel, AlertButtons::RetryCancel, 1},
        {AlertTypeAbortRetryIgnore, AlertResultRetry, AlertButtons::AbortRetryIgnore, 1},
        {AlertTypeAbortRetryIgnore, AlertResultIgnore, AlertButtons::AbortRetryIgnore, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " kind " << c.kind);
        EXPECT_EQ(gpAlert("text", c.type, c.kind), AlertResultOk); // nothing scripted: OK
        // Taking the record also empties it; otherwise the second case would already count two
        // alerts.
        auto shown = headless::takeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].buttons, c.buttons);
        EXPECT_EQ(shown[0].defaultIndex, c.defaultIndex);
        EXPECT_EQ(shown[0].title, "Velmora");
        EXPECT_EQ(shown[0].text, "text");
    }
}

TEST_F(AlertTest, AnswersComeFromTheScript)
{
    // An alert uses up one scripted entry, so each push here is paired with the gpAlert that
    // follows it.
    headless::pushAnswer(AlertButton::No);
    EXPECT_EQ(gpAlert("q", AlertTypeYesNoCancel, AlertResultCancel), AlertResultNo);
    headless::pushAnswer(AlertButton::Ignore);
    EXPECT_EQ(gpAlert("q", AlertTypeAbortRetryIgnore, AlertResultNone), AlertResultIgnore);
    // An answer that is not one of the buttons, or an alert that cannot be shown: OK.
    headless::pushAnswer(AlertButton::Yes);
    EXPECT_EQ(gpAlert("q", AlertTypeOkCancel, AlertResultNone), AlertResultOk);
    headless::pushNotShown();
    EXPECT_EQ(gpAlert("q", AlertTypeYesNo, AlertResultNone), AlertResultOk);
    // The not-shown entry was spent by the alert before, so this answer reaches the next one,
    // which is shown even though its text is null.
    headless::pushAnswer(AlertButton::Cancel);
    EXPECT_EQ(gpAlert(nullptr, AlertTypeRetryCancel, AlertResultNone), AlertResultCancel);
}

TEST_F(AlertTest, OutOfMemoryTexts)
{
    gpOutOfMemory(nullptr);
    gpOutOfMemory("Cannot process GUI event!");
    // The limit covers the finished message, heading included: 5000 characters go in and the whole
    // text ends up 2047 long.
    const std::string huge(5000, 'x');
    gpOutOfMemory(huge.c_str());
    auto shown = headless::takeShown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Out of memory!");
    EXPECT_EQ(shown[1].text, "Out of memory:\nCannot process GUI event!\n");
    EXPECT_EQ(shown[2].text.size(), 2047u);
    EXPECT_EQ(shown[2].buttons, AlertButtons::Ok);
}

// Runs `body` with stderr sent into a pipe and returns what it wrote.
template <typename Body> std::string captureStderr(Body body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "<pipe failed>";
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Keeps the real stderr open under another number, to be put back after the body has run.
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    // Nothing reads the pipe until the body returns, so a body must write less than the pipe can
    // hold or it would block here. Threads it starts must be joined inside it, or their output
    // could miss the pipe.
    body();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Both write ends are gone by now, descriptor 2 through the dup2 back and fds[1] by its close,
    // so the loop drains what is left and then gets 0.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(DebugPrint, TraceIsCutAt511AndSilentWhenOff)
{
    const std::string text(600, 'a');
    gpSetTraceOverride(1);
    EXPECT_EQ(captureStderr([&] { gpDebugPrint("%s", text.c_str()); }), std::string(511, 'a'));
    EXPECT_EQ(captureStderr([] { gpDebugPrint("n=%d %s\n", 42, "x"); }), "n=42 x\n");
    gpSetTraceOverride(0);
    EXPECT_EQ(captureStderr([] { gpDebugPrint("hidden\n"); }), "");
    // Sets the override back to -1, so that a forced 0 or 1 does not carry over into later tests.
    gpSetTraceOverride(-1);
}

TEST(DebugPrint, AnyThreadMayTrace)
{
    gpSetTraceOverride(1);
    const std::string out = captureStderr([] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([i] { gpDebugPrint("[%d]", i); });
        for (auto& t : threads)
            t.join();
    });
    gpSetTraceOverride(-1);
    // Four threads write three characters each, such as "[2]". Only the total is checked, because
    // the order of the threads is not fixed.
    EXPECT_EQ(out.size(), 12u);
}

TEST(AssertDeathTest, ReportsFileAndLineAndExitsWithOne)
{
    // In this style the child runs the test binary afresh instead of carrying on from a fork,
    // which matters in a process that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        gpAssertFailed("gp/src/Some/File", 77), ::testing::ExitedWithCode(1), "Error gp/src/Some/File:77");
    // The pattern accepts any line number, so edits higher up do not break the check.
    EXPECT_EXIT(gpAssert(1 + 1 == 3), ::testing::ExitedWithCode(1), "AssertTest.cpp:[0-9]+");
}

TEST(AssertDeathTest, ConcurrentFailuresReportOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Eight threads fail at nearly the same time. The process must exit with 1 and a single
    // report, whichever thread wins; if all the joins returned instead, the death test would fail.
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([i] { gpAssertFailed("racing", i); });
            for (auto& t : threads)
                t.join();
        },
        ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& err) {
            std::size_t n = 0;
            // Resumes one character past each match, so every report in the output is counted.
            for (std::size_t at = err.find("Error racing:"); at != std::string::npos;
                 at = err.find("Error racing:", at + 1))
                ++n;
            return n == 1;
        }));
}

TEST(AssertDeathTest, PassingCheckDoesNothing)
{
    gpAssert(2 + 2 == 4);
    SUCCEED();
}

} // namespace

namespace {

TEST(DebugPrintDeathTest, EnvironmentSwitchesTheTrace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A non-empty value other than "0" turns the trace on; "0", an empty value and an unset
    // variable leave it off.
    struct Case {
        const char* value;
        bool traced;
    } const cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("ZORVIK_TRACE", c.value, 1);
        else
            ::unsetenv("ZORVIK_TRACE");
        // Each case gets a new process that traces once, so no earlier reading of the variable can
        // affect it. The child leaves with 0 either way, and only its stderr tells the cases
        // apart.
        EXPECT_EXIT(
            {
                gpDebugPrint("traced %d\n", 5);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), ::testing::Truly([&c](const std::string& err) {
                return (err.find("traced 5") != std::string::npos) == c.traced;
            }));
    }
    ::unsetenv("ZORVIK_TRACE");
}

} // namespace
