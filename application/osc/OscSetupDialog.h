// The "OSC Setup" dialog: opens and closes the OSC port, sets the local
// identifier and port, the sync state and time master, the time offset,
// edits the remote hosts, scans the network, sends a test message and shows
// the received messages. Every control acts on the port manager at once; OK
// and Cancel only close the dialog.
//
// TOSCHostListForm (FRM 1103) holds its two registrations with the manager
// (the monitor's message handler and the host-list listener) from its set-up
// until it is destroyed, so the manager never calls a destroyed form. The
// monitor handler runs on the audio thread and only fills the monitor's ring;
// the listener only sets a flag; the form's timer tick shows both.
//
// Threads: user-interface thread, but for the two callbacks above.
#pragma once

#include "application/osc/OscMonitor.h"
#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/FormDialog.h"

#include <atomic>
#include <cstdint>
#include <string>

class TOSCHostList;
class TOSCPortManager;

namespace vgl {
class ButtonMenu;
class List;
class SkinResources;
class Switch;
class TextEdit;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class TOSCHostListForm : public vgl::Form, public vgl::ControlListener {
public:
    static constexpr int kFormId = 1103;
    enum ControlId : int {
        kActivate = 1,
        kLocalIdent = 2,
        kLocalAddress = 4,
        kLocalPort = 32,
        kApplyLocal = 23,
        kClockMaster = 40,
        kClockIndicator = 48,
        kMasterMenu = 25,
        kNetworkDelay = 49,
        kTimeMaster = 19,
        kTimeIndicator = 50,
        kSyncStatus = 39,
        kTimeOffset = 12,
        kHosts = 15,
        kHostIdent = 18,
        kHostAddress = 17,
        kHostPort = 33,
        kApplyHost = 29,
        kEdit = 37,
        kDelete = 24,
        kScan = 34,
        kMessage = 36,
        kMonitorMenu = 30,
        kMonitor = 27,
    };
    /// The longest address text after the leading '/'.
    static constexpr std::size_t kMaxMessageText = 126;

    explicit TOSCHostListForm(TOSCPortManager& manager);
    ~TOSCHostListForm() override;

    void loadBackground() override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;

    void showLocalValues();
    void showHostTable();
    void showSyncState();
    /// One timer tick: the host table when it changed, delay, status,
    /// indicators and the monitor.
    void tick();

    void applyLocal();
    void applyHost();
    void editRow(int row);
    void deleteRow();
    void sendTestMessage();
    void chooseMaster(int value, const std::string& text);

    /// The test message's address for a field text.
    static std::string messageAddress(const std::string& text);

    const OscMonitor& monitor() const { return m_monitor; }
    bool isRegistered() const { return m_registered; }

private:
    static bool hostsChanged(void* form, TOSCHostList* list);
    void unregister();
    void setMasterMenuText(const char* text);

    TOSCPortManager& m_manager;
    OscMonitor m_monitor;
    std::atomic<bool> m_hostsChanged{false};
    int m_timeCounter = 51;
    int m_clockCounter = 0;
    bool m_bound = false;
    bool m_registered = false;
};

class TOSCSetupForm : public vgl::FormDialog, public vgl::ControlListener {
public:
    static constexpr int kButtonsFormId = 1102;
    enum ButtonId : int { kOk = 1, kCancel = 2 };

    TOSCSetupForm(uia::UIObject* owner, vgl::SkinResources* skin, TOSCPortManager& manager);
    ~TOSCSetupForm() override;
    bool handle(int controlId, int message, void* data) override;
    /// Shows the dialog modally; 1 after OK, 0 after Cancel.
    int run();
    TOSCHostListForm& hostForm() { return m_hosts; }
    vgl::Form& buttons() { return m_buttons; }

private:
    uia::UIObject* m_owner;
    TOSCHostListForm m_hosts;
    vgl::Form m_buttons;
    int m_result = 0;
};

/// Runs the dialog for the manager (skin set 1), then destroys it.
void openOscSetupDialog(uia::UIObject* owner, TOSCPortManager& manager);
/// Registers the dialog as the program's "NetworkSyncDialog" for the
/// program's port manager, which is initialised before the first opening.
void registerOscSetupDialog(TOSCPortManager& manager);

} // namespace zorvik
