#pragma once
// The "Audio Setup" dialog: interface type, audio device, input device,
// sample rate and latencies on the sound card page; the routing of the
// host's channels to device ports; the MIDI ports on and off.
//
// The dialog works directly on the AudioSystem: device, rate and latency
// changes take effect while it is open (the chosen device is acquired);
// routing and MIDI choices reach the system with OK, which also stores the
// settings. Cancel reloads the stored settings (or, with nothing stored,
// the fresh configuration).
//
// Built from the forms of skin set 1000: 1007 tab bar, 1001 sound card page,
// 1006 routing page, 1008 MIDI page, 1002 button bar. Popup menus: 5555
// devices, 5556 device ports, 5557 sample rates, 5558 interface types, 5559
// input devices.
//
// audioSetupInstall() hands AudioIO the hooks that register the list classes
// and open the dialog; the program calls it once before
// AudioIO::registerSetupControls.
//
// Threads: user-interface thread only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vgl/Control.h"
#include "vgl/Form.h"
#include "vgl/FormDialog.h"
#include "vgl/List.h"

class AudioIO;
class AudioSystem;
class AudioRoutingPage;

namespace vgl {
class PopupMenu;
class SkinResources;
} // namespace vgl

void audioSetupInstall();
// Registers the list classes AudioRoutingList and AudioMidiList.
void audioSetupRegisterControls();

// The name the type menu shows for a driver type ("" for an unknown type).
std::string audioInterfaceTypeName(int type);

// What the pages share while the dialog is open.
struct AudioSetupState {
    AudioSystem* system = nullptr;
    AudioIO* io = nullptr;
    int32_t device = -1;
    float rate = 44100.0f;
    int latency = 10, inputLatency = 10;
    int type = 0;
    AudioRoutingPage* routing = nullptr;

    // Releases the current device, makes `device` current and acquires it.
    void selectDevice(int32_t device);
};

class AudioRoutingList : public vgl::List {
public:
    static vgl::Control* create() { return new AudioRoutingList; }
};

class AudioMidiList : public vgl::List {
public:
    static vgl::Control* create() { return new AudioMidiList; }
};

// A menu entry: text and item id.
using AudioMenuItems = std::vector<std::pair<std::string, int>>;

class AudioSoundCardPage : public vgl::Form, public vgl::ControlListener {
public:
    explicit AudioSoundCardPage(AudioSetupState& state);
    ~AudioSoundCardPage() override;
    void update();
    void devicePart();
    void ratePart();
    void latencyPart(bool apply);
    bool handle(int controlId, int message, void* data) override;

    AudioMenuItems typeMenu() const;
    AudioMenuItems deviceMenu() const;
    AudioMenuItems inputMenu() const;
    AudioMenuItems rateMenu() const;
    void chooseType(int type);
    void chooseDevice(int listIndex);
    void chooseInput(int index);
    void chooseRate(int rate);
    void setOutputLatency(int ms);
    void setInputLatency(int ms);
    bool hasInputs() const { return hasInputs_; }

private:
    void openMenu(int menuId, const AudioMenuItems& items, int labelId);
    AudioSetupState& state_;
    vgl::PopupMenu* menu_ = nullptr;
    bool hasInputs_ = false;
};

class AudioRoutingPage : public vgl::Form, public vgl::ControlListener {
public:
    explicit AudioRoutingPage(AudioSetupState& state);
    ~AudioRoutingPage() override;
    void update();
    void fill();
    // The device's default routing: channel i to port i while both exist.
    void resetFor(int32_t device);
    void copyFromSystem();
    void showOutputs(bool outputs);
    bool handle(int controlId, int message, void* data) override;
    // Port menu of a row: "- not connected -" (-1) and the device's ports.
    AudioMenuItems portMenu() const;
    void choosePort(int row, int port);

    int outputs[32], inputs[32];
    bool showingOutputs = true;

private:
    AudioSetupState& state_;
    vgl::PopupMenu* menu_ = nullptr;
    int menuRow_ = -1;
};

class AudioMidiPage : public vgl::Form, public vgl::ControlListener {
public:
    explicit AudioMidiPage(AudioSetupState& state);
    ~AudioMidiPage() override;
    void update();
    void fill();
    void copyFromSystem();
    void toggle(bool output, int row);
    bool handle(int controlId, int message, void* data) override;

    int inputs[32] = {}, outputs[32] = {};

private:
    AudioSetupState& state_;
};

class AudioSetupDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    explicit AudioSetupDialog(vgl::SkinResources* skin);
    ~AudioSetupDialog() override;

    // Opening steps before the modal loop (the system of `io`).
    void prepare(AudioIO* io, bool showAll);
    // Closing steps: 1 applies and stores, 0 restores the stored settings.
    void finish(int result);
    // prepare, the modal loop titled "Audio Setup" over `parent`, finish.
    int run(AudioIO* io, uia::UIObject* owner, bool showAll);
    bool handle(int controlId, int message, void* data) override;
    void showPage(int page); // 0 sound card, 1 routing, 2 MIDI
    int pageShown() const { return page_; }
    int result() const { return result_; }

    AudioSetupState& state() { return state_; }
    vgl::Form& tabBar() { return *tabs_; }
    vgl::Form& buttonBar() { return *buttons_; }
    AudioSoundCardPage& soundCardPage() { return *soundCard_; }
    AudioRoutingPage& routingPage() { return *routing_; }
    AudioMidiPage& midiPage() { return *midi_; }

private:
    AudioSetupState state_;
    vgl::Form* tabs_ = nullptr;
    vgl::Form* buttons_ = nullptr;
    AudioSoundCardPage* soundCard_ = nullptr;
    AudioRoutingPage* routing_ = nullptr;
    AudioMidiPage* midi_ = nullptr;
    int page_ = -1;
    int result_ = 0;
};
