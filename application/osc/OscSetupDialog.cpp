/*
 * Connects the controls of two resource forms to a TOSCPortManager: a control's message reaches
 * handle(), which calls the manager and then writes the manager's state back into the controls.
 * Controls are looked up by id through small helpers that skip one that is absent or of another
 * class. loadBackground() prepares the host form once and registers two callbacks, whose results
 * tick() collects on timer events. The modal dialog joins the host form with a button form and
 * takes its result from the buttons alone.
 */
#include "application/osc/OscSetupDialog.h"

#include "application/forms/Dialogs.h"
#include "dsp/osc/OscPortManager.h"
#include "gp/Assert.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/List.h"
#include "vgl/PopupMenu.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <cmath>

namespace zorvik {

namespace {

constexpr int kValueChanged = 100001;
// doEvent() answers this code with false itself and does not pass it on to the base form.
constexpr int kCloseQuery = 1000009;

// An unknown id and a control of another class both end as null, so callers need one test and
// simply skip what the form does not have.
template <class T> T* typed(const vgl::Form& form, int id)
{
    return dynamic_cast<T*>(form.control(id));
}

void setText(const vgl::Form& form, int id, const std::string& text)
{
    if (auto* t = typed<vgl::TextEdit>(form, id))
        t->setTextIfChanged(text.c_str());
}

std::string fieldText(const vgl::Form& form, int id)
{
    const auto* t = typed<vgl::TextEdit>(form, id);
    return t ? t->text() : std::string();
}

// A missing control reads as 0, which portOf() accepts with a lower bound of 0 and refuses with a
// lower bound of 1.
double fieldValue(const vgl::Form& form, int id)
{
    const auto* v = typed<vgl::ValueEdit>(form, id);
    return v ? static_cast<double>(v->value()) : 0.0;
}

// The state is compared first because tick() calls this on each timer event, mostly with the value
// already shown.
void setSwitch(const vgl::Form& form, int id, std::uint32_t state)
{
    if (auto* s = typed<vgl::Switch>(form, id))
        if (s->switchState() != state)
            s->setSwitchState(state);
}

std::uint32_t switchState(const vgl::Form& form, int id)
{
    const auto* s = typed<vgl::Switch>(form, id);
    return s ? s->switchState() : 0;
}

// Local and remote identifiers both pass through here on their way to the manager, so "studio|1"
// is stored as "studio_1". The length stays the same.
std::string safeIdentifier(std::string text)
{
    for (char& c : text)
        if (c == '|')
            c = '_';
    return text;
}

/// A port field's value as a port, or -1 when it lies outside [low, 65535].
int portOf(double value, int low)
{
    // Rounding comes before the range test: 65535.4 becomes 65535 and passes, 65535.6 becomes
    // 65536 and is refused. NaN and infinity fail the finite test, so the cast below only sees
    // values that fit an int.
    const double rounded = std::nearbyint(value);
    if (!std::isfinite(rounded) || rounded < low || rounded > 65535)
        return -1;
    return static_cast<int>(rounded);
}

void alert(const char* text)
{
    gpAlert(text, AlertTypeOk, AlertResultNone);
}

} // namespace

// ---------------------------------------------------------------------------
// The host list form

TOSCHostListForm::TOSCHostListForm(TOSCPortManager& manager)
    : m_manager(manager)
{
}

TOSCHostListForm::~TOSCHostListForm()
{
    // Must happen in the destructor body: m_monitor, whose address the manager holds, is destroyed
    // only after the body ends.
    unregister();
}

// Each removal names the same function and object pair that loadBackground() registered. The flag
// makes the call do nothing when the set-up has not run.
void TOSCHostListForm::unregister()
{
    if (!m_registered)
        return;
    m_manager.removeMessageHandler(&OscMonitor::handler, &m_monitor);
    m_manager.removeHostListener(&TOSCHostListForm::hostsChanged, this);
    m_registered = false;
}

// Static, so the form comes in as the plain pointer given at registration. The release store pairs
// with the exchange in tick(), and several changes between two ticks lead to one rebuild of the
// table.
bool TOSCHostListForm::hostsChanged(void* form, TOSCHostList*)
{
    static_cast<TOSCHostListForm*>(form)->m_hostsChanged.store(true, std::memory_order_release);
    return true;
}

void TOSCHostListForm::loadBackground()
{
    vgl::Form::loadBackground();
    // The base call above runs on each load, the set-up below only once. Each control thus gets
    // this listener once, and the two registrations match the single removal in unregister().
    if (m_bound)
        return;
    m_bound = true;
    for (vgl::Control* c : controls())
        c->addListener(this);
    if (auto* list = typed<vgl::List>(*this, kHosts)) {
        list->columnTitle[0] = "Identifier";
        list->columnWidth[0] = 100;
        list->columnTitle[1] = "IP Address";
        list->columnWidth[1] = 60;
        list->columnTitle[2] = "Port";
        list->columnWidth[2] = 40;
        list->redraw(0);
    }
    for (int id : {kMonitor, kSyncStatus})
        if (auto* t = typed<vgl::TextEdit>(*this, id)) {
            t->setReadOnly(true);
            t->setMultiLine(true);
        }
    if (auto* t = typed<vgl::TextEdit>(*this, kLocalAddress))
        t->setReadOnly(true);
    for (int id : {kHostIdent, kHostAddress, kMessage})
        setText(*this, id, "");
    if (auto* v = typed<vgl::ValueEdit>(*this, kHostPort))
        v->setValue(v->minimum());
    // The item ids are the OscMonitor modes themselves, so handle() can pass the chosen id
    // straight to setMode().
    if (auto* m = typed<vgl::ButtonMenu>(*this, kMonitorMenu)) {
        m->setShowSelection(false);
        vgl::PopupMenu& menu = m->menu();
        menu.clear();
        menu.addItemWithText("New Line", nullptr, OscMonitor::kNewLine);
        menu.addItemWithText("Append Line", nullptr, OscMonitor::kAppendLine);
        menu.addItemWithText("Clear", nullptr, OscMonitor::kClear);
        menu.addItemWithText("Off", nullptr, OscMonitor::kOff);
        m->setText("select");
    }
    // The menu stays empty here; showSyncState() at the end of the set-up fills it through
    // showHostTable().
    if (auto* m = typed<vgl::ButtonMenu>(*this, kMasterMenu)) {
        m->setShowSelection(false);
        m->menu().clear();
        m->setText("Off");
    }
    // The listener is in place before the first display is drawn, so a host change that arrives
    // during the drawing still raises the flag and appears at the next tick.
    m_manager.addMessageHandler(&OscMonitor::handler, &m_monitor);
    m_manager.addHostListener(&TOSCHostListForm::hostsChanged, this);
    m_registered = true;
    showSyncState();
}

bool TOSCHostListForm::doEvent(int code, void* data)
{
    if (code == kCloseQuery)
        return false;
    // The timer event is not consumed: after tick() it still goes on to the base form.
    if (code == uia::EvTimer)
        tick();
    return vgl::Form::doEvent(code, data);
}

// Reads everything back from the manager instead of trusting the fields. If the port did not open,
// the switch falls back to off, and a refused port number is replaced by the one in force.
void TOSCHostListForm::showLocalValues()
{
    setSwitch(*this, kActivate, m_manager.isOpen() ? 1 : 0);
    if (auto* v = typed<vgl::ValueEdit>(*this, kLocalPort))
        v->setValue(static_cast<float>(m_manager.getLocalPort()));
    setText(*this, kLocalAddress, m_manager.localAddress().toString());
    setText(*this, kLocalIdent, m_manager.localIdent());
}

// Rebuilds the list and the master menu in one pass over the active hosts, so both name the same
// hosts. Either control may be absent without affecting the other.
void TOSCHostListForm::showHostTable()
{
    auto* list = typed<vgl::List>(*this, kHosts);
    auto* master = typed<vgl::ButtonMenu>(*this, kMasterMenu);
    if (list)
        list->clear();
    if (master) {
        master->menu().clear();
        master->menu().addItemWithText("Off", nullptr, 0);
        master->menu().addItemWithText("Clock Sync", nullptr, 1);
    }
    for (const TOSCHost* host : m_manager.hostList().activeHosts()) {
        const TUdpAddress a = host->address();
        // An address or a port of zero makes the whole entry count as missing, so a host with an
        // address but port 0 shows "missing" and "0".
        const bool missing = a.address == 0 || a.port == 0;
        if (list) {
            const int row = list->addRow();
            list->setCell(row, 0, host->identifier(), nullptr);
            list->setCell(row, 1, missing ? "missing" : a.toString().c_str(), nullptr);
            list->setCell(row, 2, std::to_string(missing ? 0 : a.port).c_str(), nullptr);
        }
        // All hosts share item id 2; chooseMaster() tells them apart by the item's text. With two
        // hosts, the items at index 2 and 3 both carry id 2.
        if (master)
            master->menu().addItemWithText(host->identifier(), nullptr, 2);
    }
    if (list)
        list->redraw(0);
}

void TOSCHostListForm::setMasterMenuText(const char* text)
{
    if (auto* m = typed<vgl::ButtonMenu>(*this, kMasterMenu))
        m->setText(text);
}

// The full refresh after a change of state. Both master switches are derived from the one state
// value, so at most one of them is on.
void TOSCHostListForm::showSyncState()
{
    showLocalValues();
    showHostTable();
    // The manager keeps seconds and the field shows milliseconds: 0.025 appears as 25. The
    // kTimeOffset case in handle() converts back.
    if (auto* v = typed<vgl::ValueEdit>(*this, kTimeOffset))
        v->setValue(static_cast<float>(m_manager.timeOffset() * 1000.0));
    const int state = m_manager.state();
    setSwitch(*this, kClockMaster, state == TOSCPortManager::kStateClockMaster ? 1 : 0);
    setSwitch(*this, kTimeMaster, state == TOSCPortManager::kStateTimeMaster ? 1 : 0);
    // A master follows nobody, so the menu for choosing a source is hidden in both master states.
    // Its text is still set, to "disabled", by the default case below.
    const bool menuShown
        = state != TOSCPortManager::kStateTimeMaster && state != TOSCPortManager::kStateClockMaster;
    if (vgl::Control* m = control(kMasterMenu))
        m->setVisible(menuShown);
    switch (state) {
    case TOSCPortManager::kStateOff:
        setMasterMenuText("Off");
        break;
    case TOSCPortManager::kStateFollower: {
        // The followed host's identifier while it is still listed.
        const TOSCHost* master = m_manager.timeMaster();
        const TOSCHost* listed = master ? m_manager.hostList().find(master->identifier()) : nullptr;
        // The host found under the identifier must be the same object as the time master. Without
        // a master both pointers are null and equal, hence the extra test, which leads to
        // "invalid".
        setMasterMenuText(listed == master && master ? master->identifier() : "invalid");
        break;
    }
    case TOSCPortManager::kStateClockFollower:
        setMasterMenuText("Clock Sync");
        break;
    default:
        setMasterMenuText("disabled");
        break;
    }
}

void TOSCHostListForm::applyLocal()
{
    // Identifier and port go to the manager before start(), so a port opened below starts with the
    // new values. If it is already open, start() is not called.
    m_manager.setLocalIdent(safeIdentifier(fieldText(*this, kLocalIdent)));
    // Port 0 is accepted for the local side, while applyHost() asks for at least 1. A value such
    // as 70000 gives -1 and leaves the manager's port as it was.
    const int port = portOf(fieldValue(*this, kLocalPort), 0);
    if (port >= 0)
        m_manager.setLocalPort(port);
    if (!m_manager.isOpen())
        m_manager.start();
    showLocalValues();
    if (gpTraceEnabled())
        gpDebugPrint("osc port %d %s, Activate %u\n", m_manager.getLocalPort(),
            m_manager.isOpen() ? "open" : "closed", switchState(*this, kActivate));
}

void TOSCHostListForm::applyHost()
{
    const std::string ident = fieldText(*this, kHostIdent);
    const std::string address = fieldText(*this, kHostAddress);
    // The checks run in order and stop at the first failure, so one alert appears at a time. A
    // port outside 1 to 65535 ends the method without an alert.
    if (ident.empty()) {
        alert("please provide an Identifier for your remote host");
        return;
    }
    if (address.empty()) {
        alert("please provide an IP-Address or Domain Name for your remote host");
        return;
    }
    const int port = portOf(fieldValue(*this, kHostPort), 1);
    if (port < 0)
        return;
    TUdpAddress a;
    a.fromHostName(address.c_str(), port);
    m_manager.hostList().update(safeIdentifier(ident).c_str(), a);
    showHostTable();
}

// Serves both the double-click and the Edit button. It only fills the fields; the manager's host
// list changes when applyHost() runs. A row number without a row leaves the fields alone.
void TOSCHostListForm::editRow(int row)
{
    const auto* list = typed<vgl::List>(*this, kHosts);
    const vgl::ListRow* r = list ? list->row(row) : nullptr;
    if (!r)
        return;
    setText(*this, kHostIdent, r->text[0]);
    setText(*this, kHostAddress, r->text[1]);
    if (auto* v = typed<vgl::ValueEdit>(*this, kHostPort))
        v->setValue(static_cast<float>(std::atoi(r->text[2].c_str())));
}

void TOSCHostListForm::deleteRow()
{
    const auto* list = typed<vgl::List>(*this, kHosts);
    const vgl::ListRow* r = list ? list->row(list->firstSelectedRow()) : nullptr;
    if (!r)
        return;
    // The host is named by the identifier in its cell, not by the row number, because the table
    // can lag behind the manager's list until the next tick.
    m_manager.hostList().deactivate(r->text[0].c_str());
    showHostTable();
}

// The slash is added after the cut, so the result has at most 127 characters. "fader" becomes
// "/fader" and an empty field gives "/".
std::string TOSCHostListForm::messageAddress(const std::string& text)
{
    return "/" + text.substr(0, std::min(text.size(), kMaxMessageText));
}

void TOSCHostListForm::sendTestMessage()
{
    if (!m_manager.isOpen()) {
        alert("OSC is inactivate!");
        return;
    }
    const auto* list = typed<vgl::List>(*this, kHosts);
    const vgl::ListRow* r = list ? list->row(list->firstSelectedRow()) : nullptr;
    if (!r)
        return;
    // A row whose host is no longer listed sends nothing.
    if (TOSCHost* host = m_manager.hostList().find(r->text[0].c_str())) {
        const std::string address = messageAddress(fieldText(*this, kMessage));
        if (gpTraceEnabled())
            gpDebugPrint("osc test message %s to %s\n", address.c_str(), host->identifier());
        m_manager.sendMessage(1, host, address.c_str(), 0.0, 0, nullptr);
    }
}

// The value is the item id set in showHostTable(); the text matters only for id 2, where it names
// the host. Other ids return before the refresh and change nothing.
void TOSCHostListForm::chooseMaster(int value, const std::string& text)
{
    switch (value) {
    case 0:
        m_manager.setState(TOSCPortManager::kStateOff);
        break;
    case 1:
        m_manager.setState(TOSCPortManager::kStateClockFollower);
        break;
    case 2:
        // The host is set before the state, so the manager already has its time master when it
        // becomes a follower.
        m_manager.setTimeMaster(m_manager.hostList().find(text.c_str()));
        m_manager.setState(TOSCPortManager::kStateFollower);
        break;
    default:
        return;
    }
    showSyncState();
}

bool TOSCHostListForm::handle(int controlId, int message, void* data)
{
    // List events are dealt with first because they come with a message of their own, which the
    // kValueChanged test below would turn away.
    if (controlId == kHosts) {
        // A double-click on a row copies it into the host fields.
        const auto* e = static_cast<const vgl::ListItemEvent*>(data);
        if (message == vgl::ListButton && e && e->row >= 0 && e->source.code >= 1000
            && e->source.code <= 1099) {
            // The data is read as a mouse event only once the source code lies within 1000 to
            // 1099; for other codes it is not touched.
            const auto* m = static_cast<const uia::MouseEvent*>(e->source.data);
            if (m && m->action == 3)
                editRow(e->row);
        }
        return false;
    }
    if (message != kValueChanged)
        return false;
    switch (controlId) {
    case kActivate:
        if (switchState(*this, kActivate) == 1)
            applyLocal();
        else if (m_manager.isOpen())
            m_manager.stop();
        // Needed after stop(), and it also puts the switch back to off when applyLocal() could not
        // open the port.
        showLocalValues();
        return true;
    case kApplyLocal:
        applyLocal();
        return true;
    case kTimeOffset:
        m_manager.setTimeOffset(fieldValue(*this, kTimeOffset) * 0.001);
        return true;
    case kTimeMaster:
        // Switching on prepares the time sync before the manager's state changes; switching off
        // resets it first and then goes to the off state. showSyncState() then redraws both
        // switches from the result.
        if (switchState(*this, kTimeMaster) == 1) {
            setSwitch(*this, kClockMaster, 0);
            m_manager.timeSync().becomeMaster();
            m_manager.setState(TOSCPortManager::kStateTimeMaster);
        } else {
            m_manager.timeSync().reset();
            m_manager.setState(TOSCPortManager::kStateOff);
        }
        showSyncState();
        return true;
    case kClockMaster:
        // Both switch positions reset the time sync, whereas the time master's switch resets it
        // only when turned off.
        m_manager.timeSync().reset();
        if (switchState(*this, kClockMaster) == 1) {
            setSwitch(*this, kTimeMaster, 0);
            m_manager.setState(TOSCPortManager::kStateClockMaster);
        } else {
            m_manager.setState(TOSCPortManager::kStateOff);
        }
        showSyncState();
        return true;
    case kMasterMenu: {
        const auto* sent = static_cast<const vgl::ButtonMenuChoice*>(data);
        const vgl::MenuChoice* c = sent ? sent->choice : nullptr;
        // Missing data, a missing choice or menu, or an index outside the menu leaves the state
        // unchanged, yet the message still counts as handled.
        if (c && c->menu && c->index >= 0 && c->index < c->menu->count())
            chooseMaster(c->menu->item(c->index).id, c->menu->item(c->index).text);
        return true;
    }
    case kApplyHost:
        applyHost();
        return true;
    case kEdit:
        if (const auto* list = typed<vgl::List>(*this, kHosts))
            editRow(list->firstSelectedRow());
        return true;
    case kDelete:
        deleteRow();
        return true;
    case kScan:
        // The table is not refreshed here; a change to the host list reaches it through
        // hostsChanged() and the next tick.
        m_manager.pingAll();
        return true;
    case kMessage:
        sendTestMessage();
        return true;
    case kMonitorMenu: {
        const auto* sent = static_cast<const vgl::ButtonMenuChoice*>(data);
        const vgl::MenuChoice* c = sent ? sent->choice : nullptr;
        if (c && c->menu && c->index >= 0 && c->index < c->menu->count()) {
            m_monitor.setMode(c->menu->item(c->index).id);
            // Written at once instead of waiting for take() in tick(), so a mode that alters the
            // text shows its effect immediately.
            setText(*this, kMonitor, m_monitor.text());
        }
        return true;
    }
    default:
        return false;
    }
}

void TOSCHostListForm::tick()
{
    if (!m_bound)
        return;
    // Reading and clearing the flag is one step, done before the table is read. A change that
    // arrives during the rebuild sets the flag again and is shown on the next tick.
    if (m_hostsChanged.exchange(false, std::memory_order_acq_rel))
        showHostTable();
    TOSCTimeSync& sync = m_manager.timeSync();
    // One snapshot serves the delay, the status text and the follower's indicator, so they agree
    // with each other within a tick.
    const TOSCTimeSync::Status status = sync.status();
    if (auto* v = typed<vgl::ValueEdit>(*this, kNetworkDelay))
        v->setValue(static_cast<float>(status.averageDelay * 1000.0));
    static const char* const kStatusTexts[] = {"ok", "offset out of range", "network timeout"};
    // The test guards the array index; any other status leaves the previous text standing.
    if (status.status >= 0 && status.status <= 2)
        setText(*this, kSyncStatus, kStatusTexts[status.status]);
    std::uint32_t timeIndicator = 0, clockIndicator = 0;
    switch (m_manager.state()) {
    case TOSCPortManager::kStateTimeMaster:
        if (sync.takeAnswered()) {
            m_timeCounter = 0;
            timeIndicator = 2;
        } else {
            // After an answer the counter restarts at 0 and the indicator stays at 2 for the next
            // 51 unanswered ticks, then drops to 1. The counter starts at 51, so a new master
            // shows 1 until the first answer.
            timeIndicator = m_timeCounter < 51 ? 2 : 1;
            ++m_timeCounter;
        }
        break;
    case TOSCPortManager::kStateFollower:
        // 0 means no answer yet, 1 answered but not locked, 2 answered and locked.
        timeIndicator = status.answered ? (status.locked ? 2 : 1) : 0;
        break;
    case TOSCPortManager::kStateClockMaster:
    case TOSCPortManager::kStateClockFollower:
        clockIndicator = 2;
        m_clockCounter = 0;
        break;
    default:
        break;
    }
    setSwitch(*this, kTimeIndicator, timeIndicator);
    setSwitch(*this, kClockIndicator, clockIndicator);
    if (m_monitor.take()) {
        setText(*this, kMonitor, m_monitor.text());
        if (gpTraceEnabled())
            gpDebugPrint("osc monitor: %s", m_monitor.text().c_str());
    }
}

// ---------------------------------------------------------------------------
// The dialog

TOSCSetupForm::TOSCSetupForm(uia::UIObject* owner, vgl::SkinResources* skin, TOSCPortManager& manager)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
    , m_hosts(manager)
{
    setSkinResources(skin);
    m_hosts.setSkinResources(skin);
    m_buttons.setSkinResources(skin);
    // The host gets pointers to two member forms, which the destructor takes off again before the
    // members are destroyed.
    if (host()) {
        host()->appendFormResource(&m_hosts, TOSCHostListForm::kFormId, true);
        host()->appendFormResource(&m_buttons, kButtonsFormId, true);
    }
    // Only the two buttons report to this object; the host form listens to its own controls.
    for (int id : {kOk, kCancel})
        if (vgl::Control* c = m_buttons.control(id))
            c->addListener(this);
}

TOSCSetupForm::~TOSCSetupForm()
{
    if (host()) {
        host()->removeForm(&m_buttons);
        host()->removeForm(&m_hosts);
    }
}

bool TOSCSetupForm::handle(int controlId, int message, void*)
{
    if (message != kValueChanged || (controlId != kOk && controlId != kCancel))
        return false;
    // The result is stored before closing, since run() reads it as soon as showModal() returns. It
    // starts as 0, so a dialog closed without OK counts as cancelled.
    m_result = controlId == kOk ? 1 : 0;
    closeDialog();
    return true;
}

int TOSCSetupForm::run()
{
    showModal("OSC Setup", m_owner);
    return m_result;
}

void openOscSetupDialog(uia::UIObject* owner, TOSCPortManager& manager)
{
    // The dialog's own skin set: its pictures, picture map and fonts.
    vgl::SkinResources skin;
    if (!skin.open(1100, 1100))
        return;
    {
        // The inner scope destroys the dialog before the skin is closed, because all three forms
        // were given a pointer to that skin.
        TOSCSetupForm dialog(owner, &skin, manager);
        dialog.run();
    }
    skin.close();
}

void registerOscSetupDialog(TOSCPortManager& manager)
{
    // The manager is captured by reference and must outlive the registration. It is initialised on
    // a request that finds it uninitialised, and the answer is 0 whichever button closed the
    // dialog.
    registerDialog(dialog::kNetworkSync, [&manager](DialogRequest& request) -> std::int32_t {
        if (!manager.isInitialised())
            manager.init();
        openOscSetupDialog(request.owner, manager);
        return 0;
    });
}

} // namespace zorvik
