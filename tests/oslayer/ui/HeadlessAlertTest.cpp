/*
 * Checks how alerts are answered without a display. Answers wait in a queue shared by the process;
 * showAlert takes the next one and returns an empty optional when the queue is empty or the answer
 * does not fit the alert's buttons. Requests are recorded until takeShown collects them, and an
 * installed backend replaces the queue. As this state outlives a test, those that use the queue
 * reset it first and turn the echo back on at the end.
 */
#include "oslayer/ui/Alert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace oslayer::ui;

TEST(HeadlessAlerts, ScriptQueueAnswersInOrder)
{
    headless::reset();
    headless::setEcho(false);
    headless::pushAnswer(AlertButton::Yes);
    headless::pushNotShown();
    headless::pushAnswer(AlertButton::Retry);
    AlertRequest yesNo{"T", "first", AlertButtons::YesNo, 1};
    EXPECT_EQ(showAlert(yesNo), AlertButton::Yes);
    EXPECT_EQ(showAlert(yesNo), std::nullopt);
    // Retry is no button of Yes/No: the alert counts as not shown.
    EXPECT_EQ(showAlert(yesNo), std::nullopt);
    // Empty queue: not shown.
    EXPECT_EQ(showAlert(AlertRequest{"T", "x", AlertButtons::Ok, 0}), std::nullopt);
    const auto shown = headless::takeShown();
    // Alerts that counted as not shown are recorded too, so all four calls appear.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].text, "first");
    EXPECT_EQ(shown[0].defaultIndex, 1);
    EXPECT_TRUE(headless::takeShown().empty());
    headless::setEcho(true);
}

// Comparing vectors checks the order of the buttons as well as which ones there are.
TEST(HeadlessAlerts, ButtonSets)
{
    EXPECT_EQ(buttonsOf(AlertButtons::Ok), (std::vector<AlertButton>{AlertButton::Ok}));
    EXPECT_EQ(buttonsOf(AlertButtons::YesNoCancel),
        (std::vector<AlertButton>{AlertButton::Yes, AlertButton::No, AlertButton::Cancel}));
    EXPECT_EQ(buttonsOf(AlertButtons::AbortRetryIgnore),
        (std::vector<AlertButton>{AlertButton::Abort, AlertButton::Retry, AlertButton::Ignore}));
    EXPECT_EQ(buttonsOf(AlertButtons::RetryCancel),
        (std::vector<AlertButton>{AlertButton::Retry, AlertButton::Cancel}));
}

// Keeps the text it was given and answers Cancel without touching the queue, so the result shows
// who answered.
class RecordingBackend : public AlertBackend {
public:
    std::optional<AlertButton> show(const AlertRequest& r) override
    {
        last = r.text;
        return AlertButton::Cancel;
    }
    std::string last;
};

TEST(HeadlessAlerts, AnInstalledBackendTakesOver)
{
    RecordingBackend backend;
    setAlertBackend(&backend);
    EXPECT_EQ(showAlert(AlertRequest{"T", "to the display", AlertButtons::OkCancel, 0}), AlertButton::Cancel);
    EXPECT_EQ(backend.last, "to the display");
    // The backend is a local object, so it is taken out before it goes away; the next alert must
    // then reach the empty queue again.
    setAlertBackend(nullptr);
    headless::reset();
    headless::setEcho(false);
    EXPECT_EQ(showAlert(AlertRequest{"T", "headless again", AlertButtons::Ok, 0}), std::nullopt);
    EXPECT_EQ(headless::takeShown().size(), 1u);
    headless::setEcho(true);
}

TEST(HeadlessAlerts, AnyThreadMayAlert)
{
    headless::reset();
    headless::setEcho(false);
    // One answer for each thread: if one were lost or a request not recorded, a count below would
    // fall short of 8.
    for (int i = 0; i < 8; ++i)
        headless::pushAnswer(AlertButton::Ok);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (showAlert(AlertRequest{"T", "x", AlertButtons::Ok, 0}) == AlertButton::Ok)
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(headless::takeShown().size(), 8u);
    headless::setEcho(true);
}

} // namespace
