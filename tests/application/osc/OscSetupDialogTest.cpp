// The OSC setup dialog's host list form on the program's skin, over a real
// port manager on the loopback interface: local values, the sync states,
// the host table, the test message and the monitor.
#include "application/osc/OscSetupDialog.h"
#include "dsp/osc/OscPacket.h"
#include "dsp/osc/OscPortManager.h"
#include "gp/Init.h"
#include "oslayer/ui/Alert.h"
#include "resources/ProgramResources.h"
#include "tests/dsp/osc/OscTestSupport.h"
#include "tests/vgl/ProgramSkin.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/PopupMenu.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <memory>

namespace zorvik {
namespace {

using osctest::Bytes;
using Form = TOSCHostListForm;
// The one message value the helpers pass to the form's handle(), with a null payload for switches
// and fields and a ButtonMenuChoice for menus.
constexpr int kChanged = 100001;

// Plays the user of the dialog without a real window: a helper first changes a control, then calls
// the form's handle() with that control's id, and the tests read the outcome from the controls and
// from the manager. A form must be open before any helper that reaches a control is used.
class OscSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpSetModuleHandle(programResources());
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(1100, 1100));
        window.setSkin(&skin);
        oslayer::ui::headless::reset();
        manager.setSettingsStore(&settings);
        ASSERT_TRUE(manager.init()); // as the program's menu command does first
        // Scans reach nobody: tests never broadcast.
        for (int i = 0; i < TOSCPortManager::kScanTargets; ++i)
            manager.setScanTarget(i, TUdpAddress());
    }
    void TearDown() override
    {
        // The form goes first because it was built on the manager and draws its resources from the
        // skin, both of which are shut down next.
        close();
        manager.shutdown();
        skin.close();
        vgl::clearControlRegistry();
    }
    Form& open()
    {
        // A second open() in one test replaces the form, so what it then shows can only come from
        // the manager. Control, menu and form references taken earlier are dead after this.
        close();
        form = std::make_unique<Form>(manager);
        form->setSkinResources(&skin);
        window.appendFormResource(form.get(), Form::kFormId, true);
        return *form;
    }
    void close()
    {
        // The window has to let go of the form while it still exists; with no form open, close()
        // does nothing, so open() and TearDown() may call it freely.
        if (form)
            window.removeForm(form.get());
        form.reset();
    }
    // Gives null when the id is missing or the control is of another class. press() relies on that
    // to tell switches apart; the other helpers dereference the result unchecked.
    template <class T> T* get(int id) { return dynamic_cast<T*>(form->control(id)); }
    std::string text(int id) { return get<vgl::TextEdit>(id)->text(); }
    void type(int id, const std::string& t) { get<vgl::TextEdit>(id)->setTextString(t); }
    void enter(int id, float v)
    {
        get<vgl::ValueEdit>(id)->setValue(v);
        form->handle(id, kChanged, nullptr);
    }
    // The switch is set before handle() so that the form finds the new state. For a control that
    // is not a switch, such as the message field, the state is ignored and only the notification
    // is sent.
    void press(int id, std::uint32_t state = 1)
    {
        if (auto* s = get<vgl::Switch>(id))
            s->setSwitchState(state);
        form->handle(id, kChanged, nullptr);
    }
    void chooseMenu(int id, const std::string& item)
    {
        vgl::PopupMenu& menu = get<vgl::ButtonMenu>(id)->menu();
        for (int i = 0; i < menu.count(); ++i)
            if (menu.item(i).text == item) {
                // The choice and its wrapper live on this stack frame, so they are valid only
                // while handle() runs.
                vgl::MenuChoice c;
                c.index = i;
                c.menu = &menu;
                vgl::ButtonMenuChoice sent{kChanged, &c, 0};
                form->handle(id, kChanged, &sent);
                return;
            }
        ADD_FAILURE() << "no item " << item;
    }
    void selectRow(int row)
    {
        auto* list = get<vgl::List>(Form::kHosts);
        // Exactly one row ends up selected, and a row number outside the list clears them all. The
        // form is not notified; the next press() acts on the flags.
        for (int i = 0; i < list->rowCount(); ++i)
            list->row(i)->selected = i == row;
    }
    std::string masterText() { return get<vgl::ButtonMenu>(Form::kMasterMenu)->style().text(); }
    std::vector<std::string> alerts()
    {
        std::vector<std::string> out;
        // Taking the alerts also empties the record, so each call returns just those shown since
        // the last one.
        for (const auto& a : oslayer::ui::headless::takeShown())
            out.push_back(a.text);
        return out;
    }

    // Members are destroyed in reverse order: the form before the manager, and the manager before
    // the settings store it points to.
    vgltest::ProgramSkin skin;
    vgl::FormWindow window;
    osctest::MemorySettings settings;
    TOSCPortManager manager;
    std::unique_ptr<Form> form;
};

TEST_F(OscSetup, ApplyAndActivateOpenThePortWithASafeIdentifier)
{
    Form& f = open();
    ASSERT_TRUE(f.isRegistered());
    EXPECT_EQ(get<vgl::Switch>(Form::kActivate)->switchState(), 0u);
    // A port another program holds: the switch turns off again.
    TUdpSocket holder;
    // Port 0 lets the system pick a free port, which boundPort() then reports, so the test depends
    // on no fixed number.
    TUdpAddress any(0, 0);
    ASSERT_EQ(holder.open(&any, nullptr, nullptr), 0);
    type(Form::kLocalIdent, "a|b");
    get<vgl::ValueEdit>(Form::kLocalPort)->setValue(static_cast<float>(holder.boundPort()));
    press(Form::kActivate, 1);
    // The identifier is applied even though the port then fails to open, with the "|" replaced by
    // "_" in both the manager and the field.
    EXPECT_EQ(manager.localIdent(), "a_b");
    EXPECT_EQ(text(Form::kLocalIdent), "a_b");
    EXPECT_FALSE(manager.isOpen());
    EXPECT_EQ(get<vgl::Switch>(Form::kActivate)->switchState(), 0u);
    // A free port opens; the field shows the manager's port.
    get<vgl::ValueEdit>(Form::kLocalPort)->setValue(0.0f);
    // Apply opens the port although the switch had fallen back to 0. The port is again the
    // system's choice, so the expected number is asked of the manager.
    press(Form::kApplyLocal);
    ASSERT_TRUE(manager.isOpen());
    EXPECT_EQ(get<vgl::Switch>(Form::kActivate)->switchState(), 1u);
    EXPECT_EQ(get<vgl::ValueEdit>(Form::kLocalPort)->value(), static_cast<float>(manager.getLocalPort()));
    // The port field keeps to 0..65535: 70000 is never wrapped to another port.
    get<vgl::ValueEdit>(Form::kLocalPort)->setValue(70000.0f);
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464. The control limits the value in
    // setValue() itself, before the form is told anything.
    EXPECT_EQ(get<vgl::ValueEdit>(Form::kLocalPort)->value(), 65535.0f);
    press(Form::kActivate, 0);
    EXPECT_FALSE(manager.isOpen());
}

TEST_F(OscSetup, TheSyncStatesShowOnTheSwitchesAndTheMasterMenu)
{
    // Listed before the form opens, so that the master menu offers this host as its third item.
    manager.hostList().update("peer", TUdpAddress(osctest::kLoopback, 9100));
    open();
    EXPECT_EQ(masterText(), "Off");
    press(Form::kTimeMaster, 1);
    EXPECT_EQ(manager.state(), TOSCPortManager::kStateTimeMaster);
    EXPECT_FALSE(get<vgl::ButtonMenu>(Form::kMasterMenu)->isVisible());
    EXPECT_EQ(masterText(), "disabled");
    // Clock master while time master: time master goes off.
    press(Form::kClockMaster, 1);
    EXPECT_EQ(manager.state(), TOSCPortManager::kStateClockMaster);
    EXPECT_EQ(get<vgl::Switch>(Form::kTimeMaster)->switchState(), 0u);
    EXPECT_EQ(masterText(), "disabled");
    press(Form::kClockMaster, 0);
    EXPECT_EQ(manager.state(), TOSCPortManager::kStateOff);
    EXPECT_TRUE(get<vgl::ButtonMenu>(Form::kMasterMenu)->isVisible());

    const vgl::PopupMenu& menu = get<vgl::ButtonMenu>(Form::kMasterMenu)->menu();
    ASSERT_EQ(menu.count(), 3);
    EXPECT_EQ(menu.item(2).text, "peer");
    chooseMenu(Form::kMasterMenu, "Clock Sync");
    // Following the clock names no host and has its own state; choosing a listed host below gives
    // kStateFollower instead.
    EXPECT_EQ(manager.state(), TOSCPortManager::kStateClockFollower);
    EXPECT_EQ(masterText(), "Clock Sync");
    chooseMenu(Form::kMasterMenu, "peer");
    EXPECT_EQ(manager.state(), TOSCPortManager::kStateFollower);
    EXPECT_EQ(masterText(), "peer");
    // Reopened, the dialog shows the followed host, or "invalid" once it is gone.
    open();
    EXPECT_EQ(masterText(), "peer");
    selectRow(0);
    press(Form::kDelete);
    EXPECT_EQ(get<vgl::List>(Form::kHosts)->rowCount(), 0);
    open();
    // Deleting the host does not end the following: the menu reads "invalid", not "Off", until the
    // user chooses another item.
    EXPECT_EQ(masterText(), "invalid");
    chooseMenu(Form::kMasterMenu, "Off");
    EXPECT_EQ(masterText(), "Off");
}

TEST_F(OscSetup, HostsAreEnteredAndATestMessageReachesTheSelectedOne)
{
    TUdpSocket peer;
    TUdpAddress loop(osctest::kLoopback, 0);
    ASSERT_EQ(peer.open(&loop, nullptr, nullptr), 0);
    open();
    // Missing identifier or address: an alert, nothing listed.
    press(Form::kApplyHost);
    type(Form::kHostIdent, "peer|x");
    press(Form::kApplyHost);
    // Two presses gave one alert each: the identifier is checked first, and the address only once
    // an identifier is there.
    EXPECT_EQ(alerts(),
        (std::vector<std::string>{"please provide an Identifier for your remote host",
            "please provide an IP-Address or Domain Name for your remote host"}));
    type(Form::kHostAddress, "127.0.0.1");
    get<vgl::ValueEdit>(Form::kHostPort)->setValue(static_cast<float>(peer.boundPort()));
    press(Form::kApplyHost);
    auto* list = get<vgl::List>(Form::kHosts);
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(list->row(0)->text[0], "peer_x");
    EXPECT_EQ(list->row(0)->text[1], "127.0.0.1");
    EXPECT_EQ(list->row(0)->text[2], std::to_string(peer.boundPort()));
    // Edit copies the row back into the fields.
    type(Form::kHostIdent, "");
    // The identifier field was emptied first, so the name found there after Edit must come from
    // the selected row.
    selectRow(0);
    press(Form::kEdit);
    EXPECT_EQ(text(Form::kHostIdent), "peer_x");

    // With the port closed: the alert, nothing sent.
    type(Form::kMessage, std::string(200, 'm'));
    press(Form::kMessage);
    EXPECT_EQ(alerts(), std::vector<std::string>{"OSC is inactivate!"});
    get<vgl::ValueEdit>(Form::kLocalPort)->setValue(0.0f);
    press(Form::kActivate, 1);
    ASSERT_TRUE(manager.isOpen());
    manager.markActive(); // audio blocks run
    press(Form::kMessage);
    // Pressing only queues the message; this call, made here on the test's own thread, puts it on
    // the socket. Without it the wait below would run out.
    manager.process(512, 44100.0); // the audio thread sends what the rings hold
    std::vector<std::uint8_t> buffer(2048);
    int n = -1;
    // The lambda keeps the last result in n, which is then the datagram's length and bounds the
    // bytes copied out of the buffer.
    ASSERT_TRUE(osctest::waitFor([&] { return (n = peer.receive(buffer.data(), 2048, nullptr)) > 0; }));
    // A bundle with the one message: its address is "/" and the first 126 characters.
    std::unique_ptr<TOSCMessage> packet(
        osctest::makePacket(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)));
    TOSCPacketReader reader;
    ASSERT_TRUE(reader.nextMessage(*packet));
    // Of the 200 characters typed, 126 are kept; with the leading "/" the address is 127 long.
    EXPECT_EQ(std::string(reader.address()), "/" + std::string(126, 'm'));
}

TEST_F(OscSetup, TheMonitorShowsReceivedMessagesOnTheTickUntilTheFormIsGone)
{
    Form& f = open();
    auto deliver = [&](int i) {
        std::unique_ptr<TOSCMessage> packet(osctest::makePacket(Bytes().str("/n").str(",i").i32(i).b));
        TOSCPacketReader reader;
        ASSERT_TRUE(reader.nextMessage(*packet));
        EXPECT_FALSE(manager.dispatch(reader)); // nobody takes it; the monitor only looks
    };
    chooseMenu(Form::kMonitorMenu, "Append Line");
    for (int i = 1; i <= 7; ++i)
        deliver(i);
    // Dispatching leaves the text field alone; the timer event moves the waiting messages into it.
    // Of the seven, the last five remain, so 1 and 2 are gone.
    EXPECT_EQ(text(Form::kMonitor), "");
    f.doEvent(uia::EvTimer, nullptr);
    EXPECT_EQ(text(Form::kMonitor), "/n 3 \n/n 4 \n/n 5 \n/n 6 \n/n 7 \n");
    chooseMenu(Form::kMonitorMenu, "Clear");
    // Clear works at once, without a tick.
    EXPECT_EQ(text(Form::kMonitor), "");
    chooseMenu(Form::kMonitorMenu, "New Line");
    deliver(8);
    f.doEvent(uia::EvTimer, nullptr);
    EXPECT_EQ(text(Form::kMonitor), "/n 8 \n");
    // The host list changing on another thread shows at the next tick.
    manager.hostList().update("late", TUdpAddress(osctest::kLoopback, 9200));
    EXPECT_EQ(get<vgl::List>(Form::kHosts)->rowCount(), 0);
    f.doEvent(uia::EvTimer, nullptr);
    EXPECT_EQ(get<vgl::List>(Form::kHosts)->rowCount(), 1);
    // Gone: the manager calls nothing of it (ASan would see a call).
    close();
    // The reference f is dead from here on, so the test touches only the manager: one message and
    // one host change, the two things the open form reacted to above.
    deliver(9);
    manager.hostList().update("later", TUdpAddress(osctest::kLoopback, 9201));
}

} // namespace
} // namespace zorvik
