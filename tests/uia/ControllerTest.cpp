// The application object, the controller's timers, accelerators and quit.
#include "UiaTestSupport.h"
#include "uia/Menu.h"

#include <gtest/gtest.h>

namespace uia {
namespace {

using test::HeadlessFixture;
using test::Recorder;

/// Counts its timer events and remembers at which tick they came.
class TimerTarget : public Window {
public:
    explicit TimerTarget(std::vector<int>* log = nullptr, int tag = 0)
        : m_log(log)
        , m_tag(tag)
    {
    }
    bool doEvent(int code, void* data) override
    {
        if (code != EvTimer)
            return false;
        ++fired;
        firedAt.push_back(*tickNumber);
        if (m_log)
            m_log->push_back(m_tag);
        if (stopSelf)
            stopTimer(static_cast<TimerEvent*>(data)->entry);
        return true;
    }
    int fired = 0;
    std::vector<int> firedAt;
    const int* tickNumber = &zero;
    bool stopSelf = false;

private:
    static inline const int zero = 0;
    std::vector<int>* m_log;
    int m_tag;
};

class ControllerTest : public HeadlessFixture { };

TEST_F(ControllerTest, TimersRunByOrderThenArrival)
{
    std::vector<int> log;
    TimerTarget a(&log, 1), b(&log, 2), c(&log, 3);
    a.startTimer(0, -10);
    b.startTimer(0, -10);
    c.startTimer(0, 0);
    controller->tick();
    EXPECT_EQ(log, (std::vector<int>{3, 1, 2}));
}

TEST_F(ControllerTest, TimerStoppingItselfIsRemovedAfterItsStep)
{
    TimerTarget a, b;
    a.stopSelf = true;
    a.startTimer(0, 0);
    b.startTimer(0, 0);
    controller->tick();
    EXPECT_EQ(controller->timerEntries().size(), 1u);
    controller->tick();
    EXPECT_EQ(a.fired, 1);
    EXPECT_EQ(b.fired, 2);
}

TEST_F(ControllerTest, TickSourceRunsExactlyWhileTimersExist)
{
    auto* manual = static_cast<ManualTickSource*>(&controller->tickSource());
    TimerTarget a, b;
    EXPECT_FALSE(controller->tickRunning());
    TimerEntry* ea = a.startTimer(0, 0);
    EXPECT_TRUE(controller->tickRunning());
    TimerEntry* eb = b.startTimer(0, 0);
    EXPECT_EQ(manual->starts, 1);
    a.stopTimer(eb); // another object's entry: ignored
    EXPECT_EQ(controller->timerEntries().size(), 2u);
    a.stopTimer(ea);
    EXPECT_TRUE(controller->tickRunning());
    b.stopTimer(eb);
    EXPECT_FALSE(controller->tickRunning());
    EXPECT_EQ(manual->stops, 1);

    // The real source: a thread that exists exactly as long as the list is not empty.
    controller->setTickSource(makeThreadTickSource());
    EXPECT_FALSE(controller->tickRunning());
    ea = a.startTimer(0, 0);
    EXPECT_TRUE(controller->tickRunning());
    a.stopTimer(ea);
    EXPECT_FALSE(controller->tickRunning());
}

TEST_F(ControllerTest, IntervalsThatAreNotMultiplesOfTheTickKeepTheirRate)
{
    // Tick n happens at n x 40 ms. A timer fires at the first tick on or after
    // each expiry; expiries within one tick give one event.
    int tick = 0;
    TimerTarget t10, t50, t90;
    for (TimerTarget* t : {&t10, &t50, &t90})
        t->tickNumber = &tick;
    t10.startTimer(10, 0);
    t50.startTimer(50, 0);
    t90.startTimer(90, 0);
    for (tick = 1; tick <= 45; ++tick)
        controller->tick();
    EXPECT_EQ(t10.fired, 45); // every tick
    EXPECT_EQ(
        std::vector<int>(t50.firedAt.begin(), t50.firedAt.begin() + 5), (std::vector<int>{2, 3, 4, 5, 7}));
    EXPECT_EQ(t50.fired, 36); // 1800 ms / 50 ms
    EXPECT_EQ(std::vector<int>(t90.firedAt.begin(), t90.firedAt.begin() + 4), (std::vector<int>{3, 5, 7, 9}));
    EXPECT_EQ(t90.fired, 20); // 1800 ms / 90 ms
}

TEST_F(ControllerTest, PendingTicksRunInTheLoop)
{
    TimerTarget a;
    a.startTimer(0, 0);
    controller->requestTick();
    controller->requestTick(); // late ticks coalesce like the system's timer messages
    pump();
    EXPECT_EQ(a.fired, 1);
}

TEST_F(ControllerTest, RestingTimersWakeTheLoopAgainOnAStirOrInput)
{
    // While every timer rests the source's ticks do not wake the loop; a
    // stir (from any thread) wakes it once and sets the timers to work,
    // input does the same at once, and a timer that works keeps the list awake.
    // Each end of a rest tells the source (which a long rest slowed down).
    TimerTarget a, b;
    TimerEntry* ea = a.startTimer(0, 0);
    auto& source = static_cast<ManualTickSource&>(controller->tickSource());
    EXPECT_TRUE(controller->tickWanted());
    controller->setResting(ea, true);
    EXPECT_TRUE(controller->timersResting());
    EXPECT_FALSE(controller->tickWanted());
    EXPECT_FALSE(controller->tickWanted());
    EXPECT_EQ(source.wakes, 0);

    controller->stir();
    EXPECT_TRUE(controller->tickWanted());
    EXPECT_TRUE(controller->timersResting()); // until the loop runs the tick
    controller->tick();
    EXPECT_FALSE(controller->timersResting());
    EXPECT_EQ(a.fired, 1);
    EXPECT_TRUE(controller->tickWanted());
    EXPECT_EQ(source.wakes, 1);

    controller->setResting(ea, true);
    oslayer::ui::WsEvent input;
    input.kind = oslayer::ui::WsEvent::Motion;
    controller->routeEvent(input);
    EXPECT_FALSE(controller->timersResting());
    EXPECT_TRUE(controller->tickWanted());
    EXPECT_EQ(source.wakes, 2);
    controller->routeEvent(input); // working timers: nothing to tell
    EXPECT_EQ(source.wakes, 2);

    // A second timer that works: resting one of two keeps the ticks coming;
    // once it goes, the one left rests the list.
    controller->setResting(ea, true);
    TimerEntry* eb = b.startTimer(0, 0);
    EXPECT_FALSE(controller->timersResting());
    controller->setResting(ea, true);
    EXPECT_TRUE(controller->tickWanted());
    b.stopTimer(eb);
    EXPECT_TRUE(controller->timersResting());
    EXPECT_FALSE(controller->tickWanted());
    a.stopTimer(ea);
}

TEST_F(ControllerTest, QuitCommandAsksFirst)
{
    Recorder main;
    ASSERT_TRUE(createNativeWindowForTest(main));
    controller->refuseQuit = true;
    CommandEvent quit{kQuitCommand};
    EXPECT_TRUE(controller->handleEvent(EvCommand, &quit));
    EXPECT_NE(main.peer, nullptr);
    EXPECT_FALSE(controller->quitRequested);
    controller->refuseQuit = false;
    EXPECT_TRUE(controller->handleEvent(EvCommand, &quit));
    EXPECT_EQ(main.peer, nullptr);
    EXPECT_TRUE(controller->quitRequested);
    EXPECT_FALSE(controller->pumpEvents(0));
}

TEST_F(ControllerTest, AcceleratorOfAMenuItemSendsItsCommand)
{
    MenuBar bar;
    bar.create();
    NativePopupMenu file;
    file.create();
    ASSERT_EQ(file.insertItem(-1, "Open", 12, 0, KeyCtrl | 79), 1);
    ASSERT_EQ(file.insertItem(-1, "Save", 13, 0, KeyCtrl | 83), 2);
    ASSERT_EQ(bar.insertSubMenu(-1, "File", file), 1);
    controller->setMenuBar(bar);
    EXPECT_EQ(controller->acceleratorCommand(static_cast<std::int32_t>(KeyCtrl | 79)), 12);

    Recorder main;
    ASSERT_TRUE(createNativeWindowForTest(main));
    ws->setModifiers(oslayer::ui::WsCtrl);
    ws->key(79, 24, false, true);
    ws->key(79, 24, false, true, true); // held: no second command
    ws->key(79, 24, false, false);
    ws->setModifiers(0);
    ws->key(79, 24, false, true); // plain O: no accelerator
    pump();
    EXPECT_EQ(controller->commands, (std::vector<int>{12}));
    ASSERT_EQ(main.keys.size(), 3u);
    EXPECT_TRUE(main.keys[0].firstPress);
    EXPECT_FALSE(main.keys[1].firstPress);
    EXPECT_EQ(main.keys[0].keyCode, static_cast<std::int32_t>(KeyCtrl | 79));
    EXPECT_EQ(main.keys[0].positionKey, 79);
}

TEST(Application, InstanceControllerAndEntry)
{
    test::TestApplication first;
    test::TestApplication second;
    EXPECT_EQ(Application::instance(), &first);
    EXPECT_EQ(VMUIAEntry(nullptr, 0), &first);
    EXPECT_EQ(VMUIAEntry(nullptr, -5), &first);
    EXPECT_EQ(VMUIAEntry(nullptr, 1), nullptr);
    first.start();
    EXPECT_EQ(first.listOwner, &first);

    struct FailingController : Controller {
        bool init() override { return false; }
        void exit(bool r) override
        {
            exits.push_back(r);
            Controller::exit(r);
        }
        std::vector<bool> exits;
    };
    auto* c1 = new FailingController;
    EXPECT_FALSE(first.setController(c1));
    EXPECT_EQ(c1->exits, (std::vector<bool>{false}));
    EXPECT_EQ(first.controller(), c1); // stays attached
    auto* c2 = new Controller;
    EXPECT_FALSE(first.setController(c2));
    delete c2;
    EXPECT_EQ(currentController(), c1);
    first.stop();
    EXPECT_EQ(first.listOwner, nullptr);
}

TEST(Application, VersionChecksReportTheirLine)
{
    static std::vector<int> lines;
    setVersionFailureHook([](const char* path, int line) {
        EXPECT_STREQ(path, "uia/src/Init_UIA");
        lines.push_back(line);
    });
    uiaCheckVersion(kUiaVersionWord, 0x00070031u);
    uiaCheckVersion(0x02010003u, 0x00060032u);
    uiaCheckVersion(kUiaVersionWord, 0x00060032u);
    uiaCheckVersion(kUiaVersionWord, 0x00060031u);
    setVersionFailureHook(nullptr);
    EXPECT_EQ(lines, (std::vector<int>{192, 186, 189}));
}

TEST(Application, InitUnwindsOnAFailedStepAndExitTwiceIsHarmless)
{
    auto ws = oslayer::ui::headless::create();
    oslayer::ui::setWindowSystem(ws.get());
    for (int step = 1; step <= 8; ++step) {
        SCOPED_TRACE(step);
        setInitFailureForTest(step);
        EXPECT_FALSE(uiaInit(kUiaVersionWord, 0x00060031u));
        EXPECT_FALSE(uiaIsInitialised());
        EXPECT_FALSE(memoryDCReady());
    }
    setInitFailureForTest(0);
    ASSERT_TRUE(uiaInit(kUiaVersionWord, 0x00060031u));
    EXPECT_TRUE(Keys::namesReady());
    uiaExit();
    uiaExit();
    EXPECT_FALSE(Keys::namesReady());
    EXPECT_FALSE(uiaIsInitialised());
    oslayer::ui::setWindowSystem(nullptr);
}

TEST(Application, VersionTextWithoutARecord)
{
    test::TestApplication a;
    std::string text = "v";
    // The test program carries no version record.
    EXPECT_FALSE(a.versionString(text));
    EXPECT_EQ(text, "v?.??.???");
}

TEST(Application, RegistrationScope)
{
    const ScopeMark outer = beginRegistrationScope();
    ASSERT_GE(outer.id, 0);
    static int deleted = 0;
    registerScopedObject([](void*) { ++deleted; }, nullptr);
    registerScopedObject([](void*) { ++deleted; }, nullptr);
    endRegistrationScope(ScopeMark{outer.id + 1, outer.mark}); // not the last scope: nothing
    EXPECT_EQ(deleted, 0);
    endRegistrationScope(outer);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(registeredObjectCount(), outer.mark);
}

} // namespace
} // namespace uia
